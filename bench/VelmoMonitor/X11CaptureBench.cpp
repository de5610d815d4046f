// The monitor against the real X11 clipboard (run through scripts/with-x11.sh):
// how long the event loop stalls while a large image from a Qt program of
// its own is captured, and how long a copy by another X client takes to be
// saved. Each prints its goal beside its figure.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "bench/BenchSupport.h"
#include "bench/X11TextOwner.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <functional>

using namespace platform;

namespace {

// Tests the condition before the clock, so one that already holds succeeds whatever the timeout.
// Between tests it runs pending events in slices of up to 5 ms; timers, process notifications and
// the handler that raises a Pipeline's count all run inside this call.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Members are destroyed in reverse order: the monitor goes before the capture it refers to, the
// capture before its store, and the temporary folder last, after the database in it. The
// captureFinished handler keeps this object's address, so a Pipeline must stay where it was built.
struct Pipeline {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    int saved = 0;

    explicit Pipeline(double interval = 0.5)
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("x11-capture-bench-") + QUuid::createUuid().toString(QUuid::Id128));
        AppSettings::registerDefaults(*settings);
        // Set before the monitor is built from these settings. The value is in seconds: 0.5 is the
        // 500 ms goal of the copy benchmark.
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), interval);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, dir.path());
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([] {});
        QObject::connect(capture.get(), &PasteboardCapture::captureFinished, [this](const CaptureOutcome&) { ++saved; });
        // A loaded machine encodes a large PNG slowly: wait for it.
        auto* general = static_cast<X11Pasteboard*>(Pasteboard::general());
        PasteboardReadLimits limits = general->readLimits();
        // Kept below the 120 s the image benchmark waits, so a slow answer reaches this limit
        // first.
        limits.imageAnswerTimeoutMs = 90000;
        general->setReadLimits(limits);
        monitor = std::make_unique<PasteboardMonitor>(*Pasteboard::general(), *capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        RunningApplication app;
        app.bundleIdentifier = QStringLiteral("org.example.Bench");
        app.name = QStringLiteral("Bench");
        // The application is captured by value because the local ends with the constructor. The
        // fixed answer makes the attribution independent of the window really in front.
        monitor->setFrontmostApplicationProvider([app] { return std::optional<RunningApplication>(app); });
        monitor->setCheckPasteboardTimerRunning(true);
    }
};

// The longest pause of the event loop while an image copied by another
// program is captured.
void BM_ImageCopyEventLoopStall(benchmark::State& state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    Pipeline p;
    double worst = 0;
    for (auto _ : state) {
        // Taken before the owner starts, so a capture that finishes early still counts as new.
        const int before = p.saved;
        QProcess owner;
        owner.start(QStringLiteral(VELMO_CLIPBOARD_OWNER),
                    {QStringLiteral("--image"), QStringLiteral("%1x%2").arg(width).arg(height)});
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        // The timer is due every 1 ms, so a longer gap between ticks is time the loop was held up:
        // blocked for 40 ms, the next tick reads about 40.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.restart());
        });
        ticker.start(1);
        if (!waitUntil([&] { return p.saved > before; }, 120000)) {
            state.SkipWithError("the image was not captured");
            break;
        }
        // Counts the gap still open when the wait ended; a stall with no tick after it would
        // otherwise be lost.
        longest = std::max(longest, sinceTick.elapsed());
        worst = std::max(worst, double(longest));
        owner.closeWriteChannel();
        // Waits through the event loop, which also lets QProcess notice the exit. Starting and
        // ending the owner fall within the benchmark's own time, so stall_ms is the figure to
        // read.
        waitUntil([&] { return owner.state() == QProcess::NotRunning; }, 10000);
    }
    state.counters["stall_ms"] = worst;
    state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_ImageCopyEventLoopStall)->Args({3000, 2000})->Args({6000, 4000})->Iterations(benchsupport::quick() ? 1 : 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// From another client's copy to its item saved, with the default interval.
void BM_CopyByAnotherClientToSaved(benchmark::State& state)
{
    const double interval = 0.5;
    Pipeline p(interval);
    benchsupport::TextOwner owner;
    double total = 0, worst = 0;
    qint64 n = 0;
    for (auto _ : state) {
        const int before = p.saved;
        QElapsedTimer clock;
        clock.start();
        // The rising number makes each text differ from the one before.
        owner.take(QByteArray("copy number ") + QByteArray::number(++n));
        if (!waitUntil([&] { return p.saved > before; }, 10000)) {
            state.SkipWithError("the copy was not saved");
            break;
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        total += ms;
        worst = std::max(worst, ms);
        // Copies a person makes are apart; the next starts at an arbitrary
        // moment of the poll cycle.
        state.PauseTiming();
        // The condition never holds, so this only lets time pass while the monitor keeps running.
        // The pause is 50 to 449 ms: 87 for n = 1, 57 for n = 11 (407 % 400 = 7).
        waitUntil([] { return false; }, 50 + int(n * 37 % 400));
        state.ResumeTiming();
    }
    state.counters["mean_ms"] = n ? total / double(n) : 0;
    state.counters["max_ms"] = worst;
    state.counters["goal_mean_ms"] = 30;
    state.counters["goal_max_ms"] = interval * 1000;
}
BENCHMARK(BM_CopyByAnotherClientToSaved)->Iterations(benchsupport::quick() ? 5 : 60)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when the application object is made, so this comes first; a
    // value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return benchsupport::runGuiBenchmarks(argc, argv);
}
