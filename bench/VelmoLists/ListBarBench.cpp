// The list bar over a store of 100 lists, on the main thread.
// - built and laid out, its share of the panel's first show: goal < 10 ms;
// - a rename saved elsewhere, applied in place: goal < 1 ms;
// - a move saved elsewhere, which reloads the bar: goal < 5 ms;
// - a tab dropped in a new gap of 50 lists, the order saved: goal < 20 ms;
// - a 10,000-line text file imported into a list: goal < 2 s;
// - a 200,000-line file imported: the main thread never held up more than
//   50 ms ("longest_stall_ms"), the peak memory no more than 100 MB higher
//   ("peak_growth_mb").

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Lists/PasteListCell.h"
#include "Velmo/Lists/PasteListViewController.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <memory>

using namespace platform;

namespace {

constexpr int kLists = 100;

struct Fixture {
    explicit Fixture(int count = kLists)
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
        store->setupContainerAndWait();
        auto& context = *store->viewContext();
        for (int i = 0; i < count; ++i) {
            auto list = context.insertNewObject(PasteList::entityName);
            list->setValue(QStringLiteral("name"), i == 0 ? QStringLiteral("All") : QStringLiteral("List number %1").arg(i));
            list->setValue(QStringLiteral("listType"), qint16(i == 0 ? -1 : i % 7 == 0 ? 1 : 0));
            list->setValue(QStringLiteral("sortWeight"), qint16(i - 1));
            lists << list;
        }
        context.save();
        model = std::make_unique<WindowViewModel>(settings);
    }
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.lists"));
    std::unique_ptr<WindowViewModel> model;
    QList<ObjectPtr> lists;

    PasteListViewController::Services services() const
    {
        return {store->viewContext(), settings, nullptr, nullptr, [this] { return store->newBackgroundContext(); },
                [this](QWidget*) { return importFile; }};
    }
    QString importFile;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_BuildAndLayOut100Lists(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        PasteListViewController bar(*f.model, f.services());
        bar.resize(360, 49);
        bar.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (bar.tabs().size() != kLists)
            state.SkipWithError("not every list has a tab");
        benchmark::DoNotOptimize(bar.tabs().back()->geometry());
    }
    state.SetLabel("goal < 10 ms");
}
BENCHMARK(BM_BuildAndLayOut100Lists)->Unit(benchmark::kMillisecond)->UseRealTime();

// A change saved in the background and merged into the view context; only
// the merge and what the bar does with it are timed.
template<typename Change>
void timeBackgroundChange(benchmark::State& state, Change change, const char* signal, bool reloads)
{
    Fixture& f = fixture();
    PasteListViewController bar(*f.model, f.services());
    bar.resize(360, 49);
    bar.show();
    QCoreApplication::processEvents();
    int reloaded = 0, applied = 0;
    QObject::connect(&bar, &PasteListViewController::reloaded, [&] { ++reloaded; });
    QObject::connect(&bar, &PasteListViewController::itemChangesApplied, [&] { ++applied; });
    // Every change differs from the stored state, across repeated runs too.
    static int changes = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const ContextPtr context = f.store->newBackgroundContext();
        context->performAndWait([&] {
            change(*context, changes++);
            ++round;
            context->save();
        });
        state.ResumeTiming();
        // The merge arrives as a posted event on the main thread.
        const int before = reloaded + applied;
        QElapsedTimer waited;
        waited.start();
        while (reloaded + applied == before && waited.elapsed() < 5000)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    if ((reloads ? reloaded : applied) != round)
        state.SkipWithError(QStringLiteral("the change did not reach the bar as expected: %1 rounds, %2 reloads, %3 batches").arg(round).arg(reloaded).arg(applied).toStdString().c_str());
    state.SetLabel(signal);
}

void BM_ApplyRename(benchmark::State& state)
{
    Fixture& f = fixture();
    timeBackgroundChange(
        state,
        [&f](ManagedObjectContext& context, int round) {
            context.existingObject(f.lists[50]->objectID())->setValue(QStringLiteral("name"), QStringLiteral("Renamed %1").arg(round));
        },
        "goal < 1 ms", false);
}
BENCHMARK(BM_ApplyRename)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ApplyMoveWithReload(benchmark::State& state)
{
    Fixture& f = fixture();
    timeBackgroundChange(
        state,
        [&f](ManagedObjectContext& context, int round) {
            // Lists 10 and 11 change places.
            const bool even = round % 2 == 0;
            context.existingObject(f.lists[10]->objectID())->setValue(QStringLiteral("sortWeight"), qint16(even ? 10 : 9));
            context.existingObject(f.lists[11]->objectID())->setValue(QStringLiteral("sortWeight"), qint16(even ? 9 : 10));
        },
        "goal < 5 ms", true);
}
BENCHMARK(BM_ApplyMoveWithReload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveReorderOf50Lists(benchmark::State& state)
{
    static Fixture f(50);
    PasteListViewController bar(*f.model, f.services());
    bar.resize(360, 49);
    bar.show();
    QCoreApplication::processEvents();
    int round = 0;
    for (auto _ : state) {
        // The first tab to the end and back in turn: every drop saves.
        const bool toEnd = round++ % 2 == 0;
        bar.beginListReorder(toEnd ? 0 : 49);
        if (!bar.acceptListDrop(toEnd ? 50 : 0))
            state.SkipWithError("the drop was refused");
        bar.listDragEnded();
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetLabel("goal < 20 ms");
}
BENCHMARK(BM_SaveReorderOf50Lists)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import10000Lines(benchmark::State& state)
{
    static Fixture f(3);
    PasteListViewController bar(*f.model, f.services());
    bar.resize(360, 49);
    bar.show();
    QCoreApplication::processEvents();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // New lines each round, so that every one becomes an item.
        f.importFile = f.dir.filePath(QStringLiteral("import-%1.txt").arg(round));
        QFile file(f.importFile);
        file.open(QIODevice::WriteOnly);
        for (int i = 0; i < 10000; ++i)
            file.write(QStringLiteral("round %1 line %2\n").arg(round).arg(i).toUtf8());
        file.close();
        ++round;
        bool finished = false, succeeded = false;
        const auto connection = QObject::connect(&bar, &PasteListViewController::importFinished, [&](bool ok) {
            finished = true;
            succeeded = ok;
        });
        state.ResumeTiming();
        bar.importContent(f.lists[1]);
        // The panel keeps turning its loop meanwhile.
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.PauseTiming();
        QObject::disconnect(connection);
        if (!succeeded)
            state.SkipWithError("the import failed");
        state.ResumeTiming();
    }
    state.SetLabel("goal < 2 s");
}
BENCHMARK(BM_Import10000Lines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Import200000Lines(benchmark::State& state)
{
    static Fixture f(3);
    PasteListViewController bar(*f.model, f.services());
    bar.resize(360, 49);
    bar.show();
    QCoreApplication::processEvents();
    f.importFile = f.dir.filePath(QStringLiteral("import-large.txt"));
    QFile file(f.importFile);
    file.open(QIODevice::WriteOnly);
    for (int i = 0; i < 200000; ++i)
        file.write(QStringLiteral("a line of a large file, number %1\n").arg(i).toUtf8());
    file.close();
    qint64 longestStall = 0;
    long peakGrowth = 0;
    for (auto _ : state) {
        bool finished = false, succeeded = false;
        const auto connection = QObject::connect(&bar, &PasteListViewController::importFinished, [&](bool ok) {
            finished = true;
            succeeded = ok;
        });
        const long before = peakKilobytes();
        // How long the main thread goes without turning its loop.
        QElapsedTimer sinceTurn;
        QTimer ticks;
        ticks.setInterval(1);
        QObject::connect(&ticks, &QTimer::timeout, [&] { longestStall = std::max(longestStall, sinceTurn.restart()); });
        bar.importContent(f.lists[1]);
        sinceTurn.start();
        ticks.start();
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ticks.stop();
        peakGrowth = (peakKilobytes() - before) / 1024;
        QObject::disconnect(connection);
        if (!succeeded)
            state.SkipWithError("the import failed");
    }
    state.counters["longest_stall_ms"] = double(longestStall);
    state.counters["peak_growth_mb"] = double(peakGrowth);
    state.SetLabel("goal: stall <= 50 ms, peak growth <= 100 MB");
}
BENCHMARK(BM_Import200000Lines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
