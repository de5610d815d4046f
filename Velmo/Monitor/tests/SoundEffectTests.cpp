/*
 * Checks how a sound name becomes a file, when Do Not Disturb silences the copy sound, and that
 * playing without audio leaves nothing behind. The Do Not Disturb tests start a private D-Bus
 * daemon and connect to it twice, once as the notification server and once as the client that
 * asks. Answers arrive through the event loop, so these tests wait for them. The other tests steer
 * the code through environment variables and a message handler, which are shared by the whole
 * process.
 */
#include "Velmo/Monitor/SoundEffect.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <optional>

#include "TestSupport/TestSupport.h"
#include <gtest/gtest.h>

namespace {

QString writeSound(const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // Four bytes are enough because these files are only looked up by path, never played.
    f.write("RIFF");
    return path;
}

// A Qt message handler is a plain function and cannot capture anything, so the list to fill is
// passed through this pointer. Null means messages are dropped.
QStringList* capturedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedMessages)
        capturedMessages->append(message);
}

// QSoundEffect::Ready and QSoundEffect::Error.
bool settledSoundEffects()
{
    // Looks at the application's direct children, which is where the effects are expected to live.
    // With none left the answer is true.
    for (const QObject* child : QCoreApplication::instance()->children()) {
        if (qstrcmp(child->metaObject()->className(), "QSoundEffect") != 0)
            continue;
        const int status = child->property("status").toInt();
        if (status != 2 && status != 3)
            return false;
    }
    return true;
}

int liveSoundEffects()
{
    int count = 0;
    for (const QObject* child : QCoreApplication::instance()->children())
        count += qstrcmp(child->metaObject()->className(), "QSoundEffect") == 0;
    // The comparison adds 1 for each match and 0 otherwise.
    return count;
}

// A notification server with the Do Not Disturb state of KDE Plasma's.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibited)
public:
    bool inhibited() const
    {
        // Counts how often the property is read, which lets a test tell that a question has
        // arrived, or that none was asked.
        ++reads;
        return doNotDisturb;
    }
    bool doNotDisturb = false;
    mutable int reads = 0;
};

// One that predates the property.
class OlderNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

class DoNotDisturb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A bus of the test's own keeps the desktop's real notification server out of the results.
        // Without forking, the daemon stays a child that TearDown() can kill, and it prints its
        // address on standard output for the connections below.
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
        const QString address = QString::fromUtf8(daemon.readLine().trimmed());
        server = QDBusConnection::connectToBus(address, QStringLiteral("notification-server"));
        client = QDBusConnection::connectToBus(address, QStringLiteral("sound-client"));
        ASSERT_TRUE(server.isConnected() && client.isConnected());
        settings = platform::UserDefaults::suite(QStringLiteral("do-not-disturb-tests"));
        AppSettings::registerDefaults(*settings);
        settings->setBool(QStringLiteral("stopPlayingSoundInFocusMode"), true);
    }
    void TearDown() override
    {
        // Connections are closed by the names they were given in SetUp(), before the daemon goes
        // away.
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("sound-client"));
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    void serve(QObject* notifications)
    {
        // The object is registered before the service name, so whoever sees the name already finds
        // the object behind it.
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), notifications,
                                          QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    // What the desktop answered, once it has.
    bool asked()
    {
        // Starts without a value, so an answer of false can be told from no answer yet.
        std::optional<bool> answer;
        askDoNotDisturb(client, [&](bool on) { answer = on; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return answer.has_value(); }, 10000));
        return answer.value_or(false);
    }

    QProcess daemon;
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    std::shared_ptr<platform::UserDefaults> settings;
};

} // namespace

TEST_F(DoNotDisturb, IsTheNotificationServersInhibitedState)
{
    // Asked before serve(), while the bus is running but nobody owns the notification name.
    EXPECT_FALSE(asked()) << "no notification server";
    FakeNotifications notifications;
    serve(&notifications);
    EXPECT_FALSE(asked());
    notifications.doNotDisturb = true;
    EXPECT_TRUE(asked());

    // No session bus: answered at once.
    std::optional<bool> withoutBus;
    askDoNotDisturb(QDBusConnection(QString()), [&](bool on) { withoutBus = on; });
    EXPECT_EQ(withoutBus, std::optional<bool>(false));
}

TEST_F(DoNotDisturb, AServerWithoutTheStateNeverSilences)
{
    OlderNotifications notifications;
    serve(&notifications);
    EXPECT_FALSE(asked());
}

TEST_F(DoNotDisturb, SilencesTheCopySoundOnlyWhenTheSettingAsksForIt)
{
    FakeNotifications notifications;
    serve(&notifications);
    int silenced = 0, played = 0;

    notifications.doNotDisturb = true;
    playUnlessDoNotDisturb(*settings, [&] { ++silenced; }, client);
    // The state must not be switched off before the first question has read it, or that question
    // would see false and play the sound.
    ASSERT_TRUE(testsupport::waitUntil([&] { return notifications.reads == 1; }, 10000));
    notifications.doNotDisturb = false;
    playUnlessDoNotDisturb(*settings, [&] { ++played; }, client);
    // Answers come in the order asked: once the second plays, the first was decided.
    ASSERT_TRUE(testsupport::waitUntil([&] { return played == 1; }, 10000));
    EXPECT_EQ(silenced, 0);

    // With the setting off, Do Not Disturb is not asked and the sound plays at once.
    notifications.doNotDisturb = true;
    settings->setBool(QStringLiteral("stopPlayingSoundInFocusMode"), false);
    playUnlessDoNotDisturb(*settings, [&] { ++played; }, client);
    EXPECT_EQ(played, 2);
    // One read for each of the first two calls. The third, made with the setting off, adds none.
    EXPECT_EQ(notifications.reads, 2);
}

TEST(SoundEffect, NamesResolveToThemeSoundsThenToTheShippedSound)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QByteArray savedDirs = qgetenv("XDG_DATA_DIRS");
    // Points the system folders at a place without sounds, so that themes installed on the machine
    // cannot change the results.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(data + QStringLiteral("/none")));
    const QString stereo = data + QStringLiteral("/sounds/freedesktop/stereo");

    // The default name plays without any sound theme installed.
    EXPECT_EQ(soundEffectPath(QStringLiteral("Frog")), QStringLiteral(":/sounds/Frog.wav"));
    EXPECT_EQ(soundEffectUrl(QStringLiteral("Frog")), QUrl(QStringLiteral("qrc:/sounds/Frog.wav")));
    QFile shipped(QStringLiteral(":/sounds/Frog.wav"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    // A WAV file begins with RIFF, four bytes of size and then WAVE, hence the look at offset 8.
    const QByteArray header = shipped.read(12);
    EXPECT_TRUE(header.startsWith("RIFF") && header.mid(8, 4) == "WAVE");
    EXPECT_GT(shipped.size(), 1000);

    const QString bell = writeSound(stereo, QStringLiteral("bell"));
    const QString themedFrog = writeSound(stereo, QStringLiteral("Frog"));
    const QString absolute = writeSound(data + QStringLiteral("/mine"), QStringLiteral("click"));
    struct Row {
        QString name;
        QString path;
    };
    // Only bell, Frog and click were written above. Glass therefore resolves to bell.wav, while
    // Ping has a counterpart that is not there and gives an empty path.
    const std::vector<Row> rows{
        {QStringLiteral("Frog"), themedFrog},      // the theme's own sound wins
        {QStringLiteral("Glass"), bell},           // a freedesktop counterpart
        {QStringLiteral("Ping"), QString()},       // counterpart not installed, nothing shipped
        {QStringLiteral("Nope"), QString()},
        {QString(), QString()},
        {absolute, absolute},
        {QStringLiteral("mine/click.wav"), QString()}, // relative paths are not looked up
        {data + QStringLiteral("/missing.wav"), QString()},
    };
    for (const Row& row : rows)
        EXPECT_EQ(soundEffectPath(row.name), row.path) << qPrintable(row.name);
    EXPECT_EQ(soundEffectUrl(QStringLiteral("Glass")), QUrl::fromLocalFile(bell));
    EXPECT_TRUE(soundEffectUrl(QStringLiteral("Nope")).isEmpty());
    // Put back because the variable holds for the whole process, including later tests.
    qputenv("XDG_DATA_DIRS", savedDirs);
}

TEST(SoundEffect, AMachineWithoutAudioStaysQuietAndKeepsNoEffectPerCopy)
{
    // No sound server to reach, as on a machine without audio.
    qputenv("PULSE_SERVER", "unix:/nonexistent/velmo-test");
    auto settings = platform::UserDefaults::suite(QStringLiteral("sound-effect-tests"));
    AppSettings::registerDefaults(*settings);
    settings->setString(QStringLiteral("soundEffectName"), QStringLiteral("Frog"));
    settings->setDouble(QStringLiteral("soundEffectVolume"), 0.5);

    QStringList messages;
    capturedMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    // Taken as a baseline, so the test asks only that the twenty calls leave no effects behind.
    const int before = liveSoundEffects();
    for (int copy = 0; copy < 20; ++copy) {
        playSoundEffect(*settings);
        // Gives queued work a chance to run between copies, as it would in the running
        // application.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // Effects that were made have loaded their sound (and tried to play it).
    EXPECT_TRUE(testsupport::waitUntil([] { return settledSoundEffects(); }, 10000));
    // The handler goes back first, so no message can reach the local list after this point.
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    EXPECT_EQ(liveSoundEffects(), before);
    for (const QString& message : messages)
        EXPECT_FALSE(message.contains(QStringLiteral("audio device"), Qt::CaseInsensitive)) << qPrintable(message);
}

#include "SoundEffectTests.moc"
