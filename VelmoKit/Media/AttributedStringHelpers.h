#pragma once

#include "Platform/RichText/AttributedString.h"

#include <QByteArray>
#include <QChar>

#include <functional>
#include <optional>

// Attributed-string helpers for list cells, editors and RTF export.
namespace TextHelpers {

using CharacterSet = std::function<bool(QChar)>;
// Whitespace and newlines.
CharacterSet whitespaceAndNewlines();

// Deletes characters of the set at the start, then at the end; the
// attributes of the rest are kept.
void trimCharactersInSet(platform::richtext::AttributedString& text, const CharacterSet& set);
platform::richtext::AttributedString attributedStringByTrimmingCharacterSet(const platform::richtext::AttributedString& text,
                                                                            const CharacterSet& set);

// Changes the size of every font in `range` by `delta` points, never below
// `minimumPointSize`; runs without a font get `fallbackFont` at the new size.
// Nothing happens for an empty range or a delta of 0.
void adjustFontSize(platform::richtext::AttributedString& text, platform::richtext::Range range, double delta,
                    const platform::richtext::Font& fallbackFont, double minimumPointSize);

// The whole string as RTF.
QByteArray createData(const platform::richtext::AttributedString& text);

// The first `lines` lines (split at line feeds, kept between the lines);
// the string itself when `lines` < 1 or not below its line count.
platform::richtext::AttributedString attributedStringByLimitingMaxLineNumbers(const platform::richtext::AttributedString& text,
                                                                              qsizetype lines);

// The largest font size list cells show.
inline constexpr double cellMaxFontSize = 14.0;
// Trimmed, fonts above 14 pt set to 14 pt, optionally limited to a line count.
platform::richtext::AttributedString convertForCellDisplay(const platform::richtext::AttributedString& text,
                                                           std::optional<qsizetype> maxLineNumbers);

} // namespace TextHelpers
