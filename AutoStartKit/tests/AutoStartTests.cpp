/*
 * Tests the login-start switch against entry files on disk, and the launcher search against both
 * invented name lists and a real process. The fixture tests share one entry path, so leftovers are
 * cleared before each of them. The failure test goes the whole way: a blocked folder produces an
 * error, and that error is shown in a real modal alert which a timer inspects and dismisses.
 */
#include "AutoStartKit/AutoStart.h"

#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/LoginItems.h"
#include "Platform/Desktop/Processes.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>


namespace {

const QString kBundleID = QStringLiteral("app.velmo.Velmo");

QString entryPath() { return platform::LoginItem::autostartFolder() + QStringLiteral("/app.velmo.Velmo.desktop"); }

// The fixed lines end in a newline, so `extra` can add whole keys to the same group. A failed
// ASSERT leaves this helper but does not stop the calling test.
void writeEntry(const QByteArray& extra)
{
    QDir().mkpath(platform::LoginItem::autostartFolder());
    QFile file(entryPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[Desktop Entry]\nType=Application\nName=Velmo\nExec=/usr/bin/true\n" + extra);
}

class AutoStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(entryPath());
        // The blocked-folder test puts a plain file at this path. If it stops early, that file
        // would keep later tests from creating an entry.
        QFileInfo folder(platform::LoginItem::autostartFolder());
        if (folder.isFile())
            QFile::remove(folder.filePath());
    }
    // Members are built before SetUp runs, so this object exists before the old entry is cleared;
    // the tests rely on its status being read afresh.
    AutoStart autoStart = AutoStart::forApplication(kBundleID, QStringLiteral("Velmo"));
};

TEST_F(AutoStartTest, EnabledIsWhatTheDesktopSays)
{
    // nullopt means no file at all, while an empty QByteArray means a file with just the fixed
    // lines.
    const struct {
        const char* name;
        std::optional<QByteArray> entry;
        bool enabled;
    } rows[] = {
        {"no entry", std::nullopt, false},
        {"an entry", QByteArray(), true},
        {"switched off: Hidden", QByteArray("Hidden=true\n"), false},
        {"switched off in GNOME's settings", QByteArray("X-GNOME-Autostart-enabled=false\n"), false},
        {"switched on in GNOME's settings", QByteArray("X-GNOME-Autostart-enabled=true\n"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing the file first keeps the rows independent of each other and of their order.
        QFile::remove(entryPath());
        if (row.entry)
            writeEntry(*row.entry);
        EXPECT_EQ(autoStart.isEnabled(), row.enabled);
    }
}

TEST_F(AutoStartTest, TurningItOnWritesAnEntryForThisProgramAndOffRemovesIt)
{
    autoStart.setEnabled(true);
    EXPECT_TRUE(autoStart.isEnabled());
    const auto entry = platform::DesktopEntry::read(entryPath());
    ASSERT_TRUE(entry.has_value());
    const QString exec = QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath();
    // The expected value is quoted too, because a build path with spaces or special characters is
    // written quoted in Exec.
    EXPECT_EQ(entry->value(QStringLiteral("Exec")), platform::DesktopEntry::quoteExecArgument(exec))
        << "our own absolute path, no arguments";

    autoStart.setEnabled(false);
    EXPECT_FALSE(autoStart.isEnabled());
    EXPECT_FALSE(QFile::exists(entryPath()));

    // Turning off what is not there is the system's error, passed on.
    try {
        autoStart.setEnabled(false);
        ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), platform::LoginItemError::JobNotFound);
    }
}

TEST_F(AutoStartTest, AnEntryTheUserSwitchedOffIsRegisteredAgainWhenToggled)
{
    writeEntry("Hidden=true\n");
    ASSERT_FALSE(autoStart.isEnabled());
    // A switched-off entry reads as false, so the toggle asks for true. Registration must then
    // replace the existing entry instead of reporting it as already registered.
    autoStart.setEnabled(!autoStart.isEnabled());
    EXPECT_TRUE(autoStart.isEnabled());
}

// Runs `body` while the next modal alert is up; hands the alert to `check` and closes it.
void whileAlertShows(const std::function<void(QMessageBox&)>& check, const std::function<void()>& body)
{
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    // A modal alert blocks `body` in a nested event loop, so the checks have to run from a timer
    // that fires inside that loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // With no visible alert yet, the timer simply tries again 10 ms later.
        if (!box || !box->isVisible())
            return;
        // Stopped before the checks, so they run once even if they let further events through.
        poll.stop();
        seen = true;
        check(*box);
        // The click closes the alert and lets its exec() return; without it `body` would stay
        // blocked.
        box->buttons().first()->click();
    });
    poll.start();
    body();
    // Catches a `body` that returns without an alert, in which case none of the checks ran.
    EXPECT_TRUE(seen);
}

TEST_F(AutoStartTest, AnAutostartFolderThatCannotBeWrittenGivesTheAlertWithTheError)
{
    // A file where the folder should be: not writable even for root.
    const QString folder = platform::LoginItem::autostartFolder();
    // rmdir removes the folder only when it is empty. The parent is then created so that the
    // blocking file has somewhere to go.
    QDir().rmdir(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Copied out of the catch block because the alert and its checks use the error later.
    std::optional<platform::Error> error;
    try {
        autoStart.setEnabled(true);
    } catch (const platform::Error& e) {
        error = e;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(autoStart.isEnabled());

    whileAlertShows(
        [&](QMessageBox& box) {
            EXPECT_EQ(box.text(), QStringLiteral("Start at Login Could Not Be Turned On"));
            EXPECT_EQ(box.informativeText(), error->localizedDescription());
            EXPECT_FALSE(box.informativeText().isEmpty());
            EXPECT_EQ(box.icon(), QMessageBox::Critical);
            // A failed ASSERT leaves just this lambda, before first() is called on a list of the
            // wrong size.
            ASSERT_EQ(box.buttons().size(), 1);
            EXPECT_EQ(box.buttons().first()->text(), QStringLiteral("OK"));
            const QImage shot = box.grab().toImage();
            EXPECT_FALSE(shot.isNull());
            shot.save(testsupport::homePath() + QStringLiteral("/set-auto-start-failed.png"));
            // The extra copy is written only when the variable names a folder; an unset one reads
            // as empty.
            if (const QByteArray dir = qgetenv("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
                shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/set-auto-start-failed.png"));
        },
        [&] { AutoStart::showSetAutoStartFailedAlert(*error); });
    // Clears the blocking file so that the folder can be created again.
    QFile::remove(folder);
}

TEST(AutoStartLauncher, OnlyTheEarlierLauncherIsAskedToQuit)
{
    // The service merely satisfies the constructor: the launcher search uses the bundle identifier
    // and suffix alone.
    AutoStart autoStart(std::make_shared<AutostartEntryService>(kBundleID, QStringLiteral("Velmo"), QStringLiteral("/bin/true")),
                        kBundleID);
    EXPECT_EQ(autoStart.helperBundleIdentifier(), QStringLiteral("app.velmo.Velmo.Helper"));
    const struct {
        const char* name;
        QStringList processes;
        bool posted;
    } rows[] = {
        {"the launcher runs", {QStringLiteral("bash"), QStringLiteral("app.velmo.Velmo.Helper")}, true},
        {"only the keep-alive helper runs", {QStringLiteral("app.velmo.Velmo.helper"), QStringLiteral("VelmoHelper")}, false},
        {"nothing of ours", {QStringLiteral("bash")}, false},
        {"a longer name", {QStringLiteral("app.velmo.Velmo.Helper2")}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QStringList posted;
        const bool answered = autoStart.killLauncherIfRunning([&] { return row.processes; },
                                                              [&](const QString& object) { posted << object; });
        EXPECT_EQ(answered, row.posted);
        // Comparing whole lists also catches a notice sent twice, which the returned bool would
        // not show.
        EXPECT_EQ(posted, row.posted ? QStringList{kBundleID} : QStringList{});
    }
    // On this machine there is no earlier launcher.
    EXPECT_FALSE(autoStart.killLauncherIfRunning({}, [](const QString&) { ADD_FAILURE(); }));
}

TEST(AutoStartLauncher, ARunningLauncherIsFoundByItsProgramsName)
{
    AutoStart autoStart(std::make_shared<AutostartEntryService>(kBundleID, QStringLiteral("Velmo"), QStringLiteral("/bin/true")),
                        kBundleID);
    const QString folder = testsupport::homePath() + QStringLiteral("/launcher");
    QDir().mkpath(folder);
    const QString program = folder + QStringLiteral("/app.velmo.Velmo.Helper");
    QFile::remove(program);
    // A copy of sleep under the launcher's name gives a real process to find. The name has 22
    // characters, more than the 15 Linux keeps in a process's comm field, so a lookup by that
    // field alone would miss it.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    // The argument makes the process end by itself after 30 seconds if the test stops before
    // killing it.
    const platform::ProcessInfo launcher = platform::processes::launch(program, {QStringLiteral("30")});
    ASSERT_GT(launcher.pid, 0);
    QStringList posted;
    EXPECT_TRUE(autoStart.killLauncherIfRunning({}, [&](const QString& object) { posted << object; }));
    EXPECT_EQ(posted, QStringList{kBundleID});
    ::kill(pid_t(launcher.pid), SIGKILL);
    // The process must be gone before the second search, or its name could still be listed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !platform::processes::info(launcher.pid); }, 10000));
    EXPECT_FALSE(autoStart.killLauncherIfRunning({}, [](const QString&) { ADD_FAILURE(); }));
}

} // namespace
