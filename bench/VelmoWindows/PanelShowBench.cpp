// Showing the clipboard panel over a store of 100,000 items (2,000 when run
// by CTest), on an X server with a window manager (scripts/with-x11.sh), in
// the state of a running Velmo whose start-up is over: the clipboard's X
// connection open and the panel prepared as Velmo prepares it once its store
// is ready. Measured: from the show request to the panel mapped and exposed
// with its item rows painted (the item view's paint since the request), the
// event loop sleeping in between as the app's does. This is Velmo's own share;
// bench/Shell/desktop_panel_bench times what a person sees: from the shortcut
// to the rows on the screen, in the running program.
// - the first show of the run, 35 s after the preparation (0.5 s under
//   CTest); goal < 20 ms;
// - every later show of the same panel; goal < 10 ms: shown again at once,
//   and shown again after 35 s hidden, as people do it: by then the caches
//   have cooled and Qt's painting threads have ended.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>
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
        // Velmo opens its clipboard connection at launch; the panel's focus
        // checks use it too.
        Pasteboard::general();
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

// Lets the event loop sleep until `done` holds (false after 10 s): the
// process waits for the X server as the app does, without taking a core
// the X server and the window manager need.
template<typename Condition>
bool waitFor(Condition done)
{
    QDeadlineTimer deadline(10000);
    // Wakes the loop now and then, should nothing else.
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Hidden as long as between two uses of the panel: the caches cool and Qt's
// painting threads end (after 30 s unused).
void idle()
{
    QDeadlineTimer deadline(benchsupport::quick() ? 500 : 35000);
    QTimer wake;
    wake.start(1000);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Notes each paint of the item view that shows rows.
class RowsPainted : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            if (auto* view = qobject_cast<QAbstractItemView*>(watched->parent()); view && view->model()
                && view->model()->rowCount() > 0)
                painted = true;
        return false;
    }
};

RowsPainted& rowsPainted()
{
    static RowsPainted watch;
    return watch;
}

// Shows the panel; the rows painted from now on count.
void showPanel(WindowRouter& router)
{
    rowsPainted().painted = false;
    router.showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("global-shortcut"), true);
    if (PasteFloatPanel* panel = router.floatPanel())
        if (auto* view = panel->findChild<QAbstractItemView*>())
            view->viewport()->installEventFilter(&rowsPainted());
}

bool isShown(WindowRouter& router)
{
    PasteFloatPanel* panel = router.floatPanel();
    auto* browser = panel ? panel->findChild<PasteItemViewController*>() : nullptr;
    return browser && panel->windowHandle() && panel->windowHandle()->isExposed() && browser->dataSource()
        && browser->dataSource()->rowCount() > 0 && rowsPainted().painted;
}

bool isHidden(WindowRouter& router)
{
    return !router.floatPanel()->windowHandle()->isExposed();
}

// What Velmo runs once its store is ready; then the loop goes idle.
bool prepareAsAtStartUp(WindowRouter& router)
{
    bool prepared = false;
    router.prepareFloatPanel([&prepared] { prepared = true; });
    if (!waitFor([&] { return prepared; }))
        return false;
    QCoreApplication::processEvents();
    return true;
}

void BM_FirstShow(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    WindowRouter router(model, f.settings);
    if (!prepareAsAtStartUp(router)) {
        state.SkipWithError("the panel was not prepared");
        return;
    }
    // People open the panel some time after Velmo started.
    idle();
    // One iteration: only the first show of a run is a first show.
    for (auto _ : state) {
        showPanel(router);
        if (!waitFor([&] { return isShown(router); })) {
            state.SkipWithError("the panel did not show");
            break;
        }
    }
    router.orderOutFloatPanel();
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 20 ms");
}
BENCHMARK(BM_FirstShow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaterShow(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    WindowRouter router(model, f.settings);
    showPanel(router);
    if (!waitFor([&] { return isShown(router); })) {
        state.SkipWithError("the panel did not show");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        router.orderOutFloatPanel();
        waitFor([&] { return isHidden(router); });
        state.ResumeTiming();
        showPanel(router);
        if (!waitFor([&] { return isShown(router); })) {
            state.SkipWithError("the panel did not show");
            break;
        }
    }
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 10 ms");
}
BENCHMARK(BM_LaterShow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaterShowAfterIdle(benchmark::State& state)
{
    Fixture& f = fixture();
    WindowViewModel model(f.settings);
    WindowRouter router(model, f.settings);
    showPanel(router);
    if (!waitFor([&] { return isShown(router); })) {
        state.SkipWithError("the panel did not show");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        router.orderOutFloatPanel();
        idle();
        state.ResumeTiming();
        showPanel(router);
        if (!waitFor([&] { return isShown(router); })) {
            state.SkipWithError("the panel did not show");
            break;
        }
    }
    state.counters["items"] = itemCount();
    state.SetLabel("goal < 10 ms");
}
BENCHMARK(BM_LaterShowAfterIdle)
    ->Iterations(benchsupport::quick() ? 1 : 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Mapping and exposing are what is measured: never the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "xcb");
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
