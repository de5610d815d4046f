// The copy sound's player, a module of its own: Velmo loads it (and with it
// Qt Multimedia and the sound server's libraries) at the first sound, not at
// start. See soundPlayer() in SoundEffect.cpp.

#include <QAudioDevice>
#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>
#include <QVariant>

Q_LOGGING_CATEGORY(lcSoundPlayer, "app.velmo.Velmo.SoundEffect")

namespace {

constexpr const char* kPlayWhenReady = "velmoPlayWhenReady";

// Asked once: with no audio output an effect only warns, and never ends.
bool hasAudioOutput()
{
    static const bool found = [] {
        const bool any = !QMediaDevices::defaultAudioOutput().isNull();
        if (!any)
            qCInfo(lcSoundPlayer) << "No audio output: copies make no sound";
        return any;
    }();
    return found;
}

// One effect per sound, kept for the next copy and owned by the application.
QSoundEffect* effectFor(const QUrl& url)
{
    static QHash<QString, QPointer<QSoundEffect>> effects;
    const QString key = url.toString();
    if (QSoundEffect* effect = effects.value(key))
        return effect;
    auto* effect = new QSoundEffect(QCoreApplication::instance());
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect, key] {
        if (effect->status() == QSoundEffect::Error) {
            // Tried again, from the file, on the next copy.
            qCDebug(lcSoundPlayer) << "The sound" << key << "cannot be played";
            effects.remove(key);
            effect->deleteLater();
        } else if (effect->status() == QSoundEffect::Ready && effect->property(kPlayWhenReady).toBool()) {
            effect->setProperty(kPlayWhenReady, false);
            effect->play();
        }
    });
    effects.insert(key, effect);
    effect->setSource(url);
    return effect;
}

} // namespace

// Plays the sound at `url` (file: or qrc:, UTF-8) at `volume` (0 to 1).
// Main thread.
extern "C" Q_DECL_EXPORT void velmoPlaySoundEffect(const char* url, float volume)
{
    if (!hasAudioOutput())
        return;
    QSoundEffect* effect = effectFor(QUrl(QString::fromUtf8(url)));
    effect->setVolume(volume);
    if (effect->status() == QSoundEffect::Ready)
        effect->play();
    else
        effect->setProperty(kPlayWhenReady, true);
}
