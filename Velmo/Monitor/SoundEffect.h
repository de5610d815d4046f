#pragma once

#include <QString>

namespace platform {
class UserDefaults;
}

// The copy sound: "soundEffectName" (a sound of the desktop's sound theme or
// a WAV file path; empty: silence) at "soundEffectVolume". Returns at once;
// a sound that cannot be found or played is silence. Main thread.
void playSoundEffect(const platform::UserDefaults& settings);
// The file a sound name stands for, or an empty text.
QString soundEffectPath(const QString& name);
