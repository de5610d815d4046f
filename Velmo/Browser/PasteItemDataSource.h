#pragma once

#include "Platform/ObjectStore/ObjectID.h"
#include "Velmo/Browser/ItemSnapshot.h"

#include <QAbstractListModel>

#include <functional>

// The item browser's data source: the model of its grid, one row per item
// identifier of the snapshot it shows. A new snapshot is applied as the
// smallest run of removed and inserted rows between the unchanged head and
// tail, so selection and scroll position survive an insert at the top.
// Main thread only.
class PasteItemDataSource : public QAbstractListModel {
    Q_OBJECT
public:
    // Holds the object ID of the row's item.
    static constexpr int ObjectIDRole = Qt::UserRole + 1;

    explicit PasteItemDataSource(QObject* parent = nullptr);

    // What the data source shows.
    const ItemSnapshot& snapshot() const { return m_snapshot; }
    platform::ObjectID identifier(int row) const;
    // The row of an item, or -1.
    int row(const platform::ObjectID& id) const { return m_snapshot.indexOfItem(id); }

    // Shows `snapshot`; `completion` runs once the rows are in the model,
    // before apply returns.
    void apply(const ItemSnapshot& snapshot, const std::function<void()>& completion = nullptr);
    // Announces every row again (a full reload of the view).
    void reloadData();
    // Rows changed in place: their cells are painted again.
    void reloadItems(const QList<platform::ObjectID>& ids);

    // Takes `snapshot` without telling the view, which then shows rows that
    // are not there: only for tests of the browser's desync recovery.
    void replaceSnapshotWithoutNotifying(const ItemSnapshot& snapshot) { m_snapshot = snapshot; }

    // What a screen reader reads for a row's card.
    void setAccessibleText(std::function<QString(int row)> text) { m_accessibleText = std::move(text); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    ItemSnapshot m_snapshot;
    // Rows the view was told about; equals m_snapshot's count unless a test
    // replaced the snapshot behind the view's back.
    int m_rowCount = 0;
    std::function<QString(int row)> m_accessibleText;
};
