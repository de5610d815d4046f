/*
 * Finds database rows whose binary value lives in a separate file that is missing or unusable,
 * clears those values and removes what is left over. A read-only scan of the SQLite store collects
 * the file names and judges them against a single listing of the external-data folder. The
 * suspects are checked a second time, then cleared in batches through the object store. Orphaned
 * rows and broken files are deleted only after that, so a file goes only once a row naming it has
 * been cleared. If the folder as a whole cannot be judged, nothing changes.
 */
#include "VelmoKit/Repair/ExternalBinaryDataRepair.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Text.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "Platform/ObjectStore/Predicate.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VELMO_LOGGING_CATEGORY(lcRepair, "app.velmo.Velmo.ExternalBinaryDataRepair")

using platform::ObjectID;
using Reason = ExternalBinaryDataRepair::FailureReason;

namespace {

// Names one attribute twice over: table and column for the direct SQL reads, entity and attribute
// for the update through the object store. The SQL names are pasted into statements unescaped, so
// they must stay plain constants.
struct ExternalColumn {
    const char* entityName;
    const char* tableName;
    const char* columnName;
    const char* attributeName;
};

// PasteItemData must stay first: the repair takes index 0 to mean rows that may be orphans once
// their data is cleared. BrokenReference also stores positions in this array.
constexpr ExternalColumn externalColumns[] = {
    {"PasteItemData", "ZPASTEITEMDATA", "ZDATA", "data"},
    {"PasteItem", "ZPASTEITEM", "ZTHUMBNAILIMAGE", "thumbnailImage"},
    {"Application", "ZAPPLICATION", "ZICON", "icon"},
};

// Upper bound on the ids in one batch update. It limits the size of the predicate and also how
// many rows stay uncleared when one update fails.
constexpr int batchChunkSize = 500;

// One row found broken by the scan. Column index and primary key together identify the row; the
// identifier is kept so that a later look can tell whether the row still names the same file.
struct BrokenReference {
    int columnIndex = 0; // into externalColumns
    qint64 primaryKey = 0;
    QString externalIdentifier;
    Reason reason = Reason::missing;
};

// What a look at one file found, without a verdict. When examineError is set, the other fields
// keep their defaults, and classify() would wrongly read those as notRegularFile, so the error has
// to be checked first.
struct ExternalFileEntry {
    bool isRegularFile = false;
    bool isSymbolicLink = false;
    bool isReadable = false;
    std::optional<qint64> fileSize;
    // The entry is listed but could not be examined (an error other than
    // "no such file"): neither good nor broken this time.
    int examineError = 0;
};

// Returns a temporary. Callers that pass its constData() straight to a system call rely on it
// living until the end of that full expression; keeping only the pointer would leave it dangling.
QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Rules 2 to 7 of the classification.
std::optional<Reason> classify(const ExternalFileEntry& entry, qint64 maxReadableBytes)
{
    // The type comes first because the size of a folder or a link says nothing about usable
    // content.
    if (!entry.isRegularFile || entry.isSymbolicLink)
        return Reason::notRegularFile;
    if (!entry.fileSize)
        return Reason::unreadable;
    if (*entry.fileSize <= 0)
        return Reason::emptyFile;
    // The limit itself is still allowed: with a limit of 100, a file of 100 bytes passes and one
    // of 101 bytes is reported as exceedsReadableLimit.
    if (*entry.fileSize > maxReadableBytes)
        return Reason::exceedsReadableLimit;
    if (!entry.isReadable)
        return Reason::unreadable;
    return std::nullopt;
}

// Examines one name in an open folder without following links.
ExternalFileEntry examine(int dirFd, const char* name)
{
    ExternalFileEntry entry;
    struct stat st {};
    // Works relative to the open folder, so the name is looked up in the very folder being listed,
    // even if its path is renamed meanwhile. AT_SYMLINK_NOFOLLOW makes a link show up as a link
    // instead of as its target.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.examineError = errno;
        return entry;
    }
    entry.isRegularFile = S_ISREG(st.st_mode);
    entry.isSymbolicLink = S_ISLNK(st.st_mode);
    entry.fileSize = qint64(st.st_size);
    // AT_EACCESS tests with the effective user and group, the ones that count when the file is
    // really opened; plain access checks use the real ones.
    entry.isReadable = ::faccessat(dirFd, name, R_OK, AT_EACCESS) == 0;
    return entry;
}

// The listing of the external-data folder, made at most once and only when
// a reference needs it.
class FileInventory {
public:
    enum class State { NotListed, Listed, FolderMissing, Failed };

    explicit FileInventory(QString folder)
        : m_folder(std::move(folder))
    {
    }

    // Lists the folder on the first call and returns the remembered outcome afterwards, also after
    // a failure, so callers never see NotListed. Call it before entry(), which does not trigger
    // the listing and would find nothing.
    State state()
    {
        if (m_state == State::NotListed)
            list();
        return m_state;
    }
    const QString& failure() const { return m_failure; }
    // Null means that the name was not in the listing. The pointer leads into the hash, which
    // stays unchanged once the listing is done, so it holds as long as the inventory does.
    const ExternalFileEntry* entry(const QString& name) const
    {
        auto it = m_entries.constFind(name);
        return it == m_entries.cend() ? nullptr : &*it;
    }

private:
    void list()
    {
        DIR* dir = ::opendir(nativePath(m_folder).constData());
        if (!dir) {
            const int error = errno;
            // A missing folder is kept apart from other errors only so that the log can say which
            // it was; the scan treats both as a failed listing.
            if (error == ENOENT) {
                m_state = State::FolderMissing;
            } else {
                m_state = State::Failed;
                m_failure = errnoText(error);
            }
            return;
        }
        // The descriptor belongs to the directory stream and is closed with it by closedir(), so
        // it must not be closed separately.
        const int fd = ::dirfd(dir);
        // readdir() returns null both at the end and on an error, and only errno tells the two
        // apart. It is therefore cleared before the first read and again after examine(), whose
        // own failed calls may have set it.
        errno = 0;
        while (struct dirent* d = ::readdir(dir)) {
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            ExternalFileEntry entry = examine(fd, name);
            // Gone between listing and looking: as if never listed.
            if (entry.examineError != ENOENT)
                m_entries.insert(QFile::decodeName(name), entry);
            errno = 0;
        }
        // Saved before closedir(), which may overwrite errno.
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) {
            // A partial listing is worse than none: files not yet reached would look missing and
            // their rows would be cleared.
            m_entries.clear();
            m_state = State::Failed;
            m_failure = errnoText(readError);
            return;
        }
        m_state = State::Listed;
    }

    QString m_folder;
    State m_state = State::NotListed;
    QString m_failure;
    QHash<QString, ExternalFileEntry> m_entries;
};

// Outcome of one pass over the store. The counts let the caller tell a few broken files from a
// folder that does not belong to this store, and validIdentifiers protects files that a good row
// still uses.
struct ScanResult {
    qint64 scannedReferences = 0;
    QSet<QString> validIdentifiers;
    std::vector<BrokenReference> broken;
    // The folder is missing (unmounted, restored in parts) or could not be
    // listed: no reference can be judged, so nothing may change.
    bool listingFailed = false;
    // References whose name is in the folder, usable or not.
    qint64 presentReferences = 0;
};

// A null pointer means that the work cannot be stopped. Relaxed order is enough because the flag
// stands alone and no other data is published through it.
bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

// Reads the rows straight from SQLite and asks the inventory about each file name. A store that
// cannot be opened gives an empty result, which the caller treats as nothing to repair. After a
// stop the result is only partial and must not be acted on.
ScanResult scanStore(const QString& storePath, FileInventory& inventory, qint64 maxReadableBytes,
                     const std::atomic<bool>* stop)
{
    ScanResult result;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(nativePath(storePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK || !db) {
        // SQLite usually hands out a connection even when opening fails, and it has to be closed
        // all the same.
        if (db)
            sqlite3_close(db);
        qCDebug(lcRepair, "Skipped external data scan: unable to open SQLite store read-only (code=%d)", rc);
        return result;
    }
    // Waits up to two seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    // One pass over each table: a small cache, not 2 MB of fresh pages.
    sqlite3_exec(db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
    // One snapshot for all tables, taken before the folder is listed: every
    // row seen was saved, and so its file written, before the listing.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int s = 0; s < int(std::size(externalColumns)) && !stopped(stop); ++s) {
        const ExternalColumn& external = externalColumns[s];
        const QByteArray column(external.columnName);
        // Lets SQLite pass over values kept inline: only those of at most 128 bytes starting with
        // 0x02 come back, the same bounds the parser uses. A short inline value may still match,
        // so each result is parsed below.
        const QByteArray sql = "SELECT Z_PK, " + column + "\nFROM " + QByteArray(external.tableName) + "\nWHERE " + column
            + " IS NOT NULL\n  AND length(" + column + ") <= 128\n  AND substr(" + column + ", 1, 1) = X'02'";
        sqlite3_stmt* statement = nullptr;
        // A table or column that this store does not have makes the prepare fail; that entry is
        // skipped and the others are still scanned. Finalizing a null statement does nothing.
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
            sqlite3_finalize(statement);
            continue;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (stopped(stop))
                break;
            const qint64 key = sqlite3_column_int64(statement, 0);
            const void* blob = sqlite3_column_blob(statement, 1);
            const int length = sqlite3_column_bytes(statement, 1);
            if (!blob)
                continue;
            // The blob pointer is valid only until the next step of the statement, so the bytes
            // are copied into a QByteArray before they are parsed.
            const auto identifier =
                ExternalBinaryDataRepair::parseExternalIdentifier(QByteArray(static_cast<const char*>(blob), length));
            if (!identifier)
                continue;
            ++result.scannedReferences;
            // Once the listing has failed, later rows are only counted, so the log and the report
            // can still say how many references there are.
            if (result.listingFailed)
                continue;
            std::optional<Reason> reason;
            // The first reference to get here triggers the listing, after the snapshot was opened
            // by reading this row. The continue statements in the switch belong to the row loop,
            // so they go on to the next row.
            switch (inventory.state()) {
            case FileInventory::State::Failed:
            case FileInventory::State::FolderMissing:
                result.listingFailed = true;
                continue;
            default:
                if (const ExternalFileEntry* entry = inventory.entry(*identifier)) {
                    // Counted before the file is judged: even an empty or unreadable file shows
                    // that the folder holds files of this store.
                    ++result.presentReferences;
                    if (entry->examineError != 0) {
                        qCWarning(lcRepair, "Left external data reference alone: entity=%s pk=%lld id=%s could not be examined: %s",
                                  external.entityName, key, qUtf8Printable(*identifier),
                                  qUtf8Printable(errnoText(entry->examineError)));
                        continue;
                    }
                    reason = classify(*entry, maxReadableBytes);
                } else {
                    reason = Reason::missing;
                }
            }
            if (!reason) {
                // No reason means that the file is usable. Its name is remembered so that the file
                // is not deleted on account of another row.
                result.validIdentifiers.insert(*identifier);
                continue;
            }
            result.broken.push_back({s, key, *identifier, *reason});
            qCCritical(lcRepair, "Detected unreadable external data reference: entity=%s pk=%lld id=%s reason=%s",
                       external.entityName, key, qUtf8Printable(*identifier),
                       qUtf8Printable(ExternalBinaryDataRepair::rawValue(*reason)));
        }
        // Finalized before the COMMIT and the close, since a connection with open statements
        // cannot be closed by sqlite3_close().
        sqlite3_finalize(statement);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return result;
}

// The broken references whose rows still name the same file, and whose file
// is still broken: a row changed or a file put back since the scan is left
// alone. Read again just before the clearing.
std::vector<BrokenReference> stillBroken(const QString& storePath, const QString& folder, std::vector<BrokenReference> broken,
                                         qint64 maxReadableBytes)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(nativePath(storePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK || !db) {
        if (db)
            sqlite3_close(db);
        // Without a second look nothing counts as confirmed, so an empty list is returned and no
        // row is cleared.
        return {};
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<BrokenReference> kept;
    sqlite3_stmt* statements[std::size(externalColumns)] = {};
    for (BrokenReference& ref : broken) {
        const ExternalColumn& external = externalColumns[ref.columnIndex];
        // A reference into the array, so a statement prepared for the first row of a column is
        // stored there and reused for later rows of the same column.
        sqlite3_stmt*& statement = statements[ref.columnIndex];
        if (!statement) {
            const QByteArray sql = "SELECT " + QByteArray(external.columnName) + " FROM " + QByteArray(external.tableName)
                + " WHERE Z_PK = ?";
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
                continue;
        }
        // A statement that has been stepped must be reset before a new key can be bound; otherwise
        // the bind fails and the old key stays in place.
        sqlite3_reset(statement);
        sqlite3_bind_int64(statement, 1, ref.primaryKey);
        if (sqlite3_step(statement) != SQLITE_ROW)
            continue;
        const void* blob = sqlite3_column_blob(statement, 0);
        const int length = sqlite3_column_bytes(statement, 0);
        if (!blob)
            continue;
        const auto identifier = ExternalBinaryDataRepair::parseExternalIdentifier(QByteArray(static_cast<const char*>(blob), length));
        // The row now names another file, or its value no longer parses, in which case the empty
        // optional differs from the stored name too. Either way the earlier finding does not apply
        // any more.
        if (identifier != ref.externalIdentifier)
            continue;
        // Looks at the file afresh by its path instead of using the inventory, whose entries date
        // from the scan.
        const auto reason = ExternalBinaryDataRepair::validateExternalFile(folder + u'/' + *identifier, maxReadableBytes);
        if (!reason)
            continue;
        kept.push_back(std::move(ref));
    }
    // Slots of columns without broken rows are still null, which finalize accepts.
    for (sqlite3_stmt* statement : statements)
        sqlite3_finalize(statement);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return kept;
}

// Sets one attribute to null for the given rows and returns the ids that the updates reported. A
// failed chunk is logged and left out of the result, so its rows are not counted as repaired and
// their files are kept.
QList<ObjectID> clearAttribute(platform::PersistentContainer& container, platform::ManagedObjectContext& context,
                               const ExternalColumn& external, const QList<ObjectID>& ids)
{
    return context.performAndWait([&] {
        QList<ObjectID> updated;
        // With 1200 ids the chunks hold 500, 500 and 200; mid() cuts the last one short by itself.
        for (qsizetype start = 0; start < ids.size(); start += batchChunkSize) {
            const QList<ObjectID> chunk = ids.mid(start, batchChunkSize);
            try {
                // The files behind cleared values stay; removeBrokenFiles()
                // deletes only those that are safe to delete.
                updated += container.executeBatchUpdate(QString::fromLatin1(external.entityName), platform::Predicate::selfIn(chunk),
                                                        QVariantMap{{QString::fromLatin1(external.attributeName), QVariant()}}, {},
                                                        platform::ReplacedExternalFiles::Keep);
            } catch (const std::exception& e) {
                const QString text = dynamic_cast<const platform::Error*>(&e)
                    ? static_cast<const platform::Error&>(e).localizedDescription()
                    : QString::fromLocal8Bit(e.what());
                qCCritical(lcRepair, "Batch update failed for %s.%s: %s", external.entityName, external.attributeName,
                           qUtf8Printable(text));
            }
        }
        return updated;
    });
}

// Deletes those of the cleared PasteItemData rows that belong to no paste item and are not marked
// as synced. Returns how many were deleted, or 0 when the save fails.
qint64 deleteOrphans(platform::ManagedObjectContext& context, const QList<ObjectID>& candidates)
{
    if (candidates.isEmpty())
        return 0;
    return context.performAndWait([&]() -> qint64 {
        // Drops the objects the context holds, so the lookups below do not start from state older
        // than the batch update.
        context.reset();
        qint64 deleted = 0;
        for (const ObjectID& id : candidates) {
            platform::ObjectPtr object;
            try {
                object = context.existingObject(id);
            } catch (const std::exception&) {
                continue;
            }
            if (!object || object->entity().name() != QLatin1String("PasteItemData"))
                continue;
            // Either condition alone keeps the row: one that still has its paste item, or one
            // marked synced, survives with its data cleared.
            if (object->toOne(QStringLiteral("pasteItem")) || object->value(QStringLiteral("synced")).toBool())
                continue;
            context.deleteObject(object);
            ++deleted;
        }
        if (context.hasChanges()) {
            try {
                context.save();
            } catch (const std::exception& e) {
                const QString text = dynamic_cast<const platform::Error*>(&e)
                    ? static_cast<const platform::Error&>(e).localizedDescription()
                    : QString::fromLocal8Bit(e.what());
                qCCritical(lcRepair, "Failed to save deleted orphan PasteItemData: %s", qUtf8Printable(text));
                // Discards the pending deletions, so the context does not carry them on, and the
                // count of 0 matches what was stored.
                context.rollback();
                return 0;
            }
        }
        return deleted;
    });
}

// Deletes the files behind cleared rows and returns the number of distinct names now gone. Two
// rows naming the same empty file therefore count as one removal.
qint64 removeBrokenFiles(const std::vector<BrokenReference>& repaired, const QSet<QString>& valid, const QString& folder)
{
    QSet<QString> removed;
    for (const BrokenReference& ref : repaired) {
        // Missing files are not there; links, folders and files that could
        // not be read are never deleted.
        if (ref.reason != Reason::emptyFile && ref.reason != Reason::exceedsReadableLimit)
            continue;
        if (valid.contains(ref.externalIdentifier) || removed.contains(ref.externalIdentifier))
            continue;
        const QByteArray path = nativePath(folder + u'/' + ref.externalIdentifier);
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            continue; // replaced by something else since the scan
        // The store may already have removed it while clearing the row.
        if (::unlink(path.constData()) == 0 || errno == ENOENT) {
            removed.insert(ref.externalIdentifier);
        } else {
            qCCritical(lcRepair, "Failed to remove broken external file %s: %s", qUtf8Printable(ref.externalIdentifier),
                       qUtf8Printable(errnoText(errno)));
        }
    }
    return removed.size();
}

} // namespace

QString ExternalBinaryDataRepair::rawValue(FailureReason reason)
{
    switch (reason) {
    case FailureReason::missing: return QStringLiteral("missing");
    case FailureReason::notRegularFile: return QStringLiteral("notRegularFile");
    case FailureReason::emptyFile: return QStringLiteral("emptyFile");
    case FailureReason::exceedsReadableLimit: return QStringLiteral("exceedsReadableLimit");
    case FailureReason::unreadable: return QStringLiteral("unreadable");
    }
    return {};
}

std::optional<ExternalBinaryDataRepair::FailureReason> ExternalBinaryDataRepair::failureReason(const QString& raw)
{
    // Reverses rawValue() by trying each reason, so the spellings stand in one place. A new reason
    // must be added to this list as well, or its text will not be recognized; unknown text gives
    // nullopt.
    for (FailureReason r : {FailureReason::missing, FailureReason::notRegularFile, FailureReason::emptyFile,
                            FailureReason::exceedsReadableLimit, FailureReason::unreadable}) {
        if (rawValue(r) == raw)
            return r;
    }
    return std::nullopt;
}

QString ExternalBinaryDataRepair::externalDataDirectoryURL(const QString& storePath)
{
    // Builds a hidden sibling of the store from its name without the last suffix:
    // /data/Velmo.sqlite gives /data/.Velmo_SUPPORT/_EXTERNAL_DATA. Only the last suffix is
    // dropped, so my.store.sqlite gives .my.store_SUPPORT.
    const QFileInfo info(storePath);
    return QDir(info.path()).filePath(QStringLiteral(".") + info.completeBaseName() + QStringLiteral("_SUPPORT/_EXTERNAL_DATA"));
}

// Extracts the file name from a stored value, or returns nullopt when the value is not such a
// reference. The bytes 02 41 42 00 give "AB": the marker byte goes, then the trailing zero. The
// bytes 02 00 leave nothing and are refused.
std::optional<QString> ExternalBinaryDataRepair::parseExternalIdentifier(const QByteArray& value)
{
    if (value.size() < 2 || value.size() > 128)
        return std::nullopt;
    if (static_cast<unsigned char>(value.at(0)) != 0x02)
        return std::nullopt;
    QByteArray rest = value.mid(1);
    while (!rest.isEmpty() && rest.endsWith('\0'))
        rest.chop(1);
    if (rest.isEmpty())
        return std::nullopt;
    const auto text = platform::text::decodeUtf8(rest);
    if (!text || text->isEmpty())
        return std::nullopt;
    // The name is later joined to the folder path and may be passed to unlink(), so anything that
    // could lead out of the folder is refused. A zero character inside the name would cut the path
    // short in the system calls.
    if (text->contains(u'/') || text->contains(u'\\') || text->contains(QLatin1String("..")) || text->contains(QChar(0)))
        return std::nullopt;
    return text;
}

std::optional<ExternalBinaryDataRepair::FailureReason> ExternalBinaryDataRepair::validateExternalFile(const QString& path,
                                                                                                      qint64 maxReadableBytes)
{
    // Applies the same checks as the folder listing, but to a single path and at this moment.
    // lstat() does not follow a link in the last part of the path, so a link is reported as
    // notRegularFile.
    const QByteArray native = nativePath(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FailureReason::missing : FailureReason::unreadable;
    ExternalFileEntry entry;
    entry.isRegularFile = S_ISREG(st.st_mode);
    entry.isSymbolicLink = S_ISLNK(st.st_mode);
    entry.fileSize = qint64(st.st_size);
    entry.isReadable = ::faccessat(AT_FDCWD, native.constData(), R_OK, AT_EACCESS) == 0;
    return classify(entry, maxReadableBytes);
}

// Runs the whole repair and reports what it did. An empty report stands for a store that could not
// be handled or a stop during the scan; a report with only the scanned count means that references
// were looked at but nothing was changed.
ExternalBinaryDataRepair::Report ExternalBinaryDataRepair::repairIfNeeded(platform::PersistentContainer& container,
                                                                          qint64 maxReadableBytes,
                                                                          const std::atomic<bool>* stop,
                                                                          const std::function<void()>& afterScan)
{
    try {
        auto coordinator = container.persistentStoreCoordinator();
        // A store in memory has neither a database file to scan nor a folder beside it.
        if (!coordinator || !coordinator->hasStore() || coordinator->isInMemory())
            return Report::empty();
        const QString storePath = coordinator->storePath();
        if (storePath.isEmpty() || storePath == QLatin1String("/dev/null") || !QFileInfo(storePath).isAbsolute())
            return Report::empty();

        const QString folder = externalDataDirectoryURL(storePath);
        FileInventory inventory(folder);
        ScanResult scan = scanStore(storePath, inventory, maxReadableBytes, stop);
        // Checked before the result is read, because a stopped scan has not seen all rows.
        if (stopped(stop))
            return Report::empty();
        if (scan.listingFailed) {
            if (inventory.state() == FileInventory::State::FolderMissing)
                qCWarning(lcRepair, "Skipped external data repair: %lld reference(s) name files in %s, which is missing",
                          qlonglong(scan.scannedReferences), qUtf8Printable(folder));
            else
                qCWarning(lcRepair, "Skipped external data repair: the folder %s cannot be listed: %s",
                          qUtf8Printable(folder), qUtf8Printable(inventory.failure()));
            Report report;
            report.scannedReferences = scan.scannedReferences;
            return report;
        }
        if (scan.broken.empty()) {
            Report report;
            report.scannedReferences = scan.scannedReferences;
            return report;
        }
        // Not one referenced file there: a folder made anew or restored from
        // elsewhere, not a few broken files. Putting the right folder back
        // must still bring everything back.
        if (scan.presentReferences == 0) {
            qCWarning(lcRepair, "Skipped external data repair: none of the %lld referenced file(s) is in %s",
                      qlonglong(scan.scannedReferences), qUtf8Printable(folder));
            Report report;
            report.scannedReferences = scan.scannedReferences;
            return report;
        }

        // The UUID is part of every object URI built below; without it the rows cannot be
        // addressed through the object store.
        const QVariant uuid = coordinator->metadata().value(platform::PersistentStoreCoordinator::StoreUUIDKey);
        if (uuid.typeId() != QMetaType::QString || uuid.toString().isEmpty()) {
            qCCritical(lcRepair, "Found %ld broken external data reference(s), but store UUID is unavailable",
                       long(scan.broken.size()));
            return Report::empty();
        }
        const QString storeUUID = uuid.toString();
        // Runs between the scan and the second look, so whatever it changes in rows or files is
        // taken into account by stillBroken().
        if (afterScan)
            afterScan();
        scan.broken = stillBroken(storePath, folder, std::move(scan.broken), maxReadableBytes);
        // The last point at which the stop flag is read. Once clearing begins it runs to the end,
        // so that rows, orphans and files are dealt with together.
        if (scan.broken.empty() || stopped(stop)) {
            Report report;
            report.scannedReferences = scan.scannedReferences;
            return report;
        }

        platform::ContextPtr context = container.newBackgroundContext();
        Report report;
        report.scannedReferences = scan.scannedReferences;
        std::vector<BrokenReference> repaired;
        QList<ObjectID> orphanCandidates;

        // Goes column by column because one batch update covers a single entity and attribute.
        for (int s = 0; s < int(std::size(externalColumns)); ++s) {
            const ExternalColumn& external = externalColumns[s];
            QList<ObjectID> ids;
            QHash<ObjectID, BrokenReference> byID;
            for (const BrokenReference& ref : scan.broken) {
                if (ref.columnIndex != s)
                    continue;
                const QString uri = QStringLiteral("x-coredata://") + storeUUID + u'/' + QLatin1String(external.entityName)
                    + QStringLiteral("/p") + QString::number(ref.primaryKey);
                const auto id = coordinator->managedObjectID(uri);
                if (!id)
                    continue;
                if (!byID.contains(*id))
                    ids << *id;
                byID.insert(*id, ref);
            }
            if (ids.isEmpty())
                continue;
            const QList<ObjectID> updated = clearAttribute(container, *context, external, ids);
            if (updated.isEmpty())
                continue;
            // The update went through the container, so the view context is told which rows
            // changed.
            platform::ManagedObjectContext::mergeChangesFromRemoteContextSave(
                QVariantMap{{platform::ObjectStoreNotification::UpdatedObjectsKey, QVariant::fromValue(updated)}},
                {container.viewContext()});
            // Only ids reported as updated count as repaired. Rows of a failed chunk are left out,
            // and with them the deletion of their orphans and files.
            for (const ObjectID& id : updated) {
                auto it = byID.constFind(id);
                if (it == byID.cend())
                    continue;
                repaired.push_back(*it);
                report.repairedEntries.push_back({QString::fromLatin1(external.entityName), QString::fromLatin1(external.attributeName),
                                                  it->externalIdentifier, it->reason});
                if (s == 0)
                    orphanCandidates << id;
            }
        }

        // Comes after all columns are cleared, and uses the same background context that ran the
        // updates.
        report.deletedOrphanPasteItemDataCount = deleteOrphans(*context, orphanCandidates);
        report.removedExternalFileCount = removeBrokenFiles(repaired, scan.validIdentifiers, folder);
        qCCritical(lcRepair, "Repaired %ld unreadable external data reference(s) (deletedOrphans=%ld, removedFiles=%ld)",
                   long(report.repairedEntries.size()), long(report.deletedOrphanPasteItemDataCount),
                   long(report.removedExternalFileCount));
        return report;
    } catch (const std::exception& e) {
        qCCritical(lcRepair, "External data repair stopped: %s", e.what());
        return Report::empty();
    }
}

// Registers the repair to run after the first load. The callback refers to the controller by
// reference, so the controller must still exist when it runs.
void installExternalDataRepair(PersistenceController& controller, qint64 maxReadableBytes,
                               std::function<void(const ExternalBinaryDataRepair::Report&)> onReport)
{
    controller.setAfterFirstLoad([&controller, maxReadableBytes,
                                  onReport = std::move(onReport)](platform::PersistentContainer& container) {
        // The scan reads every row: at start-up only when the last session
        // may have left broken rows behind.
        if (controller.lastCloseWasClean()) {
            // After a clean close the scan is only a precaution and need not hold up the start.
            // The container is captured by reference and must outlive the background run; the
            // closing flag ends the scan early and holds back the report.
            controller.runInBackground([&container, maxReadableBytes, onReport](const std::atomic<bool>& closing) {
                const auto report = ExternalBinaryDataRepair::repairIfNeeded(container, maxReadableBytes, &closing);
                if (onReport && !closing)
                    onReport(report);
            });
            return;
        }
        // After an unclean close this callback waits for the repair to finish on the global
        // executor, so it returns only when the rows have been dealt with. No stop flag is passed,
        // so the run is not cut short.
        const auto report = platform::runAndWait(platform::globalExecutor(), [&] {
            return ExternalBinaryDataRepair::repairIfNeeded(container, maxReadableBytes);
        });
        if (onReport)
            onReport(report);
    });
}
