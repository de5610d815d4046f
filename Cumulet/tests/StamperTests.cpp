/*
 * Checks what a save writes into objects when automatic stamping is switched on for its context: a
 * record name and an update date for new objects, and dirty keys, a cleared synced flag and a new
 * date for edited ones. Each test gets its own container and a view context with stamping on. To
 * bring an object into a clean, synced state, a test switches stamping off, saves and switches it
 * on again, since otherwise that save could be stamped itself. The remaining tests cover what must
 * stay untouched, such as excluded objects, deletions and the engine's own contexts.
 */
#include "Cumulet/SyncableChangeStamper.h"

#include "SyncTestModel.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <cstdlib>

using namespace platform;

namespace {

class StamperTest : public ::testing::Test {
protected:
    PersistentContainer container{QStringLiteral("SyncTest"), synctest::model(), QStringLiteral("/dev/null")};
    ContextPtr context;
    void SetUp() override
    {
        // The stores have to be loaded before the context is used for saving.
        container.loadPersistentStores();
        context = container.viewContext();
        setAutomaticallySetsNeedsSyncOnSave(*context, true);
    }
    // A saved note that is in the cloud with no pending changes.
    ObjectPtr syncedNote()
    {
        auto o = context->insertNewObject("Note");
        o->setValue("title", "t");
        // Stamping is on for this save, so the note gets its record name and its date here. The
        // second save then writes the synced flag and clears the dirty keys with stamping off.
        context->save();
        o->setValue("synced", true);
        o->setValue("dirtyKeys", QVariant());
        setAutomaticallySetsNeedsSyncOnSave(*context, false);
        context->save();
        setAutomaticallySetsNeedsSyncOnSave(*context, true);
        return o;
    }
};

// Accepts upper-case digits only and the whole string only. It says nothing about the UUID's
// version, which the ordering test checks by itself.
bool isUpperUuid(const QString& s)
{
    static const QRegularExpression re("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return re.match(s).hasMatch();
}

TEST_F(StamperTest, InsertGetsRecordNameAndSaveTime)
{
    auto o = context->insertNewObject("Note");
    o->setValue("title", "hello");
    // Taken before the save, so a stamp made during the save cannot be earlier.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    context->save();
    EXPECT_TRUE(isUpperUuid(o->value("recordID").toString())) << o->value("recordID").toString().toStdString();
    EXPECT_GE(o->value("updateDate").toDateTime(), before);
    EXPECT_FALSE(o->value("synced").toBool());
    // Dirty keys describe edits to an object that was saved before; a new one has none, even
    // though its title was set.
    EXPECT_FALSE(o->value("dirtyKeys").isValid());
    EXPECT_FALSE(o->hasChanges()) << "the stamps are part of the same save";
}

// Record names are time-ordered UUIDs (version 7), so that the store's
// record-name indexes grow at their end: names made later sort later, within
// one save and across saves, and none repeats.
TEST_F(StamperTest, RecordNamesAreTimeOrderedAndUnique)
{
    QStringList names;
    for (int save = 0; save < 3; ++save) {
        QList<ObjectPtr> notes;
        // With 2000 notes in one save, many names are likely to fall into the same millisecond,
        // where the time alone cannot order them. The list keeps the order of insertion, which the
        // names have to follow.
        for (int i = 0; i < 2000; ++i) {
            notes << context->insertNewObject("Note");
            notes.back()->setValue("title", QString::number(i));
        }
        context->save();
        for (const auto& o : notes)
            names << o->value("recordID").toString();
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSet<QString> distinct;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        ASSERT_TRUE(isUpperUuid(name)) << name.toStdString();
        // Counting the dashes, character 14 opens the third group and holds the version, and
        // character 19 opens the fourth. The variant bits there are binary 10, which leaves 8, 9,
        // A or B.
        EXPECT_EQ(name[14], u'7') << name.toStdString();
        EXPECT_TRUE(QStringLiteral("89AB").contains(name[19])) << name.toStdString();
        if (i > 0)
            ASSERT_LT(names[i - 1], name) << "name " << i;
        distinct.insert(name);
    }
    EXPECT_EQ(distinct.size(), names.size());
    // The first 48 bits are the time of the save in milliseconds.
    bool ok = false;
    // Joins the first eight digits with the four after the dash at index 8: twelve hexadecimal
    // digits, or 48 bits. The minute allowed below covers the time the saves take.
    const qint64 ms = (names.back().left(8) + names.back().mid(9, 4)).toLongLong(&ok, 16);
    ASSERT_TRUE(ok);
    EXPECT_LE(std::abs(now - ms), 60000);
}

// A record name that is already there is never replaced, not even an empty one. The bare note gets
// a name but no date, because no value of it was set that would count as an edit.
TEST_F(StamperTest, InsertKeepsPresetRecordIDAndBookkeepingOnlyInsertGetsNothingElse)
{
    auto preset = context->insertNewObject("Note");
    preset->setValue("recordID", "MINE");
    preset->setValue("text", "x");
    auto empty = context->insertNewObject("Note");
    empty->setValue("recordID", "");
    auto bare = context->insertNewObject("Note");
    context->save();
    EXPECT_EQ(preset->value("recordID").toString(), "MINE");
    EXPECT_EQ(empty->value("recordID").toString(), "") << "an empty record name counts as present";
    EXPECT_TRUE(isUpperUuid(bare->value("recordID").toString()));
    EXPECT_FALSE(bare->value("updateDate").isValid());
}

TEST_F(StamperTest, EditsAccumulateDirtyKeys)
{
    auto o = syncedNote();
    o->setValue("title", "new title");
    context->save();
    EXPECT_EQ(o->value("dirtyKeys").toString(), "title");
    EXPECT_FALSE(o->value("synced").toBool());
    const QDateTime first = o->value("updateDate").toDateTime();
    o->setValue("text", "new text");
    context->save();
    // The title was edited first, yet text comes first here: the keys of both saves are joined and
    // sorted, not listed in the order of the edits.
    EXPECT_EQ(o->value("dirtyKeys").toString(), "text,title");
    // Equal dates are allowed, because two saves can fall into the same millisecond.
    EXPECT_GE(o->value("updateDate").toDateTime(), first);
}

TEST_F(StamperTest, IgnoredKeysStampNothing)
{
    auto o = syncedNote();
    const QVariant date = o->value("updateDate");
    const struct {
        const char* key;
        QVariant value;
    } cases[] = {
        {"synced", false}, {"recordID", "R"}, {"recordData", QByteArray("x")},
        {"dirtyKeys", "zzz"}, {"scratch", "t"}, {"secret", "s"},
    };
    for (const auto& c : cases) {
        // Puts the note back to synced without a stamp, so that the single change made below is
        // the only thing the next save has to judge.
        o->setValue("synced", true);
        o->setValue("dirtyKeys", QVariant());
        setAutomaticallySetsNeedsSyncOnSave(*context, false);
        context->save();
        setAutomaticallySetsNeedsSyncOnSave(*context, true);
        o->setValue(c.key, c.value);
        context->save();
        EXPECT_EQ(o->value("updateDate"), date) << c.key;
        // In the first case the test itself clears the flag, so false is right there. In the
        // others the flag has to remain true, or the change was taken for an edit.
        EXPECT_EQ(o->value("synced").toBool(), QString(c.key) != "synced") << c.key;
    }
}

TEST_F(StamperTest, ExplicitUpdateDateIsKept)
{
    auto o = syncedNote();
    // A moment in January 1970, which a stamp made during the save could not be mistaken for.
    const QDateTime mine = QDateTime::fromSecsSinceEpoch(1000000, Qt::UTC);
    o->setValue("title", "x");
    o->setValue("updateDate", mine);
    context->save();
    EXPECT_EQ(o->value("updateDate").toDateTime(), mine);
    EXPECT_EQ(o->value("dirtyKeys").toString(), "title");
}

// Putting a note into a folder changes both ends of the relationship, but the membership is
// recorded with the note. Stamping the folder too would upload it again whenever a note joined it.
TEST_F(StamperTest, ToOneSideOfMembershipIsStampedToManySideIsNot)
{
    auto folder = context->insertNewObject("Folder");
    context->save();
    auto o = syncedNote();
    folder->setValue("synced", true);
    // syncedNote leaves stamping on, so it has to be switched off again for the save that stores
    // the folder's synced flag.
    setAutomaticallySetsNeedsSyncOnSave(*context, false);
    context->save();
    setAutomaticallySetsNeedsSyncOnSave(*context, true);
    const QVariant folderDate = folder->value("updateDate");

    o->setToOne("folder", folder);
    context->save();
    EXPECT_EQ(o->value("dirtyKeys").toString(), "folder");
    EXPECT_TRUE(folder->value("synced").toBool());
    EXPECT_EQ(folder->value("updateDate"), folderDate);
}

TEST_F(StamperTest, SavingANewMemberDoesNotLoadTheOtherMembers)
{
    auto folder = context->insertNewObject("Folder");
    for (int i = 0; i < 50; ++i)
        context->insertNewObject("Note")->setToOne("folder", folder);
    context->save();
    // Objects belong to their context; the ID is what can be carried over to another one.
    const ObjectID folderID = folder->objectID();

    // A fresh context knows only the folder, as a capture's context would.
    ContextPtr fresh = container.newBackgroundContext();
    setAutomaticallySetsNeedsSyncOnSave(*fresh, true);
    fresh->performAndWait([&] {
        ObjectPtr f = fresh->existingObject(folderID);
        ObjectPtr note = fresh->insertNewObject("Note");
        note->setValue("title", "new");
        note->setToOne("folder", f);
        // Setting the note's side alone marks the folder's inverse key as changed, so the save has
        // to deal with a changed folder whose fifty other notes this context never asked for.
        EXPECT_EQ(f->changedKeys(), QStringList{"notes"});
        fresh->save();
        EXPECT_TRUE(isUpperUuid(note->value("recordID").toString()));
        EXPECT_FALSE(note->value("dirtyKeys").isValid());
    });
}

TEST_F(StamperTest, ExcludedObjectsAndEngineContextsAreNeverStamped)
{
    auto all = context->insertNewObject("Folder");
    all->setValue("listType", -1);
    all->setValue("name", "All");
    context->save();
    EXPECT_FALSE(all->value("recordID").isValid());
    EXPECT_FALSE(all->value("updateDate").isValid());

    auto engine = container.newBackgroundContext();
    engine->performAndWait([&] {
        setAutomaticallySetsNeedsSyncOnSave(*engine, true);
        // Stamping is switched on for this context as well, so the test shows that the engine's
        // mark takes precedence. Stamping records that came from the cloud would send them
        // straight back.
        engine->userInfo().insert(SyncEngineContextKey, true);
        EXPECT_TRUE(isCloudSyncContext(*engine));
        auto o = engine->insertNewObject("Note");
        o->setValue("title", "from cloud");
        engine->save();
        EXPECT_FALSE(o->value("recordID").isValid());
        EXPECT_FALSE(o->value("updateDate").isValid());
    });
}

TEST_F(StamperTest, OneSaveOneTimeAndDeletionsUntouched)
{
    auto gone = syncedNote();
    auto a = context->insertNewObject("Note");
    a->setValue("title", "a");
    auto b = context->insertNewObject("Plain");
    b->setValue("name", "b");
    context->deleteObject(gone);
    const QVariant goneDate = gone->value("updateDate");
    context->save();
    // Exactly equal although the objects are of different entities: the time is taken once for the
    // save and not once for each object.
    EXPECT_EQ(a->value("updateDate"), b->value("updateDate"));
    EXPECT_EQ(gone->value("updateDate"), goneDate);
    EXPECT_TRUE(gone->value("synced").toBool());
}

TEST_F(StamperTest, SwitchInstallsOneStamperAndTurnsOff)
{
    EXPECT_TRUE(automaticallySetsNeedsSyncOnSave(*context));
    const QVariant first = context->userInfo().value(SyncableChangeStamperKey);
    setAutomaticallySetsNeedsSyncOnSave(*context, true);
    // Compares the pointers: switching on what is already on keeps the stamper in place. A second
    // one would have replaced the first under this key.
    EXPECT_EQ(context->userInfo().value(SyncableChangeStamperKey).value<std::shared_ptr<SyncableChangeStamper>>(),
              first.value<std::shared_ptr<SyncableChangeStamper>>());
    setAutomaticallySetsNeedsSyncOnSave(*context, false);
    EXPECT_FALSE(automaticallySetsNeedsSyncOnSave(*context));
    auto o = context->insertNewObject("Note");
    o->setValue("title", "x");
    context->save();
    EXPECT_FALSE(o->value("recordID").isValid());
    EXPECT_FALSE(isCloudSyncContext(*context));
    context->userInfo().insert(SyncEngineContextKey, QStringLiteral("yes"));
    EXPECT_FALSE(isCloudSyncContext(*context)) << "only a Bool counts";
}

} // namespace
