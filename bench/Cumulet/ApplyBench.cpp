// The receiving side with 10,000 items (an item record and a content record
// with a 1 KB asset each, 20,000 records) and an empty store:
//  - applying them in pages of 200, then the replay that ends a fetch round
//    (goal: under 15 s);
//  - the first download from a folder cloud, counting the records first
//    (goal: under 20 s).

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Store/StoreModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

using namespace platform;
using namespace platform::cloud;

namespace {

const ZoneID kZone(QStringLiteral("Velmo"));

int itemCount() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 1000 : 10000; }

// Refers to a record by name only. The record need not exist yet, which lets an item name its
// content before that is created.
FieldValue ref(const QString& name) { return Reference{RecordID(name, kZone)}; }

// The pages of the download: each item beside its content, one list and one
// application first.
QList<QList<Record>> downloadPages(const QString& assetFolder, int items)
{
    // The fixed seed gives the same asset bytes and checksums in every run, so results can be
    // compared.
    QRandomGenerator random(7);
    const QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(8, 0), Qt::UTC);
    QList<Record> records;
    Record list(QStringLiteral("PasteList"), RecordID(QStringLiteral("LIST"), kZone));
    list.setValue(QStringLiteral("name"), QStringLiteral("Work"));
    list.setValue(QStringLiteral("updateDate"), start);
    Record app(QStringLiteral("Application"), RecordID(QStringLiteral("APP"), kZone));
    app.setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.editor"));
    app.setValue(QStringLiteral("updateDate"), start);
    records << list << app;
    for (int i = 0; i < items; ++i) {
        const QString item = QStringLiteral("ITEM-%1").arg(i);
        const QString data = QStringLiteral("DATA-%1").arg(i);
        // Left uninitialized because the loop below writes every byte.
        QByteArray bytes(1024, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.bounded(256));
        const QString path = assetFolder + QStringLiteral("/") + data;
        QFile file(path);
        // Stops the whole program: with an asset missing, the download could not be complete and
        // the times would mean nothing.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qUtf8Printable(path));
        const QDateTime at = start.addSecs(i);

        Record r(QStringLiteral("PasteItem"), RecordID(item, kZone));
        r.setValue(QStringLiteral("title"), QStringLiteral("Copied text %1").arg(i));
        r.setValue(QStringLiteral("text"), QStringLiteral("Copied text %1 with a few more words in it").arg(i));
        r.setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
        // Just a random number in hexadecimal; it isn't computed from the asset bytes.
        r.setValue(QStringLiteral("checksum"), QString::number(random.generate64(), 16));
        r.setValue(QStringLiteral("copyCount"), 1);
        r.setValue(QStringLiteral("timestamp"), at);
        r.setValue(QStringLiteral("updateDate"), at);
        r.setValue(QStringLiteral("app"), ref(QStringLiteral("APP")));
        // Every tenth item is in the list, so 10,000 items give 1,000 list members.
        if (i % 10 == 0)
            r.setValue(QStringLiteral("list"), ref(QStringLiteral("LIST")));
        // Item and content refer to each other, and the item comes first. Its reference therefore
        // names a record that has not arrived yet, which gives the engine relations to settle
        // later.
        r.setValue(QStringLiteral("itemData"), ref(data));
        Record d(QStringLiteral("PasteItemData"), RecordID(data, kZone));
        d.setValue(QStringLiteral("data"), Asset{path});
        d.setValue(QStringLiteral("compressed"), false);
        d.setValue(QStringLiteral("updateDate"), at);
        d.setValue(QStringLiteral("pasteItem"), ref(item));
        records << r << d;
    }
    QList<QList<Record>> pages;
    // 10,000 items make 20,002 records with the list and the application: 100 full pages and a
    // last one of 2. Pairs start at even positions and the page size is even, so an item and its
    // content always share a page.
    for (qsizetype i = 0; i < records.size(); i += 200)
        pages << records.mid(i, 200);
    return pages;
}

// Shared by both benchmarks, which differ only in countsFirst. The context factory keeps a
// reference to the store, so the store must outlive the engine that gets this configuration.
CoreDataSyncConfiguration velmoConfiguration(PersistentContainer& store, std::shared_ptr<UserDefaults> defaults,
                                              bool countsFirst)
{
    // The arguments go by position. The entity and relationship names must agree with the store
    // model and with the records made in downloadPages.
    return CoreDataSyncConfiguration(
        QStringLiteral("iCloud.bench"), QStringLiteral("Velmo"), CloudSyncEnvironment::development,
        {"PasteStats", "PasteItem", "PasteItemData", "PasteList", "Application", "ExcludeRule"}, {}, std::move(defaults),
        LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, countsFirst, {"PasteItemData", "PasteItem"},
        {{"PasteItem", {"itemData"}}}, {{"PasteItem", {RelationshipInverse{"itemData", "pasteItem"}}}},
        {{"PasteItem", {InverseNullificationPredicate{"PasteItemData", "pasteItem", "pasteItem == %@"}}}}, [&store] {
            ContextPtr context = store.newBackgroundContext();
            context->setAutomaticallyMergesChangesFromParent(true);
            // When a save conflicts with the store, the context's own changes win, property by
            // property.
            context->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
            setAutomaticallySetsNeedsSyncOnSave(*context, true);
            return context;
        });
}

// Fills a cloud folder once, untimed, then lets a new engine with an empty store download it. Only
// fetchAllChanges is measured.
void BM_FirstDownloadFromFolderCloud(benchmark::State& state)
{
    QTemporaryDir assets;
    QTemporaryDir cloudFolder;
    const int items = itemCount();
    const FolderCloud::Options folderOptions{.watchForChanges = false};
    {
        // Another install uploaded the history.
        const Database uploader =
            Container(QStringLiteral("iCloud.bench"), FolderCloud::makeBackend(cloudFolder.path(), folderOptions))
                .privateCloudDatabase();
        // The zone has to exist before records can be saved into it.
        blockingWait(uploader.modifyRecordZones({Zone{kZone}}, {}));
        QList<Record> records;
        for (const auto& page : downloadPages(assets.path(), items))
            records << page;
        // Uploads in batches of 400, so 20,002 records take 51 calls. Each is awaited before the
        // next.
        for (qsizetype i = 0; i < records.size(); i += 400)
            blockingWait(uploader.modifyRecords(records.mid(i, 400), {}));
    }
    double seconds = 0;
    for (auto _ : state) {
        // The store folder and the defaults suite are new in each iteration, so the engine finds
        // no state from earlier and has to download everything.
        QTemporaryDir folder;
        PersistentContainer store(QStringLiteral("Velmo"), velmoModel(), folder.filePath(QStringLiteral("Velmo.sqlite")));
        store.loadPersistentStores();
        const auto defaults = UserDefaults::suite(QStringLiteral("ApplyBench-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        auto engine = CoreDataSyncEngine::create(
            velmoConfiguration(store, defaults, true),
            Container(QStringLiteral("iCloud.bench"), FolderCloud::makeBackend(cloudFolder.path(), folderOptions)));
        // Starting the engine is finished before the timer starts and is not part of the result.
        blockingWait(engine->start());

        QElapsedTimer timer;
        timer.start();
        blockingWait(engine->fetchAllChanges());
        seconds = timer.nsecsElapsed() / 1e9;
        // The benchmark uses manual time, so this value is what gets reported. Setup, the check
        // below and the shutdown stay out of it.
        state.SetIterationTime(seconds);

        ContextPtr check = store.newBackgroundContext();
        // Counts in a new context, so it sees what was saved to the store. A fast run counts only
        // if all contents arrived and no relation is still pending.
        const int stored = check->performAndWait([&] { return check->count(FetchRequest(QStringLiteral("PasteItemData"))); });
        if (stored != items || engine->pendingRelationsCount() != 0)
            state.SkipWithError("the download did not arrive whole");
        // The engine is shut down before its defaults are removed, so it can't write to them
        // afterwards.
        engine->shutdown();
        defaults->removePersistentDomain();
    }
    // Two records per item; the list and the application are left out, so it shows 20,000 and not
    // 20,002.
    state.counters["records"] = double(items) * 2;
    state.counters["records_per_s"] = double(items) * 2 / seconds;
    state.counters["goal_s"] = itemCount() == 10000 ? 20 : 2;
    state.SetLabel(itemCount() == 10000 ? "goal: under 20 s for 20,000 records, counted first"
                                        : "quick: 2,000 records, goal scaled to 2 s");
}
BENCHMARK(BM_FirstDownloadFromFolderCloud)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Leaves out the cloud transfer: the pages are built in memory beforehand and handed straight to
// the engine's own steps, without calling start(). The difference from the folder download shows
// what fetching adds.
void BM_ApplyFirstDownload(benchmark::State& state)
{
    QTemporaryDir assets;
    const int items = itemCount();
    const auto pages = downloadPages(assets.path(), items);
    double seconds = 0;
    for (auto _ : state) {
        QTemporaryDir folder;
        PersistentContainer store(QStringLiteral("Velmo"), velmoModel(), folder.filePath(QStringLiteral("Velmo.sqlite")));
        store.loadPersistentStores();
        const auto defaults = UserDefaults::suite(QStringLiteral("ApplyBench-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        const CoreDataSyncConfiguration configuration = velmoConfiguration(store, defaults, false);
        const auto cloud = InMemoryCloud::create();
        auto engine = CoreDataSyncEngine::create(configuration, cloud->makeContainer(QStringLiteral("iCloud.bench")));
        // The lambdas take a plain pointer. It stays valid because engine lives until the end of
        // the iteration and each call is waited for.
        CoreDataSyncEngine* self = engine.get();

        QElapsedTimer timer;
        timer.start();
        // Each page is applied completely before the next one is handed over, so pages never
        // overlap.
        for (const auto& page : pages)
            blockingWait(engine->onEngine([self, page] { return self->saveZoneChanges(page, {}); }));
        // Comes after the last page, when every record that a relation can name has been applied.
        // It is inside the timed part because a real fetch round ends with it too.
        blockingWait(engine->onEngine([self] { return self->replayPendingRelations(true); }));
        seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);

        ContextPtr check = store.newBackgroundContext();
        const int stored = check->performAndWait([&] { return check->count(FetchRequest(QStringLiteral("PasteItemData"))); });
        if (stored != items || engine->pendingRelationsCount() != 0)
            state.SkipWithError("the download did not arrive whole");
        engine->shutdown();
        defaults->removePersistentDomain();
    }
    state.counters["records"] = double(items) * 2;
    state.counters["records_per_s"] = double(items) * 2 / seconds;
    // The quick run has a tenth of the items, so its goal is a tenth as well: 1.5 s instead of 15
    // s.
    state.counters["goal_s"] = itemCount() == 10000 ? 15 : 1.5;
    state.SetLabel(itemCount() == 10000 ? "goal: under 15 s for 20,000 records" : "quick: 2,000 records, goal scaled to 1.5 s");
}
BENCHMARK(BM_ApplyFirstDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    // HOME and the XDG folders are pointed at a temporary folder before the application object
    // exists, so settings and data written during the run stay out of the user's own. Declared
    // first, the folder is also removed last.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    QCoreApplication app(argc, argv);
    // Silences debug and info messages, whose output would add to the measured times. Warnings
    // still appear.
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
