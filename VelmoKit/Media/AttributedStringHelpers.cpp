/*
 * Trims, shortens, restyles and exports platform attributed strings. Functions that return nothing
 * change the caller's string, while those that return a string leave their input alone.
 * convertForCellDisplay() chains the steps: trim a copy, cap the fonts, then limit the lines.
 */
#include "VelmoKit/Media/AttributedStringHelpers.h"

#include "Platform/RichText/Rtf.h"

#include <algorithm>

namespace TextHelpers {

using platform::richtext::AttributedString;
using platform::richtext::Attributes;
using platform::richtext::Font;
using platform::richtext::Range;

CharacterSet whitespaceAndNewlines()
{
    return [](QChar c) { return c.isSpace(); };
}

void trimCharactersInSet(AttributedString& text, const CharacterSet& set)
{
    // Calling an empty std::function would throw, so an unset set means no trimming.
    if (!set)
        return;
    text.trim(set);
}

AttributedString attributedStringByTrimmingCharacterSet(const AttributedString& text, const CharacterSet& set)
{
    AttributedString copy = text;
    trimCharactersInSet(copy, set);
    return copy;
}

void adjustFontSize(AttributedString& text, Range range, double delta, const Font& fallbackFont, double minimumPointSize)
{
    if (range.length <= 0 || delta == 0)
        return;
    text.modifyAttributes(range, [&](Attributes& a) {
        Font font = a.font.value_or(fallbackFont);
        // With 12 pt, a delta of -4 and a minimum of 9, the computed 8 is raised to 9.
        font.pointSize = std::max(font.pointSize + delta, minimumPointSize);
        a.font = font;
    });
}

QByteArray createData(const AttributedString& text)
{
    return platform::richtext::writeRtf(text);
}

AttributedString attributedStringByLimitingMaxLineNumbers(const AttributedString& text, qsizetype lines)
{
    return text.limitedToLines(lines);
}

AttributedString convertForCellDisplay(const AttributedString& text, std::optional<qsizetype> maxLineNumbers)
{
    // Trimming comes before the line limit so that leading blank lines do not use it up:
    // "\n\nA\nB" limited to one line gives "A".
    AttributedString result = attributedStringByTrimmingCharacterSet(text, whitespaceAndNewlines());
    result.modifyAttributes({0, result.length()}, [](Attributes& a) {
        if (a.font && a.font->pointSize > cellMaxFontSize)
            a.font->pointSize = cellMaxFontSize;
    });
    if (!maxLineNumbers)
        return result;
    return attributedStringByLimitingMaxLineNumbers(result, *maxLineNumbers);
}

} // namespace TextHelpers
