/*
 * Starts sync engines against a test cloud and checks whose saved state is used, when local
 * objects are marked for upload again or deleted, and when a start stops to wait for an account
 * decision. A test usually seeds the defaults, the object store or the cloud, puts a new engine in
 * place, awaits its start, and then reads the engine's state, its log and the stored objects. The
 * fixture's store and defaults outlast an engine, so replacing the engine within a test plays the
 * part of an app launched again. Waits inside the engine run on a manual clock: a test first waits
 * until the timer is pending and then advances the clock.
 */
#include "EngineTestSupport.h"
#include "RecordTestValues.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/NotificationCenter.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace platform;
using namespace std::chrono_literals;
using platform::cloud::OperationKind;
using synctest::await;
using synctest::EngineFixture;
using synctest::kDate;
using synctest::settle;
using synctest::started;

namespace {

// Has to equal the key under which the engine keeps its state for the zone called Zone. With
// another key, seeded state would go unseen by the engine and the tests' own loads would find
// nothing.
const QString kStateKey = QStringLiteral("Stratova.CoreDataSyncState.Zone");

class SetUpTest : public EngineFixture {
protected:
    // Shares the fixture's defaults with the engine, so a test can seed state before a start and
    // read back what was persisted. Emptying the defaults empties this store as well.
    CloudSyncStateStore<CoreDataSyncState> stateStore{CloudSyncStateStorage::userDefaults(defaults, kStateKey)};

    // Saves n notes titled 0 to n-1 in one go. They count as synced unless told otherwise, so a
    // later count of synced == NO shows what the engine marked, not what the test left behind.
    void insertNotes(int n, bool synced = true)
    {
        auto context = store.newBackgroundContext();
        context->performAndWait([&] {
            for (int i = 0; i < n; ++i) {
                auto note = context->insertNewObject(QStringLiteral("Note"));
                note->setValue(QStringLiteral("title"), QString::number(i));
                note->setValue(QStringLiteral("synced"), synced);
            }
            context->save();
        });
    }
    // Uses a new context for each count, so the answer comes from what was saved and not from
    // objects another context still holds. An empty format counts the whole entity.
    int count(const QString& entity, const QString& format = {})
    {
        auto context = store.newBackgroundContext();
        return context->performAndWait([&] {
            FetchRequest request(entity);
            if (!format.isEmpty())
                request.predicate = Predicate::parse(format);
            return context->count(request);
        });
    }
    // Reads the log of whichever engine e() returns at that moment, so after an engine is replaced
    // it has to be called again. Tests match whole messages with contains and parts of them with
    // filter.
    QStringList lines()
    {
        QStringList out;
        for (const auto& line : e().syncLogEntries())
            out << line.message;
        return out;
    }
    // The defaults give the scope that the fixture's configuration has once its user is verified.
    // Passing std::nullopt for the user gives a scope that no account has been verified for.
    CloudSyncScope scope(const QString& zone = QStringLiteral("Zone"), std::optional<QString> user = QStringLiteral("_testUser"))
    {
        return CloudSyncScope{QStringLiteral("iCloud.test"), CloudSyncEnvironment::development, zone, user};
    }
    // A started engine's saved state with a token and a date, as after syncing.
    void saveSyncedState()
    {
        CoreDataSyncState s;
        s.createdCustomZone = true;
        s.subscribedToPrivateChanges = true;
        s.zoneChangeToken = QByteArray("token");
        s.lastSyncDate = kDate;
        // Saved under the engine's own scope; under another one the next start would take it for
        // state from another place and drop it. Call this after the first engine has started, so
        // that it replaces what that engine wrote.
        stateStore.save(s, scope());
    }
};

} // namespace

// With no saved state there is no former place to report, so the handler stays uncalled. The three
// notes go in as synced, and finding three with synced == NO afterwards proves that the start
// marked them.
TEST_F(SetUpTest, FirstStartStartsOverSilentlyAndMarksExistingObjects)
{
    insertNotes(3);
    std::optional<CloudSyncScopeChange> told;
    auto c = configuration();
    // The handler writes to a local of the test through a reference, so it may run only while the
    // test body does. Awaiting the start keeps to that.
    c.scopeChangeHandler = [&](CloudSyncScopeChange change) -> QCoro::Task<void> {
        told = change;
        co_return;
    };
    engine = makeEngine(c);
    await(e().start());
    EXPECT_FALSE(told) << "no handler call for a first start";
    EXPECT_TRUE(lines().contains(QStringLiteral("3 local records will be uploaded again")));
    // This wording belongs to a change of scope, as the next test shows. Its absence tells a first
    // start from a move.
    EXPECT_FALSE(lines().filter(QStringLiteral("from another place")).size());
    EXPECT_EQ(count(QStringLiteral("Note"), QStringLiteral("synced == NO")), 3);
    // Read through the store and not from the engine, to show that the scope was persisted. The
    // user in it comes from the account check during the start.
    const auto saved = stateStore.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->scope, scope()) << "the configured scope with the verified user";
    EXPECT_EQ(await(e().unsyncedObjectsCount()), 3);
}

// The state was saved for the zone Other while the engine is configured for Zone. Its token and
// its date mean nothing there, so both go, along with the relations still waiting for their
// targets. A purged zone differs: there the last sync date stays.
TEST_F(SetUpTest, StateOfAnotherZoneStartsOverAndTellsTheHandler)
{
    CoreDataSyncState old;
    old.lastSyncDate = kDate;
    old.zoneChangeToken = QByteArray("t");
    stateStore.save(old, scope(QStringLiteral("Other")));
    // An empty array is enough, since the test asks whether the key is gone and not what it held.
    defaults->setData(CoreDataSyncEngine::pendingRelationsDefaultsKey, QByteArray("[]"));
    std::optional<CloudSyncScopeChange> told;
    auto c = configuration();
    c.scopeChangeHandler = [&](CloudSyncScopeChange change) -> QCoro::Task<void> {
        told = change;
        co_return;
    };
    engine = makeEngine(c);
    await(e().start());
    EXPECT_EQ(told, CloudSyncScopeChange::zone(QStringLiteral("Other"), QStringLiteral("Zone")));
    EXPECT_EQ(lines().filter(QStringLiteral("Sync state is from another place (")).size(), 1);
    EXPECT_FALSE(lines().filter(QStringLiteral("Sync state is from another place (")).first().isEmpty());
    EXPECT_FALSE(await(e().state()).lastSyncDate);
    EXPECT_FALSE(await(e().state()).zoneChangeToken);
    EXPECT_FALSE(defaults->object(CoreDataSyncEngine::pendingRelationsDefaultsKey).isValid());
}

// Old single keys are removed whether or not their values are used. Row one adopts them, row two
// discards them, and in row three a saved envelope wins over them although the policy is adopt.
TEST_F(SetUpTest, LegacyKeysAreRemovedEveryTime)
{
    struct Row {
        LegacyStatePolicy policy;
        bool envelope;
        bool adopted;
    };
    const Row rows[] = {{LegacyStatePolicy::adopt, false, true}, {LegacyStatePolicy::discard, false, false},
                        {LegacyStatePolicy::adopt, true, false}};
    for (const Row& row : rows) {
        // Without this the rows would run into each other: state saved by one row's engine would
        // count as an envelope in the next, and the old keys would not be adopted.
        defaults->removePersistentDomain();
        CoreDataSyncState envelopeState;
        // Differs from the token under the old key, so the value found after the start tells which
        // source was used.
        envelopeState.zoneChangeToken = QByteArray("envelope");
        if (row.envelope)
            stateStore.save(envelopeState, scope());
        defaults->setBool(QStringLiteral("kCreatedCustomZoneDefaultsKey"), true);
        defaults->setDate(QStringLiteral("kLastSyncDateDefaultsKey"), kDate);
        defaults->setData(QStringLiteral("kZoneChangeTokenDefaultsKey"), QByteArray("legacy"));
        defaults->setBool(QStringLiteral("PrivateSubscriptionID-Zone-Created"), true);
        auto c = configuration();
        c.legacyStatePolicy = row.policy;
        engine = makeEngine(c);
        await(e().start());
        // One of the old keys contains the subscription's name, which depends on the zone, so
        // legacyKeys has to be given it. The loop covers the whole list it returns, which may be
        // longer than the four keys set above.
        for (const QString& key : CoreDataSyncState::legacyKeys(QStringLiteral("PrivateSubscriptionID-Zone-Created")))
            EXPECT_FALSE(defaults->object(key).isValid()) << qPrintable(key);
        const CoreDataSyncState state = await(e().state());
        if (row.adopted) {
            EXPECT_EQ(state.zoneChangeToken, QByteArray("legacy"));
            EXPECT_EQ(state.lastSyncDate, kDate);
        } else if (row.envelope) {
            EXPECT_EQ(state.zoneChangeToken, QByteArray("envelope"));
        } else {
            EXPECT_FALSE(state.zoneChangeToken);
        }
    }
}

// The engine is created directly so that its options can report a production entitlement against a
// development configuration.
TEST_F(SetUpTest, EnvironmentMismatchFailsEverySetUp)
{
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    options.entitlementEnvironment = [] { return std::optional(CloudSyncEnvironment::production); };
    engine = CoreDataSyncEngine::create(configuration(), cloud->makeContainer(QStringLiteral("iCloud.test")), options);
    // The second attempt shows that a failed check is not remembered as done: a repeated start
    // fails in the same way instead of passing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            await(e().start());
            ADD_FAILURE() << "a mismatch fails the set-up";
        } catch (const Error& error) {
            EXPECT_EQ(error.localizedDescription(),
                      QStringLiteral("Sync environment mismatch: configured Development, but the app is signed for Production"));
        }
    }
    EXPECT_EQ(await(e().syncStatus()).kind(), CloudSyncStatus::Case::failed);
    // No user record was asked for, so the mismatch stops the set-up before it reaches the
    // account.
    EXPECT_EQ(cloud->requestCount(OperationKind::UserRecordID), 0);
}

// After a purge the data on this device is deleted through the configured handler and the zone is
// made again without a question. The token is dropped because it belonged to the removed zone,
// while the last sync date stays.
TEST_F(SetUpTest, PurgedZoneDeletesLocalDataAndMakesTheZoneAgain)
{
    await(e().start());
    saveSyncedState();
    cloud->purgeZone(e().zoneID());
    std::optional<LocalDataDeletionReason> deleted;
    auto c = configuration();
    c.deleteLocalData = [&](LocalDataDeletionReason reason) -> QCoro::Task<void> {
        deleted = reason;
        co_return;
    };
    engine = makeEngine(c);
    // Taken after the first engine's start, whose own zone save must not count. One more request
    // afterwards means that the zone was made again exactly once.
    const int zonesBefore = cloud->requestCount(OperationKind::ModifyZones);
    await(e().start());
    EXPECT_EQ(deleted, LocalDataDeletionReason::zonePurged);
    const CoreDataSyncState state = await(e().state());
    EXPECT_FALSE(state.zoneChangeToken);
    EXPECT_EQ(state.lastSyncDate, kDate);
    EXPECT_TRUE(state.subscribedToPrivateChanges);
    EXPECT_TRUE(state.createdCustomZone);
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), zonesBefore + 1);
    EXPECT_TRUE(lines().contains(QStringLiteral("The sync zone was removed (purged)")));
}

// Unlike a purge, a reset of the encrypted data leaves the choice to the user: the start fails
// with the pending change, the deletion handler is not called and the notes keep their synced
// flag.
TEST_F(SetUpTest, EncryptedDataResetRaisesThePendingChangeAndChangesNoData)
{
    await(e().start());
    saveSyncedState();
    insertNotes(2);
    cloud->resetEncryptedData();
    bool deleteCalled = false;
    std::optional<PendingAccountChange> told;
    auto c = configuration();
    c.deleteLocalData = [&](LocalDataDeletionReason) -> QCoro::Task<void> {
        deleteCalled = true;
        co_return;
    };
    c.accountChangeHandler = [&](PendingAccountChange change) -> QCoro::Task<void> {
        told = change;
        co_return;
    };
    engine = makeEngine(c);
    try {
        await(e().start());
        ADD_FAILURE() << "the set-up waits for a decision";
    } catch (const Error& error) {
        // The thrown error is a general Error; from() gets the account error back out of it, so
        // the comparison also fails if the start threw something else.
        EXPECT_EQ(CloudSyncAccountError::from(error), CloudSyncAccountError{PendingAccountChange::encryptedDataReset()});
    }
    EXPECT_FALSE(deleteCalled);
    EXPECT_EQ(told, PendingAccountChange::encryptedDataReset());
    EXPECT_EQ(count(QStringLiteral("Note"), QStringLiteral("synced == YES")), 2);
    EXPECT_EQ(await(e().pendingAccountChange()), PendingAccountChange::encryptedDataReset());
}

// The number 1001 is two full batches of 500 and a rest of one, which checks both the limit and
// the short last batch. Of the two folders, the one with listType -1 is excluded from syncing and
// has to survive.
TEST_F(SetUpTest, BuiltInDeletionSparesExcludedObjectsAndWorksInBatches)
{
    insertNotes(1001);
    auto context = store.newBackgroundContext();
    context->performAndWait([&] {
        context->insertNewObject(QStringLiteral("Folder"))->setValue(QStringLiteral("listType"), -1);
        context->insertNewObject(QStringLiteral("Folder"))->setValue(QStringLiteral("listType"), 0);
        context->save();
    });
    std::mutex mutex;
    QList<QPair<QString, int>> saves;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        ObjectStoreNotification::DidSave, nullptr, [&](const Notification& n) {
            const auto deleted = n.userInfo.value(ObjectStoreNotification::DeletedObjectsKey).value<QList<ObjectPtr>>();
            if (deleted.isEmpty())
                return;
            // The lock keeps the list whole should saves be reported from more than one thread.
            std::lock_guard lock(mutex);
            // One entry stands for one save and is named after its first deleted object, so the
            // list shows both the order of the types and the size of the batches.
            saves.append({deleted.first()->entity().name(), int(deleted.size())});
        });
    // Called without a start, so the saves seen are those of the deletion itself and not of a
    // set-up.
    on([](CoreDataSyncEngine& engine) -> QCoro::Task<void> {
        auto deleting = engine.deleteLocalData(LocalDataDeletionReason::zonePurged);
        co_await deleting;
    });
    // Ending the observation before the list is read means that no late save can still append to
    // it.
    observation.reset();
    EXPECT_EQ(saves, (QList<QPair<QString, int>>{{"Note", 500}, {"Note", 500}, {"Note", 1}, {"Folder", 1}}))
        << "the last type first, 500 at a time";
    EXPECT_EQ(count(QStringLiteral("Folder")), 1) << "the excluded folder survives";
    EXPECT_TRUE(lines().contains(QStringLiteral("Deleted the data on this device (") + description(LocalDataDeletionReason::zonePurged) + ")"));
}

// The first start records the scope with _testUser. The next engine finds _otherUser signed in and
// must neither use the old state nor drop it by itself, so it fails and keeps the question open
// until it is resolved.
TEST_F(SetUpTest, AnotherUserAwaitsADecision)
{
    await(e().start());
    cloud->signIn(QStringLiteral("_otherUser"));
    engine = makeEngine();
    try {
        await(e().start());
        ADD_FAILURE() << "start fails while a decision is needed";
    } catch (const Error& error) {
        EXPECT_TRUE(CloudSyncAccountError::from(error));
    }
    EXPECT_EQ(await(e().pendingAccountChange()),
              PendingAccountChange::switched(QStringLiteral("_testUser"), QStringLiteral("_otherUser")));
    EXPECT_FALSE(await(e().isReady()));
    const auto status = await(e().syncStatus());
    ASSERT_EQ(status.kind(), CloudSyncStatus::Case::failed);
    EXPECT_TRUE(CloudSyncAccountError::from(status.failure()->error()));

    // Keeping the data starts over on the new user's scope.
    insertNotes(2);
    // The two notes were inserted as synced, which was true for the former user at most. Keeping
    // them means uploading them to the new user's zone, hence the two with synced == NO below.
    await(e().resolvePendingAccountChange(LocalDataDecision::keep));
    EXPECT_FALSE(await(e().pendingAccountChange()));
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
    EXPECT_EQ(count(QStringLiteral("Note"), QStringLiteral("synced == NO")), 2);
    EXPECT_EQ(stateStore.load()->scope, scope(QStringLiteral("Zone"), QStringLiteral("_otherUser")));
    // Resolving clears the question and the failed status; the test then runs the start again
    // before it expects the engine to be ready.
    await(e().start());
    EXPECT_TRUE(await(e().isReady()));
}

// Signing out while the engine runs raises a pending change after a pause, and the data is kept.
// Coming back as the same user clears it without a decision, again after the pause.
TEST_F(SetUpTest, SignOutAndBackAfterThePause)
{
    await(e().start());
    const int zones = cloud->requestCount(OperationKind::ModifyZones);
    cloud->signOut();
    // The clock may move only once the pause's timer is pending. Advanced earlier, it would pass
    // before the pause began, and the pause would then still have its full length to run.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    settle();
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), zones) << "nothing before the 2 s pause";
    clock.advance(2s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return lines().contains(QStringLiteral("No sync location is set; the data on this device is kept")); }));
    // Waited for separately from the log line above, because the line may appear before the change
    // can be read from the engine.
    ASSERT_TRUE(testsupport::waitUntil([&] { return await(e().pendingAccountChange()).has_value(); }));
    EXPECT_EQ(await(e().pendingAccountChange()), PendingAccountChange::signedOut(QStringLiteral("_testUser")));
    // The question is in the saved state too, so an engine created later from the same defaults
    // can still find it.
    EXPECT_EQ(stateStore.load()->state.pendingAccountChange, PendingAccountChange::signedOut(QStringLiteral("_testUser")));

    // Back as the same user: cleared without a question.
    cloud->signIn(QStringLiteral("_testUser"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(2s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !await(e().pendingAccountChange()).has_value() && await(e().isReady()); }));
}

// Changes at 0 s and 1 s leave two pauses, due at 2 s and 3 s. Advancing from 1 s to 3 s makes
// both due, yet just one restart may follow, seen as a single further zone save.
TEST_F(SetUpTest, TwoQuickAccountChangesRestartOnce)
{
    await(e().start());
    const int zones = cloud->requestCount(OperationKind::ModifyZones);
    NotificationCenter::defaultCenter().post(cloud::AccountChangedNotification);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    NotificationCenter::defaultCenter().post(cloud::AccountChangedNotification);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 2; }));
    clock.advance(2s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->requestCount(OperationKind::ModifyZones) == zones + 1; }));
    // The wait above ends as soon as the first restart shows. This extra time lets a second one
    // appear if there were any, and only then is the count checked again.
    settle(100);
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), zones + 1);
    EXPECT_TRUE(await(e().isReady()));
}

// A zone that is simply missing is not a purge: the notes stay, are marked for upload again, and
// both the zone and its subscription are made anew.
TEST_F(SetUpTest, PlainZoneNotFoundMakesTheZoneAndMarksEverything)
{
    await(e().start());
    insertNotes(4);
    cloud->deleteZone(e().zoneID());
    // Counted after the first start, which made a subscription of its own.
    const int subscriptionsBefore = cloud->requestCount(OperationKind::ModifySubscriptions);
    engine = makeEngine();
    await(e().start());
    EXPECT_EQ(count(QStringLiteral("Note"), QStringLiteral("synced == NO")), 4);
    EXPECT_TRUE(await(e().state()).createdCustomZone);
    // A location that lost the zone (its folder removed) lost the subscription too.
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifySubscriptions), subscriptionsBefore + 1);
    EXPECT_TRUE(await(e().state()).subscribedToPrivateChanges);
    EXPECT_EQ(e().configuration().subscriptionID(), QStringLiteral("PrivateSubscriptionID-Zone"));
}

TEST_F(SetUpTest, AZoneSaveFailingWithRetryAfterWaitsForThatZoneAlone)
{
    // The cloud answers this zone's save with its own error and a retry-after;
    // the request itself succeeds and other zones are saved.
    cloud->injectZoneError(cloud::ZoneID(QStringLiteral("Zone")),
                           cloud::makeRetryableError(cloud::ErrorCode::ZoneBusy, 30));
    // Runs the start without blocking the test, since it cannot finish until the clock has been
    // moved.
    auto starting = started(e().start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::waitingForRetry());
    EXPECT_FALSE(await(e().state()).createdCustomZone);

    // Another engine on another zone of the same cloud goes on meanwhile.
    auto otherEngine = makeEngine(configuration(QStringLiteral("Other")));
    await(otherEngine->start());
    EXPECT_TRUE(await(otherEngine->state()).createdCustomZone);
    EXPECT_FALSE(starting.finished());
    // Read after the other engine's start, because that start saved a zone as well and would
    // otherwise be counted as a retry.
    const int zoneSaves = cloud->requestCount(OperationKind::ModifyZones);

    // 29 s and then 1 s meet the 30 s of the retry-after exactly: no request one second early, and
    // one as soon as the time is up.
    clock.advance(29s);
    settle();
    EXPECT_FALSE(starting.finished()) << "waits the whole retry-after";
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), zoneSaves);
    clock.advance(1s);
    ASSERT_TRUE(starting.waitFinished(5000));
    EXPECT_NO_THROW(starting.take());
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), zoneSaves + 1) << "the same zone saved again";
    EXPECT_TRUE(await(e().state()).createdCustomZone);
    EXPECT_TRUE(await(e().isReady()));
    otherEngine->shutdown();

    // Without a retry-after the zone's error is recorded and thrown.
    defaults->removePersistentDomain();
    cloud->injectZoneError(cloud::ZoneID(QStringLiteral("Third")), cloud::makeError(cloud::ErrorCode::PermissionFailure));
    engine = makeEngine(configuration(QStringLiteral("Third")));
    EXPECT_THROW(await(e().start()), Error);
    EXPECT_EQ(await(e().syncStatus()).kind(), CloudSyncStatus::Case::failed);
    EXPECT_FALSE(await(e().state()).createdCustomZone);
    // No timer is left, so nothing waits to repeat a save that was refused for lack of permission.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(SetUpTest, DiagnosticsNotesInOrder)
{
    await(e().startUploadOnly());
    PendingRelation r;
    r.recordType = QStringLiteral("Note");
    r.primaryKey = QStringLiteral("recordID");
    r.relations = {{QStringLiteral("folder"), QStringLiteral("F")}};
    r.createdAt = kDate;
    // The three relations differ in their primary value alone, and all three are counted: a later
    // one does not replace an earlier one.
    for (const char* name : {"a", "b", "c"}) {
        r.primaryValue = PendingRelation::PrimaryValue::string(QString::fromLatin1(name));
        e().queuePendingRelations({r});
    }
    const CloudSyncDiagnostics d = await(e().diagnostics());
    EXPECT_EQ(d.notes, (QStringList{"Upload-only mode (app extension)", "3 relation(s) waiting for their target records"}));
    // The user's name enters the scope when the account is verified, which upload-only mode leaves
    // out. The request count at the end of the test confirms it.
    EXPECT_FALSE(d.scope.userRecordName);
    EXPECT_EQ(d.engine, QStringLiteral("CoreData"));
    EXPECT_FALSE(d.isRunning);

    // Upload-only mode never verifies the account.
    on([](CoreDataSyncEngine& engine) -> QCoro::Task<void> {
        auto confirming = engine.confirmAccountIfNeeded(TaskContext());
        co_await confirming;
    });
    EXPECT_EQ(cloud->requestCount(OperationKind::UserRecordID), 0);
}

// Runs both decisions for each of the three account changes. Keeping the data after a sign-out is
// the one case that leaves the token, the scope and the synced flags alone, because the state
// still belongs to the user who may come back.
TEST_F(SetUpTest, TheSixDecisions)
{
    using D = LocalDataDecision;
    using R = LocalDataDeletionReason;
    const PendingAccountChange switched = PendingAccountChange::switched(QStringLiteral("_testUser"), QStringLiteral("_b"));
    const PendingAccountChange signedOut = PendingAccountChange::signedOut(QStringLiteral("_testUser"));
    const PendingAccountChange reset = PendingAccountChange::encryptedDataReset();
    struct Row {
        PendingAccountChange change;
        D decision;
        // Whether more notes are unsynced after the decision than before it.
        bool marked;
        std::optional<R> deleted;
        // Whether the zone token is dropped. The last sync date is kept in either case.
        bool stateReset;
        std::optional<CloudSyncScope> scopeAfter;
    };
    const CloudSyncScope stored = scope();
    const Row rows[] = {
        {switched, D::keep, true, std::nullopt, true, scope(QStringLiteral("Zone"), QStringLiteral("_b"))},
        {switched, D::delete_, true, R::accountSwitched, true, scope(QStringLiteral("Zone"), QStringLiteral("_b"))},
        {signedOut, D::keep, false, std::nullopt, false, stored},
        {signedOut, D::delete_, true, R::signedOut, true, scope(QStringLiteral("Zone"), std::nullopt)},
        {reset, D::keep, true, std::nullopt, true, stored},
        {reset, D::delete_, true, R::encryptedDataReset, true, stored},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.change.description()));
        // The former row's engine is released before the defaults are emptied and seeded, so that
        // the new engine is the one that works on them.
        engine.reset();
        defaults->removePersistentDomain();
        CoreDataSyncState s;
        s.zoneChangeToken = QByteArray("t");
        s.lastSyncDate = kDate;
        s.pendingAccountChange = row.change;
        stateStore.save(s, stored);
        insertNotes(1);
        // Notes pile up from row to row, so the row compares counts instead of expecting a fixed
        // number. Row one goes from 0 to 1 and row two from 1 to 2; row three stays at 2, and row
        // four then marks that row's note along with its own and ends at 4.
        const int unsyncedBefore = count(QStringLiteral("Note"), QStringLiteral("synced == NO"));
        std::optional<R> deleted;
        auto c = configuration();
        // Records the reason and deletes nothing. The notes therefore remain, and the rows that
        // delete can be checked for marked notes as well.
        c.deleteLocalData = [&](R reason) -> QCoro::Task<void> {
            deleted = reason;
            co_return;
        };
        engine = makeEngine(c);
        await(e().resolvePendingAccountChange(row.decision));
        EXPECT_EQ(count(QStringLiteral("Note"), QStringLiteral("synced == NO")) > unsyncedBefore, row.marked);
        EXPECT_EQ(deleted, row.deleted);
        const CoreDataSyncState after = await(e().state());
        EXPECT_FALSE(after.pendingAccountChange);
        EXPECT_EQ(!after.zoneChangeToken.has_value(), row.stateReset);
        EXPECT_EQ(after.lastSyncDate.has_value(), true) << "the last sync date is kept";
        EXPECT_EQ(after.keepsDataWhileSignedOut, row.change == signedOut && row.decision == D::keep);
        EXPECT_EQ(await(e().diagnostics()).scope, *row.scopeAfter);
        EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
    }
    // No pending change: nothing happens.
    await(e().resolvePendingAccountChange(D::delete_));
}
