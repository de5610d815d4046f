/*
 * Runs RTF and HTML samples through RichTextDisplayAdapter::adapt with light, classic dark and
 * adaptive dark options and checks the colours that come out. A table drives most of it: each
 * Fixture holds a source, the options, and checks for the container colour and for single runs;
 * the Fixtures test reads the source, adapts it and applies them. A check returns an empty message
 * when it is satisfied, so a failed comparison prints the reason. Further tests cover the premises
 * of the table, empty text, paragraph styles and text that has the colour of its own background.
 */
#include "VelmoKit/Content/RichTextDisplayAdapter.h"

#include "Platform/RichText/Rtf.h"
#include "Platform/RichText/TextDocument.h"
#include "Platform/RichText/tests/Printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using platform::richtext::AttributedString;
using platform::richtext::Attributes;
using platform::richtext::Color;
using platform::richtext::Range;

namespace {

// One shared colour table: 1 white, 2 black, 3 red, 4 yellow, 5 grey of
// brightness 0.3, 6 code-listing background (OKLCH L ~0.21), 7 grey with
// contrast ~3.2 and 8 grey with contrast ~2.5 against the dark surface,
// 9 light grey code text, 10 dark grey page, 11 black (given an alpha by
// an expanded table where a case needs it).
QByteArray rtf(const char* body, const char* extraTables = "")
{
    // The leading semicolon of the colour table leaves entry 0 automatic, so the listed colours
    // start at 1, and \cf0 or \cb0 ends a colour.
    QByteArray out = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;}"
                     "{\\colortbl;\\red255\\green255\\blue255;\\red0\\green0\\blue0;\\red255\\green0\\blue0;"
                     "\\red255\\green255\\blue0;\\red77\\green77\\blue77;\\red24\\green24\\blue24;"
                     "\\red111\\green111\\blue111;\\red94\\green94\\blue94;\\red200\\green200\\blue200;"
                     "\\red50\\green50\\blue50;\\red0\\green0\\blue0;}";
    // Goes into the header, ahead of the body whose colours it refines.
    out += extraTables;
    // \fs24 counts half points, so this is 12 pt. The blank ends the control word and is not text.
    // The same holds in the samples, which is why some have two blanks where one is meant to show.
    out += "\\f0\\fs24 ";
    out += body;
    out += "}";
    return out;
}

const Color kWhite = Color::srgb8(255, 255, 255);
const Color kBlack = Color::srgb8(0, 0, 0);
const Color kRed = Color::srgb8(255, 0, 0);
const Color kCodeBackground = Color::srgb8(24, 24, 24);

// A check of one colour; an empty message means it holds.
using ColorCheck = std::function<std::string(const Color&)>;

// Goes through the PrintTo hook of the rich text tests, so these messages show a colour the way
// GoogleTest prints it.
std::string describe(const Color& c)
{
    std::ostringstream os;
    platform::richtext::PrintTo(c, &os);
    return os.str();
}

// Demands that there is no colour. An empty ColorCheck is different: the Fixtures test skips it.
ColorCheck absent()
{
    return [](const Color& c) { return c.isPresent() ? "expected no colour, got " + describe(c) : std::string(); };
}

ColorCheck is(const Color& expected)
{
    // Captured by value, because the check is kept in the fixture table after the argument is
    // gone.
    return [expected](const Color& c) {
        return c == expected ? std::string() : "expected " + describe(expected) + ", got " + describe(c);
    };
}

// Turns the components into SRGBAColor, the type that offers contrast and OKLCH conversion; a
// colour without such components stays nullopt.
std::optional<SRGBAColor> rgba(const Color& c)
{
    const auto v = c.srgbaComponents();
    if (!v)
        return std::nullopt;
    return SRGBAColor{v->red, v->green, v->blue, v->alpha};
}

// An sRGB colour of the given OKLCH lightness (and at most that chroma).
ColorCheck oklch(double lightness, double maxChroma = 0.005, double tolerance = 0.01)
{
    // Works with a tolerance because colours that went through OKLCH rarely land on round numbers:
    // oklch(0.93) accepts a lightness from 0.92 to 0.94 and a chroma up to 0.005, which is nearly
    // grey.
    return [=](const Color& c) {
        const auto v = rgba(c);
        // The kind is tested first, so a colour of another kind fails even if its components would
        // fit.
        if (c.kind() != Color::Kind::SRGB || !v)
            return "expected an sRGB colour, got " + describe(c);
        const auto lch = v->toOKLCH();
        if (std::abs(lch.lightness - lightness) > tolerance || lch.chroma > maxChroma + 1e-9)
            return "expected L " + std::to_string(lightness) + " C <= " + std::to_string(maxChroma) + ", got L "
                + std::to_string(lch.lightness) + " C " + std::to_string(lch.chroma);
        // Spelt as std::string because the return statements of a lambda without a declared return
        // type must agree in type.
        return std::string();
    };
}

// A changed colour that reaches 4.5:1 against `background`.
ColorCheck readableOn(SRGBAColor background)
{
    return [=](const Color& c) {
        const auto v = rgba(c);
        if (c.kind() != Color::Kind::SRGB || !v)
            return "expected an sRGB colour, got " + describe(c);
        const double ratio = v->contrastRatio(background);
        // 4.5:1 is the WCAG AA minimum for text of normal size.
        return ratio >= 4.5 ? std::string() : "contrast only " + std::to_string(ratio);
    };
}

// Expectations for one run of the result. A check left as {} says nothing about that colour.
struct RunCheck {
    const char* at; // first occurrence of this text
    ColorCheck foreground;
    ColorCheck background;
    ColorCheck underlineColor;
};

enum class Format { Rtf, Html };

struct Fixture {
    const char* name;
    Format format;
    QByteArray source;
    RichTextDisplayOptions options;
    ColorCheck container;
    // Covers the whole text with its attributes, so it also guards runs that have no check of
    // their own; false demands at least one difference.
    bool unchanged; // the copy equals the input read
    std::vector<RunCheck> runs;
};

// Classic and adaptive differ in the second flag alone; the third is off in all three.
constexpr RichTextDisplayOptions kLight{false, false, false};
constexpr RichTextDisplayOptions kClassic{true, false, false};
constexpr RichTextDisplayOptions kAdaptive{true, true, false};

// The background of the yellow highlight once darkened.
SRGBAColor darkenedYellow()
{
    const auto lch = SRGBAColor{1, 1, 0, 1}.toOKLCH();
    // Lightness is turned round and squeezed into 0.25 to 0.45, so the brightest highlight ends up
    // darkest; hue stays. Yellow has a lightness of about 0.97 and a chroma of 0.21: (1 - 0.97) *
    // 0.2 + 0.25 = 0.256, and the chroma is capped at 0.09. The yellow highlight case expects
    // these figures.
    return SRGBAColor::fromOKLCH((1 - lch.lightness) * 0.2 + 0.25, std::min(lch.chroma, 0.09), lch.hue, 1);
}

// The two dark modes treat paper differently. Classic keeps it: a white page, or dark grey text
// without a page, gives a white container, and uncoloured text beside a white page turns black.
// Adaptive removes it: the white background goes and black text is lightened to about 0.93, while
// a dark code listing stays as it was and gives its background to the container.
std::vector<Fixture> fixtures()
{
    const SRGBAColor surface = RichTextDisplayAdapter::darkSurfaceReference;
    // The light cases turn on the share of non-blank characters that lie on the page colour, which
    // must reach 80%. "Nine chars" has 9 against 1 for the x, so 90%; 7 of 10 is too little and 8
    // of 10 just enough. In the cases padded with blanks, 2 of 8 fails and 8 of 10 passes. The RTF
    // code listing further down has 13 of 15.
    return {
        // Light appearance: only a dominant page colour is reported.
        {"light: page colour under 90% of the visible text", Format::Rtf,
         rtf("\\cb1 Nine chars\\cb0 x"), kLight, is(kWhite), true, {}},
        {"light: page colour under less than 80%", Format::Rtf, rtf("\\cb1 abcdefg\\cb0 xyz"), kLight, absent(), true,
         {}},
        {"light: exactly 80% counts", Format::Rtf, rtf("\\cb1 abcdefgh\\cb0 xy"), kLight, is(kWhite), true, {}},
        {"light: whitespace on the page does not count", Format::Rtf,
         rtf("\\cb1 ab          \\par          \\cb0 cdefgh"), kLight, absent(), true, {}},
        {"light: whitespace off the page does not count either", Format::Rtf,
         rtf("\\cb1 abcdefgh\\cb0           \\par   xy"), kLight, is(kWhite), true, {}},
        {"light: html page colour", Format::Html,
         "<p><span style=\"background-color:#ff0000\">All of it red</span></p>", kLight, is(kRed), true, {}},

        // Classic dark appearance.
        {"classic: white page, uncoloured runs become black", Format::Rtf,
         rtf("\\cb1 Page text on white paper\\cf3  red\\cf0\\cb0  x"), kClassic, is(kWhite), false,
         {{"Page", is(RichTextDisplayAdapter::blackColor()), is(kWhite), {}},
          {"red", is(kRed), is(kWhite), {}},
          {" x", is(RichTextDisplayAdapter::blackColor()), absent(), {}}}},
        {"classic: dark page keeps the text", Format::Rtf, rtf("\\cb10\\cf1 Light text on a dark page"), kClassic,
         is(Color::srgb8(50, 50, 50)), true, {}},
        {"classic: plain text gets the label colour", Format::Rtf, rtf("Just words"), kClassic, absent(), false,
         {{"Just", is(RichTextDisplayAdapter::labelColor()), absent(), {}}}},
        {"classic: grey text asks for a white card", Format::Rtf, rtf("\\cf5 Grey words"), kClassic,
         is(RichTextDisplayAdapter::whiteColor()), true, {}},
        {"classic: light text on a small red highlight stays", Format::Rtf,
         rtf("\\cf1 White words \\cb3 hi\\cb0  more white words"), kClassic, absent(), true, {}},
        {"classic: dark stroke becomes the fill", Format::Rtf,
         rtf("\\cf5 dark \\cf0\\outl\\strokewidth40\\strokec2 outline"), kClassic,
         is(RichTextDisplayAdapter::whiteColor()), false, {{"outline", is(kBlack), absent(), {}}}},

        // Adaptive dark appearance.
        {"adaptive: system colours adapt by themselves", Format::Rtf,
         rtf("\\cf2 Label coloured", "{\\*\\expandedcolortbl;;\\cssrgb\\c0\\c0\\c0\\c84706\\cname labelColor;}"),
         kAdaptive, absent(), true, {}},
        {"adaptive: plain text gets the label colour", Format::Rtf, rtf("Just words"), kAdaptive, absent(), false,
         {{"Just", is(RichTextDisplayAdapter::labelColor()), absent(), {}}}},
        {"adaptive: black on a white page", Format::Html,
         "<p><span style=\"color:#000000;background-color:#ffffff\">Black on white paper</span></p>", kAdaptive,
         absent(), false, {{"Black", oklch(0.93), absent(), {}}}},
        {"adaptive: yellow highlight is darkened, its text corrected", Format::Rtf,
         rtf("\\cf2\\cb4 Highlighted words"), kAdaptive, absent(), false,
         {{"Highlighted", readableOn(darkenedYellow()), oklch(0.256, 0.09, 0.002), {}}}},
        {"adaptive: dark code listing stays", Format::Rtf,
         rtf("\\cf9\\cb6 let x = 1\\par return x\\cb0\\cf0  ok"), kAdaptive, is(kCodeBackground), true, {}},
        {"adaptive: dark code listing from html", Format::Html,
         "<p><span style=\"color:#c8c8c8;background-color:#181818\">let x = 1; return x;</span></p>", kAdaptive,
         is(kCodeBackground), true, {}},
        {"adaptive: white text without background stays", Format::Rtf, rtf("\\cf1 White words"), kAdaptive, absent(),
         true, {}},
        {"adaptive: underline colours below 3:1 are corrected", Format::Rtf,
         rtf("plain \\cf1\\ul\\ulc7 kept\\ulc8  fixed"), kAdaptive, absent(), false,
         {{"plain", is(RichTextDisplayAdapter::labelColor()), absent(), {}},
          {"kept", is(kWhite), absent(), is(Color::srgb8(111, 111, 111))},
          {"fixed", is(kWhite), absent(), readableOn(surface)}}},
        {"adaptive: dark text without background is corrected", Format::Rtf, rtf("\\cf2 Black words"), kAdaptive,
         absent(), false, {{"Black", oklch(0.93), absent(), {}}}},
    };
}

AttributedString read(const Fixture& f)
{
    return f.format == Format::Rtf ? platform::richtext::readRtf(f.source) : platform::richtext::readHtml(f.source);
}

const Attributes& attributesAt(const AttributedString& s, const char* text)
{
    // Takes the first occurrence, so a search text must not appear earlier in the sample. The
    // classic page case looks for " x" with its blank, since a bare x would be found in "text".
    const qsizetype at = s.string().indexOf(QString::fromUtf8(text));
    // Not fatal, because the ASSERT macros need a function that returns void. The index is then
    // held at 0, so a missing text is reported instead of being read at -1.
    EXPECT_GE(at, 0) << text;
    return s.attributesAt(std::max<qsizetype>(at, 0));
}

} // namespace

TEST(RichTextDisplayAdapter, Fixtures)
{
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const AttributedString input = read(f);
        // A source that was read as empty would satisfy cases that expect no container and no
        // change, and so pass for no reason.
        ASSERT_FALSE(input.isEmpty());
        const AttributedString before = input;
        const RichTextPresentation out = RichTextDisplayAdapter::adapt(input, f.options);
        EXPECT_EQ(input, before) << "the input was changed";
        // Adapting changes attributes, not characters.
        EXPECT_EQ(out.attributedString.string(), input.string());
        // A container that was not reported becomes an empty Color, which absent() accepts.
        EXPECT_EQ(f.container(out.containerBackgroundColor.value_or(Color())), "");
        if (f.unchanged) {
            EXPECT_EQ(out.attributedString, input);
        } else {
            EXPECT_NE(out.attributedString, input);
        }
        for (const auto& r : f.runs) {
            SCOPED_TRACE(r.at);
            const Attributes& a = attributesAt(out.attributedString, r.at);
            if (r.foreground) {
                EXPECT_EQ(r.foreground(a.foreground), "");
            }
            if (r.background) {
                EXPECT_EQ(r.background(a.background), "");
            }
            if (r.underlineColor) {
                EXPECT_EQ(r.underlineColor(a.underlineColor), "");
            }
        }
    }
}

// Guards the premises of the table. The two greys must lie on either side of the 3:1 limit for
// underlines, 3.2 being kept and 2.5 corrected. If the reference surface changes, this test points
// at the samples rather than at the adapter.
TEST(RichTextDisplayAdapter, FixtureColoursAreWhatTheCasesNeed)
{
    const SRGBAColor surface = RichTextDisplayAdapter::darkSurfaceReference;
    EXPECT_NEAR((SRGBAColor{111 / 255.0, 111 / 255.0, 111 / 255.0, 1}).contrastRatio(surface), 3.2, 0.1);
    EXPECT_NEAR((SRGBAColor{94 / 255.0, 94 / 255.0, 94 / 255.0, 1}).contrastRatio(surface), 2.5, 0.1);
    EXPECT_NEAR((SRGBAColor{24 / 255.0, 24 / 255.0, 24 / 255.0, 1}).toOKLCH().lightness, 0.2, 0.02);
    // The input of darkenedYellow(): this lightness gives about 0.256, and the chroma lies well
    // above the cap of 0.09.
    const auto yellow = SRGBAColor{1, 1, 0, 1}.toOKLCH();
    EXPECT_NEAR(yellow.lightness, 0.97, 0.01);
    EXPECT_NEAR(yellow.chroma, 0.21, 0.01);
}

TEST(RichTextDisplayAdapter, EmptyTextComesBackAsItIs)
{
    // Without characters there is no share of a page colour and no dark text, so no mode may
    // report a container.
    for (const auto& options : {kLight, kClassic, kAdaptive}) {
        const RichTextPresentation out = RichTextDisplayAdapter::adapt(AttributedString(), options);
        EXPECT_TRUE(out.attributedString.isEmpty());
        EXPECT_FALSE(out.containerBackgroundColor);
    }
}

TEST(RichTextDisplayAdapter, ParagraphStyleSurvivesUnlessRemoved)
{
    // \qc centres the paragraph and \sa240 adds 240 twentieths of a point, 12 pt, after it.
    const AttributedString input = platform::richtext::readRtf(rtf("\\pard\\qc\\sa240 Centred words\\par"));
    // Without a style to begin with, the removal checks below would prove nothing.
    ASSERT_FALSE(input.attributesAt(0).paragraph.isDefault());
    // Taken by value, as the flag is switched on in the copy while the constants stay as they are.
    for (auto options : {kLight, kClassic, kAdaptive}) {
        EXPECT_FALSE(RichTextDisplayAdapter::adapt(input, options).attributedString.attributesAt(0).paragraph.isDefault());
        options.removeParagraphStyle = true;
        const auto out = RichTextDisplayAdapter::adapt(input, options).attributedString;
        // Looks at each run, since a style left on a later one would not show at position 0.
        for (const auto& run : out.runs())
            EXPECT_TRUE(run.attributes().paragraph.isDefault());
    }
}

TEST(RichTextDisplayAdapter, InvisibleTextIsRescuedInEveryMode)
{
    // Black on black, followed by text without a highlight; position 0 lies in the hidden part.
    const AttributedString hidden = platform::richtext::readRtf(rtf("\\cf2\\cb2 hidden\\cb0\\cf0  shown"));
    // A highlight of alpha 0.05 (index 11) is too faint to hide anything.
    const AttributedString faint = platform::richtext::readRtf(
        rtf("\\cf2\\cb11 faint", "{\\*\\expandedcolortbl;;;;;;;;;;;\\cssrgb\\c0\\c0\\c0\\c5000;}"));
    for (const auto& options : {kLight, kClassic}) {
        const auto out = RichTextDisplayAdapter::adapt(hidden, options).attributedString;
        // The rescue changes the highlight to white and leaves the text its own black.
        EXPECT_EQ(out.attributesAt(0).background, Color::srgb(1, 1, 1, 1));
        EXPECT_EQ(out.attributesAt(0).foreground, kBlack);
    }
    // Adaptive mode goes on from the white highlight: it is paper, so it goes,
    // and the black text is lightened for the dark surface.
    const auto adapted = RichTextDisplayAdapter::adapt(hidden, kAdaptive).attributedString;
    EXPECT_FALSE(adapted.attributesAt(0).background.isPresent());
    EXPECT_EQ(oklch(0.93)(adapted.attributesAt(0).foreground), "");
    // Eleven empty entries, 0 to 10, stand before the one with the alpha, so it belongs to colour
    // 11; components run to 100000, which makes 5000 the 0.05. Such a highlight must come through
    // as it was.
    for (const auto& options : {kLight, kClassic, kAdaptive}) {
        const auto kept = RichTextDisplayAdapter::adapt(faint, options).attributedString;
        EXPECT_EQ(kept.attributesAt(0).background, faint.attributesAt(0).background);
    }
}
