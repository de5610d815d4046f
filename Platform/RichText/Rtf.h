#pragma once

#include "Platform/RichText/AttributedString.h"

#include <QByteArray>

namespace platform::richtext {

struct RtfReadOptions {
    // Groups nested deeper than this are read as skipped groups.
    int maxGroupDepth = 256;
    // Past this many runs the rest of the text keeps the formatting it has
    // reached, so that hostile input cannot make memory grow far beyond its size.
    qsizetype maxRuns = 250000;
};

// Reads an RTF document. Unknown control words are ignored, unknown starred
// destinations, pictures, objects, headers and footers are skipped, fields
// give their result text (a hyperlink field gives a link). Malformed or
// truncated input gives the text that could be read.
// Throws platform::Error (Cocoa domain, FileReadCorruptFile) when the bytes
// are not an RTF document at all.
AttributedString readRtf(const QByteArray& data, const RtfReadOptions& options = {});

// True when the bytes start like an RTF document ("{\rtf", after blanks).
bool looksLikeRtf(const QByteArray& data);

// Writes plain RTF 1.x: ASCII only (other characters as \uN with a "?"
// fallback), a font table and a colour table in order of first use, links as
// HYPERLINK fields. The same string always gives the same bytes, and the
// bytes read back to an equal string (colours to 1/100000, lengths to 1/20 pt;
// runs without a font read back with the default font).
QByteArray writeRtf(const AttributedString& text);

// The family a run without a font, or with an empty family, is written with.
inline const QString& defaultFontFamily()
{
    static const QString family = QStringLiteral("Helvetica");
    return family;
}

} // namespace platform::richtext
