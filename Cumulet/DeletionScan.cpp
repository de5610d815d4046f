// The coordinator's deletion scan over the store's persistent history, and
// the file that keeps the last handled history token.
#include "Cumulet/SyncCoordinator.h"

#include "Cumulet/SyncLogger.h"

#include "StratovaCore/SyncErrorKind.h"

#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace platform;

namespace {

// Carries the outcome out of the block run on the context, so read errors arrive as ok == false
// rather than as exceptions.
struct HistoryRead {
    // False: the history could not be read; the scan ends.
    bool ok = false;
    SyncCoordinator::DeletedRecords deleted;
};

bool isExpiredToken(const Error& error) { return error.is(ErrorDomain::Cocoa, ObjectStoreError::HistoryTokenExpired); }

} // namespace

// Collects the record IDs of deleted objects from the system fields kept in their tombstones. With
// transactions t1 (insert), t2 (delete with a readable record) and t3 (update), the result is one
// ID and lastToken t3.
SyncCoordinator::DeletedRecords SyncCoordinator::deletedRecordIDs(const QList<HistoryTransaction>& transactions,
                                                                  const QString& tombstoneKey)
{
    DeletedRecords result;
    for (const HistoryTransaction& transaction : transactions) {
        // Taken from every transaction, even one without usable deletions, so the scan can move
        // past it. The list must run from oldest to newest, as the last one wins.
        result.lastToken = transaction.token;
        for (const HistoryChange& change : transaction.changes) {
            if (change.changeType != HistoryChangeType::Delete || change.tombstone.isEmpty())
                continue;
            const QVariant value = change.tombstone.value(tombstoneKey);
            // A tombstone without the key gives an invalid QVariant, which is skipped here too.
            if (value.typeId() != QMetaType::QByteArray)
                continue;
            const std::optional<cloud::Record> record = cloud::Record::fromSystemFields(value.toByteArray());
            if (!record)
                continue;
            result.recordIDs.insert(record->recordID());
        }
    }
    return result;
}

QCoro::Task<void> SyncCoordinator::scheduleDeletionScan()
{
    return isolated([this] { scheduleDeletionScanHere(); });
}

void SyncCoordinator::scheduleDeletionScanHere()
{
    debounce(m_deletionDebounceTask, m_deletionDebounceSince, &SyncCoordinator::startDeletionScanLoop);
}

// Keeps at most one scan loop running. Requests that come while it runs only raise a flag, so
// three of them during one scan lead to one more pass, not three.
void SyncCoordinator::startDeletionScanLoop()
{
    if (m_deletionScanActive) {
        m_deletionFollowUpRequested = true;
        return;
    }
    // Set before the task is spawned, so a second call made before the task starts does not spawn
    // another.
    m_deletionScanActive = true;
    spawnIsolated(actorContext(), [this](const TaskContext&) -> QCoro::Task<void> {
        do {
            // Cleared before the scan, not after it: a request arriving while the scan is
            // suspended must survive until the loop test.
            m_deletionFollowUpRequested = false;
            try {
                auto scanning = runDeletionScan();
                co_await scanning;
            } catch (...) {
                // A scan reports nothing to its caller; the loop must end to admit the next one.
                qCCritical(syncLogger, "Deletion scan ended unexpectedly");
            }
        } while (m_deletionFollowUpRequested);
        // Nothing suspends between the last loop test and this line, so no other work on the same
        // actor can ask for a follow-up that would then be lost.
        m_deletionScanActive = false;
    });
}

// Reads the history after the last handled token, deletes the matching cloud records, then moves
// the token on. The token moves only when there was nothing to delete or the deletion succeeded;
// every other exit leaves it, so the next scan meets the same transactions again.
QCoro::Task<void> SyncCoordinator::runDeletionScan()
{
    const ContextPtr context = m_operations.makeBackgroundContext();
    if (!context)
        co_return;
    // Copied into locals because the block below runs on the context and should not touch the
    // coordinator's members.
    const std::optional<HistoryToken> token = m_historyToken;
    const QString key = m_configuration.tombstoneRecordDataKey;
    auto reading = context->perform([context, token, key] {
        HistoryRead read;
        PersistentStoreCoordinator* store = context->persistentStoreCoordinator();
        QList<HistoryTransaction> transactions;
        try {
            transactions = store->fetchHistory(token.value_or(HistoryToken()));
        } catch (const Error& e) {
            // Without a stored token the fallback would just repeat the same fetch, so only an
            // expired stored token leads to a second try.
            if (!token || !isExpiredToken(e))
                return read;
            // The history after the stored token was deleted (an older token
            // file survived): walk what is left, so deletions still travel.
            qCWarning(syncLogger, "History after the stored token is gone (%s); scanning the remaining history",
                      qUtf8Printable(e.localizedDescription()));
            try {
                transactions = store->fetchHistory(HistoryToken());
            } catch (const Error&) {
                return read;
            }
        }
        read.ok = true;
        read.deleted = deletedRecordIDs(transactions, key);
        return read;
    });
    HistoryRead read;
    try {
        read = co_await reading;
    } catch (const Error&) {
        co_return;
    }
    // A successful read with no transactions has no lastToken; the stored token then stays as it
    // is.
    if (!read.ok || !read.deleted.lastToken)
        co_return;
    const HistoryToken newToken = *read.deleted.lastToken;
    if (read.deleted.recordIDs.isEmpty()) {
        // Still moves on, or every later scan would walk these transactions again.
        persistHistoryToken(newToken);
        co_return;
    }
    const QList<cloud::RecordID> ids(read.deleted.recordIDs.begin(), read.deleted.recordIDs.end());
    qCInfo(syncLogger, "Deletion scan: pushing %lld deletion(s) to the sync location", static_cast<long long>(ids.size()));
    auto syncing = m_operations.updateStatus(CloudSyncStatus::syncing());
    co_await syncing;

    // The error is kept for later because C++ does not allow co_await inside a catch handler, and
    // the failure path below has to await.
    std::optional<Error> failure;
    try {
        auto deleting = m_operations.deleteRecords(ids);
        co_await deleting;
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        auto idle = m_operations.updateStatus(CloudSyncStatus::idle());
        co_await idle;
        // The deletions have already gone through, so a failed fetch is ignored and must not keep
        // the token from moving.
        try {
            auto fetching = m_operations.fetchChanges();
            co_await fetching;
        } catch (const Error&) {
        }
        // Comes after the deletion on purpose: if the process ended in between, the deletions
        // would be sent again rather than lost.
        persistHistoryToken(newToken);
        co_return;
    }
    qCCritical(syncLogger, "Deletion scan failed: %s", qUtf8Printable(failure->localizedDescription()));
    // A transient failure marks the scan for retry and schedules it after the delay that
    // handleTransientFailure returns. Any other failure only sets the failed status, with no retry
    // scheduled here.
    if (syncErrorKind(*failure) == SyncErrorKind::transient) {
        m_deletionScanNeedsRetry = true;
        auto waiting = m_operations.updateStatus(CloudSyncStatus::waitingForRetry());
        co_await waiting;
        auto handling = handleTransientFailure(*failure);
        const Duration delay = co_await handling;
        scheduleRetry(delay);
    } else {
        auto failed = m_operations.updateStatus(CloudSyncStatus::failed(CloudSyncFailure::now(*failure)));
        co_await failed;
    }
}

void SyncCoordinator::persistHistoryToken(const HistoryToken& token)
{
    // Set before the file is written, so later scans in this run go on from here even if saving
    // fails. After a restart the older file token would apply and its transactions would be
    // scanned again.
    m_historyToken = token;
    const QString path = m_configuration.historyTokenFileURL.toLocalFile();
    const QFileInfo info(path);
    QString problem;
    const QByteArray bytes = token.toData();
    if (bytes.isEmpty()) {
        problem = QStringLiteral("the token cannot be archived");
    } else if (!QDir().mkpath(info.absolutePath())) {
        problem = QStringLiteral("cannot create the folder ") + info.absolutePath();
    } else {
        // Only the owner reads the folder and the file.
        QFile::setPermissions(info.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves the previous token file intact.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            problem = file.errorString();
        } else {
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            // A short write skips commit, and the unfinished file is discarded when the object
            // goes out of scope.
            if (file.write(bytes) != bytes.size() || !file.commit())
                problem = file.errorString();
        }
    }
    if (!problem.isEmpty())
        qCCritical(syncLogger, "Failed to persist history token: %s", qUtf8Printable(problem));
}

// A file that cannot be opened, as on a first run, is passed over silently. In both failure cases
// m_historyToken is left alone, and if it is unset the next scan starts from an empty token.
void SyncCoordinator::loadHistoryToken()
{
    QFile file(m_configuration.historyTokenFileURL.toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Reads at most 65536 bytes, which bounds the memory used whatever the file's size.
    const QByteArray bytes = file.read(64 * 1024);
    const HistoryToken token = HistoryToken::fromData(bytes);
    if (token.isNull()) {
        qCCritical(syncLogger, "Failed to unarchive history token: %s",
                   qUtf8Printable(QStringLiteral("the file holds no history token")));
        return;
    }
    m_historyToken = token;
}
