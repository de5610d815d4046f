#pragma once

#include <QString>

namespace platform::text {

// Folding for comparisons that ignore case ([c]) and diacritics ([d]):
// full Unicode case folding ("STRASSE" and "straße" fold alike) and removal
// of combining marks after canonical decomposition ("Café" ~ "cafe").
// The result is in NFC.
QString fold(const QString& text, bool caseInsensitive = true, bool diacriticInsensitive = true);

// True when `haystack` contains `needle` under the folding above.
bool containsFolded(const QString& haystack, const QString& needle, bool caseInsensitive = true,
                    bool diacriticInsensitive = true);

// Number of user-perceived characters (extended grapheme clusters).
qsizetype graphemeCount(const QString& text);

// The first `count` grapheme clusters of `text`.
QString graphemePrefix(const QString& text, qsizetype count);

} // namespace platform::text
