/*
 * Sorts sync errors into transient, needing the user, or other, and finds how long to wait before
 * a retry. classify() first peels off the wrappers, then hands the error to the CloudKit or the
 * general routine; these two call each other while following underlying errors. The code sets are
 * built once on first use and shared by reference.
 */
#include "StratovaCore/SyncErrorKind.h"

#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudKitHelpers.h"
#include "StratovaCore/CloudSyncScope.h"
#include "StratovaCore/CloudSyncStatus.h"

using platform::Error;
namespace code = platform::cloud::ErrorCode;

QString syncErrorKindName(SyncErrorKind kind)
{
    switch (kind) {
    case SyncErrorKind::transient: return QStringLiteral("transient");
    case SyncErrorKind::requiresUserAction: return QStringLiteral("requiresUserAction");
    case SyncErrorKind::other: return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

namespace SyncErrorClassification {

const QSet<qint64>& userActionCloudKitCodes()
{
    static const QSet<qint64> codes{code::NotAuthenticated, code::QuotaExceeded, code::LimitExceeded,
                                    code::UserDeletedZone, code::AccountTemporarilyUnavailable};
    return codes;
}

const QSet<qint64>& transientCloudKitCodes()
{
    static const QSet<qint64> codes{code::NetworkUnavailable, code::NetworkFailure, code::ServiceUnavailable,
                                    code::RequestRateLimited, code::ZoneBusy,     code::ServerResponseLost};
    return codes;
}

const QSet<qint64>& transientURLErrorCodes()
{
    using namespace platform::UrlError;
    static const QSet<qint64> codes{TimedOut,          CannotFindHost,          CannotConnectToHost, NetworkConnectionLost,
                                    DNSLookupFailed,   NotConnectedToInternet,  BadServerResponse,   CannotParseResponse,
                                    InternationalRoamingOff, CallIsActive,      DataNotAllowed,      SecureConnectionFailed,
                                    CannotLoadFromNetwork};
    return codes;
}

SyncErrorKind classify(const Error& input)
{
    // Works on a copy because the wrappers come off in turn: first a CloudSyncFailure, then a
    // partial modify error. The domain tests below need the error inside, since a wrapper's own
    // domain would match none of them.
    Error error = input;
    if (auto failure = CloudSyncFailure::from(error))
        error = failure->error();
    error = CloudKitPartialModifyError::unpack(error).second;
    if (CloudSyncAccountError::from(error) || CloudSyncConfigurationError::from(error))
        return SyncErrorKind::requiresUserAction;
    if (CKError::isCloudKitError(error))
        return kindOfCloudKitError(error);
    return kindOfNSError(error);
}

SyncErrorKind kindOfCloudKitError(const Error& error)
{
    // Runs before the transient tests, so a code that needs the user outranks a retry: an error
    // found to contain QuotaExceeded is not called transient even if its own code is.
    for (qint64 c : userActionCloudKitCodes()) {
        if (CKError::contains(error, c))
            return SyncErrorKind::requiresUserAction;
    }
    if (transientCloudKitCodes().contains(error.code()))
        return SyncErrorKind::transient;
    if (error.code() == code::PartialFailure || error.code() == code::BatchRequestFailed) {
        const QList<Error> causal = CKError::causalPartialCKErrors(error);
        // Without this check an error with no causal items would fall through the loop below and
        // count as transient.
        if (causal.isEmpty())
            return SyncErrorKind::other;
        for (const Error& item : causal) {
            // One item that is not transient decides the whole: ZoneBusy with NetworkFailure stays
            // transient, but ZoneBusy with an item classed as other gives other.
            if (kindOfCloudKitError(item) != SyncErrorKind::transient)
                return SyncErrorKind::other;
        }
        return SyncErrorKind::transient;
    }
    // An underlying error can only make this one transient; a kind of requiresUserAction found
    // there becomes other.
    if (const Error* u = error.underlying())
        return kindOfNSError(*u) == SyncErrorKind::transient ? SyncErrorKind::transient : SyncErrorKind::other;
    return SyncErrorKind::other;
}

SyncErrorKind kindOfNSError(const Error& error)
{
    // For URL errors the code alone decides, and their underlying error is not looked at.
    if (error.domain() == platform::ErrorDomain::Url)
        return transientURLErrorCodes().contains(error.code()) ? SyncErrorKind::transient : SyncErrorKind::other;
    if (CKError::isCloudKitError(error))
        return kindOfCloudKitError(error);
    // Follows the chain until a known domain turns up or it ends. The inner kind is passed on
    // unchanged here, including requiresUserAction.
    if (const Error* u = error.underlying())
        return kindOfNSError(*u);
    return SyncErrorKind::other;
}

} // namespace SyncErrorClassification

std::optional<double> suggestedRetryAfterSeconds(const Error& input)
{
    const Error error = CloudKitPartialModifyError::unpack(input).second;
    if (!CKError::isCloudKitError(error))
        return std::nullopt;
    // The longest wait wins, so that no item is retried too early. With 5 seconds on the error
    // itself and items asking for 3 and 30, the result is 30; if nothing names a time, the result
    // is empty.
    std::optional<double> best = platform::cloud::retryAfterSeconds(error);
    if (auto items = platform::cloud::partialErrors(error)) {
        for (const auto& item : *items) {
            if (!CKError::isCloudKitError(item.error))
                continue;
            if (auto s = platform::cloud::retryAfterSeconds(item.error); s && (!best || *s > *best))
                best = s;
        }
    }
    return best;
}
