#pragma once

#include <QString>
#include <QVariantMap>

#include <utility>

// Velmo's identity values, formed from the bundle information's
// "VLBundleIDSuffix". The process-wide values are formed once on first use.
struct AppIdentity {
    QString bundleIDSuffix;
    QString bundleIdentifier;        // "app.velmo.Velmo" + suffix
    QString urlScheme;               // "velmo" + suffix
    QString helperBundleIdentifier;  // bundle identifier + ".helper"
    QString appGroupIdentifier;      // "Z9Y8X7W6V5.app.velmo.Velmo" + suffix

    // The identity for a bundle information dictionary: the suffix is the
    // string under "VLBundleIDSuffix", empty when missing or not a string.
    static AppIdentity fromInfo(const QVariantMap& info);
    static AppIdentity withSuffix(const QString& suffix);
};

namespace AppInfo {

// The CloudKit container identifier; it carries no suffix.
inline const QString cloudContainerIdentifier = QStringLiteral("iCloud.app.velmo.Velmo");

const AppIdentity& identity();
inline const QString& bundleIDSuffix() { return identity().bundleIDSuffix; }
inline const QString& bundleIdentifier() { return identity().bundleIdentifier; }
inline const QString& urlScheme() { return identity().urlScheme; }
inline const QString& helperBundleIdentifier() { return identity().helperBundleIdentifier; }
inline const QString& appGroupIdentifier() { return identity().appGroupIdentifier; }

const QString& storePageURL();
const QString& homepageURL();
const QString& privacyPolicyURL();
// Where feedback mail goes: the build setting VELMO_SUPPORT_EMAIL.
const QString& supportEmailAddress();

// The shared container of an app group ($XDG_DATA_HOME/<identifier>/); the
// home folder when it cannot be made.
QString appGroupContainerURL(const QString& appGroupIdentifier);

// An application's display name: the first string among the localized
// "CFBundleDisplayName", the localized "CFBundleName", then the same two keys
// of the plain information dictionary; "Unkown App" when none is a string.
QString appName(const QVariantMap& localizedInfo, const QVariantMap& info);

// (version, build) from "CFBundleShortVersionString" and "CFBundleVersion" of
// `info`; both "?" when either is missing or not a string.
std::pair<QString, QString> appVersion(const QVariantMap& info);
// The same for Velmo's own bundle information.
std::pair<QString, QString> appVersion();

} // namespace AppInfo
