/*
 * Runs a real sync engine against an in-memory cloud and a temporary store, and checks that the
 * view model's line goes to "Syncing…" and back to the last-sync text during one fetch round. The
 * engine publishes its status, the model follows it, and each announced line is recorded. Teardown
 * order matters: the model goes first, then its readers drain on the main executor, and then the
 * engine is shut down and must be freed.
 */
#include "Velmo/SyncStatus/SyncTexts.h"
#include "Velmo/SyncStatus/SyncViewModel.h"

#include "Cumulet/CoreDataSyncEngine.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Clock.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

// The status line as a fetch round of a real engine moves it.
TEST(SyncViewModelEngine, TheStatusLineFollowsTheEnginesRounds)
{
    // A default-built QLocale copies the current default, which the last line of the test puts
    // back. The model is given no locale of its own.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QTemporaryDir folder(QDir::home().filePath(QStringLiteral("view-model-XXXXXX")));
    ASSERT_TRUE(folder.isValid());
    PersistenceController store(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
    store.setupContainerAndWait();
    // A random suite name keeps settings of parallel or earlier runs out of this one.
    auto settings = platform::UserDefaults::suite(QStringLiteral("SyncViewModelEngine-") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
    CoreDataSyncConfiguration configuration = CoreDataSyncConfiguration::velmo();
    configuration.userDefaults = settings;
    // Captures the store by reference, so the store must outlive the engine; likewise the clock,
    // which is passed as a raw pointer.
    configuration.makeBackgroundContext = [&store] { return store.newBackgroundContext(); };
    platform::ManualClock clock;
    auto cloud = platform::cloud::InMemoryCloud::create();
    CoreDataSyncEngine::Options options;
    options.clock = &clock;
    auto engine = CoreDataSyncEngine::create(configuration, cloud->makeContainer(), options);
    platform::blockingWait(engine->start(), 30000);

    {
        // The callback holds a shared pointer to the engine, so the model must be gone before the
        // engine can be freed. The enclosing block sees to that.
        SyncViewModel model(CloudSyncStatus::idle(), [engine] {
            return SyncTexts::lastSyncText(engine->lastSyncDate(), QDateTime::currentDateTimeUtc());
        });
        QStringList lines;
        // Connected before `followEngine`, so the first announced line is recorded too.
        QObject::connect(&model, &SyncViewModel::lastSyncStatusChanged, [&] { lines << model.lastSyncStatus().statusText; });
        model.followEngine(*engine);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !lines.isEmpty(); }, 30000)) << "the stream starts with the current status";

        platform::blockingWait(engine->fetchAllChanges(), 30000);
        // "Syncing…" may come and go between two polls, so it is looked up in the recorded lines;
        // the end of the round is read from the current status.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return lines.contains(QStringLiteral("Syncing…")) && !model.syncStatus().isSyncing(); }, 30000))
            << lines.join(u'|').toStdString();
        EXPECT_EQ(model.lastSyncStatus().statusText, QStringLiteral("Last Synced: A few seconds ago"));
        EXPECT_FALSE(model.lastSyncStatus().errorDetail);
    }
    // The model's end woke its two readers on the main executor: they end
    // there before anything posted after them runs.
    bool drained = false;
    platform::mainExecutor()->post([&drained] { drained = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return drained; }, 30000));
    engine->shutdown();
    // A weak pointer keeps nothing alive, so it expires once the last owner lets go. Waiting
    // allows for owners that release the engine a little later.
    std::weak_ptr<CoreDataSyncEngine> weak = engine;
    engine.reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }, 30000));
    settings->removePersistentDomain();
    QLocale::setDefault(previous);
}
