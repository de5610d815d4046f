/*
 * Reads the running program's short version string, with a placeholder as fallback.
 */
#include "VelmoKit/Media/BundleVersion.h"

#include "Platform/Core/BundleInfo.h"

QString getShortVesion()
{
    return platform::bundle::string(platform::bundle::ShortVersionKey).value_or(QStringLiteral("-.-"));
}
