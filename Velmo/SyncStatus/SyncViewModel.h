#pragma once

#include "Velmo/SyncStatus/SyncStatusLine.h"

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Stream.h"
#include "Platform/Concurrency/Task.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class CoreDataSyncEngine;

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
    // Stops following the streams.
    ~SyncViewModel() override;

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

    // Follows the engine's status stream and fetch-progress stream on the GUI
    // thread until the model is gone or a stream ends; the tasks hold the
    // model weakly. `toProgress` maps the engine's progress values.
    template<class Progress, class Map>
    void follow(platform::Subscription<CloudSyncStatus> statuses, platform::Subscription<Progress> progress,
                Map toProgress);

    // follow() on the engine's two streams; each stream is asked of the engine once, now.
    void followEngine(CoreDataSyncEngine& engine);

Q_SIGNALS:
    void syncStatusChanged();
    void lastSyncStatusChanged();

private:
    void setLastSyncStatus(SyncStatusLine::LastSyncStatus status);

    std::function<QString()> m_lastSyncText;
    CloudSyncStatus m_syncStatus;
    SyncStatusLine::LastSyncStatus m_lastSyncStatus;
    std::optional<SyncStatusLine::FetchProgress> m_fetchProgress;
    platform::CancellationToken m_following;
};

template<class Progress, class Map>
void SyncViewModel::follow(platform::Subscription<CloudSyncStatus> statuses, platform::Subscription<Progress> progress,
                           Map toProgress)
{
    const QPointer<SyncViewModel> self(this);
    auto statusStream = std::make_shared<platform::Subscription<CloudSyncStatus>>(std::move(statuses));
    platform::spawn(platform::mainExecutor(), platform::TaskContext(m_following),
                    [self, statusStream](const platform::TaskContext& context) -> QCoro::Task<void> {
                        while (auto status = co_await statusStream->next(context.token())) {
                            if (!self)
                                co_return;
                            self->receiveStatus(*status);
                        }
                    });
    auto progressStream = std::make_shared<platform::Subscription<Progress>>(std::move(progress));
    platform::spawn(platform::mainExecutor(), platform::TaskContext(m_following),
                    [self, progressStream, toProgress](const platform::TaskContext& context) -> QCoro::Task<void> {
                        while (auto value = co_await progressStream->next(context.token())) {
                            if (!self)
                                co_return;
                            self->receiveProgress(toProgress(*value));
                        }
                    });
}
