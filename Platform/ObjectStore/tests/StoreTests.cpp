/*
 * Checks the SQLite-backed object store by what it leaves on disk as well as by what its own API
 * reports. A typical test takes a fresh path from testmodel, opens a container, changes objects in
 * its view context, saves, and reads the file back through sqlValue on a separate connection.
 * Containers often live in an inner block, because destroying one closes the store before the next
 * step edits, damages or reopens the file. The crash test runs this same program as a child
 * process, and the two halves meet through an environment variable and lines on standard output.
 */
#include "TestModel.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include <sys/inotify.h>
#include <unistd.h>

using namespace platform;
namespace N = ObjectStoreNotification;

namespace {

// Reads one value straight from the file, as an outside reader would.
QVariant sqlValue(const QString& path, const QString& sql)
{
    // A failed open, a statement that does not compile, an empty result and an SQL NULL all come
    // back as an invalid QVariant, which then reads as 0, an empty string or empty bytes.
    sqlite3* db = nullptr;
    // Read-only, so a check can neither create a missing database nor change the one under test,
    // even while a container has it open.
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    QVariant out;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: out = qint64(sqlite3_column_int64(st, 0)); break;
        // The text and blob pointers belong to the statement and end with its finalize, so both
        // cases copy the bytes into a Qt value before that.
        case SQLITE_TEXT: out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))); break;
        case SQLITE_BLOB: out = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0)); break;
        case SQLITE_FLOAT: out = sqlite3_column_double(st, 0); break;
        default: break;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

// Whether the external-data folder may be made anew when it is missing: a
// store that never named a file makes it without a look at its rows; one
// that did (or one of an earlier build, which has no mark) keeps large values
// in its rows while they name files in a missing folder.
TEST(StoreFile, AMissingExternalFolderIsMadeAgainOnlyWhenNoRowCanNameAFile)
{
    struct Case {
        const char* name;
        bool namedAFile;    // a large value was saved before the folder went
        bool earlierBuild;  // the store's metadata lacks the mark
        // The expected result: whether the folder exists after the second container saves a large
        // value, which also decides how that value is stored.
        bool madeAgain;
    };
    // The last two cases both lack the mark yet expect different results, so a missing mark cannot
    // settle the matter by itself; whether a file was ever named still counts.
    const Case cases[] = {
        {"never named a file", false, false, true},
        {"named a file", true, false, false},
        {"earlier build, named a file", true, true, false},
        {"earlier build, never named a file", false, true, true},
    };
    const QByteArray big(100 * 1024, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = testmodel::tempStorePath();
        QString extDir;
        {
            // This container has to be gone before the metadata is edited and the folder removed,
            // hence the inner block.
            auto container = testmodel::makeContainer(path);
            // A new store starts with the mark present and false. It turns true with the save that
            // puts a large value in a file, as the check after the save shows.
            EXPECT_EQ(container->metadata().value("VelmoExternalFilesNamed"), QVariant(false));
            extDir = container->persistentStoreCoordinator()->externalDataDirectory();
            auto ctx = container->viewContext();
            auto item = ctx->insertNewObject("PasteItem");
            item->setValue("text", "first");
            if (c.namedAFile)
                item->setValue("thumbnailImage", big);
            ctx->save();
            EXPECT_EQ(container->metadata().value("VelmoExternalFilesNamed").toBool(), c.namedAFile);
        }
        if (c.earlierBuild) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
            // Taking the key out, rather than setting it to false, is what imitates the earlier
            // build: false would claim that no file was ever named.
            ASSERT_EQ(sqlite3_exec(db, "UPDATE Z_METADATA SET Z_PLIST = json_remove(Z_PLIST, '$.VelmoExternalFilesNamed')",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        // In the cases without a large value the folder may not exist at all, and then there is
        // nothing to remove and the check passes.
        ASSERT_TRUE(!QFileInfo::exists(extDir) || QDir(extDir).removeRecursively());
        auto container = testmodel::makeContainer(path);
        auto ctx = container->viewContext();
        auto item = ctx->insertNewObject("PasteItem");
        item->setValue("text", "second");
        item->setValue("thumbnailImage", big);
        ctx->save();
        EXPECT_EQ(QFileInfo(extDir).isDir(), c.madeAgain);
        // Selecting by text matters, since the first row may hold a thumbnail of its own or none.
        const QByteArray stored = sqlValue(path, "SELECT ZTHUMBNAILIMAGE FROM ZPASTEITEM WHERE ZTEXT = 'second'").toByteArray();
        ASSERT_FALSE(stored.isEmpty());
        // The first byte tells the two forms apart: 0x02 starts a reference to an external file,
        // 0x01 starts a value kept in the row. With the folder not made again, the 100 KB value
        // must therefore begin with 0x01.
        EXPECT_EQ(stored[0], c.madeAgain ? '\x02' : '\x01');
    }
}

// Follows one item with a 200 KB thumbnail through its life: first save, unrelated update,
// reopening, replacement and deletion. The columns are read while the container is still open, so
// they show what a save has committed and not what closing adds.
TEST(StoreFile, LayoutExternalDataAndReopening)
{
    const QString path = testmodel::tempStorePath();
    QString uuid;
    ObjectID itemID, appID;
    const QByteArray big(200 * 1024, 'x');
    QString externalFile;
    {
        auto c = testmodel::makeContainer(path);
        uuid = c->metadata().value("NSStoreUUID").toString();
        EXPECT_FALSE(uuid.isEmpty());
        auto ctx = c->viewContext();
        auto app = ctx->insertNewObject("Application");
        app->setValue("bundleID", "org.kde.kate");
        app->setValue("icon", QByteArray("tiny"));
        auto item = ctx->insertNewObject("PasteItem");
        item->setValue("text", "héllo");
        item->setValue("timestamp", QDateTime(QDate(2001, 1, 2), QTime(0, 0), Qt::UTC));
        item->setValue("thumbnailImage", big);
        item->setToOne("app", app);
        ctx->save();
        // Taken after the save, because the primary keys are compared with the stored rows below
        // and the item's URI must find the same row after reopening.
        itemID = item->objectID();
        appID = app->objectID();

        EXPECT_EQ(sqlValue(path, "PRAGMA journal_mode").toString(), "wal");
        EXPECT_EQ(sqlValue(path, "SELECT Z_UUID FROM Z_METADATA").toString(), uuid);
        EXPECT_EQ(sqlValue(path, QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM WHERE Z_PK = %1").arg(itemID.primaryKey())).toString(), "héllo");
        EXPECT_EQ(sqlValue(path, "SELECT ZAPP FROM ZPASTEITEM").toLongLong(), appID.primaryKey());
        EXPECT_EQ(sqlValue(path, "SELECT Z_OPT FROM ZPASTEITEM").toLongLong(), 1);
        // Dates are stored as seconds since 1 January 2001 UTC, so midnight one day later is 24 *
        // 60 * 60 = 86400.
        EXPECT_DOUBLE_EQ(sqlValue(path, "SELECT ZTIMESTAMP FROM ZPASTEITEM").toDouble(), 86400.0);
        // A small value stays in its row behind the 0x01 byte, so the four bytes of "tiny" take up
        // five.
        EXPECT_EQ(sqlValue(path, "SELECT ZICON FROM ZAPPLICATION").toByteArray(), QByteArray("\x01tiny"));
        // A reference is the byte 0x02, the file's name and a closing zero byte. The upper limit
        // of 128 bytes shows that the 200 KB value itself is not in the row.
        const QByteArray ref = sqlValue(path, "SELECT ZTHUMBNAILIMAGE FROM ZPASTEITEM").toByteArray();
        ASSERT_GE(ref.size(), 3);
        EXPECT_EQ(ref[0], '\x02');
        EXPECT_EQ(ref.back(), '\0');
        EXPECT_LE(ref.size(), 128);
        // Dropping one byte at each end leaves the bare name: a 40-byte reference gives a name of
        // 38 bytes. The folder lies beside the store file.
        externalFile = QFileInfo(path).absolutePath() + "/.Velmo_SUPPORT/_EXTERNAL_DATA/" + QString::fromUtf8(ref.mid(1, ref.size() - 2));
        EXPECT_EQ(QFileInfo(externalFile).size(), big.size());

        // An update of the row leaves the file alone; replacing the value removes it.
        item->setValue("title", "t");
        ctx->save();
        EXPECT_TRUE(QFile::exists(externalFile));
    }
    {
        auto c = testmodel::makeContainer(path);
        EXPECT_EQ(c->metadata().value("NSStoreUUID").toString(), uuid);
        auto ctx = c->viewContext();
        // The ID goes through its URI string, the form that can outlive the container that issued
        // it.
        auto item = ctx->existingObject(*c->persistentStoreCoordinator()->managedObjectID(itemID.uriString()));
        EXPECT_EQ(item->value("thumbnailImage").toByteArray(), big);
        EXPECT_EQ(item->value("timestamp").toDateTime(), QDateTime(QDate(2001, 1, 2), QTime(0, 0), Qt::UTC));
        EXPECT_EQ(item->toOne("app")->value("icon").toByteArray(), QByteArray("tiny"));
        // Only the item's "app" side was ever set, so this also checks that the inverse "items" is
        // filled in after reopening.
        EXPECT_EQ(item->toOne("app")->toMany("items"), QList<ObjectPtr>{item});
        item->setValue("thumbnailImage", QByteArray("small"));
        ctx->save();
        // The new value fits in the row, so nothing refers to the old file any more and the save
        // removes it.
        EXPECT_FALSE(QFile::exists(externalFile));
        // The value goes back to a large one so that the deletion below has an external file to
        // remove. The folder must end up empty, with neither the first file nor the second left
        // over.
        item->setValue("thumbnailImage", big);
        ctx->save();
        ctx->deleteObject(item);
        ctx->save();
        EXPECT_TRUE(QDir(QFileInfo(externalFile).absolutePath()).isEmpty());
    }
}

// Four kinds of bad path must make loading throw: bytes that are no database, a damaged store, a
// sound database with other tables, and a folder that does not exist. The containers are built
// directly, since makeContainer would already load them.
TEST(StoreFile, DamagedOrForeignFilesFailToLoad)
{
    const QString garbage = testmodel::tempStorePath();
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The block closes the file, so these bytes are on disk before the container opens it.
        // They lack the header SQLite expects, which gives its "not a database" message.
        f.write(QByteArray(8192, '\x5a'));
    }
    auto c = std::make_unique<PersistentContainer>("Velmo", testmodel::model(), garbage);
    try {
        c->loadPersistentStores();
        FAIL() << "loaded a damaged file";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::PersistentStoreOpen);
        EXPECT_TRUE(e.localizedDescription().contains("not a database")) << e.localizedDescription().toStdString();
    }
    // A failed load must leave the container unloaded, not half open.
    EXPECT_FALSE(c->isLoaded());

    // A truncated store.
    const QString path = testmodel::tempStorePath();
    {
        auto good = testmodel::makeContainer(path);
        auto ctx = good->viewContext();
        // 200 rows of 300 characters come to about 60,000 bytes, enough to spread over many pages,
        // so cutting the file in half loses real content.
        for (int i = 0; i < 200; ++i)
            ctx->insertNewObject("PasteItem")->setValue("text", QString(300, QChar(u'a' + i % 26)));
        ctx->save();
    }
    {
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        // Folds any log into the main file and empties it, so that no intact page in the log can
        // stand in for one damaged below.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        f.resize(0);
        // Reading left the position at the end of the old content, so it is moved back before the
        // damaged bytes are written from the start.
        f.seek(0);
        // Bytes 4096 to 8191 are overwritten and then the second half of the file is dropped, so
        // the damage is both a ruined stretch and missing pages.
        bytes.replace(4096, 4096, QByteArray(4096, '\xff'));
        f.write(bytes.left(bytes.size() / 2));
    }
    auto damaged = std::make_unique<PersistentContainer>("Velmo", testmodel::model(), path);
    EXPECT_THROW(damaged->loadPersistentStores(), Error);

    const QString foreign = testmodel::tempStorePath();
    {
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(foreign).constData(), &db);
        // This file is a valid database, so opening it as SQLite works; it must be turned down
        // because it does not hold this store's tables.
        sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto f = std::make_unique<PersistentContainer>("Velmo", testmodel::model(), foreign);
    EXPECT_THROW(f->loadPersistentStores(), Error);
    auto missingFolder = std::make_unique<PersistentContainer>("Velmo", testmodel::model(), "/nonexistent-dir/x/Velmo.sqlite");
    EXPECT_THROW(missingFolder->loadPersistentStores(), Error);
}

namespace {
// The flag is set last, after the awaited load, so a load that throws leaves it false. Both
// pointers are used after the coroutine resumes, so what they point to must outlive it.
QCoro::Task<void> loadAsync(PersistentContainer* c, bool* done)
{
    co_await c->loadPersistentStoresAsync();
    // Wherever the load did its work, the code after the await must be back on the application's
    // thread.
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    *done = true;
}
} // namespace

// The container and the flag are locals of the test, which is sound because it waits for the flag
// before it goes on.
TEST(StoreFile, LoadsAsynchronously)
{
    auto c = std::make_unique<PersistentContainer>("Velmo", testmodel::model(), testmodel::tempStorePath());
    bool done = false;
    auto task = loadAsync(c.get(), &done);
    ASSERT_TRUE(testsupport::waitUntil([&] { return done; }));
    EXPECT_TRUE(c->isLoaded());
}

// The child half of the crash test: saves batches and reports each commit.
TEST(CrashChild, DISABLED_SaveUntilKilled)
{
    const QString path = qEnvironmentVariable("VELMO_OBJECTSTORE_CHILD_STORE");
    // The DISABLED_ prefix keeps this endless loop out of normal runs. Should someone run disabled
    // tests by hand, the missing variable makes it skip.
    if (path.isEmpty())
        GTEST_SKIP();
    auto c = testmodel::makeContainer(path);
    auto ctx = c->viewContext();
    for (int batch = 1;; ++batch) {
        for (int i = 0; i < 50; ++i) {
            auto o = ctx->insertNewObject("PasteItem");
            o->setValue("text", QString(200, u'x'));
            // Each row carries its batch number, which lets the parent fetch the rows of the last
            // batch that was reported.
            o->setValue("copyCount", qint64(batch));
            o->setValue("thumbnailImage", QByteArray(40 * 1024, char(batch)));
        }
        ctx->save();
        // Printed only once the save has returned, so a number the parent reads stands for a
        // committed batch.
        std::printf("saved %d\n", batch);
        // Standard output is a pipe here and would be buffered in blocks; without the flush the
        // parent would see the numbers late or lose them at the kill.
        std::fflush(stdout);
    }
}

// Lets the child report eight saves, kills it and opens the store it left. Batches that were
// reported must be there, and a batch cut short must have left no rows.
TEST(StoreFile, KillingTheProcessMidSaveLosesNoCommittedSave)
{
    const QString path = testmodel::tempStorePath();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMO_OBJECTSTORE_CHILD_STORE", path);
    child.setProcessEnvironment(env);
    // Runs this same executable, narrowed to the one child test. The second flag is needed because
    // a filter alone does not run a disabled test.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=CrashChild.DISABLED_SaveUntilKilled", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    int lastReported = 0;
    QByteArray buffer;
    // Ends after eight batches, or when no output comes for 20 seconds or the child exits; the
    // check after the kill tells these apart.
    while (lastReported < 8 && child.waitForReadyRead(20000)) {
        buffer += child.readAllStandardOutput();
        qsizetype nl;
        // A read may end in the middle of a line, so only whole lines are taken and the rest waits
        // in the buffer. "saved 12" gives 12, and the test framework's own lines are passed over.
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(nl);
            buffer.remove(0, nl + 1);
            if (line.startsWith("saved "))
                lastReported = line.mid(6).toInt();
        }
    }
    child.kill();  // SIGKILL, most likely in the middle of the next save
    child.waitForFinished();
    ASSERT_GE(lastReported, 8);

    auto c = testmodel::makeContainer(path);
    auto ctx = c->viewContext();
    const int count = ctx->count(FetchRequest("PasteItem"));
    // At least, not exactly: the child may have committed further batches between its last line
    // that was read and the kill. With 8 reported, 400 rows is the minimum.
    EXPECT_GE(count, lastReported * 50);
    EXPECT_EQ(count % 50, 0);  // saves are all or nothing
    FetchRequest r("PasteItem");
    r.predicate = Predicate::parse("copyCount == %@", {lastReported});
    // The thumbnails of the last reported batch must come back at full length, so a committed row
    // never points to lost or short data.
    for (const auto& o : ctx->fetch(r))
        EXPECT_EQ(o->value("thumbnailImage").toByteArray().size(), 40 * 1024);
    EXPECT_EQ(sqlValue(path, "PRAGMA integrity_check").toString(), "ok");
}

// Saves past the log's checkpoint threshold: the log is copied back into the
// store file while saving goes on, it stays bounded, an outside reader sees
// every committed row, and closing folds the rest in and removes the log.
TEST(StoreFile, LogIsCopiedBackWhileSavingStaysBoundedAndIsFoldedOnClose)
{
    const QString path = testmodel::tempStorePath();
    const QString log = path + "-wal";
    constexpr int saves = 120;
    constexpr int perSave = 40; // a page each: about 5,000 log frames in all
    // A fixed seed makes the same bytes in each run, so the log's growth can be compared between
    // runs.
    QRandomGenerator random(7);
    qint64 largestLog = 0;
    {
        auto c = testmodel::makeContainer(path);
        auto ctx = c->viewContext();
        const qint64 emptySize = QFileInfo(path).size();
        for (int s = 0; s < saves; ++s) {
            for (int i = 0; i < perSave; ++i) {
                // Two values of 3,000 bytes do not fit in one 4,096-byte page, which is why a row
                // costs about a page.
                QByteArray bytes(3000, Qt::Uninitialized);
                for (char& b : bytes)
                    b = char(random.bounded(256));
                auto item = ctx->insertNewObject("PasteItem");
                item->setValue("thumbnailImage", bytes);
                item->setValue("copyCount", s);
            }
            ctx->save();
            ctx->reset();
            // Taken after each save, since the log may shrink again later. The limit checked below
            // is 4,200 frames of 4,096 + 24 bytes and a 32-byte file header, 17,304,032 bytes in
            // all.
            largestLog = std::max(largestLog, QFileInfo(log).size());
        }
        // The copying may still be going on when the last save returns, so the size is polled for
        // up to 20 seconds. Growth of 4 MB is well short of the roughly 19 MB the rows take, so a
        // partial copy is enough.
        EXPECT_TRUE(testsupport::waitUntil([&] { return QFileInfo(path).size() > emptySize + 4 * 1024 * 1024; }, 20000))
            << "nothing was copied back before the close";
        // Read before the container closes: rows still only in the log count too, so all 120 * 40
        // = 4,800 must show.
        EXPECT_EQ(sqlValue(path, "SELECT COUNT(*) FROM ZPASTEITEM").toLongLong(), saves * perSave);
    }
    // 4 KB pages with their frame headers: the writer's bound and one save.
    EXPECT_LE(largestLog, (4000 + 200) * (4096 + 24) + 32);
    // The container went with the block above, and closing it is what removes the log.
    EXPECT_FALSE(QFile::exists(log));
    EXPECT_EQ(sqlValue(path, "PRAGMA integrity_check").toString(), "ok");
    EXPECT_EQ(sqlValue(path, "SELECT COUNT(*) FROM ZPASTEITEM").toLongLong(), saves * perSave);
    EXPECT_EQ(sqlValue(path, QStringLiteral("SELECT COUNT(*) FROM ZPASTEITEM WHERE ZCOPYCOUNT = %1").arg(saves - 1)).toLongLong(), perSave);
}

// Each insert into a table with a search index keeps the pages it changes in
// a statement journal. Held in memory that is a copy; once a temporary file,
// every later row of the save wrote its pages there, two system calls a page.
TEST(StoreFile, ASaveOfManyRowsWritesNoTemporaryFile)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    // SQLite makes its temporary files here (and unlinks them at once).
    char* const before = sqlite3_temp_directory;
    // SQLite requires this string to come from its own allocator, hence sqlite3_mprintf here and
    // sqlite3_free below. It is set before the container opens its connections.
    sqlite3_temp_directory = sqlite3_mprintf("%s", QFile::encodeName(temporary.path()).constData());
    // Since the files are unlinked at once, listing the folder afterwards would show nothing;
    // inotify still reports that they were created. Non-blocking, so that the read at the end
    // returns when there is no event.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(temporary.path()).constData(), IN_CREATE), 0);
    const QString path = testmodel::tempStorePath();
    QRandomGenerator random(11);
    {
        auto c = testmodel::makeContainer(path);
        auto ctx = c->viewContext();
        for (int s = 0; s < 3; ++s) {
            for (int i = 0; i < 500; ++i) {
                auto item = ctx->insertNewObject("PasteItem");
                // Up to a few KB, as long copies are: texts over a page.
                QString text = QString::number(s * 500 + i);
                for (int w = int(random.bounded(400)); w >= 0; --w)
                    text += QLatin1Char(' ') + QString::number(random.generate(), 36);
                item->setValue("text", text);
                item->setValue("checksum", QString::number(random.generate(), 16));
                item->setValue("recordID", QUuid::createUuid().toString(QUuid::WithoutBraces));
                item->setValue("timestamp", QDateTime::currentDateTimeUtc());
            }
            ctx->save();
            ctx->reset();
        }
        EXPECT_EQ(sqlValue(path, "SELECT COUNT(*) FROM ZPASTEITEM").toLongLong(), 1500);
    }
    char events[4096];
    // With no event queued the read gives -1 at once, while a created file gives a positive count
    // of bytes. That is why the check accepts zero or less.
    const ssize_t read = ::read(watch, events, sizeof events);
    ::close(watch);
    sqlite3_free(sqlite3_temp_directory);
    // The setting is global to the process, so later tests need the former value back.
    sqlite3_temp_directory = before;
    EXPECT_LE(read, 0) << "a save made a temporary file";
}

// One save larger than the log's bound (a long text kept in its row) is
// copied back into the store at once and the log cut to nothing: the log
// never stays on disk at the size of that save. A later small save is
// logged as usual.
TEST(StoreFile, ALargeSaveLeavesNoLogOfItsSizeBehind)
{
    const QString path = testmodel::tempStorePath();
    const QString log = path + "-wal";
    auto c = testmodel::makeContainer(path);
    auto ctx = c->viewContext();
    QString text;
    // The text is plain ASCII, so its 24 * 1024 * 1024 or more characters take as many bytes in
    // the file, and length() in SQL can be compared with size() below.
    for (int i = 0; text.size() < 24 * 1024 * 1024; ++i)
        text += QStringLiteral("line %1 of a very long copy\n").arg(i);
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("text", text);
    ctx->save();
    // Checked with the container still open, so it is the save and not the close that has cut the
    // log.
    EXPECT_LT(QFileInfo(log).size(), 1024 * 1024) << "the log of a 24 MB save was left at its size";
    EXPECT_GE(QFileInfo(path).size(), 24 * 1024 * 1024);

    ctx->insertNewObject("PasteItem")->setValue("text", "small");
    ctx->save();
    ctx->reset();
    EXPECT_EQ(sqlValue(path, "SELECT COUNT(*) FROM ZPASTEITEM").toLongLong(), 2);
    // The smallest key belongs to the large item, which was saved first; its full length shows
    // that the copy back lost nothing.
    EXPECT_EQ(sqlValue(path, "SELECT length(ZTEXT) FROM ZPASTEITEM ORDER BY Z_PK LIMIT 1").toLongLong(), text.size());
    EXPECT_EQ(sqlValue(path, "PRAGMA integrity_check").toString(), "ok");
}

// Frames in the log, as an outside connection's checkpoint reports them
// (it is busy while the store's own checkpoint runs).
int logFrames(const QString& path)
{
    sqlite3* db = nullptr;
    // A checkpoint writes to the store file, so unlike sqlValue this connection needs write
    // access.
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr); // opens the log
    // Stays at -1 if no checkpoint succeeds in time. Passive mode waits for no reader and does not
    // shorten the log, so it can report the frames while a reader holds a snapshot.
    int frames = -1;
    testsupport::waitUntil(
        [&] { return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) == SQLITE_OK; },
        20000);
    sqlite3_close_v2(db);
    return frames;
}

// A reader that keeps an old snapshot holds the log back: nothing it may
// still read is copied, so the log grows past the writer's bound, and saving
// neither fails nor waits on it. Once it ends, the next saves start the log
// over from its beginning.
TEST(StoreFile, LogGrownPastItsBoundWhileAReaderHeldItStartsOverOnceTheReaderEnds)
{
    const QString path = testmodel::tempStorePath();
    auto c = testmodel::makeContainer(path);
    auto ctx = c->viewContext();
    QRandomGenerator random(11);
    // Saves batches of 40 rows of about a page each, so the number of frames grows by a little
    // over 40 with each save.
    const auto saveItems = [&](int saves) {
        for (int s = 0; s < saves; ++s) {
            for (int i = 0; i < 40; ++i) { // a page each
                QByteArray bytes(3000, Qt::Uninitialized);
                for (char& b : bytes)
                    b = char(random.bounded(256));
                ctx->insertNewObject("PasteItem")->setValue("thumbnailImage", bytes);
            }
            ctx->save();
            ctx->reset();
        }
    };
    // Gives the reader something to read: its snapshot then ends at this first batch, and what is
    // saved later lies beyond it.
    saveItems(1);

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // BEGIN alone takes no snapshot; the SELECT after it does, and the open transaction keeps it
    // until the COMMIT.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM ZPASTEITEM;", nullptr, nullptr, nullptr), SQLITE_OK);
    saveItems(130); // about 5,300 frames
    const int heldBack = logFrames(path);
    EXPECT_GT(heldBack, 5000);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(reader);

    saveItems(30);
    // Had the log gone on growing, 30 more saves would add at least 1,200 frames to the 5,000 and
    // more already there. The limit of 4,000 + 30 * 50 = 5,500 lies below that sum.
    EXPECT_LT(logFrames(path), 4000 + 30 * 50) << "the log did not start over after " << heldBack << " frames";
    // 1 + 130 + 30 = 161 batches of 40 rows, 6,440 in all: starting the log over must not drop
    // rows saved while the reader was open.
    EXPECT_EQ(sqlValue(path, "SELECT COUNT(*) FROM ZPASTEITEM").toLongLong(), 161 * 40);
    EXPECT_EQ(sqlValue(path, "PRAGMA integrity_check").toString(), "ok");
}

// Runs one store through its change history in order, and later steps build on earlier ones: the
// three saves give the tokens, deleting history makes one of them expire, and the batch updates
// work on rows added after that.
TEST(History, TransactionsTokensTombstonesAndBatchUpdates)
{
    auto c = testmodel::makeContainer(testmodel::tempStorePath());
    auto* psc = c->persistentStoreCoordinator().get();
    auto ctx = c->viewContext();
    ctx->setName("view");
    ctx->setTransactionAuthor("app");
    QList<HistoryToken> remoteTokens;
    // Collects the token each change notice carries. Three saves must give three tokens, and the
    // batch update further down must announce itself in the same way.
    auto obs = NotificationCenter::defaultCenter().addObserver(N::RemoteChange, psc, [&](const Notification& n) {
        remoteTokens << n.userInfo.value(N::HistoryTokenKey).value<HistoryToken>();
    });
    const HistoryToken start = psc->currentHistoryToken();
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("recordID", "REC-1");
    item->setValue("recordData", QByteArray("fields"));
    item->setValue("text", "a");
    ctx->save();
    item->setValue("text", "b");
    ctx->save();
    const ObjectID id = item->objectID();
    ctx->deleteObject(item);
    ctx->save();
    ASSERT_EQ(remoteTokens.size(), 3);
    EXPECT_EQ(remoteTokens.back(), psc->currentHistoryToken());

    const auto history = psc->fetchHistory(start);
    ASSERT_EQ(history.size(), 3);
    EXPECT_EQ(history[0].author, "app");
    EXPECT_EQ(history[0].contextName, "view");
    EXPECT_EQ(history[0].changes.front().changeType, HistoryChangeType::Insert);
    EXPECT_EQ(history[1].changes.front().updatedProperties, QStringList{"text"});
    const HistoryChange& del = history[2].changes.front();
    EXPECT_EQ(del.changeType, HistoryChangeType::Delete);
    EXPECT_EQ(del.changedObjectID, id);
    EXPECT_EQ(del.tombstone.value("recordID").toString(), "REC-1");
    EXPECT_EQ(del.tombstone.value("recordData").toByteArray(), QByteArray("fields"));
    // A tombstone holds just the attributes the model marks as preserved on deletion, recordID and
    // recordData here; text has no such mark.
    EXPECT_FALSE(del.tombstone.contains("text"));
    // A token stands for the point after its transaction, so the second one leaves only the third
    // to fetch.
    EXPECT_EQ(psc->fetchHistory(history[1].token).size(), 1);

    // Tokens survive bytes; garbled bytes and other stores' tokens mean "all history".
    EXPECT_EQ(HistoryToken::fromData(history[1].token.toData()), history[1].token);
    for (const QByteArray& bad : {QByteArray(), QByteArray("junk"), QByteArray("VHT1{"), QByteArray("VHT1{\"store\":\"\",\"transaction\":\"1\"}")})
        EXPECT_TRUE(HistoryToken::fromData(bad).isNull());
    EXPECT_EQ(psc->fetchHistory(HistoryToken()).size(), 3);
    // A token's number means something only within its own store, so a foreign one is treated like
    // a null token and gives all three transactions.
    EXPECT_EQ(psc->fetchHistory(HistoryToken("OTHER", 2)).size(), 3);

    // Deleted history: older tokens expire.
    psc->deleteHistory(history[1].token);
    EXPECT_EQ(psc->fetchHistory(HistoryToken()).size(), 1);
    try {
        // Transactions after this token are gone, so a partial answer would hide changes from the
        // caller; the fetch throws instead.
        psc->fetchHistory(history[0].token);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::HistoryTokenExpired);
    }

    // Batch update: straight in the store, recorded, merged on request.
    QList<ObjectPtr> items;
    for (int i = 0; i < 5; ++i) {
        auto o = ctx->insertNewObject("PasteItem");
        o->setValue("text", QStringLiteral("x%1").arg(i));
        // Only the first thumbnail, at 100 KB, goes to an external file; the other four have 10
        // bytes and stay in their rows. Hence the single file counted below.
        o->setValue("thumbnailImage", QByteArray(i == 0 ? 100 * 1024 : 10, 't'));
        items << o;
    }
    ctx->save();
    const QString extDir = psc->externalDataDirectory();
    EXPECT_EQ(QDir(extDir).entryList(QDir::Files).size(), 1);
    const HistoryToken before = psc->currentHistoryToken();
    // Clears one external and one inline thumbnail. The file goes at once, while the objects
    // already in the context keep their old values until the merge.
    const QList<ObjectID> changed = c->executeBatchUpdate("PasteItem", Predicate::parse("text IN %@", {QStringList{"x0", "x1"}}),
                                                          {{"thumbnailImage", QVariant()}});
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(QDir(extDir).entryList(QDir::Files).size(), 0);
    EXPECT_EQ(items[0]->value("thumbnailImage").toByteArray().size(), 100 * 1024);  // not merged yet
    // The returned IDs are passed on as updated objects. Only those two are refreshed, so items[2]
    // keeps its thumbnail.
    ManagedObjectContext::mergeChangesFromRemoteContextSave({{N::UpdatedObjectsKey, QVariant::fromValue(changed)}}, {ctx});
    EXPECT_FALSE(items[0]->value("thumbnailImage").isValid());
    EXPECT_FALSE(items[1]->value("thumbnailImage").isValid());
    EXPECT_TRUE(items[2]->value("thumbnailImage").isValid());
    const auto batchHistory = psc->fetchHistory(before);
    ASSERT_EQ(batchHistory.size(), 1);
    EXPECT_EQ(batchHistory[0].changes.size(), 2);
    EXPECT_EQ(remoteTokens.back(), batchHistory[0].token);
    // The merged objects save without conflicts.
    items[0]->setValue("text", "after");
    EXPECT_NO_THROW(ctx->save());
    // Keeping replaced external files leaves them for the caller.
    auto kept = ctx->insertNewObject("PasteItem");
    kept->setValue("text", QStringLiteral("kept"));
    kept->setValue("thumbnailImage", QByteArray(100 * 1024, 'k'));
    ctx->save();
    ASSERT_EQ(QDir(extDir).entryList(QDir::Files).size(), 1);
    // The row no longer names the file, yet with Keep it stays on disk, and removing it falls to
    // the caller.
    EXPECT_EQ(c->executeBatchUpdate("PasteItem", Predicate::parse("text == %@", {QStringLiteral("kept")}),
                                    {{"thumbnailImage", QVariant()}}, {}, ReplacedExternalFiles::Keep).size(), 1);
    EXPECT_EQ(QDir(extDir).entryList(QDir::Files).size(), 1);
    // An attribute the model does not have and a value of the wrong type are both refused with an
    // Error.
    EXPECT_THROW(c->executeBatchUpdate("PasteItem", Predicate(), {{"nope", 1}}), Error);
    EXPECT_THROW(c->executeBatchUpdate("PasteItem", Predicate(), {{"text", 1}}), Error);
}
