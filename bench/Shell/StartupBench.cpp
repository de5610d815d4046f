// From starting the Velmo process to its store being ready with the
// clipboard monitor running, for stores of several sizes. Goal: <= 60 ms at
// every size, a fresh install included.

#include "../BenchSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <map>
#include <memory>

namespace {

// A home whose store holds `items` items, made once per size.
QString homeWithItems(int items)
{
    // Looking up a new size puts a null pointer in the map, which is what marks that home as not
    // made yet. The map is static, so the folders stay on disk until this process exits.
    static std::map<int, std::unique_ptr<QTemporaryDir>> homes;
    auto& home = homes[items];
    if (home)
        return home->path();
    home = std::make_unique<QTemporaryDir>();
    const QString root = home->path();
    for (const char* sub : {"/config", "/data", "/cache", "/runtime"})
        QDir().mkpath(root + QLatin1String(sub));
    // The XDG rules want the runtime folder open to its owner alone, and Qt checks this when it
    // looks the folder up.
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // This has to be the place where the started program looks under XDG_DATA_HOME, which the
    // benchmark sets to the same data folder. Otherwise it would open another store than the one
    // filled here.
    const QString documents = root + QStringLiteral("/data/") + QStringLiteral(VELMO_APP_GROUP) + QStringLiteral("/Documents");
    QDir().mkpath(documents);
    PersistenceController store(QStringLiteral("Velmo"), documents + QStringLiteral("/Velmo.sqlite"));
    QCoro::waitFor(store.setupContainer(false));
    auto& context = *store.viewContext();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < items; ++i) {
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), QStringLiteral("Copied text number %1 with a few more words to make it real").arg(i));
        item->setValue(QStringLiteral("timestamp"), now.addSecs(-i));
        // Saving in steps bounds the unsaved changes: 10,000 items are saved at i = 4999 and i =
        // 9999. Smaller stores, such as 1,000 items, rely on the save after the loop.
        if (i % 5000 == 4999)
            context.save();
    }
    context.save();
    // The controller is local, so it is destroyed before the caller starts the program on the same
    // file.
    return root;
}

void BM_ProcessStartToStoreReady(benchmark::State& state)
{
    const int items = int(state.range(0));
    const QString home = homeWithItems(items);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A later start, as every measured one is: no welcome window.
    env.insert(QStringLiteral("firstLaunched"), QStringLiteral("true"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app.velmo.Velmo.AppDelegate.info=true"));
    for (auto _ : state) {
        QProcess velmo;
        velmo.setProcessEnvironment(env);
        // Qt may log to standard error, so both channels are joined for readAll() to see the
        // awaited line.
        velmo.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray output;
        QElapsedTimer timer;
        // Started before the process is, so that creating it counts too.
        timer.start();
        velmo.start(QStringLiteral(VELMO_PROGRAM), {});
        QDeadlineTimer deadline(60000);
        while (!output.contains("clipboard monitoring on") && !deadline.hasExpired()
               && velmo.state() != QProcess::NotRunning) {
            // Returns early when output arrives, so 5 ms is only the longest wait before the
            // conditions are checked again. Output is accumulated because the line may arrive
            // split over two reads.
            velmo.waitForReadyRead(5);
            output += velmo.readAll();
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        // The loop also ends on the deadline or when the process exits, so the text itself decides
        // whether the time counts.
        if (!output.contains("clipboard monitoring on")) {
            state.SkipWithError("Velmo did not report a ready store with the monitor running");
            velmo.kill();
            velmo.waitForFinished(5000);
            break;
        }
        state.SetIterationTime(seconds);
        ::kill(pid_t(velmo.processId()), SIGTERM);
        // The process must be gone before the next iteration opens the same store. This wait comes
        // after the time was set, so it is not measured.
        velmo.waitForFinished(10000);
    }
    state.counters["items"] = items;
    state.SetLabel("goal: <= 60 ms");
}

} // namespace

BENCHMARK(BM_ProcessStartToStoreReady)
    ->Arg(0)
    ->Arg(benchsupport::quick() ? 1000 : 10000)
    ->Arg(benchsupport::quick() ? 2000 : 100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::quick() ? 1 : 5);

int main(int argc, char** argv) { return benchsupport::runGuiBenchmarks(argc, argv); }
