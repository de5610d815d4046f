/*
 * Checks how pending changes are recorded on an object: the comma-separated dirtyKeys text, the
 * synced flag and the updateDate stamp. The fixture opens a store on the test model, and each test
 * inserts objects into its view context and inspects their values there without saving. The
 * central distinction is between no dirtyKeys, which on an unsynced object stands for the whole
 * record, and a list that narrows the upload to some keys.
 */
#include "Cumulet/Syncable.h"

#include "SyncTestModel.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace platform;

namespace {

class SyncableTest : public ::testing::Test {
protected:
    PersistentContainer container{QStringLiteral("SyncTest"), synctest::model(), QStringLiteral("/dev/null")};
    ContextPtr context;
    void SetUp() override
    {
        // The stores are loaded before the context is asked for, and SetUp runs anew for each
        // test, so objects do not carry over.
        container.loadPersistentStores();
        context = container.viewContext();
    }
    ObjectPtr note(bool synced, const QVariant& dirtyKeys)
    {
        auto o = context->insertNewObject(QStringLiteral("Note"));
        o->setValue(QStringLiteral("synced"), synced);
        o->setValue(QStringLiteral("dirtyKeys"), dirtyKeys);
        return o;
    }
};

using Set = QSet<QString>;

TEST_F(SyncableTest, DirtyKeySetReadsStoredForms)
{
    // Null and empty text both read as nullopt, meaning no key list at all. A lone comma is text
    // without usable parts, so it reads as a list that is present but empty; ",a,,b," likewise
    // drops its empty parts and keeps a and b.
    const struct {
        QVariant stored;
        std::optional<Set> expected;
    } cases[] = {
        {QVariant(), std::nullopt},
        {QString(""), std::nullopt},
        {QString("a,b,c"), Set{"a", "b", "c"}},
        {QString(",a,,b,"), Set{"a", "b"}},
        {QString(","), Set{}},
    };
    for (const auto& c : cases) {
        auto o = note(false, c.stored);
        EXPECT_EQ(SyncableDirtyKeyTracking::dirtyKeySet(*o), c.expected) << c.stored.toString().toStdString();
    }
}

TEST_F(SyncableTest, DirtyKeySetWritesSortedOrNothing)
{
    auto o = note(false, QVariant());
    // A QSet has no fixed order, so the text can only be compared reliably because the keys are
    // sorted when written.
    SyncableDirtyKeyTracking::setDirtyKeySet(*o, Set{"b", "a", "c"});
    EXPECT_EQ(o->value("dirtyKeys").toString(), "a,b,c");
    // An empty set is not written as empty text: it clears the attribute, just as nullopt does
    // further down. Read back, both therefore become nullopt.
    SyncableDirtyKeyTracking::setDirtyKeySet(*o, Set{});
    EXPECT_FALSE(o->value("dirtyKeys").isValid());
    SyncableDirtyKeyTracking::setDirtyKeySet(*o, Set{"list", "title", "text"});
    EXPECT_EQ(o->value("dirtyKeys").toString(), "list,text,title");
    SyncableDirtyKeyTracking::setDirtyKeySet(*o, std::nullopt);
    EXPECT_FALSE(o->value("dirtyKeys").isValid());
}

TEST_F(SyncableTest, MarkKeysDirtyFollowsSyncState)
{
    // On a synced object the stored "a,b" is left over from changes already sent, so marking c
    // replaces it instead of giving "a,b,c".
    auto synced = note(true, QString("a,b"));
    Syncable::markKeysDirty(*synced, {"c"});
    EXPECT_EQ(synced->value("dirtyKeys").toString(), "c");
    EXPECT_TRUE(synced->value("synced").toBool()) << "markKeysDirty leaves synced alone";

    // Here a is still waiting to be sent, so the new keys are merged with it: {a} and {c, a} give
    // "a,c".
    auto pending = note(false, QString("a"));
    Syncable::markKeysDirty(*pending, {"c", "a"});
    EXPECT_EQ(pending->value("dirtyKeys").toString(), "a,c");

    // Unsynced without a key list already means everything is pending. Writing "c" would shrink
    // the upload to one key, so the attribute has to stay unset.
    auto whole = note(false, QVariant());
    Syncable::markKeysDirty(*whole, {"c"});
    EXPECT_FALSE(whole->value("dirtyKeys").isValid());
    EXPECT_FALSE(whole->value("updateDate").isValid());
}

TEST_F(SyncableTest, ProtocolsAreAdoptedByDeclaredMembers)
{
    const auto& m = *synctest::model();
    EXPECT_TRUE(SyncableDirtyKeyTracking::isAdoptedBy(*m.entityNamed("Note")));
    EXPECT_TRUE(Syncable::isAdoptedBy(*m.entityNamed("Plain")));
    EXPECT_FALSE(SyncableDirtyKeyTracking::isAdoptedBy(*m.entityNamed("Plain")));
    EXPECT_FALSE(Syncable::isAdoptedBy(*m.entityNamed("Unsynced")));
    EXPECT_TRUE(ContainNotSyncable::isAdoptedBy(*m.entityNamed("Note")));

    // Plain has no dirtyKeys attribute to write to; the call must cope with that and leave synced
    // as it was.
    auto plain = context->insertNewObject("Plain");
    plain->setValue("synced", true);
    Syncable::markKeysDirty(*plain, {"name"});
    EXPECT_TRUE(plain->value("synced").toBool());

    auto folder = context->insertNewObject("Folder");
    EXPECT_FALSE(Syncable::excludedFromSync(*folder));
    folder->setValue("listType", -1);
    EXPECT_TRUE(Syncable::excludedFromSync(*folder));
    // An entity that declares no excludedFromSync key counts as included.
    EXPECT_FALSE(Syncable::excludedFromSync(*plain));
}

TEST_F(SyncableTest, SetNeedsSyncQueuesTheWholeRecord)
{
    auto o = note(true, QString("a,b"));
    // The stamp is checked against a time taken before the call and one taken after it. Equality
    // is allowed, as all of this can fall within one millisecond.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Syncable::setNeedsSync(*o);
    EXPECT_FALSE(o->value("synced").toBool());
    EXPECT_FALSE(o->value("dirtyKeys").isValid());
    const QDateTime stamped = o->value("updateDate").toDateTime();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, QDateTime::currentDateTimeUtc());
}

} // namespace
