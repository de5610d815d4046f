#pragma once

#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudSyncScope.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// What to do with sync state of the older per-key format when no state
// envelope is stored: take it over, or start over.
enum class LegacyStatePolicy { adopt, discard };

// Before a record deleted in the cloud is deleted here, the object reached
// through `relationship` gets its `inverseKey` set to nil.
struct RelationshipInverse {
    QString relationship;
    QString inverseKey;
    bool operator==(const RelationshipInverse&) const = default;
};

// Before a record deleted in the cloud is deleted here, the objects of
// `childEntityName` matching `predicateFormat` (the deleted object as its one
// argument) get their `inverseKey` set to nil.
struct InverseNullificationPredicate {
    QString childEntityName;
    QString inverseKey;
    QString predicateFormat;
    bool operator==(const InverseNullificationPredicate&) const = default;
};

// Everything the sync engine is told about the store it syncs. A plain value:
// the engine copies it when it is made and never changes its copy.
struct CoreDataSyncConfiguration {
    using ScopeChangeHandler = std::function<QCoro::Task<void>(CloudSyncScopeChange)>;
    using AccountChangeHandler = std::function<QCoro::Task<void>(PendingAccountChange)>;
    // May throw platform::Error.
    using DeleteLocalData = std::function<QCoro::Task<void>(LocalDataDeletionReason)>;
    // A new private-queue context on every call; safe to call from any thread.
    using MakeBackgroundContext = std::function<platform::ContextPtr()>;

    // Absent: the process's default container.
    std::optional<QString> containerIdentifier;
    QString zoneName;
    CloudSyncEnvironment environment = CloudSyncEnvironment::development;
    // Entity names (each entity adopts Syncable), in the order uploads and
    // marking walk them; local deletion walks them back to front.
    QStringList syncableManagedObjectTypes;
    // Record type -> the key whose value identifies the local object; types
    // without an entry are matched by record name ("recordID").
    QMap<QString, QString> recordToManagedObjectPrimaryKeyMapping;
    MakeBackgroundContext makeBackgroundContext;
    std::shared_ptr<platform::UserDefaults> userDefaults;
    LegacyStatePolicy legacyStatePolicy = LegacyStatePolicy::adopt;
    // Empty functions are absent handlers.
    ScopeChangeHandler scopeChangeHandler;
    AccountChangeHandler accountChangeHandler;
    DeleteLocalData deleteLocalData;
    bool countsRecordsBeforeInitialSync = false;
    QStringList cloudDeletionRecordTypeOrder;
    QMap<QString, QStringList> cloudDeletionRelationshipNullifications;
    QMap<QString, QList<RelationshipInverse>> cloudDeletionDenyInverseNullifications;
    QMap<QString, QList<InverseNullificationPredicate>> cloudDeletionDenyInverseNullificationPredicates;

    // Every argument is required; `makeBackgroundContext` comes last. No checks.
    CoreDataSyncConfiguration(std::optional<QString> containerIdentifier, QString zoneName,
                              CloudSyncEnvironment environment, QStringList syncableManagedObjectTypes,
                              QMap<QString, QString> recordToManagedObjectPrimaryKeyMapping,
                              std::shared_ptr<platform::UserDefaults> userDefaults,
                              LegacyStatePolicy legacyStatePolicy, ScopeChangeHandler scopeChangeHandler,
                              AccountChangeHandler accountChangeHandler, DeleteLocalData deleteLocalData,
                              bool countsRecordsBeforeInitialSync, QStringList cloudDeletionRecordTypeOrder,
                              QMap<QString, QStringList> cloudDeletionRelationshipNullifications,
                              QMap<QString, QList<RelationshipInverse>> cloudDeletionDenyInverseNullifications,
                              QMap<QString, QList<InverseNullificationPredicate>> cloudDeletionDenyInverseNullificationPredicates,
                              MakeBackgroundContext makeBackgroundContext);

    // The state envelope's key in `userDefaults`: "Stratova.CoreDataSyncState." + zone name.
    QString stateKey() const;
    // "PrivateSubscriptionID-" + zone name.
    QString subscriptionID() const;
    // The older format's subscription flag: subscriptionID() + "-Created".
    QString legacySubscriptionKey() const;

    // The history store's configuration and the one-time move of older sync
    // state into the app-group suite. Both are defined by the store library
    // (VelmoKit/Store/VelmoSyncConfiguration.cpp), which programs that use
    // them link.
    static CoreDataSyncConfiguration velmo();
    static void moveSyncStateToAppGroupIfNeeded();
};
