/*
 * Checks when a SyncCoordinator runs a round, which is an upload followed by a fetch, and when it
 * puts one off, repeats it or retries it. Most tests use a recording engine that lists the calls
 * it gets by name and whose errors, status and gates the test sets beforehand. Time is a manual
 * clock: a test causes a trigger, waits until its timer is pending, advances the clock and waits
 * for the calls, and an advance made too early would not count towards the timer. The last test
 * puts the coordinator over a CoreDataSyncEngine and an in-memory cloud to follow a save and a
 * deletion all the way.
 */
#include "CoordinatorTestSupport.h"

using namespace std::chrono_literals;
using namespace synctest;
using platform::Error;

namespace {

using CoordinatorTest = CoordinatorFixture;

// Reads every retry event sent so far.
QList<SyncRetryEvent> drain(platform::Subscription<SyncRetryEvent>& events)
{
    // Takes what is there without waiting, so an event that is sent later is missed until the next
    // call. What has been read does not come back, so each call returns just the events since the
    // last one.
    QList<SyncRetryEvent> out;
    while (auto e = events.tryNext())
        out << *e;
    return out;
}

QList<SyncRetryEvent::Case> kinds(const QList<SyncRetryEvent>& events)
{
    QList<SyncRetryEvent::Case> out;
    for (const auto& e : events)
        out << e.kind;
    return out;
}

// A failed status does not stop automatic rounds by itself, not even for errors that need the
// user. The removed zone is the exception among the failures listed, since a question to the user
// is open then.
TEST(SyncCoordinatorDecisions, CanRunAutomaticSyncTable)
{
    using platform::cloud::makeError;
    namespace Code = platform::cloud::ErrorCode;
    struct Row {
        CloudSyncStatus status;
        bool expected;
        const char* name;
    };
    const Row rows[] = {
        {CloudSyncStatus::idle(), true, "idle"},
        {CloudSyncStatus::waitingForRetry(), true, "waiting for retry"},
        {CloudSyncStatus::syncing(), false, "syncing"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::NetworkFailure))), true, "failed, transient"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::QuotaExceeded))), true, "failed, user action"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::BadDatabase))), true, "failed, a damaged file"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::NotAuthenticated))), true, "failed, refused password"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::InvalidArguments))), true, "failed, other"},
        {CloudSyncStatus::failed(CloudSyncFailure::now(makeError(Code::UserDeletedZone))), false, "zone removed, prompt open"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SyncCoordinator::canRunAutomaticSync(row.status), row.expected) << row.name;
}

// ---- start, triggers and rounds ----------------------------------------------

TEST_F(CoordinatorTest, StartingTwiceStartsTheEngineOnce)
{
    startCoordinator();
    await(coordinator->start(store));
    EXPECT_EQ(recorder->count("start"), 1);
    EXPECT_TRUE(await(coordinator->isStarted()));
    EXPECT_EQ(recorder->count("upload"), 0) << "start runs no round";
}

// Triggers at 0, 300 and 600 ms restart a quiet time of one second, so the round is due at 1600
// ms: nothing yet at 1599 ms, and one round a millisecond later.
TEST_F(CoordinatorTest, ABurstOfTriggersGivesOneRoundOneDebounceAfterTheLast)
{
    startCoordinator();
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            clock.advance(300ms);
        await(coordinator->scheduleSync());
        // One timer after each trigger: a new trigger replaces the pending one instead of adding
        // to it.
        waitForTimers(1);
    }
    clock.advance(999ms);
    settle();
    EXPECT_EQ(recorder->count("upload"), 0);
    clock.advance(1ms);
    waitForCalls("fetch", 1);
    settle();
    EXPECT_EQ(recorder->callList(), (QStringList{"start", "canRun", "upload", "fetch"}));
}

// Six triggers, from 0 to 2500 ms. The quiet time alone would put the round at 3500 ms, but the
// limit of three seconds after the first trigger brings it at 3000 ms.
TEST_F(CoordinatorTest, TriggersThatKeepComingStillGiveARoundThreeSecondsAfterTheFirst)
{
    startCoordinator();
    // A copy every half second: each restarts the quiet time, but the round
    // comes three seconds after the first, not only once the copying stops.
    for (int ms = 0; ms < 3000; ms += 500) {
        if (ms > 0)
            clock.advance(500ms);
        await(coordinator->scheduleSync());
        waitForTimers(1);
        settle();
        EXPECT_EQ(recorder->count("upload"), 0) << ms;
    }
    clock.advance(500ms);
    waitForCalls("upload", 1);
    waitForCalls("fetch", 1);
    settle();
    // The next streak waits its own quiet time again.
    await(coordinator->scheduleSync());
    waitForTimers(1);
    clock.advance(999ms);
    settle();
    EXPECT_EQ(recorder->count("upload"), 1);
    clock.advance(1ms);
    waitForCalls("upload", 2);
}

TEST_F(CoordinatorTest, OnlySavesOfTheStoreOutsideTheEngineStartARound)
{
    startCoordinator();
    saveNote(store, /*engineContext*/ true);
    saveNote(other);
    barrier();
    waitForTimers(1);
    settle();
    EXPECT_EQ(clock.pendingTimers(), 1) << "only the deletion scan's debounce (the store's remote change)";
    // Lets the scan's timer run out first, so that the two timers awaited below both come from the
    // next save: one for its round and one for the scan.
    clock.advance(1s);
    settle();
    EXPECT_EQ(recorder->count("upload"), 0);

    saveNote(store);
    barrier();
    waitForTimers(2);
    clock.advance(1s);
    waitForCalls("upload", 1);
}

// While syncing is not allowed, a save, a scheduled sync and a scheduled scan leave no timer at
// all, so nothing waits to go off once it is allowed again. A direct syncNow passes over this
// check.
TEST_F(CoordinatorTest, WithSyncNotAllowedOnlySyncNowRuns)
{
    startCoordinator();
    allowed = false;
    saveNote(store);
    await(coordinator->scheduleSync());
    await(coordinator->scheduleDeletionScan());
    barrier();
    settle();
    EXPECT_EQ(clock.pendingTimers(), 0);
    await(coordinator->syncNow());
    EXPECT_EQ(recorder->callList(), (QStringList{"start", "reset", "upload", "fetch"}));
}

// The call canRun appears for the triggered round alone. syncNow resets and uploads although the
// engine reports that it is syncing.
TEST_F(CoordinatorTest, AnAutomaticRoundAsksTheEngineFirstSyncNowDoesNot)
{
    startCoordinator();
    recorder->engineStatus = CloudSyncStatus::syncing();
    fireTrigger();
    waitForCalls("canRun", 1);
    settle();
    EXPECT_EQ(recorder->count("upload"), 0);

    await(coordinator->syncNow());
    EXPECT_EQ(recorder->callList(), (QStringList{"start", "canRun", "reset", "upload", "fetch"}));
}

TEST_F(CoordinatorTest, ATriggerDuringARoundRepeatsItOnlyWhileObjectsRemainUnsynced)
{
    struct Row {
        qint64 unsynced;
        QStringList expected;
    };
    // A trigger during the round makes the coordinator count what is left after the fetch. With 0
    // left the round ends there; with 3 left it uploads and fetches once more.
    const Row rows[] = {
        {0, {"upload", "fetch", "count"}},
        {3, {"upload", "fetch", "count", "upload", "fetch"}},
    };
    startCoordinator();
    for (const Row& row : rows) {
        {
            std::lock_guard lock(recorder->mutex);
            recorder->calls.clear();
            recorder->unsynced = row.unsynced;
            // Holds the upload open, so that the trigger surely falls inside the running round.
            recorder->uploadGate = platform::AsyncEvent();
        }
        const auto gate = *recorder->uploadGate;
        auto round = started(coordinator->syncNow());
        waitForCalls("reset", 1);
        fireTrigger();
        // Waits until the debounce has gone off; released earlier, the round could end before the
        // trigger reached it and would have no reason to count.
        waitForTimers(0);
        barrier();
        release(&RecordingEngine::uploadGate, gate);
        ASSERT_TRUE(round.waitFinished(5000));
        round.take();
        settle();
        QStringList calls = recorder->callList();
        calls.removeAll("reset");
        EXPECT_EQ(calls, row.expected) << row.unsynced;
    }
}

// A save whose round finds the engine busy with other work (a push's fetch, a
// deletion scan) is uploaded once the engine is free, with no other trigger;
// after a failure that is not transient the next trigger tries again, and
// nothing is polled meanwhile.
TEST_F(CoordinatorTest, AnAutomaticRoundPutOffWhileTheEngineSyncsRunsLater)
{
    startCoordinator();
    {
        std::lock_guard lock(recorder->mutex);
        recorder->engineStatus = CloudSyncStatus::failed(CloudSyncFailure::now(otherError()));
    }
    fireTrigger();
    waitForCalls("fetch", 1);
    barrier();
    settle();
    EXPECT_EQ(clock.pendingTimers(), 0) << "a failure that is not transient is not polled";

    {
        std::lock_guard lock(recorder->mutex);
        recorder->engineStatus = CloudSyncStatus::syncing();
    }
    fireTrigger();
    // The second question is answered with no, because the engine is syncing. The round is not
    // dropped: a timer stays pending to ask again.
    waitForCalls("canRun", 2);
    barrier();
    settle();
    EXPECT_EQ(recorder->count("upload"), 1) << "not while the engine syncs";

    {
        std::lock_guard lock(recorder->mutex);
        recorder->engineStatus = CloudSyncStatus::idle();
    }
    waitForTimers(1);
    clock.advance(1s);
    waitForCalls("fetch", 2);
    settle();
    // Three questions for two triggers: the first round ran, the second was refused once and then
    // ran a second later without a new trigger.
    EXPECT_EQ(recorder->callList(), (QStringList{"start", "canRun", "upload", "fetch", "canRun", "canRun", "upload", "fetch"}));
}

// A trigger that arrives while a round counts what is left unsynced gets a
// pass of its own, even when the count was taken before its save.
TEST_F(CoordinatorTest, ATriggerDuringTheCountOfARoundGetsAPass)
{
    startCoordinator();
    const platform::AsyncEvent uploadGate;
    const platform::AsyncEvent countGate;
    {
        std::lock_guard lock(recorder->mutex);
        recorder->uploadGate = uploadGate;
        recorder->countGate = countGate;
    }
    auto round = started(coordinator->syncNow());
    waitForCalls("reset", 1);
    // A trigger during the upload: the round counts after its fetch.
    fireTrigger();
    waitForTimers(0);
    barrier();
    release(&RecordingEngine::uploadGate, uploadGate);
    // The count has been called but is held at its gate, so the next trigger arrives after the
    // round decided to count and before it has the answer.
    waitForCalls("count", 1);
    // Another trigger while the count (which sees nothing unsynced) runs.
    fireTrigger();
    waitForTimers(0);
    barrier();
    release(&RecordingEngine::countGate, countGate);
    ASSERT_TRUE(round.waitFinished(5000));
    round.take();
    settle();
    QStringList calls = recorder->callList();
    calls.removeAll("reset");
    calls.removeAll("start");
    // The second pass runs although the count found nothing, because a save may have come after it
    // was taken. No further count follows, since no trigger came during that pass.
    EXPECT_EQ(calls, (QStringList{"upload", "fetch", "count", "upload", "fetch"}));
}

// The first error goes to the automatic round, which is already uploading when syncNow is called.
// syncNow waits for that round, does not pass its error on, and then runs a round of its own,
// which makes two uploads.
TEST_F(CoordinatorTest, SyncNowWaitsForARunningRoundAndThrowsOnlyItsOwnError)
{
    startCoordinator();
    recorder->uploadGate = platform::AsyncEvent();
    const auto gate = *recorder->uploadGate;
    recorder->uploadErrors = {otherError()};
    fireTrigger();
    waitForCalls("canRun", 1);

    auto mine = started(coordinator->syncNow());
    waitForCalls("reset", 1);
    settle();
    EXPECT_FALSE(mine.finished());
    // The gate is taken away before it is opened: the waiting upload goes on, and the next one
    // meets no gate.
    recorder->uploadGate.reset();
    gate.set();
    ASSERT_TRUE(mine.waitFinished(5000));
    EXPECT_NO_THROW(mine.take()) << "the automatic round's error is not syncNow's";
    EXPECT_EQ(recorder->count("upload"), 2);

    recorder->uploadErrors = {otherError()};
    try {
        await(coordinator->syncNow());
        ADD_FAILURE() << "its own round's error is thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), platform::cloud::ErrorCode::InvalidArguments);
    }
}

TEST_F(CoordinatorTest, StopLetsARunningRoundFinishAndLaterTriggersDoNothing)
{
    try {
        make();
        await(coordinator->syncNow());
        ADD_FAILURE() << "not started";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(SyncCoordinator::CoordinatorError::Domain, SyncCoordinator::CoordinatorError::notStarted));
    }
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));

    await(coordinator->start(store));
    recorder->uploadGate = platform::AsyncEvent();
    const auto gate = *recorder->uploadGate;
    auto round = started(coordinator->syncNow());
    waitForCalls("reset", 1);
    // Returns while the upload is still held, so stopping does not wait for the round. The round
    // then goes on to its fetch, and its caller gets no error.
    await(coordinator->stop());
    recorder->uploadGate.reset();
    gate.set();
    ASSERT_TRUE(round.waitFinished(5000));
    EXPECT_NO_THROW(round.take());
    EXPECT_EQ(recorder->count("fetch"), 1);

    saveNote(store);
    await(coordinator->scheduleSync());
    await(coordinator->scheduleDeletionScan());
    settle();
    EXPECT_EQ(clock.pendingTimers(), 0);
    // A stopped coordinator behaves like one that was never started: triggers are ignored, but a
    // direct request is answered with an error.
    EXPECT_THROW(await(coordinator->syncNow()), Error);

    await(coordinator->start(store));
    EXPECT_EQ(recorder->count("start"), 2) << "a start after a stop repeats every step";
}

// The exception is not an Error of the platform. However a round ends, the coordinator has to note
// that it is over, or later rounds would wait for it without end.
TEST_F(CoordinatorTest, ARoundThatEndsWithAForeignExceptionDoesNotBlockLaterRounds)
{
    startCoordinator();
    recorder->uploadThrowsForeign = true;
    EXPECT_THROW(await(coordinator->syncNow()), std::runtime_error);
    fireTrigger();
    waitForCalls("fetch", 1);
    EXPECT_EQ(recorder->count("upload"), 2);
}

// A fetch that succeeds shows that the cloud can be reached, so the pending retry runs at once.
// The clock is not moved here, and no timer may be left over.
TEST_F(CoordinatorTest, ASuccessfulPushFetchCutsTheRetryWindowShort)
{
    startCoordinator();
    recorder->uploadErrors = {transientError()};
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    waitForTimers(1);
    EXPECT_TRUE(await(coordinator->handleRemoteNotification()));
    waitForCalls("upload", 2);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(CoordinatorTest, AFailedPushFetchSchedulesARetryWhenTransient)
{
    startCoordinator();
    auto events = coordinator->retryEvents();
    // Used up in this order: the first failure is not transient and schedules nothing, the second
    // one schedules a retry. Both are logged and both make the call return false.
    recorder->fetchErrors = {otherError(), transientError()};
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));
    EXPECT_TRUE(drain(events).isEmpty());
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));
    EXPECT_EQ(kinds(drain(events)), (QList<SyncRetryEvent::Case>{SyncRetryEvent::Case::scheduled}));
    EXPECT_EQ(logLinesContaining("Remote notification fetch failed"), 2);
}

// ---- retries ------------------------------------------------------------------

TEST_F(CoordinatorTest, RetriesBackOffUntilTheCap)
{
    startCoordinator();
    auto events = coordinator->retryEvents();
    for (int i = 0; i < 9; ++i)
        recorder->uploadErrors.push_back(transientError());
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    QList<double> delays;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        // The upload is counted before its failure has led to a timer, so both have to be waited
        // for before the clock moves.
        ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->count("upload") == attempt && clock.pendingTimers() == 1; }))
            << attempt;
        barrier();
        for (const auto& e : drain(events)) {
            ASSERT_EQ(e.kind, SyncRetryEvent::Case::scheduled);
            EXPECT_EQ(e.attempts, attempt);
            delays << secondsOf(e.duration);
            // Advances by exactly the announced delay. The next attempt comes only if the
            // announced delay is the one really waited.
            clock.advance(e.duration);
        }
    }
    // The delay doubles from 5 s and reaches 640 s at the eighth attempt; the ninth would be 1280
    // s and is cut to 900 s.
    EXPECT_EQ(delays, (QList<double>{5, 10, 20, 40, 80, 160, 320, 640, 900}));
    waitForCalls("fetch", 1);
    settle();
    const auto after = drain(events);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].kind, SyncRetryEvent::Case::recovered);
    EXPECT_EQ(after[0].attempts, 9);
    EXPECT_TRUE(recorder->logList().contains("Retrying sync in 900s (attempt 9)"));
}

TEST_F(CoordinatorTest, EverySubscriberGetsTheRetryEventsAndEndingOneLeavesTheOthers)
{
    startCoordinator();
    auto first = coordinator->retryEvents();
    auto second = coordinator->retryEvents();
    recorder->uploadErrors = {transientError(), transientError()};
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    EXPECT_EQ(drain(first).size(), 1);
    EXPECT_EQ(drain(second).size(), 1);
    first.cancel();
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    EXPECT_TRUE(drain(first).isEmpty());
    const auto sent = drain(second);
    ASSERT_EQ(sent.size(), 1);
    // A failed syncNow adds to the streak that is already running, so this is attempt 2 and not a
    // new first one.
    EXPECT_EQ(sent[0].attempts, 2);
}

// The longer of the two waits counts. A first delay of 5 s gives way to a retry-after of 30 s but
// stands against one of 2 s.
TEST_F(CoordinatorTest, ARetryAfterLongerThanTheDelayIsWaitedOut)
{
    struct Row {
        double retryAfter;
        double expected;
    };
    startCoordinator();
    for (const Row row : {Row{30, 30}, Row{2, 5}}) {
        auto events = coordinator->retryEvents();
        recorder->uploadErrors = {platform::cloud::makeRetryableError(platform::cloud::ErrorCode::ServiceUnavailable,
                                                                      row.retryAfter)};
        EXPECT_THROW(await(coordinator->syncNow()), Error);
        const auto sent = drain(events);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(secondsOf(sent[0].duration), row.expected);
        await(coordinator->syncNow()); // recovers; the streak ends
    }
}

// The first failure schedules a retry. The second comes 1800 s later and escalates before it
// schedules the next one, and the third schedules without escalating again. From the escalation
// on, the failures are shown as failed, which gives two statuses for three failures.
TEST_F(CoordinatorTest, AStreakEscalatesOnceAfterItsEscalationDelay)
{
    startCoordinator();
    auto events = coordinator->retryEvents();
    allowed = false; // due retries do nothing: the streak stays
    recorder->fetchErrors = {transientError(), transientError(), transientError()};
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));
    clock.advance(1800s);
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));
    EXPECT_FALSE(await(coordinator->handleRemoteNotification()));
    const auto sent = drain(events);
    using C = SyncRetryEvent::Case;
    EXPECT_EQ(kinds(sent), (QList<C>{C::scheduled, C::escalated, C::scheduled, C::scheduled}));
    EXPECT_EQ(sent[1].attempts, 2);
    EXPECT_EQ(secondsOf(sent[1].duration), 1800);
    EXPECT_EQ(recorder->statusKinds(), (QList<CloudSyncStatus::Case>{CloudSyncStatus::Case::failed,
                                                                      CloudSyncStatus::Case::failed}))
        << "escalated failures show as failed";
}

TEST_F(CoordinatorTest, RecoveryIsLoggedWithTheNumberOfRetries)
{
    struct Row {
        int failures;
        QString line;
    };
    startCoordinator();
    for (const Row& row : {Row{3, "Sync recovered after 3 retries"}, Row{1, "Sync recovered after 1 retry"}}) {
        auto events = coordinator->retryEvents();
        for (int i = 0; i < row.failures; ++i) {
            recorder->uploadErrors = {transientError()};
            // Each failing syncNow counts as one more attempt of the same streak, so three of them
            // give the three retries in the log line. The second row checks the singular.
            EXPECT_THROW(await(coordinator->syncNow()), Error);
        }
        await(coordinator->syncNow());
        const auto sent = drain(events);
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(sent.last().kind, SyncRetryEvent::Case::recovered);
        EXPECT_EQ(sent.last().attempts, row.failures);
        ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->logList().contains(row.line); }))
            << qPrintable(recorder->logList().join('\n'));
    }
    EXPECT_EQ(clock.pendingTimers(), 0) << "recovery drops the pending retry";
}

TEST_F(CoordinatorTest, ARetryDueWithoutNetworkWaitsForItsReturn)
{
    // Shared by the whole process, so the override set in this test reaches beyond it; the test
    // ends with the network reported as available.
    auto& reachability = platform::NetworkReachability::shared();
    startCoordinator(/*monitorsNetwork*/ true);
    auto events = coordinator->retryEvents();
    recorder->uploadErrors = {transientError()};
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    reachability.setOverride(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !await(coordinator->isNetworkAvailable()); }));
    waitForTimers(1);
    // The first retry is due after 5 s. Without a network it is not spent on an attempt: the
    // coordinator reports that it is waiting, and the upload count stays at 1.
    clock.advance(5s);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return recorder->logList().contains("Waiting for network before retrying sync"); }));
    EXPECT_EQ(recorder->count("upload"), 1);
    using C = SyncRetryEvent::Case;
    EXPECT_EQ(kinds(drain(events)), (QList<C>{C::scheduled, C::waitingForNetwork}));

    reachability.setOverride(true);
    // The clock stands still here, so it is the network's return that starts the retry and not a
    // timer.
    waitForCalls("upload", 2);
    waitForCalls("fetch", 1);
    EXPECT_TRUE(recorder->logList().contains("Network is back, retrying sync"));
}

TEST_F(CoordinatorTest, StopWhileARetrySleepsStartsNothing)
{
    startCoordinator();
    recorder->uploadErrors = {transientError()};
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    waitForTimers(1);
    await(coordinator->stop());
    EXPECT_EQ(clock.pendingTimers(), 0);
    // Goes well past the 5 s at which the retry would have been due.
    clock.advance(10s);
    settle();
    EXPECT_EQ(recorder->count("upload"), 1);
}

TEST_F(CoordinatorTest, RetryNowCutsTheSleepShortAndDoesNothingWithoutAStreak)
{
    startCoordinator();
    // No failure came before, so there is no streak and nothing to bring forward.
    await(coordinator->retryNowIfNeeded());
    settle();
    EXPECT_EQ(recorder->count("upload"), 0);
    recorder->uploadErrors = {transientError()};
    EXPECT_THROW(await(coordinator->syncNow()), Error);
    waitForTimers(1);
    await(coordinator->retryNowIfNeeded());
    waitForCalls("fetch", 1);
}

// start keeps waiting while it retries, so it runs beside the test. After a stop the waiting start
// ends with an error and the coordinator counts as not started.
TEST_F(CoordinatorTest, ATransientEngineStartIsRetriedAndAStopEndsTheWait)
{
    make();
    recorder->startErrors = {transientError()};
    auto starting = started(coordinator->start(store));
    waitForTimers(1);
    clock.advance(5s);
    ASSERT_TRUE(starting.waitFinished(5000));
    EXPECT_NO_THROW(starting.take());
    EXPECT_EQ(recorder->count("start"), 2);
    await(coordinator->stop());

    recorder->startErrors = {transientError()};
    auto again = started(coordinator->start(store));
    waitForTimers(1);
    await(coordinator->stop());
    ASSERT_TRUE(again.waitFinished(5000));
    EXPECT_THROW(again.take(), Error);
    EXPECT_FALSE(await(coordinator->isStarted()));

    recorder->startErrors = {otherError()};
    EXPECT_THROW(await(coordinator->start(store)), Error) << "other errors are not retried";
    // Two calls from the first start, one from the start that was stopped while waiting, and one
    // from the start that failed for good.
    EXPECT_EQ(recorder->count("start"), 4);
}

} // namespace

// ---- over a real engine -------------------------------------------------------

namespace {

class CoordinatorOverEngineTest : public CoordinatorFixture {
protected:
    void TearDown() override
    {
        // The base class goes first, then the engine is shut down. The defaults are emptied last,
        // so that what the engine still writes on its way out is removed too.
        CoordinatorFixture::TearDown();
        if (engine)
            engine->shutdown();
        engine.reset();
        settle(20);
        defaults->removePersistentDomain();
    }

    // Replays the zone's changes from the beginning, page after page, and returns the records that
    // are left, by name. A deletion removes what an earlier page or the same page put in, so a
    // record that was uploaded and deleted does not show.
    QMap<QString, platform::cloud::Record> cloudRecords()
    {
        QMap<QString, platform::cloud::Record> out;
        std::optional<platform::cloud::ChangeToken> token;
        for (;;) {
            const auto page = await(device.recordZoneChanges(platform::cloud::ZoneID(QStringLiteral("Zone")), token));
            for (const auto& [id, result] : page.modificationResults)
                if (result.value)
                    out.insert(id.recordName, *result.value);
            for (const auto& deletion : page.deletions)
                out.remove(deletion.recordID.recordName);
            token = page.changeToken;
            if (!page.moreComing)
                return out;
        }
    }

    // The engine has a clock of its own that the test never advances, so moving the coordinator's
    // clock does not set off the engine's timers.
    platform::ManualClock engineClock;
    std::shared_ptr<platform::cloud::InMemoryCloud> cloud = platform::cloud::InMemoryCloud::create();
    // A new name for each test, so that tests running side by side do not share saved state.
    std::shared_ptr<platform::UserDefaults> defaults =
        platform::UserDefaults::suite(QStringLiteral("CoordinatorTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    platform::cloud::Database device = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    std::shared_ptr<CoreDataSyncEngine> engine;
};

TEST_F(CoordinatorOverEngineTest, SavesUploadAndDeletionsReachTheCloud)
{
    CoreDataSyncConfiguration c(QStringLiteral("iCloud.test"), QStringLiteral("Zone"), CloudSyncEnvironment::development,
                                {"Note"}, {}, defaults, LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false, {},
                                {}, {}, {}, [this] { return store.newBackgroundContext(); });
    CoreDataSyncEngine::Options engineOptions;
    engineOptions.clock = &engineClock;
    engine = CoreDataSyncEngine::create(c, cloud->makeContainer(QStringLiteral("iCloud.test")), engineOptions);
    SyncCoordinator::Options options;
    options.clock = &clock;
    coordinator = SyncCoordinator::create(engine, configuration(), options);
    await(coordinator->start(store));
    EXPECT_TRUE(await(engine->isReady()));

    // A save of a stamping context, as the app's contexts are.
    auto context = store.newBackgroundContext();
    setAutomaticallySetsNeedsSyncOnSave(*context, true);
    const QString name = context->performAndWait([&] {
        auto note = context->insertNewObject(QStringLiteral("Note"));
        note->setValue(QStringLiteral("title"), QStringLiteral("hello"));
        context->save();
        // The record name is given during the save, so it can be read only afterwards. The test
        // then looks for the record in the cloud by this name.
        return note->value(QStringLiteral("recordID")).toString();
    });
    ASSERT_FALSE(name.isEmpty());
    // Debounces run out as time goes by.
    const auto cloudHolds = [&](bool present) {
        // Each look moves the coordinator's clock by one second, so debounces and retry delays
        // pass without the test having to know how many there are.
        return testsupport::waitUntil([&] {
            clock.advance(1s);
            return cloudRecords().contains(name) == present;
        });
    };
    ASSERT_TRUE(cloudHolds(true));
    // The cloud can hold the record before the note is marked as synced. Waiting for that keeps
    // the upload out of the way of the error injected below, which is meant for the deletion.
    ASSERT_TRUE(testsupport::waitUntil([&] { return await(engine->unsyncedObjectsCount()) == 0; }));

    // The first push of the deletion meets a network failure: it is retried.
    auto events = coordinator->retryEvents();
    cloud->injectError(platform::cloud::OperationKind::ModifyRecords,
                       platform::cloud::makeError(platform::cloud::ErrorCode::NetworkFailure));
    changeNotes(name, true);
    // The first push fails, so the record goes away only after the retry delay, which passes while
    // cloudHolds advances the clock.
    ASSERT_TRUE(cloudHolds(false));
    const auto sent = drain(events);
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent[0].kind, SyncRetryEvent::Case::scheduled);
    EXPECT_EQ(sent[0].error->code(), platform::cloud::ErrorCode::NetworkFailure);
    // The scans catch up with the newest history, the engine's own saves included.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1s);
        // Read anew in each pass, because the engine's own saves add to the history while the test
        // is waiting. A token read once could be out of date by the time the scan gets there.
        const auto newest = store.persistentStoreCoordinator()->currentHistoryToken();
        return await(coordinator->historyToken()) == std::optional<platform::HistoryToken>(newest);
    }));
    EXPECT_TRUE(QFile::exists(tokenFile()));
}

} // namespace
