// Searching from the real panel, offscreen, over a realistic store of 100,000
// and 1,000,000 items (10,000 when CTest runs it; the stores are made once
// and kept in the build folder): the panel as Velmo shows it, a term typed
// into its search field, then one more character typed, a real key event, and
// timed until the browser has the results and has painted them.
// - a term that matches nothing ("zqv" then "x"); goal <= 50 ms;
// - a common term ("peopl" then "e"); goal <= 50 ms;
// - two characters that match nothing ("z" then "q"), and two rare ones
//   ("#" then "0", a few colours); goal <= 50 ms;
// "stall_ms" is the longest the GUI thread did not turn (a 1 ms heartbeat)
// from the key to the results painted, goal <= 16 ms; "stall_after_ms" the
// longest from then until the item count behind the search is known.

#include "bench/BenchSupport.h"
#include "bench/RealisticStore.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <map>
#include <memory>

using namespace platform;

namespace {

// What the browser logs when it takes a new query: the moment it has it.
std::atomic<int> queriesTaken{0};
QtMessageHandler previousHandler = nullptr;

void countQueries(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, "app.velmo.Velmo.PasteItemView") == 0) {
        if (message.startsWith(QLatin1String("Update fetched result for query")))
            ++queriesTaken;
        return;
    }
    if (type != QtDebugMsg && previousHandler)
        previousHandler(type, context, message);
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    PasteItemViewController* browser = nullptr;
    SearchField* field = nullptr;

    explicit Fixture(qint64 items)
    {
        if (!realisticstore::copyStoreInto(items, dir.path()))
            return;
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
        store->setupContainerAndWait();
        store->container().persistentStoreCoordinator()->waitForSearchIndex(std::chrono::minutes(10));
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.panelsearch.%1").arg(items));
        AppSettings::registerDefaults(*settings);
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        services.newBackgroundContext = [this] { return store->newBackgroundContext(); };
        PasteItemViewController::installAsPanelBrowser(services);
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        router->showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("global-shortcut"), true);
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            PasteFloatPanel* panel = router->floatPanel();
            browser = panel ? panel->findChild<PasteItemViewController*>() : nullptr;
            field = panel ? panel->findChild<SearchField*>(QStringLiteral("searchField")) : nullptr;
            if (browser && field && browser->dataSource()->rowCount() > 0 && !browser->isCountingStore())
                break;
        }
    }
    ~Fixture()
    {
        router.reset();
        model.reset();
    }
    bool isValid() const { return browser && field && browser->dataSource()->rowCount() > 0; }

    // Types `key` into the search field and waits, the heartbeat beating,
    // until the browser has taken the new query, has its results and has
    // painted them; returns the milliseconds that took and the longest
    // stall meanwhile. -1 when the results did not come.
    double typeAndWait(const std::function<void()>& key, double* stall, double* stallAfter)
    {
        QElapsedTimer sinceBeat;
        qint64 longest = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { longest = std::max(longest, sinceBeat.restart()); });
        heartbeat.start(1);
        QCoreApplication::processEvents();
        const int taken = queriesTaken;
        QElapsedTimer clock;
        clock.start();
        sinceBeat.start();
        key();
        QDeadlineTimer deadline(60000);
        while ((queriesTaken == taken || browser->isSearchingInBackground()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // What the results queued (the selection, the empty view) runs, then
        // the rows are painted.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        const QPixmap pixels = browser->grid()->viewport()->grab();
        benchmark::DoNotOptimize(pixels.cacheKey());
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        longest = std::max(longest, sinceBeat.elapsed());
        *stall = double(longest);
        longest = 0;
        sinceBeat.restart();
        while (browser->isCountingStore() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::processEvents();
        longest = std::max(longest, sinceBeat.elapsed());
        *stallAfter = double(longest);
        return deadline.hasExpired() ? -1 : ms;
    }
};

Fixture* fixtureFor(qint64 items)
{
    static std::map<qint64, Fixture*> fixtures;
    Fixture*& fixture = fixtures[items];
    if (!fixture) {
        fixture = new Fixture(items);
        // Gone while the application still is (its widgets need it).
        qAddPostRoutine([] {
            for (auto& [n, f] : fixtures)
                delete std::exchange(f, nullptr);
        });
    }
    return fixture;
}

void typeOneMore(benchmark::State& state, const QString& term, QChar next)
{
    const qint64 items = state.range(0);
    Fixture* f = fixtureFor(items);
    if (!f->isValid()) {
        state.SkipWithError("the panel did not show the store");
        return;
    }
    double stall = 0, stallAfter = 0, worstStall = 0, worstStallAfter = 0, total = 0, worst = 0;
    int runs = 0;
    // The term typed first, as a person types it.
    f->field->setFocus();
    f->typeAndWait([&] { QTest::keyClicks(f->field, term); }, &stall, &stallAfter);
    for (auto _ : state) {
        const double ms = f->typeAndWait([&] { QTest::keyClick(f->field, next.toLatin1()); }, &stall, &stallAfter);
        if (ms < 0) {
            state.SkipWithError("the results did not come");
            break;
        }
        state.SetIterationTime(ms / 1e3);
        total += ms;
        worst = std::max(worst, ms);
        worstStall = std::max(worstStall, stall);
        worstStallAfter = std::max(worstStallAfter, stallAfter);
        ++runs;
        // Back to the term, untimed.
        f->typeAndWait([&] { QTest::keyClick(f->field, Qt::Key_Backspace); }, &stall, &stallAfter);
    }
    state.counters["items"] = double(items);
    state.counters["shown"] = f->browser->dataSource()->rowCount();
    state.counters["max_ms"] = worst;
    state.counters["stall_ms"] = worstStall;
    state.counters["stall_after_ms"] = worstStallAfter;
    state.SetLabel("goals: <= 50 ms, stall <= 16 ms");
    // Cleared for the next benchmark.
    f->typeAndWait([&] { f->field->clear(); }, &stall, &stallAfter);
}

void BM_PanelTypeCharacterMatchingNothing(benchmark::State& state)
{
    typeOneMore(state, QStringLiteral("zqv"), QLatin1Char('x'));
}

void BM_PanelTypeCharacterCommonTerm(benchmark::State& state)
{
    typeOneMore(state, QStringLiteral("peopl"), QLatin1Char('e'));
}

void BM_PanelTypeCharacterShortTermMatchingNothing(benchmark::State& state)
{
    typeOneMore(state, QStringLiteral("z"), QLatin1Char('q'));
}

void BM_PanelTypeCharacterShortRareTerm(benchmark::State& state)
{
    typeOneMore(state, QStringLiteral("#"), QLatin1Char('0'));
}

void sizes(benchmark::internal::Benchmark* b)
{
    if (benchsupport::quick())
        b->Arg(10000)->Iterations(2);
    else
        b->Arg(100000)->Arg(1000000)->Iterations(10);
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PanelTypeCharacterMatchingNothing)->Apply(sizes);
BENCHMARK(BM_PanelTypeCharacterCommonTerm)->Apply(sizes);
BENCHMARK(BM_PanelTypeCharacterShortTermMatchingNothing)->Apply(sizes);
BENCHMARK(BM_PanelTypeCharacterShortRareTerm)->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    // The browser's debug lines stay on whatever rules come later: they tell
    // when it took a query (and are counted, never printed).
    static QLoggingCategory::CategoryFilter previousFilter = QLoggingCategory::installFilter([](QLoggingCategory* category) {
        if (previousFilter)
            previousFilter(category);
        if (qstrcmp(category->categoryName(), "app.velmo.Velmo.PasteItemView") == 0)
            category->setEnabled(QtDebugMsg, true);
    });
    previousHandler = qInstallMessageHandler(countQueries);
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
