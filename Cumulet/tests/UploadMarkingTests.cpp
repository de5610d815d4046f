/*
 * Tests what happens to local objects around an upload: marking them synced from the server's
 * answer, rebuilding records the server lacks, and preparing objects for a resync or a deletion.
 * Marking compares each object with a snapshot of its updateDate taken at collection, so tests
 * follow the order insert, snapshot, optional edit, mark. The results are read back from the store
 * and from the log. The server is played by hand-made records that carry an ID and a change tag
 * but no field values.
 */
#include "RecordTestValues.h"
#include "UploadTestSupport.h"

#include "Cumulet/RecordMapping.h"

#include "StratovaCore/CloudKitHelpers.h"

#include <gtest/gtest.h>

using namespace platform;
using platform::cloud::Record;
using platform::cloud::RecordID;
using synctest::await;
using synctest::kDate;
using synctest::kZone;

namespace {

class MarkingTest : public synctest::UploadFixture {
protected:
    // What the server answers for a saved record: the same ID with a change tag.
    static Record serverCopy(const QString& name, const QString& changeTag)
    {
        Record r(QStringLiteral("PasteItem"), RecordID(name, kZone));
        r.setSystemFields(changeTag, kDate, kDate);
        return r;
    }

    // Snapshots of the items as the upload takes them now.
    UploadSnapshots snapshotsOf(const QStringList& names)
    {
        // A new context for each call, so the snapshot shows what is saved in the store at that
        // moment.
        auto context = items.newBackgroundContext();
        return context->performAndWait([&] {
            UploadSnapshots map;
            for (const QString& name : names) {
                FetchRequest request(QStringLiteral("PasteItem"));
                request.predicate = Predicate::parse(QStringLiteral("recordID == %@"), {name});
                // Each name must belong to an existing item, since first() may not be called on an
                // empty list.
                const auto object = context->fetch(request).first();
                const QVariant date = object->value(QStringLiteral("updateDate"));
                // An unset date is kept as nullopt and not as an invalid QDateTime, so that
                // absence can be compared as a value of its own.
                map.insert(name, UploadedObjectSnapshot{object->objectID(),
                                                        date.isValid() ? std::optional(date.toDateTime()) : std::nullopt});
            }
            return map;
        });
    }

    void mark(const QList<Record>& saved, const UploadSnapshots& snapshots)
    {
        // Each call gets its own engine context, so nothing carries over from an earlier marking
        // except through the store.
        auto context = engine->makeEngineContext();
        await(engine->markRecordsSynced(saved, snapshots, context));
    }

    // Gives nullopt both when no record data is stored and when the data cannot be decoded.
    std::optional<QString> storedChangeTag(const QString& name)
    {
        const QVariant data = itemValue(name, QStringLiteral("recordData"));
        if (!data.isValid())
            return std::nullopt;
        auto record = CKRecord::decoded(data.toByteArray());
        return record ? std::optional(record->recordChangeTag()) : std::nullopt;
    }
};

} // namespace

TEST_F(MarkingTest, UnchangedObjectsAreMarkedSyncedWithTheServersFieldsInOneSave)
{
    const QStringList names = insertItems(3);
    // One item starts with a dirty key, so the loop below can show that marking clears it and does
    // not merely find it unset.
    editItem(names[1], [](ManagedObject& o) { o.setValue("dirtyKeys", "title"); }, false);
    const UploadSnapshots snapshots = snapshotsOf(names);

    int saves = 0;
    // Registered after the inserts, the edit and the snapshots, so their saves are not counted.
    // One save for three objects means they are marked together.
    auto observation = NotificationCenter::defaultCenter().addObserver(
        ObjectStoreNotification::DidSave, nullptr, [&](const Notification&) { ++saves; });
    // A saved record the batch did not build is ignored without a word.
    mark({serverCopy(names[0], "t0"), serverCopy(names[1], "t1"), serverCopy(names[2], "t2"), serverCopy("stranger", "t9")},
         snapshots);
    observation.reset();

    EXPECT_EQ(saves, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(itemValue(names[i], "synced").toBool()) << i;
        EXPECT_FALSE(itemValue(names[i], "dirtyKeys").isValid()) << i;
        EXPECT_EQ(storedChangeTag(names[i]), QStringLiteral("t%1").arg(i)) << i;
    }
    // All 4 records passed in are counted, although "stranger" has no snapshot and changes no
    // object.
    EXPECT_EQ(logLinesContaining("Marked 4 records synced"), 1) << "counts the records handed in";
    EXPECT_EQ(logLinesContaining("stranger"), 0);
}

TEST_F(MarkingTest, AnObjectEditedSinceCollectionKeepsPendingButTakesTheServersFields)
{
    // Two items, so that an edit to the first can be seen not to hold back the second.
    const QStringList names = insertItems(2);
    const UploadSnapshots snapshots = snapshotsOf(names);
    // Saved by the app while the batch was in flight.
    editItem(names[0], [](ManagedObject& o) {
        o.setValue("title", "edited");
        // One millisecond is enough: the store now holds a date different from the snapshot's,
        // which tells marking that the object was edited meanwhile.
        o.setValue("updateDate", o.value("updateDate").toDateTime().addMSecs(1));
    });

    mark({serverCopy(names[0], "new0"), serverCopy(names[1], "new1")}, snapshots);

    EXPECT_FALSE(itemValue(names[0], "synced").toBool());
    EXPECT_EQ(itemValue(names[0], "title").toString(), QStringLiteral("edited"));
    // The object stays pending, but its record on the server has changed, so the new tag is stored
    // for the next upload to build on.
    EXPECT_EQ(storedChangeTag(names[0]), QStringLiteral("new0"));
    EXPECT_EQ(logLinesContaining("was edited while uploading, keeping it pending"), 1);
    EXPECT_TRUE(itemValue(names[1], "synced").toBool());
}

TEST_F(MarkingTest, UpdateDateAbsentAtCollectionAndMarkingCountsAsUnchanged)
{
    const QStringList names = insertItems(1);
    editItem(names[0], [](ManagedObject& o) { o.setValue("updateDate", QVariant()); }, false);
    const UploadSnapshots snapshots = snapshotsOf(names);
    // Makes sure the snapshot really has no date; otherwise the test would pass through the
    // ordinary case of two equal dates.
    ASSERT_FALSE(snapshots.value(names[0]).updateDateAtCollect);
    mark({serverCopy(names[0], "t")}, snapshots);
    EXPECT_TRUE(itemValue(names[0], "synced").toBool());
}

TEST_F(MarkingTest, AnObjectGoneBeforeMarkingIsLoggedAndTheOthersAreMarked)
{
    const QStringList names = insertItems(2);
    const UploadSnapshots snapshots = snapshotsOf(names);
    // Deleted between snapshot and marking, so the snapshot's object ID no longer leads to an
    // object. That must cost one log line and not stop the rest of the batch.
    editItem(names[0], [](ManagedObject& o) { o.managedObjectContext()->deleteObject(o.shared_from_this()); });
    mark({serverCopy(names[0], "a"), serverCopy(names[1], "b")}, snapshots);
    EXPECT_EQ(logLinesContaining("Object for synced record " + names[0] + " no longer exists"), 1);
    EXPECT_TRUE(itemValue(names[1], "synced").toBool());
}

TEST_F(MarkingTest, RecreatedRecordsAreWholeAndNewWithTheSameIdentity)
{
    const QStringList names = insertItems(2);
    editItem(names[0], [](ManagedObject& o) { o.setValue("dirtyKeys", "title"); }, false);
    // Only the first item gets a snapshot. The second is still in the store, but without a
    // snapshot it is treated as gone: no record is built for it and its name is logged.
    UploadSnapshots snapshots = snapshotsOf({names[0]});
    const RecordID kept(names[0], kZone), gone(names[1], kZone);

    auto context = engine->makeEngineContext();
    const QList<Record> fresh = await(engine->recreateRecords({gone, kept}, snapshots, context));

    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0].recordID(), kept);
    EXPECT_EQ(fresh[0].recordType(), QStringLiteral("PasteItem"));
    // An empty change tag marks the record as one the server has not seen, although it keeps the
    // old ID.
    EXPECT_TRUE(fresh[0].recordChangeTag().isEmpty()) << "no system fields";
    EXPECT_EQ(fresh[0].value("title"), cloud::FieldValue(QStringLiteral("0")));
    // The item had only "title" marked dirty. A recreated record has nothing on the server to add
    // to, so it must carry copyCount and the other keys too.
    EXPECT_TRUE(fresh[0].changedKeys().contains(QStringLiteral("copyCount"))) << "every key, not only the dirty ones";
    EXPECT_FALSE(itemValue(names[0], "dirtyKeys").isValid());
    EXPECT_EQ(logLinesContaining("Object for missing record " + names[1] + " no longer exists"), 1);
}

TEST_F(MarkingTest, ResyncPreparationLeavesEverythingToTheCallersSave)
{
    const QStringList names = insertItems(3);
    // Marking comes first, so that there are synced flags and record data for the preparation to
    // reset.
    mark({serverCopy(names[0], "a"), serverCopy(names[1], "b"), serverCopy(names[2], "c")}, snapshotsOf(names));
    ASSERT_EQ(countOf("PasteItem", "synced == YES"), 3);

    auto context = items.newBackgroundContext();
    context->performAndWait([&] { CoreDataSyncEngine::prepareToResyncObjects(QStringLiteral("PasteItem"), *context); });
    // The count is still 3 because the changes exist only in the context that made them; the
    // caller decides when they are saved.
    EXPECT_EQ(countOf("PasteItem", "synced == YES"), 3) << "nothing is saved by the preparation";
    context->performAndWait([&] { context->save(); });

    // With record ID, record data and dirty keys all cleared, nothing ties the objects to their
    // former records and each is pending as a whole.
    EXPECT_EQ(countOf("PasteItem", "synced == NO AND recordID == nil AND recordData == nil AND dirtyKeys == nil"), 3);
    EXPECT_EQ(logLinesContaining("PasteItem to resync count: 3"), 1);
}

TEST_F(MarkingTest, DeletePreparationListsOnlyUploadedObjects)
{
    const QStringList names = insertItems(3);
    auto context = items.newBackgroundContext();
    // Runs before any marking, when the items have no record data yet.
    const auto none = context->performAndWait(
        [&] { return CoreDataSyncEngine::prepareToDeleteObjects(QStringLiteral("PasteItem"), *context); });
    EXPECT_TRUE(none.isEmpty()) << "never uploaded: no record stands for them";

    mark({serverCopy(names[0], "a"), serverCopy(names[2], "c")}, snapshotsOf(names));
    // Leaves the second item with record data that is present but unreadable, so no record ID can
    // be taken from it and it must be left out.
    editItem(names[1], [](ManagedObject& o) { o.setValue("recordData", QByteArray("damaged")); }, false);
    const auto ids = context->performAndWait([&] {
        auto found = CoreDataSyncEngine::prepareToDeleteObjects(QStringLiteral("PasteItem"), *context);
        // Unlike the resync preparation, this one only reads and must leave the context without
        // changes.
        EXPECT_FALSE(context->hasChanges());
        return found;
    });
    // Compared as sets, since the order of the returned IDs is not part of what is tested.
    const QSet<RecordID> got(ids.cbegin(), ids.cend());
    EXPECT_EQ(got, (QSet<RecordID>{RecordID(names[0], kZone), RecordID(names[2], kZone)}));
    EXPECT_EQ(logLinesContaining("PasteItem to delete count: 2"), 1);
    EXPECT_EQ(countOf("PasteItem", "synced == YES"), 2) << "nothing changes";
}
