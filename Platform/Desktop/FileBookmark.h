#pragma once

#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QString>

namespace platform {

// An opaque byte form that names a file (path, device, inode, machine) and
// resolves back to its path. File items travel between machines, so a
// bookmark made elsewhere still resolves by path, flagged stale.
struct FileBookmark {
    struct Resolved {
        QString path;
        bool isStale = false; // the path now names another file, or it was made elsewhere
    };

    // Throws Error when the file cannot be read.
    static QByteArray create(const QString& path);
    // Throws Error (DesktopError::BadBookmark) for bytes that are not a
    // bookmark, and a no-such-file error when nothing is at the path.
    static Resolved resolve(const QByteArray& bookmark);
};

} // namespace platform
