// The item browser's fetches other than typing, over a store of 100,000
// items (2,000 when run by CTest; VELMO_BENCH_ITEMS=1000000 by hand),
// offscreen, each with no search, a common term, a rare term the search
// index serves and a rare term shorter than it serves:
// - growing the window when the grid is scrolled to its end;
// - switching between two lists of the same style;
// - the refetch when the panel shows again after a store change.
// Each reports the time until the new rows are shown and painted, and the
// main thread's longest stretch meanwhile as "main_ms_max" (goal: 16 ms).

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace platform;

namespace {

int itemCount()
{
    if (benchsupport::quick())
        return 2000;
    const int chosen = qEnvironmentVariableIntValue("VELMO_BENCH_ITEMS");
    return chosen > 0 ? chosen : 100000;
}

// About this many items hold the rare terms, spread evenly over the history:
// more than a page, so that a window grows, and few enough that a page
// reads far into the store.
constexpr int kRareItems = 600;

// The store: every item's text holds "history" (the common term), the rare
// ones "zqvx" (found as "zqv" through the index, as "zq" by reading every
// item); every second item is in one of two lists. VELMO_BENCH_STORE names
// a folder that keeps it for later runs (by hand: a million items take minutes).
struct FetchFixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    ObjectPtr listA;
    ObjectPtr listB;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<QWidget> host;

    FetchFixture()
    {
        const QString kept = qEnvironmentVariable("VELMO_BENCH_STORE");
        const QString path = (kept.isEmpty() ? dir.path() : kept) + QStringLiteral("/Velmo.sqlite");
        const bool reused = !kept.isEmpty() && QFile::exists(path);
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), path);
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.browser-fetch"));
        settings->setInteger(QStringLiteral("defaultListStyle"), 1);
        if (reused) {
            // B is renamed by the runs ("B 1", "B 2", …).
            for (const ObjectPtr& list : store->viewContext()->fetch(PasteList::fetchRequest())) {
                const QString name = list->value(QStringLiteral("name")).toString();
                if (name == QLatin1String("A"))
                    listA = list;
                else if (name.startsWith(QLatin1Char('B')))
                    listB = list;
            }
            if (!listA || !listB)
                qFatal("VELMO_BENCH_STORE holds no lists A and B of this benchmark");
            open();
            return;
        }
        auto& view = *store->viewContext();
        listA = view.insertNewObject(PasteList::entityName);
        listA->setValue(QStringLiteral("name"), QStringLiteral("A"));
        listA->setValue(QStringLiteral("listStyle"), qint16(1));
        listB = view.insertNewObject(PasteList::entityName);
        listB->setValue(QStringLiteral("name"), QStringLiteral("B"));
        listB->setValue(QStringLiteral("listStyle"), qint16(1));
        view.save();

        const QDateTime base(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
        const int n = itemCount();
        const int rareEvery = std::max(1, n / kRareItems);
        constexpr int batch = 20000;
        for (int first = 0; first < n; first += batch) {
            const ContextPtr context = store->newBackgroundContext();
            context->performAndWait([&] {
                const ObjectPtr a = context->existingObject(listA->objectID());
                const ObjectPtr b = context->existingObject(listB->objectID());
                for (int i = first; i < std::min(n, first + batch); ++i) {
                    auto item = context->insertNewObject(PasteItem::entityName);
                    const QString rare = i % rareEvery == 0 ? QStringLiteral(" zqvx") : QString();
                    item->setValue(QStringLiteral("text"), QStringLiteral("copy %1 of the history%2").arg(i).arg(rare));
                    item->setValue(QStringLiteral("timestamp"), base.addSecs(i));
                    if (i % 4 == 0)
                        item->setToOne(QStringLiteral("list"), a);
                    else if (i % 4 == 2)
                        item->setToOne(QStringLiteral("list"), b);
                }
                context->save();
            });
        }
        store->container().persistentStoreCoordinator()->waitForSearchIndex(std::chrono::minutes(10));
        open();
    }

    void open()
    {
        host = std::make_unique<QWidget>();
        host->resize(360, 700);
        host->show();
        QCoreApplication::processEvents();
    }

    static PasteListRef refOf(const ObjectPtr& list) { return {list->objectID().uriString().toUtf8(), PasteListType::normal}; }

    // The browser inside a shown window, as the panel embeds it.
    std::unique_ptr<PasteItemViewController> makeBrowser(WindowViewModel& model)
    {
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        services.newBackgroundContext = [this] { return store->newBackgroundContext(); };
        auto browser = std::make_unique<PasteItemViewController>(model, services, host.get());
        browser->setGeometry(0, 0, 360, 700);
        browser->show();
        return browser;
    }
};

FetchFixture* sharedFixture = nullptr;

FetchFixture& fixture()
{
    if (!sharedFixture) {
        sharedFixture = new FetchFixture;
        qAddPostRoutine([] {
            delete sharedFixture;
            sharedFixture = nullptr;
        });
    }
    return *sharedFixture;
}

// The main thread's longest stretch: every call made through it and every
// turn of the event loop it runs are timed. On a loaded machine one stretch
// can be long for a preemption alone: the median of each iteration's
// longest is kept as well.
struct MainThreadWatch {
    double longestMs = 0;
    double iterationLongestMs = 0;
    std::vector<double> iterationsLongestMs;

    void run(const std::function<void()>& fn)
    {
        QElapsedTimer timer;
        timer.start();
        fn();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        longestMs = std::max(longestMs, ms);
        iterationLongestMs = std::max(iterationLongestMs, ms);
    }

    void endIteration() { iterationsLongestMs.push_back(std::exchange(iterationLongestMs, 0.0)); }

    double medianIterationLongestMs() const
    {
        if (iterationsLongestMs.empty())
            return 0;
        std::vector<double> sorted = iterationsLongestMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    // Turns the event loop until `done` or 60 s; false on the timeout.
    bool spinUntil(const std::function<bool()>& done)
    {
        QElapsedTimer total;
        total.start();
        while (!done()) {
            if (total.elapsed() > 60000)
                return false;
            run([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
            QThread::yieldCurrentThread();
        }
        return true;
    }
};

// The last fetch's rows are shown (a count may still be on its way).
bool shown(const PasteItemViewController& browser)
{
    return !browser.isSearchingInBackground() && !browser.deferredSnapshotUpdate();
}

bool idle(const PasteItemViewController& browser) { return shown(browser) && !browser.isCountingStore(); }

// Lets background work end outside the measured time.
void settle(benchmark::State& state, PasteItemViewController& browser)
{
    state.PauseTiming();
    MainThreadWatch().spinUntil([&] { return idle(browser); });
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    state.ResumeTiming();
}

void paint(PasteItemViewController& browser)
{
    const QPixmap pixels = browser.grid()->viewport()->grab();
    benchmark::DoNotOptimize(pixels.cacheKey());
}

void report(benchmark::State& state, const PasteItemViewController& browser, const MainThreadWatch& watch)
{
    state.counters["items"] = itemCount();
    state.counters["shown"] = browser.dataSource()->rowCount();
    state.counters["main_ms_max"] = watch.longestMs;
    state.counters["main_ms_median"] = watch.medianIterationLongestMs();
    state.SetLabel("main thread goal: 16 ms");
}

// From the grid scrolled to its end to the grown window shown and painted.
void BM_ScrollGrowth(benchmark::State& state, const char* term)
{
    FetchFixture& f = fixture();
    WindowViewModel model(f.settings);
    model.queryText = QString::fromUtf8(term);
    auto browser = f.makeBrowser(model);
    MainThreadWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        browser->updateFetchedResults();
        MainThreadWatch().spinUntil([&] { return idle(*browser) && browser->dataSource()->rowCount() > 0; });
        if (!browser->paginator().hasMoreItems(browser->dataSource()->rowCount())) {
            state.SkipWithError("the first page holds every matching item");
            break;
        }
        const int before = browser->dataSource()->rowCount();
        QScrollBar* bar = browser->grid()->verticalScrollBar();
        state.ResumeTiming();
        watch.run([&] { bar->setValue(bar->maximum()); });
        if (!watch.spinUntil([&] { return browser->dataSource()->rowCount() > before; })) {
            state.SkipWithError("the window did not grow");
            break;
        }
        watch.endIteration();
        paint(*browser);
        settle(state, *browser);
    }
    report(state, *browser, watch);
}
BENCHMARK_CAPTURE(BM_ScrollGrowth, no_search, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrollGrowth, common_term, "history")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrollGrowth, rare_indexed_term, "zqv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrollGrowth, rare_short_term, "zq")->Unit(benchmark::kMillisecond)->UseRealTime();

// From choosing the other list to its first page shown and painted.
void BM_SwitchList(benchmark::State& state, const char* term)
{
    FetchFixture& f = fixture();
    WindowViewModel model(f.settings);
    model.queryText = QString::fromUtf8(term);
    model.selectedList = FetchFixture::refOf(f.listA);
    auto browser = f.makeBrowser(model);
    MainThreadWatch().spinUntil([&] { return idle(*browser); });
    MainThreadWatch watch;
    bool b = false;
    for (auto _ : state) {
        b = !b;
        const ObjectID first = browser->dataSource()->identifier(0);
        watch.run([&] {
            model.selectedList = FetchFixture::refOf(b ? f.listB : f.listA);
            browser->refreshFetchedResults(model.selectedList(), true);
        });
        if (!watch.spinUntil([&] { return browser->dataSource()->identifier(0) != first && shown(*browser); })) {
            state.SkipWithError("the other list was not shown");
            break;
        }
        watch.endIteration();
        paint(*browser);
        settle(state, *browser);
    }
    report(state, *browser, watch);
}
BENCHMARK_CAPTURE(BM_SwitchList, no_search, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SwitchList, common_term, "history")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SwitchList, rare_indexed_term, "zqv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SwitchList, rare_short_term, "zq")->Unit(benchmark::kMillisecond)->UseRealTime();

// From showing the browser again, after a background save it must refetch
// for, to its rows shown and painted.
void BM_ShowAgainAfterAStoreChange(benchmark::State& state, const char* term)
{
    FetchFixture& f = fixture();
    WindowViewModel model(f.settings);
    model.queryText = QString::fromUtf8(term);
    auto browser = f.makeBrowser(model);
    MainThreadWatch().spinUntil([&] { return idle(*browser); });
    const ContextPtr background = f.store->newBackgroundContext();
    MainThreadWatch watch;
    // A new name each time, across the cases too: an unchanged value saves nothing.
    static int saves = 0;
    for (auto _ : state) {
        state.PauseTiming();
        browser->hide();
        // A save touching lists only: the browser cannot tell what it changed.
        background->performAndWait([&] {
            const ObjectPtr list = background->existingObject(f.listB->objectID());
            list->setValue(QStringLiteral("name"), QStringLiteral("B %1").arg(++saves));
            background->save();
        });
        if (!MainThreadWatch().spinUntil([&] { return browser->refreshCoordinator().hasUnhandledStoreSaves(); })) {
            state.SkipWithError("the save did not reach the browser");
            break;
        }
        const int fetches = browser->fetchCount();
        state.ResumeTiming();
        watch.run([&] { browser->show(); });
        if (!watch.spinUntil([&] { return browser->fetchCount() > fetches && shown(*browser); })) {
            state.SkipWithError("showing again did not refetch");
            break;
        }
        watch.endIteration();
        paint(*browser);
        settle(state, *browser);
    }
    report(state, *browser, watch);
}
BENCHMARK_CAPTURE(BM_ShowAgainAfterAStoreChange, no_search, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShowAgainAfterAStoreChange, rare_indexed_term, "zqv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShowAgainAfterAStoreChange, rare_short_term, "zq")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
