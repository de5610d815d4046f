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
    if (codes.contains(ErrorCode::RequestRateLimited))
        return QStringLiteral("Rate limited by iCloud");
    if (codes.contains(ErrorCode::ZoneBusy))
        return QStringLiteral("iCloud zone busy");
    if (codes.contains(ErrorCode::ServiceUnavailable))
        return QStringLiteral("iCloud service unavailable");
    return QStringLiteral("iCloud asked to retry later");
}
