/*
 * Sends styled text through QTextDocument and HTML in both directions and checks what survives.
 * One richly styled string from everything() is turned into a document or HTML by makeTextDocument
 * and writeHtml, then read back by fromTextDocument and readHtml for comparison. Other tests start
 * from hand-written HTML or hand-made brushes and check which attributes are kept, dropped or
 * turned into text. One test also compares an ordinary QTextDocument with the resource-free one,
 * to show that reading HTML pulls in no outside style sheet.
 */
#include "Platform/RichText/Rtf.h"
#include "Printers.h"
#include "Platform/RichText/TextDocument.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLinearGradient>
#include <QTextCursor>
#include <QUrl>

#include <gtest/gtest.h>

using namespace platform::richtext;

namespace {

AttributedString everything()
{
    AttributedString s;
    Attributes a;
    a.font = Font{QStringLiteral("DejaVu Sans"), 14, true, false};
    a.foreground = Color::system(QStringLiteral("labelColor"));
    a.paragraph.alignment = Alignment::Center;
    a.paragraph.spaceAfter = 4;
    s.append(QStringLiteral("Heading\n"), a);
    Attributes b;
    b.font = Font{QStringLiteral("DejaVu Serif"), 11, false, true};
    b.paragraph.leftIndent = 20;
    // Negative against a left indent of 20, giving a hanging indent: the first line starts at 10
    // and the rest at 20.
    b.paragraph.firstLineIndent = -10;
    b.paragraph.lineHeightMultiple = 1.25;
    s.append(QStringLiteral("body "), b);
    // Starting from b keeps its italic font and left indent of 20, which
    // ShowsAttributesAsQtFormats expects to find on "styled".
    Attributes c = b;
    c.foreground = Color::gray(0.3);
    c.background = Color::srgb(1, 1, 0.5, 0.75);
    c.underline = LineStyle::Double;
    c.underlineColor = Color::srgb8(255, 0, 0);
    c.strikethrough = LineStyle::Single;
    c.strikethroughColor = Color::srgb8(0, 0, 255);
    c.strokeWidth = -2;
    c.strokeColor = Color::srgb8(0, 128, 0);
    c.link = QStringLiteral("https://example.com/");
    // U+2028 breaks the line without ending the paragraph, so it must not add a block to the
    // document.
    s.append(QStringLiteral("styled\u2028soft"), c);
    // Two newlines in a row leave an empty paragraph, a case that is easily lost in conversion.
    s.append(QStringLiteral("\n\nlast"), b);
    return s;
}

} // namespace

TEST(TextDocument, RoundTripThroughQTextDocument)
{
    for (const AttributedString& s :
         {everything(), readRtf("{\\rtf1{\\fonttbl\\f0 Arial;}{\\colortbl;\\red1\\green2\\blue3;}"
                                "\\pard\\qr\\cf1 a\\par\\pard b\\par}"),
          AttributedString(QStringLiteral("no attributes at all\n"))}) {
        const auto document = makeTextDocument(s);
        // Each newline separates two blocks: everything() has three and so gives four blocks. A
        // trailing newline counts too, so "no attributes at all\n" gives two, the last one empty.
        EXPECT_EQ(document->blockCount(), s.string().count(u'\n') + 1);
        EXPECT_EQ(fromTextDocument(*document), s);
    }
}

TEST(TextDocument, ShowsAttributesAsQtFormats)
{
    const auto document = makeTextDocument(everything());
    QTextCursor cursor(document.get());
    // charFormat() reports the character before the cursor, hence the + 1. At 13 it would describe
    // the space after "body"; at 14 it describes the "s" of "styled".
    cursor.setPosition(document->toPlainText().indexOf(QStringLiteral("styled")) + 1);
    const QTextCharFormat f = cursor.charFormat();
    EXPECT_TRUE(f.isAnchor());
    EXPECT_EQ(f.anchorHref(), QStringLiteral("https://example.com/"));
    EXPECT_TRUE(f.fontStrikeOut());
    // QTextCharFormat has no double underline, so LineStyle::Double is shown as a single one. The
    // round-trip test still expects Double back, so the shown format alone is not enough to
    // restore it.
    EXPECT_EQ(f.underlineStyle(), QTextCharFormat::SingleUnderline);
    EXPECT_EQ(f.foreground().color(), QColor::fromRgbF(0.3f, 0.3f, 0.3f));
    EXPECT_EQ(f.underlineColor(), QColor(255, 0, 0));
    EXPECT_TRUE(f.fontItalic());
    EXPECT_EQ(cursor.blockFormat().leftMargin(), 20);

    // Edited in the document, the change comes back as an explicit colour.
    QTextCharFormat red;
    red.setForeground(QColor(255, 0, 0));
    cursor.select(QTextCursor::WordUnderCursor);
    // Merging touches only the foreground. The string had gray 0.3 here, and the edited brush has
    // to win over it when the document is read back.
    cursor.mergeCharFormat(red);
    const AttributedString edited = fromTextDocument(*document);
    EXPECT_EQ(edited.attributesAt(edited.string().indexOf(QStringLiteral("styled"))).foreground,
              Color::srgb8(255, 0, 0));
}

// A gradient and a dense pattern are not solid fills. Reporting one flat colour for them, such as
// the red inside the pattern brush, would invent an attribute the text does not have.
TEST(TextDocument, BrushesThatAreNoColourCountAsAbsent)
{
    QTextDocument document;
    QTextCursor cursor(&document);
    QTextCharFormat f;
    f.setForeground(QBrush(QLinearGradient(0, 0, 10, 10)));
    f.setBackground(QBrush(Qt::red, Qt::Dense4Pattern));
    cursor.insertText(QStringLiteral("x"), f);
    const AttributedString s = fromTextDocument(document);
    EXPECT_TRUE(s.attributesAt(0).foreground.isAbsent());
    EXPECT_TRUE(s.attributesAt(0).background.isAbsent());
}

TEST(TextDocument, HtmlFromBrowsersAndOfficeSuites)
{
    // A browser copy: inline styles, a link, a bold span, an image that is left out.
    const QByteArray browser =
        "<html><body><!--StartFragment--><span style=\"color: rgb(32, 33, 36); font-family: arial, sans-serif; "
        "font-size: 14pt; background-color: rgb(255, 255, 255);\">Hello <b>bold</b> "
        "<a href=\"https://example.com/x\">link</a><img src=\"https://example.com/a.png\"> caf\xc3\xa9"
        "</span><!--EndFragment--></body></html>";
    const AttributedString s = readHtml(browser);
    // QTextDocument stands an object replacement character in for an image; the exact comparison
    // shows that none is left between "link" and the following space.
    EXPECT_EQ(s.string(), QStringLiteral("Hello bold link caf\u00e9"));
    const Attributes& hello = s.attributesAt(0);
    ASSERT_TRUE(hello.font);
    // Only the first name of the CSS family list is kept.
    EXPECT_EQ(hello.font->family, QStringLiteral("arial"));
    EXPECT_EQ(hello.font->pointSize, 14);
    EXPECT_FALSE(hello.font->bold);
    EXPECT_EQ(hello.foreground, Color::srgb8(32, 33, 36));
    EXPECT_EQ(hello.background, Color::srgb8(255, 255, 255));
    EXPECT_TRUE(s.attributesAt(s.string().indexOf(QStringLiteral("bold"))).font->bold);
    EXPECT_EQ(s.attributesAt(s.string().indexOf(QStringLiteral("link"))).link, QStringLiteral("https://example.com/x"));

    // An office-suite copy: paragraphs with alignment, a byte-order mark.
    const QByteArray office = "\xEF\xBB\xBF<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
                              "<p align=\"center\"><i>One</i></p><p style=\"margin-left: 30px\">Two "
                              "<u>three</u> <s>four</s></p></body></html>";
    const AttributedString o = readHtml(office);
    // The text starts at "One", so the byte-order mark has not become a character, and the
    // paragraph end is a single newline.
    EXPECT_EQ(o.string(), QStringLiteral("One\nTwo three four"));
    EXPECT_EQ(o.attributesAt(0).paragraph.alignment, Alignment::Center);
    EXPECT_TRUE(o.attributesAt(0).font && o.attributesAt(0).font->italic);
    // Index 5 is the "w" of "Two", inside the second paragraph: "One" and its newline take up 0 to
    // 3.
    EXPECT_EQ(o.attributesAt(5).paragraph.leftIndent, 30);
    EXPECT_EQ(o.attributesAt(o.string().indexOf(QStringLiteral("three"))).underline, LineStyle::Single);
    EXPECT_EQ(o.attributesAt(o.string().indexOf(QStringLiteral("four"))).strikethrough, LineStyle::Single);

    EXPECT_TRUE(readHtml(QByteArray()).isEmpty());
}

// The string has no lists: their items keep their markers as text, so a
// list still reads as one where the string is pasted or written as RTF.
TEST(TextDocument, ListItemsKeepTheirMarkersAsText)
{
    // A nested item gets one tab before its marker, and a marker is followed by one space.
    const struct {
        const char* what;
        QByteArray html;
        QString text;
    } rows[] = {
        {"bullets", "<ul><li>milk</li><li>eggs</li></ul>", QStringLiteral("\u2022 milk\n\u2022 eggs")},
        {"numbers after a paragraph", "<p>Steps</p><ol><li>open</li><li>close</li></ol>",
         QStringLiteral("Steps\n1. open\n2. close")},
        {"a nested list", "<ul><li>fruit<ul><li>pear</li></ul></li></ul>", QStringLiteral("\u2022 fruit\n\t\u2022 pear")},
        {"letters", "<ol type=\"a\"><li>one</li><li>two</li></ol>", QStringLiteral("a. one\nb. two")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const AttributedString read = readHtml(row.html);
        EXPECT_EQ(read.string(), row.text);
        // Written and read again, the markers are text and stay as they are.
        EXPECT_EQ(readHtml(writeHtml(read).toUtf8()).string(), row.text);
    }
}

TEST(TextDocument, HtmlLoadsNoResources)
{
    // A style sheet and an image on disk that an ordinary document would load.
    const QString dir = testsupport::homePath() + QStringLiteral("/res");
    QDir().mkpath(dir);
    QFile css(dir + QStringLiteral("/style.css"));
    ASSERT_TRUE(css.open(QIODevice::WriteOnly));
    css.write("span { color: #ff0000; }");
    // Closing flushes the rules to disk before the documents below look for them.
    css.close();
    const QByteArray html = "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\""
        + QUrl::fromLocalFile(dir + QStringLiteral("/style.css")).toEncoded()
        + "\"></head><body><span>text</span><img src=\"http://127.0.0.1:9/x.png\"></body></html>";

    // The ordinary document does read the file: the test would catch a leak.
    QTextDocument ordinary;
    ordinary.setHtml(QString::fromUtf8(html));
    EXPECT_EQ(fromTextDocument(ordinary).attributesAt(0).foreground, Color::srgb8(255, 0, 0));

    // Counts the requests and passes them on to the base class, whose answer is what is under
    // test.
    struct Counting : ResourceFreeTextDocument {
        int calls = 0;
        QVariant loadResource(int type, const QUrl& name) override
        {
            ++calls;
            return ResourceFreeTextDocument::loadResource(type, name);
        }
    } counting;
    counting.setHtml(QString::fromUtf8(html));
    EXPECT_TRUE(fromTextDocument(counting).attributesAt(0).foreground.isAbsent());
    // Without this the absent colour would prove little: it shows that the document did ask for
    // resources and got nothing usable, not that the HTML never led to a request.
    EXPECT_GT(counting.calls, 0);
    EXPECT_TRUE(readHtml(html).attributesAt(0).foreground.isAbsent());
}

// HTML is held to less than the QTextDocument round trip: the whole text must match, but only
// alignment and link are compared among the attributes read back.
TEST(TextDocument, HtmlExport)
{
    const QString html = writeHtml(everything());
    EXPECT_TRUE(html.contains(QStringLiteral("Heading")));
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"https://example.com/\"")));
    EXPECT_TRUE(html.contains(QStringLiteral("font-weight")));
    // Read back through HTML, the text and the main attributes survive.
    const AttributedString back = readHtml(html.toUtf8());
    EXPECT_EQ(back.string(), everything().string());
    EXPECT_EQ(back.attributesAt(0).paragraph.alignment, Alignment::Center);
    EXPECT_EQ(back.attributesAt(back.string().indexOf(QStringLiteral("styled"))).link,
              QStringLiteral("https://example.com/"));
}
