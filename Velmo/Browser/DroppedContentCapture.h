#pragma once

#include "Platform/Desktop/Workspace.h"

#include <optional>

class PasteboardCapture;
class QMimeData;

// Content that another program drops onto the item browser, stored as new
// history items the way a copy is: attributed to the source application,
// without the copy sound and without capture statistics. Main thread.
namespace droppedcontent {

// The application a drop came from: that of the drag's source window when
// the desktop named one, else the active window's; never Velmo itself
// (nothing then).
std::optional<platform::RunningApplication>
sourceApplication(const std::optional<platform::RunningApplication>& dragSource,
                  const std::optional<platform::RunningApplication>& activeApplication);
// The same with the source of the drag now over this program's windows
// (platform::DragSource).
std::optional<platform::RunningApplication>
sourceApplication(const std::optional<platform::RunningApplication>& activeApplication);

// Reads the dropped data and queues it for storing. False, storing nothing,
// without a source application or without anything to store.
bool capture(PasteboardCapture& capture, const QMimeData& data,
             const std::optional<platform::RunningApplication>& source);

} // namespace droppedcontent
