/*
 * Keeps upload payloads as uniquely named files in one private folder and deletes them afterwards.
 * stageAsset writes a file and returns its path; once records carry such paths, stagedAssetURLs
 * collects them and removeStagedAssets deletes them. Paths are normalised and their direct parent
 * compared with the folder, so a path that leads elsewhere is left alone. sweepStagedAssets
 * instead goes by file name and would also delete files an upload still needs. No list of staged
 * files is kept in memory.
 */
#include "Cumulet/AssetStaging.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcStaging, "app.velmo.Velmo.CloudAssetStaging")

namespace AssetStaging {
namespace {

const QString kFolderName = QStringLiteral("StratovaAssets");
const QString kErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

platform::Error posixError(int code, const QString& what)
{
    return platform::Error(kErrorDomain, code, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)));
}

bool isUuidName(const QString& name)
{
    // QUuid also parses the 38-character form with braces; the length test admits just the
    // 36-character form that stageAsset writes.
    return name.size() == 36 && !QUuid::fromString(name).isNull();
}

// The lexically normalised absolute path of `path`, or empty.
QString normalised(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return {};
    return QDir::cleanPath(path);
}

// Staged when the file's folder is the staging folder itself.
bool directlyInside(const QString& clean, const QString& folder)
{
    // Comparing the whole parent, not a prefix, rejects both "StratovaAssets/sub/file" and a
    // neighbour such as "StratovaAssets2/file".
    return !folder.isEmpty() && !clean.isEmpty() && QFileInfo(clean).path() == folder;
}

// The staging folder, created private, or a thrown error.
QString preparedFolder()
{
    const QString folder = stagingFolder();
    if (folder.isEmpty())
        throw posixError(ENOENT, QStringLiteral("No private temporary folder"));
    // A refusal is reported as EACCES whatever its cause.
    if (!platform::paths::makePrivateDirectory(folder))
        throw posixError(EACCES, QStringLiteral("Refused staging folder %1").arg(folder));
    return folder;
}

} // namespace

QString stagingFolder()
{
    const QString temp = platform::paths::temporaryDirectory();
    if (temp.isEmpty())
        return {};
    return QDir::cleanPath(temp + u'/' + kFolderName);
}

QString stageAsset(const QByteArray& bytes)
{
    const QString folder = preparedFolder();
    const QString path = folder + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL fails if the name is already taken, O_NOFOLLOW refuses a link there, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw posixError(errno, QStringLiteral("Cannot create staged asset"));
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int failure = 0;
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6. Empty input skips the loop and leaves an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure = errno;
            break;
        }
        data += n;
        left -= n;
    }
    // close can report a delayed write error. An earlier failure is kept, since it came first.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // The partial file is removed before throwing. The code was saved in `failure` because close
    // and unlink can overwrite errno.
    if (failure != 0) {
        ::unlink(native.constData());
        throw posixError(failure, QStringLiteral("Cannot write staged asset"));
    }
    return path;
}

bool isStaged(const QString& path)
{
    // This compares text: the file need not exist, and links are not resolved.
    return directlyInside(normalised(path), stagingFolder());
}

QSet<QString> stagedAssetURLs(const QList<platform::cloud::Record>& records)
{
    using platform::cloud::FieldValue;
    QSet<QString> result;
    if (records.isEmpty())
        return result;
    const QString folder = stagingFolder();
    for (const auto& record : records) {
        for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it) {
            if (it.value().type() != FieldValue::Type::Asset)
                continue;
            // Normalising first makes two spellings of one path a single entry in the set.
            const QString clean = normalised(it.value().toAsset().filePath);
            if (directlyInside(clean, folder))
                result.insert(clean);
        }
    }
    return result;
}

void removeStagedAssets(const QSet<QString>& paths)
{
    const QString folder = stagingFolder();
    for (const QString& path : paths) {
        const QString clean = normalised(path);
        // A path such as "<folder>/../x" normalises to a place outside the folder and is skipped.
        // If there is no staging folder, every path is skipped.
        if (!directlyInside(clean, folder))
            continue;
        const QByteArray native = QFile::encodeName(clean);
        struct stat st{};
        if (::lstat(native.constData(), &st) != 0) {
            if (errno != ENOENT)
                qCCritical(lcStaging, "Failed to remove staged asset: %s", std::strerror(errno));
            continue;
        }
        // Only regular files we made; a link is removed itself, never followed.
        if (S_ISDIR(st.st_mode))
            continue;
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            qCCritical(lcStaging, "Failed to remove staged asset: %s", std::strerror(errno));
    }
}

int sweepStagedAssets()
{
    const QString folder = stagingFolder();
    if (folder.isEmpty())
        return 0;
    struct stat st{};
    const QByteArray nativeFolder = QFile::encodeName(folder);
    // lstat does not follow links, so a link in the folder's place ends the sweep, as does a
    // folder owned by another user.
    if (::lstat(nativeFolder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return 0;
    int removed = 0;
    // System adds special files and broken links, which Files alone leaves out.
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        // The UUID name marks a staged file; anything else in the folder stays.
        if (!isUuidName(name))
            continue;
        const QByteArray native = QFile::encodeName(folder + u'/' + name);
        struct stat fst{};
        if (::lstat(native.constData(), &fst) != 0 || S_ISDIR(fst.st_mode))
            continue;
        // A file that vanished since the listing is neither counted nor logged.
        if (::unlink(native.constData()) == 0)
            ++removed;
        else if (errno != ENOENT)
            qCCritical(lcStaging, "Failed to remove staged asset: %s", std::strerror(errno));
    }
    if (removed > 0)
        qCInfo(lcStaging, "Removed %d staged asset(s) left by an earlier upload", removed);
    return removed;
}

} // namespace AssetStaging
