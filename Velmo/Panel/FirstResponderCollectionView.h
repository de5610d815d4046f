#pragma once

#include "Velmo/Panel/GridKeyRouting.h"

#include <QKeySequence>
#include <QListView>
#include <QPointer>

#include <functional>
#include <optional>

class WindowViewModel;

// The item grid: a list view that takes keyboard focus and reads keys itself
// (selection, paste, delete, quick preview, Vim keys, type-to-search, input
// method text) before the list view's own handling. What it cannot do it
// hands to its key delegate, the window state. Main thread only.
class FirstResponderCollectionView : public QListView {
    Q_OBJECT
public:
    explicit FirstResponderCollectionView(QWidget* parent = nullptr);

    QPointer<WindowViewModel> keyDelegate;
    std::function<void()> onDeleteAction;
    std::function<void()> onSpaceAction;
    // A Ctrl shortcut: true when an item command took it (else the list
    // view's own handling runs).
    std::function<bool(const QKeySequence& key)> onKeyEquivalent;
    // Home, End, Page Up and Page Down (selectFirst, selectLast, pageUp,
    // pageDown): the browser moves the selection. Unset: the list view's own.
    std::function<void(gridkeys::Action::Kind jump)> onSelectionJump;
    // Read at every key; when unset, the key delegate's settings
    // ("navigationByVimKey", "plainTextMode").
    std::function<bool()> isVimNavigationEnabled;
    std::function<std::optional<Qt::KeyboardModifiers>()> plainTextModifiers;

    // The input method's composition in progress.
    QString markedText() const { return m_markedText; }
    bool hasMarkedText() const { return !m_markedText.isEmpty(); }
    void unmarkText() { m_markedText.clear(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // Space between the view's edges and the area the items are laid out in.
    void setContentMargins(const QMargins& margins) { setViewportMargins(margins); }
    QMargins contentMargins() const { return viewportMargins(); }
    // An item's editor is open.
    bool isEditingItem() const { return state() == EditingState; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    gridkeys::GridState gridState() const;
    bool vimNavigationEnabled() const;
    std::optional<Qt::KeyboardModifiers> plainTextModifierState() const;
    void perform(const gridkeys::Action& action, QKeyEvent* event);

    QString m_markedText;
    Qt::KeyboardModifiers m_lastModifiers;
};

// A list view that never takes keyboard focus (the list bar), so clicks on it
// leave the focus on the item grid.
class NonFirstResponderCollectionView : public QListView {
    Q_OBJECT
public:
    explicit NonFirstResponderCollectionView(QWidget* parent = nullptr) : QListView(parent) { setFocusPolicy(Qt::NoFocus); }
};
