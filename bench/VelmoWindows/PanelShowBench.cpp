// Showing the clipboard panel over a store of 100,000 items (2,000 when run
// by CTest), on an X server (scripts/with-x11.sh): from the show request to
// the panel mapped and exposed with its first snapshot of items applied.
// - the first show of a run (panel and browser made); goal < 100 ms;
// - every later show of the same panel; goal < 30 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWindow>

#include <memory>

using namespace platform;

namespace {

int itemCount() { return benchsupport::quick() ? 2000 : 100000; }

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;

    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.panelshow"));
        AppSettings::registerDefaults(*settings);
        // Centred: no tray under Xvfb.
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        const ContextPtr context = store->newBackgroundContext();
        const QDateTime base(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
        const int n = itemCount();
        context->performAndWait([&] {
            for (int i = 0; i < n; ++i) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue(QStringLiteral("text"), QStringLiteral("item %1 of the benchmark history").arg(i));
                item->setValue(QStringLiteral("timestamp"), base.addSecs(i));
            }
            context->save();
        });
        // The view context takes the save in before anything is measured.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        services.newBackgroundContext = [this] { return store->newBackgroundContext(); };
        PasteItemViewController::installAsPanelBrowser(services);
    }
};

Fixture* sharedFixture = nullptr;

Fixture& fixture()
{
    if (!sharedFixture) {
        sharedFixture = new Fixture;
        qAddPostRoutine([] {
            delete sharedFixture;
            sharedFixture = nullptr;
        });
    }
    return *sharedFixture;
}

// Turns the event loop until the panel is on screen with items in its browser.
bool waitUntilShown(WindowRouter& router)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        PasteFloatPanel* panel = router.floatPanel();
        auto* browser = panel ? panel->findChild<PasteItemViewController*>() : nullptr;
        if (browser && panel->windowHandle() && panel->windowHandle()->isExposed() && browser->dataSource()
            && browser->dataSource()->rowCount() > 0)
            return true;
        if (timer.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

// Until the panel is unmapped.
void waitUntilHidden(WindowRouter& router)
{
    QElapsedTimer timer;
    timer.start();
    while (router.floatPanel()->windowHandle()->isExposed() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_FirstShow(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        WindowViewModel model(f.settings);
        auto router = std::make_unique<WindowRouter>(model, f.settings);
        state.ResumeTiming();
        router->showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("global-shortcut"), true);
        if (!waitUntilShown(*router)) {
            state.SkipWithError("the panel did not show");
            break;
        }
        state.PauseTiming();
        router->orderOutFloatPanel();
        router.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 100 ms");
}
BENCHMARK(BM_FirstShow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaterShow(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    WindowRouter router(model, f.settings);
    router.showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("global-shortcut"), true);
    if (!waitUntilShown(router)) {
        state.SkipWithError("the panel did not show");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        router.orderOutFloatPanel();
        waitUntilHidden(router);
        state.ResumeTiming();
        router.showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("global-shortcut"), true);
        if (!waitUntilShown(router)) {
            state.SkipWithError("the panel did not show");
            break;
        }
    }
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 30 ms");
}
BENCHMARK(BM_LaterShow)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
