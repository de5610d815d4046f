// The database window over a store of 100,000 text items, on the main thread.
// - opened, its first rows shown: goal < 500 ms;
// - a search keystroke applied to the rows: goal < 100 ms;
// - a sort by a column: goal < 300 ms, also the first one after opening
//   (the store orders every column).

#include "bench/BenchSupport.h"

#include "Velmo/Database/DatabaseItemsModel.h"
#include "Velmo/Database/DatabaseWindow.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>

#include <memory>

using namespace platform;

namespace {

// Four benchmarks share one store, which is costly to fill and so is built once, when fixture() is
// first called. Each drives a real window through its own controls and ends its measured step in
// showRows, which forces the painting and checks that a row has content. Benchmarks that open a
// window per round also reset the view context in between, so that objects loaded for one window
// do not speed up the next.
int itemCount()
{
    return benchsupport::quick() ? 2000 : 100000;
}

struct Fixture {
    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
        store->setupContainerAndWait();
        const ContextPtr background = store->newBackgroundContext();
        const int n = itemCount();
        // Blocks until the filling is done, which is why the lambda may capture local variables by
        // reference. The view context takes no part in it.
        background->performAndWait([&] {
            auto list = background->insertNewObject(PasteList::entityName);
            list->setValue(QStringLiteral("name"), QStringLiteral("Work"));
            list->setValue(QStringLiteral("listType"), 0);
            // One item per minute from 400 days ago: 100,000 of them span about 69 days, so the
            // newest is still some 330 days old and none lies in the future.
            const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
            for (int i = 0; i < n; ++i) {
                auto item = background->insertNewObject(PasteItem::entityName);
                item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
                item->setValue(QStringLiteral("checksum"), QStringLiteral("c%1").arg(i));
                item->setValue(QStringLiteral("text"),
                               QStringLiteral("Meeting notes %1: call Ana about the r\u00e9sum\u00e9 before Friday").arg(i));
                item->setValue(QStringLiteral("timestamp"), start.addSecs(i * 60));
                // Every tenth item is in the list, 10,000 of 100,000, so sorting by list meets
                // both filled and empty values.
                if (i % 10 == 0)
                    item->setToOne(QStringLiteral("list"), list);
                // Saves after items 4999, 9999 and so on, which keeps the number of unsaved
                // objects bounded.
                if (i % 5000 == 4999)
                    background->save();
            }
            // Needed for sizes that do not end on a batch: a quick run of 2,000 never reaches item
            // 4999 and is written only here.
            background->save();
        });
    }
    // Declared before the store, so the path exists when the constructor uses it and the directory
    // outlives the open database.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
};

Fixture& fixture()
{
    // Built on the first call, thus inside a running benchmark and after the application object
    // exists; a global would be built before main.
    static Fixture f;
    return f;
}

// What a person sees: the window painted with its first rows.
void showRows(DatabaseWindow& window, benchmark::State& state)
{
    // repaint() paints at once, while update() would only queue the work and leave it out of the
    // measurement.
    window.table()->viewport()->repaint();
    if (window.model()->rowCount() == 0 || window.model()->index(0, 1).data().toString().isEmpty())
        state.SkipWithError("no rows shown");
}

void BM_OpenWith100kItems(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        DatabaseWindow window({.store = f.store.get()}, nullptr);
        window.show();
        showRows(window, state);
        // The model has to know the full number of rows, not just those that fit on screen.
        if (window.model()->rowCount() != itemCount())
            state.SkipWithError("not every item");
        state.PauseTiming();
        window.close();
        // Forgets the objects this window loaded, so the next round reads from the store again.
        f.store->viewContext()->reset();
        // The window lives until the end of the round, so its destructor runs with the timer on.
        state.ResumeTiming();
    }
    state.SetLabel("goal < 500 ms");
}
BENCHMARK(BM_OpenWith100kItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchKeystroke(benchmark::State& state)
{
    Fixture& f = fixture();
    DatabaseWindow window({.store = f.store.get()}, nullptr);
    window.show();
    // Looked up by its value, so the order of the entries in the box does not matter.
    window.scopeBox()->setCurrentIndex(window.scopeBox()->findData(int(DatabaseWindow::SearchScope::text)));
    // Odd rounds search for "notes 12", even ones for "notes 1". The text differs each time, which
    // matters because a line edit reports no change for equal text. Item 12 matches both, so
    // showRows finds a row in either case.
    int i = 0;
    for (auto _ : state) {
        // One more character of a search a person types, then one less.
        window.searchField()->setText(++i % 2 ? QStringLiteral("notes 12") : QStringLiteral("notes 1"));
        showRows(window, state);
    }
    state.SetLabel("goal < 100 ms");
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortByColumn(benchmark::State& state)
{
    Fixture& f = fixture();
    DatabaseWindow window({.store = f.store.get()}, nullptr);
    window.show();
    const int column = int(state.range(0));
    bool ascending = false;
    for (auto _ : state) {
        // Flipped each round, since a header ignores a request for the column and order it already
        // has. The first round sorts ascending.
        ascending = !ascending;
        window.table()->horizontalHeader()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        showRows(window, state);
    }
    state.SetLabel("goal < 300 ms");
}
BENCHMARK(BM_SortByColumn)
    ->Arg(DatabaseItemsModel::textColumn)
    ->Arg(DatabaseItemsModel::timestampColumn)
    ->Arg(DatabaseItemsModel::textLengthColumn)
    ->Arg(DatabaseItemsModel::listColumn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FirstSortAfterOpening(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // A new window has had no sort asked of it yet. It is held by pointer so that it can be
        // destroyed below while the timer is stopped, before the context is reset.
        auto window = std::make_unique<DatabaseWindow>(DatabaseEnvironment{.store = f.store.get()}, nullptr);
        window->show();
        state.ResumeTiming();
        window->table()->horizontalHeader()->setSortIndicator(int(state.range(0)), Qt::AscendingOrder);
        showRows(*window, state);
        state.PauseTiming();
        window.reset();
        f.store->viewContext()->reset();
        state.ResumeTiming();
    }
    state.SetLabel("goal < 300 ms");
}
BENCHMARK(BM_FirstSortAfterOpening)
    ->Arg(DatabaseItemsModel::textColumn)
    ->Arg(DatabaseItemsModel::textLengthColumn)
    ->Arg(DatabaseItemsModel::listColumn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
