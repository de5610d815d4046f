#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/Capture/UniversalPasteboard.h"

#include <QSize>
#include <QString>

#include <optional>

namespace platform {
class ManagedObjectContext;
class UserDefaults;
} // namespace platform

// The settings a new item's content depends on, read once per capture.
struct NewItemOptions {
    bool enableHexColorAutomaticRecognition = false;
    float ignoreClipboardDataLargerThan = 0; // megabytes; the embedding policy's user limit

    static NewItemOptions fromSettings(const platform::UserDefaults& settings);
    // From the application's settings suite.
    static NewItemOptions fromSettings();
};

namespace NewItemContent {
// Thumbnails fit this box, aspect ratio kept.
inline constexpr QSize thumbnailMaxSize{512, 512};
// Colour pattern searched in the text when colour recognition is on.
inline const QString colorPattern = QStringLiteral("^#?([0-9a-fA-F]{6})$");
inline const QString colorType = QStringLiteral("com.apple.cocoa.pasteboard.color");
} // namespace NewItemContent

// The first type of read item `index`: the first public type
// (publicTypeIdentifiers) whose bytes are present and not empty, else the
// first entry type with non-empty bytes, else nothing. The capture's
// checksum is taken of this type's bytes.
std::optional<QString> firstDataType(const UniversalPasteboard& pasteboard, qsizetype index);

// Inserts a new PasteItem (and its PasteItemData holding every
// representation) for read item `index` into `context` and returns it;
// nothing, inserting nothing, when the item has no first type. `application`
// may be null. Runs on the context's queue; does not save. Never throws for
// content: a conversion that fails leaves its field unset.
platform::ObjectPtr createNewPasteItem(const platform::ObjectPtr& application, qsizetype index,
                                       const QString& checksum, platform::ManagedObjectContext& context,
                                       const UniversalPasteboard& pasteboard,
                                       const NewItemOptions& options = NewItemOptions::fromSettings());
