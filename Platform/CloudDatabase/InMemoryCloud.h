#pragma once

// A cloud held in memory, for tests. Each client made from it is one device
// with its own push channel; all clients share the server's state. Tests
// switch accounts, delete or purge zones, reset encrypted data, expire change
// tokens, inject errors per operation or per record, and stall operations
// under a fake clock.

#include "Platform/CloudDatabase/CloudBackend.h"
#include "Platform/Concurrency/Clock.h"

#include <memory>
#include <optional>

namespace platform::cloud {

class Container;

class InMemoryCloud : public std::enable_shared_from_this<InMemoryCloud> {
    struct Key {};

public:
    static std::shared_ptr<InMemoryCloud> create(const QString& userRecordName = QStringLiteral("_testUser"));
    InMemoryCloud(Key, const QString& userRecordName);
    ~InMemoryCloud();

    // A new client (device) of this cloud.
    std::shared_ptr<Backend> makeClient();
    Container makeContainer(const QString& identifier = QStringLiteral("iCloud.app.velmo.Velmo"));

    // Accounts. Each user has a database of their own; a change of user or
    // status posts the account-changed notification.
    void signIn(const QString& userRecordName);
    void signOut();
    void setAccountStatus(AccountStatus status);
    QString currentUser() const;

    // Zone events of the server.
    void deleteZone(const ZoneID& zone);   // deleted by another device
    void purgeZone(const ZoneID& zone);    // the user deleted the app's data
    void resetEncryptedData();             // every zone gone, zone errors carry the reset flag
    void expireChangeTokens();             // every token given so far expires

    // Faults. The next `times` requests of `kind` fail with `error` (after
    // `afterItems` records for the change and fetch feeds).
    void injectError(OperationKind kind, const Error& error, int times = 1, int afterItems = -1);
    // The next `times` saves or deletions of this record fail with `error`.
    void injectRecordError(const RecordID& id, const Error& error, int times = 1);
    // The next `times` saves of this zone answer `error` as the zone's own
    // result (the request itself succeeds; other zones are saved).
    void injectZoneError(const ZoneID& zone, const Error& error, int times = 1);
    // The clock that times stalls (the system clock unless a test sets a
    // ManualClock, which must outlive the cloud).
    void setClock(Clock* clock);
    // The next request of `kind` waits until `duration` has passed on the
    // clock (boot-time base; forever when absent) or the request is cancelled.
    void stall(OperationKind kind, std::optional<Clock::Duration> duration = std::nullopt);
    int stalledRequests() const;
    // Requests of `kind` seen so far (stalled and failed ones included).
    int requestCount(OperationKind kind) const;
    void clearFaults();

    // A push to every client, as if the service sent one.
    void sendPush(const QString& subscriptionID = {});
    void setServerBatchSize(int n);

    // Records stored for the current user (all zones).
    int recordCount() const;

private:
    friend class InMemoryClient;
    struct State;
    std::unique_ptr<State> d;
};

} // namespace platform::cloud
