#pragma once

#include "Platform/Concurrency/Task.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

class CoreDataSyncEngine;
class PersistenceController;
class SyncCoordinator;
namespace platform {
class ManagedObjectContext;
class UserDefaults;
} // namespace platform

// The periodic clean-up of old clips and of the persistent history sync has
// already read. History goes only up to the sync coordinator's history token
// (none: none goes); clips older than the retention go unless relations from
// the cloud still wait for their targets while sync is on.
namespace OldItemsCleanup {

struct Sources {
    PersistenceController* store = nullptr;
    // The app-group settings ("enableSync").
    std::shared_ptr<platform::UserDefaults> settings;
    // The retention in days (0 or less: never by age).
    std::function<qint64()> retentionDays;
    // The sync controller's coordinator and engine, read at each clean-up; null before sync was made.
    std::function<std::shared_ptr<SyncCoordinator>()> coordinator;
    std::function<std::shared_ptr<CoreDataSyncEngine>()> engine;
};

// Starts the clean-up and returns at once: the token and the pending count
// are read in a task, the deletions run on a new background context of the
// store. The handle ends when the clean-up has (tests wait on it).
platform::TaskHandle<void> cleanOldItems(const Sources& sources);

struct Outcome {
    bool historyDeleted = false;
    // Clips deleted or taken out of the All list; none when skipped or by retention.
    std::optional<int> oldItems;
    bool saved = false;
};

// The background step on `context`'s queue: deletes the history up to the
// archived token (`tokenBytes`, none or unreadable: no history), then the
// old clips unless `pendingRelations` wait while sync is on, and saves.
// Failures are logged; a failed save leaves the clips in place.
Outcome deleteOldItemsAndHistory(platform::ManagedObjectContext& context, const std::optional<QByteArray>& tokenBytes,
                                 qint64 pendingRelations, bool syncEnabled, qint64 retentionDays);

} // namespace OldItemsCleanup
