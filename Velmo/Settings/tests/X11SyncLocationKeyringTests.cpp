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
#include <QFileInfo>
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

// Every secret of Velmo's that another process finds in the keyring.
QString velmoSecrets()
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), QStringLiteral("app.velmo.Velmo")});
    if (!tool.waitForFinished(20000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(tool.readAll());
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

// The keyring, Apache on loopback and a location suite of the test's own;
// the pane's other services are the program's defaults (the desktop's
// secret store, the session bus's keyring check, the real WebDAV check).
class X11SyncLocationPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyring.start());
        QString error;
        server = clouddbtest::DavServer::start(clouddbtest::DavServer::Kind::Apache, serverRoot.path(), &error);
        ASSERT_TRUE(server) << error.toStdString();
        location = platform::UserDefaults::suite(QStringLiteral("X11SyncLocation-")
                                                 + QUuid::createUuid().toString(QUuid::WithoutBraces));
        environment.settings = location;
        environment.locationDefaults = location.get();
    }
    void TearDown() override
    {
        if (location)
            location->removePersistentDomain();
    }
    // Connects `pane` to the WebDAV folder as its user would, and waits for the answer.
    void connect(SyncViewController& pane, const QString& url, const QString& password)
    {
        pane.locationButton(SyncViewController::LocationKind::webDav)->click();
        pane.urlField()->setText(url);
        pane.userField()->setText(server->user());
        pane.passwordField()->clear();
        QTest::keyClicks(pane.passwordField(), password);
        QSignalSpy finished(&pane, &SyncViewController::locationChangeFinished);
        pane.connectButton()->click();
        ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    }

    Keyring keyring;
    QTemporaryDir serverRoot;
    std::unique_ptr<clouddbtest::DavServer> server;
    std::shared_ptr<platform::UserDefaults> location;
    SyncPaneEnvironment environment;
};

} // namespace

TEST_F(X11SyncLocationPane, APasswordIsKeptInTheKeyringOnlyOnceTheServerTakesIt)
{
    SyncViewController pane(environment);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    const QString key = QStringLiteral("sync-password-")
                        + platform::cloud::WebDavCloud::userRecordName(server->folderUrl(), server->user());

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

    connect(pane, server->folderUrl().toString(), QStringLiteral("not-the-password"));
    EXPECT_EQ(pane.locationProblemLabel()->text(), "The server refused the user name or password.");
    nothingStored();

    connect(pane, server->folderUrl().toString(), server->password());
    EXPECT_FALSE(pane.locationProblemLabel()->isVisibleTo(&pane)) << pane.locationProblemLabel()->text().toStdString();
    EXPECT_EQ(location->string(SyncLocation::LocationKey), server->folderUrl().toString());
    EXPECT_EQ(location->string(SyncLocation::UserKey), server->user());
    EXPECT_EQ(lookUp(key), server->password());
    EXPECT_EQ(filesHolding(testsupport::homePath(), server->password()), QStringList());
    EXPECT_TRUE(pane.passwordField()->text().isEmpty());

    pane.disconnectButton()->click();
    nothingStored();

    // WebDAV, then a folder, then none: the WebDAV password goes with the
    // WebDAV location, and nothing of Velmo's stays in the keyring.
    connect(pane, server->folderUrl().toString(), server->password());
    ASSERT_EQ(lookUp(key), server->password());
    QTemporaryDir folder;
    pane.locationButton(SyncViewController::LocationKind::folder)->click();
    pane.folderField()->clear();
    QTest::keyClicks(pane.folderField(), folder.path());
    QSignalSpy finished(&pane, &SyncViewController::locationChangeFinished);
    pane.connectButton()->click();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    EXPECT_EQ(location->string(SyncLocation::LocationKey), QUrl::fromLocalFile(folder.path()).toString());
    EXPECT_EQ(lookUp(key), QString());
    pane.disconnectButton()->click();
    nothingStored();
    EXPECT_EQ(velmoSecrets(), QString());
}

// A WebDAV folder that is not there yet is made once the person agrees; one
// whose parent folder is missing too is refused in plain words.
TEST_F(X11SyncLocationPane, AMissingWebDavFolderIsMadeAfterTheQuestion)
{
    QStringList asked;
    bool agree = false;
    environment.askToCreate = [&](QWidget*, const QString& folder) {
        asked << folder;
        return agree;
    };
    SyncViewController pane(environment);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    const QUrl missing = server->folderUrl().resolved(QUrl(QStringLiteral("history/")));
    const QString onDisk = QDir(server->dataFolder()).filePath(QStringLiteral("history"));

    // Not made without a yes: nothing stored, and the way on said.
    connect(pane, missing.toString(), server->password());
    EXPECT_EQ(asked.size(), 1);
    EXPECT_FALSE(QFileInfo(onDisk).isDir());
    EXPECT_FALSE(location->string(SyncLocation::LocationKey));
    EXPECT_TRUE(pane.locationProblemLabel()->text().contains("Connect again")) << pane.locationProblemLabel()->text().toStdString();

    agree = true;
    connect(pane, missing.toString(), server->password());
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(asked.last().contains(QStringLiteral("history"))) << asked.last().toStdString();
    EXPECT_TRUE(QFileInfo(onDisk).isDir());
    EXPECT_EQ(location->string(SyncLocation::LocationKey), missing.toString());
    EXPECT_FALSE(pane.locationProblemLabel()->isVisibleTo(&pane)) << pane.locationProblemLabel()->text().toStdString();

    // Two levels missing: refused without a question, with no HTTP code alone.
    connect(pane, server->folderUrl().resolved(QUrl(QStringLiteral("no/such/"))).toString(), server->password());
    EXPECT_EQ(asked.size(), 2);
    const QString refusal = pane.locationProblemLabel()->text();
    EXPECT_TRUE(refusal.contains("Check the address")) << refusal.toStdString();
    EXPECT_FALSE(refusal.contains("HTTP")) << refusal.toStdString();
    EXPECT_EQ(location->string(SyncLocation::LocationKey), missing.toString()) << "the location kept";

    pane.disconnectButton()->click();
}

// A WebDAV location whose password has left the keyring (removed by hand,
// another keyring): the pane says that nothing is synced and how to mend it,
// and typing the password and connecting mends it.
TEST_F(X11SyncLocationPane, APasswordMissingFromTheKeyringIsShownWithTheWayOut)
{
    const QString key = QStringLiteral("sync-password-")
                        + platform::cloud::WebDavCloud::userRecordName(server->folderUrl(), server->user());
    {
        SyncViewController pane(environment);
        connect(pane, server->folderUrl().toString(), server->password());
        ASSERT_EQ(lookUp(key), server->password());
    }
    QProcess clear;
    clear.start(QStringLiteral("secret-tool"),
                {QStringLiteral("clear"), QStringLiteral("server"), QStringLiteral("app.velmo.Velmo"), QStringLiteral("user"), key});
    ASSERT_TRUE(clear.waitForFinished(20000));
    ASSERT_EQ(lookUp(key), QString());

    SyncViewController pane(environment);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    QLabel* problem = pane.locationProblemLabel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return problem->isVisibleTo(&pane); }, 30000));
    EXPECT_EQ(problem->text(), QStringLiteral("The password for %1 is not in the keyring, so nothing is synced. "
                                              "Enter it above and click Connect.")
                                   .arg(server->folderUrl().toDisplayString(QUrl::RemoveUserInfo)));
    EXPECT_EQ(pane.passwordField()->placeholderText(), "Not in the keyring");
    EXPECT_EQ(pane.urlField()->text(), server->folderUrl().toString()) << "the location stays filled in";
    // As the settings window does when its pane's layout changes.
    pane.adjustSize();
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        pane.grab().save(QDir(dir).filePath(QStringLiteral("sync-pane-password-missing.png")));

    QTest::keyClicks(pane.passwordField(), server->password());
    QSignalSpy finished(&pane, &SyncViewController::locationChangeFinished);
    pane.connectButton()->click();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    EXPECT_FALSE(problem->isVisibleTo(&pane)) << problem->text().toStdString();
    EXPECT_EQ(lookUp(key), server->password());
    pane.disconnectButton()->click();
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
