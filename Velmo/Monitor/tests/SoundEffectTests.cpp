#include "Velmo/Monitor/SoundEffect.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "TestSupport/TestSupport.h"
#include <gtest/gtest.h>

namespace {

QString writeSound(const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("RIFF");
    return path;
}

QStringList* capturedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedMessages)
        capturedMessages->append(message);
}

// QSoundEffect::Ready and QSoundEffect::Error.
bool settledSoundEffects()
{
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
    return count;
}

} // namespace

TEST(SoundEffect, NamesResolveToThemeSoundsThenToTheShippedSound)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QByteArray savedDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_DIRS", QFile::encodeName(data + QStringLiteral("/none")));
    const QString stereo = data + QStringLiteral("/sounds/freedesktop/stereo");

    // The default name plays without any sound theme installed.
    EXPECT_EQ(soundEffectPath(QStringLiteral("Frog")), QStringLiteral(":/sounds/Frog.wav"));
    EXPECT_EQ(soundEffectUrl(QStringLiteral("Frog")), QUrl(QStringLiteral("qrc:/sounds/Frog.wav")));
    QFile shipped(QStringLiteral(":/sounds/Frog.wav"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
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
    const int before = liveSoundEffects();
    for (int copy = 0; copy < 20; ++copy) {
        playSoundEffect(*settings);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // Effects that were made have loaded their sound (and tried to play it).
    EXPECT_TRUE(testsupport::waitUntil([] { return settledSoundEffects(); }, 10000));
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    EXPECT_EQ(liveSoundEffects(), before);
    for (const QString& message : messages)
        EXPECT_FALSE(message.contains(QStringLiteral("audio device"), Qt::CaseInsensitive)) << qPrintable(message);
}
