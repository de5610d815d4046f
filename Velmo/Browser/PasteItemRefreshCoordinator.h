#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Browser/DeferredSnapshotUpdate.h"
#include "Velmo/Browser/ItemSnapshot.h"
#include "Velmo/Browser/PasteItemWindowPaginator.h"
#include "Velmo/Browser/StoreSaveTracker.h"

#include <optional>

// Decides, for the item browser, whether the store changed since its items
// were last brought up to date, and what to do with each new snapshot the
// feed delivers. Main thread (the tracker's counting aside).
class PasteItemRefreshCoordinator {
public:
    using Section = ItemSnapshot::Section;

    // What becomes of a delivered snapshot. Equal when the cases and their
    // payloads are equal (fields outside a case keep their defaults).
    struct SnapshotEvaluation {
        enum class Kind { noChange, keepDeferred, clearDeferred, apply };

        Kind kind = Kind::noChange;
        // noChange, keepDeferred: the item count of the new snapshot.
        int itemCount = 0;
        // clearDeferred, apply.
        ItemSnapshot snapshot;
        // apply only.
        bool identifiersChanged = false;
        bool forceSelectFirst = false;
        bool hasInPlaceItemUpdates = false;

        // Nothing changed.
        static SnapshotEvaluation noChange(int itemCount) { return {Kind::noChange, itemCount, {}, false, false, false}; }
        // The shown snapshot stays and the pending update stays pending.
        static SnapshotEvaluation keepDeferred(int itemCount)
        {
            return {Kind::keepDeferred, itemCount, {}, false, false, false};
        }
        // The new snapshot equals the shown one; a pending update is obsolete.
        static SnapshotEvaluation clearDeferred(ItemSnapshot snapshot)
        {
            return {Kind::clearDeferred, 0, std::move(snapshot), false, false, false};
        }
        static SnapshotEvaluation apply(ItemSnapshot snapshot, bool identifiersChanged, bool forceSelectFirst,
                                        bool hasInPlaceItemUpdates)
        {
            return {Kind::apply, 0, std::move(snapshot), identifiersChanged, forceSelectFirst, hasInPlaceItemUpdates};
        }

        bool operator==(const SnapshotEvaluation&) const = default;
    };

    // The browser's state when a snapshot arrives.
    struct BrowserState {
        bool isPerformingFetch = false;
        bool isPerformingAppearRefetch = false;
        bool isPerformingWindowExpansionFetch = false;
        // Ready for snapshot updates and in a visible window.
        bool isVisible = false;
        // An item title is being edited inline.
        bool isEditingTitle = false;
        // The panel's stored keep-state setting: 0 always resets to the first
        // item, 1 resets when there is a new item, 2 keeps the last state;
        // other values read as 0.
        int keepStatePolicy = 0;
    };

    PasteItemRefreshCoordinator() = default;
    ~PasteItemRefreshCoordinator() { stopObservingStoreSaves(); }
    PasteItemRefreshCoordinator(const PasteItemRefreshCoordinator&) = delete;
    PasteItemRefreshCoordinator& operator=(const PasteItemRefreshCoordinator&) = delete;

    const StoreSaveTracker& storeSaveTracker() const { return m_storeSaveTracker; }

    // Counts the saves of every other context of `viewContext`'s store,
    // replacing an earlier observation.
    void startObservingStoreSaves(const platform::ContextPtr& viewContext);
    void stopObservingStoreSaves() { m_storeSaveObserver.reset(); }
    bool isObservingStoreSaves() const { return m_storeSaveObserver.isActive(); }

    // The highest tracker version whose saves the browser has seen; never decreases.
    quint64 lastHandledStoreSaveVersion() const { return m_lastHandledStoreSaveVersion; }
    // Raises lastHandledStoreSaveVersion to `version`; a smaller one changes nothing.
    // Pass the version read before the fetch or the snapshot it covers.
    void markHandled(quint64 version);
    bool hasUnhandledStoreSaves() const { return m_storeSaveTracker.currentVersion() != m_lastHandledStoreSaveVersion; }

    // Judges a trimmed snapshot against the shown one and the pending update.
    static SnapshotEvaluation evaluate(const PasteItemWindowPaginator::SnapshotTrimResult& trimmed,
                                       const ItemSnapshot& current,
                                       const std::optional<DeferredSnapshotUpdate>& deferred,
                                       const BrowserState& state);

private:
    StoreSaveTracker m_storeSaveTracker;
    platform::NotificationCenter::Observation m_storeSaveObserver;
    quint64 m_lastHandledStoreSaveVersion = 0;
};
