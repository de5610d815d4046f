#include "ShellTestSupport.h"

#include "Platform/Desktop/SystemEvents.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>

#include <unistd.h>

using namespace shelltest;
using namespace platform;

namespace {

// logind's manager on a private bus: hands out delay locks and sends the
// sleep and shutdown signals the test asks for.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    QList<int> readEnds;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&, const QString&)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        readEnds << fds[0];
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

signals:
    void PrepareForSleep(bool start);
    void PrepareForShutdown(bool start);
};

class ShellSystemEventsTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
        address = QString::fromUtf8(daemon.readLine().trimmed());
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("shell-logind")));
        ASSERT_TRUE(server->isConnected());
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(server->registerService(QStringLiteral("org.freedesktop.login1")));
        events = std::make_unique<SystemEvents>(QDBusConnection::connectToBus(address, QStringLiteral("shell-client")));
        ASSERT_TRUE(events->isAvailable()) << events->statusText().toStdString();
    }
    void TearDown() override
    {
        events.reset();
        server.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-client"));
        daemon.kill();
        daemon.waitForFinished(5000);
        ShellTest::TearDown();
    }

    QProcess daemon;
    QString address;
    FakeLogind logind;
    std::unique_ptr<QDBusConnection> server;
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
    steps.clear();

    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return steps.contains(QStringLiteral("powerOff")); }, 10000));
    auto flags = freshSettings();
    EXPECT_TRUE(flags->boolValue(rawValue(AppSettingsKey::systemIsPoweringOff)));
    EXPECT_TRUE(flags->boolValue(rawValue(AppSettingsKey::lastSessionTerminatedNormally)));

    steps.clear();
    emit logind.PrepareForSleep(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return steps.contains(QStringLiteral("wake.cleanTemporaryFolder")); }, 10000));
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
    QSignalSpy wakes(events.get(), &SystemEvents::didWake);
    ASSERT_TRUE(wakes.wait(10000));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(steps.contains(QStringLiteral("wake")));
    EXPECT_FALSE(steps.contains(QStringLiteral("powerOff")));
    if (auto* alert = delegate.storeFailureAlert())
        alert->close();
}

TEST(SystemEventsSignals, CtrlCIsReportedLikeSigterm)
{
    SystemEvents events(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none-int")));
    SystemEvents::catchTermination();
    QSignalSpy spy(&events, &SystemEvents::terminationRequested);
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(testsupport::waitUntil([&] { return spy.count() == 1; }, 10000));
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(testsupport::waitUntil([&] { return spy.count() == 2; }, 10000));
    QDBusConnection::disconnectFromBus(QStringLiteral("none-int"));
}

#include "SystemEventsTests.moc"
