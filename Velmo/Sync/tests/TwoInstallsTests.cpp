// Two installs of Velmo, each with its own home, store and X display (so each
// has its own clipboard), syncing through one folder or WebDAV location. Install A runs
// on this test's display, where the test owns the clipboard; install B runs
// on a private display of its own. What B holds is read from its store file,
// read-only, while it runs.

#include "TwoInstalls.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "TestSupport/X11TestSupport.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

using namespace twoinstalls;

TEST(TwoInstalls, ACopyOnOneReachesTheOther)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();

    // Text copied by another program on A's display, from its active window.
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString text = QStringLiteral("copied on A ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << b.describe();

    // Copied again: one item, copied twice, on both.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    ASSERT_TRUE(a.waitForStore(itemsWithText(QStringLiteral("something else")),
                               {{QStringLiteral("something else"), QStringLiteral("1")}}))
        << a.describe();
    QGuiApplication::clipboard()->setText(text);
    ASSERT_TRUE(a.waitForStore(itemsWithText(text), {{text, QStringLiteral("2")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("2")}})) << b.describe();

    // Each store keeps one All list of its own.
    const QString allLists = QStringLiteral("SELECT COUNT(*) FROM ZPASTELIST WHERE ZLISTTYPE = -1");
    EXPECT_EQ(a.read(allLists), (QList<QStringList>{{QStringLiteral("1")}}));
    EXPECT_EQ(b.read(allLists), (QList<QStringList>{{QStringLiteral("1")}}));

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// Changes made while an install was stopped reach the other once it runs;
// an item edited in both stopped stores ends as the later edit everywhere.
TEST(TwoInstalls, ChangesOfAnEarlierSessionReachTheOther)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();
    ASSERT_TRUE(a.stop()) << a.describe();

    // First session: a list with its items, an item to edit and one to delete.
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        auto trip = c.insertNewObject(PasteList::entityName);
        trip->setValue(QStringLiteral("name"), QStringLiteral("Trip"));
        newItem(c, QStringLiteral("ticket"), trip);
        newItem(c, QStringLiteral("hotel"), trip);
        newItem(c, QStringLiteral("note"));
        newItem(c, QStringLiteral("scratch"));
    });
    a.start();
    const QString tripItems = QStringLiteral(
        "SELECT i.ZTEXT, IFNULL(l.ZNAME, '-') FROM ZPASTEITEM i LEFT JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK "
        "WHERE i.ZTEXT IN ('ticket', 'hotel', 'note', 'scratch') ORDER BY i.ZTEXT");
    EXPECT_TRUE(b.waitForStore(tripItems, {{QStringLiteral("hotel"), QStringLiteral("Trip")},
                                           {QStringLiteral("note"), QStringLiteral("-")},
                                           {QStringLiteral("scratch"), QStringLiteral("-")},
                                           {QStringLiteral("ticket"), QStringLiteral("Trip")}}))
        << b.describe();

    // Second session: a title edited, an item taken out of its list, one deleted.
    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("Renamed"));
        itemNamed(c, QStringLiteral("hotel"))->setToOne(QStringLiteral("list"), nullptr);
        c.deleteObject(itemNamed(c, QStringLiteral("scratch")));
    });
    a.start();
    EXPECT_TRUE(b.waitForStore(tripItems, {{QStringLiteral("hotel"), QStringLiteral("-")},
                                           {QStringLiteral("note"), QStringLiteral("-")},
                                           {QStringLiteral("ticket"), QStringLiteral("Trip")}}))
        << b.describe();
    EXPECT_TRUE(b.waitForStore(QStringLiteral("SELECT ZTITLE FROM ZPASTEITEM WHERE ZTEXT = 'note'"),
                               {{QStringLiteral("Renamed")}}))
        << b.describe();

    // Both stopped, the same item edited in each, B's edit later.
    ASSERT_TRUE(a.stop()) << a.describe();
    ASSERT_TRUE(b.stop()) << b.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("from A"));
    });
    editStore(b.storePath(), [](platform::ManagedObjectContext& c) {
        itemNamed(c, QStringLiteral("note"))->setValue(QStringLiteral("title"), QStringLiteral("from B"));
    });
    a.start();
    b.start();
    const QString noteTitle = QStringLiteral("SELECT ZTITLE FROM ZPASTEITEM WHERE ZTEXT = 'note'");
    EXPECT_TRUE(a.waitForStore(noteTitle, {{QStringLiteral("from B")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(noteTitle, {{QStringLiteral("from B")}})) << b.describe();

    // Nothing doubled, and one All list each.
    const QString counts = QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM ZPASTEITEM), (SELECT COUNT(*) FROM ZPASTELIST WHERE ZNAME = 'Trip'), "
        "(SELECT COUNT(*) FROM ZPASTELIST WHERE ZLISTTYPE = -1)");
    const QList<QStringList> expected = {{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("1")}};
    EXPECT_TRUE(a.waitForStore(counts, expected)) << a.describe();
    EXPECT_TRUE(b.waitForStore(counts, expected)) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// The location is given to another account while both run; each install asks,
// and "Merge into Current Account" (the alert's default) keeps everything:
// the new account ends with every item once, and so does each store.
TEST(TwoInstalls, AnAccountSwitchAnsweredWithMergeKeepsEverything)
{
    QTemporaryDir cloud;
    ASSERT_TRUE(cloud.isValid());
    Install a(QStringLiteral("A"), cloud.path(), false);
    Install b(QStringLiteral("B"), cloud.path(), true, true);
    a.start();
    b.start();
    ASSERT_TRUE(a.waitFor(kSyncing)) << a.describe();
    ASSERT_TRUE(b.waitFor(kSyncing)) << b.describe();
    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        newItem(c, QStringLiteral("first"));
        newItem(c, QStringLiteral("second"));
    });
    a.start();
    const QString items = QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM ORDER BY ZTEXT");
    const QList<QStringList> both = {{QStringLiteral("first")}, {QStringLiteral("second")}};
    ASSERT_TRUE(b.waitForStore(items, both)) << b.describe();

    const QString folder = containerFolder(cloud.path());
    ASSERT_FALSE(folder.isEmpty());
    platform::cloud::FolderCloud::switchAccount(folder);

    ASSERT_TRUE(a.answer()) << a.describe();
    ASSERT_TRUE(b.answer()) << b.describe();
    EXPECT_TRUE(a.waitForStore(items, both)) << a.describe();
    EXPECT_TRUE(b.waitForStore(items, both)) << b.describe();
    // The new account's database holds each item once: a third install sees two.
    Install c(QStringLiteral("C"), cloud.path(), true);
    c.start();
    EXPECT_TRUE(c.waitForStore(items, both)) << c.describe();

    EXPECT_TRUE(c.stop()) << c.describe();
    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

class TwoInstallsAt : public ::testing::TestWithParam<Place> {};

// The location's folder is wiped while both run: it is made again, the
// subscription with it, and the next copy reaches the other install; nothing
// synced before is doubled.
TEST_P(TwoInstallsAt, AWipedLocationLeavesBothSyncing)
{
    const SyncPlace place(GetParam());
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), place.environmentFolder(), false);
    Install b(QStringLiteral("B"), place.environmentFolder(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString before = QStringLiteral("before the wipe ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(before);
    ASSERT_TRUE(b.waitForStore(itemsWithText(before), {{before, QStringLiteral("1")}})) << b.describe();

    // Moved aside at once, then removed, as a file manager's delete does.
    const QString folder = place.containerFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QString wiped = QFileInfo(folder).absolutePath() + QStringLiteral("/wiped");
    ASSERT_TRUE(QDir().rename(folder, wiped));
    ASSERT_TRUE(QDir(wiped).removeRecursively());

    const QString after = QStringLiteral("after the wipe ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(after);
    ASSERT_TRUE(a.waitForStore(itemsWithText(after), {{after, QStringLiteral("1")}})) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsWithText(after), {{after, QStringLiteral("1")}})) << b.describe();
    EXPECT_TRUE(testsupport::waitUntil([&] { return place.subscriptions() == 1; }, kSyncTimeoutMs)) << a.describe();
    EXPECT_EQ(b.read(itemsWithText(before)), (QList<QStringList>{{before, QStringLiteral("1")}}));
    EXPECT_EQ(a.read(itemsWithText(before)), (QList<QStringList>{{before, QStringLiteral("1")}}));

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

// An image copied on one install reaches the other, its data in asset files;
// once it is deleted, no asset file of it is left at the location nor in
// either install's cache.
TEST_P(TwoInstallsAt, ADeletedImageLeavesNoAssetBehind)
{
    const SyncPlace place(GetParam());
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), place.environmentFolder(), false);
    Install b(QStringLiteral("B"), place.environmentFolder(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));

    // Noise, so that its data is far over what a record carries inline.
    QImage image(320, 240, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) >> 8);
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    QGuiApplication::clipboard()->setImage(image);
    const QString items = QStringLiteral("SELECT COUNT(*) FROM ZPASTEITEM");
    const QString contents = QStringLiteral("SELECT COUNT(*) FROM ZPASTEITEMDATA");
    ASSERT_TRUE(a.waitForStore(items, {{QStringLiteral("1")}})) << a.describe();
    ASSERT_TRUE(b.waitForStore(items, {{QStringLiteral("1")}})) << b.describe();
    const auto assetsAtLocation = [&] { return filesBelow(place.containerFolder() + QStringLiteral("/assets")); };
    const auto cached = [](const Install& install) {
        return filesBelow(install.home() + QStringLiteral("/.cache")).filter(QStringLiteral("/cloud-assets/"));
    };
    EXPECT_FALSE(assetsAtLocation().isEmpty());
    if (place.isWebDav())
        EXPECT_FALSE(cached(b).isEmpty());

    ASSERT_TRUE(a.stop()) << a.describe();
    editStore(a.storePath(), [](platform::ManagedObjectContext& c) {
        for (const auto& item : c.fetch(PasteItem::fetchRequest()))
            c.deleteObject(item);
    });
    a.start();
    EXPECT_TRUE(b.waitForStore(items, {{QStringLiteral("0")}})) << b.describe();
    EXPECT_TRUE(b.waitForStore(contents, {{QStringLiteral("0")}})) << b.describe();
    EXPECT_TRUE(testsupport::waitUntil([&] { return assetsAtLocation().isEmpty(); }, kSyncTimeoutMs))
        << assetsAtLocation().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return cached(a).isEmpty() && cached(b).isEmpty(); }, kSyncTimeoutMs))
        << (cached(a) + cached(b)).join(QLatin1Char('\n')).toStdString();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

INSTANTIATE_TEST_SUITE_P(Locations, TwoInstallsAt, ::testing::Values(Place::Folder, Place::WebDav), placeName);

// The WebDAV password changed on the server after the location was set,
// while the install only looks for changes: the refusal reaches its sync
// status (looks that failed used to be waited out in silence), and the
// failure, opened as from the sync status, offers "Open Sync Settings" (its
// default button), which opens the settings on their Sync pane; given the
// new password, the install syncs again.
TEST(TwoInstallsWebDav, AWrongPasswordLeadsToTheSyncSettings)
{
    const SyncPlace place(Place::WebDav);
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), QString(), false);
    Install b(QStringLiteral("B"), QString(), true, true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());
    const QString before = QStringLiteral("before the password ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(before);
    ASSERT_TRUE(b.waitForStore(itemsWithText(before), {{before, QStringLiteral("1")}})) << b.describe();

    ASSERT_TRUE(place.changePassword());
    // Sync itself meets the refusal (the synced settings meet it on their own).
    const QRegularExpression refused(QStringLiteral("(Stratova|CloudManager): [^\n]*the server refused the user name or password"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return refused.match(QString::fromUtf8(b.output())).hasMatch(); }, kSyncTimeoutMs))
        << b.describe();

    const auto [code, output] = b.command({QStringLiteral("velmo://show-sync-status")}, {}, true);
    EXPECT_EQ(code, 0) << output.toStdString();
    ASSERT_TRUE(b.answer()) << b.describe();
    EXPECT_TRUE(b.windowShows(QStringLiteral("Sync"))) << b.describe();

    place.give(a, "The running Velmo has taken the change.");
    place.give(b, "The running Velmo has taken the change.");
    const QString text = QStringLiteral("after the password ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QGuiApplication::clipboard()->setText(text);
    EXPECT_TRUE(b.waitForStore(itemsWithText(text), {{text, QStringLiteral("1")}})) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}

namespace {

// Copies `count` texts on the test's display, `apartMs` apart, each ending in
// `tag`; `meanwhile` is called between them (first just after the first). Their texts.
QStringList copyPaced(int count, int apartMs, const QString& tag, const std::function<void()>& meanwhile = {})
{
    QStringList texts;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            testsupport::waitUntil(
                [&] {
                    if (meanwhile)
                        meanwhile();
                    return clock.elapsed() >= qint64(i) * apartMs;
                },
                apartMs + 1000);
        texts << QStringLiteral("copy %1 %2").arg(i).arg(tag);
        QGuiApplication::clipboard()->setText(texts.last());
    }
    return texts;
}

} // namespace

// Copies that keep coming half a second apart still go out while they come:
// the other install holds the first within 5 s of it being made, and every
// one, once, in the end. Each save used to put the upload off again, so
// nothing left until the copying stopped.
TEST(TwoInstalls, SteadyCopyingStillReachesTheOtherWhileItGoesOn)
{
    const SyncPlace place(Place::Folder);
    ASSERT_TRUE(place.isValid());
    Install a(QStringLiteral("A"), place.environmentFolder(), false);
    Install b(QStringLiteral("B"), place.environmentFolder(), true);
    ASSERT_NO_FATAL_FAILURE(place.startSyncing(a, b));
    testsupport::ForeignWindow editor("Editor", uint32_t(::getpid()));
    ASSERT_TRUE(editor.activate());

    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    constexpr int kCopies = 120;
    std::optional<QDeadlineTimer> firstDue;
    bool firstArrivedInTime = false;
    QElapsedTimer sinceLook;
    const QString first = QStringLiteral("copy 0 ") + tag;
    const QStringList copied = copyPaced(kCopies, 500, tag, [&] {
        if (!firstDue)
            firstDue = QDeadlineTimer(5000);
        if (firstArrivedInTime || firstDue->hasExpired() || (sinceLook.isValid() && sinceLook.elapsed() < 100))
            return;
        sinceLook.start();
        firstArrivedInTime = b.read(itemsWithText(first)) == QList<QStringList>{{first, QStringLiteral("1")}};
    });
    EXPECT_TRUE(firstArrivedInTime) << "not within 5 s of its copy\n" << b.describe();
    const QList<QStringList> all = {{QString::number(kCopies), QString::number(kCopies), QStringLiteral("1")}};
    EXPECT_TRUE(a.waitForStore(itemsTagged(tag), all)) << a.describe();
    EXPECT_TRUE(b.waitForStore(itemsTagged(tag), all)) << b.describe();

    EXPECT_TRUE(b.stop()) << b.describe();
    EXPECT_TRUE(a.stop()) << a.describe();
}
