#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Desktop/DesktopEntry.h"

#include <QIcon>
#include <QList>
#include <QStringList>
#include <QUrl>

namespace platform {

// The argument lists (program first) that an entry's Exec line gives for
// `urls`: one list, or one per URL when the line takes a single file or
// URL. No shell is involved: a path or URL always lands in one argument,
// files as absolute paths and links as encoded URLs, so neither can add
// options, arguments or commands. Throws Error (DesktopError::Unsupported)
// for a malformed line, a field code that is unknown, inside quotes or in
// the command string of a shell ("sh -c", also run through "env"), a remote URL for a file-only
// line, and a program that cannot be found.
QList<QStringList> execArguments(const DesktopEntry& entry, const QList<QUrl>& urls);

// Starts the entry's program for `urls`, detached, in the entry's Path (or
// the home folder); answers the process ID of each run it started. Throws
// Error as above, or DesktopError::LaunchFailed.
QList<qint64> launchApplication(const DesktopEntry& entry, const QList<QUrl>& urls);

// The icon an entry names: a theme icon, or a file for an absolute path.
QIcon applicationIcon(const DesktopEntry& entry);

} // namespace platform
