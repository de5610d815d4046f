#pragma once

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace platform {
class UserDefaults;
}

// The copy sound: "soundEffectName" (a sound name such as "Frog", or a WAV
// file path; empty: silence) at "soundEffectVolume", unless
// "stopPlayingSoundInFocusMode" is on while the desktop's Do Not Disturb is.
// Returns at once; a sound that cannot be found or played is silence, and so
// is every sound on a machine without an audio output (asked once). One effect
// per sound is kept and played again. Main thread.
void playSoundEffect(const platform::UserDefaults& settings);
// Calls `play` now, or once the desktop has answered that Do Not Disturb is
// off, when "stopPlayingSoundInFocusMode" is on. `play` runs on the calling
// thread's event loop or not at all.
void playUnlessDoNotDisturb(const platform::UserDefaults& settings, std::function<void()> play,
                            const QDBusConnection& bus = QDBusConnection::sessionBus());
// Do Not Disturb is the notification server's "Inhibited" property
// (org.freedesktop.Notifications). `then(true)` only when the server says so;
// no server, no such property or no answer within half a second is false.
void askDoNotDisturb(const QDBusConnection& bus, std::function<void(bool)> then);
// The file a sound name stands for, or an empty text: an absolute WAV path as
// it is; else "<name>.wav" of the desktop's sound themes (the name itself,
// then its freedesktop counterpart); else the sound Velmo ships under that
// name (":/sounds/<name>.wav").
QString soundEffectPath(const QString& name);
// The same as a URL QSoundEffect can play (file: or qrc:); empty when none.
QUrl soundEffectUrl(const QString& name);
