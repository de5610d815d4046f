#pragma once

#include "Cumulet/CoreDataSyncConfiguration.h"
#include "Cumulet/CoreDataSyncState.h"
#include "Cumulet/InventoryScan.h"
#include "Cumulet/PendingRelation.h"
#include "Cumulet/RelationshipRepair.h"
#include "Cumulet/SyncOperationReport.h"
#include "Cumulet/UploadedObjectSnapshot.h"
#include "Cumulet/ZoneChanges.h"
#include "Cumulet/ZoneRecordPages.h"

#include "StratovaCore/CloudSyncDiagnostics.h"
#include "StratovaCore/CloudSyncStateStore.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "StratovaCore/SyncLogBuffer.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/SerialPipeline.h"
#include "Platform/Concurrency/Stream.h"
#include "Platform/Core/NotificationCenter.h"

#include <QCoroTask>
#include <QHash>
#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>

// Why the engine's zone is gone.
enum class ZoneRemovalReason { deleted, purged, encryptedDataReset };
QString zoneRemovalReasonText(ZoneRemovalReason reason);
// purged for a user-deleted zone; encryptedDataReset for zone-not-found
// with the reset flag; none for everything else.
std::optional<ZoneRemovalReason> zoneRemovalReason(const platform::Error& error);

// Keeps the store and one custom zone of the user's private cloud database
// in step. An actor: its operations run one at a time on its own serial
// executor and interleave at their awaits; callers await them and resume on
// their own executor. Own it by std::shared_ptr (create()).
//
// CloudKit work (set-up, fetch rounds, upload batches, account decisions,
// deletion pushes, reset) goes through one serial pipeline, so it never
// overlaps. Streams are broadcast streams: the status stream gives the
// current status first, the live log its retained lines, progress and
// reports only what comes after the subscription. Sleeps use the boot-time
// clock (an injected ManualClock in tests).
class CoreDataSyncEngine : public platform::Actor {
    struct Key {};

public:
    enum class Mode { full, uploadOnly };
    static bool allowsDownloading(Mode mode) { return mode == Mode::full; }

    // The queue of relations waiting for their target records, in the suite.
    static inline const QString pendingRelationsDefaultsKey = QStringLiteral("kPendingRelationsDefaultsKey");

    struct SyncFetchProgress {
        enum class Case { countingCloudRecords, fetching };
        Case kind = Case::fetching;
        qint64 count = 0; // scanned, or fetched
        std::optional<qint64> expectedTotal;

        static SyncFetchProgress countingCloudRecords(qint64 scanned) { return {Case::countingCloudRecords, scanned, {}}; }
        static SyncFetchProgress fetching(qint64 fetched, std::optional<qint64> expectedTotal)
        {
            return {Case::fetching, fetched, expectedTotal};
        }
        bool operator==(const SyncFetchProgress&) const = default;
    };

    struct Options {
        // Times retry waits and pauses; null: the system clock.
        platform::Clock* clock = nullptr;
        // The environment the program is signed for; null: none (programs
        // here carry no signing entitlement).
        std::function<std::optional<CloudSyncEnvironment>()> entitlementEnvironment;
    };

    // The container named by the configuration (else the process's default
    // one) in the folder back end: $VELMO_CLOUD_FOLDER, else "VelmoCloud" in
    // the XDG data folder, one folder per container and environment.
    static std::shared_ptr<CoreDataSyncEngine> create(CoreDataSyncConfiguration configuration);
    // An engine on `container` (tests: InMemoryCloud clients).
    static std::shared_ptr<CoreDataSyncEngine> create(CoreDataSyncConfiguration configuration,
                                                      platform::cloud::Container container, Options options);
    static std::shared_ptr<CoreDataSyncEngine> create(CoreDataSyncConfiguration configuration,
                                                      platform::cloud::Container container);

    CoreDataSyncEngine(Key, CoreDataSyncConfiguration configuration, platform::cloud::Container container,
                       Options options);
    ~CoreDataSyncEngine() override;

    // The folder of `containerIdentifier` in `environment` below the cloud root.
    static QString cloudFolder(const QString& containerIdentifier, CloudSyncEnvironment environment);

    // Constants; any thread.
    const CoreDataSyncConfiguration& configuration() const { return m_configuration; }
    const platform::cloud::Container& container() const { return m_container; }
    CloudSyncScope configuredScope() const;

    // The last sync date as stored: the envelope's date when one loads (even
    // none), else the older format's date. Reads the suite on every call; any thread.
    std::optional<QDateTime> lastSyncDate() const;

    QCoro::Task<CloudSyncStatus> syncStatus();
    QCoro::Task<std::optional<CloudSyncFailure>> lastFailure();
    QCoro::Task<bool> isReady();
    QCoro::Task<bool> isSyncEnabled();
    QCoro::Task<Mode> mode();
    QCoro::Task<CoreDataSyncState> state();

    // Streams; any thread. Ending (or dropping) a subscription removes it.
    platform::Subscription<CloudSyncStatus> syncStatusUpdates();
    platform::Subscription<SyncFetchProgress> syncProgressUpdates();
    platform::Subscription<SyncOperationReport> syncOperationReports();
    // First the lines held now (at most 500, progress lines in their latest
    // wording), then every new or rewritten line.
    platform::Subscription<SyncLogEntry> syncLogUpdates();
    // Empties the live log; subscribers keep their streams.
    void clearSyncLog();
    QList<SyncLogEntry> syncLogEntries() const;

    // The account change waiting for the user's decision, if any.
    QCoro::Task<std::optional<PendingAccountChange>> pendingAccountChange();
    // Applies the user's answer (through the pipeline); nothing without a
    // pending change. The caller starts syncing again.
    QCoro::Task<void> resolvePendingAccountChange(LocalDataDecision decision);
    // Number of objects waiting for upload ("synced" false) over the syncable types.
    QCoro::Task<qint64> unsyncedObjectsCount();
    // A snapshot for support screens; never fails.
    QCoro::Task<CloudSyncDiagnostics> diagnostics();

    // Relations waiting for their target records; reads only the suite, any thread.
    qint64 pendingRelationsCount() const;

    // Turns a shown failure back into idle; leaves other statuses alone.
    QCoro::Task<void> resetSyncErrorIfNeeded();
    // Set by the coordinator: transient failures become waitingForRetry.
    QCoro::Task<void> setRetriesTransientFailures(bool on);

    // Enables sync and runs the set-up once (scope, account, zone,
    // subscription) unless ready; concurrent calls share one set-up and its
    // error. Changes no status and runs no fetch or upload.
    QCoro::Task<void> start();
    // Enables uploads only (no set-up, no downloads).
    QCoro::Task<void> startUploadOnly();
    // Disables sync; waitingForRetry becomes idle and a running retry wait
    // ends at once (its operation ends with the cancellation error).
    QCoro::Task<void> stop();
    // Forgets that the zone and subscription exist; the next start makes them.
    QCoro::Task<void> invalidateEnvironment();
    QCoro::Task<void> restart();
    // Drops the stored state and the pending-relation queue. Runs through the
    // pipeline, so it never lands inside a fetch or a replay.
    QCoro::Task<void> reset();

    // ---- sending side (UploadCollection.cpp, UploadMarking.cpp, RecordUpload.cpp)

    // Uploads every object whose "synced" is false, in batches of 100 through
    // the pipeline, and marks the saved ones synced. Nothing while sync is off
    // or the upload may not talk to the cloud now; throws decisionRequired in
    // full mode while an account change waits. Cancelled through `context`.
    QCoro::Task<void> syncUnsyncedObjects(platform::cloud::SavePolicy savePolicy,
                                          platform::TaskContext context = platform::TaskContext());
    // Deletes the records from the zone in chunks of 400, after confirming the
    // account; stops at and throws the first failing chunk. Callers run it
    // through runInPipeline, so that it never overlaps an upload or a fetch.
    QCoro::Task<void> deleteCloudRecords(QList<platform::cloud::RecordID> recordIDs,
                                         platform::TaskContext context = platform::TaskContext());
    // Run on `context`'s queue; the caller saves. Every object of the entity
    // loses its record identity and becomes pending, so it uploads as a new record.
    static void prepareToResyncObjects(const QString& entityName, platform::ManagedObjectContext& context);
    // The record IDs that the objects of the entity stand for in the cloud
    // (from their stored system fields). Changes nothing.
    static QList<platform::cloud::RecordID> prepareToDeleteObjects(const QString& entityName,
                                                                   platform::ManagedObjectContext& context);

    // ---- engine-internal: the engine's other parts and its tests --------

    // Runs `fn` (plain, or returning QCoro::Task) on the engine's executor.
    template<typename F>
    auto onEngine(F fn)
    {
        return isolated(std::move(fn));
    }

    // Runs `operation(context)` (returning QCoro::Task<T>) after every
    // operation handed in before it has ended, whatever their outcome. The
    // operation keeps the caller's task-local values (the current tracker);
    // cancelling the caller cancels it, and a cancelled operation that has
    // not started fails with the cancellation error after its predecessors.
    // Handing in from inside a pipeline operation fails with PipelineReentry.
    template<typename F>
    auto runInPipeline(const platform::TaskContext& caller, F operation)
    {
        return m_pipeline.run(caller, std::move(operation));
    }

    // On the engine's executor from here on.
    void updateSyncStatus(const CloudSyncStatus& status);
    void recordFailure(const platform::Error& error);
    void publishFetchProgress(const SyncFetchProgress& progress);
    void publishOperationReport(const SyncOperationReport& report);
    void appendSyncLog(const QString& message, SyncLogEntry::Level level,
                       const std::optional<QString>& progressKey = std::nullopt);
    void logStatusChange(const CloudSyncStatus& status);
    void logFetchProgress(const SyncFetchProgress& progress);
    void saveState();
    // Waits out the error's retry-after: true after the wait; false at once
    // without one, or when the wait was cut short (cancellation of `context`,
    // or stop()).
    QCoro::Task<bool> waitIfRecoverable(platform::Error error, platform::TaskContext context);
    // Repeats `attempt` while its failures carry a retry-after; other
    // failures are recorded and rethrown, a wait cut short ends with the
    // cancellation error and records nothing.
    QCoro::Task<void> retryingRecoverable(platform::TaskContext context, QString failureLog,
                                          std::function<QCoro::Task<void>()> attempt);

    // Runs `body` as one reported operation: a new tracker of `kind` is the
    // current one in the body's context; when the body ends its report (with
    // the body's error, if any) is published and the outcome passes through.
    QCoro::Task<void> runReported(SyncOperationReport::Kind kind, platform::TaskContext context,
                                  std::function<QCoro::Task<void>(platform::TaskContext)> body);

    // The pending-relation queue in the configuration's suite. No copy is
    // kept in memory; writers run on the engine's executor.
    QList<PendingRelation> loadPendingRelations() const;
    // An empty list removes the key.
    void savePendingRelations(const QList<PendingRelation>& relations) const;
    // Replaces stored entries with the same text form, then appends.
    void queuePendingRelations(const QList<PendingRelation>& relations) const;

    // Receiving side. One page of zone changes into the store in one save
    // (deletions, then records); throws the save error, after logging it.
    QCoro::Task<void> saveZoneChanges(QList<platform::cloud::Record> records, QList<platform::cloud::RecordDeletion> deletions);
    // Sets queued relations whose targets have arrived. Without new records
    // it runs at most once an hour; throws a fetch or save error of its context.
    QCoro::Task<void> replayPendingRelations(bool afterCompleteFetch);
    // Now, as the engine's clock tells it (wall time with the system clock).
    QDateTime currentDate() const;

    // Fetch: the database change feed, then the zone's record pages into the
    // store, each page saved before its token. Runs through the pipeline;
    // nothing while disabled or upload-only. Throws the round's failure.
    QCoro::Task<void> fetchAllChanges();
    QCoro::Task<void> performFetch(platform::TaskContext context);
    QCoro::Task<void> fetchChanges(platform::TaskContext context);
    struct DatabaseChanges {
        QList<platform::cloud::ZoneID> zones;
        std::optional<ZoneRemovalReason> removal;
        // The feed's newest token, stored once the round's zone pages are saved.
        std::optional<platform::cloud::ChangeToken> token;
    };
    QCoro::Task<DatabaseChanges> fetchDatabaseChanges(platform::TaskContext context);
    QCoro::Task<void> fetchZoneChanges(QList<platform::cloud::ZoneID> zones, std::optional<qint64> expectedTotal,
                                       platform::TaskContext context);
    // One page of the engine's zone with only `desiredKeys` (see ZoneRecordPages::fetch).
    QCoro::Task<ZoneRecordPage> fetchZoneRecordPage(std::optional<platform::cloud::ChangeToken> since,
                                                    QStringList desiredKeys, platform::TaskContext context);
    // The expected total of a first download (none unless no zone token is
    // stored and the configuration counts first), and the count itself.
    QCoro::Task<std::optional<qint64>> expectedTotalForRound(platform::TaskContext context);
    QCoro::Task<std::optional<qint64>> countCloudRecordsForInitialSync(platform::TaskContext context);

    // Inventory: every record name of the zone by type, identities only,
    // page by page; a page silent for 60 s fails with stalled. Throws
    // CloudInventoryScanError or the page's error. `onProgress` may be called
    // on any thread. `context` only cuts retry waits short.
    QCoro::Task<QMap<QString, QSet<QString>>> scanCloudInventory(std::function<void(const CloudScanProgress&)> onProgress,
                                                                 platform::TaskContext context = {});
    // On the engine: stops a running scan (cancelled); forgotten by the next scan.
    void cancelInventoryScan();
    // Relationship repair: every record of the zone with only its to-one
    // references and "updateDate", compared with the local objects and
    // mended (adopt, restamp, keep, or queue a pending relation), one save
    // per page. Runs through the pipeline; a report of zeros while sync is
    // off or upload-only. Cancelling `caller`, or stopping sync, ends it with
    // the cancellation error; other failures show as failed and are thrown.
    // `onProgress` is called on the engine after each page with records.
    QCoro::Task<RelationshipRepairReport> repairRelationships(std::function<void(const RelationshipRepairProgress&)> onProgress,
                                                              platform::TaskContext caller = {});
    QCoro::Task<RelationshipRepairReport> runRelationshipRepair(std::function<void(const RelationshipRepairProgress&)> onProgress,
                                                                platform::TaskContext context);
    // One page's decisions, pending relations and save: all or nothing.
    QCoro::Task<RelationshipRepairReport> repairRelationshipPage(QList<platform::cloud::Record> records,
                                                                 RelationshipRepair::KeysByEntity keys,
                                                                 platform::TaskContext context);
    // Throws the cancellation error when `context` is cancelled or sync is off.
    void checkRelationshipRepairGoing(const platform::TaskContext& context) const;

    QCoro::Task<ZoneIdentifierPage> fetchZoneIdentifierPage(std::optional<platform::cloud::ChangeToken> since,
                                                            QMap<QString, qint64> baseCounts,
                                                            std::optional<QDateTime> baseModificationDate,
                                                            qint64 baseBatchCount,
                                                            std::function<void(const CloudScanProgress&)> onProgress);

    // The set-up steps.
    QCoro::Task<void> resolveScopeIfNeeded(platform::TaskContext context);
    QCoro::Task<void> handleScopeChange(CloudSyncScopeChange change, platform::TaskContext context);
    QCoro::Task<void> verifyICloudAccount(platform::TaskContext context);
    QCoro::Task<void> createCustomZone(platform::TaskContext context);
    QCoro::Task<void> ensureCustomZoneExists(platform::TaskContext context);
    // A zone the location lost without announcing a removal (its folder
    // emptied): made again with its subscription, every object marked for
    // upload; true then, false for any other failure.
    QCoro::Task<bool> remakeZoneIfLost(const platform::Error& failure, platform::TaskContext context);
    QCoro::Task<void> subscribeToPrivateDatabaseChanges(platform::TaskContext context);
    // Marks every object of the syncable types for upload; the number marked.
    QCoro::Task<qint64> markAllObjectsForUpload();
    QCoro::Task<void> deleteLocalData(LocalDataDeletionReason reason);
    QCoro::Task<void> handleZoneRemoved(ZoneRemovalReason reason, platform::TaskContext context);

    // Account checks.
    QCoro::Task<void> confirmAccountIfNeeded(platform::TaskContext context);
    // Records the change, stops and always throws CloudSyncAccountError.
    QCoro::Task<void> raisePendingAccountChange(PendingAccountChange change);
    QCoro::Task<void> applyAccountDecision(LocalDataDecision decision);
    void observeAccountChanges();
    // After a 2 s pause that holds the engine only weakly, the last of several
    // quick account changes sets the engine up again.
    static QCoro::Task<void> handleAccountChanged(std::weak_ptr<CoreDataSyncEngine> engine);

    // A context of the configuration's factory marked as the engine's own.
    platform::ContextPtr makeEngineContext() const;
    platform::cloud::ZoneID zoneID() const;

    // Upload collection and marking.
    using RecreateMissing = std::function<QCoro::Task<QList<platform::cloud::Record>>(QList<platform::cloud::RecordID>)>;
    QCoro::Task<bool> canUploadUnsyncedObjects();
    QCoro::Task<void> uploadUnsyncedObjects(QList<platform::ObjectID> objectIDs, platform::ContextPtr context,
                                            platform::cloud::SavePolicy savePolicy, platform::TaskContext task);
    QCoro::Task<QList<platform::cloud::Record>> uploadBatch(QList<platform::cloud::Record> records,
                                                            UploadSnapshots snapshots, platform::ContextPtr context,
                                                            platform::cloud::SavePolicy savePolicy,
                                                            platform::TaskContext task);
    QCoro::Task<void> markRecordsSynced(QList<platform::cloud::Record> savedRecords, UploadSnapshots snapshots,
                                        platform::ContextPtr context);
    // Stores the saved record's system fields; marks the object synced unless
    // its updateDate moved since collection. True when marked.
    static bool markUploaded(platform::ManagedObject& object, const platform::cloud::Record& savedRecord,
                             const std::optional<QDateTime>& updateDateAtCollect);
    QCoro::Task<QList<platform::cloud::Record>> recreateRecords(QList<platform::cloud::RecordID> recordIDs,
                                                                UploadSnapshots snapshots, platform::ContextPtr context);

    // Record upload and deletion with the retry ladder (recreate, merge,
    // wait, split, fail). On the engine's executor.
    QCoro::Task<QList<platform::cloud::Record>> uploadRecords(QList<platform::cloud::Record> records,
                                                              platform::cloud::SavePolicy savePolicy,
                                                              RecreateMissing recreateMissing, platform::TaskContext task);
    QCoro::Task<QList<platform::cloud::Record>> uploadBatches(QList<QList<platform::cloud::Record>> batches,
                                                              platform::cloud::SavePolicy savePolicy,
                                                              RecreateMissing recreateMissing, platform::TaskContext task);
    QCoro::Task<QList<platform::cloud::Record>> modifyRecords(QList<platform::cloud::Record> batch,
                                                              platform::cloud::SavePolicy savePolicy,
                                                              RecreateMissing recreateMissing, platform::TaskContext task);
    QCoro::Task<void> deleteRecords(QList<platform::cloud::RecordID> recordIDs, platform::TaskContext task);
    QCoro::Task<void> deleteRecordGroups(QList<QList<platform::cloud::RecordID>> groups, platform::TaskContext task);

private:
    // Objects loaded per step when every object of a type is walked.
    static constexpr int kObjectBatchSize = 500;

    QCoro::Task<void> runSetup(platform::TaskContext context);
    static CoreDataSyncState initialState() { return {}; }

    const CoreDataSyncConfiguration m_configuration;
    const platform::cloud::Container m_container;
    const platform::cloud::Database m_privateDatabase;
    const CloudSyncStateStore<CoreDataSyncState> m_stateStore;
    platform::Clock* const m_clock;
    // The wall time an injected clock's zero stands for.
    const QDateTime m_dateOrigin = QDateTime::currentDateTimeUtc();
    const platform::Clock::Duration m_clockOrigin = m_clock->now(platform::ClockKind::Boot);
    const std::function<std::optional<CloudSyncEnvironment>()> m_entitlementEnvironment;

    CoreDataSyncState m_state;
    std::optional<CloudSyncScope> m_storedScope;
    bool m_scopeResolved = false;
    platform::NotificationCenter::Observation m_accountObserver;
    struct AccountVerification {
        qint64 generation = 0;
        std::optional<qint64> verifiedGeneration;
    } m_accountVerification;
    CloudSyncStatus m_syncStatus = CloudSyncStatus::idle();
    std::optional<CloudSyncFailure> m_lastFailure;
    // Records the cloud refused for their size, by record name, with their
    // object's updateDate then: not sent again until the object changes, and
    // shown as a failure while any is left (memory only).
    // Also those whose values cannot be read on this device (`unreadable`
    // names them): looked at again every round.
    struct LeftOutRecord {
        platform::cloud::RecordID recordID;
        std::optional<QDateTime> updateDate;
        QString unreadable;
    };
    QHash<QString, LeftOutRecord> m_recordsLeftOut;
    // The failure shown for them, kept while they stay the same.
    std::optional<CloudSyncFailure> m_recordsLeftOutFailure;
    bool m_isReady = false;
    bool m_isSyncEnabled = false;
    Mode m_mode = Mode::full;
    bool m_retriesTransientFailures = false;
    // Pending-relation replay throttle (memory only).
    std::optional<QDateTime> m_lastPendingRelationReplayDate;
    bool m_hasNewRecordsSincePendingRelationReplay = false;
    // The page of a running inventory scan, and a cancel it has to honour.
    struct InventoryScanHandle {
        std::shared_ptr<CancellableOperationBox> box;
        std::shared_ptr<ZoneIdentifierCollector> collector;
    };
    std::optional<InventoryScanHandle> m_inventoryScan;
    bool m_inventoryScanCancelled = false;
    // The last counting value published; present only while a count runs.
    std::optional<qint64> m_publishedCountingProgress;
    platform::TaskHandle<void> m_setupTask;
    // Cancelled (and replaced) by stop(): ends running retry waits.
    platform::CancellationToken m_stopToken;

    platform::SerialPipeline m_pipeline;
    platform::BroadcastStream<CloudSyncStatus> m_statusStream{platform::ReplayPolicy::Latest, CloudSyncStatus::idle()};
    platform::BroadcastStream<SyncFetchProgress> m_progressStream{platform::ReplayPolicy::None};
    platform::BroadcastStream<SyncOperationReport> m_reportStream{platform::ReplayPolicy::None};

    // The live log, guarded by its own lock so that a new subscriber gets the
    // held lines with nothing written in between.
    mutable std::mutex m_logMutex;
    SyncLogBuffer m_log;
    QHash<QUuid, std::shared_ptr<platform::BroadcastStream<SyncLogEntry>>> m_logStreams;
};
