#pragma once

// Small POSIX file helpers of the journal: folders made 0700, files 0600,
// nothing opened through a symbolic link.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace diagnosticsfs {

struct ItemInfo {
    bool isSymbolicLink = false;
    bool isDirectory = false;
    bool isRegularFile = false;
    qint64 size = 0;
    QDateTime modificationDate;
};

struct Entry {
    QString name;
    QString path;
    ItemInfo info;
};

QString lastPathComponent(const QString& path);
QString parentPath(const QString& path);

// The item itself (links not followed); nothing when it does not exist;
// other failures throw the file system's error.
std::optional<ItemInfo> itemInfo(const QString& path);
bool itemExists(const QString& path);

// Creates the folder and its missing parents with mode 0700.
void makeDirectories(const QString& path);

// Entries of a folder, hidden ones included, with their own properties.
// Entries that vanish while listed are left out.
std::vector<Entry> list(const QString& path);

// Calls `visit` for every item below `path`, hidden items skipped, folders
// that cannot be entered skipped; links are reported, never followed.
void walk(const QString& path, const std::function<void(const Entry&)>& visit);

// Opens a file without following a link at its folder or at itself; a link
// throws the "symbolic link at" error. Returns the descriptor.
int openNoFollow(const QString& path, int flags, int mode = 0600);

QByteArray readFile(const QString& path);
// Written beside the target (0600) and moved into place.
void writeAtomically(const QString& path, const QByteArray& data);
void setModificationDate(const QString& path, const QDateTime& date);
// Removes a file, or a folder with everything in it; links are removed, not followed.
void removeItem(const QString& path);

} // namespace diagnosticsfs
