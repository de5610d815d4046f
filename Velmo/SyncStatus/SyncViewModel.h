#pragma once

#include "Velmo/SyncStatus/SyncStatusLine.h"

#include <QObject>

#include <functional>

// The state behind the sync pane's status line, on the GUI thread. Whoever
// follows the engine hands each status and each fetch progress in; the
// model keeps the latest of both and recomputes the line. Both changed
// signals fire on every assignment, also when the value stays the same.
class SyncViewModel : public QObject {
    Q_OBJECT
public:
    // `lastSyncText` gives the controller's current last-sync text.
    SyncViewModel(const CloudSyncStatus& initialStatus, std::function<QString()> lastSyncText,
                  QObject* parent = nullptr);

    const CloudSyncStatus& syncStatus() const { return m_syncStatus; }
    const SyncStatusLine::LastSyncStatus& lastSyncStatus() const { return m_lastSyncStatus; }
    const std::optional<SyncStatusLine::FetchProgress>& fetchProgress() const { return m_fetchProgress; }

    // Recomputes the line from the status and the progress.
    void refreshStatus();
    QString syncingText() const;
    // With an error, its warning line and detail; without, "Last Synced: …".
    void updateLastSyncStatus(const std::optional<platform::Error>& error);

    // A status from the engine; any status but syncing drops the progress.
    void receiveStatus(const CloudSyncStatus& status);
    // A progress value; the line follows it only while syncing, otherwise it
    // waits for the next syncing status.
    void receiveProgress(const SyncStatusLine::FetchProgress& progress);

Q_SIGNALS:
    void syncStatusChanged();
    void lastSyncStatusChanged();

private:
    void setLastSyncStatus(SyncStatusLine::LastSyncStatus status);

    std::function<QString()> m_lastSyncText;
    CloudSyncStatus m_syncStatus;
    SyncStatusLine::LastSyncStatus m_lastSyncStatus;
    std::optional<SyncStatusLine::FetchProgress> m_fetchProgress;
};
