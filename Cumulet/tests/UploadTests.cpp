/*
 * Exercises the upload path of the sync engine against the test cloud: collecting pending objects,
 * sending them in batches, and handling refusals, conflicts, waits and cancellation. Most tests
 * start the engine, insert or edit items, inject a fault, run one round, and then check the store,
 * the zone, the log, the status and the report. Faults have to be injected before the round they
 * are meant for. Retry waits run on a manual clock, so a test that causes one must advance the
 * clock itself or go through reported(), which does so.
 */
#include "RecordTestValues.h"
#include "UploadTestSupport.h"

#include "Cumulet/BatchSplitting.h"
#include "Cumulet/SyncCoordinator.h"

#include "StratovaCore/CloudKitHelpers.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;
using platform::cloud::Record;
using platform::cloud::RecordID;
using synctest::await;
using synctest::kZone;
using synctest::settle;
using synctest::started;
using Kind = SyncOperationReport::Kind;
namespace Code = platform::cloud::ErrorCode;

namespace {

constexpr auto kPolicy = cloud::SavePolicy::IfServerRecordUnchanged;

class UploadTest : public synctest::UploadFixture {
protected:
    // Blocks until the round ends and rethrows its error. A round that waits on the manual clock
    // would not return from here, so those tests use started() and advance the clock.
    void sync() { await(engine->syncUnsyncedObjects(kPolicy)); }

    // The pending items' record names in the order the upload collects them.
    QStringList collectionOrder()
    {
        // Uses a fetch of pending items without a sort order, so the result may differ from the
        // order of insertion. Call it before the round, while the items are still pending.
        auto context = items.newBackgroundContext();
        return context->performAndWait([&] {
            FetchRequest request(QStringLiteral("PasteItem"));
            request.predicate = Predicate::parse(QStringLiteral("synced == NO"));
            QStringList names;
            for (const ObjectID& id : context->fetchObjectIDs(request))
                names << context->existingObject(id)->value(QStringLiteral("recordID")).toString();
            return names;
        });
    }

    // Builds a record straight for the cloud, with no object in the store behind it. It has no
    // system fields yet, so it goes up as a new record.
    static Record plain(const QString& name, int n = 0)
    {
        Record r(QStringLiteral("PasteStats"), RecordID(name, kZone));
        r.setValue(QStringLiteral("totalCopyCount"), qint64(n));
        return r;
    }
    // Names run from prefix + "0" and the number is also the stored count: plains("d", 3) gives
    // d0, d1 and d2 with counts 0, 1 and 2.
    static QList<Record> plains(const QString& prefix, int n)
    {
        QList<Record> out;
        for (int i = 0; i < n; ++i)
            out << plain(prefix + QString::number(i), i);
        return out;
    }

    // Runs `body(engine, context)` as one reported upload on the engine; its report.
    template<typename F>
    SyncOperationReport reported(F body, std::optional<Error>* thrown = nullptr)
    {
        // Subscribed before the run starts, so that tryNext() below finds the report of this run.
        auto reports = engine->syncOperationReports();
        CoreDataSyncEngine* self = engine.get();
        auto run = started(engine->onEngine([self, body]() -> QCoro::Task<void> {
            auto reporting = self->runReported(Kind::upload, TaskContext(), [self, body](TaskContext c) -> QCoro::Task<void> {
                auto running = body(*self, c);
                co_await running;
            });
            co_await reporting;
        }));
        // Waits on the manual clock are released by the caller's advance().
        while (!run.waitFinished(20)) {
            // Each 20 ms without an end moves the clock on by one second if something waits on it,
            // so a 5 s retry delay passes after about five turns and not in real time.
            if (clock.pendingTimers() > 0)
                clock.advance(1s);
        }
        try {
            run.take();
        } catch (const Error& e) {
            // An error is handed to a caller that passed `thrown`; for the others it is a test
            // failure. Either way the report is still read and returned.
            if (thrown)
                *thrown = e;
            else
                ADD_FAILURE() << e.localizedDescription().toStdString();
        }
        auto report = reports.tryNext();
        EXPECT_TRUE(report);
        // With no report the expectation above has failed already, and an empty one keeps the
        // caller's own checks from reading a missing value.
        return report.value_or(SyncOperationReport{});
    }

    // Sorted, so that checks don't depend on the order in which batches were saved.
    static QStringList namesOf(const QList<Record>& records)
    {
        QStringList out;
        for (const Record& r : records)
            out << r.recordID().recordName;
        out.sort();
        return out;
    }
};

} // namespace

// ---- collection -------------------------------------------------------------

TEST_F(UploadTest, EveryPendingObjectGoesUpInBatchesOfHundredAndIsMarkedSynced)
{
    await(engine->start());
    insertItems(250);
    auto reports = engine->syncOperationReports();
    // Taken after start(), so requests sent while starting don't count.
    const int before = modifyRequests();
    sync();

    EXPECT_EQ(modifyRequests() - before, 3) << "100, 100 and 50";
    EXPECT_EQ(cloudRecords().size(), 250);
    EXPECT_EQ(countOf("PasteItem", "synced == NO"), 0);
    // Takes the one report of this round out of the stream, which is why the second tryNext()
    // further down proves that the empty round reported nothing.
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, Kind::upload);
    EXPECT_EQ(report->recordCount, 250);
    EXPECT_EQ(report->savedRecordCount, 250);
    EXPECT_FALSE(report->error);
    EXPECT_TRUE(liveLog().contains(QStringLiteral("Uploading 250 pending records\u2026")));
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());

    // Nothing left: one line, idle, no report, no request.
    sync();
    EXPECT_TRUE(liveLog().contains(QStringLiteral("Nothing pending to upload")));
    EXPECT_FALSE(reports.tryNext());
    EXPECT_EQ(modifyRequests() - before, 3);
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());
}

// Of 150 pending items the first batch holds 100 and the second 50. The 30 accepted ones are
// marked synced even though the round throws; the other 70 of that batch and the 50 behind them
// stay pending.
TEST_F(UploadTest, APartlySavedBatchMarksWhatWasSavedAndStopsTheRound)
{
    await(engine->start());
    insertItems(150);
    // The faults must hit records 30 to 99 of the first batch, so the names come from the fetch
    // order and not from insertItems().
    const QStringList order = collectionOrder();
    // The server takes 30 of the first 100 and refuses the rest, also alone.
    for (int i = 30; i < 100; ++i)
        cloud->injectRecordError(RecordID(order[i], kZone), cloud::makeError(Code::PermissionFailure), 2);
    auto reports = engine->syncOperationReports();
    try {
        sync();
        ADD_FAILURE() << "the round fails";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Code::PermissionFailure);
    }
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->savedRecordCount, 30);
    EXPECT_TRUE(report->isPartialSuccess());
    EXPECT_EQ(report->batchSplitCount, 1);
    // Checked one by one, so that a wrong record marked as synced shows up even when the total is
    // right.
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(itemValue(order[i], "synced").toBool(), i < 30) << i;
    EXPECT_EQ(cloudRecords().size(), 30) << "later batches are not tried";
    EXPECT_EQ(await(engine->syncStatus()).kind(), CloudSyncStatus::Case::failed);
}

// The second edit lands between sending and saving. The round must not mark the object as synced
// then, or the edit to "text" would never go up.
TEST_F(UploadTest, AnObjectEditedInFlightStaysPendingAndNextSendsOnlyItsDirtyKeys)
{
    await(engine->start());
    const QString name = insertItems(1).first();
    sync();
    editItem(name, [](ManagedObject& o) { o.setValue("title", "second"); });

    // Holds the request until the manual clock has moved one second, which leaves room for an edit
    // while the record is on its way.
    cloud->stall(cloud::OperationKind::ModifyRecords, 1s);
    auto run = started(engine->syncUnsyncedObjects(kPolicy));
    // Until the request has reached the cloud, an edit could still slip into the record being sent
    // and the test would prove nothing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    editItem(name, [](ManagedObject& o) {
        o.setValue("text", "third");
        // Sets the date one second past the one being sent, so the two versions differ in date
        // however quickly the edits follow each other.
        o.setValue("updateDate", o.value("updateDate").toDateTime().addSecs(1));
    });
    clock.advance(1s);
    ASSERT_TRUE(run.waitFinished(10000));
    run.take();

    EXPECT_FALSE(itemValue(name, "synced").toBool());
    Record inCloud = cloudRecords().value(name);
    // The cloud has the title as it was when the record was sent; "text" follows in the next
    // round.
    EXPECT_EQ(inCloud.value("title"), cloud::FieldValue(QStringLiteral("second")));
    const auto stored = CKRecord::decoded(itemValue(name, "recordData").toByteArray());
    ASSERT_TRUE(stored);
    // The new change tag is kept although the object stays pending. With the old tag the next save
    // would meet a conflict, and the conflict count checked at the end would not be 0.
    EXPECT_EQ(stored->recordChangeTag(), inCloud.recordChangeTag()) << "holds the server's new system fields";

    // A value changed without stamping is not a dirty key: it stays home.
    editItem(name, [](ManagedObject& o) { o.setValue("copyCount", 42); }, false);
    auto reports = engine->syncOperationReports();
    sync();
    inCloud = cloudRecords().value(name);
    EXPECT_EQ(inCloud.value("text"), cloud::FieldValue(QStringLiteral("third")));
    // The local value is 42 by now; the cloud still has the 1 it got with the first upload.
    EXPECT_EQ(inCloud.value("copyCount"), cloud::FieldValue(qint64(1)));
    EXPECT_TRUE(itemValue(name, "synced").toBool());
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->conflictRetryCount, 0) << "the server accepted it as it was";
}

// Three engines run in turn over the same store and cloud. In each case the gate must send
// nothing, leave both items pending and not change the status that was there before.
TEST_F(UploadTest, GatesLeaveTheStatusAlone)
{
    await(engine->start());
    insertItems(2);
    // The engine was started as the first user, so from here on the signed-in account differs from
    // the one it synced with.
    cloud->signIn(QStringLiteral("_otherUser"));
    const int before = modifyRequests();

    // Upload-only, another user signed in: nothing, silently.
    engine = makeEngine(itemConfiguration());
    await(engine->startUploadOnly());
    sync();
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());

    // Full mode finds the change and waits for a decision.
    engine = makeEngine(itemConfiguration());
    EXPECT_THROW(await(engine->start()), Error);
    // Kept for comparison: the refused round must leave exactly this status and not replace it
    // with a failure.
    const CloudSyncStatus waiting = await(engine->syncStatus());
    try {
        sync();
        ADD_FAILURE() << "a decision is required";
    } catch (const Error& e) {
        const auto account = CloudSyncAccountError::from(e);
        ASSERT_TRUE(account);
        EXPECT_EQ(account->decisionRequired, PendingAccountChange::switched("_testUser", "_otherUser"));
    }
    EXPECT_EQ(await(engine->syncStatus()), waiting);

    // Upload-only with that decision pending, even back on the first user.
    cloud->signIn(QStringLiteral("_testUser"));
    // A new engine still knows of the open decision, so signing back in as the first user does not
    // lift the gate by itself.
    engine = makeEngine(itemConfiguration());
    await(engine->startUploadOnly());
    sync();
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());

    EXPECT_EQ(modifyRequests(), before);
    EXPECT_EQ(countOf("PasteItem", "synced == NO"), 2);
    // Read from the shared log buffer, because each engine that wrote one of these lines may have
    // been replaced since. The first line comes from the upload with the other user signed in, the
    // second from the one with the decision open.
    EXPECT_EQ(logLinesContaining("Upload skipped: the sync location's account isn't the one used for syncing"), 1);
    EXPECT_EQ(logLinesContaining("Upload skipped: waiting for the user's decision about a sync location change"), 1);
}

// ---- retry ladder -------------------------------------------------------------

TEST_F(UploadTest, OversizedRecordsTravelAloneAndFirst)
{
    await(engine->start());
    QList<Record> records = plains("r", 401);
    Record big0 = plain("big0"), big1 = plain("big1");
    big0.setValue("blob", QByteArray(950000, 'x'));
    big1.setValue("blob", QByteArray(950000, 'y'));
    // Neither big record is put first: big0 goes to index 100 and big1 to index 300. If they lead
    // the zone's feed later on, the upload has moved them there.
    records.insert(100, big0);
    records.insert(300, big1);
    const int before = modifyRequests();

    const auto saved = on([records](CoreDataSyncEngine& e) { return e.uploadRecords(records, kPolicy, nullptr, TaskContext()); });

    EXPECT_EQ(saved.size(), 403);
    // Of 403 records two go alone, and the remaining 401 fill one request of 400 and one of 1,
    // which makes four.
    EXPECT_EQ(modifyRequests() - before, 4) << "each oversized alone, then 400 and 1";
    const auto page = await(device.recordZoneChanges(kZone, std::nullopt));
    ASSERT_GE(page.modificationResults.size(), 2);
    // The feed lists records in the order they were saved, so it shows which requests came first.
    EXPECT_EQ(page.modificationResults[0].first.recordName, QStringLiteral("big0"));
    EXPECT_EQ(page.modificationResults[1].first.recordName, QStringLiteral("big1"));
    EXPECT_EQ(liveLog().count(QStringLiteral("Uploading 2 oversized records separately\u2026")), 1);
    EXPECT_EQ(logLinesContaining("exceeds the sync location's limit; uploading alone"), 2);
}

// A record the cloud refuses for its own size never holds back the others:
// it is left out, every other batch goes up, the failure names it without
// stopping automatic rounds, it is not sent again while unchanged, and once
// it changes so that it fits it goes up and the failure clears.
TEST_F(UploadTest, ARecordTooLargeIsLeftOutAndTheRestGoesUp)
{
    await(engine->start());
    insertItems(250);
    const QStringList order = collectionOrder();
    // Position 42 lies inside the first batch of 100, so the refusal hits a batch with 99 good
    // records and two more batches behind it.
    const QString tooLarge = order[42];
    // The high count keeps the refusal in force for every resend in this test, until clearFaults()
    // lifts it.
    cloud->injectRecordError(RecordID(tooLarge, kZone), cloud::makeError(Code::LimitExceeded), 1000);

    // The round ends without throwing; the record left out is reported through the status instead.
    EXPECT_NO_THROW(sync());
    EXPECT_EQ(cloudRecords().size(), 249) << "every other batch went up";
    EXPECT_EQ(countOf("PasteItem", "synced == NO"), 1);
    const CloudSyncStatus status = await(engine->syncStatus());
    ASSERT_EQ(status.kind(), CloudSyncStatus::Case::failed);
    EXPECT_TRUE(CKError::isRecordsLeftOut(status.failure()->error()));
    // The failure names exactly the record to blame, and none of the others that shared its batch.
    EXPECT_EQ(CKError::causalPartialRecordIDs(status.failure()->error()), QList<RecordID>{RecordID(tooLarge, kZone)});
    EXPECT_TRUE(CKError::contains(status.failure()->error(), Code::LimitExceeded));
    EXPECT_TRUE(SyncCoordinator::canRunAutomaticSync(status));
    EXPECT_EQ(logLinesContaining("is too large to sync; left out"), 1);

    // Unchanged: not sent again, and the failure stays as it was.
    const int before = modifyRequests();
    sync();
    // One object is still pending here, so the lack of a request shows that it was held back and
    // not that there was nothing to do.
    EXPECT_EQ(modifyRequests(), before);
    EXPECT_EQ(await(engine->syncStatus()), status);

    // Changed, and the cloud takes it now.
    cloud->clearFaults();
    // The edit is needed as well as clearFaults(): an unchanged record left out earlier is not
    // sent again, even if the cloud would take it by now.
    editItem(tooLarge, [](ManagedObject& item) { item.setValue(QStringLiteral("title"), QStringLiteral("shorter")); });
    sync();
    EXPECT_EQ(cloudRecords().size(), 250);
    EXPECT_EQ(countOf("PasteItem", "synced == NO"), 0);
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());
}

TEST_F(UploadTest, ACloudCopyNewerThanTheLocalOneWinsAndTheObjectStaysPending)
{
    await(engine->start());
    const QString name = insertItems(1).first();
    sync();
    Record cloudCopy = cloudRecords().value(name);
    cloudCopy.setValue("title", QStringLiteral("cloud"));
    // One hour ahead, so the date stamped on the local edit below is certain to be older.
    cloudCopy.setValue("updateDate", QDateTime::currentDateTimeUtc().addSecs(3600));
    // Saving from the device gives the record a new change tag. The engine still holds the former
    // one, so its next save meets a conflict.
    saveFromDevice({cloudCopy});
    editItem(name, [](ManagedObject& o) { o.setValue("title", "local"); });

    auto reports = engine->syncOperationReports();
    sync();
    EXPECT_TRUE(liveLog().contains(QStringLiteral("Skipped uploading 1 record \u2014 its copy in the sync location is newer")));
    // Still pending, so the local title is neither sent over the newer copy nor passed off as
    // uploaded.
    EXPECT_FALSE(itemValue(name, "synced").toBool());
    EXPECT_EQ(cloudRecords().value(name).value("title"), cloud::FieldValue(QStringLiteral("cloud")));
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->conflictRetryCount, 1);
    // The conflict is looked at once and then dropped, so both counts are 1 and the round ends
    // without an error.
    EXPECT_EQ(report->droppedConflictCount, 1);
}

TEST_F(UploadTest, ATieSavesTheLocalChangesOnTheCloudCopy)
{
    await(engine->start());
    const QString name = insertItems(1).first();
    sync();
    const QDateTime date = QDateTime::currentDateTimeUtc().addSecs(60);
    Record cloudCopy = cloudRecords().value(name);
    cloudCopy.setValue("title", QStringLiteral("cloud"));
    cloudCopy.setValue("text", QStringLiteral("cloud text"));
    cloudCopy.setValue("updateDate", date);
    saveFromDevice({cloudCopy});
    // The date is set by hand to equal the cloud's. With the date of the stamp, the cloud copy
    // would be a minute newer and would win as in the test before.
    editItem(name, [date](ManagedObject& o) {
        o.setValue("title", "local");
        o.setValue("updateDate", date);
    });

    sync();
    const Record after = cloudRecords().value(name);
    EXPECT_EQ(after.value("title"), cloud::FieldValue(QStringLiteral("local")));
    // "title" is the key changed on both sides and takes the local value; "text" was not edited
    // locally, so it must survive the merge.
    EXPECT_EQ(after.value("text"), cloud::FieldValue(QStringLiteral("cloud text"))) << "only the cloud changed it";
    EXPECT_TRUE(itemValue(name, "synced").toBool());
}

TEST_F(UploadTest, ConflictsLeftAfterThreeRoundsAreWaitedOutAndSplit)
{
    await(engine->start());
    // Saved first, so that the local copies carry real change tags and "b" can go up without a
    // conflict.
    const QList<Record> inCloud = saveFromDevice({plain("a"), plain("b")});
    QList<Record> local = inCloud;
    for (Record& r : local) {
        r.setValue("totalCopyCount", qint64(7));
        r.setValue("updateDate", QDateTime::currentDateTimeUtc());
    }
    // "a" keeps conflicting with a stale copy, asking for a 5 s wait.
    Record stale(QStringLiteral("PasteStats"), inCloud[0].recordID());
    // The copy handed back with each conflict has an outdated tag too, so merging onto it does not
    // settle the matter.
    stale.setSystemFields(QStringLiteral("stale"), {}, {});
    Error conflict = cloud::makeRetryableError(Code::ServerRecordChanged, 5);
    conflict.setUserInfoValue(cloud::ServerRecordKey, QVariant::fromValue(stale));
    // Five conflicts are enough to use up the three rounds in the shared batch and to meet "a"
    // again in its own group; after the fifth the save goes through.
    cloud->injectRecordError(inCloud[0].recordID(), conflict, 5);

    // Shared, because the body is copied on its way to the engine and the result has to reach this
    // function.
    auto saved = std::make_shared<QList<Record>>();
    const auto report = reported([local, saved](CoreDataSyncEngine& e, TaskContext c) -> QCoro::Task<void> {
        auto uploading = e.uploadRecords(local, kPolicy, nullptr, c);
        *saved = co_await uploading;
    });

    EXPECT_EQ(namesOf(*saved), (QStringList{"a", "b"}));
    EXPECT_EQ(report.conflictRetryCount, 4) << "three rounds, then one more in the group of its own";
    EXPECT_EQ(report.retryDelays, (QList<double>{5, 5})) << "a fourth conflict is waited out";
    EXPECT_EQ(report.batchSplitCount, 1);
    EXPECT_EQ(cloudRecords().value("a").value("totalCopyCount"), cloud::FieldValue(qint64(7)));
}

TEST_F(UploadTest, AnUnknownRecordIsRecreatedOnceAndSaved)
{
    await(engine->start());
    const QString name = insertItems(1).first();
    sync();
    // Deletes the record behind the engine's back. The object still holds the system fields of a
    // saved record, so its next upload refers to one that is gone.
    await(device.modifyRecords({}, {RecordID(name, kZone)}));
    editItem(name, [](ManagedObject& o) { o.setValue("title", "after"); });

    sync();
    EXPECT_TRUE(liveLog().contains(QStringLiteral("Re-creating 1 record missing from the sync location\u2026")));
    const Record again = cloudRecords().value(name);
    EXPECT_EQ(again.value("title"), cloud::FieldValue(QStringLiteral("after")));
    // "copyCount" was not edited. A save of the dirty keys alone would leave it out, so its
    // presence shows that the record was built again in full.
    EXPECT_EQ(again.value("copyCount"), cloud::FieldValue(qint64(1))) << "the whole record";
    EXPECT_TRUE(itemValue(name, "synced").toBool());

    // A recreation that gives nothing empties the batch without an error.
    Record ghost = plain("ghost");
    // A change tag makes the record look as if it had been saved before, though the zone has none
    // by that name.
    ghost.setSystemFields(QStringLiteral("gone"), {}, {});
    auto offered = std::make_shared<int>(0);
    const auto none = on([ghost, offered](CoreDataSyncEngine& e) {
        return e.modifyRecords({ghost}, kPolicy,
                               [offered](QList<RecordID> ids) -> QCoro::Task<QList<Record>> {
                                   *offered += ids.size();
                                   co_return QList<Record>();
                               },
                               TaskContext());
    });
    EXPECT_TRUE(none.isEmpty());
    // One ID in total: the callback was asked for "ghost" once and not again after it returned
    // nothing.
    EXPECT_EQ(*offered, 1);
}

TEST_F(UploadTest, SplitsAndBatchFailuresFollowTheLadder)
{
    await(engine->start());

    // Too many for one request: halves.
    cloud->injectError(cloud::OperationKind::ModifyRecords, cloud::makeError(Code::LimitExceeded));
    int before = modifyRequests();
    const auto halves = reported([](CoreDataSyncEngine& e, TaskContext c) -> QCoro::Task<void> {
        auto uploading = e.uploadRecords(plains("ten", 10), kPolicy, nullptr, c);
        co_await uploading;
    });
    EXPECT_EQ(modifyRequests() - before, 3) << "10, then 5 and 5";
    EXPECT_EQ(halves.batchSplitCount, 1);
    EXPECT_TRUE(liveLog().contains(QStringLiteral("The sync location rejected a 10-record batch; retrying in smaller groups\u2026")));

    // The first of two batches fails: the second still goes.
    cloud->injectRecordError(RecordID("lonely", kZone), cloud::makeError(Code::PermissionFailure));
    std::optional<Error> thrown;
    reported([](CoreDataSyncEngine& e, TaskContext c) -> QCoro::Task<void> {
        auto uploading = e.uploadBatches({{plain("lonely")}, {plain("x"), plain("y")}}, kPolicy, nullptr, c);
        co_await uploading;
    }, &thrown);
    ASSERT_TRUE(thrown);
    auto partial = CloudKitPartialModifyError::from(*thrown);
    ASSERT_TRUE(partial);
    // The error carries the records that did go up, so a caller can still mark those as synced.
    // "x" and "y" come from the batch after the failed one.
    EXPECT_EQ(namesOf(partial->savedRecords), (QStringList{"x", "y"}));
    EXPECT_EQ(partial->underlying.code(), Code::PermissionFailure);

    // A cancellation in the first of three sends no more.
    cloud->injectError(cloud::OperationKind::ModifyRecords, cloud::makeError(Code::OperationCancelled));
    before = modifyRequests();
    // reported() sets `thrown` when there is an error and leaves it alone otherwise, so an old
    // value would hide a run that did not throw.
    thrown.reset();
    reported([](CoreDataSyncEngine& e, TaskContext c) -> QCoro::Task<void> {
        auto uploading = e.uploadBatches({{plain("c1")}, {plain("c2")}, {plain("c3")}}, kPolicy, nullptr, c);
        co_await uploading;
    }, &thrown);
    EXPECT_EQ(modifyRequests() - before, 1);
    ASSERT_TRUE(thrown);
    // The cancellation may come wrapped together with saved records, so it is unpacked before the
    // check.
    EXPECT_TRUE(BatchSplitting::isCancellation(CloudKitPartialModifyError::unpack(*thrown).second));
    EXPECT_FALSE(cloudRecords().contains("c2"));
}

TEST_F(UploadTest, DeletionsGoInChunksOf400AndStopAtAFailedChunk)
{
    await(engine->start());
    QList<RecordID> ids;
    for (const Record& r : saveFromDevice(plains("d", 1000)))
        ids << r.recordID();
    // Counted from here, after the device's own saves, so that those requests don't mix with the
    // deletions.
    int before = modifyRequests();
    await(engine->deleteCloudRecords(ids));
    EXPECT_EQ(modifyRequests() - before, 3) << "400, 400 and 200";
    EXPECT_TRUE(cloudRecords().isEmpty());

    ids.clear();
    for (const Record& r : saveFromDevice(plains("e", 1000)))
        ids << r.recordID();
    // Index 400 is the first ID of the second chunk, so the first chunk of 400 is complete before
    // the failure.
    cloud->injectRecordError(ids[400], cloud::makeError(Code::QuotaExceeded));
    before = modifyRequests();
    try {
        await(engine->deleteCloudRecords(ids));
        ADD_FAILURE() << "the second chunk fails";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Code::QuotaExceeded);
    }
    EXPECT_EQ(modifyRequests() - before, 2) << "the third chunk is not sent";
    const auto left = cloudRecords();
    // 1000 less the first 400. One refused deletion keeps its whole chunk in place, so "e400" and
    // the 399 after it remain, as do the 200 that were not sent.
    EXPECT_EQ(left.size(), 600);
    EXPECT_FALSE(left.contains("e0"));
    EXPECT_TRUE(left.contains("e400"));
    EXPECT_TRUE(left.contains("e999"));
    EXPECT_EQ(logLinesContaining("Delete records error"), 1);

    // Sent twice, a deletion never fails.
    before = modifyRequests();
    // These ten went with the first chunk, so the cloud no longer has them; deleting them again
    // must not throw.
    await(engine->deleteCloudRecords(ids.mid(0, 10)));
    EXPECT_EQ(modifyRequests() - before, 1);
}

TEST_F(UploadTest, DeletingAnItemTakesItsContentAlongInTheFeed)
{
    await(engine->start());
    const QString name = insertItems(1, true).first();
    sync();
    // One record for the item and one for its content.
    ASSERT_EQ(cloudRecords().size(), 2);
    // Taken before the deletion, so the page read from it holds what happened afterwards and not
    // the two saves.
    const auto token = await(device.recordZoneChanges(kZone, std::nullopt)).changeToken;

    // Names the item alone. The content has to follow through its reference, and the feed has to
    // report both so that other devices remove both.
    await(engine->deleteCloudRecords({RecordID(name, kZone)}));

    EXPECT_TRUE(cloudRecords().isEmpty());
    const auto page = await(device.recordZoneChanges(kZone, token));
    QSet<QString> deletedTypes;
    for (const auto& deletion : page.deletions)
        deletedTypes << deletion.recordType;
    EXPECT_EQ(deletedTypes, (QSet<QString>{"PasteItem", "PasteItemData"}));
}

// ---- waits and staging ----------------------------------------------------------

TEST_F(UploadTest, ARetryAfterIsWaitedOutOnTheClockThenResent)
{
    await(engine->start());
    const QString name = insertItems(1, true).first();
    cloud->injectError(cloud::OperationKind::ModifyRecords, cloud::makeRetryableError(Code::ZoneBusy, 30));
    auto reports = engine->syncOperationReports();
    const int before = modifyRequests();
    auto run = started(engine->syncUnsyncedObjects(kPolicy));
    // A pending timer shows that the round has reached its wait. Checking the status or advancing
    // the clock earlier could miss it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::waitingForRetry());
    EXPECT_TRUE(liveLog().contains(QStringLiteral("Sync location busy, retrying in 30s\u2026")));
    EXPECT_EQ(modifyRequests() - before, 1);

    // Exactly the delay asked for: the resend is due at 30 s and needs no more than that.
    clock.advance(30s);
    ASSERT_TRUE(run.waitFinished(10000));
    run.take();
    EXPECT_EQ(modifyRequests() - before, 2);
    EXPECT_TRUE(itemValue(name, "synced").toBool());
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->retryDelays, (QList<double>{30}));
    EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());
    // The asset must last through the wait, because the resend needs it, and be gone once the
    // round is over.
    EXPECT_TRUE(stagedFiles().isEmpty());
}

TEST_F(UploadTest, StopOrCancellationDuringARetryWaitSendsNothingMore)
{
    // Both passes share one fixture. Each ends with its item uploaded, so the next one starts with
    // nothing else pending.
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stop()" : "the caller's cancellation");
        await(engine->start());
        const QString name = insertItems(1, true).first();
        cloud->injectError(cloud::OperationKind::ModifyRecords, cloud::makeRetryableError(Code::ZoneBusy, 30));
        const int before = modifyRequests();
        TaskContext caller;
        auto run = started(engine->syncUnsyncedObjects(kPolicy, caller));
        ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
        // Without a staged file at this point, the check for an empty folder after the round would
        // prove nothing.
        ASSERT_FALSE(stagedFiles().isEmpty()) << "the content travels as a staged asset";

        if (byStop)
            await(engine->stop());
        else
            caller.token().cancel();
        ASSERT_TRUE(run.waitFinished(10000));
        try {
            run.take();
            ADD_FAILURE() << "the round ends with the wait";
        } catch (const Error& e) {
            EXPECT_TRUE(platform::isCancellation(e));
        }
        // Goes well past the 30 s of the wait, so a timer left behind would fire and its resend
        // would show up in the request count.
        clock.advance(60s);
        settle();
        EXPECT_EQ(modifyRequests() - before, 1);
        EXPECT_FALSE(itemValue(name, "synced").toBool());
        // Being stopped is not a failure: the status returns to idle and the object stays pending
        // for a later round.
        EXPECT_EQ(await(engine->syncStatus()), CloudSyncStatus::idle());
        EXPECT_TRUE(stagedFiles().isEmpty());
        // Sent later, it goes up.
        await(engine->start());
        sync();
        EXPECT_TRUE(itemValue(name, "synced").toBool());
    }
}

TEST_F(UploadTest, AFailedUploadLeavesNoStagedFiles)
{
    await(engine->start());
    insertItems(3, true);
    // The fault applies once, so the first round fails and the second goes through without any
    // clearing.
    cloud->injectError(cloud::OperationKind::ModifyRecords, cloud::makeError(Code::QuotaExceeded));
    EXPECT_THROW(sync(), Error);
    EXPECT_TRUE(stagedFiles().isEmpty());
    EXPECT_EQ(await(engine->syncStatus()).kind(), CloudSyncStatus::Case::failed);

    sync();
    // Three items and their three contents, so the failed round lost nothing and the assets could
    // be staged again.
    EXPECT_EQ(cloudRecords().size(), 6);
    EXPECT_TRUE(stagedFiles().isEmpty());
}

TEST_F(UploadTest, AnObjectExcludedFromSyncIsNeverSent)
{
    // Goes back to the base configuration, whose objects live in `store` and not in `items`.
    engine = makeEngine();
    await(engine->start());
    auto context = store.newBackgroundContext();
    context->performAndWait([&] {
        auto all = context->insertNewObject(QStringLiteral("Folder"));
        // This value is what sets the folder apart as excluded. The second folder has none set and
        // must be the one record that arrives.
        all->setValue(QStringLiteral("listType"), -1);
        auto mine = context->insertNewObject(QStringLiteral("Folder"));
        mine->setValue(QStringLiteral("name"), QStringLiteral("Mine"));
        context->save();
    });
    sync();
    const auto records = cloudRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().value("name"), cloud::FieldValue(QStringLiteral("Mine")));
}

// An object deleted after the round fetched the pending IDs (default lists
// merged, an item removed meanwhile) is passed over; the rest goes up.
TEST_F(UploadTest, AnObjectDeletedAfterItsIDWasFetchedIsPassedOver)
{
    await(engine->start());
    insertItems(3);
    auto context = items.newBackgroundContext();
    const QList<ObjectID> ids = context->performAndWait([&] {
        FetchRequest request(QStringLiteral("PasteItem"));
        request.predicate = Predicate::parse(QStringLiteral("synced == NO"));
        const QList<ObjectID> found = context->fetchObjectIDs(request);
        // Deleted after the fetch, so `found` still lists three IDs while the store has two
        // objects left.
        context->deleteObject(context->existingObject(found.first()));
        context->save();
        return found;
    });
    ASSERT_EQ(ids.size(), 3);
    std::optional<Error> thrown;
    const ContextPtr uploading = items.newBackgroundContext();
    const SyncOperationReport report = reported(
        [ids, uploading](CoreDataSyncEngine& self, TaskContext c) {
            // Called directly with the outdated list. A full round would fetch the pending IDs
            // itself and never meet the deleted one.
            return self.uploadUnsyncedObjects(ids, uploading, kPolicy, c);
        },
        &thrown);
    EXPECT_FALSE(thrown) << (thrown ? thrown->localizedDescription().toStdString() : std::string());
    EXPECT_EQ(cloudRecords().size(), 2);
    // Both remaining items are marked as synced, so the missing one did not cut the batch short.
    EXPECT_EQ(countOf("PasteItem", "synced == NO"), 0);
    EXPECT_FALSE(report.error);
}
