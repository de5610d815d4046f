/*
 * Drives SystemEvents and the delegate that listens to it from outside, through signals rather
 * than direct calls. The fixture starts a private bus carrying a fake logind, connects a client to
 * it and keeps the resulting SystemEvents, which the tests pass to an AppDelegate through its
 * services. A test then emits a logind signal and waits for step names to appear in the shared
 * steps list, since delivery goes over the bus and takes time. The last test needs no logind and
 * sends real process signals to itself.
 */
#include "FakeLogind.h"
#include "ShellTestSupport.h"

#include "Platform/Desktop/SystemEvents.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>

#include <unistd.h>

using namespace shelltest;
using namespace platform;

namespace {

class ShellSystemEventsTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        ASSERT_TRUE(bus.start(QStringLiteral("shell-logind")));
        events = std::make_unique<SystemEvents>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("shell-client")));
        ASSERT_TRUE(events->isAvailable()) << events->statusText().toStdString();
    }
    void TearDown() override
    {
        events.reset();
        // Qt keeps bus connections by name for the whole process. One left open here would be
        // handed to the next test under the same name, still tied to this test's bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-client"));
        ShellTest::TearDown();
    }

    // Must stay declared before logind, because members are initialised in declaration order and
    // that reference binds to a member of bus.
    PrivateLogindBus bus;
    FakeLogind& logind = bus.logind;
    std::unique_ptr<SystemEvents> events;
};

} // namespace

TEST_F(ShellSystemEventsTest, ShutdownSetsBothFlagsAndWakeRunsItsStepsInOrder)
{
    AppDelegate::Services s = services();
    s.systemEvents = events.get();
    AppDelegate delegate(s, recordingHooks());
    launchAndWait(delegate);
    ASSERT_TRUE(delegate.isStoreReady());
    // Drops the steps recorded during launch, so what is found below was caused by the signal.
    steps.clear();

    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return steps.contains(QStringLiteral("powerOff")); }, 10000));
    auto flags = freshSettings();
    EXPECT_TRUE(flags->boolValue(rawValue(AppSettingsKey::systemIsPoweringOff)));
    EXPECT_TRUE(flags->boolValue(rawValue(AppSettingsKey::lastSessionTerminatedNormally)));

    steps.clear();
    // logind sends true before sleep and false after resume, so false is the wake case.
    emit logind.PrepareForSleep(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return steps.contains(QStringLiteral("wake.cleanTemporaryFolder")); }, 10000));
    // Compares the whole list, so an extra or misplaced step fails too. The wait above is for the
    // last step, which means the list is complete by now.
    EXPECT_EQ(steps, (QStringList{QStringLiteral("wake"), QStringLiteral("wake.resetSyncErrorIfNeeded"),
                                  QStringLiteral("hook:resetSyncErrorIfNeeded"), QStringLiteral("wake.retryNowIfNeeded"),
                                  QStringLiteral("hook:retryNowIfNeeded"), QStringLiteral("wake.scheduleSync"),
                                  QStringLiteral("hook:scheduleSync"), QStringLiteral("wake.runHistoryCleanupIfDue"),
                                  QStringLiteral("hook:runHistoryCleanupIfDue"), QStringLiteral("wake.cleanTemporaryFolder")}));
}

TEST_F(ShellSystemEventsTest, WithAFailedStoreNoWakeOrPowerOffObserversAreInstalled)
{
    QFile blocker(storePath());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write(QByteArray(8192, 'x')); // not a database
    blocker.close();
    AppDelegate::Services s = services();
    s.systemEvents = events.get();
    AppDelegate delegate(s, recordingHooks());
    launchAndWait(delegate);
    ASSERT_TRUE(delegate.storeFailed());
    steps.clear();
    emit logind.PrepareForShutdown(true);
    emit logind.PrepareForSleep(false);
    // Created after the emits but still in time: the signals reach this thread through its event
    // loop, which first runs inside wait(). Sleep was sent after shutdown, so didWake also shows
    // that the shutdown signal has had its turn.
    QSignalSpy wakes(events.get(), &SystemEvents::didWake);
    ASSERT_TRUE(wakes.wait(10000));
    // Gives handlers that are still queued a chance to run before their absence is checked.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(steps.contains(QStringLiteral("wake")));
    EXPECT_FALSE(steps.contains(QStringLiteral("powerOff")));
    if (auto* alert = delegate.storeFailureAlert())
        alert->close();
}

TEST(SystemEventsSignals, CtrlCAndAClosedTerminalAreReportedLikeSigterm)
{
    SystemEvents events(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none-int")));
    SystemEvents::catchTermination();
    QSignalSpy spy(&events, &SystemEvents::terminationRequested);
    int expected = 0;
    // A standard signal that is already pending is not queued twice, so the loop waits for each
    // report before sending the next. The count goes 1, 2, 3, 4, and the second SIGHUP shows that
    // the handler stays installed.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGHUP}) {
        SCOPED_TRACE(signal);
        ::kill(::getpid(), signal);
        ++expected;
        EXPECT_TRUE(testsupport::waitUntil([&] { return spy.count() == expected; }, 10000)) << "each one, repeats too";
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("none-int"));
}

