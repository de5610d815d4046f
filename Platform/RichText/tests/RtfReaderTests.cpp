/*
 * Runs the RTF reader over sample documents in the style of several kinds of programs, then over
 * small inputs that each pin one rule, and last over damaged and oversized input. The samples are
 * a table of RTF bytes, expected text and expected attributes; one checker compares them, and a
 * second test sends the same samples through the writer and back. The smaller tests mostly compare
 * plain text, since losing or keeping a character is what those rules decide. Anything that starts
 * as RTF is expected to yield text, while other input must raise an error.
 */
#include "Platform/Core/Error.h"
#include "Platform/RichText/Rtf.h"
#include "Printers.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace platform::richtext;

namespace {

// What one stretch of the text must carry; unset fields are not checked.
struct Expect {
    QString at; // the first occurrence of this text is checked, each character of it
    std::optional<QString> family;
    std::optional<double> size;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<Color> foreground;
    std::optional<Color> background;
    std::optional<LineStyle> underline;
    std::optional<LineStyle> strikethrough;
    std::optional<Color> strikethroughColor;
    std::optional<double> strokeWidth;
    std::optional<QString> link;
    std::optional<Alignment> alignment;
    std::optional<double> leftIndent;
    std::optional<double> spaceAfter;
};

struct Fixture {
    const char* name;
    // Serves readers of the table only; failure traces show the name instead.
    const char* source; // which kind of program writes such RTF
    QByteArray rtf;
    QString text;
    std::vector<Expect> expects;
};

// Compares the whole text first, then looks up each expected stretch by its content rather than by
// a fixed index. Expectations therefore keep working when a sample's text is edited, as long as
// the first occurrence is still the intended one.
void check(const Fixture& f, const AttributedString& s)
{
    SCOPED_TRACE(f.name);
    EXPECT_EQ(s.string(), f.text);
    for (const Expect& e : f.expects) {
        const qsizetype at = s.string().indexOf(e.at);
        // A missing stretch gives index -1. The assertion leaves this function at that point, so
        // the remaining expectations of the sample are not checked, but the caller still goes on
        // to the next sample.
        ASSERT_GE(at, 0) << e.at.toStdString();
        // Checking every character catches formatting that starts too late or ends too early
        // inside the stretch, which a look at its first character would miss.
        for (qsizetype i = at; i < at + e.at.size(); ++i) {
            SCOPED_TRACE(e.at.toStdString() + " at " + std::to_string(i));
            const Attributes& a = s.attributesAt(i);
            if (e.family || e.size || e.bold || e.italic) {
                // The font is optional and is dereferenced below, so a missing one has to stop the
                // check here.
                ASSERT_TRUE(a.font);
            }
            if (e.family) {
                EXPECT_EQ(a.font->family, *e.family);
            }
            if (e.size) {
                EXPECT_DOUBLE_EQ(a.font->pointSize, *e.size);
            }
            if (e.bold) {
                EXPECT_EQ(a.font->bold, *e.bold);
            }
            if (e.italic) {
                EXPECT_EQ(a.font->italic, *e.italic);
            }
            if (e.foreground) {
                EXPECT_EQ(a.foreground, *e.foreground);
            }
            if (e.background) {
                EXPECT_EQ(a.background, *e.background);
            }
            if (e.underline) {
                EXPECT_EQ(a.underline, *e.underline);
            }
            if (e.strikethrough) {
                EXPECT_EQ(a.strikethrough, *e.strikethrough);
            }
            if (e.strikethroughColor) {
                EXPECT_EQ(a.strikethroughColor, *e.strikethroughColor);
            }
            if (e.strokeWidth) {
                // Both sides are optionals, so a character with no stroke width at all fails
                // against an expected one.
                EXPECT_EQ(a.strokeWidth, e.strokeWidth);
            }
            if (e.link) {
                EXPECT_EQ(a.link, *e.link);
            }
            if (e.alignment) {
                EXPECT_EQ(a.paragraph.alignment, *e.alignment);
            }
            if (e.leftIndent) {
                EXPECT_DOUBLE_EQ(a.paragraph.leftIndent, *e.leftIndent);
            }
            if (e.spaceAfter) {
                EXPECT_DOUBLE_EQ(a.paragraph.spaceAfter, *e.spaceAfter);
            }
        }
    }
}

// Built from 8-bit channels, as the \red, \green and \blue values of a colour table are, so they
// can be compared for equality with colours read from such a table.
const Color kBlack = Color::srgb8(0, 0, 0);
const Color kRed = Color::srgb8(255, 0, 0);
const Color kBlue = Color::srgb8(0, 0, 255);
const Color kYellow = Color::srgb8(255, 255, 0);

// Builds the samples afresh on each call. Measures in the RTF are converted in the expectations:
// font sizes are in half points and indents and spacing in twentieths of a point.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> list;

    list.push_back({"word-processor", "word processor with style sheet, themes, rsid and data store",
                    R"RTF({\rtf1\adeflang1025\ansi\ansicpg1252\uc1\adeff31507\deff0\stshfdbch31505\stshfloch31506\deflang1033\themelang1033{\fonttbl{\f0\fbidi \froman\fcharset0\fprq2{\*\panose 02020603050405020304}Times New Roman;}
{\f1\fbidi \fswiss\fcharset204\fprq2{\*\panose 020b0604020202020204}Arial Cyr;}{\f37\fbidi \fswiss\fcharset0\fprq2 Calibri{\*\falt Arial};}}
{\colortbl;\red0\green0\blue0;\red0\green0\blue255;\red255\green0\blue0;\red255\green255\blue0;}
{\*\defchp \fs22\loch\af31506\hich\af31506\dbch\af31505 }{\stylesheet{\ql \li0\ri0\sa160\sl259\slmult1\widctlpar\rin0\lin0\itap0 \rtlch\fcs1 \af31507\afs22\alang1025 \ltrch\fcs0 \fs22\lang1033 \snext0 \sqformat \spriority0 Normal;}}
{\*\rsidtbl \rsid1\rsid2}{\*\generator Microsoft Word 16.0;}{\info{\author Someone}{\creatim\yr2024}}
{\*\xmlnstbl {\xmlns1 http://schemas.microsoft.com/office/word/2003/wordml}}
\pard\plain \ltrpar\qc \li0\ri0\sa160\sl259\slmult1\widctlpar \rtlch\fcs1 \af31507 \ltrch\fcs0 \f37\fs22\insrsid1 {\rtlch\fcs1 \ab\af31507 \ltrch\fcs0 \b\f37\fs28\cf3\insrsid1 Title}{\rtlch \ltrch\fcs0 \f37\fs22\insrsid1 \par }
\pard \ltrpar\ql \li720\ri0\sa160 {\ltrch \f37\fs22 Plain }{\ltrch \i\f37\fs22\highlight4 marked}{\ltrch \f37\fs22  and \'93quoted\'94 caf\'e9 }{\ltrch \f1\fs22 \'cf\'f0\'e8\'e2\'e5\'f2}
{\field{\*\fldinst {\ltrch \f37\fs22 HYPERLINK "https://example.com/a?b=1" \\o "tip"}}{\fldrslt {\ltrch \ul\cf2\f37\fs22 Example}}}{\ltrch\f37\fs22 \u8364\'80 end{\v hidden}}
{\*\themedata 504b030414000600}{\*\colorschememapping 3c3f786d6c}{\*\latentstyles\lsdstimax376{\lsdlockedexcept \lsdqformat1 Normal;}}{\*\datastore 0105000002000000}}
)RTF",
                    QStringLiteral("Title\nPlain marked and \u201cquoted\u201d caf\u00e9 "
                                   "\u041f\u0440\u0438\u0432\u0435\u0442Example\u20ac end"),
                    {
                        {.at = QStringLiteral("Title"), .family = QStringLiteral("Calibri"), .size = 14,
                         .bold = true, .foreground = kRed, .alignment = Alignment::Center, .spaceAfter = 8},
                        {.at = QStringLiteral("Plain"), .family = QStringLiteral("Calibri"), .size = 11,
                         .bold = false, .italic = false, .foreground = Color(), .alignment = Alignment::Left,
                         .leftIndent = 36},
                        {.at = QStringLiteral("marked"), .italic = true, .background = kYellow},
                        {.at = QStringLiteral("\u041f\u0440\u0438"), .family = QStringLiteral("Arial Cyr")},
                        {.at = QStringLiteral("Example"), .foreground = kBlue, .underline = LineStyle::Single,
                         .link = QStringLiteral("https://example.com/a?b=1")},
                        {.at = QStringLiteral(" end"), .underline = LineStyle::None, .link = QString()},
                    }});

    list.push_back({"texteditor", "Cocoa text system: expanded colour table, catalogue colours, stroke, lists",
                    "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2761\n"
                    "\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;"
                    "\\f1\\fswiss\\fcharset0 Helvetica-Bold;}\n"
                    "{\\colortbl;\\red255\\green255\\blue255;\\red0\\green0\\blue0;\\red251\\green0\\blue7;"
                    "\\red255\\green255\\blue255;}\n"
                    "{\\*\\expandedcolortbl;;\\cssrgb\\c0\\c0\\c0\\c84706\\cname labelColor;"
                    "\\csgenericrgb\\c98431\\c0\\c2745;\\csgray\\c100000;}\n"
                    "\\paperw11900\\paperh16840\\margl1440\\margr1440\\vieww11520\\viewh8400\\viewkind0\n"
                    "\\pard\\tx566\\tx1133\\pardirnatural\\partightenfactor0\n\n"
                    "\\f0\\fs24 \\cf2 Hello \n\\f1\\b world \n\\f0\\b0 \\cf3 \\strikec3 \\strike \\strokewidth-40 "
                    "\\strokec3 red\\strike0\\striked0 \\outl0\\strokewidth0 \\cb4 \\\n"
                    "{\\listtext\t\\uc0\\u8226 \t}line\\uc0\\u8232 two}",
                    QStringLiteral("Hello world red\n\t\u2022\tline\u2028two"),
                    {
                        {.at = QStringLiteral("Hello"), .family = QStringLiteral("Helvetica"), .size = 12,
                         .bold = false, .foreground = Color::system(QStringLiteral("labelColor"))},
                        {.at = QStringLiteral("world"), .family = QStringLiteral("Helvetica-Bold"), .bold = true},
                        {.at = QStringLiteral("red"), .foreground = Color::genericRgb(0.98431, 0, 0.02745),
                         .strikethrough = LineStyle::Single,
                         .strikethroughColor = Color::genericRgb(0.98431, 0, 0.02745), .strokeWidth = -2.0},
                        {.at = QStringLiteral("line"), .background = Color::gray(1.0)},
                    }});

    list.push_back({"browser", "web engine copy: field links, \\uc0 text, paragraph spacing",
                    "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2761\\cocoasubrtf100\n"
                    "{\\fonttbl\\f0\\fswiss\\fcharset0 ArialMT;\\f1\\fnil\\fcharset0 HelveticaNeue-Bold;}\n"
                    "{\\colortbl;\\red255\\green255\\blue255;\\red32\\green33\\blue36;\\red26\\green13\\blue171;}\n"
                    "{\\*\\expandedcolortbl;;\\cssrgb\\c16863\\c17255\\c18824;\\cssrgb\\c13333\\c12157\\c72941;}\n"
                    "\\deftab720\n"
                    "\\pard\\pardeftab720\\sa240\\partightenfactor0\n"
                    "{\\field{\\*\\fldinst{HYPERLINK \"https://example.org/wiki/Caf%C3%A9\"}}{\\fldrslt "
                    "\\f0\\fs28 \\cf3 \\expnd0\\expndtw0\\kerning0\n\\ul \\ulc3 Caf\\uc0\\u233 }}"
                    "\\f0\\fs28 \\cf2 \\expnd0\\expndtw0\\kerning0\n is a \n\\f1\\b place\\\n"
                    "\\pard\\pardeftab720\\qr\\partightenfactor0\n\\f0\\b0 \\cf2 right \\'96 \\'85}",
                    QStringLiteral("Caf\u00e9 is a place\nright \u2013 \u2026"),
                    {
                        {.at = QStringLiteral("Caf"), .family = QStringLiteral("ArialMT"), .size = 14,
                         .foreground = Color::srgb(0.13333, 0.12157, 0.72941), .underline = LineStyle::Single,
                         .link = QStringLiteral("https://example.org/wiki/Caf%C3%A9"), .spaceAfter = 12},
                        {.at = QStringLiteral(" is a "), .foreground = Color::srgb(0.16863, 0.17255, 0.18824),
                         .underline = LineStyle::None, .link = QString()},
                        {.at = QStringLiteral("place"), .family = QStringLiteral("HelveticaNeue-Bold"),
                         .bold = true, .alignment = Alignment::Natural},
                        {.at = QStringLiteral("right"), .alignment = Alignment::Right, .spaceAfter = 0},
                    }});

    // Table cells are flattened to text: a tab separates the cells of a row, and the row's end
    // gives a line feed in place of a last tab, hence "A1", tab, "42", line feed. Bold and red
    // stay inside the braces of the first cell. The header, page style and footnote separator
    // groups must leave no text behind. In the Symbol font, charset 2, byte b7 is read as U+00B7,
    // and the characters after it keep that font.
    list.push_back({"office-suite", "office suite spreadsheet cells: table rows, \\fcharset2, page styles",
                    R"RTF({\rtf1\ansi\deff3\adeflang1025
{\fonttbl{\f0\froman\fprq2\fcharset0 Times New Roman;}{\f1\froman\fprq2\fcharset2 Symbol;}{\f3\froman\fprq2\fcharset0 Liberation Serif{\*\falt Times New Roman};}{\f4\fswiss\fprq2\fcharset0 Liberation Sans{\*\falt Arial};}}
{\colortbl;\red0\green0\blue0;\red255\green0\blue0;\red0\green0\blue128;}
{\stylesheet{\s0\snext0\dbch\af5\langfe2052\afs24\alang1081\loch\f3\hich\af3\fs24\lang1033 Default Paragraph Style;}}
{\*\generator LibreOffice/7.4.7.2$Linux_X86_64 LibreOffice_project/40$Build-2}{\info{\creatim\yr2024\mo1\dy1}}{\*\userprops{\propname AppVersion}\proptype30{\staticval 16.0000}}\deftab709
{\*\pgdsctbl
{\pgdsc0\pgdscuse451\pgwsxn11906\pghsxn16838\marglsxn1134\margrsxn1134\pgdscnxt0 Default Page Style;}}
\formshade\paperh16838\paperw11906\margl1134\margr1134\sectd\sbknone\sftnnar\pgwsxn11906\pghsxn16838\ftnbj\ftnstart1
{\*\ftnsep\chftnsep}\pgndec\pard\plain \s0\rtlch\af5\afs24\alang1081 \ltrch\lang1033\hich\af3\loch\ql\widctlpar\ltrpar\cf0\f3\fs24
\trowd\trql\trleft-55\ltrrow\trpaddft3\trpaddt55\clbrdrl\brdrs\brdrw10\brdrcf1\cellx1000\clbrdrl\brdrs\cellx2000
\pard\plain \intbl\ql {\f4\fs20\cf2\b A1}\cell\pard\plain \intbl\qr {\f4\fs20 42}\cell\row
\trowd\trql\cellx1000\cellx2000
\pard\plain \intbl\ql {\f4\fs20 B1}\cell\pard\plain \intbl\qr {\f4\fs20\ul\i 7}\cell\row
\pard \ql {\f4\fs20 \f1\'b7 sum}\par}
)RTF",
                    QStringLiteral("A1\t42\nB1\t7\n\u00b7 sum\n"),
                    {
                        {.at = QStringLiteral("A1"), .family = QStringLiteral("Liberation Sans"), .size = 10,
                         .bold = true, .foreground = kRed},
                        {.at = QStringLiteral("42"), .bold = false, .foreground = Color(),
                         .alignment = Alignment::Right},
                        {.at = QStringLiteral("7"), .italic = true, .underline = LineStyle::Single},
                        {.at = QStringLiteral("sum"), .family = QStringLiteral("Symbol")},
                    }});

    list.push_back({"word-processor-japanese", "double-byte code page: \\'hh pairs, literal trail bytes, \\uc2",
                    "{\\rtf1\\ansi\\ansicpg932\\deff0{\\fonttbl{\\f0\\fnil\\fcharset128 \\'82\\'6c\\'82\\'72 "
                    "\\'96\\'be\\'92\\'a9;}}\\f0\\fs21 \\'93\\'fa\\'96\\'7b\\'8c\\'ea\\uc2\\u26085\\'93\\'fa "
                    "\\'83A\\par}",
                    QStringLiteral("\u65e5\u672c\u8a9e\u65e5 \u30a2\n"),
                    {
                        {.at = QStringLiteral("\u65e5\u672c"), .family = QStringLiteral("\uff2d\uff33 \u660e\u671d"),
                         .size = 10.5},
                    }});

    // Without a font table the text gets Helvetica at 12 points. \line becomes U+2028 rather than
    // a line feed, \~ a no-break space and \_ a non-breaking hyphen. A negative indent is kept:
    // \li-20 is -1 point. The \pard comes after \par, so justification applies to the second
    // paragraph only.
    list.push_back({"text-editor-plain", "minimal RTF from a plain text editor, no tables",
                    "{\\rtf1 Hello\\tab World\\line next\\par\\pard\\qj\\li-20 x\\~y\\_z\\emdash\\{\\}\\\\}",
                    QStringLiteral("Hello\tWorld\u2028next\nx\u00a0y\u2011z\u2014{}\\"),
                    {
                        {.at = QStringLiteral("Hello"), .family = QStringLiteral("Helvetica"), .size = 12,
                         .foreground = Color(), .alignment = Alignment::Natural},
                        {.at = QStringLiteral("x\u00a0y"), .alignment = Alignment::Justified, .leftIndent = -1},
                    }});

    return list;
}

} // namespace

TEST(RtfReader, FixturesFromEachKindOfSource)
{
    for (const Fixture& f : fixtures())
        check(f, readRtf(f.rtf));
}

// The comparison is between two read results, not with the sample's bytes, because the writer
// produces its own header and tables and drops what the reader did not keep. The first read
// therefore sets the reference.
TEST(RtfReader, FixturesSurviveTheWriter)
{
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const AttributedString first = readRtf(f.rtf);
        const QByteArray written = writeRtf(first);
        const AttributedString second = readRtf(written);
        EXPECT_EQ(second, first) << written.toStdString();
        // And the bytes are stable from then on.
        EXPECT_EQ(writeRtf(second), written);
    }
}

TEST(RtfReader, UnicodeFallbacksAreSkipped)
{
    struct Case {
        QByteArray rtf;
        QString text;
    };
    const Case cases[] = {
        {"{\\rtf1 a\\u8364?b}", QStringLiteral("a\u20acb")},
        {"{\\rtf1 a\\u8364 ?b}", QStringLiteral("a\u20acb")},
        {"{\\rtf1\\uc0 a\\u8364 b}", QStringLiteral("a\u20acb")},
        {"{\\rtf1\\uc3 a\\u8364 EURb}", QStringLiteral("a\u20acb")},
        // A control word counts as one fallback character.
        {"{\\rtf1\\uc2 a\\u8364\\'80\\'80b}", QStringLiteral("a\u20acb")},
        {"{\\rtf1\\uc1 a\\u8364\\bullet b}", QStringLiteral("a\u20acb")},
        // A group ends the fallback early; \uc is scoped to its group.
        {"{\\rtf1 {\\uc4 \\u8364}xy\\u8364?z}", QStringLiteral("\u20acxy\u20acz")},
        // Negative values and surrogate pairs.
        {"{\\rtf1 \\u-3913?}", QString(QChar(char16_t(0xf0b7)))},
        {"{\\rtf1 \\u-10179?\\u-8704?}", QStringLiteral("\U0001f600")},
        {"{\\rtf1 \\u55357?\\u56832?}", QStringLiteral("\U0001f600")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readRtf(c.rtf).string(), c.text) << c.rtf.toStdString();
}

// The same byte means different characters depending on the code page in force, which comes from
// the header keyword, from \ansicpg or from the current font.
TEST(RtfReader, CodePages)
{
    struct Case {
        QByteArray rtf;
        QString text;
    };
    // Byte b9 shows the switch between fonts: under charset 238 it is U+0105, and back in \f0,
    // which names no charset, the document's Windows-1252 makes it U+00B9. With charset 134 the
    // bytes c4 e3 are joined to one Chinese character.
    const Case cases[] = {
        {"{\\rtf1\\ansi \\'e9\\'80\\'93}", QStringLiteral("\u00e9\u20ac\u201c")},
        {"{\\rtf1\\ansi\\ansicpg1251 \\'e0\\'e1}", QStringLiteral("\u0430\u0431")},
        {"{\\rtf1\\ansi\\ansicpg1253 \\'e1}", QStringLiteral("\u03b1")},
        {"{\\rtf1\\mac \\'8e}", QStringLiteral("\u00e9")},
        // The font's charset wins over the document's code page.
        {"{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset238 Arial CE;}}\\f1\\'b9\\f0\\'b9}",
         QStringLiteral("\u0105\u00b9")},
        {"{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fcharset134 SimSun;}}\\f0\\'c4\\'e3\\'ba\\'c3}",
         QStringLiteral("\u4f60\u597d")},
        // An unknown code page falls back to Windows-1252.
        {"{\\rtf1\\ansi\\ansicpg77777 \\'e9}", QStringLiteral("\u00e9")},
        // Raw 8-bit text outside \'hh is read in the code page too.
        {"{\\rtf1\\ansi\\ansicpg1252 caf\xe9}", QStringLiteral("caf\u00e9")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readRtf(c.rtf).string(), c.text) << c.rtf.toStdString();
}

// Groups differ in what may reach the text: an unknown one marked with \* is dropped whole, while
// an unknown word without the mark is ignored and its contents are kept.
TEST(RtfReader, SkippedDestinationsAndFields)
{
    struct Case {
        QByteArray rtf;
        QString text;
    };
    // The \bin6 case has six raw bytes after the space, }{}\x}, whose braces must not be counted
    // as groups; the next brace closes the picture. An embedded object shows only its \result
    // part, and within that the picture is still left out. In the last case the paragraph mark is
    // itself hidden, so "a" and "b" end up on one line.
    const Case cases[] = {
        {"{\\rtf1 a{\\*\\unknowndest secret}b}", QStringLiteral("ab")},
        {"{\\rtf1 a{\\unknownword shown}b}", QStringLiteral("ashownb")},
        {"{\\rtf1 a{\\pict\\pngblip\\picw10 89504e470d0a}b}", QStringLiteral("ab")},
        {"{\\rtf1 a{\\pict\\bin6 }{}\\x}}b}", QStringLiteral("ab")},
        {"{\\rtf1 a{\\*\\shppict{\\pict\\jpegblip ffd8}}{\\nonshppict{\\pict\\wmetafile8 0100}}b}",
         QStringLiteral("ab")},
        {"{\\rtf1 a{\\object\\objemb{\\*\\objclass Excel}{\\*\\objdata 0105}{\\result{\\pict 00}shown}}b}",
         QStringLiteral("ashownb")},
        {"{\\rtf1 {\\header head}{\\footer foot}body{\\footnote note}}", QStringLiteral("body")},
        {"{\\rtf1 {\\field{\\*\\fldinst PAGE}{\\fldrslt 7}} of {\\field{\\*\\fldinst NUMPAGES}{\\fldrslt 9}}}",
         QStringLiteral("7 of 9")},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \\\\l \"anchor\"}{\\fldrslt go}}}", QStringLiteral("go")},
        {"{\\rtf1 {\\info{\\title T}{\\author A}}{\\stylesheet{\\s1 Heading 1;}}x}", QStringLiteral("x")},
        {"{\\rtf1 x{\\*\\bkmkstart _Toc1}y{\\*\\bkmkend _Toc1}z}", QStringLiteral("xyz")},
        // Both forms of \\upr: the Unicode one is read.
        {"{\\rtf1 a{\\upr{ANSI ?}{\\*\\ud{Unicode \\u8364?}}}b}", QStringLiteral("aUnicode \u20acb")},
        // Hidden text, and a hidden paragraph mark that joins two paragraphs.
        {"{\\rtf1 a{\\v secret\\par}b\\par c}", QStringLiteral("ab\nc")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readRtf(c.rtf).string(), c.text) << c.rtf.toStdString();

    const AttributedString local = readRtf("{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \\\\l \"anchor\"}{\\fldrslt go}}}");
    // The \l switch names a place inside the document, which is stored as a fragment with a
    // leading "#".
    EXPECT_EQ(local.attributesAt(0).link, QStringLiteral("#anchor"));
    // The target has no quotes here and sits in a nested group with spaces around it; the link
    // must come out without them.
    const AttributedString bare = readRtf("{\\rtf1 {\\field{\\*\\fldinst{ HYPERLINK mailto:a@b.c }}{\\fldrslt{m}}}}");
    EXPECT_EQ(bare.attributesAt(0).link, QStringLiteral("mailto:a@b.c"));
}

// Refusal depends on how the bytes begin: the RTF opening must come first, with only a byte-order
// mark or blank space allowed ahead of it.
TEST(RtfReader, RefusesWhatIsNotRtf)
{
    // The last entry needs its explicit length because the text starts with a NUL, which would
    // otherwise end it at once. Its seven bytes stop right after "\rtf", so the opening is there
    // but not at the start.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("plain text"), QByteArray("<html>{\\rtf1}"),
                                    QByteArray("{\\rt"), QByteArray("\x00\x01{\\rtf1}", 7)}) {
        try {
            readRtf(bytes);
            // Reached only when no error was raised. The failure is recorded without leaving the
            // loop, so the other inputs are still tried.
            ADD_FAILURE() << "accepted " << bytes.toStdString();
        } catch (const platform::Error& error) {
            // Callers can tell this case by its domain and code, so both are part of what is
            // checked, along with a description fit to show.
            EXPECT_TRUE(error.is(platform::ErrorDomain::Cocoa, platform::CocoaError::FileReadCorruptFile));
            EXPECT_FALSE(error.localizedDescription().isEmpty());
        }
    }
    // A byte-order mark and blank lines before the document are accepted.
    EXPECT_EQ(readRtf("\xEF\xBB\xBF\r\n {\\rtf1 ok}").string(), QStringLiteral("ok"));
}

// Once the opening is recognised, damage further on must not raise an error; the text gathered so
// far is the result.
TEST(RtfReader, MalformedInputGivesWhatCouldBeRead)
{
    struct Case {
        QByteArray rtf;
        QString text;
    };
    const Case cases[] = {
        {"{\\rtf1 Hello {\\b wor", QStringLiteral("Hello wor")},                 // truncated
        {"{\\rtf1 Hello}} trailing {garbage", QStringLiteral("Hello")},          // ends at the document's end
        {"{\\rtf1 a\\", QStringLiteral("a")},                                    // dangling backslash
        {"{\\rtf1 a\\'", QStringLiteral("a")},                                   // dangling hex escape
        {"{\\rtf1 a\\'zzb}", QStringLiteral("azzb")},                            // bad hex digits
        {"{\\rtf1 a\\'4}", QStringLiteral("a\u0004")},                           // one hex digit
        {"{\\rtf1 a\\bin999999999 b}", QStringLiteral("a")},                     // \bin past the end
        {"{\\rtf1 a\\bin-5 b}", QStringLiteral("ab")},                            // negative \bin
        {"{\\rtf1\\uc99999 \\u65 xyz}", QStringLiteral("A")},                    // \uc clamped
        {"{\\rtf1 \\u99999999999999999999 x}", QString()},                      // huge \u dropped, fallback skipped
        {QByteArray("{\\rtf1 a\0b}", 11), QStringLiteral("ab")},                  // NUL bytes
        {"{\\rtf1 \\" + QByteArray(5000, 'q') + " x}", QStringLiteral("x")},       // endless control word
        {"{\\rtf1 \\fs999999999999 big}", QStringLiteral("big")},
        {"{\\rtf1{\\colortbl;\\red999\\green-5\\blue0;}\\cf1 c\\cf77 d}", QStringLiteral("cd")},
        {"{\\rtf1{\\fonttbl{\\f0 unterminated}x", QStringLiteral("")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readRtf(c.rtf).string(), c.text) << c.rtf.left(80).toStdString();

    // Out-of-range colour channels are clamped; missing colours are absent.
    const AttributedString colors = readRtf("{\\rtf1{\\colortbl;\\red999\\green-5\\blue0;}\\cf1 c\\cf77 d}");
    // Red 999 is cut to 255 and green -5 to 0. The table has no entry 77, so "d" gets no colour
    // instead of the nearest one or the last one used.
    EXPECT_EQ(colors.attributesAt(0).foreground, Color::srgb8(255, 0, 0));
    EXPECT_TRUE(colors.attributesAt(1).foreground.isAbsent());
}

// Sizes are chosen so that recursion per group, or storage that grows with each repeated item,
// would show as a crash or a very slow run.
TEST(RtfReader, HostileInputStaysBounded)
{
    // Deep nesting: text inside too-deep groups is dropped, the rest is read.
    const int depth = 200000;
    // The closing braces of the dropped groups still have to be matched one by one. If they were
    // ignored or miscounted, " after" would be lost or the document would end early.
    QByteArray deep = "{\\rtf1 before" + QByteArray(depth, '{') + "lost" + QByteArray(depth, '}') + " after}";
    EXPECT_EQ(readRtf(deep).string(), QStringLiteral("before after"));

    // Groups that never end, 50 MB of them.
    QByteArray endless = "{\\rtf1 x" + QByteArray(50 * 1024 * 1024, '{');
    EXPECT_EQ(readRtf(endless).string(), QStringLiteral("x"));

    // Within the depth limit nesting is kept.
    RtfReadOptions shallow;
    // The document's own group counts as the first level, so "a" to "d" sit at levels 1 to 4 and
    // "e" at level 5 is dropped.
    shallow.maxGroupDepth = 4;
    EXPECT_EQ(readRtf("{\\rtf1 a{b{c{d{e}}}}}", shallow).string(), QStringLiteral("abcd"));

    // Huge tables and many groups: the output never grows beyond the input.
    QByteArray tables = "{\\rtf1{\\colortbl";
    // Each semicolon ends one entry, so the indexes run from 0 to 199999 and \cf199999 below
    // refers to the last one. The fonts likewise end at \f99999.
    for (int i = 0; i < 200000; ++i)
        tables += ";";
    tables += "}{\\fonttbl";
    for (int i = 0; i < 100000; ++i)
        tables += "\\f" + QByteArray::number(i) + " F;";
    tables += "}\\f99999\\cf199999 z}";
    EXPECT_EQ(readRtf(tables).string(), QStringLiteral("z"));

    // Every character in a format of its own: past the run limit the text
    // is still read, in the formatting reached.
    QByteArray runs = "{\\rtf1 ";
    QString expected;
    // Both size and indent change with every pass. The indent is set after the "x" but before
    // \par, and since paragraph formatting covers the whole paragraph, "x" and its line feed share
    // one run. That gives one run per pass, 3000 in all.
    for (int i = 1; i <= 3000; ++i) {
        runs += "\\fs" + QByteArray::number(i) + " x\\li" + QByteArray::number(i) + "\\par ";
        expected += QStringLiteral("x\n");
    }
    runs += "}";
    RtfReadOptions few;
    few.maxRuns = 100;
    const AttributedString limited = readRtf(runs, few);
    EXPECT_EQ(limited.string(), expected);
    // The bound leaves room for one run beyond maxRuns, in which the rest of the text is gathered.
    EXPECT_LE(limited.runs().size(), 101u);
    // With default options the same input keeps all its runs, so the smaller count above comes
    // from the lowered limit.
    EXPECT_EQ(readRtf(runs).runs().size(), 3000u);
}
