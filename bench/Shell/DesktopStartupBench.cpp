// Starting Velmo on a real display (Xvfb and openbox: scripts/with-x11.sh)
// over a realistic store of 10,000, 100,000 and 1,000,000 items (10,000 only
// when CTest runs it; the stores are made once and kept in the build folder),
// every start after a clean close, as a login or a restart starts it:
// - "ready": from the process's start to its store-ready line with the
//   clipboard monitor running; goal <= 60 ms;
// - "panel": from the process's start, the shortcut pressed the moment it
//   is ready, to the panel holding the keyboard with its item rows painted.
// "reported_ms" is the program's own store-ready figure.

#include "bench/BenchSupport.h"
#include "bench/DesktopSession.h"

using namespace desktopsession;

namespace {

void BM_StartToReadyAndPanelUsable(benchmark::State& state)
{
    const qint64 items = state.range(0);
    QString error;
    Home* home = cleanHomeWith(items, &error);
    if (!home) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    XDisplay display;
    if (!display.isOpen()) {
        state.SkipWithError("no X display");
        return;
    }
    double readyTotal = 0, readyWorst = 0, panelTotal = 0, panelWorst = 0, reportedTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        if (!home->lastCloseWasClean()) {
            state.SkipWithError("the last close was not clean");
            break;
        }
        Velmo velmo(*home);
        while (!velmo.output.contains(kReady) && velmo.running() && velmo.clock.elapsed() < 60000)
            velmo.pump(1);
        const double readyMs = double(velmo.clock.nsecsElapsed()) / 1e6;
        if (!velmo.output.contains("clipboard monitoring on")) {
            state.SkipWithError(QByteArray("Velmo was not ready with the monitor on:\n" + velmo.output.right(4000)).constData());
            break;
        }
        display.chord({kControl, kShift, kLetterV});
        xcb_window_t panel = XCB_NONE;
        while (!(panel = display.usableWindowOf(velmo.pid())) && velmo.running() && velmo.clock.elapsed() < 60000)
            velmo.pump(0);
        const double panelMs = double(velmo.clock.nsecsElapsed()) / 1e6;
        if (!panel) {
            state.SkipWithError(QByteArray("the panel did not open:\n" + velmo.output.right(4000)).constData());
            break;
        }
        state.SetIterationTime(readyMs / 1e3);
        readyTotal += readyMs;
        readyWorst = std::max(readyWorst, readyMs);
        panelTotal += panelMs;
        panelWorst = std::max(panelWorst, panelMs);
        reportedTotal += velmo.reportedReadyMs();
        ++runs;
        saveScreenshot(display, QStringLiteral("panel-at-start-%1.png").arg(items));
        if (!velmo.quit()) {
            state.SkipWithError("Velmo did not end on SIGTERM");
            break;
        }
    }
    if (runs) {
        state.counters["ready_ms"] = readyTotal / runs;
        state.counters["ready_max_ms"] = readyWorst;
        state.counters["reported_ms"] = reportedTotal / runs;
        state.counters["panel_ms"] = panelTotal / runs;
        state.counters["panel_max_ms"] = panelWorst;
    }
    state.counters["items"] = double(items);
    state.SetLabel("goal: ready <= 60 ms");
}

} // namespace

BENCHMARK(BM_StartToReadyAndPanelUsable)
    ->Arg(10000)
    ->Apply([](benchmark::internal::Benchmark* b) {
        if (!benchsupport::quick())
            b->Arg(100000)->Arg(1000000);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::quick() ? 1 : 5);

int main(int argc, char** argv)
{
    // Velmo gets the display; this process only reads it through XCB.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return benchsupport::runGuiBenchmarks(argc, argv);
}
