#include "Platform/Core/Paths.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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
    return makePrivateDirectory(path) ? path : QString();
}

QString cachesDirectory(const QString& bundleIdentifier)
{
    const QString id = identifierOr(bundleIdentifier);
    if (!safeName(id))
        return {};
    const QString path = cacheHome() + u'/' + id;
    return makePrivateDirectory(path) ? path : QString();
}

QString temporaryDirectory(const QString& bundleIdentifier)
{
    const QString id = identifierOr(bundleIdentifier);
    if (!safeName(id))
        return {};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && ownedPrivateFolder(QFile::encodeName(runtime))) {
        const QString path = QDir::cleanPath(runtime) + u'/' + id;
        if (makePrivateDirectory(path))
            return path;
    }
    // Shared temporary folder: a per-user name, accepted only when it is ours.
    const QString shared = QDir::tempPath() + u'/' + id + u'-' + QString::number(::getuid());
    if (makePrivateDirectory(shared))
        return shared;

    // Somebody else holds that name: fall back to a fresh unguessable folder for this process.
    static QMutex mutex;
    static QString fresh;
    QMutexLocker lock(&mutex);
    if (fresh.isEmpty() || !ownedPrivateFolder(QFile::encodeName(fresh))) {
        QByteArray templ = QFile::encodeName(QDir::tempPath() + u'/' + id + QStringLiteral("-XXXXXX"));
        if (::mkdtemp(templ.data()))
            fresh = QFile::decodeName(templ);
        else
            fresh.clear();
    }
    return fresh;
}

} // namespace platform::paths
