#pragma once

// Planned faults of the folder back end, for tests that run several processes
// on one folder. When $VELMO_CLOUD_FAULTS names a file, every process of the
// folder reads this plan from it at each request and counts the fault it uses
// down in the file, under the folder's lock:
//
//   {"faults": [
//     {"operation": "modifyRecords", "code": "networkFailure"},
//     {"operation": "modifyRecords", "code": "quotaExceeded", "count": 2},
//     {"operation": "zoneChanges", "code": "serviceUnavailable", "retryAfter": 1.5, "afterItems": 3},
//     {"operation": "modifyRecords", "code": "invalidArguments", "recordName": "item-1"}
//   ]}
//
// operation: accountStatus, userRecordID, modifyZones, fetchZones,
//   modifySubscriptions, fetchSubscriptions, databaseChanges, zoneChanges,
//   modifyRecords or fetchRecords.
// code: the service's error code, by number (1-36) or name (networkFailure).
// retryAfter: seconds the error asks the client to wait (0-86400).
// count: how many requests still fail (default 1; 0: used up).
// afterItems: records a change or record fetch delivers before it fails
//   (default -1: none).
// recordName: with modifyRecords only: the request goes through and that
//   record's save or deletion fails on its own (in an atomic batch the others
//   fail with batch-request-failed).
//
// The first entry of an operation that has uses left applies. A plan that
// cannot be read, or holds anything else, is refused with a log line and
// plans nothing.

#include "Platform/CloudDatabase/CloudBackend.h"

#include <QString>

#include <optional>

namespace platform::cloud {

struct PlannedFault {
    OperationKind operation = OperationKind::ModifyRecords;
    qint64 code = 0;
    std::optional<double> retryAfterSeconds;
    int count = 1;
    int afterItems = -1;
    QString recordName;

    Error error() const;
    bool operator==(const PlannedFault&) const = default;
};

struct FaultPlan {
    static inline const char* EnvironmentVariable = "VELMO_CLOUD_FAULTS";
    // Plans larger than this are refused unread.
    static constexpr qint64 MaxFileBytes = 1 << 20;
    static constexpr int MaxFaults = 1000;

    QList<PlannedFault> faults;

    // The plan, or none with the reason in `why`.
    static std::optional<FaultPlan> parse(const QByteArray& json, QString* why = nullptr);
    QByteArray toJson() const;

    // Takes one use of the first request-wide fault of `kind` with uses left.
    std::optional<Injection> take(OperationKind kind);
    // Takes one use of the first fault of that record with uses left.
    std::optional<Error> takeRecordFault(const QString& recordName);
    // Uses left over all faults.
    int usesLeft() const;

    static std::optional<OperationKind> operationNamed(const QString& name);
    static QString nameOf(OperationKind kind);
    static std::optional<qint64> codeNamed(const QString& name);
};

// A plan file shared by the processes of a folder. The caller holds the
// folder's lock around each take, so each use is counted once.
class FaultPlanFile {
public:
    explicit FaultPlanFile(QString path) : m_path(std::move(path)) {}
    const QString& path() const { return m_path; }

    std::optional<Injection> take(OperationKind kind);
    std::optional<Error> takeRecordFault(const QString& recordName);

    // Reads the plan; none (logged once per content) when it cannot be used.
    // A missing file is an empty plan.
    std::optional<FaultPlan> read();
    // Atomically replaces the file; false (logged) when it cannot be written.
    bool write(const FaultPlan& plan);

private:
    QString m_path;
    std::optional<QByteArray> m_lastRefused;  // the reason and bytes last logged
};

} // namespace platform::cloud
