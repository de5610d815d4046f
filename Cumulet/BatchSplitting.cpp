/*
 * Cuts records into upload batches and, after a failure, decides whether and how the batch can be
 * retried in smaller pieces. Records and record IDs share one splitting routine, which first
 * refuses errors that splitting cannot cure, then isolates the items with errors of their own, and
 * halves the batch as a last resort. The remaining functions classify an error or pick the one to
 * report.
 */
#include "Cumulet/BatchSplitting.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Concurrency/Cancellation.h"
#include "StratovaCore/CloudKitHelpers.h"

#include <QSet>

#include <array>

using platform::Error;
using platform::cloud::Record;
using platform::cloud::RecordID;
namespace Code = platform::cloud::ErrorCode;

namespace BatchSplitting {
namespace {

// Failures that would meet a smaller batch just the same. LimitExceeded is absent because groupsOf
// answers it by halving.
constexpr std::array<qint64, 18> kRequestWideCodes = {
    Code::QuotaExceeded,       Code::NotAuthenticated,   Code::AccountTemporarilyUnavailable,
    Code::UserDeletedZone,     Code::ZoneNotFound,       Code::MissingEntitlement,
    Code::BadDatabase,         Code::BadContainer,       Code::ManagedAccountRestricted,
    Code::IncompatibleVersion, Code::NetworkUnavailable, Code::NetworkFailure,
    Code::ServiceUnavailable,  Code::RequestRateLimited, Code::ZoneBusy,
    Code::ChangeTokenExpired,  Code::ServerResponseLost, Code::OperationCancelled,
};

// The order is a ranking: representativeError prefers earlier codes.
constexpr std::array<qint64, 5> kRepresentativeCodes = {
    Code::QuotaExceeded, Code::NotAuthenticated, Code::AccountTemporarilyUnavailable,
    Code::UserDeletedZone, Code::LimitExceeded,
};

// These two overloads let groupsOf treat records and bare IDs alike.
const RecordID& identity(const Record& record) { return record.recordID(); }
const RecordID& identity(const RecordID& id) { return id; }

template <typename T>
std::optional<QList<QList<T>>> groupsOf(const QList<T>& items, const Error& error)
{
    // A single item cannot be split, which also brings repeated halving to an end.
    if (items.size() < 2 || !CKError::isCloudKitError(error) || isRequestWideFailure(error))
        return std::nullopt;

    const QList<RecordID> failedList = CKError::causalPartialRecordIDs(error);
    if (!failedList.isEmpty()) {
        const QSet<RecordID> failed(failedList.cbegin(), failedList.cend());
        QList<QList<T>> groups;
        QList<T> others;
        // With A, B, C, D and an error on B, the groups are [B] and [A, C, D].
        for (const T& item : items) {
            if (failed.contains(identity(item)))
                groups.append(QList<T>{item});
            else
                others.append(item);
        }
        // If none of the failed IDs belongs to this batch, the code falls through to halving.
        if (!groups.isEmpty()) {
            if (!others.isEmpty())
                groups.append(others);
            return groups;
        }
    }

    if (CKError::contains(error, Code::LimitExceeded) || CKError::contains(error, Code::BatchRequestFailed)
        || error.code() == Code::PartialFailure) {
        // Five items give halves of 2 and 3. With at least two items neither half is empty.
        const qsizetype half = items.size() / 2;
        return QList<QList<T>>{items.mid(0, half), items.mid(half)};
    }
    return std::nullopt;
}

} // namespace

QList<QList<Record>> planUploadBatches(const QList<Record>& records, qsizetype batchSize)
{
    QList<QList<Record>> batches;
    QList<Record> rest;
    for (const Record& record : records) {
        if (CKRecord::exceedsRecommendedInlinePayloadLimit(record))
            batches.append(QList<Record>{record});
        else
            rest.append(record);
    }
    // One oversized record and 401 others, at 400 per batch, give batches of 1, 400 and 1.
    batches.append(chunked(rest, batchSize));
    return batches;
}

qsizetype oversizedRecordCount(const QList<Record>& records)
{
    return std::count_if(records.cbegin(), records.cend(),
                         [](const Record& r) { return CKRecord::exceedsRecommendedInlinePayloadLimit(r); });
}

bool isRequestWideFailure(const Error& error)
{
    for (qint64 code : kRequestWideCodes)
        if (CKError::contains(error, code))
            return true;
    return false;
}

std::optional<QList<QList<Record>>> independentGroups(const QList<Record>& records, const Error& error)
{
    return groupsOf(records, error);
}

std::optional<QList<QList<RecordID>>> independentGroups(const QList<RecordID>& recordIDs, const Error& error)
{
    return groupsOf(recordIDs, error);
}

Error representativeError(const Error& error)
{
    const QList<Error> items = CKError::causalPartialCKErrors(error);
    if (items.isEmpty())
        return error;
    // Codes form the outer loop, so rank beats position: a deleted zone listed before an exceeded
    // quota still yields the quota error.
    for (qint64 code : kRepresentativeCodes)
        for (const Error& item : items)
            if (item.code() == code)
                return item;
    return items.first();
}

bool isCancellation(const Error& error)
{
    // Checked first because a task's cancellation need not be a cloud error.
    if (platform::isCancellation(error))
        return true;
    return CKError::isCloudKitError(error) && CKError::contains(error, Code::OperationCancelled);
}

} // namespace BatchSplitting
