/*
 * Checks the engine's relationship repair, which pages through the cloud zone and compares each
 * record's to-one references with the stored objects. Every engine test seeds local objects,
 * writes cloud records through a second database handle, runs the repair and then inspects some of
 * four traces: the report, the stored objects, the queue of pending relations and the status and
 * log lines. The two plain tests at the start cover the report arithmetic and the key lookup
 * without an engine. Retry waits run on a manual clock and some requests or contexts are held on
 * purpose, so a test first waits for the held state and only then advances, cancels or releases.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/RelationshipRepair.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"

#include <QSemaphore>

#include <gtest/gtest.h>

using namespace receivetest;
using namespace std::chrono_literals;

namespace {

// Both note() and seedNote() default to this moment, so a test that names no date compares equal
// dates. A synced note without a folder still adopts the cloud's folder on such a tie, which the
// paging and cancelling tests rely on.
const QDateTime kT0(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Notes in folders with tags, on this device and in the cloud (written by
// another device). The page contexts can be held at their first job.
class RelationshipRepairTest : public NotesFixture {
protected:
    void SetUp() override
    {
        NotesFixture::SetUp();
        await(e().start());
    }

    CoreDataSyncConfiguration configuration() override
    {
        // Runs on every engine set-up and reads types at that point, so a subclass has to change
        // the list before SetUp().
        CoreDataSyncConfiguration c = baseConfiguration(types);
        c.makeBackgroundContext = [this] {
            ContextPtr context = store.newBackgroundContext();
            // The short circuit keeps contexts made while holdContextNumber is 0 out of the count,
            // so numbering starts when a test arms the hold. The counter passes the armed number
            // once, so a single context is held.
            if (holdContextNumber > 0 && ++contextsSinceArmed == holdContextNumber) {
                // Posted before the context is handed out, so it runs ahead of the engine's own
                // jobs there. It signals held, then blocks that executor until the test calls
                // release.release(); without that call the repair could not go on.
                context->executor()->post([this] {
                    held.release();
                    release.acquire();
                });
            }
            return context;
        };
        return c;
    }

    void write(const QList<Record>& records)
    {
        // Results come back for each record separately, so each one is checked. A failed ASSERT
        // leaves only this helper, not the calling test.
        const ModifyRecordsOutcome outcome = await(other.modifyRecords(records, {}));
        for (const auto& saved : outcome.saveResults)
            ASSERT_FALSE(saved.second.error);
    }

    static Record note(const QString& name, const QMap<QString, FieldValue>& fields, std::optional<QDateTime> date = kT0)
    {
        // Passing std::nullopt as the date leaves updateDate off the record altogether, which is
        // how the table test builds its "no cloud date" row.
        Record r = record("Note", name, fields);
        if (date)
            r.setValue("updateDate", *date);
        return r;
    }

    // Local objects: folders and tags by record name, notes with an optional folder.
    void seedLocal(const QStringList& folders, const QStringList& tags = {})
    {
        // These objects are seeded as synced, so nothing in the fixture's starting state counts as
        // a local change waiting for upload.
        seed([&](ManagedObjectContext& c) {
            for (const QString& name : folders) {
                ObjectPtr f = c.insertNewObject("Folder");
                f->setValue("recordID", name);
                f->setValue("synced", true);
            }
            for (const QString& name : tags) {
                ObjectPtr t = c.insertNewObject("Tag");
                t->setValue("recordID", name);
                t->setValue("synced", true);
            }
        });
    }
    void seedNote(const QString& name, const QString& folder, bool synced, const QDateTime& date = kT0)
    {
        seed([&](ManagedObjectContext& c) {
            ObjectPtr n = c.insertNewObject("Note");
            n->setValue("recordID", name);
            n->setValue("synced", synced);
            n->setValue("updateDate", date);
            if (!folder.isEmpty()) {
                FetchRequest request("Folder");
                request.predicate = Predicate::comparison("recordID", Predicate::Operator::Equal, folder);
                // The folder must have been seeded by an earlier seedLocal() call: on an empty
                // fetch result value(0) gives a default-constructed pointer, not a folder.
                n->setToOne("folder", c.fetch(request).value(0));
            }
        });
    }

    QString folderOf(const QString& note)
    {
        // The marker text keeps a missing note apart from a note without a folder, which gives a
        // null string. A null QString compares equal to an empty one, so rows that expect "" match
        // it.
        const ObjectPtr n = storedObject("Note", note);
        if (!n)
            return QStringLiteral("<no note>");
        return read([&] {
            const ObjectPtr f = n->toOne("folder");
            return f ? f->value("recordID").toString() : QString();
        });
    }

    RelationshipRepairReport repair() { return await(e().repairRelationships(nullptr)); }

    QList<CloudSyncStatus::Case> statuses(platform::Subscription<CloudSyncStatus>& s)
    {
        // Drains the subscription, so a second call returns only what arrived since. Tests call
        // tryNext() once after subscribing to drop what is already waiting, which leaves just the
        // statuses published by the steps under test.
        QList<CloudSyncStatus::Case> out;
        while (auto status = s.tryNext())
            out << status->kind();
        return out;
    }

    QStringList types{"Note", "Folder", "Tag", "Strict"};
    // 0 means no context is held.
    int holdContextNumber = 0;
    // Atomic because the engine may ask for contexts on a thread other than the test's.
    std::atomic<int> contextsSinceArmed{0};
    QSemaphore held;
    QSemaphore release;
    // Initialised after the base class members, so cloud already exists here. Writing through this
    // handle bypasses the engine under test, and the local store learns nothing of the records
    // until a repair reads them.
    Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
};

// The constructor runs before SetUp(), so the engine is configured with these two types. Neither
// has a to-one relationship, which leaves the repair without keys to compare.
class RepairWithoutToOneKeys : public RelationshipRepairTest {
protected:
    RepairWithoutToOneKeys() { types = {"Folder", "Tag"}; }
};

} // namespace

TEST(RelationshipRepairReport, FindingsAndAdding)
{
    struct Row {
        RelationshipRepairReport report;
        bool findings;
    };
    // Scanned records and preserved relations alone are not findings, since neither changes
    // anything nor reports a gap. Each of the other four counts is enough by itself.
    const Row rows[] = {
        {{}, false},
        {{.scannedRecords = 9, .preservedLocalRelations = 4}, false},
        {{.adoptedRelations = 1}, true},
        {{.restampedObjects = 1}, true},
        {{.missingLocalObjects = 1}, true},
        {{.missingLocalTargets = 1}, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.report.hasFindings(), row.findings) << row.report.scannedRecords;

    // Values are given in field order. Each field has a different value and addend, so a field
    // that is skipped or added to the wrong neighbour shows up in the sum, as in 2 + 20 = 22 for
    // adoptedRelations.
    RelationshipRepairReport sum{1, 2, 3, 4, 5, 6};
    sum.add({10, 20, 30, 40, 50, 60});
    EXPECT_EQ(sum, (RelationshipRepairReport{11, 22, 33, 44, 55, 66}));
}

TEST(RelationshipRepair, KeysByEntityAreTheSortedToOneRelationships)
{
    // "Folder" has no to-one relationship and "Missing" yields none either, so both are left out
    // of the map instead of appearing with an empty list.
    const auto keys = RelationshipRepair::toOneRelationshipKeysByEntity(*notesModel(), {"Folder", "Note", "Missing", "Strict"});
    EXPECT_EQ(keys, (RelationshipRepair::KeysByEntity{{"Note", {"broken", "folder", "tag"}}, {"Strict", {"parent"}}}));
}

TEST_F(RelationshipRepairTest, SyncOffOrUploadOnlyReturnsZerosWithoutARequest)
{
    // The cloud holds a record with no local counterpart, so a scan would count a missing local
    // object. The zeros below therefore come from the early return and not from an empty zone.
    write({note("N1", {{"folder", ref("F1")}})});
    // Counted before the engine is stopped, so stop(), startUploadOnly() and both repair calls
    // must all leave the log unchanged.
    const int logLines = liveLog(e()).size();
    auto status = e().syncStatusUpdates();
    status.tryNext();

    await(e().stop());
    EXPECT_EQ(repair(), RelationshipRepairReport());
    await(e().startUploadOnly());
    EXPECT_EQ(repair(), RelationshipRepairReport());

    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 0);
    EXPECT_EQ(liveLog(e()).size(), logLines);
    EXPECT_TRUE(statuses(status).isEmpty());
}

TEST_F(RepairWithoutToOneKeys, TypesWithoutToOneKeysAreSkippedWithALine)
{
    auto status = e().syncStatusUpdates();
    status.tryNext();
    // The skip happens before any request or status change: the log line is its only trace.
    EXPECT_EQ(repair(), RelationshipRepairReport());
    EXPECT_EQ(linesContaining(QStringLiteral("Relationship repair skipped: no to-one relationships in syncable types")), 1);
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 0);
    EXPECT_TRUE(statuses(status).isEmpty());
}

TEST_F(RelationshipRepairTest, AnEmptyZoneGoesSyncingThenIdleAndReportsNothing)
{
    auto status = e().syncStatusUpdates();
    status.tryNext();
    // Progress is reported only when records were scanned, so an empty zone never calls back,
    // although the status still passes through syncing to idle.
    int progressCalls = 0;
    const auto report = await(e().repairRelationships([&](const RelationshipRepairProgress&) { ++progressCalls; }));
    EXPECT_EQ(report, RelationshipRepairReport());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(statuses(status), (QList<CloudSyncStatus::Case>{CloudSyncStatus::Case::syncing, CloudSyncStatus::Case::idle}));
    const QStringList log = liveLog(e());
    EXPECT_TRUE(log.contains(QStringLiteral("Scanning cloud relationships\u2026")));
    EXPECT_TRUE(log.contains(QStringLiteral("Relationship repair finished: 0 reconnected, 0 queued for upload")));
    EXPECT_EQ(linesContaining(QStringLiteral("Relationship repair started, keys: ")), 1);
}

// Runs the decisions for one record and key in a single scan. Equal relations change nothing.
// Where they differ, the local sync state and the two dates decide whether the cloud's value is
// taken, the local value is marked for upload again, or an unsent local value is left alone. A
// target that is not stored locally is queued as a pending relation.
TEST_F(RelationshipRepairTest, EachPairIsAdoptedRestampedPreservedOrReportedMissing)
{
    seedLocal({"F1", "F2"}, {"T1"});
    struct Row {
        const char* note;
        const char* localFolder; // "" none
        bool synced;
        QDateTime localDate;
        std::optional<QString> cloudFolder;
        std::optional<QDateTime> cloudDate;
        const char* folderAfter;
        bool syncedAfter;
    };
    const QDateTime later = kT0.addSecs(1);
    const QDateTime earlier = kT0.addSecs(-60);
    // A synced note with no folder adopts the cloud's even when its own date is later, while one
    // that has a folder gives it up only to a later cloud date. On a tie it keeps the folder and
    // turns unsynced, so F1 against F2 at the same moment stays F1. An unsent note keeps its empty
    // relation if it is newer or if the cloud record has no date, even when its own date is a
    // minute before kT0.
    const Row rows[] = {
        {"same", "F1", true, kT0, "F1", kT0, "F1", true},
        {"cloud later adopts", "F1", true, kT0, "F2", later, "F2", true},
        {"equal dates restamp", "F1", true, kT0, "F2", kT0, "F1", false},
        {"cloud none restamps", "F1", true, kT0, std::nullopt, kT0, "F1", false},
        {"neither", "", true, kT0, std::nullopt, kT0, "", true},
        {"unsent newer local preserved", "", false, later, "F1", kT0, "", false},
        {"synced local adopts", "", true, later, "F1", kT0, "F1", true},
        {"no cloud date, unsent local preserved", "", false, earlier, "F1", std::nullopt, "", false},
        {"missing target", "", true, kT0, "F9", kT0, "", true},
    };
    QList<Record> cloudRecords;
    for (const Row& row : rows) {
        seedNote(row.note, row.localFolder, row.synced, row.localDate);
        QMap<QString, FieldValue> fields;
        if (row.cloudFolder)
            fields.insert("folder", ref(*row.cloudFolder));
        cloudRecords << note(row.note, fields, row.cloudDate);
    }
    // Two missing targets of one record: two counted, one pending relation.
    seedNote("two missing", "", true);
    cloudRecords << note("two missing", {{"folder", ref("F8")}, {"tag", ref("T8")}});
    // No local object, and a type without to-one keys: scanned only.
    cloudRecords << note("cloud only", {{"folder", ref("F1")}});
    cloudRecords << record("Folder", "F1", {{"name", "x"}});
    write(cloudRecords);

    // All cloud records fit one repair run with no batch size set, so the totals below cover the
    // whole table.
    const RelationshipRepairReport report = repair();

    for (const Row& row : rows) {
        EXPECT_EQ(folderOf(row.note), QString::fromUtf8(row.folderAfter)) << row.note;
        // Adopting must leave the note synced, otherwise the repair would send the cloud's own
        // value back to it. Only a restamp clears the flag.
        EXPECT_EQ(storedValue("Note", row.note, "synced").toBool(), row.syncedAfter) << row.note;
    }
    EXPECT_EQ(storedValue("Note", "equal dates restamp", "dirtyKeys").toString(), QStringLiteral("folder"))
        << "a synced object's dirty keys become exactly the restamped key";
    EXPECT_LE(std::abs(storedValue("Note", "equal dates restamp", "updateDate").toDateTime().msecsTo(e().currentDate())), 1)
        << "restamped at the engine's now (the manual clock has not moved)";
    EXPECT_EQ(storedValue("Note", "unsent newer local preserved", "updateDate").toDateTime(), later)
        << "a preserved relation changes nothing";

    // The 12 scanned records are nine table rows, "two missing", "cloud only" and the folder
    // record. The three missing targets are F9, F8 and T8; F9 comes from its own row and the other
    // two from one record.
    EXPECT_EQ(report, (RelationshipRepairReport{.scannedRecords = 12,
                                                .adoptedRelations = 2,
                                                .restampedObjects = 2,
                                                .preservedLocalRelations = 2,
                                                .missingLocalObjects = 1,
                                                .missingLocalTargets = 3}));
    const QList<PendingRelation> queued = pending();
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(queued.size(), 2);
    EXPECT_EQ(queued[0].description(), QStringLiteral("Note#missing target"));
    EXPECT_EQ(queued[1].description(), QStringLiteral("Note#two missing"));
    EXPECT_EQ(queued[1].relations, (QMap<QString, QString>{{"folder", "F8"}, {"tag", "T8"}}));
    EXPECT_EQ(liveLog(e()).last(), QStringLiteral("Sync finished"));
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Relationship repair finished: 2 reconnected, 2 queued for upload")));
    EXPECT_EQ(linesContaining(QStringLiteral("Repair: restamp Note equal dates restamp to re-upload folder")), 1);
    EXPECT_EQ(linesContaining(QStringLiteral("Repair: adopt cloud Note.folder \u2192 F2")), 1);
    EXPECT_EQ(linesContaining(QStringLiteral("Repair: no local object for Note cloud only")), 1);

    // Adoptions are the engine's own writes: a second repair finds only the restamps waiting.
    const RelationshipRepairReport again = repair();
    // Had the first run's adoptions not been stored, the two notes would differ from the cloud
    // again and be counted a second time.
    EXPECT_EQ(again.adoptedRelations, 0);
}

TEST_F(RelationshipRepairTest, CancellingDuringTheDecisionsSavesAndQueuesNothingOfThePage)
{
    seedLocal({"F1"});
    seedNote("N1", "", true);
    seedNote("N2", "", true);
    // N1 would be adopted, and N2 would be queued because F9 is not stored. One page thus covers
    // both effects that a cancelled page must not leave behind.
    write({note("N1", {{"folder", ref("F1")}}), note("N2", {{"folder", ref("F9")}})});
    auto status = e().syncStatusUpdates();
    status.tryNext();

    // Context 1 reads the model; context 2 is the page's.
    holdContextNumber = 2;
    CancellationToken caller;
    auto running = platform::DrivenTask<RelationshipRepairReport>(e().repairRelationships(nullptr, TaskContext(caller)));
    // Once held is signalled, the page's context is blocked at its first job, so the cancel below
    // surely arrives before the page's decisions are made there.
    ASSERT_TRUE(testsupport::waitUntil([&] { return held.tryAcquire(); }, 10000));
    caller.cancel();
    // Comes after the cancel, so the page's own work on that context starts with the token already
    // cancelled.
    release.release();
    ASSERT_TRUE(running.waitFinished(10000));
    try {
        running.take();
        FAIL() << "must throw";
    } catch (const Error& error) {
        EXPECT_TRUE(isCancellation(error));
    }
    EXPECT_EQ(folderOf("N1"), QString());
    EXPECT_TRUE(pending().isEmpty());
    // Cancelling is not a failure: the status returns to idle and the error goes to the caller
    // alone.
    EXPECT_EQ(statuses(status), (QList<CloudSyncStatus::Case>{CloudSyncStatus::Case::syncing, CloudSyncStatus::Case::idle}));
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Relationship repair canceled")));
    EXPECT_EQ(linesContaining(QStringLiteral("Relationship repair canceled")), 1);
}

TEST_F(RelationshipRepairTest, APageFailureWithRetryAfterResumesFromItsToken)
{
    seedLocal({"F1"});
    QList<Record> records;
    for (int i = 0; i < 5; ++i) {
        seedNote(QStringLiteral("N%1").arg(i), "", true);
        records << note(QStringLiteral("N%1").arg(i), {{"folder", ref("F1")}});
    }
    write(records);
    cloud->setServerBatchSize(2);
    // The scan breaks off once, after three records. With two records to a page that is N0 to N2,
    // one record into the second page, and the last token received is the one after N1.
    cloud->injectError(OperationKind::ZoneChanges, makeRetryableError(ErrorCode::ZoneBusy, 2.0), 1, 3);
    auto status = e().syncStatusUpdates();
    status.tryNext();
    QList<RelationshipRepairProgress> progress;
    // The progress callback may run on another thread than the test's, so the list is locked on
    // both sides.
    std::mutex progressLock;

    auto running = platform::DrivenTask<RelationshipRepairReport>(e().repairRelationships([&](const RelationshipRepairProgress& p) {
        std::lock_guard lock(progressLock);
        progress << p;
    }));
    // The clock moves only by hand. Advancing it before the retry timer is registered would leave
    // that timer waiting for a further two seconds that never come.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }, 10000)) << "waiting out the retry-after";
    EXPECT_EQ(linesContaining(QStringLiteral("Relationship repair scan interrupted at 3 records: ")), 1);
    EXPECT_EQ(folderOf("N2"), QStringLiteral("F1")) << "the records of the failing page are repaired first";
    EXPECT_EQ(folderOf("N3"), QString());
    clock.advance(2s);
    ASSERT_TRUE(running.waitFinished(10000));
    const RelationshipRepairReport report = running.take();

    EXPECT_EQ(report.adoptedRelations, 5);
    // Three records before the failure plus N2, N3 and N4 after it make 6, though the zone holds
    // five.
    EXPECT_EQ(report.scannedRecords, 6) << "the resumed page starts at the token after the first two records";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(folderOf(QStringLiteral("N%1").arg(i)), QStringLiteral("F1"));
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 2);
    {
        std::lock_guard lock(progressLock);
        // N2 is scanned twice but adopted once, because on the second pass its folder already
        // matches. The totals therefore go from 3 scanned and 3 adopted to 6 scanned and 5
        // adopted.
        EXPECT_EQ(progress, (QList<RelationshipRepairProgress>{{3, 3, 0}, {6, 5, 0}}));
    }
    using C = CloudSyncStatus::Case;
    EXPECT_EQ(statuses(status), (QList<C>{C::syncing, C::waitingForRetry, C::syncing, C::idle}));
}

TEST_F(RelationshipRepairTest, AFailedSecondPageSaveKeepsTheFirstPageAndFails)
{
    seedLocal({"F1"});
    seedNote("N1", "", true);
    seedNote("N2", "", true);
    seedNote("N3", "", true);
    seed([](ManagedObjectContext& c) {
        ObjectPtr s = c.insertNewObject("Strict");
        s->setValue("recordID", "S1");
        s->setValue("name", "named");
        s->setValue("synced", true);
    });
    // The stored object loses its required name behind the store's back: its next save fails.
    store.persistentStoreCoordinator()->executeBatchUpdate("Strict", Predicate::truePredicate(), {{"name", QVariant()}});
    write({note("N1", {{"folder", ref("F1")}}), note("N2", {{"folder", ref("F9")}})});
    // Written after N1 and N2, so these two records fall on the second page. S1 has a newer cloud
    // date and a parent to adopt, which forces the failing save; N3 would be queued for F8 if that
    // save went through.
    write({record("Strict", "S1", {{"parent", ref("F1")}, {"updateDate", kT0.addSecs(5)}}),
           note("N3", {{"folder", ref("F8")}})});
    cloud->setServerBatchSize(2);
    // Breaks the scan right after the first page's two records, so that page is repaired and saved
    // on its own before the retry.
    cloud->injectError(OperationKind::ZoneChanges, makeRetryableError(ErrorCode::ZoneBusy, 1.0), 1, 2);
    auto status = e().syncStatusUpdates();
    status.tryNext();

    auto running = platform::DrivenTask<RelationshipRepairReport>(e().repairRelationships(nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }, 10000));
    clock.advance(1s);
    ASSERT_TRUE(running.waitFinished(10000));
    try {
        running.take();
        FAIL() << "must throw";
    } catch (const Error& error) {
        EXPECT_FALSE(isCancellation(error));
        // The error names the required attribute, which shows that the failed save ended the
        // repair and not the injected, retryable cloud error.
        EXPECT_EQ(error.userInfoValue(QStringLiteral("NSValidationErrorKey")).toString(), QStringLiteral("name"));
    }
    EXPECT_EQ(folderOf("N1"), QStringLiteral("F1")) << "the first page stays saved";
    const QList<PendingRelation> queued = pending();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued.first().description(), QStringLiteral("Note#N2")) << "the second page's relation is not queued";
    const auto seen = statuses(status);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), CloudSyncStatus::Case::failed);
    // Unlike a cancelled run, a failed one leaves its status standing after it has ended.
    EXPECT_EQ(await(e().syncStatus()).kind(), CloudSyncStatus::Case::failed);
}

TEST_F(RelationshipRepairTest, SwitchingSyncOffDuringAPageFetchEndsTheRepairCancelled)
{
    seedLocal({"F1"});
    seedNote("N1", "", true);
    write({note("N1", {{"folder", ref("F1")}})});
    // Keeps the page request open, so the cancel and the stop arrive while the fetch is still
    // running.
    cloud->stall(OperationKind::ZoneChanges);
    auto status = e().syncStatusUpdates();
    status.tryNext();

    CancellationToken caller;
    platform::DrivenTask<RelationshipRepairReport> running(e().repairRelationships(nullptr, TaskContext(caller)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }, 10000));
    // The app's sync switch: the repair's task is cancelled, then the engine stops.
    caller.cancel();
    await(e().stop());
    ASSERT_TRUE(running.waitFinished(10000));
    try {
        running.take();
        FAIL() << "must throw";
    } catch (const Error& error) {
        EXPECT_TRUE(isCancellation(error));
    }
    EXPECT_EQ(folderOf("N1"), QString());
    EXPECT_EQ(statuses(status), (QList<CloudSyncStatus::Case>{CloudSyncStatus::Case::syncing, CloudSyncStatus::Case::idle}));
    // Cancelling and stopping both end the repair, yet it logs its cancellation a single time.
    EXPECT_EQ(liveLog(e()).filter(QStringLiteral("Relationship repair canceled")).size(), 1);
}
