/*
 * Sorts each delivered snapshot into one of four outcomes: report no change, leave the pending
 * update, drop the pending update, or apply. evaluate works from its arguments alone and splits
 * first on whether the new snapshot equals the shown one. Separately, a store-save version records
 * how far the browser has caught up with the tracker.
 */
#include "Velmo/Browser/PasteItemRefreshCoordinator.h"

using Evaluation = PasteItemRefreshCoordinator::SnapshotEvaluation;

namespace {

bool forcesFirstSelection(const ItemSnapshot& next, bool didTrimTail, const ItemSnapshot& current,
                          const std::optional<DeferredSnapshotUpdate>& deferred,
                          const PasteItemRefreshCoordinator::BrowserState& state)
{
    // Growing the window never moves the selection.
    if (state.isPerformingWindowExpansionFetch)
        return false;
    const bool hidden = !state.isVisible;
    switch (state.keepStatePolicy) {
    case 2:
        return false;
    case 1:
        // A hidden browser resets on any change of identifiers, even a removal such as [A, B]
        // becoming [A].
        return hidden || state.isPerformingAppearRefetch;
    default: {
        if (next.numberOfItems() > current.numberOfItems() || state.isPerformingAppearRefetch)
            return true;
        // Two empty snapshots have the same (absent) first item.
        const bool firstItemChanged = next.firstItemIdentifier() != current.firstItemIdentifier();
        // [A, B] becoming [X, A] keeps the count at 2, so the test above misses the new item; the
        // changed first item together with a trimmed tail reveals it even in a visible browser.
        if (firstItemChanged && (hidden || didTrimTail))
            return true;
        return deferred && deferred->forceSelectFirst && (hidden || state.isEditingTitle);
    }
    }
}

} // namespace

void PasteItemRefreshCoordinator::startObservingStoreSaves(const platform::ContextPtr& viewContext)
{
    m_storeSaveObserver.reset();
    m_storeSaveObserver = m_storeSaveTracker.observeSaves(viewContext);
}

void PasteItemRefreshCoordinator::markHandled(quint64 version)
{
    if (version > m_lastHandledStoreSaveVersion)
        m_lastHandledStoreSaveVersion = version;
}

Evaluation PasteItemRefreshCoordinator::evaluate(const PasteItemWindowPaginator::SnapshotTrimResult& trimmed,
                                                 const ItemSnapshot& current,
                                                 const std::optional<DeferredSnapshotUpdate>& deferred,
                                                 const BrowserState& input)
{
    BrowserState state = input;
    if (state.keepStatePolicy < 0 || state.keepStatePolicy > 2)
        state.keepStatePolicy = 0;
    const ItemSnapshot& next = trimmed.snapshot;
    const bool pendingInPlace = deferred && deferred->hasInPlaceItemUpdates;

    if (next == current) {
        if (state.isPerformingFetch || trimmed.overflowTailChanged) {
            if (!deferred)
                return Evaluation::noChange(next.numberOfItems());
            if (pendingInPlace)
                return Evaluation::keepDeferred(next.numberOfItems());
            return Evaluation::clearDeferred(next);
        }
        if (!deferred || pendingInPlace) {
            // Same identifiers: the contents of some items changed in place.
            return Evaluation::apply(next, false, !state.isVisible && state.keepStatePolicy == 1, true);
        }
        return Evaluation::clearDeferred(next);
    }

    // The pending flag survives only while the browser is hidden or a title is being edited;
    // otherwise the result reports a change of identifiers alone.
    const bool keepInPlace = pendingInPlace && (!state.isVisible || state.isEditingTitle);
    return Evaluation::apply(next, true, forcesFirstSelection(next, trimmed.didTrimTail, current, deferred, state),
                             keepInPlace);
}
