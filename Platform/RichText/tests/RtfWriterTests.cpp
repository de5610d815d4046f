/*
 * Pins down the bytes the RTF writer produces and checks that the reader turns them back into an
 * equal string. One sample string with varied formatting serves both the comparison with fixed
 * bytes and the round trip, so a change to it also changes the expected bytes. Equal strings must
 * give equal bytes, whatever document they were read from. Strings meant to survive a round trip
 * unchanged have a font on every run, because the reader supplies one where the RTF names none.
 */
#include "Platform/RichText/Rtf.h"
#include "Printers.h"

#include <gtest/gtest.h>

using namespace platform::richtext;

namespace {

Font font(const QString& family, double size, bool bold = false, bool italic = false)
{
    return Font{family, size, bold, italic};
}

// A string that uses every attribute the writer knows.
AttributedString sampler()
{
    AttributedString s;
    Attributes title;
    title.font = font(QStringLiteral("Georgia"), 18, true);
    title.foreground = Color::srgb8(200, 30, 40);
    title.paragraph.alignment = Alignment::Center;
    title.paragraph.spaceAfter = 6;
    s.append(QStringLiteral("Title\n"), title);

    Attributes body;
    body.font = font(QStringLiteral("Helvetica"), 12);
    body.paragraph.leftIndent = 36;
    // A hanging indent: the first line starts 18 points left of the others. In twentieths of a
    // point this is written as \fi-360 beside \li720, and the line height of 1.5 as \sl360 with
    // \slmult1, where 240 is one line.
    body.paragraph.firstLineIndent = -18;
    body.paragraph.lineHeightMultiple = 1.5;
    s.append(QStringLiteral("plain "), body);
    Attributes a = body;
    a.font->italic = true;
    // A plain colour table entry has no place for alpha, so the half transparency is carried by
    // the expanded table, as \c50000.
    a.background = Color::srgb(1, 1, 0, 0.5);
    s.append(QStringLiteral("marked"), a);
    a = body;
    a.underline = LineStyle::Double;
    // The known look fills the plain table with blue for readers that know only that one, while
    // the expanded table keeps the name.
    a.underlineColor = Color::system(QStringLiteral("linkColor"), Rgba{0, 0, 1, 1});
    // The quotes and braces are there to be escaped: quotes for the field instruction, braces for
    // RTF itself.
    a.link = QStringLiteral("https://example.com/?q=\"x\"&y={1}");
    // The link runs across a line feed, so it touches two paragraphs and comes out as two fields,
    // one per paragraph.
    s.append(QStringLiteral(" link\nacross"), a);
    a = body;
    a.strikethrough = LineStyle::Single;
    a.strikethroughColor = Color::gray(0.25);
    // Written as -60, in twentieths of a point.
    a.strokeWidth = -3;
    a.strokeColor = Color::genericRgb(0.5, 0.25, 0.125);
    s.append(QStringLiteral(" gone"), a);
    a = body;
    a.foreground = Color::other(QStringLiteral("displayP3"), {1, 0, 0, 1}, Rgba{1, 0, 0, 1});
    s.append(QStringLiteral("\tcaf\u00e9 \u20ac \U0001f600 {braces} back\\slash\u2028soft"), a);
    s.append(QStringLiteral("\n"), body);
    Attributes right;
    right.font = font(QStringLiteral("Courier New"), 10.5);
    right.paragraph.alignment = Alignment::Right;
    right.paragraph.spaceBefore = 3;
    right.paragraph.rightIndent = 9;
    // No line feed follows, so the expected bytes end this paragraph without \par; adding one
    // would give the text an extra line feed when read back.
    s.append(QStringLiteral("end"), right);
    return s;
}

} // namespace

TEST(RtfWriter, GoldenBytes)
{
    struct Case {
        const char* name;
        AttributedString text;
        QByteArray rtf;
    };
    AttributedString bold(QStringLiteral("Hello "));
    Attributes b;
    // This matches the writer's default family and size, so "world" needs only \b and no \f0 or
    // \fs24. The first run has no font at all and goes out as bare text.
    b.font = font(QStringLiteral("Helvetica"), 12, true);
    bold.append(QStringLiteral("world"), b);

    // Formatting is written as differences from what is in force. Because a closing brace restores
    // the state from before the group, the sampler repeats \i0 and \cb0 in both link fields and
    // again after them. Colours that the plain table expresses exactly, such as the title's, leave
    // their expanded entry empty, and a string with no such need has no expanded table.
    const Case cases[] = {
        {"empty", AttributedString(),
         "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl\\f0\\fnil\\fcharset0 Helvetica;}\n{\\colortbl;}\n\n}"},
        {"plain", AttributedString(QStringLiteral("a\nb")),
         "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl\\f0\\fnil\\fcharset0 Helvetica;}\n{\\colortbl;}\n"
         "a\\par\nb\n}"},
        {"bold", bold,
         "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl\\f0\\fnil\\fcharset0 Helvetica;}\n{\\colortbl;}\n"
         "Hello \\b world\n}"},
        {"sampler", sampler(),
         R"RTF({\rtf1\ansi\ansicpg1252\deff0\uc1
{\fonttbl\f0\fnil\fcharset0 Helvetica;\f1\fnil\fcharset0 Georgia;\f2\fnil\fcharset0 Courier New;}
{\colortbl;\red200\green30\blue40;\red255\green255\blue0;\red0\green0\blue255;\red64\green64\blue64;\red128\green64\blue32;\red255\green0\blue0;}
{\*\expandedcolortbl;;\cssrgb\c100000\c100000\c0\c50000;\cname linkColor;\csgray\c25000;\csgenericrgb\c50000\c25000\c12500;\csdisplayp3\c100000\c0\c0;}
\pard\qc\sa120\f1\fs36\b\cf1 Title\par
\pard\fi-360\li720\sl360\slmult1\f0\fs24\b0\cf0 plain \i\cb2 marked{\field{\*\fldinst{HYPERLINK "https://example.com/?q=\\"x\\"&y=\{1\}"}}{\fldrslt \i0\uldb\ulc3\cb0  link\par
}}{\field{\*\fldinst{HYPERLINK "https://example.com/?q=\\"x\\"&y=\{1\}"}}{\fldrslt \i0\uldb\ulc3\cb0 across}}\i0\strike\strikec4\cb0\strokewidth-60\strokec5  gone\strike0\cf6\strokewidth0\strokec0\tab caf\u233? \u8364? \u-10179?\u-8704? \{braces\} back\\slash\line soft\cf0\par
\pard\qr\ri180\sb60\f2\fs21 end
})RTF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray rtf = writeRtf(c.text);
        EXPECT_EQ(rtf, c.rtf) << rtf.toStdString();
        // The same string always gives the same bytes.
        EXPECT_EQ(writeRtf(c.text), rtf);
        // Only ASCII goes out.
        for (char ch : rtf)
            EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    }

}

// Gathers strings for the features most easily lost on the way and compares each with what the
// reader makes of its RTF, run by run.
TEST(RtfWriter, RoundTrips)
{
    std::vector<AttributedString> strings;
    strings.push_back(sampler());
    strings.push_back(AttributedString(QStringLiteral("x"), Attributes{.font = font(QStringLiteral("Arial"), 9)}));
    // Colours of every kind.
    for (const Color& c : {Color::srgb8(1, 2, 3), Color::srgb(0.12345, 0.5, 1, 0.25),
                           Color::system(QStringLiteral("textColor")), Color::gray(0.75, 0.5),
                           Color::genericRgb(0.1, 0.2, 0.3)}) {
        Attributes a;
        a.font = font(QStringLiteral("Helvetica"), 12);
        // The same colour is used in three roles, each with its own control word but all drawing
        // on one table.
        a.foreground = c;
        a.background = c;
        a.strokeColor = c;
        strings.push_back(AttributedString(QStringLiteral("colour"), a));
    }
    // Every underline and strikethrough style, with and without colours.
    for (LineStyle style : {LineStyle::Single, LineStyle::Double, LineStyle::Thick, LineStyle::Dotted,
                            LineStyle::Dashed, LineStyle::Wave}) {
        Attributes a;
        a.font = font(QStringLiteral("Helvetica"), 12);
        a.underline = style;
        a.underlineColor = Color::srgb8(9, 9, 9);
        // The strikethrough is double only alongside the double underline and single otherwise, so
        // both forms are covered without a loop of their own.
        a.strikethrough = style == LineStyle::Double ? LineStyle::Double : LineStyle::Single;
        AttributedString s(QStringLiteral("a"), a);
        // Only the underline colour is removed between the two runs, so the writer has to cancel
        // it while the underline itself goes on.
        a.underlineColor = Color();
        s.append(QStringLiteral("b"), a);
        strings.push_back(s);
    }
    // Empty paragraphs, trailing line feed, paragraph styles changing back and forth.
    {
        Attributes p;
        p.font = font(QStringLiteral("Helvetica"), 12);
        // The two leading line feeds are empty paragraphs, which must not be merged or dropped.
        AttributedString s(QStringLiteral("\n\none\n"), p);
        p.paragraph.alignment = Alignment::Justified;
        s.append(QStringLiteral("two\n"), p);
        // Going back to default paragraph formatting has to undo the justification, or "three"
        // would be read back justified.
        p.paragraph = {};
        s.append(QStringLiteral("three\n\n"), p);
        strings.push_back(s);
    }
    for (const AttributedString& s : strings) {
        const QByteArray rtf = writeRtf(s);
        EXPECT_EQ(readRtf(rtf), s) << rtf.toStdString();
    }
}

// The one loss in a round trip shown here: an unset font comes back as the default family at 12
// points, so the strings are not equal and the test compares the fields one by one. The colour has
// to survive.
TEST(RtfWriter, RunsWithoutFontReadBackWithTheDefaultFont)
{
    Attributes a;
    a.foreground = Color::srgb8(0, 128, 0);
    const AttributedString read = readRtf(writeRtf(AttributedString(QStringLiteral("x"), a)));
    ASSERT_TRUE(read.attributesAt(0).font);
    EXPECT_EQ(read.attributesAt(0).font->family, defaultFontFamily());
    EXPECT_EQ(read.attributesAt(0).font->pointSize, 12);
    EXPECT_EQ(read.attributesAt(0).foreground, a.foreground);
}

TEST(RtfWriter, SameTextGivesSameBytesWhateverTheSourceKept)
{
    // Two copies of one text from different programs: what reading drops
    // (generator, revision ids, style sheets, pictures) leaves equal bytes.
    const QByteArray first = "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Arial;}{\\*\\generator A 1.0;}"
                             "{\\*\\rsidtbl\\rsid42}\\pard\\f0\\fs20 Hello {\\b world}\\par}";
    // Differs from the first in the layout of the font table, in the order of control words, and
    // in switching bold on and off instead of enclosing it in a group. Both still describe "Hello
    // " in Arial at 10 points, a bold "world" and a plain line feed.
    const QByteArray second = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}{\\stylesheet{\\s0 Normal;}}"
                              "{\\*\\generator B 2.0;}\\f0\\fs20\\insrsid7 Hello \\b world{\\pict 00}\\b0\\par\\pard}";
    // Comparing the written bytes rather than the strings covers the writer as well: its font and
    // colour tables must depend on the text alone.
    EXPECT_EQ(writeRtf(readRtf(first)), writeRtf(readRtf(second)));
}
