/*
 * Checks the rich text helpers on short strings with known attributes: trimming, font size
 * changes, cell display, line limits and RTF output. Strings are built with withFont where the
 * size matters, and sizeAt reads it back at one index, so attributes are checked along with the
 * text. Some helpers change the string they are given and others return a new one, and the checks
 * follow that difference.
 */
#include "VelmoKit/Media/AttributedStringHelpers.h"

#include "Platform/RichText/Rtf.h"

#include <gtest/gtest.h>

using namespace TextHelpers;
using namespace platform::richtext;

namespace {
Attributes withFont(double size, bool bold = false)
{
    Attributes a;
    a.font = Font{QStringLiteral("Helvetica"), size, bold, false};
    return a;
}
// The -1 for a character without a font matches none of the sizes expected below.
double sizeAt(const AttributedString& s, qsizetype i)
{
    const auto& a = s.attributesAt(i);
    return a.font ? a.font->pointSize : -1;
}
} // namespace

TEST(TextHelpers, TrimKeepsAttributes)
{
    AttributedString s(QStringLiteral(" \n\t"));
    Attributes red;
    red.foreground = Color::srgb(1, 0, 0);
    s.append(QStringLiteral("abc"), red);
    s.append(QStringLiteral("\n  \n"), {});
    trimCharactersInSet(s, whitespaceAndNewlines());
    EXPECT_EQ(s.string(), "abc");
    EXPECT_EQ(s.attributesAt(0).foreground, Color::srgb(1, 0, 0));
    // One run is left: the whitespace runs on both sides must vanish, not stay behind empty.
    EXPECT_EQ(s.runs().size(), 1u);

    const AttributedString blank(QStringLiteral(" \n \n"));
    EXPECT_TRUE(attributedStringByTrimmingCharacterSet(blank, whitespaceAndNewlines()).isEmpty());
    EXPECT_EQ(blank.string(), " \n \n") << "the copy is trimmed, not the original";
    AttributedString digits(QStringLiteral("12ab34"));
    trimCharactersInSet(digits, [](QChar c) { return c.isDigit(); });
    EXPECT_EQ(digits.string(), "ab");
}

TEST(TextHelpers, AdjustFontSizeTable)
{
    const Font fallback{QStringLiteral("Menlo"), 13, false, false};
    // The minimum is a floor on the new size: 10 - 4 = 6 is raised to 8. Text without a font
    // starts from the fallback, so 13 - 4 = 9.
    struct Case {
        std::optional<double> size;
        double delta, minimum, expected;
    } cases[] = {
        {10, -4, 8, 8},
        {20, -4, 8, 16},
        {12, 3, 8, 15},
        {std::nullopt, -4, 8, 9}, // the fallback font at the new size
        {12, 0, 8, 12},           // delta 0: nothing
    };
    for (const auto& c : cases) {
        AttributedString s(QStringLiteral("xyz"), c.size ? withFont(*c.size) : Attributes{});
        adjustFontSize(s, {0, 3}, c.delta, fallback, c.minimum);
        if (c.delta == 0) {
            // A zero delta must not even give the fallback font to text that had none.
            EXPECT_EQ(s.attributesAt(0).font.has_value(), c.size.has_value());
            continue;
        }
        EXPECT_EQ(sizeAt(s, 1), c.expected);
        if (!c.size) {
            EXPECT_EQ(s.attributesAt(1).font->family, "Menlo");
        }
    }
    AttributedString partial(QStringLiteral("abcd"), withFont(20));
    // The range is start and length, so characters 1 and 2 grow and character 3 keeps its size.
    adjustFontSize(partial, {1, 2}, 2, fallback, 1);
    EXPECT_EQ(sizeAt(partial, 0), 20);
    EXPECT_EQ(sizeAt(partial, 1), 22);
    EXPECT_EQ(sizeAt(partial, 3), 20);
    // An empty range changes nothing; otherwise character 1 would now be 24.
    adjustFontSize(partial, {1, 0}, 2, fallback, 1);
    EXPECT_EQ(sizeAt(partial, 1), 22);
}

TEST(TextHelpers, CellDisplayAndLineLimit)
{
    AttributedString s(QStringLiteral("  Heading\n"), withFont(24, true));
    s.append(QStringLiteral("body one\nbody two\nbody three\n\n"), withFont(12));
    const AttributedString all = convertForCellDisplay(s, std::nullopt);
    EXPECT_EQ(all.string(), "Heading\nbody one\nbody two\nbody three");
    // The 24 point heading comes out at 14 and stays bold, while the 12 point body is left alone.
    // Index 9 lies in the second line, since "Heading" and its line break take 8 characters.
    EXPECT_EQ(sizeAt(all, 0), 14);
    EXPECT_TRUE(all.attributesAt(0).font->bold);
    EXPECT_EQ(sizeAt(all, 9), 12);
    const AttributedString two = convertForCellDisplay(s, 2);
    EXPECT_EQ(two.string(), "Heading\nbody one");
    EXPECT_EQ(sizeAt(two, 9), 12);

    const AttributedString lines(QStringLiteral("a\nb\nc"));
    // A limit of 0 means no limit, and a limit at or above the line count returns the text
    // unchanged.
    EXPECT_EQ(attributedStringByLimitingMaxLineNumbers(lines, 0), lines);
    EXPECT_EQ(attributedStringByLimitingMaxLineNumbers(lines, 3), lines);
    EXPECT_EQ(attributedStringByLimitingMaxLineNumbers(lines, 7), lines);
    EXPECT_EQ(attributedStringByLimitingMaxLineNumbers(lines, 1).string(), "a");
}

TEST(TextHelpers, CreateDataIsRtfThatReadsBack)
{
    AttributedString s(QStringLiteral("Café "), withFont(13));
    Attributes bold = withFont(13, true);
    bold.foreground = Color::srgb(0, 0, 1);
    s.append(QStringLiteral("bold"), bold);
    const QByteArray rtf = createData(s);
    EXPECT_TRUE(rtf.startsWith("{\\rtf1"));
    EXPECT_EQ(readRtf(rtf).string(), s.string());
    // Index 6 is inside "bold", because the first run is five characters long.
    EXPECT_TRUE(readRtf(rtf).attributesAt(6).font->bold);
}
