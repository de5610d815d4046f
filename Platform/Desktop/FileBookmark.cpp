/*
 * Turns a path into a small record and back: a marker line, then compact JSON with the absolute
 * path, the device and inode numbers and a hash of the machine id. create() stats the file to fill
 * the record; resolve() checks the record's form before it touches the disk, then compares it with
 * what is at the path now. A mismatch only sets `isStale`, while damaged bytes or a failed stat
 * throw.
 */
#include "Platform/Desktop/FileBookmark.h"

#include "Platform/Desktop/HotKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

#include <sys/stat.h>

#include <cerrno>

namespace platform {

namespace {

// resolve() wants exactly these bytes in front, line break included, so changing them makes stored
// bookmarks unreadable.
const QByteArray kMagic = "velmo-file-bookmark 1\n";

// The first file that opens decides; the result is empty when neither does.
QByteArray rawMachineId()
{
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly))
            return f.readAll().trimmed();
    }
    return {};
}

// The machine id is not written as it is (it is meant to stay on the
// machine): bookmarks carry a hash of it keyed by an id of their own.
QString machineHash()
{
    static const QString hash = [] {
        const QByteArray id = rawMachineId();
        if (id.isEmpty())
            return QString();
        return QString::fromLatin1(
            QMessageAuthenticationCode::hash(id, QByteArrayLiteral("app.velmo.file-bookmark"), QCryptographicHash::Sha256)
                .toHex());
    }();
    return hash;
}

// Made on this machine: the hash, or the raw id that older bookmarks carry.
bool madeHere(const QString& machine)
{
    static const QString raw = QString::fromLatin1(rawMachineId());
    return machine == machineHash() || (!raw.isEmpty() && machine == raw);
}

Error badBookmark() { return Error(DesktopErrorDomain, DesktopError::BadBookmark, QStringLiteral("The file reference is damaged")); }

} // namespace

QByteArray FileBookmark::create(const QString& path)
{
    // resolve() refuses a path that cleanPath() would alter, so it is cleaned here: "/a/../b" is
    // stored as "/b".
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    if (::stat(QFile::encodeName(absolute).constData(), &st) != 0)
        throw posixError(errno, absolute);
    QJsonObject o;
    o.insert(QStringLiteral("path"), absolute);
    // Written as strings because JSON numbers are commonly held as doubles, exact only up to 2^53,
    // and a large inode number could be rounded.
    o.insert(QStringLiteral("device"), QString::number(quint64(st.st_dev)));
    o.insert(QStringLiteral("inode"), QString::number(quint64(st.st_ino)));
    o.insert(QStringLiteral("machine"), machineHash());
    return kMagic + QJsonDocument(o).toJson(QJsonDocument::Compact);
}

FileBookmark::Resolved FileBookmark::resolve(const QByteArray& bookmark)
{
    if (!bookmark.startsWith(kMagic) || bookmark.size() > 64 * 1024)
        throw badBookmark();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bookmark.mid(kMagic.size()), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw badBookmark();
    const QJsonObject o = doc.object();
    const QString path = o.value(QStringLiteral("path")).toString();
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)) || QDir::cleanPath(path) != path)
        throw badBookmark();
    bool okDev = false, okIno = false;
    // A missing field reads as an empty string and fails the conversion, so it counts as damage
    // rather than as number 0.
    const quint64 device = o.value(QStringLiteral("device")).toString().toULongLong(&okDev);
    const quint64 inode = o.value(QStringLiteral("inode")).toString().toULongLong(&okIno);
    if (!okDev || !okIno)
        throw badBookmark();

    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        Error e(ErrorDomain::Cocoa, CocoaError::FileNoSuchFile, QStringLiteral("The file \"%1\" does not exist").arg(QFileInfo(path).fileName()));
        e.setUserInfoValue(Error::FilePathKey, path);
        throw e.withUnderlying(posixError(errno, path));
    }
    Resolved resolved;
    resolved.path = path;
    // A file saved by renaming a new one over it has another inode: the path still resolves, but
    // stale.
    resolved.isStale = quint64(st.st_dev) != device || quint64(st.st_ino) != inode
                       || !madeHere(o.value(QStringLiteral("machine")).toString());
    return resolved;
}

} // namespace platform
