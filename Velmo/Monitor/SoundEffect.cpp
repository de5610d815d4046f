/*
 * Turns the configured copy sound into a playable URL and hands it to a separately loaded player.
 * A request resolves the name through theme folders, a counterpart table and built-in resources,
 * then waits for the Do Not Disturb answer if the settings ask for it, and only then loads the
 * player module. The last resolved URL and the player's entry point live in function statics
 * without a lock, so requests must stay on one thread. Failure at any step ends in silence, not in
 * an error for the caller.
 */
#include "Velmo/Monitor/SoundEffect.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include <QLibrary>

VELMO_LOGGING_CATEGORY(lcSoundEffect, "app.velmo.Velmo.SoundEffect")

namespace {

// The stored names are the original system sounds; where the freedesktop
// theme has a sound of the same use, it stands in.
QString freedesktopName(const QString& name)
{
    // A name not listed gives an empty string, which soundEffectPath takes as "no counterpart".
    static const QHash<QString, QString> names{
        {QStringLiteral("Basso"), QStringLiteral("dialog-error")},
        {QStringLiteral("Funk"), QStringLiteral("dialog-warning")},
        {QStringLiteral("Glass"), QStringLiteral("bell")},
        {QStringLiteral("Hero"), QStringLiteral("complete")},
        {QStringLiteral("Ping"), QStringLiteral("message")},
        {QStringLiteral("Pop"), QStringLiteral("message-new-instant")},
        {QStringLiteral("Submarine"), QStringLiteral("dialog-information")},
        {QStringLiteral("Tink"), QStringLiteral("bell")},
    };
    return names.value(name);
}

QStringList soundBases()
{
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // Unset and set-but-empty both read as empty here, so both get the default folders.
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    // The user's own data folder comes first, so a sound placed there wins over a system-wide one
    // of the same name.
    QStringList bases{qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"))};
    bases << dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return bases;
}

QString themeSound(const QString& name)
{
    for (const QString& base : soundBases()) {
        // Both themes are tried within one base before the next base: for "Glass",
        // sounds/freedesktop/stereo/Glass.wav, then sounds/Velmo/Glass.wav, under the user's
        // folder before /usr/local/share.
        for (const char* theme : {"freedesktop/stereo", "Velmo"}) {
            const QString path = base + QStringLiteral("/sounds/") + QLatin1String(theme) + QLatin1Char('/') + name
                + QStringLiteral(".wav");
            if (QFileInfo(path).isFile())
                return path;
        }
    }
    return {};
}

using PlaySoundFunction = void (*)(const char* url, float volume);

// The player module, loaded at the first sound: beside the program, else
// where the build made it. Nothing (silence) when there is none.
PlaySoundFunction soundPlayer()
{
    // The search runs once per process and its result is kept, null included: a module installed
    // later is picked up only after a restart.
    static const PlaySoundFunction play = []() -> PlaySoundFunction {
        QStringList candidates{QCoreApplication::applicationDirPath() + QStringLiteral("/" VELMO_SOUND_MODULE_NAME)};
#ifdef VELMO_SOUND_MODULE
        candidates << QStringLiteral(VELMO_SOUND_MODULE);
#endif
        for (const QString& path : candidates) {
            if (!QFileInfo::exists(path))
                continue;
            QLibrary module(path);
            // resolve() loads the library on demand. The cast is unchecked, so the symbol name and
            // signature must change together with the extern "C" function in
            // SoundPlayerModule.cpp.
            if (auto f = reinterpret_cast<PlaySoundFunction>(module.resolve("velmoPlaySoundEffect")))
                return f; // a library stays loaded after its QLibrary goes
            qCWarning(lcSoundEffect) << "Cannot load the sound player" << path << module.errorString();
        }
        qCInfo(lcSoundEffect) << "No sound player in this build: copies make no sound";
        return nullptr;
    }();
    return play;
}

// The sound of `name`, looked up again after a minute or for another name: a
// copy does not search the sound themes each time. Main thread.
QUrl rememberedSoundEffectUrl(const QString& name)
{
    static QString rememberedName;
    static QUrl remembered;
    static QElapsedTimer age;
    // The age is invalid until the first lookup. Hits don't restart it: looked up at 0 s and used
    // at 30 s and 59 s, the sound is still searched again after 60 s. An empty result is
    // remembered too, so a newly added file may take a minute to be heard.
    if (name != rememberedName || !age.isValid() || age.hasExpired(60000)) {
        remembered = soundEffectUrl(name);
        rememberedName = name;
        age.start();
    }
    return remembered;
}

} // namespace

QString soundEffectPath(const QString& name)
{
    if (name.isEmpty())
        return {};
    // A slash marks a file path. A relative or missing one ends here without trying the themes, so
    // names joined to folders below contain no slash.
    if (name.contains(QLatin1Char('/'))) {
        const QFileInfo file(name);
        return file.isAbsolute() && file.isFile() ? file.absoluteFilePath() : QString();
    }
    if (QString path = themeSound(name); !path.isEmpty())
        return path;
    if (const QString counterpart = freedesktopName(name); !counterpart.isEmpty()) {
        if (QString path = themeSound(counterpart); !path.isEmpty())
            return path;
    }
    const QString shipped = QStringLiteral(":/sounds/") + name + QStringLiteral(".wav");
    if (QFileInfo(shipped).isFile())
        return shipped;
    return {};
}

QUrl soundEffectUrl(const QString& name)
{
    const QString path = soundEffectPath(name);
    if (path.isEmpty())
        return {};
    // ":/sounds/Frog.wav" becomes "qrc:/sounds/Frog.wav".
    if (path.startsWith(QLatin1String(":/")))
        return QUrl(QStringLiteral("qrc") + path);
    return QUrl::fromLocalFile(path);
}

void askDoNotDisturb(const QDBusConnection& bus, std::function<void(bool)> then)
{
    // Here `then` runs before this function returns; otherwise it runs later from the event loop.
    // Callers must cope with both.
    if (!bus.isConnected()) {
        then(false);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("Inhibited");
    // Bounded: a hanging server delays one sound, never the next copy.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, 500), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, then = std::move(then)] {
                         // Deferred, because the watcher is still emitting the signal that called
                         // this.
                         watcher->deleteLater();
                         const QDBusPendingReply<QDBusVariant> reply = *watcher;
                         if (reply.isError()) {
                             qCDebug(lcSoundEffect) << "No Do Not Disturb state:" << reply.error().name();
                             then(false);
                             return;
                         }
                         const QVariant inhibited = reply.value().variant();
                         // The type is checked first because toBool() would also turn a non-zero
                         // number or most texts into true.
                         then(inhibited.typeId() == QMetaType::Bool && inhibited.toBool());
                     });
}

void playUnlessDoNotDisturb(const platform::UserDefaults& settings, std::function<void()> play,
                            const QDBusConnection& bus)
{
    if (!settings.boolValue(rawValue(AppSettingsKey::stopPlayingSoundInFocusMode))) {
        play();
        return;
    }
    askDoNotDisturb(bus, [play = std::move(play)](bool doNotDisturb) {
        if (doNotDisturb)
            qCDebug(lcSoundEffect) << "Do Not Disturb is on: no copy sound";
        else
            play();
    });
}

void playSoundEffect(const platform::UserDefaults& settings)
{
    const auto name = settings.string(rawValue(AppSettingsKey::soundEffectName));
    if (!name || name->isEmpty())
        return;
    const QUrl url = rememberedSoundEffectUrl(*name);
    if (url.isEmpty()) {
        qCDebug(lcSoundEffect) << "No sound named" << *name;
        return;
    }
    const float volume = settings.floatValue(rawValue(AppSettingsKey::soundEffectVolume));
    // Captured by value, since this may run after playSoundEffect has returned. soundPlayer() is
    // called inside, so a suppressed sound doesn't load the module.
    playUnlessDoNotDisturb(settings, [url, volume] {
        if (PlaySoundFunction play = soundPlayer())
            play(url.toString().toUtf8().constData(), volume);
    });
}
