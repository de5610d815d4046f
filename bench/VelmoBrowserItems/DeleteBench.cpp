// Deleting items from the item browser: 100 selected items deleted from a
// store of 2,000 with their undo records made and the view context saved,
// and the undo that brings them back (checksum look-up, recreation, save).
// Goal: each under 50 ms.

#include "bench/BenchSupport.h"

#include "Velmo/Browser/ItemDeletion.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDateTime>

using namespace platform;

namespace {

// Times deletion and its undo as single calls on batches of this size. A Store is filled to one
// batch short of its full size, and each round adds the missing batch off the clock, so the timed
// call meets the same number of items. Deleting brings the store back to its base size by itself;
// the undo benchmark has to remove the restored items before its next round.
constexpr int kDeleted = 100;

// Has to stay above kDeleted, since the base fill is the difference: 1,900 items in a full run,
// 100 in a quick one.
int storeSize() { return benchsupport::quick() ? 200 : 2000; }

// Advances the caller's serial, so texts, checksums and timestamps do not repeat between batches.
// In a full run the base fill takes 0 to 1899 and the first batch 1900 to 1999.
QList<ObjectPtr> insertItems(ManagedObjectContext& context, int count, int& serial)
{
    QList<ObjectPtr> items;
    const QDateTime base(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < count; ++i, ++serial) {
        const QString text = QStringLiteral("Item %1: ").arg(serial) + QString(180, QChar(u'x'));
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), text);
        item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
        item->setValue(QStringLiteral("checksum"), QStringLiteral("sum-%1").arg(serial));
        item->setValue(QStringLiteral("timestamp"), base.addSecs(serial));
        auto data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::saveStringData(*data, text.toUtf8());
        item->setToOne(QStringLiteral("itemData"), data);
        items << item;
    }
    // Saved before returning, so the timed deletion does not also pay for writing the new items.
    context.save();
    return items;
}

// Member order counts: the controller's path comes from dir, so dir is built first and removed
// last, and serial is zero before the constructor body uses it.
struct Store {
    QTemporaryDir dir;
    PersistenceController controller{QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite"))};
    int serial = 0;
    Store()
    {
        controller.setupContainerAndWait();
        insertItems(*controller.viewContext(), storeSize() - kDeleted, serial);
    }
    ManagedObjectContext& context() { return *controller.viewContext(); }
};

void BM_Delete100ItemsWithUndoRecords(benchmark::State& state)
{
    Store store;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<ObjectPtr> items = insertItems(store.context(), kDeleted, store.serial);
        state.ResumeTiming();
        auto records = itemdeletion::deleteItems(store.context(), items, false, {});
        benchmark::DoNotOptimize(records);
        // With fewer records than items the time would stand for less work than the label
        // promises.
        if (!records || records->size() != kDeleted)
            state.SkipWithError("not every item was recorded");
    }
    state.SetLabel("goal: < 50 ms");
}

void BM_Undo100DeletedItems(benchmark::State& state)
{
    Store store;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<ObjectPtr> items = insertItems(store.context(), kDeleted, store.serial);
        // Made off the clock: here the deletion only supplies the records that the undo consumes.
        auto records = itemdeletion::deleteItems(store.context(), items, false, {});
        state.ResumeTiming();
        auto restored = itemdeletion::restoreItems(store.context(), *records, {});
        benchmark::DoNotOptimize(restored);
        state.PauseTiming();
        if (!restored || restored->size() != kDeleted)
            state.SkipWithError("not every item came back");
        // The next round starts from the same store size.
        for (const ObjectPtr& item : *restored)
            store.context().deleteObject(item);
        // Saved while the timer is stopped; otherwise the next restore would carry these deletions
        // along in its own save.
        store.context().save();
        // The timer has to be running when a round ends, because the next one begins by pausing
        // it.
        state.ResumeTiming();
    }
    state.SetLabel("goal: < 50 ms");
}

BENCHMARK(BM_Delete100ItemsWithUndoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Undo100DeletedItems)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return benchsupport::runGuiBenchmarks<QApplication>(argc, argv); }
