#pragma once

#include <QString>

namespace platform::paths {

// The XDG base folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME;
// a relative or empty value falls back to ~/.local/share, ~/.config, ~/.cache).
QString dataHome();
QString configHome();
QString cacheHome();

// The folders below are created on first use, mode 0700 (an existing folder
// of ours that is looser is tightened; a missing XDG base folder is made
// 0700 too). They are read from the environment on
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
// The user's private runtime folder: $XDG_RUNTIME_DIR/<bundle identifier>/
// when the runtime folder exists and belongs to the user. Otherwise a folder
// in the system temporary folder that every process of the user finds again:
// <identifier>-<uid> when it is ours (a real folder, owned by the user, no
// access for others); when another user holds that name, a folder with an
// unguessable name, <identifier>-<uid>-XXXXXX, made once and looked up by its
// owner and mode. Empty when nothing can be made.
QString runtimeDirectory(const QString& bundleIdentifier = {});
// A private temporary folder: "tmp" inside the runtime folder, so that
// clean-ups of temporary files never reach the runtime folder's own files.
// Empty when nothing can be made.
QString temporaryDirectory(const QString& bundleIdentifier = {});

// Creates `path` (and missing parents) and makes the last folder 0700.
// Refuses (false) when the path exists but is a symbolic link, not a folder,
// or belongs to another user.
bool makePrivateDirectory(const QString& path);

} // namespace platform::paths
