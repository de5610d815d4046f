// Reordering a hand-sorted list of 600 items by drag in the item browser,
// with 200 loaded: the drop at the end of the loaded rows loads the whole
// list, moves the first item to the end, saves and fetches again.
// Goal: under 50 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDateTime>
#include <QMimeData>

using namespace platform;

namespace {

// Times one call, the drop, on a browser that stays open for the whole run. Before each drop the
// fetch window is reset, the rows are fetched again and a drag of row 0 is begun, all off the
// clock. Moves are not undone, so each round starts from the order the last one left and drags
// whichever item is then first. Both sizes exceed the 200 rows loaded at first, so even a quick
// run has 60 more to load.
int listSize() { return benchsupport::quick() ? 260 : 600; }

void drain()
{
    // Handling one event may post others, so the queue is run a fixed number of times.
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

void BM_ReorderHandSortedList(benchmark::State& state)
{
    QTemporaryDir dir;
    PersistenceController store(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
    store.setupContainerAndWait();
    ManagedObjectContext& context = *store.viewContext();
    auto list = context.insertNewObject(PasteList::entityName);
    list->setValue(QStringLiteral("name"), QStringLiteral("Work"));
    list->setValue(QStringLiteral("listType"), qint16(PasteListType::normal));
    const QDateTime base(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < listSize(); ++i) {
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), QStringLiteral("item %1").arg(i));
        item->setValue(QStringLiteral("timestamp"), base.addSecs(i));
        item->setToOne(QStringLiteral("list"), list);
    }
    context.save();

    auto settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.reorder"));
    WindowViewModel windowViewModel(settings);
    // Set before the browser is made, so that it opens on this list.
    windowViewModel.selectedList = PasteListRef{list->objectID().uriString().toUtf8(), PasteListType::normal};
    PasteItemViewController::Services services;
    services.context = store.viewContext();
    services.settings = settings;
    PasteItemViewController browser(windowViewModel, services);
    browser.resize(360, 600);
    browser.show();
    drain();
    ItemDragAndDrop& dnd = *browser.itemDragAndDrop();

    for (auto _ : state) {
        state.PauseTiming();
        // The previous drop loaded the whole list. Without the reset, later rounds would start
        // with everything loaded and skip part of the measured work.
        browser.resetFetchWindow();
        browser.fetchPasteItems();
        drain();
        // Read after the events have run. The count is one past the last loaded row, so with rows
        // 0 to 199 loaded the drop goes to 200.
        const int loaded = browser.dataSource()->rowCount();
        // The move below receives only a target position; what is dragged was settled here, so it
        // must fall between beginDrag and endDrag. The mime data is owned by this round and
        // outlives both.
        std::unique_ptr<QMimeData> data(dnd.beginDrag({0}, Qt::NoModifier));
        state.ResumeTiming();
        const bool moved = dnd.moveDraggedItems(loaded);
        state.PauseTiming();
        dnd.endDrag();
        drain();
        // A refused drop returns early and would look like a very fast one.
        if (!moved)
            state.SkipWithError("nothing moved");
        state.ResumeTiming();
    }
    state.counters["items"] = listSize();
    state.SetLabel("goal: < 50 ms");
}

BENCHMARK(BM_ReorderHandSortedList)->Unit(benchmark::kMillisecond);

} // namespace

// The browser is a widget and needs a QApplication.
int main(int argc, char** argv) { return benchsupport::runGuiBenchmarks<QApplication>(argc, argv); }
