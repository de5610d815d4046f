// From a save in one process to the other process's store holding the item:
// two processes, each a store with an engine and a coordinator at the app's
// settings (1 s debounce), through one folder cloud. The saving process
// uploads one debounce after the save; the other fetches on the folder's push.
// Goal: under 2 s on average over 20 items. Under VELMO_BENCH_QUICK: 3 items.
#include "Cumulet/tests/FolderSyncDevice.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

using namespace foldersync;

namespace {

// The variable only has to exist, so even an empty VELMO_BENCH_QUICK selects 3. The benchmark's
// registration below calls this during static initialisation, before main runs.
int itemCount()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 3 : 20;
}

// The saving process (this program again, as a peer).
class Peer {
public:
    Peer(const QString& folder, const QString& cloudFolder)
    {
        // The child's stderr goes straight to this process's own, which leaves the stdout pipe for
        // the answers that reply() reads.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peer"), folder, cloudFolder});
        // A child that starts but exits or stays silent gives an empty reply, which ends the run
        // here as well.
        if (!m_process.waitForStarted(30000) || reply() != QStringLiteral("ready"))
            qFatal("the saving process did not start");
    }
    ~Peer()
    {
        tell(QStringLiteral("quit"));
        m_process.waitForFinished(30000);
    }
    QString tell(const QString& command)
    {
        // The newline ends the command. One command is outstanding at a time, since the caller
        // blocks in reply() until its answer is in.
        m_process.write(command.toUtf8() + '\n');
        return reply();
    }

private:
    // Returns the text after the "@@ " mark, so the line "@@ saved" gives "saved". Unmarked lines
    // are dropped as ordinary output. The result is empty when the child ends or 60 s pass without
    // an answer.
    QString reply()
    {
        QString answer;
        waitUntil([&] {
            // Takes complete lines only; an answer that has arrived in part stays buffered for the
            // next poll.
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("@@ "))) {
                    answer = line.mid(3);
                    return true;
                }
            }
            // A child that has ended can answer no more, so this stops the wait early and leaves
            // the answer empty.
            return m_process.state() != QProcess::Running;
        }, 60000);
        return answer;
    }
    QProcess m_process;
};

void BM_SaveToOtherStore(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString cloudFolder = dir.filePath(QStringLiteral("cloud"));
    QDir().mkpath(dir.filePath(QStringLiteral("A")));
    QDir().mkpath(dir.filePath(QStringLiteral("B")));
    Device receiver(QStringLiteral("B"), dir.filePath(QStringLiteral("B")), cloudFolder);
    receiver.start();
    Peer saver(dir.filePath(QStringLiteral("A")), cloudFolder);

    int i = 0;
    double total = 0;
    for (auto _ : state) {
        const QString name = QStringLiteral("item-%1").arg(i++);
        QElapsedTimer timer;
        // Started before the command is sent, so the figure includes the trip through the pipe and
        // the save itself as well as the debounce, upload and fetch.
        timer.start();
        if (saver.tell(QStringLiteral("save ") + name) != QStringLiteral("saved")) {
            state.SkipWithError("the save failed");
            break;
        }
        if (!waitUntil([&] { return receiver.holds(name); }, 30000)) {
            state.SkipWithError("the item did not arrive");
            break;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["mean_s"] = i ? total / i : 0;
    state.counters["goal_s"] = 2;
    state.SetLabel("goal: under 2 s on average from a save in one process to the other's store");
}
// With manual time the library reports what SetIterationTime was given. The fixed count keeps it
// from choosing a number of iterations itself.
BENCHMARK(BM_SaveToOtherStore)->Iterations(itemCount())->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    // The environment is set before the application object exists. A peer runs this main too and
    // gets its own home; the folders both sides must share reach it as arguments.
    qputenv("HOME", home.path().toUtf8());
    qputenv("TMPDIR", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toUtf8());
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    // Qt expects the runtime folder to be accessible to its owner alone (mode 0700).
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false"));
    // Peer mode branches off before the benchmark library sees the arguments, as these are not its
    // flags.
    if (argc == 4 && QByteArray(argv[1]) == "--peer")
        runPeer(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), DeviceOptions{});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
