/*
 * Tests the store on disk from end to end: where it lives, who may read it, how it opens, fails,
 * closes and sorts. Most tests open a PersistenceController in an inner scope, save through its
 * view context, and let the scope end so that the store is closed before a second controller or a
 * plain SQLite connection looks at the same file. The raw connections show what the objects
 * cannot: indexes, query plans and stored sort keys. Tests share the user defaults and the default
 * store path, so the fixture resets the folder setting, and the locale tests put the locale back.
 */
#include "VelmoKit/Store/PersistenceController.h"

#include "Cumulet/SyncableChangeStamper.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Paths.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/Defaults/UserDefaults.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QHash>
#include <QScopeGuard>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

using namespace platform;

namespace {

// Gives the permission bits alone, such as 0600, without the file type. The answer -1 stands for a
// path that cannot be examined, which lets a caller tell a missing file from one with mode 0.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// The custom folder setting lives in the shared user defaults and decides where a controller puts
// its store. It is cleared before a test in case something was left there, and afterwards so that
// a custom folder does not leak into the next test.
class PersistenceTest : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::standard().remove(AppGroupPersistentContainer::customDocumentsURLKey); }
    void TearDown() override { UserDefaults::standard().remove(AppGroupPersistentContainer::customDocumentsURLKey); }
    QString containerDocuments() { return QDir(paths::appGroupContainer(appGroupIdentifier())).filePath("Documents"); }
    // The store's path, with no store there.
    QString noStore()
    {
        const QString path = containerDocuments() + "/Velmo.sqlite";
        // SQLite finds the write-ahead log and its shared memory file by the database's name, so
        // leftovers must go together with the main file, or they would sit beside a new database
        // they do not belong to.
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        return path;
    }
};

TEST_F(PersistenceTest, StoreLivesInContainerDocumentsPrivatelyAndSurvivesReopen)
{
    {
        // The inner scope matters: the controller has to be gone before the store is opened again
        // below, so that the text is read back from the file and not from a live context.
        PersistenceController controller;
        EXPECT_EQ(controller.container().storePath(), containerDocuments() + "/Velmo.sqlite");
        // The setup is a coroutine; waitFor blocks until it has finished, so the view context can
        // be used on the next line.
        QCoro::waitFor(controller.setupContainer(false));
        auto item = controller.viewContext()->insertNewObject(PasteItem::entityName);
        item->setValue("text", "kept");
        controller.save();
        EXPECT_TRUE(item->value("recordID").isValid()) << "the view context stamps its saves";
    }
    EXPECT_EQ(modeOf(paths::appGroupContainer(appGroupIdentifier())), 0700);
    EXPECT_EQ(modeOf(containerDocuments()), 0700);
    EXPECT_EQ(modeOf(containerDocuments() + "/Velmo.sqlite"), 0600);
    EXPECT_EQ(modeOf(containerDocuments() + "/.Velmo_SUPPORT"), 0700);
    // SQLite normally removes both journals when the last connection closes. A mode of -1
    // therefore just means the file is gone, and the permissions are checked only if it is still
    // there.
    for (const char* journal : {"/Velmo.sqlite-wal", "/Velmo.sqlite-shm"}) {
        const int mode = modeOf(containerDocuments() + journal);
        if (mode >= 0) {
            EXPECT_EQ(mode, 0600) << journal;
        }
    }

    PersistenceController reopened;
    QCoro::waitFor(reopened.setupContainer(true));
    const auto items = reopened.viewContext()->fetch(PasteItem::fetchRequest());
    // Exactly one item also relies on the container's store having been empty when this test
    // began.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.front()->value("text").toString(), "kept");
}

TEST_F(PersistenceTest, AListsNewestItemsAreReadInIndexOrderWithoutSortingTheList)
{
    // The controller serves only to create the schema at the default path. The plan depends on
    // tables and indexes, so no items are needed.
    QString path;
    {
        PersistenceController controller;
        path = controller.container().storePath();
        QCoro::waitFor(controller.setupContainer(false));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* plan = nullptr;
    // The equality on ZLIST fixes the first column of the list-and-time index, and within one list
    // its entries already lie in time order. SQLite can walk them backwards and stop after 200
    // rows, without reading the rest of the list.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "EXPLAIN QUERY PLAN SELECT Z_PK FROM ZPASTEITEM WHERE ZLIST = 1 "
                                 "ORDER BY ZTIMESTAMP DESC LIMIT 200",
                                 -1, &plan, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    QString steps;
    // Column 3 of a query plan row is its readable description; the ones before it are numbers.
    while (sqlite3_step(plan) == SQLITE_ROW)
        steps += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + u'\n';
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(plan);
    sqlite3_close(db);
    EXPECT_TRUE(steps.contains("ZPASTEITEM_ZLIST_ZTIMESTAMP_INDEX")) << qPrintable(steps);
    // SQLite reports a temporary B-tree when it has to sort rows itself, so its absence shows that
    // the index delivers the order.
    EXPECT_FALSE(steps.contains("TEMP B-TREE")) << qPrintable(steps);
}

// Indexes that earlier versions made and new stores do without: nothing
// looks items or their content up by update date, and the list-and-time index
// serves every lookup of a list's items.
TEST_F(PersistenceTest, UnusedIndexesAreNotMadeButAStoreThatHasThemOpensAndSaves)
{
    // Whole statements are kept, since they serve twice: joined with semicolons they create the
    // indexes, and the third word of each is the name to look for.
    const QStringList dropped{"CREATE INDEX ZPASTEITEMDATA_ZUPDATEDATE_INDEX ON ZPASTEITEMDATA (ZUPDATEDATE)",
                              "CREATE INDEX ZPASTEITEM_ZUPDATEDATE_INDEX ON ZPASTEITEM (ZUPDATEDATE)",
                              "CREATE INDEX ZPASTEITEM_ZLIST_INDEX ON ZPASTEITEM (ZLIST)"};
    QString path;
    {
        PersistenceController controller;
        path = controller.container().storePath();
        QCoro::waitFor(controller.setupContainer(false));
    }
    // Runs `sql`, then answers how many of the dropped indexes the store has
    // and how SQLite finds a list's items.
    const auto inspect = [&](const QString& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // An empty statement means look without changing anything, as the first and the last
        // inspection do.
        if (!sql.isEmpty()) {
            EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        }
        int found = 0;
        for (const QString& create : dropped) {
            // Sections count from 0, so section 2 of "CREATE INDEX ZPASTEITEM_ZLIST_INDEX ON ..."
            // is ZPASTEITEM_ZLIST_INDEX.
            const QByteArray name = create.section(u' ', 2, 2).toUtf8();
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", -1, &st, nullptr);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the name, and -1 lets it measure
            // the length up to the terminating zero.
            sqlite3_bind_text(st, 1, name.constData(), -1, SQLITE_TRANSIENT);
            // Index names are unique within a database, so each query adds 0 or 1 and the total
            // runs from 0 to 3.
            if (sqlite3_step(st) == SQLITE_ROW)
                found += sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        QString plan;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT Z_PK FROM ZPASTEITEM WHERE ZLIST = 1", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return std::make_pair(found, plan);
    };
    // A new store has none of the three, and a lookup by list alone still finds an index, as ZLIST
    // is the leading column of the list-and-time index.
    const auto [fresh, plan] = inspect({});
    EXPECT_EQ(fresh, 0);
    EXPECT_TRUE(plan.contains("ZPASTEITEM_ZLIST_ZTIMESTAMP_INDEX")) << qPrintable(plan);
    // As earlier versions made the store.
    EXPECT_EQ(inspect(dropped.join(u';')).first, dropped.size());

    {
        // Saving an item together with its content writes to both tables that now carry the extra
        // indexes, including the update date columns they cover.
        PersistenceController reopened;
        QCoro::waitFor(reopened.setupContainer(true));
        auto context = reopened.viewContext();
        auto item = context->insertNewObject(PasteItem::entityName);
        item->setValue("text", "content kept");
        auto data = context->insertNewObject(PasteItemData::entityName);
        pasteitemdata::saveStringData(*data, "content kept");
        item->setToOne("itemData", data);
        reopened.save();
        EXPECT_TRUE(item->value("updateDate").isValid());
        EXPECT_TRUE(data->value("updateDate").isValid());
    }
    // Opening and saving leave the extra indexes in place; the count is still 3.
    EXPECT_EQ(inspect({}).first, dropped.size());
    PersistenceController again;
    QCoro::waitFor(again.setupContainer(true));
    FetchRequest request = PasteItem::fetchRequest();
    // The lookup goes by text, so other items in the file would not disturb the count. The content
    // is then read through the relationship, which shows that the link between the two rows was
    // saved as well.
    request.predicate = Predicate::parse("text == %@", {QStringLiteral("content kept")});
    const auto items = again.viewContext()->fetch(request);
    ASSERT_EQ(items.size(), 1);
    const auto content = pasteitemdata::getPasteItemDataArray(*items.front()->toOne("itemData"));
    ASSERT_EQ(content.size(), 1);
    EXPECT_EQ(content.front().data, "content kept");
}

TEST_F(PersistenceTest, CustomFolderIsUsedAndDocumentsCreated)
{
    const QString custom = QDir::home().filePath("My Store");
    QDir().mkpath(custom);
    // The setting is stored as an encoded file URL, so the space in the folder name becomes %20
    // and has to be decoded again. The trailing slash must not turn into a double slash in the
    // expected path.
    UserDefaults::standard().setString(AppGroupPersistentContainer::customDocumentsURLKey,
                                       QUrl::fromLocalFile(custom + "/").toString(QUrl::FullyEncoded));
    // Asking for the directory is what creates Documents: the mode is checked on the next line,
    // before a controller exists.
    EXPECT_EQ(AppGroupPersistentContainer::defaultDirectoryURL(), custom + "/Documents");
    EXPECT_EQ(modeOf(custom + "/Documents"), 0700);
    PersistenceController controller;
    EXPECT_EQ(controller.container().storePath(), custom + "/Documents/Velmo.sqlite");
    QCoro::waitFor(controller.setupContainer(false));
    EXPECT_TRUE(QFileInfo::exists(custom + "/Documents/Velmo.sqlite"));
}

TEST_F(PersistenceTest, NonFileURLIsIgnoredMissingFolderFailsVisibly)
{
    // A value that is no file URL counts as no setting, and the path falls back to the container's
    // Documents.
    for (const char* value : {"not a url", "https://example.com/store/"}) {
        UserDefaults::standard().setString(AppGroupPersistentContainer::customDocumentsURLKey, value);
        EXPECT_EQ(AppGroupPersistentContainer::defaultDirectoryURL(), containerDocuments()) << value;
    }
    // The folder is never created, as if its drive were not connected. Unlike an unusable URL,
    // this is a valid choice that cannot be honoured right now, so it has to fail and not fall
    // back to the container.
    const QString gone = QDir::home().filePath("Unplugged");
    UserDefaults::standard().setString(AppGroupPersistentContainer::customDocumentsURLKey,
                                       QUrl::fromLocalFile(gone).toString());
    PersistenceController controller;
    EXPECT_THROW(controller.setupContainerAndWait(), Error);
    // Awaited, the failure reaches the caller as well.
    auto attempt = [&]() -> QCoro::Task<bool> {
        try {
            // An exception inside the setup task is thrown again here, where it is awaited. This
            // is the second attempt on the same controller, so a failed setup must not count as
            // done.
            co_await controller.setupContainer(false);
        } catch (const Error&) {
            co_return false;
        }
        co_return true;
    };
    EXPECT_FALSE(QCoro::waitFor(attempt()));
    EXPECT_FALSE(controller.container().isLoaded());
    EXPECT_FALSE(QFileInfo::exists(gone)) << "no empty store in place of a missing folder";
}

TEST_F(PersistenceTest, AStoreFolderThatIsAFileIsToldAsSuch)
{
    const QString base = QDir::home().filePath("ChosenFolder");
    // Clears what an earlier run may have left, since the file named Documents below must not meet
    // a folder of that name.
    QDir(base).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(base));
    QFile documents(QDir(base).filePath("Documents"));
    ASSERT_TRUE(documents.open(QIODevice::WriteOnly));
    documents.close();
    // Returns the message of the failed load, or an empty string if the store opened, which then
    // fails the comparison with the expected message.
    const auto failure = [](const QString& folder) -> QString {
        PersistenceController controller(QStringLiteral("Velmo"), QDir(folder).filePath("Velmo.sqlite"));
        try {
            controller.setupContainerAndWait();
        } catch (const Error& e) {
            return e.localizedDescription();
        }
        return {};
    };
    // The store path handed over is .../ChosenFolder/Documents/Velmo.sqlite, where Documents is a
    // regular file. The message has to name that folder path and not the database file.
    EXPECT_EQ(failure(documents.fileName()),
              QStringLiteral("The store folder %1 is not a folder but a file.").arg(documents.fileName()));
    const QString gone = QDir(base).filePath("Unplugged");
    EXPECT_EQ(failure(gone), QStringLiteral("The store folder %1 does not exist.").arg(gone));
    QDir(base).removeRecursively();
}

TEST_F(PersistenceTest, SetupRunsOnceAndContextsAreConfigured)
{
    PersistenceController controller;
    // The hook is set before the first setup and counts its calls; the second setup has to return
    // without loading again, which leaves the count at 1.
    int loads = 0;
    controller.setAfterFirstLoad([&](PersistentContainer&) { ++loads; });
    QCoro::waitFor(controller.setupContainer(false));
    QCoro::waitFor(controller.setupContainer(false));
    EXPECT_EQ(loads, 1);
    auto& view = *controller.viewContext();
    EXPECT_TRUE(view.automaticallyMergesChangesFromParent());
    EXPECT_EQ(view.mergePolicy(), MergePolicy::MergeByPropertyObjectTrump);
    EXPECT_TRUE(automaticallySetsNeedsSyncOnSave(view));
    EXPECT_NO_THROW(controller.save());

    // A background context carries the same three settings as the view context. Without the
    // stamping, objects saved in the background would lack the marks that sync goes by.
    auto background = controller.newBackgroundContext();
    EXPECT_TRUE(background->automaticallyMergesChangesFromParent());
    EXPECT_EQ(background->mergePolicy(), MergePolicy::MergeByPropertyObjectTrump);
    EXPECT_TRUE(automaticallySetsNeedsSyncOnSave(*background));

    // Atomic because the block may run on another thread while this one polls the flag.
    std::atomic<bool> done = false;
    controller.performBackgroundContext([&](ManagedObjectContext& context) {
        for (const char* name : {"a", "b"}) {
            auto list = context.insertNewObject(PasteList::entityName);
            list->setValue("name", name);
        }
        context.save();
        done = true;
    });
    // Two separate waits: the first for the background save to finish, the second for the view
    // context to see its result, which may come later.
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return view.count(PasteList::fetchRequest()) == 2; }));

    // The deletion stays pending in the view context. That context already counts 0 while the
    // background one, reading from the store, still counts 2; only the save below makes them
    // agree.
    PersistenceController::emptyObjects(PasteList::entityName, view);
    EXPECT_EQ(view.count(PasteList::fetchRequest()), 0);
    background->performAndWait([&] { EXPECT_EQ(background->count(PasteList::fetchRequest()), 2); });
    controller.save();
    background->performAndWait([&] { EXPECT_EQ(background->count(PasteList::fetchRequest()), 0); });
}

TEST(PreviewTest, SampleData)
{
    auto& preview = PersistenceController::preview();
    auto& view = *preview.viewContext();
    // The four lists include the one of type -1, the raw value for the list of everything, and
    // exactly one such list may exist.
    EXPECT_EQ(view.count(PasteList::fetchRequest()), 4);
    EXPECT_EQ(view.count(PasteItem::fetchRequest()), 100);
    FetchRequest all = PasteList::fetchRequest();
    all.predicate = Predicate::parse("listType == -1");
    const auto lists = view.fetch(all);
    ASSERT_EQ(lists.size(), 1);
    EXPECT_EQ(lists.front()->value("name").toString(), "All");
}

} // namespace

// A clean close leaves a marker that lets the next load skip the integrity
// check; the load uses it up, and a store still held open leaves none (the
// damage tests below show a changed file is checked again).
TEST_F(PersistenceTest, OnlyACleanCloseIsMarkedAndTheNextLoadUsesTheMarkUp)
{
    const QString folder = QDir::home().filePath("marked");
    QDir().mkpath(folder);
    const QString path = folder + "/Velmo.sqlite";
    const QString marker = folder + "/.Velmo_SUPPORT/CleanClose";
    // Runs one full session: load, add an item, save, let the controller go. With keepOpen it
    // returns a context that still holds the store open after the controller is gone; otherwise it
    // returns null.
    auto session = [&](bool keepOpen) {
        auto controller = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), path);
        QCoro::waitFor(controller->setupContainer(false));
        // Checked right after loading and before any change. If the mark stayed, a crash later in
        // the session would leave a mark that speaks of a clean close.
        EXPECT_FALSE(QFileInfo::exists(marker)) << "used up by the load";
        auto item = controller->viewContext()->insertNewObject(PasteItem::entityName);
        item->setValue("text", "kept");
        controller->save();
        // The context has to be taken before the reset, as it comes from the controller.
        ContextPtr held = keepOpen ? controller->newBackgroundContext() : nullptr;
        controller.reset();
        return held;
    };
    EXPECT_FALSE(session(false));
    EXPECT_TRUE(QFileInfo::exists(marker));
    {
        QFile file(marker);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The third field is the file's size and must match the database as it lies on disk now,
        // after the close.
        const QList<QByteArray> fields = file.readAll().split(' ');
        ASSERT_EQ(fields.size(), 5) << "device, inode, size and two times";
        EXPECT_EQ(fields[2].toLongLong(), QFileInfo(path).size());
    }
    ContextPtr held = session(true);
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the store was still open";
    held.reset();
    {
        PersistenceController controller(QStringLiteral("Velmo"), path);
        EXPECT_NO_THROW(controller.setupContainerAndWait());
        // Two sessions added one item each, so the count of 2 shows that the store also loads
        // without a mark and that nothing was lost.
        EXPECT_EQ(controller.viewContext()->count(FetchRequest(PasteItem::entityName)), 2);
    }
    EXPECT_TRUE(QFileInfo::exists(marker));
}

TEST_F(PersistenceTest, AStoreDamagedMidFileFailsToLoadAndIsKeptAsItWas)
{
    const QString folder = QDir::home().filePath("damaged");
    QDir().mkpath(folder);
    const QString path = folder + "/Velmo.sqlite";
    {
        PersistenceController controller(QStringLiteral("Velmo"), path);
        QCoro::waitFor(controller.setupContainer(false));
        // 400 texts of 1500 letters make about 600,000 bytes, far above the 64 KiB asserted below,
        // so the middle of the file lies well inside the stored data and away from the header.
        for (int i = 0; i < 400; ++i) {
            auto item = controller.viewContext()->insertNewObject(PasteItem::entityName);
            item->setValue("text", QString(1500, QChar(u'a' + i % 26)));
        }
        controller.save();
    }
    // A healthy store passes the check and loads again.
    {
        PersistenceController reopened(QStringLiteral("Velmo"), path);
        EXPECT_NO_THROW(QCoro::waitFor(reopened.setupContainer(false)));
    }
    // The two clean closes above leave a mark. Overwriting bytes in place keeps the device, inode
    // and size, so it is the times in the mark that can give the change away.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_GT(file.size(), 64 * 1024);
    // Integer division rounds down to a multiple of 4096. For a file of 1,000,000 bytes, half is
    // 500,000, which holds 122 whole blocks, so the write starts at 499,712 and covers one full
    // block.
    file.seek(file.size() / 2 / 4096 * 4096);
    file.write(QByteArray(4096, '\x5a'));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray damaged = file.readAll();
    file.close();
    // Hidden entries are included, so the support folder, whose name begins with a dot, is part of
    // the comparison.
    const auto listing = [&] { return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };
    const QStringList files = listing();
    // Without a write-ahead log the content is all in the main file, and no newer copy of the
    // damaged block can hide the damage.
    ASSERT_FALSE(files.contains("Velmo.sqlite-wal"));

    PersistenceController controller(QStringLiteral("Velmo"), path);
    try {
        controller.setupContainerAndWait();
        // FAIL ends the test at once by returning; it does not throw, so the handler below sees
        // only errors from the load.
        FAIL() << "a damaged store loaded";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::PersistentStoreOpen);
        EXPECT_TRUE(e.localizedDescription().contains("damaged")) << qPrintable(e.localizedDescription());
    }
    EXPECT_FALSE(controller.container().isLoaded());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damaged) << "the damaged file is kept byte for byte";
    EXPECT_EQ(listing(), files) << "the check creates no file beside it";
}

namespace {

// The texts of the items in the order of `sorts`, from the store.
QStringList textsSortedBy(const ContextPtr& context, QList<SortDescriptor> sorts)
{
    FetchRequest request = PasteItem::fetchRequest();
    request.sortDescriptors = std::move(sorts);
    QStringList texts;
    // Texts come back in fetch order, so comparing the list with an expected one checks the sort
    // itself.
    for (const ObjectPtr& item : context->fetch(request))
        texts << item->value("text").toString();
    return texts;
}

// Runs one statement on a connection of its own that knows the store's
// collations; its first value, or SQLite's error.
QString sqlAnswer(const QString& path, const QString& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The collations belong to a connection and are not kept in the file. Without them, SQLite
    // would reject statements and checks that touch a column or index sorted by them.
    platform::addStoreCollations(db);
    sqlite3_stmt* st = nullptr;
    QString out;
    // Just the first row is read. A query without rows ends in the other branch too, so it yields
    // the connection's message and not an empty answer.
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        // The columns are joined with spaces and the last space is cut off, so three values come
        // back as one string like "5000 02 02".
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            out += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + u' ';
        out.chop(1);
    } else {
        out = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

// A store of the schema before text was sorted by collation (ten items
// copied in by the program of that time): opened, it sorts text in the
// locale's order and by length in the store, through indexes, for old rows,
// new ones and unsaved changes alike; a change of locale sorts it anew.
TEST_F(PersistenceTest, TextAndLengthSortInTheStoreAlsoForAStoreOfTheEarlierSchema)
{
    // A default-constructed QLocale is the current default, kept here to be restored. The guard
    // runs on every way out, also when an assertion returns early, so later tests do not inherit
    // the changed locale.
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    const auto restoreLocale = qScopeGuard([&] { QLocale::setDefault(before); });
    const QString path = containerDocuments() + "/Velmo.sqlite";
    ASSERT_TRUE(QDir().mkpath(containerDocuments()));
    // QFile::copy does not overwrite, so a store left by another test has to be removed first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELMO_STORE_TESTDATA "/Velmo-ten-items.sqlite"), path));
    // The copy takes over the permissions of the test data, which may be read-only, while opening
    // this store has to change it.
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Confirms the starting point: no collated index and no length column yet. Otherwise the test
    // would not show that opening an older store adds them.
    ASSERT_EQ(sqlAnswer(path, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%COLLATE%' OR sql LIKE '%_LENGTH%'"), "0");

    // Breaks ties in the sorts below. The third field of a sort descriptor, where given, asks for
    // the locale's order; this one goes without it.
    const SortDescriptor newestFirst{"timestamp", false};
    {
        PersistenceController controller;
        QCoro::waitFor(controller.setupContainer(false));
        const ContextPtr context = controller.viewContext();
        // Case ignored (ties newest first), accents after their letter, numbers by value.
        EXPECT_EQ(textsSortedBy(context, {{"text", true, true}, newestFirst}),
                  QStringList({"100% sure", "Apple", "apple", "cafe", QStringLiteral("Caf\u00e9 au lait"), QStringLiteral("e\u0301"),
                               QStringLiteral("\u00e9clair"), "Item 2", "item 10", "Zebra"}));
        EXPECT_EQ(textsSortedBy(context, {{"text", false, true}, newestFirst}).first(), "Zebra");
        // The first letter of this text is the single code point U+00E9, which lies above every
        // ASCII letter. The other accented text starts with a plain "e" followed by its accent, so
        // it sorts lower.
        EXPECT_EQ(textsSortedBy(context, {{"text", true}}).last(), QStringLiteral("\u00e9clair")) << "uncollated: code points";
        // A collated sort by text that keeps no sort keys compares the texts.
        EXPECT_EQ(textsSortedBy(context, {{"title", true, true}, {"text", true, true}}).first(), "100% sure");
        // Lengths in characters a person counts: "e" with its accent is one.
        EXPECT_EQ(textsSortedBy(context, {{"textLength", true}, newestFirst}),
                  QStringList({QStringLiteral("e\u0301"), "cafe", "Zebra", "Apple", "apple", QStringLiteral("\u00e9clair"), "Item 2",
                               "item 10", "100% sure", QStringLiteral("Caf\u00e9 au lait")}));

        // Texts alike past the sort keys' beginnings the column keeps: the
        // rest orders them (numbers by value), and ties stay newest first.
        const QString minutes = QStringLiteral("Minutes of the quarterly planning meeting, part ");
        const QStringList parts{"9", "10", "9b", "10 B", "10 b"};
        for (int i = 0; i < parts.size(); ++i) {
            auto item = context->insertNewObject(PasteItem::entityName);
            item->setValue("text", minutes + parts[i]);
            // Times one second apart make "10 b" newer than "10 B". The two are equal when case is
            // ignored, so the time decides between them.
            item->setValue("timestamp", QDateTime::currentDateTimeUtc().addSecs(i));
        }
        controller.save();
        EXPECT_EQ(textsSortedBy(context, {{"text", true, true}, newestFirst}).filter(minutes),
                  QStringList({minutes + "9", minutes + "9b", minutes + "10", minutes + "10 b", minutes + "10 B"}));
        // Not simply the reverse of the list above: the text order turns round, but "10 b" still
        // precedes "10 B" because the time stays descending.
        EXPECT_EQ(textsSortedBy(context, {{"text", false, true}, newestFirst}).filter(minutes),
                  QStringList({minutes + "10 b", minutes + "10 B", minutes + "10", minutes + "9b", minutes + "9"}));
        // Removes the five texts again, since the checks below count positions in the whole list.
        for (const ObjectPtr& item : context->fetch(PasteItem::fetchRequest())) {
            if (item->value("text").toString().startsWith(minutes))
                context->deleteObject(item);
        }
        controller.save();

        // An unsaved item and an unsaved change sort the same way.
        auto added = context->insertNewObject(PasteItem::entityName);
        added->setValue("text", QStringLiteral("\u00c4pple"));
        FetchRequest zebra = PasteItem::fetchRequest();
        zebra.predicate = Predicate::parse("text == %@", {QStringLiteral("Zebra")});
        // value(0) gives a null pointer if nothing matched, which the assertion catches before the
        // object is used.
        const ObjectPtr changed = context->fetch(zebra).value(0);
        ASSERT_TRUE(changed);
        changed->setValue("text", QStringLiteral("Zebra crossing at the corner"));
        // The first pass sorts while both changes are pending and saves at its end; the second
        // runs the same checks on the stored rows. Results that differ would mean that memory and
        // store order text differently.
        for (int saved = 0; saved < 2; ++saved) {
            SCOPED_TRACE(saved ? "saved" : "unsaved");
            // Position 0 is "100% sure", so the three entries starting at 1 are the variants of
            // "apple".
            const QStringList byText = textsSortedBy(context, {{"text", true, true}, newestFirst});
            // The accent orders only what is equal without it.
            EXPECT_EQ(byText.mid(1, 3), QStringList({"Apple", "apple", QStringLiteral("\u00c4pple")}));
            EXPECT_EQ(byText.last(), "Zebra crossing at the corner");
            EXPECT_EQ(textsSortedBy(context, {{"textLength", false}, newestFirst}).first(), "Zebra crossing at the corner");
            controller.save();
        }
    }
    // Read after the controller has closed. "Zebra crossing at the corner" has 28 characters, so
    // the length was updated together with the changed text.
    EXPECT_EQ(sqlAnswer(path, "SELECT ZTEXT_LENGTH FROM ZPASTEITEM WHERE ZTEXT = 'Zebra crossing at the corner'"), "28");
    EXPECT_EQ(sqlAnswer(path, QStringLiteral("SELECT ZTEXT_LENGTH FROM ZPASTEITEM WHERE ZTEXT = 'e\u0301'")), "1");
    // Rows that came with the old file must have been given a length too, not just those saved
    // since.
    EXPECT_EQ(sqlAnswer(path, "SELECT COUNT(*) FROM ZPASTEITEM WHERE ZTEXT_LENGTH IS NULL"), "0");
    // The length sort walks an index, and so does the text sort, of the
    // beginnings of the texts' sort keys: no second copy of every text.
    EXPECT_EQ(sqlAnswer(path, "SELECT COUNT(*) FROM ZPASTEITEM WHERE ZTEXT_SORTKEY IS NULL OR length(ZTEXT_SORTKEY) > 33"), "0");
    for (const char* column : {"ZTEXT_LENGTH", "ZTEXT_SORTKEY"}) {
        // The first row of the plan names the index used for the scan. The words USING and INDEX
        // are looked up apart because SQLite may also write USING COVERING INDEX.
        const QString plan = sqlAnswer(path, QStringLiteral("EXPLAIN QUERY PLAN SELECT Z_PK FROM ZPASTEITEM t0 ORDER BY t0.%1").arg(column));
        EXPECT_TRUE(plan.contains("USING") && plan.contains("INDEX") && !plan.contains("TEMP B-TREE")) << column << ": " << qPrintable(plan);
    }
    // The integrity check compares indexes with their tables, so entries out of step with their
    // rows would show up here.
    EXPECT_EQ(sqlAnswer(path, "PRAGMA integrity_check"), "ok");

    // Swedish sorts Ä after Z: the index follows the locale it is opened in.
    QLocale::setDefault(QLocale(QStringLiteral("sv_SE")));
    {
        PersistenceController controller;
        QCoro::waitFor(controller.setupContainer(false));
        const QStringList byText = textsSortedBy(controller.viewContext(), {{"text", true, true}, newestFirst});
        EXPECT_EQ(byText.last(), QStringLiteral("\u00c4pple"));
        // In Swedish the changed text starting with Z is second to last, directly before the one
        // with the accented letter, while in English the latter stood beside "apple".
        EXPECT_EQ(byText.value(byText.size() - 2), "Zebra crossing at the corner");
    }
    EXPECT_EQ(sqlAnswer(path, "PRAGMA integrity_check"), "ok") << "the sort keys were made anew";
}

// A store with more items than get their sort keys while it opens, opened in
// another locale: its text sorts in that locale's order at once, while the
// keys are made anew in the background, and after.
TEST_F(PersistenceTest, ABigStoreSortsTextInANewLocaleWhileItsSortKeysAreMadeAndAfter)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    const auto restoreLocale = qScopeGuard([&] { QLocale::setDefault(before); });
    // Starts without a store, because the key count at the end must be exactly the number of items
    // made here.
    const QString path = noStore();
    const QStringList words{QStringLiteral("\u00c4pple"), QStringLiteral("Zebra"), QStringLiteral("apple"), QStringLiteral("\u00f6l")};
    // With four words taken in turn, 5000 items give 1250 texts for each word.
    constexpr int count = 5000;
    {
        PersistenceController controller;
        QCoro::waitFor(controller.setupContainer(false));
        const ContextPtr context = controller.viewContext();
        // The items span 5000 seconds, under an hour and a half, starting a day ago, so every
        // timestamp lies in the past.
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int i = 0; i < count; ++i) {
            auto item = context->insertNewObject(PasteItem::entityName);
            // The number makes each text unique: item 0 has the first word, item 2 is "apple 2"
            // and item 6 is "apple 6".
            item->setValue("text", QStringLiteral("%1 %2").arg(words[i % words.size()]).arg(i));
            item->setValue("timestamp", start.addSecs(i));
        }
        controller.save();
    }
    // Swedish: "ä" and "ö" after "z", numbers by value.
    QStringList expected;
    for (const QString& word : {QStringLiteral("apple"), QStringLiteral("Zebra"), QStringLiteral("\u00c4pple"), QStringLiteral("\u00f6l")}) {
        // A word's position in the list is the number of its first item, and its further items
        // follow in steps of four. For "apple" that gives 2, 6, 10 and so on up to 4998. Compared
        // as plain strings, 10 would come before 2.
        const int first = int(words.indexOf(word));
        for (int i = first; i < count; i += int(words.size()))
            expected << QStringLiteral("%1 %2").arg(word).arg(i);
    }
    QLocale::setDefault(QLocale(QStringLiteral("sv_SE")));
    PersistenceController controller;
    QCoro::waitFor(controller.setupContainer(false));
    const SortDescriptor newestFirst{"timestamp", false};
    const auto coordinator = controller.container().persistentStoreCoordinator();
    // Joining the texts turns the comparison of 5000 entries into one of two strings.
    const auto sorted = [&](bool ascending) {
        return textsSortedBy(controller.viewContext(), {{"text", ascending, true}, newestFirst}).join(u'|');
    };
    // Asked before waiting for the keys. Keys of the old locale may still be in the store at this
    // point, and the answer must not be ordered by them.
    EXPECT_EQ(sorted(true), expected.join(u'|'));
    // The wait is bounded at 60 seconds. It must succeed before the raw query below, which expects
    // no keys of the earlier generation.
    ASSERT_TRUE(coordinator->waitForTextSortKeys(std::chrono::seconds(60)));
    // Every key made anew, in the generation after the first.
    EXPECT_EQ(sqlAnswer(path, "SELECT COUNT(*), hex(substr(MIN(ZTEXT_SORTKEY), 1, 1)), hex(substr(MAX(ZTEXT_SORTKEY), 1, 1)) FROM ZPASTEITEM"),
              QStringLiteral("%1 02 02").arg(count));
    // The same order is expected once the new keys are in use, so the switch must not be visible
    // to a reader.
    EXPECT_EQ(sorted(true), expected.join(u'|'));
    // A plain reversal is right here because no two texts are equal, so the timestamp has no ties
    // to break.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(sorted(false), expected.join(u'|'));
}

// Items sort by their list's name in the store (no list and a list without a
// name alike, newest first), in the locale's order, unsaved changes too.
TEST_F(PersistenceTest, ItemsSortByTheirListsNameInTheStore)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    const auto restoreLocale = qScopeGuard([&] { QLocale::setDefault(before); });
    // Lists and items left by other tests would appear in the sorted results, so the file is
    // removed first.
    noStore();
    PersistenceController controller;
    QCoro::waitFor(controller.setupContainer(false));
    const ContextPtr context = controller.viewContext();
    // A null QString and an empty one are equal as hash keys. The list without a name is entered
    // under the null string and can be found with the empty one.
    QHash<QString, ObjectPtr> lists;
    for (const QString& name : {QStringLiteral("list 10"), QStringLiteral("List 9"), QStringLiteral("\u00c4pple"), QString()}) {
        auto list = context->insertNewObject(PasteList::entityName);
        // A null name becomes an invalid QVariant, so that list has no name at all and not an
        // empty one.
        list->setValue("name", name.isNull() ? QVariant() : QVariant(name));
        lists.insert(name, list);
    }
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    // Text: the list's name, or "none", and the hour.
    const auto add = [&](const QString& list, int hour) {
        auto item = context->insertNewObject(PasteItem::entityName);
        // Here null and empty differ on purpose: null means the item gets no list, empty means the
        // list that has no name. The number at the end shows the expected order by time.
        item->setValue("text", QStringLiteral("%1 %2").arg(list.isNull() ? QStringLiteral("none") : list.isEmpty() ? QStringLiteral("unnamed") : list).arg(hour));
        item->setValue("timestamp", start.addSecs(hour * 3600));
        if (!list.isNull())
            item->setToOne("list", lists.value(list));
        return item;
    };
    add(QStringLiteral("list 10"), 1);
    add(QStringLiteral("List 9"), 2);
    add(QString(), 3);
    add(QStringLiteral("\u00c4pple"), 4);
    add(QString(""), 5);
    add(QStringLiteral("list 10"), 6);
    // Up to here everything is stored, so the first two sorts run on saved rows; the changes after
    // them stay unsaved.
    controller.save();
    const SortDescriptor newestFirst{"timestamp", false};
    const auto sorted = [&](bool ascending) {
        return textsSortedBy(context, {{"listName", ascending, true}, newestFirst}).join(u'|');
    };
    // The item without a list and the one whose list has no name form a single group at the front,
    // ordered by time: hour 5, then hour 3. "List 9" precedes "list 10" because numbers compare by
    // value and case is ignored.
    EXPECT_EQ(sorted(true), QStringLiteral("unnamed 5|none 3|\u00c4pple 4|List 9 2|list 10 6|list 10 1"));
    // The groups are reversed, but within a group the newest still comes first: "list 10 6" before
    // "list 10 1", and "unnamed 5" before "none 3".
    EXPECT_EQ(sorted(false), QStringLiteral("list 10 6|list 10 1|List 9 2|\u00c4pple 4|unnamed 5|none 3"));
    // Unsaved: an item moved to another list, a new one.
    FetchRequest moved = PasteItem::fetchRequest();
    moved.predicate = Predicate::parse("text == %@", {QStringLiteral("none 3")});
    // The item keeps its text "none 3" and only its list changes. It must now stand with List 9,
    // ahead of "List 9 2" because hour 3 is newer than hour 2.
    context->fetch(moved).value(0)->setToOne("list", lists.value(QStringLiteral("List 9")));
    add(QStringLiteral("list 10"), 7);
    // No save comes before this sort, so the pending move and the new item at hour 7 have to be
    // merged with the stored rows.
    EXPECT_EQ(sorted(true), QStringLiteral("unnamed 5|\u00c4pple 4|none 3|List 9 2|list 10 7|list 10 6|list 10 1"));
}
