#include "Velmo/Monitor/SoundEffect.h"

#include <QDir>
#include <QFile>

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
