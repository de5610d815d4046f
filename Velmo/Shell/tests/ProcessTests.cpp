// Velmo itself, started as a separate process on the test's X server.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Shell/tests/VelmoProcess.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLockFile>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmoprocess;

namespace {

struct Flags {
    bool terminatedNormally;
    bool poweringOff;
    bool operator==(const Flags&) const = default;
};

Flags readFlags()
{
    // Written by Velmo: read the file again rather than this process's copy.
    auto suite = platform::UserDefaults::suite(kAppGroup);
    suite->synchronize();
    return {suite->boolValue(QStringLiteral("lastSessionTerminatedNormally")),
            suite->boolValue(QStringLiteral("systemIsPoweringOff"))};
}

} // namespace

TEST(VelmoProcess, ASecondLaunchHandsOverAndExits)
{
    Velmo first;
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();

    Velmo second;
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.constData();
    ASSERT_TRUE(first.waitFor(QStringLiteral("Velmo was opened again")));
    // No window is open yet: the settings are asked for, once.
    EXPECT_EQ(first.count(QStringLiteral("Velmo was opened again: asking for the settings")), 1);

    Velmo withURL({QStringLiteral("velmo://show-sync-status")});
    ASSERT_TRUE(withURL.waitForExit());
    EXPECT_EQ(withURL.process.exitCode(), 0);
    ASSERT_TRUE(first.waitFor(QStringLiteral("URL received: velmo://show-sync-status")));
    EXPECT_EQ(first.count(QStringLiteral("URL received: velmo://show-sync-status")), 1);
    EXPECT_EQ(first.count(QStringLiteral("opened again")), 1);

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
}

TEST(VelmoProcess, ASecondLaunchsItemLinkIsFollowed)
{
    Velmo first;
    ASSERT_TRUE(first.waitFor(kReady)) << first.output.constData();
    Velmo second({QStringLiteral("velmo://item?checksum=no-such-item&recordID=secret-record")});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process.exitCode(), 0);
    ASSERT_TRUE(first.waitFor(QStringLiteral("PasteItem not found for deep link: velmo://item"))) << first.output.constData();
    EXPECT_FALSE(first.output.contains("secret-record")) << "links are logged without their query";
    EXPECT_FALSE(first.output.contains("no-such-item"));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit());
    EXPECT_EQ(first.process.exitCode(), 0);
}

TEST(VelmoProcess, SessionFlagsAfterEachWayOfEnding)
{
    struct Row {
        const char* what;
        int signal;
        bool normalExit;
        Flags flags;
    };
    const std::vector<Row> rows{
        {"log-out or shutdown (SIGTERM)", SIGTERM, true, {true, false}},
        {"Ctrl+C (SIGINT)", SIGINT, true, {true, false}},
        {"killed (SIGKILL): the next launch sees an unexpected end", SIGKILL, false, {false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Velmo velmo;
        ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
        EXPECT_EQ(readFlags(), (Flags{false, false})) << "a running session is not yet ended normally";
        velmo.signal(row.signal);
        ASSERT_TRUE(velmo.waitForExit());
        EXPECT_EQ(velmo.process.exitStatus() == QProcess::NormalExit, row.normalExit);
        if (row.normalExit)
            EXPECT_EQ(velmo.process.exitCode(), 0);
        EXPECT_EQ(readFlags(), row.flags);
    }
}

TEST(VelmoProcess, WithoutADisplayVelmoSaysItNeedsX11)
{
    QProcessEnvironment env = velmoEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains("Velmo needs an X11 session")) << velmo.output.constData();
}

TEST(VelmoProcess, AskingForWaylandStillRunsOnX11)
{
    QProcessEnvironment env = velmoEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    Velmo velmo({}, env);
    ASSERT_TRUE(velmo.waitFor(kReady)) << velmo.output.constData();
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

TEST(VelmoProcess, ADamagedStoreShowsOneAlertAndVelmoKeepsRunning)
{
    const QString folder = storeFolder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/Velmo.sqlite");
    QFile::remove(path);
    {
        PersistenceController writer(QStringLiteral("Velmo"), path);
        QCoro::waitFor(writer.setupContainer(false));
        auto& context = *writer.viewContext();
        for (int i = 0; i < 300; ++i)
            context.insertNewObject(PasteItem::entityName)->setValue(QStringLiteral("text"), QString(1500, QChar(u'd')));
        context.save();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(file.size() / 2 / 4096 * 4096);
    file.write(QByteArray(4096, '\x44'));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray damaged = file.readAll();
    file.close();

    Velmo velmo;
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("the history store could not be opened"))) << velmo.output.constData();
    // The alert is a window of its own on the X server.
    QString windowId;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("could not open")});
        search.waitForFinished(5000);
        windowId = QString::fromUtf8(search.readAllStandardOutput()).trimmed();
        return !windowId.isEmpty();
    }, 20000));
    EXPECT_EQ(windowId.split(QLatin1Char('\n')).size(), 1) << "told once";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QImage shot = screen->grabWindow(0).toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(testsupport::homePath() + QStringLiteral("/store-failure-screen.png"));
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        shot.save(dir + QStringLiteral("/store-failure-screen.png"));

    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.count(QStringLiteral("the history store could not be opened")), 1);
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damaged) << "the damaged store is kept as it was";
    file.close();
    QFile::remove(path);
}

TEST(VelmoProcess, AReadOnlyStoreFolderIsToldOnceAndNothingMovesElsewhere)
{
    // Permissions mean nothing to root (CI runs as root): Velmo runs as nobody.
    ASSERT_EQ(::geteuid(), 0u) << "this test drops privileges and needs root to do so";
    const QString home = testsupport::homePath() + QStringLiteral("/nobody-home");
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime"})
        ASSERT_TRUE(QDir().mkpath(home + QLatin1String(sub)));
    const QString documents = storeFolder(home);
    ASSERT_TRUE(QDir().mkpath(documents));
    ASSERT_EQ(::system(qPrintable(QStringLiteral("chown -R 65534:65534 '%1' && chmod 0755 '%2' && chmod 0700 '%1/runtime' "
                                                 "&& chmod 0500 '%3'")
                                      .arg(home, testsupport::homePath(), documents))),
              0);

    QProcessEnvironment env = velmoEnvironment(home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    giveSanitizerSuppressionsTo(env, home);
    Velmo velmo({}, env, kProgram,
                {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                 QStringLiteral("--clear-groups")});
    ASSERT_TRUE(velmo.waitFor(QStringLiteral("the history store could not be opened"))) << velmo.output.constData();
    EXPECT_TRUE(velmo.output.contains(documents.toUtf8())) << "the message names the folder";

    // One journal record with the error's domain and code.
    QByteArray journal;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        journal.clear();
        QDirIterator it(home + QStringLiteral("/.local/share/") + kAppGroup + QStringLiteral("/Diagnostics"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            f.open(QIODevice::ReadOnly);
            journal += f.readAll();
        }
        return journal.contains("persistence.store-fail");
    }, 20000)) << velmo.output.constData();
    EXPECT_EQ(journal.count("persistence.store-fail"), 1);
    EXPECT_TRUE(journal.contains("errorDomain"));
    EXPECT_TRUE(journal.contains("errorCode"));

    EXPECT_TRUE(velmo.running());
    EXPECT_EQ(velmo.count(QStringLiteral("the history store could not be opened")), 1);
    EXPECT_FALSE(QFile::exists(documents + QStringLiteral("/Velmo.sqlite")));
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/Documents"))) << "no store elsewhere";
    velmo.signal(SIGTERM);
    ASSERT_TRUE(velmo.waitForExit());
    EXPECT_EQ(velmo.process.exitCode(), 0);
}

TEST(VelmoProcess, AnInstanceThatDoesNotAnswerIsNeverSharedWith)
{
    // The lock is held, but nobody listens: the store must not be opened twice.
    const QString folder = platform::SingleInstance::runtimeFolder(QStringLiteral(VELMO_BUNDLE_ID));
    QLockFile lock(folder + QStringLiteral("/instance.lock"));
    ASSERT_TRUE(lock.tryLock(0));
    Velmo velmo;
    ASSERT_TRUE(velmo.waitForExit(30000));
    EXPECT_EQ(velmo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo.process.exitCode(), 1);
    EXPECT_TRUE(velmo.output.contains("did not answer")) << velmo.output.constData();
    EXPECT_FALSE(velmo.output.contains(kReady.toUtf8()));
    lock.unlock();
}
