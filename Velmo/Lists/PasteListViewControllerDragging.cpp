// The list bar as drag source and drop target: tabs dragged into a new
// order, and history items dropped on a normal list.

#include "Velmo/Lists/PasteListViewController.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/Lists/ListBarSupport.h"
#include "Velmo/Lists/PasteListCell.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMimeData>
#include <QTimer>

#include <utility>

// Runs drag and drop on the strip of list tabs. A tab drag keeps its progress in
// m_listReorderState: startListDrag fills it, drag moves over the strip reach animateListReorder
// through validateDrop and shift the tabs at once, and acceptListDrop writes the order shown to
// the store. The state then ends in finishListReorder or cancelListReorder. A drag of history
// items leaves that state alone: validateDrop highlights the tab under the pointer, and acceptDrop
// relies on that highlight. Events come in through eventFilter, which validates once more right
// before it accepts a drop.
Q_DECLARE_LOGGING_CATEGORY(lcPasteListView)

using platform::ObjectPtr;

namespace {

// The first dropped pasteboard item carries history items.
bool carriesItems(const QMimeData* data)
{
    const std::unique_ptr<platform::Pasteboard> dropped = data ? platform::Pasteboard::fromMimeData(data) : nullptr;
    const QList<platform::PasteboardItem> items = dropped ? dropped->items() : QList<platform::PasteboardItem>();
    return !items.isEmpty() && items.front().hasType(PasteListViewController::itemType);
}

} // namespace

// MARK: - Drag source

void PasteListViewController::startListDrag(PasteListCell* cell)
{
    const qsizetype index = m_cells.indexOf(cell);
    if (index < 0 || index >= displayedLists().size())
        return;
    // The drop code tests just for the listType format. Which list moves comes from
    // m_listReorderState, so the index in the data does not steer the drop.
    auto* data = new QMimeData;
    data->setData(listType, QByteArray::number(index));
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(cell->grab());
    drag->setHotSpot(cell->mapFromGlobal(QCursor::pos()));
    // The state must stand before exec, as validateListDrop refuses a tab drag without it.
    beginListReorder(int(index));
    cell->hide();
    m_draggingItem = cell;
    m_dragRunning = true;
    // exec returns when the drag is over, so drag moves and the drop are handled inside this call,
    // and listDragEnded finds the outcome in m_listReorderState.
    drag->exec(Qt::MoveAction);
    m_dragRunning = false;
    listDragEnded();
    // Tabs the store took away meanwhile go once the tab's event is over.
    if (!m_discardedCells.isEmpty()) {
        QTimer::singleShot(0, this, [this] {
            // Another drag may have started before this timer fires; the cells then wait for the
            // end of that drag.
            if (m_dragRunning)
                return;
            for (const QPointer<PasteListCell>& gone : std::exchange(m_discardedCells, {}))
                delete gone.data();
        });
    }
}

// Takes the fetched order as the starting point and notes the dragged list by its object ID,
// because its index changes while the tabs shift. An index outside the fetched lists leaves no
// state, and the strip then refuses the drag.
void PasteListViewController::beginListReorder(int index)
{
    const QList<ObjectPtr> fetched = fetchedLists();
    if (index < 0 || index >= fetched.size()) {
        m_listReorderState.reset();
        return;
    }
    m_listReorderState = ListReorderState{fetched, fetched[index]->objectID(), std::nullopt, false};
}

void PasteListViewController::listDragEnded()
{
    if (m_draggingItem && m_cells.contains(m_draggingItem.data()))
        m_draggingItem->show();
    m_draggingItem = nullptr;
    if (!m_listReorderState)
        return;
    // An accepted order is settled on the next turn of the event loop. Without force,
    // finishListReorder keeps the state if the fetched lists do not match it yet.
    if (m_listReorderState->accepted) {
        QTimer::singleShot(0, this, [this] { finishListReorder(false); });
        return;
    }
    cancelListReorder();
}

// MARK: - Drop target

int PasteListViewController::gapIndex(QPoint position) const
{
    // The tabs whose middle lies left of the pointer, in the order shown.
    int gap = 0;
    for (PasteListCell* cell : m_cells) {
        if (cell->geometry().center().x() < position.x())
            ++gap;
    }
    // With middles at 50, 150 and 250, a pointer at x 160 gives gap 2. The result runs from 0 to
    // the number of cells, and the hidden dragged tab counts too, which animateListReorder allows
    // for.
    return gap;
}

PasteListCell* PasteListViewController::tabAt(QPoint position) const
{
    for (PasteListCell* cell : m_cells) {
        if (cell->isVisible() && cell->geometry().contains(position))
            return cell;
    }
    return nullptr;
}

void PasteListViewController::clearDropHighlights()
{
    for (PasteListCell* cell : std::as_const(m_cells))
        cell->setDropHighlighted(false);
}

// Decides what a drop at this spot would do and shows it at once: items highlight the tab of a
// normal list and are copied, a dragged tab shifts the strip. So even a call that leads to no drop
// has visible effects.
Qt::DropAction PasteListViewController::validateDrop(const QMimeData* data, QPoint position, bool fromThisProcess)
{
    if (!data || !fromThisProcess) {
        clearDropHighlights();
        return Qt::IgnoreAction;
    }
    if (carriesItems(data)) {
        clearDropHighlights();
        PasteListCell* cell = tabAt(position);
        if (!cell || !cell->pasteList || pastelist::getPasteListType(*cell->pasteList) != PasteListType::normal)
            return Qt::IgnoreAction;
        cell->setDropHighlighted(true);
        return Qt::CopyAction;
    }
    if (!data->hasFormat(listType))
        return Qt::IgnoreAction;
    return validateListDrop(gapIndex(position));
}

Qt::DropAction PasteListViewController::validateListDrop(int gap)
{
    qCDebug(lcPasteListView) << "validate list drop, proposed drop IndexPath:" << gap;
    // A gap equal to the number of lists is valid: it lies after the last tab.
    if (!m_listReorderState || gap < 0 || gap > displayedLists().size())
        return Qt::IgnoreAction;
    animateListReorder(gap);
    return Qt::MoveAction;
}

bool PasteListViewController::acceptDrop(const QMimeData* data, QPoint position, bool fromThisProcess)
{
    if (!data || !fromThisProcess) {
        clearDropHighlights();
        return false;
    }
    if (carriesItems(data)) {
        // The tab under the drop point, as validated: a normal list, highlighted.
        PasteListCell* cell = tabAt(position);
        // Read before the highlights are cleared, as clearing would lose the answer validateDrop
        // left on the tab.
        const bool highlighted = cell && cell->isDropHighlighted();
        clearDropHighlights();
        if (!highlighted || !cell->pasteList || pastelist::getPasteListType(*cell->pasteList) != PasteListType::normal)
            return false;
        const std::unique_ptr<platform::Pasteboard> dropped = platform::Pasteboard::fromMimeData(data);
        platform::PersistentStoreCoordinator* coordinator = m_services.context->persistentStoreCoordinator();
        QList<QByteArray> ids;
        for (const platform::PasteboardItem& item : dropped->items()) {
            const std::optional<QByteArray> uri = item.data(itemType);
            if (!uri || !coordinator)
                continue;
            // An item whose URI does not resolve to an object ID is skipped; the drop is refused
            // if none is left.
            if (const std::optional<platform::ObjectID> id = coordinator->managedObjectID(QString::fromUtf8(*uri)))
                ids << id->uriString().toUtf8();
        }
        if (ids.isEmpty())
            return false;
        m_windowViewModel.addItemsToList.send({ids, listbar::refOf(cell->pasteList)});
        return true;
    }
    if (!data->hasFormat(listType))
        return false;
    return acceptListDrop(gapIndex(position));
}

bool PasteListViewController::acceptListDrop(int gap)
{
    if (!m_listReorderState || gap < 0 || gap > displayedLists().size())
        return false;
    // Brings the state to the final gap first, so the copy below holds the order to store.
    animateListReorder(gap);
    const QList<ObjectPtr> lists = m_listReorderState->pasteLists;
    QList<QVariant> before;
    for (const ObjectPtr& list : lists)
        before << list->value(QStringLiteral("sortWeight"));
    pastelist::applyDisplayOrder(lists);
    QList<QVariant> after;
    for (const ObjectPtr& list : lists)
        after << list->value(QStringLiteral("sortWeight"));
    // Set before the save, since finishListReorder does nothing without it and listDragEnded would
    // take the drop for a cancelled one.
    m_listReorderState->accepted = true;
    // Equal weights mean there is nothing to save, so the reorder is settled here by force.
    if (before == after) {
        finishListReorder(true);
        return true;
    }
    try {
        m_services.context->save();
    } catch (const platform::Error& error) {
        // The order goes back as stored rather than wait for a later save.
        for (const ObjectPtr& list : lists)
            m_services.context->refresh(list, false);
        qCCritical(lcPasteListView).noquote() << "Failed to save list reorder:" << error.localizedDescription();
        cancelListReorder();
        listbar::showError(this, platform::localized(QStringLiteral("create-list.reorder-failed"), QStringLiteral("The lists could not be reordered")),
                           error.localizedDescription());
        return false;
    }
    return true;
}

// MARK: - Reorder state

QList<ObjectPtr> PasteListViewController::fetchedLists() const
{
    QList<ObjectPtr> out;
    if (!m_fetchedResultsController)
        return out;
    for (int i = 0; i < m_fetchedResultsController->count(); ++i)
        out << m_fetchedResultsController->object(i);
    return out;
}

// Moves the dragged list to the gap in the state, then puts the cells in the same order. Taking
// the list out shifts the later ones left by one: with A, B, C, D and B dragged, gap 3 becomes
// place 2 and gives A, C, B, D, while gaps 1 and 2 both mean place 1, where B already is.
void PasteListViewController::animateListReorder(int gap)
{
    if (!m_listReorderState)
        return;
    ListReorderState& state = *m_listReorderState;
    qsizetype i = -1;
    for (qsizetype k = 0; k < state.pasteLists.size(); ++k) {
        if (state.pasteLists[k]->objectID() == state.draggedObjectID) {
            i = k;
            break;
        }
    }
    if (i < 0)
        return;
    QList<ObjectPtr> order = state.pasteLists;
    const ObjectPtr dragged = order.takeAt(i);
    int d = gap;
    if (i < d)
        --d;
    d = std::clamp(d, 0, int(order.size()));
    order.insert(d, dragged);
    if (d == i || state.lastAnimatedDestination == d)
        return;
    state.pasteLists = order;
    state.lastAnimatedDestination = d;
    // The strip in the state's order.
    QList<PasteListCell*> cells;
    for (const ObjectPtr& list : order) {
        for (PasteListCell* cell : std::as_const(m_cells)) {
            if (cell->pasteList == list) {
                cells << cell;
                break;
            }
        }
    }
    if (cells.size() == m_cells.size()) {
        m_cells = cells;
        // Inserting a widget the layout already holds moves it, so going from left to right leaves
        // cell k at place k.
        for (int k = 0; k < m_cells.size(); ++k)
            m_collectionLayout->insertWidget(k, m_cells[k], 0, Qt::AlignVCenter);
        relayout();
    }
    emit listReorderAnimated(d);
}

bool PasteListViewController::reorderMatchesFetchedLists() const
{
    const QList<ObjectPtr> fetched = fetchedLists();
    if (!m_listReorderState || fetched.isEmpty() || fetched.size() != m_listReorderState->pasteLists.size())
        return false;
    for (int i = 0; i < fetched.size(); ++i) {
        if (fetched[i]->objectID() != m_listReorderState->pasteLists[i]->objectID())
            return false;
    }
    return true;
}

// If the fetched order matches the state, the strip already shows it and no reload is needed. If
// not, force rebuilds the strip from the fetched lists, and without force the state is left for a
// later call.
void PasteListViewController::finishListReorder(bool force)
{
    if (!m_listReorderState || !m_listReorderState->accepted)
        return;
    if (reorderMatchesFetchedLists()) {
        m_listReorderState.reset();
        reselectSelectedListIfNeeded();
        return;
    }
    if (force) {
        m_listReorderState.reset();
        reloadData();
        emit reloaded();
        reselectSelectedListIfNeeded();
    }
}

void PasteListViewController::cancelListReorder()
{
    m_listReorderState.reset();
    if (m_draggingItem && m_cells.contains(m_draggingItem.data()))
        m_draggingItem->show();
    m_draggingItem = nullptr;
    reloadData();
    emit reloaded();
    reselectSelectedListIfNeeded();
}

bool PasteListViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Put off to the next turn of the event loop, so the fades are worked out after the scroll
    // view has handled the event.
    if (watched == m_scrollView && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        QTimer::singleShot(0, this, &PasteListViewController::updateEdgeFades);
    if (watched != m_collectionView)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter: {
        // A drag of this process is taken in wherever it enters (a margin,
        // the All tab): a refused enter would hear no more of the drag, and
        // each move decides for the spot it reaches.
        auto* drag = static_cast<QDragEnterEvent*>(event);
        const QMimeData* data = drag->mimeData();
        const bool ours = drag->source() && data && (data->hasFormat(listType) || carriesItems(data));
        const Qt::DropAction action = validateDrop(data, drag->position().toPoint(), drag->source() != nullptr);
        if (action != Qt::IgnoreAction) {
            drag->setDropAction(action);
            drag->accept();
        } else if (ours) {
            drag->acceptProposedAction();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        autoScrollForDrag(drag->position().toPoint());
        const Qt::DropAction action = validateDrop(drag->mimeData(), drag->position().toPoint(), drag->source() != nullptr);
        if (action == Qt::IgnoreAction) {
            drag->ignore();
        } else {
            drag->setDropAction(action);
            drag->accept();
        }
        return true;
    }
    case QEvent::DragLeave:
        dragLeft();
        return true;
    case QEvent::Drop: {
        stopAutoScroll();
        auto* drop = static_cast<QDropEvent*>(event);
        const bool local = drop->source() != nullptr;
        // Validated for the exact drop point, because the pointer may have moved since the last
        // drag move, and acceptDrop takes items only on a tab highlighted here.
        const Qt::DropAction action = validateDrop(drop->mimeData(), drop->position().toPoint(), local);
        if (action != Qt::IgnoreAction && acceptDrop(drop->mimeData(), drop->position().toPoint(), local)) {
            drop->setDropAction(action);
            drop->accept();
        } else {
            clearDropHighlights();
            drop->ignore();
        }
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
