#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>

#include <memory>

// The stored items matching a predicate, one row each, in five columns,
// following the view context live. The store narrows the rows and orders
// them by time, text or list name (the locale's collation: case ignored,
// numbers compared as numbers) or length. Only the rows' IDs are fetched (a
// managed object for each of 100,000 rows costs seconds); their values load
// a page at a time as rows are shown. A change of the context's items
// fetches the IDs again on the next turn of the event loop. Main thread only.
class DatabaseItemsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { recordIDColumn, textColumn, timestampColumn, textLengthColumn, listColumn, columnCount_ };
    static constexpr int pageSize = 200;
    // The longest text a cell and its tooltip show.
    static constexpr int maximumCellText = 2000;

    explicit DatabaseItemsModel(platform::ContextPtr context, QObject* parent = nullptr);
    ~DatabaseItemsModel() override;

    // Fetches the items matching `predicate` anew; throws platform::Error.
    void setPredicate(const platform::Predicate& predicate);
    const platform::Predicate& predicate() const { return m_predicate; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Record ID is not sortable; ties of the others come newest first.
    void sort(int column, Qt::SortOrder order) override;
    int sortColumn() const { return m_sortColumn; }
    Qt::SortOrder sortOrder() const { return m_sortOrder; }
    static bool isSortable(int column) { return column != recordIDColumn && column >= 0 && column < columnCount_; }

    platform::ObjectID objectID(int row) const { return m_rows.value(row); }
    const QList<platform::ObjectID>& objectIDs() const { return m_rows; }
    // The item of a row, loaded with its page; null past the end.
    platform::ObjectPtr item(int row) const;

signals:
    // The number of rows changed.
    void countChanged(int count);

private:
    platform::FetchRequest request() const;
    QList<platform::ObjectID> fetchIDs();
    void refetch();
    void contextDidChange(const platform::Notification& n);
    void refresh();
    // Loads every listed object not held yet, in one fetch per page.
    void load(const QList<platform::ObjectID>& ids) const;
    void apply(const QList<platform::ObjectID>& after, const QList<platform::ObjectID>& reloaded);
    // `after` holds the rows shown, in another order or the same.
    bool isReordering(const QList<platform::ObjectID>& after) const;
    void reorder(const QList<platform::ObjectID>& after);
    void notifyReloaded(const QList<platform::ObjectID>& reloaded);

    platform::ContextPtr m_context;
    platform::Predicate m_predicate;
    platform::NotificationCenter::Observation m_changeObservation;
    platform::NotificationCenter::Observation m_saveObservation;
    bool m_refreshScheduled = false;
    QList<platform::ObjectID> m_reloaded;  // changed since the last refresh
    int m_sortColumn = timestampColumn;
    Qt::SortOrder m_sortOrder = Qt::DescendingOrder;
    QList<platform::ObjectID> m_rows;
    mutable QHash<platform::ObjectID, platform::ObjectPtr> m_objects;
};
