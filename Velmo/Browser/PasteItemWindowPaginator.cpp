/*
 * Keeps a growing limit on how many browser items are loaded and works out whether more exist
 * beyond it. Each delivered snapshot goes through trim, whose result then feeds
 * updateTotalMatchingCount. The total found there decides whether expandWindow and expandToAll may
 * move the limit, so a stale total stops or permits growth wrongly.
 */
#include "Velmo/Browser/PasteItemWindowPaginator.h"

#include "Platform/Core/Error.h"
#include "VelmoKit/Store/StoreModel.h"

#include <algorithm>

using namespace platform;

PasteItemWindowPaginator::SnapshotTrimResult PasteItemWindowPaginator::trim(const ItemSnapshot& delivered)
{
    const int count = delivered.numberOfItems();
    if (m_currentLimit == 0 || count <= m_currentLimit) {
        m_needsCompaction = false;
        m_lastOverflowIdentifiers.clear();
        return {delivered, count, false, false};
    }
    // With a limit of 200, 301 items set the flag. 201 to 300 leave it as it was, so an earlier
    // overflow stays marked until the feed fits, the window changes or a fetch succeeds.
    if (count > m_currentLimit + compactionBuffer)
        m_needsCompaction = true;
    QList<ObjectID> overflow = delivered.itemIdentifiers().mid(m_currentLimit);
    const bool tailChanged = overflow != m_lastOverflowIdentifiers;
    m_lastOverflowIdentifiers = std::move(overflow);
    ItemSnapshot trimmed = delivered;
    // Identifiers are unique in a snapshot: cutting the tail deletes exactly the overflow.
    trimmed.keepFirstItems(m_currentLimit);
    return {std::move(trimmed), count, true, tailChanged};
}

bool PasteItemWindowPaginator::expandWindow(int loadedCount)
{
    if (!hasMoreItems(loadedCount))
        return false;
    // With limit 200, 200 loaded and 450 matching, the limit becomes 400; a second call makes it
    // 600, and then nothing is left to load.
    m_currentLimit = std::max(m_currentLimit, loadedCount) + pageIncrement;
    m_needsCompaction = false;
    m_lastOverflowIdentifiers.clear();
    return true;
}

bool PasteItemWindowPaginator::expandToAll(int loadedCount)
{
    if (!hasMoreItems(loadedCount))
        return false;
    m_currentLimit = 0;
    m_needsCompaction = false;
    m_lastOverflowIdentifiers.clear();
    return true;
}

void PasteItemWindowPaginator::reset()
{
    m_currentLimit = initialLimit;
    m_totalMatchingCount = 0;
    m_needsCompaction = false;
    m_lastOverflowIdentifiers.clear();
}

void PasteItemWindowPaginator::didFetch()
{
    m_needsCompaction = false;
    m_lastOverflowIdentifiers.clear();
}

bool PasteItemWindowPaginator::hasMoreItems(int loadedCount) const
{
    return m_currentLimit != 0 && loadedCount < m_totalMatchingCount;
}

double PasteItemWindowPaginator::scrollLoadThreshold(double visibleHeight) const
{
    // A view 800 points high gives 1200; one of 200 would give 300 and is lifted to 400.
    return std::max(visibleHeight * scrollThresholdMultiplier, minScrollThresholdPoints);
}

bool PasteItemWindowPaginator::shouldLoadMore(int selectionIndex, int loadedCount) const
{
    // With 200 loaded, selecting index 180 or later asks for more.
    return hasMoreItems(loadedCount)
        && (loadedCount < keyboardLoadMoreThreshold || selectionIndex >= loadedCount - keyboardLoadMoreThreshold);
}

bool PasteItemWindowPaginator::needsWindowReset() const
{
    if (m_needsCompaction || m_currentLimit > initialLimit)
        return true;
    return m_currentLimit == 0 && m_totalMatchingCount > initialLimit;
}

bool PasteItemWindowPaginator::needsStoreCount(const SnapshotTrimResult& result, bool isPerformingFetch) const
{
    if (m_currentLimit == 0)
        return false;
    if (result.didTrimTail || result.rawCount >= m_currentLimit)
        return true;
    // A short, uncut snapshot after a total that filled the window may mean that items went away,
    // so the old total is checked again, except during a fetch.
    return !isPerformingFetch && m_totalMatchingCount >= m_currentLimit;
}

void PasteItemWindowPaginator::updateTotalMatchingCount(const SnapshotTrimResult& result, bool isPerformingFetch,
                                                        const std::function<std::optional<int>()>& countStore,
                                                        int feedCount)
{
    const int shown = result.snapshot.numberOfItems();
    if (!needsStoreCount(result, isPerformingFetch)) {
        m_totalMatchingCount = shown;
        return;
    }
    // A missing callback counts as a failed count, so feedCount serves both cases.
    const std::optional<int> stored = countStore ? countStore() : std::nullopt;
    m_totalMatchingCount = std::max(stored.value_or(feedCount), shown);
}

std::optional<int> countMatchingPasteItems(ManagedObjectContext& context, const Predicate& predicate)
{
    FetchRequest request = PasteItem::fetchRequest();
    request.predicate = predicate;
    try {
        return context.count(request);
    } catch (const Error&) {
        return std::nullopt;
    }
}
