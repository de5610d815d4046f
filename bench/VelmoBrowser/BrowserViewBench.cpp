// The item browser over a store of 100,000 items (2,000 when run by CTest;
// VELMO_BENCH_ITEMS=1000000 by hand), offscreen:
// - open: browser made, first snapshot applied, visible cells painted; goal < 50 ms;
// - one typed character of a common term, applied and painted; goal < 30 ms;
// - one typed character of a term that matches nothing; goal < 50 ms;
// - the same for a term of one or two characters, which the search index
//   does not serve;
// - switching between two lists of the same style; goal < 20 ms;
// - a background insert, from its save to the row shown; goal < 16 ms.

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
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

using namespace platform;

namespace {

int itemCount()
{
    if (benchsupport::quick())
        return 2000;
    const int chosen = qEnvironmentVariableIntValue("VELMO_BENCH_ITEMS");
    return chosen > 0 ? chosen : 100000;
}

// One store for every benchmark: the items, half of them in two lists.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    ObjectPtr listA;
    ObjectPtr listB;
    std::shared_ptr<UserDefaults> settings;
    int inserted = 0;

    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.browser"));
        settings->setInteger(QStringLiteral("defaultListStyle"), 1);
        auto& view = *store->viewContext();
        listA = view.insertNewObject(PasteList::entityName);
        listA->setValue(QStringLiteral("name"), QStringLiteral("A"));
        listA->setValue(QStringLiteral("listStyle"), qint16(1));
        listB = view.insertNewObject(PasteList::entityName);
        listB->setValue(QStringLiteral("name"), QStringLiteral("B"));
        listB->setValue(QStringLiteral("listStyle"), qint16(1));
        view.save();

        const ContextPtr context = store->newBackgroundContext();
        const QDateTime base(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
        const int n = itemCount();
        context->performAndWait([&] {
            const ObjectPtr a = context->existingObject(listA->objectID());
            const ObjectPtr b = context->existingObject(listB->objectID());
            for (int i = 0; i < n; ++i) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue(QStringLiteral("text"), QStringLiteral("item %1 of the benchmark history").arg(i));
                item->setValue(QStringLiteral("timestamp"), base.addSecs(i));
                if (i % 4 == 1)
                    item->setToOne(QStringLiteral("list"), a);
                else if (i % 4 == 3)
                    item->setToOne(QStringLiteral("list"), b);
            }
            context->save();
        });
        drain();
    }

    static void drain()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    static PasteListRef refOf(const ObjectPtr& list)
    {
        return {list->objectID().uriString().toUtf8(), PasteListType::normal};
    }

    // The browser inside a shown window, as the panel embeds it.
    std::unique_ptr<PasteItemViewController> makeBrowser(WindowViewModel& model)
    {
        if (!host) {
            host = std::make_unique<QWidget>();
            host->resize(360, 700);
            host->show();
        }
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        services.newBackgroundContext = [this] { return store->newBackgroundContext(); };
        auto browser = std::make_unique<PasteItemViewController>(model, services, host.get());
        browser->setGeometry(0, 0, 360, 700);
        browser->show();
        drain();
        return browser;
    }

    std::unique_ptr<QWidget> host;

    // Lets a background count of the store finish outside the measured time:
    // it is not what the user waits for, but it holds the store meanwhile.
    static void settle(benchmark::State& state, PasteItemViewController& browser)
    {
        state.PauseTiming();
        QElapsedTimer timer;
        timer.start();
        while (browser.isCountingStore() && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.ResumeTiming();
    }

    static void paint(PasteItemViewController& browser)
    {
        const QPixmap pixels = browser.grid()->viewport()->grab();
        benchmark::DoNotOptimize(pixels.cacheKey());
    }
};

Fixture* sharedFixture = nullptr;

Fixture& fixture()
{
    if (!sharedFixture) {
        sharedFixture = new Fixture;
        // Gone while the application still is (its widgets need it).
        qAddPostRoutine([] {
            delete sharedFixture;
            sharedFixture = nullptr;
        });
    }
    return *sharedFixture;
}

void BM_OpenBrowser(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    for (auto _ : state) {
        auto browser = f.makeBrowser(model);
        Fixture::paint(*browser);
        state.PauseTiming();
        browser.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 50 ms");
}
BENCHMARK(BM_OpenBrowser)->Unit(benchmark::kMillisecond)->UseRealTime();

// One typed character, from the keystroke to the results painted (a search
// the index cannot narrow comes back from the background first). The main
// thread's longest stretch inside the keystroke is "main_ms_max".
void typeCharacter(benchmark::State& state, const QString& shorter, const QString& longer, const char* goal)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    auto browser = f.makeBrowser(model);
    bool typed = false;
    double mainMax = 0;
    for (auto _ : state) {
        typed = !typed;
        model.queryText = typed ? longer : shorter;
        QElapsedTimer main;
        main.start();
        browser->updateFetchedResults();
        mainMax = std::max(mainMax, double(main.nsecsElapsed()) / 1e6);
        while (browser->isSearchingInBackground())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        Fixture::drain();
        Fixture::paint(*browser);
        Fixture::settle(state, *browser);
    }
    state.counters["shown"] = browser->dataSource()->rowCount();
    state.counters["main_ms_max"] = mainMax;
    state.SetLabel(goal);
}

void BM_TypeCharacterCommonTerm(benchmark::State& state)
{
    // "benc" and "bench" both match every item: a full first page each time.
    typeCharacter(state, QStringLiteral("benc"), QStringLiteral("bench"), "goal < 30 ms");
}
BENCHMARK(BM_TypeCharacterCommonTerm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypeCharacterMatchingNothing(benchmark::State& state)
{
    typeCharacter(state, QStringLiteral("zqv"), QStringLiteral("zqvx"), "goal < 50 ms");
}
BENCHMARK(BM_TypeCharacterMatchingNothing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypeCharacterShortTermMatchingNothing(benchmark::State& state)
{
    // "z" and "zq": shorter than a trigram, found through the trigrams
    // that begin with them.
    typeCharacter(state, QStringLiteral("z"), QStringLiteral("zq"), "goal < 50 ms");
}
BENCHMARK(BM_TypeCharacterShortTermMatchingNothing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwitchListSameStyle(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    model.selectedList = Fixture::refOf(f.listA);
    auto browser = f.makeBrowser(model);
    bool b = false;
    for (auto _ : state) {
        b = !b;
        model.selectedList = Fixture::refOf(b ? f.listB : f.listA);
        browser->refreshFetchedResults(model.selectedList(), true);
        Fixture::drain();
        Fixture::paint(*browser);
        Fixture::settle(state, *browser);
    }
    state.counters["shown"] = browser->dataSource()->rowCount();
    state.SetLabel("goal < 20 ms");
}
BENCHMARK(BM_SwitchListSameStyle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackgroundInsertShown(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    auto browser = f.makeBrowser(model);
    const ContextPtr context = f.store->newBackgroundContext();
    for (auto _ : state) {
        const int n = ++f.inserted;
        ObjectID id;
        context->performAndWait([&] {
            auto item = context->insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), QStringLiteral("new copy %1").arg(n));
            item->setValue(QStringLiteral("timestamp"), QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).addSecs(n));
            context->save();
            id = item->objectID();
        });
        QElapsedTimer timer;
        timer.start();
        while (browser->dataSource()->identifier(0) != id && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        Fixture::paint(*browser);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        Fixture::settle(state, *browser);
    }
    state.SetLabel("goal < 16 ms");
}
BENCHMARK(BM_BackgroundInsertShown)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
