/*
 * Drives HelperAppDelegate through starts, exits, failed launches, sleep and wake within one
 * process, without starting a real program. The fixture gives the delegate an environment whose
 * callbacks read and write the fixture's own fields: a test sets the running list or the app path,
 * moves the manual clock, and then looks at launch times, events, the suite and the captured log.
 * A launch stays pending until the test completes or fails it, and delays pass only when the clock
 * is advanced. Since the callbacks point into the fixture, the delegate must be gone before the
 * fixture is.
 */
#include "VelmoHelper/HelperAppDelegate.h"
#include "VelmoHelper/HelperDiagnostics.h"
#include "VelmoHelper/HelperIdentity.h"

#include "DiagnosticsKit/CrashLoopGuard.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Keys = CrashLoopGuard::Keys;

namespace {

// Global because a Qt message handler is a plain function pointer and cannot carry the fixture.
// fresh() empties it, so a log check sees just the current case.
QStringList g_log;

void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_log << message;
}

// One call of the environment's record callback, with the name as a plain string so that tests can
// compare it with a literal.
struct RecordedEvent {
    DiagnosticLevel level;
    QString name;
    DiagnosticOutcome outcome;
    DiagnosticMetadata metadata;
};

// A world of fakes: a manual clock, a suite in the temporary home, a running
// list the test sets, a launcher whose completions the test delivers.
struct SupervisorTest : ::testing::Test {
    // The delegate gets a pointer to this clock. Being declared before the delegate, it is also
    // destroyed after it.
    platform::ManualClock clock;
    const QDateTime epoch = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
    QString suiteName = QStringLiteral("sup.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::shared_ptr<platform::UserDefaults> suite = platform::UserDefaults::suite(suiteName);
    // When false, opening the suite yields null, which stands for defaults that cannot be read.
    bool suiteOpens = true;
    QList<RunningApplication> running;
    std::optional<QString> appPath = QStringLiteral("/opt/velmo/Velmo");
    // What the environment answers when asked whether the bundle is being updated; empty means it
    // is not.
    std::optional<QString> updateReason;
    std::vector<double> launchTimes; // seconds on the clock
    // Launches begun and not yet answered. The newest is at the back and is answered first.
    std::vector<HelperEnvironment::LaunchCompletion> completions;
    std::vector<RecordedEvent> events;
    int terminated = 0;
    // Goes up with each use, so a new run never has the pid of an ended one by accident. The
    // stale-pid test sets that case up by hand.
    qint64 nextPid = 100;
    std::unique_ptr<HelperAppDelegate> delegate;
    QtMessageHandler previousHandler = nullptr;

    void SetUp() override
    {
        // Installed before the first delegate exists, so that what its constructor logs is
        // captured too.
        previousHandler = qInstallMessageHandler(captureLog);
        fresh();
    }
    // A new suite, delegate and record of what happened.
    void fresh()
    {
        // Destroyed before the fields it reaches through its callbacks are replaced. The clock,
        // nextPid, suiteOpens, appPath and updateReason are not reset, so they carry over between
        // the rows of a table test.
        delegate.reset();
        g_log.clear();
        suiteName = QStringLiteral("sup.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        suite = platform::UserDefaults::suite(suiteName);
        suite->setBool(HelperKeys::keepBackgroundRunning, true);
        suite->setBool(HelperKeys::launchedByHelper, true);
        running.clear();
        launchTimes.clear();
        completions.clear();
        events.clear();
        terminated = 0;
        delegate = std::make_unique<HelperAppDelegate>(environment());
    }
    void TearDown() override
    {
        delegate.reset();
        qInstallMessageHandler(previousHandler);
    }

    double seconds() const { return std::chrono::duration<double>(clock.now(platform::ClockKind::Boot)).count(); }
    // Wall time is the fixed epoch plus the fake clock in whole milliseconds, so dates and delays
    // move together: 2.5 s on the clock gives epoch + 2500 ms.
    QDateTime now() const { return epoch.addMSecs(qint64(seconds() * 1000)); }

    HelperEnvironment environment()
    {
        HelperEnvironment env;
        env.openSuite = [this]() -> std::shared_ptr<platform::UserDefaults> {
            // Looks at the flag and the name on each call, so a test can make the suite unreadable
            // after the delegate has been built.
            return suiteOpens ? platform::UserDefaults::suite(suiteName) : nullptr;
        };
        env.now = [this] { return now(); };
        env.clock = &clock;
        env.runningApplications = [this] { return running; };
        env.resolveMainApp = [this] { return appPath; };
        env.bundleUpdateReason = [this](const QString&) { return updateReason; };
        // Notes the time and keeps the completion without calling it. For the delegate the launch
        // is in progress until the test answers.
        env.openApplication = [this](const QString&, HelperEnvironment::LaunchCompletion completion) {
            launchTimes.push_back(seconds());
            completions.push_back(std::move(completion));
        };
        // A fixed snapshot of 8 GiB total memory keeps the real machine out of the result; the
        // trip message in the crash test then reads resourceAlert=none.
        env.captureSnapshot = [] {
            LaunchResourceSnapshot s;
            s.memoryTotalBytes = 8ull << 30;
            return s;
        };
        env.record = [this](DiagnosticLevel level, const DiagnosticEventName& name, DiagnosticOutcome outcome,
                            DiagnosticMetadata metadata) {
            events.push_back({level, name.rawValue(), outcome, std::move(metadata)});
        };
        // Counted instead of ending the test process.
        env.terminate = [this] { ++terminated; };
        return env;
    }

    RunningApplication velmo(qint64 pid)
    {
        return {HelperIdentity::mainAppBundleIdentifier(), pid, now(), false};
    }
    // The pending launch succeeds: the app runs and the list shows it.
    void completeLaunch()
    {
        ASSERT_FALSE(completions.empty());
        // Taken out of the vector before it is called, because a completion may start another
        // launch, and that would add to the same vector. failLaunch keeps the same order.
        auto completion = completions.back();
        completions.pop_back();
        const RunningApplication app = velmo(nextPid++);
        // The list is set before the completion runs, so a delegate that looks at it from there
        // already finds the app.
        running = {app};
        completion(app, std::nullopt);
    }
    void failLaunch(const platform::Error& error)
    {
        ASSERT_FALSE(completions.empty());
        auto completion = completions.back();
        completions.pop_back();
        completion(std::nullopt, error);
    }
    // A start the delegate did not ask for: the app just turns up in the delivered list, and
    // launchTimes does not grow.
    void appStarts()
    {
        running = {velmo(nextPid++)};
        delegate->updateRunningState(running);
    }
    void appExits()
    {
        running.clear();
        delegate->updateRunningState(running);
    }
    void advance(double by) { clock.advance(std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(by))); }
    // In half-second steps, so a launch is seen at the step it falls due.
    void advanceInSteps(double by)
    {
        // A length that is not a multiple of 0.5 is rounded up: 1.2 moves the clock by 1.5 s.
        for (double done = 0; done < by; done += 0.5)
            advance(0.5);
    }
    bool logged(const QString& text) const
    {
        return std::any_of(g_log.begin(), g_log.end(), [&](const QString& line) { return line.contains(text); });
    }
    // Pairs exit i with launch i + 1, since launch 0 came before the first exit. With an exit at 5
    // s and the next launch at 7 s the gap is 2. An exit that no launch followed gives no gap, so
    // five exits and five launches yield four.
    std::vector<double> gaps(const std::vector<double>& exits) const
    {
        std::vector<double> out;
        for (size_t i = 0; i < exits.size() && i + 1 < launchTimes.size(); ++i)
            out.push_back(launchTimes[i + 1] - exits[i]);
        return out;
    }
};

} // namespace

// Each round runs the app for 5 s, ends it, and checks after 1.5 s, less than the shortest wait of
// 2 s, that nothing was launched yet. The next 20 s cover the longest wait of 16 s. The fifth exit
// trips the guard, so there are five launches and four gaps, and a further hour brings no launch.
TEST_F(SupervisorTest, CrashesSoonAfterEachStartBackOffThenTrip)
{
    delegate->evaluateStartState();
    ASSERT_EQ(launchTimes.size(), 1u);
    std::vector<double> exits;
    for (int i = 0; i < 5; ++i) {
        completeLaunch();
        advance(5);
        exits.push_back(seconds());
        appExits();
        advance(1.5);
        EXPECT_EQ(launchTimes.size(), size_t(i + 1)) << "relaunched too early after crash " << i;
        advanceInSteps(20);
    }
    EXPECT_EQ(gaps(exits), (std::vector<double>{2, 4, 8, 16}));
    EXPECT_EQ(launchTimes.size(), 5u);
    EXPECT_TRUE(suite->boolValue(Keys::tripped));
    EXPECT_FALSE(delegate->hasPendingRetry());
    EXPECT_TRUE(logged(QStringLiteral("Main app exited 5 times (quick_exits, resourceAlert=none), stop relaunching.")));
    advance(3600);
    EXPECT_EQ(launchTimes.size(), 5u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "helper.crash-loop-trip");
    EXPECT_EQ(events.back().metadata.value(QStringLiteral("uptime")), DiagnosticValue(5));
    EXPECT_EQ(events.back().metadata.value(QStringLiteral("exitCount")), DiagnosticValue(5));

    // The user opens Velmo again: it is watched as before.
    appStarts();
    EXPECT_EQ(delegate->isMainAppRunning(), true);
}

// The launch carries the very clock time of the exit, so it happened inside appExits, without a
// delay. The log cuts the uptime of 45.5 s to 45.
TEST_F(SupervisorTest, LongRunRelaunchesAtOnce)
{
    appStarts();
    advance(45.5);
    appExits();
    ASSERT_EQ(launchTimes.size(), 1u);
    EXPECT_EQ(launchTimes[0], seconds());
    EXPECT_TRUE(logged(QStringLiteral("Main app exited unexpectedly after 45s, relaunching in 0s...")));
}

// A missing uptime appears as -1 in the log and goes into the quick-exit dates, with the first
// back-off step of 2 s.
TEST_F(SupervisorTest, UnknownUptimeCountsAsQuick)
{
    delegate->handleUnexpectedExit(std::nullopt, 0);
    EXPECT_TRUE(logged(QStringLiteral("Main app exited unexpectedly after -1s, relaunching in 2s...")));
    EXPECT_EQ(suite->array(Keys::quickExitDates)->size(), 1);
}

TEST_F(SupervisorTest, ExitTable)
{
    struct Row {
        const char* what;
        bool keepRunning;
        bool launchedByHelper;
        bool relaunches;
        bool terminates;
        const char* log;
    };
    // The second row keeps launchedByHelper on, which by itself would mean a crash and a relaunch.
    // That the helper ends instead shows that the keep-running switch comes first.
    const Row rows[] = {
        {"normal quit", true, false, false, false, "Main app exited normally (user quit), not relaunching."},
        {"keep running off", false, true, false, true, "Keep alive disabled, exiting."},
        {"crash", true, true, true, false, "relaunching in 2s..."},
    };
    for (const Row& row : rows) {
        fresh();
        suite->setBool(HelperKeys::keepBackgroundRunning, row.keepRunning);
        suite->setBool(HelperKeys::launchedByHelper, row.launchedByHelper);
        appStarts();
        advance(3);
        appExits();
        // Far beyond the 2 s of a first back-off, so a row without a launch has none pending
        // either.
        advance(60);
        EXPECT_EQ(!launchTimes.empty(), row.relaunches) << row.what;
        EXPECT_EQ(terminated > 0, row.terminates) << row.what;
        EXPECT_TRUE(logged(QString::fromUtf8(row.log))) << row.what;
    }
}

// An empty list is an exit only if the app was seen running before. Both flags are on here, so a
// delegate that took the first delivery for an exit would relaunch.
TEST_F(SupervisorTest, FirstEmptyDeliveryIsNoExit)
{
    delegate->updateRunningState({});
    advance(60);
    EXPECT_TRUE(launchTimes.empty());
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(delegate->isMainAppRunning(), false);
    EXPECT_FALSE(suite->object(Keys::sustainedExitDates).isValid());
}

// During sleep an exit is just remembered as a pending action; counting and launching wait for the
// wake. The delay is then the larger of two values: max(2 s back-off, 3 s after wake) = 3 s.
TEST_F(SupervisorTest, ExitDuringSleepIsCountedAtWake)
{
    appStarts();
    advance(5);
    delegate->handleWillSleep();
    appExits();
    EXPECT_EQ(delegate->pendingWakeAction(), HelperAppDelegate::PendingWakeAction::handleUnexpectedExit);
    clock.suspend(std::chrono::hours(1));
    EXPECT_TRUE(launchTimes.empty());
    EXPECT_FALSE(suite->object(Keys::quickExitDates).isValid()); // not counted yet

    delegate->handleDidWake();
    const double woke = seconds();
    EXPECT_EQ(suite->array(Keys::quickExitDates)->size(), 1);
    advance(2.5);
    EXPECT_TRUE(launchTimes.empty()); // back-off says 2 s, wake says at least 3
    advance(0.5);
    ASSERT_EQ(launchTimes.size(), 1u);
    EXPECT_EQ(launchTimes[0] - woke, 3);
}

// A launch without an app path counts as a failed attempt and schedules a retry. Going to sleep
// turns that timer into a pending relaunch, which falls due 3 s after the wake and not 2 s after
// the failure.
TEST_F(SupervisorTest, SleepCancelsAPendingRetryAndRelaunchesAfterWake)
{
    appPath.reset();
    delegate->launchMainApp(); // not found: retry in 2 s
    EXPECT_EQ(delegate->retryCount(), 1);
    EXPECT_TRUE(delegate->hasPendingRetry());
    delegate->handleWillSleep();
    EXPECT_FALSE(delegate->hasPendingRetry());
    EXPECT_EQ(delegate->pendingWakeAction(), HelperAppDelegate::PendingWakeAction::relaunch);
    appPath = QStringLiteral("/opt/velmo/Velmo");
    clock.suspend(std::chrono::minutes(10));
    delegate->handleDidWake();
    const double woke = seconds();
    advance(2.9);
    EXPECT_TRUE(launchTimes.empty());
    advance(0.1);
    ASSERT_EQ(launchTimes.size(), 1u);
    EXPECT_EQ(launchTimes[0] - woke, 3);
    EXPECT_EQ(delegate->retryCount(), 1); // the count reached before the sleep stays
    EXPECT_TRUE(logged(QStringLiteral("System woke, scheduling deferred main app relaunch in 3s...")));

    // At wake the app already runs: the pending action is dropped.
    delegate->handleWillSleep();
    delegate->launchMainApp();
    // Set without telling the delegate through updateRunningState, so it must query the running
    // list itself at wake.
    running = {velmo(7)};
    delegate->handleDidWake();
    EXPECT_EQ(delegate->pendingWakeAction(), HelperAppDelegate::PendingWakeAction::none);
    advance(60);
    EXPECT_EQ(launchTimes.size(), 1u);
}

// Nine attempts are made: the first and eight retries. The wait doubles from 2 s and is capped at
// 60, so the sixth is 60 and not 64. The 61 s stepped after each failure exceed the longest wait,
// and after the ninth failure nothing more is launched.
TEST_F(SupervisorTest, FailingLaunchesBackOffThenGiveUp)
{
    const platform::Error failure(QStringLiteral("app.velmo.Desktop"), 2, QStringLiteral("Could not start"));
    delegate->launchMainApp();
    std::vector<double> failures;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(launchTimes.size(), size_t(i + 1));
        failures.push_back(seconds());
        failLaunch(failure);
        advanceInSteps(61);
    }
    EXPECT_EQ(gaps(failures), (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(launchTimes.size(), 9u);
    EXPECT_TRUE(logged(QStringLiteral("Max retries reached, giving up.")));
    EXPECT_EQ(events.back().metadata, (DiagnosticMetadata{{QStringLiteral("reason"), "retry-limit-reached"}}));
    EXPECT_EQ(events.back().level, DiagnosticLevel::error);
    EXPECT_TRUE(logged(QStringLiteral("Retry 8/8 in 60 seconds...")));
}

// The cause lies one level down: the outer error has code 2, and the POSIX error beneath it says
// that the program file is busy. That alone makes the event a notice with its own detail instead
// of an ordinary launch error.
TEST_F(SupervisorTest, LaunchErrorWhileUpdatingIsANoticeWithDetail)
{
    delegate->launchMainApp();
    failLaunch(platform::Error(QStringLiteral("app.velmo.Desktop"), 2, QStringLiteral("x"))
                   .withUnderlying(platform::Error(platform::ErrorDomain::Posix, ETXTBSY, QStringLiteral("busy"))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, DiagnosticLevel::notice);
    EXPECT_EQ(events[0].metadata.value(QStringLiteral("detail")), DiagnosticValue("launch-error-being-updated"));
    EXPECT_EQ(events[0].metadata.value(QStringLiteral("underlyingErrorCode")), DiagnosticValue(ETXTBSY));

    updateReason = QStringLiteral("bundle-recently-modified");
    // The retry falls due after 2 s and now meets a reason from the bundle check. It is recorded
    // as attempt 1, as the first attempt has number 0.
    advance(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].metadata, (DiagnosticMetadata{{QStringLiteral("reason"), "update-in-progress"},
                                                      {QStringLiteral("detail"), "bundle-recently-modified"},
                                                      {QStringLiteral("attempt"), 1}}));
}

TEST_F(SupervisorTest, StalePidIsNotTakenUp)
{
    running = {velmo(100)};
    delegate->updateRunningState(running);
    appExits(); // pid 100 ended: relaunch in 2 s
    advance(2);
    ASSERT_EQ(completions.size(), 1u);
    // Called directly because completeLaunch would hand out a new pid and fill the running list.
    // Accepting pid 100 again would leave the delegate believing that an ended process runs.
    completions.back()(velmo(100), std::nullopt); // the launch reports the run that already ended
    EXPECT_EQ(delegate->isMainAppRunning(), false);
    EXPECT_EQ(delegate->mainAppPID(), std::nullopt);
}

// While a launch awaits its completion, a direct call and a scheduled one with no delay are both
// dropped, so the launcher is reached once.
TEST_F(SupervisorTest, AttemptsNeverOverlap)
{
    delegate->launchMainApp();
    EXPECT_TRUE(delegate->isLaunching());
    delegate->launchMainApp();
    delegate->scheduleLaunch(0);
    EXPECT_EQ(launchTimes.size(), 1u);
    completeLaunch();
    EXPECT_FALSE(delegate->isLaunching());
    EXPECT_EQ(delegate->isMainAppRunning(), true);
    EXPECT_TRUE(suite->boolValue(HelperKeys::launchedByHelper));
}

// Without the suite the exit can be neither counted nor checked against the guard, so a fixed wait
// of 2 s applies. The last check reads the fixture's own handle, which is still open.
TEST_F(SupervisorTest, UnreadableSuiteRelaunchesAfterTwoSecondsUncounted)
{
    suiteOpens = false;
    delegate->handleUnexpectedExit(1, 0);
    advance(1.9);
    EXPECT_TRUE(launchTimes.empty());
    advance(0.1);
    EXPECT_EQ(launchTimes.size(), 1u);
    EXPECT_FALSE(suite->object(Keys::sustainedExitDates).isValid());
}

// The rows show the order of the checks: keep-running off ends the helper even with the app
// running, a running app is adopted and marked as launched by the helper, and a tripped guard
// holds back a launch that the flag would otherwise bring.
TEST_F(SupervisorTest, StartDecisionTable)
{
    struct Row {
        const char* what;
        bool keepRunning, launchedByHelper, appRunning, tripped;
        bool launches, terminates;
    };
    const Row rows[] = {
        {"keep running off", false, true, true, false, false, true},
        {"app running", true, false, true, false, false, false},
        {"not running, not launched by helper", true, false, false, false, false, false},
        {"not running, tripped", true, true, false, true, false, false},
        {"not running, launched by helper", true, true, false, false, true, false},
    };
    for (const Row& row : rows) {
        fresh();
        suite->setBool(HelperKeys::keepBackgroundRunning, row.keepRunning);
        suite->setBool(HelperKeys::launchedByHelper, row.launchedByHelper);
        if (row.tripped)
            suite->setBool(Keys::tripped, true);
        // evaluateStartState asks the environment for this list, so no delivery is needed
        // beforehand.
        running = row.appRunning ? QList<RunningApplication>{velmo(1)} : QList<RunningApplication>{};
        delegate->evaluateStartState();
        EXPECT_EQ(!launchTimes.empty(), row.launches) << row.what;
        EXPECT_EQ(terminated > 0, row.terminates) << row.what;
        if (row.appRunning && row.keepRunning) {
            EXPECT_TRUE(suite->boolValue(HelperKeys::launchedByHelper)) << row.what;
            EXPECT_EQ(delegate->retryCount(), 0);
        }
        if (row.tripped) {
            EXPECT_TRUE(logged(QStringLiteral("Crash loop guard is tripped, waiting for the user to open Velmo.")));
        }
    }
}

// Puts a real diagnostics client in place of the recording vector, in a directory of its own, and
// reads back what was stored. Attempts count from 0, so three failures carry 0, 1 and 2, and the
// success carries 3.
TEST_F(SupervisorTest, JournalKeepsFailuresThenSuccessInOrder)
{
    const QString root = testsupport::homePath() + QStringLiteral("/journal-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto client = HelperDiagnostics::makeClient(root, [this] { return now(); });
    HelperEnvironment env = environment();
    env.record = [client](DiagnosticLevel level, const DiagnosticEventName& name, DiagnosticOutcome outcome,
                          DiagnosticMetadata metadata) {
        client->capture(level, name, QUuid::createUuid(), std::nullopt, outcome, std::nullopt, std::nullopt,
                        std::move(metadata));
    };
    delegate = std::make_unique<HelperAppDelegate>(env);
    const platform::Error missing(platform::ErrorDomain::Cocoa, platform::CocoaError::FileReadNoSuchFile, QStringLiteral("gone"));
    delegate->launchMainApp();
    for (int i = 0; i < 3; ++i) {
        failLaunch(missing);
        // One jump is enough here: the waits of 2, 4 and 8 s all fit into 60, and the order of the
        // events matters, not their exact time.
        advance(60);
    }
    completeLaunch();

    // Captures finish in the background, so reading the journal before they are done could miss
    // the last events.
    platform::blockingWait(client->waitForCaptures(), 10000);
    const auto journal = platform::blockingWait(client->events(DiagnosticExportRange::all()), 10000);
    ASSERT_EQ(journal.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(journal[i].name.rawValue(), "helper.main-app-relaunch-fail");
        EXPECT_EQ(journal[i].metadata.value(QStringLiteral("attempt")), DiagnosticValue(i));
        EXPECT_EQ(journal[i].metadata.value(QStringLiteral("detail")), DiagnosticValue("launch-error"));
        EXPECT_EQ(journal[i].source.process, DiagnosticProcess("helper"));
    }
    EXPECT_EQ(journal[3].name.rawValue(), "helper.main-app-relaunch");
    EXPECT_EQ(journal[3].metadata.value(QStringLiteral("attempt")), DiagnosticValue(3));
    EXPECT_EQ(journal[3].source.application, QStringLiteral("Velmo"));
}
