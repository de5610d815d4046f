#pragma once

#include "Platform/ObjectStore/ObjectID.h"
#include "Velmo/Browser/ItemSnapshot.h"

#include <QList>

// A browser snapshot waiting to be applied, with the selection to restore
// and its refresh flags.
struct DeferredSnapshotUpdate {
    // The browser's update counter right after it was raised for this update.
    quint64 identifier = 0;
    // Already trimmed to the fetch window.
    ItemSnapshot snapshot;
    // Selected after the apply; empty when the first item is to be selected.
    QList<platform::ObjectID> selectedObjectIDs;
    bool forceSelectFirst = false;
    // Carries changed item contents that a replacing update must not lose.
    bool hasInPlaceItemUpdates = false;
    // Configure the visible cells again after the apply: an update with
    // in-place changes was replaced by this one before it was shown.
    bool needsVisibleCellRefresh = false;

    bool operator==(const DeferredSnapshotUpdate&) const = default;
};
