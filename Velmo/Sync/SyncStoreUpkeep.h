#pragma once

#include <QCoroTask>

class PersistenceController;
namespace platform { class ManagedObjectContext; }

// Store work kept beside sync. Each runs on the given context's queue and
// never throws; failures go to the "PasteSyncSupport" log.
namespace syncstoreupkeep {

// Makes the store's defaults once: the statistics record, the default lists
// (Image, Text, Link and Today smart lists and the pinned list) and the
// default application exclusions, each half guarded by its flag of the
// statistics record and stored in the same save. A failed save stores no
// flag, so the next call does the work again.
void createDefaultListsAndRulesIfNeeded(platform::ManagedObjectContext& context);

// Leaves one default All list, saving only when that changed anything. A
// failed save is logged and the changes stay in the context.
void deduplicateDefaultAllLists(platform::ManagedObjectContext& context);

// deduplicateDefaultAllLists on a new background context of `store`; main thread.
QCoro::Task<void> runDeduplication(PersistenceController& store);

} // namespace syncstoreupkeep
