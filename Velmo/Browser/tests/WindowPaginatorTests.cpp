/*
 * Checks how the paginator holds the item list to a window of 200 that grows on demand, where a
 * limit of 0 means no bound. A snapshot passes through trim(), which cuts it to the window and
 * records the identifiers it cut; growing, resetting or fetching drops that record again. The
 * total of matching items is set apart from the snapshots and decides whether the window may grow,
 * when more is loaded and when the store has to be counted. Many steps build on the state left by
 * the calls before them, so their order matters.
 */
#include "Velmo/Browser/PasteItemWindowPaginator.h"

#include "BrowserTestSupport.h"

#include <gtest/gtest.h>

using namespace browsertest;
using Trim = PasteItemWindowPaginator::SnapshotTrimResult;

namespace {

// A paginator whose window has grown to `limit` (0: unlimited) over `total` matching items.
PasteItemWindowPaginator paginator(int limit, int total)
{
    PasteItemWindowPaginator p;
    // Growth is refused once the loaded count reaches the total, so the total is held high while
    // the window grows. The wanted one, which may be as low as 0, is set just before returning.
    p.setTotalMatchingCount(std::max(total, 100000));
    if (limit == 0) {
        EXPECT_TRUE(p.expandToAll(0));
    }
    // A new paginator has a window of 200 and each call adds 200 to the count passed in, so
    // `limit` must be 0 or a multiple of 200: 600 takes two calls, 200 to 400 to 600.
    while (limit > p.currentLimit() && p.currentLimit() != 0)
        EXPECT_TRUE(p.expandWindow(p.currentLimit()));
    EXPECT_EQ(p.currentLimit(), limit);
    p.setTotalMatchingCount(total);
    return p;
}

TEST(WindowPaginatorTest, TrimCutsTheTailAndRemembersIt)
{
    PasteItemWindowPaginator p;
    const ItemSnapshot delivered(itemIDs(1, 250));
    const Trim first = p.trim(delivered);
    EXPECT_EQ(first.snapshot, ItemSnapshot(itemIDs(1, 200)));
    EXPECT_EQ(first.rawCount, 250);
    EXPECT_TRUE(first.didTrimTail);
    EXPECT_TRUE(first.overflowTailChanged);
    EXPECT_FALSE(p.needsCompaction()) << "250 is within the buffer of 100";
    EXPECT_EQ(p.lastOverflowIdentifiers(), itemIDs(201, 50));

    const Trim again = p.trim(delivered);
    EXPECT_EQ(again.snapshot, first.snapshot);
    EXPECT_TRUE(again.didTrimTail);
    EXPECT_FALSE(again.overflowTailChanged);

    // The same overflow in another order is a change.
    QList<platform::ObjectID> shuffled = itemIDs(1, 200) + itemIDs(202, 49);
    // The tail is now 202 to 250 followed by 201: the same 50 identifiers, so a comparison as sets
    // would miss the change.
    shuffled.append(platform::ObjectID(itemID(201)));
    EXPECT_TRUE(p.trim(ItemSnapshot(shuffled)).overflowTailChanged);

    // 301 items leave 101 past the window, one more than the buffer allows. That marks the
    // paginator for compaction, and the mark alone asks for a reset although the window is still
    // at 200.
    const Trim far = p.trim(ItemSnapshot(itemIDs(1, 301)));
    EXPECT_TRUE(far.didTrimTail);
    EXPECT_TRUE(p.needsCompaction());
    EXPECT_TRUE(p.needsWindowReset());
    // A later cut within the buffer leaves the mark; one without a cut clears it.
    p.trim(ItemSnapshot(itemIDs(1, 250)));
    EXPECT_TRUE(p.needsCompaction());
    const Trim within = p.trim(ItemSnapshot(itemIDs(1, 200)));
    EXPECT_FALSE(within.didTrimTail);
    EXPECT_FALSE(p.needsCompaction());
    EXPECT_TRUE(p.lastOverflowIdentifiers().isEmpty());
}

TEST(WindowPaginatorTest, UnlimitedWindowNeverCuts)
{
    PasteItemWindowPaginator p = paginator(0, 5000);
    const ItemSnapshot delivered(itemIDs(1, 5000));
    const Trim result = p.trim(delivered);
    EXPECT_EQ(result, (Trim{delivered, 5000, false, false}));
    EXPECT_FALSE(p.needsCompaction());

    // A section without items stays as delivered.
    EXPECT_EQ(p.trim(ItemSnapshot()).snapshot.numberOfSections(), 0);
}

TEST(WindowPaginatorTest, ExpandingTheWindow)
{
    struct Case {
        const char* what;
        int limit, total, loaded;
        bool all;
        bool grows;
        int newLimit;
    };
    // The new limit counts from what is loaded, not from the old limit: 350 loaded gives 350 + 200
    // = 550. With nothing left to load both calls return false and leave the limit alone, even the
    // one to everything.
    const Case cases[] = {
        {"one page", 200, 1000, 200, false, true, 400},
        {"from the loaded count", 200, 1000, 350, false, true, 550},
        {"everything loaded", 200, 1000, 1000, false, false, 200},
        {"more loaded than known", 200, 1000, 1200, false, false, 200},
        {"unlimited", 0, 1000, 500, false, false, 0},
        {"to everything", 400, 1000, 400, true, true, 0},
        {"to everything, already unlimited", 0, 1000, 500, true, false, 0},
        {"to everything, all loaded", 200, 150, 150, true, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PasteItemWindowPaginator p = paginator(c.limit, c.total);
        if (c.limit == 200)
            p.trim(ItemSnapshot(itemIDs(1, 320)));  // overflowed, marked for compaction
        // True just for the rows with a window of 200, where 320 items leave 120 past it, more
        // than the buffer of 100.
        const bool overflowed = p.needsCompaction();
        EXPECT_EQ(c.all ? p.expandToAll(c.loaded) : p.expandWindow(c.loaded), c.grows);
        EXPECT_EQ(p.currentLimit(), c.newLimit);
        // Growing clears both the mark and the cut identifiers, since they describe the old
        // window. A refused growth must keep both.
        EXPECT_EQ(p.needsCompaction(), overflowed && !c.grows);
        EXPECT_EQ(p.lastOverflowIdentifiers().isEmpty(), !overflowed || c.grows);
    }
}

TEST(WindowPaginatorTest, WhenToLoadMore)
{
    PasteItemWindowPaginator p = paginator(200, 500);
    EXPECT_TRUE(p.hasMoreItems(200));
    EXPECT_FALSE(p.hasMoreItems(500));
    // With 200 loaded the last 20 trigger loading: index 180 is the first that does, 179 is still
    // too early.
    EXPECT_FALSE(p.shouldLoadMore(179, 200));
    EXPECT_TRUE(p.shouldLoadMore(180, 200));
    EXPECT_TRUE(p.shouldLoadMore(199, 200));

    PasteItemWindowPaginator small = paginator(200, 30);
    // With just 15 loaded every index lies within that distance of the end, so the first item
    // triggers loading too.
    for (int index = 0; index < 15; ++index)
        EXPECT_TRUE(small.shouldLoadMore(index, 15)) << index;
    EXPECT_FALSE(small.shouldLoadMore(0, 30)) << "everything loaded";
    EXPECT_FALSE(paginator(0, 500).shouldLoadMore(499, 200)) << "unlimited";

    // The values fit one and a half times the argument with a floor of 400: 600 gives 900, while
    // 200 would give 300 and is raised to 400.
    EXPECT_DOUBLE_EQ(p.scrollLoadThreshold(200), 400);
    EXPECT_DOUBLE_EQ(p.scrollLoadThreshold(600), 900);
    EXPECT_DOUBLE_EQ(p.scrollLoadThreshold(0), 400);
}

TEST(WindowPaginatorTest, WindowReset)
{
    EXPECT_FALSE(PasteItemWindowPaginator().needsWindowReset());
    EXPECT_FALSE(paginator(200, 5000).needsWindowReset());
    // A bounded window asks for a reset once it has grown past 200. An unlimited one does so only
    // if more than 200 items match, as the next two lines show.
    EXPECT_TRUE(paginator(400, 5000).needsWindowReset());
    EXPECT_TRUE(paginator(0, 201).needsWindowReset());
    EXPECT_FALSE(paginator(0, 200).needsWindowReset());

    PasteItemWindowPaginator p = paginator(600, 5000);
    p.trim(ItemSnapshot(itemIDs(1, 800)));
    p.reset();
    EXPECT_EQ(p.currentLimit(), 200);
    EXPECT_EQ(p.totalMatchingCount(), 0);
    EXPECT_FALSE(p.needsCompaction());
    EXPECT_TRUE(p.lastOverflowIdentifiers().isEmpty());
    EXPECT_FALSE(p.needsWindowReset());

    // A successful fetch clears the overflow but keeps the window.
    p.trim(ItemSnapshot(itemIDs(1, 400)));
    ASSERT_TRUE(p.needsCompaction());
    p.didFetch();
    EXPECT_FALSE(p.needsCompaction());
    EXPECT_TRUE(p.lastOverflowIdentifiers().isEmpty());
    EXPECT_EQ(p.currentLimit(), 200);
}

TEST(WindowPaginatorTest, WhenTheStoreIsCounted)
{
    struct Case {
        const char* what;
        int limit, knownTotal, rawCount;
        bool didTrimTail, duringFetch, counts;
    };
    // A cut or a full window calls for a count in either mode. The known total matters only
    // outside a fetch: 150 items with 900 known are counted after a change but not during a fetch.
    const Case cases[] = {
        {"unlimited", 0, 900, 900, false, false, false},
        {"fetch: small list", 200, 0, 50, false, true, false},
        {"fetch: full window", 200, 0, 200, false, true, true},
        {"fetch: cut", 200, 0, 250, true, true, true},
        {"fetch: known total is not enough", 200, 900, 150, false, true, false},
        {"change: small list", 200, 150, 151, false, false, false},
        {"change: full window", 200, 150, 200, false, false, true},
        {"change: known total fills the window", 200, 900, 150, false, false, true},
        {"change: cut", 200, 0, 250, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PasteItemWindowPaginator p = paginator(c.limit, c.knownTotal);
        const int shown = c.didTrimTail ? c.limit : c.rawCount;
        const Trim r{ItemSnapshot(itemIDs(1, shown)), c.rawCount, c.didTrimTail, false};
        EXPECT_EQ(p.needsStoreCount(r, c.duringFetch), c.counts);

        // The store is asked through a callback, so the number of calls shows that no count is
        // made when none is needed.
        int calls = 0;
        p.updateTotalMatchingCount(r, c.duringFetch, [&] { ++calls; return std::optional<int>(5000); }, 0);
        EXPECT_EQ(calls, c.counts ? 1 : 0);
        // Without a count the shown items become the total, replacing the old one: 900 known and
        // 150 fetched leaves 150.
        EXPECT_EQ(p.totalMatchingCount(), c.counts ? 5000 : shown);
    }
}

TEST(WindowPaginatorTest, FailedStoreCountFallsBackButNeverBelowTheShownItems)
{
    PasteItemWindowPaginator p;
    const Trim r{ItemSnapshot(itemIDs(1, 200)), 250, true, true};
    const auto failed = [] { return std::optional<int>(); };
    p.updateTotalMatchingCount(r, false, failed, 250);
    EXPECT_EQ(p.totalMatchingCount(), 250) << "the feed's count stands in";
    // The 250 from the call before is not kept: with the count failed and a fallback of 0, the 200
    // shown items set the total.
    p.updateTotalMatchingCount(r, false, failed, 0);
    EXPECT_EQ(p.totalMatchingCount(), 200) << "never less than shown";
    p.updateTotalMatchingCount(r, false, [] { return std::optional<int>(120); }, 0);
    EXPECT_EQ(p.totalMatchingCount(), 200) << "a stale count, below what is shown";
}

} // namespace
