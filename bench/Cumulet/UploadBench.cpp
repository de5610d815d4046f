// The upload of a large pending history: 10,000 items with 1 KB of content
// each (20,000 records, the content ones carrying it as an asset) sent to a
// folder cloud and marked synced, from the first collection to the last mark.
// Goal: under 20 s. The cloud layer alone stores such records at several
// thousand a second, so the store work (collecting, building, marking) is
// what this watches. Under VELMO_BENCH_QUICK: 200 items.
#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Store/StoreModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

using namespace platform;

namespace {

int itemCount()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 200 : 10000;
}

// Pending items, each with 1 KB of content, saved as the app saves them.
void insertHistory(PersistentContainer& store, int n)
{
    auto context = store.newBackgroundContext();
    // Set before the first insert, so that all the saves below run with it, the batched ones and
    // the last.
    setAutomaticallySetsNeedsSyncOnSave(*context, true);
    context->performAndWait([&] {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < n; ++i) {
            auto item = context->insertNewObject(QStringLiteral("PasteItem"));
            item->setValue(QStringLiteral("title"), QStringLiteral("Copied text %1").arg(i));
            item->setValue(QStringLiteral("text"), QStringLiteral("Copied text %1").arg(i));
            // Item 0 is the newest and each later one is a second older: item 60 lies one minute
            // back.
            item->setValue(QStringLiteral("timestamp"), now.addSecs(-i));
            item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
            auto data = context->insertNewObject(QStringLiteral("PasteItemData"));
            // The fill letter cycles through the alphabet: item 0 gets 'a', item 25 'z' and item
            // 26 'a' again.
            data->setValue(QStringLiteral("data"), QByteArray(1024, char('a' + i % 26)));
            item->setToOne(QStringLiteral("itemData"), data);
            // Saves in batches of 1,000 items. With 10,000 items the tenth batch save takes the
            // last ones; with 200 this never fires and the save after the loop stores them all.
            if ((i + 1) % 1000 == 0) {
                context->save();
                // Drops the objects just saved, so the context does not grow with the history.
                // Nothing may use item or data from an earlier turn after this.
                context->reset();
            }
        }
        context->save();
    });
}

// Adds up the unsynced objects of both entities, so an item and its content count separately. Zero
// means the whole history was marked.
int pendingCount(PersistentContainer& store)
{
    auto context = store.newBackgroundContext();
    return context->performAndWait([&] {
        int total = 0;
        for (const char* entity : {"PasteItem", "PasteItemData"}) {
            FetchRequest request{QString::fromLatin1(entity)};
            request.predicate = Predicate::parse(QStringLiteral("synced == NO"));
            total += context->count(request);
        }
        return total;
    });
}

void BM_UploadPendingHistory(benchmark::State& state)
{
    const int n = itemCount();
    for (auto _ : state) {
        // The timer stands still while the store is filled and the engine started; each iteration
        // builds its own store, cloud and settings.
        state.PauseTiming();
        QTemporaryDir dir;
        PersistentContainer store(QStringLiteral("Velmo"), velmoModel(), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store.loadPersistentStores();
        insertHistory(store, n);
        // The random suite name keeps settings left by another run out of this one; the suite is
        // removed again after the check.
        const auto defaults = UserDefaults::suite(QStringLiteral("UploadBench-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        // The closure passed last holds the store by reference, so the store must outlive the
        // engine's use of it.
        CoreDataSyncConfiguration configuration(
            QStringLiteral("iCloud.bench"), QStringLiteral("Velmo"), CloudSyncEnvironment::development,
            {"PasteStats", "PasteItem", "PasteItemData", "PasteList", "Application", "ExcludeRule"}, {}, defaults,
            LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false, {}, {}, {}, {},
            [&store] { return store.newBackgroundContext(); });
        cloud::FolderCloud::Options options;
        options.watchForChanges = false;
        cloud::Container container(QStringLiteral("iCloud.bench"),
                                   cloud::FolderCloud::makeBackend(dir.path() + QStringLiteral("/cloud"), options));
        auto engine = CoreDataSyncEngine::create(configuration, container);
        // Waits for the start to finish, so that its work does not run into the timed part.
        blockingWait(engine->start());
        state.ResumeTiming();

        // The one timed statement. Without the wait the clock would stop while the upload was
        // still under way.
        blockingWait(engine->syncUnsyncedObjects(cloud::SavePolicy::IfServerRecordUnchanged));

        state.PauseTiming();
        // An upload that left objects behind would look fast, so anything still pending turns the
        // result into an error.
        if (const int left = pendingCount(store); left != 0)
            state.SkipWithError(QStringLiteral("%1 object(s) still pending").arg(left).toUtf8().constData());
        // Shut down and released here, while the store, the container and the temporary folder
        // still exist; those go at the end of the iteration.
        engine->shutdown();
        engine.reset();
        defaults->removePersistentDomain();
        state.ResumeTiming();
    }
    state.counters["records"] = 2.0 * n;
    state.counters["cores"] = QThread::idealThreadCount();
    state.counters["goal_s"] = 20;
    state.SetLabel("goal: 10,000 items (20,000 records) uploaded and marked in under 20 s");
}
// Real time, because the calling thread mostly waits and its processor time would miss work done
// on other threads.
BENCHMARK(BM_UploadPendingHistory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Deleting 100 items (their content goes along by delete-self) from a folder
// cloud that holds the history above: one request, which looks through the
// zone for the records that refer to the deleted ones. Goal: under 1 s.
void BM_DeleteItemsFromALargeZone(benchmark::State& state)
{
    const int n = itemCount();
    QTemporaryDir dir;
    cloud::FolderCloud::Options options;
    options.watchForChanges = false;
    cloud::Container container(QStringLiteral("iCloud.bench"),
                               cloud::FolderCloud::makeBackend(dir.path() + QStringLiteral("/cloud"), options));
    const cloud::Database database = container.privateCloudDatabase();
    const cloud::ZoneID zone(QStringLiteral("Velmo"));
    // The zone is made first, since all the record IDs below name it.
    blockingWait(database.modifyRecordZones({cloud::Zone{zone}}, {}));
    QList<cloud::RecordID> items;
    QList<cloud::Record> batch;
    for (int i = 0; i < n; ++i) {
        cloud::Record item(QStringLiteral("PasteItem"), cloud::RecordID(QStringLiteral("item-%1").arg(i), zone));
        item.setValue(QStringLiteral("title"), QStringLiteral("Copied text %1").arg(i));
        cloud::Record data(QStringLiteral("PasteItemData"), cloud::RecordID(QStringLiteral("data-%1").arg(i), zone));
        data.setValue(QStringLiteral("data"), QByteArray(1024, 'x'));
        // This reference makes the content go with its item, which is why the timed request lists
        // item IDs alone.
        data.setValue(QStringLiteral("pasteItem"), cloud::Reference{item.recordID(), cloud::Reference::Action::DeleteSelf});
        batch << item << data;
        items << item.recordID();
        // Records come in pairs, so 400 is 200 items and no pair is split between requests. 10,000
        // items take 50 requests; with 200 the size limit and the last item coincide in a single
        // one.
        if (batch.size() == 400 || i == n - 1) {
            blockingWait(database.modifyRecords(batch, {}, cloud::SavePolicy::AllKeys, true));
            batch.clear();
        }
    }
    // Filling the zone above is not timed: the clock starts with the loop.
    qsizetype next = 0;
    for (auto _ : state) {
        // The first pass takes item-0 to item-99. Moving on by 100 gives a further pass items that
        // still exist; past the end of the list mid() returns an empty one.
        const QList<cloud::RecordID> deleting = items.mid(next, 100);
        next += 100;
        blockingWait(database.modifyRecords({}, deleting, cloud::SavePolicy::IfServerRecordUnchanged, true));
    }
    state.counters["zone_records"] = 2.0 * n;
    state.counters["goal_s"] = 1;
    state.SetLabel("goal: 100 items out of 20,000 records in under 1 s");
}
BENCHMARK(BM_DeleteItemsFromALargeZone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("TMPDIR", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication app(argc, argv);
    // Silences the program's debug and info messages, so that printing them does not add to the
    // measured times.
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
