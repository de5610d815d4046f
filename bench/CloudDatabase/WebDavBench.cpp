// The WebDAV back end against a local Apache httpd (mod_dav_fs, Basic
// authentication): records with 1 KB assets uploaded in batches of 400 and
// fetched back by a second device, and how soon one device's change reaches
// another through polling.
//
// Goals (loopback): at least 500 records/s each way; a change seen within
// one poll interval plus 1 s.

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/CloudDatabase/tests/DavServers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>

#include <benchmark/benchmark.h>

using namespace platform;
using namespace platform::cloud;

namespace {

const ZoneID BenchZone(QStringLiteral("Velmo"));
const QString ContainerID = QStringLiteral("iCloud.app.velmo.Velmo");
constexpr int PollIntervalMs = 1000;

// Blocks in a local event loop until the task ends, so timers and network replies are still
// served. Returns the value or rethrows the task's exception.
template<typename T>
T run(QCoro::Task<T>&& task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto drive = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto driver = drive(std::move(task));
    // A task that finishes without suspending has already called quit(), which does nothing to a
    // loop not yet running. Entering exec() then would never return.
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Both counts are whole multiples of the batch of 400: 2 batches in quick mode, 25 otherwise.
int recordCount() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 800 : 10000; }

struct Server {
    // Declared before the server and so destroyed after it: the folder stays in place until the
    // server object is gone.
    QTemporaryDir dir;
    std::unique_ptr<clouddbtest::DavServer> dav;
    int devices = 0;

    Server()
    {
        QString error;
        dav = clouddbtest::DavServer::start(clouddbtest::DavServer::Kind::Apache, dir.path(), &error);
        // Without a server nothing can be measured, so the process ends here with the reason.
        if (!dav)
            qFatal("%s", qPrintable(error));
    }
    // At the pace of a 1 s look, or at the program's own (5 s while the session is active).
    Container device(bool defaultPace = false)
    {
        WebDavCloud::Options options;
        // Both intervals are set, so the pace is the same whether or not the session is active.
        if (!defaultPace) {
            options.pollIntervalMs = PollIntervalMs;
            options.interactivePollIntervalMs = PollIntervalMs;
        }
        // Numbered per call (cache-1, cache-2), so a second device finds nothing the first has
        // cached and must fetch from the server.
        options.cacheFolder = dir.path() + QStringLiteral("/cache-%1").arg(++devices);
        return Container(ContainerID, WebDavCloud::makeBackend({dav->folderUrl(), dav->user(), dav->password()}, ContainerID, options));
    }
};

// Uploads `count` records with an asset each; returns the seconds it took.
double upload(const Database& db, const QString& assetFolder, int count, int offset)
{
    QList<Record> batch;
    QStringList staged;
    QElapsedTimer timer;
    // Writing the asset files falls inside the measured time as well as the requests.
    timer.start();
    for (int i = 0; i < count; ++i) {
        // The names repeat after 400: record 400 uses asset-0 again. Files are written only in the
        // first 400 rounds, so later records share their contents and no more than 400 files are
        // needed.
        const QString path = assetFolder + QStringLiteral("/asset-%1").arg(i % 400);
        if (i < 400) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(1024, char('a' + i % 26)));
        }
        Record r(QStringLiteral("PasteItemData"), RecordID(QStringLiteral("r%1").arg(offset + i), BenchZone));
        r.setValue(QStringLiteral("title"), QStringLiteral("record %1").arg(i));
        r.setValue(QStringLiteral("data"), Asset{path});
        batch.append(r);
        // Sends a full batch, or what is left at the last record. With 800 records and a limit of
        // 400 that happens at i = 399 and i = 799.
        if (batch.size() == MaxItemsPerModifyRequest || i == count - 1) {
            const auto out = run(db.modifyRecords(batch, {}));
            // A request can return while single records in it have failed, so each result is
            // looked at. One failure ends the process, since the rate would be meaningless.
            for (const auto& result : out.saveResults) {
                if (!result.second.ok())
                    qFatal("save failed: %s", qPrintable(result.second.error->debugDescription()));
            }
            batch.clear();
        }
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

void BM_WebDavUploadAndFetch(benchmark::State& state)
{
    for (auto _ : state) {
        // Keeps the server's start and the creation of the zone out of the reported time. The two
        // rates come from separate timers and are not affected.
        state.PauseTiming();
        Server server;
        Container writer = server.device();
        run(writer.privateCloudDatabase().modifyRecordZones({Zone{BenchZone}}, {}));
        state.ResumeTiming();
        const int count = recordCount();
        const double up = upload(writer.privateCloudDatabase(), server.dir.path(), count, 0);

        // A new device with an empty cache and no token, so it has to fetch the whole zone.
        Container reader = server.device();
        QElapsedTimer timer;
        timer.start();
        std::optional<ChangeToken> token;
        int fetched = 0;
        while (true) {
            const ZoneChangesPage page = run(reader.privateCloudDatabase().recordZoneChanges(BenchZone, token));
            for (const auto& [id, result] : page.modificationResults) {
                // A record counts only if its asset is on disk with the full 1024 bytes that
                // upload() wrote, so metadata alone is not enough.
                if (result.ok() && QFile(result.value->value(QStringLiteral("data")).toAsset().filePath).size() == 1024)
                    ++fetched;
            }
            // Passed to the next request so that it goes on where this page ended; without it the
            // loop would ask for the first page again.
            token = page.changeToken;
            if (!page.moreComing)
                break;
        }
        const double down = double(timer.nsecsElapsed()) / 1e9;
        // Catches missing records and also records delivered twice.
        if (fetched != count)
            state.SkipWithError("records were lost");
        state.counters["records"] = count;
        // For example, 10000 records in 20 s give 500 per second, just the goal.
        state.counters["upload_records_per_s"] = count / up;
        state.counters["fetch_records_per_s"] = count / down;
        state.SetLabel("goal: >= 500 records/s each way");
    }
}
BENCHMARK(BM_WebDavUploadAndFetch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WebDavChangeSeenByAnotherDevice(benchmark::State& state)
{
    const bool defaultPace = state.range(0) != 0;
    // The interval the reader will poll at; the timeout and the goal in the label are both derived
    // from it.
    const int pace = defaultPace ? WebDavCloud::Options().interactivePollIntervalMs : PollIntervalMs;
    Server server;
    Container writer = server.device();
    const Database db = writer.privateCloudDatabase();
    run(db.modifyRecordZones({Zone{BenchZone}}, {}));
    run(db.modifySubscriptions({Subscription{QStringLiteral("PrivateSubscriptionID-Velmo"), true}}, {}));
    // Only the reader's pace varies. The writer keeps the 1 s interval in both variants.
    Container reader = server.device(defaultPace);
    int pushes = 0;
    // Stays connected for the whole run, so it also counts pushes that arrive while run() is
    // processing events.
    QObject::connect(reader.pushReceiver(), &PushReceiver::remoteNotificationReceived, [&] { ++pushes; });
    run(reader.privateCloudDatabase().allRecordZones());  // the reader has read the database once
    int n = 0;
    double worst = 0;
    for (auto _ : state) {
        // Cleared before the save, so pushes counted in the previous round do not end this one.
        pushes = 0;
        QElapsedTimer timer;
        timer.start();
        Record r(QStringLiteral("PasteItem"), RecordID(QStringLiteral("c%1").arg(++n), BenchZone));
        r.setValue(QStringLiteral("title"), QStringLiteral("change"));
        run(db.modifyRecords({r}, {}));
        QEventLoop wait;
        // Bounds the wait at ten intervals: 10 s for a pace of 1000 ms.
        QTimer::singleShot(10 * pace, &wait, &QEventLoop::quit);
        auto connection = QObject::connect(reader.pushReceiver(), &PushReceiver::remoteNotificationReceived, &wait, &QEventLoop::quit);
        // The push may have come while the save was still running. Its signal is then past, and
        // waiting for another would last until the timeout. No events are handled between the save
        // and this check, so none can slip through.
        if (pushes == 0)
            wait.exec();
        QObject::disconnect(connection);
        if (pushes == 0) {
            state.SkipWithError("no push within ten poll intervals");
            return;
        }
        // Counted from before the save, so the upload is part of the delay.
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_s"] = worst;
    // A pace of 1000 ms gives (1000 + 1000) / 1000.0, a goal of 2 s.
    state.SetLabel(QStringLiteral("goal: seen within %1 s (look interval + 1 s)").arg((pace + 1000) / 1000.0).toStdString());
}
// Arg 0: looks every second; arg 1: the program's default pace with the session active.
BENCHMARK(BM_WebDavChangeSeenByAnotherDevice)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 1 : 5);

} // namespace

int main(int argc, char** argv)
{
    // Created before the application object and so removed after it. The variables are set first
    // too, so that paths looked up later fall inside this folder and not in the user's home.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("Platform.*.debug=false\nPlatform.*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
