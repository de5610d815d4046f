// The Sync pane's location against a real WebDAV server (Apache on
// loopback) and a real secret service (gnome-keyring-daemon, unlocked, on
// this run's private session bus): the password goes to the keyring only
// once the server has let the user in, and nowhere else.

#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Settings/SyncViewController.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using platform::cloud::SyncLocation;

namespace {

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// gnome-keyring-daemon in the foreground, its login keyring made and
// unlocked with a password from standard input.
class Keyring {
public:
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_process.waitForStarted(10000)) {
            ADD_FAILURE() << "gnome-keyring-daemon is missing (gnome-keyring)";
            return false;
        }
        m_process.write("keyring-test-unlock");
        m_process.closeWriteChannel();
        return testsupport::waitUntil(
            [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecretService).value(); }, 20000);
    }
    ~Keyring()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

// What another process finds in the keyring under the pane's key.
QString lookUp(const QString& key)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("user"), key});
    if (!tool.waitForFinished(20000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Files below `folder` whose bytes hold `text`.
QStringList filesHolding(const QString& folder, const QString& text)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8()))
            found << file.fileName();
    }
    return found;
}

} // namespace

TEST(X11SyncLocation, APasswordIsKeptInTheKeyringOnlyOnceTheServerTakesIt)
{
    Keyring keyring;
    ASSERT_TRUE(keyring.start());
    QTemporaryDir serverRoot;
    QString error;
    auto server = clouddbtest::DavServer::start(clouddbtest::DavServer::Kind::Apache, serverRoot.path(), &error);
    ASSERT_TRUE(server) << error.toStdString();

    auto location =
        platform::UserDefaults::suite(QStringLiteral("X11SyncLocation-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    SyncPaneEnvironment environment;
    environment.settings = location;
    environment.locationDefaults = location.get();
    // The desktop's secret store, the session bus's keyring check and the
    // real WebDAV check: the program's own defaults.
    SyncViewController pane(environment);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    const QString key = QStringLiteral("sync-password-")
                        + platform::cloud::WebDavCloud::userRecordName(server->folderUrl(), server->user());

    auto connect = [&](const QString& url, const QString& password) {
        pane.locationButton(SyncViewController::LocationKind::webDav)->click();
        pane.urlField()->setText(url);
        pane.userField()->setText(server->user());
        pane.passwordField()->clear();
        QTest::keyClicks(pane.passwordField(), password);
        QSignalSpy finished(&pane, &SyncViewController::locationChangeFinished);
        pane.connectButton()->click();
        ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    };
    auto nothingStored = [&] {
        EXPECT_FALSE(location->string(SyncLocation::LocationKey));
        EXPECT_FALSE(location->string(SyncLocation::UserKey));
        EXPECT_EQ(lookUp(key), QString());
    };

    // Plain http to another machine: refused before any request.
    pane.locationButton(SyncViewController::LocationKind::webDav)->click();
    pane.urlField()->setText("http://example.org/dav");
    QTest::keyClicks(pane.passwordField(), server->password());
    pane.connectButton()->click();
    EXPECT_FALSE(pane.isConnecting());
    EXPECT_TRUE(pane.locationProblemLabel()->text().contains("http")) << pane.locationProblemLabel()->text().toStdString();
    nothingStored();

    connect(server->folderUrl().toString(), QStringLiteral("not-the-password"));
    EXPECT_EQ(pane.locationProblemLabel()->text(), "The server refused the user name or password.");
    nothingStored();

    connect(server->folderUrl().toString(), server->password());
    EXPECT_FALSE(pane.locationProblemLabel()->isVisibleTo(&pane)) << pane.locationProblemLabel()->text().toStdString();
    EXPECT_EQ(location->string(SyncLocation::LocationKey), server->folderUrl().toString());
    EXPECT_EQ(location->string(SyncLocation::UserKey), server->user());
    EXPECT_EQ(lookUp(key), server->password());
    EXPECT_EQ(filesHolding(testsupport::homePath(), server->password()), QStringList());
    EXPECT_TRUE(pane.passwordField()->text().isEmpty());

    pane.disconnectButton()->click();
    nothingStored();
    location->removePersistentDomain();
}

TEST(X11SyncLocation, ABusWithoutASecretServiceHasNoKeyring)
{
    // A bus of its own that can start no service at all.
    QTemporaryDir dir;
    QFile config(dir.filePath("bus.conf"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                     .arg(dir.path())
                     .toUtf8());
    config.close();
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForStarted(10000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return bus.canReadLine(); }, 10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    {
        QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("no-secrets"));
        ASSERT_TRUE(connection.isConnected());
        EXPECT_FALSE(secretServiceOn(connection));
        // This run's session bus can start one.
        EXPECT_TRUE(secretServiceOn(QDBusConnection::sessionBus()));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-secrets"));
    bus.terminate();
    bus.waitForFinished(5000);
}
