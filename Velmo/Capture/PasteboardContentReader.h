#pragma once

#include "Velmo/Capture/PasteboardReadPolicy.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {
class Pasteboard;
}

// Small readers of the content of a pasteboard, for the capture filters,
// the content rules and the pasteboard viewer. Main thread.
struct PasteboardContentReader {
    // The pasteboard's type list, then each item's types; each type once, at
    // its first occurrence. Empty when nothing can be read.
    static QStringList allTypes(platform::Pasteboard& pasteboard);

    // The paths of the items' file URLs ("public.file-url"), in item order,
    // duplicates kept; no file-system access.
    static QStringList filePaths(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy);

    // The pasteboard's "public.utf8-plain-text" string, or nothing.
    static std::optional<QString> plainText(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy);

    PasteboardContentReader() = delete;
};

// The byte size of a copy, summed over its items: an item whose first type
// is a file URL counts the size on disk of an image file it names (and
// nothing for any other file); every other item counts the bytes of each of
// its types that the policy does not skip.
qint64 totalDataSize(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy);

// The bytes the copy holds in memory (every type of every item, less the
// skipped ones), without looking at any file.
qint64 inMemoryDataSize(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy);
