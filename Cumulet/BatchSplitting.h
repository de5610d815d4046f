#pragma once

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Error.h"

#include <QList>

#include <optional>

// How records and record deletions are cut into batches, and how a failed
// batch is split into groups that can be retried apart. Pure functions.
namespace BatchSplitting {

inline constexpr int UploadBatchSize = 400;

// Consecutive slices of `size` items (size > 0); the last may be shorter.
template <typename T>
QList<QList<T>> chunked(const QList<T>& items, qsizetype size)
{
    Q_ASSERT(size > 0);
    QList<QList<T>> chunks;
    for (qsizetype i = 0; i < items.size(); i += size)
        chunks.append(items.mid(i, size));
    return chunks;
}

// Each oversized record alone (input order), then the rest in batches of batchSize.
QList<QList<platform::cloud::Record>> planUploadBatches(const QList<platform::cloud::Record>& records,
                                                        qsizetype batchSize = UploadBatchSize);
qsizetype oversizedRecordCount(const QList<platform::cloud::Record>& records);

// The error concerns the request as a whole (account, zone, quota, network, …).
bool isRequestWideFailure(const platform::Error& error);

// Groups that can be retried one by one: each record with an error of its
// own alone, then the others together; without such records, two halves for
// a limit, batch or partial failure. None when no split helps.
std::optional<QList<QList<platform::cloud::Record>>> independentGroups(const QList<platform::cloud::Record>& records,
                                                                       const platform::Error& error);
std::optional<QList<QList<platform::cloud::RecordID>>>
independentGroups(const QList<platform::cloud::RecordID>& recordIDs, const platform::Error& error);

// The one error that stands for a failed batch.
platform::Error representativeError(const platform::Error& error);

// Task cancellation, or a cloud error that carries operationCancelled.
bool isCancellation(const platform::Error& error);

} // namespace BatchSplitting
