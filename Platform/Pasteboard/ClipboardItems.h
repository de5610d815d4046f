#pragma once

// Turning what one X11 selection holds into pasteboard items and back. The
// format <-> type identifier mapping itself is Platform/UniformTypes'.

#include "Platform/Pasteboard/PasteboardItem.h"

#include <QByteArray>
#include <QList>
#include <QPair>

namespace platform::clipboarditems {

using FormatEntry = QPair<QByteArray, QByteArray>; // (format or target name, bytes)

// Of the formats an owner offers, those worth reading, in offered order: one
// format per type identifier (the best one), none of X11's own targets, and
// no image conversions that merely repeat image/png.
QList<QByteArray> formatsToRead(const QList<QByteArray>& offered);

// Of the formats worth reading, those a capture stores: every non-image
// format, and of the images only image/png when offered, else the first
// image format.
QList<QByteArray> formatsToCapture(const QList<QByteArray>& offered);

// Turns what was read (in offered order) into pasteboard items: one item,
// plus one more item per further URI of a URI list.
QList<PasteboardItem> itemsFromFormats(const QList<FormatEntry>& entries);

// What was read, plus every concealed marker among the formats asked for
// that was not read (timed out, refused, over the cap): an offered marker
// counts as present unless its bytes were read and say otherwise.
QList<FormatEntry> withUnreadMarkers(const QList<QByteArray>& asked, QList<FormatEntry> read);

// Merges items into what one X11 selection can hold: texts joined into one
// text/plain, URLs into one text/uri-list (plus x-special/gnome-copied-files
// for files), other types from the first item that has them.
QList<FormatEntry> formatsFromItems(const QList<PasteboardItem>& items);

} // namespace platform::clipboarditems
