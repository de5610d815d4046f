/*
 * Chooses one short retry reason by collecting the error's cloud codes and testing them in a fixed
 * order.
 */
#include "Cumulet/CloudKitErrorText.h"

#include "StratovaCore/CloudKitHelpers.h"

using namespace platform::cloud;

QString cloudKitErrorText(const platform::Error& error)
{
    QList<qint64> codes;
    if (CKError::isCloudKitError(error)) {
        codes << error.code();
        for (const auto& item : CKError::causalPartialCKErrors(error))
            codes << item.code();
    }
    // The order of the tests decides: with both a busy zone and a rate limit among the items, the
    // rate limit is reported.
    if (codes.contains(ErrorCode::RequestRateLimited))
        return QStringLiteral("Rate limited by the sync location");
    if (codes.contains(ErrorCode::ZoneBusy))
        return QStringLiteral("Sync location busy");
    if (codes.contains(ErrorCode::ServiceUnavailable))
        return QStringLiteral("Sync location unavailable");
    return QStringLiteral("The sync location asked to retry later");
}
