#pragma once

// Errors of the cloud database: one domain, the service's codes, and the
// user-info entries that callers read (per-item errors, retry-after, the
// server's record in a conflict, the encrypted-data-reset flag).

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Error.h"

#include <QList>
#include <QPair>
#include <QVariant>

#include <optional>
#include <variant>

namespace platform::cloud {

inline const QString ErrorDomain = QStringLiteral("CKErrorDomain");

namespace ErrorCode {
enum : qint64 {
    InternalError = 1,
    PartialFailure = 2,
    NetworkUnavailable = 3,
    NetworkFailure = 4,
    BadContainer = 5,
    ServiceUnavailable = 6,
    RequestRateLimited = 7,
    MissingEntitlement = 8,
    NotAuthenticated = 9,
    PermissionFailure = 10,
    UnknownItem = 11,
    InvalidArguments = 12,
    ResultsTruncated = 13,
    ServerRecordChanged = 14,
    ServerRejectedRequest = 15,
    AssetFileNotFound = 16,
    AssetFileModified = 17,
    IncompatibleVersion = 18,
    ConstraintViolation = 19,
    OperationCancelled = 20,
    ChangeTokenExpired = 21,
    BatchRequestFailed = 22,
    ZoneBusy = 23,
    BadDatabase = 24,
    QuotaExceeded = 25,
    ZoneNotFound = 26,
    LimitExceeded = 27,
    UserDeletedZone = 28,
    TooManyParticipants = 29,
    AlreadyShared = 30,
    ReferenceViolation = 31,
    ManagedAccountRestricted = 32,
    ParticipantMayNeedVerification = 33,
    ServerResponseLost = 34,
    AssetNotAvailable = 35,
    AccountTemporarilyUnavailable = 36,
};
}

// User-info keys.
inline const QString PartialErrorsByItemIDKey = QStringLiteral("CKPartialErrorsByItemIDKey");
inline const QString ErrorRetryAfterKey = QStringLiteral("CKErrorRetryAfterKey");
inline const QString ServerRecordKey = QStringLiteral("ServerRecord");
inline const QString ClientRecordKey = QStringLiteral("ClientRecord");
inline const QString AncestorRecordKey = QStringLiteral("AncestorRecord");
inline const QString UserDidResetEncryptedDataKey = QStringLiteral("CKErrorUserDidResetEncryptedDataKey");

// The key of a per-item error: a record ID, a zone ID or a subscription ID.
using ItemID = std::variant<RecordID, ZoneID, QString>;

struct PartialError {
    ItemID itemID;
    Error error;
    bool operator==(const PartialError&) const = default;
};
using PartialErrors = QList<PartialError>;

// Limits of the service.
inline constexpr int MaxItemsPerModifyRequest = 400;
inline constexpr qint64 MaxRecordPayloadBytes = 1048576;

Error makeError(qint64 code, const QString& description = {});
Error makeRetryableError(qint64 code, double retryAfterSeconds, const QString& description = {});
// A partial failure carrying the per-item errors; a retry-after stays on the items.
Error makePartialFailure(const PartialErrors& items, const QString& description = {});

bool isCloudError(const Error& e);
std::optional<double> retryAfterSeconds(const Error& e);
// Per-item errors, when the error carries them.
std::optional<PartialErrors> partialErrors(const Error& e);
std::optional<Record> serverRecord(const Error& e);
std::optional<Record> clientRecord(const Error& e);
std::optional<Record> ancestorRecord(const Error& e);

} // namespace platform::cloud

Q_DECLARE_METATYPE(platform::cloud::PartialErrors)
