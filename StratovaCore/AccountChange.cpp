/*
 * Turns account changes into text, JSON and errors, and reads the last two back. A
 * PendingAccountChange becomes a JSON object with one key, and CloudSyncAccountError stores that
 * JSON as a string in the user info of a platform::Error, from which from() rebuilds it. The
 * switches have no default branch; the return after each is reached only by a value outside the
 * enum.
 */
#include "StratovaCore/AccountChange.h"

namespace pj = platform::json;

QString PendingAccountChange::description() const
{
    switch (kind) {
    case Case::switched: return QStringLiteral("sync account switched from ") + from + QStringLiteral(" to ") + to;
    case Case::signedOut:
        return QStringLiteral("signed out of sync account ") + previous.value_or(QStringLiteral("unknown"));
    case Case::encryptedDataReset: return QStringLiteral("the sync account's encrypted data was reset");
    }
    return {};
}

// The name of the case is the key and its fields are the inner object. A switch from a to b gives
// {"switched":{"from":"a","to":"b"}}, and a reset gives {"encryptedDataReset":{}}.
pj::Ordered PendingAccountChange::toJson() const
{
    pj::Ordered inner = pj::Ordered::object();
    pj::Ordered o = pj::Ordered::object();
    switch (kind) {
    case Case::switched:
        inner["from"] = pj::utf8(from);
        inner["to"] = pj::utf8(to);
        o["switched"] = inner;
        break;
    case Case::signedOut:
        // An unknown previous user is left out rather than written as null, so the result is
        // {"signedOut":{}}. fromJson() reads the field as optional to match.
        if (previous)
            inner["previous"] = pj::utf8(*previous);
        o["signedOut"] = inner;
        break;
    case Case::encryptedDataReset:
        o["encryptedDataReset"] = inner;
        break;
    }
    return o;
}

namespace {
// The result is a reference into o and must not outlive it. A value that is no object, such as
// null or a string, is refused.
const pj::Ordered& requiredObject(const pj::Ordered& o, const char* key)
{
    const pj::Ordered& v = o.at(key);
    if (!v.is_object())
        throw pj::typeMismatchError(QString::fromLatin1(key), QStringLiteral("Dictionary"));
    return v;
}
} // namespace

PendingAccountChange PendingAccountChange::fromJson(const pj::Ordered& o)
{
    if (!o.is_object())
        throw pj::typeMismatchError(QString(), QStringLiteral("Dictionary"));
    // Only the three known keys are counted. One of them beside a foreign key still counts 1 and
    // is accepted, while an empty object gives 0 and two cases give 2, and both of those throw.
    int recognised = 0;
    for (const char* key : {"switched", "signedOut", "encryptedDataReset"})
        recognised += o.contains(key) ? 1 : 0;
    if (recognised != 1) {
        platform::Error e = pj::typeMismatchError(QString(), QStringLiteral("PendingAccountChange"));
        e.setUserInfoValue(platform::Error::DebugDescriptionKey,
                           QStringLiteral("Invalid number of keys found, expected one."));
        throw e;
    }
    if (o.contains("switched")) {
        const pj::Ordered& v = requiredObject(o, "switched");
        return switched(pj::requireString(v, "from"), pj::requireString(v, "to"));
    }
    if (o.contains("signedOut")) {
        const pj::Ordered& v = requiredObject(o, "signedOut");
        return signedOut(pj::optionalString(v, "previous"));
    }
    // Called for its check alone: the value must be an object, but its contents are ignored. No
    // other case is left here, as exactly one known key was found.
    requiredObject(o, "encryptedDataReset");
    return encryptedDataReset();
}

QString description(LocalDataDeletionReason reason)
{
    switch (reason) {
    case LocalDataDeletionReason::signedOut: return QStringLiteral("signed out");
    case LocalDataDeletionReason::accountSwitched: return QStringLiteral("account switched");
    case LocalDataDeletionReason::encryptedDataReset: return QStringLiteral("encrypted data reset");
    case LocalDataDeletionReason::zoneDeleted: return QStringLiteral("zone deleted");
    case LocalDataDeletionReason::zonePurged: return QStringLiteral("zone purged");
    }
    return {};
}

QString CloudSyncAccountError::errorDescription() const
{
    switch (decisionRequired.kind) {
    case PendingAccountChange::Case::switched:
        return QStringLiteral("The sync account on this computer is different from the one used for syncing. "
                              "Choose whether to merge or delete the data on this computer.");
    case PendingAccountChange::Case::signedOut: return QStringLiteral("This computer is signed out of the sync location.");
    case PendingAccountChange::Case::encryptedDataReset:
        return QStringLiteral("The encrypted data in the sync location was reset. Choose whether to upload the data "
                              "on this computer again or delete it.");
    }
    return {};
}

// The whole pending change travels along as JSON text under "pendingAccountChange". from() looks
// it up by the same key, so the two must change together.
platform::Error CloudSyncAccountError::toError() const
{
    return platform::Error(
        ErrorDomain, 1,
        QVariantMap{{platform::Error::LocalizedDescriptionKey, errorDescription()},
                    {QStringLiteral("pendingAccountChange"), QString::fromUtf8(pj::write(decisionRequired.toJson()))}});
}

std::optional<CloudSyncAccountError> CloudSyncAccountError::from(const platform::Error& error)
{
    if (error.domain() != ErrorDomain)
        return std::nullopt;
    // A std::exception from parsing or from fromJson() becomes nullopt, so callers cannot tell a
    // damaged entry from an error of another domain.
    try {
        const auto json = pj::parse<pj::Ordered>(error.userInfoValue(QStringLiteral("pendingAccountChange")).toString().toUtf8());
        return CloudSyncAccountError{PendingAccountChange::fromJson(json)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString CloudSyncAccountChange::description() const
{
    switch (kind) {
    case Case::signedIn: return QStringLiteral("signed in as ") + userRecordName;
    case Case::signedOut:
        // An empty optional means that the earlier user is not known, and the text says so instead
        // of leaving a gap.
        return QStringLiteral("signed out of ") + previousUserRecordName.value_or(QStringLiteral("unknown account"));
    case Case::switched: return QStringLiteral("switched from ") + from + QStringLiteral(" to ") + to;
    }
    return {};
}
