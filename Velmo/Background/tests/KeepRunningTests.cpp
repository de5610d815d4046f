#include "BackgroundTestSupport.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/LoginItems.h"
#include "Platform/Desktop/Processes.h"
#include "Platform/Desktop/SingleInstance.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Background/KeepBackgroundRunning.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

using namespace platform;

namespace {

// Leaves no stand-in helper behind when a test stops early.
struct StopHelperAtEnd {
    // Held by reference, so the process must be declared before the guard. Locals are destroyed in
    // reverse order, and stop() then still has a live object to work on, also when an ASSERT
    // returns early.
    HelperProcessControl& process;
    ~StopHelperAtEnd() { process.stop(); }
};

// Starts no program: start() and stop() flip a flag and log their names, so a test can check both
// the end state and the sequence of calls.
class FakeHelperProcess : public HelperProcessControl {
public:
    bool running = false;
    QStringList calls;
    bool isRunning() const override { return running; }
    void start() override
    {
        calls << QStringLiteral("start");
        running = true;
    }
    void stop() override
    {
        calls << QStringLiteral("stop");
        running = false;
    }
};

struct Fixture {
    // Declared before settings because members are initialised in declaration order and the
    // constructor opens the suite by this name.
    QString suiteName;
    std::shared_ptr<UserDefaults> settings;
    std::shared_ptr<FakeLoginItemService> service = std::make_shared<FakeLoginItemService>();
    std::shared_ptr<FakeHelperProcess> process = std::make_shared<FakeHelperProcess>();
    // Declared last and so destroyed first, while the fixture still holds the settings and both
    // fakes.
    std::unique_ptr<KeepBackgroundRunning> keepRunning;

    explicit Fixture(const QString& name)
        : suiteName(QStringLiteral("keep-running-") + name), settings(UserDefaults::suite(suiteName))
    {
        KeepBackgroundRunning::Environment env;
        env.settings = settings;
        env.appGroupSuiteName = suiteName;
        env.helperLoginItem = service;
        env.helperProcess = process;
        // A test that stores another value as registeredBuild makes the registration look like one
        // from a different build.
        env.appBuild = QStringLiteral("1.0(1)");
        keepRunning = std::make_unique<KeepBackgroundRunning>(env);
    }
    std::shared_ptr<UserDefaults> records() const
    {
        // Looks the suite up by the name given as appGroupSuiteName and synchronizes it, so the
        // checks cover what is stored there and not just what the settings handle holds.
        auto r = UserDefaults::suite(suiteName);
        r->synchronize();
        return r;
    }
    void waitForRegistration()
    {
        QSignalSpy finished(keepRunning.get(), &KeepBackgroundRunning::registrationFinished);
        // A registration that is already over emits nothing more, and waiting for it would fail
        // after five seconds. The ASSERT leaves only this helper when it fails; the calling test
        // goes on.
        if (keepRunning->isRegistrationRunning()) {
            ASSERT_TRUE(finished.wait(5000));
        }
    }
};

TEST(KeepRunningSuggestion, SuggestedOnlyAfterAnUnexpectedEnd)
{
    const struct {
        const char* name;
        // QVariant and not bool, so that the very first launch row can pass an invalid value for
        // firstLaunched. The first row is the one that suggests; each other row changes a single
        // condition of it, which shows that this condition alone is enough to hold the suggestion
        // back.
        QVariant firstLaunched, normalEnd, poweringOff, keepRunning, suppressed;
        bool suggest;
    } rows[] = {
        {"crashed last time", true, false, false, false, false, true},
        {"very first launch", QVariant(), false, false, false, false, false},
        {"ended normally", true, true, false, false, false, false},
        {"power-off", true, false, true, false, false, false},
        {"already keeping running", true, false, false, true, false, false},
        {"suppressed", true, false, false, false, true, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter gives the rows the suites keep-running-1 to keep-running-6, so no row sees
        // the flags of the one before.
        Fixture f(QString::number(++n));
        auto& s = *f.settings;
        s.set(QStringLiteral("firstLaunched"), row.firstLaunched);
        s.set(QStringLiteral("lastSessionTerminatedNormally"), row.normalEnd);
        s.set(QStringLiteral("systemIsPoweringOff"), row.poweringOff);
        s.set(QStringLiteral("keepBackgroundRunning"), row.keepRunning);
        s.set(QStringLiteral("suppressKeepBackgroundRunningSuggestion"), row.suppressed);
        // The question is more than a read: it also resets the flags about the last session, so
        // the row's values must be stored before it is asked.
        EXPECT_EQ(f.keepRunning->shouldSuggestKeepBackgroundRunningAtLaunch(), row.suggest);
        // The session counts as not ended normally until a quit says so.
        EXPECT_FALSE(s.boolValue(QStringLiteral("lastSessionTerminatedNormally")));
        // The power-off row stored true here, so false shows that the launch check cleared the
        // flag and that it cannot excuse a later crash.
        EXPECT_FALSE(s.boolValue(QStringLiteral("systemIsPoweringOff")));
        // Nothing shows without a suggestion (no alert would be answered).
        if (!row.suggest)
            f.keepRunning->presentKeepBackgroundRunningSuggestionIfNeeded();
    }
}

// Sets up the state of the crashed row, leaving the other flags unset. The expectation also runs
// the launch check, so callers can present the suggestion right after it.
Fixture& suggestAfterACrash(Fixture& f)
{
    f.settings->setBool(QStringLiteral("firstLaunched"), true);
    f.settings->setBool(QStringLiteral("lastSessionTerminatedNormally"), false);
    EXPECT_TRUE(f.keepRunning->shouldSuggestKeepBackgroundRunningAtLaunch());
    return f;
}

TEST(KeepRunningSuggestion, NotNowWithTheCheckBoxNeverAsksAgain)
{
    Fixture f(QStringLiteral("not-now"));
    suggestAfterACrash(f);
    f.keepRunning->presentKeepBackgroundRunningSuggestionIfNeeded();
    EXPECT_TRUE(answerShownAlert([](QMessageBox& box) {
        EXPECT_EQ(box.text(), QStringLiteral("Velmo didn’t quit normally last time"));
        EXPECT_TRUE(box.informativeText().startsWith(QStringLiteral("Velmo detected that the previous session")));
        EXPECT_EQ(buttonTexts(box), (QStringList{QStringLiteral("Enable"), QStringLiteral("Not Now")}));
        // Guards the uses of the check box below. On failure it returns from the lambda, not from
        // the test, and the button is then not clicked.
        ASSERT_TRUE(box.checkBox());
        EXPECT_EQ(box.checkBox()->text(), QStringLiteral("Don’t show this again"));
        // Ticked before the click, because the click answers the alert and the tick has to be in
        // place by then.
        box.checkBox()->setChecked(true);
        buttonNamed(box, "notNowButton")->click();
    }));
    EXPECT_TRUE(f.settings->boolValue(QStringLiteral("suppressKeepBackgroundRunningSuggestion")));
    EXPECT_FALSE(f.settings->boolValue(QStringLiteral("keepBackgroundRunning")));
    EXPECT_TRUE(f.service->calls.isEmpty());
    // Once per launch, and never again after the check box.
    f.keepRunning->presentKeepBackgroundRunningSuggestionIfNeeded();
    // The earlier check left lastSessionTerminatedNormally false, so this again looks like a
    // crash; the stored suppression turns the answer to false, as in the suppressed row.
    EXPECT_FALSE(f.keepRunning->shouldSuggestKeepBackgroundRunningAtLaunch());
}

TEST(KeepRunningSuggestion, EnableTurnsTheSettingOnAndRegistersTheHelper)
{
    Fixture f(QStringLiteral("enable"));
    suggestAfterACrash(f);
    f.keepRunning->presentKeepBackgroundRunningSuggestionIfNeeded();
    EXPECT_TRUE(answerShownAlert([](QMessageBox& box) { buttonNamed(box, "enableButton")->click(); }));
    EXPECT_TRUE(f.settings->boolValue(QStringLiteral("keepBackgroundRunning")));
    EXPECT_FALSE(f.settings->boolValue(QStringLiteral("suppressKeepBackgroundRunningSuggestion")));
    // Expected before the registration is waited for: the record belongs to switching the setting
    // on, not to the outcome of the registration.
    EXPECT_TRUE(f.records()->boolValue(HelperRecordKeys::launchedByHelper));
    f.waitForRegistration();
    // Comparing whole lists also rules out a second registration or an unregister before it.
    EXPECT_EQ(f.service->calls, QStringList{QStringLiteral("register")});
    EXPECT_EQ(f.process->calls, QStringList{QStringLiteral("start")});
}

// The suggestion waits for its answer without holding the launch back: the
// call returns with it up, and work queued meanwhile runs.
TEST(KeepRunningSuggestion, TheSuggestionHoldsNothingBackWhileUnanswered)
{
    Fixture f(QStringLiteral("unanswered"));
    suggestAfterACrash(f);
    // Should the call wait for an answer, this one comes (and the test fails).
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Rejecting the box would let a blocking call return, so a failure ends in a failed check and
    // not in a hang.
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->reject();
    });
    watchdog.start(10000);
    bool laterWorkRan = false;
    // Posted before the alert goes up and awaited while it is still unanswered, which shows that
    // the main executor keeps running.
    platform::mainExecutor()->post([&] { laterWorkRan = true; });
    f.keepRunning->presentKeepBackgroundRunningSuggestionIfNeeded();
    // A single-shot timer turns inactive when it fires, so an active one means the call came back
    // by itself within the ten seconds.
    EXPECT_TRUE(watchdog.isActive()) << "the call waited for an answer";
    EXPECT_FALSE(QApplication::activeModalWidget()) << "nothing else is blocked";
    EXPECT_TRUE(testsupport::waitUntil([&] { return laterWorkRan; }));
    EXPECT_FALSE(f.settings->boolValue(QStringLiteral("suppressKeepBackgroundRunningSuggestion")));
    EXPECT_TRUE(answerShownAlert([](QMessageBox& box) { buttonNamed(box, "notNowButton")->click(); }));
    EXPECT_FALSE(f.settings->boolValue(QStringLiteral("keepBackgroundRunning")));
}

TEST(KeepRunning, SwitchingOffWhileTheRefreshRunsCancelsIt)
{
    Fixture f(QStringLiteral("cancel"));
    f.settings->setBool(QStringLiteral("keepBackgroundRunning"), true);
    // Differs from the fixture's 1.0(1), which gives the sync a registration to refresh.
    f.records()->setString(HelperRecordKeys::registeredBuild, QStringLiteral("0.9(1)"));
    f.service->state = LoginItemService::Status::enabled;
    // Switches the setting off from inside the refresh's unregister step, before the new
    // registration. A refresh that did not look again would register the helper against the user's
    // choice.
    f.service->duringUnregister = [&] { f.keepRunning->setKeepBackgroundRunning(false); };
    QSignalSpy finished(f.keepRunning.get(), &KeepBackgroundRunning::registrationFinished);
    f.keepRunning->syncKeepBackgroundRunningState();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(f.service->state, LoginItemService::Status::notRegistered) << "nothing registered again";
    const auto records = f.records();
    EXPECT_FALSE(records->boolValue(HelperRecordKeys::launchedByHelper));
    EXPECT_FALSE(records->string(HelperRecordKeys::registeredBuild).has_value());
    EXPECT_FALSE(records->string(HelperRecordKeys::runningBuild).has_value());
    EXPECT_FALSE(f.process->running);
}

// The real autostart entry and a real (stand-in) helper process.
TEST(KeepRunning, OnRegistersAndStartsTheHelperAndOffRemovesAndStopsIt)
{
    const QString helperID = QStringLiteral(VELMO_FAKE_HELPER_ID);
    // Made absolute because the path goes into the autostart entry and also starts the process,
    // and neither may depend on the working directory.
    const QString executable = QFileInfo(QStringLiteral(VELMO_FAKE_HELPER)).absoluteFilePath();
    const QString suiteName = QStringLiteral("keep-running-real");
    auto settings = UserDefaults::suite(suiteName);
    auto service = std::make_shared<AutostartEntryService>(helperID, QStringLiteral("Velmo Helper"), executable);
    auto process = std::make_shared<VelmoHelperProcess>(
        executable, SingleInstance::runtimeFolder(helperID) + QStringLiteral("/instance.lock"));
    // The values are positional and must follow the member order of Environment. The last two are
    // the build expected later in registeredBuild, 3.0(30), and the bare number 30, the form used
    // for runningBuild.
    KeepBackgroundRunning::Environment env{settings, suiteName, service, process, QStringLiteral("3.0(30)"), QStringLiteral("30")};
    KeepBackgroundRunning keepRunning(env);
    StopHelperAtEnd cleanup{*process};
    // A helper left from an earlier run would make the later wait for a running one pass without
    // any start.
    ASSERT_FALSE(process->isRunning());

    QSignalSpy finished(&keepRunning, &KeepBackgroundRunning::registrationFinished);
    keepRunning.setKeepBackgroundRunning(true);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("registered"));

    const QString entryPath = LoginItem::autostartFolder() + QLatin1Char('/') + helperID + QStringLiteral(".desktop");
    const auto entry = DesktopEntry::read(entryPath);
    ASSERT_TRUE(entry.has_value());
    // Compared in quoted form, since an Exec value is a command line in which special characters
    // in a path need quoting.
    EXPECT_EQ(entry->value(QStringLiteral("Exec")), DesktopEntry::quoteExecArgument(executable));
    EXPECT_TRUE(QFileInfo(executable).isAbsolute());
    EXPECT_TRUE(testsupport::waitUntil([&] { return process->isRunning(); })) << "the helper is started now";

    auto records = UserDefaults::suite(suiteName);
    EXPECT_TRUE(records->boolValue(HelperRecordKeys::launchedByHelper));
    EXPECT_EQ(records->string(HelperRecordKeys::registeredBuild), QStringLiteral("3.0(30)"));
    // Written by the test so that its absence after switching off proves a removal.
    records->setString(HelperRecordKeys::runningBuild, QStringLiteral("30"));
    records->synchronize();

    keepRunning.setKeepBackgroundRunning(false);
    // Checked without waiting: the entry must be gone when the call returns, while the process
    // gets time to end.
    EXPECT_FALSE(QFile::exists(entryPath));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !process->isRunning(); })) << "the helper is stopped";
    records->synchronize();
    EXPECT_FALSE(records->boolValue(HelperRecordKeys::launchedByHelper));
    EXPECT_FALSE(records->string(HelperRecordKeys::registeredBuild).has_value());
    EXPECT_FALSE(records->string(HelperRecordKeys::runningBuild).has_value());
    EXPECT_FALSE(settings->boolValue(QStringLiteral("keepBackgroundRunning")));
}

TEST(KeepRunning, AfterAnUpdateTheOldHelperMakesWayForTheNewOne)
{
    const QString helperID = QStringLiteral(VELMO_FAKE_HELPER_ID);
    const QString executable = QFileInfo(QStringLiteral(VELMO_FAKE_HELPER)).absoluteFilePath();
    const QString suiteName = QStringLiteral("keep-running-update");
    auto settings = UserDefaults::suite(suiteName);
    auto process = std::make_shared<VelmoHelperProcess>(
        executable, SingleInstance::runtimeFolder(helperID) + QStringLiteral("/instance.lock"));
    auto entry = std::make_shared<AutostartEntryService>(helperID, QStringLiteral("Velmo Helper"), executable);
    auto service = std::make_shared<HelperLoginItemService>(entry, process);

    // Set up before the helper starts, so that a failed ASSERT below still stops it.
    StopHelperAtEnd cleanup{*process};
    // Installed and running for the earlier build.
    entry->registerItem();
    process->start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return process->isRunning(); }));
    const qint64 oldPid = *process->runningPid();
    settings->setBool(QStringLiteral("keepBackgroundRunning"), true);
    // Both records name the earlier build, 3.0(30) and 30, against 3.1(31) and 31 in the
    // environment. That mismatch is why the outcome is "refreshed".
    settings->setString(HelperRecordKeys::registeredBuild, QStringLiteral("3.0(30)"));
    settings->setString(HelperRecordKeys::runningBuild, QStringLiteral("30"));
    settings->synchronize();

    KeepBackgroundRunning::Environment env{settings, suiteName, service, process, QStringLiteral("3.1(31)"), QStringLiteral("31")};
    KeepBackgroundRunning keepRunning(env);
    QSignalSpy finished(&keepRunning, &KeepBackgroundRunning::registrationFinished);
    keepRunning.syncKeepBackgroundRunningState();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("refreshed"));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto pid = process->runningPid();
        // There may be no pid for a moment during the swap, so the wait needs one that exists and
        // differs from the old.
        return pid && *pid != oldPid;
    })) << "the new helper runs in place of the old one";
    // A new pid in the lock would not show that the old process ended, so it is looked up by
    // itself.
    EXPECT_FALSE(processes::info(oldPid).has_value());
    EXPECT_TRUE(QFile::exists(entry->item().entryPath()));
    auto records = UserDefaults::suite(suiteName);
    EXPECT_EQ(records->string(HelperRecordKeys::registeredBuild), QStringLiteral("3.1(31)"));
    EXPECT_TRUE(records->boolValue(HelperRecordKeys::launchedByHelper));

    // Also removes the autostart entry, which the guard at the end does not do.
    keepRunning.setKeepBackgroundRunning(false);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !process->isRunning(); }));
    EXPECT_FALSE(QFile::exists(entry->item().entryPath()));
}

TEST(KeepRunning, AProcessThatIsNotOurHelperIsNeverSignalled)
{
    // The lock names this test program: alive, but not a VelmoHelper.
    const QString lock = testsupport::homePath() + QStringLiteral("/foreign.lock");
    QFile file(lock);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A dead pid would give "not running" as well. Using a live one shows that the process behind
    // the pid is checked, not just its existence.
    file.write(QByteArray::number(QCoreApplication::applicationPid()) + "\nVelmoBackground_tests\nhost\n");
    file.close();
    VelmoHelperProcess process(QStringLiteral("/opt/velmo/VelmoHelper"), lock);
    EXPECT_FALSE(process.isRunning());
    process.stop(); // would end this test if it signalled
    SUCCEED();
}

} // namespace
