// Quitting with sync running: the manager's own tasks end before the loop does.

#include "Velmo/Sync/CloudKitManager.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;

namespace shutdowntest {

template<typename T>
T await(QCoro::Task<T> task)
{
    return platform::blockingWait(std::move(task), 30000);
}

// A store, its settings and a manager over an in-memory cloud, all on one manual clock.
class ShutDownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud->setClock(&clock);
        settings = platform::UserDefaults::suite(QStringLiteral("CloudKitManagerShutDownTest-")
                                                 + QUuid::createUuid().toString(QUuid::WithoutBraces));
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        await(store->setupContainer(false));
        pastelist::getOrCreateDefaultAllList(*store->viewContext());
        store->save();
        CloudKitManager::Dependencies d;
        d.store = store.get();
        d.settings = settings;
        d.configuration = [settings = settings] {
            CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
            c.userDefaults = settings;
            return c;
        };
        d.makeEngine = [this](CoreDataSyncConfiguration c) {
            CoreDataSyncEngine::Options options;
            options.clock = &clock;
            return CoreDataSyncEngine::create(std::move(c), cloud->makeContainer(), options);
        };
        d.historyTokenFolder = folder.path();
        d.coordinatorOptions.clock = &clock;
        d.showFailure = [](const QString&) {};
        manager = std::make_unique<CloudKitManager>(std::move(d));
        AppDelegate::Hooks hooks;
        manager->connectTo(hooks);
        shutDownHook = hooks.shutDownSync;
    }

    void TearDown() override
    {
        if (!manager)
            return;
        await(manager->shutDown());
        std::weak_ptr<CoreDataSyncEngine> engine = manager->engine();
        manager.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return engine.expired(); }));
    }

    void switchOn()
    {
        settings->set(CloudKitManager::enableSyncKey, true);
        manager->applySyncPreference();
    }

    // What another process's save into the store announces.
    void announceRemoteChange()
    {
        platform::NotificationCenter::defaultCenter().post(platform::ObjectStoreNotification::RemoteChange,
                                                           store->container().persistentStoreCoordinator().get());
    }

    bool engineRuns() { return await(manager->engine()->isSyncEnabled()); }
    bool coordinatorRuns() { return await(manager->coordinator()->isStarted()); }

    platform::ManualClock clock;
    std::shared_ptr<platform::cloud::InMemoryCloud> cloud = platform::cloud::InMemoryCloud::create();
    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<CloudKitManager> manager;
    std::function<QCoro::Task<void>()> shutDownHook;
};

// The status watch never ends on its own and the de-duplication sleeps on a
// clock nobody moves: the shut-down has to cancel both and wait for them.
TEST_F(ShutDownTest, EndsTheStatusWatchAndAPendingDeduplication)
{
    switchOn();
    await(manager->waitForPendingWork());
    ASSERT_TRUE(manager->environmentIsReady());
    ASSERT_TRUE(engineRuns());

    // A change from elsewhere: a de-duplication runs a second later.
    QSignalSpy merged(manager.get(), &CloudKitManager::defaultAllListsDeduplicated);
    announceRemoteChange();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        return merged.count() >= 1;
    }, 30000));
    // Another one, and the quit comes before its second has passed.
    announceRemoteChange();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(manager->hasPendingTasks());
    // (A run whose second had already passed may have ended meanwhile.)
    const int runs = merged.count();

    ASSERT_TRUE(shutDownHook);
    await(shutDownHook());
    EXPECT_FALSE(manager->hasPendingTasks()) << "no task of the manager is left waiting";
    EXPECT_FALSE(manager->environmentIsReady());
    EXPECT_FALSE(coordinatorRuns());
    EXPECT_FALSE(engineRuns());

    // The de-duplication ended without its second passing, and never runs.
    clock.advance(5s);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(merged.count(), runs);
    // Nothing starts sync again afterwards; a second call waits for the same end.
    manager->applySyncPreference();
    announceRemoteChange();
    await(manager->shutDown());
    EXPECT_FALSE(manager->hasPendingTasks());
    EXPECT_FALSE(engineRuns());
}

// A quit that comes while sync is still starting: the start gives up and
// leaves neither the coordinator nor the engine running.
TEST_F(ShutDownTest, EndsAStartThatHasNotRunYet)
{
    QSignalSpy started(manager.get(), &CloudKitManager::environmentStarted);
    switchOn();
    ASSERT_TRUE(manager->hasPendingTasks());
    await(manager->shutDown());
    EXPECT_FALSE(manager->hasPendingTasks());
    EXPECT_FALSE(coordinatorRuns());
    EXPECT_FALSE(engineRuns());
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 0);
}

TEST_F(ShutDownTest, EndsAStartThatIsHalfWay)
{
    // Sync is ready and its first round is still to come.
    std::optional<QCoro::Task<void>> quitting;
    QObject::connect(manager.get(), &CloudKitManager::environmentStarted, manager.get(),
                     [&] { quitting.emplace(manager->shutDown()); }, Qt::SingleShotConnection);
    switchOn();
    ASSERT_TRUE(testsupport::waitUntil([&] { return quitting.has_value(); }, 30000));
    await(std::move(*quitting));
    EXPECT_FALSE(manager->hasPendingTasks());
    EXPECT_FALSE(manager->environmentIsReady());
    EXPECT_FALSE(coordinatorRuns());
    EXPECT_FALSE(engineRuns());
}

// Switched off, nothing of sync runs: the shut-down ends at once.
TEST_F(ShutDownTest, WithSyncOffThereIsNothingToWaitFor)
{
    settings->set(CloudKitManager::enableSyncKey, false);
    manager->applySyncPreference();
    await(manager->waitForPendingWork());
    await(manager->shutDown());
    EXPECT_FALSE(manager->hasPendingTasks());
    EXPECT_EQ(manager->engine(), nullptr);
}

} // namespace shutdowntest
