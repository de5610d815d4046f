#include "Velmo/Sync/CloudKitManager.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

template<typename T>
T await(QCoro::Task<T> task)
{
    return platform::blockingWait(std::move(task), 30000);
}

// One install: a store in a folder of its own, its own settings, and a
// controller whose engine talks to the shared in-memory cloud.
class Device {
public:
    Device(const std::shared_ptr<platform::cloud::InMemoryCloud>& cloud, platform::ManualClock& clock)
        : settings(platform::UserDefaults::suite(QStringLiteral("CloudKitManagerTest-")
                                                 + QUuid::createUuid().toString(QUuid::WithoutBraces)))
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        await(store->setupContainer(false));
        CloudKitManager::Dependencies d;
        d.store = store.get();
        d.settings = settings;
        d.configuration = [settings = settings] {
            CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
            c.userDefaults = settings;
            return c;
        };
        d.makeEngine = [cloud, &clock, this](CoreDataSyncConfiguration c) {
            ++enginesMade;
            CoreDataSyncEngine::Options options;
            options.clock = &clock;
            return CoreDataSyncEngine::create(std::move(c), cloud->makeContainer(), options);
        };
        d.historyTokenFolder = folder.path();
        d.coordinatorOptions.clock = &clock;
        manager = std::make_unique<CloudKitManager>(std::move(d));
    }
    ~Device()
    {
        if (manager) {
            settings->set(CloudKitManager::enableSyncKey, false);
            manager->applySyncPreference();
            await(manager->waitForPendingWork());
            // The engine goes once its last task has ended, before the clock does.
            std::weak_ptr<CoreDataSyncEngine> engine = manager->engine();
            manager.reset();
            EXPECT_TRUE(testsupport::waitUntil([&] { return engine.expired(); }));
        }
    }

    void setSync(bool on)
    {
        settings->set(CloudKitManager::enableSyncKey, on);
        manager->applySyncPreference();
    }

    void addList(const QString& name)
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto list = context->insertNewObject(PasteList::entityName);
            list->setValue("name", name);
            context->save();
        });
    }

    bool hasList(const QString& name)
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request = PasteList::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("name == %@"), {name});
            return context->count(request) == 1;
        });
    }

    // The statistics record notes that the default exclusions were made.
    bool defaultsMade()
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request = PasteStats::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("defaultExcludeRulesCreated == YES"));
            return context->count(request) > 0;
        });
    }

    bool isRunning()
    {
        return await(manager->coordinator()->isStarted()) && await(manager->engine()->isSyncEnabled());
    }

    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<CloudKitManager> manager;
    int enginesMade = 0;
};

class CloudKitManagerTest : public ::testing::Test {
protected:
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
