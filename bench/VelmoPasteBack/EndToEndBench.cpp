// Copy and paste through Velmo itself on a real display (Xvfb and openbox:
// scripts/with-x11.sh), over a realistic store of 10,000 items (and
// 100,000 and 1,000,000 by hand; the stores are made once and kept in the build folder):
// - copy to stored row: another X client takes the clipboard with a new
//   text while a window of another process is in front (Velmo keeps no copy
//   whose program it cannot tell), timed until the row is in the store file Velmo writes (read by a
//   connection of this process, as any reader would see it); goal: mean
//   <= 30 ms, max within one poll interval (500 ms);
// - Return to pasted text: the panel open over a text field of another
//   process with the new copy first, Return pressed, timed until the field
//   reports the text; goal <= 20 ms past the key;
// - processor time of a copy: the processor time Velmo spends on one copy
//   with its panel hidden, from the copy until it is idle again (what the
//   store, the monitor and the hidden panel do in the background included),
//   from the process's nanosecond clock; goal < 3 ms at 100k items.

#include "bench/BenchSupport.h"
#include "bench/DesktopSession.h"
#include "bench/X11TextOwner.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <map>

#include <unistd.h>

using namespace desktopsession;

namespace {

// The newest item's row and text in the store file, read as another
// reader sees the committed state.
class StoreReader {
public:
    explicit StoreReader(const QString& path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            sqlite3_prepare_v2(m_db, "SELECT Z_PK, ZTEXT FROM ZPASTEITEM ORDER BY Z_PK DESC LIMIT 1", -1, &m_newest, nullptr);
    }
    ~StoreReader()
    {
        sqlite3_finalize(m_newest);
        sqlite3_close(m_db);
    }
    bool isOpen() const { return m_newest != nullptr; }
    // The newest row's text.
    QByteArray newestText()
    {
        QByteArray text;
        if (sqlite3_step(m_newest) == SQLITE_ROW)
            text = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(m_newest, 1)), sqlite3_column_bytes(m_newest, 1));
        sqlite3_reset(m_newest);
        return text;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_newest = nullptr;
};

// Velmo running over the store of `items` items, its start after a clean
// close (the copy closed cleanly once first), the clipboard's owner and the store's reader beside it.
struct Session {
    Home home;
    std::unique_ptr<Velmo> velmo;
    XDisplay display;
    benchsupport::TextOwner owner;
    std::unique_ptr<StoreReader> reader;
    // The program in front, where copies are made and pastes go.
    QProcess field;
    QByteArray fieldOutput;
    int copies = 0;

    explicit Session(qint64 items)
        : home(items)
    {
        if (!home.isValid() || !display.isOpen())
            return;
        QByteArray output;
        if (!closeCleanlyOnce(home, &output))
            return;
        velmo = std::make_unique<Velmo>(home);
        if (!velmo->waitFor("clipboard monitoring on"))
            return;
        reader = std::make_unique<StoreReader>(home.documents() + QStringLiteral("/Velmo.sqlite"));
        field.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        field.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--text-field")});
        if (!waitFor([&] { return fieldOutput.contains("ready\n") && fieldHasKeyboard(); }, 20000))
            field.kill();
    }
    ~Session()
    {
        field.kill();
        field.waitForFinished(5000);
    }
    bool isValid() const
    {
        return reader && reader->isOpen() && velmo && velmo->running() && field.state() == QProcess::Running;
    }
    bool fieldHasKeyboard() { return display.pidOf(display.focus()) == field.processId(); }
    // Reads from Velmo and the field until `done` (false after `ms`).
    bool waitFor(const std::function<bool()>& done, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms || field.state() == QProcess::NotRunning)
                return false;
            field.waitForReadyRead(1);
            fieldOutput += field.readAll();
            velmo->pump(0);
        }
        return true;
    }

    // Copies a new text; true once the store has it (within 10 s).
    bool copy(const QByteArray& text)
    {
        owner.take(text);
        QElapsedTimer clock;
        clock.start();
        while (reader->newestText() != text) {
            if (clock.elapsed() > 10000 || !velmo->running())
                return false;
            velmo->pump(0);
            QThread::usleep(200);
        }
        return true;
    }
    QByteArray nextText() { return "end to end copy " + QByteArray::number(++copies) + " " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()); }
};

std::map<qint64, std::unique_ptr<Session>>& sessions()
{
    static std::map<qint64, std::unique_ptr<Session>> all;
    return all;
}

Session* sessionFor(qint64 items)
{
    auto& session = sessions()[items];
    if (!session) {
        // One Velmo at a time: the shortcut is grabbed by one only.
        for (auto& [n, other] : sessions())
            other.reset();
        session = std::make_unique<Session>(items);
        static const bool cleanedUp = [] {
            qAddPostRoutine([] { sessions().clear(); });
            return true;
        }();
        Q_UNUSED(cleanedUp);
    }
    return session.get();
}

// The session for the benchmark's size; none, the benchmark failed, when
// Velmo did not start.
Session* runningSession(benchmark::State& state)
{
    Session* s = sessionFor(state.range(0));
    if (s->isValid())
        return s;
    state.SkipWithError("Velmo did not start over the store");
    return nullptr;
}

// Each run's time, and the mean and the longest as counters.
struct Times {
    double total = 0, worst = 0;
    int n = 0;
    void add(benchmark::State& state, double ms)
    {
        state.SetIterationTime(ms / 1e3);
        total += ms;
        worst = std::max(worst, ms);
        ++n;
    }
    void report(benchmark::State& state, const char* goal) const
    {
        state.counters["items"] = double(state.range(0));
        state.counters["mean_ms"] = n ? total / n : 0;
        state.counters["max_ms"] = worst;
        state.SetLabel(goal);
    }
};

void BM_CopyByAnotherClientToStoredRow(benchmark::State& state)
{
    Session* s = runningSession(state);
    if (!s)
        return;
    Times times;
    for (auto _ : state) {
        const QByteArray text = s->nextText();
        QElapsedTimer clock;
        clock.start();
        if (!s->copy(text)) {
            state.SkipWithError(QByteArray("the copy did not reach the store:\n" + s->velmo->output.right(3000)).constData());
            break;
        }
        times.add(state, double(clock.nsecsElapsed()) / 1e6);
        // Copies a person makes are apart; the next starts at an arbitrary
        // moment of the monitor's poll.
        QThread::msleep(50 + times.n * 37 % 400);
    }
    times.report(state, "goal: mean <= 30 ms, max <= 500 ms (the poll interval)");
}

void BM_ProcessorTimeOfACopy(benchmark::State& state)
{
    Session* s = runningSession(state);
    if (!s)
        return;
    const qint64 pid = s->velmo->pid();
    // Velmo run under callgrind (VELMO_BENCH_PROGRAM a script that starts it
    // so, with VELMO_BENCH_CALLGRIND set): only the copies are counted.
    const bool callgrind = qEnvironmentVariableIsSet("VELMO_BENCH_CALLGRIND");
    const double idleMs = callgrind ? 20 : 0.2;
    const auto callgrindControl = [&](const char* option) {
        if (callgrind)
            QProcess::execute(QStringLiteral("callgrind_control"), {QLatin1String(option), QString::number(pid)});
    };
    // Idle: under 0.2 ms of processor time in each 50 ms step over 300 ms
    // (the poll of the clipboard uses less).
    const auto waitUntilIdle = [&] {
        double last = processorMs(pid);
        QElapsedTimer quiet, overall;
        quiet.start();
        overall.start();
        while (quiet.elapsed() < 300) {
            if (overall.elapsed() > 30000)
                return false;
            s->velmo->pump(50);
            const double now = processorMs(pid);
            if (now - last > idleMs)
                quiet.restart();
            last = now;
        }
        return true;
    };
    if (!waitUntilIdle()) {
        state.SkipWithError("Velmo did not become idle");
        return;
    }
    callgrindControl("--zero");
    // A profiler attached for the copies: VELMO_BENCH_PROFILER, a command
    // whose "%1" is Velmo's process id (ended by SIGINT after the copies).
    QProcess profiler;
    if (const QString command = qEnvironmentVariable("VELMO_BENCH_PROFILER"); !command.isEmpty()) {
        profiler.setProcessChannelMode(QProcess::ForwardedChannels);
        profiler.startCommand(command.arg(pid));
        profiler.waitForStarted(10000);
        QThread::sleep(2);
    }
    // By hand, copies as far apart as a person makes them (VELMO_BENCH_COPY_GAP_MS):
    // what waits for work in between may have ended by the next.
    const int gapMs = qEnvironmentVariableIntValue("VELMO_BENCH_COPY_GAP_MS");
    Times times;
    for (auto _ : state) {
        if (gapMs > 0) {
            QElapsedTimer gap;
            gap.start();
            while (gap.elapsed() < gapMs)
                s->velmo->pump(100);
        }
        const double before = processorMs(pid);
        if (!s->copy(s->nextText()) || !waitUntilIdle()) {
            state.SkipWithError("the copy did not reach the store, or Velmo did not become idle after it");
            break;
        }
        times.add(state, processorMs(pid) - before);
    }
    callgrindControl("--dump");
    if (profiler.state() == QProcess::Running) {
        ::kill(pid_t(profiler.processId()), SIGINT);
        profiler.waitForFinished(60000);
    }
    times.report(state, "processor time (not wall time); goal: < 3 ms at 100k");
}

// A text field in another process: this program run with "--text-field".
// It prints "ready" once shown, then "text:<its text>" after each change.
int runTextField(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QTextEdit field;
    field.setWindowTitle(QStringLiteral("Paste target"));
    field.resize(420, 160);
    QObject::connect(&field, &QTextEdit::textChanged, [&field] {
        std::printf("text:%s\n", field.toPlainText().replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().constData());
        std::fflush(stdout);
    });
    field.show();
    field.setFocus();
    QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}

void BM_ReturnToPastedText(benchmark::State& state)
{
    Session* s = runningSession(state);
    if (!s)
        return;
    if (!s->waitFor([&] { return s->fieldHasKeyboard(); }, 20000)) {
        state.SkipWithError("the text field did not get the keyboard");
        return;
    }
    Times times;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray text = s->nextText();
        bool ready = s->copy(text) && s->waitFor([&] { return s->fieldHasKeyboard(); }, 10000);
        if (ready) {
            s->display.chord({kControl, kShift, kLetterV});
            ready = s->waitFor([&] { return s->display.usableWindowOf(s->velmo->pid()) != XCB_NONE; }, 20000);
        }
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("the panel did not open over the field");
            break;
        }
        const qsizetype before = s->fieldOutput.size();
        QElapsedTimer clock;
        clock.start();
        s->display.chord({kReturn});
        if (!s->waitFor([&] { return s->fieldOutput.indexOf(text, before) >= 0; }, 20000)) {
            state.SkipWithError(QByteArray("the field did not get the text: " + s->fieldOutput.right(400)).constData());
            break;
        }
        times.add(state, double(clock.nsecsElapsed()) / 1e6);
        if (times.n == 1)
            saveScreenshot(s->display, QStringLiteral("pasted-into-field.png"));
    }
    times.report(state, "goal: <= 20 ms");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--text-field") == 0)
        return runTextField(argc, argv);
    // Velmo and the field get the display; this process reads it through XCB.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Both at one size, then both at the next: one Velmo per size.
    QList<qint64> sizes{10000};
    if (!benchsupport::quick())
        sizes << 100000 << 1000000;
    for (qint64 items : sizes) {
        benchmark::RegisterBenchmark("BM_CopyByAnotherClientToStoredRow", BM_CopyByAnotherClientToStoredRow)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 3 : 40)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        // Before the panel is first opened: it is hidden.
        benchmark::RegisterBenchmark("BM_ProcessorTimeOfACopy", BM_ProcessorTimeOfACopy)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 2 : 10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ReturnToPastedText", BM_ReturnToPastedText)
            ->Arg(items)
            ->Iterations(benchsupport::quick() ? 2 : 20)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return benchsupport::runGuiBenchmarks(argc, argv);
}
