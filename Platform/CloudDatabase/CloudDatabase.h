#pragma once

// The cloud database as the sync engine uses it: a container with its
// account and its private database, operation objects whose callbacks arrive
// one at a time on a worker thread (never the caller's), and awaitable forms
// that resume the caller on its own executor.
//
// Back ends: InMemoryCloud (tests) and FolderCloud (a folder shared by the
// processes of one machine).

#include "Platform/CloudDatabase/CloudBackend.h"
#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/CloudValues.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

namespace platform::cloud {

// Base of the operation objects. Add one to a Database to start it; it runs
// once. cancel() ends it early with the operation-cancelled error; the
// completion callback is always called, exactly once.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    void cancel();
    bool isCancelled() const;
    bool isFinished() const { return m_finished.load(); }

    // Recorded only; the back ends serve every operation alike.
    int qualityOfService = -1;

protected:
    explicit Operation(OperationKind kind);
    virtual void execute(Backend& backend, const std::optional<Injection>& injection) = 0;
    static Error cancelledError();

private:
    friend class Database;
    void start(const std::shared_ptr<Backend>& backend);

    OperationKind m_kind;
    std::shared_ptr<CancelState> m_cancel = std::make_shared<CancelState>();
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
};

struct ZoneConfiguration {
    std::optional<ChangeToken> previousServerChangeToken;
    // Absent: every field; empty: none (record IDs and system fields only).
    std::optional<QStringList> desiredKeys;
    int resultsLimit = 0;  // 0: as many as the server sends
};

class FetchRecordZoneChangesOperation final : public Operation {
public:
    struct ZoneResult {
        ChangeToken serverChangeToken;
        QByteArray clientChangeTokenData;
        bool moreComing = false;
    };

    FetchRecordZoneChangesOperation(QList<ZoneID> zoneIDs, QMap<ZoneID, ZoneConfiguration> configurations = {});

    // Keep fetching while the server has more (unless a results limit is set).
    bool fetchAllChanges = true;

    std::function<void(const RecordID&, const Result<Record>&)> recordWasChangedBlock;
    std::function<void(const RecordID&, const QString& recordType)> recordWithIDWasDeletedBlock;
    // After each server batch that is not the zone's last.
    std::function<void(const ZoneID&, const std::optional<ChangeToken>&, const QByteArray& clientData)>
        recordZoneChangeTokensUpdatedBlock;
    std::function<void(const ZoneID&, const Result<ZoneResult>&)> recordZoneFetchResultBlock;
    std::function<void(const std::optional<Error>&)> fetchRecordZoneChangesResultBlock;

private:
    void execute(Backend& backend, const std::optional<Injection>& injection) override;
    QList<ZoneID> m_zones;
    QMap<ZoneID, ZoneConfiguration> m_configs;
};

class FetchDatabaseChangesOperation final : public Operation {
public:
    struct DatabaseResult {
        ChangeToken serverChangeToken;
        bool moreComing = false;
    };

    explicit FetchDatabaseChangesOperation(std::optional<ChangeToken> previousServerChangeToken = std::nullopt);

    int resultsLimit = 0;
    bool fetchAllChanges = true;

    std::function<void(const ZoneID&)> recordZoneWithIDChangedBlock;
    std::function<void(const ZoneID&, ZoneDeletionReason)> recordZoneWithIDWasDeletedBlock;
    std::function<void(const ChangeToken&)> changeTokenUpdatedBlock;
    std::function<void(const Result<DatabaseResult>&)> fetchDatabaseChangesResultBlock;

private:
    void execute(Backend& backend, const std::optional<Injection>& injection) override;
    std::optional<ChangeToken> m_token;
};

class ModifyRecordsOperation final : public Operation {
public:
    ModifyRecordsOperation(QList<Record> recordsToSave, QList<RecordID> recordIDsToDelete);

    SavePolicy savePolicy = SavePolicy::IfServerRecordUnchanged;
    bool isAtomic = true;

    std::function<void(const RecordID&, const Result<Record>&)> perRecordSaveBlock;
    std::function<void(const RecordID&, const std::optional<Error>&)> perRecordDeleteBlock;
    // A partial failure (per-item errors) when any item failed.
    std::function<void(const std::optional<Error>&)> modifyRecordsResultBlock;

private:
    void execute(Backend& backend, const std::optional<Injection>& injection) override;
    QList<Record> m_save;
    QList<RecordID> m_delete;
};

class FetchRecordsOperation final : public Operation {
public:
    explicit FetchRecordsOperation(QList<RecordID> recordIDs);

    std::optional<QStringList> desiredKeys;

    std::function<void(const RecordID&, const Result<Record>&)> perRecordResultBlock;
    std::function<void(const std::optional<Error>&)> fetchRecordsResultBlock;

private:
    void execute(Backend& backend, const std::optional<Injection>& injection) override;
    QList<RecordID> m_ids;
};

// The user's private database.
class Database {
public:
    Database() = default;
    explicit Database(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    void add(const std::shared_ptr<Operation>& operation) const;

    QCoro::Task<ModifyZonesOutcome> modifyRecordZones(QList<Zone> saving, QList<ZoneID> deleting) const;
    // Throws zone-not-found (or user-deleted-zone) for a missing zone.
    QCoro::Task<Zone> recordZone(ZoneID zoneID) const;
    QCoro::Task<QList<Zone>> allRecordZones() const;
    QCoro::Task<ModifySubscriptionsOutcome> modifySubscriptions(QList<Subscription> saving, QStringList deleting) const;
    QCoro::Task<QList<Subscription>> allSubscriptions() const;
    // One page of the database's change feed.
    QCoro::Task<DatabaseChangesPage> databaseChanges(std::optional<ChangeToken> since, int resultsLimit = 0) const;
    // One page of a zone's change feed.
    QCoro::Task<ZoneChangesPage> recordZoneChanges(ZoneID zoneID, std::optional<ChangeToken> since,
                                                   std::optional<QStringList> desiredKeys = std::nullopt,
                                                   int resultsLimit = 0) const;
    // Throws only request-wide errors; per-record outcomes are in the result.
    QCoro::Task<ModifyRecordsOutcome> modifyRecords(QList<Record> saving, QList<RecordID> deleting,
                                                    SavePolicy savePolicy = SavePolicy::IfServerRecordUnchanged,
                                                    bool atomically = true) const;
    QCoro::Task<QList<QPair<RecordID, Result<Record>>>> records(QList<RecordID> ids,
                                                                std::optional<QStringList> desiredKeys = std::nullopt) const;
    // Throws unknown-item for a missing record.
    QCoro::Task<Record> record(RecordID id) const;

    const std::shared_ptr<Backend>& backend() const { return m_backend; }

private:
    std::shared_ptr<Backend> m_backend;
};

// Receives the service's pushes on the thread that made the container.
class PushReceiver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void remoteNotificationReceived(const QString& subscriptionID);
};

class Container {
public:
    Container() = default;
    Container(QString identifier, std::shared_ptr<Backend> backend);

    const QString& containerIdentifier() const;
    QCoro::Task<AccountStatus> accountStatus() const;
    // Throws not-authenticated when no account is signed in.
    QCoro::Task<RecordID> userRecordID() const;
    Database privateCloudDatabase() const;
    PushReceiver* pushReceiver() const;

private:
    struct Shared;
    std::shared_ptr<Shared> d;
};

} // namespace platform::cloud
