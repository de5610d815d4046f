#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <optional>

class PersistenceController;
namespace platform { class ManagedObjectContext; }

// Store work of the start-up sequence. Main thread unless said otherwise.
namespace storestartup {

// Makes sure the default All list exists, in the view context, and saves
// when that changed anything; a failed save is logged, never thrown.
platform::ObjectPtr getOrCreateDefaultAllList(PersistenceController& store);

// Creates the default application exclusions once per store: when the
// statistics record's "defaultExcludeRulesCreated" is not set, adds the rules
// and sets it, in one save. A failed save is logged; the next call tries
// again. Runs on the context's queue.
void createDefaultExclusionRulesIfNeeded(platform::ManagedObjectContext& context);

// How long ago this process started, in ms, from its start time the kernel
// keeps (in clock ticks since boot, so never less than the true time);
// nothing when that cannot be read.
std::optional<qint64> millisecondsSinceProcessStart();

} // namespace storestartup
