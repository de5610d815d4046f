/*
 * Checks how deleted records are found in the store's history and pushed to the cloud. The first
 * test feeds hand-made transactions to the static walk; the fixture's tests save and delete notes
 * in a store and let the coordinator scan, with a recorder that notes each push and can make it
 * fail or wait. A token file marks how far the history has been handled: it moves on after a push
 * that worked and stays put after one that failed, so the same deletions are sent again. Time is a
 * manual clock, so a test first waits for the timers it expects and then advances.
 */
#include "CoordinatorTestSupport.h"

#include <QFile>
#include <QFileInfo>

using namespace std::chrono_literals;
using namespace synctest;
using platform::HistoryChange;
using platform::HistoryChangeType;
using platform::HistoryToken;
using platform::HistoryTransaction;

namespace {

// The bytes from which the walk must read a record ID back: systemFields("a") has to come out as
// recordName "a".
QByteArray systemFields(const QString& name)
{
    return platform::cloud::Record(QStringLiteral("Note"),
                                   platform::cloud::RecordID(name, platform::cloud::ZoneID(QStringLiteral("Zone"))))
        .encodedSystemFields();
}

HistoryChange deletion(const QVariantMap& tombstone)
{
    HistoryChange c;
    c.changeType = HistoryChangeType::Delete;
    c.tombstone = tombstone;
    return c;
}

TEST(DeletionScanWalk, CollectsEachDeletedRecordOnceAndSkipsWhatCannotBeRead)
{
    // Carries readable system fields on purpose, so only its change type keeps "inserted" out of
    // the result.
    HistoryChange insert;
    insert.changeType = HistoryChangeType::Insert;
    insert.tombstone = {{"recordData", systemFields("inserted")}};
    // One readable deletion, then four that must be passed over without ending the walk: no value
    // under the key, a string where bytes are expected, bytes that do not decode, and no values at
    // all.
    HistoryTransaction first{HistoryToken("S", 1), {}, {}, {}, {
        insert,
        deletion({{"recordData", systemFields("a")}}),
        deletion({{"recordID", "no-system-fields"}}),
        deletion({{"recordData", QString("not data")}}),
        deletion({{"recordData", QByteArray("garbage")}}),
        deletion({}),
    }};
    // "a" comes again in a later transaction, so three readable deletions give two IDs.
    HistoryTransaction second{HistoryToken("S", 2), {}, {}, {}, {
        deletion({{"recordData", systemFields("a")}}),
        deletion({{"recordData", systemFields("b")}}),
    }};
    // No changes, yet its token must count: lastToken becomes 3, not the 2 of the last transaction
    // with a deletion. Otherwise history without deletions would be walked again by the next scan.
    HistoryTransaction empty{HistoryToken("S", 3), {}, {}, {}, {}};

    const auto result = SyncCoordinator::deletedRecordIDs({first, second, empty}, QStringLiteral("recordData"));
    QStringList names;
    for (const auto& id : result.recordIDs)
        names << id.recordName;
    // Sorted because the test does not hold the walk to an order.
    names.sort();
    EXPECT_EQ(names, (QStringList{"a", "b"}));
    EXPECT_EQ(result.lastToken, HistoryToken("S", 3));

    const auto none = SyncCoordinator::deletedRecordIDs({}, QStringLiteral("recordData"));
    EXPECT_TRUE(none.recordIDs.isEmpty());
    EXPECT_FALSE(none.lastToken);
}

class DeletionScanTest : public CoordinatorFixture {
protected:
    // Lets the debounces of the saves so far run out (a round and a scan).
    // `debounces`: 2 after saves (a round and a scan), 1 after a scan request alone.
    void runDebounces(int debounces = 2)
    {
        // The order matters: work already queued must have set its timers before the clock moves.
        // A timer set after the advance would count from the new time and stay pending.
        barrier();
        waitForTimers(debounces);
        clock.advance(1s);
    }
    int scans() const { return recorder->count("context"); }
    void waitForScans(int n)
    {
        // The >= lets the wait end even if too many scans ran; the test checks the exact number
        // afterwards. No pending timer means that no debounce is left to start another.
        ASSERT_TRUE(testsupport::waitUntil([&] { return scans() >= n && clock.pendingTimers() == 0; }))
            << scans() << " of " << n;
        settle();
    }
    HistoryToken storedToken() const
    {
        // A missing file reads as a default token, so a test can poll before the first scan has
        // saved one.
        QFile file(tokenFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return HistoryToken::fromData(file.readAll());
    }
    HistoryToken currentToken() { return store.persistentStoreCoordinator()->currentHistoryToken(); }
    // A scan has saved the store's newest token.
    void waitForNewestToken()
    {
        ASSERT_TRUE(testsupport::waitUntil([&] { return storedToken() == currentToken(); }));
    }
};

TEST_F(DeletionScanTest, InsertsAndUpdatesOnlyWriteTheNewestTokenIntoAPrivateFolder)
{
    // The folder must be missing at first, or the permission checks below would say nothing about
    // how the coordinator makes it.
    ASSERT_FALSE(QFileInfo::exists(QFileInfo(tokenFile()).absolutePath()));
    startCoordinator();
    saveNote(store);
    changeNotes({}, false);
    runDebounces();
    waitForNewestToken();
    EXPECT_TRUE(recorder->deletionList().isEmpty());
    EXPECT_EQ(await(coordinator->historyToken()), std::optional<HistoryToken>(currentToken()));
    // Qt reports the rights of the owner and of the current user as separate flags, so read and
    // write for one person show up as four.
    EXPECT_EQ(QFileInfo(tokenFile()).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const QFileInfo folder(QFileInfo(tokenFile()).absolutePath());
    EXPECT_FALSE(folder.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther));
    EXPECT_TRUE(folder.permissions() & QFile::ExeOwner);
}

TEST_F(DeletionScanTest, ADeletedRecreatedAndDeletedRecordIsPushedOnceAndKeylessTombstonesAreSkipped)
{
    startCoordinator();
    saveNote(store, false, "twice");
    // The tombstone of this note holds no system fields, so its deletion gives no record ID to
    // push.
    saveNote(store, false, "keyless", /*withSystemFields*/ false);
    changeNotes("twice", true);
    saveNote(store, false, "twice");
    // The second deletion of the same record: two tombstones in one walk, one ID in the push.
    changeNotes("twice", true);
    changeNotes("keyless", true);
    runDebounces();
    waitForNewestToken();
    EXPECT_EQ(recorder->deletionList(), (QList<QStringList>{{"twice"}}));
    using S = CloudSyncStatus::Case;
    EXPECT_EQ(recorder->statusKinds(), (QList<S>{S::syncing, S::idle}));
    EXPECT_GE(recorder->count("fetch"), 1) << "a successful push fetches";
}

TEST_F(DeletionScanTest, ATransientPushFailureKeepsTheTokenAndTheDueRetrySendsTheSameRecords)
{
    startCoordinator();
    saveNote(store, false, "gone");
    changeNotes("gone", true);
    // Taken before the scan. Nothing is saved afterwards, so the retry must store exactly this
    // token.
    const HistoryToken newest = currentToken();
    // One error for one push: the first fails, the retry gets through.
    recorder->deleteErrors = {transientError()};
    runDebounces();
    // The one pending timer is the retry's. Waiting for it makes sure that the 5s below reach it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->deletionList().size() == 1 && clock.pendingTimers() == 1; }));
    barrier();
    using S = CloudSyncStatus::Case;
    EXPECT_EQ(recorder->statusKinds(), (QList<S>{S::syncing, S::waitingForRetry}));
    // Neither the file nor the coordinator may move on before a push has worked; a stored token
    // would leave "gone" behind it, out of reach of later scans.
    EXPECT_FALSE(QFile::exists(tokenFile()));
    EXPECT_FALSE(await(coordinator->historyToken()));

    clock.advance(5s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return storedToken() == newest; }));
    EXPECT_EQ(recorder->deletionList(), (QList<QStringList>{{"gone"}, {"gone"}}));
}

TEST_F(DeletionScanTest, AFailedPushThatIsNotTransientShowsFailedAndIsSentAgainNextTime)
{
    startCoordinator();
    saveNote(store, false, "gone");
    changeNotes("gone", true);
    recorder->deleteErrors = {otherError()};
    runDebounces();
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->statusKinds().size() == 2; }));
    using S = CloudSyncStatus::Case;
    EXPECT_EQ(recorder->statusKinds(), (QList<S>{S::syncing, S::failed}));
    EXPECT_FALSE(QFile::exists(tokenFile()));
    await(coordinator->scheduleDeletionScan());
    // 1, since nothing was saved and only the requested scan is waiting.
    runDebounces(1);
    waitForNewestToken();
    EXPECT_EQ(recorder->deletionList(), (QList<QStringList>{{"gone"}, {"gone"}}));
}

TEST_F(DeletionScanTest, AStoredTokenWhoseHistoryWasDeletedWalksTheRest)
{
    saveNote(store, false, "early");
    // Lies between the save and the deletion of "early". The history is cut after "late" is saved,
    // so the deletion of "early" goes with it and only that of "late" is left to find.
    const HistoryToken old = currentToken();
    changeNotes("early", true);
    saveNote(store, false, "late");
    store.persistentStoreCoordinator()->deleteHistory(currentToken());
    changeNotes("late", true);
    // The token file is older than the kept history.
    QDir().mkpath(QFileInfo(tokenFile()).absolutePath());
    {
        // The inner block closes the file, so its bytes are written out before the coordinator
        // starts.
        QFile file(tokenFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old.toData());
    }
    startCoordinator();
    EXPECT_EQ(await(coordinator->historyToken()), std::optional<HistoryToken>(old));
    await(coordinator->scheduleDeletionScan());
    runDebounces(1);
    waitForNewestToken();
    EXPECT_EQ(recorder->deletionList(), (QList<QStringList>{{"late"}}));
    EXPECT_EQ(logLinesContaining("scanning the remaining history"), 1);
}

TEST_F(DeletionScanTest, AnUnreadableTokenFileIsLoggedAndTheWholeHistoryWalked)
{
    QDir().mkpath(QFileInfo(tokenFile()).absolutePath());
    {
        QFile file(tokenFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a token");
    }
    saveNote(store, false, "before");
    changeNotes("before", true);
    startCoordinator();
    EXPECT_FALSE(await(coordinator->historyToken()));
    EXPECT_EQ(logLinesContaining("Failed to unarchive history token"), 1);
    await(coordinator->scheduleDeletionScan());
    runDebounces(1);
    waitForNewestToken();
    EXPECT_EQ(recorder->deletionList(), (QList<QStringList>{{"before"}}));
}

TEST_F(DeletionScanTest, TriggersDuringAScanRunExactlyOneMore)
{
    startCoordinator();
    saveNote(store, false, "gone");
    changeNotes("gone", true);
    // Holds the first scan inside its push, so that the triggers below arrive while it runs.
    recorder->deleteGate = platform::AsyncEvent();
    // A copy, because the reset further down empties the recorder's gate while the held push still
    // waits on this event.
    const auto gate = *recorder->deleteGate;
    runDebounces();
    ASSERT_TRUE(testsupport::waitUntil([&] { return scans() == 1 && clock.pendingTimers() == 0; }));
    for (int i = 0; i < 3; ++i) {
        await(coordinator->scheduleDeletionScan());
        // Each debounce runs out before the next trigger, so these are three separate requests and
        // not one merged by the debounce.
        waitForTimers(1);
        clock.advance(1s);
        waitForTimers(0);
    }
    barrier();
    EXPECT_EQ(scans(), 1);
    recorder->deleteGate.reset();
    gate.set();
    waitForScans(2);
    // Leaves time for a third scan to show itself, should the requests have been queued one by
    // one.
    settle(100);
    EXPECT_EQ(scans(), 2);
}

} // namespace
