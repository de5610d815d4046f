#include "VelmoKit/Store/VelmoSyncConfiguration.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

VELMO_LOGGING_CATEGORY(lcSyncConfiguration, "app.velmo.Velmo.SyncConfiguration")

using platform::UserDefaults;

const QStringList& VelmoSyncConfiguration::syncStateKeys()
{
    static const QStringList keys{
        QStringLiteral("Stratova.CoreDataSyncState.Velmo"),
        QStringLiteral("kCreatedCustomZoneDefaultsKey"),
        QStringLiteral("kDatabaseChangeTokenDefaultsKey"),
        QStringLiteral("kZoneChangeTokenDefaultsKey"),
        QStringLiteral("kLastSyncDateDefaultsKey"),
        QStringLiteral("PrivateSubscriptionID-Velmo-Created"),
        QStringLiteral("kPendingRelationsDefaultsKey"),
    };
    return keys;
}

CoreDataSyncConfiguration CoreDataSyncConfiguration::velmo()
{
    auto environment = CloudSyncEnvironments::fromInfoDictionary(platform::bundle::CloudSyncEnvironmentKey,
                                                                  platform::bundle::infoDictionary());
    if (!environment) {
        // A misbuilt bundle: say so loudly and keep to development data.
        qCCritical(lcSyncConfiguration, "The bundle information has no valid \"CloudSyncEnvironment\"; using Development");
        environment = CloudSyncEnvironment::development;
    }
    return CoreDataSyncConfiguration(
        VelmoSyncConfiguration::containerIdentifier, VelmoSyncConfiguration::zoneName, *environment,
        {PasteStats::entityName, PasteItem::entityName, PasteItemData::entityName, PasteList::entityName,
         Application::entityName, ExcludeRule::entityName},
        {}, UserDefaults::suite(appGroupIdentifier()), LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false,
        {PasteItemData::entityName, PasteItem::entityName},
        {{PasteItem::entityName, {QStringLiteral("itemData")}}},
        {{PasteItem::entityName, {RelationshipInverse{QStringLiteral("itemData"), QStringLiteral("pasteItem")}}}},
        {{PasteItem::entityName,
          {InverseNullificationPredicate{PasteItemData::entityName, QStringLiteral("pasteItem"),
                                         QStringLiteral("pasteItem == %@")}}}},
        [] { return PersistenceController::shared().newBackgroundContext(); });
}

void CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded()
{
    UserDefaults& standard = UserDefaults::standard();
    const auto suite = UserDefaults::suite(appGroupIdentifier());
    if (!suite) {
        qCWarning(lcSyncConfiguration, "The app-group suite cannot be opened; sync state stays where it is");
        return;
    }
    const QStringList& keys = VelmoSyncConfiguration::syncStateKeys();
    const bool suiteHoldsState = std::any_of(keys.begin(), keys.end(),
                                             [&](const QString& key) { return suite->object(key).isValid(); });
    for (const QString& key : keys) {
        const QVariant value = standard.object(key);
        if (!value.isValid())
            continue;
        if (!suiteHoldsState)
            suite->set(key, value);
        standard.remove(key);
    }
}
