/*
 * Serves a snapshot to a view as list rows and turns each new snapshot into row changes. apply
 * compares the old and new IDs, then removes at most one run and inserts at most one, changing
 * m_snapshot and m_rowCount together inside each begin and end pair, so the view finds matching
 * rows at every signal. When the two counts already disagree, it resets the model instead.
 */
#include "Velmo/Browser/PasteItemDataSource.h"

#include <algorithm>

using platform::ObjectID;

PasteItemDataSource::PasteItemDataSource(QObject* parent) : QAbstractListModel(parent) {}

ObjectID PasteItemDataSource::identifier(int row) const
{
    const auto& items = m_snapshot.itemIdentifiers();
    return row >= 0 && row < items.size() ? items[row] : ObjectID();
}

int PasteItemDataSource::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rowCount; }

QVariant PasteItemDataSource::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_snapshot.numberOfItems())
        return {};
    // The object ID has no display form: what a view copies, searches or
    // reads aloud by itself never carries it.
    if (role == ObjectIDRole)
        return QVariant::fromValue(identifier(index.row()));
    if (role == Qt::AccessibleTextRole && m_accessibleText)
        return m_accessibleText(index.row());
    return {};
}

Qt::ItemFlags PasteItemDataSource::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

void PasteItemDataSource::apply(const ItemSnapshot& snapshot, const std::function<void()>& completion)
{
    if (m_rowCount != m_snapshot.numberOfItems()) {
        // Out of step: start over.
        beginResetModel();
        m_snapshot = snapshot;
        m_rowCount = snapshot.numberOfItems();
        endResetModel();
    } else {
        const QList<ObjectID>& before = m_snapshot.itemIdentifiers();
        const QList<ObjectID>& after = snapshot.itemIdentifiers();
        const int n = int(before.size());
        const int m = int(after.size());
        int head = 0;
        while (head < n && head < m && before[head] == after[head])
            ++head;
        int tail = 0;
        // The bounds keep the tail from overlapping the head when IDs repeat: for [A, A] becoming
        // [A], head is 1 and tail stays 0, so one row goes.
        while (tail < n - head && tail < m - head && before[n - 1 - tail] == after[m - 1 - tail])
            ++tail;
        // [A, B, C] becoming [X, A, C] has head 0 and tail 1: rows 0 and 1 go, then two come in at
        // 0.
        const int removed = n - head - tail;
        const int inserted = m - head - tail;
        if (removed > 0) {
            beginRemoveRows({}, head, head + removed - 1);
            // A copy, because before refers to the list inside m_snapshot and changes with the
            // assignment below.
            QList<ObjectID> kept = before;
            kept.remove(head, removed);
            m_snapshot = ItemSnapshot(kept);
            m_rowCount = int(kept.size());
            endRemoveRows();
        }
        if (inserted > 0) {
            beginInsertRows({}, head, head + inserted - 1);
            m_snapshot = snapshot;
            m_rowCount = m;
            endInsertRows();
        }
        // Same items, or a section added or dropped.
        m_snapshot = snapshot;
        m_rowCount = m;
    }
    if (completion)
        completion();
}

void PasteItemDataSource::reloadData()
{
    beginResetModel();
    m_rowCount = m_snapshot.numberOfItems();
    endResetModel();
}

void PasteItemDataSource::reloadItems(const QList<ObjectID>& ids)
{
    for (const ObjectID& id : ids) {
        const int r = row(id);
        // An item that is not shown gives -1, and a row from m_rowCount on is one the view was not
        // told about.
        if (r >= 0 && r < m_rowCount)
            emit dataChanged(index(r), index(r));
    }
}
