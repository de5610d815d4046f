#pragma once

#include <QLineEdit>
#include <QPointer>

#include <functional>
#include <optional>

class WindowViewModel;

// The header's search field. Text typed into the item grid arrives as
// `initialText` and goes in when the field takes focus, as one undoable edit.
// Return, Tab, Up and Down act on the window state. Main thread only.
class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);

    QPointer<WindowViewModel> windowViewModel;
    // Inserted when editing begins; cleared when it ends.
    std::optional<QString> initialText;
    // The copy key with no text selected here: the selected item is copied
    // as the grid copies it.
    std::function<void()> copySelectedItem;

    // An input method is composing in the field.
    bool hasMarkedText() const { return !m_preedit.isEmpty(); }

signals:
    void didBeginEditing();
    void didEndEditing();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    QString m_preedit;
};

// Who holds composed (marked) text: 0 nobody, 1 the item grid, 2 another
// text field.
int markedTextState(const QWidget* focusWidget);

// Escape while the panel or the standalone window is active: peels back one
// layer (the grid's composition, search, title editing, quick preview) or,
// with none, calls `hidePanel`. False when Escape must go on to the focused
// widget (a text field is composing).
bool handleCancelKey(QWidget* focusWidget, WindowViewModel& windowViewModel, const std::function<void()>& hidePanel);
