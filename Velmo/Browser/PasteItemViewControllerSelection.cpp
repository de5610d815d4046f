// The browser's selection: commands of the window state, keyboard
// navigation with the fetch window, reset to top, the item to select before
// a delete, and quick insert.

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/Browser/PasteItemCellDelegate.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/PasteBack/QuickPasteKeys.h"

#include <QLoggingCategory>
#include <QScrollBar>

#include <algorithm>

// Reads the grid's selection and moves it for window commands, navigation keys, resets and
// deletes. The moves take their start from selectedRows, clear with deselectAll and end in
// selectItemManually, which can also inform m_windowViewModel. Going to the very end first widens
// the fetch window if m_paginator knows of more items, and leaves the last step in
// m_pendingPostApplyAction until a snapshot has been applied. Quick insert puts labels on the
// visible rows and keeps the key of each in m_keyCodeIndexPath, from which performQuickInsert
// finds the row to paste.
Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

// Sorted and without duplicates, so front is the topmost selected row and back the lowest; the
// moves up and down rely on that, and restoreSelection compares against it. Empty when there is no
// view or selection model yet.
QList<int> PasteItemViewController::selectedRows() const
{
    QList<int> rows;
    if (!m_collectionView || !m_collectionView->selectionModel())
        return rows;
    for (const QModelIndex& index : m_collectionView->selectionModel()->selectedIndexes())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Follows the order of selectedRows but skips rows without an identifier, so the two lists may
// differ in length and must not be paired by position. Without a context it is empty even when
// rows are selected.
QList<ObjectPtr> PasteItemViewController::selectedPasteItems() const
{
    QList<ObjectPtr> items;
    if (!m_services.context)
        return items;
    for (int row : selectedRows()) {
        const ObjectID id = m_dataSource->identifier(row);
        if (!id.isNull())
            items << m_services.context->object(id);
    }
    return items;
}

// Only the selection goes; clearSelection leaves the current index where it was.
void PasteItemViewController::deselectAll()
{
    if (m_collectionView->selectionModel() && m_collectionView->selectionModel()->hasSelection())
        m_collectionView->selectionModel()->clearSelection();
}

// Written only when the value changes: going from one selected row to three sets nothing.
void PasteItemViewController::didChangeSelection()
{
    const bool hasSelection = m_collectionView->selectionModel()->hasSelection();
    if (m_windowViewModel.hasSelectedItems() != hasSelection)
        m_windowViewModel.hasSelectedItems = hasSelection;
}

// Adds the row to the selection instead of replacing it, so callers that want a single row call
// deselectAll first, while restoreSelection calls this once per row. A row out of range is
// ignored, which makes asking for row 0 in an empty grid harmless. With notify off, the window
// state is not told from here.
void PasteItemViewController::selectItemManually(int row, bool center, bool notify)
{
    const int count = m_dataSource->rowCount();
    if (count == 0 || row < 0 || row >= count)
        return;
    const QModelIndex index = m_dataSource->index(row);
    QItemSelectionModel* selection = m_collectionView->selectionModel();
    selection->select(index, QItemSelectionModel::Select);
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    if (center)
        m_collectionView->scrollTo(index, QAbstractItemView::PositionAtCenter);
    if (notify) {
        m_windowViewModel.hasSelectedItems = true;
        m_windowViewModel.didSelectOrDeselectItem.send(WindowViewModel::Unit{});
    }
    qCDebug(lcPasteItemView) << "selectItemManually at indexPath" << 0 << "-" << row;
}

void PasteItemViewController::selectFirstItemIfNoSelection()
{
    const bool none = !m_collectionView->selectionModel()->hasSelection();
    qCDebug(lcPasteItemView) << "Select first item if no selection:" << none;
    if (none)
        selectItemManually(0, false, true);
}

void PasteItemViewController::selectFirstItem()
{
    deselectAll();
    selectItemManually(0, true, true);
}

// The last item may lie beyond the fetch window. In that case the window is expanded and the
// selection waits until applyUpdate finishes the newest snapshot.
void PasteItemViewController::selectLastItem()
{
    const int n = m_dataSource->snapshot().numberOfItems();
    if (m_paginator.hasMoreItems(n)) {
        QPointer<PasteItemViewController> self(this);
        // Stored before the window is expanded, so that it is in place whenever the new snapshot
        // gets applied. The slot holds one action: a later request, such as scrolling to the
        // bottom, replaces this one.
        m_pendingPostApplyAction = [self] {
            if (self)
                self->selectLastLoadedItem();
        };
        expandFetchWindow(true);
        return;
    }
    selectLastLoadedItem();
}

void PasteItemViewController::selectLastLoadedItem()
{
    const int n = m_dataSource->snapshot().numberOfItems();
    if (n < 1)
        return;
    deselectAll();
    selectItemManually(n - 1, true, true);
}

void PasteItemViewController::selectPreviousItem() { moveSelectionUp(1); }

void PasteItemViewController::selectNextItem() { moveSelectionDown(1); }

// Moves from the topmost selected row and stops at row 0. With rows 4 and 6 selected, a distance
// of 1 selects row 3 alone. With no selection it starts at the first item.
void PasteItemViewController::moveSelectionUp(int distance)
{
    const int n = m_dataSource->snapshot().numberOfItems();
    if (n == 0)
        return;
    const QList<int> rows = selectedRows();
    if (rows.isEmpty()) {
        selectItemManually(0, false, true);
        return;
    }
    const int target = std::max(rows.front() - distance, 0);
    // Already alone at the target, so clearing and selecting again would only send needless
    // changes. Rows 0 and 1 together still collapse to row 0.
    if (rows.size() == 1 && rows.front() == target)
        return;
    deselectAll();
    selectItemManually(target, true, true);
}

void PasteItemViewController::moveSelectionDown(int distance)
{
    const int n = m_dataSource->snapshot().numberOfItems();
    if (n == 0)
        return;
    const QList<int> rows = selectedRows();
    if (rows.isEmpty()) {
        selectItemManually(0, false, true);
        return;
    }
    // next is kept unclamped for the paginator. With 50 rows loaded and the last one selected, a
    // step of 1 gives next 50 and target 49: the selection stays, but shouldLoadMore still sees a
    // move past the end.
    const int next = rows.back() + distance;
    const int target = std::min(next, n - 1);
    // No early return here, unlike in moveSelectionUp, because the check for more items has to run
    // even when the selection does not move.
    if (!(rows.size() == 1 && rows.front() == target)) {
        deselectAll();
        selectItemManually(target, true, true);
    }
    // Counted again: the grid's own move may have loaded a page already.
    if (m_paginator.shouldLoadMore(next, m_dataSource->snapshot().numberOfItems()))
        expandFetchWindow(false);
}

// Stops at the last loaded row instead of waiting for the true end as selectLastItem does. Passing
// n, one past that row, asks for more just as a step down from it would.
void PasteItemViewController::selectLastLoadedItemLoadingMore()
{
    const int n = m_dataSource->snapshot().numberOfItems();
    if (n == 0)
        return;
    const QList<int> rows = selectedRows();
    if (!(rows.size() == 1 && rows.front() == n - 1)) {
        deselectAll();
        selectItemManually(n - 1, true, true);
    }
    // Counted again: the grid's own move may have loaded a page already.
    if (m_paginator.shouldLoadMore(n, m_dataSource->snapshot().numberOfItems()))
        expandFetchWindow(false);
}

// Takes the first cell as the measure for all of them. A viewport of 800 by 600 with cells of 200
// by 150 gives 4 columns and 4 rows, so 16. The result is at least 1, even for an empty grid or a
// cell without size, so that a page key still moves the selection.
int PasteItemViewController::itemsPerPage() const
{
    if (m_dataSource->rowCount() == 0)
        return 1;
    const QRect cell = m_collectionView->visualRect(m_dataSource->index(0));
    if (cell.width() <= 0 || cell.height() <= 0)
        return 1;
    const QSize viewport = m_collectionView->viewport()->size();
    const int columns = std::max(1, viewport.width() / cell.width());
    const int rows = std::max(1, viewport.height() / cell.height());
    return columns * rows;
}

void PasteItemViewController::selectItemPageAway(bool down)
{
    if (down)
        moveSelectionDown(itemsPerPage());
    else
        moveSelectionUp(itemsPerPage());
}

void PasteItemViewController::scrollToTop()
{
    m_collectionView->verticalScrollBar()->setValue(0);
}

// Any direction other than top means the bottom, which waits for the expanded window in the same
// way as selectLastItem.
void PasteItemViewController::scrollList(WindowViewModel::ScrollDirection direction)
{
    if (direction == WindowViewModel::ScrollDirection::top) {
        scrollToTop();
        return;
    }
    if (m_paginator.hasMoreItems(m_dataSource->snapshot().numberOfItems())) {
        QPointer<PasteItemViewController> self(this);
        m_pendingPostApplyAction = [self] {
            if (self)
                self->scrollToBottom();
        };
        expandFetchWindow(true);
        return;
    }
    scrollToBottom();
}

void PasteItemViewController::scrollToBottom()
{
    // The scroll bar's maximum is only right once pending layout work is done, so the layout is
    // forced before it is read.
    m_collectionView->doItemsLayout();
    m_collectionView->verticalScrollBar()->setValue(m_collectionView->verticalScrollBar()->maximum());
}

// Brings the browser back to its first item. The waiting action is dropped first, or an earlier
// jump to the end could still run after the reset.
void PasteItemViewController::resetItemsToTop()
{
    closeQuickPreview();
    endTitleEditing();
    m_pendingPostApplyAction = nullptr;
    if (m_paginator.needsWindowReset()) {
        resetFetchWindow();
        requestPasteItems(FetchReason::windowReset, nullptr);
    }
    // An update not yet applied carries the old selection. It is changed to pick the first item,
    // or applying it later would bring that selection back.
    if (m_deferredSnapshotUpdate) {
        m_deferredSnapshotUpdate->selectedObjectIDs.clear();
        m_deferredSnapshotUpdate->forceSelectFirst = true;
    }
    scrollToTop();
    selectFirstItem();
}

// Runs while the rows are still in the grid, so n counts them too. A single row hands over to the
// one below it, or to the one above when it is the last: of 5 rows, deleting 2 selects 3, and
// deleting 4 selects 3. The choice is added to the selection; the rows to be deleted are not
// deselected here.
void PasteItemViewController::selectItemAfterDeleting(const QList<int>& rows)
{
    if (rows.isEmpty())
        return;
    const int n = m_dataSource->snapshot().numberOfItems();
    std::optional<int> target;
    if (rows.size() == 1) {
        const int d = rows.front();
        if (n - 1 < 1)
            return;
        target = d == n - 1 ? d - 1 : d + 1;
    } else {
        QList<int> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        const int lowest = sorted.front();
        const int highest = sorted.back();
        if (highest + 1 < n) {
            target = highest + 1;
        } else if (lowest - 1 > 0) {
            target = lowest - 1;
        } else {
            // Looks for a row that survives between the deleted ones: deleting 0 and 2 of 3 rows
            // selects 1. If the whole range goes, the target stays empty and the selection is not
            // touched.
            for (int i = lowest; i <= highest; ++i) {
                if (!sorted.contains(i)) {
                    target = i;
                    break;
                }
            }
        }
    }
    if (target)
        selectItemManually(*target, false, true);
}

// MARK: - Quick insert

QString PasteItemViewController::quickInsertModifierText(qint64 mask)
{
    switch (mask) {
    case ModifierFlag::option:
        return QStringLiteral("Alt+");
    case ModifierFlag::control:
        return QStringLiteral("Super+");
    case ModifierFlag::shift:
        return QStringLiteral("Shift+");
    case ModifierFlag::command:
    default:
        return QStringLiteral("Ctrl+");
    }
}

QString PasteItemViewController::quickInsertLabel(int row) const { return m_quickInsertLabels.value(row); }

// Finds the first visible row by binary search, walks on until a card starts below the view, then
// sorts by top edge and left edge. Empty while the grid is hidden. Both the search and the early
// stop need rows laid out from top to bottom.
QList<int> PasteItemViewController::visibleRowsInReadingOrder() const
{
    QList<int> rows;
    const int n = m_dataSource->rowCount();
    if (n == 0 || !m_collectionView->isVisible())
        return rows;
    const QRect viewport = m_collectionView->viewport()->rect();
    auto cardOf = [this](int row) { return m_cellDelegate->cardRect(m_collectionView->visualRect(m_dataSource->index(row))); };
    // Rows are laid out top to bottom: find the first whose card reaches into view.
    int low = 0;
    // Starting at n covers the case that no card reaches into view. With 8 rows of which 0 and 1
    // are scrolled out, mid goes 4, 2, 1 and low ends at 2.
    int high = n;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (cardOf(mid).bottom() < viewport.top())
            low = mid + 1;
        else
            high = mid;
    }
    for (int row = low; row < n; ++row) {
        const QRect card = cardOf(row);
        if (card.top() > viewport.bottom())
            break;
        if (card.intersects(viewport))
            rows << row;
    }
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        const QRect ra = cardOf(a);
        const QRect rb = cardOf(b);
        return ra.top() != rb.top() ? ra.top() < rb.top() : ra.left() < rb.left();
    });
    return rows;
}

// Also called after each applied snapshot, because labels and keys are tied to row numbers and
// those may have shifted; both maps are therefore rebuilt from nothing.
void PasteItemViewController::toggleQuickInsertMode(QuickInsertMode mode, bool)
{
    qCDebug(lcPasteItemView) << "Toggle quick insert mode to" << int(mode);
    if (mode == QuickInsertMode::turnOff) {
        if (!m_quickInsertLabels.isEmpty()) {
            m_quickInsertLabels.clear();
            m_collectionView->viewport()->update();
        }
        return;
    }
    const QString modifier = quickInsertModifierText(settings().integer(QStringLiteral("quickPaste")));
    m_keyCodeIndexPath.clear();
    m_quickInsertLabels.clear();
    const QList<int> rows = visibleRowsInReadingOrder();
    const QList<VelmoKeyCode> keys = velmoKeyCode::availableKeyCodes();
    // Ends with the shorter list: with 12 visible rows and 10 keys, the last two rows get no
    // label. Keys without a row are not published in availableKeyCodes.
    for (int i = 0; i < rows.size() && i < keys.size(); ++i) {
        const QString label = modifier + quickSelectKeyLabel(keys[i]);
        m_quickInsertLabels.insert(rows[i], label);
        m_keyCodeIndexPath.insert(keys[i], rows[i]);
        qCDebug(lcPasteItemView) << "Assign key code" << velmoKeyCode::keyString(keys[i]) << label << "to item:" << rows[i];
    }
    m_windowViewModel.availableKeyCodes = m_keyCodeIndexPath.keys();
    m_collectionView->viewport()->update();
}

void PasteItemViewController::performQuickInsert(VelmoKeyCode keyCode)
{
    if (!m_keyCodeIndexPath.contains(keyCode))
        return;
    const int row = m_keyCodeIndexPath.value(keyCode);
    // Only an item that is on screen now: its label is what the user saw.
    if (!visibleRowsInReadingOrder().contains(row))
        return;
    const ObjectID id = m_dataSource->identifier(row);
    if (id.isNull())
        return;
    // A row that is already selected leaves the selection as it is, even when other rows are
    // selected with it.
    if (!selectedRows().contains(row)) {
        deselectAll();
        selectItemManually(row, false, true);
    }
    // Built here rather than through pasteSelectedItems, because the key stands for this one item
    // and not for the whole selection.
    CopyPasteAction action;
    action.action = CopyPasteAction::Action::paste;
    action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
    action.pasteItems = {id.uriString().toUtf8()};
    m_windowViewModel.pasteOrCopyPasteItems.send(action);
    m_windowViewModel.quickInsertMode = QuickInsertMode::turnOff;
}
