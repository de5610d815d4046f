/*
 * Builds the whole sync stack for tests: a store on disk, the sync manager, the repair entry and
 * the sources for the cleanup of old items. SetUp switches sync on through the settings and waits
 * until the environment is ready, so a test body starts with a running engine. The manual clock,
 * the cloud and the settings are shared by the parts, and tests steer the stack through them.
 * TearDown takes it apart in reverse and checks that the engine is really freed.
 */
#pragma once

// The history store synced through the app's sync controller to an
// in-memory cloud, timed by a manual clock.

#include "Velmo/Sync/CloudKitManager.h"
#include "Velmo/SyncStatus/OldItemsCleanup.h"
#include "Velmo/SyncStatus/RelationshipRepairEntry.h"

#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace syncedstore {

// Lets plain test code use coroutine tasks: blocks until the task is done and hands back its
// result, with a time limit so that a stuck task doesn't hang the run.
template<typename T>
T await(QCoro::Task<T> task)
{
    return platform::blockingWait(std::move(task), 30000);
}

// The history store synced through the app's controller to an in-memory cloud.
class SyncedStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        // The store must be loaded before the manager gets a raw pointer to it.
        await(store->setupContainer(false));
        CloudKitManager::Dependencies d;
        d.store = store.get();
        d.settings = settings;
        d.configuration = [settings = settings] {
            CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
            c.userDefaults = settings;
            return c;
        };
        // Runs for each engine the manager makes. The containers come from the same cloud object,
        // and the engine gets the clock that the coordinator is given below.
        d.makeEngine = [this](CoreDataSyncConfiguration c) {
            CoreDataSyncEngine::Options options;
            options.clock = &clock;
            return CoreDataSyncEngine::create(std::move(c), cloud->makeContainer(), options);
        };
        d.historyTokenFolder = folder.path();
        d.coordinatorOptions.clock = &clock;
        manager = std::make_unique<CloudKitManager>(std::move(d));
        // Written first, then applied. Applying starts work that goes on after the call returns,
        // hence the wait before the readiness check.
        settings->set(CloudKitManager::enableSyncKey, true);
        manager->applySyncPreference();
        await(manager->waitForPendingWork());
        ASSERT_TRUE(manager->environmentIsReady());
        // Engine and coordinator are passed as functions, so the entry asks the manager at the
        // time of use instead of holding on to an engine that sync being switched off may replace.
        entry = std::make_unique<RelationshipRepairEntry>(RelationshipRepairEntry::forSync(
            [this] { return manager->engine(); }, [this] { return manager->coordinator(); }, settings,
            [this] { return manager->environmentIsReady(); }));
        cleanup.store = store.get();
        cleanup.settings = settings;
        // Read through `this` at each call, so a test can set `retentionDays` after SetUp.
        cleanup.retentionDays = [this] { return retentionDays; };
        cleanup.coordinator = [this] { return manager->coordinator(); };
        cleanup.engine = [this] { return manager->engine(); };
    }
    void TearDown() override
    {
        // The entry's callbacks reach into the manager, so it goes first.
        entry.reset();
        settings->set(CloudKitManager::enableSyncKey, false);
        manager->applySyncPreference();
        await(manager->waitForPendingWork());
        // An empty pointer also counts as expired, so the check below holds as well if the manager
        // has already dropped its engine.
        std::weak_ptr<CoreDataSyncEngine> engine = manager->engine();
        manager.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return engine.expired(); }));
        settings->removePersistentDomain();
    }

    // Runs `fn` on a context whose saves are the engine's own: nothing is
    // stamped, so the change never reaches the cloud.
    template<typename F>
    void unstamped(F fn)
    {
        auto context = store->newBackgroundContext();
        // The mark must be on the context before `fn` changes anything and before the save.
        context->userInfo().insert(SyncEngineContextKey, true);
        context->performAndWait([&] {
            fn(*context);
            context->save();
        });
    }

    // Fetches the single object that matches; an empty format means no filter. A wrong count fails
    // the test without stopping it: with no match the result is a default-built pointer, with
    // several it is the first.
    platform::ObjectPtr only(platform::ManagedObjectContext& context, const QString& entity, const QString& format = {},
                             const QVariantList& arguments = {})
    {
        platform::FetchRequest request(entity);
        if (!format.isEmpty())
            request.predicate = platform::Predicate::parse(format, arguments);
        const auto found = context.fetch(request);
        EXPECT_EQ(found.size(), 1) << entity.toStdString();
        return found.value(0);
    }

    // Declared first and so destroyed last, after the store whose file lies in it.
    QTemporaryDir folder;
    platform::ManualClock clock;
    std::shared_ptr<platform::cloud::InMemoryCloud> cloud = platform::cloud::InMemoryCloud::create();
    std::shared_ptr<platform::UserDefaults> settings = platform::UserDefaults::suite(
        QStringLiteral("RepairEntryTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<CloudKitManager> manager;
    std::unique_ptr<RelationshipRepairEntry> entry;
    OldItemsCleanup::Sources cleanup;
    qint64 retentionDays = 0;
};


} // namespace syncedstore
