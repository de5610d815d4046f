#pragma once

#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>

#include <memory>

// The stored items matching a predicate, one row each, in five columns,
// following the view context live. The store narrows the rows; a column
// sort orders them (timestamps in the store, the other columns in memory
// with the locale's collation: case ignored, numbers compared as numbers).
// Row values are loaded a page at a time as rows are shown. Main thread only.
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
    // Record ID is not sortable; the others keep the rows' current order for ties.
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
    std::unique_ptr<platform::FetchedResultsFeed> makeFeed();
    void refetch();
    // The feed's rows in the order of the sort column.
    QList<platform::ObjectID> ordered(const QList<platform::ObjectID>& fetched);
    // Loads every listed object not held yet, in one fetch per page.
    void load(const QList<platform::ObjectID>& ids) const;
    void apply(const QList<platform::ObjectID>& after, const QList<platform::ObjectID>& reloaded);

    platform::ContextPtr m_context;
    platform::Predicate m_predicate;
    std::unique_ptr<platform::FetchedResultsFeed> m_feed;
    int m_sortColumn = timestampColumn;
    Qt::SortOrder m_sortOrder = Qt::DescendingOrder;
    QList<platform::ObjectID> m_rows;
    mutable QHash<platform::ObjectID, platform::ObjectPtr> m_objects;
};
