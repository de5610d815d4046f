/*
 * Turns key presses and input-method text on the grid into calls on the key delegate and the
 * callbacks. keyPressEvent gathers a fresh GridState, lets gridkeys::actionForKey choose an action
 * and has perform carry it out. Committed input-method text takes a second path through
 * inputMethodEvent and meets the same search test there. The two paths share the last key's
 * modifiers and the marked text, which tells the key routing that a composition is running.
 */
#include "Velmo/Panel/FirstResponderCollectionView.h"

#include "Platform/Desktop/Keys.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

FirstResponderCollectionView::FirstResponderCollectionView(QWidget* parent) : QListView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
}

gridkeys::GridState FirstResponderCollectionView::gridState() const
{
    gridkeys::GridState state;
    // Both models are null until setModel() has been called; the view then reports no selection
    // and no items.
    state.hasSelection = selectionModel() && selectionModel()->hasSelection();
    state.itemCount = model() ? model()->rowCount() : 0;
    state.isComposing = hasMarkedText();
    state.hasKeyDelegate = !keyDelegate.isNull();
    state.isVimNavigationEnabled = vimNavigationEnabled();
    state.plainTextModifiers = plainTextModifierState();
    return state;
}

bool FirstResponderCollectionView::vimNavigationEnabled() const
{
    // The callback wins over the delegate's setting when both are there; with neither, Vim keys
    // are off.
    if (isVimNavigationEnabled)
        return isVimNavigationEnabled();
    return keyDelegate && keyDelegate->isVimNavigationEnabled();
}

std::optional<Qt::KeyboardModifiers> FirstResponderCollectionView::plainTextModifierState() const
{
    // An empty answer from the callback is final: the delegate's setting is not consulted after
    // it.
    if (plainTextModifiers)
        return plainTextModifiers();
    if (!keyDelegate)
        return std::nullopt;
    const std::optional<qint64> flags = keyDelegate->plainTextModifierFlags();
    if (!flags)
        return std::nullopt;
    // Stored masks keep the original flags: Command = Ctrl, Option = Alt, Control = Super.
    return platform::keys::qtModifiersForCarbon(platform::keys::carbonModifiersForCocoa(*flags));
}

void FirstResponderCollectionView::keyPressEvent(QKeyEvent* event)
{
    // An input-method event carries no modifiers, so inputMethodEvent judges committed text by
    // those of the last key press seen here.
    m_lastModifiers = event->modifiers();
    perform(gridkeys::actionForKey({event->key(), event->modifiers(), event->text()}, gridState()), event);
}

void FirstResponderCollectionView::perform(const gridkeys::Action& action, QKeyEvent* event)
{
    using Kind = gridkeys::Action::Kind;
    switch (action.kind) {
    case Kind::passOn:
        QListView::keyPressEvent(event);
        return;
    case Kind::swallow:
        break;
    case Kind::selectFirstItem: {
        // actionForKey picks this kind only with itemCount above zero, which gridState reports
        // only for a model with rows, so neither pointer is null here.
        const QModelIndex first = model()->index(0, 0);
        selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect);
        break;
    }
    case Kind::pressEnter:
        if (keyDelegate)
            keyDelegate->collectionViewDidPressEnter();
        break;
    case Kind::deleteItems:
        if (onDeleteAction)
            onDeleteAction();
        break;
    case Kind::space:
        if (onSpaceAction)
            onSpaceAction();
        break;
    case Kind::vimCommand:
        if (keyDelegate)
            keyDelegate->collectionViewDidReceive(action.command);
        break;
    case Kind::typeText:
        if (keyDelegate)
            keyDelegate->collectionViewDidTypeText(action.text);
        break;
    case Kind::keyEquivalent: {
        // The copy key of the desktop (Ctrl+C, Ctrl+Insert, the Copy key) is
        // the copy command's Ctrl+C.
        const QKeySequence key = event->matches(QKeySequence::Copy) ? QKeySequence(Qt::ControlModifier | Qt::Key_C)
                                                                    : QKeySequence(event->keyCombination());
        if (onKeyEquivalent && onKeyEquivalent(key))
            break;
        // Never the list view's own copy, which knows nothing of items.
        if (event->matches(QKeySequence::Copy))
            break;
        QListView::keyPressEvent(event);
        return;
    }
    case Kind::selectFirst:
    case Kind::selectLast:
    case Kind::pageUp:
    case Kind::pageDown:
        // Without a callback the base class handles the event and decides whether to accept it,
        // hence the return past accept() below.
        if (!onSelectionJump) {
            QListView::keyPressEvent(event);
            return;
        }
        onSelectionJump(action.kind);
        break;
    }
    // The branches that break count as handled, even where no delegate or callback was set, so the
    // key doesn't travel on to the parent widget.
    event->accept();
}

void FirstResponderCollectionView::inputMethodEvent(QInputMethodEvent* event)
{
    const QString commit = event->commitString();
    m_markedText = event->preeditString();
    if (!commit.isEmpty()) {
        // A commit ends the composition, so keys are routed normally again even when the text
        // starts no search.
        m_markedText.clear();
        const std::optional<Qt::KeyboardModifiers> plain = plainTextModifierState();
        if (keyDelegate && gridkeys::shouldStartSearch(commit, m_lastModifiers, plain))
            keyDelegate->collectionViewDidTypeText(commit);
    }
    event->accept();
}

QVariant FirstResponderCollectionView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        // A strip along the left edge: candidate windows open at its bottom-left.
        return QRect(0, 0, 1, viewport()->height());
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        return QString();
    default:
        return QListView::inputMethodQuery(query);
    }
}
