#pragma once

#include "Cumulet/CoreDataSyncEngine.h"

#include "SyncTestModel.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "TestSupport/TestSupport.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace synctest {

// Drives `task` from the test thread's event loop; its value or its error.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 10000)
{
    return platform::blockingWait(std::move(task), timeoutMs);
}

template<typename T>
platform::DrivenTask<T> started(QCoro::Task<T> task)
{
    return platform::DrivenTask<T>(std::move(task));
}

// Lets queued work run for a moment (to show that something does NOT happen).
inline void settle(int ms = 50)
{
    testsupport::waitUntil([] { return false; }, ms);
}

// An engine over an in-memory store and an in-memory cloud, timed by a
// manual clock, keeping its state in a suite of its own.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { store.loadPersistentStores(); }
    void TearDown() override
    {
        // Ends waits and pauses that still run on the test's clock.
        if (engine)
            engine->shutdown();
        engine.reset();
        settle(20);
        defaults->removePersistentDomain();
    }

    CoreDataSyncConfiguration configuration(QString zone = QStringLiteral("Zone"))
    {
        return CoreDataSyncConfiguration(
            QStringLiteral("iCloud.test"), zone, CloudSyncEnvironment::development, {"Folder", "Note", "Plain"}, {},
            defaults, LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false, {}, {}, {}, {},
            [this] { return store.newBackgroundContext(); });
    }

    std::shared_ptr<CoreDataSyncEngine> makeEngine(std::optional<CoreDataSyncConfiguration> c = std::nullopt)
    {
        CoreDataSyncEngine::Options options;
        options.clock = &clock;
        return CoreDataSyncEngine::create(c ? std::move(*c) : configuration(), cloud->makeContainer(QStringLiteral("iCloud.test")),
                                          options);
    }

    CoreDataSyncEngine& e()
    {
        if (!engine)
            engine = makeEngine();
        return *engine;
    }

    // Runs `fn(engine)` on the engine's executor.
    template<typename F>
    auto on(F fn)
    {
        CoreDataSyncEngine* self = &e();
        return await(e().onEngine([self, fn]() mutable { return fn(*self); }));
    }

    platform::ManualClock clock;
    std::shared_ptr<platform::cloud::InMemoryCloud> cloud = [this] {
        auto c = platform::cloud::InMemoryCloud::create();
        c->setClock(&clock);
        return c;
    }();
    std::shared_ptr<platform::UserDefaults> defaults =
        platform::UserDefaults::suite(QStringLiteral("EngineTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    platform::PersistentContainer store{QStringLiteral("SyncTest"), model(), QStringLiteral("/dev/null")};
    std::shared_ptr<CoreDataSyncEngine> engine;
};

} // namespace synctest
