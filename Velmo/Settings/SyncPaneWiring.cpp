/*
 * Binds the sync pane's environment to the running sync controller, mostly as closures that ask
 * the controller again when they are called. A new location's engine is therefore picked up
 * without rebuilding the pane. The closures keep plain references to the controller and the repair
 * entry, so both must outlive the environment and whatever copies its functions.
 */
#include "Velmo/Settings/SyncPaneWiring.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/Sync/CloudKitManager.h"
#include "Velmo/SyncStatus/RelationshipRepairEntry.h"
#include "Velmo/SyncStatus/SyncTexts.h"
#include "Velmo/SyncStatus/SyncViewModel.h"

#include <QDateTime>

SyncPaneEnvironment syncPaneEnvironment(const SyncPaneServices& services)
{
    // The manager is dereferenced unchecked and must be set; a null repair is allowed.
    CloudKitManager& manager = *services.manager;
    SyncPaneEnvironment e;
    e.syncStatus = [&manager] { return manager.syncStatus(); };
    e.environmentIsReady = [&manager] { return manager.environmentIsReady(); };
    // The address of the controller's own observable, not a copy of its value: the pane subscribes
    // to it and reads it again before a repair.
    e.isRelationshipRepairInProgress = &manager.isRelationshipRepairInProgress();
    // Without a repair entry these functions stay empty, which greys out the pane's repair entry.
    if (RelationshipRepairEntry* repair = services.repair) {
        e.hasRelationshipRepairTask = [repair] { return repair->hasRepairTask(); };
        e.cancelRelationshipRepair = [repair] { repair->cancelRepair(); };
        e.repairRelationships = [repair] { return repair->repairRelationships(); };
        e.relationshipRepairSummary = [](const RelationshipRepairReport& report) {
            return SyncTexts::relationshipRepairSummary(report);
        };
    }
    e.applySyncPreference = [&manager] { manager.applySyncPreference(); };
    e.syncNow = [&manager] { return manager.syncNow(); };
    e.restartEnvironment = [&manager] { return manager.restartEnvironment(); };
    e.fetchAllChanges = [&manager] { return manager.fetchAllChanges(); };
    // Without a sync location sync is not set up, which is no failure to
    // warn about (as in the browser's bottom bar).
    const auto shownStatus = [&manager] {
        return platform::cloud::SyncLocation::isSet(platform::UserDefaults::standard()) ? manager.syncStatus()
                                                                                       : CloudSyncStatus::idle();
    };
    e.makeSyncViewModel = [&manager, shownStatus]() -> std::unique_ptr<SyncViewModel> {
        auto model = std::make_unique<SyncViewModel>(shownStatus(), [&manager] {
            // With no location set the engine counts as absent even if the controller still holds
            // one, so the text is made from no date.
            const auto engine = platform::cloud::SyncLocation::isSet(platform::UserDefaults::standard())
                                    ? manager.engine()
                                    : nullptr;
            return SyncTexts::lastSyncText(engine ? engine->lastSyncDate() : std::nullopt,
                                           QDateTime::currentDateTimeUtc());
        });
        // Statuses come from the controller, which follows whichever engine
        // the location has now; the fetch progress from the engine of the moment.
        QObject::connect(&manager, &CloudKitManager::syncStatusChanged, model.get(),
                         [shownStatus, m = model.get()] { m->receiveStatus(shownStatus()); });
        // The progress stream is bound once, to the engine present when the model is made. The
        // status stream handed over is a default one because statuses already arrive through the
        // signal connected above.
        if (const auto engine = manager.engine()) {
            using Progress = CoreDataSyncEngine::SyncFetchProgress;
            model->follow(platform::Subscription<CloudSyncStatus>(), engine->syncProgressUpdates(), [](const Progress& p) {
                // Counting has no total yet and passes on the count alone; fetching passes both
                // numbers.
                return p.kind == Progress::Case::countingCloudRecords
                           ? SyncStatusLine::FetchProgress::countingCloudRecords(p.count)
                           : SyncStatusLine::FetchProgress::fetching(p.count, p.expectedTotal);
            });
        }
        return model;
    };
    // Without an engine (no location, sync never started) the streams end at once.
    e.syncLogUpdates = [&manager] {
        const auto engine = manager.engine();
        return engine ? engine->syncLogUpdates() : platform::Subscription<SyncLogEntry>();
    };
    e.syncStatusUpdates = [&manager] {
        const auto engine = manager.engine();
        return engine ? engine->syncStatusUpdates() : platform::Subscription<CloudSyncStatus>();
    };
    e.clearSyncLog = [&manager]() -> QCoro::Task<void> {
        // There is no co_await in this body, so the log is cleared during the call itself.
        if (const auto engine = manager.engine())
            engine->clearSyncLog();
        co_return;
    };
    // These may be empty; an empty revealDatabase, for example, leaves its menu entry disabled.
    e.copyText = services.copyText;
    e.routeURL = services.routeURL;
    e.askSyncOrPurgeLocalData = services.askSyncOrPurgeLocalData;
    e.revealDatabase = services.revealDatabase;
    e.resetDatabase = services.resetDatabase;
    return e;
}
