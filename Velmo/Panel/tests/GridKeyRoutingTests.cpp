/*
 * Checks the rules that turn a key press into an action, without a widget: a KeyPress and a
 * GridState go into actionForKey() and the returned action is compared. The helper state() builds
 * the usual situation, and a test changes single fields of it for composing or a missing delegate.
 * The last test calls shouldStartSearch() directly with text as an input method might commit it.
 * Many cases come in pairs that differ in one condition, so a failure points to the rule that
 * moved.
 */
#include "Velmo/Panel/GridKeyRouting.h"

#include <gtest/gtest.h>

using gridkeys::actionForKey;
using gridkeys::GridState;
using gridkeys::KeyPress;
using gridkeys::searchableSymbolCharacters;
using gridkeys::shouldStartSearch;
using KeyAction = gridkeys::Action;
using Kind = KeyAction::Kind;

namespace {

// Alt is the plain-text modifier in these states. The composing flag and the delegate flag keep
// their defaults, and tests that need other values set them afterwards.
GridState state(bool selection, int items, bool vim = false)
{
    GridState s;
    s.hasSelection = selection;
    s.itemCount = items;
    s.isVimNavigationEnabled = vim;
    s.plainTextModifiers = Qt::AltModifier;
    return s;
}

} // namespace

TEST(GridKeyRouting, KeyTable)
{
    // The pairs show which rule wins. Ctrl+N with nothing selected picks the first item, and with
    // a selection it is a key equivalent. Down picks the first of five items but is swallowed when
    // there are none. Return passes on without a selection, yet Alt+Return and keypad Enter press
    // enter regardless.
    struct Case {
        const char* name;
        KeyPress press;
        GridState state;
        KeyAction expected;
    };
    // The third field of a press is the text the key produced. With Ctrl held this may be a
    // control character ("\x01" for Ctrl+A) or the plain letter, and both must give the same
    // action, so the modifiers decide and not the text.
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    // An action holds a kind, a vim command and a text. Kinds that use no command get
    // selectNextItem in that place; it has a meaning only together with vimCommand.
    auto act = [](Kind k) { return KeyAction{k, VimNavigationCommand::selectNextItem, {}}; };
    // Decodes UTF-8, so the two bytes "\xc3\x9f" become the single letter ß, which Alt+S types on
    // some keyboards.
    auto type = [](const char* t) { return KeyAction{Kind::typeText, VimNavigationCommand::selectNextItem, QString::fromUtf8(t)}; };
    // Vim commands are expected for the bare key and for Shift+J. Ctrl+J stays a key equivalent
    // even with vim keys on, and with them off j is ordinary search text.
    auto vim = [](VimNavigationCommand c) { return KeyAction{Kind::vimCommand, c, {}}; };
    // Home, End and the page keys ask for a jump even when nothing is selected or the key is on
    // the keypad. Adding Shift hands End to the list view, which extends its selection, and adding
    // Ctrl makes Home a key equivalent. While text is being composed even Ctrl+C is passed on,
    // since the input method comes first.
    const Case cases[] = {
        {"Down, nothing selected", {Qt::Key_Down, none, {}}, state(false, 5), act(Kind::selectFirstItem)},
        {"Down, empty list", {Qt::Key_Down, none, {}}, state(false, 0), act(Kind::swallow)},
        {"Down, with a selection", {Qt::Key_Down, none, {}}, state(true, 5), act(Kind::passOn)},
        {"Up, nothing selected", {Qt::Key_Up, none, {}}, state(false, 5), act(Kind::selectFirstItem)},
        {"Ctrl+N, nothing selected", {Qt::Key_N, Qt::ControlModifier, "\x0e"}, state(false, 5), act(Kind::selectFirstItem)},
        {"Ctrl+P, empty list", {Qt::Key_P, Qt::ControlModifier, "\x10"}, state(false, 0), act(Kind::swallow)},
        {"Ctrl+N, with a selection", {Qt::Key_N, Qt::ControlModifier, "\x0e"}, state(true, 5), act(Kind::keyEquivalent)},
        {"Ctrl alone", {Qt::Key_Control, Qt::ControlModifier, {}}, state(true, 5), act(Kind::passOn)},
        {"Return, nothing selected", {Qt::Key_Return, none, "\r"}, state(false, 5), act(Kind::passOn)},
        {"Return, with a selection", {Qt::Key_Return, none, "\r"}, state(true, 5), act(Kind::pressEnter)},
        {"keypad Enter, nothing selected", {Qt::Key_Enter, Qt::KeypadModifier, "\r"}, state(false, 5), act(Kind::pressEnter)},
        {"Alt+Return, nothing selected", {Qt::Key_Return, Qt::AltModifier, "\r"}, state(false, 5), act(Kind::pressEnter)},
        {"Backspace, with a selection", {Qt::Key_Backspace, none, "\x08"}, state(true, 5), act(Kind::deleteItems)},
        {"Delete, with a selection", {Qt::Key_Delete, none, "\x7f"}, state(true, 5), act(Kind::deleteItems)},
        {"Space, with a selection", {Qt::Key_Space, none, " "}, state(true, 5), act(Kind::space)},
        {"Space, nothing selected", {Qt::Key_Space, none, " "}, state(false, 5), act(Kind::swallow)},
        {"a", {Qt::Key_A, none, "a"}, state(false, 5), type("a")},
        {"Shift+A", {Qt::Key_A, Qt::ShiftModifier, "A"}, state(true, 5), type("A")},
        {"Ctrl+A", {Qt::Key_A, Qt::ControlModifier, "\x01"}, state(false, 5), act(Kind::keyEquivalent)},
        {"Ctrl+A reported with its letter", {Qt::Key_A, Qt::ControlModifier, "a"}, state(false, 5), act(Kind::keyEquivalent)},
        {"Ctrl+C, with a selection", {Qt::Key_C, Qt::ControlModifier, "\x03"}, state(true, 5), act(Kind::keyEquivalent)},
        {"Ctrl+Shift+T", {Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, "\x14"}, state(true, 5), act(Kind::keyEquivalent)},
        {"Ctrl+C while composing goes to the input method",
         {Qt::Key_C, Qt::ControlModifier, "\x03"}, [] { GridState s = state(true, 5); s.isComposing = true; return s; }(),
         act(Kind::passOn)},
        {"Alt+S is no key equivalent", {Qt::Key_S, Qt::AltModifier, "\xc3\x9f"}, state(true, 5), type("\xc3\x9f")},
        {"Alt+a (plain-text modifier)", {Qt::Key_A, Qt::AltModifier, "a"}, state(false, 5), type("a")},
        {"backslash", {Qt::Key_Backslash, none, "\\"}, state(false, 5), act(Kind::swallow)},
        {"vertical bar", {Qt::Key_Bar, Qt::ShiftModifier, "|"}, state(false, 5), act(Kind::swallow)},
        {"question mark", {Qt::Key_Question, Qt::ShiftModifier, "?"}, state(false, 5), type("?")},
        {"keypad 7", {Qt::Key_7, Qt::KeypadModifier, "7"}, state(false, 5), type("7")},
        {"é", {Qt::Key_Eacute, none, "é"}, state(false, 5), type("é")},
        {"vim j", {Qt::Key_J, none, "j"}, state(true, 5, true), vim(VimNavigationCommand::selectNextItem)},
        {"vim Shift+J", {Qt::Key_J, Qt::ShiftModifier, "J"}, state(true, 5, true), vim(VimNavigationCommand::selectNextItem)},
        {"vim k", {Qt::Key_K, none, "k"}, state(true, 5, true), vim(VimNavigationCommand::selectPreviousItem)},
        {"vim h", {Qt::Key_H, none, "h"}, state(true, 5, true), vim(VimNavigationCommand::selectPreviousList)},
        {"vim l", {Qt::Key_L, none, "l"}, state(true, 5, true), vim(VimNavigationCommand::selectNextList)},
        {"vim /", {Qt::Key_Slash, none, "/"}, state(true, 5, true), vim(VimNavigationCommand::focusSearch)},
        {"vim Ctrl+J", {Qt::Key_J, Qt::ControlModifier, "\n"}, state(true, 5, true), act(Kind::keyEquivalent)},
        {"vim off: j searches", {Qt::Key_J, none, "j"}, state(true, 5, false), type("j")},
        {"Home", {Qt::Key_Home, none, {}}, state(true, 5), act(Kind::selectFirst)},
        {"End", {Qt::Key_End, none, {}}, state(true, 5), act(Kind::selectLast)},
        {"End, nothing selected", {Qt::Key_End, none, {}}, state(false, 5), act(Kind::selectLast)},
        {"keypad End", {Qt::Key_End, Qt::KeypadModifier, {}}, state(true, 5), act(Kind::selectLast)},
        {"Page Up", {Qt::Key_PageUp, none, {}}, state(true, 5), act(Kind::pageUp)},
        {"Page Down", {Qt::Key_PageDown, none, {}}, state(true, 5), act(Kind::pageDown)},
        {"Shift+End extends as the list view does", {Qt::Key_End, Qt::ShiftModifier, {}}, state(true, 5), act(Kind::passOn)},
        {"Ctrl+Home", {Qt::Key_Home, Qt::ControlModifier, {}}, state(true, 5), act(Kind::keyEquivalent)},
        {"Left", {Qt::Key_Left, none, {}}, state(true, 5), act(Kind::passOn)},
    };
    // The name is printed on failure, as the key codes alone would not tell which row was wrong.
    for (const Case& c : cases)
        EXPECT_EQ(actionForKey(c.press, c.state), c.expected) << c.name;
}

TEST(GridKeyRouting, WithoutADelegateOrWhileComposing)
{
    // Vim keys are on, so with a delegate these two presses would give pressEnter and a vim
    // command. With nobody to act on them they are swallowed, not left to the list view.
    GridState s = state(false, 5, true);
    s.hasKeyDelegate = false;
    EXPECT_EQ(actionForKey({Qt::Key_Enter, Qt::KeypadModifier, "\r"}, s).kind, Kind::swallow);
    EXPECT_EQ(actionForKey({Qt::Key_J, Qt::NoModifier, "j"}, s).kind, Kind::swallow);
    // Without composing, Down would select the first item here; the input method needs the key to
    // move among its candidates.
    GridState composing = state(false, 5);
    composing.isComposing = true;
    EXPECT_EQ(actionForKey({Qt::Key_Down, Qt::NoModifier, {}}, composing).kind, Kind::passOn);
}

TEST(GridKeyRouting, CommittedTextStartsASearch)
{
    struct Case {
        const char* text;
        Qt::KeyboardModifiers modifiers;
        bool searches;
    };
    const std::optional<Qt::KeyboardModifiers> option = Qt::AltModifier;
    // Japanese text searches even with Ctrl held, while "ab" with Ctrl does not. Blank text and
    // line breaks do not search, nor do the backslash and the bar, but "?" does although it needs
    // Shift. Meta+a fails because the plain-text modifier is Alt.
    const Case cases[] = {
        {"日本語", Qt::ControlModifier, true},
        {"日本語", Qt::NoModifier, true},
        {"ab", Qt::NoModifier, true},
        {"ab", Qt::ControlModifier, false},
        {"", Qt::NoModifier, false},
        {"\n\n", Qt::NoModifier, false},
        {" ", Qt::NoModifier, false},
        {"  \t", Qt::NoModifier, false},
        {"\\", Qt::NoModifier, false},
        {"|", Qt::ShiftModifier, false},
        {"?", Qt::ShiftModifier, true},
        {"a", Qt::MetaModifier, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldStartSearch(QString::fromUtf8(c.text), c.modifiers, option), c.searches) << c.text;
    // No valid plain-text mask: Alt typing does not search.
    EXPECT_FALSE(shouldStartSearch(QStringLiteral("a"), Qt::AltModifier, std::nullopt));
    // ASCII has 32 punctuation characters; leaving out the backslash and the bar makes 30. Adding
    // or removing a symbol changes this number.
    EXPECT_EQ(searchableSymbolCharacters().size(), 30);
    EXPECT_FALSE(searchableSymbolCharacters().contains(u'\\'));
    EXPECT_FALSE(searchableSymbolCharacters().contains(u'|'));
}
