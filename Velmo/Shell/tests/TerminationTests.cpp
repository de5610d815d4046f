/*
 * Checks how a delegate ends its session after requestTermination: the telemetry event, the saved
 * session flags, the flush and sync shut-down that hold back the exit, and the deadline that
 * limits the hold. Exit codes are collected in the exits list while the test process goes on, so a
 * test can look for a second exit after the first. Deadlines move when a test advances the clock
 * by hand, and queued work runs when it pumps the event loop; a stalled case needs both.
 */
#include "ShellTestSupport.h"

using namespace shelltest;
using namespace platform;

namespace {

// The three saved flags, compared as one value. Field order matters, because the expected values
// are written as bare braces: {true, false, false} means ended normally, not powering off, not
// launched by the helper.
struct SessionFlags {
    bool terminatedNormally;
    bool poweringOff;
    bool launchedByHelper;
    bool operator==(const SessionFlags&) const = default;
};

// Lets GoogleTest print a mismatch by flag name; without it a failed comparison would show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const SessionFlags& f)
{
    return os << "{normal " << f.terminatedNormally << ", poweringOff " << f.poweringOff << ", helper "
              << f.launchedByHelper << "}";
}

SessionFlags readFlags(UserDefaults& d)
{
    return {d.boolValue(rawValue(AppSettingsKey::lastSessionTerminatedNormally)),
            d.boolValue(rawValue(AppSettingsKey::systemIsPoweringOff)), d.boolValue(QStringLiteral("launchedByHelper"))};
}

} // namespace

TEST_F(ShellTest, TwoQuitRequestsGiveOneTerminateEventAndOneExitAndALaterOneExitsAgain)
{
    auto delegate = makeDelegate();
    launchAndWait(*delegate);
    // Set after the launch so that the false expected at the end can come only from the quit.
    settings->setBool(QStringLiteral("launchedByHelper"), true);
    settings->synchronize();

    delegate->requestTermination();
    delegate->requestTermination();
    EXPECT_TRUE(delegate->isTerminating());
    EXPECT_FALSE(monitor->isTimerRunning()) << "nothing is captured while quitting";
    ASSERT_TRUE(testsupport::waitUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    // Still running after the end (a loop entered later): never swallowed.
    delegate->requestTermination();
    QCoreApplication::processEvents();

    // The late request adds a second exit code but repeats none of the shutdown work: the event
    // and the flush below still count one.
    EXPECT_EQ(exits, (std::vector<int>{0, 0}));
    EXPECT_EQ(telemetry.count(QStringLiteral("app.terminate")), 1);
    EXPECT_EQ(telemetry.flushes, 1);
    const RecordedEvent* event = telemetry.find(QStringLiteral("app.terminate"));
    EXPECT_EQ(event->level, DiagnosticLevel::info);
    EXPECT_EQ(event->outcome, DiagnosticOutcome::success);
    EXPECT_TRUE(event->metadata.isEmpty());
    EXPECT_EQ(readFlags(*freshSettings()), (SessionFlags{true, false, false}));
}

TEST_F(ShellTest, AStalledFlushCannotHoldTheExitPastTheDeadline)
{
    // Holds the flush open until releaseFlush is set, which leaves the deadline as the way out.
    telemetry.stallFlush = true;
    auto delegate = makeDelegate();
    delegate->requestTermination();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(exits.empty()) << "the flush is still given its time";

    // 2400 ms is still within the deadline. The second request must not restart it: 200 ms more
    // makes 2600 ms since the first request, which is enough, while a restarted deadline would
    // have seen just 200 ms.
    clock.advance(std::chrono::milliseconds(2400));
    QCoreApplication::processEvents();
    EXPECT_TRUE(exits.empty());
    // A SIGTERM while the flush runs joins the termination.
    delegate->requestTermination();
    clock.advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(readFlags(*freshSettings()).terminatedNormally, true);

    // The flush that finally returns does not exit a second time.
    telemetry.releaseFlush.set();
    // Gives the released flush time to finish, so a second exit or event would show up in the
    // checks below.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(telemetry.count(QStringLiteral("app.terminate")), 1);
}

TEST_F(ShellTest, SessionFlagsFollowPowerOffAndQuit)
{
    // One combination of power-off and quit with the flags it must leave. Power-off alone marks
    // the session as ended normally and keeps launchedByHelper; a quit, with or without a
    // power-off before it, leaves the normal flag set and clears the other two.
    struct Row {
        const char* what;
        bool powerOff;
        bool quit;
        SessionFlags expected;
    };
    // The launch sets the flags of a running session; launchedByHelper was set by the helper.
    const std::vector<Row> rows{
        {"running", false, false, {false, false, true}},
        {"power-off", true, false, {true, true, true}},
        {"power-off then quit", true, true, {true, false, false}},
        {"quit", false, true, {true, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Exits and settings belong to the fixture and carry over between rows. The helper flag is
        // seeded again because the rows that quit clear it.
        exits.clear();
        settings->setBool(QStringLiteral("launchedByHelper"), true);
        settings->synchronize();
        auto delegate = makeDelegate(AppDelegate::Hooks{});
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        if (row.powerOff)
            delegate->workspaceWillPowerOff();
        if (row.quit) {
            delegate->requestTermination();
            ASSERT_TRUE(testsupport::waitUntil([&] { return !exits.empty(); }));
        }
        // In the rows without a quit the delegate is still running here, so this reads what a
        // process that ended now would leave behind.
        EXPECT_EQ(readFlags(*freshSettings()), row.expected);
        delegate.reset();
        QCoreApplication::processEvents();
    }
}

// Sync ends its tasks while the diagnostics are written; one that does not
// end in time cannot hold the exit past the deadline.
TEST_F(ShellTest, AQuitWaitsForSyncToEndItsTasksUnderTheDeadline)
{
    struct Row {
        const char* what;
        bool stalls;
    };
    for (const Row& row : {Row{"sync ends at once", false}, Row{"sync stalls", true}}) {
        SCOPED_TRACE(row.what);
        exits.clear();
        // The counter runs on across both rows, so the check below is for one more than this
        // value, not for one.
        const int flushes = telemetry.flushes;
        int calls = 0;
        bool ended = false;
        AsyncEvent release;
        AppDelegate::Hooks hooks;
        // The call is counted before the coroutine can suspend, and ended is set after it resumes.
        // One call with ended still false therefore means that the shut-down is pending.
        hooks.shutDownSync = [&calls, &ended, &release, stalls = row.stalls]() -> QCoro::Task<void> {
            ++calls;
            if (stalls) {
                // Copies of the event share one state, which is why setting release wakes this
                // one. The copy lives in the coroutine's frame, so the awaited object lasts as
                // long as the wait.
                const AsyncEvent gate = release;
                co_await gate;
            }
            ended = true;
        };
        auto delegate = makeDelegate(hooks);
        delegate->requestTermination();
        // Joins the quit in progress; the hook must not be called again, so calls stays at 1.
        delegate->requestTermination();
        if (row.stalls) {
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            EXPECT_TRUE(exits.empty()) << "sync is still given its time";
            clock.advance(std::chrono::milliseconds(2500));
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return !exits.empty(); }));
        EXPECT_EQ(calls, 1);
        // Without a stall, sync has finished by the time of the exit. With one, the exit has come
        // while the hook is still suspended.
        EXPECT_EQ(ended, !row.stalls) << "the exit comes after sync's end, or at the deadline";
        EXPECT_EQ(telemetry.flushes, flushes + 1) << "beside the diagnostic flush";
        // The stalled shut-down ends later without a second exit.
        release.set();
        // The hook holds references to this row's locals, so it has to run to its end before they
        // go out of scope.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_TRUE(ended);
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

TEST_F(ShellTest, AQuitDuringTheStartUpPromptStartsNothingMore)
{
    // The hook is built before the delegate exists, so it reaches it through this pointer, which
    // must be filled in before launch().
    AppDelegate* raw = nullptr;
    AppDelegate::Hooks hooks = recordingHooks();
    // SIGTERM while the crash-loop prompt runs its own event loop.
    hooks.presentCrashLoopPromptIfNeeded = [&] {
        // Waiting here lets the whole termination finish while launch() is still on the stack
        // below the prompt.
        raw->requestTermination();
        testsupport::waitUntil([&] { return !exits.empty(); });
    };
    auto delegate = makeDelegate(hooks);
    raw = delegate.get();
    delegate->launch();

    EXPECT_TRUE(delegate->hasTerminated());
    EXPECT_EQ(exits, std::vector<int>{0});
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // Later launch steps must not run once the prompt returns to a delegate that has already
    // terminated.
    EXPECT_FALSE(steps.contains(QStringLiteral("B1"))) << qPrintable(steps.join(u' '));
    EXPECT_FALSE(steps.contains(QStringLiteral("C1")));
    EXPECT_FALSE(delegate->isStoreReady());
    EXPECT_FALSE(monitor->isTimerRunning());
    // The quit writes the flags even though the launch never got past the prompt.
    EXPECT_EQ(readFlags(*freshSettings()), (SessionFlags{true, false, false}));
    delegate->requestTermination();
    // No events are pumped in between, so once terminated the delegate exits directly from the
    // request.
    EXPECT_EQ(exits, (std::vector<int>{0, 0})) << "a repeat is never swallowed";
}
