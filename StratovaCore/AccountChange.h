/*
 * Plain values that describe account changes and the decisions about them. Each change is a kind
 * plus the fields of all its cases; the static makers fill those of their own case and leave the
 * rest empty. The defaulted comparisons look at every field, so values built by hand should keep
 * unused fields empty too. CloudSyncAccountError wraps a pending change so that it can travel as a
 * platform::Error.
 */
#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"

#include <QString>

#include <optional>

// An iCloud account change waiting for the user's decision.
struct PendingAccountChange {
    enum class Case { switched, signedOut, encryptedDataReset };
    // A default-constructed value is therefore a reset and not "no change"; code that needs the
    // latter uses an empty optional.
    Case kind = Case::encryptedDataReset;
    QString from;                   // switched
    QString to;                     // switched
    std::optional<QString> previous; // signedOut

    static PendingAccountChange switched(const QString& from, const QString& to)
    {
        // The fields are filled by position: kind, from, to, previous. Reordering the two strings
        // would still compile and would swap the accounts.
        return {Case::switched, from, to, std::nullopt};
    }
    static PendingAccountChange signedOut(const std::optional<QString>& previous)
    {
        return {Case::signedOut, {}, {}, previous};
    }
    static PendingAccountChange encryptedDataReset() { return {Case::encryptedDataReset, {}, {}, std::nullopt}; }

    QString description() const;

    platform::json::Ordered toJson() const;
    // Throws platform::Error; exactly one recognised key is required.
    static PendingAccountChange fromJson(const platform::json::Ordered& json);

    bool operator==(const PendingAccountChange&) const = default;
};

// `delete_`: the word "delete" is reserved in C++.
enum class LocalDataDecision { keep, delete_ };

// The first three follow from the user's answer to a pending change, see
// AccountPolicy::resolution(), which never gives the two zone reasons.
enum class LocalDataDeletionReason { signedOut, accountSwitched, encryptedDataReset, zoneDeleted, zonePurged };
QString description(LocalDataDeletionReason reason);

// Syncing is held until the user decides what to do with the local data.
struct CloudSyncAccountError {
    // from() recognises its errors by this domain, so toError() and from() must share it.
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudSyncAccountError");

    PendingAccountChange decisionRequired;

    QString errorDescription() const;
    platform::Error toError() const;
    static std::optional<CloudSyncAccountError> from(const platform::Error& error);
    bool operator==(const CloudSyncAccountError&) const = default;
};

// Unlike PendingAccountChange this can also be a sign-in, and it has a text but no JSON or error
// form.
struct CloudSyncAccountChange {
    enum class Case { signedIn, signedOut, switched };
    Case kind = Case::signedIn;
    QString userRecordName;                       // signedIn
    std::optional<QString> previousUserRecordName; // signedOut
    QString from;                                 // switched
    QString to;                                   // switched

    static CloudSyncAccountChange signedIn(const QString& user) { return {Case::signedIn, user, std::nullopt, {}, {}}; }
    static CloudSyncAccountChange signedOut(const std::optional<QString>& previous)
    {
        return {Case::signedOut, {}, previous, {}, {}};
    }
    static CloudSyncAccountChange switched(const QString& from, const QString& to)
    {
        return {Case::switched, {}, std::nullopt, from, to};
    }
    QString description() const;
    bool operator==(const CloudSyncAccountChange&) const = default;
};
