/*
 * Checks what lists do as a whole: keeping a single All list, their display order, how their items
 * are sorted and moved, smart lists, and the usage record. Raw numbers select the behaviour:
 * listType is -1 for All, 0 for normal and 1 for smart, and sortType 1 turns on manual order. A
 * list's place comes from its sortWeight, an item's place in a manual list from its sortOrder.
 * Tests that look at hasChanges save first, so that only the call under test can cause a change.
 */
#include "VelmoKit/Model/PasteListModel.h"

#include "ModelTestSupport.h"
#include "Platform/Core/Localization.h"

using namespace platform;

namespace {

class PasteListModelTest : public StoreFixture {
protected:
    // The weight of 7 is wrong for an All list on purpose, so the test can see the survivor being
    // corrected to -1.
    ObjectPtr allList(const QString& name, std::optional<QString> recordID, const QDateTime& updated)
    {
        auto l = list(-1, name);
        if (recordID)
            l->setValue("recordID", *recordID);
        l->setValue("updateDate", updated);
        l->setValue("sortWeight", 7);
        return l;
    }
    // Values come back in the order of the given items and are not sorted, so callers pass the
    // items in the order they expect on screen.
    QList<qint64> orders(const QList<ObjectPtr>& items)
    {
        QList<qint64> v;
        for (const auto& i : items)
            v << i->value("sortOrder").toLongLong();
        return v;
    }
    static qint64 weight(const ObjectPtr& l) { return l->value("sortWeight").toLongLong(); }
};

TEST_F(PasteListModelTest, AllListDeduplication)
{
    const QDateTime t0 = QDateTime::currentDateTimeUtc().addDays(-2);
    const struct {
        const char* name;
        std::optional<QString> firstRecordID, secondRecordID;
        int survivor;  // 0 or 1: the list updated first or second
    } cases[] = {
        {"the one without a record ID wins over an older one", QStringLiteral("r1"), std::nullopt, 1},
        {"both with record IDs: the older wins", QStringLiteral("r1"), QStringLiteral("r2"), 0},
        {"neither: the older wins", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own container, so the lists of one case cannot take part in the
        // deduplication of the next.
        PersistentContainer memory("Velmo", velmoModel(), "/dev/null");
        memory.loadPersistentStores();
        // The fixture's helpers insert into its context member, so that member is exchanged for
        // the new container's context while the case runs.
        std::swap(context, const_cast<ContextPtr&>(memory.viewContext()));
        auto first = allList("Alle", c.firstRecordID, t0);
        auto second = allList("All", c.secondRecordID, t0.addSecs(60));
        auto a = item("a");
        auto b = item("b");
        a->setToOne("list", first);
        b->setToOne("list", second);
        context->save();
        const auto survivor = pastelist::getOrCreateDefaultAllList(*context);
        EXPECT_EQ(survivor, c.survivor == 0 ? first : second);
        EXPECT_TRUE((c.survivor == 0 ? second : first)->isDeleted());
        // The survivor may be the one called "Alle", so the name is put right along with the
        // weight and the synced flag.
        EXPECT_EQ(survivor->value("name").toString(), "All");
        EXPECT_EQ(weight(survivor), -1);
        EXPECT_TRUE(survivor->value("synced").toBool());
        // Items of both lists end up without a list, those of the survivor included: belonging to
        // All is not stored as a relationship.
        EXPECT_FALSE(a->toOne("list"));
        EXPECT_FALSE(b->toOne("list"));
        context->save();
        EXPECT_EQ(context->count(PasteList::fetchRequest()), 1);
        EXPECT_EQ(pastelist::deduplicateDefaultAllLists(*context), survivor);
        EXPECT_FALSE(survivor->hasChanges()) << "a normalised All list is not written again";
        // Exchanged back before the container goes out of scope. The checks after the loop then
        // run on the fixture's own store, which still has no lists.
        std::swap(context, const_cast<ContextPtr&>(memory.viewContext()));
    }
    // None yet: get-or-create makes one.
    EXPECT_FALSE(pastelist::deduplicateDefaultAllLists(*context));
    const auto made = pastelist::getOrCreateDefaultAllList(*context);
    EXPECT_EQ(made->value("listType").toLongLong(), -1);
    EXPECT_EQ(made->value("listStyle").toLongLong(), 1);
    EXPECT_EQ(pastelist::getOrCreateDefaultAllList(*context), made);
    EXPECT_TRUE(pasteListExcludedFromSync(*made));
}

TEST_F(PasteListModelTest, DisplayOrderWeights)
{
    auto a = list(0, "A");
    auto all = list(-1, "All");
    auto b = list(0, "B");
    auto c = list(1, "C");
    // All is fixed at -1 and the lists after it count up from 0. A list placed before All needs a
    // lower weight and gets -16000.
    pastelist::applyDisplayOrder({a, all, b, c});
    EXPECT_EQ(QList<qint64>({weight(a), weight(all), weight(b), weight(c)}), QList<qint64>({-16000, -1, 0, 1}));
    pastelist::applyDisplayOrder({all, a});
    EXPECT_EQ(QList<qint64>({weight(all), weight(a)}), QList<qint64>({-1, 0}));
    pastelist::applyDisplayOrder({a, b});
    EXPECT_EQ(QList<qint64>({weight(a), weight(b)}), QList<qint64>({0, 1}));

    // Gaps close in fetch order.
    a->setValue("sortWeight", -16000);
    all->setValue("sortWeight", -1);
    b->setValue("sortWeight", 5);
    c->setValue("sortWeight", 9);
    // The weights 5 and 9 close up to 0 and 1, while the list before All stays there.
    pastelist::normalizeDisplayOrder(*context);
    EXPECT_EQ(QList<qint64>({weight(a), weight(all), weight(b), weight(c)}), QList<qint64>({-16000, -1, 0, 1}));
    EXPECT_EQ(pastelist::firstList(*context), a);
    EXPECT_EQ(pastelist::fetchNormalList(*context), QList<ObjectPtr>({a, b}));
    EXPECT_EQ(pastelist::fetchSmartList(*context), QList<ObjectPtr>({c}));
    EXPECT_EQ(context->fetch(pastelist::listFetchRequestWithoutAll()), QList<ObjectPtr>({a, b, c}));
}

TEST_F(PasteListModelTest, NextSortWeight)
{
    // Without lists the first weight is 0. After that it is the highest weight plus one, so 4
    // gives 5.
    EXPECT_EQ(pastelist::nextSortWeight(*context), 0);
    list(-1)->setValue("sortWeight", -1);
    auto l = list(0);
    l->setValue("sortWeight", 4);
    EXPECT_EQ(pastelist::nextSortWeight(*context), 5);
    // 32767 is the largest signed 16-bit value. The result stays there instead of going one
    // higher, so new lists may then share a weight.
    l->setValue("sortWeight", 32767);
    EXPECT_EQ(pastelist::nextSortWeight(*context), 32767);
}

TEST_F(PasteListModelTest, LookupsAndKinds)
{
    auto l = list(0, "Work");
    l->setValue("recordID", "rec-1");
    context->save();
    EXPECT_EQ(pastelist::fetchListByName("Work", *context), l);
    // Names are matched with regard to case.
    EXPECT_FALSE(pastelist::fetchListByName("work", *context));
    EXPECT_EQ(pastelist::fetchListByRecordID("rec-1", *context), l);
    EXPECT_EQ(pastelist::existingList(l->objectID().uriString(), *context), l);
    auto i = item("x");
    context->save();
    // The URI is valid and leads to an object, but to an item, so the entity has to be checked as
    // well.
    EXPECT_FALSE(pastelist::existingList(i->objectID().uriString(), *context)) << "not a list";
    EXPECT_FALSE(pastelist::existingList("not a uri", *context));
    // Taken before the deletion, to show that a URI kept from earlier gives nothing once its list
    // is gone.
    const QString uri = l->objectID().uriString();
    context->deleteObject(l);
    context->save();
    EXPECT_FALSE(pastelist::existingList(uri, *context));

    // Raw values outside the known three are read as normal.
    const struct {
        int raw;
        PasteListType type;
    } kinds[] = {{-1, PasteListType::defaultAll}, {0, PasteListType::normal}, {1, PasteListType::smart},
                 {2, PasteListType::normal}, {-7, PasteListType::normal}};
    for (const auto& k : kinds)
        EXPECT_EQ(pastelist::getPasteListType(*list(k.raw)), k.type) << k.raw;
}

TEST_F(PasteListModelTest, SortDescriptorsAndReorderGates)
{
    auto normal = list(0);
    auto smart = list(1);
    auto all = list(-1);
    const QList<SortDescriptor> byTime{{"timestamp", false}};
    // Time, newest first, breaks ties between items with equal sortOrder.
    const QList<SortDescriptor> manual{{"sortOrder", true}, {"timestamp", false}};
    EXPECT_EQ(pastelist::createItemSortDescriptors(normal, {}), byTime);
    // Moving is allowed while the list is still ordered by time, because the first move itself
    // switches it to manual order. A search rules it out, since the rows shown may then be only
    // part of the list.
    EXPECT_TRUE(pastelist::allowsManualReorder(*normal, {}));
    EXPECT_FALSE(pastelist::allowsManualReorder(*normal, PasteItemSearchQuery("x")));
    EXPECT_FALSE(pastelist::allowsManualReorder(*smart, {}));
    EXPECT_FALSE(pastelist::allowsManualReorder(*all, {}));
    // All three lists get the manual setting, yet only the normal one may follow it; smart lists
    // and All stay ordered by time.
    for (const auto& l : {normal, smart, all})
        l->setValue("sortType", 1);
    EXPECT_TRUE(pastelist::isManualSortEnabled(*normal));
    EXPECT_FALSE(pastelist::isManualSortEnabled(*smart));
    EXPECT_EQ(pastelist::createItemSortDescriptors(normal, {}), manual);
    EXPECT_EQ(pastelist::createItemSortDescriptors(normal, PasteItemSearchQuery("x")), byTime);
    EXPECT_EQ(pastelist::createItemSortDescriptors(smart, {}), byTime);
    EXPECT_EQ(pastelist::createItemSortDescriptors(all, {}), byTime);
    EXPECT_EQ(pastelist::createItemSortDescriptors(nullptr, {}), byTime);
    pastelist::restoreTimeSort(*normal);
    EXPECT_EQ(pastelist::getPasteListSortType(*normal), PasteListSortType::byTime);
}

TEST_F(PasteListModelTest, ManualReorderValues)
{
    auto l = list(0);
    QList<ObjectPtr> items{item("a"), item("b"), item("c")};
    for (const auto& i : items)
        i->setToOne("list", l);
    context->save();

    // Dropping into the gap it already occupies changes nothing.
    EXPECT_FALSE(pastelist::applyManualReorder(*l, items, {1}, 2));
    EXPECT_FALSE(l->hasChanges());

    // First move of a time-ordered list renumbers in the new order.
    ASSERT_TRUE(pastelist::applyManualReorder(*l, items, {2}, 0));
    EXPECT_EQ(orders({items[2], items[0], items[1]}), QList<qint64>({1024, 2048, 3072}));
    EXPECT_EQ(l->value("sortType").toLongLong(), 1);
    context->save();

    // Later moves fit between the neighbours: c a b -> c b a.
    QList<ObjectPtr> shown{items[2], items[0], items[1]};
    // Row 2 is b, dropped between c at 1024 and a at 2048. It gets the middle, 1536, and the other
    // two keep their values.
    ASSERT_TRUE(pastelist::applyManualReorder(*l, shown, {2}, 1));
    EXPECT_EQ(items[1]->value("sortOrder").toLongLong(), 1536);
    EXPECT_FALSE(items[2]->hasChanges()) << "unchanged items are not written";
    EXPECT_FALSE(items[0]->hasChanges());
    context->save();

    // No room between equal values: the whole list is renumbered.
    items[0]->setValue("sortOrder", 1536);  // c 1024, b 1536, a 1536
    shown = {items[2], items[1], items[0]};
    // Row 0 is c, dropped between b and a, which both have 1536. No whole number lies between
    // them, so all three are renumbered from 1024.
    ASSERT_TRUE(pastelist::applyManualReorder(*l, {items[2], items[1], items[0]}, {0}, 2));
    EXPECT_EQ(orders({items[1], items[2], items[0]}), QList<qint64>({1024, 2048, 3072}));

    // Items added on top.
    auto n1 = item("n1");
    auto n2 = item("n2");
    n1->setToOne("list", l);
    n2->setToOne("list", l);
    pastelist::placeItemsOnTopForManualSort(*l, {n1, n2});
    EXPECT_EQ(orders({n1, n2}), QList<qint64>({-1024, 0})) << "below the lowest other member (1024)";
    context->save();
    pastelist::restoreTimeSort(*l);
    // Back in time order the call must leave the old value alone, because sortOrder plays no part
    // there.
    pastelist::placeItemsOnTopForManualSort(*l, {n1});
    EXPECT_EQ(n1->value("sortOrder").toLongLong(), -1024) << "time order: nothing happens";

    // Indexes follow the order of the given IDs, not that of the rows, and an ID that is not among
    // the items is dropped.
    EXPECT_EQ(pastelist::displayIndexes({items[2]->objectID(), l->objectID(), items[0]->objectID()}, items),
              QList<int>({2, 0}));
}

TEST_F(PasteListModelTest, PlaceOnTopBelowTheLowestOtherMember)
{
    auto l = list(0);
    l->setValue("sortType", 1);
    auto old = item("old");
    old->setToOne("list", l);
    old->setValue("sortOrder", 1024);
    auto x = item("x");
    auto y = item("y");
    x->setToOne("list", l);
    y->setToOne("list", l);
    x->setValue("sortOrder", -99999);  // a given item does not count as a neighbour
    context->save();
    // The neighbour is old at 1024, which gives -1024 and 0. If x counted with its -99999, the
    // values would be -102047 and -101023.
    pastelist::placeItemsOnTopForManualSort(*l, {x, y});
    EXPECT_EQ(orders({x, y}), QList<qint64>({-1024, 0}));
}

TEST_F(PasteListModelTest, SmartListsAndStats)
{
    auto l = list(0, "Old");
    pastelist::updateFilterRule(*l, FilterRule{"", ComposeType::any, {}});
    EXPECT_EQ(l->value("name").toString(), "") << "the name is written even when empty";
    EXPECT_EQ(pastelist::getFilterRule(*l), (FilterRule{"", ComposeType::any, {}}));
    // The JSON is well formed, but the composeType is not a known one, so the whole rule is
    // refused and no default takes its place.
    l->setValue("filterRuleData", QByteArray(R"({"ruleName":"x","composeType":5,"predicateTypes":[]})"));
    EXPECT_FALSE(pastelist::getFilterRule(*l));
    l->setValue("filterRuleData", QVariant());
    EXPECT_FALSE(pastelist::getFilterRule(*l));
    l->setValue("sortWeight", 3);
    const auto smart = pastelist::createSmartList(FilterRule::defaultRule(), *context);
    EXPECT_EQ(smart->value("listType").toLongLong(), 1);
    EXPECT_EQ(smart->value("listStyle").toLongLong(), 1);
    // A new smart list goes to the end: the highest weight is 3, so it gets 4.
    EXPECT_EQ(weight(smart), 4);
    EXPECT_EQ(pastelist::getFilterRule(*smart), FilterRule::defaultRule());

    EXPECT_FALSE(pastestats::findPasteStats(*context));
    // The later record is inserted first, so the earlier one can win only by its firstLaunchDate
    // and not by order of creation.
    auto later = context->insertNewObject(PasteStats::entityName);
    later->setValue("firstLaunchDate", QDateTime::currentDateTimeUtc());
    auto earlier = context->insertNewObject(PasteStats::entityName);
    earlier->setValue("firstLaunchDate", QDateTime::currentDateTimeUtc().addDays(-3));
    context->save();
    EXPECT_EQ(pastestats::getOrCreatePasteStats(*context), earlier);
    // Finding an existing record must not write anything, nor remove the other one.
    EXPECT_FALSE(context->hasChanges());
}

} // namespace
