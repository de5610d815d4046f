/*
 * Forms the application's identifiers and display facts from bundle information. One suffix runs
 * through the bundle, helper, group and URL-scheme identifiers, so builds with different suffixes
 * share none of them. identity() and the address functions build their value on the first call and
 * return a reference to it from then on, while appName and appVersion work on the dictionaries
 * passed in and keep nothing.
 */
#include "Velmo/AppCore/AppInfo.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Paths.h"

AppIdentity AppIdentity::withSuffix(const QString& suffix)
{
    AppIdentity id;
    id.bundleIDSuffix = suffix;
    id.bundleIdentifier = QStringLiteral("app.velmo.Velmo") + suffix;
    id.urlScheme = QStringLiteral("velmo") + suffix;
    // Built from bundleIdentifier, so it has to follow that assignment: the suffix ".dev" gives
    // app.velmo.Velmo.dev, then app.velmo.Velmo.dev.helper.
    id.helperBundleIdentifier = id.bundleIdentifier + QStringLiteral(".helper");
    id.appGroupIdentifier = QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo") + suffix;
    return id;
}

AppIdentity AppIdentity::fromInfo(const QVariantMap& info)
{
    const QVariant suffix = info.value(platform::bundle::IdSuffixKey);
    // The type test keeps toString from converting: a number 5 under the key gives no suffix, not
    // "5".
    return withSuffix(suffix.typeId() == QMetaType::QString ? suffix.toString() : QString());
}

namespace AppInfo {

const AppIdentity& identity()
{
    static const AppIdentity id = AppIdentity::fromInfo(platform::bundle::infoDictionary());
    return id;
}

const QString& storePageURL()
{
    static const QString url = QStringLiteral("https://velmo.app/download");
    return url;
}

const QString& homepageURL()
{
    static const QString url = QStringLiteral("https://velmo.app");
    return url;
}

const QString& privacyPolicyURL()
{
    static const QString url = QStringLiteral("https://velmo.app/privacy-policy.html");
    return url;
}

const QString& supportEmailAddress()
{
    // QStringLiteral takes only a string literal, so the build setting must expand to a quoted
    // string.
    static const QString address = QStringLiteral(VELMO_SUPPORT_EMAIL);
    return address;
}

QString appGroupContainerURL(const QString& appGroupIdentifier)
{
    return platform::paths::appGroupContainer(appGroupIdentifier);
}

namespace {
// Leaves *out untouched on failure, which lets appName chain its tries on one variable. An empty
// string counts as found.
bool stringAt(const QVariantMap& map, const QString& key, QString* out)
{
    const QVariant v = map.value(key);
    if (v.typeId() != QMetaType::QString)
        return false;
    *out = v.toString();
    return true;
}
} // namespace

QString appName(const QVariantMap& localizedInfo, const QVariantMap& info)
{
    QString name;
    if (stringAt(localizedInfo, platform::bundle::DisplayNameKey, &name)
        || stringAt(localizedInfo, platform::bundle::NameKey, &name)
        || stringAt(info, platform::bundle::DisplayNameKey, &name) || stringAt(info, platform::bundle::NameKey, &name))
        return name;
    return QStringLiteral("Unkown App");
}

std::pair<QString, QString> appVersion(const QVariantMap& info)
{
    QString version, build;
    // Both or neither: with version 2.1 and no build, the version already read is dropped and both
    // parts are "?".
    if (stringAt(info, platform::bundle::ShortVersionKey, &version) && stringAt(info, platform::bundle::VersionKey, &build))
        return {version, build};
    return {QStringLiteral("?"), QStringLiteral("?")};
}

std::pair<QString, QString> appVersion() { return appVersion(platform::bundle::infoDictionary()); }

} // namespace AppInfo
