/*
 * Checks the in-memory model of styled text: how colours are classified, converted and compared,
 * and how a string keeps its attribute runs in step with its characters. Most string tests edit
 * one value in steps, so each expectation depends on the edits above it and their order matters.
 * Ranges are a location and a length, and the two small helpers supply attribute sets that differ
 * from each other and from the default.
 */
#include "Platform/RichText/AttributedString.h"
#include "Printers.h"

#include <gtest/gtest.h>

using namespace platform::richtext;

namespace {

Attributes bold()
{
    Attributes a;
    a.font = Font{QStringLiteral("Helvetica"), 12, true, false};
    return a;
}

Attributes red()
{
    Attributes a;
    a.foreground = Color::srgb(1, 0, 0);
    return a;
}

} // namespace

TEST(Color, KindsAreToldApart)
{
    EXPECT_TRUE(Color().isAbsent());
    // A system colour is known by its name alone, so no components are needed to classify it.
    EXPECT_TRUE(Color::system(QStringLiteral("labelColor")).isDynamicSystemColor());
    EXPECT_EQ(Color::srgb(1, 0, 0).kind(), Color::Kind::SRGB);
    EXPECT_EQ(Color::gray(0.5).kind(), Color::Kind::Other);

    // Not a colour: absent.
    EXPECT_TRUE(Color::fromVariant(QVariant(42)).isAbsent());
    EXPECT_TRUE(Color::fromVariant(QVariant(QStringLiteral("red"))).isAbsent());
    EXPECT_TRUE(Color::fromVariant(QVariant()).isAbsent());
    // A variant that really holds a colour gives back that same colour, so the absent results
    // above come from the type of the content.
    EXPECT_EQ(Color::fromVariant(QVariant::fromValue(Color::srgb(0, 1, 0))), Color::srgb(0, 1, 0));
}

TEST(Color, SrgbComponents)
{
    // Clamped to 0...1.
    auto c = Color::srgb(1.5, -0.2, 0.5, 2).srgbaComponents();
    ASSERT_TRUE(c);
    // Each channel is clamped by itself: 1.5 becomes 1, -0.2 becomes 0, 0.5 stays, and the alpha
    // of 2 becomes 1.
    EXPECT_EQ(*c, (Rgba{1, 0, 0.5, 1}));
    // Gray converts; a pattern-like colour of an unknown space does not.
    EXPECT_EQ(*Color::gray(0.25, 0.5).srgbaComponents(), (Rgba{0.25, 0.25, 0.25, 0.5}));
    EXPECT_FALSE(Color::other(QStringLiteral("pattern"), {}, std::nullopt).srgbaComponents());
    EXPECT_FALSE(Color().srgbaComponents());
    // A system colour has components only through its known look.
    EXPECT_FALSE(Color::system(QStringLiteral("labelColor")).srgbaComponents());
    EXPECT_TRUE(Color::system(QStringLiteral("labelColor"), Rgba{0, 0, 0, 0.85}).srgbaComponents());
}

TEST(Color, Equality)
{
    EXPECT_EQ(Color::srgb(0.1, 0.2, 0.3), Color::srgb(0.1, 0.2, 0.3));
    EXPECT_NE(Color::srgb(0.1, 0.2, 0.3), Color::srgb(0.1, 0.2, 0.3, 0.5));
    EXPECT_NE(Color::srgb(0.5, 0.5, 0.5), Color::gray(0.5)); // other space
    // System colours compare by name. The known look is only a hint for conversion, so a colour
    // with it equals one without it.
    EXPECT_EQ(Color::system(QStringLiteral("labelColor")),
              Color::system(QStringLiteral("labelColor"), Rgba{0, 0, 0, 1}));
    EXPECT_NE(Color::system(QStringLiteral("labelColor")), Color::system(QStringLiteral("textColor")));
    EXPECT_NE(Color(), Color::srgb(0, 0, 0));
}

TEST(AttributedString, RunsAreNormalised)
{
    AttributedString s;
    s.append(QStringLiteral("ab"), bold());
    s.append(QStringLiteral("cd"), bold());
    s.append(QStringLiteral("ef"), red());
    ASSERT_EQ(s.runs().size(), 2u);
    // The second append carries the same attributes as the first, so both share one run of four
    // characters. The red run starts where that one ends, at 4.
    EXPECT_EQ(s.runs()[0].range, (Range{0, 4}));
    EXPECT_EQ(s.runs()[1].range, (Range{4, 2}));

    // Built differently, equal by characters and attributes.
    AttributedString t(QStringLiteral("abcdef"), bold());
    t.setAttributes({4, 2}, red());
    EXPECT_EQ(s, t);
    // Only the last character turns bold again, which leaves bold "abcd", red "e" and bold "f"
    // against the red "ef" of the other string.
    t.setAttributes({5, 1}, bold());
    EXPECT_NE(s, t);
    EXPECT_NE(AttributedString(QStringLiteral("x")), AttributedString(QStringLiteral("y")));
}

TEST(AttributedString, EditingByRange)
{
    AttributedString s(QStringLiteral("Hello world"));
    s.setAttributes({6, 5}, bold());
    Range r;
    // The out parameter receives the whole run around the index, not just the one character: index
    // 7 lies in "world", which starts at 6 and is 5 long.
    EXPECT_EQ(s.attributesAt(7, &r), bold());
    EXPECT_EQ(r, (Range{6, 5}));

    // The range ends inside the bold run, so that run is split: "Hello " is blue, "wo" is bold and
    // blue, "rld" is bold only. The callback changes one field and must leave the others of each
    // run as they were.
    s.modifyAttributes({0, 8}, [](Attributes& a) { a.foreground = Color::srgb(0, 0, 1); });
    ASSERT_EQ(s.runs().size(), 3u);
    EXPECT_TRUE(s.attributesAt(0).foreground.isPresent());
    EXPECT_FALSE(s.attributesAt(0).font);
    EXPECT_TRUE(s.attributesAt(7).font->bold);
    EXPECT_TRUE(s.attributesAt(7).foreground.isPresent());
    EXPECT_TRUE(s.attributesAt(9).foreground.isAbsent());

    // Replaced text takes the attributes of the first replaced character.
    s.replaceCharacters(Range{6, 5}, QStringLiteral("there"));
    EXPECT_EQ(s.string(), QStringLiteral("Hello there"));
    EXPECT_TRUE(s.attributesAt(10).font->bold);
    // Inserted text takes the attributes of the character before it.
    s.replaceCharacters(Range{11, 0}, QStringLiteral("!"));
    EXPECT_EQ(s.attributesAt(11), s.attributesAt(10));

    s.deleteCharacters({0, 6});
    EXPECT_EQ(s.string(), QStringLiteral("there!"));
    // Runs are moved along with the text: after the first six characters go, the first run has to
    // start at 0 again.
    EXPECT_EQ(s.runs().front().range.location, 0);

    AttributedString inserted(QStringLiteral("<>"), red());
    s.insert(2, inserted);
    EXPECT_EQ(s.string(), QStringLiteral("th<>ere!"));
    EXPECT_EQ(s.attributesAt(2), red());
    // A substring carries its attributes with it and its runs count from its own start, otherwise
    // it could not equal the string that was inserted.
    EXPECT_EQ(s.substring({2, 2}), inserted);

    // Out-of-range edits are clipped, not fatal.
    s.setAttributes({100, 5}, red());
    // The range is cut to the part that overlaps the text, here all eight characters. An emptied
    // string keeps no run, not even one of length zero.
    s.deleteCharacters({-3, 1000});
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(s.runs().empty());
}

TEST(AttributedString, LimitingLines)
{
    AttributedString s(QStringLiteral("one\ntwo\nthree"));
    s.setAttributes({4, 3}, bold());
    // A limit of 0 means no limit. Limits at or above the number of lines, here three, also return
    // the string unchanged.
    EXPECT_EQ(s.limitedToLines(0), s);
    EXPECT_EQ(s.limitedToLines(3), s);
    EXPECT_EQ(s.limitedToLines(5), s);
    const AttributedString two = s.limitedToLines(2);
    // The line feed that ends the last kept line is dropped too, so the result does not end in an
    // empty line.
    EXPECT_EQ(two.string(), QStringLiteral("one\ntwo"));
    EXPECT_EQ(two.attributesAt(5), bold());
    EXPECT_EQ(s.limitedToLines(1).string(), QStringLiteral("one"));
    // Only line feeds split lines.
    EXPECT_EQ(AttributedString(QStringLiteral("a\u2028b\rc")).limitedToLines(1).string(),
              QStringLiteral("a\u2028b\rc"));
}

TEST(AttributedString, Trimming)
{
    AttributedString s(QStringLiteral(" \n abc \n"));
    // The leading space, line feed and space fill indexes 0 to 2, so "abc" starts at 3. Trimming
    // must shift the bold run back to 0 for the comparison to hold.
    s.setAttributes({3, 3}, bold());
    s.trimWhitespaceAndNewlines();
    EXPECT_EQ(s, AttributedString(QStringLiteral("abc"), bold()));
    AttributedString blank(QStringLiteral(" \n\t "));
    blank.trimWhitespaceAndNewlines();
    EXPECT_TRUE(blank.isEmpty());
}
