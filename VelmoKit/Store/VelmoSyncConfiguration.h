#pragma once

#include "Cumulet/CoreDataSyncConfiguration.h"

#include <QStringList>

// The history store's sync configuration is CoreDataSyncConfiguration::velmo();
// moving older sync state is CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded().
namespace VelmoSyncConfiguration {
inline const QString containerIdentifier = QStringLiteral("iCloud.app.velmo.Velmo");
inline const QString zoneName = QStringLiteral("Velmo");

// The seven sync-state keys the move carries over, in the order it checks them.
const QStringList& syncStateKeys();
} // namespace VelmoSyncConfiguration
