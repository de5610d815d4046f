#pragma once

#include "Cumulet/SyncRetryPolicy.h"

#include "StratovaCore/CloudSyncStatus.h"
#include "StratovaCore/SyncLogBuffer.h"

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Stream.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CoreDataSyncEngine;
namespace platform { class PersistentContainer; }

// Decides when the engine uploads and fetches: a debounced round after local
// saves, a debounced deletion scan of the persistent history after remote-change
// notifications, retries of transient failures with back-off, and waits while
// the network is down. An actor: its operations run one at a time on its own
// executor. It reaches the engine only through EngineOperations.
//
// Own it by std::shared_ptr (create()); call stop() before dropping it, since
// a sleeping retry keeps it alive until the sleep ends.
class SyncCoordinator : public platform::Actor {
    struct Key {};

public:
    using Duration = platform::Clock::Duration;

    struct Configuration {
        // Quiet time after the last trigger before a round or a deletion scan.
        Duration debounceInterval;
        // The history-token file (see defaultHistoryTokenFileURL).
        QUrl historyTokenFileURL;
        // Asked before any automatic work; any thread.
        std::function<bool()> isSyncAllowed;
        // Key of a deletion tombstone that holds the record's system fields.
        QString tombstoneRecordDataKey;
        SyncRetryPolicy retryPolicy;
        bool monitorsNetworkPath;
        // Longest a round waits while triggers keep coming less than the
        // quiet time apart (steady copying still uploads).
        Duration maximumDebounceWait = std::chrono::seconds(3);

        Configuration(QUrl historyTokenFileURL, Duration debounceInterval, std::function<bool()> isSyncAllowed,
                      QString tombstoneRecordDataKey, SyncRetryPolicy retryPolicy, bool monitorsNetworkPath);
    };

    // "token.data" in "remoteChangeToken" under the store's folder.
    static QUrl defaultHistoryTokenFileURL(const QString& storeFolder);

    // syncNow() before start(): CoordinatorError::notStarted.
    struct CoordinatorError {
        static inline const QString Domain = QStringLiteral("Stratova.SyncCoordinator.CoordinatorError");
        enum : qint64 { notStarted = 0 };
        static platform::Error notStartedError();
    };

    // The ten engine operations the coordinator uses. Each resumes its caller
    // on the caller's executor; the failing ones throw platform::Error.
    struct EngineOperations {
        std::function<QCoro::Task<void>()> startEngine;
        std::function<QCoro::Task<void>()> uploadUnsynced;
        std::function<QCoro::Task<void>()> fetchChanges;
        std::function<QCoro::Task<void>(QList<platform::cloud::RecordID>)> deleteRecords;
        std::function<QCoro::Task<qint64>()> unsyncedObjectsCount;
        // The engine's status, asked before an automatic round.
        std::function<QCoro::Task<CloudSyncStatus>()> syncStatus;
        std::function<QCoro::Task<void>()> resetSyncErrorIfNeeded;
        std::function<QCoro::Task<void>(CloudSyncStatus)> updateStatus;
        std::function<QCoro::Task<void>(QString, SyncLogEntry::Level)> log;
        std::function<platform::ContextPtr()> makeBackgroundContext;

        // The operations over a real engine (the coordinator keeps it alive).
        static EngineOperations bind(std::shared_ptr<CoreDataSyncEngine> engine);
    };

    // Whether an automatic round may run with the engine in `status`: not
    // while syncing, not after a failure that is not transient.
    static bool canRunAutomaticSync(const CloudSyncStatus& status);

    struct Options {
        // Times debounces, retry windows and streaks; null: the system clock.
        platform::Clock* clock = nullptr;
        // The jitter's random unit; empty: secureRandomUnit().
        std::function<double()> randomUnit;
    };

    static std::shared_ptr<SyncCoordinator> create(std::shared_ptr<CoreDataSyncEngine> engine,
                                                   Configuration configuration);
    static std::shared_ptr<SyncCoordinator> create(std::shared_ptr<CoreDataSyncEngine> engine,
                                                   Configuration configuration, Options options);
    static std::shared_ptr<SyncCoordinator> create(EngineOperations operations, Configuration configuration,
                                                   Options options);

    SyncCoordinator(Key, EngineOperations operations, Configuration configuration, Options options);
    ~SyncCoordinator() override;

    // Loads the history token, starts the network watch, starts the engine
    // (retrying transient failures) and observes the container's saves and
    // remote changes. Runs no round: call syncNow() after it. Nothing when
    // started already. Throws the engine start's error.
    QCoro::Task<void> start(platform::PersistentContainer& container);
    // Stops observing and drops pending debounces and retries; a running round
    // or scan finishes. start() may be called again.
    QCoro::Task<void> stop();

    // An automatic round after the debounce; one that finds the engine
    // syncing is asked for again after another debounce.
    QCoro::Task<void> scheduleSync();
    // A round now (after a running one ends); throws notStarted before start
    // or the round's own error.
    QCoro::Task<void> syncNow();
    // Fetches now; true when the fetch succeeded.
    QCoro::Task<bool> handleRemoteNotification();
    // A deletion scan after the debounce.
    QCoro::Task<void> scheduleDeletionScan();
    // Runs a pending retry now.
    QCoro::Task<void> retryNowIfNeeded();

    // Retry events from now on; any thread. Each call is its own subscriber.
    platform::Subscription<SyncRetryEvent> retryEvents();

    QCoro::Task<bool> isStarted();
    QCoro::Task<std::optional<platform::HistoryToken>> historyToken();
    QCoro::Task<bool> isNetworkAvailable();

    // The history walk: the record IDs of every deletion whose tombstone holds
    // record system fields under `tombstoneKey`, and the last transaction's
    // token (none without transactions).
    struct DeletedRecords {
        QSet<platform::cloud::RecordID> recordIDs;
        std::optional<platform::HistoryToken> lastToken;
    };
    static DeletedRecords deletedRecordIDs(const QList<platform::HistoryTransaction>& transactions,
                                           const QString& tombstoneKey);

    // Network reachability (NetworkReachability) as a stream of Booleans; the
    // current value first. Any thread.
    static platform::Subscription<bool> networkPathUpdates();

private:
    struct TransientFailureStreak {
        int attempts = 0;
        Duration startedAt{0};
        bool isEscalated = false;
    };

    Duration now() const;
    platform::SleepOptions sleepOptions() const;
    void retainObserverTokens(std::vector<platform::NotificationCenter::Observation> tokens);
    void scheduleSyncHere();
    // Runs `then` once the debounce interval passes with no newer call for
    // the same `pending` slot, or once `maximumDebounceWait` has passed since
    // the first call of the streak (`since`); nothing while stopped or not allowed.
    void debounce(platform::TaskHandle<void>& pending, std::optional<Duration>& since, void (SyncCoordinator::*then)());
    void startRound();
    QCoro::Task<void> runRound(bool automatic);
    void stopHere();

    // Retries.
    QCoro::Task<void> startEngineWithRetry();
    void emitRetryEvent(const SyncRetryEvent& event);
    void retryNowHere();
    QCoro::Task<Duration> handleTransientFailure(platform::Error error);
    void recordSuccessfulRound();
    void clearRetryState();
    void scheduleRetry(Duration delay);
    void performRetry();
    QCoro::Task<void> sleepBeforeRetry(Duration delay, platform::TaskContext caller);
    QCoro::Task<void> awaitWindow(Duration delay, platform::TaskContext caller);
    void startNetworkMonitoring();
    void networkAvailabilityChanged(bool available);
    void logLater(const QString& text, SyncLogEntry::Level level);

    // Deletion scan and history token.
    void scheduleDeletionScanHere();
    void startDeletionScanLoop();
    QCoro::Task<void> runDeletionScan();
    void loadHistoryToken();
    void persistHistoryToken(const platform::HistoryToken& token);

    const EngineOperations m_operations;
    const Configuration m_configuration;
    platform::Clock* const m_clock;
    const std::function<double()> m_randomUnit;

    bool m_isStarted = false;
    std::optional<platform::HistoryToken> m_historyToken;
    std::vector<platform::NotificationCenter::Observation> m_observerTokens;
    platform::TaskHandle<void> m_syncDebounceTask;
    platform::TaskHandle<void> m_deletionDebounceTask;
    std::optional<Duration> m_syncDebounceSince;
    std::optional<Duration> m_deletionDebounceSince;
    platform::TaskHandle<void> m_roundTask;
    bool m_followUpRequested = false;
    bool m_deletionScanActive = false;
    bool m_deletionFollowUpRequested = false;
    std::optional<TransientFailureStreak> m_failureStreak;
    platform::TaskHandle<void> m_retryTask;
    platform::TaskHandle<void> m_retryWindow;
    bool m_deletionScanNeedsRetry = false;
    bool m_isNetworkAvailable = true;
    platform::TaskHandle<void> m_networkMonitorTask;
    qint64 m_lifecycleGeneration = 0;
    platform::BroadcastStream<SyncRetryEvent> m_retryEvents{platform::ReplayPolicy::None};
};
