#pragma once

#include "Velmo/Settings/SyncViewController.h"

class CloudKitManager;
class RelationshipRepairEntry;

// What the running program gives the sync pane beyond its sync controller.
struct SyncPaneServices {
    CloudKitManager* manager = nullptr;
    // The app's guarded repair, whose flag and cancelling the manager shares.
    RelationshipRepairEntry* repair = nullptr;
    std::function<void(const QUrl&)> routeURL;
    std::function<void()> askSyncOrPurgeLocalData;
    std::function<void()> revealDatabase;
    std::function<void()> resetDatabase;
    std::function<void(const QString&)> copyText;
};

// The pane's environment over the app's sync controller: the engine is read
// at each call, so a location change (a new engine) is followed.
SyncPaneEnvironment syncPaneEnvironment(const SyncPaneServices& services);
