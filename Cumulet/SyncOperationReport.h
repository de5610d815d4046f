#pragma once

#include "Platform/CloudDatabase/CloudValues.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QList>
#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>

// What one fetch or upload of the sync engine did.
struct SyncOperationReport {
    enum class Kind { fetch, upload };
    static QString rawValue(Kind kind);
    // Exactly "fetch" or "upload".
    static std::optional<Kind> kindFromRawValue(const QString& raw);

    QUuid id;
    Kind kind = Kind::fetch;
    QDateTime startDate;
    double duration = 0; // seconds
    qint64 recordCount = 0;
    qint64 deletedRecordCount = 0;
    qint64 savedRecordCount = 0;
    QList<double> retryDelays; // seconds, in order
    qint64 batchSplitCount = 0;
    qint64 conflictRetryCount = 0;
    qint64 droppedConflictCount = 0;
    std::optional<platform::Error> error;

    bool isPartialSuccess() const { return error.has_value() && savedRecordCount > 0; }
};

// Collects the numbers of one running operation; shared by every task of it
// and reached through the task context (SyncOperationTracker::current).
// Thread-safe: every change happens under the tracker's lock.
class SyncOperationTracker {
public:
    explicit SyncOperationTracker(SyncOperationReport::Kind kind);

    // The task-local key of the current tracker.
    static const platform::TaskLocal<std::shared_ptr<SyncOperationTracker>>& currentKey();
    // The tracker bound in `context`, or null: then nothing is counted.
    static std::shared_ptr<SyncOperationTracker> current(const platform::TaskContext& context);
    // `context` with `tracker` bound as the current one.
    static platform::TaskContext binding(const platform::TaskContext& context,
                                         std::shared_ptr<SyncOperationTracker> tracker);

    const QUuid& id() const { return m_id; }
    SyncOperationReport::Kind kind() const { return m_kind; }
    const QDateTime& startDate() const { return m_startDate; }

    void addRecords(qint64 n);
    void addDeletedRecords(qint64 n);
    void addSavedRecords(qint64 n);
    void appendRetryDelay(double seconds);
    void addBatchSplit();
    void addConflictRetry();
    void addDroppedConflicts(qint64 n);
    // A record the cloud refused for its own size, sent alone: left out of
    // the operation, which goes on with the others.
    void addLeftOut(const platform::cloud::RecordID& id);
    QList<platform::cloud::RecordID> takeLeftOut();

    // The report as of now, ending with `error` (none on success).
    SyncOperationReport makeReport(const std::optional<platform::Error>& error) const;

private:
    const QUuid m_id = QUuid::createUuid();
    const SyncOperationReport::Kind m_kind;
    const QDateTime m_startDate = QDateTime::currentDateTimeUtc();
    mutable std::mutex m_lock;
    SyncOperationReport m_counts;
    QList<platform::cloud::RecordID> m_leftOut;
};
