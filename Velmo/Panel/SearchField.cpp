/*
 * Turns keys typed in the search field into messages on the window state, and decides what Escape
 * closes. Navigation keys first give up the field's focus and then ask for a selection; Return and
 * Enter only report the key, and other keys edit the text as usual. Focus changes keep
 * searchTextFieldFocused in step and bracket each editing session, at whose start initialText is
 * inserted. The free functions ask the grid or field whether text is being composed, since a
 * composition gets Escape first.
 */
#include "Velmo/Panel/SearchField.h"

#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>

SearchField::SearchField(QWidget* parent) : QLineEdit(parent)
{
    setAttribute(Qt::WA_InputMethodEnabled);
    // The clear button, hidden while the field is empty, comes with the first
    // text: its icon is read through Qt's image plug-ins, which would load
    // every one of them when the panel is made at start.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty() && !isClearButtonEnabled())
            setClearButtonEnabled(true);
    });
}

bool SearchField::event(QEvent* event)
{
    // Tab is the focus chain's before it is a key press: take it here.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier && windowViewModel) {
            windowViewModel->loseSearchFieldFocus.send(WindowViewModel::Unit{});
            // An existing selection is kept; only with none is the first item asked for.
            if (!windowViewModel->hasSelectedItems())
                windowViewModel->selectItem.send(WindowViewModel::SelectionTarget::first);
            // The focus chain goes on with its own Tab handling.
        }
    }
    return QLineEdit::event(event);
}

void SearchField::keyPressEvent(QKeyEvent* event)
{
    // With text selected here the key falls through to QLineEdit, which copies that text.
    if (event->matches(QKeySequence::Copy) && !hasSelectedText() && copySelectedItem) {
        copySelectedItem();
        event->accept();
        return;
    }
    if (windowViewModel) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            windowViewModel->hitEnterButton.send(WindowViewModel::Unit{});
            event->accept();
            return;
        case Qt::Key_Down:
        case Qt::Key_Up:
            windowViewModel->loseSearchFieldFocus.send(WindowViewModel::Unit{});
            windowViewModel->selectItem.send(event->key() == Qt::Key_Down ? WindowViewModel::SelectionTarget::next
                                                                         : WindowViewModel::SelectionTarget::previous);
            event->accept();
            return;
        default:
            break;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void SearchField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (windowViewModel)
        windowViewModel->searchTextFieldFocused = true;
    emit didBeginEditing();
    // Read after didBeginEditing, so a slot connected directly to it can still supply the text.
    if (initialText) {
        // One edit on the field's undo stack: Ctrl+Z empties the field again.
        deselect();
        // insert() replaces a selection and works at the cursor, so with "ab" in the field and "c"
        // waiting the result is "abc".
        setCursorPosition(int(text().size()));
        insert(*initialText);
    }
}

void SearchField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // Without this the same text would be inserted again at the next focus.
    initialText.reset();
    m_preedit.clear();
    if (windowViewModel)
        windowViewModel->searchTextFieldFocused = false;
    emit didEndEditing();
}

void SearchField::inputMethodEvent(QInputMethodEvent* event)
{
    m_preedit = event->preeditString();
    QLineEdit::inputMethodEvent(event);
}

// A null widget gives 0, because qobject_cast of null is null.
int markedTextState(const QWidget* focusWidget)
{
    if (auto* grid = qobject_cast<const FirstResponderCollectionView*>(focusWidget))
        return grid->hasMarkedText() ? 1 : 0;
    if (auto* field = qobject_cast<const SearchField*>(focusWidget))
        return field->hasMarkedText() ? 2 : 0;
    return 0;
}

bool handleCancelKey(QWidget* focusWidget, WindowViewModel& model, const std::function<void()>& hidePanel)
{
    switch (markedTextState(focusWidget)) {
    case 2:
        return false;
    case 1:
        QGuiApplication::inputMethod()->reset();
        // The cast holds because state 1 is returned only for a FirstResponderCollectionView.
        static_cast<FirstResponderCollectionView*>(focusWidget)->unmarkText();
        return true;
    default:
        break;
    }
    // One layer per press: with search mode on and a preview open, the first Escape asks only for
    // the search to end.
    if (model.inSearchMode())
        model.quitSearchMode.send(WindowViewModel::Unit{});
    else if (model.titleTextFieldFocused())
        model.loseTitleFieldFocus.send(WindowViewModel::Unit{});
    else if (model.isDisplayingQuickPreview)
        model.closeQuickPreivew.send(WindowViewModel::Unit{});
    else if (hidePanel)
        hidePanel();
    return true;
}
