/*
 * Checks the life of a sync engine: its streams, failures, set-up, retry waits, stop, reset and
 * destruction. The engine runs over the fixture's in-memory store; e() makes it on first use, and
 * assigning a new one keeps the cloud and the saved defaults, which is how a relaunch is played.
 * Faults are put into the cloud before the call that meets them, and the cloud's request counts
 * show what was really sent. Waits run on a manual clock, so a test waits until the timer or the
 * stalled request exists and only then advances.
 */
#include "EngineTestSupport.h"

#include "Platform/CloudDatabase/CloudError.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;
using platform::cloud::OperationKind;
using synctest::await;
using synctest::EngineFixture;
using synctest::settle;
using synctest::started;
using Case = CloudSyncStatus::Case;

namespace {

// Carries no retry-after time, which the test of waitIfRecoverable relies on.
const Error kTransient = cloud::makeError(cloud::ErrorCode::NetworkFailure);
const Error kPermanent = cloud::makeError(cloud::ErrorCode::PermissionFailure);

CloudSyncStatus failedStatus() { return CloudSyncStatus::failed(CloudSyncFailure::now(kPermanent)); }

// There is no default branch, so a compiler can warn about a Case without a line here; the return
// after the switch serves values outside the enum.
CloudSyncStatus statusOf(Case c)
{
    switch (c) {
    case Case::idle: return CloudSyncStatus::idle();
    case Case::syncing: return CloudSyncStatus::syncing();
    case Case::waitingForRetry: return CloudSyncStatus::waitingForRetry();
    case Case::failed: return failedStatus();
    }
    return CloudSyncStatus::idle();
}

} // namespace

TEST_F(EngineFixture, StatusStreamGivesTheCurrentStatusFirstAndOnlyRealChanges)
{
    // A subscriber gets the status as it stands, without any change happening; the second tryNext
    // shows that nothing else is queued.
    auto first = e().syncStatusUpdates();
    EXPECT_EQ(first.tryNext(), CloudSyncStatus::idle());
    EXPECT_FALSE(first.tryNext());

    // on() waits until the engine's executor has run this, so the checks that follow come after
    // the update.
    on([](CoreDataSyncEngine& engine) { engine.updateSyncStatus(CloudSyncStatus::idle()); });
    EXPECT_FALSE(first.tryNext()) << "an equal status yields nothing";
    EXPECT_FALSE(await(e().state()).lastSyncDate) << "and stamps nothing";
    EXPECT_TRUE(e().syncLogEntries().isEmpty());

    on([](CoreDataSyncEngine& engine) { engine.updateSyncStatus(CloudSyncStatus::syncing()); });
    EXPECT_EQ(first.tryNext(), CloudSyncStatus::syncing());
    EXPECT_TRUE(await(e().state()).lastSyncDate) << "every real change stamps the last sync date";

    // Subscribed after the change, so it starts with syncing and not with the idle that came
    // before.
    auto late = e().syncStatusUpdates();
    EXPECT_EQ(late.tryNext(), CloudSyncStatus::syncing());

    auto progress = e().syncProgressUpdates();
    EXPECT_FALSE(progress.tryNext()) << "progress replays nothing";
    on([](CoreDataSyncEngine& engine) { engine.publishFetchProgress(CoreDataSyncEngine::SyncFetchProgress::fetching(3, 9)); });
    EXPECT_EQ(progress.tryNext(), CoreDataSyncEngine::SyncFetchProgress::fetching(3, 9));
}

TEST_F(EngineFixture, RecordFailureTable)
{
    struct Row {
        bool retries;
        Error error;
        Case expected;
        bool setsLastFailure;
    };
    // Setting and error decide together: only a transient error with retries on leads to a wait,
    // and that one is not kept as the last failure. The other three combinations fail.
    const Row rows[] = {
        {true, kTransient, Case::waitingForRetry, false},
        {false, kTransient, Case::failed, true},
        {true, kPermanent, Case::failed, true},
        {false, kPermanent, Case::failed, true},
    };
    for (const Row& row : rows) {
        // A new engine for each row, as the status and last failure of the row before would
        // otherwise show in this one.
        engine = makeEngine();
        await(e().setRetriesTransientFailures(row.retries));
        on([&](CoreDataSyncEngine& engine) { engine.recordFailure(row.error); });
        const CloudSyncStatus status = await(e().syncStatus());
        EXPECT_EQ(status.kind(), row.expected) << row.error.code() << " retries " << row.retries;
        const auto last = await(e().lastFailure());
        EXPECT_EQ(last.has_value(), row.setsLastFailure);
        if (last)
            EXPECT_EQ(last->error(), row.error);
        const auto lines = e().syncLogEntries();
        if (row.expected == Case::waitingForRetry) {
            // first() must not be called on an empty list, so the size is asserted before it.
            ASSERT_GE(lines.size(), 1);
            EXPECT_EQ(lines.first().message,
                      QStringLiteral("Temporary problem with the sync location, will retry automatically: ") + row.error.localizedDescription());
            EXPECT_EQ(lines.first().level, SyncLogEntry::Level::warning);
        }
    }
}

TEST_F(EngineFixture, ResetSyncErrorAndStopTables)
{
    struct Row {
        Case before;
        Case afterReset;
        Case afterStop;
    };
    // The two calls clear different states: a reset turns only failed into idle, a stop only
    // waitingForRetry. Syncing stays under both, and a failure stays visible after a stop.
    const Row rows[] = {
        {Case::failed, Case::idle, Case::failed},
        {Case::waitingForRetry, Case::waitingForRetry, Case::idle},
        {Case::syncing, Case::syncing, Case::syncing},
        {Case::idle, Case::idle, Case::idle},
    };
    for (const Row& row : rows) {
        engine = makeEngine();
        on([&](CoreDataSyncEngine& engine) { engine.updateSyncStatus(statusOf(row.before)); });
        await(e().resetSyncErrorIfNeeded());
        EXPECT_EQ(await(e().syncStatus()).kind(), row.afterReset) << int(row.before);

        // The stop is tried on an engine of its own, since the reset above may already have
        // changed the status.
        engine = makeEngine();
        await(e().startUploadOnly());
        EXPECT_TRUE(await(e().isSyncEnabled()));
        EXPECT_EQ(await(e().mode()), CoreDataSyncEngine::Mode::uploadOnly);
        // Set after the start, so that row.before is the status stop() meets.
        on([&](CoreDataSyncEngine& engine) { engine.updateSyncStatus(statusOf(row.before)); });
        await(e().stop());
        EXPECT_EQ(await(e().syncStatus()).kind(), row.afterStop) << int(row.before);
        EXPECT_FALSE(await(e().isSyncEnabled()));
    }
    EXPECT_FALSE(CoreDataSyncEngine::allowsDownloading(CoreDataSyncEngine::Mode::uploadOnly));
    EXPECT_TRUE(CoreDataSyncEngine::allowsDownloading(CoreDataSyncEngine::Mode::full));
}

TEST_F(EngineFixture, StartRunsTheSetUpOnce)
{
    await(e().start());
    EXPECT_TRUE(await(e().isReady()));
    EXPECT_TRUE(await(e().isSyncEnabled()));
    EXPECT_EQ(await(e().mode()), CoreDataSyncEngine::Mode::full);
    const CoreDataSyncState state = await(e().state());
    EXPECT_TRUE(state.createdCustomZone);
    EXPECT_TRUE(state.subscribedToPrivateChanges);
    EXPECT_EQ(e().syncLogEntries().last().message, QStringLiteral("Sync environment ready"));
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle()) << "start changes no status";
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 1);
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifySubscriptions), 1);

    // Ready: nothing more is sent.
    await(e().start());
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 1);

    // A restart forgets the zone and the subscription and makes both again.
    await(e().restart());
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 2);
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifySubscriptions), 2);

    // A new engine on the saved state only checks the zone.
    engine = makeEngine();
    // Both engines share the fixture's defaults, where the state was saved. It says that zone and
    // subscription exist, so a single FetchZones takes the place of the two creating requests.
    await(e().start());
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 2);
    EXPECT_EQ(cloud->requestCount(OperationKind::FetchZones), 1);
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifySubscriptions), 2);
}

TEST_F(EngineFixture, ConcurrentStartsShareOneSetUpAndItsError)
{
    // The stall keeps the zone request open for 1s of clock time, which leaves room for a second
    // start; the injected error is the answer once that time is up. Both are used up by this one
    // request.
    cloud->stall(OperationKind::ModifyZones, 1s);
    cloud->injectError(OperationKind::ModifyZones, kPermanent);
    auto first = started(e().start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    auto second = started(e().start());
    settle();
    EXPECT_FALSE(second.finished()) << "the second start waits for the first one's set-up";
    clock.advance(1s);
    ASSERT_TRUE(first.waitFinished(10000));
    ASSERT_TRUE(second.waitFinished(10000));
    // take() throws the error its task ended with. Only one request was sent, so both callers must
    // have been given the outcome of the same set-up.
    for (auto* task : {&first, &second}) {
        try {
            task->take();
            ADD_FAILURE() << "the set-up error reaches every caller";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), cloud::ErrorCode::PermissionFailure);
        }
    }
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 1);
    EXPECT_FALSE(await(e().isReady()));
    EXPECT_EQ(await(e().syncStatus()).kind(), Case::failed);

    // A third start runs the set-up again.
    await(e().start());
    // A failed set-up is neither kept as done nor handed to later callers: request 1 failed,
    // request 2 succeeds.
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 2);
    EXPECT_TRUE(await(e().isReady()));
}

TEST_F(EngineFixture, RetryAfterIsWaitedOutOnTheClock)
{
    // The 30 is in seconds; the test follows it through the log text and the clock.
    cloud->injectError(OperationKind::ModifyZones, cloud::makeRetryableError(cloud::ErrorCode::ServiceUnavailable, 30));
    auto statuses = e().syncStatusUpdates();
    auto start = started(e().start());
    // The pending timer proves that the wait has begun. Before that, the log lines and the status
    // may not be there yet.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    const auto lines = e().syncLogEntries();
    ASSERT_GE(lines.size(), 2);
    // New lines are added at the end, so the message with the time is the last but one.
    EXPECT_EQ(lines[lines.size() - 2].message, QStringLiteral("Sync location unavailable, retrying in 30s\u2026"));
    EXPECT_EQ(lines[lines.size() - 2].progressKey, QStringLiteral("retry"));
    EXPECT_EQ(lines.last().message, QStringLiteral("Waiting for sync retry\u2026"));
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::waitingForRetry());
    // 29s and then 1s: just short of the time nothing is sent, at 30s the second request goes out.
    clock.advance(29s);
    settle();
    EXPECT_FALSE(start.finished());
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 1);
    clock.advance(1s);
    ASSERT_TRUE(start.waitFinished(10000));
    start.take();
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 2);
    EXPECT_TRUE(await(e().isReady()));
    // The stream kept what happened while nobody read it: the status at the time of subscribing,
    // then the wait.
    EXPECT_EQ(statuses.tryNext(), CloudSyncStatus::idle());
    EXPECT_EQ(statuses.tryNext(), CloudSyncStatus::waitingForRetry());
}

TEST_F(EngineFixture, StopEndsARetryWaitAtOnceAndSendsNothing)
{
    cloud->injectError(OperationKind::ModifyZones, cloud::makeRetryableError(cloud::ErrorCode::ServiceUnavailable, 30));
    auto start = started(e().start());
    // Makes sure that stop() meets an engine inside its wait and not one still sending the first
    // request.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    await(e().stop());
    ASSERT_TRUE(start.waitFinished(10000)) << "no time passed on the clock";
    try {
        start.take();
        ADD_FAILURE() << "the set-up ends with the cancellation";
    } catch (const Error& error) {
        EXPECT_TRUE(isCancellation(error));
    }
    // Well past the 30s: a retry that had outlived the stop would send its request now.
    clock.advance(60s);
    settle();
    EXPECT_EQ(cloud->requestCount(OperationKind::ModifyZones), 1);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle()) << "as stop() left it";
    // The set-up ended by cancellation, which must not be recorded as a failure.
    EXPECT_FALSE(await(e().lastFailure()));
}

// Without a retry-after time there is nothing to wait for: the call returns false and leaves
// status and log untouched, so dealing with the error stays with the caller.
TEST_F(EngineFixture, WaitIfRecoverableWithoutRetryAfterReturnsAtOnce)
{
    const bool waited = await(e().onEngine([self = &e()]() -> QCoro::Task<bool> {
        auto waiting = self->waitIfRecoverable(kTransient, TaskContext());
        co_return co_await waiting;
    }));
    EXPECT_FALSE(waited);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
    EXPECT_TRUE(e().syncLogEntries().isEmpty());
}

TEST_F(EngineFixture, ResetWaitsForARunningPipelineOperation)
{
    await(e().start());
    // The content does not matter here; the test only looks at whether the key still has a value.
    defaults->setData(CoreDataSyncEngine::pendingRelationsDefaultsKey, QByteArray("[]"));
    auto running = started(e().runInPipeline(TaskContext(), [this](const TaskContext&) -> QCoro::Task<void> {
        // Sleeps on the test's clock, so the operation holds the pipeline until the clock moves by
        // 5s.
        auto sleeping = sleepFor(5s, CancellationToken(), SleepOptions{&clock});
        co_await sleeping;
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    auto reset = started(e().reset());
    settle();
    EXPECT_FALSE(reset.finished());
    // Nothing may be cleared while the operation could still use it, so readiness and pending
    // relations are as before.
    EXPECT_TRUE(await(e().isReady()));
    EXPECT_TRUE(defaults->data(CoreDataSyncEngine::pendingRelationsDefaultsKey));

    clock.advance(5s);
    ASSERT_TRUE(reset.waitFinished(10000));
    reset.take();
    EXPECT_FALSE(await(e().isReady()));
    EXPECT_FALSE(defaults->data(CoreDataSyncEngine::pendingRelationsDefaultsKey));
    EXPECT_EQ(await(e().state()), CoreDataSyncState());
    // A second store reads the defaults directly, because e().state() alone would not show that
    // the reset was written out. The key ends in the name of the fixture's zone.
    CloudSyncStateStore<CoreDataSyncState> store(
        CloudSyncStateStorage::userDefaults(defaults, QStringLiteral("Stratova.CoreDataSyncState.Zone")));
    EXPECT_EQ(store.load()->state, CoreDataSyncState()) << "the reset state is saved";
}

TEST_F(EngineFixture, DestroyedUnderLiveSubscribers)
{
    auto status = e().syncStatusUpdates();
    auto log = e().syncLogUpdates();
    auto progress = e().syncProgressUpdates();
    auto reports = e().syncOperationReports();
    EXPECT_EQ(status.tryNext(), CloudSyncStatus::idle());
    // These two are already waiting in next() when the engine goes, while status and reports are
    // asked only afterwards. Both ways must end with no value instead of hanging.
    auto waitingLog = started(log.next());
    auto waitingProgress = started(progress.next());
    settle();
    EXPECT_FALSE(waitingLog.finished());
    // Dropped without shutdown(): destruction alone has to end the streams.
    engine.reset();
    ASSERT_TRUE(waitingLog.waitFinished(10000));
    ASSERT_TRUE(waitingProgress.waitFinished(10000));
    EXPECT_FALSE(waitingLog.take());
    EXPECT_FALSE(waitingProgress.take());
    EXPECT_FALSE(await(status.next()));
    EXPECT_FALSE(await(reports.next()));
}

TEST_F(EngineFixture, ConfiguredScopeNamesTheContainer)
{
    EXPECT_EQ(e().configuredScope(),
              (CloudSyncScope{QStringLiteral("iCloud.test"), CloudSyncEnvironment::development, QStringLiteral("Zone"), {}}));

    auto c = configuration();
    // With no identifier in the configuration, the scope names the container "default".
    c.containerIdentifier.reset();
    auto anonymous = CoreDataSyncEngine::create(c, cloud::Container(QString(), cloud->makeClient()));
    EXPECT_EQ(anonymous->configuredScope().containerIdentifier, QStringLiteral("default"));

    // The "iCloud." prefix is dropped and the environment added, so one container gets a different
    // folder for each of the two environments.
    const QString folder = CoreDataSyncEngine::cloudFolder(QStringLiteral("iCloud.app.velmo.Velmo"), CloudSyncEnvironment::production);
    EXPECT_TRUE(folder.endsWith(QStringLiteral("/app.velmo.Velmo-Production"))) << qPrintable(folder);
    EXPECT_NE(folder, CoreDataSyncEngine::cloudFolder(QStringLiteral("iCloud.app.velmo.Velmo"), CloudSyncEnvironment::development));
}

TEST_F(EngineFixture, DefaultContainerIsTheFolderOfItsEnvironment)
{
    const QString root = testsupport::homePath() + QStringLiteral("/cloud-root");
    // Set before create(), which is given no container here and has to work out the folder from
    // the configuration.
    qputenv("VELMO_CLOUD_FOLDER", root.toUtf8());
    engine = CoreDataSyncEngine::create(configuration());
    await(e().start());
    EXPECT_TRUE(await(e().isReady()));
    EXPECT_EQ(e().container().containerIdentifier(), QStringLiteral("iCloud.test"));
    // iCloud.test in development becomes test-Development; the folder of the other environment
    // must not be made along the way.
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/test-Development")).isDir());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/test-Production")));
    engine->shutdown();
    engine.reset();

    // A location an earlier build used keeps its folder's name.
    const QString earlier = testsupport::homePath() + QStringLiteral("/earlier-root");
    // Only the folder is made here, so the cloud.sqlite looked for below has to come from the
    // engine's container.
    QDir().mkpath(earlier + QStringLiteral("/iCloud.test-Development"));
    qputenv("VELMO_CLOUD_FOLDER", earlier.toUtf8());
    engine = CoreDataSyncEngine::create(configuration());
    EXPECT_EQ(await(e().container().accountStatus()), cloud::AccountStatus::Available);
    EXPECT_TRUE(QFileInfo::exists(earlier + QStringLiteral("/iCloud.test-Development/cloud.sqlite")));
    EXPECT_FALSE(QFileInfo::exists(earlier + QStringLiteral("/test-Development")));
    engine->shutdown();
    engine.reset();
    // The variable belongs to the whole process and would otherwise reach tests that run later.
    qunsetenv("VELMO_CLOUD_FOLDER");
}
