/*
 * Deletes files not used for more than a day from a folder tree and returns what it found.
 * cleanTemporaryFolder opens the top folder and walk recurses from there, adding to one shared
 * result. Each entry is examined, opened and removed relative to the descriptor of its open parent
 * folder, so the path strings serve only the log.
 */
#include "Velmo/Shell/TemporaryFolderCleanup.h"

#include "Platform/Core/Logging.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcCleanup, "app.velmo.Velmo.AppDelegate")

namespace {

constexpr qint64 kMaximumAgeSeconds = 86400;

// Walks the folder open at `dirFd` (taken over and closed); `path` only names it in logs.
void walk(int dirFd, const QString& path, qint64 nowSeconds, TemporaryFolderCleanup& result, int depth)
{
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours and must be closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Besides hidden files this skips "." and "..", which would otherwise send the walk back
        // into itself or up out of the folder.
        if (name[0] == '.')
            continue;
        const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st{};
        // Describes a symbolic link itself, not its target, so a link passes neither the folder
        // test nor the regular file test below and stays in place.
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qCWarning(lcCleanup).noquote() << QStringLiteral("Error while enumerating files %1: %2")
                                                  .arg(entryPath, QString::fromLocal8Bit(std::strerror(errno)));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The top folder has depth 0. Every level keeps a descriptor open while its children
            // are walked, so the limit also bounds the open descriptors.
            if (depth >= 64)
                continue;
            const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                walk(child, entryPath, nowSeconds, result, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        // relatime keeps no fresh access time, so a file read lately may only show a new modification time.
        const qint64 lastUse = qMax<qint64>(st.st_atim.tv_sec, st.st_mtim.tv_sec);
        // An age of exactly 86,400 seconds keeps the file; 86,401 makes it a candidate.
        if (nowSeconds - lastUse <= kMaximumAgeSeconds)
            continue;
        // Counted before the removal is tried, so candidates minus removed gives the number of
        // failures.
        ++result.candidates;
        result.bytes += st.st_size;
        if (::unlinkat(::dirfd(dir), name, 0) == 0) {
            ++result.removed;
            qCInfo(lcCleanup).noquote() << "Remove file at" << entryPath;
        } else {
            qCWarning(lcCleanup).noquote() << QStringLiteral("Error removing file %1: %2")
                                                  .arg(entryPath, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    ::closedir(dir);
}

} // namespace

TemporaryFolderCleanup cleanTemporaryFolder(const QString& folder, const QDateTime& now)
{
    TemporaryFolderCleanup result;
    if (folder.isEmpty())
        return result;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is missing, unreadable or itself a symbolic link gives an all-zero result
    // without a log line.
    if (fd < 0)
        return result;
    walk(fd, folder, now.toSecsSinceEpoch(), result, 0);
    qCDebug(lcCleanup).noquote() << QStringLiteral("Clean tmp folder, %1 files removed, %2 bytes freed")
                                        .arg(result.candidates)
                                        .arg(result.bytes);
    return result;
}
