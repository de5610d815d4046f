/*
 * Turns sync environments, scopes and their differences into text, JSON and error values, and
 * reads them back. The raw names "Development" and "Production" tie it together: the JSON, the
 * error's user info and the change descriptions all use them, and every reader goes through
 * fromRawValue, which refuses other text. A scope read from storage is compared with the current
 * one by change(), whose result names the first part that differs.
 */
#include "StratovaCore/CloudSyncScope.h"

namespace pj = platform::json;

namespace CloudSyncEnvironments {

const QList<CloudSyncEnvironment>& allCases()
{
    static const QList<CloudSyncEnvironment> all{CloudSyncEnvironment::development, CloudSyncEnvironment::production};
    return all;
}

QString rawValue(CloudSyncEnvironment environment)
{
    return environment == CloudSyncEnvironment::production ? QStringLiteral("Production") : QStringLiteral("Development");
}

std::optional<CloudSyncEnvironment> fromRawValue(const QString& raw)
{
    // The comparison is exact and case-sensitive: "production" or an empty string gives nothing.
    if (raw == QLatin1String("Development"))
        return CloudSyncEnvironment::development;
    if (raw == QLatin1String("Production"))
        return CloudSyncEnvironment::production;
    return std::nullopt;
}

std::optional<CloudSyncEnvironment> entitlementValue() { return std::nullopt; }

std::optional<CloudSyncEnvironment> fromInfoDictionary(const QString& key, const QVariantMap& infoDictionary)
{
    const QVariant v = infoDictionary.value(key);
    // A missing key yields an invalid QVariant, which fails this test too. Values of other types
    // are refused rather than converted to text.
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return fromRawValue(v.toString());
}

} // namespace CloudSyncEnvironments

QString CloudSyncConfigurationError::errorDescription() const
{
    return QStringLiteral("Sync environment mismatch: configured ") + CloudSyncEnvironments::rawValue(configured)
        + QStringLiteral(", but the app is signed for ") + CloudSyncEnvironments::rawValue(entitlement);
}

platform::Error CloudSyncConfigurationError::toError() const
{
    // The two raw names are stored next to the readable message so that from() can rebuild the
    // error without parsing that message.
    return platform::Error(ErrorDomain, 1,
                           QVariantMap{{platform::Error::LocalizedDescriptionKey, errorDescription()},
                                       {QStringLiteral("configured"), CloudSyncEnvironments::rawValue(configured)},
                                       {QStringLiteral("entitlement"), CloudSyncEnvironments::rawValue(entitlement)}});
}

std::optional<CloudSyncConfigurationError> CloudSyncConfigurationError::from(const platform::Error& error)
{
    if (error.domain() != ErrorDomain)
        return std::nullopt;
    auto c = CloudSyncEnvironments::fromRawValue(error.userInfoValue(QStringLiteral("configured")).toString());
    auto e = CloudSyncEnvironments::fromRawValue(error.userInfoValue(QStringLiteral("entitlement")).toString());
    // The domain alone is not enough: both names must be readable, or the error is not taken for a
    // mismatch.
    if (!c || !e)
        return std::nullopt;
    return CloudSyncConfigurationError{*c, *e};
}

QString CloudSyncScope::description() const
{
    return containerIdentifier + QStringLiteral(" [") + CloudSyncEnvironments::rawValue(environment)
        + QStringLiteral("] zone=") + zoneName + QStringLiteral(" user=") + userRecordName.value_or(QStringLiteral("unknown"));
}

std::optional<CloudSyncScopeChange> CloudSyncScope::change(const CloudSyncScope& stored) const
{
    // The order sets the priority and only the first difference is reported. If both container and
    // zone differ, the result is a container change and the zone is not mentioned.
    if (stored.containerIdentifier != containerIdentifier)
        return CloudSyncScopeChange::container(stored.containerIdentifier, containerIdentifier);
    if (stored.environment != environment)
        return CloudSyncScopeChange::environment(stored.environment, environment);
    if (stored.zoneName != zoneName)
        return CloudSyncScopeChange::zone(stored.zoneName, zoneName);
    // Scopes that operator== calls unequal can still arrive here, namely when only their user
    // record names differ.
    return std::nullopt;
}

pj::Ordered CloudSyncScope::toJson() const
{
    pj::Ordered o = pj::Ordered::object();
    o["containerIdentifier"] = pj::utf8(containerIdentifier);
    o["environment"] = pj::utf8(CloudSyncEnvironments::rawValue(environment));
    o["zoneName"] = pj::utf8(zoneName);
    // An unknown user leaves the key out instead of writing an empty string, so reading back can
    // tell the two apart.
    if (userRecordName)
        o["userRecordName"] = pj::utf8(*userRecordName);
    return o;
}

CloudSyncScope CloudSyncScope::fromJson(const pj::Ordered& o)
{
    CloudSyncScope s;
    s.containerIdentifier = pj::requireString(o, "containerIdentifier");
    const QString env = pj::requireString(o, "environment");
    auto e = CloudSyncEnvironments::fromRawValue(env);
    // Throwing matters because the struct starts out as development; falling back to that would
    // tie a stored state to an environment it never named.
    if (!e)
        throw pj::corruptError(QStringLiteral("Cannot initialize CloudSyncEnvironment from invalid String value ") + env);
    s.environment = *e;
    s.zoneName = pj::requireString(o, "zoneName");
    s.userRecordName = pj::optionalString(o, "userRecordName");
    return s;
}

size_t qHash(const CloudSyncScope& s, size_t seed)
{
    // Covers the same fields as operator==, so equal scopes hash alike. The has_value flag is
    // mixed in because an absent name and an empty one are unequal but would otherwise feed in the
    // same text.
    return qHashMulti(seed, s.containerIdentifier, int(s.environment), s.zoneName, s.userRecordName.has_value(),
                      s.userRecordName.value_or(QString()));
}

QString CloudSyncScopeChange::description() const
{
    switch (kind) {
    case Case::container: return QStringLiteral("container changed from ") + from + QStringLiteral(" to ") + to;
    case Case::environment: return QStringLiteral("environment changed from ") + from + QStringLiteral(" to ") + to;
    case Case::zone: return QStringLiteral("zone changed from ") + from + QStringLiteral(" to ") + to;
    case Case::unknown: return QStringLiteral("sync state has no known scope");
    }
    return {};
}
