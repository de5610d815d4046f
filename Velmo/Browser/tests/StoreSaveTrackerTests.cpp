/*
 * Checks a counter that rises when another context of the same store saves items or lists, and the
 * coordinator's record of how many of those saves it has dealt with. The fixture opens a store in
 * a temporary folder, lets the coordinator observe it through the view context and makes changes
 * from background contexts, with version() reading the counter. Saves by the view context itself,
 * of other entities or by a second stack must leave it alone. A refresh has to read the version
 * before it fetches and mark that value handled afterwards.
 */
#include "Velmo/Browser/PasteItemRefreshCoordinator.h"
#include "Velmo/Browser/PasteItemWindowPaginator.h"
#include "Velmo/Browser/StoreSaveTracker.h"

#include "Platform/ObjectStore/ManagedObject.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

namespace {

// A store on disk with the app's view context set up, and the browser's
// coordinator watching it.
class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), m_dir.filePath("Velmo.sqlite"));
        // Has to finish before the next line, which hands the view context to the coordinator.
        m_store->setupContainerAndWait();
        m_coordinator.startObservingStoreSaves(m_store->viewContext());
    }

    quint64 version() const { return m_coordinator.storeSaveTracker().currentVersion(); }

    // Runs `change` in a new background context of the store and saves.
    void saveInBackground(const std::function<void(ManagedObjectContext&)>& change)
    {
        const ContextPtr context = m_store->newBackgroundContext();
        // Blocks until the change is saved, so a test can read the version straight after; the
        // count must already be raised by then.
        context->performAndWait([&] {
            change(*context);
            context->save();
        });
    }

    // A new item with its content; its permanent ID.
    ObjectID insertItemInBackground(const QString& text)
    {
        const ContextPtr context = m_store->newBackgroundContext();
        return context->performAndWait([&] {
            auto item = insertItem(*context, text);
            context->save();
            // Read after the save, because an unsaved object has a temporary ID, and inside the
            // block, because the object belongs to this context.
            return item->objectID();
        });
    }

    static ObjectPtr insertItem(ManagedObjectContext& c, const QString& text)
    {
        auto item = c.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("text"), text);
        item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        auto data = c.insertNewObject(PasteItemData::entityName);
        data->setValue(QStringLiteral("data"), text.toUtf8());
        // Linked from the content's side. The model keeps the other direction in step, and a test
        // below reaches the content through the item's "itemData".
        data->setToOne(QStringLiteral("pasteItem"), item);
        return item;
    }

    // Declared first and so destroyed last: the coordinator and the store are gone before the
    // folder is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
    PasteItemRefreshCoordinator m_coordinator;
};

} // namespace

TEST_F(TrackerTest, CountsOtherContextsSavesOfItemsAndListsOnly)
{
    const ObjectID item = insertItemInBackground(QStringLiteral("first"));
    ASSERT_FALSE(item.isTemporaryID());
    EXPECT_EQ(version(), 1u) << "a background save inserting one item";

    // The view context's own saves are what the browser shows already.
    auto& view = *m_store->viewContext();
    insertItem(view, QStringLiteral("typed in the panel"));
    view.save();
    EXPECT_EQ(version(), 1u) << "a view-context save";

    struct Case {
        const char* what;
        std::function<void(ManagedObjectContext&)> change;
        quint64 raise;
    };
    // The rows share one store and run in order. The item's deletion stands last because earlier
    // rows still look that item up.
    const Case cases[] = {
        {"content blob changed",
         [&](ManagedObjectContext& c) {
             // The content is an object of its own, so changing its bytes leaves the item
             // untouched and the version where it was.
             auto data = c.existingObject(item)->toOne(QStringLiteral("itemData"));
             data->setValue(QStringLiteral("data"), QByteArray("other bytes"));
         },
         0},
        {"application inserted",
         [](ManagedObjectContext& c) {
             c.insertNewObject(Application::entityName)->setValue(QStringLiteral("bundleID"), QStringLiteral("org.kde.kate"));
         },
         0},
        {"statistics inserted",
         [](ManagedObjectContext& c) { c.insertNewObject(PasteStats::entityName)->setValue(QStringLiteral("totalCopyCount"), 3); },
         0},
        {"nothing changed", [](ManagedObjectContext&) {}, 0},
        {"item updated", [&](ManagedObjectContext& c) { c.existingObject(item)->setValue(QStringLiteral("title"), QStringLiteral("T")); }, 1},
        {"list inserted",
         [](ManagedObjectContext& c) { c.insertNewObject(PasteList::entityName)->setValue(QStringLiteral("name"), QStringLiteral("Work")); },
         1},
        {"item deleted", [&](ManagedObjectContext& c) { c.deleteObject(c.existingObject(item)); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared relative to the version before the row, so a row does not depend on how much
        // the earlier ones raised it.
        const quint64 before = version();
        saveInBackground(c.change);
        EXPECT_EQ(version(), before + c.raise);
    }
}

TEST_F(TrackerTest, IgnoresContextsOfAnotherCoordinator)
{
    // The same file opened by a second stack, and a store of its own.
    PersistenceController sameFile(QStringLiteral("Velmo"), m_dir.filePath("Velmo.sqlite"));
    // The same file is not enough to count: this stack has a coordinator of its own, and its saves
    // are foreign to the observed view context.
    sameFile.setupContainerAndWait();
    PersistenceController inMemory(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
    inMemory.setupContainerAndWait();
    for (PersistenceController* other : {&sameFile, &inMemory}) {
        const ContextPtr context = other->newBackgroundContext();
        context->performAndWait([&] {
            insertItem(*context, QStringLiteral("elsewhere"));
            context->save();
        });
    }
    EXPECT_EQ(version(), 0u);
    // Shows that the observation was working all along, so the zero above means the foreign saves
    // were ignored.
    insertItemInBackground(QStringLiteral("here"));
    EXPECT_EQ(version(), 1u);
}

TEST_F(TrackerTest, HandledVersionOnlyGrowsAndSavesDuringAFetchStayUnhandled)
{
    insertItemInBackground(QStringLiteral("a"));
    insertItemInBackground(QStringLiteral("b"));
    EXPECT_TRUE(m_coordinator.hasUnhandledStoreSaves());
    m_coordinator.markHandled(2);
    EXPECT_FALSE(m_coordinator.hasUnhandledStoreSaves());
    // A lower number must not take the mark back: after 2 and then 1 it still reads 2. Otherwise a
    // slow refresh finishing late would make handled saves look new.
    m_coordinator.markHandled(1);
    EXPECT_EQ(m_coordinator.lastHandledStoreSaveVersion(), 2u);
    EXPECT_FALSE(m_coordinator.hasUnhandledStoreSaves());

    // A fetch reads the version first; a save landing before the fetch
    // finishes stays unhandled.
    const quint64 before = version();
    insertItemInBackground(QStringLiteral("landed during the fetch"));
    FetchRequest request = PasteItem::fetchRequest();
    request.predicate = itemsPredicate(nullptr, PasteItemSearchQuery(QString()));
    EXPECT_EQ(m_store->viewContext()->fetchObjectIDs(request).size(), 3);
    // Marks 2 although the fetch already returned the third item. The save numbered 3 thus stays
    // unhandled, which costs at most one more refresh; marking the current version after a fetch
    // could hide a save that the fetch missed.
    m_coordinator.markHandled(before);
    EXPECT_TRUE(m_coordinator.hasUnhandledStoreSaves());
    m_coordinator.markHandled(version());
    EXPECT_FALSE(m_coordinator.hasUnhandledStoreSaves());
}

TEST_F(TrackerTest, StopsCountingWhenObservationEnds)
{
    m_coordinator.stopObservingStoreSaves();
    EXPECT_FALSE(m_coordinator.isObservingStoreSaves());
    insertItemInBackground(QStringLiteral("unseen"));
    EXPECT_EQ(version(), 0u);

    // Starting twice keeps one observation.
    m_coordinator.startObservingStoreSaves(m_store->viewContext());
    // If the second call added an observation instead of replacing the first, the one save below
    // would count as 2. The save made while nothing was observing is not made up for either.
    m_coordinator.startObservingStoreSaves(m_store->viewContext());
    insertItemInBackground(QStringLiteral("seen once"));
    EXPECT_EQ(version(), 1u);
}

TEST_F(TrackerTest, ObservationHoldsTrackerAndStoreWeakly)
{
    // A tracker gone before its observation: later saves do nothing.
    auto tracker = std::make_unique<StoreSaveTracker>();
    NotificationCenter::Observation orphan = tracker->observeSaves(m_store->viewContext());
    // The observation outlives the tracker here. The save that follows still triggers it, and it
    // has to cope with the tracker being gone.
    tracker.reset();
    insertItemInBackground(QStringLiteral("after the tracker"));
    EXPECT_TRUE(orphan.isActive());

    // The observation does not keep a closed store's view context alive.
    const std::weak_ptr<ManagedObjectContext> view = m_store->viewContext();
    StoreSaveTracker survivor;
    NotificationCenter::Observation watching = survivor.observeSaves(m_store->viewContext());
    // Ends the coordinator's own observation, so that the two held in this test are what could
    // still keep the view context alive.
    m_coordinator.stopObservingStoreSaves();
    m_store.reset();
    EXPECT_TRUE(view.expired());
    // Saves arriving after the store closed find no view context and do nothing.
    PersistenceController other(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
    other.setupContainerAndWait();
    const ContextPtr context = other.newBackgroundContext();
    // This save comes from a different store, after the observed view context has expired, so
    // there is nothing to match it against and the count stays 0.
    context->performAndWait([&] {
        insertItem(*context, QStringLiteral("after the store closed"));
        context->save();
    });
    EXPECT_EQ(survivor.currentVersion(), 0u);
}

TEST_F(TrackerTest, ConcurrentBackgroundSavesAreCountedExactly)
{
    constexpr int savesPerContext = 1000;
    // Each thread makes its own context, so the two share the store and the counter but no managed
    // objects.
    auto work = [this] {
        const ContextPtr context = m_store->newBackgroundContext();
        for (int i = 0; i < savesPerContext; ++i) {
            context->performAndWait([&] {
                insertItem(*context, QStringLiteral("copy %1").arg(i));
                context->save();
                // Forgets the saved objects, so the context does not grow over a thousand rounds.
                context->reset();
            });
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    // Read after both joins. Two threads with 1000 saves each must give exactly 2000; an increment
    // lost between the threads would show as less.
    EXPECT_EQ(version(), quint64(2 * savesPerContext));
}

TEST(StoreSaveTrackerTest, SaveTouchesItemsOrListsByEntityName)
{
    PersistenceController store(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
    store.setupContainerAndWait();
    auto& c = *store.viewContext();
    // Builds the value a save notification carries: a list of objects here, and a list of IDs in
    // the helper below. Deletions are tried in the second form.
    auto object = [&](const QString& entity) { return QVariant::fromValue(QList<ObjectPtr>{c.insertNewObject(entity)}); };
    auto ids = [&](const QString& entity) {
        return QVariant::fromValue(QList<ObjectID>{c.insertNewObject(entity)->objectID()});
    };
    using namespace ObjectStoreNotification;
    // Typed as a list of objects, so the "empty sets" row tests a list without entries and not a
    // missing value.
    const QVariant none = QVariant::fromValue(QList<ObjectPtr>{});
    struct Case {
        const char* what;
        QVariantMap userInfo;
        bool touches;
    };
    // A row counts when an item or a list appears under the inserted, updated or deleted key. The
    // same item under the refreshed key does not, nor does a string that merely spells the entity
    // name.
    const Case cases[] = {
        {"no user info", {}, false},
        {"empty sets", {{InsertedObjectsKey, none}, {UpdatedObjectsKey, none}, {DeletedObjectsKey, none}}, false},
        {"inserted item", {{InsertedObjectsKey, object(PasteItem::entityName)}}, true},
        {"updated list", {{InsertedObjectsKey, none}, {UpdatedObjectsKey, object(PasteList::entityName)}}, true},
        {"deleted item by ID", {{DeletedObjectsKey, ids(PasteItem::entityName)}}, true},
        {"content, application, statistics",
         {{InsertedObjectsKey, object(PasteItemData::entityName)},
          {UpdatedObjectsKey, object(Application::entityName)},
          {DeletedObjectsKey, ids(PasteStats::entityName)}},
         false},
        {"items under another key", {{RefreshedObjectsKey, object(PasteItem::entityName)}}, false},
        {"not a set of objects", {{InsertedObjectsKey, QStringLiteral("PasteItem")}}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(StoreSaveTracker::saveTouchesItemsOrLists(k.userInfo), k.touches);
    }
    // The objects were inserted just to fill the notifications and were not saved; this discards
    // them.
    c.rollback();
}

TEST_F(TrackerTest, CountsMatchingItemsInTheStore)
{
    insertItemInBackground(QStringLiteral("alpha beta"));
    insertItemInBackground(QStringLiteral("beta"));
    insertItemInBackground(QStringLiteral("gamma"));
    auto& view = *m_store->viewContext();
    // "alpha beta" and "beta" match and "gamma" does not, so the count is 2. The default predicate
    // on the next line filters nothing and counts 3.
    EXPECT_EQ(countMatchingPasteItems(view, itemsPredicate(nullptr, PasteItemSearchQuery(QStringLiteral("beta")))), 2);
    EXPECT_EQ(countMatchingPasteItems(view, Predicate()), 3);
    // A predicate over a key the model does not have fails to count.
    EXPECT_EQ(countMatchingPasteItems(view, Predicate::parse(QStringLiteral("noSuchKey == 1"))), std::nullopt);
}
