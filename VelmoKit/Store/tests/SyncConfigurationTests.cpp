/*
 * Checks the sync configuration that the store hands out and the move of its sync-state keys from
 * the standard defaults to the app-group suite. A global environment overrides the bundle info
 * before any test runs, so the expected suite name ends in ".debug" throughout. The first two
 * tests read the configuration and the contexts it makes. The others put keys in one or both
 * stores, run the move and look at what each store then holds, with a fixture that empties those
 * keys before and after each test.
 */
#include "VelmoKit/Store/VelmoSyncConfiguration.h"

#include "Cumulet/SyncableChangeStamper.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Defaults/UserDefaults.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <gtest/gtest.h>

using platform::UserDefaults;

namespace {

// The app-group identifier is formed once per process: this executable runs
// as a build with the ".debug" suffix from its first test on.
class DebugBundle : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Starts from the present dictionary, so entries other than the two set here stay as they
        // were.
        QVariantMap info = platform::bundle::infoDictionary();
        info.insert(platform::bundle::IdSuffixKey, QStringLiteral(".debug"));
        info.insert(platform::bundle::CloudSyncEnvironmentKey, QStringLiteral("Production"));
        platform::bundle::setInfoDictionaryOverride(info);
    }
};
// Registered during static initialization and owned by GoogleTest from then on, which calls
// SetUp() before the first test and deletes the object itself.
const auto* const g_debugBundle = ::testing::AddGlobalTestEnvironment(new DebugBundle);

const QStringList& keys() { return VelmoSyncConfiguration::syncStateKeys(); }

class SyncStateMove : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    void clear()
    {
        for (const QString& key : keys()) {
            UserDefaults::standard().remove(key);
            suite->remove(key);
        }
    }
    // Opened by literal name rather than through the configuration, so a wrong name there shows up
    // as a failed move. It is created with each fixture object, before SetUp() calls clear().
    std::shared_ptr<UserDefaults> suite = UserDefaults::suite(QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo.debug"));
};

} // namespace

TEST(VelmoSyncConfiguration, CarriesEveryArgument)
{
    const CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
    EXPECT_EQ(c.containerIdentifier, QStringLiteral("iCloud.app.velmo.Velmo")) << "no bundle suffix on the container";
    EXPECT_EQ(c.zoneName, QStringLiteral("Velmo"));
    EXPECT_EQ(c.environment, CloudSyncEnvironment::production);
    EXPECT_EQ(c.syncableManagedObjectTypes,
              (QStringList{"PasteStats", "PasteItem", "PasteItemData", "PasteList", "Application", "ExcludeRule"}));
    EXPECT_TRUE(c.recordToManagedObjectPrimaryKeyMapping.isEmpty());
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_TRUE(c.userDefaults);
    // The suite carries the ".debug" suffix, unlike the container identifier above.
    EXPECT_EQ(c.userDefaults->domainName(), QStringLiteral("Z9Y8X7W6V5.app.velmo.Velmo.debug"));
    EXPECT_EQ(c.legacyStatePolicy, LegacyStatePolicy::adopt);
    EXPECT_FALSE(c.scopeChangeHandler);
    EXPECT_FALSE(c.accountChangeHandler);
    EXPECT_FALSE(c.deleteLocalData);
    EXPECT_FALSE(c.countsRecordsBeforeInitialSync);
    EXPECT_EQ(c.cloudDeletionRecordTypeOrder, (QStringList{"PasteItemData", "PasteItem"}));
    EXPECT_EQ(c.cloudDeletionRelationshipNullifications,
              (QMap<QString, QStringList>{{"PasteItem", {"itemData"}}}));
    EXPECT_EQ(c.cloudDeletionDenyInverseNullifications,
              (QMap<QString, QList<RelationshipInverse>>{{"PasteItem", {{"itemData", "pasteItem"}}}}));
    EXPECT_EQ(c.cloudDeletionDenyInverseNullificationPredicates,
              (QMap<QString, QList<InverseNullificationPredicate>>{
                  {"PasteItem", {{"PasteItemData", "pasteItem", "pasteItem == %@"}}}}));
    EXPECT_EQ(c.stateKey(), QStringLiteral("Stratova.CoreDataSyncState.Velmo"));
    EXPECT_EQ(c.legacySubscriptionKey(), QStringLiteral("PrivateSubscriptionID-Velmo-Created"));

    // Each access opens the suite anew, with equal settings.
    const CoreDataSyncConfiguration again = CoreDataSyncConfiguration::velmo();
    EXPECT_NE(again.userDefaults, c.userDefaults);
    // The pointers differ, so a value written through one object and read through the other shows
    // that both use the same storage.
    c.userDefaults->setString(QStringLiteral("probe"), QStringLiteral("seen"));
    EXPECT_EQ(again.userDefaults->string(QStringLiteral("probe")), QStringLiteral("seen"));
    // Removed by hand: this test has no fixture to clear the suite after it.
    c.userDefaults->remove(QStringLiteral("probe"));
}

TEST(VelmoSyncConfiguration, BackgroundContextsAreFreshAndStampTheirSaves)
{
    PersistenceController::shared().setupContainerAndWait();
    const CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
    auto first = c.makeBackgroundContext();
    auto second = c.makeBackgroundContext();
    ASSERT_TRUE(first && second);
    // Two calls must give two separate contexts, not one shared object.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->concurrencyType(), platform::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    EXPECT_TRUE(first->automaticallyMergesChangesFromParent());
    EXPECT_EQ(first->mergePolicy(), platform::MergePolicy::MergeByPropertyObjectTrump);
    EXPECT_TRUE(automaticallySetsNeedsSyncOnSave(*first));
    EXPECT_FALSE(isCloudSyncContext(*first));
}

TEST_F(SyncStateMove, MovesOnceAndNeverMerges)
{
    auto& standard = UserDefaults::standard();
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);

    // Keys 2 and 5 in the standard defaults, nothing in the suite: both move.
    standard.setBool(keys()[1], true);
    // Indexes count from 0: key 2 is keys()[1] and key 5 is keys()[4].
    standard.setDate(keys()[4], date);
    CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded();
    EXPECT_EQ(suite->object(keys()[1]), QVariant(true));
    EXPECT_EQ(suite->date(keys()[4]), date);
    // An invalid QVariant means the key is absent, so the values were moved and not just copied.
    EXPECT_FALSE(standard.object(keys()[1]).isValid());
    EXPECT_FALSE(standard.object(keys()[4]).isValid());

    // A second run finds nothing to move and changes nothing.
    const QVariantMap before = suite->persistentDomain();
    CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded();
    // Compares the whole domain, so an entry added, changed or dropped by the second run would
    // fail here.
    EXPECT_EQ(suite->persistentDomain(), before);
}

TEST_F(SyncStateMove, LeftoversAreDroppedWhenTheSuiteHoldsState)
{
    auto& standard = UserDefaults::standard();
    standard.setData(keys()[0], QByteArray("old envelope"));
    // The suite holds a different key from the standard defaults. One such key is enough to count
    // as existing state, so key 1 must not be carried over beside it.
    suite->setData(keys()[6], QByteArray("[]"));
    CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded();
    EXPECT_FALSE(suite->object(keys()[0]).isValid());
    EXPECT_EQ(suite->data(keys()[6]), QByteArray("[]"));
    // The old value is removed from the standard defaults even though it was not moved.
    EXPECT_FALSE(standard.object(keys()[0]).isValid());
    // mid(1, 5) yields indexes 1 to 5, the keys between the two used above; none may appear in the
    // suite.
    for (const QString& key : keys().mid(1, 5))
        EXPECT_FALSE(suite->object(key).isValid()) << qPrintable(key);
}
