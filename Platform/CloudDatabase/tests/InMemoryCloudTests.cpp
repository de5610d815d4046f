/*
 * Pins down how the in-memory cloud behaves as a server: change tags and save policies, batches
 * and limits, assets, change tokens, zone removal, accounts, injected faults, stalls and pushes.
 * The fixture gives a test its own cloud with one container, its private database and one zone,
 * and the tests reach the cloud through that database while steering faults, accounts and clocks
 * on the cloud object itself. Awaited calls return a value or an error directly. Operations report
 * through blocks on another thread, so those tests set the blocks before adding the operation and
 * poll a flag before reading what was collected.
 */
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/NotificationCenter.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace platform;
using namespace platform::cloud;
using namespace std::chrono_literals;

namespace {

using clouddbtest::await;
using clouddbtest::awaitError;
using clouddbtest::item;
using clouddbtest::rid;
using clouddbtest::Zone1;

class InMemoryCloudTest : public ::testing::Test {
public:
    // The zone has to exist before a test saves records into it. Building the cloud here keeps
    // records, tokens and faults from leaking between tests.
    void SetUp() override
    {
        cloud = InMemoryCloud::create();
        container = cloud->makeContainer();
        db = container.privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }

    // Saves one record and turns its per-record error into a C++ exception, so tests can catch
    // Error directly. The size check is an EXPECT because the ASSERT macros return without a
    // value, which a function returning Record cannot do.
    Record save(const Record& r, SavePolicy policy = SavePolicy::IfServerRecordUnchanged)
    {
        const auto out = await(db.modifyRecords({r}, {}, policy, true));
        EXPECT_EQ(out.saveResults.size(), 1);
        if (out.saveResults.first().second.error)
            throw *out.saveResults.first().second.error;
        return *out.saveResults.first().second.value;
    }

    // Public because the case table in InjectedErrorsFailEachAwaitableForm uses these through a
    // plain InMemoryCloudTest reference, which protected access from the derived test class would
    // not permit.
    std::shared_ptr<InMemoryCloud> cloud;
    Container container;
    Database db;
};

} // namespace

TEST_F(InMemoryCloudTest, SaveFetchAndChangeTags)
{
    const Record saved = save(item(QStringLiteral("a"), QStringLiteral("one")));
    EXPECT_FALSE(saved.recordChangeTag().isEmpty());
    EXPECT_TRUE(saved.creationDate().isValid());
    // The returned record counts as unedited, so edits made to it afterwards are the only changes
    // a later save has to send.
    EXPECT_TRUE(saved.changedKeys().isEmpty());

    const Record fetched = await(db.record(rid(QStringLiteral("a"))));
    EXPECT_EQ(fetched.value(QStringLiteral("title")).toString(), QStringLiteral("one"));
    EXPECT_EQ(fetched.recordChangeTag(), saved.recordChangeTag());

    // Saving on top of the fetched version gives a new tag; the old tag now conflicts.
    Record next = fetched;
    next.setValue(QStringLiteral("title"), QStringLiteral("two"));
    const Record saved2 = save(next);
    EXPECT_NE(saved2.recordChangeTag(), saved.recordChangeTag());
    // The tag changes with the save, but the creation date stays that of the first one.
    EXPECT_EQ(saved2.creationDate(), saved.creationDate());

    // This copy still holds the first tag, while the server has moved on to the tag of saved2. The
    // save must fail and leave "two" in place.
    Record stale = fetched;
    stale.setValue(QStringLiteral("title"), QStringLiteral("three"));
    try {
        save(stale);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::ServerRecordChanged);
        // The conflict error carries both sides: the server's current record with its tag, ready
        // to be edited and saved again, and the rejected client record.
        const auto server = serverRecord(e);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->value(QStringLiteral("title")).toString(), QStringLiteral("two"));
        EXPECT_EQ(server->recordChangeTag(), saved2.recordChangeTag());
        ASSERT_TRUE(clientRecord(e));
        EXPECT_EQ(clientRecord(e)->value(QStringLiteral("title")).toString(), QStringLiteral("three"));
    }

    // A record rebuilt from stored system fields carries the tag, and only its changed keys travel.
    auto rebuilt = Record::fromSystemFields(saved2.encodedSystemFields());
    // The rebuilt record starts from system fields and gets just a count. The title "two" in the
    // saved result therefore comes from the server's copy, which shows that missing keys are not
    // treated as removals.
    ASSERT_TRUE(rebuilt);
    rebuilt->setValue(QStringLiteral("count"), qint64(3));
    const Record merged = save(*rebuilt);
    EXPECT_EQ(merged.value(QStringLiteral("title")).toString(), QStringLiteral("two"));
    EXPECT_EQ(merged.value(QStringLiteral("count")).toInt(), 3);

    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("missing")))).code(), ErrorCode::UnknownItem);
}

TEST_F(InMemoryCloudTest, SavePolicies)
{
    Record base = item(QStringLiteral("p"), QStringLiteral("t"));
    // This extra key tells merging from replacing: the later records with the same ID do not set
    // it, so it survives the first and disappears with the second.
    base.setValue(QStringLiteral("keep"), QStringLiteral("k"));
    save(base);

    // A brand-new record over an existing one conflicts under the default policy...
    Record fresh = item(QStringLiteral("p"), QStringLiteral("t2"));
    try {
        save(fresh);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::ServerRecordChanged);
    }
    // ...is merged key by key with changed keys...
    Record merged = save(fresh, SavePolicy::ChangedKeys);
    EXPECT_EQ(merged.value(QStringLiteral("title")).toString(), QStringLiteral("t2"));
    EXPECT_EQ(merged.value(QStringLiteral("keep")).toString(), QStringLiteral("k"));
    // ...and replaces everything with all keys.
    Record replaced = save(item(QStringLiteral("p"), QStringLiteral("t3")), SavePolicy::AllKeys);
    EXPECT_EQ(replaced.value(QStringLiteral("title")).toString(), QStringLiteral("t3"));
    EXPECT_FALSE(replaced.hasValue(QStringLiteral("keep")));

    // A record whose version the server no longer has is an unknown item.
    await(db.modifyRecords({}, {rid(QStringLiteral("p"))}));
    // The copy keeps the tag of the record that was just deleted. With that tag the save counts as
    // an update of something that is gone, so it fails instead of creating the record again.
    Record gone = replaced;
    gone.setValue(QStringLiteral("title"), QStringLiteral("t4"));
    try {
        save(gone);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::UnknownItem);
    }
}

TEST_F(InMemoryCloudTest, AtomicAndNonAtomicBatches)
{
    // The stored "x" makes the middle entry of the batch conflict, since the batch's own "x" has
    // no tag. The entries on both sides then show what a failure does to those before and after
    // it.
    save(item(QStringLiteral("x"), QStringLiteral("old")));
    const QList<Record> batch{item(QStringLiteral("n1"), QStringLiteral("a")),
                              item(QStringLiteral("x"), QStringLiteral("conflict")),
                              item(QStringLiteral("n2"), QStringLiteral("b"))};
    // The call itself succeeds and the failures sit in the per-record results, in the order of the
    // batch. The entry at fault keeps its own error, and its neighbours get BatchRequestFailed.
    auto atomic = await(db.modifyRecords(batch, {}, SavePolicy::IfServerRecordUnchanged, true));
    ASSERT_EQ(atomic.saveResults.size(), 3);
    EXPECT_EQ(atomic.saveResults[0].second.error->code(), ErrorCode::BatchRequestFailed);
    EXPECT_EQ(atomic.saveResults[1].second.error->code(), ErrorCode::ServerRecordChanged);
    EXPECT_EQ(atomic.saveResults[2].second.error->code(), ErrorCode::BatchRequestFailed);
    // The first entry comes before the conflict, so its absence shows that an atomic batch stores
    // nothing, not even what preceded the failure.
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("n1")))).code(), ErrorCode::UnknownItem);

    // Sending the same batch again works for "n1" and "n2" because the atomic attempt left neither
    // behind. Otherwise these untagged records would conflict as "x" does.
    auto loose = await(db.modifyRecords(batch, {}, SavePolicy::IfServerRecordUnchanged, false));
    EXPECT_TRUE(loose.saveResults[0].second.ok());
    EXPECT_EQ(loose.saveResults[1].second.error->code(), ErrorCode::ServerRecordChanged);
    EXPECT_TRUE(loose.saveResults[2].second.ok());
    EXPECT_EQ(await(db.record(rid(QStringLiteral("n2")))).value(QStringLiteral("title")).toString(), QStringLiteral("b"));
}

TEST_F(InMemoryCloudTest, ServiceLimits)
{
    QList<Record> many;
    // Makes r0 to r400, which is 401 records. The request as a whole is refused, while the 400
    // left after removing the last one pass.
    for (int i = 0; i < 401; ++i)
        many.append(item(QStringLiteral("r%1").arg(i), QStringLiteral("t")));
    EXPECT_EQ(awaitError(db.modifyRecords(many, {})).code(), ErrorCode::LimitExceeded);
    many.removeLast();
    // These records are still untagged, so their success also shows that the refused request
    // stored none of them.
    const auto ok = await(db.modifyRecords(many, {}));
    EXPECT_TRUE(std::all_of(ok.saveResults.begin(), ok.saveResults.end(), [](const auto& r) { return r.second.ok(); }));

    Record big(QStringLiteral("PasteItemData"), rid(QStringLiteral("big")));
    // One byte above 1 MiB: 1024 × 1024 = 1048576, plus 1. The bytes are held in the record itself
    // and not in an asset file.
    big.setValue(QStringLiteral("data"), QByteArray(1048577, 'x'));
    // No policy or atomic flag is passed here, and "small" still fails with BatchRequestFailed, so
    // batches are atomic by default.
    const auto out = await(db.modifyRecords({big, item(QStringLiteral("small"), QStringLiteral("s"))}, {}));
    EXPECT_EQ(out.saveResults[0].second.error->code(), ErrorCode::LimitExceeded);
    EXPECT_EQ(out.saveResults[1].second.error->code(), ErrorCode::BatchRequestFailed);
}

TEST_F(InMemoryCloudTest, AssetsAreCopiedAndServedFromTheStore)
{
    const QString source = testsupport::homePath() + QStringLiteral("/staged");
    {
        // The inner scope closes the file, which flushes the buffered bytes to disk before the
        // save reads them.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("asset bytes");
    }
    Record r(QStringLiteral("PasteItemData"), rid(QStringLiteral("d")));
    r.setValue(QStringLiteral("data"), Asset{source});
    save(r);
    // With the source gone before the fetch, the bytes read below can come only from the copy the
    // cloud made during the save.
    QFile::remove(source);
    const Record fetched = await(db.record(rid(QStringLiteral("d"))));
    QFile stored(fetched.value(QStringLiteral("data")).toAsset().filePath);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("asset bytes"));

    Record missing(QStringLiteral("PasteItemData"), rid(QStringLiteral("e")));
    // The path is valid in form but its file was removed above. The error arrives as a per-record
    // result, not as a failure of the whole call.
    missing.setValue(QStringLiteral("data"), Asset{source});
    const auto out = await(db.modifyRecords({missing}, {}));
    EXPECT_EQ(out.saveResults[0].second.error->code(), ErrorCode::AssetFileNotFound);
}

TEST_F(InMemoryCloudTest, ZoneChangesPageWithTokensAndDesiredKeys)
{
    // Saving r0 to r4 and deleting r1 leaves five changes: four live records and one deletion, as
    // r1's save is no longer reported. At two changes a page that gives pages of 2, 2 and 1, hence
    // the three pages expected below.
    cloud->setServerBatchSize(2);
    for (int i = 0; i < 5; ++i)
        save(item(QStringLiteral("r%1").arg(i), QStringLiteral("t%1").arg(i)));
    await(db.modifyRecords({}, {rid(QStringLiteral("r1"))}));

    // Without a token the fetch starts at the beginning of the zone's history.
    std::optional<ChangeToken> token;
    QStringList names;
    QList<RecordDeletion> deletions;
    int pages = 0;
    while (true) {
        // An empty key list asks for no values at all, which differs from leaving the argument
        // out: the later fetch without it does return the title.
        const ZoneChangesPage page = await(db.recordZoneChanges(Zone1, token, QStringList{}));
        ++pages;
        for (const auto& [id, result] : page.modificationResults) {
            ASSERT_TRUE(result.ok());
            EXPECT_TRUE(result.value->allKeys().isEmpty()); // IDs only
            names.append(id.recordName);
        }
        deletions += page.deletions;
        // The token is taken before the loop can end, so afterwards it stands for the last page
        // and the next fetch reports only what came later.
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(names, (QStringList{QStringLiteral("r0"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}));
    ASSERT_EQ(deletions.size(), 1);
    EXPECT_EQ(deletions[0].recordID, rid(QStringLiteral("r1")));
    // The record itself is gone by now, so the deletion entry has to carry the type for a client
    // to know what was removed.
    EXPECT_EQ(deletions[0].recordType, QStringLiteral("PasteItem"));

    // Nothing new since the last token; then one change.
    EXPECT_TRUE(await(db.recordZoneChanges(Zone1, token)).modificationResults.isEmpty());
    save(item(QStringLiteral("r9"), QStringLiteral("new")));
    const ZoneChangesPage later = await(db.recordZoneChanges(Zone1, token));
    ASSERT_EQ(later.modificationResults.size(), 1);
    EXPECT_EQ(later.modificationResults[0].second.value->value(QStringLiteral("title")).toString(), QStringLiteral("new"));

    // Tokens survive bytes, and expire when the server says so.
    const auto restored = ChangeToken::fromBytes(later.changeToken.toBytes());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(await(db.recordZoneChanges(Zone1, restored)).modificationResults.isEmpty());
    cloud->expireChangeTokens();
    EXPECT_EQ(awaitError(db.recordZoneChanges(Zone1, restored)).code(), ErrorCode::ChangeTokenExpired);
    // The wrong kind of token is reported ahead of its age: this one came from a zone and has also
    // expired, yet the database call answers InvalidArguments.
    EXPECT_EQ(awaitError(db.databaseChanges(restored)).code(), ErrorCode::InvalidArguments);
}

TEST_F(InMemoryCloudTest, DatabaseChangesReportZoneRemovalReasons)
{
    const ZoneID other(QStringLiteral("Other"));
    await(db.modifyRecordZones({Zone{other}}, {}));
    const DatabaseChangesPage first = await(db.databaseChanges(std::nullopt));
    // Zones are listed in the order they were made, with the one from SetUp first.
    EXPECT_EQ(first.modifications, (QList<ZoneID>{Zone1, other}));
    EXPECT_FALSE(first.moreComing);

    // Purging is done on the cloud and deleting through the client, so the two get different
    // reasons. The entries below follow the order of these two steps.
    cloud->purgeZone(Zone1);
    await(db.modifyRecordZones({}, {other}));
    const DatabaseChangesPage second = await(db.databaseChanges(first.changeToken));
    ASSERT_EQ(second.deletions.size(), 2);
    EXPECT_EQ(second.deletions[0].zoneID, Zone1);
    EXPECT_EQ(second.deletions[0].reason, ZoneDeletionReason::Purged);
    EXPECT_EQ(second.deletions[1].reason, ZoneDeletionReason::Deleted);

    // A purged zone answers user-deleted-zone until it is made again.
    EXPECT_EQ(awaitError(db.recordZone(Zone1)).code(), ErrorCode::UserDeletedZone);
    // A fetch of the zone fails as a whole, but a save into it returns normally and puts the same
    // code in the record's result.
    const auto out = await(db.modifyRecords({item(QStringLiteral("a"), QStringLiteral("t"))}, {}));
    EXPECT_EQ(out.saveResults[0].second.error->code(), ErrorCode::UserDeletedZone);
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    EXPECT_EQ(await(db.recordZone(Zone1)).zoneID, Zone1);

    cloud->resetEncryptedData();
    // A reset leaves the zone missing under the general ZoneNotFound code. The flag in the user
    // info is what tells a client that the data was reset.
    const Error reset = awaitError(db.recordZone(Zone1));
    EXPECT_EQ(reset.code(), ErrorCode::ZoneNotFound);
    EXPECT_TRUE(reset.userInfoValue(UserDidResetEncryptedDataKey).toBool());
    const DatabaseChangesPage third = await(db.databaseChanges(second.changeToken));
    // The removal of the other zone lies before the token from the second page, so just the reset
    // of Zone1 is new.
    ASSERT_EQ(third.deletions.size(), 1);
    EXPECT_EQ(third.deletions[0].reason, ZoneDeletionReason::EncryptedDataReset);
    // A zone that was not created before gives the same code path without the flag: the lookup
    // yields an empty QVariant, so the two cases can be told apart.
    EXPECT_EQ(awaitError(db.recordZone(ZoneID(QStringLiteral("Never")))).userInfoValue(UserDidResetEncryptedDataKey),
              QVariant());
}

TEST_F(InMemoryCloudTest, AccountsSignOutAndSwitch)
{
    EXPECT_EQ(await(container.accountStatus()), AccountStatus::Available);
    EXPECT_EQ(await(container.userRecordID()).recordName, QStringLiteral("_testUser"));
    save(item(QStringLiteral("a"), QStringLiteral("t")));
    // This token belongs to the first account and is tried again below under another one.
    const ChangeToken token = await(db.databaseChanges(std::nullopt)).changeToken;

    int notifications = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(AccountChangedNotification, nullptr,
                                                                       [&](const Notification&) { ++notifications; });
    // The count is checked right after the call with no event processing between, so the
    // notification must be delivered before signOut returns. The same holds for signIn.
    cloud->signOut();
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(await(container.accountStatus()), AccountStatus::NoAccount);
    EXPECT_EQ(awaitError(container.userRecordID()).code(), ErrorCode::NotAuthenticated);
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("a")))).code(), ErrorCode::NotAuthenticated);

    cloud->signIn(QStringLiteral("_other"));
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(await(container.userRecordID()).recordName, QStringLiteral("_other"));
    // Accounts do not share data: the zone made in SetUp belongs to the first user, and that
    // user's token counts as expired here.
    EXPECT_EQ(awaitError(db.recordZone(Zone1)).code(), ErrorCode::ZoneNotFound);
    EXPECT_EQ(awaitError(db.databaseChanges(token)).code(), ErrorCode::ChangeTokenExpired);

    cloud->setAccountStatus(AccountStatus::TemporarilyUnavailable);
    EXPECT_EQ(awaitError(db.allRecordZones()).code(), ErrorCode::AccountTemporarilyUnavailable);

    // Signing in again also ends the unavailable status. The record saved before the sign-out is
    // still there, so switching accounts hides data without erasing it.
    cloud->signIn(QStringLiteral("_testUser"));
    EXPECT_EQ(await(db.record(rid(QStringLiteral("a")))).value(QStringLiteral("title")).toString(), QStringLiteral("t"));
}

TEST_F(InMemoryCloudTest, InjectedErrorsFailEachAwaitableForm)
{
    // Pairs an operation kind with a call that should meet an error injected for that kind. The
    // fixture is a parameter, so the lambdas in the table need no captures.
    struct Case {
        OperationKind kind;
        std::function<Error(InMemoryCloudTest&)> call;
    };
    const QList<Case> cases{
        {OperationKind::AccountStatus, [](InMemoryCloudTest& t) { return awaitError(t.container.accountStatus()); }},
        {OperationKind::UserRecordID, [](InMemoryCloudTest& t) { return awaitError(t.container.userRecordID()); }},
        {OperationKind::ModifyZones, [](InMemoryCloudTest& t) { return awaitError(t.db.modifyRecordZones({}, {})); }},
        {OperationKind::FetchZones, [](InMemoryCloudTest& t) { return awaitError(t.db.recordZone(Zone1)); }},
        {OperationKind::ModifySubscriptions, [](InMemoryCloudTest& t) { return awaitError(t.db.modifySubscriptions({}, {})); }},
        {OperationKind::DatabaseChanges, [](InMemoryCloudTest& t) { return awaitError(t.db.databaseChanges(std::nullopt)); }},
        {OperationKind::ZoneChanges, [](InMemoryCloudTest& t) { return awaitError(t.db.recordZoneChanges(Zone1, std::nullopt)); }},
        {OperationKind::ModifyRecords, [](InMemoryCloudTest& t) { return awaitError(t.db.modifyRecords({}, {})); }},
        {OperationKind::FetchRecords, [](InMemoryCloudTest& t) { return awaitError(t.db.record(rid(QStringLiteral("a")))); }},
    };
    // The errors differ in shape: one has a retry delay, one wraps an underlying error and one
    // belongs to the URL domain. They must come back equal to what was injected, not translated
    // into a common cloud error.
    const QList<Error> errors{
        makeRetryableError(ErrorCode::RequestRateLimited, 12),
        makeError(ErrorCode::NetworkFailure).withUnderlying(Error(ErrorDomain::Url, UrlError::TimedOut)),
        Error(ErrorDomain::Url, UrlError::NotConnectedToInternet),
    };
    for (const Case& c : cases) {
        for (const Error& injected : errors) {
            // The injection must come before the call that uses it up. Nine kinds with three
            // errors make 27 rounds, and an injection left over from one round would show up as
            // the wrong error in the next.
            cloud->injectError(c.kind, injected);
            const Error e = c.call(*this);
            EXPECT_EQ(e, injected) << int(c.kind);
        }
    }
    // Each injection is used once.
    EXPECT_EQ(await(db.recordZone(Zone1)).zoneID, Zone1);
    // Per-record injection makes a per-record failure.
    cloud->injectRecordError(rid(QStringLiteral("b")), makeError(ErrorCode::ZoneBusy));
    // The batch is not atomic, so the failure of "b" stays with "b" and "a" is still saved.
    const auto out = await(db.modifyRecords({item(QStringLiteral("a"), QStringLiteral("1")), item(QStringLiteral("b"), QStringLiteral("2"))},
                                            {}, SavePolicy::IfServerRecordUnchanged, false));
    EXPECT_TRUE(out.saveResults[0].second.ok());
    EXPECT_EQ(out.saveResults[1].second.error->code(), ErrorCode::ZoneBusy);
}

TEST_F(InMemoryCloudTest, ZoneChangesOperationDeliversCallbacksOffTheCallerThread)
{
    // Seven records at three a page arrive as 3, 3 and 1. A token update follows the first two
    // pages, and the last page ends in the zone result instead, which gives the two updates
    // expected below.
    cloud->setServerBatchSize(3);
    for (int i = 0; i < 7; ++i)
        save(item(QStringLiteral("r%1").arg(i), QStringLiteral("t")));

    QMap<ZoneID, ZoneConfiguration> configs;
    // Indexing the map creates a default configuration for the zone, whose key list is then set to
    // ask for no values.
    configs[Zone1].desiredKeys = QStringList{};
    auto op = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1}, configs);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, onCaller{false};
    QThread* caller = QThread::currentThread();
    // Guards the plain variables below, which the callbacks write on another thread and the test
    // reads on its own.
    std::mutex m;
    int records = 0, tokenUpdates = 0;
    std::optional<FetchRecordZoneChangesOperation::ZoneResult> zoneResult;
    // The outer optional says whether the final block has run, the inner one whether it reported
    // an error. Success is therefore an outer value holding an empty inner one.
    std::optional<std::optional<Error>> completion;
    // Detects callbacks that overlap: the first to enter sees 0 and raises the counter to 1, so a
    // second one entering before the first leaves sees 1. The short sleep widens the window in
    // which that would be noticed.
    auto enter = [&] {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        if (QThread::currentThread() == caller)
            onCaller = true;
        QThread::msleep(1);
        inside.fetch_sub(1);
    };
    op->recordWasChangedBlock = [&](const RecordID&, const Result<Record>& r) {
        // This runs before the lock is taken. Inside it, the mutex itself would keep the callbacks
        // apart and hide an overlap.
        enter();
        std::lock_guard lock(m);
        records += r.ok() ? 1 : 0;
    };
    op->recordZoneChangeTokensUpdatedBlock = [&](const ZoneID&, const std::optional<ChangeToken>&, const QByteArray&) {
        enter();
        std::lock_guard lock(m);
        ++tokenUpdates;
    };
    op->recordZoneFetchResultBlock = [&](const ZoneID&, const Result<FetchRecordZoneChangesOperation::ZoneResult>& r) {
        enter();
        std::lock_guard lock(m);
        zoneResult = r.value;
    };
    op->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>& e) {
        std::lock_guard lock(m);
        completion = e;
    };
    db.add(op);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard lock(m);
        return completion.has_value();
    }));
    // Held to the end of the test, since the checks below read the values the callbacks wrote.
    std::lock_guard lock(m);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(records, 7);
    EXPECT_EQ(tokenUpdates, 2);
    ASSERT_TRUE(zoneResult);
    EXPECT_FALSE(zoneResult->moreComing);
    EXPECT_FALSE(completion->has_value());
}

TEST_F(InMemoryCloudTest, OperationFailsMidPageAndCancels)
{
    for (int i = 0; i < 5; ++i)
        save(item(QStringLiteral("r%1").arg(i), QStringLiteral("t")));
    // With these arguments the fetch fails partway: two of the five records are delivered before
    // the error.
    cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::NetworkFailure), 1, 2);
    auto op = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
    std::atomic<int> records{0};
    std::optional<Error> zoneError, done;
    std::atomic<bool> finished{false};
    op->recordWasChangedBlock = [&](const RecordID&, const Result<Record>&) { ++records; };
    op->recordZoneFetchResultBlock = [&](const ZoneID&, const auto& r) { zoneError = r.error; };
    op->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>& e) {
        done = e;
        // Set last, after the error is stored. The atomic store publishes that write, so the test
        // thread may read it once it sees the flag.
        finished = true;
    };
    db.add(op);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished.load(); }));
    EXPECT_EQ(records.load(), 2);
    // The same error is reported twice, once for the zone and once for the whole operation.
    EXPECT_EQ(zoneError->code(), ErrorCode::NetworkFailure);
    EXPECT_EQ(done->code(), ErrorCode::NetworkFailure);

    // Cancelled before it runs: no records, the cancellation error.
    auto cancelled = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
    std::atomic<bool> cancelledDone{false};
    std::optional<Error> cancelError;
    cancelled->recordWasChangedBlock = [&](const RecordID&, const Result<Record>&) { ADD_FAILURE(); };
    cancelled->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>& e) {
        cancelError = e;
        cancelledDone = true;
    };
    cancelled->cancel();
    // A cancelled operation still has to be added here, and its final block still runs, so a
    // caller waiting for completion is released.
    db.add(cancelled);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cancelledDone.load(); }));
    EXPECT_EQ(cancelError->code(), ErrorCode::OperationCancelled);
}

TEST_F(InMemoryCloudTest, StallsFollowTheFakeClockAndEndOnCancel)
{
    ManualClock clock;
    cloud->setClock(&clock);
    save(item(QStringLiteral("a"), QStringLiteral("t")));

    cloud->stall(OperationKind::ZoneChanges, 60s);
    auto op = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
    std::atomic<bool> finished{false};
    std::atomic<int> records{0};
    op->recordWasChangedBlock = [&](const RecordID&, const Result<Record>&) { ++records; };
    op->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>&) { finished = true; };
    db.add(op);
    // The clock may move only after the request has stalled. Advancing earlier would use up time
    // before the stall's end was set.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    clock.advance(59s);
    // Lets queued events run first, so that an early finish would have a chance to show before the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(records.load(), 0);
    // Completes the 60 seconds: 59 were not enough, and the last one ends the stall. The request
    // then carries on normally and delivers the record.
    clock.advance(1s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished.load(); }));
    EXPECT_EQ(records.load(), 1);

    // A stall without end lasts until the operation is cancelled.
    cloud->stall(OperationKind::ZoneChanges);
    auto stuck = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
    std::optional<Error> error;
    std::atomic<bool> stuckDone{false};
    stuck->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>& e) {
        error = e;
        stuckDone = true;
    };
    db.add(stuck);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    // An hour on the clock changes nothing, because a stall given no length has no end for the
    // clock to reach.
    clock.advance(3600s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(stuckDone.load());
    stuck->cancel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return stuckDone.load(); }));
    EXPECT_EQ(error->code(), ErrorCode::OperationCancelled);
    // Cancelling also takes the request out of the stalled count, which later waits on that count
    // rely on.
    EXPECT_EQ(cloud->stalledRequests(), 0);
}

namespace {

// A manual clock that is advanced by `step` the first time it is read or
// timed while a new request already shows as stalled: a test that waits for the
// stall and then advances the clock, at the worst moment for the cloud.
class AdvancesOnceStalledClock final : public Clock {
public:
    // Records how many requests are stalled already, so only one added after construction sets off
    // the advance. The cloud is held by reference and must outlive the clock's use.
    AdvancesOnceStalledClock(const InMemoryCloud& cloud, Duration step)
        : m_cloud(cloud), m_step(step), m_stalledBefore(cloud.stalledRequests())
    {
    }

    Duration now(ClockKind kind) const override
    {
        // Jumps before the time is read, so a request counted too early computes a late end. With
        // a step of 5s from time T, the reader gets T+5 and sets its end at T+10, which the single
        // advance does not reach. A request timed before it is counted ends at T+5 and is
        // released.
        advanceIfStalled();
        return m_clock.now(kind);
    }
    TimerId schedule(ClockKind kind, Duration deadline, std::function<void()> fire) override
    {
        // Covers the gap between reading the time and setting the timer. A jump made here comes
        // before the timer is registered, so the advance cannot fire it.
        advanceIfStalled();
        return m_clock.schedule(kind, deadline, std::move(fire));
    }
    void cancel(TimerId id) override { m_clock.cancel(id); }

    // The test's own advance, unless the clock made it already.
    void advanceOnce() const
    {
        // The exchange returns the old value, so only the first caller moves the clock, whether
        // that is the cloud reading it or the test. The flag is set before the advance, so a timer
        // that reads the clock while firing does not cause a second jump.
        if (!m_advanced.exchange(true))
            m_clock.advance(m_step);
    }

private:
    void advanceIfStalled() const
    {
        if (m_cloud.stalledRequests() > m_stalledBefore)
            advanceOnce();
    }

    const InMemoryCloud& m_cloud;
    const Duration m_step;
    const int m_stalledBefore;
    // Mutable because now() is const but may have to advance the clock.
    mutable ManualClock m_clock;
    mutable std::atomic<bool> m_advanced{false};
};

} // namespace

// A request shows as stalled only once its end is set on the clock, so one
// advance by the stall's length right after it shows always ends the stall.
TEST_F(InMemoryCloudTest, AStallShowsOnlyOnceItsEndIsTimed)
{
    save(item(QStringLiteral("a"), QStringLiteral("t")));
    // Describes one way of sending a request. The function returned by send is polled until it
    // says the request has ended, which lets one loop test both operations and awaited calls.
    struct Row {
        const char* name;
        OperationKind kind;
        // Sends the request; the answer says whether it has ended.
        std::function<std::function<bool()>(Database&)> send;
    };
    const Row rows[] = {
        {"an operation", OperationKind::ZoneChanges,
         [](Database& db) -> std::function<bool()> {
             // Shared between the final block and the returned function, as both outlive this
             // lambda's scope. It is atomic because operation blocks run on another thread.
             auto finished = std::make_shared<std::atomic<bool>>(false);
             auto op = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
             op->fetchRecordZoneChangesResultBlock = [finished](const std::optional<Error>&) { *finished = true; };
             db.add(op);
             return [finished] { return finished->load(); };
         }},
        {"an awaited call", OperationKind::DatabaseChanges,
         [](Database& db) -> std::function<bool()> {
             auto finished = std::make_shared<bool>(false);
             // The coroutine takes its inputs as parameters, which are copied into its frame.
             // Captures would live in this local lambda object, which is gone once send returns
             // while the request is still stalled.
             auto run = [](Database db, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
                 co_await db.databaseChanges(std::nullopt);
                 *finished = true;
             };
             // The returned function also captures the task, so the task lives as long as the test
             // can still poll for its end.
             auto driver = std::make_shared<QCoro::Task<void>>(run(db, finished));
             return [finished, driver] { return *finished; };
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Created before the request is sent, so its starting count does not include that request.
        AdvancesOnceStalledClock clock(*cloud, 5s);
        cloud->setClock(&clock);
        const int stalled = cloud->stalledRequests();
        cloud->stall(row.kind, 5s);
        const std::function<bool()> finished = row.send(db);
        // Also accepts a finished request: the clock may have jumped and ended the stall before
        // this poll could see it counted.
        ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() > stalled || finished(); }));
        // Does nothing if the clock has already made its jump, so the total advance is 5s in both
        // cases.
        clock.advanceOnce();
        EXPECT_TRUE(testsupport::waitUntil(finished)) << "the stall outlived its length on the clock";
        EXPECT_EQ(cloud->stalledRequests(), stalled);
        cloud->clearFaults();
        // The clock is local to this round and is destroyed at its end, so the cloud must let go
        // of it first. Faults are cleared so that the next row starts without leftovers.
        cloud->setClock(nullptr);
    }
}

TEST_F(InMemoryCloudTest, ModifyAndFetchOperationsReportPerRecord)
{
    // The batch below mixes three outcomes: "n" is new, "x" conflicts with this stored record, and
    // the deletion names a record that does not exist.
    save(item(QStringLiteral("x"), QStringLiteral("old")));
    auto op = std::make_shared<ModifyRecordsOperation>(
        QList<Record>{item(QStringLiteral("n"), QStringLiteral("a")), item(QStringLiteral("x"), QStringLiteral("b"))},
        QList<RecordID>{rid(QStringLiteral("gone"))});
    op->isAtomic = false;
    std::mutex m;
    // Maps a record name to its error code, with 0 written for success. Saves and deletions share
    // the map, as their names do not clash.
    QMap<QString, qint64> codes;
    std::optional<Error> done;
    std::atomic<bool> finished{false};
    op->perRecordSaveBlock = [&](const RecordID& id, const Result<Record>& r) {
        std::lock_guard lock(m);
        codes[id.recordName] = r.error ? r.error->code() : 0;
    };
    op->perRecordDeleteBlock = [&](const RecordID& id, const std::optional<Error>& e) {
        std::lock_guard lock(m);
        codes[id.recordName] = e ? e->code() : 0;
    };
    op->modifyRecordsResultBlock = [&](const std::optional<Error>& e) {
        done = e;
        finished = true;
    };
    db.add(op);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished.load(); }));
    EXPECT_EQ(codes.value(QStringLiteral("n")), 0);
    EXPECT_EQ(codes.value(QStringLiteral("x")), ErrorCode::ServerRecordChanged);
    // Deleting a record that does not exist counts as success, so it is also missing from the
    // partial errors below.
    EXPECT_EQ(codes.value(QStringLiteral("gone")), 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code(), ErrorCode::PartialFailure);
    // The overall error lists just the items that failed. Of the three items in the request that
    // is "x" alone.
    const auto items = partialErrors(*done);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1);
    EXPECT_EQ(std::get<RecordID>(items->first().itemID), rid(QStringLiteral("x")));

    auto fetch = std::make_shared<FetchRecordsOperation>(QList<RecordID>{rid(QStringLiteral("n")), rid(QStringLiteral("zz"))});
    fetch->desiredKeys = QStringList{};
    QList<qint64> fetchCodes;
    std::atomic<bool> fetched{false};
    fetch->perRecordResultBlock = [&](const RecordID&, const Result<Record>& r) {
        // Folds three outcomes into a number: the error code on failure, 0 for a record without
        // values as requested, and -1 for one that came with values.
        fetchCodes.append(r.error ? r.error->code() : (r.value->allKeys().isEmpty() ? 0 : -1));
    };
    fetch->fetchRecordsResultBlock = [&](const std::optional<Error>&) { fetched = true; };
    db.add(fetch);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fetched.load(); }));
    // Results come in the order of the requested IDs: "n" was saved by the operation above, and
    // "zz" does not exist.
    EXPECT_EQ(fetchCodes, (QList<qint64>{0, ErrorCode::UnknownItem}));
}

TEST_F(InMemoryCloudTest, PushesGoToOtherClientsWithASubscription)
{
    // A second container on the same cloud acts as another client of the same account, so the test
    // can compare sender and receiver.
    Container other = cloud->makeContainer();
    QSignalSpy mine(container.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    QSignalSpy theirs(other.pushReceiver(), &PushReceiver::remoteNotificationReceived);

    save(item(QStringLiteral("a"), QStringLiteral("t")));
    QCoreApplication::processEvents();
    EXPECT_EQ(theirs.count(), 0); // no subscription yet

    // The subscription is made through the first container's database, yet the push goes to the
    // other one. It belongs to the account's database and not to the client that created it.
    const auto subs = await(db.modifySubscriptions({Subscription{QStringLiteral("PrivateSubscriptionID-Velmo"), true}}, {}));
    EXPECT_TRUE(subs.saveResults[0].second.ok());
    save(item(QStringLiteral("b"), QStringLiteral("t")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return theirs.count() > 0; }));
    EXPECT_EQ(theirs.first().first().toString(), QStringLiteral("PrivateSubscriptionID-Velmo"));
    // The client that made the change gets no push for it. This is checked after the other
    // client's push has arrived, so delivery has had time to happen.
    EXPECT_EQ(mine.count(), 0);

    // A push sent from the cloud itself has no client as its origin, so the first container
    // receives it too.
    cloud->sendPush(QStringLiteral("manual"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return mine.count() > 0; }));
}
