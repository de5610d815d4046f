#pragma once

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/CloudValues.h"

#include <QList>

#include <optional>
#include <utility>

// Questions to cloud errors.
namespace CKError {
bool isCloudKitError(const platform::Error& error);
// The code in the error, its underlying cloud errors, or (for partial and
// batch failures) any of its per-item errors.
bool contains(const platform::Error& error, qint64 code);
// Per-record errors that are not mere batch casualties, and their record IDs, in one order.
QList<std::pair<platform::cloud::RecordID, platform::Error>> causalPartialErrorPairs(const platform::Error& error);
QList<platform::Error> causalPartialCKErrors(const platform::Error& error);
QList<platform::cloud::RecordID> causalPartialRecordIDs(const platform::Error& error);
// The records sync left out because the cloud refused each for its own size
// (one limit-exceeded item error each), and those whose values cannot be read
// on this device (one asset-file-not-found item error each, naming what
// cannot be read). Sync goes on without them, so this failure stops no
// automatic round.
platform::Error recordsLeftOutError(const QList<platform::cloud::RecordID>& ids,
                                    const QList<std::pair<platform::cloud::RecordID, QString>>& unreadable = {});
bool isRecordsLeftOut(const platform::Error& error);
} // namespace CKError

// The top-level retry-after of a cloud error; nothing for other errors.
std::optional<double> cloudKitRetryAfterSeconds(const platform::Error& error);

// Questions to records about to be uploaded.
namespace CKRecord {
inline constexpr qint64 maxRecommendedInlinePayloadBytes = 900000;
qint64 estimatedInlinePayloadSize(const platform::cloud::Record& record);
bool exceedsRecommendedInlinePayloadLimit(const platform::cloud::Record& record);
bool containsAssets(const platform::cloud::Record& record);
QByteArray encodedSystemFields(const platform::cloud::Record& record);
std::optional<platform::cloud::Record> decoded(const QByteArray& systemFields);
// The record the fields describe when its ID and type fit; a fresh record otherwise.
platform::cloud::Record make(const QString& recordType, const platform::cloud::RecordID& recordID,
                             const std::optional<QByteArray>& systemFields);
} // namespace CKRecord

// An upload that failed after some records were saved.
struct CloudKitPartialModifyError {
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudKitPartialModifyError");

    QList<platform::cloud::Record> savedRecords;
    platform::Error underlying;

    platform::Error toError() const;
    static std::optional<CloudKitPartialModifyError> from(const platform::Error& error);
    // Every saved record, outermost wrapper first, and the innermost error that is no wrapper.
    static std::pair<QList<platform::cloud::Record>, platform::Error> unpack(const platform::Error& error);
};

