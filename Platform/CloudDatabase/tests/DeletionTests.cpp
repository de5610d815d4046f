// Deletion as every back end promises it.
#include "Platform/CloudDatabase/tests/Await.h"
#include "Platform/CloudDatabase/tests/CloudHarness.h"
#include "Platform/CloudDatabase/tests/CloudTestValues.h"
#include "Platform/CloudDatabase/CloudDatabase.h"
#include "TestSupport/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;
using clouddbtest::await;
using clouddbtest::rid;
using clouddbtest::Zone1;

namespace {

// Runs each test against the back end named by the parameter. The harness owns the location, and
// each client it makes stands for one device there, so a test can add a second device beside
// `container`.
class DeletionTest : public ::testing::TestWithParam<QString> {
public:
    void SetUp() override
    {
        harness = clouddbtest::makeHarness(GetParam());
        ASSERT_TRUE(harness) << "no harness " << qPrintable(GetParam());
        container = Container(QStringLiteral("iCloud.app.velmo.Velmo"), harness->makeClient());
        db = container.privateCloudDatabase();
        // Records can only be saved into a zone that exists, so it is made before each test body.
        await(db.modifyRecordZones({Zone{Zone1}}, {}));
    }
    void TearDown() override
    {
        // The handles are dropped before the harness that made their client, so nothing still uses
        // the location when it is taken away.
        container = Container();
        db = Database();
        harness.reset();
    }

    // Saves atomically and overwrites what is there. A failed assertion here ends only this
    // helper; the calling test goes on.
    void save(const QList<Record>& records)
    {
        const auto out = await(db.modifyRecords(records, {}, SavePolicy::AllKeys, true));
        for (const auto& [id, result] : out.saveResults)
            ASSERT_FALSE(result.error) << id.recordName.toStdString();
    }

    // One entry per deleted record, in the order of the results, with nullopt for success. Only
    // errors of single records land here, not a failure of the whole request.
    QList<std::optional<Error>> remove(const QList<RecordID>& ids)
    {
        QList<std::optional<Error>> errors;
        for (const auto& [id, error] : await(db.modifyRecords({}, ids)).deleteResults)
            errors << error;
        return errors;
    }

    // Deleted record name -> type, and live record names, since `token`.
    std::pair<QMap<QString, QString>, QSet<QString>> changesSince(std::optional<ChangeToken> token)
    {
        QMap<QString, QString> deleted;
        QSet<QString> live;
        // Changes can come in several pages, so each page's token asks for the next until
        // moreComing is false. Names are only ever added: a record changed on one page and deleted
        // on a later one would be in both results.
        for (;;) {
            const ZoneChangesPage page = await(db.recordZoneChanges(Zone1, token));
            for (const auto& d : page.deletions)
                deleted.insert(d.recordID.recordName, d.recordType);
            for (const auto& [id, result] : page.modificationResults)
                live << id.recordName;
            token = page.changeToken;
            if (!page.moreComing)
                return {deleted, live};
        }
    }

    // Inside the fixture this hides clouddbtest::item(), which also takes a title; tests that want
    // that one name it in full.
    static Record item(const QString& name)
    {
        Record r(QStringLiteral("PasteItem"), rid(name));
        r.setValue(QStringLiteral("title"), name);
        return r;
    }
    // Refers to `target`: with delete-self (content goes with its item) or plainly.
    static Record referring(const QString& type, const QString& name, const QString& target, Reference::Action action)
    {
        Record r(type, rid(name));
        r.setValue(QStringLiteral("pasteItem"), Reference{rid(target), action});
        return r;
    }

    // Declared first and so destroyed last, after the container and database that use its client.
    std::unique_ptr<clouddbtest::CloudHarness> harness;
    Container container;
    Database db;
};

// The empty subclasses exist because a suite is instantiated by its name: this way each can run on
// its own list of back ends.
class AssetDeletionTest : public DeletionTest {};
class LocationWipeTest : public DeletionTest {};

// The stored names (file names) of a record's assets.
QStringList assetNames(const Record& r)
{
    QStringList names;
    // The order matters to callers: index 0 is the "data" asset and index 1 the "image".
    for (const QString& key : {QStringLiteral("data"), QStringLiteral("image")})
        names.append(QFileInfo(r.value(key).toAsset().filePath).fileName());
    return names;
}

// The server and the caches keep an asset in different folders, so the tests compare file names
// and not paths.
QStringList fileNames(const QStringList& paths)
{
    QStringList names;
    for (const QString& path : paths)
        names.append(QFileInfo(path).fileName());
    return names;
}

} // namespace

TEST_P(DeletionTest, DeletingARecordTheCloudNoLongerHasSucceeds)
{
    save({item("a")});
    EXPECT_EQ(remove({rid("a")}), (QList<std::optional<Error>>{std::nullopt}));
    // Asks again for a record already gone and for one that never was. Both must succeed, so that
    // a client can safely repeat a deletion whose answer it lost.
    EXPECT_EQ(remove({rid("a"), rid("never")}), (QList<std::optional<Error>>{std::nullopt, std::nullopt}))
        << "sent twice, or for a record that never was";
}

TEST_P(DeletionTest, RecordsReferringWithDeleteSelfGoInTheSameChange)
{
    save({item("item"), item("other"),
          referring(QStringLiteral("PasteItemData"), "content", "item", Reference::Action::DeleteSelf),
          referring(QStringLiteral("PasteItemData"), "nested", "content", Reference::Action::DeleteSelf),
          referring(QStringLiteral("PasteItemData"), "otherContent", "other", Reference::Action::DeleteSelf),
          referring(QStringLiteral("Application"), "plain", "item", Reference::Action::None)});
    // Taken after the save, so the changes read from here hold the deletion and not the six new
    // records.
    const ChangeToken before = await(db.recordZoneChanges(Zone1, std::nullopt)).changeToken;
    // The item's own content tombstone is not sent.
    EXPECT_EQ(remove({rid("item")}), (QList<std::optional<Error>>{std::nullopt}));

    const auto [deleted, live] = changesSince(before);
    // "nested" refers to "content" and not to "item", so the deletion must follow delete-self
    // references over more than one step. Each deletion also carries the type of its record.
    EXPECT_EQ(deleted, (QMap<QString, QString>{{"item", "PasteItem"}, {"content", "PasteItemData"}, {"nested", "PasteItemData"}}));
    const auto [none, all] = changesSince(std::nullopt);
    EXPECT_EQ(all, (QSet<QString>{"other", "otherContent", "plain"})) << "plain references and other items stay";
}

TEST_P(AssetDeletionTest, AssetsOfReplacedAndDeletedRecordsLeaveTheServerAndTheCaches)
{
    const QString home = testsupport::homePath();
    const QString small = clouddbtest::writeFile(home + QStringLiteral("/small"), QByteArray(500, 's'));
    const QString large = clouddbtest::writeFile(home + QStringLiteral("/large"), QByteArray(300 * 1024, 'L'));
    const QString larger = clouddbtest::writeFile(home + QStringLiteral("/larger"), QByteArray(400 * 1024, 'M'));
    const auto withAssets = [&](const QString& name, const QString& image) {
        Record r = item(name);
        r.setValue(QStringLiteral("data"), Asset{small});
        r.setValue(QStringLiteral("image"), Asset{image});
        return r;
    };
    // Returns the record as the back end gave it back, since its assets name the stored files. On
    // failure the input is returned, so the test reports the error and carries on.
    const auto saved = [&](const Record& r) {
        const auto out = await(db.modifyRecords({r}, {}, SavePolicy::AllKeys, true));
        EXPECT_TRUE(out.saveResults[0].second.ok());
        return out.saveResults[0].second.value.value_or(r);
    };
    // "kept" and "image" hold the same bytes, yet the files of one must go while those of the
    // other stay. The checks at the end therefore need stored names that differ between the two
    // records.
    const QStringList kept = assetNames(saved(withAssets(QStringLiteral("kept"), large)));
    const QStringList first = assetNames(saved(withAssets(QStringLiteral("image"), large)));

    // Another device has them all in its cache.
    Container other(QStringLiteral("iCloud.app.velmo.Velmo"), harness->makeClient());
    const Database otherDB = other.privateCloudDatabase();
    // Kept between calls, so each otherReads() goes on where the last one stopped, as a running
    // device does.
    std::optional<ChangeToken> otherToken;
    const auto otherReads = [&] {
        for (;;) {
            const ZoneChangesPage page = await(otherDB.recordZoneChanges(Zone1, otherToken));
            otherToken = page.changeToken;
            if (!page.moreComing)
                return;
        }
    };
    // Without this read the second device would never have held the first files, and their absence
    // from its cache would prove nothing.
    otherReads();

    // Replaced (its image sent again), then deleted.
    const QStringList second = assetNames(saved(withAssets(QStringLiteral("image"), larger)));
    EXPECT_EQ(remove({rid("image")}), (QList<std::optional<Error>>{std::nullopt}));
    otherReads();
    otherReads();  // a poll's pruning has nothing left to do

    const QStringList server = fileNames(harness->serverAssetFiles().value());
    const QStringList cached = fileNames(harness->cachedAssetFiles());
    // Four names: data and image of the replaced version, then both of the deleted one.
    for (const QString& name : first + second) {
        EXPECT_FALSE(server.contains(name)) << "on the server: " << qPrintable(name);
        EXPECT_FALSE(cached.contains(name)) << "in a cache: " << qPrintable(name);
    }
    EXPECT_TRUE(server.contains(kept[1])) << "the record that stays keeps its image";
    // At most the two assets of "kept" may be left. Only its image is required to be there, so a
    // back end need not keep the 500-byte one as a file.
    EXPECT_TRUE(server.size() <= 2) << qPrintable(server.join(QLatin1Char(' ')));
}

// The container's folder removed at the location under two running devices:
// both find an empty database of the same user (no zone, no subscription),
// and once the zone and subscription are made again, writes and pushes work.
TEST_P(LocationWipeTest, AWipedLocationIsMadeAgainUnderRunningDevices)
{
    const QString source = clouddbtest::writeFile(testsupport::homePath() + QStringLiteral("/wiped-image"),
                                                  QByteArray(100 * 1024, 'w'));
    Container second(QStringLiteral("iCloud.app.velmo.Velmo"), harness->makeClient());
    await(db.modifySubscriptions({Subscription{clouddbtest::SubscriptionID, true}}, {}));
    Record before = clouddbtest::item(QStringLiteral("before"), QStringLiteral("t"));
    before.setValue(QStringLiteral("image"), Asset{source});
    save({before});
    // Makes the second device use the location before the wipe, so it too has to cope with the
    // change while running.
    EXPECT_EQ(await(second.privateCloudDatabase().allSubscriptions()).size(), 1);
    const RecordID user = await(container.userRecordID());

    harness->wipe();

    for (Container* device : {&container, &second}) {
        const Database d = device->privateCloudDatabase();
        const Error missing = clouddbtest::awaitError(d.recordZone(Zone1));
        // The error must say that the zone is missing, which tells a client to make it again, and
        // not that the location is broken.
        EXPECT_EQ(missing.code(), ErrorCode::ZoneNotFound) << qPrintable(missing.debugDescription());
        EXPECT_TRUE(await(d.allSubscriptions()).isEmpty());
        EXPECT_EQ(await(device->userRecordID()), user) << "the same person's location";
    }
    await(db.modifyRecordZones({Zone{Zone1}}, {}));
    await(db.modifySubscriptions({Subscription{clouddbtest::SubscriptionID, true}}, {}));
    // Listens on the second device while the first one writes, and starts before the save so that
    // a quick push is not missed.
    QSignalSpy pushes(second.pushReceiver(), &PushReceiver::remoteNotificationReceived);
    Record after = clouddbtest::item(QStringLiteral("after"), QStringLiteral("t"));
    after.setValue(QStringLiteral("image"), Asset{source});
    save({after});
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes.count() > 0; }, 20000));
    const ZoneChangesPage page = await(second.privateCloudDatabase().recordZoneChanges(Zone1, std::nullopt));
    // Read without a token, the zone holds just the new record: "before" must not come back from
    // anything a device still had.
    ASSERT_EQ(page.modificationResults.size(), 1);
    EXPECT_EQ(page.modificationResults[0].first.recordName, QStringLiteral("after"));
    QFile image(page.modificationResults[0].second.value->value(QStringLiteral("image")).toAsset().filePath);
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    // 100 * 1024 bytes again: the image was really uploaded anew, although the same content had
    // been sent before the wipe.
    EXPECT_EQ(image.readAll().size(), 100 * 1024);
}

namespace {
// GoogleTest allows only letters, digits and underscores in these names, so the harness names must
// keep to them.
std::string paramName(const ::testing::TestParamInfo<QString>& info) { return info.param.toStdString(); }
} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, DeletionTest, ::testing::ValuesIn(clouddbtest::harnessNames()), paramName);
// rclone keeps its own listing of the folder for minutes, so a wipe behind its back is not seen at once.
INSTANTIATE_TEST_SUITE_P(Backends, LocationWipeTest,
                         ::testing::Values(QStringLiteral("Folder"), QStringLiteral("WebDavApache")), paramName);
INSTANTIATE_TEST_SUITE_P(Backends, AssetDeletionTest, ::testing::ValuesIn(clouddbtest::fileHarnessNames()), paramName);
