// The real helper program with a stand-in "Velmo" beside it, in the test's
// temporary XDG home.

#include "DiagnosticsKit/CrashLoopGuard.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "VelmoHelper/HelperIdentity.h"
#include "VelmoHelper/HelperLaunchPolicy.h"
#include "VelmoHelper/MainAppWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include <gtest/gtest.h>

using Keys = CrashLoopGuard::Keys;

namespace {

struct HelperProcessTest : ::testing::Test {
    QString base = testsupport::homePath() + QStringLiteral("/") + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    QString dir = base + QStringLiteral("/install");
    QString fakeDir = base + QStringLiteral("/fake");
    QProcess helper;
    QByteArray helperLog;
    QByteArray earlierLogs; // of the helpers started before this one

    void SetUp() override
    {
        // Output is appended as it arrives, so waitForLog searches the whole run so far and not
        // just the latest chunk.
        QObject::connect(&helper, &QProcess::readyRead, &helper, [this] { helperLog += helper.readAll(); });
        QDir().mkpath(dir);
        QDir().mkpath(fakeDir);
        // QFile::copy refuses to overwrite, so a directory left behind under the same test name
        // fails the set-up here.
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELMO_HELPER_PATH), dir + QStringLiteral("/VelmoHelper")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELMO_FAKE_APP_PATH), dir + QStringLiteral("/Velmo")));
        // An install of a while ago, not one being replaced right now.
        struct utimbuf old {time(nullptr) - 3600, time(nullptr) - 3600};
        ASSERT_EQ(::utime(QFile::encodeName(dir + QStringLiteral("/Velmo")).constData(), &old), 0);
        setMode("run");
        auto suite = openSuite();
        suite->setBool(HelperKeys::keepBackgroundRunning, true);
        // With this flag set and no Velmo running, a starting helper launches the app. The crash
        // test relies on that for its first pid.
        suite->setBool(HelperKeys::launchedByHelper, true);
        suite->synchronize();
    }
    void TearDown() override
    {
        if (helper.state() != QProcess::NotRunning) {
            helper.kill();
            helper.waitForFinished(5000);
        }
        // The list also holds processes that ended during the test, so the result of kill is
        // ignored.
        for (qint64 pid : pids())
            ::kill(pid_t(pid), SIGKILL);
    }

    // The name is fixed, so the tests of this program share one suite. SetUp resets just two of
    // its keys; a test that depends on others must clear them itself. Values reach the helper's
    // process through synchronize.
    std::shared_ptr<platform::UserDefaults> openSuite() const
    {
        return platform::UserDefaults::suite(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo"));
    }
    void setMode(const QByteArray& mode)
    {
        QFile f(fakeDir + QStringLiteral("/mode"));
        // ASSERT needs a function returning void and leaves just this function, not the test that
        // called it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(mode);
    }
    // Gives one pid per line in file order, and an empty list while the file does not exist. Ended
    // processes stay in it, so its size counts starts, not live processes.
    QList<qint64> pids() const
    {
        QList<qint64> out;
        QFile f(fakeDir + QStringLiteral("/pids"));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.isEmpty())
                    out << line.toLongLong();
        return out;
    }
    void startHelper()
    {
        // The old output moves aside so that waitForLog counts lines of the new run alone; a
        // message from the earlier run would otherwise satisfy it at once.
        earlierLogs += helperLog + "---- helper started again ----\n";
        helperLog.clear();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMO_FAKE_DIR"), fakeDir);
        // Makes Qt log to stderr even though no terminal is attached. The merged channels below
        // then bring those lines into helperLog.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        // Its debug lines too, so that a failure shows what it decided.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app.velmo.Velmo.helper.*.debug=true"));
        env.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
        helper.setProcessEnvironment(env);
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(dir + QStringLiteral("/VelmoHelper"), {});
        ASSERT_TRUE(helper.waitForStarted(5000));
    }
    // Succeeds once the text has occurred at least `times` times since the last startHelper.
    // Passing 2 waits for the second launch when the line of the first is already in the log.
    bool waitForLog(const QByteArray& text, int timeoutMs, qsizetype times = 1)
    {
        return testsupport::waitUntil([&] { return helperLog.count(text) >= times; }, timeoutMs);
    }
    bool waitForPids(int count, int timeoutMs)
    {
        return testsupport::waitUntil([&] { return pids().size() >= count; }, timeoutMs);
    }
    // Signal 0 delivers nothing and just tests whether the process can be signalled.
    static bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }
    // Expects the helper to handle SIGTERM itself: a process that dies of the signal is reported
    // by QProcess as CrashExit, not as NormalExit with code 0.
    void stopHelperBySigterm()
    {
        ::kill(pid_t(helper.processId()), SIGTERM);
        ASSERT_TRUE(helper.waitForFinished(10000)) << helperLog.constData();
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(helper.exitCode(), 0);
    }
};

} // namespace

// The size of the pid list carries the proof. It goes from 1 to 2 by the crash, stays 2 after the
// quit, becomes 3 when the user opens Velmo, stays 3 through log-out, and ends at 8 after five
// launches in crash mode.
TEST_F(HelperProcessTest, RelaunchesAfterACrashNotAfterAQuitAndStopsAtACrashLoop)
{
    startHelper();
    ASSERT_TRUE(waitForPids(1, 15000)) << helperLog.constData();
    const qint64 first = pids()[0];

    // A crash brings a new pid.
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(waitForPids(2, 20000)) << helperLog.constData();
    const qint64 second = pids()[1];
    EXPECT_NE(second, first);
    // The relaunch is complete (the helper has marked it) before the quit.
    ASSERT_TRUE(waitForLog("Main app launched successfully", 10000, 2)) << helperLog.constData();

    // A normal quit brings none.
    ASSERT_TRUE(testsupport::waitUntil([&] { return alive(second); }, 5000));
    ::kill(pid_t(second), SIGUSR1);
    ASSERT_TRUE(waitForLog("Main app exited normally (user quit), not relaunching.", 15000)) << helperLog.constData();
    // Checked after the log line, since before the helper has decided, a count of 2 would prove
    // nothing.
    EXPECT_EQ(pids().size(), 2);

    // The user opens Velmo again; then log-out ends both: nothing is relaunched.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMO_FAKE_DIR"), fakeDir);
    QProcess opened;
    opened.setProcessEnvironment(env);
    opened.setProgram(dir + QStringLiteral("/Velmo"));
    ASSERT_TRUE(opened.startDetached());
    ASSERT_TRUE(waitForPids(3, 10000));
    auto suite = openSuite();
    // With the flag set, Velmo's death would count as a crash, so the missing relaunch is owed to
    // the SIGTERM the helper gets first. With the flag clear it would pass as a user quit and
    // prove nothing.
    suite->setBool(HelperKeys::launchedByHelper, true);
    suite->synchronize();
    ::kill(pid_t(helper.processId()), SIGTERM);
    ::kill(pid_t(pids()[2]), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished(10000)) << helperLog.constData();
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_EQ(pids().size(), 3);

    // Five quick crashes: the trip record is written and nothing more is launched.
    setMode("crash");
    suite = openSuite();
    // The crash in the first part may have left exit dates. Without them the count starts at zero,
    // and the trip takes exactly five new launches.
    suite->remove(Keys::quickExitDates);
    suite->remove(Keys::sustainedExitDates);
    suite->setBool(HelperKeys::launchedByHelper, true);
    suite->synchronize();
    startHelper();
    // The time limit must cover the back-off: waits of 2, 4, 8 and 16 s already make 30 s, to
    // which the starts and exits are added.
    ASSERT_TRUE(waitForLog("stop relaunching.", 90000))
        << earlierLogs.constData() << helperLog.constData() << "Velmo pids: " << pids().size();
    EXPECT_EQ(pids().size(), 8);
    // The helper wrote the trip record; this process's copy of the suite
    // sees it once it reads the file again.
    suite = openSuite();
    suite->synchronize();
    EXPECT_TRUE(suite->boolValue(Keys::tripped));
    EXPECT_EQ(suite->string(Keys::trippedReason), QStringLiteral("quick_exits"));
    EXPECT_EQ(suite->array(Keys::trippedExitDates)->size(), 5);
    EXPECT_TRUE(suite->data(Keys::trippedResources).has_value());
    EXPECT_EQ(suite->string(HelperKeys::runningBuild), QStringLiteral("1"));

    // The app's reader sees the same trip.
    CrashLoopGuard reader(*suite, [] { return QDateTime::currentDateTimeUtc(); });
    const auto report = reader.tripReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->exitCount, 5);
    EXPECT_TRUE(report->resourceSnapshot.has_value());
    // A tripped helper keeps running and still ends in the normal way, without a ninth start.
    stopHelperBySigterm();
    EXPECT_EQ(pids().size(), 8);
}

// SetUp leaves launchedByHelper on, so the empty pid list in the first half shows that the
// keep-running switch is obeyed before a launch is considered.
TEST_F(HelperProcessTest, SecondHelperAndKeepRunningOffExitAtOnce)
{
    auto suite = openSuite();
    suite->setBool(HelperKeys::keepBackgroundRunning, false);
    suite->synchronize();
    startHelper();
    ASSERT_TRUE(helper.waitForFinished(10000));
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_TRUE(helperLog.contains("Keep background running is disabled, exiting.")) << helperLog.constData();
    EXPECT_TRUE(pids().isEmpty());

    // One helper per identifier.
    suite->setBool(HelperKeys::keepBackgroundRunning, true);
    // With the flag off and no Velmo running, the helper neither launches nor exits. It just
    // stays, which is what the second helper has to meet.
    suite->setBool(HelperKeys::launchedByHelper, false);
    suite->synchronize();
    startHelper();
    // This line shows that the first helper is past its start; a second one started sooner might
    // win the race.
    ASSERT_TRUE(waitForLog("Main app is running: 0", 10000)) << helperLog.constData();
    QProcess second;
    second.start(dir + QStringLiteral("/VelmoHelper"), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(helper.state(), QProcess::Running);
    EXPECT_TRUE(pids().isEmpty());
    stopHelperBySigterm();
}

// Calls the real launch function in this process, without a helper, and checks how its errors are
// classified.
TEST_F(HelperProcessTest, LaunchErrorsMapToUpdateStates)
{
    MainAppWatcher watcher(HelperIdentity::mainAppInstanceLockPath(), HelperIdentity::mainAppBundleIdentifier());
    HelperEnvironment env = systemHelperEnvironment(&watcher, [] {});
    // Turns the asynchronous launch into a plain call by waiting for the completion, then returns
    // the error it delivered, or nothing on success.
    const auto launch = [&](const QString& path) {
        std::optional<platform::Error> error;
        bool done = false;
        env.openApplication(path, [&](std::optional<RunningApplication>, std::optional<platform::Error> e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return done; }, 10000));
        return error;
    };

    // A program being written (replaced by an update) cannot start: ETXTBSY.
    const QString app = dir + QStringLiteral("/Velmo");
    QFile writer(app);
    // ReadWrite does not truncate, so the program stays intact and the open write handle alone
    // prevents its start. The handle must stay open until the launch has reported.
    ASSERT_TRUE(writer.open(QIODevice::ReadWrite));
    auto error = launch(app);
    ASSERT_TRUE(error);
    HelperLaunchPolicy::LaunchErrorDetails details(*error);
    EXPECT_TRUE(details.isUpdateInProgress) << error->debugDescription().toStdString();
    EXPECT_TRUE(details.isBeingUpdatedOSStatus);
    writer.close();

    // A missing program: update in progress only.
    error = launch(dir + QStringLiteral("/Gone"));
    ASSERT_TRUE(error);
    details = HelperLaunchPolicy::LaunchErrorDetails(*error);
    EXPECT_TRUE(details.isUpdateInProgress);
    EXPECT_FALSE(details.isBeingUpdatedOSStatus);
    EXPECT_TRUE(pids().isEmpty());
}

TEST_F(HelperProcessTest, WatcherTakesOnlyALiveVelmoFromTheLock)
{
    const QString lock = base + QStringLiteral("/instance.lock");
    MainAppWatcher watcher(lock, QStringLiteral("app.velmo.Velmo"));
    // Writes the pid, a name and a host, one per line. The name is Velmo for whichever pid is
    // given, so the watcher has to check the process itself.
    const auto writeLock = [&](qint64 pid) {
        QFile f(lock);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(pid) + "\nVelmo\nhost\n");
    };
    EXPECT_TRUE(watcher.runningApplications().isEmpty()); // no lock

    writeLock(QCoreApplication::applicationPid()); // a live process, but not Velmo
    EXPECT_TRUE(watcher.runningApplications().isEmpty());
    // Above the highest pid Linux can hand out (4194304), so no process can have it.
    writeLock(999999999); // gone
    EXPECT_TRUE(watcher.runningApplications().isEmpty());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMO_FAKE_DIR"), fakeDir);
    QProcess velmo;
    velmo.setProcessEnvironment(env);
    velmo.start(dir + QStringLiteral("/Velmo"), {});
    ASSERT_TRUE(velmo.waitForStarted(5000));
    ASSERT_TRUE(waitForPids(1, 10000));
    writeLock(velmo.processId());
    const auto apps = watcher.runningApplications();
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].pid, velmo.processId());
    EXPECT_EQ(apps[0].bundleIdentifier, QStringLiteral("app.velmo.Velmo"));
    EXPECT_TRUE(apps[0].launchDate.has_value());

    // Its exit is delivered as an empty list.
    QList<QList<RunningApplication>> deliveries;
    // Connected before subscribe, which delivers the current list at once; a later connection
    // would miss that first delivery.
    QObject::connect(&watcher, &MainAppWatcher::changed, [&](const QList<RunningApplication>& list) { deliveries << list; });
    watcher.subscribe();
    ASSERT_EQ(deliveries.size(), 1);
    EXPECT_EQ(deliveries[0].size(), 1);
    ::kill(pid_t(velmo.processId()), SIGKILL);
    // Also reaps the child. Until then a killed process remains in /proc as a zombie.
    ASSERT_TRUE(velmo.waitForFinished(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !deliveries.isEmpty() && deliveries.back().isEmpty(); }, 10000));
}
