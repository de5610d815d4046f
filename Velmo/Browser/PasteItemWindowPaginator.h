#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "Velmo/Browser/ItemSnapshot.h"

#include <QList>

#include <functional>
#include <optional>

// The item browser's fetch window: the first 200 items in display order,
// growing by 200, or everything (limit 0). Delivered snapshots are trimmed
// back to the window. Main thread; changes nothing but itself.
class PasteItemWindowPaginator {
public:
    struct SnapshotTrimResult {
        ItemSnapshot snapshot;
        // Items in the delivered snapshot.
        int rawCount = 0;
        bool didTrimTail = false;
        // The cut tail differs from the one cut last time (order matters).
        bool overflowTailChanged = false;

        bool operator==(const SnapshotTrimResult&) const = default;
    };

    static constexpr int initialLimit = 200;
    static constexpr int pageIncrement = 200;
    // Overflow beyond the window that marks it for compaction.
    static constexpr int compactionBuffer = 100;
    // Scroll distance from the end, in visible heights, that loads the next page.
    static constexpr double scrollThresholdMultiplier = 1.5;
    static constexpr double minScrollThresholdPoints = 400.0;
    // Selection distance from the window's end, in items, that loads the next page.
    static constexpr int keyboardLoadMoreThreshold = 20;

    // The fetch limit; 0: no limit.
    int currentLimit() const { return m_currentLimit; }
    // Stored items matching the browser's predicate, as far as known.
    int totalMatchingCount() const { return m_totalMatchingCount; }
    void setTotalMatchingCount(int count) { m_totalMatchingCount = count; }
    // The feed delivered more than currentLimit + compactionBuffer items.
    bool needsCompaction() const { return m_needsCompaction; }
    // What the last cutting trim cut off the end.
    const QList<platform::ObjectID>& lastOverflowIdentifiers() const { return m_lastOverflowIdentifiers; }

    // Cuts a delivered snapshot back to the window.
    SnapshotTrimResult trim(const ItemSnapshot& delivered);

    // Grows the window by one page past max(limit, loadedCount); false (and
    // nothing changes) when unlimited or everything matching is loaded.
    bool expandWindow(int loadedCount);
    // Drops the limit; declines as expandWindow does.
    bool expandToAll(int loadedCount);
    // Back to a fresh window of 200.
    void reset();
    // A successful fetch: the window starts clean.
    void didFetch();

    bool hasMoreItems(int loadedCount) const;
    // Distance from the content's end, in points, within which scrolling loads more.
    double scrollLoadThreshold(double visibleHeight) const;
    // Keyboard navigation moving the selection to `index`.
    bool shouldLoadMore(int selectionIndex, int loadedCount) const;
    // Overflowed far or grown past the first page: reset on the next return to the top.
    bool needsWindowReset() const;

    // Whether the store must be counted after a delivered snapshot.
    bool needsStoreCount(const SnapshotTrimResult& result, bool isPerformingFetch) const;
    // Sets totalMatchingCount after a delivered snapshot. `countStore` is
    // called only when needsStoreCount holds and answers none when counting
    // failed; `feedCount` (the items of the feed) stands in then. Never less
    // than the items shown.
    void updateTotalMatchingCount(const SnapshotTrimResult& result, bool isPerformingFetch,
                                  const std::function<std::optional<int>()>& countStore, int feedCount);

private:
    int m_currentLimit = initialLimit;
    int m_totalMatchingCount = 0;
    bool m_needsCompaction = false;
    QList<platform::ObjectID> m_lastOverflowIdentifiers;
};

// The number of stored "PasteItem" objects matching `predicate` in `context`
// (on its thread); none when counting fails.
std::optional<int> countMatchingPasteItems(platform::ManagedObjectContext& context, const platform::Predicate& predicate);
