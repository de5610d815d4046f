#include "Velmo/Monitor/SoundEffect.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#ifdef VELMO_HAVE_SOUND
#include <QSoundEffect>
#endif

QString soundEffectPath(const QString& name)
{
    if (name.isEmpty())
        return {};
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList bases{qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"))};
    bases << dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!name.contains(QLatin1Char('/'))) {
        for (const QString& base : bases) {
            for (const char* theme : {"freedesktop/stereo", "Velmo"}) {
                const QString path = base + QStringLiteral("/sounds/") + QLatin1String(theme) + QLatin1Char('/') + name
                    + QStringLiteral(".wav");
                if (QFileInfo(path).isFile())
                    return path;
            }
        }
    }
    const QFileInfo file(name);
    if (file.isAbsolute() && file.isFile())
        return file.absoluteFilePath();
    return {};
}

void playSoundEffect(const platform::UserDefaults& settings)
{
    // The desktop reports no Focus state here, so the Focus setting never
    // silences the sound.
    const auto name = settings.string(rawValue(AppSettingsKey::soundEffectName));
    if (!name || name->isEmpty())
        return;
    const QString path = soundEffectPath(*name);
    if (path.isEmpty())
        return;
#ifdef VELMO_HAVE_SOUND
    auto* effect = new QSoundEffect;
    effect->setSource(QUrl::fromLocalFile(path));
    effect->setVolume(settings.floatValue(rawValue(AppSettingsKey::soundEffectVolume)));
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
        if (!effect->isPlaying())
            effect->deleteLater();
    });
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Error)
            effect->deleteLater();
        else if (effect->status() == QSoundEffect::Ready)
            effect->play();
    });
#endif
}
