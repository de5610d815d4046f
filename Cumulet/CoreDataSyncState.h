#pragma once

#include "StratovaCore/AccountChange.h"

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Json.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

#include <optional>

// The sync engine's state kept across launches, stored with its scope in the
// versioned envelope (CloudSyncStateStore) under
// "Stratova.CoreDataSyncState." + zone name.
//
// JSON members, in this order: "databaseChangeToken", "zoneChangeToken"
// (Base64, only when present), "createdCustomZone",
// "subscribedToPrivateChanges" (always), "lastSyncDate" (seconds since
// 2001, only when present), "pendingAccountChange" (only when present),
// "keepsDataWhileSignedOut" (always). The three flags are required when
// decoding; a token, date or account change that cannot be read counts as
// absent.
struct CoreDataSyncState {
    std::optional<QByteArray> databaseChangeToken;
    std::optional<QByteArray> zoneChangeToken;
    bool createdCustomZone = false;
    bool subscribedToPrivateChanges = false;
    std::optional<QDateTime> lastSyncDate;
    std::optional<PendingAccountChange> pendingAccountChange;
    bool keepsDataWhileSignedOut = false;

    bool operator==(const CoreDataSyncState&) const = default;

    platform::json::Ordered toJson() const;
    // Throws platform::Error when a flag is missing or not a Boolean.
    static CoreDataSyncState fromJson(const platform::json::Ordered& json);

    // Change tokens are kept as their bytes; bytes that are no token give none.
    static QByteArray archiveToken(const platform::cloud::ChangeToken& token);
    static std::optional<platform::cloud::ChangeToken> restoreToken(const std::optional<QByteArray>& bytes);

    // The older per-key format, only read and removed now.
    static inline const QString legacyCreatedCustomZoneKey = QStringLiteral("kCreatedCustomZoneDefaultsKey");
    static inline const QString legacyDatabaseChangeTokenKey = QStringLiteral("kDatabaseChangeTokenDefaultsKey");
    static inline const QString legacyZoneChangeTokenKey = QStringLiteral("kZoneChangeTokenDefaultsKey");
    static inline const QString legacyLastSyncDateKey = QStringLiteral("kLastSyncDateDefaultsKey");

    // The five legacy keys, the subscription key ("PrivateSubscriptionID-" +
    // zone + "-Created") last.
    static QStringList legacyKeys(const QString& subscriptionKey);
    // None when none of the five keys holds anything. Values of the wrong kind
    // read as absent (tokens, date) or by the defaults' Boolean reading (flags).
    static std::optional<CoreDataSyncState> legacyState(const platform::UserDefaults& defaults,
                                                        const QString& subscriptionKey);
};
