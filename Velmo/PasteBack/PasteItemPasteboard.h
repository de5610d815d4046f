#pragma once

// Turning a stored history item back into pasteboard content, plain text,
// file paths and export files. Main thread; items are view-context objects.

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "VelmoKit/Store/PasteItemDataStruct.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace pasteitem {

enum class BulletMarker { dash, star, tickedBox, emptyBox };
QString markerText(BulletMarker marker);

// The settings a write depends on, read once per request by the caller.
struct WriteOptions {
    bool resolvedPlainText = false; // a userDefaults request is written as plain text
    bool enableDynamicText = false;
    QDateTime now = QDateTime::currentDateTime();
};

// Trimmed non-empty lines, each with the marker prefix and a line feed.
QString addingBullets(BulletMarker marker, const QString& text);
// Trimmed non-empty lines numbered by their position among all lines.
QString addingNumbers(const QString& text);
// Each line without its leading number (of its own position) or bullet prefix.
QString removingBullets(const QString& text);
bool textHasBullets(const QString& text);

// "[title](url)", the URL twice without a title; the item's text without a URL.
QString markdownLink(const platform::ManagedObject& item);

// The representations stored for the item, in stored order; none without item data.
QList<PasteItemDataStruct> storedRepresentations(const platform::ManagedObject& item);

// Rich text: converted rich text, or HTML or RTF among the representations.
bool hasRichText(const platform::ManagedObject& item);

// One pasteboard item carrying every stored representation, in stored order.
platform::PasteboardItem pasteboardItem(const platform::ManagedObject& item);
// The plain-text form: the item's text alone; the representations as
// copied for items without text, files and images. A rich item's text that
// holds "yyyy" is a date pattern when dynamic text is on.
platform::PasteboardItem plainTextPasteboardItem(const platform::ManagedObject& item, const WriteOptions& options);
// The pasteboard items one item is written as for a text type.
QList<platform::PasteboardItem> itemsForTextType(const platform::ManagedObject& item,
                                                 const CopyPasteAction::PreferTextType& textType,
                                                 const QString& frontmostBundleID, const WriteOptions& options);

// The path of a file item: its bookmark's path, else the text of a file-URL
// item; a bookmark that no longer resolves counts as none.
std::optional<QString> filePath(const platform::ManagedObject& item);
// All paths joined by line feeds; nothing when one item has none or the list is empty.
std::optional<QString> filePaths(const QList<platform::ObjectPtr>& items);

// isContentEmpty: VelmoKit/Model/PasteItemModel.h.

// A file name safe inside one folder: no "/", NUL or control characters, no
// leading dots, at most `maximumLength` characters; `fallback` when nothing is left.
QString safeFileName(const QString& name, const QString& fallback, int maximumLength = 100);
QString exportImageFileName(const platform::ManagedObject& item, const QDateTime& now);
QString exportTextFileName(const platform::ManagedObject& item, const QDateTime& now);
// Writes the text of a text item into `folder` as "<first line>.txt" and
// returns the path; nothing for items without text. Throws platform::Error.
std::optional<QString> writeShareTextFile(const platform::ManagedObject& item, const QString& folder);

} // namespace pasteitem
