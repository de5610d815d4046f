// The panel opened by the shortcut in the running Velmo, on a real display
// (Xvfb and openbox: scripts/with-x11.sh), over a realistic store of 10,000
// and 1,000,000 items (10,000 only when CTest runs it; the stores are made
// once and kept in the build folder). Timed from the shortcut's keys, as the
// X server takes them, to the first item rows painted on the screen (what a
// person sees: the panel's first rows, read back from the screen about every
// 0.3 ms; see XDisplay::showsContent), not to the map; "keyboard_ms" is when
// the panel got the keyboard, "velmo_cpu_ms" the processor time Velmo spent
// until the rows were seen.
// - first show: the first of the process, Velmo started after a clean close
//   and idle since ready for 35 s (0.5 s under CTest); goal < 20 ms;
// - later shows: hidden by Escape and shown again 0.5 s later, and after 35 s
//   hidden (0.5 s under CTest), when caches have cooled and Qt's painting
//   threads have ended; goal < 10 ms.
// With $VELMO_SCREENSHOT_DIR set, the screen is saved the moment the rows
// are first seen.

#include "bench/BenchSupport.h"
#include "bench/DesktopSession.h"

#include <QThread>

#include <map>

using namespace desktopsession;

namespace {

int idleMs() { return benchsupport::quick() ? 500 : 35000; }

// Lets Velmo run for `ms`, its output read.
void idle(Velmo& velmo, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (velmo.running() && clock.elapsed() < ms)
        velmo.pump(50);
}

void saveShotNow(XDisplay& display, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        display.screenshot().save(dir + QLatin1Char('/') + name);
}

// One show by the shortcut: when the panel had the keyboard and when its
// rows were on the screen, in ms from the keys; none after 20 s.
struct Shown {
    xcb_window_t window = XCB_NONE;
    double keyboardMs = -1, rowsMs = -1;
    // Velmo's processor time (all its threads) from the keys to the rows.
    double processorMs = 0;
};

// `panel`, when known from an earlier show, is watched whether or not it has
// the keyboard yet; else the window that gets the keyboard is.
Shown showByTheShortcut(XDisplay& display, Velmo& velmo, xcb_window_t panel = XCB_NONE)
{
    // The keys are looked up before the clock starts.
    for (quint32 key : {kControl, kShift, kLetterV})
        display.keycode(key);
    Shown shown;
    const double processorBefore = processorMs(velmo.pid());
    QElapsedTimer clock;
    clock.start();
    display.chord({kControl, kShift, kLetterV});
    while (velmo.running() && clock.elapsed() < 20000) {
        const xcb_window_t focus = display.focus();
        const bool focused = display.pidOf(focus) == velmo.pid();
        if (focused && shown.keyboardMs < 0)
            shown.keyboardMs = double(clock.nsecsElapsed()) / 1e6;
        const xcb_window_t watched = panel != XCB_NONE ? panel : focused ? focus : XCB_NONE;
        if (watched != XCB_NONE && display.isViewable(watched) && display.showsContent(watched)) {
            shown.rowsMs = double(clock.nsecsElapsed()) / 1e6;
            shown.processorMs = processorMs(velmo.pid()) - processorBefore;
            shown.window = watched;
            break;
        }
        velmo.pump(0);
        // Eyes do not load the X server: the window manager and Velmo get
        // it between polls.
        QThread::usleep(250);
    }
    // Shown before it had the keyboard: the keyboard is waited for too.
    while (shown.rowsMs >= 0 && shown.keyboardMs < 0 && velmo.running() && clock.elapsed() < 20000) {
        if (display.pidOf(display.focus()) == velmo.pid())
            shown.keyboardMs = double(clock.nsecsElapsed()) / 1e6;
        velmo.pump(0);
        QThread::usleep(250);
    }
    if (shown.keyboardMs < 0)
        shown.rowsMs = -1;
    return shown;
}

// Escape; true once the panel is off the screen (within 20 s).
bool hideByEscape(XDisplay& display, Velmo& velmo, xcb_window_t panel)
{
    display.chord({kEscape});
    QElapsedTimer clock;
    clock.start();
    while (display.isViewable(panel)) {
        if (!velmo.running() || clock.elapsed() > 20000)
            return false;
        velmo.pump(1);
    }
    return true;
}

struct Times {
    double rowsTotal = 0, rowsWorst = 0, keyboardTotal = 0, processorTotal = 0;
    int n = 0;
    void add(benchmark::State& state, const Shown& shown)
    {
        state.SetIterationTime(shown.rowsMs / 1e3);
        rowsTotal += shown.rowsMs;
        rowsWorst = std::max(rowsWorst, shown.rowsMs);
        keyboardTotal += shown.keyboardMs;
        processorTotal += shown.processorMs;
        ++n;
    }
    void report(benchmark::State& state, const char* goal) const
    {
        state.counters["items"] = double(state.range(0));
        if (n) {
            state.counters["rows_ms"] = rowsTotal / n;
            state.counters["rows_max_ms"] = rowsWorst;
            state.counters["keyboard_ms"] = keyboardTotal / n;
            state.counters["velmo_cpu_ms"] = processorTotal / n;
        }
        state.SetLabel(goal);
    }
};

Home* homeFor(benchmark::State& state)
{
    QString error;
    Home* home = cleanHomeWith(state.range(0), &error);
    if (!home)
        state.SkipWithError(qPrintable(error));
    return home;
}

// Velmo started in `home` and ready with its clipboard monitor on.
std::unique_ptr<Velmo> startedVelmo(benchmark::State& state, Home& home)
{
    if (!home.lastCloseWasClean()) {
        state.SkipWithError("the last close was not clean");
        return nullptr;
    }
    auto velmo = std::make_unique<Velmo>(home);
    if (!velmo->waitFor("clipboard monitoring on")) {
        state.SkipWithError(QByteArray("Velmo was not ready with the monitor on:\n" + velmo->output.right(4000)).constData());
        return nullptr;
    }
    return velmo;
}

// One Velmo per size for the later shows, its panel shown once already.
struct Running {
    std::unique_ptr<Velmo> velmo;
    xcb_window_t panel = XCB_NONE;
};

std::map<qint64, std::unique_ptr<Running>>& runningVelmos()
{
    static std::map<qint64, std::unique_ptr<Running>> all;
    return all;
}

// One Velmo at a time: the shortcut is grabbed by one only, and the home of
// another size goes with the next size's.
void endLaterShowsVelmo() { runningVelmos().clear(); }

void BM_FirstShowToPaintedRows(benchmark::State& state)
{
    endLaterShowsVelmo();
    Home* home = homeFor(state);
    XDisplay display;
    if (!home || !display.isOpen()) {
        if (home)
            state.SkipWithError("no X display");
        return;
    }
    Times times;
    for (auto _ : state) {
        std::unique_ptr<Velmo> velmo = startedVelmo(state, *home);
        if (!velmo)
            break;
        idle(*velmo, idleMs());
        const Shown shown = showByTheShortcut(display, *velmo);
        if (shown.rowsMs < 0) {
            state.SkipWithError(QByteArray("the panel's rows were not shown:\n" + velmo->output.right(4000)).constData());
            break;
        }
        times.add(state, shown);
        if (times.n == 1)
            saveShotNow(display, QStringLiteral("panel-first-show-%1.png").arg(state.range(0)));
        if (!velmo->quit()) {
            state.SkipWithError("Velmo did not end on SIGTERM");
            break;
        }
    }
    times.report(state, "goal < 20 ms");
}

Running* runningFor(benchmark::State& state, XDisplay& display)
{
    auto& all = runningVelmos();
    auto& running = all[state.range(0)];
    if (running)
        return running->velmo && running->velmo->running() ? running.get() : nullptr;
    endLaterShowsVelmo();
    auto& made = all[state.range(0)];
    made = std::make_unique<Running>();
    static const bool cleanedUp = [] {
        qAddPostRoutine([] { endLaterShowsVelmo(); });
        return true;
    }();
    Q_UNUSED(cleanedUp);
    Home* home = homeFor(state);
    if (!home)
        return nullptr;
    made->velmo = startedVelmo(state, *home);
    if (!made->velmo)
        return nullptr;
    const Shown shown = showByTheShortcut(display, *made->velmo);
    made->panel = shown.window;
    if (shown.rowsMs < 0 || !hideByEscape(display, *made->velmo, made->panel)) {
        state.SkipWithError("the panel did not show and hide");
        made->velmo.reset();
        return nullptr;
    }
    return made.get();
}

void laterShows(benchmark::State& state, int hiddenMs, const char* shotName)
{
    XDisplay display;
    if (!display.isOpen()) {
        state.SkipWithError("no X display");
        return;
    }
    Running* running = runningFor(state, display);
    if (!running)
        return;
    Velmo& velmo = *running->velmo;
    Times times;
    for (auto _ : state) {
        idle(velmo, hiddenMs);
        const Shown shown = showByTheShortcut(display, velmo, running->panel);
        if (shown.rowsMs < 0) {
            state.SkipWithError(QByteArray("the panel's rows were not shown:\n" + velmo.output.right(4000)).constData());
            break;
        }
        times.add(state, shown);
        if (times.n == 1)
            saveShotNow(display, QString::fromLatin1(shotName).arg(state.range(0)));
        if (!hideByEscape(display, velmo, shown.window)) {
            state.SkipWithError("Escape did not hide the panel");
            break;
        }
    }
    times.report(state, "goal < 10 ms");
}

void BM_LaterShowToPaintedRows(benchmark::State& state)
{
    laterShows(state, 500, "panel-later-show-%1.png");
}

void BM_LaterShowAfterIdleToPaintedRows(benchmark::State& state)
{
    laterShows(state, idleMs(), "panel-later-show-after-idle-%1.png");
}

} // namespace

int main(int argc, char** argv)
{
    // Velmo gets the display; this process only reads it through XCB.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QList<qint64> sizes{10000};
    if (!benchsupport::quick())
        sizes << 1000000;
    for (qint64 items : sizes) {
        benchmark::RegisterBenchmark("BM_FirstShowToPaintedRows", BM_FirstShowToPaintedRows)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 1 : 3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_LaterShowToPaintedRows", BM_LaterShowToPaintedRows)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 2 : 10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_LaterShowAfterIdleToPaintedRows", BM_LaterShowAfterIdleToPaintedRows)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 1 : 3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return benchsupport::runGuiBenchmarks(argc, argv);
}
