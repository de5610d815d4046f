/*
 * Wraps the POSIX file calls that the journal uses and throws errors that carry the path
 * concerned. Items are examined without following symbolic links, so a link shows up as a link and
 * not as its target. Reading and writing go through openNoFollow(), and writeAtomically() replaces
 * a file by renaming a finished one over it. walk() and removeItem() recurse on top of list(). No
 * state is kept between calls.
 */
#include "DiagnosticsKit/JournalFileSystem.h"

#include "DiagnosticsKit/DiagnosticConfiguration.h"

#include "Platform/Core/Error.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diagnosticsfs {

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// For a link examined without following it, only isSymbolicLink is set, so the folder and
// regular-file tests of callers exclude links.
ItemInfo infoFrom(const struct stat& st)
{
    ItemInfo info;
    info.isSymbolicLink = S_ISLNK(st.st_mode);
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegularFile = S_ISREG(st.st_mode);
    info.size = qint64(st.st_size);
    // Cuts to whole milliseconds: 1 s and 234567890 ns become 1234 ms.
    info.modificationDate = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000
                                                               + st.st_mtim.tv_nsec / 1000000,
                                                           QTimeZone::utc());
    return info;
}

[[noreturn]] void throwErrno(int error, const QString& path) { throw platform::posixError(error, path); }

// Closes its descriptor on every way out of a scope, exceptions included. A value of -1 owns
// nothing, and setting it hands the descriptor over. It must not be copied, or both copies would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

[[noreturn]] void throwOpenError(int error, const QString& path)
{
    // With O_NOFOLLOW, open reports a link in the last component as ELOOP, which becomes the
    // journal's own error here.
    if (error == ELOOP)
        throw DiagnosticsKitError::unsafeStorage(QStringLiteral("symbolic link at ") + lastPathComponent(path));
    throwErrno(error, path);
}

} // namespace

// Trailing slashes are ignored: "/a/b/" gives "b". For "/" the result is empty.
QString lastPathComponent(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    return slash < 0 ? p : p.mid(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".". Both "/" and "." are their own
// parents, which makeDirectories() uses to stop.
QString parentPath(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return p.left(slash);
}

// Gives nothing when the item or a folder on its path is absent; any other failure throws.
std::optional<ItemInfo> itemInfo(const QString& path)
{
    struct stat st;
    if (::lstat(encoded(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throwErrno(errno, path);
    }
    return infoFrom(st);
}

// A link whose target is gone still exists here. Every lstat failure, denied access included,
// gives false.
bool itemExists(const QString& path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// Tries the full path first and climbs only when a parent is absent. With just "a" present,
// "a/b/c" fails, the recursion makes "a/b", and the second mkdir makes "a/b/c". New folders are
// open to their owner only.
void makeDirectories(const QString& path)
{
    const QByteArray p = encoded(path);
    if (::mkdir(p.constData(), 0700) == 0)
        return;
    // An existing file or link also ends here, so returning does not prove that a folder is at the
    // path.
    if (errno == EEXIST)
        return;
    if (errno != ENOENT)
        throwErrno(errno, path);
    const QString parent = parentPath(path);
    if (parent == path)
        throwErrno(ENOENT, path);
    makeDirectories(parent);
    // Another process may have made the folder since the first attempt, so EEXIST counts as
    // success.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        throwErrno(errno, path);
}

// Lists one level, hidden names included, in the order the system gives.
std::vector<Entry> list(const QString& path)
{
    Fd dir;
    dir.fd = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        throwErrno(errno, path);
    DIR* d = ::fdopendir(dir.fd);
    if (!d)
        throwErrno(errno, path);
    // The directory stream now owns the descriptor, and closedir() will close it. Leaving it in
    // dir would close it twice.
    dir.fd = -1;
    std::vector<Entry> entries;
    const int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The item was removed between reading its name and examining it, which can happen
            // while another process changes the tree.
            if (errno == ENOENT)
                continue;
            // Saved first, because closedir() may overwrite errno.
            const int error = errno;
            ::closedir(d);
            throwErrno(error, path + u'/' + QFile::decodeName(name));
        }
        const QString entryName = QFile::decodeName(name);
        entries.push_back({entryName, path + u'/' + entryName, infoFrom(st)});
    }
    ::closedir(d);
    return entries;
}

// Visits a folder before its contents. A folder that cannot be listed counts as empty, but
// exceptions from the visitor pass through. Names starting with a full stop are skipped with all
// below them, which leaves out the temporary files of writeAtomically(). Links are visited but not
// entered.
void walk(const QString& path, const std::function<void(const Entry&)>& visit)
{
    std::vector<Entry> entries;
    try {
        entries = list(path);
    } catch (const platform::Error&) {
        return;
    }
    for (const Entry& entry : entries) {
        if (entry.name.startsWith(u'.'))
            continue;
        visit(entry);
        if (entry.info.isDirectory)
            walk(entry.path, visit);
    }
}

// Opens the parent first and then the name relative to it, so neither of the last two path
// components may be a link. The caller owns the returned descriptor and must close it.
int openNoFollow(const QString& path, int flags, int mode)
{
    const QString parent = parentPath(path);
    Fd dir;
    dir.fd = ::open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0)
        throwOpenError(errno, parent);
    const int fd = ::openat(dir.fd, encoded(lastPathComponent(path)).constData(), flags | O_NOFOLLOW | O_CLOEXEC,
                            mode);
    if (fd < 0)
        throwOpenError(errno, path);
    return fd;
}

QByteArray readFile(const QString& path)
{
    Fd file;
    file.fd = openNoFollow(path, O_RDONLY);
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
        throwErrno(errno, path);
    QByteArray data;
    // Only a size hint: the loop reads until the end, so a file that grows meanwhile is still
    // taken in.
    data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno, path);
        }
        if (n == 0)
            break;
        data.append(buffer, qsizetype(n));
    }
    return data;
}

// Readers see either the old content or the complete new one. The temporary file lies in the same
// folder because rename() cannot cross file systems.
void writeAtomically(const QString& path, const QByteArray& data)
{
    const QString folder = parentPath(path);
    const QString temporary = folder + QStringLiteral("/.") + lastPathComponent(path) + u'.'
        + QString::number(QRandomGenerator::system()->generate64(), 36) + QStringLiteral(".tmp");
    Fd file;
    // O_EXCL makes the open fail rather than reuse a file that already has this name.
    file.fd = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    const char* p = data.constData();
    qsizetype left = data.size();
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // data skips it and leaves an empty file.
    while (left > 0) {
        const ssize_t n = ::write(file.fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::unlink(encoded(temporary).constData());
            throwErrno(error, path);
        }
        p += n;
        left -= n;
    }
    ::close(file.fd);
    // Keeps the destructor from closing the same number again, which could belong to another file
    // by then.
    file.fd = -1;
    if (::rename(encoded(temporary).constData(), encoded(path).constData()) != 0) {
        const int error = errno;
        ::unlink(encoded(temporary).constData());
        throwErrno(error, path);
    }
}

// Leaves the access time alone, and on a link changes the link itself.
void setModificationDate(const QString& path, const QDateTime& date)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long(ms % 1000) * 1000000;
    // Dates before 1970 leave a negative remainder, but nanoseconds must lie between 0 and
    // 999999999. For -1500 ms, -1 s and -500000000 ns become -2 s and 500000000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000;
    }
    if (::utimensat(AT_FDCWD, encoded(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(errno, path);
}

// Removes a link itself and not its target. Folders are emptied first, since rmdir() takes only
// empty ones. A missing item throws, and a failure midway leaves what was already removed gone.
void removeItem(const QString& path)
{
    struct stat st;
    if (::lstat(encoded(path).constData(), &st) != 0)
        throwErrno(errno, path);
    if (S_ISDIR(st.st_mode)) {
        for (const Entry& entry : list(path))
            removeItem(entry.path);
        if (::rmdir(encoded(path).constData()) != 0)
            throwErrno(errno, path);
        return;
    }
    if (::unlink(encoded(path).constData()) != 0)
        throwErrno(errno, path);
}

} // namespace diagnosticsfs
