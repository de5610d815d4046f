/*
 * Checks rounds in which the engine downloads what another device wrote. A second database on the
 * same cloud writes and deletes notes; fetchAllChanges then asks the database feed which zones
 * changed, reads the engine's own zone page by page and applies the pages to the store. Each of
 * the two feeds has a token in the engine's state, and much here turns on when a token is kept,
 * cleared or moved on. The tests at the end build their own engine, to count records first or to
 * sync through a folder.
 */
#include "ReceiveTestSupport.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace receivetest;
using namespace std::chrono_literals;

namespace {

// A second device writing into the same zone.
class FetchRoundTest : public NotesFixture {
protected:
    // The start makes the zone in the cloud, so the second device can write into it from the first
    // line of a test.
    void SetUp() override
    {
        NotesFixture::SetUp();
        await(e().start());
    }

    // A single record can fail inside an outcome that arrives without an exception, so each save
    // is checked.
    void write(const QList<Record>& records, const QList<RecordID>& deleting = {})
    {
        const ModifyRecordsOutcome outcome = await(other.modifyRecords(records, deleting));
        for (const auto& saved : outcome.saveResults)
            ASSERT_FALSE(saved.second.error);
    }

    // Names are numbered from `from` on: notes(3, 2) gives N3 and N4, so a later call can add
    // notes instead of changing earlier ones.
    QList<Record> notes(int from, int count)
    {
        QList<Record> out;
        for (int i = from; i < from + count; ++i)
            out << record("Note", QStringLiteral("N%1").arg(i), {{"title", QStringLiteral("t%1").arg(i)}});
        return out;
    }

    void fetch() { await(e().fetchAllChanges()); }
    CoreDataSyncState state() { return await(e().state()); }

    // Has a container of its own on the fixture's cloud. Base classes are built first, so `cloud`
    // exists when this is initialised.
    Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
};

} // namespace

TEST_F(FetchRoundTest, PagesAreAppliedAndReportedWithTheirRecordsAndDeletions)
{
    write(notes(0, 26));
    QList<RecordID> gone;
    for (int i = 20; i < 26; ++i)
        gone << RecordID(QStringLiteral("N%1").arg(i), kZone);
    write({}, gone);
    // 20 notes and 6 deletions are left, 26 changes in all; at 13 a page that makes the two zone
    // requests expected below.
    cloud->setServerBatchSize(13);
    auto reports = e().syncOperationReports();
    // Subscribed before the round, because progress is not replayed to a later subscriber.
    auto progress = e().syncProgressUpdates();
    fetch();

    EXPECT_EQ(stored("Note").size(), 20);
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, SyncOperationReport::Kind::fetch);
    EXPECT_EQ(report->recordCount, 20);
    EXPECT_EQ(report->deletedRecordCount, 6);
    EXPECT_FALSE(report->error);
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 2);
    std::optional<CoreDataSyncEngine::SyncFetchProgress> last;
    // Reads the stream until it is empty to get at the final figure.
    while (auto p = progress.tryNext())
        last = p;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->count, 20) << "deletions are not counted as fetched";
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
    EXPECT_TRUE(state().zoneChangeToken);
    EXPECT_TRUE(state().databaseChangeToken);

    // Nothing new: the database feed lists no zone, no zone page is read.
    fetch();
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 2);
}

TEST_F(FetchRoundTest, DisabledOrUploadOnlyFetchesAndReportsNothing)
{
    write(notes(0, 2));
    auto reports = e().syncOperationReports();
    // Neither a stopped nor an upload-only engine may ask even the database feed, so this number
    // has to hold through both fetches.
    const int before = cloud->requestCount(OperationKind::DatabaseChanges);
    await(e().stop());
    fetch();
    await(e().startUploadOnly());
    fetch();
    EXPECT_EQ(cloud->requestCount(OperationKind::DatabaseChanges), before);
    EXPECT_FALSE(reports.tryNext());
    EXPECT_TRUE(stored("Note").isEmpty());
}

TEST_F(FetchRoundTest, AFeedNamingOnlyAnotherZoneReadsNoZone)
{
    // Takes in what the feed already has, so that the next round hears of Elsewhere alone.
    fetch();
    const int pages = cloud->requestCount(OperationKind::ZoneChanges);
    const ZoneID elsewhere(QStringLiteral("Elsewhere"));
    await(other.modifyRecordZones({Zone{elsewhere}}, {}));
    await(other.modifyRecords({Record("Note", RecordID("X1", elsewhere))}, {}));
    fetch();
    EXPECT_EQ(linesContaining(QStringLiteral("The zone Elsewhere I'm not interested.")), 1);
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), pages);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}

TEST_F(FetchRoundTest, AFailedZoneReadKeepsTheDatabaseTokenSoTheNextRoundReadsTheZone)
{
    write(notes(0, 3));
    fetch();
    const auto tokenBefore = state().databaseChangeToken;
    write(notes(3, 2));
    cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::NetworkFailure));
    EXPECT_THROW(fetch(), Error);
    // Had the token moved on here, the next database feed would no longer list the zone, and N3
    // and N4 would be missed until something else changed there.
    EXPECT_EQ(state().databaseChangeToken, tokenBefore);
    EXPECT_EQ(await(e().syncStatus()).kind(), CloudSyncStatus::Case::failed);

    // Nothing changed in the cloud since, yet the zone is read again.
    fetch();
    EXPECT_EQ(stored("Note").size(), 5);
    EXPECT_NE(state().databaseChangeToken, tokenBefore);
}

TEST_F(FetchRoundTest, AnExpiredZoneTokenIsClearedAndTheZoneReadAgainAtOnce)
{
    write(notes(0, 3));
    fetch();
    write(notes(3, 1));
    cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::ChangeTokenExpired));
    const int before = cloud->requestCount(OperationKind::ZoneChanges);
    fetch();
    // One request that is told its token has expired and one that starts over, both inside the
    // same round.
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), before + 2);
    EXPECT_EQ(linesContaining(QStringLiteral("Change token expired, resetting token and trying again")), 1);
    EXPECT_EQ(stored("Note").size(), 4);
    EXPECT_EQ(clock.pendingTimers(), 0) << "no retry wait";
}

TEST_F(FetchRoundTest, ExpiredTokensOfBothFeedsAreReadAgainFromTheStart)
{
    write(notes(0, 3));
    fetch();
    write(notes(3, 2));
    // The next round gets all five notes again. The three already stored must be matched by their
    // records and not added a second time.
    cloud->expireChangeTokens();
    fetch();
    EXPECT_EQ(stored("Note").size(), 5);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}

TEST_F(FetchRoundTest, APurgedZoneIsHandledAndThenReadWhole)
{
    write(notes(0, 2));
    fetch();
    const int pages = cloud->requestCount(OperationKind::ZoneChanges);
    cloud->purgeZone(kZone);
    // Opened after the first round, so the first value read below belongs to the round that meets
    // the purge.
    auto progress = e().syncProgressUpdates();
    fetch();
    EXPECT_EQ(linesContaining(QStringLiteral("The sync zone was removed (purged)")), 1);
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), pages + 1) << "the new zone is read whole";
    // The new zone holds nothing, hence a count of 0 and no total.
    EXPECT_EQ(progress.tryNext(), CoreDataSyncEngine::SyncFetchProgress::fetching(0, std::nullopt));
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}

TEST_F(FetchRoundTest, AnEncryptedDataResetEndsTheRoundWithTheDecisionError)
{
    write(notes(0, 1));
    fetch();
    const int pages = cloud->requestCount(OperationKind::ZoneChanges);
    cloud->resetEncryptedData();
    try {
        fetch();
        FAIL() << "the round must fail";
    } catch (const Error& e) {
        // Inside this handler `e` is the caught error and hides the fixture's e().
        EXPECT_TRUE(CloudSyncAccountError::from(e));
    }
    // The round ends before a zone page is asked for.
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), pages);
}

TEST_F(FetchRoundTest, FaultsOnTheReceivingSideStillEndWithAllDataOnce)
{
    write(notes(0, 4));
    // The two faults hit different steps, first the database feed and then the zone read. Both
    // rounds end in an error, and the notes they did not bring must come with a later one.
    cloud->injectError(OperationKind::DatabaseChanges, makeError(ErrorCode::NetworkFailure));
    EXPECT_THROW(fetch(), Error);
    cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::ZoneNotFound));
    EXPECT_THROW(fetch(), Error);
    write(notes(4, 2));
    cloud->expireChangeTokens();
    fetch();
    fetch();
    // 4 + 2 notes, each once, although the tokens expired and a further round ran after everything
    // was in.
    EXPECT_EQ(stored("Note").size(), 6);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}

TEST_F(NotesFixture, CountingFirstGivesTheTotalOnlyForAFirstDownload)
{
    CoreDataSyncConfiguration c = configuration();
    c.countsRecordsBeforeInitialSync = true;
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    // Assigned before the first call of e(), which would otherwise make an engine with the plain
    // configuration, one that does not count.
    engine = CoreDataSyncEngine::create(c, cloud->makeContainer(QStringLiteral("iCloud.test")), options);
    await(e().start());
    const Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    await(other.modifyRecords({record("Note", "N1"), record("Note", "N2")}, {}));

    auto progress = e().syncProgressUpdates();
    await(e().fetchAllChanges());
    QList<CoreDataSyncEngine::SyncFetchProgress> seen;
    while (auto p = progress.tryNext())
        seen << *p;
    ASSERT_FALSE(seen.isEmpty());
    // Counting is reported first, from 0; its result, 2, is then the total in the closing
    // fetching(2, 2).
    EXPECT_EQ(seen.first(), CoreDataSyncEngine::SyncFetchProgress::countingCloudRecords(0));
    EXPECT_EQ(seen.last(), CoreDataSyncEngine::SyncFetchProgress::fetching(2, 2));
    EXPECT_EQ(linesContaining(QStringLiteral("Initial sync: expecting 2 records")), 1);

    await(other.modifyRecords({record("Note", "N3")}, {}));
    await(e().fetchAllChanges());
    while (auto p = progress.tryNext())
        EXPECT_NE(p->kind, CoreDataSyncEngine::SyncFetchProgress::Case::countingCloudRecords)
            << "a stored zone token skips the count";
    EXPECT_EQ(stored("Note").size(), 3);
}

TEST_F(NotesFixture, AStalledCountDownloadsWithoutATotal)
{
    CoreDataSyncConfiguration c = configuration();
    c.countsRecordsBeforeInitialSync = true;
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    engine = CoreDataSyncEngine::create(c, cloud->makeContainer(QStringLiteral("iCloud.test")), options);
    await(e().start());
    const Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    await(other.modifyRecords({record("Note", "N1")}, {}));

    // The count reads the zone with the same operation as the download and comes first, so the
    // stall catches the count. The download after it gets through.
    cloud->stall(OperationKind::ZoneChanges);
    platform::DrivenTask<void> round(e().fetchAllChanges());
    // The stalled request is the count and the timer its time limit. Both must exist before the
    // clock moves, or the 60s would pass without ending the count.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1 && clock.pendingTimers() == 1; }));
    clock.advance(60s);
    ASSERT_TRUE(round.waitFinished(10000));
    round.take();
    EXPECT_TRUE(liveLog(e()).contains(
        QStringLiteral("The sync location didn't respond while counting records, downloading without a total\u2026")));
    EXPECT_TRUE(storedObject("Note", "N1"));
}

TEST_F(NotesFixture, AnUndecodableZoneTokenCountsAndReadsTheZoneFromTheStart)
{
    CoreDataSyncConfiguration c = configuration();
    c.countsRecordsBeforeInitialSync = true;
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    engine = CoreDataSyncEngine::create(c, cloud->makeContainer(QStringLiteral("iCloud.test")), options);
    await(e().start());
    const Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    await(other.modifyRecords({record("Note", "N1"), record("Note", "N2")}, {}));
    await(e().fetchAllChanges());

    // The same state with a zone token that cannot be read, seen by the next launch.
    CoreDataSyncState damaged = await(e().state());
    // Bytes are present but do not decode; the engine must treat this like a missing token, so it
    // counts again and reads from the start.
    damaged.zoneChangeToken = QByteArray("not a token");
    const CloudSyncScope scope = e().configuredScope();
    // Shut down before the damaged state is written, so that the old engine is no longer at work
    // on the same key.
    engine->shutdown();
    CloudSyncStateStore<CoreDataSyncState>(CloudSyncStateStorage::userDefaults(defaults, c.stateKey())).save(damaged, scope);
    engine = CoreDataSyncEngine::create(c, cloud->makeContainer(QStringLiteral("iCloud.test")), options);
    await(e().start());
    // The first fetch logged the same line; without clearing, the check below would find 2 instead
    // of 1.
    logging::clearRecentLines();
    await(e().fetchAllChanges());
    EXPECT_EQ(linesContaining(QStringLiteral("Initial sync: expecting 2 records")), 1);
    EXPECT_EQ(stored("Note").size(), 2) << "read again from the start, none doubled";
}

TEST_F(NotesFixture, APageWithOneFailedRecordSavesTheOthersAndItsToken)
{
    QTemporaryDir folder;
    // With watching off, a round here comes from the test's own fetchAllChanges and not from a
    // change in the folder.
    const FolderCloud::Options folderOptions{.watchForChanges = false};
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    engine = CoreDataSyncEngine::create(
        configuration(), Container(QStringLiteral("iCloud.test"), FolderCloud::makeBackend(folder.path(), folderOptions)),
        options);
    await(e().start());
    // A second backend on the same folder plays the other device.
    const Database other =
        Container(QStringLiteral("iCloud.test"), FolderCloud::makeBackend(folder.path(), folderOptions)).privateCloudDatabase();
    await(other.modifyRecords({record("Note", "N1"), record("Note", "N2"), record("Note", "N3")}, {}));
    // Puts one unreadable record between two good ones, so a page that stopped at the first error
    // would lose N3.
    damageFolderRecord(folder.path(), "N2");

    await(e().fetchAllChanges());
    EXPECT_TRUE(storedObject("Note", "N1"));
    EXPECT_FALSE(storedObject("Note", "N2"));
    EXPECT_TRUE(storedObject("Note", "N3"));
    EXPECT_EQ(linesContaining(QStringLiteral("Record N2 changed with error: ")), 1);
    // One bad record does not fail the round: it is logged by name, the page's token is kept and
    // the status ends at idle.
    EXPECT_TRUE(await(e().state()).zoneChangeToken) << "the page's token is stored";
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}
