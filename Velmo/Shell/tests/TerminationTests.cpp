#include "ShellTestSupport.h"

using namespace shelltest;
using namespace platform;

namespace {

struct SessionFlags {
    bool terminatedNormally;
    bool poweringOff;
    bool launchedByHelper;
    bool operator==(const SessionFlags&) const = default;
};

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

TEST_F(ShellTest, TwoQuitRequestsGiveOneTerminateEventAndOneExit)
{
    auto delegate = makeDelegate();
    launchAndWait(*delegate);
    settings->setBool(QStringLiteral("launchedByHelper"), true);
    settings->synchronize();

    delegate->requestTermination();
    delegate->requestTermination();
    EXPECT_TRUE(delegate->isTerminating());
    EXPECT_FALSE(monitor->isTimerRunning()) << "nothing is captured while quitting";
    ASSERT_TRUE(testsupport::waitUntil([&] { return !exits.empty(); }));
    delegate->requestTermination();
    QCoreApplication::processEvents();

    EXPECT_EQ(exits, std::vector<int>{0});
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
    telemetry.stallFlush = true;
    auto delegate = makeDelegate();
    delegate->requestTermination();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(exits.empty()) << "the flush is still given its time";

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
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(telemetry.count(QStringLiteral("app.terminate")), 1);
}

TEST_F(ShellTest, SessionFlagsFollowPowerOffAndQuit)
{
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
        EXPECT_EQ(readFlags(*freshSettings()), row.expected);
        delegate.reset();
        QCoreApplication::processEvents();
    }
}
