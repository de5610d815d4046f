// Memory of the running Velmo program, read from /proc: the real binary is
// started on the display of this run (scripts/with-x11.sh) with a fresh
// home, and measured once it has settled after start-up (rss_fresh_MB,
// pss_fresh_MB), then again after 10,000 texts of about 1 KB copied one by
// one by another X client and captured by its monitor (rss_after_MB).
// Goals: at most 45 MB resident and 20 MB proportional fresh; at most 55 MB
// resident and 10 MB growth after the captures. VELMO_BENCH_QUICK=1 makes
// 300 captures. The figures depend on what else runs: PSS shares the pages
// of libraries other processes map too, resident counts them whole.

#include "Platform/Defaults/UserDefaults.h"
#include "bench/BenchSupport.h"
#include "bench/EnglishText.h"
#include "bench/X11TextOwner.h"

#include <benchmark/benchmark.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QWindow>

#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <optional>

namespace {

struct Memory {
    double residentMB = 0;
    double proportionalMB = 0;
};

std::optional<Memory> memoryOf(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return std::nullopt;
    Memory m;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "Rss:")
            m.residentMB = fields[1].toDouble() / 1024.0;
        else if (fields[0] == "Pss:")
            m.proportionalMB = fields[1].toDouble() / 1024.0;
    }
    return m;
}

// At rest: at least 8 s after the last work (Velmo hands freed memory back
// 5 s after start-up and after the last copy), and the resident size within
// 128 KB for two seconds; at most `timeoutMs`.
std::optional<Memory> settledMemoryOf(const QProcess& process, int timeoutMs)
{
    constexpr int restMs = 8000;
    QElapsedTimer clock;
    clock.start();
    std::optional<Memory> last;
    QElapsedTimer stable;
    stable.start();
    while (process.state() == QProcess::Running) {
        const std::optional<Memory> now = memoryOf(process.processId());
        if (!now)
            return std::nullopt;
        if (!last || std::abs(now->residentMB - last->residentMB) > 0.125) {
            last = now;
            stable.restart();
        } else if ((stable.elapsed() >= 2000 && clock.elapsed() >= restMs) || clock.elapsed() > timeoutMs) {
            return now;
        }
        QThread::msleep(100);
        QCoreApplication::processEvents();
    }
    return std::nullopt;
}

// The number of items in the store, read beside the running program.
class StoreCounter {
public:
    explicit StoreCounter(const QString& path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            sqlite3_busy_timeout(m_db, 2000);
    }
    ~StoreCounter() { sqlite3_close(m_db); }
    qint64 items() const
    {
        sqlite3_stmt* st = nullptr;
        qint64 count = -1;
        if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM ZPASTEITEM", -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return count;
    }

private:
    sqlite3* m_db = nullptr;
};

// VELMO_BENCH_SMAPS=<file> keeps the program's mappings after the captures,
// VELMO_BENCH_SMAPS_FRESH=<file> those before them.
void keepMappings(const QProcess& process, const char* variable)
{
    const QString keep = qEnvironmentVariable(variable);
    if (keep.isEmpty())
        return;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(process.processId())), copy(keep);
    if (smaps.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly))
        copy.write(smaps.readAll());
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void BM_RunningProgramMemory(benchmark::State& state)
{
    // VELMO_BENCH_CAPTURES=<n> makes another number of captures.
    const int captures = qEnvironmentVariableIsSet("VELMO_BENCH_CAPTURES") ? qEnvironmentVariableIntValue("VELMO_BENCH_CAPTURES")
                         : benchsupport::quick()                          ? 300
                                                                          : 10000;
    // runGuiBenchmarks gave this process a home of its own; Velmo shares it.
    const QString home = QDir::homePath();
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        // A later start (no welcome window) that reads the clipboard at the
        // shortest interval, so that 10,000 copies take minutes, not hours.
        auto settings = platform::UserDefaults::suite(QStringLiteral(VELMO_APP_GROUP));
        settings->setBool(QStringLiteral("firstLaunched"), true);
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 0.05);
        settings->synchronize();
    }
    const QString storePath = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/") + QStringLiteral(VELMO_APP_GROUP)
                              + QStringLiteral("/Documents/Velmo.sqlite");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app.velmo.Velmo.AppDelegate.info=true"));

    // VELMO_PROGRAM=<path> measures another build of Velmo.
    const QString program = qEnvironmentVariable("VELMO_PROGRAM", QStringLiteral(VELMO_PROGRAM));
    // Repetitions (--benchmark_repetitions) share the store: each copies texts
    // no earlier one copied, which would count once and store nothing new.
    static int repetition = 0;
    for (auto _ : state) {
        ++repetition;
        QProcess velmo;
        velmo.setProcessEnvironment(env);
        velmo.setProcessChannelMode(QProcess::MergedChannels);
        velmo.start(program, {});
        QByteArray output;
        QDeadlineTimer ready(60000);
        while (!output.contains("clipboard monitoring on") && !ready.hasExpired() && velmo.state() != QProcess::NotRunning) {
            velmo.waitForReadyRead(5);
            output += velmo.readAll();
        }
        if (!output.contains("clipboard monitoring on")) {
            state.SkipWithError("Velmo did not report a ready store with the monitor running");
            break;
        }
        const std::optional<Memory> fresh = settledMemoryOf(velmo, 30000);
        if (!fresh) {
            state.SkipWithError("Velmo ended before it could be measured");
            break;
        }
        state.counters["rss_fresh_MB"] = fresh->residentMB;
        state.counters["pss_fresh_MB"] = fresh->proportionalMB;
        keepMappings(velmo, "VELMO_BENCH_SMAPS_FRESH");

        // Copies are made in a window of this program that has the focus,
        // as a person copies in their editor: Velmo names it the source.
        QWindow editor;
        editor.resize(200, 100);
        editor.show();
        editor.requestActivate();
        waitUntil([&] { return editor.isActive(); }, 10000);
        StoreCounter store(storePath);
        const qint64 before = store.items();
        benchsupport::TextOwner owner;
        bool stored = before >= 0;
        for (int i = 0; i < captures && stored; ++i) {
            owner.take(QByteArray::number(repetition) + '.' + QByteArray::number(i) + ' '
                       + benchsupport::englishLikeText(1024, quint32(repetition * captures + i)));
            // The next copy only once this one is stored: one made while
            // Velmo reads the clipboard would replace it.
            stored = waitUntil([&] { return owner.latestServed(); }, 10000)
                     && waitUntil([&] { return store.items() > before + i; }, 10000);
        }
        if (!stored) {
            velmo.waitForReadyRead(100);
            qWarning("%lld of %d copies stored; Velmo said:\n%s", store.items() - before, captures,
                     (output + velmo.readAll()).right(4000).constData());
            state.SkipWithError("Velmo did not store every copy");
            break;
        }
        velmo.readAll();
        const std::optional<Memory> after = settledMemoryOf(velmo, 30000);
        if (!after) {
            state.SkipWithError("Velmo ended before it could be measured");
            break;
        }
        state.counters["rss_after_MB"] = after->residentMB;
        state.counters["pss_after_MB"] = after->proportionalMB;
        state.counters["growth_MB"] = after->residentMB - fresh->residentMB;
        keepMappings(velmo, "VELMO_BENCH_SMAPS");
        ::kill(pid_t(velmo.processId()), SIGTERM);
        velmo.waitForFinished(10000);
    }
    state.counters["captures"] = captures;
    state.SetLabel("goals: fresh <= 45 MB resident, <= 20 MB PSS; after 10,000 captures <= 55 MB, growth <= 10 MB");
}
BENCHMARK(BM_RunningProgramMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return benchsupport::runGuiBenchmarks(argc, argv);
}
