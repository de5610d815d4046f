#pragma once

#include <QString>
#include <QUrl>

namespace platform {
class UserDefaults;
}

// The copy sound: "soundEffectName" (a sound name such as "Frog", or a WAV
// file path; empty: silence) at "soundEffectVolume". Returns at once; a sound
// that cannot be found or played is silence, and so is every sound on a
// machine without an audio output (asked once). One effect per sound is
// kept and played again. Main thread.
void playSoundEffect(const platform::UserDefaults& settings);
// The file a sound name stands for, or an empty text: an absolute WAV path as
// it is; else "<name>.wav" of the desktop's sound themes (the name itself,
// then its freedesktop counterpart); else the sound Velmo ships under that
// name (":/sounds/<name>.wav").
QString soundEffectPath(const QString& name);
// The same as a URL QSoundEffect can play (file: or qrc:); empty when none.
QUrl soundEffectUrl(const QString& name);
