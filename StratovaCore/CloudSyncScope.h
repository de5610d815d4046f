#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

enum class CloudSyncEnvironment { development, production };

namespace CloudSyncEnvironments {
inline const QString entitlementKey = QStringLiteral("com.apple.developer.icloud-container-environment");
const QList<CloudSyncEnvironment>& allCases();
QString rawValue(CloudSyncEnvironment environment);
inline QString description(CloudSyncEnvironment environment) { return rawValue(environment); }
// Exactly "Development" or "Production".
std::optional<CloudSyncEnvironment> fromRawValue(const QString& raw);
// The environment the running program is signed for. Programs here carry no
// signing entitlement, so this is always nothing.
std::optional<CloudSyncEnvironment> entitlementValue();
// The text under `key` of a bundle's information, read as a raw value.
std::optional<CloudSyncEnvironment> fromInfoDictionary(const QString& key, const QVariantMap& infoDictionary);
} // namespace CloudSyncEnvironments

// The configured environment and the signed one disagree.
struct CloudSyncConfigurationError {
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudSyncConfigurationError");

    CloudSyncEnvironment configured;
    CloudSyncEnvironment entitlement;

    QString errorDescription() const;
    platform::Error toError() const;
    static std::optional<CloudSyncConfigurationError> from(const platform::Error& error);
    bool operator==(const CloudSyncConfigurationError&) const = default;
};

struct CloudSyncScopeChange;

// The cloud data set a stored sync state belongs to.
struct CloudSyncScope {
    QString containerIdentifier;
    CloudSyncEnvironment environment = CloudSyncEnvironment::development;
    QString zoneName;
    std::optional<QString> userRecordName;

    QString description() const;
    // How `stored` differs from this (the current) scope; nothing when it does
    // not. The user record name is not compared.
    std::optional<CloudSyncScopeChange> change(const CloudSyncScope& stored) const;

    platform::json::Ordered toJson() const;
    // Throws platform::Error on a missing key, a wrong type or an unknown environment.
    static CloudSyncScope fromJson(const platform::json::Ordered& json);

    bool operator==(const CloudSyncScope&) const = default;
};

size_t qHash(const CloudSyncScope& scope, size_t seed = 0);

struct CloudSyncScopeChange {
    enum class Case { container, environment, zone, unknown };
    Case kind = Case::unknown;
    QString from;  // raw values for the environment case
    QString to;

    static CloudSyncScopeChange container(const QString& from, const QString& to) { return {Case::container, from, to}; }
    static CloudSyncScopeChange environment(CloudSyncEnvironment from, CloudSyncEnvironment to)
    {
        return {Case::environment, CloudSyncEnvironments::rawValue(from), CloudSyncEnvironments::rawValue(to)};
    }
    static CloudSyncScopeChange zone(const QString& from, const QString& to) { return {Case::zone, from, to}; }
    static CloudSyncScopeChange unknown() { return {Case::unknown, {}, {}}; }

    QString description() const;
    bool operator==(const CloudSyncScopeChange&) const = default;
};
