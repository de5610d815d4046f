/*
 * Checks what the refresh coordinator decides when a list of item identifiers arrives while
 * another is shown: ignore it, keep or drop the update still waiting, or apply it. Each table row
 * holds the incoming and the shown snapshot, the kind of waiting update and the browser's state;
 * check() passes them to a static function and compares the whole result. No browser or store is
 * created and nothing carries over from row to row. The last test covers the comparison operators
 * on which the tables depend.
 */
#include "Velmo/Browser/PasteItemRefreshCoordinator.h"

#include "BrowserTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace browsertest;
using Evaluation = PasteItemRefreshCoordinator::SnapshotEvaluation;
using State = PasteItemRefreshCoordinator::BrowserState;
using Trim = PasteItemWindowPaginator::SnapshotTrimResult;

// Readable failures.
void PrintTo(const Evaluation& e, std::ostream* os)
{
    // Indexed by the numeric value of the kind, so the names must stay in the order of the enum; a
    // kind inserted in the middle would shift the labels.
    static const char* const names[] = {"noChange", "keepDeferred", "clearDeferred", "apply"};
    *os << names[int(e.kind)] << "(count " << e.itemCount << ", snapshot " << e.snapshot.numberOfSections() << "/"
        << e.snapshot.numberOfItems() << ", changed " << e.identifiersChanged << ", first " << e.forceSelectFirst
        << ", inPlace " << e.hasInPlaceItemUpdates << ")";
}

namespace {

// What is waiting when the new snapshot arrives: nothing, an update with neither flag, one with
// in-place item changes, or one that asks for the first item to be selected.
enum class Pending { none, plain, inPlace, forcingFirst };

std::optional<DeferredSnapshotUpdate> pending(Pending kind)
{
    if (kind == Pending::none)
        return std::nullopt;
    DeferredSnapshotUpdate update;
    update.identifier = 7;
    // Shares no identifier with the snapshots in the tables, so a result that wrongly carried the
    // waiting snapshot would not compare equal.
    update.snapshot = snapshot({9, 8});
    update.hasInPlaceItemUpdates = kind == Pending::inPlace;
    update.forceSelectFirst = kind == Pending::forcingFirst;
    return update;
}

struct Case {
    const char* what;
    ItemSnapshot next;
    ItemSnapshot current;
    Pending deferred;
    State state;
    Evaluation expected;
    // Last and with defaults, so that just the rows about a cut tail need to spell these two out.
    bool didTrimTail = false;
    bool overflowTailChanged = false;
};

void check(const Case& c)
{
    SCOPED_TRACE(c.what);
    // The count is taken from the snapshot itself, which is why rows with three items expect
    // noChange(3) and keepDeferred(3).
    const Trim trimmed{c.next, c.next.numberOfItems(), c.didTrimTail, c.overflowTailChanged};
    EXPECT_EQ(PasteItemRefreshCoordinator::evaluate(trimmed, c.current, pending(c.deferred), c.state), c.expected);
}

const State visible{.isVisible = true};
// A state with nothing set stands for a hidden browser with policy 0; the table rows for that
// policy use it directly.
const State hidden{};
// Takes the state by value, so the shared constants stay as they are.
State with(State s, int keepState)
{
    s.keepStatePolicy = keepState;
    return s;
}

TEST(SnapshotEvaluationTest, SameIdentifiersAsShown)
{
    const ItemSnapshot s = snapshot({3, 2, 1});
    // The three flags of apply are, in order: identifiers changed, select the first item, in-place
    // updates. With equal identifiers the first is false throughout. A plain waiting update holds
    // {9, 8}; once the feed is back at the shown {3, 2, 1} that update has no purpose and is
    // cleared. During a fetch nothing is applied, but waiting in-place changes are kept. A change
    // confined to the cut tail touches no shown item, so it gives noChange.
    const Case cases[] = {
        {"nothing pending: contents changed in place", s, s, Pending::none, visible, Evaluation::apply(s, false, false, true)},
        {"hidden with policy 1 selects the first", s, s, Pending::none, with(hidden, 1), Evaluation::apply(s, false, true, true)},
        {"hidden with policy 0 keeps the selection", s, s, Pending::none, hidden, Evaluation::apply(s, false, false, true)},
        {"visible with policy 1 keeps the selection", s, s, Pending::none, with(visible, 1),
         Evaluation::apply(s, false, false, true)},
        {"pending in-place update is superseded", s, s, Pending::inPlace, visible, Evaluation::apply(s, false, false, true)},
        {"pending plain update reverted", s, s, Pending::plain, hidden, Evaluation::clearDeferred(s)},
        {"during a fetch", s, s, Pending::none, State{.isPerformingFetch = true, .isVisible = true}, Evaluation::noChange(3)},
        {"during a fetch, pending in-place update kept", s, s, Pending::inPlace, State{.isPerformingFetch = true},
         Evaluation::keepDeferred(3)},
        {"during a fetch, pending plain update dropped", s, s, Pending::plain, State{.isPerformingFetch = true},
         Evaluation::clearDeferred(s)},
        {"only the cut tail changed", s, s, Pending::none, visible, Evaluation::noChange(3), true, true},
        {"only the cut tail changed, in-place update kept", s, s, Pending::inPlace, visible, Evaluation::keepDeferred(3),
         true, true},
        {"the same cut tail again", s, s, Pending::none, visible, Evaluation::apply(s, false, false, true), true, false},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(SnapshotEvaluationTest, NewIdentifiersAndTheFirstSelection)
{
    const ItemSnapshot shown = snapshot({3, 2, 1});
    const ItemSnapshot newer = snapshot({4, 3, 2, 1});
    const ItemSnapshot reordered = snapshot({1, 3, 2});
    const ItemSnapshot fewer = snapshot({3, 2});
    // Has a section without items, unlike a default-made snapshot, which has no section at all.
    // One row below compares the two.
    const ItemSnapshot empty = ItemSnapshot(QList<platform::ObjectID>{});
    // Not visible, so without the expansion flag a hidden browser's rules would apply and policy 1
    // would select the first item.
    const State expanding{.isPerformingWindowExpansionFetch = true};
    const State appearing{.isPerformingAppearRefetch = true, .isVisible = true};
    const State editing{.isVisible = true, .isEditingTitle = true};
    // Under policy 0 a visible browser goes to the first item when the top one changed and the
    // list grew: {3, 2, 1} to {4, 3, 2, 1} does, {1, 3, 2} does not, with three items before and
    // after. If the tail was cut, the count can no longer show growth, and the new top item is
    // enough. Policy 1 selects the first item when hidden or on the refetch at appearing; policy 2
    // does not select it even then.
    const Case cases[] = {
        {"policy 2 never forces, hidden", newer, shown, Pending::forcingFirst, with(hidden, 2),
         Evaluation::apply(newer, true, false, false)},
        {"policy 2 never forces, appearing", newer, shown, Pending::none, with(appearing, 2),
         Evaluation::apply(newer, true, false, false)},
        {"policy 0, more items, visible", newer, shown, Pending::none, visible, Evaluation::apply(newer, true, true, false)},
        {"an unknown policy reads as 0", newer, shown, Pending::none, with(visible, 7),
         Evaluation::apply(newer, true, true, false)},
        {"policy 0, moved to the top, visible", reordered, shown, Pending::none, visible,
         Evaluation::apply(reordered, true, false, false)},
        {"policy 0, moved to the top, hidden", reordered, shown, Pending::none, hidden,
         Evaluation::apply(reordered, true, true, false)},
        {"policy 0, moved to the top, tail cut", reordered, shown, Pending::none, visible,
         Evaluation::apply(reordered, true, true, false), true, true},
        {"policy 0, same first item, tail cut", fewer, shown, Pending::none, visible,
         Evaluation::apply(fewer, true, false, false), true, true},
        {"policy 0, appear refetch", fewer, shown, Pending::none, appearing, Evaluation::apply(fewer, true, true, false)},
        {"policy 0, pending forced first while editing", fewer, shown, Pending::forcingFirst, editing,
         Evaluation::apply(fewer, true, true, false)},
        {"policy 0, pending forced first while visible", fewer, shown, Pending::forcingFirst, visible,
         Evaluation::apply(fewer, true, false, false)},
        {"policy 0, window expansion never forces", newer, shown, Pending::forcingFirst, expanding,
         Evaluation::apply(newer, true, false, false)},
        {"policy 1, window expansion never forces", newer, shown, Pending::none, with(expanding, 1),
         Evaluation::apply(newer, true, false, false)},
        {"policy 1, visible", newer, shown, Pending::none, with(visible, 1), Evaluation::apply(newer, true, false, false)},
        {"policy 1, hidden", fewer, shown, Pending::none, with(hidden, 1), Evaluation::apply(fewer, true, true, false)},
        {"policy 1, appear refetch", fewer, shown, Pending::none, with(appearing, 1),
         Evaluation::apply(fewer, true, true, false)},
        // An empty feed against a data source that has no section yet.
        {"two empty snapshots have the same first item", empty, ItemSnapshot(), Pending::none, hidden,
         Evaluation::apply(empty, true, false, false)},
        {"emptied while hidden", empty, shown, Pending::none, hidden, Evaluation::apply(empty, true, true, false)},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(SnapshotEvaluationTest, NewIdentifiersKeepPendingInPlaceChangesUntilShown)
{
    const ItemSnapshot shown = snapshot({3, 2, 1});
    // Item 2 is gone and 3 stays on top, so no row selects the first item and the in-place flag is
    // what varies.
    const ItemSnapshot fewer = snapshot({3, 1});
    // Waiting in-place changes are carried into the result while the browser is hidden or a title
    // is being edited. A visible browser without editing gets false, as does a waiting update that
    // had none.
    const Case cases[] = {
        {"hidden", fewer, shown, Pending::inPlace, hidden, Evaluation::apply(fewer, true, false, true)},
        {"visible: applied at once", fewer, shown, Pending::inPlace, visible, Evaluation::apply(fewer, true, false, false)},
        {"editing a title", fewer, shown, Pending::inPlace, State{.isVisible = true, .isEditingTitle = true},
         Evaluation::apply(fewer, true, false, true)},
        {"pending without in-place changes", fewer, shown, Pending::plain, hidden, Evaluation::apply(fewer, true, false, false)},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(SnapshotEvaluationTest, EvaluationsAndSnapshotsCompareStructurally)
{
    EXPECT_EQ(snapshot({1, 2}), snapshot({1, 2}));
    EXPECT_NE(snapshot({1, 2}), snapshot({2, 1}));
    // Both have no items; they differ because the one built from an empty list holds the main
    // section.
    EXPECT_NE(ItemSnapshot(), ItemSnapshot(QList<platform::ObjectID>{})) << "section count differs";
    EXPECT_EQ(ItemSnapshot().sectionIdentifiers(), QList<ItemSnapshot::Section>{});
    EXPECT_EQ(snapshot({}).sectionIdentifiers(), QList<ItemSnapshot::Section>{ItemSnapshot::Section::main});
    // Each pair differs in one respect: kind, count, snapshot or a single flag. If equality
    // skipped one of these, wrong results in the tables above would pass unnoticed.
    EXPECT_NE(Evaluation::noChange(2), Evaluation::keepDeferred(2));
    EXPECT_NE(Evaluation::noChange(2), Evaluation::noChange(3));
    EXPECT_NE(Evaluation::clearDeferred(snapshot({1})), Evaluation::clearDeferred(snapshot({2})));
    EXPECT_NE(Evaluation::apply(snapshot({1}), true, false, false), Evaluation::apply(snapshot({1}), true, false, true));
}

} // namespace
