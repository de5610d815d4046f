#include "ReceiveTestSupport.h"

#include "Cumulet/ZoneChanges.h"

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

RecordDeletion deletion(const QString& type, const QString& name) { return {RecordID(name, kZone), type}; }

QStringList names(const QList<RecordDeletion>& deletions)
{
    QStringList out;
    for (const auto& d : deletions)
        out << d.recordType + u' ' + d.recordID.recordName;
    return out;
}

} // namespace

TEST(ZoneChanges, DeletionsFollowTheConfiguredTypeOrderThenTheRecordName)
{
    QList<RecordDeletion> deletions{deletion("Parent", "b"), deletion("Child", "z"), deletion("Other", "a"),
                                  deletion("Parent", "a")};
    const QStringList order{"Child", "Parent"};
    std::stable_sort(deletions.begin(), deletions.end(), [&](const RecordDeletion& a, const RecordDeletion& b) {
        return ZoneChanges::cloudDeletionPrecedes(a, b, order);
    });
    EXPECT_EQ(names(deletions), (QStringList{"Child z", "Parent a", "Parent b", "Other a"}));
}

TEST_F(VelmoStoreFixture, AnEmptyPageMakesNoContextAndLogsNothing)
{
    saveZoneChanges({}, {});
    EXPECT_EQ(contextsMade.load(), 0);
    EXPECT_EQ(linesContaining(QStringLiteral("saveZoneChanges")), 0);
}

TEST_F(VelmoStoreFixture, DeletionsAreAppliedInTheConfiguredOrder)
{
    saveZoneChanges({}, {deletion("PasteItem", "I9"), deletion("Application", "A1"), deletion("PasteItemData", "D9")});
    QStringList order;
    for (const auto& line : logging::recentLines())
        if (line.message.startsWith(QStringLiteral("Record deleted: ")))
            order << line.message.mid(16);
    EXPECT_EQ(order, (QStringList{"PasteItemData D9", "PasteItem I9", "Application A1"}));
}

TEST_F(VelmoStoreFixture, DeletingAnItemAndItsContentLeavesNeither)
{
    const auto makeItem = [&](const QString& item, const QString& data) {
        seed([&](ManagedObjectContext& c) {
            auto content = c.insertNewObject("PasteItemData");
            content->setValue("recordID", data);
            auto pasteItem = c.insertNewObject("PasteItem");
            pasteItem->setValue("recordID", item);
            pasteItem->setToOne("itemData", content);
        });
    };
    makeItem("I1", "D1");
    makeItem("I2", "D2");
    // Item before content in the page; the content goes first.
    saveZoneChanges({}, {deletion("PasteItem", "I1"), deletion("PasteItemData", "D1")});
    EXPECT_FALSE(storedObject("PasteItem", "I1"));
    EXPECT_FALSE(storedObject("PasteItemData", "D1"));

    // An item deleted alone lets go of its content first, so the cascade does not reach it.
    saveZoneChanges({}, {deletion("PasteItem", "I2")});
    EXPECT_FALSE(storedObject("PasteItem", "I2"));
    const ObjectPtr content = storedObject("PasteItemData", "D2");
    ASSERT_TRUE(content);
    EXPECT_FALSE(read([&] { return content->toOne("pasteItem"); }));
}

TEST_F(VelmoStoreFixture, AKeptLocalChangeIsReportedInTheLiveLog)
{
    seed([&](ManagedObjectContext& c) {
        auto list = c.insertNewObject("PasteList");
        list->setValue("recordID", "L1");
        list->setValue("name", "mine");
        list->setValue("updateDate", kTen);
    });
    saveZoneChanges({record("PasteList", "L1", {{"name", "theirs"}, {"updateDate", kTen}}),
                     record("PasteList", "L2", {{"name", "new"}})});
    EXPECT_TRUE(liveLog(e()).contains(QStringLiteral("Kept 1 locally changed record newer than its copy in the sync location")));
    EXPECT_EQ(storedValue("PasteList", "L1", "name").toString(), QStringLiteral("mine"));
    EXPECT_TRUE(storedObject("PasteList", "L2"));
}

TEST_F(VelmoStoreFixture, UnknownTypesAndMisfittingFieldsDoNotStopThePage)
{
    saveZoneChanges({record("Unknown", "U1", {{"x", 1}}),
                     record("PasteList", "L1", {{"name", 5}, {"listType", "text"}}),
                     record("PasteList", "L2", {{"name", "fine"}})},
                    {deletion("Unknown", "U0")});
    EXPECT_EQ(stored("PasteList").size(), 2);
    const ObjectPtr odd = storedObject("PasteList", "L1");
    ASSERT_TRUE(odd);
    read([&] {
        EXPECT_FALSE(odd->value("name").isValid());
        EXPECT_EQ(odd->value("listType").toLongLong(), 0);
    });
    EXPECT_EQ(storedValue("PasteList", "L2", "name").toString(), QStringLiteral("fine"));
    EXPECT_FALSE(liveLog(e()).join(u'\n').contains(QStringLiteral("save failed")));
}

TEST_F(NotesFixture, AFailedSaveIsLoggedThrownAndKeepsTheQueuedRelations)
{
    // "Strict" needs a name the record does not bring; its parent is not here yet.
    try {
        saveZoneChanges({record("Strict", "S1", {{"parent", ref("F9")}}), record("Folder", "F1", {{"name", "x"}})});
        FAIL() << "the page must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.userInfoValue(Error::ValidationKeyKey).toString(), QStringLiteral("name"));
    }
    const QStringList log = liveLog(e());
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Core Data save failed: ")));
    EXPECT_TRUE(log.last().contains(QStringLiteral(" \u00b7 object=Strict \u00b7 key=name \u00b7 domain=NSCocoaErrorDomain code=1570")));
    EXPECT_EQ(e().syncLogEntries().last().level, SyncLogEntry::Level::error);
    EXPECT_TRUE(stored("Strict").isEmpty());
    EXPECT_TRUE(stored("Folder").isEmpty()) << "a page is saved whole or not at all";
    const auto queued = pending();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued.first().description(), QStringLiteral("Strict#S1"));
    EXPECT_EQ(queued.first().relations, (QMap<QString, QString>{{"parent", "F9"}}));
}

TEST_F(NotesFixture, OnlyPagesWithRecordsLetTheNextReplayRunEarly)
{
    seed([](ManagedObjectContext& c) {
        auto note = c.insertNewObject("Note");
        note->setValue("recordID", "N1");
        note->setValue("synced", true);
    });
    saveZoneChanges({record("Note", "N1", {{"folder", ref("F1")}})});
    ASSERT_EQ(pending().size(), 1);
    const auto replays = [] { return linesContaining(QStringLiteral("Replaying ")); };
    replay();
    ASSERT_EQ(replays(), 1);

    clock.advance(std::chrono::seconds(1));
    saveZoneChanges({}, {deletion("Tag", "T1")});
    replay();
    EXPECT_EQ(replays(), 1) << "a deletions-only page brings no new records";

    clock.advance(std::chrono::seconds(1));
    saveZoneChanges({record("Tag", "T2")});
    replay();
    EXPECT_EQ(replays(), 2);
}
