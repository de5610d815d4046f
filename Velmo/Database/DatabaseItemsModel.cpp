/*
 * Shows stored items as a flat, sortable table without loading them all. m_rows holds the ordered
 * object IDs, and m_objects caches the objects, which item() loads a page at a time when a view
 * asks for cells. Change notifications collect updated IDs in m_reloaded and queue one refresh,
 * which fetches the IDs again and lets apply() turn the difference into row removals, insertions
 * and moves. A new predicate resets the model at once instead, and a new sort goes straight
 * through apply().
 */
#include "Velmo/Database/DatabaseItemsModel.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <tuple>
#include <vector>

using namespace platform;

namespace {

// Text of exactly maximumCellText units passes unchanged; one unit more is cut to that length and
// gets an ellipsis, so the result can be one unit longer than the limit.
QString cellText(const QString& text)
{
    return text.size() > DatabaseItemsModel::maximumCellText ? text.left(DatabaseItemsModel::maximumCellText) + QChar(0x2026)
                                                             : text;
}

} // namespace

// Without a context nothing is observed and fetchIDs() gives an empty list, so the model stays
// empty. Both observers are tied to this context, so other contexts' notifications do not arrive
// here.
DatabaseItemsModel::DatabaseItemsModel(ContextPtr context, QObject* parent)
    : QAbstractTableModel(parent)
    , m_context(std::move(context))
{
    if (!m_context)
        return;
    auto& center = NotificationCenter::defaultCenter();
    m_changeObservation = center.addObserver(ObjectStoreNotification::ObjectsDidChange, m_context.get(),
                                             [this](const Notification& n) { contextDidChange(n); });
    // A save gives new items their permanent IDs.
    m_saveObservation = center.addObserver(ObjectStoreNotification::DidSave, m_context.get(),
                                           [this](const Notification&) { refresh(); });
}

DatabaseItemsModel::~DatabaseItemsModel() = default;

FetchRequest DatabaseItemsModel::request() const
{
    FetchRequest r(PasteItem::entityName);
    r.predicate = m_predicate;
    const bool ascending = m_sortOrder == Qt::AscendingOrder;
    // Newest first, also as the order of ties when another column sorts.
    const SortDescriptor newestFirst{QStringLiteral("timestamp"), false};
    switch (m_sortColumn) {
    case timestampColumn: r.sortDescriptors = {SortDescriptor{QStringLiteral("timestamp"), ascending}}; break;
    // The store's collation, its kept sort keys and lengths order these.
    case textColumn: r.sortDescriptors = {SortDescriptor{QStringLiteral("text"), ascending, true}, newestFirst}; break;
    case textLengthColumn: r.sortDescriptors = {SortDescriptor{QStringLiteral("textLength"), ascending}, newestFirst}; break;
    case listColumn: r.sortDescriptors = {SortDescriptor{QStringLiteral("listName"), ascending, true}, newestFirst}; break;
    default: r.sortDescriptors = {newestFirst}; break;
    }
    // Only IDs are fetched, which keeps a full refetch cheap; load() brings in the objects later.
    r.resultType = FetchRequest::ResultType::ObjectIDs;
    return r;
}

void DatabaseItemsModel::setPredicate(const Predicate& predicate)
{
    m_predicate = predicate;
    refetch();
}

QList<ObjectID> DatabaseItemsModel::fetchIDs()
{
    return m_context ? m_context->fetchObjectIDs(request()) : QList<ObjectID>();
}

void DatabaseItemsModel::refetch()
{
    // The fetch can throw, so it runs before beginResetModel(): an error then reaches the caller
    // with the rows untouched and no reset left open.
    const QList<ObjectID> ids = fetchIDs();
    beginResetModel();
    m_objects.clear();
    // After a reset the views read their cells anew, so waiting change notices have nothing left
    // to tell.
    m_reloaded.clear();
    m_rows = ids;
    endResetModel();
    emit countChanged(int(m_rows.size()));
}

// Sorts a change into items and other objects. Only updated and refreshed items go into
// m_reloaded, since insertions and deletions show up in apply() as a difference between the ID
// lists. The notification may carry objects or bare IDs, so both groups of keys are read.
void DatabaseItemsModel::contextDidChange(const Notification& n)
{
    using namespace ObjectStoreNotification;
    bool items = n.userInfo.value(InvalidatedAllObjectsKey).toBool();
    bool others = false;
    for (const auto& key : {InsertedObjectsKey, UpdatedObjectsKey, RefreshedObjectsKey, DeletedObjectsKey}) {
        for (const ObjectPtr& o : n.userInfo.value(key).value<QList<ObjectPtr>>()) {
            if (!o)
                continue;
            if (o->entity().name() == PasteItem::entityName) {
                items = true;
                if (key == UpdatedObjectsKey || key == RefreshedObjectsKey)
                    m_reloaded << o->objectID();
            } else {
                others = true;
            }
        }
    }
    for (const auto& key : {InsertedObjectIDsKey, UpdatedObjectIDsKey, DeletedObjectIDsKey}) {
        for (const ObjectID& id : n.userInfo.value(key).value<QList<ObjectID>>()) {
            if (id.entity() && id.entity()->name() == PasteItem::entityName) {
                items = true;
                if (key == UpdatedObjectIDsKey)
                    m_reloaded << id;
            } else {
                others = true;
            }
        }
    }
    if (items) {
        refresh();
    } else if (others && !m_rows.isEmpty()) {
        // A list renamed: its name shows in the rows and orders them.
        if (m_sortColumn == listColumn)
            refresh();
        // The guard above ensures at least one row, so the last index is valid. The refresh is
        // only queued, so the repaint is announced for the present order and any move follows
        // later.
        emit dataChanged(index(0, 0), index(int(m_rows.size()) - 1, columnCount_ - 1));
    }
}

void DatabaseItemsModel::refresh()
{
    // Changes of one turn of the event loop are taken together.
    if (m_refreshScheduled)
        return;
    m_refreshScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the fetch, so a change that arrives from here on can schedule another
            // refresh.
            m_refreshScheduled = false;
            QList<ObjectID> ids;
            try {
                ids = fetchIDs();
            } catch (const Error&) {
                // m_reloaded is taken only on success, so after a failed fetch its IDs wait for
                // the next refresh.
                return;
            }
            apply(ids, std::exchange(m_reloaded, {}));
        },
        Qt::QueuedConnection);
}

// Fills the cache by the cheapest way for each ID: an object already in the context and not a
// fault is used as it is, a temporary ID is resolved through the context, and the rest are fetched
// together. m_context needs no check here, because without one there are no rows for item() to
// load.
void DatabaseItemsModel::load(const QList<ObjectID>& ids) const
{
    QList<ObjectID> missing;
    for (const ObjectID& id : ids) {
        if (m_objects.contains(id))
            continue;
        if (ObjectPtr registered = m_context->registeredObject(id); registered && !registered->isFault())
            m_objects.insert(id, registered);
        else if (id.isTemporaryID())
            m_objects.insert(id, m_context->object(id));
        else
            missing << id;
    }
    // Batches limit the size of each predicate: 4500 missing IDs give three fetches of 2000, 2000
    // and 500, as mid() stops at the end of the list.
    for (qsizetype start = 0; start < missing.size(); start += 2000) {
        FetchRequest r(PasteItem::entityName);
        r.predicate = Predicate::selfIn(missing.mid(start, 2000));
        try {
            for (const ObjectPtr& o : m_context->fetch(r))
                m_objects.insert(o->objectID(), o);
        } catch (const Error&) {
            // A row that cannot be read shows empty.
        }
    }
}

// Tells whether both lists hold the same IDs, in whatever order. Sorted keys also compare how
// often an ID occurs: a, a, b differs from a, b, b, which sets would call equal. An unchanged
// order also gives true, so apply() checks for that itself.
bool DatabaseItemsModel::isReordering(const QList<ObjectID>& after) const
{
    if (after.size() != m_rows.size())
        return false;
    using Key = std::tuple<const void*, qint64, qint64>;
    const auto keys = [](const QList<ObjectID>& ids) {
        std::vector<Key> out;
        out.reserve(size_t(ids.size()));
        for (const ObjectID& id : ids)
            out.emplace_back(id.entity(), id.primaryKey(), id.temporaryKey());
        std::sort(out.begin(), out.end());
        return out;
    };
    return keys(after) == keys(m_rows);
}

// Needs after to hold exactly the IDs of m_rows, because a layout change must not alter the row
// count.
void DatabaseItemsModel::reorder(const QList<ObjectID>& after)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Read after the signal, since views and proxies may create persistent indexes in response to
    // it.
    const QModelIndexList from = persistentIndexList();
    // The new rows of the few items that persistent indexes point at.
    QHash<ObjectID, int> newRow;
    // Each ID starts with its old row, which the loop below overwrites. With rows a, b, c becoming
    // c, a, b, an index on a starts at 0 and ends at 1.
    for (const QModelIndex& index : from)
        newRow.insert(m_rows.value(index.row()), index.row());
    for (int i = 0; !newRow.isEmpty() && i < after.size(); ++i) {
        if (const auto it = newRow.find(after[i]); it != newRow.end())
            *it = i;
    }
    QModelIndexList to;
    to.reserve(from.size());
    // Must run before m_rows is replaced, as the old row number is turned into an ID through the
    // old list.
    for (const QModelIndex& index : from)
        to << this->index(newRow.value(m_rows.value(index.row()), index.row()), index.column());
    m_rows = after;
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void DatabaseItemsModel::apply(const QList<ObjectID>& after, const QList<ObjectID>& reloaded)
{
    const int before = int(m_rows.size());
    if (isReordering(after)) {
        // A sort: the same rows in another order, without sets of them all.
        if (m_rows != after)
            reorder(after);
        notifyReloaded(reloaded);
        return;
    }
    const QSet<ObjectID> afterSet(after.begin(), after.end());
    // Rows that left, as runs from the end.
    int runs = 0;
    // A run is counted at its last row, where the next row stays or the list ends. With a, b, c,
    // d, e becoming a, d, the runs are e and b to c, so two.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (!afterSet.contains(m_rows[i]) && (i + 1 == m_rows.size() || afterSet.contains(m_rows[i + 1])))
            ++runs;
    }
    if (runs > 64) {
        // Scattered removals cost the view more one by one than at once.
        beginResetModel();
        // A reset takes the final order directly, so no reorder follows, and m_objects keeps the
        // objects already loaded.
        m_rows = after;
        endResetModel();
    } else {
        // Going from the end keeps the lower row numbers valid while rows are removed. Each run is
        // widened down to first and removed in one step, and the search goes on below it.
        for (int last = int(m_rows.size()) - 1; last >= 0; --last) {
            if (afterSet.contains(m_rows[last]))
                continue;
            int first = last;
            while (first > 0 && !afterSet.contains(m_rows[first - 1]))
                --first;
            beginRemoveRows({}, first, last);
            // Must come before the rows are removed, since the IDs to drop from the cache are read
            // from them.
            for (int i = first; i <= last; ++i)
                m_objects.remove(m_rows[i]);
            m_rows.remove(first, last - first + 1);
            endRemoveRows();
            last = first;
        }
        const QSet<ObjectID> kept(m_rows.begin(), m_rows.end());
        QList<ObjectID> added;
        for (const ObjectID& id : after) {
            if (!kept.contains(id))
                added << id;
        }
        if (!added.isEmpty()) {
            // New rows are appended and then moved into place: a, c becoming a, b, c passes
            // through a, c, b. Both lists hold the same IDs by then, as reorder() requires.
            beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + added.size()) - 1);
            m_rows += added;
            endInsertRows();
        }
        if (m_rows != after)
            reorder(after);
    }
    // Comes last because it looks up row numbers, which are final only after the moves.
    notifyReloaded(reloaded);
    if (before != m_rows.size())
        emit countChanged(int(m_rows.size()));
}

void DatabaseItemsModel::notifyReloaded(const QList<ObjectID>& reloaded)
{
    if (!reloaded.isEmpty()) {
        QHash<ObjectID, int> rowOf;
        for (int i = 0; i < m_rows.size(); ++i)
            rowOf.insert(m_rows[i], i);
        // An ID without a row, such as an updated item that the predicate excludes, is passed
        // over.
        for (const ObjectID& id : reloaded) {
            const auto it = rowOf.constFind(id);
            if (it != rowOf.constEnd())
                emit dataChanged(index(*it, 0), index(*it, columnCount_ - 1));
        }
    }
}

void DatabaseItemsModel::sort(int column, Qt::SortOrder order)
{
    if (!isSortable(column) || (column == m_sortColumn && order == m_sortOrder))
        return;
    m_sortColumn = column;
    m_sortOrder = order;
    try {
        // No reloaded IDs are passed, so those in m_reloaded stay for the queued refresh. If the
        // fetch fails, the rows keep their order and the new sort applies from the next fetch.
        apply(fetchIDs(), {});
    } catch (const Error&) {
    }
}

ObjectPtr DatabaseItemsModel::item(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    const ObjectID& id = m_rows[row];
    if (ObjectPtr o = m_objects.value(id))
        return o;
    // Rounds down to the start of the page, so neighbouring cells share one fetch: with a pageSize
    // of 20, row 57 would load rows 40 to 59. The result is still null if the object could not be
    // read.
    const int first = row - row % pageSize;
    load(m_rows.mid(first, pageSize));
    return m_objects.value(id);
}

int DatabaseItemsModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int DatabaseItemsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

QVariant DatabaseItemsModel::data(const QModelIndex& index, int role) const
{
    if (index.isValid() && role == Qt::TextAlignmentRole && index.column() == textLengthColumn)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // Views ask for many roles per cell; turning the others away before item() keeps them from
    // loading a page.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    if (role == Qt::ToolTipRole && index.column() != textColumn)
        return {};
    const ObjectPtr o = item(index.row());
    if (!o)
        return {};
    try {
        switch (index.column()) {
        case recordIDColumn: return o->value(QStringLiteral("recordID")).toString();
        case textColumn: return cellText(pasteitem::getPlainText(*o).value_or(QString()));
        case timestampColumn: {
            const QDateTime when = o->value(QStringLiteral("timestamp")).toDateTime();
            return when.isValid() ? QLocale().toString(when.toLocalTime(), QLocale::ShortFormat) : QString();
        }
        case textLengthColumn: return QString::number(PasteItem::textLength(*o));
        case listColumn: return PasteItem::listName(*o);
        }
    } catch (const Error&) {
        // Deleted elsewhere and not merged yet: the row goes with the next snapshot.
    }
    return {};
}

QVariant DatabaseItemsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles go to the base class, which numbers rows from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case recordIDColumn: return localized(QStringLiteral("Record ID"), QStringLiteral("Record ID"));
    case textColumn: return localized(QStringLiteral("common.text"), QStringLiteral("Text"));
    case timestampColumn: return localized(QStringLiteral("common.timestamp"), QStringLiteral("Timestamp"));
    case textLengthColumn: return localized(QStringLiteral("common.text-length"), QStringLiteral("Text Length"));
    case listColumn: return localized(QStringLiteral("common.list"), QStringLiteral("List"));
    }
    return {};
}
