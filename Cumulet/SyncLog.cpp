// The engine's live sync log.
#include "Cumulet/CoreDataSyncEngine.h"

#include <QLocale>

using namespace platform;

namespace {
// The default QLocale sets the digit grouping, so 12345 reads "12,345" under US English.
QString count(qint64 n) { return QLocale().toString(n); }
} // namespace

// Buffers the entry and sends it to the live streams under one lock, so concurrent callers reach
// the buffer and each stream in the same order.
void CoreDataSyncEngine::appendSyncLog(const QString& message, SyncLogEntry::Level level,
                                       const std::optional<QString>& progressKey)
{
    std::lock_guard lock(m_logMutex);
    const SyncLogEntry entry = m_log.append(message, level, progressKey);
    for (auto it = m_logStreams.begin(); it != m_logStreams.end();) {
        // Streams nobody listens to are dropped here, on the next append, not when the subscriber
        // leaves. erase() returns the following iterator, hence no ++it on this path.
        if (it.value()->subscriberCount() == 0) {
            it = m_logStreams.erase(it);
            continue;
        }
        it.value()->send(entry);
        ++it;
    }
}

// Each call gets its own stream, so the replay of buffered entries reaches the new subscriber
// alone. Holding the lock throughout keeps an append from falling between replay and registration,
// where it would be missed.
platform::Subscription<SyncLogEntry> CoreDataSyncEngine::syncLogUpdates()
{
    std::lock_guard lock(m_logMutex);
    auto stream = std::make_shared<BroadcastStream<SyncLogEntry>>(ReplayPolicy::None);
    // Must precede the sends below: with ReplayPolicy::None a later subscriber would not get them.
    platform::Subscription<SyncLogEntry> subscription = stream->subscribe();
    for (const SyncLogEntry& entry : m_log.entries())
        stream->send(entry);
    m_logStreams.insert(QUuid::createUuid(), std::move(stream));
    return subscription;
}

// Empties the buffer only; open streams stay registered and get no notice.
void CoreDataSyncEngine::clearSyncLog()
{
    std::lock_guard lock(m_logMutex);
    m_log.removeAll();
}

QList<SyncLogEntry> CoreDataSyncEngine::syncLogEntries() const
{
    std::lock_guard lock(m_logMutex);
    return m_log.entries();
}

void CoreDataSyncEngine::logStatusChange(const CloudSyncStatus& status)
{
    using Level = SyncLogEntry::Level;
    switch (status.kind()) {
    case CloudSyncStatus::Case::syncing:
        appendSyncLog(QStringLiteral("Sync started"), Level::progress, QStringLiteral("status"));
        break;
    case CloudSyncStatus::Case::waitingForRetry:
        appendSyncLog(QStringLiteral("Waiting for sync retry\u2026"), Level::warning, QStringLiteral("status"));
        break;
    // Unlike the two cases above, the end states pass no progress key.
    case CloudSyncStatus::Case::idle:
        appendSyncLog(QStringLiteral("Sync finished"), Level::info);
        break;
    case CloudSyncStatus::Case::failed:
        appendSyncLog(QStringLiteral("Sync stopped: ") + (status.failure() ? status.failure()->errorDescription() : QString()),
                      Level::error);
        break;
    }
}

void CoreDataSyncEngine::logFetchProgress(const SyncFetchProgress& progress)
{
    const auto level = SyncLogEntry::Level::progress;
    if (progress.kind == SyncFetchProgress::Case::countingCloudRecords) {
        const QString text = progress.count <= 0 ? QStringLiteral("Counting records at the sync location\u2026")
                                                 : QStringLiteral("Counting records at the sync location\u2026 ") + count(progress.count);
        appendSyncLog(text, level, QStringLiteral("fetch-count"));
        return;
    }
    QString text;
    // A known total wins even when the count is still zero, giving "0/500".
    if (progress.expectedTotal) {
        const qint64 total = *progress.expectedTotal;
        // The count is capped at the total: 120 received of 100 expected shows "100/100".
        text = QStringLiteral("Downloading\u2026 ") + count(std::min(progress.count, total)) + QLatin1Char('/') + count(total);
    } else if (progress.count <= 0) {
        text = QStringLiteral("Downloading changes\u2026");
    } else {
        text = QStringLiteral("Downloading\u2026 received ") + count(progress.count);
    }
    appendSyncLog(text, level, QStringLiteral("fetch"));
}
