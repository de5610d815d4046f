/*
 * Keeps a cloud database in a local folder: rows in cloud.sqlite, asset files under assets, and a
 * changes.signal file that wakes the other processes using the folder. A request runs as one
 * SQLite transaction in FolderBackend::transact, which hands a short-lived FolderStorage to the
 * caller's function and touches old asset files only after the commit. Each transaction that marks
 * a change leaves a row in commits with its sequence number and writer, and a back end woken by
 * the signal file compares those rows with the last number it saw to find the work of others. The
 * FolderCloud functions at the end act as the server would, changing the same database through a
 * separate connection. Failures travel as thrown Error values, with SQLite codes mapped to service
 * codes first.
 */
#include "Platform/CloudDatabase/FolderCloud.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/FaultPlan.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <sys/stat.h>
#include <mutex>

VELMO_LOGGING_CATEGORY(lcFolderCloud, "Platform.CloudDatabase")

namespace platform::cloud {

namespace {

const QString SqliteDomain = QStringLiteral("SQLiteErrorDomain");
// Stored in the meta table when the database is made. open() refuses a database with another
// number, as there is no migration step, so a change to the tables needs a new number and a plan
// for existing folders.
constexpr int SchemaVersion = 1;

// Maps by the primary code in the low byte, because extended codes carry detail above it:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. The full code is kept in the
// underlying error. Only busy and locked become errors that ask for a retry after a delay.
Error sqliteError(sqlite3* db, int rc, const FolderCloud::Options& options)
{
    const int primary = rc & 0xff;
    // The connection's message is more exact than the general text for the code, but it describes
    // the latest call on that connection, so this must run before any other call on db, closing
    // included.
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    const Error underlying(SqliteDomain, rc, message);
    switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return makeRetryableError(ErrorCode::ServiceUnavailable, options.busyRetryAfterSeconds,
                                  QStringLiteral("The cloud folder is busy"))
            .withUnderlying(underlying);
    case SQLITE_FULL:
        return makeError(ErrorCode::QuotaExceeded, QStringLiteral("The disk holding the cloud folder is full"))
            .withUnderlying(underlying);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return makeError(ErrorCode::BadDatabase, QStringLiteral("The cloud folder's database is damaged"))
            .withUnderlying(underlying);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        return makeError(ErrorCode::AccountTemporarilyUnavailable, QStringLiteral("The cloud folder cannot be written"))
            .withUnderlying(underlying);
    default:
        return makeError(ErrorCode::InternalError).withUnderlying(underlying);
    }
}

// Owns one prepared statement and turns each SQLite failure into a thrown Error. It keeps the
// options by reference, so they must outlive it. Parameters count from 1 and result columns from
// 0, as in SQLite.
class Statement {
public:
    Statement(sqlite3* db, const char* sql, const FolderCloud::Options& options) : m_db(db), m_options(options)
    {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
        // When this throws, the destructor does not run, but a failed prepare leaves m_stmt null,
        // so there is nothing to finalize.
        if (rc != SQLITE_OK)
            throw sqliteError(db, rc, options);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const QString& v)
    {
        // The UTF-8 copy dies at the end of this call, so SQLITE_TRANSIENT is needed to make
        // SQLite take its own copy before the statement runs. An empty string is bound as empty
        // text, not NULL, which the NOT NULL key columns depend on.
        const QByteArray u = v.toUtf8();
        check(sqlite3_bind_text(m_stmt, i, u.constData(), int(u.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, const QByteArray& v)
    {
        check(sqlite3_bind_blob(m_stmt, i, v.constData(), int(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, qint64 v)
    {
        check(sqlite3_bind_int64(m_stmt, i, v));
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw sqliteError(m_db, rc, m_options);
    }
    void run()
    {
        while (step()) {
        }
    }
    qint64 integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    QString text(int col) const
    {
        // The text is fetched before its length: sqlite3_column_text may convert the value, and
        // the byte count is right only after that conversion. NULL comes back as a null string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col)) : QString();
    }
    QByteArray blob(int col) const
    {
        const void* p = sqlite3_column_blob(m_stmt, col);
        // SQLite returns a null pointer for an empty blob as well as for NULL, so both read as an
        // empty array and callers cannot tell them apart.
        return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(m_stmt, col)) : QByteArray();
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw sqliteError(m_db, rc, m_options);
    }
    sqlite3* m_db;
    const FolderCloud::Options& m_options;
    sqlite3_stmt* m_stmt = nullptr;
};

// Gives a zone a folder name of 40 hex digits, whatever characters its names hold. The newline
// keeps the pairs "ab", "c" and "a", "bc" from hashing alike. Changing this formula would cut
// existing zones off from their stored assets.
QString zoneKey(const ZoneID& z)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((z.zoneName + QLatin1Char('\n') + z.ownerName).toUtf8(), QCryptographicHash::Sha1)
            .toHex());
}

// Accepts the form storeAsset gives its names: a lower-case UUID without braces. A name that
// passes holds no slash or dot, so a path built from it stays in the zone's folder. This matters
// because names read from records end up in paths that are deleted.
bool isAssetName(const QString& name)
{
    static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return valid.match(name).hasMatch();
}

// In the tables 0 stands for "no date", in both directions: an invalid date is stored as 0 and 0
// is read back as an invalid date.
QDateTime msDate(qint64 ms) { return ms == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }
qint64 dateMs(const QDateTime& d) { return d.isValid() ? d.toMSecsSinceEpoch() : 0; }

// The Storage of a single transaction. It caches the store ID and sequence number and gathers
// asset paths, all of which hold only for that transaction, so a new object is made each time. It
// neither commits nor deletes files itself: its owner reads the path lists and acts on them once
// the outcome is known.
class FolderStorage final : public Storage {
public:
    FolderStorage(sqlite3* db, const QString& folder, const FolderCloud::Options& options)
        : m_db(db), m_folder(folder), m_options(options)
    {
    }

    // Statement can be neither copied nor moved; returning it works because the object is built
    // directly in the caller's variable.
    Statement prepare(const char* sql) { return Statement(m_db, sql, m_options); }

    // A missing key and an empty value both give an empty array; open() uses this to recognize a
    // new database by its missing schema entry.
    QByteArray meta(const QString& key)
    {
        Statement s = prepare("SELECT value FROM meta WHERE key = ?1");
        s.bind(1, key);
        return s.step() ? s.blob(0) : QByteArray();
    }
    void setMeta(const QString& key, const QByteArray& value)
    {
        prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").bind(1, key).bind(2, value).run();
    }
    // Numbers are stored as decimal text. A missing or unreadable value counts as 0.
    qint64 metaInt(const QString& key) { return meta(key).toLongLong(); }

    QByteArray storeID() override
    {
        if (m_storeID.isEmpty())
            m_storeID = meta(QStringLiteral("storeID"));
        return m_storeID;
    }
    qint64 tokenHorizon() override { return metaInt(QStringLiteral("horizon")); }
    qint64 currentSeq() override
    {
        // -1 means not read yet. Later calls in the transaction use the cached number, which
        // nextSeq keeps in step with the table.
        if (m_seq < 0)
            m_seq = metaInt(QStringLiteral("seq"));
        return m_seq;
    }
    // Hands out the next number of the one counter shared by zones and records: with 7 stored, it
    // writes and returns 8. It must run in a write transaction, where the lock keeps two processes
    // from getting the same number; a rollback gives the number back. It also marks the
    // transaction as a change, so a commits row is written.
    qint64 nextSeq() override
    {
        const qint64 next = currentSeq() + 1;
        setMeta(QStringLiteral("seq"), QByteArray::number(next));
        m_seq = next;
        m_changed = true;
        return next;
    }

    // Reads columns by position, so every SELECT that feeds it must list them in this same order.
    static ZoneState zoneFrom(Statement& s)
    {
        ZoneState z;
        z.zoneID = ZoneID(s.text(0), s.text(1));
        z.exists = s.integer(2) != 0;
        const qint64 reason = s.integer(3);
        // Only 0 to 2 are cast to the enum; anything else in the column is read as a plain
        // deletion.
        z.deletionReason = reason >= 0 && reason <= 2 ? ZoneDeletionReason(reason) : ZoneDeletionReason::Deleted;
        z.epoch = s.integer(4);
        z.changeSeq = s.integer(5);
        return z;
    }
    std::optional<ZoneState> zone(const ZoneID& id) override
    {
        Statement s = prepare("SELECT zone_name, owner, live, reason, epoch, change_seq FROM zones "
                              "WHERE zone_name = ?1 AND owner = ?2");
        s.bind(1, id.zoneName).bind(2, id.ownerName);
        if (!s.step())
            return std::nullopt;
        return zoneFrom(s);
    }
    QList<ZoneState> zones() override
    {
        QList<ZoneState> out;
        Statement s = prepare("SELECT zone_name, owner, live, reason, epoch, change_seq FROM zones ORDER BY change_seq");
        while (s.step())
            out.append(zoneFrom(s));
        return out;
    }
    // The bound is exclusive, so passing the change number of the last zone received continues
    // after it. Deleted zones are listed too, because removal keeps their row with live set to 0.
    QList<ZoneState> zonesChangedAfter(qint64 seq, int limit) override
    {
        QList<ZoneState> out;
        Statement s = prepare("SELECT zone_name, owner, live, reason, epoch, change_seq FROM zones "
                              "WHERE change_seq > ?1 ORDER BY change_seq LIMIT ?2");
        s.bind(1, seq).bind(2, qint64(limit));
        while (s.step())
            out.append(zoneFrom(s));
        return out;
    }
    void putZone(const ZoneState& z) override
    {
        prepare("INSERT OR REPLACE INTO zones(zone_name, owner, live, reason, epoch, change_seq) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
            .bind(1, z.zoneID.zoneName)
            .bind(2, z.zoneID.ownerName)
            .bind(3, qint64(z.exists ? 1 : 0))
            .bind(4, qint64(z.deletionReason))
            .bind(5, z.epoch)
            .bind(6, z.changeSeq)
            .run();
    }
    // Leaves the zone's own row alone; the caller must update it with putZone. The asset folder is
    // only noted here, because a rollback could bring the records back but not their files.
    void clearZone(const ZoneID& id) override
    {
        prepare("DELETE FROM records WHERE zone_name = ?1 AND owner = ?2").bind(1, id.zoneName).bind(2, id.ownerName).run();
        prepare("DELETE FROM tombstones WHERE zone_name = ?1 AND owner = ?2").bind(1, id.zoneName).bind(2, id.ownerName).run();
        m_removedZoneFolders.append(assetFolder(id));
    }

    // Expects the first six columns in the order used by record() and changesAfter(). Undecodable
    // fields or an empty type count as damage. With a damage pointer the caller gets the error and
    // a record without its fields; without one the error is thrown.
    std::optional<Record> recordFrom(Statement& s, const ZoneID& zone, std::optional<Error>* damage)
    {
        Record r(s.text(1), RecordID(s.text(0), zone));
        r.setSystemFields(s.text(2), msDate(s.integer(3)), msDate(s.integer(4)));
        const auto fields = decodeFields(s.blob(5));
        if (!fields || r.recordType().isEmpty()) {
            const Error e = makeError(ErrorCode::BadDatabase, QStringLiteral("A stored record is damaged"));
            if (damage) {
                *damage = e;
                return r;
            }
            throw e;
        }
        r.setFieldsUnchanged(*fields);
        return r;
    }
    std::optional<Record> record(const RecordID& id) override
    {
        Statement s = prepare("SELECT record_name, record_type, change_tag, created, modified, fields FROM records "
                              "WHERE zone_name = ?1 AND owner = ?2 AND record_name = ?3");
        s.bind(1, id.zoneID.zoneName).bind(2, id.zoneID.ownerName).bind(3, id.recordName);
        if (!s.step())
            return std::nullopt;
        return recordFrom(s, id.zoneID, nullptr);
    }
    void putRecord(const Record& r, qint64 seq) override
    {
        const RecordID& id = r.recordID();
        // Must come before the INSERT: it reads the old row to find assets the new version no
        // longer names, and that row is about to be replaced.
        dropAssetsOf(id, storedAssetNames(r));
        // A name is kept in either records or tombstones, not both. If the tombstone stayed when a
        // deleted record was saved again, changesAfter would report both a record and a deletion
        // for it.
        prepare("DELETE FROM tombstones WHERE zone_name = ?1 AND owner = ?2 AND record_name = ?3")
            .bind(1, id.zoneID.zoneName)
            .bind(2, id.zoneID.ownerName)
            .bind(3, id.recordName)
            .run();
        prepare("INSERT OR REPLACE INTO records(zone_name, owner, record_name, record_type, change_tag, created, "
                "modified, fields, seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .bind(1, id.zoneID.zoneName)
            .bind(2, id.zoneID.ownerName)
            .bind(3, id.recordName)
            .bind(4, r.recordType())
            .bind(5, r.recordChangeTag())
            .bind(6, dateMs(r.creationDate()))
            .bind(7, dateMs(r.modificationDate()))
            .bind(8, encodeFields(r.fields()))
            .bind(9, seq)
            .run();
    }
    // Moves the name from records to tombstones, so that clients asking for changes learn of the
    // deletion. The assets are looked up first, while the row still exists; the empty list means
    // that none are kept.
    void deleteRecord(const RecordID& id, const QString& recordType, qint64 seq) override
    {
        dropAssetsOf(id, {});
        prepare("DELETE FROM records WHERE zone_name = ?1 AND owner = ?2 AND record_name = ?3")
            .bind(1, id.zoneID.zoneName)
            .bind(2, id.zoneID.ownerName)
            .bind(3, id.recordName)
            .run();
        prepare("INSERT OR REPLACE INTO tombstones(zone_name, owner, record_name, record_type, seq) "
                "VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, id.zoneID.zoneName)
            .bind(2, id.zoneID.ownerName)
            .bind(3, id.recordName)
            .bind(4, recordType)
            .bind(5, seq)
            .run();
    }
    QList<ChangeEntry> changesAfter(const ZoneID& zone, qint64 seq, int limit) override
    {
        QList<ChangeEntry> out;
        // Merges live records and deletions into one list by sequence number, with a last column
        // of 0 or 1 telling them apart. ORDER BY 7 and LIMIT apply to the union: after 5, with a
        // record at 6 and a tombstone at 7, a limit of 1 gives only the record, and asking again
        // after 6 gives the deletion.
        Statement s = prepare(
            "SELECT record_name, record_type, change_tag, created, modified, fields, seq, 0 FROM records "
            "WHERE zone_name = ?1 AND owner = ?2 AND seq > ?3 "
            "UNION ALL SELECT record_name, record_type, '', 0, 0, NULL, seq, 1 FROM tombstones "
            "WHERE zone_name = ?1 AND owner = ?2 AND seq > ?3 ORDER BY 7 LIMIT ?4");
        s.bind(1, zone.zoneName).bind(2, zone.ownerName).bind(3, seq).bind(4, qint64(limit));
        while (s.step()) {
            ChangeEntry e;
            e.seq = s.integer(6);
            e.recordID = RecordID(s.text(0), zone);
            e.recordType = s.text(1);
            if (s.integer(7) == 0) {
                // Damage is reported on the entry instead of thrown, so one bad record does not
                // block the rest of the zone's changes.
                std::optional<Error> damage;
                e.record = recordFrom(s, zone, &damage);
                e.error = damage;
            }
            out.append(e);
        }
        return out;
    }
    QList<Subscription> subscriptions() override
    {
        QList<Subscription> out;
        Statement s = prepare("SELECT id, content_available FROM subscriptions ORDER BY id");
        while (s.step())
            out.append(Subscription{s.text(0), s.integer(1) != 0});
        return out;
    }
    void putSubscription(const Subscription& sub) override
    {
        prepare("INSERT OR REPLACE INTO subscriptions(id, content_available) VALUES(?1, ?2)")
            .bind(1, sub.subscriptionID)
            .bind(2, qint64(sub.shouldSendContentAvailable ? 1 : 0))
            .run();
        m_changed = true;
    }
    void deleteSubscription(const QString& id) override
    {
        prepare("DELETE FROM subscriptions WHERE id = ?1").bind(1, id).run();
    }

    QString assetFolder(const ZoneID& zone) const { return m_folder + QStringLiteral("/assets/") + zoneKey(zone); }

    // The stored record's assets that `kept` no longer names.
    void dropAssetsOf(const RecordID& id, const QStringList& kept)
    {
        Statement s = prepare("SELECT fields FROM records WHERE zone_name = ?1 AND owner = ?2 AND record_name = ?3");
        s.bind(1, id.zoneID.zoneName).bind(2, id.zoneID.ownerName).bind(3, id.recordName);
        if (!s.step())
            return;
        const auto fields = decodeFields(s.blob(0));
        // Without readable fields the asset names are unknown, so nothing is queued and the files
        // stay on disk.
        if (!fields)
            return;
        // A throwaway record with a dummy type, needed only because storedAssetNames takes a
        // Record.
        Record old(QStringLiteral("_"), id);
        old.setFieldsUnchanged(*fields);
        for (const QString& name : storedAssetNames(old)) {
            if (isAssetName(name) && !kept.contains(name))
                m_droppedAssets.append(assetFolder(id.zoneID) + QLatin1Char('/') + name);
        }
    }

    // Copies the source file into the zone's folder under a fresh random name and returns that
    // name, not a path. Existing assets are not overwritten, so the older version stays intact
    // until the transaction commits.
    QString storeAsset(const ZoneID& zone, const QString& sourcePath) override
    {
        const QString dir = assetFolder(zone);
        if (!QDir().mkpath(dir))
            throw makeError(ErrorCode::AccountTemporarilyUnavailable, QStringLiteral("The cloud folder cannot be written"));
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString target = dir + QLatin1Char('/') + name;
        QFile in(sourcePath);
        // The source is opened before the target, so a missing source leaves no empty file behind.
        if (!in.open(QIODevice::ReadOnly))
            throw makeError(ErrorCode::AssetFileNotFound);
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw makeError(ErrorCode::AccountTemporarilyUnavailable, QStringLiteral("The cloud folder cannot be written"));
        // Noted as soon as the file exists and before any data is copied, so that a failure
        // halfway makes transact delete the partial copy during rollback.
        m_newAssets.append(target);
        char buffer[65536];
        // Copies in blocks of up to 64 KiB until a read returns 0: a file of 150000 bytes goes
        // over as 65536, 65536 and 18928. A read error is reported as a modified asset file.
        while (true) {
            const qint64 n = in.read(buffer, sizeof buffer);
            if (n < 0)
                throw makeError(ErrorCode::AssetFileModified);
            if (n == 0)
                break;
            // errno is cleared first so that a value left by an earlier call is not taken for a
            // full disk, and it is saved right after the failure, before other calls can change
            // it.
            errno = 0;
            if (out.write(buffer, n) != n) {
                const int err = errno;
                if (err == ENOSPC || err == EDQUOT)
                    throw makeError(ErrorCode::QuotaExceeded, QStringLiteral("The disk holding the cloud folder is full"));
                throw makeError(ErrorCode::InternalError, out.errorString());
            }
        }
        errno = 0;
        // QFile buffers writes, so a full disk may show only here. Without this check the record
        // could be committed with a truncated asset.
        if (!out.flush()) {
            const int err = errno;
            if (err == ENOSPC || err == EDQUOT)
                throw makeError(ErrorCode::QuotaExceeded, QStringLiteral("The disk holding the cloud folder is full"));
            throw makeError(ErrorCode::InternalError, out.errorString());
        }
        return name;
    }
    // Returns an empty path for a name that is not in asset form. It does not check that the file
    // exists.
    QString assetPath(const ZoneID& zone, const QString& storedName) override
    {
        if (!isAssetName(storedName))
            return {};
        return assetFolder(zone) + QLatin1Char('/') + storedName;
    }

    bool changed() const { return m_changed; }
    const QStringList& newAssets() const { return m_newAssets; }
    // Asset files of replaced and deleted records: removed once the change is kept.
    const QStringList& droppedAssets() const { return m_droppedAssets; }
    const QStringList& removedZoneFolders() const { return m_removedZoneFolders; }

private:
    sqlite3* m_db;
    QString m_folder;
    const FolderCloud::Options& m_options;
    QByteArray m_storeID;
    // -1 until currentSeq first reads the counter.
    qint64 m_seq = -1;
    bool m_changed = false;
    QStringList m_newAssets;
    QStringList m_droppedAssets;
    QStringList m_removedZoneFolders;
};

class FolderBackend;

// Lives on the thread that made the back end; tells it when the signal file changes.
class ChangeWatcher : public QObject {
public:
    ChangeWatcher(const QString& signalPath, std::function<void()> changed)
        : m_path(signalPath), m_changed(std::move(changed))
    {
        connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
            // QFileSystemWatcher stops watching a file that was removed or replaced, so the watch
            // is renewed before the change is reported; otherwise later changes would go unseen.
            watch();
            m_changed();
        });
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            // A folder event counts only when the signal file has just appeared. Other activity,
            // such as SQLite making its own files, is ignored.
            if (watch())
                m_changed();
        });
        // The result is dropped on purpose of the contract: a signal file that is already there at
        // the start is not a change.
        watch();
    }

private:
    // Watches the file, or its folder until the file exists; true when the
    // file has just been added.
    bool watch()
    {
        if (m_watcher.files().contains(m_path))
            return false;
        if (QFileInfo::exists(m_path) && m_watcher.addPath(m_path)) {
            // Once the file is watched the folder watch is dropped, since the database files in
            // the same folder would keep triggering it.
            if (!m_watcher.directories().isEmpty())
                m_watcher.removePaths(m_watcher.directories());
            return true;
        }
        // The folder itself may be gone (wiped): the nearest one that exists.
        QString dir = QFileInfo(m_path).absolutePath();
        // Climbs until a folder exists: if /a/b is gone, the signal path /a/b/c/changes.signal
        // leads to a watch on /a. As the folders come back, each event moves the watch down again.
        // The second test ends the loop at the root, whose parent is itself.
        while (!QFileInfo(dir).isDir() && QFileInfo(dir).path() != dir)
            dir = QFileInfo(dir).path();
        const QStringList watched = m_watcher.directories();
        if (watched != QStringList{dir}) {
            if (!watched.isEmpty())
                m_watcher.removePaths(watched);
            m_watcher.addPath(dir);
        }
        return false;
    }
    QString m_path;
    std::function<void()> m_changed;
    QFileSystemWatcher m_watcher;
};

// One process's connection to the folder. m_mutex guards the connection and is not recursive, so
// code that runs under it must not call back into a method that takes it. The object must be owned
// by a shared_ptr, because callbacks hold weak pointers to it.
class FolderBackend final : public StoreBackend, public std::enable_shared_from_this<FolderBackend> {
public:
    FolderBackend(QString folder, FolderCloud::Options options)
        : m_folder(std::move(folder)), m_options(options), m_writer(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        if (!m_options.faultPlanPath.isEmpty()) {
            m_faults.emplace(m_options.faultPlanPath);
            qCWarning(lcFolderCloud).noquote() << "Cloud faults are planned in" << m_options.faultPlanPath;
        }
    }
    ~FolderBackend() override
    {
        if (m_watcher) {
            // A QObject must be destroyed on its own thread. The last reference may be released on
            // an executor thread, whose posted work briefly holds one, so in that case deletion is
            // left to the watcher's event loop.
            if (m_watcher->thread() == QThread::currentThread())
                delete m_watcher.data();
            else
                m_watcher->deleteLater();
        }
        if (m_db)
            sqlite3_close_v2(m_db);
    }

    // Cannot be part of the constructor, since shared_from_this works only after the shared_ptr
    // exists. Failure here is not fatal: the back end stays usable without notices, and later
    // requests try to open the folder again.
    void startWatching()
    {
        if (!m_options.watchForChanges)
            return;
        try {
            std::lock_guard lock(m_mutex);
            // Opened first only to create the folder, so that there is something to watch. The
            // error is ignored because the second attempt below logs it.
            open();
        } catch (const Error&) {
        }
        if (!QDir(m_folder).exists())
            return;
        std::weak_ptr<FolderBackend> weak = shared_from_this();
        m_watcher = new ChangeWatcher(signalPath(), [weak] {
            // The callback only posts work, keeping database reads off the watcher's thread. Both
            // lambdas hold weak pointers, so a pending notice does not keep a released back end
            // alive.
            if (auto self = weak.lock())
                globalExecutor()->post([weak] {
                    if (auto self = weak.lock())
                        self->checkForOthersChanges();
                });
        });
        try {
            std::lock_guard lock(m_mutex);
            open();
            // Commits made before this point count as seen. The mark is read after the watcher is
            // set up, so that a later commit finds the watch already in place.
            Statement s(m_db, "SELECT COALESCE(MAX(seq), 0) FROM commits", m_options);
            if (s.step())
                m_lastSeen = s.integer(0);
            m_user = FolderStorage(m_db, m_folder, m_options).meta(QStringLiteral("user"));
        } catch (const Error& e) {
            qCWarning(lcFolderCloud) << "Cloud folder not readable yet:" << e.debugDescription();
        }
    }

    void gate(OperationKind kind, const std::shared_ptr<CancelState>& cancel,
              std::function<void(std::optional<Injection>)> proceed) override
    {
        if (!m_faults) {
            StoreBackend::gate(kind, cancel, std::move(proceed));
            return;
        }
        std::weak_ptr<FolderBackend> weak = weak_from_this();
        // Consulting the plan needs file access and may wait for the folder's lock, so it runs on
        // the executor. proceed is called after plannedFault has released m_mutex, which lets it
        // start the transaction itself. If the back end is gone, it proceeds without a fault.
        globalExecutor()->post([weak, kind, proceed = std::move(proceed)] {
            auto self = weak.lock();
            proceed(self ? self->plannedFault(kind) : std::nullopt);
        });
    }

    AccountStatus accountStatus() override
    {
        std::lock_guard lock(m_mutex);
        try {
            open();
            return AccountStatus::Available;
        } catch (const Error& e) {
            if (e.code() == ErrorCode::NotAuthenticated)
                return AccountStatus::NoAccount;
            if (e.code() == ErrorCode::AccountTemporarilyUnavailable)
                return AccountStatus::TemporarilyUnavailable;
            // A busy folder says nothing about the account, so this error goes to the caller, who
            // can retry, instead of becoming a status.
            if (e.code() == ErrorCode::ServiceUnavailable)
                throw;
            return AccountStatus::CouldNotDetermine;
        }
    }

    RecordID userRecordID() override
    {
        QString name;
        // The cast is valid because transact in this class passes a FolderStorage.
        transact(false, [&](Storage& s) { name = QString::fromUtf8(static_cast<FolderStorage&>(s).meta(QStringLiteral("user"))); });
        return RecordID(name, ZoneID(DefaultZoneName));
    }

protected:
    // Runs fn in one transaction and makes database rows and asset files agree afterwards. New
    // asset files are written before the commit and removed on failure; old ones are removed only
    // after success. fn runs with m_mutex held.
    void transact(bool write, const std::function<void(Storage&)>& fn) override
    {
        std::lock_guard lock(m_mutex);
        open();
        // IMMEDIATE takes the write lock at the start, so a transaction that reads before it
        // writes works on data no other process can change in between. A plain BEGIN lets readers
        // go on beside a writer.
        exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        FolderStorage storage(m_db, m_folder, m_options);
        try {
            fn(storage);
            if (storage.changed()) {
                // Written in the same transaction as the change, so others see both or neither. A
                // transaction that takes several numbers leaves one row, under the last of them.
                Statement(m_db, "INSERT OR REPLACE INTO commits(seq, writer) VALUES(?1, ?2)", m_options)
                    .bind(1, storage.currentSeq())
                    .bind(2, m_writer)
                    .run();
                // Limits the table to a recent window: at 5000, rows below 4000 go and 4000 to
                // 5000 stay.
                Statement(m_db, "DELETE FROM commits WHERE seq < ?1", m_options).bind(1, storage.currentSeq() - 1000).run();
            }
            // Inside the try block, so a failed commit also rolls back and removes the new asset
            // files.
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            for (const QString& path : storage.newAssets())
                QFile::remove(path);
            throw;
        }
        // After the commit, so that a crash here leaves at most unused files, not a record whose
        // asset is missing.
        for (const QString& path : storage.droppedAssets())
            QFile::remove(path);
        for (const QString& dir : storage.removedZoneFolders())
            QDir(dir).removeRecursively();
    }

    void didCommitChange() override { writeSignal(); }

    // Inside a write transaction: the folder's lock is held.
    std::optional<Error> injectedRecordError(const RecordID& id) override
    {
        return m_faults ? m_faults->takeRecordFault(id.recordName) : std::nullopt;
    }

private:
    QString signalPath() const { return m_folder + QStringLiteral("/changes.signal"); }

    // SQLite's message is freed unused; sqliteError reads the same details from the connection.
    void exec(const char* sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
        sqlite3_free(message);
        if (rc != SQLITE_OK)
            throw sqliteError(m_db, rc, m_options);
    }

    // The database file's identity; none when it is missing.
    std::optional<std::pair<dev_t, ino_t>> databaseFile() const
    {
        // Device and inode identify the file itself: if the path is deleted and made again, the
        // open connection would still point at the old file, and comparing this pair reveals it.
        struct stat info {};
        if (::stat(QFile::encodeName(m_folder + QStringLiteral("/cloud.sqlite")).constData(), &info) != 0)
            return std::nullopt;
        return std::pair{info.st_dev, info.st_ino};
    }

    // With m_mutex held. A database whose file was removed (its folder
    // wiped) or replaced is closed, and the folder's database opened or made
    // again, for the same user.
    void open()
    {
        // Called at the start of each request, so this is the usual way out: one stat call and no
        // further work.
        if (m_db && databaseFile() == m_databaseFile)
            return;
        if (m_db) {
            qCWarning(lcFolderCloud) << "The sync folder's database was removed or replaced; opening it again:" << m_folder;
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            // The new database's commits are all unseen.
            m_lastSeen = 0;
        }
        QDir dir(m_folder);
        if (!dir.exists() && !QDir().mkpath(m_folder))
            throw makeError(ErrorCode::NotAuthenticated, QStringLiteral("The cloud folder is missing and cannot be made"));
        const QFileInfo info(m_folder);
        if (!info.isDir())
            throw makeError(ErrorCode::NotAuthenticated, QStringLiteral("The cloud folder is missing and cannot be made"));
        if (!info.isWritable())
            throw makeError(ErrorCode::AccountTemporarilyUnavailable, QStringLiteral("The cloud folder cannot be written"));
        // Limits the folder to its owner. The result is not checked, so a file system without such
        // permissions does not prevent opening.
        QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        sqlite3* db = nullptr;
        const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/cloud.sqlite"));
        // SQLite's own connection locking is switched off, because m_mutex already serializes use
        // of this connection.
        int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a connection even when opening fails. Its message is read
            // first, then it is closed.
            const Error e = sqliteError(db, rc, m_options);
            sqlite3_close_v2(db);
            throw e;
        }
        // Set before the first statement, so that switching the journal mode and creating the
        // tables also wait for a busy folder.
        sqlite3_busy_timeout(db, m_options.busyTimeoutMs);
        sqlite3_extended_result_codes(db, 1);
        m_db = db;
        try {
            // Write-ahead logging lets other processes read while one writes. With synchronous
            // NORMAL a power loss may drop the latest commits but does not damage the database.
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=NORMAL");
            // Two processes may open a new folder together. The write lock lets one set it up; the
            // other then finds the schema entry and keeps the same store ID and user.
            exec("BEGIN IMMEDIATE");
            try {
                exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB)");
                exec("CREATE TABLE IF NOT EXISTS zones(zone_name TEXT NOT NULL, owner TEXT NOT NULL, live INTEGER, "
                     "reason INTEGER, epoch INTEGER, change_seq INTEGER, PRIMARY KEY(zone_name, owner))");
                exec("CREATE TABLE IF NOT EXISTS records(zone_name TEXT NOT NULL, owner TEXT NOT NULL, "
                     "record_name TEXT NOT NULL, record_type TEXT, change_tag TEXT, created INTEGER, modified INTEGER, "
                     "fields BLOB, seq INTEGER, PRIMARY KEY(zone_name, owner, record_name))");
                exec("CREATE INDEX IF NOT EXISTS records_by_seq ON records(zone_name, owner, seq)");
                exec("CREATE TABLE IF NOT EXISTS tombstones(zone_name TEXT NOT NULL, owner TEXT NOT NULL, "
                     "record_name TEXT NOT NULL, record_type TEXT, seq INTEGER, PRIMARY KEY(zone_name, owner, record_name))");
                exec("CREATE INDEX IF NOT EXISTS tombstones_by_seq ON tombstones(zone_name, owner, seq)");
                exec("CREATE TABLE IF NOT EXISTS subscriptions(id TEXT PRIMARY KEY, content_available INTEGER)");
                exec("CREATE TABLE IF NOT EXISTS commits(seq INTEGER PRIMARY KEY, writer TEXT)");
                FolderStorage s(m_db, m_folder, m_options);
                const QByteArray schema = s.meta(QStringLiteral("schema"));
                if (schema.isEmpty()) {
                    s.setMeta(QStringLiteral("schema"), QByteArray::number(SchemaVersion));
                    // A new database gets a new store ID even when the user stays the same. It is
                    // 16 raw bytes, the size checked below when an existing database is opened.
                    s.setMeta(QStringLiteral("storeID"), QUuid::createUuid().toRfc4122());
                    // If this back end had the folder open before it was wiped, the earlier user
                    // is written back, so the wipe does not look like an account change. Otherwise
                    // a random name is made: an underscore and 32 hex digits.
                    s.setMeta(QStringLiteral("user"), m_openedUser.isEmpty()
                                                         ? "_" + QUuid::createUuid().toString(QUuid::Id128).toLatin1()
                                                         : m_openedUser);
                    s.setMeta(QStringLiteral("seq"), "0");
                    s.setMeta(QStringLiteral("horizon"), "0");
                } else if (schema.toInt() != SchemaVersion || s.meta(QStringLiteral("storeID")).size() != 16
                           || s.meta(QStringLiteral("user")).isEmpty()) {
                    throw makeError(ErrorCode::BadDatabase, QStringLiteral("The cloud folder's database is not ours"));
                }
                m_openedUser = s.meta(QStringLiteral("user"));
                exec("COMMIT");
            } catch (...) {
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        } catch (...) {
            // A connection that is not fully set up is discarded, so the next call starts over
            // instead of using it.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            throw;
        }
        m_databaseFile = databaseFile();
    }

    // Takes a use of the plan under the folder's lock (the database's write
    // lock, so that every process counts each use once).
    std::optional<Injection> plannedFault(OperationKind kind)
    {
        // The write transaction serves purely as a lock between processes; no table is changed.
        // The COMMIT comes after take() has finished with the plan file, so another process cannot
        // read a count that is about to be lowered.
        std::lock_guard lock(m_mutex);
        bool locked = false;
        try {
            open();
            exec("BEGIN IMMEDIATE");
            locked = true;
        } catch (const Error&) {
            // No usable folder (the request fails by itself): the plan alone.
        }
        std::optional<Injection> injection = m_faults->take(kind);
        if (locked)
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        return injection;
    }

    // Only wakes the watchers; what changed is read from the commits table. A failure is logged
    // and not thrown, because the change is already stored.
    void writeSignal()
    {
        QFile f(signalPath());
        if (!f.open(QIODevice::ReadWrite)) {
            qCWarning(lcFolderCloud) << "Cannot write the change signal" << f.errorString();
            return;
        }
        // Random bytes of fixed length are written over the old ones, so the content differs each
        // time and the file does not grow.
        const QByteArray stamp = QUuid::createUuid().toRfc4122();
        f.seek(0);
        f.write(stamp);
        f.close();
    }

    // Runs after the signal file changes, including when this back end wrote it, so it must sort
    // out whose commits are new. The database is read under the lock; notices go out after its
    // release, so that a receiver may call this back end again.
    void checkForOthersChanges()
    {
        QList<Subscription> subs;
        bool others = false;
        bool accountChanged = false;
        try {
            std::lock_guard lock(m_mutex);
            open();
            exec("BEGIN");
            try {
                // Counts commits by other writers above the mark. With the mark at 10, own commit
                // 11 and another's 12, the count is 1 and the mark moves to 12. If both were its
                // own, the mark would still move, through the second query, but no push would
                // follow.
                Statement s(m_db, "SELECT COALESCE(MAX(seq), 0), COUNT(*) FROM commits WHERE seq > ?1 AND writer <> ?2",
                            m_options);
                s.bind(1, m_lastSeen).bind(2, m_writer);
                qint64 newest = 0;
                if (s.step()) {
                    newest = s.integer(0);
                    others = s.integer(1) > 0;
                }
                Statement all(m_db, "SELECT COALESCE(MAX(seq), 0) FROM commits", m_options);
                if (all.step())
                    newest = std::max(newest, all.integer(0));
                m_lastSeen = std::max(m_lastSeen, newest);
                // The folder now belongs to another user (switchAccount): a new database.
                const QByteArray user = FolderStorage(m_db, m_folder, m_options).meta(QStringLiteral("user"));
                // An empty m_user means that no user has been read yet, which is no change of
                // account.
                if (!m_user.isEmpty() && user != m_user) {
                    accountChanged = true;
                    others = false;
                    // Set directly and not through max: the commits table was emptied or made
                    // anew, so its highest number can be below the old mark, which would hide
                    // later commits.
                    m_lastSeen = all.integer(0);
                }
                m_user = user;
                if (others) {
                    FolderStorage storage(m_db, m_folder, m_options);
                    subs = storage.subscriptions();
                }
                exec("COMMIT");
            } catch (...) {
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        } catch (const Error& e) {
            qCWarning(lcFolderCloud) << "Cannot read the cloud folder's changes:" << e.debugDescription();
            return;
        }
        if (accountChanged) {
            qCInfo(lcFolderCloud) << "The cloud folder's account changed";
            NotificationCenter::defaultCenter().post(AccountChangedNotification);
        }
        if (!others)
            return;
        // Other subscriptions are skipped. Several commits by others found in one check lead to
        // one push per subscription.
        for (const Subscription& s : std::as_const(subs)) {
            if (s.shouldSendContentAvailable)
                deliverPush(s.subscriptionID);
        }
    }

    QString m_folder;
    FolderCloud::Options m_options;
    QString m_writer;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::optional<std::pair<dev_t, ino_t>> m_databaseFile;  // of m_db
    QByteArray m_openedUser;  // the user of the database last opened
    // Highest commit number already handled, whoever wrote it.
    qint64 m_lastSeen = 0;
    QByteArray m_user;  // the folder's user when last seen
    QPointer<ChangeWatcher> m_watcher;
    std::optional<FaultPlanFile> m_faults;
};

} // namespace

QString FolderCloud::defaultRoot()
{
    // The environment variable wins when set and not empty, which lets separate processes be
    // pointed at one root.
    const QByteArray env = qgetenv(RootEnvironmentVariable);
    if (!env.isEmpty())
        return QDir::cleanPath(QFile::decodeName(env));
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/VelmoCloud");
}

// A plain identifier is used as the folder name: it starts with a letter or digit, has at most 200
// characters and holds no slash, so ".." cannot pass. Any other, such as "my/app" or an empty one,
// becomes its SHA-1 in hex, so the same identifier leads each process to the same folder.
QString FolderCloud::folderFor(const QString& containerIdentifier, const QString& root)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$"));
    QString name = containerIdentifier;
    if (!plain.match(name).hasMatch())
        name = QString::fromLatin1(QCryptographicHash::hash(containerIdentifier.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QDir::cleanPath(root) + QLatin1Char('/') + name;
}

// The watcher is made on the calling thread, which must run an event loop for changes by other
// processes to be noticed.
std::shared_ptr<Backend> FolderCloud::makeBackend(const QString& folder, const Options& options)
{
    auto backend = std::make_shared<FolderBackend>(QDir::cleanPath(folder), options);
    backend->startWatching();
    return backend;
}

namespace {

// Runs `fn` in one write transaction on the folder's database, opened apart
// from any back end; then tells the folder's processes (changes.signal).
void changeFolder(const QString& rawFolder, const std::function<void(sqlite3*, FolderStorage&)>& fn)
{
    const QString folder = QDir::cleanPath(rawFolder);
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/cloud.sqlite"));
    const FolderCloud::Options options{.faultPlanPath = QString()};
    // Opened without SQLITE_OPEN_CREATE: a folder that has no database gives an error here, not an
    // empty database without tables.
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const Error e = sqliteError(db, sqlite3_errcode(db), options);
        sqlite3_close_v2(db);
        throw e;
    }
    sqlite3_busy_timeout(db, options.busyTimeoutMs);
    auto exec = [&](const char* sql) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw sqliteError(db, rc, options);
    };
    QStringList removedFolders;
    try {
        exec("BEGIN IMMEDIATE");
        try {
            FolderStorage s(db, folder, options);
            fn(db, s);
            if (s.changed()) {
                // No back end uses 'server' as its writer ID, since those are UUIDs, so each of
                // them takes this commit for someone else's change.
                Statement(db, "INSERT OR REPLACE INTO commits(seq, writer) VALUES(?1, 'server')", options)
                    .bind(1, s.currentSeq())
                    .run();
            }
            // Copied out because s ends with this block, while the folders may be removed only
            // after the commit.
            removedFolders = s.removedZoneFolders();
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    sqlite3_close_v2(db);
    for (const QString& dir : std::as_const(removedFolders))
        QDir(dir).removeRecursively();
    // Written even when there is no commits row, because switchAccount leaves none and back ends
    // must still wake to notice the new user.
    QFile signal(folder + QStringLiteral("/changes.signal"));
    if (signal.open(QIODevice::ReadWrite)) {
        signal.seek(0);
        signal.write(QUuid::createUuid().toRfc4122());
    }
}

// Empties the zone but keeps its row, marked as gone with the reason and a new change number, so
// that zonesChangedAfter reports the removal. The owner given is replaced by the current user's
// default. An unknown zone is left alone and uses up no number.
void removeZone(FolderStorage& s, const ZoneID& zone, ZoneDeletionReason reason)
{
    const ZoneID id(zone.zoneName, CurrentUserDefaultName);
    std::optional<ZoneState> z = s.zone(id);
    if (!z)
        return;
    s.clearZone(id);
    z->exists = false;
    z->deletionReason = reason;
    z->changeSeq = s.nextSeq();
    s.putZone(*z);
}

} // namespace

void FolderCloud::switchAccount(const QString& folder)
{
    changeFolder(folder, [&](sqlite3* db, FolderStorage& s) {
        // Clears everything that belonged to the old user, commits included. The sequence counter
        // is not reset, so numbers keep rising. No commits row follows, as nothing here takes a
        // number; running back ends recognize the switch by the changed user entry.
        const int rc = sqlite3_exec(
            db, "DELETE FROM zones; DELETE FROM records; DELETE FROM tombstones; DELETE FROM subscriptions; DELETE FROM commits",
            nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw sqliteError(db, rc, Options{.faultPlanPath = QString()});
        s.setMeta(QStringLiteral("storeID"), QUuid::createUuid().toRfc4122());
        s.setMeta(QStringLiteral("user"), "_" + QUuid::createUuid().toString(QUuid::Id128).toLatin1());
        s.setMeta(QStringLiteral("horizon"), "0");
    });
    // Done after the commit, so a failed switch leaves the old account's assets in place. The
    // whole folder goes, since no record is left that could name a file in it.
    QDir(QDir::cleanPath(folder) + QStringLiteral("/assets")).removeRecursively();
}

void FolderCloud::deleteZone(const QString& folder, const ZoneID& zone)
{
    changeFolder(folder, [&](sqlite3*, FolderStorage& s) { removeZone(s, zone, ZoneDeletionReason::Deleted); });
}

void FolderCloud::purgeZone(const QString& folder, const ZoneID& zone)
{
    changeFolder(folder, [&](sqlite3*, FolderStorage& s) { removeZone(s, zone, ZoneDeletionReason::Purged); });
}

void FolderCloud::resetEncryptedData(const QString& folder)
{
    changeFolder(folder, [&](sqlite3*, FolderStorage& s) {
        // zones() returns a finished list, so changing rows inside the loop does not disturb it.
        // Each live zone gets its own number: with three of them and the counter at 20, they get
        // 21, 22 and 23, all in one transaction. Zones already gone keep their earlier reason.
        for (const ZoneState& z : s.zones()) {
            if (z.exists)
                removeZone(s, z.zoneID, ZoneDeletionReason::EncryptedDataReset);
        }
    });
}

void FolderCloud::expireChangeTokens(const QString& folder)
{
    changeFolder(folder, [&](sqlite3*, FolderStorage& s) {
        // Moves the horizon to a newly taken number, above all numbers handed out before: from 41,
        // both the counter and the horizon become 42. Taking a number also leaves a commits row,
        // so running back ends treat this as a change by others.
        s.setMeta(QStringLiteral("horizon"), QByteArray::number(s.nextSeq()));
    });
}

void FolderCloud::setFaultPlan(const QString& folder, const QString& planPath, const std::optional<QByteArray>& plan)
{
    const auto apply = [&] {
        if (!plan) {
            // Removing a plan that is not there counts as success.
            if (QFile::exists(planPath) && !QFile::remove(planPath))
                throw Error(ErrorDomain::Posix, EACCES, QStringLiteral("Cannot remove the fault plan %1").arg(planPath));
            return;
        }
        // QSaveFile writes to a temporary file and renames it on commit, so a process reading the
        // plan sees the old or the new one, not a part.
        QSaveFile file(planPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(*plan) != plan->size() || !file.commit())
            throw Error(ErrorDomain::Posix, EIO,
                        QStringLiteral("Cannot write the fault plan %1: %2").arg(planPath, file.errorString()));
    };
    // Without a database there is no lock to take, and changeFolder would fail, so the plan is
    // written directly. This allows a plan to be set before the folder is first used.
    if (!QFile::exists(QDir::cleanPath(folder) + QStringLiteral("/cloud.sqlite"))) {
        apply();
        return;
    }
    // Uses the same lock as plannedFault, so the new plan cannot be overwritten by a process that
    // is just counting down the old one.
    changeFolder(folder, [&](sqlite3*, FolderStorage&) { apply(); });
}

Container FolderCloud::makeContainer(const QString& containerIdentifier, const QString& root)
{
    return Container(containerIdentifier, makeBackend(folderFor(containerIdentifier, root)));
}

} // namespace platform::cloud
