#pragma once

#include "Velmo/Shell/AppDelegate.h"
#include "Velmo/Shell/SyncController.h"

#include "Cumulet/CoreDataSyncConfiguration.h"
#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncCoordinator.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class PersistenceController;

// Whether a push brought changes.
enum class SyncRemoteNotificationResult { newData, noData, failed };

// The app's sync controller: follows the "enableSync" setting by starting
// and stopping one sync engine and its coordinator over the history store,
// runs a first sync after each start, fetches on the cloud's pushes and
// mirrors the engine's status and account changes. Main thread.
//
// Starts and stops are tasks: a newer applySyncPreference() makes an older
// start give way, and stops run one after another in the order asked.
class CloudKitManager final : public QObject, public SyncController {
    Q_OBJECT

public:
    static inline const QString enableSyncKey = QStringLiteral("enableSync");

    struct Dependencies {
        // The loaded history store.
        PersistenceController* store = nullptr;
        // The app-group settings that hold "enableSync".
        std::shared_ptr<platform::UserDefaults> settings;
        // The engine's configuration; empty: the history store's own.
        std::function<CoreDataSyncConfiguration()> configuration;
        // Makes the engine; empty: the engine over the user's sync location
        // (no location: no account).
        std::function<std::shared_ptr<CoreDataSyncEngine>(CoreDataSyncConfiguration)> makeEngine;
        // Where the coordinator keeps its history token; empty: the store's folder.
        QString historyTokenFolder;
        SyncCoordinator::Options coordinatorOptions;
        platform::Clock::Duration debounceInterval = std::chrono::seconds(1);
        // Makes the store's defaults once (on the context's queue); empty:
        // the default lists and exclusion rules.
        std::function<void(platform::ManagedObjectContext&)> createStoreDefaults;
        // Tells the user once of a reset whose store work failed (sync still
        // starts again); empty: an error HUD.
        std::function<void(const QString&)> showFailure;
    };

    explicit CloudKitManager(Dependencies dependencies, QObject* parent = nullptr);
    ~CloudKitManager() override;

    // Re-reads "enableSync": on, starts sync (once); off, stops the
    // coordinator, then the engine. Returns at once; the work is a task.
    void applySyncPreference();
    // The sync switch: off first ends a running relationship repair; then
    // writes "enableSync" and applies it.
    void setSyncEnabled(bool enabled);
    // The running start or stop and the pushes being handled; waits for
    // nothing when there is none.
    QCoro::Task<void> waitForPendingWork();
    // Quit: ends every task of this manager (status watch, de-duplication,
    // deferred defaults, starts, stops, pushes and wake steps), stops the
    // coordinator and the engine, and waits until all of it has ended. The
    // manager does nothing afterwards; later calls wait for the same end.
    QCoro::Task<void> shutDown();
    // A task of this manager has not ended yet.
    bool hasPendingTasks() const;

    // The shell's sync steps: applySyncPreference() once the store has
    // loaded, on wake resetSyncErrorIfNeeded(), retryNowIfNeeded(),
    // scheduleSync(), and shutDown() at quit.
    void connectTo(AppDelegate::Hooks& hooks);

    // A round now. Throws SyncUnavailableError while sync is off or not
    // ready yet, else the round's error.
    QCoro::Task<void> syncNow();
    // Fetches for a push: newData when fetched; noData while sync is off, not
    // ready or repairing, or when it went off during the fetch; failed else.
    QCoro::Task<SyncRemoteNotificationResult> handleRemoteNotification();
    // Every change of the cloud now. Throws as syncNow().
    QCoro::Task<void> fetchAllChanges();
    // Wake: the engine's shown failure cleared, a pending retry run, a round
    // scheduled (the coordinator ignores the last two unless started and allowed).
    QCoro::Task<void> resetSyncErrorIfNeeded();
    QCoro::Task<void> retryNowIfNeeded();
    QCoro::Task<void> scheduleSync();
    // The engine's markings, on the context's queue (see CoreDataSyncEngine).
    static void prepareToResyncObjects(const QString& entityName, platform::ManagedObjectContext& context);
    static QList<platform::cloud::RecordID> prepareToDeleteObjects(const QString& entityName,
                                                                   platform::ManagedObjectContext& context);

    // The sync location (or its user or password) changed: a running sync
    // stops, the engine and coordinator are made again on the new location,
    // and sync starts there as after an account change (the engine asks
    // before it merges this store into another account's data). Posting
    // SyncLocationChangedNotification calls it.
    void syncLocationChanged();

    // Stops the coordinator, lets the engine set its zone and subscription up
    // again, and starts under the same generation. Nothing while sync is off,
    // in maintenance or repairing; a failed start is logged.
    QCoro::Task<void> restartEnvironment();
    void dismissAccountChangePrompt() { m_prompt = std::nullopt; }

    // The relationship repair's flag: while set, pushes are ignored and the
    // maintenance operations stand back. `cancel` ends the running repair
    // when sync is switched off.
    platform::Published<bool>& isRelationshipRepairInProgress() { return m_relationshipRepairInProgress; }
    void setRelationshipRepairCanceller(std::function<void()> cancel) { m_cancelRelationshipRepair = std::move(cancel); }

    bool environmentIsReady() const { return m_environmentIsReady; }
    bool syncMaintenanceInProgress() const { return m_maintenanceInProgress; }
    // The store defaults wait for a fetch that brings the cloud's copy.
    bool storeDefaultsAreDeferred() const { return m_defaultsDeferred; }
    std::shared_ptr<CoreDataSyncEngine> engine() const { return m_engine; }
    std::shared_ptr<SyncCoordinator> coordinator() const { return m_coordinator; }
    platform::Published<std::optional<PendingAccountChange>>& pendingAccountChange() { return m_pendingAccountChange; }

    // SyncController
    CloudSyncStatus syncStatus() const override { return m_syncStatus; }
    platform::Published<std::optional<PendingAccountChange>>& accountChangePrompt() override { return m_prompt; }
    QCoro::Task<void> resolvePendingAccountChange(LocalDataDecision decision) override;
    QCoro::Task<void> resetSync(bool deletingLocalData) override;

signals:
    // After each status the engine reports.
    void syncStatusChanged();
    // Sync became ready (coordinator started, pushes watched), before the first sync.
    void environmentStarted();
    // A new engine and coordinator were made (the first, or for a new sync
    // location); engine() and coordinator() give them.
    void syncEngineMade();
    // A stop left the coordinator and the engine stopped.
    void environmentStopped();
    // A run of the All-list de-duplication ended.
    void defaultAllListsDeduplicated();

private:
    bool isSyncEnabled() const;
    // Keeps a task started here so that shutDown() waits for it too.
    void keep(platform::TaskHandle<void> task);
    std::vector<platform::TaskHandle<void>> ownTasks() const;
    bool check(qint64 generation) const;
    bool isAvailable() const;
    void makeEngineIfNeeded();
    // Stops the engine of the old location and makes the new one (once, also
    // when several starts ask).
    QCoro::Task<void> replaceStaleEngine();
    platform::TaskHandle<void> startSync(qint64 generation);
    platform::TaskHandle<void> stopSync();
    QCoro::Task<void> giveWay();
    void installDefaultAllDeduplicationObserver(qint64 generation);
    void scheduleDefaultAllDeduplication();
    QCoro::Task<void> deduplicateDefaultAllListsNow();
    void showFailure(const QString& text);
    static QCoro::Task<QList<platform::cloud::RecordID>> uploadedRecordIDs(std::shared_ptr<CoreDataSyncEngine> engine,
                                                                           PersistenceController& store);
    static QCoro::Task<void> deleteCloudRecords(std::shared_ptr<CoreDataSyncEngine> engine,
                                                QList<platform::cloud::RecordID> ids);
    QCoro::Task<void> startEnvironment(qint64 generation);
    QCoro::Task<void> stopEnvironment();
    void handlePushLater();
    void observeStatus();
    void publishAccountChange(const PendingAccountChange& change);
    void restartAfterAccountChangeIfNeeded();
    void createStoreDefaultsNow();
    QCoro::Task<void> createStoreDefaultsAfterInitialSync(std::optional<platform::Error> error);
    QCoro::Task<bool> deviceHasNoAccount();

    Dependencies m_dependencies;
    std::shared_ptr<CoreDataSyncEngine> m_engine;
    std::shared_ptr<SyncCoordinator> m_coordinator;
    CloudSyncStatus m_syncStatus = CloudSyncStatus::idle();
    bool m_environmentIsReady = false;
    qint64 m_generation = 0;
    platform::TaskHandle<void> m_startTask;
    platform::TaskHandle<void> m_stopTask;
    platform::TaskHandle<void> m_statusTask;
    platform::TaskHandle<void> m_pushTask;
    bool m_defaultsDeferred = false;
    // A reset or an account decision runs; starts wait for it.
    bool m_maintenanceInProgress = false;
    platform::AsyncEvent m_maintenanceDone;
    platform::TaskHandle<void> m_defaultsTask;
    platform::TaskHandle<void> m_defaultsSaveTask;
    platform::TaskHandle<void> m_deduplicationTask;
    platform::NotificationCenter::Observation m_deduplicationObservation;
    qint64 m_deduplicationObserverGeneration = -1;
    platform::Published<bool> m_relationshipRepairInProgress{false};
    std::function<void()> m_cancelRelationshipRepair;
    platform::Published<std::optional<PendingAccountChange>> m_pendingAccountChange{std::nullopt};
    platform::Published<std::optional<PendingAccountChange>> m_prompt{std::nullopt};
    QMetaObject::Connection m_pushConnection;
    platform::NotificationCenter::Observation m_accountChangeObservation;
    platform::NotificationCenter::Observation m_locationObservation;
    // The engine talks to a location that is no longer the one set.
    bool m_engineIsStale = false;
    // Short tasks started for pushes and wake steps, until they end.
    std::vector<platform::TaskHandle<void>> m_errands;
    platform::TaskHandle<void> m_shutDownTask;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
