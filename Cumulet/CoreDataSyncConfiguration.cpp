/*
 * Fills the configuration value from its constructor arguments and derives from the zone name the
 * strings that name the zone's stored state and its subscription. The strings are built anew on
 * each call, so two configurations with the same zone name and the same defaults suite share one
 * state entry.
 */
#include "Cumulet/CoreDataSyncConfiguration.h"

// The members are initialised in the order the header declares them, which is why
// makeBackgroundContext, the last parameter, comes sixth here. Inside each initialiser the
// parameter hides the member of the same name, so std::move takes from the argument.
CoreDataSyncConfiguration::CoreDataSyncConfiguration(
    std::optional<QString> containerIdentifier, QString zoneName, CloudSyncEnvironment environment,
    QStringList syncableManagedObjectTypes, QMap<QString, QString> recordToManagedObjectPrimaryKeyMapping,
    std::shared_ptr<platform::UserDefaults> userDefaults, LegacyStatePolicy legacyStatePolicy,
    ScopeChangeHandler scopeChangeHandler, AccountChangeHandler accountChangeHandler, DeleteLocalData deleteLocalData,
    bool countsRecordsBeforeInitialSync, QStringList cloudDeletionRecordTypeOrder,
    QMap<QString, QStringList> cloudDeletionRelationshipNullifications,
    QMap<QString, QList<RelationshipInverse>> cloudDeletionDenyInverseNullifications,
    QMap<QString, QList<InverseNullificationPredicate>> cloudDeletionDenyInverseNullificationPredicates,
    MakeBackgroundContext makeBackgroundContext)
    : containerIdentifier(std::move(containerIdentifier))
    , zoneName(std::move(zoneName))
    , environment(environment)
    , syncableManagedObjectTypes(std::move(syncableManagedObjectTypes))
    , recordToManagedObjectPrimaryKeyMapping(std::move(recordToManagedObjectPrimaryKeyMapping))
    , makeBackgroundContext(std::move(makeBackgroundContext))
    , userDefaults(std::move(userDefaults))
    , legacyStatePolicy(legacyStatePolicy)
    , scopeChangeHandler(std::move(scopeChangeHandler))
    , accountChangeHandler(std::move(accountChangeHandler))
    , deleteLocalData(std::move(deleteLocalData))
    , countsRecordsBeforeInitialSync(countsRecordsBeforeInitialSync)
    , cloudDeletionRecordTypeOrder(std::move(cloudDeletionRecordTypeOrder))
    , cloudDeletionRelationshipNullifications(std::move(cloudDeletionRelationshipNullifications))
    , cloudDeletionDenyInverseNullifications(std::move(cloudDeletionDenyInverseNullifications))
    , cloudDeletionDenyInverseNullificationPredicates(std::move(cloudDeletionDenyInverseNullificationPredicates))
{
}

QString CoreDataSyncConfiguration::stateKey() const { return QStringLiteral("Stratova.CoreDataSyncState.") + zoneName; }

QString CoreDataSyncConfiguration::subscriptionID() const { return QStringLiteral("PrivateSubscriptionID-") + zoneName; }

// Built on subscriptionID(), so changing the prefix there moves this key too: zone "Z" gives
// "PrivateSubscriptionID-Z-Created".
QString CoreDataSyncConfiguration::legacySubscriptionKey() const { return subscriptionID() + QStringLiteral("-Created"); }
