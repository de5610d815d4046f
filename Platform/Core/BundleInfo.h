#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace platform::bundle {

// Keys of the bundle information.
inline const QString ShortVersionKey = QStringLiteral("CFBundleShortVersionString");
inline const QString VersionKey = QStringLiteral("CFBundleVersion");
inline const QString NameKey = QStringLiteral("CFBundleName");
inline const QString DisplayNameKey = QStringLiteral("CFBundleDisplayName");
inline const QString IdentifierKey = QStringLiteral("CFBundleIdentifier");
inline const QString IdSuffixKey = QStringLiteral("VLBundleIDSuffix");
inline const QString CloudSyncEnvironmentKey = QStringLiteral("CloudSyncEnvironment");
inline const QString UrlTypesKey = QStringLiteral("CFBundleURLTypes");      // [{CFBundleURLName, CFBundleURLSchemes: [...]}]
inline const QString UrlSchemesKey = QStringLiteral("CFBundleURLSchemes");

// The bundle information of the running program: the JSON object of the
// resource ":/bundle/Info.json" that each program compiles in (see
// BundleInfo.cmake, velmo_bundle_info()). Without that resource (tests), a
// small built-in dictionary stands in: name and display name "Velmo",
// identifier "app.velmo.Velmo", the project version, environment "Development".
QVariantMap infoDictionary();

// The value under `key`, or an invalid QVariant.
QVariant value(const QString& key);
// The value under `key` when it is a string; nothing otherwise.
std::optional<QString> string(const QString& key);

// Replaces the bundle information until reset with std::nullopt (tests).
void setInfoDictionaryOverride(const std::optional<QVariantMap>& info);

// CFBundleIdentifier, else "app.velmo.Velmo" followed by VLBundleIDSuffix.
QString identifier();
// Every scheme listed under CFBundleURLTypes, in order.
QStringList urlSchemes();

} // namespace platform::bundle
