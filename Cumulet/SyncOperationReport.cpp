/*
 * Gathers the numbers of a running fetch or upload and turns them into one report. A tracker is
 * bound into a task context; code running under that context looks it up there and adds to it.
 * makeReport then copies the counts and fills in identity, start and duration. One mutex guards
 * the counts and the left-out list, so several tasks may add at once and a report may be taken
 * while counting goes on.
 */
#include "Cumulet/SyncOperationReport.h"

#include <utility>

QString SyncOperationReport::rawValue(Kind kind)
{
    return kind == Kind::fetch ? QStringLiteral("fetch") : QStringLiteral("upload");
}

std::optional<SyncOperationReport::Kind> SyncOperationReport::kindFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("fetch"))
        return Kind::fetch;
    if (raw == QLatin1String("upload"))
        return Kind::upload;
    return std::nullopt;
}

SyncOperationTracker::SyncOperationTracker(SyncOperationReport::Kind kind) : m_kind(kind) {}

const platform::TaskLocal<std::shared_ptr<SyncOperationTracker>>& SyncOperationTracker::currentKey()
{
    // A single key object has to serve both binding() and current(); a function-local static is
    // built on first use, and that is thread-safe.
    static const platform::TaskLocal<std::shared_ptr<SyncOperationTracker>> key("SyncOperationTracker.current");
    return key;
}

std::shared_ptr<SyncOperationTracker> SyncOperationTracker::current(const platform::TaskContext& context)
{
    const auto* bound = context.value(currentKey());
    return bound ? *bound : nullptr;
}

platform::TaskContext SyncOperationTracker::binding(const platform::TaskContext& context,
                                                    std::shared_ptr<SyncOperationTracker> tracker)
{
    return context.with(currentKey(), std::move(tracker));
}

void SyncOperationTracker::addRecords(qint64 n)
{
    std::lock_guard lock(m_lock);
    m_counts.recordCount += n;
}

void SyncOperationTracker::addDeletedRecords(qint64 n)
{
    std::lock_guard lock(m_lock);
    m_counts.deletedRecordCount += n;
}

void SyncOperationTracker::addSavedRecords(qint64 n)
{
    std::lock_guard lock(m_lock);
    m_counts.savedRecordCount += n;
}

void SyncOperationTracker::addLeftOut(const platform::cloud::RecordID& id)
{
    std::lock_guard lock(m_lock);
    m_leftOut.append(id);
}

QList<platform::cloud::RecordID> SyncOperationTracker::takeLeftOut()
{
    std::lock_guard lock(m_lock);
    // Reading and emptying happen under one lock, so each record is handed over once and none
    // added meanwhile is lost.
    return std::exchange(m_leftOut, {});
}

void SyncOperationTracker::appendRetryDelay(double seconds)
{
    std::lock_guard lock(m_lock);
    m_counts.retryDelays.append(seconds);
}

void SyncOperationTracker::addBatchSplit()
{
    std::lock_guard lock(m_lock);
    ++m_counts.batchSplitCount;
}

void SyncOperationTracker::addConflictRetry()
{
    std::lock_guard lock(m_lock);
    ++m_counts.conflictRetryCount;
}

void SyncOperationTracker::addDroppedConflicts(qint64 n)
{
    std::lock_guard lock(m_lock);
    m_counts.droppedConflictCount += n;
}

SyncOperationReport SyncOperationTracker::makeReport(const std::optional<platform::Error>& error) const
{
    std::lock_guard lock(m_lock);
    // m_counts carries only the counters and retry delays; its identity and time fields are never
    // set there, so they are filled in below.
    SyncOperationReport report = m_counts;
    report.id = m_id;
    report.kind = m_kind;
    report.startDate = m_startDate;
    // Milliseconds to seconds: 1500 ms gives 1.5.
    report.duration = double(m_startDate.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    report.error = error;
    return report;
}
