#pragma once

// The few store fetches the capture needs, until the item model library
// offers them: each runs on the queue of the context it is given.

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QString>

namespace monitorstore {

inline const QString remoteClipboardType = QStringLiteral("com.apple.is-remote-clipboard");

// Every stored item with this checksum (oldest first); empty on failure.
QList<platform::ObjectPtr> fetchPasteItems(const QString& checksum, platform::ManagedObjectContext& context);
// The first Application with this bundle identifier, or null.
platform::ObjectPtr findApplication(const QString& bundleID, platform::ManagedObjectContext& context);
// The Application standing for another device's clipboard; inserted when missing.
platform::ObjectPtr getOrCreateRemoteDeviceApp(platform::ManagedObjectContext& context);
// The statistics record with the earliest first-launch date, or null.
platform::ObjectPtr findPasteStats(platform::ManagedObjectContext& context);
// The exclusion rule of the application with this bundle identifier, or null.
platform::ObjectPtr fetchExcludeRule(const QString& bundleID, platform::ManagedObjectContext& context);

} // namespace monitorstore
