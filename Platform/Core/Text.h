#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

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

// The longest prefix of `text` whose UTF-8 form has at most `maxBytes` bytes
// and that ends on a grapheme-cluster boundary.
QString utf8PrefixAtGraphemeBoundary(const QString& text, qsizetype maxBytes);

// The bytes decoded as UTF-8; nothing when they are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

} // namespace platform::text
