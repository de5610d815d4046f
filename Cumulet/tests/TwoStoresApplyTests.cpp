/*
 * Carries objects from one store to another through an in-memory cloud, with the change feed cut
 * into pages so that an item arrives before the list it belongs to. Store A's objects become
 * records, which are saved in two batches, fetched page by page and applied to the fixture's
 * store. A relationship whose target has not arrived is queued, and a replay after each page
 * connects it once the target exists.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/RecordMapping.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

// Store A's objects as records, the way an upload builds them.
Record recordOf(const ObjectPtr& object)
{
    Record r(object->entity().name(), RecordID(RecordMapping::recordName(*object), kZone));
    RecordMapping::updateRecord(*object, r);
    // This writes to the object as well as reading the record, so call it inside the object's
    // context block and before that context is saved.
    RecordMapping::storeSystemFields(*object, r);
    return r;
}

} // namespace

class TwoStoresTest : public VelmoStoreFixture {
protected:
    void TearDown() override
    {
        // Staged asset files lie outside the stores, so they are removed here to keep them from
        // reaching the next test.
        QDir(AssetStaging::stagingFolder()).removeRecursively();
        VelmoStoreFixture::TearDown();
    }
    PersistentContainer storeA{QStringLiteral("StoreA"), mappingtest::model(), QStringLiteral("/dev/null")};
};

TEST_F(TwoStoresTest, AnItemArrivingBeforeItsListJoinsTheListOnceItArrives)
{
    storeA.loadPersistentStores();
    const QByteArray content(1024, 'c');
    ContextPtr a = storeA.newBackgroundContext();
    QList<Record> itemPage, listPage;
    a->performAndWait([&] {
        auto list = a->insertNewObject("PasteList");
        list->setValue("recordID", "LIST-1");
        list->setValue("name", "Work");
        list->setValue("listType", 0);
        auto app = a->insertNewObject("Application");
        app->setValue("recordID", "APP-1");
        app->setValue("bundleID", "org.example.editor");
        auto data = a->insertNewObject("PasteItemData");
        data->setValue("recordID", "DATA-1");
        data->setValue("data", content);
        auto item = a->insertNewObject("PasteItem");
        item->setValue("recordID", "ITEM-1");
        item->setValue("title", "Greeting");
        item->setValue("timestamp", QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC));
        item->setToOne("list", list);
        item->setToOne("app", app);
        item->setToOne("itemData", data);
        // The item goes with its data and application but without its list, whose record is held
        // back for the second batch.
        itemPage = {recordOf(item), recordOf(data), recordOf(app)};
        listPage = {recordOf(list)};
        a->save();
    });

    // Through one in-memory cloud: the item's records are saved (and so fetched) before the list's.
    const Database cloudDB = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    // The zone has to exist before records can be saved into it.
    await(cloudDB.modifyRecordZones({Zone{kZone}}, {}));
    for (const auto& batch : {itemPage, listPage}) {
        const ModifyRecordsOutcome saved = await(cloudDB.modifyRecords(batch, {}));
        for (const auto& result : saved.saveResults)
            ASSERT_FALSE(result.second.error) << result.second.error->debugDescription().toStdString();
    }

    std::optional<ChangeToken> token;
    QList<qsizetype> pageSizes;
    // Each round asks for at most 3 changes after the token of the round before; the first has no
    // token and starts at the beginning. With 4 records saved, the pages hold 3 and 1.
    for (bool more = true; more;) {
        const ZoneChangesPage page = await(cloudDB.recordZoneChanges(kZone, token, std::nullopt, 3));
        QList<Record> records;
        for (const auto& result : page.modificationResults)
            records << *result.second.value;
        pageSizes << records.size();
        saveZoneChanges(records, page.deletions);
        // Checked before replay() and only for the first page, while the list is still absent. The
        // queue entry keeps the list's record name, which is what the later reconnection has to go
        // by.
        if (pageSizes.size() == 1) {
            const auto queued = pending();
            ASSERT_EQ(queued.size(), 1) << "the item waits for its list";
            EXPECT_EQ(queued.first().description(), QStringLiteral("PasteItem#ITEM-1"));
            EXPECT_EQ(queued.first().relations.value("list"), QStringLiteral("LIST-1"));
        }
        // After page one this finds no list and must leave the entry queued; after page two it
        // connects item and list, so exactly one reconnection is logged.
        replay();
        token = page.changeToken;
        more = page.moreComing;
    }
    EXPECT_EQ(pageSizes, (QList<qsizetype>{3, 1}));
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Reconnected 1 deferred relationship")));

    const ObjectPtr item = storedObject("PasteItem", "ITEM-1");
    ASSERT_TRUE(item);
    // A failing ASSERT in here leaves only the lambda, so the counts after the block are still
    // checked.
    read([&] {
        EXPECT_EQ(item->value("title").toString(), QStringLiteral("Greeting"));
        EXPECT_TRUE(item->value("synced").toBool());
        ASSERT_TRUE(item->toOne("list"));
        EXPECT_EQ(item->toOne("list")->value("name").toString(), QStringLiteral("Work"));
        ASSERT_TRUE(item->toOne("app"));
        EXPECT_EQ(item->toOne("app")->value("bundleID").toString(), QStringLiteral("org.example.editor"));
        ASSERT_TRUE(item->toOne("itemData"));
        EXPECT_EQ(item->toOne("itemData")->value("data").toByteArray(), content);
        // Setting the item's list must also show on the inverse side, with the item listed once.
        EXPECT_EQ(item->toOne("list")->toMany("items").size(), 1);
    });
    // Saving the item first and connecting it later must not produce a second copy of either
    // object.
    EXPECT_EQ(stored("PasteItem").size(), 1);
    EXPECT_EQ(stored("PasteList").size(), 1);
}
