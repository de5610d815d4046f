// Settings mirrored through a cloud key-value store held in memory.

#include "Platform/Defaults/UbiquitousKeyValueStore.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/Shell/HistoryCleanupScheduler.h"
#include "Velmo/Shell/UbiquitousSettingsSync.h"

#include <gtest/gtest.h>

namespace {

// The retention setting, used as the key in both stores. The first test also reads it back through
// HistoryCleanupScheduler::retentionDays, which ties this string to the clean-up.
const QString kKey = QStringLiteral("removeHistoryItemsAfter");

// Counts the uploads.
class CountingStore final : public platform::InMemoryUbiquitousKeyValueStore {
public:
    void set(const QString& key, const QVariant& value) override
    {
        // Forwarding after the count keeps the store working, so a test can check both the number
        // of uploads and the value that arrived.
        ++sets;
        InMemoryUbiquitousKeyValueStore::set(key, value);
    }
    int sets = 0;
};

struct SettingsSyncFixture {
    // Sets up both sides before the sync exists, and leaves it unstarted so that each test decides
    // when the first merge happens.
    SettingsSyncFixture(const QVariant& cloud, const QVariant& local)
    {
        // A new suite name per fixture keeps table rows apart; otherwise a value merged in one row
        // would be the local value of the next.
        static int n = 0;
        defaults = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.settingssync.%1").arg(++n));
        // An invalid QVariant stands for "no value in the cloud", so nothing is seeded.
        if (cloud.isValid())
            store.applyExternalChange({{kKey, cloud}});
        defaults->set(kKey, local);
        // Zeroed after seeding, so the tests count only what the sync uploads.
        store.sets = 0;
        sync = std::make_unique<UbiquitousSettingsSync>(UbiquitousSettingsSync::defaultKeys(), defaults, store);
    }
    std::shared_ptr<platform::UserDefaults> defaults;
    CountingStore store;
    // Declared last and so destroyed first, while the defaults and the store it was given still
    // exist.
    std::unique_ptr<UbiquitousSettingsSync> sync;
};

} // namespace

TEST(SettingsSync, TheFirstMergeLetsTheCloudWin)
{
    struct Row {
        const char* what;
        QVariant cloud;
        QVariant local;
        QVariant localAfter;
        QVariant cloudAfter;
        int uploads;
    };
    // An upload is expected only where the cloud has nothing and this machine has something: 30
    // goes up and `sets` becomes 1. With 14 against 30 the local 30 is overwritten and never sent.
    const std::vector<Row> rows{
        {"cloud 7, nothing here", qint64(7), QVariant(), qint64(7), qint64(7), 0},
        {"cloud empty, 30 here", QVariant(), qint64(30), qint64(30), qint64(30), 1},
        {"cloud 14, 30 here", qint64(14), qint64(30), qint64(14), qint64(14), 0},
        {"neither", QVariant(), QVariant(), QVariant(), QVariant(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SettingsSyncFixture f(row.cloud, row.local);
        f.sync->start();
        EXPECT_EQ(f.defaults->object(kKey), row.localAfter);
        EXPECT_EQ(f.store.object(kKey), row.cloudAfter);
        EXPECT_EQ(f.store.sets, row.uploads);
    }
    // The clean-up then reads the cloud's choice.
    SettingsSyncFixture f(qint64(7), QVariant());
    f.sync->start();
    EXPECT_EQ(HistoryCleanupScheduler::retentionDays(*f.defaults), 7);
}

TEST(SettingsSync, ChangesTravelOnceAndNeverEcho)
{
    SettingsSyncFixture f(qint64(14), QVariant());
    f.sync->start();
    ASSERT_EQ(f.defaults->object(kKey), QVariant(qint64(14)));
    // Taken after start(), so the later check measures only what the local change adds.
    const int synchronizes = f.store.synchronizeCount();

    // A local choice goes up once, with one synchronize.
    f.defaults->setInteger(kKey, 365);
    EXPECT_EQ(f.store.object(kKey), QVariant(qint64(365)));
    EXPECT_EQ(f.store.sets, 1);
    EXPECT_EQ(f.store.synchronizeCount(), synchronizes + 1);

    // Another machine's choice comes down and is not sent back.
    f.store.applyExternalChange({{kKey, qint64(60)}});
    // The incoming 60 is written to the defaults, which the sync also observes. An echo of that
    // write would raise `sets` to 2.
    EXPECT_EQ(f.defaults->object(kKey), QVariant(qint64(60)));
    EXPECT_EQ(f.store.sets, 1);

    // Other keys, here or there, change nothing.
    f.store.applyExternalChange({{QStringLiteral("somethingElse"), true}});
    f.defaults->setBool(QStringLiteral("showStatusItem"), false);
    EXPECT_EQ(f.defaults->object(kKey), QVariant(qint64(60)));
    EXPECT_EQ(f.store.sets, 1);

    // A cloud removal is not applied here; a local reset stays here.
    f.store.applyExternalChange({{kKey, QVariant()}});
    // The two sides now differ on purpose: nothing in the cloud, 60 here.
    EXPECT_EQ(f.defaults->object(kKey), QVariant(qint64(60)));
    f.defaults->remove(kKey);
    EXPECT_EQ(f.store.object(kKey), QVariant()) << "removed by the other machine above";
    EXPECT_EQ(f.store.sets, 1);
    f.defaults->setInteger(kKey, 7);
    EXPECT_EQ(f.store.sets, 2) << "a value after a reset goes up again";
}

TEST(SettingsSync, ALocalResetKeepsTheCloudValue)
{
    SettingsSyncFixture f(qint64(14), QVariant());
    f.sync->start();
    f.defaults->remove(kKey);
    EXPECT_EQ(f.store.object(kKey), QVariant(qint64(14)));
    EXPECT_EQ(f.store.sets, 0);
    // The next launch brings it back.
    UbiquitousSettingsSync next(UbiquitousSettingsSync::defaultKeys(), f.defaults, f.store);
    // A second sync over the same two stores plays the next launch. It finds 14 against nothing,
    // the first row of the merge table in reverse roles of number only, so the cloud value is
    // copied down.
    next.start();
    EXPECT_EQ(f.defaults->object(kKey), QVariant(qint64(14)));
}

TEST(SettingsSync, ASecondStartDoesNothing)
{
    SettingsSyncFixture f(QVariant(), qint64(30));
    f.sync->start();
    const int synchronizes = f.store.synchronizeCount();
    f.sync->start();
    EXPECT_EQ(f.store.synchronizeCount(), synchronizes);
    f.defaults->setInteger(kKey, 60);
    // The first start uploads 30 and the change uploads 60, which makes two. A second observer
    // would send 60 twice and give three.
    EXPECT_EQ(f.store.sets, 2) << "one observer: one upload";
}

// Another sync location (an account change): merged as at start, so a
// location without the setting gets this machine's, and one with it wins.
TEST(SettingsSync, AnotherLocationIsMergedAsAtStart)
{
    SettingsSyncFixture f(qint64(14), QVariant());
    f.sync->start();
    // With the default reason, a missing value is ignored, as tested above. With AccountChange the
    // same change starts a merge, so the local 14 is uploaded.
    f.store.applyExternalChange({{kKey, QVariant()}}, platform::UbiquitousKeyValueStore::AccountChange);
    EXPECT_EQ(f.store.object(kKey), QVariant(qint64(14)));
    EXPECT_EQ(f.store.sets, 1);
    f.store.applyExternalChange({{kKey, qint64(90)}}, platform::UbiquitousKeyValueStore::AccountChange);
    EXPECT_EQ(f.defaults->object(kKey), QVariant(qint64(90)));
    // The new location already held 90, so it wins without another upload and the count stays at
    // 1.
    EXPECT_EQ(f.store.sets, 1);
}
