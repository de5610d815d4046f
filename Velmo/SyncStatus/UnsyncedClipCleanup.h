#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

class PersistenceController;

namespace UnsyncedClipCleanup {

// Deletes the clips that never reached the sync location ("synced" NO and
// no "recordData"), then the item data that belongs to no clip and was
// never synced, and saves. A clip uploaded and edited since keeps its
// record data and stays: deleting it here would delete it on every device.
// Returns the number of clips deleted; failures are logged and leave the
// store unchanged (-1).
int deleteUnsyncedOrphanItemData(platform::ManagedObjectContext& context);

// The same on a new background context of `store`; returns at once.
void deleteUnsyncedOrphanItemData(PersistenceController& store);

} // namespace UnsyncedClipCleanup
