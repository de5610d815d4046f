/*
 * Holds each defaults domain in memory and keeps it in step with a JSON file that several
 * processes may rewrite. forFile() hands out one store per path, which loads the file on creation
 * and later reloads it when a watcher fires, on synchronize(), and before each change. A change
 * locks m_mutex, then the lock file, merges what is on disk, edits m_values and replaces the file
 * by rename. A file stamp and the last bytes seen let reloads skip work, including those set off
 * by the store's own writes. The changed signal goes out only after the locks are released, so a
 * receiver can read the store again.
 */
#include "Platform/Defaults/DomainStore.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/DefaultsValue.h"

#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QMutexLocker>
#include <QTemporaryFile>
#include <QThread>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcDefaults, "platform.Defaults")

namespace platform::defaults {

namespace {

using Json = nlohmann::json;

// Wraps a value in a one-member object whose name is its kind, so that decodeValue() can tell Bool
// true from the integer 1. Values must already be in stored form: a plain int, for example,
// matches no case and becomes JSON null, which decodeValue() rejects.
Json encodeValue(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return Json{{"bool", v.toBool()}};
    case QMetaType::LongLong:
        return Json{{"int", std::int64_t(v.toLongLong())}};
    case QMetaType::Double: {
        const double d = v.toDouble();
        // JSON has no number for NaN or the infinities, and the library would write them as null,
        // so they travel as strings.
        if (std::isnan(d))
            return Json{{"real", "nan"}};
        if (std::isinf(d))
            return Json{{"real", d > 0 ? "inf" : "-inf"}};
        return Json{{"real", d}};
    }
    case QMetaType::QString:
        return Json{{"string", v.toString().toStdString()}};
    case QMetaType::QByteArray:
        return Json{{"data", v.toByteArray().toBase64().toStdString()}};
    case QMetaType::QDateTime:
        return Json{{"date", std::int64_t(v.toDateTime().toMSecsSinceEpoch())}};
    case QMetaType::QVariantList: {
        Json array = Json::array();
        for (const QVariant& e : v.toList())
            array.push_back(encodeValue(e));
        return Json{{"array", array}};
    }
    case QMetaType::QVariantMap: {
        Json object = Json::object();
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key().toStdString()] = encodeValue(it.value());
        return Json{{"dict", object}};
    }
    default:
        return Json();
    }
}

// Reverses encodeValue(). The tag and the JSON type must agree, so {"int": "5"} gives nothing. One
// bad element makes its whole array or dictionary fail, rather than return with a gap.
std::optional<QVariant> decodeValue(const Json& j, int depth = 0)
{
    // The limit bounds the recursion on deeply nested input: the outermost value has depth 0, so
    // 64 levels of containers around a value still decode and one more does not.
    if (depth > 64 || !j.is_object() || j.size() != 1)
        return std::nullopt;
    const auto only = j.begin();
    const std::string& tag = only.key();
    const Json& v = only.value();
    if (tag == "bool" && v.is_boolean())
        return QVariant(v.get<bool>());
    if (tag == "int" && v.is_number_integer()) {
        // The parser keeps non-negative integers as unsigned. 9223372036854775807 still fits
        // qint64, while 9223372036854775808 would turn negative in the cast below, so it is
        // refused.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QVariant(qint64(v.get<std::int64_t>()));
    }
    if (tag == "real") {
        // Any JSON number will do here, so {"real": 2} reads as the Double 2.0 and does not become
        // an integer.
        if (v.is_number())
            return QVariant(v.get<double>());
        if (v.is_string()) {
            const std::string s = v.get<std::string>();
            if (s == "nan") return QVariant(std::nan(""));
            if (s == "inf") return QVariant(std::numeric_limits<double>::infinity());
            if (s == "-inf") return QVariant(-std::numeric_limits<double>::infinity());
        }
        return std::nullopt;
    }
    if (tag == "string" && v.is_string())
        return QVariant(QString::fromStdString(v.get<std::string>()));
    if (tag == "data" && v.is_string()) {
        // Without the abort option, Qt skips invalid characters and would return altered data as
        // if it had been read correctly.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(v.get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return QVariant(*decoded);
    }
    if (tag == "date" && v.is_number_integer())
        return QVariant(QDateTime::fromMSecsSinceEpoch(v.get<std::int64_t>(), Qt::UTC));
    if (tag == "array" && v.is_array()) {
        QVariantList list;
        for (const Json& e : v) {
            auto d = decodeValue(e, depth + 1);
            if (!d)
                return std::nullopt;
            list.append(*d);
        }
        return QVariant(list);
    }
    if (tag == "dict" && v.is_object()) {
        QVariantMap map;
        for (const auto& [k, e] : v.items()) {
            auto d = decodeValue(e, depth + 1);
            if (!d)
                return std::nullopt;
            map.insert(QString::fromStdString(k), *d);
        }
        return QVariant(map);
    }
    return std::nullopt;
}

struct Registry {
    QMutex mutex;
    QHash<QString, std::shared_ptr<DomainStore>> stores;
};

Registry& registry()
{
    static Registry* r = new Registry;  // stores live until the process ends
    return *r;
}

constexpr int LockTimeoutMs = 5000;

// An exclusive flock() on "<file>.lock", held for one read-merge-write. The
// kernel drops it when a process dies, so there are no stale locks.
class FileLock {
public:
    // Polls for the lock without blocking, since a blocking flock() could wait without limit on
    // another process. On a timeout or an error the constructor just returns, so callers have to
    // ask isLocked(). The lock belongs to this one open descriptor: a second FileLock on the same
    // path, even in the same thread, would wait for the first until the timeout.
    explicit FileLock(const QString& dataPath)
    {
        // The lock sits on a separate file because each write replaces the data file by rename. A
        // lock on the old data file would not stop a process that opens the new one.
        const QByteArray path = QFile::encodeName(dataPath + QStringLiteral(".lock"));
        // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy
        // would keep the lock held after it is closed here.
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        QDeadlineTimer deadline(LockTimeoutMs);
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_locked = true;
                break;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
                break;
            QThread::usleep(500);
        }
    }
    ~FileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);  // also releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool isLocked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

} // namespace

// Object members come out sorted by key, so equal domains give equal bytes, which the comparison
// with m_lastBytes in reloadLocked() benefits from.
QByteArray encodeDomain(const QVariantMap& values)
{
    Json root = Json::object();
    root["format"] = "velmo-defaults";
    root["version"] = 1;
    Json entries = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it)
        entries[it.key().toStdString()] = encodeValue(it.value());
    root["values"] = entries;
    // The replace handler puts a substitute character where text is not valid UTF-8; the default
    // handler would throw and lose the whole write.
    return QByteArray::fromStdString(root.dump(1, '\t', false, nlohmann::detail::error_handler_t::replace)) + '\n';
}

// Failure has two levels: a broken envelope rejects the document, while an unreadable entry costs
// only its own key.
std::optional<QVariantMap> decodeDomain(const QByteArray& bytes, QStringList* skipped)
{
    // The last argument turns exceptions off, so a syntax error, or empty input, yields a
    // discarded value that the next test catches.
    const Json root = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;
    const auto format = root.find("format");
    const auto values = root.find("values");
    if (format == root.end() || *format != "velmo-defaults" || values == root.end() || !values->is_object())
        return std::nullopt;
    QVariantMap out;
    for (const auto& [key, tagged] : values->items()) {
        auto v = decodeValue(tagged);
        if (v)
            out.insert(QString::fromStdString(key), *v);
        else if (skipped)
            skipped->append(QString::fromStdString(key));
    }
    return out;
}

std::shared_ptr<DomainStore> DomainStore::forFile(const QString& filePath)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    // The path text itself is the key, so callers must spell the same file the same way to share a
    // store. Creation happens under the registry mutex, so two threads asking at once get the same
    // object.
    auto& slot = r.stores[filePath];
    if (!slot)
        slot.reset(new DomainStore(filePath));
    // Outside changes arrive through a watcher that lives on the main thread. A
    // store opened before the application object existed starts watching at
    // the first open after it does.
    QCoreApplication* app = QCoreApplication::instance();
    // An object can only be moved away by the thread it lives on. A call from another thread
    // therefore leaves m_watchRequested unset, and a later call from the right thread can still do
    // it.
    if (app && !slot->m_watchRequested && slot->thread() == QThread::currentThread()) {
        slot->m_watchRequested = true;
        slot->moveToThread(app->thread());
        if (QThread::currentThread() == app->thread())
            slot->startWatching();
        else
            QMetaObject::invokeMethod(slot.get(), &DomainStore::startWatching, Qt::QueuedConnection);
    }
    return slot;
}

// reloadLocked() expects m_mutex to be held, hence the lock even here. The returned keys are
// dropped because nothing can be connected to the signal yet.
DomainStore::DomainStore(QString filePath) : m_path(std::move(filePath))
{
    QMutexLocker lock(&m_mutex);
    reloadLocked(false);
}

void DomainStore::startWatching()
{
    m_watcher = new QFileSystemWatcher(this);
    const QString dir = QFileInfo(m_path).absolutePath();
    // The folder is watched as well as the file, because a file that does not exist yet cannot be
    // watched and its creation shows up only as a folder change.
    m_watcher->addPath(dir);
    if (QFile::exists(m_path))
        m_watcher->addPath(m_path);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &DomainStore::reloadFromWatcher);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &DomainStore::reloadFromWatcher);
    // A change may have landed before the watch began.
    reloadFromWatcher();
}

void DomainStore::reloadFromWatcher()
{
    // The watcher drops a path once its file is removed or replaced, which the rename in
    // writeLocked() does every time. Without adding it again, later edits made in place would go
    // unnoticed.
    if (m_watcher && QFile::exists(m_path) && !m_watcher->files().contains(m_path))
        m_watcher->addPath(m_path);
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        keys = reloadLocked(false);
    }
    if (!keys.isEmpty())
        emit changed(keys);
}

// A missing file gives the default stamp with size -1, which no real file has. Since a rename
// brings in another inode, a replacement is noticed even when size and time happen to match.
DomainStore::FileStamp DomainStore::stampNow() const
{
    struct stat st{};
    const QByteArray native = QFile::encodeName(m_path);
    if (::stat(native.constData(), &st) != 0)
        return {};
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

// Lists keys that were removed or altered, then those added, each once. From {a: 1, b: 2} to {b:
// 3, c: 4} the result is a, b, c.
static QStringList diffKeys(const QVariantMap& before, const QVariantMap& after)
{
    QStringList keys;
    for (auto it = before.begin(); it != before.end(); ++it) {
        auto other = after.find(it.key());
        if (other == after.end() || !sameValue(it.value(), other.value()))
            keys.append(it.key());
    }
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()))
            keys.append(it.key());
    return keys;
}

// Goes from the cheapest test to the dearest: stamp, then bytes, then decoding. holdingFileLock
// says that the caller already has the file lock; passing false while holding it would make the
// damaged-file path below wait for its own caller until the timeout.
QStringList DomainStore::reloadLocked(bool holdingFileLock)
{
    const FileStamp stamp = stampNow();
    if (stamp == m_stamp)
        return {};
    QFile file(m_path);
    if (!file.exists()) {
        m_stamp = {};
        m_lastBytes.clear();
        // The file went away (removed by hand or set aside): the domain is empty now.
        QStringList keys = m_values.keys();
        m_values.clear();
        return keys;
    }
    // A file that cannot be opened leaves both the values and m_stamp as they were, so the next
    // reload tries again.
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDefaults) << "Cannot read defaults file" << m_path << file.errorString();
        return {};
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // This stamp was taken before the read. If a writer slips in between, the stamp is already out
    // of date and the next reload reads once more.
    m_stamp = stamp;
    // Same content under a new stamp, for example after a touch, needs no decoding. An empty file
    // must not stop here: m_lastBytes also starts out empty, and an empty file counts as damaged.
    if (!bytes.isEmpty() && bytes == m_lastBytes)
        return {};
    QStringList skipped;
    auto decoded = decodeDomain(bytes, &skipped);
    if (!decoded) {
        if (!holdingFileLock) {
            // Look again under the lock before setting the file aside: a writer may be replacing it.
            FileLock lock(m_path);
            // The stamp recorded above would make the second pass return at once without looking
            // at the file again.
            m_stamp = {};
            return reloadLocked(true);
        }
        const QVariantMap before = m_values;
        setAsideDamagedFileLocked(QStringLiteral("not a defaults document"));
        m_values.clear();
        return diffKeys(before, m_values);
    }
    for (const QString& key : std::as_const(skipped))
        qCWarning(lcDefaults) << "Skipping unreadable value for key" << key << "in" << m_path;
    m_lastBytes = bytes;
    const QVariantMap before = m_values;
    m_values = *decoded;
    return diffKeys(before, m_values);
}

namespace {
// The list is shared by every store, so a store's own m_mutex cannot guard it.
std::mutex damagedFilesMutex;
QList<std::pair<QString, QString>> damagedFiles;
} // namespace

QList<std::pair<QString, QString>> takeDamagedFiles()
{
    std::lock_guard lock(damagedFilesMutex);
    return std::exchange(damagedFiles, {});
}

// Moves the file out of the way and notes it for takeDamagedFiles(). If renaming fails, it tries
// to delete the file, and the noted second path stays empty.
void DomainStore::setAsideDamagedFileLocked(const QString& reason)
{
    const QString aside = m_path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString message;
    const bool kept = QFile::rename(m_path, aside);
    {
        std::lock_guard lock(damagedFilesMutex);
        damagedFiles.append({m_path, kept ? aside : QString()});
    }
    if (kept)
        message = QStringLiteral("Defaults file %1 is damaged (%2); set aside as %3, starting empty").arg(m_path, reason, aside);
    else if (QFile::remove(m_path))
        message = QStringLiteral("Defaults file %1 is damaged (%2); removed, starting empty").arg(m_path, reason);
    else
        message = QStringLiteral("Defaults file %1 is damaged (%2) and cannot be moved; starting empty").arg(m_path, reason);
    qCWarning(lcDefaults).noquote() << message;
    // If the file could not be moved, this is the stamp of the damaged file itself, so it is not
    // reported again until it changes.
    m_stamp = stampNow();
    m_lastBytes.clear();
}

bool DomainStore::writeLocked()
{
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!paths::makePrivateDirectory(dir)) {
        qCWarning(lcDefaults) << "Cannot make the defaults folder" << dir;
        return false;
    }
    const QByteArray bytes = encodeDomain(m_values);
    // A private (0600) file beside the target, renamed over it: readers see the
    // old or the new document, never a part. No fsync per write: settings are
    // written often and the rename-over-existing pattern is ordered by the
    // file system; a file damaged by a crash is set aside when read.
    QTemporaryFile file(m_path + QStringLiteral(".XXXXXX"));
    if (!file.open()) {
        qCWarning(lcDefaults) << "Cannot write defaults file" << m_path << file.errorString();
        return false;
    }
    // The flush pushes Qt's buffer out before the rename; otherwise readers could open a file that
    // is still incomplete.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        qCWarning(lcDefaults) << "Cannot write defaults file" << m_path << file.errorString();
        return false;
    }
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(m_path).constData()) != 0) {
        qCWarning(lcDefaults) << "Cannot replace defaults file" << m_path << std::strerror(errno);
        return false;
    }
    // Up to here an early return lets the destructor delete the temporary file. After the rename
    // that name no longer belongs to this object.
    file.setAutoRemove(false);
    m_lastBytes = bytes;
    // Remembering the new stamp makes the watcher event caused by this write end at the stamp test
    // in reloadLocked().
    m_stamp = stampNow();
    return true;
}

// Presence decides, not content: a stored false wins over a registered true.
QVariant DomainStore::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_values.constFind(key);
    if (it != m_values.constEnd())
        return *it;
    return m_registered.value(key);
}

bool DomainStore::hasStoredValue(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariantMap DomainStore::storedValues() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

QVariantMap DomainStore::registeredValues() const
{
    QMutexLocker lock(&m_mutex);
    return m_registered;
}

// The signal goes out even if nothing was written, and it also names keys that the reload found
// changed by others. The value must be in the stored form that encodeValue() knows.
void DomainStore::set(const QString& key, const std::optional<QVariant>& value)
{
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        FileLock fileLock(m_path);
        if (!fileLock.isLocked())
            qCWarning(lcDefaults) << "Defaults file" << m_path << "stays locked; writing without the lock";
        // Start from what other processes wrote, then apply this change.
        keys = reloadLocked(true);
        const auto current = m_values.constFind(key);
        const bool present = current != m_values.constEnd();
        // The kind counts too: replacing the integer 1 with Bool true is a change. Removing a key
        // that is not there is none, and skipping the write spares other processes a needless
        // reload.
        const bool unchanged = value ? (present && sameValue(*current, *value)) : !present;
        if (!unchanged) {
            if (value)
                m_values.insert(key, *value);
            else
                m_values.remove(key);
            writeLocked();
        }
        if (!keys.contains(key))
            keys.append(key);
    }
    emit changed(keys);
}

// Adds to earlier registrations, with the later value winning for the same key. These values stay
// in memory, since writeLocked() encodes m_values alone.
void DomainStore::registerDefaults(const QVariantMap& values)
{
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = values.begin(); it != values.end(); ++it)
            m_registered.insert(it.key(), it.value());
    }
    emit changed(values.keys());
}

// Registered values survive, so value() falls back to them afterwards.
void DomainStore::clearStoredValues()
{
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        FileLock fileLock(m_path);
        keys = reloadLocked(true);
        // Collected before the clear, while the names are still known. A key that was changed
        // outside and is still stored appears in both lists, hence removeDuplicates() below.
        keys += m_values.keys();
        m_values.clear();
        writeLocked();
    }
    keys.removeDuplicates();
    emit changed(keys);
}

// Takes no file lock for an ordinary read, because writers swap in complete documents by rename.
void DomainStore::synchronize()
{
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        keys = reloadLocked(false);
    }
    if (!keys.isEmpty())
        emit changed(keys);
}

} // namespace platform::defaults
