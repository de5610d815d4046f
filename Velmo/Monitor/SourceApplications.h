#pragma once

// Source applications: the Application records that history items and
// application exclusion rules point to. Everything here runs on the queue of
// the context it is given and does not save.

#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace sourceapplications {

// The PNG of an application's icon: its desktop entry's icon name looked up
// in the user's icon theme, the themes it inherits, hicolor and the pixmaps
// folders (SVG, PNG or XPM; scalable icons drawn at 128 px), or an absolute
// file; none when no readable icon is found. An icon file is encoded once and
// read again only when its modification time or size changes.
std::optional<QByteArray> iconData(const QString& iconName);

// The application of a desktop entry file (the "bundle" of an application
// here); null when no entry can be read there or it has no identifier. The
// record found for an identifier is remembered and used again while it
// exists in the context's store with that identifier.
platform::ObjectPtr findOrCreate(const QString& desktopEntryPath, platform::ManagedObjectContext& context);
// The application a copy is attributed to; null without bundle identifier.
platform::ObjectPtr findOrCreate(const platform::RunningApplication& app, platform::ManagedObjectContext& context);
// Replaces the icon when the new one's byte count differs (or none is stored).
void updateIconIfChanged(const platform::ObjectPtr& application, const std::optional<QByteArray>& icon);

// Called with (object ID, old update date) whenever an icon is replaced,
// after the cached image of the old icon has been dropped.
void setIconInvalidationHandler(std::function<void(const platform::ObjectID&, const QDateTime&)> handler);

// The desktop entries excluded by default in a new store: password managers.
const QStringList& defaultExclusionEntryIDs();
// Adds an enabled exclusion rule for each default application that is
// installed and has none yet. Does not save.
void createDefaultAppExclusionRules(platform::ManagedObjectContext& context);

} // namespace sourceapplications
