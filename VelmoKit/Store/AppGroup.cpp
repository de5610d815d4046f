/*
 * Builds the identifier on the first call and keeps it in a static, so later calls skip the
 * lookup.
 */
#include "VelmoKit/Store/AppGroup.h"

#include "Platform/Core/BundleInfo.h"

QString appGroupIdentifier()
{
    static const QString identifier = [] {
        QString id = QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo");
        if (auto suffix = platform::bundle::string(platform::bundle::IdSuffixKey))
            id += *suffix;
        return id;
    }();
    return identifier;
}
