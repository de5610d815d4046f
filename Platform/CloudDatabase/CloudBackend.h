#pragma once

// The interface every back end of the cloud database implements, and the
// service rules (tokens, change tags, save policies, atomic batches, limits)
// shared by the back ends that keep records in a Storage.
//
// Back-end calls are synchronous, thread-safe and run on worker threads; the
// Database and the operation objects (CloudDatabase.h) put them off the
// caller's thread.

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/CloudValues.h"

#include <QPair>

#include <atomic>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>

namespace platform::cloud {

enum class OperationKind {
    AccountStatus,
    UserRecordID,
    ModifyZones,
    FetchZones,
    ModifySubscriptions,
    FetchSubscriptions,
    DatabaseChanges,
    ZoneChanges,
    ModifyRecords,
    FetchRecords,
};

template<typename T>
struct Result {
    std::optional<T> value;
    std::optional<Error> error;
    bool ok() const { return !error.has_value(); }
    static Result success(T v) { return Result{std::move(v), std::nullopt}; }
    static Result failure(Error e) { return Result{std::nullopt, std::move(e)}; }
};

struct ZoneDeletion {
    ZoneID zoneID;
    ZoneDeletionReason reason = ZoneDeletionReason::Deleted;
};

struct DatabaseChangesPage {
    QList<ZoneID> modifications;
    QList<ZoneDeletion> deletions;
    ChangeToken changeToken;
    bool moreComing = false;
};

struct RecordDeletion {
    RecordID recordID;
    QString recordType;
};

struct ZoneChangesPage {
    QList<QPair<RecordID, Result<Record>>> modificationResults;
    QList<RecordDeletion> deletions;
    ChangeToken changeToken;
    bool moreComing = false;
};

struct ModifyRecordsOutcome {
    QList<QPair<RecordID, Result<Record>>> saveResults;
    QList<QPair<RecordID, std::optional<Error>>> deleteResults;
};

struct ModifyZonesOutcome {
    QList<QPair<ZoneID, Result<Zone>>> saveResults;
    QList<QPair<ZoneID, std::optional<Error>>> deleteResults;
};

struct ModifySubscriptionsOutcome {
    QList<QPair<QString, Result<Subscription>>> saveResults;
    QList<QPair<QString, std::optional<Error>>> deleteResults;
};

// Shared by an operation and whoever cancels it.
class CancelState {
public:
    bool isCancelled() const { return m_cancelled.load(); }
    void cancel();
    // Called once, at cancellation (at once when already cancelled).
    void onCancel(std::function<void()> fn);
    // Drops the callback (it may hold the operation).
    void clearOnCancel();

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::function<void()> m_onCancel;
};

// What a test asked an operation to do instead of, or in the middle of, its work.
struct Injection {
    Error error;
    // Items (records) delivered before the failure; -1: fail before any.
    int afterItems = -1;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Sends the operation on: calls `proceed` on a worker thread, at once or
    // (in tests) after a stall, with an injected failure if one is due.
    // A cancelled stall proceeds at once.
    virtual void gate(OperationKind kind, const std::shared_ptr<CancelState>& cancel,
                      std::function<void(std::optional<Injection>)> proceed);

    virtual AccountStatus accountStatus() = 0;
    virtual RecordID userRecordID() = 0;

    virtual ModifyZonesOutcome modifyZones(const QList<Zone>& saving, const QList<ZoneID>& deleting) = 0;
    // Empty `ids`: every zone.
    virtual QList<QPair<ZoneID, Result<Zone>>> fetchZones(const QList<ZoneID>& ids) = 0;
    virtual ModifySubscriptionsOutcome modifySubscriptions(const QList<Subscription>& saving,
                                                           const QStringList& deleting) = 0;
    virtual QList<Subscription> fetchSubscriptions() = 0;

    virtual DatabaseChangesPage databaseChanges(const std::optional<ChangeToken>& since, int resultsLimit) = 0;
    // One server batch of the zone's changes. Throws zone errors.
    virtual ZoneChangesPage zoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                        const std::optional<QStringList>& desiredKeys, int resultsLimit) = 0;
    // Throws request-wide errors; per-record errors are in the outcome.
    virtual ModifyRecordsOutcome modifyRecords(const QList<Record>& saving, const QList<RecordID>& deleting,
                                               SavePolicy policy, bool atomically) = 0;
    virtual QList<QPair<RecordID, Result<Record>>> fetchRecords(const QList<RecordID>& ids,
                                                                const std::optional<QStringList>& desiredKeys) = 0;

    // Pushes for this client: called (on any thread) with the subscription ID
    // when another client changed the database.
    void setPushHandler(std::function<void(const QString&)> handler);

protected:
    void deliverPush(const QString& subscriptionID);

private:
    std::mutex m_pushMutex;
    std::function<void(const QString&)> m_push;
};

struct ZoneState {
    ZoneID zoneID;
    bool exists = false;
    ZoneDeletionReason deletionReason = ZoneDeletionReason::Deleted;
    qint64 epoch = 0;      // grows each time the zone is made again
    qint64 changeSeq = 0;  // position of the zone's last change in the database feed
};

struct ChangeEntry {
    qint64 seq = 0;
    RecordID recordID;
    QString recordType;
    std::optional<Record> record;  // none: a deletion
    std::optional<Error> error;    // a stored record that cannot be read
};

// The stored asset names a record's fields refer to.
QStringList storedAssetNames(const Record& record);

// Primitive reads and writes, used inside one transaction.
class Storage {
public:
    virtual ~Storage() = default;
    virtual QByteArray storeID() = 0;
    virtual qint64 tokenHorizon() = 0;
    virtual qint64 currentSeq() = 0;
    virtual qint64 nextSeq() = 0;
    virtual std::optional<ZoneState> zone(const ZoneID& id) = 0;
    virtual QList<ZoneState> zones() = 0;
    virtual QList<ZoneState> zonesChangedAfter(qint64 seq, int limit) = 0;
    virtual void putZone(const ZoneState& zone) = 0;
    // Drops the zone's records, tombstones and assets.
    virtual void clearZone(const ZoneID& id) = 0;
    virtual std::optional<Record> record(const RecordID& id) = 0;
    virtual void putRecord(const Record& record, qint64 seq) = 0;
    virtual void deleteRecord(const RecordID& id, const QString& recordType, qint64 seq) = 0;
    virtual QList<ChangeEntry> changesAfter(const ZoneID& zone, qint64 seq, int limit) = 0;
    virtual QList<Subscription> subscriptions() = 0;
    virtual void putSubscription(const Subscription& s) = 0;
    virtual void deleteSubscription(const QString& id) = 0;
    // Copies a client file into the store; returns the stored name. Throws.
    virtual QString storeAsset(const ZoneID& zone, const QString& sourcePath) = 0;
    // The path of a stored asset, or empty when the name is not one of ours.
    virtual QString assetPath(const ZoneID& zone, const QString& storedName) = 0;
};

// The service rules over a Storage. Subclasses open transactions.
class StoreBackend : public Backend {
public:
    ModifyZonesOutcome modifyZones(const QList<Zone>& saving, const QList<ZoneID>& deleting) override;
    QList<QPair<ZoneID, Result<Zone>>> fetchZones(const QList<ZoneID>& ids) override;
    ModifySubscriptionsOutcome modifySubscriptions(const QList<Subscription>& saving,
                                                   const QStringList& deleting) override;
    QList<Subscription> fetchSubscriptions() override;
    DatabaseChangesPage databaseChanges(const std::optional<ChangeToken>& since, int resultsLimit) override;
    ZoneChangesPage zoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                const std::optional<QStringList>& desiredKeys, int resultsLimit) override;
    ModifyRecordsOutcome modifyRecords(const QList<Record>& saving, const QList<RecordID>& deleting,
                                       SavePolicy policy, bool atomically) override;
    QList<QPair<RecordID, Result<Record>>> fetchRecords(const QList<RecordID>& ids,
                                                        const std::optional<QStringList>& desiredKeys) override;

    // Records per zone-changes batch when the caller sets no limit.
    void setServerBatchSize(int n) { m_batchSize.store(n); }

protected:
    // Runs `fn` in a transaction: every write of `fn` is kept, or none when
    // it throws. Throws account errors when no account can be used.
    virtual void transact(bool write, const std::function<void(Storage&)>& fn) = 0;
    // After a write transaction that changed something.
    virtual void didCommitChange() {}
    // Per-record errors a test asked for (in-memory back end).
    virtual std::optional<Error> injectedRecordError(const RecordID&) { return std::nullopt; }
    // A zone's own save error a test asked for (in-memory back end).
    virtual std::optional<Error> injectedZoneError(const ZoneID&) { return std::nullopt; }

    static Error zoneMissingError(const std::optional<ZoneState>& zone);

private:
    std::atomic<int> m_batchSize{200};
};

} // namespace platform::cloud
