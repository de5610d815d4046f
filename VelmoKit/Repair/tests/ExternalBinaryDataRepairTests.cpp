/*
 * Tests the repair against real SQLite stores: each store test saves objects, breaks the files or
 * raw column values behind the store's back, runs the repair, and compares the report, the columns
 * and the folder with what is expected. The plain value tests check the reason names, the folder
 * path, reference parsing and the check of a single file. RepairTest gives its tests a store of
 * their own plus raw SQLite access that bypasses the object layer. Tests that depend on file
 * permissions first pass through continueUnprivileged, which runs them again in a child process
 * when the user is root. The install tests go through PersistenceController instead, to check when
 * the repair runs relative to loading and closing.
 */
#include "VelmoKit/Repair/ExternalBinaryDataRepair.h"

#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Repair = ExternalBinaryDataRepair;
using Reason = ExternalBinaryDataRepair::FailureReason;
using Entry = ExternalBinaryDataRepair::RepairedEntry;
using platform::ObjectPtr;

// GoogleTest finds this printer by argument-dependent lookup, which searches the global namespace
// for Report. Inside the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const ExternalBinaryDataRepair::Report& r, std::ostream* os)
{
    *os << "{scanned " << r.scannedReferences << ", entries [";
    for (const auto& e : r.repairedEntries)
        *os << qPrintable(e.entityName) << "." << qPrintable(e.attributeName) << " " << qPrintable(e.externalIdentifier) << " "
            << qPrintable(ExternalBinaryDataRepair::rawValue(e.reason)) << "; ";
    *os << "], orphans " << r.deletedOrphanPasteItemDataCount << ", files " << r.removedExternalFileCount << "}";
}

namespace {

// Lies between the two sizes the tests store: a default bigBytes value has 40038 bytes and passes,
// the 50038-byte icon does not.
constexpr qint64 testLimit = 45000;

// The UUID in braces adds 38 bytes, so the default gives 40038. It also makes two values with the
// same fill character differ, so a test can tell them apart by content.
QByteArray bigBytes(char fill, int size = 40000)
{
    QByteArray bytes(size, fill);
    bytes += QUuid::createUuid().toByteArray();
    return bytes;
}

// Builds a raw column value as the parser expects it: the marker byte, the name, then NULs.
// reference("abc", 20) has 1 + 3 + 20 = 24 bytes.
QByteArray reference(const QByteArray& identifier, int padding = 1)
{
    return QByteArray(1, '\x02') + identifier + QByteArray(padding, '\0');
}

// Serves as user id and as group id, both when the child drops its rights and in the check of
// folder permissions.
constexpr uid_t nobody = 65534;

// Permission faults mean nothing to root, and CI runs as root. There the
// calling test runs again in a child process as the user nobody (the same
// executable, only that test); the call answers false and the caller
// returns. Elsewhere, and in that child, it answers true and the test goes on.
bool continueUnprivileged()
{
    // This also ends the recursion: the child starts the same test, arrives here without root
    // rights and goes on into the test body.
    if (::geteuid() != 0)
        return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // Opened while still root, so the child can start the program through the descriptor even if
    // nobody may not search the folders on its path. O_CLOEXEC keeps the descriptor out of the new
    // program.
    const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // EXPECT with a return of its own, because the ASSERT macros only work in functions that
    // return void.
    EXPECT_GE(exe, 0) << std::strerror(errno);
    if (exe < 0)
        return false;
    // The arguments are put together before the fork, since building a std::string may allocate,
    // which is not async-signal-safe. The string is a variable because argv needs writable
    // characters.
    std::string self = "VelmoKitRepair_tests";
    char* const argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    // Chosen apart from 0 and 1, the results of a GoogleTest run, so that a child that never
    // reached the test can be told from one whose test failed.
    enum : int { cannotDrop = 125, cannotExec = 127 };
    // Pushes out what this process has buffered, so that it appears before the output of the
    // child, which writes to the same stream.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    // The order of the three calls matters: supplementary groups and group id must go while the
    // process is still root, because after setuid it no longer has the right to change them.
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(cannotDrop);
        ::fexecve(exe, argv, environ);
        ::_exit(cannotExec);
    }
    ::close(exe);
    EXPECT_GT(child, 0) << std::strerror(errno);
    int status = 0;
    // A signal can interrupt the wait, which is then started again. If the fork failed, child is
    // -1, the loop is skipped and status stays 0; the final check therefore tests child as well.
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Stays empty when the child ended with exit code 0; any text in it makes the calling test
    // fail and says why.
    std::string why;
    if (WIFSIGNALED(status)) {
        why = "it was killed by signal " + std::to_string(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        switch (WEXITSTATUS(status)) {
        case cannotDrop: why = "it could not become the user nobody"; break;
        case cannotExec: why = "the test program could not be started"; break;
        default: why = "exit code " + std::to_string(WEXITSTATUS(status)) + ", its output is above";
        }
        // The usual cause: a folder the child needs that nobody cannot write.
        for (const char* variable : {"TMPDIR", "HOME"}) {
            // Reached only after a non-zero exit code, to add a hint to the message; it does not
            // change the result. A variable that is unset, or names a folder that cannot be
            // examined, adds nothing.
            const QByteArray folder = qgetenv(variable);
            struct stat info {};
            if (folder.isEmpty() || ::stat(folder.constData(), &info) != 0)
                continue;
            const bool writable = (info.st_uid == nobody && (info.st_mode & S_IWUSR))
                                  || (info.st_gid == nobody && (info.st_mode & S_IWGRP)) || (info.st_mode & S_IWOTH);
            if (!writable)
                why += std::string("; nobody cannot write its ") + variable + " " + folder.toStdString();
        }
    }
    EXPECT_TRUE(child > 0 && why.empty()) << "the unprivileged run of " << filter << " failed: " << why;
    // The child has already run the test body, and its result was recorded just above, so the
    // caller must not run the body again as root.
    return false;
}

// Replaces any old content. A failed ASSERT leaves only this helper: the failure is recorded, but
// the calling test goes on. The bytes are flushed when f is destroyed on return.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// lstat looks at the entry itself, so a symbolic link counts even if its target is gone.
// QFileInfo::exists follows the link and would answer for the target.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A store in a folder of its own; raw SQLite access for what the tests must
// look at or break behind the store's back.
class RepairTest : public ::testing::Test {
protected:
    // A new UUID names the folder on each run, so no test finds files or a store left by another,
    // and neither does the child process of an unprivileged run.
    void SetUp() override
    {
        base = QDir(testsupport::homePath()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QDir().mkpath(base);
        storePath = base + "/Velmo.sqlite";
        open();
    }
    void TearDown() override
    {
        // Leave nothing unremovable behind.
        ::chmod(QFile::encodeName(folder()).constData(), 0700);
        // Runs after the permissions are back, so the store closes with its external-data folder
        // accessible even when a test stopped early with the folder locked.
        controller.reset();
    }
    // Can be called again after close(): storePath stays the same, so the new controller loads the
    // rows and any raw values written in between. The repair is not installed here, so the
    // fixture's load does not start one; tests call repair() themselves.
    void open()
    {
        controller = std::make_unique<PersistenceController>("Velmo", storePath);
        controller->setupContainerAndWait();
        view = controller->viewContext();
    }
    // The context came from the controller, so it is released first. Call this before writeRaw,
    // and open() afterwards.
    void close()
    {
        view.reset();
        controller.reset();
    }
    QString folder() const { return Repair::externalDataDirectoryURL(storePath); }
    QString file(const QString& id) const { return folder() + "/" + id; }

    // Uses the small test limit, so an oversized file needs only about 50 KB instead of 2 GB.
    Repair::Report repair(qint64 limit = testLimit)
    {
        return Repair::repairIfNeeded(controller->container(), limit);
    }

    // The raw column value of a row, read straight from the file.
    QByteArray raw(const char* table, const char* column, qint64 key) const
    {
        // A separate read-only connection sees only committed data, so save before calling this. A
        // NULL column, an empty blob, a missing row and a failed query all give an empty array.
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        // Table and column names cannot be bound as SQL parameters, so they are joined into the
        // text; only the key is bound.
        const QByteArray sql = QByteArray("SELECT ") + column + " FROM " + table + " WHERE Z_PK = ?";
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, key);
        QByteArray value;
        // The bytes are copied here because the blob pointer is no longer valid once the statement
        // is finalized.
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_blob(st, 0))
            value = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }
    // Gives an empty string when the column does not hold an external reference, for example when
    // the value is stored inline or has been cleared.
    QString idOf(const char* table, const char* column, qint64 key) const
    {
        return Repair::parseExternalIdentifier(raw(table, column, key)).value_or(QString());
    }
    // Writes raw column values while the store is closed.
    void writeRaw(const char* table, const char* column, const std::vector<std::pair<qint64, QByteArray>>& values)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const QByteArray sql = QByteArray("UPDATE ") + table + " SET " + column + " = ? WHERE Z_PK = ?";
        // One transaction for all rows, so that the 1200 updates of the chunk test are committed
        // once and not one by one.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& [key, value] : values) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
            // Bound as a blob with an explicit length, because the values contain NUL bytes that
            // must arrive unchanged. The key is the primary key; a key without a row still ends in
            // SQLITE_DONE and changes nothing.
            sqlite3_bind_blob(st, 1, value.constData(), int(value.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, key);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    // A value read through a fresh context (throws when its file is broken).
    QVariant storedValue(const ObjectPtr& object, const QString& key)
    {
        // Looks the object up by its id in a new context, so values held by the view context
        // cannot hide what is in the store.
        auto context = controller->newBackgroundContext();
        return context->performAndWait([&] { return context->existingObject(object->objectID())->value(key); });
    }
    bool storedIsNull(const ObjectPtr& object, const QString& key)
    {
        // A missing value and a null value both count as cleared.
        const QVariant v = storedValue(object, key);
        return !v.isValid() || v.isNull();
    }

    // An item whose thumbnail and content are each kept in a file.
    struct StoredPair {
        // The original bytes are kept beside the objects, so a test can compare what is read back
        // after files were moved, lost or restored.
        ObjectPtr item, data;
        QByteArray thumbnail, content;
    };
    // The content is linked to the item so that it is not an orphan: the repair then clears a
    // broken reference but keeps the row. The files exist only after the save, so identifiers can
    // be read once this returns.
    StoredPair storeItemWithFiles()
    {
        StoredPair stored{view->insertNewObject(PasteItem::entityName), view->insertNewObject(PasteItemData::entityName),
                          bigBytes('a'), bigBytes('b')};
        stored.item->setValue("thumbnailImage", stored.thumbnail);
        stored.data->setValue("data", stored.content);
        stored.item->setToOne("itemData", stored.data);
        controller->save();
        return stored;
    }

    QString base, storePath;
    std::unique_ptr<PersistenceController> controller;
    platform::ContextPtr view;
};

} // namespace

TEST(ExternalBinaryDataRepairValues, ReasonsAndFolder)
{
    // Each name is checked in both directions, so a reason turned into text and back stays the
    // same.
    const std::pair<Reason, const char*> reasons[] = {{Reason::missing, "missing"},
                                                      {Reason::notRegularFile, "notRegularFile"},
                                                      {Reason::emptyFile, "emptyFile"},
                                                      {Reason::exceedsReadableLimit, "exceedsReadableLimit"},
                                                      {Reason::unreadable, "unreadable"}};
    for (const auto& [reason, raw] : reasons) {
        EXPECT_EQ(Repair::rawValue(reason), raw);
        EXPECT_EQ(Repair::failureReason(raw), reason);
    }
    // The comparison is case-sensitive: "missing" is a reason, "Missing" is not.
    EXPECT_FALSE(Repair::failureReason("Missing"));
    EXPECT_FALSE(Repair::failureReason(""));
    // 2147483646, one less than the largest signed 32-bit number.
    EXPECT_EQ(Repair::maxReadableExternalFileBytes, 0x7FFFFFFE);
    // The store's file extension is dropped and a dot put in front: Velmo.sqlite gives
    // .Velmo_SUPPORT.
    EXPECT_EQ(Repair::externalDataDirectoryURL("/home/me/Documents/Velmo.sqlite"),
              "/home/me/Documents/.Velmo_SUPPORT/_EXTERNAL_DATA");
    EXPECT_EQ(Repair::Report::empty(), Repair::Report{});
    EXPECT_EQ(Repair::Report::empty().repairedCount(), 0);
}

TEST(ExternalBinaryDataRepairValues, ReferenceRecognitionTable)
{
    // Sits right at the size limit: marker, 126 characters and one NUL make 128 bytes, which is
    // accepted; one more character makes 129, which is refused.
    const QByteArray id126(126, 'A');
    // Some literals are split, as in "\x02" "abc", because a hex escape takes in every hex digit
    // that follows it. Values with NULs inside pass their length, since a plain C string would end
    // at the first NUL.
    struct Case {
        const char* name;
        QByteArray value;
        std::optional<QString> expected;
    } cases[] = {
        {"plain", reference("0A1B-C2"), QStringLiteral("0A1B-C2")},
        {"no padding", QByteArray("\x02" "abc"), QStringLiteral("abc")},
        {"much padding", reference("abc", 20), QStringLiteral("abc")},
        {"exactly 128 bytes", reference(id126), QString::fromLatin1(id126)},
        {"129 bytes", reference(id126 + "B"), std::nullopt},
        {"marker only", QByteArray("\x02", 1), std::nullopt},
        {"marker and NULs", QByteArray("\x02\0\0\0", 4), std::nullopt},
        {"inline marker", QByteArray("\x01" "abc"), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
        {"slash", reference("a/b"), std::nullopt},
        {"backslash", reference("a\\b"), std::nullopt},
        {"dot dot", reference("..x"), std::nullopt},
        {"bad UTF-8", reference("\xff\xfe"), std::nullopt},
        {"UTF-8 name", reference("caf\xc3\xa9"), QStringLiteral("café")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Repair::parseExternalIdentifier(c.value), c.expected) << c.name;
}

TEST(ExternalBinaryDataRepairValues, ValidateOneFileTable)
{
    // Comes before anything is created, so the root process leaves without touching the files that
    // its child makes.
    if (!continueUnprivileged())
        return;
    // Root can open files with mode 0, so the "locked" case would be found usable and the table
    // would prove nothing.
    ASSERT_NE(::geteuid(), 0u);
    // The limit used below is 100 bytes. "locked" has 6 bytes, so only its permissions can fail
    // it. "lockedbig" has 200 bytes and no permissions, and must be reported as too large: the
    // size is judged before the file is opened.
    const QString dir = QDir(testsupport::homePath()).filePath("validate");
    QDir().mkpath(dir + "/folder");
    writeFile(dir + "/good", "12345");
    writeFile(dir + "/empty", "");
    writeFile(dir + "/big", QByteArray(200, 'x'));
    writeFile(dir + "/locked", "secret");
    writeFile(dir + "/lockedbig", QByteArray(200, 'x'));
    ::chmod(QFile::encodeName(dir + "/locked").constData(), 0);
    ::chmod(QFile::encodeName(dir + "/lockedbig").constData(), 0);
    // Points to a usable file, so the expected notRegularFile shows that the link itself is judged
    // and not its target.
    QFile::link(dir + "/good", dir + "/link");
    // "good/below" treats a regular file as a folder. The system reports that differently from an
    // absent name, yet it has to count as missing too.
    struct Case {
        const char* name;
        std::optional<Reason> expected;
    } cases[] = {
        {"good", std::nullopt},
        {"empty", Reason::emptyFile},
        {"big", Reason::exceedsReadableLimit},
        {"lockedbig", Reason::exceedsReadableLimit},
        {"locked", Reason::unreadable},
        {"link", Reason::notRegularFile},
        {"folder", Reason::notRegularFile},
        {"absent", Reason::missing},
        {"good/below", Reason::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Repair::validateExternalFile(dir + "/" + c.name, 100), c.expected) << c.name;
    }
}

TEST_F(RepairTest, StoreWithoutExternalReferencesIsLeftAlone)
{
    auto item = view->insertNewObject(PasteItem::entityName);
    item->setValue("thumbnailImage", QByteArray("small"));
    controller->save();
    // The five-byte thumbnail is stored inline, so not even one reference is counted and the
    // report equals an empty one.
    EXPECT_EQ(repair(), Repair::Report{});
    EXPECT_FALSE(QFileInfo::exists(folder())) << "no reference, no listing, nothing made";

    // With /dev/null as its path the store has no file to scan, and the repair has to return an
    // empty report instead of failing.
    PersistenceController memory("Velmo", "/dev/null");
    memory.setupContainerAndWait();
    EXPECT_EQ(Repair::repairIfNeeded(memory.container(), testLimit), Repair::Report{});
}

TEST_F(RepairTest, MissingEmptyLinkOversizedAndUnreadableFiles)
{
    if (!continueUnprivileged())
        return;
    ASSERT_NE(::geteuid(), 0u);
    // Good: an item with content and a thumbnail.
    auto good = view->insertNewObject(PasteItem::entityName);
    auto goodData = view->insertNewObject(PasteItemData::entityName);
    const QByteArray goodBytes = bigBytes('g');
    goodData->setValue("data", goodBytes);
    good->setToOne("itemData", goodData);
    good->setValue("thumbnailImage", bigBytes('t'));
    // Missing content of an item that stays.
    auto kept = view->insertNewObject(PasteItem::entityName);
    auto missingData = view->insertNewObject(PasteItemData::entityName);
    missingData->setValue("data", bigBytes('m'));
    kept->setToOne("itemData", missingData);
    // Empty content without an item: cleared, deleted, file removed.
    auto emptyOrphan = view->insertNewObject(PasteItemData::entityName);
    emptyOrphan->setValue("data", bigBytes('e'));
    // Unreadable content without an item but synced: cleared, kept, file kept.
    auto lockedSynced = view->insertNewObject(PasteItemData::entityName);
    lockedSynced->setValue("data", bigBytes('u'));
    // A thumbnail whose file became a link to a good file.
    auto linked = view->insertNewObject(PasteItem::entityName);
    linked->setValue("thumbnailImage", bigBytes('l'));
    // An icon too large for the limit.
    auto app = view->insertNewObject(Application::entityName);
    app->setValue("icon", bigBytes('o', 50000));
    app->setValue("name", "Big Icon");
    controller->save();
    // Sets the flag directly in the store. It makes the difference between two content rows
    // without an item: emptyOrphan is deleted after clearing, lockedSynced is kept.
    controller->container().executeBatchUpdate(PasteItemData::entityName, platform::Predicate::selfIn({lockedSynced->objectID()}),
                                               {{"synced", true}});

    const qint64 kMissing = missingData->objectID().primaryKey(), kEmpty = emptyOrphan->objectID().primaryKey(),
                 kLocked = lockedSynced->objectID().primaryKey();
    // The identifiers have to be read now, since the repair clears the columns that hold them.
    const QString goodId = idOf("ZPASTEITEMDATA", "ZDATA", goodData->objectID().primaryKey());
    const QString goodThumbId = idOf("ZPASTEITEM", "ZTHUMBNAILIMAGE", good->objectID().primaryKey());
    const QString missingId = idOf("ZPASTEITEMDATA", "ZDATA", kMissing);
    const QString emptyId = idOf("ZPASTEITEMDATA", "ZDATA", kEmpty);
    const QString lockedId = idOf("ZPASTEITEMDATA", "ZDATA", kLocked);
    const QString linkId = idOf("ZPASTEITEM", "ZTHUMBNAILIMAGE", linked->objectID().primaryKey());
    const QString iconId = idOf("ZAPPLICATION", "ZICON", app->objectID().primaryKey());
    // Makes sure that each of the seven values really went to a file; otherwise the faults made
    // below would hit nothing.
    for (const QString& id : {goodId, goodThumbId, missingId, emptyId, lockedId, linkId, iconId})
        ASSERT_TRUE(QFileInfo::exists(file(id))) << qPrintable(id);

    ASSERT_TRUE(QFile::remove(file(missingId)));
    writeFile(file(emptyId), "");
    // The file has to go first, because QFile::link does not replace an existing one. The link
    // leads to a good thumbnail, so a check that followed it would find nothing wrong.
    ASSERT_TRUE(QFile::remove(file(linkId)));
    ASSERT_TRUE(QFile::link(file(goodThumbId), file(linkId)));
    ::chmod(QFile::encodeName(file(lockedId)).constData(), 0);

    const Repair::Report report = repair();

    // The comparison includes the order: content rows first, then thumbnails, then icons, and the
    // content rows in the order in which they were inserted.
    const std::vector<Entry> expected{
        {"PasteItemData", "data", missingId, Reason::missing},
        {"PasteItemData", "data", emptyId, Reason::emptyFile},
        {"PasteItemData", "data", lockedId, Reason::unreadable},
        {"PasteItem", "thumbnailImage", linkId, Reason::notRegularFile},
        {"Application", "icon", iconId, Reason::exceedsReadableLimit},
    };
    // Two good references and five broken ones; good references are counted too.
    EXPECT_EQ(report.scannedReferences, 7);
    EXPECT_EQ(report.repairedEntries, expected);
    EXPECT_EQ(report.repairedCount(), qint64(expected.size()));
    // Only emptyOrphan qualifies: missingData belongs to an item and lockedSynced is marked as
    // synced.
    EXPECT_EQ(report.deletedOrphanPasteItemDataCount, 1);
    // The empty file and the oversized icon. The missing one has nothing to remove, and the link
    // and the unreadable file must stay.
    EXPECT_EQ(report.removedExternalFileCount, 2);

    // Good rows and their files are untouched.
    EXPECT_EQ(storedValue(goodData, "data").toByteArray(), goodBytes);
    EXPECT_FALSE(storedIsNull(good, "thumbnailImage"));
    EXPECT_TRUE(QFileInfo::exists(file(goodId)));
    EXPECT_TRUE(QFileInfo::exists(file(goodThumbId)));
    // Broken ones are cleared and read without failing.
    EXPECT_TRUE(storedIsNull(missingData, "data"));
    EXPECT_TRUE(storedIsNull(linked, "thumbnailImage"));
    EXPECT_TRUE(storedIsNull(app, "icon"));
    EXPECT_EQ(storedValue(app, "name").toString(), "Big Icon");
    // Checks the column itself, since a value that merely reads as empty through a context could
    // still have its reference in the row.
    EXPECT_TRUE(raw("ZPASTEITEMDATA", "ZDATA", kMissing).isEmpty());
    // The orphan is gone, the item's content and the synced record stay.
    auto check = controller->newBackgroundContext();
    check->performAndWait([&] {
        // Four content rows were inserted and one orphan deleted, which leaves the good, the
        // missing and the locked one.
        EXPECT_EQ(check->count(platform::FetchRequest(PasteItemData::entityName)), 3);
        EXPECT_TRUE(check->existingObject(kept->objectID())->toOne("itemData"));
    });
    // Files: empty and oversized removed; the link and the unreadable file kept.
    EXPECT_FALSE(exists(file(emptyId)));
    EXPECT_FALSE(exists(file(iconId)));
    EXPECT_TRUE(exists(file(linkId))) << "a symbolic link is never removed";
    EXPECT_TRUE(QFileInfo(file(linkId)).isSymLink());
    EXPECT_TRUE(exists(file(lockedId))) << "an unreadable file is cleared from its row but not deleted";
    // Of seven entries the missing, the empty and the oversized one are gone: 7 - 3 = 4. Hidden
    // and system entries are listed as well, so a leftover temporary name would show up.
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(), 4)
        << "no spare links left behind";

    // The view context sees the cleared values.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !view->registeredObject(missingData->objectID())
                                                 || !missingData->value("data").isValid()
                                                 || missingData->value("data").isNull(); }));

    // A second run finds only the good references.
    EXPECT_EQ(repair(), (Repair::Report{2, {}, 0, 0}));
    ::chmod(QFile::encodeName(file(lockedId)).constData(), 0600);
}

// The repair may run while the program writes: a row given a new value
// after the scan keeps it, and a file put back after the scan keeps its row.
TEST_F(RepairTest, RowsChangedOrFilesPutBackAfterTheScanAreLeftAlone)
{
    // Three rows lose their content file in the same way but meet different fates after the scan:
    // one gets a new value, one gets its file back, and one stays broken.
    const StoredPair replaced = storeItemWithFiles();
    const StoredPair restored = storeItemWithFiles();
    const StoredPair lost = storeItemWithFiles();
    const qint64 replacedKey = replaced.data->objectID().primaryKey();
    const qint64 restoredKey = restored.data->objectID().primaryKey();
    const qint64 lostKey = lost.data->objectID().primaryKey();
    const QString lostID = idOf("ZPASTEITEMDATA", "ZDATA", lostKey);
    const QString restoredFile = file(idOf("ZPASTEITEMDATA", "ZDATA", restoredKey));
    // The bytes must be read before the file is removed; the callback later writes them back under
    // the same name.
    QFile saved(restoredFile);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray restoredBytes = saved.readAll();
    saved.close();
    for (const qint64 key : {replacedKey, restoredKey, lostKey})
        ASSERT_TRUE(QFile::remove(file(idOf("ZPASTEITEMDATA", "ZDATA", key))));

    const QByteArray fresh = bigBytes('n');
    // When the callback runs, the scan has already found all three files missing. Saving fresh
    // content makes the first row name something else, and the second row's file is there again,
    // so the clearing must check both the row and the file once more.
    const auto report = Repair::repairIfNeeded(controller->container(), testLimit, nullptr, [&] {
        replaced.data->setValue("data", fresh);
        controller->save();
        QFile back(restoredFile);
        ASSERT_TRUE(back.open(QIODevice::WriteOnly));
        back.write(restoredBytes);
    });

    // ASSERT and not EXPECT, because the next line reads the first entry.
    ASSERT_EQ(report.repairedCount(), 1);
    EXPECT_EQ(report.repairedEntries[0].externalIdentifier, lostID);
    EXPECT_EQ(storedValue(replaced.data, "data").toByteArray(), fresh);
    EXPECT_EQ(storedValue(restored.data, "data").toByteArray(), restored.content);
    EXPECT_TRUE(storedIsNull(lost.data, "data"));
}

TEST_F(RepairTest, FolderThatCannotBeListedLeavesEverythingAlone)
{
    if (!continueUnprivileged())
        return;
    ASSERT_NE(::geteuid(), 0u);
    auto item = view->insertNewObject(PasteItem::entityName);
    item->setValue("thumbnailImage", bigBytes('a'));
    auto data = view->insertNewObject(PasteItemData::entityName);
    data->setValue("data", bigBytes('b'));
    controller->save();
    const qint64 kItem = item->objectID().primaryKey(), kData = data->objectID().primaryKey();
    // The raw bytes are kept so that the rows can be compared exactly after each fault, not just
    // tested for having a value.
    const QByteArray before1 = raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", kItem), before2 = raw("ZPASTEITEMDATA", "ZDATA", kData);
    ASSERT_TRUE(Repair::parseExternalIdentifier(before1));
    const QString aside = base + "/aside";

    // Each fault brings its own undo, which must run before the folder is checked, since a locked
    // or replaced folder cannot be listed by the test either.
    struct Fault {
        const char* name;
        std::function<void()> make, undo;
    } faults[] = {
        {"no permission",
         [&] { ::chmod(QFile::encodeName(folder()).constData(), 0); },
         [&] { ::chmod(QFile::encodeName(folder()).constData(), 0700); }},
        {"not a folder",
         [&] {
             QDir().rename(folder(), aside);
             writeFile(folder(), "x");
         },
         [&] {
             QFile::remove(folder());
             QDir().rename(aside, folder());
         }},
    };
    for (const auto& fault : faults) {
        fault.make();
        // The two references are counted because they come from the database, not from the folder;
        // with no listing, neither of them may be judged broken.
        EXPECT_EQ(repair(), (Repair::Report{2, {}, 0, 0})) << fault.name;
        fault.undo();
        EXPECT_EQ(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", kItem), before1) << fault.name;
        EXPECT_EQ(raw("ZPASTEITEMDATA", "ZDATA", kData), before2) << fault.name;
        EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2) << fault.name;
    }
    EXPECT_EQ(repair(), (Repair::Report{2, {}, 0, 0})) << "listable again: both references are good";
    // 40000 fill bytes plus the 38 of the UUID: the content is still complete.
    EXPECT_EQ(storedValue(data, "data").toByteArray().size(), 40038);
}

TEST_F(RepairTest, MissingFolderChangesNothingAndIsLogged)
{
    auto item = view->insertNewObject(PasteItem::entityName);
    const QByteArray thumbnail = bigBytes('a'), content = bigBytes('b'), icon = bigBytes('c');
    item->setValue("thumbnailImage", thumbnail);
    auto data = view->insertNewObject(PasteItemData::entityName);
    data->setValue("data", content);
    item->setToOne("itemData", data);
    auto app = view->insertNewObject(Application::entityName);
    app->setValue("icon", icon);
    // Content without an item is what a repair would delete after clearing it, so this row also
    // shows that no orphan is removed during a skipped run.
    auto orphan = view->insertNewObject(PasteItemData::entityName);
    orphan->setValue("data", bigBytes('d'));
    controller->save();
    const qint64 kItem = item->objectID().primaryKey(), kData = data->objectID().primaryKey(),
                 kApp = app->objectID().primaryKey();
    const QByteArray rawItem = raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", kItem), rawData = raw("ZPASTEITEMDATA", "ZDATA", kData),
                     rawApp = raw("ZAPPLICATION", "ZICON", kApp);
    ASSERT_TRUE(Repair::parseExternalIdentifier(rawItem));
    // The parent of the external-data folder, .Velmo_SUPPORT beside the store.
    const QString supportFolder = QFileInfo(folder()).path();
    const QString moved = base + "/moved";
    // Installed before the first repair, because the test later looks for the message about the
    // skip among the recorded lines.
    platform::logging::installRecentLogBuffer();

    struct Case {
        const char* name;
        QString away; // the folder taken away: the external-data folder or its parent
    } cases[] = {{"external-data folder missing", folder()}, {"support folder missing", supportFolder}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the message of the first case would still be there and satisfy the check of
        // the second.
        platform::logging::clearRecentLines();
        ASSERT_TRUE(QDir().rename(c.away, moved));
        // Four references: thumbnail, content, icon and the orphan's content. They are counted
        // although no file can be checked.
        EXPECT_EQ(repair(), (Repair::Report{4, {}, 0, 0}));
        EXPECT_EQ(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", kItem), rawItem);
        EXPECT_EQ(raw("ZPASTEITEMDATA", "ZDATA", kData), rawData);
        EXPECT_EQ(raw("ZAPPLICATION", "ZICON", kApp), rawApp);
        EXPECT_FALSE(QFileInfo::exists(c.away)) << "nothing made in its place";
        // Both texts must occur in the same line, so that a skip for another reason does not pass.
        bool logged = false;
        for (const auto& line : platform::logging::recentLines())
            logged = logged || (line.message.contains("Skipped external data repair") && line.message.contains("missing"));
        EXPECT_TRUE(logged);
        // Put back, everything reads again.
        ASSERT_TRUE(QDir().rename(moved, c.away));
        EXPECT_EQ(storedValue(item, "thumbnailImage").toByteArray(), thumbnail);
        EXPECT_EQ(storedValue(data, "data").toByteArray(), content);
        EXPECT_EQ(storedValue(app, "icon").toByteArray(), icon);
    }
    EXPECT_EQ(repair(), (Repair::Report{4, {}, 0, 0})) << "all four references are good";

    // Inside an existing folder, a file missing on its own is repaired.
    ASSERT_TRUE(QFile::remove(file(Repair::parseExternalIdentifier(rawApp).value())));
    // The counterpart to the cases above: with the folder and the other files in place, the same
    // kind of loss is a real one, and only the icon is cleared.
    const auto report = repair();
    EXPECT_EQ(report.repairedEntries,
              (std::vector<Entry>{{"Application", "icon", *Repair::parseExternalIdentifier(rawApp), Reason::missing}}));
    EXPECT_TRUE(storedIsNull(app, "icon"));
    EXPECT_EQ(storedValue(data, "data").toByteArray(), content);
}

TEST_F(RepairTest, AValueWhoseFileIsMissingReadsAsEmptyAndComesBackWithIt)
{
    const StoredPair stored = storeItemWithFiles();
    const ObjectPtr& item = stored.item;
    const ObjectPtr& data = stored.data;
    const QByteArray &thumbnail = stored.thumbnail, &content = stored.content;
    const QString moved = base + "/moved";
    // No repair runs in this test; it checks how the store itself behaves while the folder is
    // away.
    ASSERT_TRUE(QDir().rename(folder(), moved));

    // Every read goes on; what is missing reads as no bytes.
    view->refreshAllObjects();
    QList<ObjectPtr> fetched;
    ASSERT_NO_THROW(fetched = view->fetch(PasteItem::fetchRequest()));
    ASSERT_EQ(fetched.size(), 1);
    EXPECT_TRUE(fetched[0]->value("thumbnailImage").toByteArray().isEmpty());
    ASSERT_NO_THROW(EXPECT_TRUE(storedValue(data, "data").toByteArray().isEmpty()));
    // A save of the item keeps what its row names.
    item->setValue("title", "renamed");
    // Only the title was changed. If the save also wrote back the empty thumbnail just read, the
    // row would lose its reference and the picture could not return with the folder.
    ASSERT_NO_THROW(controller->save());
    EXPECT_TRUE(Repair::parseExternalIdentifier(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", item->objectID().primaryKey())));

    ASSERT_TRUE(QDir().rename(moved, folder()));
    EXPECT_EQ(storedValue(item, "thumbnailImage").toByteArray(), thumbnail);
    EXPECT_EQ(storedValue(data, "data").toByteArray(), content);
}

TEST_F(RepairTest, AMissingFolderIsNeverMadeAgainAndNothingInItIsCleared)
{
    const StoredPair stored = storeItemWithFiles();
    const ObjectPtr& item = stored.item;
    const ObjectPtr& data = stored.data;
    const QByteArray &thumbnail = stored.thumbnail, &content = stored.content;
    const QString moved = base + "/moved";
    ASSERT_TRUE(QDir().rename(folder(), moved));

    // A large value saved meanwhile stays in the store; the folder is not made again.
    auto later = view->insertNewObject(PasteItem::entityName);
    // At 40038 bytes it has the size that goes to a file while the folder exists, so the missing
    // folder is what keeps it in the row.
    const QByteArray laterThumbnail = bigBytes('c');
    later->setValue("thumbnailImage", laterThumbnail);
    ASSERT_NO_THROW(controller->save());
    EXPECT_FALSE(exists(folder()));
    // The first byte 0x01 marks an inline value, while a reference starts with 0x02. That is also
    // why the repair below counts two references and not three.
    EXPECT_EQ(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", later->objectID().primaryKey()).left(1), QByteArray("\x01"));
    EXPECT_EQ(repair(), (Repair::Report{2, {}, 0, 0}));

    // A folder made anew holds none of the files: no reason to clear anything.
    ASSERT_TRUE(QDir().mkpath(folder()));
    // The folder exists again but is empty, so both files are absent from it. This must be taken
    // for a folder that is not the store's own, not for two lost files.
    EXPECT_EQ(repair(), (Repair::Report{2, {}, 0, 0}));
    // rmdir removes only an empty folder, so this also shows that the repair put nothing in it.
    // The name must be free for the rename below.
    ASSERT_TRUE(QDir().rmdir(folder()));

    // Put back, everything reads again.
    ASSERT_TRUE(QDir().rename(moved, folder()));
    EXPECT_EQ(storedValue(item, "thumbnailImage").toByteArray(), thumbnail);
    EXPECT_EQ(storedValue(data, "data").toByteArray(), content);
    EXPECT_EQ(storedValue(later, "thumbnailImage").toByteArray(), laterThumbnail);
}

TEST_F(RepairTest, RawReferencesSharedFilesAndOddValues)
{
    // One item for each raw value written below.
    std::vector<ObjectPtr> items;
    for (int i = 0; i < 7; ++i)
        items.push_back(view->insertNewObject(PasteItem::entityName));
    controller->save();
    // Collected while the store is open, because the raw writes address rows by primary key after
    // it is closed.
    std::vector<qint64> keys;
    for (const auto& item : items)
        keys.push_back(item->objectID().primaryKey());
    close();

    QDir().mkpath(folder());
    writeFile(file("SHARED-EMPTY"), "");
    // With the marker this makes 128 bytes without any padding, the longest value that is still a
    // reference; one more character gives 129.
    const QByteArray id127(127, 'Z');
    // The first two rows name the same file with different padding. The last four are not
    // references: one is too long, one has no name, one contains a path, and one is inline.
    writeRaw("ZPASTEITEM", "ZTHUMBNAILIMAGE",
             {{keys[0], reference("SHARED-EMPTY")},
              {keys[1], reference("SHARED-EMPTY", 5)},
              {keys[2], QByteArray(1, '\x02') + id127},   // exactly 128 bytes, file missing
              {keys[3], QByteArray(1, '\x02') + id127 + "Z"}, // 129 bytes: not selected
              {keys[4], QByteArray("\x02\0\0", 3)},
              {keys[5], reference("../escape")},
              {keys[6], QByteArray("\x01inline")}});
    open();

    const auto report = repair();
    // Only the first three rows count. Both rows that share a file are reported, but the file
    // itself is removed once.
    EXPECT_EQ(report.scannedReferences, 3);
    const std::vector<Entry> expected{{"PasteItem", "thumbnailImage", "SHARED-EMPTY", Reason::emptyFile},
                                      {"PasteItem", "thumbnailImage", "SHARED-EMPTY", Reason::emptyFile},
                                      {"PasteItem", "thumbnailImage", QString::fromLatin1(id127), Reason::missing}};
    EXPECT_EQ(report.repairedEntries, expected);
    EXPECT_EQ(report.removedExternalFileCount, 1) << "two rows, one file";
    EXPECT_FALSE(exists(file("SHARED-EMPTY")));
    EXPECT_EQ(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", keys[3]).size(), 129) << "values that are not references stay";
    // The row is left exactly as it was: a name that could lead out of the folder is never
    // followed or cleared.
    EXPECT_EQ(raw("ZPASTEITEM", "ZTHUMBNAILIMAGE", keys[5]), reference("../escape"));
}

TEST_F(RepairTest, ManyBrokenReferencesAreClearedInChunksOf500)
{
    std::vector<ObjectPtr> items;
    // 1200 is no multiple of 500, so the last, partly filled chunk is tested as well: 500 + 500 +
    // 200.
    for (int i = 0; i < 1200; ++i)
        items.push_back(view->insertNewObject(PasteItemData::entityName));
    auto owner = view->insertNewObject(PasteItem::entityName);
    // Gives one of the content rows an item, so it is cleared but not deleted, which leaves 1199
    // orphans.
    owner->setToOne("itemData", items[0]);
    controller->save();
    std::vector<std::pair<qint64, QByteArray>> values;
    // Each row names a random file that was never made, so all of them are missing.
    for (const auto& item : items)
        values.push_back({item->objectID().primaryKey(), reference(QUuid::createUuid().toByteArray(QUuid::WithoutBraces))});
    const qint64 ownerKey = owner->objectID().primaryKey();
    close();
    writeRaw("ZPASTEITEMDATA", "ZDATA", values);
    // One file that is there: the folder is the store's own.
    writeRaw("ZPASTEITEM", "ZTHUMBNAILIMAGE", {{ownerKey, reference("PRESENT")}});
    // Without a file that a row names, the folder would look like one that is not the store's own,
    // and the repair would change nothing.
    QDir().mkpath(folder());
    writeFile(file("PRESENT"), "thumbnail");
    open();
    auto coordinator = controller->container().persistentStoreCoordinator();
    // Taken after loading and just before the repair, so the history read below starts with the
    // repair's own changes.
    const auto token = coordinator->currentHistoryToken();

    const auto report = repair();
    // The 1200 broken references plus the thumbnail that names PRESENT.
    EXPECT_EQ(report.scannedReferences, 1201);
    EXPECT_EQ(report.repairedCount(), 1200);
    EXPECT_EQ(report.deletedOrphanPasteItemDataCount, 1199) << "all but the one with an item";

    std::vector<int> batchSizes;
    // Counts a transaction as a clearing batch only if it has changes and each of them is an
    // update. The transactions that delete orphans are passed over this way.
    for (const auto& transaction : coordinator->fetchHistory(token)) {
        bool batch = !transaction.changes.isEmpty();
        for (const auto& change : transaction.changes)
            batch = batch && change.changeType == platform::HistoryChangeType::Update;
        if (batch)
            batchSizes.push_back(int(transaction.changes.size()));
    }
    EXPECT_EQ(batchSizes, (std::vector<int>{500, 500, 200}));
}

// A clean close leaves the load to the store alone and repairs in the
// background once the store is ready; after an unclean close the load waits
// for the repair. Both end with the same report and the same rows.
TEST(ExternalBinaryDataRepairInstall, RunsOnceAfterTheFirstLoadInTheBackgroundOnlyAfterACleanClose)
{
    // What must be the same after both kinds of close.
    struct Outcome {
        Repair::Report report;
        bool dataCleared = false;
        bool keptDataIntact = false;
    };
    std::vector<Outcome> outcomes;
    for (const bool cleanClose : {false, true}) {
        SCOPED_TRACE(cleanClose ? "after a clean close" : "after an unclean close");
        const QString dir = QDir(testsupport::homePath()).filePath(cleanClose ? "install-clean" : "install-unclean");
        // The folder has a fixed name, so remains of an earlier run could bring along a marker or
        // files that upset the checks below.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        const QString storePath = dir + "/Velmo.sqlite";
        qint64 key = 0, keptKey = 0;
        QStringList lost;
        {
            PersistenceController controller("Velmo", storePath);
            controller.setupContainerAndWait();
            auto data = controller.viewContext()->insertNewObject(PasteItemData::entityName);
            data->setValue("data", bigBytes('x'));
            auto item = controller.viewContext()->insertNewObject(PasteItem::entityName);
            item->setToOne("itemData", data);
            controller.save();
            key = data->objectID().primaryKey();
            // A second item whose file stays: the folder is the store's own.
            lost = QDir(Repair::externalDataDirectoryURL(storePath)).entryList(QDir::Files);
            auto kept = controller.viewContext()->insertNewObject(PasteItemData::entityName);
            kept->setValue("data", bigBytes('y'));
            controller.viewContext()->insertNewObject(PasteItem::entityName)->setToOne("itemData", kept);
            controller.save();
            keptKey = kept->objectID().primaryKey();
        }
        // Written when the first controller was destroyed at the end of the block above. Removing
        // it makes the next load take the store for one that was not closed cleanly.
        const QString marker = dir + "/.Velmo_SUPPORT/CleanClose";
        ASSERT_TRUE(QFileInfo::exists(marker));
        if (!cleanClose)
            ASSERT_TRUE(QFile::remove(marker));
        QDir folder(Repair::externalDataDirectoryURL(storePath));
        // The listing was made after the first save and before the second, so it holds just the
        // file of the row that is to break.
        ASSERT_EQ(lost.size(), 1);
        ASSERT_TRUE(folder.remove(lost[0]));

        PersistenceController controller("Velmo", storePath);
        std::mutex mutex;
        std::vector<Repair::Report> reports;
        // In the background the report waits until the load has returned: a
        // repair run by the load itself would wait here in vain.
        std::promise<void> loaded;
        std::shared_future<void> loadedFuture = loaded.get_future().share();
        bool waitedInVain = false;
        // Installed before the first load, as the repair runs after that. The callback uses locals
        // by reference, so it must have finished before they go out of scope;
        // waitForBackgroundWork below sees to that.
        installExternalDataRepair(controller, Repair::maxReadableExternalFileBytes, [&](const Repair::Report& r) {
            // Waits only in the clean case. After an unclean close the load itself waits for the
            // repair, so the callback would hold up the very load it is waiting for until the time
            // runs out.
            if (cleanClose && loadedFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                waitedInVain = true;
            std::lock_guard lock(mutex);
            reports.push_back(r);
        });
        controller.setupContainerAndWait();
        EXPECT_EQ(controller.lastCloseWasClean(), cleanClose);
        {
            std::lock_guard lock(mutex);
            // After a clean close the callback is still held back by the promise, so there is no
            // report yet. After an unclean one the load returned only once the report was in.
            EXPECT_EQ(reports.size(), cleanClose ? 0u : 1u);
        }
        loaded.set_value();
        // A second load must not start another repair; the check for exactly one report below
        // would notice it.
        controller.setupContainerAndWait();
        controller.waitForBackgroundWork();
        EXPECT_FALSE(waitedInVain);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].repairedCount(), 1);
        EXPECT_EQ(reports[0].repairedEntries[0].reason, Reason::missing);
        Outcome outcome{reports[0]};
        auto context = controller.newBackgroundContext();
        auto* coordinator = controller.container().persistentStoreCoordinator().get();
        // The objects of the first controller are gone, so the rows are found again through ids
        // built from the store's UUID, the entity name and the primary key.
        const QString uuid = coordinator->metadata().value("NSStoreUUID").toString();
        context->performAndWait([&] {
            auto data = context->existingObject(
                *coordinator->managedObjectID(QStringLiteral("x-coredata://%1/PasteItemData/p%2").arg(uuid).arg(key)));
            ASSERT_TRUE(data);
            ASSERT_TRUE(data->toOne("pasteItem"));
            outcome.dataCleared = !(data->value("data").isValid() && !data->value("data").isNull());
            auto kept = context->existingObject(
                *coordinator->managedObjectID(QStringLiteral("x-coredata://%1/PasteItemData/p%2").arg(uuid).arg(keptKey)));
            ASSERT_TRUE(kept);
            // The random end of the value was not kept, so only the 40000 fill bytes are compared.
            outcome.keptDataIntact = kept->value("data").toByteArray().startsWith(QByteArray(40000, 'y'));
        });
        EXPECT_TRUE(outcome.dataCleared);
        EXPECT_TRUE(outcome.keptDataIntact);
        // The identifiers differ from store to store; the rest must not.
        outcome.report.repairedEntries[0].externalIdentifier.clear();
        outcomes.push_back(outcome);
    }
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].report, outcomes[1].report);
}

// Closing the store tells a background check to stop, waits for it, and
// still marks the store cleanly closed.
TEST(ExternalBinaryDataRepairInstall, ClosingStopsABackgroundRepairAndWaitsForIt)
{
    const QString dir = QDir(testsupport::homePath()).filePath("install-closing");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    const QString storePath = dir + "/Velmo.sqlite";
    {
        // Creates the store and closes it cleanly, so the second controller finds the marker.
        PersistenceController controller("Velmo", storePath);
        controller.setupContainerAndWait();
    }
    // Declared outside the block because the job writes them while the controller is being
    // destroyed, and they are read after that.
    std::atomic<int> ran = 0;
    std::atomic<bool> sawClosing = false;
    {
        PersistenceController controller("Velmo", storePath);
        controller.setupContainerAndWait();
        ASSERT_TRUE(controller.lastCloseWasClean());
        std::promise<void> started;
        auto startedFuture = started.get_future();
        // The job spins until the flag turns true, which nothing in the test body does. Only the
        // closing of the controller can end it, and a destructor that did not set the flag would
        // hang here.
        controller.runInBackground([&](const std::atomic<bool>& closing) {
            started.set_value();
            while (!closing)
                std::this_thread::yield();
            sawClosing = true;
            ++ran;
        });
        // Without this wait the controller could be closed before the job had started, and the
        // test would not show that a running job is stopped.
        startedFuture.wait();
    }
    // The destructor told the job and waited for it.
    EXPECT_TRUE(sawClosing);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(QFileInfo::exists(dir + "/.Velmo_SUPPORT/CleanClose"));
}
