#include "Platform/Core/Paths.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

VELMO_LOGGING_CATEGORY(lcPaths, "platform.Paths")

namespace platform::paths {

namespace {

QString baseFolder(const char* variable, const char* fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + u'/' + QLatin1String(fallbackBelowHome));
}

QString identifierOr(const QString& id)
{
    return id.isEmpty() ? bundle::identifier() : id;
}

// A folder name must not walk out of its base.
bool safeName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/')
        && !name.contains(QChar(0));
}

bool ownedPrivateFolder(const QByteArray& path)
{
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

} // namespace

QString dataHome() { return baseFolder("XDG_DATA_HOME", ".local/share"); }
QString configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }
QString cacheHome() { return baseFolder("XDG_CACHE_HOME", ".cache"); }

namespace {

// Makes the missing folders of `path` 0700, as the XDG base folders are made
// (a fresh home's ~/.cache).
bool makeMissingPrivate(const QString& path)
{
    const QString parent = QFileInfo(path).path();
    if (parent != path && !QFileInfo(parent).isDir() && !makeMissingPrivate(parent))
        return false;
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool makePrivateDirectory(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const QByteArray native = QFile::encodeName(clean);
    struct stat st{};
    if (::lstat(native.constData(), &st) != 0) {
        const QString parent = QFileInfo(clean).path();
        if (!QDir().mkpath(parent))
            return false;
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        qCWarning(lcPaths) << "Refusing folder that is not a private folder of ours:" << clean;
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString appGroupContainer(const QString& appGroupIdentifier)
{
    if (!safeName(appGroupIdentifier))
        return {};
    const QString path = dataHome() + u'/' + appGroupIdentifier;
    makeMissingPrivate(dataHome());
    // Never another folder: a store elsewhere would split the history.
    if (!makePrivateDirectory(path))
        qCWarning(lcPaths) << "The app-group container cannot be made:" << path;
    return path;
}

QString configurationDirectory(const QString& bundleIdentifier)
{
    const QString id = identifierOr(bundleIdentifier);
    if (!safeName(id))
        return {};
    const QString path = configHome() + u'/' + id;
    makeMissingPrivate(configHome());
    return makePrivateDirectory(path) ? path : QString();
}

QString cachesDirectory(const QString& bundleIdentifier)
{
    const QString id = identifierOr(bundleIdentifier);
    if (!safeName(id))
        return {};
    const QString path = cacheHome() + u'/' + id;
    makeMissingPrivate(cacheHome());
    return makePrivateDirectory(path) ? path : QString();
}

namespace {

// A folder in the shared temporary folder that is ours alone: a real folder
// (no link), owned by the user, closed to group and others. A looser folder
// is not tightened: others may have put files in it meanwhile.
bool trustedSharedFolder(const QByteArray& path)
{
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The first of our unguessable fallback folders <prefix>XXXXXX in `tmp`, by name.
QString existingFallback(const QString& tmp, const QString& prefix)
{
    QStringList names = QDir(tmp).entryList({prefix + QStringLiteral("??????")},
                                            QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    for (const QString& name : std::as_const(names)) {
        const QString path = tmp + u'/' + name;
        if (trustedSharedFolder(QFile::encodeName(path)))
            return path;
    }
    return {};
}

} // namespace

QString runtimeDirectory(const QString& bundleIdentifier)
{
    const QString id = identifierOr(bundleIdentifier);
    if (!safeName(id))
        return {};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Local sockets live here: their whole path must fit a socket address.
    const auto socketsFit = [](const QString& folder) {
        return QFile::encodeName(folder).size() + qsizetype(sizeof("/instance.socket")) <= qsizetype(sizeof(sockaddr_un::sun_path));
    };
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && ownedPrivateFolder(QFile::encodeName(runtime))) {
        const QString path = QDir::cleanPath(runtime) + u'/' + id;
        if (!socketsFit(path))
            qCWarning(lcPaths).noquote() << "The runtime folder" << path
                                         << "is too long a path for a local socket; a short private folder is used";
        else if (makePrivateDirectory(path))
            return path;
    }
    // Shared temporary folder: a per-user name, accepted only when it is ours.
    const QString tmp = QDir::cleanPath(QDir::tempPath());
    const QString shared = tmp + u'/' + id + u'-' + QString::number(::getuid());
    const QByteArray sharedNative = QFile::encodeName(shared);
    struct stat st{};
    if (::lstat(sharedNative.constData(), &st) != 0 && errno == ENOENT)
        ::mkdir(sharedNative.constData(), 0700);
    if (trustedSharedFolder(sharedNative))
        return shared;
    qCWarning(lcPaths) << "Not using" << shared << "(not a private folder of this user)";

    // Somebody else holds that name: one unguessable folder of ours, found
    // again by every later process. Made under a lock in the user's own
    // cache folder, so two processes starting together agree on one.
    const QString prefix = id + u'-' + QString::number(::getuid()) + u'-';
    if (const QString found = existingFallback(tmp, prefix); !found.isEmpty())
        return found;
    std::unique_ptr<QLockFile> lock;
    if (const QString caches = cachesDirectory(id); !caches.isEmpty()) {
        lock = std::make_unique<QLockFile>(caches + QStringLiteral("/runtime-folder.lock"));
        lock->setStaleLockTime(10000);
        if (!lock->tryLock(5000))
            lock.reset();
    }
    if (const QString found = existingFallback(tmp, prefix); !found.isEmpty())
        return found;
    QByteArray templ = QFile::encodeName(tmp + u'/' + prefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(templ.data()))
        return {};
    return QFile::decodeName(templ);
}

QString temporaryDirectory(const QString& bundleIdentifier)
{
    const QString runtime = runtimeDirectory(bundleIdentifier);
    if (runtime.isEmpty())
        return {};
    const QString path = runtime + QStringLiteral("/tmp");
    return makePrivateDirectory(path) ? path : QString();
}

} // namespace platform::paths
