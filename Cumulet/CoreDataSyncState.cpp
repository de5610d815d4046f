/*
 * Converts the sync state to and from JSON and builds the same state from the older per-key
 * defaults. toJson and fromJson mirror each other and must agree on member names and date style.
 * Required flags make fromJson throw, while an unreadable account change is dropped and the rest
 * is kept. Tokens stay raw bytes in the state; archiveToken and restoreToken convert them at the
 * edges.
 */
#include "Cumulet/CoreDataSyncState.h"

namespace pj = platform::json;
using platform::cloud::ChangeToken;

namespace {
// Shared by toJson and fromJson; changing it would make dates in already stored states read as
// different moments.
constexpr auto kDates = pj::DateStyle::SecondsSinceReferenceDate;

// There is no conversion: a member holding 1 or null is present but not a Boolean, so it throws a
// type mismatch instead of reading as true or false.
bool requiredFlag(const pj::Ordered& json, const char* key)
{
    if (!json.contains(key))
        throw pj::missingValueError(QString::fromLatin1(key));
    const pj::Ordered& value = json.at(key);
    if (!value.is_boolean())
        throw pj::typeMismatchError(QString::fromLatin1(key), QStringLiteral("Bool"));
    return value.get<bool>();
}

std::optional<QByteArray> optionalData(const pj::Ordered& json, const char* key)
{
    if (!json.contains(key))
        return std::nullopt;
    return pj::toData(json.at(key));
}
} // namespace

pj::Ordered CoreDataSyncState::toJson() const
{
    pj::Ordered o = pj::Ordered::object();
    if (databaseChangeToken)
        o["databaseChangeToken"] = pj::base64(*databaseChangeToken);
    if (zoneChangeToken)
        o["zoneChangeToken"] = pj::base64(*zoneChangeToken);
    o["createdCustomZone"] = createdCustomZone;
    o["subscribedToPrivateChanges"] = subscribedToPrivateChanges;
    if (lastSyncDate)
        o["lastSyncDate"] = pj::date<pj::Ordered>(*lastSyncDate, kDates);
    if (pendingAccountChange)
        o["pendingAccountChange"] = pendingAccountChange->toJson();
    o["keepsDataWhileSignedOut"] = keepsDataWhileSignedOut;
    return o;
}

CoreDataSyncState CoreDataSyncState::fromJson(const pj::Ordered& json)
{
    if (!json.is_object())
        throw pj::typeMismatchError(QString(), QStringLiteral("Dictionary"));
    CoreDataSyncState s;
    s.createdCustomZone = requiredFlag(json, "createdCustomZone");
    s.subscribedToPrivateChanges = requiredFlag(json, "subscribedToPrivateChanges");
    s.keepsDataWhileSignedOut = requiredFlag(json, "keepsDataWhileSignedOut");
    s.databaseChangeToken = optionalData(json, "databaseChangeToken");
    s.zoneChangeToken = optionalData(json, "zoneChangeToken");
    if (json.contains("lastSyncDate"))
        s.lastSyncDate = pj::toDate(json.at("lastSyncDate"), kDates);
    // An explicit null counts as absent, the same as a missing member.
    if (json.contains("pendingAccountChange") && !json.at("pendingAccountChange").is_null()) {
        // Caught here so that a bad account change costs only itself; let through, it would
        // discard the tokens and flags read above.
        try {
            s.pendingAccountChange = PendingAccountChange::fromJson(json.at("pendingAccountChange"));
        } catch (const platform::Error&) {
            s.pendingAccountChange.reset();
        }
    }
    return s;
}

QByteArray CoreDataSyncState::archiveToken(const ChangeToken& token) { return token.toBytes(); }

std::optional<ChangeToken> CoreDataSyncState::restoreToken(const std::optional<QByteArray>& bytes)
{
    // Empty bytes are treated like no token and never reach the decoder.
    if (!bytes || bytes->isEmpty())
        return std::nullopt;
    return ChangeToken::fromBytes(*bytes);
}

QStringList CoreDataSyncState::legacyKeys(const QString& subscriptionKey)
{
    return {legacyCreatedCustomZoneKey, legacyDatabaseChangeTokenKey, legacyZoneChangeTokenKey, legacyLastSyncDateKey,
            subscriptionKey};
}

std::optional<CoreDataSyncState> CoreDataSyncState::legacyState(const platform::UserDefaults& defaults,
                                                                const QString& subscriptionKey)
{
    const QStringList keys = legacyKeys(subscriptionKey);
    // Tests whether a value exists, not what it is: a single key holding false is enough to return
    // a state, with both flags false and no tokens.
    if (std::none_of(keys.begin(), keys.end(), [&](const QString& key) { return defaults.object(key).isValid(); }))
        return std::nullopt;
    // The old keys cover five members; pendingAccountChange stays empty and
    // keepsDataWhileSignedOut stays false.
    CoreDataSyncState s;
    s.databaseChangeToken = defaults.data(legacyDatabaseChangeTokenKey);
    s.zoneChangeToken = defaults.data(legacyZoneChangeTokenKey);
    s.createdCustomZone = defaults.boolValue(legacyCreatedCustomZoneKey);
    s.subscribedToPrivateChanges = defaults.boolValue(subscriptionKey);
    s.lastSyncDate = defaults.date(legacyLastSyncDateKey);
    return s;
}
