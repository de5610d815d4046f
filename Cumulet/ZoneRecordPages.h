#pragma once

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/Concurrency/Task.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

// Holds a running cloud operation for whoever may cancel it. Either the
// cancel comes first and the operation is never started, or the operation is
// stored first and the cancel reaches it. Thread-safe.
class CancellableOperationBox {
public:
    // Stores and starts `operation` on `database` unless the box is cancelled
    // (then nothing starts and it returns false). Both happen under the lock.
    bool start(const std::shared_ptr<platform::cloud::Operation>& operation, const platform::cloud::Database& database);
    // Marks the box cancelled and cancels its operation, if any (outside the lock).
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex m_lock;
    std::shared_ptr<platform::cloud::Operation> m_operation;
    bool m_cancelled = false;
};

// One page of a zone's records, fetched with the zone-changes operation.
struct ZoneRecordPage {
    QList<platform::cloud::Record> records;
    // The zone's final token, else the last intermediate one.
    std::optional<platform::cloud::ChangeToken> changeToken;
    // True whenever the page failed.
    bool moreComing = false;
    std::optional<platform::Error> failure;
};

namespace ZoneRecordPages {

// The records of `zone` after `since` with only `desiredKeys` (an empty list:
// identities only); deletions are ignored and per-record failures dropped.
// Cloud errors come back in the page (with the records and token reached);
// throws only the cancellation error: when `context` is cancelled before the
// operation starts. Cancelling `context` later cancels the operation.
// Resumes on the caller's executor.
QCoro::Task<ZoneRecordPage> fetch(platform::cloud::Database database, platform::cloud::ZoneID zone,
                                  std::optional<platform::cloud::ChangeToken> since, QStringList desiredKeys,
                                  platform::TaskContext context);

} // namespace ZoneRecordPages
