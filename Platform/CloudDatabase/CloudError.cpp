/*
 * Builds the cloud layer's Error values and reads details back out of them. The make functions set
 * the shared domain, a code and a description, and store extras such as a retry delay or per-item
 * errors in the user info under fixed keys. The readers look up the same keys and return nullopt
 * when an entry is absent or of an unsuitable type. They do not check the domain; isCloudError
 * does that.
 */
#include "Platform/CloudDatabase/CloudError.h"

namespace platform::cloud {

namespace {
QString defaultDescription(qint64 code)
{
    switch (code) {
    case ErrorCode::InternalError: return QStringLiteral("Internal error");
    case ErrorCode::PartialFailure: return QStringLiteral("Failed to modify some records");
    case ErrorCode::NetworkUnavailable: return QStringLiteral("The network is unavailable");
    case ErrorCode::NetworkFailure: return QStringLiteral("The network request failed");
    case ErrorCode::BadContainer: return QStringLiteral("Unknown container");
    case ErrorCode::ServiceUnavailable: return QStringLiteral("The service is unavailable");
    case ErrorCode::RequestRateLimited: return QStringLiteral("Request rate limited");
    case ErrorCode::MissingEntitlement: return QStringLiteral("Missing entitlement");
    case ErrorCode::NotAuthenticated: return QStringLiteral("No account is signed in");
    case ErrorCode::PermissionFailure: return QStringLiteral("Permission failure");
    case ErrorCode::UnknownItem: return QStringLiteral("Record not found");
    case ErrorCode::InvalidArguments: return QStringLiteral("Invalid arguments");
    case ErrorCode::ServerRecordChanged: return QStringLiteral("The record was changed on the server");
    case ErrorCode::ServerRejectedRequest: return QStringLiteral("The server rejected the request");
    case ErrorCode::AssetFileNotFound: return QStringLiteral("Asset file not found");
    case ErrorCode::AssetFileModified: return QStringLiteral("Asset file modified while saving");
    case ErrorCode::IncompatibleVersion: return QStringLiteral("Incompatible version");
    case ErrorCode::ConstraintViolation: return QStringLiteral("Constraint violation");
    case ErrorCode::OperationCancelled: return QStringLiteral("Operation cancelled");
    case ErrorCode::ChangeTokenExpired: return QStringLiteral("The change token expired");
    case ErrorCode::BatchRequestFailed: return QStringLiteral("Another item of the atomic batch failed");
    case ErrorCode::ZoneBusy: return QStringLiteral("The zone is busy");
    case ErrorCode::BadDatabase: return QStringLiteral("The database cannot be used");
    case ErrorCode::QuotaExceeded: return QStringLiteral("Storage quota exceeded");
    case ErrorCode::ZoneNotFound: return QStringLiteral("Zone not found");
    case ErrorCode::LimitExceeded: return QStringLiteral("The request is too large");
    case ErrorCode::UserDeletedZone: return QStringLiteral("The user deleted this zone");
    case ErrorCode::ServerResponseLost: return QStringLiteral("The server response was lost");
    case ErrorCode::AccountTemporarilyUnavailable: return QStringLiteral("The account is temporarily unavailable");
    // An unlisted code gives a null string, so makeError leaves the description empty unless the
    // caller supplies one.
    default: return {};
    }
}
} // namespace

// The caller's text wins, and an empty one falls back to the default:
// makeError(ErrorCode::ZoneBusy) with no text reads "The zone is busy".
Error makeError(qint64 code, const QString& description)
{
    return Error(ErrorDomain, code, description.isEmpty() ? defaultDescription(code) : description);
}

// The delay is stored as a double in seconds, the form retryAfterSeconds reads back.
Error makeRetryableError(qint64 code, double retryAfterSeconds, const QString& description)
{
    Error e = makeError(code, description);
    e.setUserInfoValue(ErrorRetryAfterKey, retryAfterSeconds);
    return e;
}

// The list is stored whole, as a PartialErrors value, so partialErrors can return it with each
// item's ID and own error. The outer code says only that something failed; the causes are in the
// items.
Error makePartialFailure(const PartialErrors& items, const QString& description)
{
    Error e = makeError(ErrorCode::PartialFailure, description);
    // Retry-after stays on the items: a request-level one would make the
    // engine wait and resend the whole batch instead of splitting it.
    e.setUserInfoValue(PartialErrorsByItemIDKey, QVariant::fromValue(items));
    return e;
}

bool isCloudError(const Error& e) { return e.domain() == ErrorDomain; }

std::optional<double> retryAfterSeconds(const Error& e)
{
    const QVariant v = e.userInfoValue(ErrorRetryAfterKey);
    bool ok = false;
    const double d = v.toDouble(&ok);
    // Absent and non-numeric entries both give nullopt. A stored 0 is returned as 0, so callers
    // can tell "retry at once" from "no delay given".
    if (!v.isValid() || !ok)
        return std::nullopt;
    return d;
}

std::optional<PartialErrors> partialErrors(const Error& e)
{
    const QVariant v = e.userInfoValue(PartialErrorsByItemIDKey);
    // Checked first because value() on a variant that cannot convert returns a default-constructed
    // list, which would look like a partial failure with no items.
    if (!v.canConvert<PartialErrors>())
        return std::nullopt;
    return v.value<PartialErrors>();
}

namespace {
// Shared by the three accessors below, which differ only in the key they pass.
std::optional<Record> recordEntry(const Error& e, const QString& key)
{
    const QVariant v = e.userInfoValue(key);
    if (!v.canConvert<Record>())
        return std::nullopt;
    return v.value<Record>();
}
} // namespace

// Each of the three entries is looked up by itself, so one may be present without the others and
// callers must test each result.
std::optional<Record> serverRecord(const Error& e) { return recordEntry(e, ServerRecordKey); }
std::optional<Record> clientRecord(const Error& e) { return recordEntry(e, ClientRecordKey); }
std::optional<Record> ancestorRecord(const Error& e) { return recordEntry(e, AncestorRecordKey); }

} // namespace platform::cloud
