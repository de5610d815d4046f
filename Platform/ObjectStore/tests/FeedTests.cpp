/*
 * Checks that a FetchedResultsFeed keeps the result of a fetch current while objects change in its
 * own context and in background ones. A feed starts with performFetch(); later it learns of
 * changes when its context processes them, saves or merges, and then delivers change records and a
 * snapshot. applyChanges() replays the records on the old rows, and expectMatchesFreshFetch()
 * compares the rows held with a new fetch. Random runs cover long mixed histories, while the
 * smaller tests pin down exact positions, window sizes and records.
 */
#include "TestModel.h"

#include "Platform/Core/Error.h"
#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "TestSupport/TestSupport.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace platform;

namespace {

// One shape of request to run the random test with. A limit of 0 means no limit, and the name
// becomes part of the test's name, so it has to be unique and alphanumeric.
struct FeedCase {
    const char* name;
    QString predicate;
    QList<SortDescriptor> sorts;
    int limit;
};

class FeedFixture : public ::testing::TestWithParam<FeedCase> {};

// The feed equals a fresh fetch of as many objects as it holds, and holds at
// least the limit's worth when there are that many.
void expectMatchesFreshFetch(ManagedObjectContext& ctx, const FetchedResultsFeed& feed, const QList<ObjectID>& delivered,
                             const char* step)
{
    // The feed's own request without its limit gives everything the feed could hold, in order.
    FetchRequest all = feed.fetchRequest();
    all.fetchLimit = 0;
    const QList<ObjectID> full = ctx.fetchObjectIDs(all);
    const QList<ObjectID> held = feed.fetchedObjectIDs();
    // Makes failures readable: an object appears as the last part of its URI, its minutes and
    // seconds and its count, such as p7:00:12:3. The count is -1 when the context has no object
    // for the ID.
    auto names = [&](const QList<ObjectID>& ids) {
        QStringList out;
        for (const auto& id : ids) {
            const ObjectPtr o = ctx.object(id);
            out << QStringLiteral("%1:%2:%3").arg(id.uriString().section(u'/', -1))
                       .arg(o ? o->value("timestamp").toDateTime().toString("mm:ss") : QString())
                       .arg(o ? o->value("copyCount").toLongLong() : -1);
        }
        return out.join(u' ').toStdString();
    };
    // A feed may hold more than its limit, so the comparison is with a prefix: 7 rows held under a
    // limit of 5 must be the first 7 of the full result.
    EXPECT_EQ(held, full.mid(0, held.size())) << step << "\nfeed:  " << names(held) << "\nfresh: " << names(full);
    const int limit = feed.fetchRequest().fetchLimit;
    // With a limit of 5 and 3 matches, 3 rows are enough; without a limit the feed has to hold the
    // full result.
    EXPECT_GE(held.size(), limit > 0 ? std::min<qsizetype>(limit, full.size()) : full.size()) << step;
    EXPECT_EQ(delivered, held) << step;
    for (int i = 0; i < held.size(); ++i)
        EXPECT_EQ(feed.object(i)->objectID(), held[i]);
}

// Applies change records one at a time, as a model would, to a copy of `before`.
template<typename T>
QList<T> applyChanges(QList<T> rows, const QList<FetchedResultsFeed::Change>& changes, const QList<T>& after)
{
    using Type = FetchedResultsFeed::Change::Type;
    // Moves and inserts land at their final index: a model takes them after
    // the deletes, in ascending new index, from rows left in place.
    QList<T> out(after.size(), T());
    // T() marks an empty slot in both lists, so no real row may be equal to a default-constructed
    // T.
    QList<T> kept = rows;
    // Removed and moved rows are blanked, not erased, so that nothing shifts and each oldIndex
    // keeps referring to the list as it was before.
    for (const auto& c : changes) {
        if (c.type == Type::remove)
            kept[c.oldIndex] = T();
    }
    for (const auto& c : changes) {
        if (c.type == Type::move)
            kept[c.oldIndex] = T();
    }
    for (const auto& c : changes) {
        if (c.type == Type::insert)
            out[c.newIndex] = after[c.newIndex];
        // A moved row is taken from the old rows and not from `after`, so a record with a wrong
        // old index shows up as a wrong result.
        if (c.type == Type::move)
            out[c.newIndex] = rows[c.oldIndex];
    }
    // Rows without a record of their own fill the free slots in their old order. For ABC to CAB
    // with the move 2 to 0, C is already at 0, then A goes to 1 and B to 2.
    qsizetype next = 0;
    for (const T& k : kept) {
        if (k == T())
            continue;
        // The search has no end check: it relies on the records leaving a free slot for each row
        // that stays.
        while (!(out[next] == T()))
            ++next;
        out[next++] = k;
    }
    return out;
}
} // namespace

TEST_P(FeedFixture, FollowsEveryChangeLikeAFreshFetch)
{
    const FeedCase& fc = GetParam();
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    ctx->setAutomaticallyMergesChangesFromParent(true);
    // Steps below change objects here and in the background without saving in between. This policy
    // lets such a save go through instead of throwing a merge conflict.
    ctx->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE(seed);
    QRandomGenerator r(seed);
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    auto fill = [&](const ObjectPtr& o) {
        // Just 50 different timestamps and, below, five counts, so that equal sort keys come up
        // and ties have to be ordered as a fetch orders them.
        o->setValue("timestamp", base.addSecs(r.bounded(50)));
        o->setValue("removedFromAll", r.bounded(4) == 0);
        o->setValue("copyCount", qint64(r.bounded(5)));
    };
    // The first objects are saved so that the background context can find them in the store from
    // the first step on.
    for (int i = 0; i < 12; ++i)
        fill(ctx->insertNewObject("PasteItem"));
    ctx->save();

    FetchRequest request("PasteItem");
    request.predicate = Predicate::parse(fc.predicate);
    request.sortDescriptors = fc.sorts;
    request.fetchLimit = fc.limit;
    FetchedResultsFeed feed(ctx, request);
    QList<ObjectID> delivered;
    int deliveries = 0;
    // The change records, applied one by one, give every snapshot.
    QList<ObjectID> mirror;
    // Runs before the snapshot handler for the same change, while fetchedObjectIDs() already gives
    // the new rows; the comparison in the handler below depends on both.
    feed.setChangeHandler([&](const QList<FetchedResultsFeed::Change>& changes) {
        mirror = applyChanges(mirror, changes, feed.fetchedObjectIDs());
    });
    feed.setHandler([&](const FetchedResultsFeed::Snapshot& s) {
        delivered = s.itemIdentifiers;
        ++deliveries;
        // IDs made permanent on save name the same objects: no records.
        for (qsizetype i = 0; i < std::min(mirror.size(), s.itemIdentifiers.size()); ++i) {
            // Only a temporary ID that gave way to a permanent one is replaced. Any other
            // difference stays and fails the comparison.
            if (mirror[i].isTemporaryID() && !s.itemIdentifiers[i].isTemporaryID())
                mirror[i] = s.itemIdentifiers[i];
        }
        EXPECT_EQ(mirror, s.itemIdentifiers);
        mirror = s.itemIdentifiers;
    });
    // A second feed over the same context works on its own.
    FetchRequest everything("PasteItem");
    FetchedResultsFeed other(ctx, everything);
    QList<ObjectID> otherDelivered;
    other.setHandler([&](const FetchedResultsFeed::Snapshot& s) { otherDelivered = s.itemIdentifiers; });
    feed.performFetch();
    other.performFetch();
    // performFetch() delivers the first snapshot itself, before it returns.
    EXPECT_EQ(deliveries, 1);
    expectMatchesFreshFetch(*ctx, feed, delivered, "first fetch");

    auto bg = container->newBackgroundContext();
    int merges = 0;
    auto mergeObservation = NotificationCenter::defaultCenter().addObserver(
        ObjectStoreNotification::ObjectsDidChange, ctx.get(), [&](const Notification& n) {
            // Used as the mark of a merge: a notification with this key counts, so the loop below
            // can tell that a background save has arrived.
            if (n.userInfo.contains(ObjectStoreNotification::InsertedObjectIDsKey))
                ++merges;
        });
    for (int step = 0; step < 120; ++step) {
        const QList<ObjectPtr> objects = ctx->fetch(everything);
        // 0 inserts, 1 gives an object new values, 2 sets its title, 3 deletes, 4 saves, 7 drops
        // unsaved changes, and 5 and 6 share the background branch.
        const int op = int(r.bounded(8));
        if (op == 0 || objects.isEmpty()) {
            fill(ctx->insertNewObject("PasteItem"));
        } else if (op == 1) {
            fill(objects[int(r.bounded(int(objects.size())))]);
        } else if (op == 2) {
            // None of the three requests filters or sorts by title, so this must leave the rows
            // where they are.
            objects[int(r.bounded(int(objects.size())))]->setValue("title", QStringLiteral("t%1").arg(step));
        } else if (op == 3) {
            ctx->deleteObject(objects[int(r.bounded(int(objects.size())))]);
        } else if (op == 4) {
            ctx->save();
        } else if (op == 7) {
            // Drops the object's unsaved changes, as the text-clip editor does.
            ctx->refresh(objects[int(r.bounded(int(objects.size())))], false);
        } else {
            // A change elsewhere, merged into the view context.
            const QList<ObjectID> ids = ctx->fetchObjectIDs(everything);
            // Read before the background save starts, so that its merge is counted however early
            // it arrives.
            const int mergesBefore = merges;
            const bool merged = bg->performAndWait([&] {
                // A generator of its own keeps `r` on the test's thread. Seeding it from the seed
                // and the step lets the same seed repeat the background choices too.
                QRandomGenerator local(seed + uint(step));
                for (int k = 0; k < 3; ++k) {
                    const int which = int(local.bounded(3));
                    if (which == 0 || ids.isEmpty()) {
                        auto o = bg->insertNewObject("PasteItem");
                        o->setValue("timestamp", base.addSecs(local.bounded(50)));
                        o->setValue("removedFromAll", local.bounded(4) == 0);
                    } else {
                        const ObjectID id = ids[int(local.bounded(int(ids.size())))];
                        // An object with a temporary ID has not been saved, so the other context
                        // cannot find it.
                        if (id.isTemporaryID())
                            continue;
                        // existingObject() throws when it cannot find the object; this pass then
                        // changes nothing.
                        try {
                            auto o = bg->existingObject(id);
                            if (which == 1)
                                o->setValue("timestamp", base.addSecs(local.bounded(50)));
                            else
                                bg->deleteObject(o);
                        } catch (const Error&) {
                        }
                    }
                }
                // Read before save(), which clears it. If every pass was skipped, nothing is saved
                // and no merge will come, so the caller must not wait for one.
                const bool changes = bg->hasChanges();
                bg->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
                bg->save();
                // Starts the next background step from the store's values and not from objects
                // kept from this one.
                bg->reset();
                return changes;
            });
            if (merged) {
                ASSERT_TRUE(testsupport::waitUntil([&] { return merges > mergesBefore; }));
            }
        }
        // Most steps leave their changes pending. The feed hears of them here, and without this
        // call the comparison would look at its old rows.
        ctx->processPendingChanges();
        expectMatchesFreshFetch(*ctx, feed, delivered, QStringLiteral("step %1 op %2").arg(step).arg(op).toUtf8().constData());
        EXPECT_EQ(otherDelivered, other.fetchedObjectIDs());
        // Later steps would fail as a consequence of the first, so the run stops at the step that
        // broke.
        if (HasFailure())
            break;
    }
}

// The shapes differ where the feed's work differs: a filter with a sort and a limit, two sort keys
// over everything without a limit, and a limit without a sort, where the order still has to match
// that of a fetch.
INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedFixture,
    ::testing::Values(FeedCase{"NewestVisible", "removedFromAll == false", {{"timestamp", false}}, 5},
                      FeedCase{"AllByCount", "TRUEPREDICATE", {{"copyCount", true}, {"timestamp", false}}, 0},
                      FeedCase{"LimitedNoSort", "copyCount >= 2", {}, 4}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

// Dropping an object's unsaved changes moves it back where its stored values
// put it, as a rollback does: the feed is told.
TEST(Feed, FollowsChangesDroppedByRefreshOrRollback)
{
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    auto a = ctx->insertNewObject("PasteItem");
    a->setValue("copyCount", qint64(1));
    auto b = ctx->insertNewObject("PasteItem");
    b->setValue("copyCount", qint64(2));
    ctx->save();
    FetchRequest request("PasteItem");
    request.predicate = Predicate::parse("copyCount >= 2");
    request.sortDescriptors = {{"copyCount", true}};
    FetchedResultsFeed feed(ctx, request);
    FetchedResultsFeed::Snapshot last;
    feed.setHandler([&](const FetchedResultsFeed::Snapshot& s) { last = s; });
    feed.performFetch();
    // With the threshold at 2, only b is in the feed to begin with; a is stored with count 1.
    const QList<ObjectID> stored{b->objectID()};
    ASSERT_EQ(last.itemIdentifiers, stored);

    const std::pair<const char*, std::function<void()>> drops[] = {
        {"refresh without merging", [&] { ctx->refresh(a, false); }},
        {"rollback", [&] { ctx->rollback(); }},
    };
    // Each turn leaves a back at its stored count, so both ways of dropping changes start from the
    // same state.
    for (const auto& [name, drop] : drops) {
        a->setValue("copyCount", qint64(5));
        ctx->processPendingChanges();
        // With count 5 the unsaved a passes the filter and sorts after b, which has 2.
        EXPECT_EQ(last.itemIdentifiers, (QList<ObjectID>{b->objectID(), a->objectID()})) << name;
        drop();
        ctx->processPendingChanges();
        EXPECT_EQ(last.itemIdentifiers, stored) << name;
        EXPECT_EQ(feed.fetchedObjectIDs(), stored) << name;
        EXPECT_EQ(a->value("copyCount").toLongLong(), 1) << name;
    }
}

// Copies saved one by one elsewhere while nobody trims the window (a hidden
// panel): the overflow grows to twice the limit, then the window is cut back
// to the limit, and it stays the start of a fresh fetch throughout.
TEST(Feed, ALimitedWindowStaysWithinTwiceItsLimit)
{
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    // The copies are saved in another context, so without this the feed would not hear of them.
    ctx->setAutomaticallyMergesChangesFromParent(true);
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    FetchRequest request("PasteItem");
    request.sortDescriptors = {{"timestamp", false}};
    request.fetchLimit = 5;
    FetchedResultsFeed feed(ctx, request);
    QList<ObjectID> delivered, mirror;
    feed.setChangeHandler([&](const QList<FetchedResultsFeed::Change>& changes) {
        mirror = applyChanges(mirror, changes, feed.fetchedObjectIDs());
    });
    feed.setHandler([&](const FetchedResultsFeed::Snapshot& s) { delivered = s.itemIdentifiers; });
    feed.performFetch();

    auto bg = container->newBackgroundContext();
    int largest = 0;
    for (int i = 0; i < 25; ++i) {
        const ObjectID saved = bg->performAndWait([&] {
            auto copy = bg->insertNewObject("PasteItem");
            // Each copy is one second newer than the one before, so in descending order it belongs
            // at the front.
            copy->setValue("timestamp", base.addSecs(i));
            bg->save();
            const ObjectID id = copy->objectID();
            bg->reset();
            return id;
        });
        // The newest copy comes first once the view context has merged it.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !delivered.isEmpty() && delivered.front() == saved; })) << "copy " << i;
        expectMatchesFreshFetch(*ctx, feed, delivered, QStringLiteral("copy %1").arg(i).toUtf8().constData());
        EXPECT_EQ(mirror, delivered) << "copy " << i;
        // The window grows by one row a copy: 10 after the 10th, 5 after the 11th, up to 10 again
        // after the 16th and 5 after the 17th.
        largest = std::max(largest, feed.count());
        EXPECT_LE(feed.count(), 10) << "copy " << i;
    }
    EXPECT_EQ(largest, 10);
    // Cut back to 5 at the 11th, 17th and 23rd copy; two more since.
    EXPECT_EQ(feed.count(), 7);
}

TEST(Feed, ReportsInPlaceUpdatesAndRejectsBadRequests)
{
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    auto a = ctx->insertNewObject("PasteItem");
    a->setValue("copyCount", qint64(1));
    auto b = ctx->insertNewObject("PasteItem");
    b->setValue("copyCount", qint64(2));
    ctx->save();
    FetchRequest request("PasteItem");
    request.sortDescriptors = {{"copyCount", true}};
    FetchedResultsFeed feed(ctx, request);
    FetchedResultsFeed::Snapshot last;
    int deliveries = 0;
    feed.setHandler([&](const FetchedResultsFeed::Snapshot& s) {
        last = s;
        ++deliveries;
    });
    feed.performFetch();
    EXPECT_EQ(last.itemIdentifiers, (QList<ObjectID>{a->objectID(), b->objectID()}));
    // "text" is not a sort key, so the row keeps its index and is reported as reloaded.
    a->setValue("text", "edited");  // same place
    ctx->processPendingChanges();
    EXPECT_EQ(last.reloadedIdentifiers, QList<ObjectID>{a->objectID()});
    // 3 sorts after b's 2, so the two rows change places.
    a->setValue("copyCount", qint64(3));  // moves
    ctx->processPendingChanges();
    EXPECT_EQ(last.itemIdentifiers, (QList<ObjectID>{b->objectID(), a->objectID()}));
    const int before = deliveries;
    ctx->insertNewObject("Note")->setValue("body", "x");  // another entity
    ctx->processPendingChanges();
    EXPECT_EQ(deliveries, before);
    // Temporary IDs are replaced once saved.
    auto c = ctx->insertNewObject("PasteItem");
    // The new object has the default count of 0 and sorts before 2 and 3, which is why the checks
    // below look at the front.
    ctx->processPendingChanges();
    EXPECT_TRUE(last.itemIdentifiers.front().isTemporaryID());
    ctx->save();
    // The save itself delivers a snapshot with the permanent ID; whoever kept the temporary one
    // has to replace it.
    EXPECT_EQ(last.itemIdentifiers.front(), c->objectID());
    EXPECT_FALSE(c->objectID().isTemporaryID());
    ctx->reset();
    // The feed still holds its three rows after the context has been reset.
    EXPECT_EQ(feed.count(), 3);

    FetchRequest bad("PasteItem");
    bad.sortDescriptors = {{"nope", true}};
    // An unknown sort key or entity is rejected by the constructor, so a bad request fails before
    // performFetch() is called.
    EXPECT_THROW(FetchedResultsFeed(ctx, bad), Error);
    EXPECT_THROW(FetchedResultsFeed(ctx, FetchRequest("Nope")), Error);
}


// changes() needs only the two lists of IDs and the reloaded ones, so it is tested here without a
// feed.
TEST(FeedChanges, RecordsFromTwoSnapshots)
{
    using Type = FetchedResultsFeed::Change::Type;
    using C = FetchedResultsFeed::Change;
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    // The objects are not saved; they serve to give each letter a distinct ID.
    QHash<QChar, ObjectID> ids;
    for (QChar c : QStringLiteral("ABCDEFG"))
        ids.insert(c, ctx->insertNewObject("PasteItem")->objectID());
    auto idsOf = [&](const QString& s) {
        QList<ObjectID> out;
        for (QChar c : s)
            out << ids.value(c);
        return out;
    };
    struct Row {
        const char* name;
        QString before, after, reloaded;
        QList<C> expected;
    };
    // A record holds its type, old index and new index, with -1 where one does not apply. Old
    // indexes refer to `before`, new ones to `after`. From ABCD to EBDF, C and A leave from 2 and
    // 0, then E and F arrive at 0 and 3, while B and D need no record.
    const Row rows[] = {
        {"a deletion", "ABC", "AC", "", {{Type::remove, 1, -1}}},
        {"the last moved to the front", "ABC", "CAB", "", {{Type::move, 2, 0}}},
        {"an insert at the front", "ABC", "DABC", "", {{Type::insert, -1, 0}}},
        {"a reloaded survivor", "ABC", "ABC", "B", {{Type::update, 1, -1}}},
        {"equal snapshots", "ABC", "ABC", "", {}},
        {"deletes descending, inserts ascending", "ABCD", "EBDF", "",
         {{Type::remove, 2, -1}, {Type::remove, 0, -1}, {Type::insert, -1, 0}, {Type::insert, -1, 3}}},
        {"a reloaded object that moved is a move only", "ABC", "BCA", "A", {{Type::move, 0, 2}}},
        {"a reloaded object that left is a delete only", "ABC", "AB", "C", {{Type::remove, 2, -1}}},
        {"from nothing", "", "AB", "", {{Type::insert, -1, 0}, {Type::insert, -1, 1}}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FetchedResultsFeed::changes(idsOf(row.before), idsOf(row.after), idsOf(row.reloaded)), row.expected)
            << row.name;
    }

    // Any two orders: the records rebuild the new one from the old.
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE(seed);
    QRandomGenerator r(seed);
    // A letter is in each list with a chance of two in three, chosen separately, so it can stay,
    // leave, arrive or be missing from both. The shuffles then add moves.
    for (int round = 0; round < 200; ++round) {
        QString before, after;
        for (QChar c : QStringLiteral("ABCDEFG")) {
            if (r.bounded(3))
                before += c;
            if (r.bounded(3))
                after += c;
        }
        std::shuffle(before.begin(), before.end(), r);
        std::shuffle(after.begin(), after.end(), r);
        const auto changes = FetchedResultsFeed::changes(idsOf(before), idsOf(after), {});
        // Records contain just indexes, so they can be replayed on the letters themselves; a null
        // QChar serves as the empty slot.
        EXPECT_EQ(applyChanges(QList<QChar>(before.begin(), before.end()), changes, QList<QChar>(after.begin(), after.end())),
                  QList<QChar>(after.begin(), after.end()))
            << qPrintable(before) << " -> " << qPrintable(after);
    }
}

TEST(FeedChanges, ArriveOncePerSnapshotAndNotWhenIDsBecomePermanent)
{
    using Type = FetchedResultsFeed::Change::Type;
    auto container = testmodel::makeContainer();
    auto ctx = container->viewContext();
    auto a = ctx->insertNewObject("PasteItem");
    a->setValue("copyCount", qint64(1));
    auto b = ctx->insertNewObject("PasteItem");
    b->setValue("copyCount", qint64(2));
    ctx->save();
    FetchRequest request("PasteItem");
    request.sortDescriptors = {{"copyCount", true}};
    FetchedResultsFeed feed(ctx, request);
    // Fetched before the change handler is set, so the first two rows do not count as a batch.
    feed.performFetch();
    QList<QList<FetchedResultsFeed::Change>> batches;
    feed.setChangeHandler([&](const QList<FetchedResultsFeed::Change>& c) { batches << c; });

    auto c = ctx->insertNewObject("PasteItem");
    // 0 sorts before 1 and 2, hence the insert at index 0.
    c->setValue("copyCount", qint64(0));
    ctx->processPendingChanges();
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0], (QList<FetchedResultsFeed::Change>{{Type::insert, -1, 0}}));
    ctx->save();  // c's ID becomes permanent: the same object
    EXPECT_EQ(batches.size(), 1);
    EXPECT_FALSE(feed.fetchedObjectIDs().front().isTemporaryID());
    c->setValue("text", "edited");
    // No processPendingChanges() is needed here: the save processes the edit and delivers it as
    // one update at index 0.
    ctx->save();
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[1], (QList<FetchedResultsFeed::Change>{{Type::update, 0, -1}}));
}
