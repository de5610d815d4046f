#pragma once

// An item's content as files and data for exporting and sharing, and
// replacing its image after an edit. Main thread; view-context objects.

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace pasteitem {

// The item's image as JPEG data when its secondary type is public.jpeg,
// else as PNG data; nothing without an image.
std::optional<QByteArray> exportImage(const platform::ManagedObject& item);
// The first stored com.adobe.pdf representation of a PDF item; nothing for
// other items.
std::optional<QByteArray> pdfData(const platform::ManagedObject& item);

// What sharing and dragging hand on: a link or file URL, or a pasteboard item.
using ShareRepresentation = std::variant<QUrl, platform::PasteboardItem>;
// Tried in order: the item's link; its file (a bookmark that no longer
// resolves throws); its image, written into `folder` as the export image
// name; its text, written into `folder` as "<first line>.txt"; its stored
// file URL; its stored representations. Files stay inside `folder` (the
// private temporary folder). Throws platform::Error when a write fails.
ShareRepresentation shareRepresentation(const platform::ManagedObject& item, const QString& folder,
                                        const QDateTime& now = QDateTime::currentDateTime());
// The same with files in Velmo's private temporary folder.
ShareRepresentation shareRepresentation(const platform::ManagedObject& item);

// Replaces an image item's content with edited image data: a new thumbnail
// (at most 512 x 512, never enlarged), the data under `type`, a new
// checksum, and the old cached thumbnail dropped. Nothing changes for data
// that is not an image; returns whether it changed. The caller saves.
bool refreshThumbnail(platform::ManagedObject& item, const QByteArray& data, const QString& type);

} // namespace pasteitem
