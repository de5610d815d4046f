// From a pasteboard change being seen to its item saved, without the timer:
// one check of the monitor (filters, read, capture entry) and the background
// store work, until the capture is delivered back on the main thread.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

using namespace platform;

namespace {

using benchsupport::pasteboardItem;
using benchsupport::noisePNG;
using benchsupport::quick;

struct Pipeline {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardCapture> capture;
    MemoryPasteboard pasteboard;
    std::unique_ptr<PasteboardMonitor> monitor;

    Pipeline()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("monitor-bench-") + QUuid::createUuid().toString(QUuid::Id128));
        AppSettings::registerDefaults(*settings);
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, dir.path());
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([] {});
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        RunningApplication app;
        app.bundleIdentifier = QStringLiteral("org.example.Bench");
        app.name = QStringLiteral("Bench");
        monitor->setFrontmostApplicationProvider([app] { return std::optional<RunningApplication>(app); });
        monitor->setCheckPasteboardTimerRunning(true);
    }

    // One change, seen and settled, until its item is saved and delivered.
    void settle()
    {
        monitor->checkPasteboard(std::nullopt);
        while (capture->pendingJobs() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
};

void BM_CaptureText1KB(benchmark::State& state)
{
    Pipeline p;
    const QByteArray filler(1000, 'a');
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray text = QByteArray::number(++n).rightJustified(24, '0') + filler;
        p.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.utf8-plain-text"), text.left(1024))});
        state.ResumeTiming();
        p.settle();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureText1KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePNG4MB(benchmark::State& state)
{
    Pipeline p;
    // About 4 MB of PNG (random pixels do not compress); small when quick.
    const int side = quick() ? 128 : 1024;
    quint32 seed = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray png = noisePNG(side, ++seed, false, 0);
        bytes += png.size();
        p.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.png"), png)});
        state.ResumeTiming();
        p.settle();
    }
    state.SetBytesProcessed(bytes);
    state.counters["pngBytes"] = double(bytes) / double(std::max<qint64>(1, state.iterations()));
}
BENCHMARK(BM_CapturePNG4MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 2 : 12);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
