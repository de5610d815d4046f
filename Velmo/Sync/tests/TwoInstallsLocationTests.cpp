// Installs of Velmo syncing through a folder or WebDAV location that they are
// given while they run (`Velmo --sync-location`, run without a display), and what
// a large copy, a new location and several fresh installs must not break:
// every copy arrives, and each default list is there once.

#include "TwoInstalls.h"

#include "TestSupport/X11TestSupport.h"
#include "VelmoKit/Archive/LibraryArchive.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

using namespace twoinstalls;

namespace {

// Sets the folder location of a running (or stopped) install as its user would.
void setLocation(Install& install, const QString& folder, const char* expected)
{
    const auto [code, output] = install.command({QStringLiteral("--sync-location"), QUrl::fromLocalFile(folder).toString()});
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String(expected))) << output.toStdString();
}

// Each default list's name once, the number of statistics records, and the
// items pinned on each install that sit in a pinned list.
const QString kDefaults = QStringLiteral(
    "SELECT (SELECT GROUP_CONCAT(ZNAME, ',') FROM (SELECT ZNAME FROM ZPASTELIST WHERE ZLISTTYPE != -1 ORDER BY ZNAME)), "
    "(SELECT COUNT(*) FROM ZPASTESTATS), "
    "(SELECT COUNT(*) FROM ZPASTEITEM i JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK "
    "WHERE l.ZNAME = '\U0001F4CC' AND i.ZTEXT LIKE 'pinned on %')");
QList<QStringList> oneOfEach(int pinned)
{
    return {{QStringLiteral("Image,Link,Text,Today,\U0001F4CC"), QStringLiteral("1"), QString::number(pinned)}};
}

// An install that ran on its own: its default lists, and an item pinned in
// its pinned list; running again, still without a location.
void runAlone(Install& install, const QString& name)
{
    install.start();
    ASSERT_TRUE(install.waitForStore(kDefaults, oneOfEach(0))) << install.describe();
    ASSERT_TRUE(install.stop()) << install.describe();
    editStore(install.storePath(), [&](platform::ManagedObjectContext& c) {
        platform::FetchRequest pins = PasteList::fetchRequest();
        pins.predicate = platform::Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("\U0001F4CC")});
        newItem(c, QStringLiteral("pinned on ") + name, c.fetch(pins).value(0));
    });
    install.start();
    ASSERT_TRUE(install.waitFor(kReady)) << install.describe();
    ASSERT_TRUE(install.waitForStore(kDefaults, oneOfEach(1))) << install.describe();
}

} // namespace

class TwoInstallsLocationAt : public ::testing::TestWithParam<Place> {};

// A copied text far over the size a record may have inline reaches the other
// install, and so does the small copy after it.
TEST_P(TwoInstallsLocationAt, ALargeCopyDoesNotHoldBackTheNextOne)
{
    const SyncPlace place(GetParam());
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), place.environmentFolder(), false);
    Install b(QStringLiteral("B"), place.environmentFolder(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));

    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    // 2.5 MB of text that compresses badly.
    QString large;
    large.reserve(2500000);
    while (large.size() < 2500000)
        large += QUuid::createUuid().toString(QUuid::WithoutBraces);
    large.truncate(2500000);
    QGuiApplication::clipboard()->setText(large);
    // Its searchable text is its first 1 MiB; the whole text is in its content.
    const QString lengthOfLarge = QStringLiteral("SELECT LENGTH(ZTEXT) FROM ZPASTEITEM WHERE LENGTH(ZTEXT) > 1000000");
    ASSERT_TRUE(a.waitForStore(lengthOfLarge, {{QStringLiteral("1048576")}})) << a.describe();
    const QString small = QStringLiteral("small after large ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(small);

    EXPECT_TRUE(b.waitForStore(itemsWithText(small), {{small, QStringLiteral("1")}})) << b.describe();
    EXPECT_TRUE(b.waitForStore(lengthOfLarge, {{QStringLiteral("1048576")}})) << b.describe();
    // Each item with its content: no content row without an item.
    const QString orphans = QStringLiteral("SELECT COUNT(*) FROM ZPASTEITEMDATA WHERE ZPASTEITEM IS NULL");
    EXPECT_TRUE(b.waitForStore(orphans, {{QStringLiteral("0")}})) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// A location set while Velmo runs, by the command without a display, is
// taken at once: what was copied before goes up and arrives at the other.
TEST_P(TwoInstallsLocationAt, ALocationSetWhileVelmoRunsIsTakenAtOnce)
{
    const SyncPlace place(GetParam());
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    ASSERT_TRUE(b.waitFor(kReady)) << b.describe();
    place.give(b, "The running Velmo has taken the change.");
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();

    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString text = QStringLiteral("copied before the location ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << a.describe();

    place.give(a, "The running Velmo has taken the change.");
    EXPECT_TRUE(a.waitFor(kSyncing)) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// Locations the command refuses, and why.
TEST(TwoInstallsLocation, RefusedLocationsSayWhy)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), QString(), false);
    setLocation(a, cloud.path(), "Velmo is not running; it uses the new setting when it starts.");
    for (const auto& [location, why] : {std::pair{"file://otherhost/srv/velmo", "this machine"},
                                       std::pair{"file:relative/velmo", "full path"}}) {
        const auto [code, output] = a.command({QStringLiteral("--sync-location"), QString::fromLatin1(location)});
        EXPECT_EQ(code, 1) << location;
        EXPECT_TRUE(output.contains(QLatin1String(why))) << output.toStdString();
    }
    const auto [code, output] = a.command({QStringLiteral("--sync-location"), QStringLiteral("https://cloud.example.org/dav/"),
                                           QStringLiteral("--sync-user"), QStringLiteral("ann")},
                                          "\n");
    EXPECT_EQ(code, 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("No password was given"))) << output.toStdString();

    // Checked as the Sync pane checks them before anything is stored: the
    // folder must be there, the server reachable, the user let in, the
    // WebDAV folder there (the command asks nothing, so it makes none). A
    // server that cannot be asked says that the check could not be made.
    const auto server = clouddbtest::DavServer::start(clouddbtest::DavServer::Kind::Apache);
    ASSERT_TRUE(server);
    QTemporaryDir notAFolderParent;
    const QString notAFolder = notAFolderParent.filePath(QStringLiteral("a file"));
    {
        QFile file(notAFolder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QUrl missingWebDav = server->folderUrl();
    missingWebDav.setPath(missingWebDav.path() + QStringLiteral("not-made-yet/"));
    struct Refused {
        QString location;
        QByteArray password;
        const char* why;
    };
    const Refused refused[] = {
        {QStringLiteral("file:///nonexistent/dir"), {}, "The folder /nonexistent/dir does not exist."},
        {QUrl::fromLocalFile(notAFolder).toString(), {}, "does not exist"},
        {QStringLiteral("https://127.0.0.1:1/dav/"), "secret",
         "The location could not be checked. Velmo could not reach the server"},
        {server->folderUrl().toString(), "not the password", "The server refused the user name or password."},
        {missingWebDav.toString(), server->password().toUtf8(), "is not on the server. Make it there, or connect in"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.location.toStdString());
        QStringList arguments{QStringLiteral("--sync-location"), row.location};
        if (!row.password.isEmpty())
            arguments << QStringLiteral("--sync-user") << server->user();
        const auto [code, output] = a.command(arguments, row.password.isEmpty() ? QByteArray() : row.password + '\n');
        EXPECT_EQ(code, 1) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(row.why))) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("Nothing was changed."))) << output.toStdString();
        EXPECT_FALSE(output.contains(QLatin1String("Sync location set."))) << output.toStdString();
        EXPECT_FALSE(output.contains(QLatin1String("HTTP"))) << output.toStdString();
    }
    // A location that passes the check is stored.
    setLocation(a, cloud.path(), "Velmo is not running; it uses the new setting when it starts.");
}

// Installs that each made their default lists on their own: two get the
// location at once, a third joins later. Each ends with one of each default
// list and one statistics record, and every pinned item stays pinned.
TEST(TwoInstallsLocation, InstallsThatMadeTheirDefaultsAloneEndWithOneOfEach)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    Install c(QStringLiteral("C"), QString(), true);
    ASSERT_NO_FATAL_FAILURE(runAlone(a, QStringLiteral("A")));
    ASSERT_NO_FATAL_FAILURE(runAlone(b, QStringLiteral("B")));
    ASSERT_NO_FATAL_FAILURE(runAlone(c, QStringLiteral("C")));

    setLocation(a, cloud.path(), "The running Velmo has taken the change.");
    setLocation(b, cloud.path(), "The running Velmo has taken the change.");
    EXPECT_TRUE(a.waitForStore(kDefaults, oneOfEach(2))) << a.describe();
    EXPECT_TRUE(b.waitForStore(kDefaults, oneOfEach(2))) << b.describe();

    setLocation(c, cloud.path(), "The running Velmo has taken the change.");
    for (Install* install : {&a, &b, &c})
        EXPECT_TRUE(install->waitForStore(kDefaults, oneOfEach(3))) << install->describe();

    EXPECT_TRUE(c.stop()) << c.describe();
    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// The retention setting changed on one install reaches the other through
// their location, and goes with them to a new location set while they run;
// the old location keeps what it had.
TEST_P(TwoInstallsLocationAt, TheRetentionSettingTravelsWithTheLocation)
{
    const SyncPlace first(GetParam());
    const SyncPlace second(GetParam());
    ASSERT_TRUE(first.isValid() && second.isValid());
    const QString key = QStringLiteral("removeHistoryItemsAfter");
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    ASSERT_TRUE(b.waitFor(kReady)) << b.describe();
    first.give(a, "The running Velmo has taken the change.");
    first.give(b, "The running Velmo has taken the change.");
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();

    settingsOf(b)->set(key, qint64(7));
    EXPECT_TRUE(testsupport::waitUntil([&] { return settingsOf(a)->integer(key) == 7; }, kSyncTimeoutMs)) << a.describe();

    second.give(a, "The running Velmo has taken the change.");
    second.give(b, "The running Velmo has taken the change.");
    // A has brought its value there, so it has read the new location: a
    // change made before that gives way to the location's value.
    ASSERT_TRUE(testsupport::waitUntil([&] { return second.syncedSetting(key) == 7; }, kSyncTimeoutMs));
    settingsOf(a)->set(key, qint64(21));
    EXPECT_TRUE(testsupport::waitUntil([&] { return settingsOf(b)->integer(key) == 21; }, kSyncTimeoutMs)) << b.describe();

    EXPECT_EQ(first.syncedSetting(key), 7);
    EXPECT_EQ(second.syncedSetting(key), 21);

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// A history moved to a new install with the database window's archive
// (export on A, import on a fresh C), then C joins A's location: both end
// with each item once, under one record, with A's copy counts.
TEST_P(TwoInstallsLocationAt, AHistoryMovedByArchiveIsNotDoubled)
{
    const SyncPlace place(GetParam());
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), QString(), false);
    Install c(QStringLiteral("C"), QString(), true);
    a.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    place.give(a, "The running Velmo has taken the change.");
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();

    // Copied on A by another program: one text twice.
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString one = QStringLiteral("moved one ") + tag, two = QStringLiteral("moved two ") + tag;
    for (const QString& text : {one, two, one}) {
        QGuiApplication::clipboard()->setText(text);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const auto rows = a.read(QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM ORDER BY ZTIMESTAMP DESC LIMIT 1"));
            return rows && rows->value(0).value(0) == text;
        }, kSyncTimeoutMs)) << a.describe();
    }
    const QString moved = QStringLiteral("SELECT ZTEXT, ZCOPYCOUNT FROM ZPASTEITEM WHERE ZTEXT LIKE 'moved %' ORDER BY ZTEXT");
    const QList<QStringList> expected{{one, QStringLiteral("2")}, {two, QStringLiteral("1")}};
    ASSERT_TRUE(a.waitForStore(moved, expected)) << a.describe();
    const QString sent = QStringLiteral("SELECT COUNT(*) FROM ZPASTEITEM WHERE ZTEXT LIKE 'moved %' AND ZSYNCED = 1");
    ASSERT_TRUE(a.waitForStore(sent, {{QStringLiteral("2")}})) << a.describe();
    ASSERT_TRUE(a.stop()) << a.describe();

    // The export A's database window writes, read into C's new store as its import does.
    QTemporaryDir files;
    const QString archivePath = files.filePath(QStringLiteral("Velmo-Export.json"));
    {
        PersistenceController store(QStringLiteral("Velmo"), a.storePath());
        store.setupContainerAndWait();
        auto context = store.newBackgroundContext();
        const ArchiveExport archive =
            context->performAndWait([&] { return libraryarchive::makeArchiveData(std::nullopt, *context, nullptr); });
        QFile file(archivePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(archive.data);
    }
    // C is new: its store is made by the import, before C first starts.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(c.storePath()).absolutePath()));
    editStore(c.storePath(), [&](platform::ManagedObjectContext& context) {
        const ArchiveImportReport report = libraryarchive::applyArchive(libraryarchive::readArchive(archivePath), context, nullptr);
        (void)report;
    });
    ASSERT_EQ(c.read(moved), expected);

    // A syncs again where it did (its subscription stands: no new one is logged).
    a.start();
    c.start();
    ASSERT_TRUE(a.waitFor(kReady)) << a.describe();
    ASSERT_TRUE(c.waitFor(kReady)) << c.describe();
    place.give(c, "The running Velmo has taken the change.");
    ASSERT_TRUE(c.waitFor(kSyncing)) << c.describe();

    // Both keep the same record of each item, sent, and nothing else.
    const QString records = QStringLiteral(
        "SELECT ZTEXT, ZCOPYCOUNT, ZRECORDID, ZSYNCED FROM ZPASTEITEM WHERE ZTEXT LIKE 'moved %' ORDER BY ZTEXT");
    const auto agreed = [&] {
        const auto onA = a.read(records);
        const auto onC = c.read(records);
        return onA && onC && *onA == *onC && onA->size() == 2 && onA->value(0).value(3) == QLatin1String("1")
            && onA->value(1).value(3) == QLatin1String("1");
    };
    ASSERT_TRUE(testsupport::waitUntil(agreed, kSyncTimeoutMs)) << a.describe() << c.describe();
    // C sent its imported copies before it folded them into A's records: A
    // holds them too from its fetch of them until its merge after that round.
    EXPECT_TRUE(a.waitForStore(moved, expected)) << a.describe();
    EXPECT_TRUE(c.waitForStore(moved, expected)) << c.describe();
    EXPECT_TRUE(testsupport::waitUntil(agreed, kSyncTimeoutMs)) << a.describe() << c.describe();
    const QString contents = QStringLiteral(
        "SELECT COUNT(*) FROM ZPASTEITEMDATA d JOIN ZPASTEITEM i ON d.ZPASTEITEM = i.Z_PK WHERE i.ZTEXT LIKE 'moved %'");
    EXPECT_TRUE(a.waitForStore(contents, {{QStringLiteral("2")}})) << a.describe();
    EXPECT_TRUE(c.waitForStore(contents, {{QStringLiteral("2")}})) << c.describe();

    EXPECT_TRUE(c.stop()) << c.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

INSTANTIATE_TEST_SUITE_P(Locations, TwoInstallsLocationAt, ::testing::Values(Place::Folder, Place::WebDav), placeName);
