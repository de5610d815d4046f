/*
 * Exercises managed object contexts: creating, linking, validating, saving, merging and fetching
 * objects, with the errors and notifications that go with it. Changes stay in a context until
 * save(), which replaces temporary IDs with permanent ones, so many checks compare the state
 * before and after it. The tests write mainly through the view context; several use background
 * contexts, entered with performAndWait(), to read the store back or to make a competing change. A
 * merge into the view context may arrive after the background save has returned, so the test for
 * it polls instead of checking at once.
 */
#include "TestModel.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;
namespace N = ObjectStoreNotification;

namespace {

// GoogleTest constructs a new fixture for each test, so a test gets a container of its own and no
// context or registered object carries over from another.
class ContextFixture : public ::testing::Test {
protected:
    void SetUp() override { container = testmodel::makeContainer(); }
    ContextPtr view() { return container->viewContext(); }
    std::unique_ptr<PersistentContainer> container;
};

} // namespace

TEST_F(ContextFixture, ObjectIDsBecomePermanentAndRoundTripThroughURIs)
{
    auto ctx = view();
    auto item = ctx->insertNewObject("PasteItem");
    EXPECT_TRUE(item->objectID().isTemporaryID());
    EXPECT_EQ(item->value("copyCount").toLongLong(), 0);    // model defaults
    EXPECT_EQ(item->value("removedFromAll").toBool(), false);
    EXPECT_FALSE(item->value("text").isValid());
    // The URI of a temporary ID does not resolve, so it must not be stored as a lasting reference
    // before the save.
    EXPECT_FALSE(container->persistentStoreCoordinator()->managedObjectID(item->objectID().uriString()));
    ctx->save();
    // Read after the save on purpose: an ObjectID copied before it would still be the temporary
    // one.
    const ObjectID id = item->objectID();
    EXPECT_FALSE(id.isTemporaryID());
    const QString uuid = container->metadata().value("NSStoreUUID").toString();
    // The URI names the store, the entity and "p" followed by the primary key, so key 7 ends in
    // /PasteItem/p7.
    EXPECT_EQ(id.uriString(), QStringLiteral("x-coredata://%1/PasteItem/p%2").arg(uuid).arg(id.primaryKey()));
    EXPECT_EQ(ctx->registeredObject(id), item);
    const auto* psc = container->persistentStoreCoordinator().get();
    EXPECT_EQ(psc->managedObjectID(id.uriString()), id);
    EXPECT_EQ(psc->managedObjectID(id.uriRepresentation()), id);
    // Each entry spoils one part of a valid URI: no key, an unknown entity, a "t" in place of "p",
    // trailing characters, a negative key, another store, another scheme. The last two are no URI
    // at all. The answer is an empty result, not an exception.
    for (const QString& bad : {QStringLiteral("x-coredata://%1/PasteItem/p").arg(uuid), QStringLiteral("x-coredata://%1/Nope/p1").arg(uuid),
                               QStringLiteral("x-coredata://%1/PasteItem/t1").arg(uuid), QStringLiteral("x-coredata://%1/PasteItem/p1x").arg(uuid),
                               QStringLiteral("x-coredata://%1/PasteItem/p-1").arg(uuid), QStringLiteral("x-coredata://OTHER-STORE/PasteItem/p1"),
                               QStringLiteral("https://%1/PasteItem/p1").arg(uuid), QStringLiteral("garbage"), QString()}) {
        EXPECT_FALSE(psc->managedObjectID(bad)) << bad.toStdString();
    }
    // A second object of the same entity gets the next key; one object per ID per context.
    auto second = ctx->insertNewObject("PasteItem");
    ctx->save();
    EXPECT_EQ(second->objectID().primaryKey(), id.primaryKey() + 1);
    EXPECT_EQ(ctx->object(id), item);
    EXPECT_EQ(ctx->existingObject(id), item);
}

TEST_F(ContextFixture, RelationshipsKeepTheirInversesAndDeleteRulesApply)
{
    auto ctx = view();
    auto a = ctx->insertNewObject("PasteList");
    auto b = ctx->insertNewObject("PasteList");
    auto item = ctx->insertNewObject("PasteItem");
    auto data = ctx->insertNewObject("PasteItemData");
    item->setToOne("list", a);
    item->setToOne("itemData", data);
    // Setting the to-one side has already filled the other side, with no save or processing step
    // in between.
    EXPECT_EQ(a->toMany("items"), QList<ObjectPtr>{item});
    EXPECT_EQ(data->toOne("pasteItem"), item);
    ctx->save();

    // An item has one list, so adding it to b also takes it out of a; callers need not remove it
    // first.
    b->addToMany("items", item);
    EXPECT_EQ(item->toOne("list"), b);
    EXPECT_TRUE(a->toMany("items").isEmpty());
    EXPECT_EQ(b->toMany("items").size(), 1);
    EXPECT_TRUE(a->changedValues().contains("items"));  // the inverse to-many counts as changed
    for (const auto& o : {a, b, item})
        EXPECT_EQ(o->changedKeys(), o->changedValues().keys()) << "the same keys, nothing loaded";
    // listName follows the name of the item's current list. The list has no name yet, so it reads
    // as empty, and it changes below without a write to the item.
    EXPECT_EQ(item->value("listName").toString(), QString());
    b->setValue("name", "Work");
    EXPECT_EQ(item->value("listName").toString(), "Work");

    // Moving the data to another item clears the first item's side.
    auto other = ctx->insertNewObject("PasteItem");
    other->setToOne("itemData", data);
    EXPECT_EQ(item->toOne("itemData"), nullptr);
    EXPECT_EQ(data->toOne("pasteItem"), other);
    // The item must have its data back before the cascade check further down. This also shows that
    // setValue() takes an ObjectPtr in a QVariant for a to-one relationship, as setToOne() does.
    other->setToOne("itemData", nullptr);
    item->setValue("itemData", QVariant::fromValue(data));
    ctx->save();

    // Nullify: deleting the list leaves the item without one.
    ctx->deleteObject(b);
    // Both delete rules act as soon as deleteObject() is called; the save below only writes their
    // result.
    EXPECT_EQ(item->toOne("list"), nullptr);
    // Cascade: deleting the item deletes its data.
    ctx->deleteObject(item);
    EXPECT_TRUE(data->isDeleted());
    ctx->save();
    // The cascade removed the one data object. Of the two lists b was deleted, which leaves a.
    EXPECT_EQ(ctx->count(FetchRequest("PasteItemData")), 0);
    EXPECT_EQ(ctx->count(FetchRequest("PasteList")), 1);
    EXPECT_EQ(item->managedObjectContext(), nullptr);  // detached, still readable
    EXPECT_THROW(item->setValue("text", "x"), Error);
    // The row is gone after the save, so looking up its ID throws instead of returning a null
    // pointer.
    EXPECT_THROW(ctx->existingObject(data->objectID()), Error);

    // Keys not in the model are errors.
    EXPECT_THROW(other->value("nope"), Error);
    EXPECT_THROW(other->setValue("nope", 1), Error);
    EXPECT_THROW(other->setValue("listName", "x"), Error);
    EXPECT_THROW(other->setToOne("list", data), Error);
    EXPECT_THROW(ctx->insertNewObject("Nope"), Error);
}

TEST_F(ContextFixture, SaveValidationRollbackResetAndRefresh)
{
    auto ctx = view();
    auto note = ctx->insertNewObject("Note");
    // The order of checks matters: save() has to throw before FAIL() is reached, and the error
    // then carries both the missing key and the object.
    try {
        ctx->save();
        FAIL() << "saved a note without body";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::MissingMandatoryProperty);
        EXPECT_EQ(e.userInfoValue(Error::ValidationKeyKey).toString(), "body");
        EXPECT_EQ(e.userInfoValue(Error::ValidationObjectKey).value<ObjectPtr>(), note);
    }
    // A failed save keeps the pending changes, so the caller can correct them and save again, or
    // roll back.
    EXPECT_TRUE(ctx->hasChanges());
    // setValue() accepts the wrong type without complaint. The mandatory value is now present, so
    // the save fails with a different code.
    note->setValue("body", QByteArray("not a string"));
    try {
        ctx->save();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::ObjectValidation);
    }
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("colorHex", qint64(1) << 40);  // does not fit 32 bits
    EXPECT_THROW(ctx->save(), Error);
    // Objects that were never saved have nothing to go back to, so rollback detaches them from the
    // context and a fetch no longer finds them.
    ctx->rollback();
    EXPECT_FALSE(ctx->hasChanges());
    EXPECT_EQ(note->managedObjectContext(), nullptr);
    EXPECT_EQ(ctx->count(FetchRequest("Note")), 0);

    item = ctx->insertNewObject("PasteItem");
    item->setValue("text", "one");
    item->setValue("removedFromAll", 1);  // numbers are accepted for booleans
    ctx->save();
    EXPECT_FALSE(ctx->hasChanges());
    EXPECT_TRUE(item->value("removedFromAll").toBool());
    item->setValue("text", "two");
    EXPECT_EQ(item->changedValues().keys(), QStringList{"text"});
    EXPECT_EQ(item->changedKeys(), QStringList{"text"});
    // committedValues() still gives the value from the last save while the change is pending.
    EXPECT_EQ(item->committedValues({"text"}).value("text").toString(), "one");
    item->setValue("text", "one");  // back to the saved value: no change left
    EXPECT_FALSE(ctx->hasChanges());
    item->setValue("text", "two");
    // Unlike the inserted objects above, a saved object survives rollback and returns to its
    // stored values.
    ctx->rollback();
    EXPECT_EQ(item->value("text").toString(), "one");

    // Refresh without merging drops changes; with merging keeps them over new store values.
    item->setValue("text", "local");
    // Without merging, the object becomes a fault, and the next value() call reads the stored
    // "one" again.
    ctx->refresh(item, false);
    EXPECT_TRUE(item->isFault());
    EXPECT_EQ(item->value("text").toString(), "one");
    // Another context changes two keys. The view context keeps its older copy until it is
    // refreshed, since automatic merging was not switched on here.
    auto bg = container->newBackgroundContext();
    bg->performAndWait([&] {
        auto o = bg->existingObject(item->objectID());
        o->setValue("title", "from elsewhere");
        o->setValue("text", "elsewhere");
        bg->save();
    });
    item->setValue("text", "local");
    // Only "text" was changed locally, so it stays "local", while "title" takes the new stored
    // value.
    ctx->refresh(item, true);
    EXPECT_EQ(item->value("text").toString(), "local");
    EXPECT_EQ(item->value("title").toString(), "from elsewhere");
    // This save meets no conflict because the refresh picked up the newer row. Without it, the
    // default policy would throw, as the merge policy test shows.
    ctx->save();

    ctx->reset();
    EXPECT_EQ(item->managedObjectContext(), nullptr);
    EXPECT_EQ(item->value("text").toString(), "local");  // last values stay readable
    // After a reset the context knows no objects, so the same ID gives a new object. Pointers from
    // before the reset stay detached and must be looked up again.
    auto again = ctx->existingObject(item->objectID());
    EXPECT_NE(again, item);
    EXPECT_EQ(again->value("text").toString(), "local");
    EXPECT_EQ(again->value("title").toString(), "from elsewhere");
}

TEST_F(ContextFixture, NotificationsCarryChangesAndHookWritesJoinTheSave)
{
    auto ctx = view();
    // The list is saved before the observers are added, so that it later counts as updated and not
    // as inserted, and `order` starts empty.
    auto list = ctx->insertNewObject("PasteList");
    ctx->save();
    auto& nc = NotificationCenter::defaultCenter();
    QStringList order;
    QVariantMap listChanges;
    int hookCalls = 0;
    // This observer runs inside save(), before anything is written, so values it sets go into the
    // same save.
    auto will = nc.addObserver(N::WillSave, ctx.get(), [&](const Notification& n) {
        order << "will";
        ++hookCalls;
        // The notification carries its sender as a const void pointer. The observer was registered
        // for this context alone, which is what makes the cast valid.
        auto* c = static_cast<ManagedObjectContext*>(const_cast<void*>(n.object));
        // The test sets only the item's side of the relationship. The list shows up here because
        // its inverse "items" changed.
        for (const auto& o : c->updatedObjects()) {
            if (o == list)
                listChanges = o->changedValues();
        }
        for (const auto& o : c->insertedObjects())
            o->setValue("recordID", "stamped");
    });
    QList<ObjectID> savedInserted;
    auto did = nc.addObserver(N::DidSave, ctx.get(), [&](const Notification& n) {
        order << "did";
        savedInserted = n.userInfo.value(N::InsertedObjectIDsKey).value<QList<ObjectID>>();
    });
    QList<ObjectPtr> changedInserted;
    auto changed = nc.addObserver(N::ObjectsDidChange, ctx.get(), [&](const Notification& n) {
        order << "change";
        changedInserted += n.userInfo.value(N::InsertedObjectsKey).value<QList<ObjectPtr>>();
    });
    auto item = ctx->insertNewObject("PasteItem");
    item->setToOne("list", list);
    ctx->save();
    // The hook's own write is announced before the save completes.
    EXPECT_EQ(order, (QStringList{"change", "will", "change", "did"}));
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(listChanges.contains("items"));
    EXPECT_EQ(savedInserted, QList<ObjectID>{item->objectID()});
    // One entry, although two change notifications were posted: the hook's write does not report
    // the item as inserted a second time.
    EXPECT_EQ(changedInserted, QList<ObjectPtr>{item});
    // A separate context reads the value from the store, which proves that the stamp was written
    // and not just kept in memory.
    auto bg = container->newBackgroundContext();
    bg->performAndWait([&] {
        EXPECT_EQ(bg->existingObject(item->objectID())->value("recordID").toString(), "stamped");
    });
    order.clear();
    ctx->save();  // nothing to save: no notifications
    EXPECT_TRUE(order.isEmpty());
}

TEST_F(ContextFixture, ConflictsFollowTheMergePolicy)
{
    auto ctx = view();
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("text", "base");
    item->setValue("title", "base");
    ctx->save();
    const ObjectID id = item->objectID();
    // Each call uses a new context, so it loads the current row and its own save does not
    // conflict.
    auto elsewhere = [&](const QString& title) {
        auto bg = container->newBackgroundContext();
        bg->performAndWait([&] {
            bg->existingObject(id)->setValue("title", title);
            bg->save();
        });
    };

    // The two sides change different keys, and the save still conflicts: what counts is that the
    // row changed after this context read it, not whether the keys overlap.
    elsewhere("store 1");
    item->setValue("text", "mine");
    try {
        ctx->save();
        FAIL() << "a conflict was saved over";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::MergeConflict);
    }
    EXPECT_TRUE(ctx->hasChanges());

    // The change from the failed save is still pending. With this policy the item keeps its own
    // "text" and takes "title", which it did not touch, from the store.
    ctx->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    ctx->save();
    EXPECT_EQ(item->value("text").toString(), "mine");
    EXPECT_EQ(item->value("title").toString(), "store 1");

    elsewhere("store 2");
    item->setValue("title", "mine");
    ctx->save();  // memory wins for the key it changed
    EXPECT_EQ(item->value("title").toString(), "mine");

    elsewhere("store 3");
    // Here the store wins for the whole object, including "text", which nobody changed elsewhere.
    // It returns to "mine", the value saved two steps earlier, and save() does not throw.
    ctx->setMergePolicy(MergePolicy::Rollback);
    item->setValue("title", "dropped");
    item->setValue("text", "dropped");
    ctx->save();
    EXPECT_EQ(item->value("title").toString(), "store 3");
    EXPECT_EQ(item->value("text").toString(), "mine");

    // The same values read through a fresh context show that the dropped edits did not reach the
    // store.
    auto check = container->newBackgroundContext();
    check->performAndWait([&] {
        auto o = check->existingObject(id);
        EXPECT_EQ(o->value("title").toString(), "store 3");
        EXPECT_EQ(o->value("text").toString(), "mine");
    });
}

TEST_F(ContextFixture, BackgroundSavesMergeIntoContextsThatAsk)
{
    auto ctx = view();
    // Has to be set before the background save, since merging is off unless a context asks for it.
    ctx->setAutomaticallyMergesChangesFromParent(true);
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("text", "old");
    ctx->save();
    auto quiet = container->newBackgroundContext();  // does not ask
    // The object is loaded before the text changes, so that it has an old value to keep.
    // performAndWait() hands back what the lambda returns.
    ObjectPtr quietItem = quiet->performAndWait([&] { return quiet->existingObject(item->objectID()); });

    QList<ObjectID> mergedUpdated;
    auto obs = NotificationCenter::defaultCenter().addObserver(N::ObjectsDidChange, ctx.get(), [&](const Notification& n) {
        // The merge is announced on the main thread although the save ran on another one, so
        // observers of the view context may touch its objects.
        EXPECT_TRUE(QThread::currentThread() == qApp->thread());
        mergedUpdated += n.userInfo.value(N::UpdatedObjectIDsKey).value<QList<ObjectID>>();
    });
    auto bg = container->newBackgroundContext();
    // Written on the background context's thread and read on this one.
    std::atomic<bool> ranOffMain{false};
    ObjectID insertedID;
    bg->performAndWait([&] {
        ranOffMain = QThread::currentThread() != qApp->thread();
        bg->existingObject(item->objectID())->setValue("text", "new");
        auto extra = bg->insertNewObject("PasteItem");
        bg->save();
        insertedID = extra->objectID();
    });
    EXPECT_TRUE(ranOffMain);
    // The merge is delivered separately from the save, so the new value may not be there when
    // performAndWait() returns.
    ASSERT_TRUE(testsupport::waitUntil([&] { return item->value("text").toString() == "new"; }));
    EXPECT_TRUE(mergedUpdated.contains(item->objectID()));
    EXPECT_EQ(ctx->count(FetchRequest("PasteItem")), 2);
    quiet->performAndWait([&] { EXPECT_EQ(quietItem->value("text").toString(), "old"); });

    // A deletion elsewhere detaches the merged object.
    bg->performAndWait([&] {
        bg->deleteObject(bg->existingObject(item->objectID()));
        bg->save();
    });
    // The old object pointer stays usable for such checks: it has lost its context and reports
    // itself as deleted.
    ASSERT_TRUE(testsupport::waitUntil([&] { return item->managedObjectContext() == nullptr; }));
    EXPECT_TRUE(item->isDeleted());
}

namespace {
// A coroutine taking its state as arguments (a lambda's captures would not outlive the call).
// Tasks of lambdas that own captures are awaited by name: GCC 12 releases the
// captures of a lambda written inside a co_await expression twice.
QCoro::Task<void> performScenario(ContextPtr bg, std::shared_ptr<int> token, bool* done, int* saved)
{
    // The lambda copies the token, so the token's use count tells later whether its captures were
    // released exactly once.
    auto inserting = bg->perform([bg, token] {
        EXPECT_NE(QThread::currentThread(), qApp->thread());
        auto o = bg->insertNewObject("PasteItem");
        o->setValue("text", "async");
        bg->save();
        return 1;
    });
    *saved = co_await inserting;
    // The work ran on another thread, but the code after co_await is back on the main thread and
    // may use main-thread objects again.
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    try {
        // An empty ObjectID names no object, so the lookup throws on the context's thread. The
        // error must travel through the task and come out of co_await here.
        auto failing = bg->perform([bg, token] { bg->existingObject(ObjectID()); });
        co_await failing;
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::ReferentialIntegrity);
    }
    *done = true;
}
} // namespace

TEST_F(ContextFixture, PerformRunsOnTheContextAndResumesTheCaller)
{
    auto bg = container->newBackgroundContext();
    auto token = std::make_shared<int>(0);
    bool done = false;
    int saved = 0;
    {
        // The task lives in this inner block so that its copies of the token are gone before the
        // count is read. It must not be destroyed until the scenario has set `done`, because the
        // scenario writes to locals of this test.
        auto task = performScenario(bg, token, &done, &saved);
        ASSERT_TRUE(testsupport::waitUntil([&] { return done; }));
    }
    // Every capture was released once: a second release frees the token early.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(saved, 1);
    FetchRequest r("PasteItem");
    r.predicate = Predicate::parse("text == %@", {"async"});
    EXPECT_EQ(container->viewContext()->count(r), 1);
    EXPECT_EQ(container->viewContext()->stalenessInterval(), 0);
    container->viewContext()->userInfo().insert("k", 1);
    EXPECT_EQ(container->viewContext()->userInfo().value("k").toInt(), 1);
}

// Fetches with unsaved changes give what the same fetch gives after saving.
TEST_F(ContextFixture, FetchWithPendingChangesEqualsFetchAfterSave)
{
    auto ctx = view();
    auto* rng = QRandomGenerator::global();
    // A new seed is drawn on each run and printed with a failure; putting that number here repeats
    // the run.
    const quint32 seed = rng->generate();
    QRandomGenerator r(seed);
    SCOPED_TRACE(seed);
    auto list = ctx->insertNewObject("PasteList");
    ctx->save();
    for (int round = 0; round < 30; ++round) {
        FetchRequest all("PasteItem");
        const QList<ObjectPtr> existing = ctx->fetch(all);
        for (int op = 0; op < 6; ++op) {
            const int kind = int(r.bounded(3));
            // 0 inserts, 1 edits and 2 deletes. With nothing fetched there is nothing to pick
            // from, so the step inserts whatever the number was.
            if (kind == 0 || existing.isEmpty()) {
                auto o = ctx->insertNewObject("PasteItem");
                o->setValue("copyCount", qint64(r.bounded(5)));
                o->setValue("text", QStringLiteral("t%1").arg(r.bounded(4)));
                if (r.bounded(2))
                    o->setToOne("list", list);
            } else if (kind == 1) {
                auto o = existing[int(r.bounded(int(existing.size())))];
                // `existing` was fetched before this round's steps, so an earlier step may already
                // have deleted the object picked now.
                if (o->isDeleted())
                    continue;
                o->setValue("copyCount", qint64(r.bounded(5)));
                o->setToOne("list", r.bounded(2) ? list : nullptr);
            } else {
                auto o = existing[int(r.bounded(int(existing.size())))];
                if (!o->isDeleted())
                    ctx->deleteObject(o);
            }
        }
        FetchRequest q("PasteItem");
        // The second half tests a relationship, so an unsaved link alone can bring an object in:
        // copyCount 1 matches once it has a list.
        q.predicate = Predicate::parse("copyCount >= 2 OR list != nil");
        // Counts run from 0 to 4 and texts from t0 to t3, so after some rounds there are objects
        // with equal keys. Their order must be the same before and after the save too.
        q.sortDescriptors = {{"copyCount", false}, {"text", true}};
        // The limit runs from 0, which means none, to 5. Limit and offset must apply to the result
        // with the pending changes included, not to the stored rows alone.
        q.fetchLimit = int(r.bounded(6));
        q.fetchOffset = int(r.bounded(3));
        const QList<ObjectPtr> before = ctx->fetch(q);
        const int countBefore = ctx->count(q);
        const int listCount = int(list->toMany("items").size());
        ctx->save();
        // The lists hold object pointers, so the fetch must return the same objects in the same
        // order, with inserted ones now under permanent IDs.
        EXPECT_EQ(ctx->fetch(q), before) << "round " << round;
        EXPECT_EQ(ctx->count(q), countBefore);
        EXPECT_EQ(list->toMany("items").size(), listCount);
    }
}

TEST_F(ContextFixture, FetchesFaultsCountsAndBatches)
{
    auto ctx = view();
    for (int i = 0; i < 6; ++i)
        ctx->insertNewObject("PasteItem")->setValue("copyCount", qint64(i));
    ctx->save();
    auto bg = container->newBackgroundContext();
    bg->performAndWait([&] {
        FetchRequest r("PasteItem");
        r.sortDescriptors = {{"copyCount", false}};
        // The fetch then returns objects without their values; the first value() call loads them.
        r.includesPropertyValues = false;
        const QList<ObjectPtr> faults = bg->fetch(r);
        ASSERT_EQ(faults.size(), 6);
        EXPECT_TRUE(faults[0]->isFault());
        EXPECT_EQ(faults[0]->value("copyCount").toLongLong(), 5);  // loads on use
        EXPECT_FALSE(faults[0]->isFault());

        // Without the reset the second fetch would return the object loaded above, and the fault
        // checks would say nothing about batches.
        bg->reset();
        r.includesPropertyValues = true;
        // The first batch, indexes 0 and 1, is loaded with the fetch. Index 2 starts the next
        // batch and stays a fault until a value from it is needed.
        r.fetchBatchSize = 2;
        const QList<ObjectPtr> batched = bg->fetch(r);
        EXPECT_FALSE(batched[1]->isFault());
        EXPECT_TRUE(batched[2]->isFault());
        EXPECT_EQ(batched[5]->value("copyCount").toLongLong(), 0);

        r.resultType = FetchRequest::ResultType::Count;
        // Of the counts 5 to 0, in descending order, 5 and 4 match. With the offset of 1 set
        // below, 5 is skipped and the object at index 1 is left.
        r.predicate = Predicate::parse("copyCount > 3");
        EXPECT_EQ(bg->count(r), 2);
        r.fetchOffset = 1;
        EXPECT_EQ(bg->fetchObjectIDs(r), QList<ObjectID>{batched[1]->objectID()});
    });
}

TEST_F(ContextFixture, NewObjectsStartFromTheirDefaultsInTheAttributeTypesAndChangeAlone)
{
    // One hour ahead of UTC: 9:30 here is 8:30 UTC, which is the form expected back.
    const QDateTime local(QDate(2026, 3, 1), QTime(9, 30), QTimeZone(3600));
    std::vector<EntityDescription> entities;
    // The defaults are given loosely, such as an int 1 for a Bool and an int 2 for a Double; new
    // objects must hold them in the type their attribute uses.
    entities.emplace_back(QStringLiteral("Note"),
                          std::vector<AttributeDescription>{
                              {.name = "created", .type = AttributeType::Date, .defaultValue = local},
                              {.name = "level", .type = AttributeType::Int16, .defaultValue = 7},
                              {.name = "pinned", .type = AttributeType::Bool, .defaultValue = 1},
                              {.name = "weight", .type = AttributeType::Double, .defaultValue = 2},
                              {.name = "title", .defaultValue = QStringLiteral("Untitled")},
                              {.name = "body"},
                          });
    PersistentContainer store(QStringLiteral("Notes"), ManagedObjectModel::create(QStringLiteral("Notes"), std::move(entities)),
                              QStringLiteral("/dev/null"));
    store.loadPersistentStores();
    auto ctx = store.viewContext();
    auto first = ctx->insertNewObject("Note");
    auto second = ctx->insertNewObject("Note");

    struct Expected {
        const char* key;
        QMetaType::Type type;
        QVariant value;
    };
    for (const Expected& e : {Expected{"created", QMetaType::QDateTime, local.toUTC()}, Expected{"level", QMetaType::LongLong, qint64(7)},
                              Expected{"pinned", QMetaType::Bool, true}, Expected{"weight", QMetaType::Double, 2.0},
                              Expected{"title", QMetaType::QString, QStringLiteral("Untitled")}}) {
        const QVariant v = first->value(e.key);
        // The type is checked on its own because QVariant compares numbers across types: an int 7
        // equals a qint64 7.
        EXPECT_EQ(v.typeId(), e.type) << e.key;
        EXPECT_EQ(v, e.value) << e.key;
    }
    // Two QDateTime values are equal when they mean the same instant, so the comparison above does
    // not show that the value is in UTC.
    EXPECT_EQ(first->value("created").toDateTime().timeSpec(), Qt::UTC);
    EXPECT_FALSE(first->value("body").isValid());
    // Defaults count as set: they are written with the first save.
    QStringList changed = first->changedKeys();
    changed.sort();
    // "body" has no default and is missing here. The keys are sorted so that the check does not
    // depend on their order.
    EXPECT_EQ(changed, QStringList({"created", "level", "pinned", "title", "weight"}));

    // Objects of one entity start from the same defaults, so a write to one must not show in an
    // object made before it or after it.
    first->setValue("title", QStringLiteral("Shopping"));
    first->setValue("level", qint64(1));
    EXPECT_EQ(second->value("title").toString(), "Untitled");
    EXPECT_EQ(second->value("level").toLongLong(), 7);
    EXPECT_EQ(ctx->insertNewObject("Note")->value("title").toString(), "Untitled");
    ctx->save();
    EXPECT_EQ(first->value("title").toString(), "Shopping");
    EXPECT_EQ(second->value("title").toString(), "Untitled");
}
