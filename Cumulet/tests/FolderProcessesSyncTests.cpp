// Two processes on one folder cloud, each a store with an engine and a
// coordinator: this one (device B) and a second run of this program (device
// A, driven through its standard input). Faults are planned for both through
// $VELMO_CLOUD_FAULTS.

#include "FolderSyncDevice.h"

#include "Platform/CloudDatabase/FaultPlan.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace foldersync;
using platform::cloud::FaultPlan;

namespace {

// Short debounces and retries keep the runs quick; the behaviour is the app's.
DeviceOptions quickOptions()
{
    DeviceOptions o;
    o.debounce = 200ms;
    o.retryPolicy = SyncRetryPolicy(std::chrono::milliseconds(200), 2.0, std::chrono::seconds(2), 0.2,
                                    std::chrono::seconds(1800));
    return o;
}

class FolderProcessesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        cloudFolder = home.filePath(QStringLiteral("cloud"));
        planPath = home.filePath(QStringLiteral("faults.json"));
        QDir().mkpath(home.filePath(QStringLiteral("A")));
        QDir().mkpath(home.filePath(QStringLiteral("B")));
        qputenv(FaultPlan::EnvironmentVariable, QFile::encodeName(planPath));

        b = std::make_unique<Device>(QStringLiteral("B"), home.filePath(QStringLiteral("B")), cloudFolder, quickOptions());
        b->start();
        startA();
    }
    void TearDown() override
    {
        if (a.state() == QProcess::Running) {
            a.write("quit\n");
            EXPECT_EQ(reply(), QStringLiteral("bye"));
            EXPECT_TRUE(a.state() == QProcess::NotRunning || a.waitForFinished(30000));
            EXPECT_EQ(a.exitCode(), 0);
        }
        if (HasFailure()) {
            QFile log(home.filePath(QStringLiteral("A.log")));
            if (log.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "---- A's log ----\n%s---- end of A's log ----\n", log.readAll().right(20000).constData());
        }
        if (b) {
            EXPECT_TRUE(b->stop()) << "B's sync work went on after it was stopped";
        }
        b.reset();
        qunsetenv(FaultPlan::EnvironmentVariable);
    }

    void startA()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMO_TEST_PEER_FOLDER"), home.filePath(QStringLiteral("A")));
        environment.insert(QStringLiteral("VELMO_TEST_PEER_CLOUD"), cloudFolder);
        if (!environment.contains(QStringLiteral("QT_LOGGING_RULES")))
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app.velmo.*.info=false"));
        a.setProcessEnvironment(environment);
        // A's log is shown when a test fails.
        a.setStandardErrorFile(home.filePath(QStringLiteral("A.log")));
        a.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=FolderPeer.DISABLED_Run"), QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(a.waitForStarted(30000));
        ASSERT_EQ(reply(), QStringLiteral("ready"));
    }

    // A's next answer; the rest of its output (the test framework's) is passed over.
    QString reply(int timeoutMs = 60000)
    {
        QString answer;
        const bool got = testsupport::waitUntil([&] {
            while (a.canReadLine()) {
                const QString line = QString::fromUtf8(a.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("@@ "))) {
                    answer = line.mid(3);
                    return true;
                }
            }
            return a.state() != QProcess::Running && !a.canReadLine();
        }, timeoutMs);
        EXPECT_TRUE(got) << "no answer from A";
        return answer;
    }
    QString tell(const QString& command)
    {
        a.write(command.toUtf8() + '\n');
        return reply();
    }
    QStringList itemsOfA()
    {
        const QString answer = tell(QStringLiteral("items"));
        EXPECT_TRUE(answer.startsWith(QStringLiteral("items"))) << qPrintable(answer);
        QStringList items = answer.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1);
        items.sort();
        return items;
    }
    // Waits until both stores hold exactly `expected` (recordID=title, sorted):
    // nothing lost, nothing doubled. A store may pass through other states on
    // the way (a fetch page applied just after a local deletion brings the
    // record back until the deletion's push and the next fetch remove it).
    void expectBoth(const QStringList& expected)
    {
        EXPECT_TRUE(testsupport::waitUntil([&] { return b->items() == expected; }, 60000))
            << "expected: " << qPrintable(expected.join(',')) << "\nB: " << qPrintable(b->items().join(','));
        QStringList seen;
        EXPECT_TRUE(testsupport::waitUntil([&] { return (seen = itemsOfA()) == expected; }, 60000))
            << "expected: " << qPrintable(expected.join(',')) << "\nA: " << qPrintable(seen.join(','));
    }

    void writePlan(const QByteArray& json)
    {
        QFile f(planPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    }
    int planUsesLeft()
    {
        QFile f(planPath);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const auto plan = FaultPlan::parse(f.readAll());
        return plan ? plan->usesLeft() : -1;
    }

    QTemporaryDir home;
    QString cloudFolder;
    QString planPath;
    std::unique_ptr<Device> b;
    QProcess a;
};

} // namespace

// Run only by FolderProcessesTest, in the second process.
TEST(FolderPeer, DISABLED_Run)
{
    const QString folder = qEnvironmentVariable("VELMO_TEST_PEER_FOLDER");
    const QString cloud = qEnvironmentVariable("VELMO_TEST_PEER_CLOUD");
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_FALSE(cloud.isEmpty());
    runPeer(folder, cloud, quickOptions());
}

TEST_F(FolderProcessesTest, ASaveAnEditAndADeletionInOneProcessReachTheOtherByThemselves)
{
    ASSERT_EQ(tell(QStringLiteral("save n1 n2")), QStringLiteral("saved"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return b->items() == QStringList{"n1=n1", "n2=n2"}; }, 60000))
        << qPrintable(b->items().join(','));

    ASSERT_EQ(tell(QStringLiteral("edit n1 renamed")), QStringLiteral("edited"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return b->items() == QStringList{"n1=renamed", "n2=n2"}; }, 60000))
        << qPrintable(b->items().join(','));

    ASSERT_EQ(tell(QStringLiteral("delete n2")), QStringLiteral("deleted"));
    expectBoth({"n1=renamed"});
}

namespace {

struct PlannedCase {
    const char* name;
    QByteArray plan;
    // A transient fault heals by itself; after any other, a round needs syncNow().
    bool healsByItself;
};

class FolderFaultsTest : public FolderProcessesTest, public ::testing::WithParamInterface<PlannedCase> {};

const PlannedCase kCases[] = {
    {"NetworkFailureOnModify", R"({"faults": [{"operation": "modifyRecords", "code": "networkFailure"}]})", true},
    {"QuotaExceeded", R"({"faults": [{"operation": "modifyRecords", "code": "quotaExceeded"}]})", false},
    // The atomic batch fails for one record; the record fails again when sent alone.
    {"OneRecordsOwnErrorInAnAtomicBatch",
     R"({"faults": [{"operation": "modifyRecords", "code": "invalidArguments", "recordName": "f2", "count": 2}]})", false},
    {"ExpiredZoneToken", R"({"faults": [{"operation": "zoneChanges", "code": "changeTokenExpired"}]})", true},
    {"ZoneNotFoundOnModify", R"({"faults": [{"operation": "modifyRecords", "code": "zoneNotFound"}]})", false},
};

} // namespace

TEST_P(FolderFaultsTest, EveryItemArrivesOnceAfterThePlannedFault)
{
    const PlannedCase& c = GetParam();
    ASSERT_EQ(tell(QStringLiteral("save f0")), QStringLiteral("saved"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return b->holds(QStringLiteral("f0")); }, 60000));

    writePlan(c.plan);
    ASSERT_EQ(tell(QStringLiteral("save f1 f2 f3")), QStringLiteral("saved"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return planUsesLeft() == 0; }, 60000)) << "the fault was met";
    if (!c.healsByItself) {
        EXPECT_FALSE(b->holds(QStringLiteral("f2"))) << "nothing of the failed record before syncNow";
        EXPECT_EQ(tell(QStringLiteral("sync")), QStringLiteral("synced"));
    }
    expectBoth({"f0=f0", "f1=f1", "f2=f2", "f3=f3"});

    // Sync goes on as before: an edit and a deletion.
    ASSERT_EQ(tell(QStringLiteral("edit f1 edited")), QStringLiteral("edited"));
    ASSERT_EQ(tell(QStringLiteral("delete f3")), QStringLiteral("deleted"));
    expectBoth({"f0=f0", "f1=edited", "f2=f2"});
}

INSTANTIATE_TEST_SUITE_P(Planned, FolderFaultsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
