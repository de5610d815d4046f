#include "Velmo/Sync/CloudKitManager.h"
#include "Velmo/Sync/tests/SyncTestDevice.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Core/NetworkReachability.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "HUDKit/HUDState.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Sync/SyncStoreUpkeep.h"
#include "Velmo/SyncStatus/SyncTexts.h"
#include "Cumulet/RecordMapping.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QFile>
#include <QScopeGuard>
#include <array>
#include <atomic>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace std::chrono_literals;

namespace {

using synctest::await;
using synctest::Device;

class CloudKitManagerTest : public ::testing::Test {
protected:
    void SetUp() override { cloud->setClock(&clock); }
    platform::ManualClock clock;
    std::shared_ptr<platform::cloud::InMemoryCloud> cloud = platform::cloud::InMemoryCloud::create();
};

TEST_F(CloudKitManagerTest, TwoAppliesInARowStartOnce)
{
    Device a(cloud, clock);
    QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
    a.setSync(true);
    a.manager->applySyncPreference();
    await(a.manager->waitForPendingWork());

    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(a.enginesMade, 1);
    EXPECT_TRUE(a.manager->environmentIsReady());
    EXPECT_TRUE(a.isRunning());
    // The first sync has run: the status mirror has seen the engine go idle again.
    EXPECT_TRUE(testsupport::waitUntil([&] { return a.manager->syncStatus() == CloudSyncStatus::idle(); }));
}

TEST_F(CloudKitManagerTest, SwitchingOffStopsAndSyncNowThenFails)
{
    Device a(cloud, clock);
    // Off from the start: no engine is made at all.
    a.setSync(false);
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(a.manager->engine(), nullptr);
    EXPECT_THROW(await(a.manager->syncNow()), platform::Error);

    a.setSync(true);
    await(a.manager->waitForPendingWork());
    ASSERT_TRUE(a.isRunning());

    QSignalSpy stopped(a.manager.get(), &CloudKitManager::environmentStopped);
    a.setSync(false);
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(a.manager->environmentIsReady());
    EXPECT_FALSE(a.isRunning());
    try {
        await(a.manager->syncNow());
        ADD_FAILURE() << "syncNow succeeded while sync is off";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("Sync is disabled or not ready yet."));
    }

    // And on again: the same engine starts again.
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    EXPECT_TRUE(a.isRunning());
    EXPECT_EQ(a.enginesMade, 1);
}

TEST_F(CloudKitManagerTest, SwitchingOffDuringTheFirstSyncRunsTwoStops)
{
    Device a(cloud, clock);
    QSignalSpy stopped(a.manager.get(), &CloudKitManager::environmentStopped);
    // Switched off as soon as sync is ready, while the first sync is still to come.
    QObject::connect(a.manager.get(), &CloudKitManager::environmentStarted, a.manager.get(),
                     [&a] { a.setSync(false); }, Qt::SingleShotConnection);
    a.setSync(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stopped.count() == 2; }, 30000));
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(stopped.count(), 2);
    EXPECT_FALSE(a.manager->environmentIsReady());
    EXPECT_FALSE(a.isRunning());
}

TEST_F(CloudKitManagerTest, AnItemSavedInOneStoreReachesTheOther)
{
    Device a(cloud, clock);
    Device b(cloud, clock);
    a.setSync(true);
    b.setSync(true);
    await(a.manager->waitForPendingWork());
    await(b.manager->waitForPendingWork());

    a.addList(QStringLiteral("Work"));
    await(a.manager->syncNow());
    await(b.manager->syncNow());
    EXPECT_TRUE(b.hasList(QStringLiteral("Work")));

    // The other way, through the cloud's push instead of Sync Now.
    b.addList(QStringLiteral("Home"));
    await(b.manager->syncNow());
    cloud->sendPush(QStringLiteral("PrivateSubscriptionID-Velmo"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return a.hasList(QStringLiteral("Home")); }, 30000));
    EXPECT_TRUE(a.hasList(QStringLiteral("Work")));
}

// The store defaults (the exclusion rules and their flag) are made once the first sync has
// run, at once without an account or with sync off, and wait for a good
// fetch when the first sync failed with an account.
TEST_F(CloudKitManagerTest, StoreDefaultsFollowTheFirstSync)
{
    {
        Device synced(cloud, clock);
        synced.setSync(true);
        await(synced.manager->waitForPendingWork());
        EXPECT_TRUE(testsupport::waitUntil([&] { return synced.defaultsMade(); }));
    }
    {
        Device off(cloud, clock);
        off.setSync(false);
        EXPECT_TRUE(testsupport::waitUntil([&] { return off.defaultsMade(); }));
    }
    {
        auto noAccountCloud = platform::cloud::InMemoryCloud::create();
        noAccountCloud->signOut();
        Device alone(noAccountCloud, clock);
        alone.setSync(true);
        await(alone.manager->waitForPendingWork());
        EXPECT_FALSE(alone.manager->environmentIsReady());
        EXPECT_TRUE(testsupport::waitUntil([&] { return alone.defaultsMade(); }));
    }
    {
        Device failing(cloud, clock);
        cloud->injectError(platform::cloud::OperationKind::DatabaseChanges,
                           platform::cloud::makeError(platform::cloud::ErrorCode::ServerRejectedRequest), 100);
        failing.setSync(true);
        await(failing.manager->waitForPendingWork());
        EXPECT_TRUE(failing.manager->storeDefaultsAreDeferred());
        EXPECT_FALSE(failing.defaultsMade());
        // Switching off makes them at once.
        failing.setSync(false);
        await(failing.manager->waitForPendingWork());
        EXPECT_FALSE(failing.manager->storeDefaultsAreDeferred());
        EXPECT_TRUE(testsupport::waitUntil([&] { return failing.defaultsMade(); }));
    }
}

// The wait after a start covers the save of the defaults it made, so a round
// right after it uploads them with everything else.
TEST_F(CloudKitManagerTest, TheWaitCoversTheSaveOfTheStoreDefaults)
{
    std::atomic<bool> entered = false;
    QSemaphore release;
    Device a(cloud, clock, false, [&](platform::ManagedObjectContext& context) {
        entered = true;
        release.acquire();
        syncstoreupkeep::createDefaultListsAndRulesIfNeeded(context);
    });
    a.setSync(true);
    auto waiting = platform::spawn(platform::mainExecutor(), platform::TaskContext(), [&a](platform::TaskContext) {
        return a.manager->waitForPendingWork();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return entered.load(); }));
    EXPECT_FALSE(testsupport::waitUntil([&] { return waiting.isFinished(); }, 1000))
        << "the wait ended while the defaults were still being made";
    release.release();
    await(waiting.value());
    EXPECT_TRUE(a.defaultsMade());
    await(a.manager->syncNow());
    EXPECT_EQ(a.content().unsynced, 0);
}

TEST_F(CloudKitManagerTest, AStartWithoutAccountIsRetriedWhenOneSignsIn)
{
    cloud->signOut();
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    ASSERT_FALSE(a.manager->environmentIsReady());

    QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
    cloud->signIn(QStringLiteral("_testUser"));
    ASSERT_TRUE(started.wait(30000));
    await(a.manager->waitForPendingWork());
    EXPECT_TRUE(a.manager->environmentIsReady());
    EXPECT_TRUE(a.isRunning());
    // A change while sync runs is the engine's own business: no second start.
    cloud->signIn(QStringLiteral("_testUser"));
    QCoreApplication::processEvents();
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(started.count(), 1);
}

// A set-up that failed with an error that is not transient waits for the
// user, and Sync Now makes it again and runs the round.
TEST_F(CloudKitManagerTest, SyncNowAfterAFailedSetUpSetsUpAgainAndSyncs)
{
    cloud->injectError(platform::cloud::OperationKind::ModifyZones,
                       platform::cloud::makeError(platform::cloud::ErrorCode::ServerRejectedRequest), 1000);
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    ASSERT_FALSE(a.manager->environmentIsReady());

    cloud->clearFaults();
    a.addList(QStringLiteral("After the failed set-up"));
    EXPECT_NO_THROW(await(a.manager->syncNow()));
    await(a.manager->waitForPendingWork());
    EXPECT_TRUE(a.manager->environmentIsReady());
    EXPECT_TRUE(a.isRunning());
    EXPECT_GT(cloud->requestCount(platform::cloud::OperationKind::ModifyRecords), 0) << "the round ran";
}

// The engine's account changes reach the shell: a sign-out is mirrored
// without a prompt, a switch to another user prompts until it is decided.
TEST_F(CloudKitManagerTest, AccountChangesAreMirroredAndPrompted)
{
    struct Case {
        const char* name;
        std::function<void(platform::cloud::InMemoryCloud&)> change;
        PendingAccountChange::Case expected;
        bool prompts;
        LocalDataDecision decision = LocalDataDecision::keep;
    };
    const Case cases[] = {
        {"sign-out", [](auto& c) { c.signOut(); }, PendingAccountChange::Case::signedOut, false},
        {"switch, keep", [](auto& c) { c.signIn(QStringLiteral("other")); }, PendingAccountChange::Case::switched, true},
        {"switch, delete", [](auto& c) { c.signIn(QStringLiteral("other")); }, PendingAccountChange::Case::switched, true,
         LocalDataDecision::delete_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ownCloud = platform::cloud::InMemoryCloud::create();
        Device a(ownCloud, clock);
        a.setSync(true);
        await(a.manager->waitForPendingWork());
        a.addList(QStringLiteral("Work"));
        await(a.manager->syncNow());
        ASSERT_TRUE(a.manager->environmentIsReady());

        c.change(*ownCloud);
        EXPECT_THROW(await(a.manager->syncNow()), platform::Error);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const auto change = a.manager->pendingAccountChange().value();
            return change && change->kind == c.expected;
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(a.manager->accountChangePrompt().value().has_value(), c.prompts);
        if (!c.prompts)
            continue;

        // Decided: the prompt goes and sync starts again with the new account,
        // once; a start asked for during the decision waits for it and gives way.
        QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
        QCoro::Task<void> deciding = a.manager->resolvePendingAccountChange(c.decision);
        a.manager->applySyncPreference();
        platform::NotificationCenter::defaultCenter().post(platform::cloud::AccountChangedNotification);
        await(std::move(deciding));
        await(a.manager->waitForPendingWork());
        EXPECT_EQ(started.count(), 1);
        EXPECT_FALSE(a.manager->accountChangePrompt().value().has_value());
        EXPECT_FALSE(a.manager->pendingAccountChange().value().has_value());
        EXPECT_TRUE(a.manager->environmentIsReady());
        EXPECT_NO_THROW(await(a.manager->syncNow()));
        EXPECT_EQ(a.hasList(QStringLiteral("Work")), c.decision == LocalDataDecision::keep);
    }
}

// A decision the engine cannot apply reaches the caller; the prompt is gone,
// the change still waits, and sync stays stopped until it is applied again.
TEST_F(CloudKitManagerTest, AFailingDecisionLeavesSyncStopped)
{
    auto ownCloud = platform::cloud::InMemoryCloud::create();
    Device a(ownCloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    a.addItem(QStringLiteral("kept"));
    await(a.manager->syncNow());
    ownCloud->signIn(QStringLiteral("other"));
    EXPECT_THROW(await(a.manager->syncNow()), platform::Error);
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.manager->accountChangePrompt().value().has_value(); }));

    // Deleting the local data fails.
    a.failEvery("DELETE", PasteItem::entityName);
    QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
    EXPECT_THROW(await(a.manager->resolvePendingAccountChange(LocalDataDecision::delete_)), platform::Error);
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(a.manager->environmentIsReady());
    EXPECT_FALSE(a.manager->syncMaintenanceInProgress());
    EXPECT_FALSE(a.manager->accountChangePrompt().value().has_value());
    ASSERT_TRUE(a.manager->pendingAccountChange().value().has_value());
    EXPECT_EQ(a.manager->pendingAccountChange().value()->kind, PendingAccountChange::Case::switched);
    EXPECT_EQ(a.content().names[PasteItem::entityName], QStringList{QStringLiteral("kept")});
}

// The shell's steps as main() connects them: the launch step starts sync;
// a later save goes up after the debounce, the wake steps in between.
TEST_F(CloudKitManagerTest, TheShellStepsStartSyncAndSavesGoUp)
{
    Device a(cloud, clock);
    Device b(cloud, clock);
    AppDelegate::Hooks hooks;
    a.manager->connectTo(hooks);
    ASSERT_TRUE(hooks.applySyncPreference && hooks.resetSyncErrorIfNeeded && hooks.retryNowIfNeeded
                && hooks.scheduleSync);
    a.settings->set(CloudKitManager::enableSyncKey, true);
    hooks.applySyncPreference();
    await(a.manager->waitForPendingWork());
    ASSERT_TRUE(a.manager->environmentIsReady());
    b.setSync(true);
    await(b.manager->waitForPendingWork());

    a.addList(QStringLiteral("Travel"));
    hooks.resetSyncErrorIfNeeded();
    hooks.retryNowIfNeeded();
    hooks.scheduleSync();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        await(b.manager->syncNow());
        return b.hasList(QStringLiteral("Travel"));
    }, 30000));
}

} // namespace

namespace {

// A reset keeping the local data uploads every object again as a new record
// and loses nothing; one deleting it takes the cloud's copy instead.
TEST_F(CloudKitManagerTest, ResetSyncUploadsEverythingAgainOrTakesTheCloudsCopy)
{
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "deleting local data" : "keeping local data");
        auto ownCloud = platform::cloud::InMemoryCloud::create();
        ownCloud->setClock(&clock);
        Device a(ownCloud, clock);
        a.setSync(true);
        await(a.manager->waitForPendingWork());
        a.addList(QStringLiteral("Work"));
        a.addItem(QStringLiteral("in work"), QStringLiteral("Work"));
        a.addItem(QStringLiteral("loose"));
        await(a.manager->syncNow());
        const Device::Content before = a.content();
        ASSERT_EQ(before.unsynced, 0);
        ASSERT_FALSE(before.recordIDs.isEmpty());
        const int cloudRecords = ownCloud->recordCount();

        QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
        await(a.manager->resetSync(deleting));
        await(a.manager->waitForPendingWork());
        EXPECT_EQ(started.count(), 1);
        EXPECT_FALSE(a.manager->syncMaintenanceInProgress());
        ASSERT_TRUE(a.manager->environmentIsReady());
        await(a.manager->syncNow());

        const Device::Content after = a.content();
        EXPECT_EQ(after.names, before.names);
        EXPECT_EQ(after.unsynced, 0);
        EXPECT_EQ(after.withoutRecord, 0);
        if (deleting)
            EXPECT_EQ(after.recordIDs, before.recordIDs) << "the cloud's records came back";
        else
            EXPECT_FALSE(after.recordIDs.intersects(before.recordIDs)) << "every object went up as a new record";
        EXPECT_EQ(a.allListCount(), 1);
        EXPECT_EQ(ownCloud->recordCount(), cloudRecords) << "the cloud holds each object once";
        EXPECT_TRUE(a.shown.isEmpty());
    }
}

// A purge or resync whose store work fails is told once; maintenance ends
// and sync starts again.
TEST_F(CloudKitManagerTest, AFailedPurgeOrResyncIsShownAndSyncStartsAgain)
{
    const struct {
        const char* name;
        bool deleting;
        const char* operation;
        const char* text;
    } rows[] = {
        {"purge", true, "DELETE", "Couldn't delete the data on this computer"},
        {"resync", false, "UPDATE", "Couldn't prepare this computer's data for upload"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ownCloud = platform::cloud::InMemoryCloud::create();
        Device a(ownCloud, clock);
        a.setSync(true);
        await(a.manager->waitForPendingWork());
        a.addItem(QStringLiteral("kept"));
        await(a.manager->syncNow());
        a.failEvery(row.operation, PasteItem::entityName);

        await(a.manager->resetSync(row.deleting));
        await(a.manager->waitForPendingWork());
        ASSERT_EQ(a.shown.size(), 1);
        EXPECT_TRUE(a.shown[0].startsWith(QLatin1String(row.text))) << a.shown[0].toStdString();
        EXPECT_TRUE(a.shown[0].contains(QLatin1String("injected"))) << a.shown[0].toStdString();
        EXPECT_FALSE(a.manager->syncMaintenanceInProgress());
        EXPECT_TRUE(a.manager->environmentIsReady());
        EXPECT_TRUE(a.isRunning());
        EXPECT_EQ(a.content().names[PasteItem::entityName], QStringList{QStringLiteral("kept")});
    }
}

// Without a reporter of its own the controller tells the user through the HUD.
TEST_F(CloudKitManagerTest, AFailedPurgeIsShownInTheHUD)
{
    auto ownCloud = platform::cloud::InMemoryCloud::create();
    Device a(ownCloud, clock, true);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    a.addItem(QStringLiteral("kept"));
    await(a.manager->syncNow());
    a.failEvery("DELETE", PasteItem::entityName);
    await(a.manager->resetSync(true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return HUDState::shared().isPresented(); }));
    EXPECT_TRUE(HUDState::shared().title().startsWith(QLatin1String("Couldn't delete the data on this computer")))
        << HUDState::shared().title().toStdString();
    EXPECT_EQ(HUDState::shared().style(), HUDStyle::Error);
    await(a.manager->waitForPendingWork());
    // The HUD leaves by itself; its exit ends before the program does.
    EXPECT_TRUE(testsupport::waitUntil([] {
        return !HUDState::shared().isPresented() && !HUDState::shared().isTransitioning();
    }, 20000));
}

// The maintenance operations refuse, without a word, while sync is off, not
// ready, or repairing; the environment restart keeps the generation.
TEST_F(CloudKitManagerTest, MaintenanceGuards)
{
    enum class State { off, repairing, ready };
    enum class Operation { reset, decide, restart };
    const struct {
        const char* name;
        State state;
        Operation operation;
        bool acts;
    } rows[] = {
        {"reset while off", State::off, Operation::reset, false},
        {"reset while repairing", State::repairing, Operation::reset, false},
        {"reset while ready", State::ready, Operation::reset, true},
        {"decision while off", State::off, Operation::decide, false},
        {"decision while repairing", State::repairing, Operation::decide, false},
        {"decision while ready", State::ready, Operation::decide, true},
        {"restart while off", State::off, Operation::restart, false},
        {"restart while repairing", State::repairing, Operation::restart, false},
        {"restart while ready", State::ready, Operation::restart, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Device a(cloud, clock);
        a.setSync(true);
        await(a.manager->waitForPendingWork());
        if (row.state == State::off) {
            a.setSync(false);
            await(a.manager->waitForPendingWork());
        }
        a.manager->isRelationshipRepairInProgress() = row.state == State::repairing;
        const bool readyBefore = a.manager->environmentIsReady();

        QSignalSpy stopped(a.manager.get(), &CloudKitManager::environmentStopped);
        QSignalSpy started(a.manager.get(), &CloudKitManager::environmentStarted);
        switch (row.operation) {
        case Operation::reset: await(a.manager->resetSync(false)); break;
        case Operation::decide: await(a.manager->resolvePendingAccountChange(LocalDataDecision::keep)); break;
        case Operation::restart: await(a.manager->restartEnvironment()); break;
        }
        await(a.manager->waitForPendingWork());
        EXPECT_EQ(started.count(), row.acts ? 1 : 0);
        EXPECT_EQ(a.manager->environmentIsReady(), row.acts ? true : readyBefore);
        // The restart stops only the coordinator, the others stop everything.
        EXPECT_EQ(stopped.count(), row.acts && row.operation != Operation::restart ? 1 : 0);
        a.manager->isRelationshipRepairInProgress() = false;
    }
}

TEST_F(CloudKitManagerTest, PushResults)
{
    Device a(cloud, clock);
    Device b(cloud, clock);
    a.setSync(true);
    b.setSync(true);
    await(a.manager->waitForPendingWork());
    await(b.manager->waitForPendingWork());

    // A change of another device arrives.
    b.addList(QStringLiteral("Work"));
    await(b.manager->syncNow());
    EXPECT_EQ(await(a.manager->handleRemoteNotification()), SyncRemoteNotificationResult::newData);
    EXPECT_TRUE(a.hasList(QStringLiteral("Work")));
    // b's upload pushed to a as well: that fetch ends before the faults below
    // are planned, and b rounds no more.
    b.setSync(false);
    await(b.manager->waitForPendingWork());
    await(a.manager->waitForPendingWork());

    // While a repair runs the push is ignored: nothing is fetched.
    const int fetches = cloud->requestCount(platform::cloud::OperationKind::DatabaseChanges);
    a.manager->isRelationshipRepairInProgress() = true;
    EXPECT_EQ(await(a.manager->handleRemoteNotification()), SyncRemoteNotificationResult::noData);
    EXPECT_EQ(cloud->requestCount(platform::cloud::OperationKind::DatabaseChanges), fetches);
    a.manager->isRelationshipRepairInProgress() = false;

    // A failing fetch: failed while sync stays on, noData once it was switched off meanwhile.
    for (const bool switchOff : {false, true}) {
        SCOPED_TRACE(switchOff ? "switched off during the fetch" : "still on");
        cloud->injectError(platform::cloud::OperationKind::DatabaseChanges,
                           platform::cloud::makeError(platform::cloud::ErrorCode::ServerRejectedRequest));
        cloud->stall(platform::cloud::OperationKind::DatabaseChanges, 5s);
        const int stalled = cloud->stalledRequests();
        auto push = platform::spawn(platform::mainExecutor(), platform::TaskContext(), [&a](platform::TaskContext) {
            return a.manager->handleRemoteNotification();
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() > stalled; }));
        if (switchOff)
            a.settings->set(CloudKitManager::enableSyncKey, false);
        clock.advance(5s);
        EXPECT_EQ(await(push.value()),
                  switchOff ? SyncRemoteNotificationResult::noData : SyncRemoteNotificationResult::failed);
    }
    // Off: no fetch at all, and the entry points that need sync fail.
    a.manager->applySyncPreference();
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(await(a.manager->handleRemoteNotification()), SyncRemoteNotificationResult::noData);
    EXPECT_THROW(await(a.manager->fetchAllChanges()), platform::Error);
}

// The wait covers the fetch a push of the cloud started.
TEST_F(CloudKitManagerTest, TheWaitCoversAPushBeingHandled)
{
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());

    cloud->stall(platform::cloud::OperationKind::DatabaseChanges, 5s);
    const int stalled = cloud->stalledRequests();
    const int fetches = cloud->requestCount(platform::cloud::OperationKind::DatabaseChanges);
    cloud->sendPush(QStringLiteral("PrivateSubscriptionID-Velmo"));
    QCoreApplication::processEvents();
    auto waiting = platform::spawn(platform::mainExecutor(), platform::TaskContext(), [&a](platform::TaskContext) {
        return a.manager->waitForPendingWork();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() > stalled; }));
    EXPECT_EQ(cloud->requestCount(platform::cloud::OperationKind::DatabaseChanges), fetches + 1);
    EXPECT_FALSE(waiting.isFinished()) << "the wait ended while the push's fetch was still running";
    clock.advance(5s);
    await(waiting.value());
}

// syncNow() and fetchAllChanges() before the start has made sync ready.
TEST_F(CloudKitManagerTest, EntryPointsBeforeReadyFail)
{
    Device a(cloud, clock);
    using platform::cloud::OperationKind;
    // The set-up waits at its first request, whichever it is.
    for (auto kind : {OperationKind::AccountStatus, OperationKind::UserRecordID, OperationKind::FetchZones,
                      OperationKind::ModifyZones})
        cloud->stall(kind, 5s);
    a.setSync(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() > 0; }));
    for (auto entry : {&CloudKitManager::syncNow, &CloudKitManager::fetchAllChanges}) {
        try {
            await((a.manager.get()->*entry)());
            ADD_FAILURE() << "succeeded before sync was ready";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(SyncUnavailableError::is(error));
            EXPECT_EQ(error.localizedDescription(), QStringLiteral("Sync is disabled or not ready yet."));
        }
    }
    cloud->clearFaults();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock.advance(5s);
        return a.manager->environmentIsReady();
    }));
    await(a.manager->waitForPendingWork());
    EXPECT_NO_THROW(await(a.manager->fetchAllChanges()));
}

// Sync brings a second default All list (an older install uploaded its own);
// the remote-change watch merges it a second after the import, also after a
// second start without a stop in between.
TEST_F(CloudKitManagerTest, ASecondAllListFromSyncIsMerged)
{
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(a.allListCount(), 1);
    // Started again while running: the watch of the new generation must work.
    a.manager->applySyncPreference();
    await(a.manager->waitForPendingWork());
    ASSERT_TRUE(a.manager->environmentIsReady());

    // Another install's All list, written to the cloud as that install did.
    platform::cloud::Record record(PasteList::entityName,
                                   platform::cloud::RecordID(QStringLiteral("older-install-all"),
                                                             a.manager->engine()->zoneID()));
    {
        Device other(platform::cloud::InMemoryCloud::create(), clock);
        auto context = other.store->newBackgroundContext();
        context->performAndWait([&] {
            platform::FetchRequest request = PasteList::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("listType == -1"));
            auto list = context->fetch(request).value(0);
            list->setValue("updateDate", QDateTime::currentDateTimeUtc().addDays(-1));
            RecordMapping::updateRecord(*list, record);
        });
    }
    await(cloud->makeContainer().privateCloudDatabase().modifyRecords({record}, {}));

    QSignalSpy merged(a.manager.get(), &CloudKitManager::defaultAllListsDeduplicated);
    await(a.manager->syncNow());
    EXPECT_EQ(a.allListCount(), 2);
    EXPECT_EQ(merged.count(), 0) << "not before a second has passed";
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        return merged.count() > 0;
    }, 30000));
    EXPECT_EQ(a.allListCount(), 1);
    // This install's own list stays.
    auto context = a.store->newBackgroundContext();
    context->performAndWait([&] {
        platform::FetchRequest request = PasteList::fetchRequest();
        request.predicate = platform::Predicate::parse(QStringLiteral("listType == -1"));
        EXPECT_FALSE(context->fetch(request).value(0)->value("recordID").isValid());
    });
}

// Two fresh installs started together, and a third that ran without sync and
// joins later, end with one of each default list and one statistics record
// everywhere; an item pinned on the third stays pinned.
TEST_F(CloudKitManagerTest, DefaultListsOfSeveralInstallsBecomeOneOfEach)
{
    Device a(cloud, clock);
    Device b(cloud, clock);
    Device c(cloud, clock);
    a.setSync(true);
    b.setSync(true);
    c.setSync(false);
    await(a.manager->waitForPendingWork());
    await(b.manager->waitForPendingWork());
    await(c.manager->waitForPendingWork());
    const QString pin = QStringLiteral("\U0001F4CC");
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.hasList(pin); }));
    c.addItem(QStringLiteral("pinned on c"), pin);
    c.setSync(true);
    await(c.manager->waitForPendingWork());

    const auto defaults = [&](Device& d) {
        auto context = d.store->newBackgroundContext();
        return context->performAndWait([&] {
            QStringList names;
            for (const auto& list : context->fetch(PasteList::fetchRequest()))
                if (list->value("listType").toInt() != -1)
                    names << list->value("name").toString();
            names.sort();
            names << QString::number(context->count(platform::FetchRequest(PasteStats::entityName)));
            platform::FetchRequest pinned = PasteItem::fetchRequest();
            pinned.predicate = platform::Predicate::parse(QStringLiteral("text == 'pinned on c'"));
            const auto item = context->fetch(pinned).value(0);
            const auto list = item ? item->toOne("list") : nullptr;
            names << (list ? list->value("name").toString() : QStringLiteral("-"));
            return names;
        });
    };
    const QStringList oneOfEach = {QStringLiteral("Image"), QStringLiteral("Link"), QStringLiteral("Text"),
                                   QStringLiteral("Today"), pin, QStringLiteral("1"), pin};
    std::array<Device*, 3> devices{&a, &b, &c};
    // Rounds go on, a second apart, until every install agrees.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (Device* d : devices) {
            try {
                await(d->manager->syncNow());
            } catch (const platform::Error&) {
            }
        }
        clock.advance(1s);
        QCoreApplication::processEvents();
        return std::all_of(devices.begin(), devices.end(), [&](Device* d) { return defaults(*d) == oneOfEach; });
    }, 60000)) << defaults(a).join(',').toStdString() << " | " << defaults(b).join(',').toStdString() << " | "
                << defaults(c).join(',').toStdString();
}

} // namespace

namespace {

// A folder of this machine needs no network: a transient failure is retried
// even while the machine has none.
TEST_F(CloudKitManagerTest, AFolderLocationIsRetriedWithoutANetwork)
{
    qputenv(platform::cloud::FolderCloud::RootEnvironmentVariable, QFile::encodeName(testsupport::homePath() + QStringLiteral("/folder-location")));
    platform::NetworkReachability::shared().setOverride(false);
    const auto restore = qScopeGuard([] {
        qunsetenv(platform::cloud::FolderCloud::RootEnvironmentVariable);
        platform::NetworkReachability::shared().setOverride(std::nullopt);
    });
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    ASSERT_TRUE(a.manager->environmentIsReady());

    cloud->injectError(platform::cloud::OperationKind::ModifyRecords,
                       platform::cloud::makeError(platform::cloud::ErrorCode::NetworkFailure));
    a.addList(QStringLiteral("Offline"));
    EXPECT_THROW(await(a.manager->syncNow()), platform::Error);
    const int saves = cloud->requestCount(platform::cloud::OperationKind::ModifyRecords);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        return cloud->requestCount(platform::cloud::OperationKind::ModifyRecords) > saves;
    }, 30000)) << "the retry round ran";
}

// A WebDAV location needs the network: a retry that falls due while there is
// none waits, and the round runs as soon as the network returns, with no
// timer left to wait for. (The network's state comes from the reachability
// seam: a test cannot take this machine's network away.)
TEST_F(CloudKitManagerTest, AWebDavLocationsWaitForTheNetworkEndsWhenItReturns)
{
    auto& standard = platform::UserDefaults::standard();
    standard.setString(platform::cloud::SyncLocation::LocationKey, QStringLiteral("https://cloud.example.org/dav/"));
    const auto restore = qScopeGuard([&] {
        standard.remove(platform::cloud::SyncLocation::LocationKey);
        platform::NetworkReachability::shared().setOverride(std::nullopt);
    });
    Device a(cloud, clock);
    a.setSync(true);
    await(a.manager->waitForPendingWork());
    ASSERT_TRUE(a.manager->environmentIsReady());

    auto events = a.manager->coordinator()->retryEvents();
    platform::NetworkReachability::shared().setOverride(false);
    cloud->injectError(platform::cloud::OperationKind::ModifyRecords,
                       platform::cloud::makeError(platform::cloud::ErrorCode::NetworkFailure));
    a.addList(QStringLiteral("Offline"));
    EXPECT_THROW(await(a.manager->syncNow()), platform::Error);
    const int saves = cloud->requestCount(platform::cloud::OperationKind::ModifyRecords);
    // The retry falls due while the network is away: it waits, no round.
    bool waiting = false;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        while (const auto event = events.tryNext())
            waiting = waiting || event->kind == SyncRetryEvent::Case::waitingForNetwork;
        return waiting;
    }, 30000));
    await(a.manager->waitForPendingWork());
    EXPECT_EQ(cloud->requestCount(platform::cloud::OperationKind::ModifyRecords), saves);

    platform::NetworkReachability::shared().setOverride(true);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return cloud->requestCount(platform::cloud::OperationKind::ModifyRecords) > saves; }, 30000))
        << "the round ran when the network returned";
}

} // namespace
