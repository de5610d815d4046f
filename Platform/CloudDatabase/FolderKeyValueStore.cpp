/*
 * Mirrors the kvstore table of a folder's cloud.sqlite in a map, and reads are answered from that
 * map alone. A change goes into the map first, then into the table as a row with the next sequence
 * number, and last into changes.signal, which wakes the other stores on the folder. A woken store
 * pulls the rows numbered above the last one it saw, puts them in its map and announces their
 * keys. The mutex guards the map only; the database handle, the counters and the watcher rely on
 * staying on one thread.
 */
#include "Platform/CloudDatabase/FolderKeyValueStore.h"

#include "Platform/CloudDatabase/KeyValueCoding.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/DefaultsValue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <sqlite3.h>

VELMO_LOGGING_CATEGORY(lcFolderKeyValue, "Platform.CloudDatabase.KeyValueStore")

namespace platform::cloud {

// A null handle means the folder cannot be used: pull() and write() test it first and then do
// nothing.
struct FolderUbiquitousKeyValueStore::Db {
    sqlite3* handle = nullptr;
    ~Db()
    {
        if (handle)
            sqlite3_close_v2(handle);
    }
    bool exec(const char* sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
        if (rc != SQLITE_OK)
            qCWarning(lcFolderKeyValue) << "Key-value store:" << (message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return rc == SQLITE_OK;
    }
};

namespace {
QString signalPath(const QString& folder) { return folder + QStringLiteral("/changes.signal"); }

} // namespace

// The writer id is new for each store object, so even two stores within one process treat each
// other's rows as external.
FolderUbiquitousKeyValueStore::FolderUbiquitousKeyValueStore(const QString& folder, QObject* parent)
    : UbiquitousKeyValueStore(parent), m_db(std::make_unique<Db>()), m_folder(QDir::cleanPath(folder)),
      m_writer(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    if (QDir().mkpath(m_folder)) {
        sqlite3* h = nullptr;
        const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/cloud.sqlite"));
        if (sqlite3_open_v2(path.constData(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
            m_db->handle = h;
            // Set before the first statement, so that the switch to WAL and the table creation
            // also wait up to 3 seconds for another process's lock.
            sqlite3_busy_timeout(h, 3000);
            if (!m_db->exec("PRAGMA journal_mode=WAL")
                || !m_db->exec("CREATE TABLE IF NOT EXISTS kvstore(key TEXT PRIMARY KEY, value BLOB, seq INTEGER, writer TEXT)")) {
                sqlite3_close_v2(h);
                m_db->handle = nullptr;
            }
        } else {
            // SQLite usually hands out a handle even when opening fails, and it must still be
            // closed.
            sqlite3_close_v2(h);
        }
    }
    if (!m_db->handle)
        qCWarning(lcFolderKeyValue) << "The cloud folder cannot be used; values stay in memory:" << m_folder;
    // What is there already is read without an announcement.
    pull();
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
        // Watching comes before reading: the watcher drops a file that was removed or replaced,
        // and a signal that comes during the pull must not be lost.
        watch();
        pull();
    });
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // SQLite's own files also change the folder; only the first appearance of the signal file
        // matters here.
        if (!m_watcher.files().contains(signalPath(m_folder)) && QFileInfo::exists(signalPath(m_folder))) {
            watch();
            pull();
        }
    });
    watch();
}

FolderUbiquitousKeyValueStore::~FolderUbiquitousKeyValueStore() = default;

// Watches the signal file when it exists, and otherwise the folder, until the file appears in it.
// It can be called again at no cost once the file is watched.
void FolderUbiquitousKeyValueStore::watch()
{
    const QString path = signalPath(m_folder);
    if (m_watcher.files().contains(path))
        return;
    if (QFileInfo::exists(path) && m_watcher.addPath(path)) {
        m_watcher.removePath(m_folder);
        return;
    }
    if (QFileInfo(m_folder).isDir() && !m_watcher.directories().contains(m_folder))
        m_watcher.addPath(m_folder);
}

QVariant FolderUbiquitousKeyValueStore::object(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void FolderUbiquitousKeyValueStore::set(const QString& key, const QVariant& value)
{
    const std::optional<QVariant> stored = defaults::normalized(value);
    // A value with no normalized form counts as a removal.
    if (!stored) {
        remove(key);
        return;
    }
    {
        // The lock ends before write(), which may wait for another process, so readers on other
        // threads are not held up.
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, *stored);
    }
    write(key, *stored);
}

void FolderUbiquitousKeyValueStore::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_values.remove(key);
    }
    // An invalid value is stored as a NULL row. The row stays as the mark of the removal, so that
    // other stores can pull it.
    write(key, QVariant());
}

bool FolderUbiquitousKeyValueStore::synchronize() { return pull(); }

QVariantMap FolderUbiquitousKeyValueStore::dictionaryRepresentation() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

void FolderUbiquitousKeyValueStore::write(const QString& key, const QVariant& value)
{
    if (!m_db->handle)
        return;
    // Takes the write lock before MAX(seq) is read; otherwise two processes could choose the same
    // number.
    if (!m_db->exec("BEGIN IMMEDIATE"))
        return;
    sqlite3_stmt* stmt = nullptr;
    // The key's old row is replaced, so a key has one row, at its newest number. With rows at 1, 2
    // and 3, writing the key of row 1 again leaves 2, 3 and 4.
    bool ok = sqlite3_prepare_v2(m_db->handle,
                                 "INSERT OR REPLACE INTO kvstore(key, value, seq, writer) "
                                 "VALUES(?1, ?2, (SELECT COALESCE(MAX(seq), 0) + 1 FROM kvstore), ?3)",
                                 -1, &stmt, nullptr)
        == SQLITE_OK;
    if (ok) {
        const QByteArray k = key.toUtf8();
        const QByteArray w = m_writer.toUtf8();
        sqlite3_bind_text(stmt, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
        if (value.isValid()) {
            const QByteArray v = keyvalue::encode(value);
            sqlite3_bind_blob(stmt, 2, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, 2);
        }
        sqlite3_bind_text(stmt, 3, w.constData(), int(w.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    if (!ok || !m_db->exec("COMMIT")) {
        // The error text is read before ROLLBACK can overwrite it.
        qCWarning(lcFolderKeyValue) << "Could not store" << key << sqlite3_errmsg(m_db->handle);
        m_db->exec("ROLLBACK");
        return;
    }
    // Signalled after the commit, so that a woken store finds the row. The 16 bytes are
    // overwritten in place, without truncating or replacing the file, which keeps the other
    // stores' watches on it alive.
    QFile signal(signalPath(m_folder));
    if (signal.open(QIODevice::ReadWrite)) {
        signal.seek(0);
        signal.write(QUuid::createUuid().toRfc4122());
    }
}

bool FolderUbiquitousKeyValueStore::pull()
{
    if (!m_db->handle)
        return false;
    // Stays true until one pull has read to the end; until then nothing is announced and rows of
    // this writer are taken in as well.
    const bool initial = !m_loaded;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db->handle, "SELECT key, value, seq, writer FROM kvstore WHERE seq > ?1 ORDER BY seq", -1,
                           &stmt, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_int64(stmt, 1, m_lastSeen);
    QStringList changed;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const QString key = k ? QString::fromUtf8(k, sqlite3_column_bytes(stmt, 0)) : QString();
        const void* v = sqlite3_column_blob(stmt, 1);
        const QByteArray bytes = v ? QByteArray(static_cast<const char*>(v), sqlite3_column_bytes(stmt, 1)) : QByteArray();
        // An empty blob also comes back as a null pointer, so only the column type tells a removal
        // from an empty value.
        const bool removed = sqlite3_column_type(stmt, 1) == SQLITE_NULL;
        // Moved on before the row can be skipped, so that own and unreadable rows are not read
        // again at each pull.
        m_lastSeen = std::max(m_lastSeen, qint64(sqlite3_column_int64(stmt, 2)));
        const auto* w = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        // The map already holds what this store wrote.
        if (!initial && w && QString::fromUtf8(w) == m_writer)
            continue;
        std::optional<QVariant> value;
        if (!removed) {
            value = keyvalue::decode(bytes);
            if (!value) {
                qCWarning(lcFolderKeyValue) << "Skipping an unreadable value for" << key;
                continue;
            }
        }
        {
            QMutexLocker lock(&m_mutex);
            if (value)
                m_values.insert(key, *value);
            else
                m_values.remove(key);
        }
        changed.removeAll(key);
        changed.append(key);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        return false;
    m_loaded = true;
    // Announced with the mutex free, so that a listener can read the new values at once.
    if (!initial && !changed.isEmpty())
        announceExternalChange(ServerChange, changed);
    return true;
}

} // namespace platform::cloud
