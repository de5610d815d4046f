/*
 * Tests planned faults, a JSON list that the folder back end consults at each request and turns
 * into errors, counting every use down in the file. The parser tests work on bytes alone; the
 * folder tests write a plan, send requests and compare the errors, the log and the file left
 * behind, once with a second process sharing the plan. The last group runs the CloudFolderEvent
 * tool on a folder and checks the errors, deletion reasons and notifications that a client then
 * gets.
 */
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FaultPlan.h"
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::awaitError;
using clouddbtest::ContainerID;
using clouddbtest::Zone1;

namespace {

// The title repeats the name, and no change tag is set: saving the same name again needs
// SavePolicy::AllKeys.
Record item(const QString& name)
{
    Record r(QStringLiteral("PasteItem"), RecordID(name, Zone1));
    r.setValue(QStringLiteral("title"), name);
    return r;
}

// The file is closed, and so flushed, on return; the next request sees the whole plan. A failed
// assertion ends only this helper.
void writePlan(const QString& path, const QByteArray& json)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
}

// A plan that cannot be parsed is reported as a failure with its reason, and an empty plan is
// returned so the caller can go on.
FaultPlan readPlan(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString why;
    auto plan = FaultPlan::parse(f.readAll(), &why);
    EXPECT_TRUE(plan) << qPrintable(why);
    return plan.value_or(FaultPlan{});
}

// Counts log lines and not occurrences: a line with the text twice counts once. Tests clear the
// buffer first, so older lines do not add to the number.
int linesContaining(const QString& text)
{
    int n = 0;
    for (const auto& line : logging::recentLines())
        n += line.message.contains(text) ? 1 : 0;
    return n;
}

} // namespace

TEST(FaultPlanParse, ReadsEveryFieldWithItsDefaults)
{
    // The first fault gives only what is required, the second uses a number for its code, and the
    // third is tied to one record.
    const auto plan = FaultPlan::parse(R"({"faults": [
        {"operation": "modifyRecords", "code": "networkFailure"},
        {"operation": "zoneChanges", "code": 6, "retryAfter": 1.5, "count": 3, "afterItems": 2},
        {"operation": "modifyRecords", "code": "invalidArguments", "recordName": "item-1", "count": 0}
    ]})");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->faults.size(), 3);
    // The defaults are no retry-after, one use, -1 for no item limit and an empty record name.
    EXPECT_EQ(plan->faults[0], (PlannedFault{OperationKind::ModifyRecords, ErrorCode::NetworkFailure, std::nullopt, 1, -1, {}}));
    EXPECT_EQ(plan->faults[1], (PlannedFault{OperationKind::ZoneChanges, ErrorCode::ServiceUnavailable, 1.5, 3, 2, {}}));
    EXPECT_EQ(plan->faults[2],
              (PlannedFault{OperationKind::ModifyRecords, ErrorCode::InvalidArguments, std::nullopt, 0, -1, QStringLiteral("item-1")}));
    // 1 + 3 + 0: a count of 0 is accepted and simply leaves nothing to use.
    EXPECT_EQ(plan->usesLeft(), 4);

    // Written back and read again, the same plan.
    const auto again = FaultPlan::parse(plan->toJson());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->faults, plan->faults);

    const Error e = plan->faults[1].error();
    EXPECT_EQ(e.domain(), platform::cloud::ErrorDomain);
    EXPECT_EQ(e.code(), ErrorCode::ServiceUnavailable);
    EXPECT_EQ(retryAfterSeconds(e), 1.5);
    // A fault without retryAfter must give an error without one, and not one of zero seconds.
    EXPECT_FALSE(retryAfterSeconds(plan->faults[0].error()));

    // Names are mapped to a kind and back again, so a plan written by toJson() uses the same words
    // that parse() accepts.
    for (const QString& name : {QStringLiteral("accountStatus"), QStringLiteral("userRecordID"), QStringLiteral("modifyZones"),
                                QStringLiteral("fetchZones"), QStringLiteral("modifySubscriptions"),
                                QStringLiteral("fetchSubscriptions"), QStringLiteral("databaseChanges"),
                                QStringLiteral("zoneChanges"), QStringLiteral("modifyRecords"), QStringLiteral("fetchRecords")}) {
        const auto kind = FaultPlan::operationNamed(name);
        ASSERT_TRUE(kind) << qPrintable(name);
        EXPECT_EQ(FaultPlan::nameOf(*kind), name);
    }
    EXPECT_EQ(FaultPlan::codeNamed(QStringLiteral("internalError")), 1);
    EXPECT_EQ(FaultPlan::codeNamed(QStringLiteral("accountTemporarilyUnavailable")), 36);
}

TEST(FaultPlanParse, RefusesAnythingElseWithAReason)
{
    // `reason` is a part of the message that must appear. Where it is only "fault 0", the row
    // checks that the message points at the right entry, counted from 0.
    struct Row {
        QByteArray json;
        const char* reason;
    };
    // The long count does not fit in 64 bits, and 1e300 is a valid number but refused as a wait.
    // In the last row the padding is legal JSON white space, so nothing but its size is wrong with
    // it.
    const Row rows[] = {
        {"", "not JSON"},
        {"{\"faults\": [", "not JSON"},
        {"[]", "not a JSON object"},
        {"{}", "\"faults\" must be a list"},
        {R"({"faults": {}})", "\"faults\" must be a list"},
        {R"({"faults": [], "more": 1})", "unknown member \"more\""},
        {R"({"faults": [1]})", "fault 0: an entry is not an object"},
        {R"({"faults": [{"code": 4}]})", "fault 0"},
        {R"({"faults": [{"operation": "modifyRecords"}]})", "fault 0"},
        {R"({"faults": [{"operation": "deleteEverything", "code": 4}]})", "unknown operation"},
        {R"({"faults": [{"operation": 3, "code": 4}]})", "fault 0"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 0}]})", "is not one of the service's"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 37}]})", "is not one of the service's"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4.5}]})", "fault 0"},
        {R"({"faults": [{"operation": "modifyRecords", "code": "noSuchCode"}]})", "unknown error code"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "count": -1}]})", "count must be"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "count": 99999999999999999999}]})", "fault 0"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "retryAfter": -2}]})", "retryAfter must be"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "retryAfter": 1e300}]})", "retryAfter must be"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "retryAfter": "soon"}]})", "fault 0"},
        {R"({"faults": [{"operation": "zoneChanges", "code": 4, "afterItems": -2}]})", "afterItems must be"},
        {R"({"faults": [{"operation": "zoneChanges", "code": 4, "recordName": "x"}]})", "modifyRecords only"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "recordName": ""}]})", "recordName must be"},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4, "times": 2}]})", "unknown member \"times\""},
        {R"({"faults": [{"operation": "modifyRecords", "code": 4}, {"operation": "x", "code": 4}]})", "fault 1"},
        {"{\"faults\": [" + QByteArray(FaultPlan::MaxFileBytes, ' ') + "]}", "larger than"},
    };
    // Messages show only the first 80 bytes, because the last row is longer than the largest plan
    // allowed.
    for (const Row& row : rows) {
        QString why;
        EXPECT_FALSE(FaultPlan::parse(row.json, &why)) << row.json.left(80).constData();
        EXPECT_TRUE(why.contains(QString::fromUtf8(row.reason))) << qPrintable(why) << " for " << row.json.left(80).constData();
    }

    QByteArray many = R"({"faults": [)";
    // Runs up to and including MaxFaults, which makes one entry too many; each entry on its own
    // would be accepted.
    for (int i = 0; i <= FaultPlan::MaxFaults; ++i)
        many += QByteArray(i ? "," : "") + R"({"operation": "modifyRecords", "code": 4})";
    many += "]}";
    QString why;
    EXPECT_FALSE(FaultPlan::parse(many, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("more than"))) << qPrintable(why);
}

TEST(FaultPlanParse, TakesUsesInOrderAndRecordFaultsApart)
{
    auto plan = FaultPlan::parse(R"({"faults": [
        {"operation": "modifyRecords", "code": "invalidArguments", "recordName": "r1"},
        {"operation": "modifyRecords", "code": "networkFailure", "count": 2},
        {"operation": "modifyRecords", "code": "quotaExceeded"}
    ]})");
    ASSERT_TRUE(plan);
    QList<qint64> codes;
    // Takes until nothing is left for this operation. The record fault stands first in the list
    // but is passed over, and the count of 2 gives networkFailure twice before quotaExceeded.
    while (auto injection = plan->take(OperationKind::ModifyRecords))
        codes << injection->error.code();
    EXPECT_EQ(codes, (QList<qint64>{ErrorCode::NetworkFailure, ErrorCode::NetworkFailure, ErrorCode::QuotaExceeded}));
    EXPECT_FALSE(plan->take(OperationKind::ZoneChanges));
    // Asking for another record must not use up the fault planned for r1, which the next line
    // still gets.
    EXPECT_FALSE(plan->takeRecordFault(QStringLiteral("r2")));
    EXPECT_EQ(plan->takeRecordFault(QStringLiteral("r1"))->code(), ErrorCode::InvalidArguments);
    EXPECT_FALSE(plan->takeRecordFault(QStringLiteral("r1")));
    // The plan began with 1 + 2 + 1 = 4 uses: three went to the loop and one to r1.
    EXPECT_EQ(plan->usesLeft(), 0);
}

namespace {

// Gives each test its own cloud folder and plan path. No plan file exists at first, so the zone
// made in SetUp() cannot meet a planned fault.
class FolderFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // linesContaining() reads from this buffer, so it has to be in place before the back end
        // logs anything.
        logging::installRecentLogBuffer();
        logging::clearRecentLines();
        // The counter is raised here and only read again for the plan path, so the folder and plan
        // of one test carry the same number.
        root = testsupport::homePath() + QStringLiteral("/faults-") + QString::number(++s_counter);
        folder = FolderCloud::folderFor(ContainerID, root);
        planPath = testsupport::homePath() + QStringLiteral("/plan-") + QString::number(s_counter) + QStringLiteral(".json");
        FolderCloud::Options options;
        options.faultPlanPath = planPath;
        options.watchForChanges = false;
        db = Container(ContainerID, FolderCloud::makeBackend(folder, options)).privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }

    QString root, folder, planPath;
    Database db;
    // Static because GoogleTest makes a new fixture object for each test; an ordinary member would
    // start again and the tests would share a folder.
    static inline int s_counter = 0;
};

} // namespace

TEST_F(FolderFaultsTest, RequestsFailAsPlannedAndEachUseIsCountedDownInTheFile)
{
    writePlan(planPath, R"({"faults": [{"operation": "modifyRecords", "code": "serviceUnavailable", "retryAfter": 3, "count": 2}]})");
    for (int i = 0; i < 2; ++i) {
        const Error e = awaitError(db.modifyRecords({item(QStringLiteral("a"))}, {}));
        EXPECT_EQ(e.code(), ErrorCode::ServiceUnavailable);
        EXPECT_EQ(retryAfterSeconds(e), 3.0);
        // With a count of 2 the file says 1 after the first failure and 0 after the second. A
        // used-up fault stays in the list, so first() still finds it.
        EXPECT_EQ(readPlan(planPath).faults.first().count, 1 - i);
    }
    const auto out = await(db.modifyRecords({item(QStringLiteral("a"))}, {}));
    EXPECT_TRUE(out.saveResults.first().second.ok()) << "used up";

    // The plan is read at each request: a new one applies at once.
    writePlan(planPath, R"({"faults": [{"operation": "fetchRecords", "code": "networkFailure"}]})");
    // The fault has the default count of 1: this request takes it, and the same request on the
    // next line goes through.
    EXPECT_EQ(awaitError(db.record(RecordID(QStringLiteral("a"), Zone1))).code(), ErrorCode::NetworkFailure);
    EXPECT_EQ(await(db.record(RecordID(QStringLiteral("a"), Zone1))).recordType(), QStringLiteral("PasteItem"));
    // No plan file: nothing planned.
    QFile::remove(planPath);
    EXPECT_NO_THROW(await(db.record(RecordID(QStringLiteral("a"), Zone1))));
}

TEST_F(FolderFaultsTest, AChangeFeedDeliversItemsFirstAndARecordFailsOnItsOwn)
{
    QList<Record> records;
    for (int i = 0; i < 5; ++i)
        records << item(QStringLiteral("r%1").arg(i));
    await(db.modifyRecords(records, {}));

    // Five records are waiting and the fault comes after three, so the feed must hand over exactly
    // three before it fails.
    writePlan(planPath, R"({"faults": [{"operation": "zoneChanges", "code": "changeTokenExpired", "afterItems": 3}]})");
    auto operation = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{Zone1});
    // The atomics and the mutex allow the callbacks to run on another thread while the test polls
    // `done`.
    std::atomic<int> delivered{0};
    std::optional<Error> zoneError;
    std::atomic<bool> done{false};
    std::mutex mutex;
    operation->recordWasChangedBlock = [&](const RecordID&, const Result<Record>&) { ++delivered; };
    operation->recordZoneFetchResultBlock = [&](const ZoneID&, const Result<FetchRecordZoneChangesOperation::ZoneResult>& r) {
        std::lock_guard lock(mutex);
        zoneError = r.error;
    };
    // Comes after the zone's own result, so once `done` is set zoneError has its final value.
    operation->fetchRecordZoneChangesResultBlock = [&](const std::optional<Error>&) { done = true; };
    db.add(operation);
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(delivered.load(), 3);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(zoneError);
        // The failure is reported for the zone, so the three records already delivered still count
        // and the client knows that this zone's token is the one to drop.
        EXPECT_EQ(zoneError->code(), ErrorCode::ChangeTokenExpired);
    }

    // One record's own error in an atomic batch: the batch fails, the others as casualties.
    writePlan(planPath, R"({"faults": [{"operation": "modifyRecords", "code": "invalidArguments", "recordName": "r2"}]})");
    const auto atomic = await(db.modifyRecords({item(QStringLiteral("r1")), item(QStringLiteral("r2"))}, {},
                                               SavePolicy::AllKeys, true));
    ASSERT_EQ(atomic.saveResults.size(), 2);
    // Results come in the order of the request: r1 fails only because of the batch, while r2
    // carries the planned error. A caller can tell from this which record to deal with.
    EXPECT_EQ(atomic.saveResults[0].second.error->code(), ErrorCode::BatchRequestFailed);
    EXPECT_EQ(atomic.saveResults[1].second.error->code(), ErrorCode::InvalidArguments);
    EXPECT_EQ(readPlan(planPath).usesLeft(), 0);
    // The single use is spent, so the same batch passes unchanged.
    const auto again = await(db.modifyRecords({item(QStringLiteral("r1")), item(QStringLiteral("r2"))}, {},
                                              SavePolicy::AllKeys, true));
    EXPECT_TRUE(again.saveResults[0].second.ok() && again.saveResults[1].second.ok());
}

TEST_F(FolderFaultsTest, ABadPlanIsRefusedWithAMessageAndPlansNothing)
{
    // One plan that is not JSON, one that is valid JSON with a code outside the accepted range,
    // and one that is ten bytes too large.
    const QByteArray bad[] = {"not json at all", R"({"faults": [{"operation": "modifyRecords", "code": 99}]})",
                              QByteArray(FaultPlan::MaxFileBytes + 10, '{')};
    for (const QByteArray& plan : bad) {
        // Cleared for each plan, so the single line expected below is about this plan and not the
        // one before.
        logging::clearRecentLines();
        writePlan(planPath, plan);
        // Three requests meet the same refused plan. All must succeed, and the message must come
        // once instead of at each request. AllKeys is needed since "x" is saved repeatedly.
        for (int i = 0; i < 3; ++i) {
            const auto out = await(db.modifyRecords({item(QStringLiteral("x"))}, {}, SavePolicy::AllKeys));
            EXPECT_TRUE(out.saveResults.first().second.ok());
        }
        EXPECT_EQ(linesContaining(QStringLiteral("refused")), 1) << "said once per plan";
        QFile f(planPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), plan) << "a refused plan is left as it is";
    }

    // A plan that is not a regular file is refused unread (a pipe would block).
    QFile::remove(planPath);
    // Opening a pipe for reading waits until someone writes to it, and here nobody does: a back
    // end that opened it blindly would hang this test.
    ASSERT_EQ(mkfifo(QFile::encodeName(planPath).constData(), 0600), 0);
    logging::clearRecentLines();
    EXPECT_TRUE(await(db.modifyRecords({item(QStringLiteral("x"))}, {}, SavePolicy::AllKeys)).saveResults.first().second.ok());
    EXPECT_EQ(linesContaining(QStringLiteral("not a regular file")), 1);
}

TEST_F(FolderFaultsTest, APlanIsSetOnlyUnderTheFolderLockThatTakersHold)
{
    FolderCloud::setFaultPlan(folder, planPath, QByteArray(R"({"faults": [{"operation": "fetchRecords", "code": "networkFailure"}]})"));
    EXPECT_EQ(readPlan(planPath).usesLeft(), 1);

    // A process counting a use down holds the folder's write lock: the plan
    // is not cleared under it.
    sqlite3* holder = nullptr;
    // A connection of the test's own plays the other process, since SQLite locks hold between
    // connections.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(folder + QStringLiteral("/cloud.sqlite")).constData(), &holder), SQLITE_OK);
    // IMMEDIATE takes the write lock right away. A plain BEGIN would take it only at the first
    // write, and nothing is written here.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The call must fail and leave the file alone. If it removed the plan now, a process in the
    // middle of counting a use down could write the old plan back.
    EXPECT_THROW(FolderCloud::setFaultPlan(folder, planPath, std::nullopt), Error);
    EXPECT_TRUE(QFile::exists(planPath));
    // Ends the transaction and gives up the lock; the same call below then succeeds and removes
    // the plan.
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    FolderCloud::setFaultPlan(folder, planPath, std::nullopt);
    EXPECT_FALSE(QFile::exists(planPath));
    EXPECT_NO_THROW(await(db.modifyRecords({item(QStringLiteral("a"))}, {})));

    // A folder without a database yet: no process holds its lock.
    const QString fresh = FolderCloud::folderFor(ContainerID, root + QStringLiteral("-fresh"));
    FolderCloud::setFaultPlan(fresh, planPath, QByteArray(R"({"faults": []})"));
    EXPECT_EQ(readPlan(planPath).usesLeft(), 0);
}

// Run only by the test below, as its second process.
TEST(FolderFaultsChild, DISABLED_Run)
{
    // Set by the parent process. Without it the test stops here, before it could touch any folder.
    const QString folder = qEnvironmentVariable("VELMO_FAULTS_CHILD_FOLDER");
    ASSERT_FALSE(folder.isEmpty());
    // The plan comes from $VELMO_CLOUD_FAULTS.
    const Database cdb = Container(ContainerID, FolderCloud::makeBackend(folder, {.watchForChanges = false})).privateCloudDatabase();
    int failures = 0;
    // Each request saves a record of its own name, so the two processes never conflict over a
    // record and a planned fault is the only error to expect.
    for (int i = 0; i < 40; ++i) {
        try {
            await(cdb.modifyRecords({item(QStringLiteral("child-%1").arg(i))}, {}));
        } catch (const Error& e) {
            ASSERT_EQ(e.code(), ErrorCode::NetworkFailure);
            ++failures;
        }
    }
    // The parent looks for exactly this wording in the output and adds the number to its own
    // count.
    printf("failures %d\n", failures);
    fflush(stdout);
}

TEST_F(FolderFaultsTest, TwoProcessesShareThePlanAndUseEachFaultOnce)
{
    // 30 uses meet 80 requests, 40 from each process, so the plan is used up however the two
    // interleave. If both could read the same count, say 30, and both write 29, two failures would
    // cost one use and the sum would pass 30.
    writePlan(planPath, R"({"faults": [{"operation": "modifyRecords", "code": "networkFailure", "count": 30}]})");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMO_FAULTS_CHILD_FOLDER"), folder);
    // The parent's back end has the plan path from its options; the child's takes it from the
    // environment, so both ways lead to one file.
    env.insert(QString::fromLatin1(FaultPlan::EnvironmentVariable), planPath);
    child.setProcessEnvironment(env);
    // Standard output stays readable for the count, while the child's errors show up directly in
    // this test's output.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child is this same program, told to run just the one test. Its DISABLED_ prefix keeps it
    // out of normal runs, so the second flag is needed to let it run.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=FolderFaultsChild.DISABLED_Run"), QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));

    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        try {
            await(db.modifyRecords({item(QStringLiteral("parent-%1").arg(i))}, {}));
        } catch (const Error& e) {
            ASSERT_EQ(e.code(), ErrorCode::NetworkFailure);
            ++failures;
        }
    }
    // The child may have ended while the event loop turned above.
    ASSERT_TRUE(child.state() == QProcess::NotRunning || child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // A failed assertion in the child gives a non-zero exit code, so its problems fail this test
    // as well.
    ASSERT_EQ(child.exitCode(), 0) << qPrintable(output);
    const QRegularExpression line(QStringLiteral("failures (\\d+)"));
    const auto match = line.match(output);
    ASSERT_TRUE(match.hasMatch()) << qPrintable(output);
    EXPECT_EQ(failures + match.captured(1).toInt(), 30) << "each planned use taken once, by one process";
    EXPECT_EQ(readPlan(planPath).usesLeft(), 0);
}

// ---- the server's events (CloudFolderEvent) ----

namespace {

// Starts each test with a zone, a subscription and one record "a". Unlike FolderFaultsTest it does
// not turn off watching for changes, since these tests wait for the client to notice what the tool
// did.
class FolderEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testsupport::homePath() + QStringLiteral("/events-") + QString::number(++s_counter);
        folder = FolderCloud::folderFor(ContainerID, root);
        container = FolderCloud::makeContainer(ContainerID, root);
        db = container.privateCloudDatabase();
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
        await(db.modifySubscriptions({Subscription{QStringLiteral("PrivateSubscriptionID-Velmo"), true}}, {}));
        await(db.modifyRecords({item(QStringLiteral("a"))}, {}));
    }

    // Runs the tool from the directory of the test program and returns its exit code, or -1 after
    // a crash, which cannot be mistaken for the codes 0, 1 and 2 that the tests expect.
    int runTool(const QStringList& arguments, QString* errors = nullptr)
    {
        QProcess tool;
        tool.start(QCoreApplication::applicationDirPath() + QStringLiteral("/CloudFolderEvent"), arguments);
        EXPECT_TRUE(tool.waitForFinished(30000));
        if (errors)
            *errors = QString::fromUtf8(tool.readAllStandardError());
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }

    QString root, folder;
    Container container;
    Database db;
    static inline int s_counter = 0;
};

} // namespace

TEST_F(FolderEventsTest, ZoneEventsReachTheFolderWithTheirReasonAndAPush)
{
    struct Row {
        QString event;
        qint64 code;
        bool resetFlag;
        ZoneDeletionReason reason;
    };
    // A deleted zone and a reset of encrypted data give the same error code. Only the flag in the
    // error and the deletion reason tell them apart, so each row checks both.
    const Row rows[] = {
        {QStringLiteral("zone-deleted"), ErrorCode::ZoneNotFound, false, ZoneDeletionReason::Deleted},
        {QStringLiteral("zone-purged"), ErrorCode::UserDeletedZone, false, ZoneDeletionReason::Purged},
        {QStringLiteral("encrypted-data-reset"), ErrorCode::ZoneNotFound, true, ZoneDeletionReason::EncryptedDataReset},
    };
    for (const Row& row : rows) {
        // The event of the previous row took the zone away, so each round makes the zone and its
        // record again.
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
        await(db.modifyRecords({item(QStringLiteral("a"))}, {}, SavePolicy::AllKeys));
        // Taken after the zone is back, so the page read from it later holds this row's deletion
        // alone.
        const ChangeToken before = await(db.databaseChanges(std::nullopt)).changeToken;
        // In place before the tool runs, so the push it causes is recorded.
        QSignalSpy pushes(container.pushReceiver(), &PushReceiver::remoteNotificationReceived);

        QStringList arguments{folder, row.event};
        // Only the two zone events name a zone; the reset takes just the folder and the event.
        if (row.event.startsWith(QStringLiteral("zone-")))
            arguments << Zone1.zoneName;
        ASSERT_EQ(runTool(arguments), 0) << qPrintable(row.event);

        EXPECT_TRUE(pushes.wait(10000)) << qPrintable(row.event);
        const Error e = awaitError(db.recordZoneChanges(Zone1, std::nullopt));
        EXPECT_EQ(e.code(), row.code) << qPrintable(row.event);
        EXPECT_EQ(e.userInfoValue(UserDidResetEncryptedDataKey).toBool(), row.resetFlag) << qPrintable(row.event);
        const DatabaseChangesPage page = await(db.databaseChanges(before));
        ASSERT_EQ(page.deletions.size(), 1) << qPrintable(row.event);
        EXPECT_EQ(page.deletions.first().reason, row.reason) << qPrintable(row.event);
    }
}

TEST_F(FolderEventsTest, ExpiredTokensAndASwitchedAccount)
{
    // Valid when taken, so the later refusal can only be due to the event.
    const ChangeToken token = await(db.recordZoneChanges(Zone1, std::nullopt)).changeToken;
    ASSERT_EQ(runTool({folder, QStringLiteral("change-tokens-expired")}), 0);
    EXPECT_EQ(awaitError(db.recordZoneChanges(Zone1, token)).code(), ErrorCode::ChangeTokenExpired);
    // Starting over without a token works and still finds the record from SetUp(): the event ends
    // tokens and deletes nothing.
    EXPECT_EQ(await(db.recordZoneChanges(Zone1, std::nullopt)).modificationResults.size(), 1) << "the data stays";

    const QString user = await(container.userRecordID()).recordName;
    std::atomic<int> changes{0};
    auto observation = NotificationCenter::defaultCenter().addObserver(AccountChangedNotification, nullptr,
                                                                       [&](const Notification&) { ++changes; });
    ASSERT_EQ(runTool({folder, QStringLiteral("account-switched")}), 0);
    // Waits for the client to announce the switch before asking for the user, so that the answers
    // below are those of the new account.
    ASSERT_TRUE(testsupport::waitUntil([&] { return changes.load() > 0; }, 10000));
    EXPECT_NE(await(container.userRecordID()).recordName, user);
    EXPECT_EQ(awaitError(db.recordZoneChanges(Zone1, std::nullopt)).code(), ErrorCode::ZoneNotFound) << "an empty database";
}

TEST_F(FolderEventsTest, TheToolRefusesWhatItCannotDo)
{
    QString errors;
    // Exit code 2 means that the arguments are wrong: none at all, a missing zone, one too many or
    // an unknown event.
    EXPECT_EQ(runTool({}), 2);
    EXPECT_EQ(runTool({folder, QStringLiteral("zone-deleted")}), 2) << "a zone is needed";
    EXPECT_EQ(runTool({folder, QStringLiteral("account-switched"), QStringLiteral("extra")}), 2);
    EXPECT_EQ(runTool({folder, QStringLiteral("melt-down")}), 2);
    // The arguments are well formed here but the folder holds no database, which gives exit code 1
    // and a message. Looking for the database must not create the folder.
    EXPECT_EQ(runTool({root + QStringLiteral("/nothing-here"), QStringLiteral("account-switched")}, &errors), 1);
    EXPECT_TRUE(errors.contains(QStringLiteral("no cloud database"))) << qPrintable(errors);
    EXPECT_FALSE(QDir(root + QStringLiteral("/nothing-here")).exists()) << "nothing made";
}
