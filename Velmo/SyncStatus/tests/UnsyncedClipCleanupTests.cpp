/*
 * Exercises the removal of unsynced clips and orphaned item data against a store file in a
 * temporary folder. Each test builds clips with clip(), commits them with save(), runs the cleanup
 * on a background context or on the store itself, and reads the result back through the view
 * context. The uploaded list links the two helpers: clip() fills it, and save() sets the synced
 * mark on what it holds.
 */
#include "Velmo/SyncStatus/UnsyncedClipCleanup.h"

#include "Platform/ObjectStore/ManagedObject.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::FetchRequest;
using platform::ObjectPtr;

namespace {

class UnsyncedClipCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
    }
    void TearDown() override { store.reset(); }

    // The synced argument only queues the clip and its data; the mark is set in save(). A clip
    // with record data but not synced stands for one that was uploaded once and changed since.
    ObjectPtr clip(const char* text, bool synced, bool hasRecordData)
    {
        auto& view = *store->viewContext();
        ObjectPtr item = view.insertNewObject(PasteItem::entityName);
        item->setValue("text", QString::fromUtf8(text));
        if (synced)
            uploaded << item;
        if (hasRecordData)
            item->setValue("recordData", QByteArray("system fields"));
        ObjectPtr data = view.insertNewObject(PasteItemData::entityName);
        if (synced)
            uploaded << data;
        data->setToOne("pasteItem", item);
        return item;
    }

    // Saving stamps every changed object unsynced; marking them synced
    // afterwards touches only bookkeeping keys, as an upload does.
    void save()
    {
        store->save();
        for (const auto& o : uploaded)
            o->setValue("synced", true);
        store->save();
    }

    QStringList texts()
    {
        QStringList out;
        for (const auto& o : store->viewContext()->fetch(PasteItem::fetchRequest()))
            out << o->value("text").toString();
        out.sort();
        return out;
    }
    qint64 count(const QString& entity) { return store->viewContext()->count(FetchRequest(entity)); }

    // Declared before the store so that it is destroyed after it: members go in reverse order.
    QTemporaryDir folder{QDir::home().filePath(QStringLiteral("cleanup-XXXXXX"))};
    std::unique_ptr<PersistenceController> store;
    QList<ObjectPtr> uploaded;
};

} // namespace

TEST_F(UnsyncedClipCleanupTest, OnlyClipsThatNeverReachedTheSyncLocationGo)
{
    clip("never uploaded", false, false);
    clip("uploaded then edited", false, true);
    clip("synced", true, true);
    // Item data of no clip: the unsynced one goes, the synced one stays.
    store->viewContext()->insertNewObject(PasteItemData::entityName);
    uploaded << store->viewContext()->insertNewObject(PasteItemData::entityName);
    save();
    // Three clips bring one data object each, and the two orphans make five.
    ASSERT_EQ(count(PasteItemData::entityName), 5);

    auto context = store->newBackgroundContext();
    // The result counts clips, not rows: it is 1, although the clip's data and the unsynced orphan
    // go too, taking the item data from 5 to 3.
    EXPECT_EQ(UnsyncedClipCleanup::deleteUnsyncedOrphanItemData(*context), 1);
    // The deletion happened in another context, so the view context refreshes its objects before
    // it is read.
    store->viewContext()->refreshAllObjects();
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("synced"), QStringLiteral("uploaded then edited")}));
    EXPECT_EQ(count(PasteItemData::entityName), 3) << "the two kept clips' data and the synced orphan";
}

TEST_F(UnsyncedClipCleanupTest, NothingToDeleteLeavesTheStoreAlone)
{
    clip("synced", true, true);
    save();
    auto context = store->newBackgroundContext();
    EXPECT_EQ(UnsyncedClipCleanup::deleteUnsyncedOrphanItemData(*context), 0);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(texts(), QStringList{QStringLiteral("synced")});
}

TEST_F(UnsyncedClipCleanupTest, BackgroundFormReturnsAtOnceAndDeletes)
{
    clip("never uploaded", false, false);
    clip("uploaded then edited", false, true);
    save();
    UnsyncedClipCleanup::deleteUnsyncedOrphanItemData(*store);
    // The call gives nothing to wait on, so the test polls for up to 30 seconds, refreshing the
    // view context before each count.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        store->viewContext()->refreshAllObjects();
        return count(PasteItem::entityName) == 1;
    }, 30000));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("uploaded then edited")});
}
