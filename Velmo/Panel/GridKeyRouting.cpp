/*
 * Maps a key press and a snapshot of the grid's state to one action, without side effects.
 * actionForKey runs through ordered stages: keys for the selection, moves that start a selection,
 * Vim keys, typed text, Ctrl shortcuts, then jump keys; the first match wins, so their order sets
 * the priority. While an input method composes, the stages up to Vim keys and the shortcuts are
 * skipped. shouldStartSearch also serves the grid's path for committed text.
 */
#include "Velmo/Panel/GridKeyRouting.h"

namespace gridkeys {

namespace {

// Modifier bits outside this mask, such as the group switch, are dropped so that they don't upset
// the exact comparisons below.
constexpr Qt::KeyboardModifiers kModifierMask =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier;

bool plainModifiers(Qt::KeyboardModifiers modifiers, const std::optional<Qt::KeyboardModifiers>& plainText)
{
    modifiers &= kModifierMask;
    // The match is exact: Shift alone counts as plain, but Shift with keypad doesn't unless the
    // plain-text mask is that same pair.
    if (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier || modifiers == Qt::KeypadModifier)
        return true;
    return plainText && (*plainText & kModifierMask) == modifiers;
}

bool isAscii(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

bool isPrintable(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isPrint())
            return false;
    return true;
}

std::optional<VimNavigationCommand> vimCommand(QChar c)
{
    switch (c.toLower().unicode()) {
    case 'j':
        return VimNavigationCommand::selectNextItem;
    case 'k':
        return VimNavigationCommand::selectPreviousItem;
    case 'h':
        return VimNavigationCommand::selectPreviousList;
    case 'l':
        return VimNavigationCommand::selectNextList;
    case '/':
        return VimNavigationCommand::focusSearch;
    default:
        return std::nullopt;
    }
}

// The command is only a filler for kinds other than vimCommand; keeping it fixed lets operator==
// compare such actions.
Action make(Action::Kind kind) { return Action{kind, VimNavigationCommand::selectNextItem, {}}; }

} // namespace

const QString& searchableSymbolCharacters()
{
    static const QString symbols = QStringLiteral("~`!@#$%^&*()-=_+[]{};:'\",<.>/?");
    return symbols;
}

bool shouldStartSearch(const QString& text, Qt::KeyboardModifiers modifiers,
                       const std::optional<Qt::KeyboardModifiers>& plainTextModifiers)
{
    QString trimmed = text;
    while (!trimmed.isEmpty() && (trimmed.front() == u'\n' || trimmed.front() == u'\r'))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && (trimmed.back() == u'\n' || trimmed.back() == u'\r'))
        trimmed.chop(1);
    if (text.isEmpty() || trimmed.isEmpty())
        return false;
    // Text beyond ASCII is let through before the modifiers are looked at, so "é" starts a search
    // even with Alt held.
    if (!isAscii(text))
        return true;
    if (text.size() == 1) {
        const QChar c = text.front();
        if (c.isSpace())
            return false;
        if (!c.isLetterOrNumber() && !searchableSymbolCharacters().contains(c))
            return false;
        return plainModifiers(modifiers, plainTextModifiers);
    }
    // Longer ASCII text needs just one non-blank character; its symbols aren't checked one by one.
    if (text.trimmed().isEmpty())
        return false;
    return plainModifiers(modifiers, plainTextModifiers);
}

Action actionForKey(const KeyPress& press, const GridState& state)
{
    const Qt::KeyboardModifiers modifiers = press.modifiers & kModifierMask;
    if (!state.isComposing) {
        // Action keys, whatever modifiers are held, while something is selected.
        // By key: some platforms give Delete no text.
        if (state.hasSelection) {
            if (press.key == Qt::Key_Backspace || press.key == Qt::Key_Delete)
                return make(Action::Kind::deleteItems);
            if (press.key == Qt::Key_Space)
                return make(Action::Kind::space);
            // Return and the keypad's Enter are separate keys in Qt; Enter is handled further down
            // and needs no selection.
            if (press.key == Qt::Key_Return)
                return make(Action::Kind::pressEnter);
        }
        // With something selected, Ctrl+N and Ctrl+P go on to the shortcut stage, and plain arrows
        // to the list view.
        const bool emacsMove =
            modifiers == Qt::ControlModifier && (press.key == Qt::Key_N || press.key == Qt::Key_P);
        if ((press.key == Qt::Key_Down || press.key == Qt::Key_Up || emacsMove) && !state.hasSelection)
            return make(state.itemCount > 0 ? Action::Kind::selectFirstItem : Action::Kind::swallow);
        if ((modifiers == Qt::AltModifier && press.key == Qt::Key_Return) || press.key == Qt::Key_Enter)
            return make(state.hasKeyDelegate ? Action::Kind::pressEnter : Action::Kind::swallow);
        // Ahead of typed text, so with Vim keys on "j" moves the selection instead of starting a
        // search. Held with modifiers that aren't plain, it falls through.
        if (state.hasKeyDelegate && state.isVimNavigationEnabled && press.text.size() == 1) {
            if (auto command = vimCommand(press.text.front())) {
                if (plainModifiers(modifiers, state.plainTextModifiers))
                    return Action{Action::Kind::vimCommand, *command, {}};
            }
        }
    }
    // Typed text goes to the search, like committed input-method text.
    if (isPrintable(press.text)) {
        // A space with nothing selected is printable but starts no search, so it ends as swallow
        // below; without a delegate, plain letters end there too.
        if (state.hasKeyDelegate && shouldStartSearch(press.text, modifiers, state.plainTextModifiers))
            return Action{Action::Kind::typeText, VimNavigationCommand::selectNextItem, press.text};
        // Plain typing that searches nothing is eaten; shortcuts pass on.
        if (plainModifiers(modifiers, state.plainTextModifiers))
            return make(Action::Kind::swallow);
    }
    // Ctrl shortcuts are the item commands' keys (Ctrl+C copies, …), as a
    // menu's key equivalents come before the view's own keys.
    const bool modifierKey = press.key == Qt::Key_Control || press.key == Qt::Key_Shift || press.key == Qt::Key_Alt
        || press.key == Qt::Key_Meta || press.key == Qt::Key_AltGr || press.key == Qt::Key_Super_L
        || press.key == Qt::Key_Super_R;
    if (!state.isComposing && !modifierKey && modifiers.testFlag(Qt::ControlModifier))
        return make(Action::Kind::keyEquivalent);
    // The selection follows the keys that jump through the items, so a
    // following Return or Delete acts on an item in view. With Shift they
    // extend the selection as the list view does.
    if (modifiers & ~Qt::KeypadModifier)
        return make(Action::Kind::passOn);
    // Only bare keys get here, with or without the keypad bit; Shift+End, for instance, has left
    // as passOn.
    switch (press.key) {
    case Qt::Key_Home:
        return make(Action::Kind::selectFirst);
    case Qt::Key_End:
        return make(Action::Kind::selectLast);
    case Qt::Key_PageUp:
        return make(Action::Kind::pageUp);
    case Qt::Key_PageDown:
        return make(Action::Kind::pageDown);
    default:
        return make(Action::Kind::passOn);
    }
}

} // namespace gridkeys
