// The monitoring intents on a private session bus, called the way the
// README shows (gdbus).

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Shell/MonitoringIntents.h"

#include <QDBusConnection>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Passed both to registerOn() and to gdbus as the destination, so the two must agree.
const QString kService = QStringLiteral("app.velmo.Velmo.tests");

// Each test has its own dbus-daemon, with the service registered from the test process and called
// from a gdbus child process. Caller and service share only the bus address, so the real session
// bus is not involved.
class MonitoringIntentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon prints its address on standard output, where the first line is read below.
        // Without forking it stays the direct child that TearDown() can kill.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
        address = QString::fromUtf8(daemon.readLine().trimmed());
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.intents.%1").arg(++n));
        AppSettings::registerDefaults(*settings);
        model = std::make_unique<WindowViewModel>(settings);
        intents = std::make_unique<MonitoringIntents>(*model);
        // Qt keeps this connection under its name until disconnectFromBus(), so the next test can
        // connect to its own daemon only after TearDown() has dropped it.
        ASSERT_TRUE(intents->registerOn(QDBusConnection::connectToBus(address, QStringLiteral("intents-app")), kService));
    }
    void TearDown() override
    {
        // TearDown() also runs when an assertion in SetUp() fails, so intents may still be null
        // here, which reset() accepts. The service goes before its connection, and the connection
        // before the daemon.
        intents.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("intents-app"));
        daemon.kill();
        daemon.waitForFinished(5000);
    }

    // Calls a method with gdbus while the event loop turns; its printed answer.
    QString call(const QString& method)
    {
        QProcess gdbus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        gdbus.setProcessEnvironment(env);
        gdbus.start(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                              kService, QStringLiteral("--object-path"), MonitoringIntents::objectPath(),
                                              QStringLiteral("--method"),
                                              MonitoringIntents::interfaceName() + QLatin1Char('.') + method});
        EXPECT_TRUE(gdbus.waitForStarted(5000));
        // The service answers from this process's event loop. A blocking wait for gdbus would
        // leave the call unanswered.
        EXPECT_TRUE(testsupport::waitUntil([&] { return gdbus.state() == QProcess::NotRunning; }, 20000));
        // gdbus prints a reply on standard output and a D-Bus error on standard error; joining
        // them lets a test match either.
        return QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed()
            + QString::fromUtf8(gdbus.readAllStandardError()).trimmed();
    }

    QProcess daemon;
    QString address;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<MonitoringIntents> intents;
};

} // namespace

TEST_F(MonitoringIntentsTest, StopAndResumeSetTheWindowStateOnlyAndAnswerSuccess)
{
    struct Row {
        const char* method;
        bool stoppedAfter;
    };
    ASSERT_FALSE(model->stopMonitorPasteboard());
    // The order matters, as each row starts from the state the last one left: running, running,
    // stopped, stopped, running.
    const std::vector<Row> rows{
        {"ResumeMonitoringClipboard", false}, // already running: still success
        {"StopMonitoringClipboard", true},
        {"StopMonitoringClipboard", true},     // already stopped: still success
        {"ResumeMonitoringClipboard", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(call(QLatin1String(row.method)), QStringLiteral("(4,)"));
        EXPECT_EQ(model->stopMonitorPasteboard(), row.stoppedAfter);
        // The state changes in the model alone; the stored settings must not gain the key.
        EXPECT_FALSE(settings->persistentDomain().contains(rawValue(AppSettingsKey::stopMonitorPasteboard)))
            << "an intent writes no setting";
    }
}

TEST_F(MonitoringIntentsTest, OnlyOneInstanceHoldsTheBusName)
{
    WindowViewModel otherModel(settings);
    MonitoringIntents other(otherModel);
    // The connection name must differ from the first: for a name already in use Qt hands back the
    // existing connection, and no two clients would compete for the service name.
    EXPECT_FALSE(other.registerOn(QDBusConnection::connectToBus(address, QStringLiteral("intents-second")), kService));
    QDBusConnection::disconnectFromBus(QStringLiteral("intents-second"));
    EXPECT_EQ(call(QStringLiteral("StopMonitoringClipboard")), QStringLiteral("(4,)"));
    EXPECT_TRUE(model->stopMonitorPasteboard());
    // Both models share the settings, so this also shows that the call reached the first instance
    // alone.
    EXPECT_FALSE(otherModel.stopMonitorPasteboard());
}

TEST_F(MonitoringIntentsTest, UnknownMethodsAreRefused)
{
    // The error's name arrives through the standard error part of call().
    EXPECT_TRUE(call(QStringLiteral("DeleteEverything")).contains(QStringLiteral("UnknownMethod")));
    EXPECT_FALSE(model->stopMonitorPasteboard());
}
