/*
 * Exercises the folder backed cloud through its public Container and Database calls, and goes
 * behind them with raw SQLite, file permissions and a second process to provoke conflicts, kills,
 * damage and locks. The fixture gives each test its own root folder with Zone1 in it. Tests write
 * through saveOne and read back through allChanges, carrying a change token from one call to the
 * next so that each read shows just what is new. Two tests start this same program again, and
 * environment variables tell the FolderCloudChild test there which role to play and which folder
 * to share.
 */
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::awaitError;
using clouddbtest::ContainerID;
using clouddbtest::item;
using clouddbtest::rid;
using clouddbtest::SubscriptionID;
using clouddbtest::writeFile;
using clouddbtest::Zone1;

namespace {

// Turns an error reported for the single record into a thrown Error, which is how the conflict
// test catches it. The returned record is the copy from the save result, not the one passed in, so
// a caller can keep it as the base of a later edit.
Record saveOne(const Database& db, const Record& r)
{
    const auto out = await(db.modifyRecords({r}, {}));
    if (out.saveResults.first().second.error)
        throw *out.saveResults.first().second.error;
    return *out.saveResults.first().second.value;
}

// Reads Zone1's change feed page by page until no more is coming. The token is both input and
// output: nullopt starts from the beginning, and after each page it moves on, so a second call
// with the same variable returns only later changes. A record that fails is left out of the result
// and goes to `errors`; without that list it is dropped silently.
QList<Record> allChanges(const Database& db, std::optional<ChangeToken>& token, QList<Error>* errors = nullptr)
{
    QList<Record> records;
    while (true) {
        const ZoneChangesPage page = await(db.recordZoneChanges(Zone1, token));
        for (const auto& [id, result] : page.modificationResults) {
            if (result.value)
                records.append(*result.value);
            else if (errors)
                errors->append(*result.error);
        }
        token = page.changeToken;
        if (!page.moreComing)
            return records;
    }
}

// Changes the database file over a connection of its own, past the backend. A failed open leaves
// this function only, since ASSERT returns from the function it stands in. The statement is
// checked with EXPECT instead, so that the message is freed and the connection closed even when it
// fails.
void execSql(const QString& dbPath, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

class FolderCloudTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The counter is static and goes up before use, so the first test gets "cloud-1", the next
        // "cloud-2", and no test in this process sees another's records.
        root = testsupport::homePath() + QStringLiteral("/cloud-") + QString::number(++s_counter);
        folder = FolderCloud::folderFor(ContainerID, root);
        container = FolderCloud::makeContainer(ContainerID, root);
        db = container.privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }

    // Starts this test program again as a second process in `role`.
    std::unique_ptr<QProcess> startChild(const QString& role, const QString& arg = {})
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMO_CLOUD_CHILD_ROLE"), role);
        env.insert(QStringLiteral("VELMO_CLOUD_CHILD_ARG"), arg);
        // The child makes its container without naming a root, so this variable is what leads it
        // to the same folder as the parent.
        env.insert(QString::fromLatin1(FolderCloud::RootEnvironmentVariable), root);
        env.insert(QStringLiteral("TMPDIR"), testsupport::homePath());
        env.insert(QStringLiteral("VELMO_TEST_APP"), QStringLiteral("core"));
        p->setProcessEnvironment(env);
        // Only the error output is passed through. Standard output stays in the pipe, where the
        // parent reads the user name or the batch lines.
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=FolderCloudChild.Run")});
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(p->waitForStarted(30000));
        return p;
    }

    QString root;
    QString folder;
    Container container;
    Database db;
    static inline int s_counter = 0;
};

} // namespace

// The second process of the tests below; skipped in an ordinary run.
TEST(FolderCloudChild, Run)
{
    // An ordinary run has no role set and skips. startChild sets one and filters the run down to
    // this test.
    const QString role = QString::fromUtf8(qgetenv("VELMO_CLOUD_CHILD_ROLE"));
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as the second process of a folder test";
    const QString arg = QString::fromUtf8(qgetenv("VELMO_CLOUD_CHILD_ARG"));
    Container c = FolderCloud::makeContainer(ContainerID);
    Database cdb = c.privateCloudDatabase();
    if (role == QStringLiteral("write-and-bump")) {
        for (int i = 0; i < arg.toInt(); ++i)
            saveOne(cdb, item(QStringLiteral("child-%1").arg(i), QStringLiteral("from child")));
        // Fetched just before the edit, so the save builds on the current copy and raises no
        // conflict here. It is the parent's older copy that goes out of date.
        Record shared = await(cdb.record(rid(QStringLiteral("shared"))));
        shared.setValue(QStringLiteral("title"), QStringLiteral("child"));
        saveOne(cdb, shared);
        printf("user %s\n", qPrintable(await(c.userRecordID()).recordName));
    } else if (role == QStringLiteral("loop")) {
        const QString asset = writeFile(testsupport::homePath() + QStringLiteral("/asset"), QByteArray(20000, 'a'));
        // Has no end of its own: the parent kills this process. Each batch is one modifyRecords
        // call with 20 records, each holding a 20000 byte asset and a 30000 byte blob, which gives
        // the kill a good deal of writing to land in.
        for (int batch = 0;; ++batch) {
            QList<Record> records;
            for (int i = 0; i < 20; ++i) {
                Record r(QStringLiteral("PasteItemData"), rid(QStringLiteral("loop-%1-%2").arg(batch).arg(i)));
                r.setValue(QStringLiteral("data"), Asset{asset});
                r.setValue(QStringLiteral("blob"), QByteArray(30000, char('a' + i)));
                records.append(r);
            }
            const auto out = await(cdb.modifyRecords(records, {}));
            for (const auto& result : out.saveResults)
                ASSERT_TRUE(result.second.ok()) << qPrintable(result.second.error->debugDescription());
            // Printed only after the whole batch was saved, so the parent can count finished
            // batches from these lines.
            printf("batch %d\n", batch);
            // Standard output to a pipe is buffered in blocks; without the flush the parent would
            // not see the lines as they are printed.
            fflush(stdout);
        }
    }
}

TEST_F(FolderCloudTest, TwoProcessesSeeEachOthersChangesTokensAndConflicts)
{
    await(db.modifySubscriptions({Subscription{SubscriptionID, true}}, {}));
    const Record mine = saveOne(db, item(QStringLiteral("shared"), QStringLiteral("parent")));
    // Both tokens are taken after "shared" is saved and before the child starts, so what they show
    // later is the child's work alone.
    std::optional<ChangeToken> token;
    EXPECT_EQ(allChanges(db, token).size(), 1);
    const std::optional<ChangeToken> dbToken = await(db.databaseChanges(std::nullopt)).changeToken;

    // The spy must exist before the child starts, or a push sent early would be missed.
    QSignalSpy pushes(container.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    auto child = startChild(QStringLiteral("write-and-bump"), QStringLiteral("3"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return child->state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(child->exitCode(), 0);
    const QByteArray childOut = child->readAllStandardOutput();
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushes.count() > 0; }, 30000));
    EXPECT_EQ(pushes.first().first().toString(), SubscriptionID);

    // Both processes are the same account.
    EXPECT_TRUE(childOut.contains("user " + await(container.userRecordID()).recordName.toUtf8())) << childOut.constData();

    const DatabaseChangesPage dbPage = await(db.databaseChanges(dbToken));
    EXPECT_EQ(dbPage.modifications, QList<ZoneID>{Zone1});
    const QList<Record> changed = allChanges(db, token);
    QStringList names;
    for (const Record& r : changed)
        names.append(r.recordID().recordName);
    // Sorted so that the check does not depend on the order of the feed. "shared" is listed again,
    // although the token was already past its first save, because the child changed it.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("child-0"), QStringLiteral("child-1"), QStringLiteral("child-2"),
                                  QStringLiteral("shared")}));
    // The call above moved the token to the end of the feed, so nothing is left to report.
    EXPECT_TRUE(allChanges(db, token).isEmpty());

    // Our copy of "shared" is now out of date.
    Record stale = mine;
    // `mine` dates from before the child's save. Saving from it must fail, and the error must
    // carry the record as the child left it.
    stale.setValue(QStringLiteral("title"), QStringLiteral("parent again"));
    try {
        saveOne(db, stale);
        FAIL() << "no conflict";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::ServerRecordChanged);
        ASSERT_TRUE(serverRecord(e));
        EXPECT_EQ(serverRecord(e)->value(QStringLiteral("title")).toString(), QStringLiteral("child"));
    }
    // Our own saves push nothing to ourselves.
    const int before = pushes.count();
    saveOne(db, item(QStringLiteral("own"), QStringLiteral("x")));
    // Gives a push that is already queued the chance to arrive before the count is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(pushes.count(), before);
}

TEST_F(FolderCloudTest, SurvivesAWriterKilledMidWrite)
{
    auto child = startChild(QStringLiteral("loop"));
    QByteArray out;
    // Each read empties the pipe, so the output is gathered in `out` and counted as a whole.
    // Waiting for six batches puts at least 120 records in the folder before the kill, which may
    // then fall inside a later batch.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        out += child->readAllStandardOutput();
        return out.count("batch ") >= 6;
    }, 60000)) << out.constData();
    ::kill(pid_t(child->processId()), SIGKILL);
    ASSERT_TRUE(child->waitForFinished(30000));

    std::optional<ChangeToken> token;
    QList<Error> errors;
    const QList<Record> records = allChanges(db, token, &errors);
    EXPECT_TRUE(errors.isEmpty());
    // Six reported batches of 20 make 120, so 100 is a loose lower bound; the next line is the
    // strict check.
    EXPECT_GE(records.size(), 100);
    EXPECT_EQ(records.size() % 20, 0); // whole batches only
    for (const Record& r : records) {
        // Opens the file behind each asset, since a record could be complete in the database while
        // its file was missing or cut short.
        QFile asset(r.value(QStringLiteral("data")).toAsset().filePath);
        ASSERT_TRUE(asset.open(QIODevice::ReadOnly)) << asset.fileName().toStdString();
        EXPECT_EQ(asset.size(), 20000);
        EXPECT_EQ(r.value(QStringLiteral("blob")).toBytes().size(), 30000);
    }
    // The folder goes on working.
    saveOne(db, item(QStringLiteral("after"), QStringLiteral("ok")));
    // The token already covers what the killed writer left, so only the new record appears.
    EXPECT_EQ(allChanges(db, token).size(), 1);
}

TEST_F(FolderCloudTest, AccountIsMadeInTheFolderOnFirstUse)
{
    EXPECT_EQ(await(container.accountStatus()), AccountStatus::Available);
    const QString user = await(container.userRecordID()).recordName;
    // An underscore followed by exactly 32 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^_[0-9a-f]{32}$")).match(user).hasMatch()) << user.toStdString();
    // A second container on the same folder, made straight from a backend, must read the stored
    // account and not make a new one.
    Container again = Container(ContainerID, FolderCloud::makeBackend(folder));
    EXPECT_EQ(await(again.userRecordID()).recordName, user);

    // Another folder is another account.
    Container other = FolderCloud::makeContainer(ContainerID, root + QStringLiteral("-other"));
    EXPECT_NE(await(other.userRecordID()).recordName, user);

    // A folder that cannot be made: no account.
    const QString blocker = writeFile(testsupport::homePath() + QStringLiteral("/plain-file"), "x");
    Container none = FolderCloud::makeContainer(ContainerID, blocker);
    EXPECT_EQ(await(none.accountStatus()), AccountStatus::NoAccount);
    EXPECT_EQ(awaitError(none.privateCloudDatabase().allRecordZones()).code(), ErrorCode::NotAuthenticated);
    EXPECT_EQ(awaitError(none.userRecordID()).code(), ErrorCode::NotAuthenticated);

    // Root ignores permission bits, so the read-only folder would be writable and the check would
    // prove nothing.
    if (::geteuid() != 0) {
        const QString locked = testsupport::homePath() + QStringLiteral("/locked");
        QDir().mkpath(locked + QStringLiteral("/c"));
        // Read and execute without write: the folder can be entered and listed, but nothing can be
        // created in it. That counts as a passing condition, TemporarilyUnavailable, unlike the
        // missing account above.
        QFile::setPermissions(locked + QStringLiteral("/c"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        Container ro(ContainerID, FolderCloud::makeBackend(locked + QStringLiteral("/c")));
        EXPECT_EQ(await(ro.accountStatus()), AccountStatus::TemporarilyUnavailable);
        EXPECT_EQ(awaitError(ro.privateCloudDatabase().allRecordZones()).code(), ErrorCode::AccountTemporarilyUnavailable);
    }
}

TEST_F(FolderCloudTest, TheRootFollowsTheEnvironmentAndNamesStaySafe)
{
    qputenv(FolderCloud::RootEnvironmentVariable, QFile::encodeName(root));
    EXPECT_EQ(FolderCloud::defaultRoot(), root);
    qunsetenv(FolderCloud::RootEnvironmentVariable);
    EXPECT_EQ(FolderCloud::defaultRoot(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/VelmoCloud"));
    EXPECT_EQ(FolderCloud::folderFor(QStringLiteral("iCloud.a.b"), QStringLiteral("/r")), QStringLiteral("/r/iCloud.a.b"));
    // A plain name such as "iCloud.a.b" is used as it is. Names that would climb out of the root,
    // add a level to the path or leave it empty become 40 hex digits directly below the root.
    for (const QString& bad : {QStringLiteral("../x"), QStringLiteral(".."), QStringLiteral("a/b"), QString()}) {
        const QString f = FolderCloud::folderFor(bad, QStringLiteral("/r"));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^/r/[0-9a-f]{40}$")).match(f).hasMatch()) << f.toStdString();
    }
}

TEST_F(FolderCloudTest, DamageIsAnErrorNeverACrash)
{
    const QString asset = writeFile(testsupport::homePath() + QStringLiteral("/a.bin"), "bytes");
    Record withAsset(QStringLiteral("PasteItemData"), rid(QStringLiteral("asset")));
    withAsset.setValue(QStringLiteral("data"), Asset{asset});
    saveOne(db, withAsset);
    saveOne(db, item(QStringLiteral("good"), QStringLiteral("g")));
    saveOne(db, item(QStringLiteral("bad"), QStringLiteral("b")));
    const QString dbPath = folder + QStringLiteral("/cloud.sqlite");

    // A damaged row: the feed reports it per record, a direct fetch fails.
    execSql(dbPath, "UPDATE records SET fields = x'ffffffff00' WHERE record_name = 'bad'");
    // An asset name that leads out of the folder is not served.
    {
        // The fields are encoded properly and only the asset's name is wrong, so the record still
        // decodes and the test reaches the handling of the path, not that of broken bytes.
        QMap<QString, FieldValue> fields;
        fields.insert(QStringLiteral("data"), Asset{QStringLiteral("../../../../etc/passwd")});
        const QByteArray hex = encodeFields(fields).toHex();
        execSql(dbPath, ("UPDATE records SET fields = x'" + hex + "' WHERE record_name = 'asset'").constData());
    }
    std::optional<ChangeToken> token;
    QList<Error> errors;
    const QList<Record> records = allChanges(db, token, &errors);
    // Of the three records only "bad" is an error. "good" and "asset" both come through the feed,
    // and the fetch below shows that "asset" has merely lost its file path.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].code(), ErrorCode::BadDatabase);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(awaitError(db.record(rid(QStringLiteral("bad")))).code(), ErrorCode::BadDatabase);
    EXPECT_TRUE(await(db.record(rid(QStringLiteral("asset")))).value(QStringLiteral("data")).toAsset().filePath.isEmpty());

    // A damaged file.
    const QString damagedFolder = root + QStringLiteral("-damaged");
    QDir().mkpath(damagedFolder);
    // A real SQLite header ends this text with a zero byte. Here 0xa5 follows, so the file begins
    // like a database but is not one. Account status reports CouldNotDetermine, while reads and
    // writes both fail with BadDatabase.
    QByteArray junk = "SQLite format 3";
    junk.append(QByteArray(4096, '\xa5'));
    writeFile(damagedFolder + QStringLiteral("/cloud.sqlite"), junk);
    Container damaged(ContainerID, FolderCloud::makeBackend(damagedFolder));
    EXPECT_EQ(await(damaged.accountStatus()), AccountStatus::CouldNotDetermine);
    EXPECT_EQ(awaitError(damaged.privateCloudDatabase().allRecordZones()).code(), ErrorCode::BadDatabase);
    EXPECT_EQ(awaitError(damaged.privateCloudDatabase().modifyRecords({item(QStringLiteral("x"), QStringLiteral("y"))}, {})).code(),
              ErrorCode::BadDatabase);
}

TEST_F(FolderCloudTest, ABusyLockIsServiceUnavailableWithRetryAfter)
{
    FolderCloud::Options options;
    // A short wait keeps the test quick: the write gives up after about 50 ms instead of waiting
    // for the lock holder, which does not let go until the rollback below.
    options.busyTimeoutMs = 50;
    options.busyRetryAfterSeconds = 2;
    Database quick = Container(ContainerID, FolderCloud::makeBackend(folder, options)).privateCloudDatabase();

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(folder + QStringLiteral("/cloud.sqlite")).constData(), &holder), SQLITE_OK);
    // This separate connection keeps the whole database locked while the write is tried.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Error e = awaitError(quick.modifyRecords({item(QStringLiteral("x"), QStringLiteral("y"))}, {}));
    EXPECT_EQ(e.code(), ErrorCode::ServiceUnavailable);
    // The value is the one set in the options above, handed back through the error.
    EXPECT_EQ(retryAfterSeconds(e), 2.0);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The same Database object must work once the lock is gone, so the busy error leaves nothing
    // behind that blocks later writes.
    saveOne(quick, item(QStringLiteral("x"), QStringLiteral("y")));
}

TEST_F(FolderCloudTest, RecordTypesAndFieldNamesAreData)
{
    // The quotes would end a string literal if these texts were pasted into SQL, and the record
    // name would climb directories if used as a path. All of them must come back unchanged.
    Record odd(QStringLiteral("x'); DROP TABLE records; --"), rid(QStringLiteral("../../name'\"")));
    odd.setValue(QStringLiteral("key'); DELETE FROM zones; --"), QStringLiteral("v"));
    saveOne(db, odd);
    const Record back = await(db.record(rid(QStringLiteral("../../name'\""))));
    EXPECT_EQ(back.recordType(), odd.recordType());
    EXPECT_EQ(back.value(QStringLiteral("key'); DELETE FROM zones; --")).toString(), QStringLiteral("v"));
    // The field name spells out a delete on zones, so finding Zone1 still there shows that it was
    // stored and not run.
    EXPECT_EQ(await(db.recordZone(Zone1)).zoneID, Zone1);
}
