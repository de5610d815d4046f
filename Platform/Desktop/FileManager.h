#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>

namespace platform {

// Shows files selected in the desktop's file manager: the
// org.freedesktop.FileManager1 service's ShowItems on `bus`; when no file
// manager answers there, the folder of each file opens (openURL) instead.
// Returns at once; `done` runs on the main thread with true when the file
// manager took them; `failed` runs there first with the reason when the
// folders could not be opened either. Paths that are not absolute are left
// out; nothing happens for an empty list.
void revealInFileManager(const QStringList& paths, const QDBusConnection& bus = QDBusConnection::sessionBus(),
                         std::function<void(bool shownByFileManager)> done = {},
                         std::function<void(const QString& reason)> failed = {});

} // namespace platform
