#pragma once

// Opening a history item's file or link with its default application,
// showing its file in the file manager, and the menu titles that name the
// application. Main thread; items are view-context objects.

#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace pasteitem {

// The file a file item's bookmark names now; nothing without a bookmark.
// Throws platform::Error when the bookmark no longer resolves.
std::optional<QUrl> fileURL(const platform::ManagedObject& item);

// For an item with a link: "Open with <application>" ("Browser" when no
// application takes the link), "Open" when the link is the application's
// own entry; nothing without a link.
std::optional<QString> openMenuTitle(const platform::ManagedObject& item,
                                     platform::DefaultApplications& applications = platform::DefaultApplications::shared());
// "Open File with <application>" when the item's file resolves and an
// application opens its type; nothing otherwise.
std::optional<QString> openFileMenuTitle(const platform::ManagedObject& item,
                                         platform::DefaultApplications& applications = platform::DefaultApplications::shared());

// True when the item's file resolves: the file manager can show it,
// whether or not an application opens its type.
bool hasResolvedFile(const platform::ManagedObject& item);

// Opens each item's file, else its link, with its default application
// (platform::openURL); items with neither are skipped. Returns how many
// could not be opened (refused or failed).
int openItems(const QList<platform::ObjectPtr>& items);

// The bus the file manager is asked on: the session bus unless set.
QDBusConnection fileManagerBus();
void setFileManagerBus(const QDBusConnection& bus);

// Shows the resolvable files of the items in the file manager (else their
// folders open); items without one are skipped. False when there was none.
bool showItemsInFileManager(const QList<platform::ObjectPtr>& items, const QDBusConnection& bus = fileManagerBus());

} // namespace pasteitem
