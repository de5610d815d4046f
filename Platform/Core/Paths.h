#pragma once

#include <QString>

namespace platform::paths {

// The XDG base folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME;
// a relative or empty value falls back to ~/.local/share, ~/.config, ~/.cache).
QString dataHome();
QString configHome();
QString cacheHome();

// The folders below are created on first use, mode 0700 (an existing folder
// of ours that is looser is tightened). They are read from the environment on
// every call, so a test can point them elsewhere.

// The shared container of an app group: $XDG_DATA_HOME/<identifier>/,
// that path even when it cannot be made (its users then fail on it; nothing
// moves elsewhere). Empty for an identifier that is not a plain name.
QString appGroupContainer(const QString& appGroupIdentifier);
// Standard configuration: $XDG_CONFIG_HOME/<bundle identifier>/ (by default
// the running program's bundle identifier).
QString configurationDirectory(const QString& bundleIdentifier = {});
// Caches: $XDG_CACHE_HOME/<bundle identifier>/.
QString cachesDirectory(const QString& bundleIdentifier = {});
// A private temporary folder: $XDG_RUNTIME_DIR/<bundle identifier>/ when the
// runtime folder exists and belongs to the user; otherwise a folder in the
// system temporary folder that is verified to be ours (a real folder, owned
// by the user, 0700) or, failing that, a fresh folder with an unguessable name.
// Empty when nothing can be made.
QString temporaryDirectory(const QString& bundleIdentifier = {});

// Creates `path` (and missing parents) and makes the last folder 0700.
// Refuses (false) when the path exists but is a symbolic link, not a folder,
// or belongs to another user.
bool makePrivateDirectory(const QString& path);

} // namespace platform::paths
