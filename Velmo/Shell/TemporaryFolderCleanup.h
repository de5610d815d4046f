#pragma once

#include <QDateTime>
#include <QString>

// What one clean-up of the private temporary folder found.
struct TemporaryFolderCleanup {
    int candidates = 0;   // files older than a day, removed or not
    qint64 bytes = 0;     // their total size
    int removed = 0;
};

// Removes regular files older than one day (by the later of access and
// modification time, strictly more than 86,400 s before `now`) from `folder`
// and its sub-folders. Hidden entries are skipped; no symbolic link is
// followed or entered, and folders themselves are kept. Errors are logged
// and the walk goes on. Any thread.
TemporaryFolderCleanup cleanTemporaryFolder(const QString& folder, const QDateTime& now);
