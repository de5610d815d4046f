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

// Leaves one of each default list (the Image, Text, Link and Today smart
// lists, known by their rule; the pinned list, by its name), one list of
// each other type and name, and one
// statistics record: installs that made their defaults before they first
// met each keep their own until then. Every install keeps the same one (the
// smallest record name among those the cloud has seen; of all when it has
// seen none), so they agree without asking each other. Items of a removed
// list move to the kept one; the kept statistics take the earliest first
// launch, the largest counts and every flag set. Saves only when that
// changed anything; a failed save is logged.
void deduplicateStoreDefaults(platform::ManagedObjectContext& context);

// Leaves one application per bundle identifier and one item per content
// (checksum and base type): two installs that made them apart (a history
// moved with an archive, then the old install's sync location joined) keep
// the same one, as deduplicateStoreDefaults chooses. The kept item takes the
// largest copy count, the latest time, and a list, application or content
// it lacked; the kept application its duplicates' items and exclusion rule.
// The stored saved state is read, not unsaved changes. Saves only when that
// changed anything; a failed save is logged.
void deduplicateSharedContent(platform::ManagedObjectContext& context);

// deduplicateDefaultAllLists, deduplicateStoreDefaults, then
// deduplicateSharedContent, on a new
// background context of `store`; main thread.
QCoro::Task<void> runDeduplication(PersistenceController& store);

} // namespace syncstoreupkeep
