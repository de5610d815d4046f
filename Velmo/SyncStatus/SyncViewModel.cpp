/*
 * Turns the latest sync status and fetch progress into the status line of the sync pane. Values
 * come in through receiveStatus and receiveProgress, which store them and run refreshStatus; that
 * picks a last-sync line, an error line or a running line and passes it to setLastSyncStatus,
 * which stores and announces it. followEngine connects the engine's two streams to these
 * receivers.
 */
#include "Velmo/SyncStatus/SyncViewModel.h"

#include "Cumulet/CoreDataSyncEngine.h"

SyncViewModel::SyncViewModel(const CloudSyncStatus& initialStatus, std::function<QString()> lastSyncText,
                             QObject* parent)
    : QObject(parent)
    , m_lastSyncText(std::move(lastSyncText))
    , m_syncStatus(initialStatus)
{
    refreshStatus();
}

// Both tasks started by follow() carry this token, so one cancel reaches both.
SyncViewModel::~SyncViewModel() { m_following.cancel(); }

void SyncViewModel::refreshStatus()
{
    switch (m_syncStatus.kind()) {
    case CloudSyncStatus::Case::idle:
        updateLastSyncStatus(std::nullopt);
        return;
    case CloudSyncStatus::Case::failed:
        // A failed status without a failure object still passes a default error, so the line never
        // shows the last-sync text for it.
        updateLastSyncStatus(m_syncStatus.failure() ? m_syncStatus.failure()->error() : platform::Error());
        return;
    case CloudSyncStatus::Case::syncing:
    case CloudSyncStatus::Case::waitingForRetry:
        setLastSyncStatus(SyncStatusLine::statusLine(m_syncStatus, m_fetchProgress, {}));
        return;
    }
}

QString SyncViewModel::syncingText() const { return SyncStatusLine::syncingText(m_fetchProgress); }

void SyncViewModel::updateLastSyncStatus(const std::optional<platform::Error>& error)
{
    // The callback runs only when there is no error; an empty callback gives an empty string,
    // since calling it would throw.
    setLastSyncStatus(SyncStatusLine::lastSyncStatus(error, error || !m_lastSyncText ? QString() : m_lastSyncText()));
}

void SyncViewModel::receiveStatus(const CloudSyncStatus& status)
{
    m_syncStatus = status;
    Q_EMIT syncStatusChanged();
    // The old progress must go before the line is recomputed.
    if (!status.isSyncing())
        m_fetchProgress.reset();
    refreshStatus();
}

void SyncViewModel::receiveProgress(const SyncStatusLine::FetchProgress& progress)
{
    m_fetchProgress = progress;
    if (m_syncStatus.isSyncing())
        refreshStatus();
}

void SyncViewModel::setLastSyncStatus(SyncStatusLine::LastSyncStatus status)
{
    m_lastSyncStatus = std::move(status);
    Q_EMIT lastSyncStatusChanged();
}

void SyncViewModel::followEngine(CoreDataSyncEngine& engine)
{
    using Progress = CoreDataSyncEngine::SyncFetchProgress;
    follow(engine.syncStatusUpdates(), engine.syncProgressUpdates(), [](const Progress& p) {
        return p.kind == Progress::Case::countingCloudRecords
                   ? SyncStatusLine::FetchProgress::countingCloudRecords(p.count)
                   : SyncStatusLine::FetchProgress::fetching(p.count, p.expectedTotal);
    });
}
