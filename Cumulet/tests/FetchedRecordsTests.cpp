/*
 * Checks how a page of cloud records is written into a local object store by FetchedRecords. Tests
 * seed local objects where needed, hand records to the fixture's apply(), which applies and saves
 * them in a new background context, then read the stored objects back. Effects the store cannot
 * show, such as the order of saving or the reason a record was skipped, are read from the recent
 * log lines, so the wording of those messages is part of what is tested. The last test leaves
 * apply() aside and checks the text built from a failed save.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/FetchedRecords.h"
#include "Cumulet/RecordMapping.h"

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

// The default options of apply(); a test that needs fewer types copies this and removes names from
// syncableTypes.
const FetchedRecords::Options kVelmoTypes{
    {"PasteStats", "PasteItem", "PasteItemData", "PasteList", "Application", "ExcludeRule"}, {}};

// Rebuilds the order of saving from the log. The 21 characters cut off are the length of "Save
// changed record: ", so "Save changed record: PasteList (L1)" yields "PasteList (L1)"; prefix and
// number must change together.
QStringList appliedOrder()
{
    QStringList order;
    for (const auto& line : logging::recentLines())
        if (line.message.startsWith(QStringLiteral("Save changed record: ")))
            order << line.message.mid(21);
    return order;
}

} // namespace

class FetchedRecordsTest : public VelmoStoreFixture {
protected:
    // Applies and saves inside one performAndWait, so the changes are in the store before the
    // result is returned and checks can read them through other contexts.
    FetchedRecords::Applied apply(const QList<Record>& records, const QMap<QString, QString>& mapping = {},
                                  const FetchedRecords::Options& options = kVelmoTypes)
    {
        applyContext = store.newBackgroundContext();
        return applyContext->performAndWait([&] {
            auto applied = FetchedRecords::applyChangedRecords(records, *applyContext, mapping, options);
            applyContext->save();
            return applied;
        });
    }
    // Holds the context of the latest apply(); each call replaces it.
    ContextPtr applyContext;
};

// I1 comes first in the input but refers to L1, so it is saved last. L2 stays ahead of L1, which
// shows that the fetched order is kept and names are not sorted.
TEST_F(FetchedRecordsTest, RecordsWithoutReferencesComeFirstInTheirFetchedOrder)
{
    const auto applied = apply({record("PasteItem", "I1", {{"title", "a"}, {"list", ref("L1")}}),
                                record("PasteList", "L2", {{"name", "B"}}), record("PasteList", "L1", {{"name", "A"}})});
    EXPECT_EQ(appliedOrder(), (QStringList{"PasteList (L2)", "PasteList (L1)", "PasteItem (I1)"}));
    EXPECT_TRUE(applied.unresolved.isEmpty());
    const ObjectPtr item = storedObject("PasteItem", "I1");
    ASSERT_TRUE(item);
    EXPECT_EQ(read([&] { return item->toOne("list")->value("name").toString(); }), QStringLiteral("A"));
}

// A local object is kept only if it is unsent, has an updateDate, and that date is not earlier
// than the cloud's; a tie goes to the local side. With the cloud at kTen, a local kTen or kTen+5 s
// stays, while a cloud date of kTen+1 s beats a local kTen.
TEST_F(FetchedRecordsTest, LastWriterDecidesWhetherALocalChangeStays)
{
    struct Row {
        const char* name;
        bool synced;
        std::optional<QDateTime> local;
        QDateTime cloud;
        bool kept;
    };
    const Row rows[] = {
        {"unsent and newer", false, kTen.addSecs(5), kTen, true},
        {"unsent and equal", false, kTen, kTen, true},
        {"cloud one second newer", false, kTen, kTen.addSecs(1), false},
        {"synced, whatever the dates", true, kTen.addSecs(5), kTen, false},
        {"unsent without a date", false, std::nullopt, kTen, false},
    };
    // All rows share one store, so each gets its own record, L1 to L5.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logging::clearRecentLines();
        const QString name = QStringLiteral("L%1").arg(++n);
        seed([&](ManagedObjectContext& c) {
            auto list = c.insertNewObject("PasteList");
            list->setValue("recordID", name);
            list->setValue("name", "local");
            list->setValue("synced", row.synced);
            list->setValue("updateDate", row.local ? QVariant(*row.local) : QVariant());
        });
        Record cloudCopy = record("PasteList", name, {{"name", "cloud"}, {"updateDate", row.cloud}});
        // The tag differs per row, so finding it on the stored object later proves that the system
        // fields came from this very record.
        cloudCopy.setSystemFields(QStringLiteral("tag-") + name, kTen, row.cloud);

        const auto applied = apply({cloudCopy});
        EXPECT_EQ(applied.kept, row.kept ? 1 : 0);
        EXPECT_EQ(linesContaining(QStringLiteral("Preserve locally modified record: PasteList (") + name + u')'),
                  row.kept ? 1 : 0);
        const ObjectPtr list = storedObject("PasteList", name);
        ASSERT_TRUE(list);
        read([&] {
            EXPECT_EQ(list->value("name").toString(), row.kept ? QStringLiteral("local") : QStringLiteral("cloud"));
            // A kept object must stay unsynced, since its change has not been sent; an overwritten
            // one now equals the cloud's copy and counts as synced.
            EXPECT_EQ(list->value("synced").toBool(), !row.kept);
            const auto systemFields = RecordMapping::getRecord(*list);
            // A failed ASSERT here leaves only the lambda, so the remaining rows still run.
            ASSERT_TRUE(systemFields);
            EXPECT_EQ(systemFields->recordChangeTag(), QStringLiteral("tag-") + name)
                << "kept or not, the object's next upload starts from the cloud's version";
        });
    }
}

TEST_F(FetchedRecordsTest, ARecordWithoutLocalObjectInsertsOneMarkedSynced)
{
    const auto applied = apply({record("PasteList", "L1", {{"name", "new"}})});
    EXPECT_EQ(applied.kept, 0);
    const ObjectPtr list = storedObject("PasteList", "L1");
    ASSERT_TRUE(list);
    EXPECT_TRUE(read([&] { return list->value("synced").toBool(); }));
}

TEST_F(FetchedRecordsTest, AMissingTargetLeavesTheReferenceUnsetAndTheRecordUnresolved)
{
    const auto applied = apply({record("PasteItem", "I1", {{"title", "t"}, {"list", ref("L404")}})});
    // An ASSERT, because first() below must not be called on an empty list.
    ASSERT_EQ(applied.unresolved.size(), 1);
    // A target of a later page is no error: one plain line says the record waits.
    EXPECT_EQ(linesContaining(QStringLiteral("No relation object found")), 0);
    EXPECT_EQ(linesContaining(QStringLiteral("Record PasteItem (I1) waits for a target not fetched yet")), 1);
    EXPECT_EQ(applied.unresolved.first().recordID().recordName, QStringLiteral("I1"));
    const ObjectPtr item = storedObject("PasteItem", "I1");
    ASSERT_TRUE(item);
    read([&] {
        EXPECT_FALSE(item->toOne("list"));
        EXPECT_EQ(item->value("title").toString(), QStringLiteral("t"));
        EXPECT_TRUE(item->value("synced").toBool());
    });
}

// Both records hold a reference, so putting records without references first cannot help. I1's
// link to D1 can be set only once D1 has an object too, and unresolved must be judged after that.
TEST_F(FetchedRecordsTest, RecordsPointingAtEachOtherInOnePageAreBothResolved)
{
    // An item and its content refer to each other: whichever goes first finds its target only later.
    const auto applied = apply({record("PasteItem", "I1", {{"itemData", ref("D1")}}),
                                record("PasteItemData", "D1", {{"pasteItem", ref("I1")}, {"data", QByteArray("x")}})});
    EXPECT_TRUE(applied.unresolved.isEmpty());
    const ObjectPtr item = storedObject("PasteItem", "I1");
    ASSERT_TRUE(item);
    EXPECT_EQ(read([&] { return item->toOne("itemData")->value("recordID").toString(); }), QStringLiteral("D1"));
    // Nothing was missing: nothing is reported missing.
    EXPECT_EQ(linesContaining(QStringLiteral("No relation object found")), 0);
    // The waiting message must not appear either, so a target absent only for the moment may not
    // be logged early.
    EXPECT_EQ(linesContaining(QStringLiteral("waits for a target")), 0);
}

TEST_F(FetchedRecordsTest, OnlyConfiguredTypesOfTheModelAreApplied)
{
    FetchedRecords::Options withoutStats = kVelmoTypes;
    withoutStats.syncableTypes.remove(QStringLiteral("PasteStats"));
    const auto applied = apply({record("Unknown", "U1", {{"x", 1}}), record("PasteStats", "S1", {{"totalCopyCount", 3}}),
                                record("PasteList", "L1", {{"name", "kept going"}})},
                               {}, withoutStats);
    EXPECT_TRUE(applied.unresolved.isEmpty());
    EXPECT_TRUE(stored("PasteStats").isEmpty());
    EXPECT_EQ(stored("PasteList").size(), 1);
    // One line for U1, whose type is not listed, and one for S1, whose type was removed above.
    // Neither stops L1 after them or counts as unresolved.
    EXPECT_EQ(linesContaining(QStringLiteral("not a synced type of this store")), 2);
}

// The record carries a "serial" value, so it passes the check for a missing primary value and
// reaches the lookup, which fails. Taking that failure for "not found" would insert a second L1
// beside the seeded one.
TEST_F(FetchedRecordsTest, AFailedLookupSkipsTheRecordInsteadOfAddingASecondObject)
{
    seed([](ManagedObjectContext& c) {
        c.insertNewObject("PasteList")->setValue("recordID", "L1");
    });
    // A primary key the entity lacks: the lookup fails.
    const auto applied = apply({record("PasteList", "L1", {{"serial", "L1"}, {"name", "cloud"}})},
                               {{"PasteList", "serial"}});
    EXPECT_EQ(applied.kept, 0);
    EXPECT_EQ(stored("PasteList").size(), 1);
    EXPECT_EQ(linesContaining(QStringLiteral("findByRecordType PasteList error")), 1);
}

// Here the mapped key "name2" is absent from the record itself, so there is no value to look up
// and nothing is inserted.
TEST_F(FetchedRecordsTest, ARecordWithoutPrimaryValueIsIgnored)
{
    apply({record("PasteList", "L1", {{"name", "x"}})}, {{"PasteList", "name2"}});
    EXPECT_TRUE(stored("PasteList").isEmpty());
    EXPECT_EQ(linesContaining(QStringLiteral("saveZoneChanges error, no primary value, ignore")), 1);
}

TEST_F(FetchedRecordsTest, SaveFailureDescriptionNamesObjectKeyDomainAndCode)
{
    ContextPtr c = store.newBackgroundContext();
    const Error validation = c->performAndWait([&] {
        auto list = c->insertNewObject("PasteList");
        // Bytes in a text attribute make save() throw a real validation error. Should the save
        // succeed, the empty Error returned below fails the ASSERT on the key.
        list->setValue("name", QByteArray("not text"));
        try {
            c->save();
        } catch (const Error& e) {
            return e;
        }
        return Error();
    });
    ASSERT_EQ(validation.userInfoValue(Error::ValidationKeyKey).toString(), QStringLiteral("name"));

    Error named(QStringLiteral("Store"), 7, QStringLiteral("Broken."));
    named.setUserInfoValue(Error::ValidationObjectKey, QStringLiteral("Widget"));
    struct Row {
        Error error;
        QString expected;
    };
    // Object and key appear only when the error carries them: the first row has both, the second
    // an object alone, the third neither. Domain and code are always expected, negative codes
    // included.
    const Row rows[] = {
        {validation, QStringLiteral("Core Data save failed: ") + validation.localizedDescription() +
                         QStringLiteral(" \u00b7 object=PasteList \u00b7 key=name \u00b7 domain=NSCocoaErrorDomain code=1550")},
        {named, QStringLiteral("Core Data save failed: Broken. \u00b7 object=Widget \u00b7 domain=Store code=7")},
        {Error(QStringLiteral("Store"), -3, QStringLiteral("Gone.")),
         QStringLiteral("Core Data save failed: Gone. \u00b7 domain=Store code=-3")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FetchedRecords::saveFailureDescription(row.error), row.expected);
}
