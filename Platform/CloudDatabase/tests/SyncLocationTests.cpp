/*
 * Checks how a sync location is set, stored, opened, replaced and forgotten. The command or
 * SyncLocation::store writes the location to a UserDefaults suite and its password to a separate
 * SecretStore. openContainer and LocationKeyValueStore then read both to decide whether a folder,
 * a WebDAV server or nothing stands behind them. Tests that store a location make their own
 * defaults suite, so no stored location passes from one to another. Several also look at the disk,
 * the log or the process arguments to see where data and passwords ended up.
 */
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/tests/DavServers.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/FolderKeyValueStore.h"
#include "Platform/CloudDatabase/LocationKeyValueStore.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::DavServer;
using clouddbtest::ContainerID;
using clouddbtest::Zone1;

namespace {

// Gives an empty suite to each caller: the counter rises per call, so the first suite is
// "sync-location-test-1" and the next "sync-location-test-2". It starts again at 1 in a new
// process.
std::shared_ptr<UserDefaults> freshDefaults()
{
    static int n = 0;
    return UserDefaults::suite(QStringLiteral("sync-location-test-%1").arg(++n));
}

// Runs the command inside the test process, with input standing for what a person types at the
// password prompt. The result is the exit code; message, when given, receives whatever the command
// wrote to its error stream.
int run(const QStringList& arguments, const QByteArray& input, UserDefaults& defaults, SecretStore& secrets, QString* message = nullptr)
{
    // The stream takes a pointer to a byte array it may change, so the const input is copied
    // first.
    QByteArray in = input;
    QString out;
    QTextStream inStream(&in);
    QTextStream errStream(&out);
    const int code = SyncLocation::runCommand(arguments, inStream, errStream, defaults, secrets);
    // A QTextStream over a QString appends straight to the string, so out is complete here without
    // a flush.
    if (message)
        *message = out;
    return code;
}

// Every log line of the process while alive.
class LogCapture {
public:
    // Use one instance at a time. The state is static, so a second nested instance would save
    // handle itself as s_previous, and a log line would then call itself without end.
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handle); }
    // Only the handler is put back. The collected text stays, so a later capture in the same
    // process would begin with the earlier lines.
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    static QString text()
    {
        // Qt calls a message handler on the thread that logs, so a worker may be appending while
        // the test reads.
        std::lock_guard lock(s_mutex);
        return s_text;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            // The inner block frees the mutex before the previous handler runs, so a slow handler
            // holds up neither other threads' lines nor text().
            std::lock_guard lock(s_mutex);
            s_text += message + QLatin1Char('\n');
        }
        // The handler is already installed while the constructor is still assigning s_previous. A
        // line logged in that gap finds null and is captured without being passed on.
        if (s_previous)
            s_previous(type, context, message);
    }
    // qInstallMessageHandler takes a plain function pointer with no room for an object, so what
    // handle needs has to be static.
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QString s_text;
};

// Lists the files below root that hold needle byte for byte; an empty list means no readable file
// has it. A file that cannot be opened is passed over.
QStringList filesContaining(const QString& root, const QByteArray& needle)
{
    QStringList hits;
    // Without QDir::Hidden the walk would miss dot files and what lies under dot folders, where
    // settings and caches usually live.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits.append(f.fileName());
    }
    return hits;
}

} // namespace

// The rows share one defaults suite and run in order, so a row meets what the rows before it
// stored. Exit code 0 means the location was set or removed, 1 that it was refused, 2 that the
// arguments were wrong.
TEST(SyncLocation, TheCommandStoresTheLocationAndRefusesUnsafeOnes)
{
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    const struct {
        QStringList arguments;
        int code;
        QString stored;  // the stored location afterwards
        const char* message;
    } cases[] = {
        {{"--sync-location", "http://cloud.example.org/dav/"}, 1, {}, "https"},
        {{"--sync-location", "ftp://cloud.example.org/"}, 1, {}, "https"},
        {{"--sync-user", "ann"}, 2, {}, "Usage"},
        {{"--sync-location", "https://cloud.example.org/dav/velmo/", "--sync-user", "ann"}, 0,
         "https://cloud.example.org/dav/velmo/", "set"},
        {{"--sync-location", "https://bob:pw@cloud.example.org/dav/velmo/", "--sync-user", "bob"}, 0,
         "https://cloud.example.org/dav/velmo/", "set"},
        {{"--sync-location", "file:///srv/velmo-cloud"}, 0, "file:///srv/velmo-cloud", "set"},
        {{"--sync-location", "/srv/velmo-other"}, 0, "file:///srv/velmo-other", "set"},
        {{"--sync-location", "file://localhost/srv/velmo-cloud"}, 0, "file:///srv/velmo-cloud", "set"},
        {{"--sync-location", ""}, 0, {}, "removed"},
        // A folder of another machine, or one named by no full path.
        {{"--sync-location", "file://otherhost/srv/velmo"}, 1, {}, "this machine"},
        {{"--sync-location", "file:relative/velmo"}, 1, {}, "full path"},
        {{"--sync-location", "file://relative/velmo"}, 1, {}, "this machine"},
        {{"--sync-location", "file:///srv/velmo?x=1"}, 1, {}, "full path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(QLatin1Char(' '))));
        QString message;
        // The same input goes to every row, folder locations included, though those have no user.
        // The space inside it makes the password more than one word.
        EXPECT_EQ(run(c.arguments, "pass word\n", *defaults, *secrets, &message), c.code);
        EXPECT_TRUE(message.contains(QLatin1String(c.message))) << qPrintable(message);
        // A row with code 1 is judged by its code and message; its stored field is not read.
        if (c.code != 1) {
            // A missing key and an empty string compare equal here, which the removal row and the
            // usage row rely on.
            EXPECT_EQ(defaults->string(SyncLocation::LocationKey).value_or(QString()), c.stored);
        }
    }
}

// A WebDAV location needs its password: an empty one changes nothing.
TEST(SyncLocation, AnEmptyPasswordIsRefused)
{
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    const QStringList arguments{"--sync-location", "https://cloud.example.org/dav/velmo/", "--sync-user", "ann"};
    // Two ways of giving no password: an empty line, and input that ends before any line. Neither
    // may store anything, so both can share one suite.
    for (const QByteArray& input : {QByteArray("\n"), QByteArray()}) {
        QString message;
        EXPECT_EQ(run(arguments, input, *defaults, *secrets, &message), 1);
        EXPECT_TRUE(message.contains(QLatin1String("No password"))) << qPrintable(message);
        EXPECT_FALSE(defaults->string(SyncLocation::LocationKey));
    }
    // store refuses an empty password by itself, so callers that do not come through the command
    // are held to the same rule.
    EXPECT_THROW(SyncLocation::store(*defaults, *secrets, QUrl(arguments[1]), QStringLiteral("ann"), QString()), Error);
    EXPECT_FALSE(defaults->string(SyncLocation::LocationKey));
}

// The container's folder is named after the app; a location an earlier build
// wrote keeps its folder's old name.
TEST(SyncLocation, TheFolderNameKeepsAnEarlierBuildsFolder)
{
    // existing lists the folders found at the location. With both names present the new one wins;
    // the old one is chosen when it stands alone.
    const struct {
        const char* name;
        QStringList existing;
        QString chosen;
    } rows[] = {
        {"new location", {}, QStringLiteral("app.velmo.Velmo-Development")},
        {"earlier build's folder only", {QStringLiteral("iCloud.app.velmo.Velmo-Development")},
         QStringLiteral("iCloud.app.velmo.Velmo-Development")},
        {"both", {QStringLiteral("iCloud.app.velmo.Velmo-Development"), QStringLiteral("app.velmo.Velmo-Development")},
         QStringLiteral("app.velmo.Velmo-Development")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The test for existence is passed in as a function, so the choice can be checked here
        // without a disk or a server.
        EXPECT_EQ(SyncLocation::folderName(QStringLiteral("app.velmo.Velmo-Development"),
                                           QStringLiteral("iCloud.app.velmo.Velmo-Development"),
                                           [&](const QString& name) { return row.existing.contains(name); }),
                  row.chosen);
    }
    // A folder location: the folder that is there is opened.
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    const QString root = testsupport::homePath() + QStringLiteral("/old-sync");
    const QString legacy = FolderCloud::folderFor(QStringLiteral("iCloud.app.velmo.Velmo-Development"), root);
    {
        // Opening a container on the old name puts a real folder there. The block ends it before
        // the same folder is opened again through SyncLocation.
        Container old(ContainerID, FolderCloud::makeBackend(legacy));
        ASSERT_EQ(await(old.accountStatus()), AccountStatus::Available);
    }
    SyncLocation::store(*defaults, *secrets, QUrl::fromLocalFile(root), {}, {});
    // The last argument is the old folder name to look for; the second is the name a new location
    // would get.
    Container c = SyncLocation::openContainer(ContainerID, QStringLiteral("app.velmo.Velmo-Development"), *defaults,
                                              *secrets, QStringLiteral("iCloud.app.velmo.Velmo-Development"));
    EXPECT_EQ(await(c.accountStatus()), AccountStatus::Available);
    // Had the new name been opened, its folder would now exist next to the old one.
    EXPECT_FALSE(QFileInfo::exists(FolderCloud::folderFor(QStringLiteral("app.velmo.Velmo-Development"), root)));
}

// A new location, user or password must reach the running sync; storing
// the same folder again need not.
TEST(SyncLocation, ANewLocationUserOrPasswordIsAnnounced)
{
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    // Declared before observation, so it is destroyed after it: the observer holds a reference to
    // this counter.
    std::atomic<int> notifications = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(SyncLocationChangedNotification, nullptr,
                                                                       [&](const Notification&) { ++notifications; });
    const QUrl url(QStringLiteral("https://cloud.example.org/dav/"));
    SyncLocation::store(*defaults, *secrets, url, QStringLiteral("ann"), QStringLiteral("a"));
    // The count is read straight after store, with no waiting, so the notification has to be
    // delivered before store returns.
    EXPECT_EQ(notifications, 1);
    // Only the password differs from the call before, and that alone has to raise the count from 1
    // to 2.
    SyncLocation::store(*defaults, *secrets, url, QStringLiteral("ann"), QStringLiteral("new password"));
    EXPECT_EQ(notifications, 2);
    SyncLocation::store(*defaults, *secrets, url, QStringLiteral("bob"), QStringLiteral("b"));
    EXPECT_EQ(notifications, 3);
    SyncLocation::store(*defaults, *secrets, QUrl::fromLocalFile(QStringLiteral("/srv/velmo")), {}, {});
    EXPECT_EQ(notifications, 4);
    // The same folder a second time: the count stays at 4.
    SyncLocation::store(*defaults, *secrets, QUrl::fromLocalFile(QStringLiteral("/srv/velmo")), {}, {});
    EXPECT_EQ(notifications, 4);
    // An empty URL removes the location, which is a change too and takes the count to 5.
    SyncLocation::store(*defaults, *secrets, QUrl(), {}, {});
    EXPECT_EQ(notifications, 5);
}

// Secrets kept in memory, listed as a person lists a keyring.
class ListedSecrets final : public SecretStore {
public:
    // Writing under a key that exists replaces its secret, so a secret that outlives its location
    // must sit under a different key.
    void write(const QString& key, const QString& secret) override { m_secrets.insert(key, secret); }
    // Asks contains first, so a key that holds an empty secret is told apart from a missing key.
    std::optional<QString> read(const QString& key) override
    {
        return m_secrets.contains(key) ? std::optional(m_secrets.value(key)) : std::nullopt;
    }
    void remove(const QString& key) override { m_secrets.remove(key); }
    QStringList values() const { return m_secrets.values(); }

private:
    QMap<QString, QString> m_secrets;
};

// Only the stored location's password stays in the secret store.
TEST(SyncLocation, AReplacedOrForgottenLocationLeavesNoPassword)
{
    auto defaults = freshDefaults();
    ListedSecrets secrets;
    const QUrl dav(QStringLiteral("https://cloud.example.org/dav/"));
    const QUrl other(QStringLiteral("https://other.example.org/dav/"));
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/srv/velmo"));
    // left is everything the secret store may hold after the step. A new password replaces the old
    // one, and a new user or server drops the entry of the previous one, as "a2" gives way to "b1"
    // and that to "b2". A folder or an empty URL leaves nothing. The folder given twice at the end
    // checks that a removal with nothing to remove does no harm.
    const struct {
        QUrl url;
        const char* user;
        const char* password;
        QStringList left;
    } steps[] = {
        {dav, "ann", "a1", {"a1"}},
        {dav, "ann", "a2", {"a2"}},
        {dav, "bob", "b1", {"b1"}},
        {other, "bob", "b2", {"b2"}},
        {folder, "", "", {}},
        {QUrl(), "", "", {}},
        {dav, "ann", "a3", {"a3"}},
        {QUrl(), "", "", {}},
        {other, "bob", "b3", {"b3"}},
        {folder, "", "", {}},
        {folder, "", "", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(qPrintable(step.url.toString() + QLatin1Char(' ') + QLatin1String(step.user)));
        SyncLocation::store(*defaults, secrets, step.url, QLatin1String(step.user), QLatin1String(step.password));
        EXPECT_EQ(secrets.values(), step.left);
    }
}

// Opens a container for no location, for a stored folder and for a folder from the environment,
// all with one defaults suite.
TEST(SyncLocation, TheContainerFollowsTheLocation)
{
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    // Nothing set: no account, and nothing syncs.
    Container none = SyncLocation::openContainer(ContainerID, ContainerID, *defaults, *secrets);
    EXPECT_EQ(await(none.accountStatus()), AccountStatus::NoAccount);
    // The request has to fail. An empty list of zones would look like an account that simply holds
    // no data.
    EXPECT_EQ(clouddbtest::awaitError(none.privateCloudDatabase().allRecordZones()).code(), ErrorCode::NotAuthenticated);

    // A folder on this machine.
    const QString folder = testsupport::homePath() + QStringLiteral("/local-sync");
    SyncLocation::store(*defaults, *secrets, QUrl::fromLocalFile(folder), {}, {});
    Container local = SyncLocation::openContainer(ContainerID, ContainerID, *defaults, *secrets);
    EXPECT_EQ(await(local.accountStatus()), AccountStatus::Available);
    // The database file shows that the container was opened below the stored folder, under the
    // name folderFor gives.
    EXPECT_TRUE(QFile::exists(FolderCloud::folderFor(ContainerID, folder) + QStringLiteral("/cloud.sqlite")));

    // $VELMO_CLOUD_FOLDER stands for a folder location, whatever is stored.
    const QString envRoot = testsupport::homePath() + QStringLiteral("/env-sync");
    // Set before the WebDAV location is stored, so that the container opened next has both to
    // choose from.
    qputenv(FolderCloud::RootEnvironmentVariable, envRoot.toUtf8());
    SyncLocation::store(*defaults, *secrets, QUrl(QStringLiteral("https://cloud.example.org/dav/")), QStringLiteral("ann"),
                        QStringLiteral("pw"));
    // "store-name" differs from ContainerID here, which shows that the folder takes its name from
    // the second argument and not from the first.
    Container env = SyncLocation::openContainer(ContainerID, QStringLiteral("store-name"), *defaults, *secrets);
    EXPECT_EQ(await(env.accountStatus()), AccountStatus::Available);
    EXPECT_TRUE(QFile::exists(FolderCloud::folderFor(QStringLiteral("store-name"), envRoot) + QStringLiteral("/cloud.sqlite")));
    // The variable belongs to the whole process and would redirect every container a later test
    // opens.
    qunsetenv(FolderCloud::RootEnvironmentVariable);
}

// The synced settings live at the location set, and move with it while the
// program runs: a folder location, then a WebDAV one, then none.
TEST(SyncLocation, TheKeyValueStoreFollowsTheLocation)
{
    auto server = DavServer::start(DavServer::Kind::Apache);
    ASSERT_TRUE(server);
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    const QString key = QStringLiteral("removeHistoryItemsAfter");
    const QString name = QStringLiteral("settings-store");
    const QString folder = testsupport::homePath() + QStringLiteral("/kv-location");
    SyncLocation::store(*defaults, *secrets, QUrl::fromLocalFile(folder), {}, {});
    WebDavUbiquitousKeyValueStore::Options options;
    // A look every 100 ms keeps the waits below short.
    options.pollIntervalMs = 100;
    LocationKeyValueStore store(LocationKeyValueStore::atSyncLocation(name, {}, *defaults, *secrets, options));
    QSignalSpy announced(&store, &UbiquitousKeyValueStore::didChangeExternally);

    store.set(key, qint64(7));
    // A second store on the same folder plays another device. It reads 7 at once, so set must have
    // written to the folder before it returned.
    FolderUbiquitousKeyValueStore inFolder(FolderCloud::folderFor(name, folder));
    EXPECT_EQ(inFolder.longLong(key), 7);
    inFolder.set(QStringLiteral("fromFolder"), qint64(3));
    // The other way round needs a wait, because the store under test has to notice a change it did
    // not make.
    ASSERT_TRUE(testsupport::waitUntil([&] { return store.longLong(QStringLiteral("fromFolder")) == 3; }, 10000));
    EXPECT_EQ(announced.last().at(0).toInt(), int(UbiquitousKeyValueStore::ServerChange));

    // A WebDAV location: the store there is opened, announced as another account.
    announced.clear();
    SyncLocation::store(*defaults, *secrets, server->folderUrl(), server->user(), server->password());
    // No wait here either: the switch to the new store is made and announced before
    // SyncLocation::store returns.
    ASSERT_EQ(announced.count(), 1);
    EXPECT_EQ(announced.first().at(0).toInt(), int(UbiquitousKeyValueStore::AccountChange));
    // The key had a value in the folder and has none on the server, so it is among the changed
    // keys and reads as invalid just below.
    EXPECT_TRUE(announced.first().at(1).toStringList().contains(key));
    EXPECT_FALSE(store.object(key).isValid());
    store.set(key, qint64(9));
    // A separate client of the same server store, which shows whether a value really went up.
    WebDavUbiquitousKeyValueStore onServer({server->folderUrl(), server->user(), server->password()}, name, options);
    EXPECT_TRUE(testsupport::waitUntil([&] { return onServer.longLong(key) == 9; }, 20000));
    onServer.set(QStringLiteral("fromServer"), qint64(4));
    EXPECT_TRUE(testsupport::waitUntil([&] { return store.longLong(QStringLiteral("fromServer")) == 4; }, 20000));
    // Reads the folder again, so that the 7 below is what the folder holds now, after 9 was set at
    // the server.
    inFolder.synchronize();
    EXPECT_EQ(inFolder.longLong(key), 7) << "the folder is no longer written";

    // No location: what is set stays here.
    SyncLocation::store(*defaults, *secrets, QUrl(), {}, {});
    EXPECT_FALSE(store.object(key).isValid());
    store.set(key, qint64(11));
    EXPECT_EQ(store.longLong(key), 11);
    // Waits for a full exchange with the server before the last check; otherwise the 9 might
    // merely be an old copy, read before an 11 could arrive.
    EXPECT_TRUE(onServer.synchronize());
    EXPECT_TRUE(testsupport::waitUntil([&] { return onServer.isSynchronized(); }, 20000));
    EXPECT_EQ(onServer.longLong(key), 9);
}

// Takes a location through the command, an opening, writes and a failure, and afterwards searches
// files, process arguments and log for the password.
TEST(SyncLocation, ThePasswordIsNeverInSettingsArgumentsOrLogs)
{
    auto server = DavServer::start(DavServer::Kind::Apache);
    ASSERT_TRUE(server);
    // Installed before the location is set, so lines logged while storing and opening are captured
    // as well.
    LogCapture logs;
    auto defaults = freshDefaults();
    auto secrets = SecretStore::makeInMemory();
    const QByteArray password = server->password().toUtf8();
    // The password goes in through the input stream; the arguments carry just the address and the
    // user.
    ASSERT_EQ(run({QStringLiteral("--sync-location"), server->folderUrl().toString(), QStringLiteral("--sync-user"), server->user()},
                  password + "\n", *defaults, *secrets),
              0);

    Container c = SyncLocation::openContainer(ContainerID, ContainerID, *defaults, *secrets);
    EXPECT_EQ(await(c.accountStatus()), AccountStatus::Available);
    const Database db = c.privateCloudDatabase();
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    Record r(QStringLiteral("PasteItem"), RecordID(QStringLiteral("a"), Zone1));
    r.setValue(QStringLiteral("title"), QStringLiteral("t"));
    await(db.modifyRecords({r}, {}));
    // Failures log too.
    EXPECT_EQ(clouddbtest::awaitError(db.recordZone(ZoneID(QStringLiteral("Missing")))).code(), ErrorCode::ZoneNotFound);

    // Without a settings file on disk, the search that follows could find nothing simply because
    // nothing had been written.
    EXPECT_TRUE(QFile(defaults->filePath()).exists());
    EXPECT_EQ(filesContaining(testsupport::homePath(), password), QStringList());
    // The base64 form of the password is looked for as well as its plain bytes.
    EXPECT_EQ(filesContaining(testsupport::homePath(), password.toBase64()), QStringList());
    // On Linux this file holds the arguments of the process that reads it, and tools such as ps
    // can show the same text.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cmdline.readAll().contains(password));
    EXPECT_FALSE(logs.text().contains(QString::fromUtf8(password)));
    EXPECT_FALSE(logs.text().contains(QString::fromLatin1(password.toBase64())));
}

// Uses the real secret store of the session, so it accepts either outcome: a full round trip, or
// an error that names the secret service.
TEST(SyncLocation, TheDesktopSecretStoreKeepsThePasswordOrSaysWhyNot)
{
    // The process number keeps the secrets of two test runs at the same time apart.
    const QString secret = QStringLiteral("desktop-secret-%1").arg(QCoreApplication::applicationPid());
    try {
        SecretStore::desktop().write(QStringLiteral("velmo-test"), secret);
        EXPECT_EQ(SecretStore::desktop().read(QStringLiteral("velmo-test")), secret);
        SecretStore::desktop().remove(QStringLiteral("velmo-test"));
    } catch (const Error& e) {
        // No secret service on this machine: a clear message, and no plain-text copy anywhere.
        EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("secret service"))) << qPrintable(e.localizedDescription());
    }
    // Runs after success and after failure alike: in neither case may the secret lie in a file
    // below the home folder.
    EXPECT_EQ(filesContaining(testsupport::homePath(), secret.toUtf8()), QStringList());
}
