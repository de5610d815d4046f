// Which preview a clipboard type gets from its identifier and its bytes, the
// decoders behind the choice, and the hex dump.

#include "Velmo/PasteboardViewer/PasteboardViewerPreview.h"

#include "Platform/PropertyList/PropertyList.h"

#include <QBuffer>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPdfWriter>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

using namespace pasteboardpreview;
using Kind = PasteboardViewerPreview::Kind;

namespace {

// Encodes a plain red picture in the named format. The default size is not square, so a test
// comparing it would notice width and height being swapped.
QByteArray imageBytes(const char* format, QSize size = {4, 3})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage::save() writes to the device it is given, which must be open for writing.
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

QByteArray pdfBytes()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope ends the document before the bytes are returned. The painter is declared
        // last and so destroyed first, which finishes painting while the writer still exists;
        // without the scope the PDF could be returned incomplete.
        QPdfWriter writer(&buffer);
        QPainter painter(&writer);
        painter.drawText(100, 100, QStringLiteral("page"));
    }
    return bytes;
}

// Writes each code unit low byte first: "hi" with the mark becomes FF FE 68 00 69 00.
QByteArray utf16LE(const QString& text, bool mark)
{
    QByteArray out = mark ? QByteArray("\xFF\xFE", 2) : QByteArray();
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

} // namespace

// The first step that recognises the bytes wins; each row is one edge of the
// choice.
TEST(PasteboardViewerPreview, ChoosesThePreviewByTypeAndContent)
{
    // The same bytes appear under two identifiers below, so only the identifier can account for
    // the different previews.
    const QByteArray web = "https://example.com/a?b=1";
    // "b" is put in before "a", while the expected text lists "a" first.
    const QByteArray binaryPlist = platform::plist::encode(
        platform::plist::Value(platform::plist::Dictionary{{"b", 1}, {"a", QStringLiteral("x")}}));
    // An empty value means that it is not compared. The label is compared for text and PDF only,
    // so it may stay empty in the other rows.
    struct Case {
        const char* name;
        QString type;
        QByteArray data;
        Kind kind;
        QString label;
        QString value;
    };
    // The dumps expected here pad the hex column to 47 characters, which is 16 pairs and 15
    // spaces. Two bytes take 5 characters and need 42 spaces; four bytes take 11 and need 36. Two
    // more spaces then separate the character column.
    const QList<Case> cases = {
        {"web address as URL", "public.url", web, Kind::url, {}, QString::fromUtf8(web)},
        {"web address, unknown identifier", "com.example.private", web, Kind::text, "Text", QString::fromUtf8(web)},
        {"file URL", "public.file-url", "file:///tmp/a%20b.txt", Kind::url, {}, "file:///tmp/a%20b.txt"},
        {"TIFF", "public.tiff", imageBytes("TIFF"), Kind::image, {}, {}},
        {"TIFF, unknown identifier", "com.example.picture", imageBytes("TIFF"), Kind::image, {}, {}},
        {"TIFF, undeclared image MIME type", "dyn.mime.image/x-velmo-test", imageBytes("TIFF"), Kind::image, {}, {}},
        {"PNG under plain text is no image", "public.utf8-plain-text", imageBytes("PNG"), Kind::binary, {}, {}},
        {"PDF", "com.adobe.pdf", pdfBytes(), Kind::pdf, "PDF document", {}},
        {"RTF, trimmed", "public.rtf", "{\\rtf1\\ansi  Hello {\\b bold}\\par\\par}", Kind::text, "RTF", "Hello bold"},
        {"not RTF under the RTF type", "public.rtf", "plain words", Kind::text, "Text", "plain words"},
        {"HTML", "public.html", "<p> Hi <b>there</b></p>", Kind::text, "HTML", "Hi there"},
        {"text with trailing NULs", "public.utf8-plain-text", QByteArray("hello\0\0", 7), Kind::text, "Text", "hello"},
        {"UTF-16 by its mark", "com.example.private", utf16LE("wide", true), Kind::text, "Text", "wide"},
        {"JSON, keys sorted", "public.json", R"({"b":1,"a":[true]})", Kind::text, "JSON",
         "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
        {"a bare number under JSON", "public.json", "42", Kind::text, "Text", "42"},
        {"JSON by content", "com.example.private", R"([1,2])", Kind::text, "JSON", "[\n  1,\n  2\n]"},
        {"binary property list, unknown identifier", "com.example.private", binaryPlist, Kind::text, "Property List",
         "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
        {"invalid UTF-8 under text", "public.utf8-plain-text", "\xC3\x28", Kind::binary, {}, "0000  C3 28" + QString(42, ' ') + "  .("},
        {"empty data", "public.utf8-plain-text", {}, Kind::binary, {}, "No data"},
        {"empty PDF", "com.adobe.pdf", {}, Kind::binary, {}, "No data"},
        {"control bytes, unknown identifier", "com.example.private", QByteArray("\x01\x02\x03\x04", 4), Kind::binary, {},
         "0000  01 02 03 04" + QString(36, ' ') + "  ...."},
    };
    for (const auto& c : cases) {
        // The row name is attached to each check, as one loop runs the whole table and a failure
        // would not show which row it came from.
        const PasteboardViewerPreview preview = makePreview(c.type, c.data);
        EXPECT_EQ(preview.kind, c.kind) << c.name;
        if (c.kind == Kind::text || c.kind == Kind::pdf)
            EXPECT_EQ(preview.label, c.label) << c.name;
        if (!c.value.isEmpty())
            EXPECT_EQ(preview.value, c.value) << c.name;
        if (c.kind == Kind::image) {
            // An assertion, not an expectation: the next line dereferences the image.
            ASSERT_TRUE(preview.image) << c.name;
            EXPECT_EQ(preview.image->size(), QSize(4, 3)) << c.name;
        }
        // The preview must carry the document's bytes unchanged.
        if (c.kind == Kind::pdf)
            EXPECT_EQ(preview.pdfData, c.data) << c.name;
    }
}

// Past the limit only the head is decoded, cut between two characters;
// what is not text shows as the dump of its first bytes.
TEST(PasteboardViewerPreview, ALongCopyShowsItsHead)
{
    // Taken from the code under test, so the inputs grow with the limit and stay past it.
    const qsizetype limit = pasteboardpreview::textPreviewByteLimit;
    struct Case {
        const char* name;
        QString type;
        QByteArray data;
        Kind kind;
        QString label;
    };
    // The leading "a" moves the two-byte characters to odd offsets, so a cut at an even limit
    // falls inside one. With a limit of 8, "a" and three whole characters make 7 bytes, and the
    // eighth would be half a character. The JSON is valid as a whole, but its head lacks the
    // closing bracket, so it is expected as plain text.
    const QList<Case> cases = {
        {"UTF-8, two-byte characters across the limit", "public.utf8-plain-text",
         "a" + QByteArray("\xC3\xA9").repeated(limit), Kind::text, "Text"},
        {"UTF-16 by its mark", "com.example.private", utf16LE(QString(limit, u'w'), true), Kind::text, "Text"},
        {"JSON whose head does not parse", "public.json", "[" + QByteArray("1,").repeated(limit) + "1]", Kind::text,
         "Text"},
        {"binary", "com.example.private", QByteArray(limit * 2, '\x01'), Kind::binary, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PasteboardViewerPreview preview = makePreview(c.type, c.data);
        ASSERT_EQ(preview.kind, c.kind);
        // The number format depends on the locale, so the expected notice is built with QLocale as
        // well. The remaining checks concern cut text and do not apply to a dump.
        if (c.kind == Kind::binary) {
            EXPECT_TRUE(preview.value.startsWith(QStringLiteral("Showing the first %1 of %2 bytes.")
                                                     .arg(QLocale().toString(4096), QLocale().toString(c.data.size()))));
            continue;
        }
        EXPECT_EQ(preview.label, c.label);
        EXPECT_TRUE(preview.isCut());
        // The total is the size of the whole input, not of the head.
        EXPECT_EQ(preview.totalBytes, c.data.size());
        EXPECT_LE(preview.shownBytes, limit);
        // A UTF-8 character has at most four bytes, so a cut inside one leaves at most three bytes
        // to drop.
        EXPECT_GE(preview.shownBytes, limit - 3);
        EXPECT_FALSE(preview.value.contains(QChar::ReplacementCharacter)) << "no character is cut in two";
    }
    // The counterpart: text within the limit is not reported as cut.
    EXPECT_FALSE(makePreview(QStringLiteral("public.utf8-plain-text"), "short").isCut());
}

TEST(PasteboardViewerPreview, ChoosesTheEncodingByMarkThenType)
{
    struct Case {
        QByteArray data;
        QString type;
        QStringConverter::Encoding encoding;
    };
    // FF FE 00 00 also begins with the UTF-16 mark FF FE, so the longer mark has to win. Three
    // bytes under a UTF-16 mark show that an odd length does not affect the choice. Without a mark
    // the type decides, and a type that names no encoding means UTF-8.
    const QList<Case> cases = {
        {QByteArray("\xFF\xFE\x00\x00", 4), "public.utf8-plain-text", QStringConverter::Utf32LE},
        {QByteArray("\x00\x00\xFE\xFF", 4), "public.utf8-plain-text", QStringConverter::Utf32BE},
        {QByteArray("\xFF\xFE", 2), "public.utf8-plain-text", QStringConverter::Utf16LE},
        {QByteArray("\xFE\xFF\x00", 3), "public.utf8-plain-text", QStringConverter::Utf16BE},
        {"ab", "com.example.private", QStringConverter::Utf8},
        {"ab", "public.utf16-plain-text", QStringConverter::Utf16LE},
        {"ab", "public.utf16-external-plain-text", QStringConverter::Utf16BE},
        {"ab", "public.plain-text", QStringConverter::Utf8},
    };
    // The bytes are printed in hex on failure, since several rows hold NULs that would not show.
    for (const auto& c : cases)
        EXPECT_EQ(textEncoding(c.data, c.type), c.encoding) << c.data.toHex().constData() << ' ' << qPrintable(c.type);

    // The lengths are given because a string literal alone would end at its first NUL. Each
    // character takes four bytes, low byte first, and the mark must not appear in the decoded
    // text.
    QByteArray utf32("\xFF\xFE\x00\x00", 4);
    utf32.append(QByteArray("o\0\0\0k\0\0\0", 8));
    EXPECT_EQ(decodedText(utf32, "public.utf8-plain-text"), QStringLiteral("ok"));
    EXPECT_EQ(decodedText(utf16LE("hi", true), "public.utf8-plain-text"), QStringLiteral("hi"));
    // Strict: an odd byte of UTF-16, or a broken UTF-8 sequence, gives no text.
    EXPECT_EQ(decodedText(utf16LE("hi", true) + 'x', "public.utf8-plain-text"), std::nullopt);
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    EXPECT_EQ(decodedText("a\xFF" "b", "public.utf8-plain-text"), std::nullopt);
    // NULs after real text are dropped, as the "hello" row above shows, but NULs alone are not
    // text.
    EXPECT_EQ(decodedText(QByteArray("\0\0", 2), "public.utf8-plain-text"), std::nullopt);
}

// 95 per cent printable is accepted, less is not; whitespace controls count
// as printable.
TEST(PasteboardViewerPreview, TakesTextOfAnUnknownTypeOnlyWhenMostlyPrintable)
{
    // Nineteen letters and one control character are 19 of 20, exactly 95 per cent, and pass with
    // the control character kept. Eighteen letters and two control characters are 90 per cent and
    // fail.
    const QByteArray nineteen(19, 'a');
    EXPECT_EQ(fallbackText("com.example.private", nineteen + '\x01'), QString::fromUtf8(nineteen + '\x01'));
    EXPECT_EQ(fallbackText("com.example.private", QByteArray(18, 'a') + "\x01\x02"), std::nullopt);
    EXPECT_TRUE(isMostlyPrintable(QStringLiteral("a\tb\r\nc")));
    // An empty string has no share of printable characters to measure and counts as not printable.
    EXPECT_FALSE(isMostlyPrintable(QString()));
    // Filtering removes U+0001 and U+007F but keeps the tab.
    EXPECT_EQ(printableText(QStringLiteral("a\x01\tb\x7F")), QStringLiteral("a\tb"));
    // A declared text type takes whatever decodes.
    EXPECT_EQ(fallbackText("public.plain-text", "\x01\x02"), QStringLiteral("\x01\x02"));
}

TEST(PasteboardViewerPreview, PropertyListsShowDatesAndDataInAFormOfOurs)
{
    // JSON has no type for bytes or dates, so both must come out as strings: the bytes as
    // lower-case hex in angle brackets, the date in ISO form with a Z for UTC.
    platform::plist::Dictionary dictionary{
        {"data", QByteArray("\x01\xAB", 2)},
        {"when", platform::plist::Value::fromDateTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC))},
    };
    const QByteArray xml = platform::plist::encode(platform::plist::Value(dictionary), platform::plist::Format::Xml);
    EXPECT_EQ(propertyListText(xml), QStringLiteral("{\n  \"data\": \"<01 ab>\",\n  \"when\": \"2024-05-06T07:08:09Z\"\n}"));
    EXPECT_EQ(propertyListText("{ a = b; }"), std::nullopt);  // OpenStep is not read
    // Nesting deeper than the writer follows is refused, not walked.
    EXPECT_EQ(prettyPrintedJSON(QByteArray(100000, '[') + QByteArray(100000, ']')), std::nullopt);
}

// The second argument of hexDump() limits the bytes shown, the third is the bytes per row. In the
// last check the limit equals the input's 0x10001 bytes, so the final row holds the single byte at
// offset 0x10000.
TEST(PasteboardViewerPreview, DumpsRowsOfOffsetHexAndCharacters)
{
    EXPECT_EQ(hexDump({}, 4096, 16), QStringLiteral("No data"));

    const QString hello = hexDump("Hello", 4096, 16);
    EXPECT_EQ(hello, QStringLiteral("0000  48 65 6C 6C 6F") + QString(33, ' ') + QStringLiteral("  Hello"));
    // Offset 4, gap 2, hex column 47, gap 2 and 5 characters add up to 60. The hex column is
    // padded in a short row, so the characters line up with those of full rows.
    EXPECT_EQ(hello.size(), 60);

    // The space is printable and stands for itself; 00, 7F and 80 each become a dot.
    EXPECT_EQ(hexDump(QByteArray("\x00\x7F\x80\x20", 4), 4096, 4), QStringLiteral("0000  00 7F 80 20  ... "));

    QByteArray five(5000, 'x');
    const QStringList lines = hexDump(five, 4096, 16).split('\n');
    // The notice and a blank line come first, then 4096 / 16 = 256 rows. The last row starts at
    // 255 * 16 = 4080, which is 0FF0. An assertion, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2 + 256);
    EXPECT_EQ(lines[0], QStringLiteral("Showing the first %1 of %2 bytes.").arg(QLocale().toString(4096), QLocale().toString(5000)));
    EXPECT_EQ(lines[1], QString());
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("0000  78")));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("0FF0  78")));
    // A full row of n bytes is 4n + 7 characters.
    for (const int n : {4, 8, 12, 32})
        EXPECT_EQ(hexDump(QByteArray(n, 'z'), 512, n).size(), 4 * n + 7) << n;
    // Offsets past FFFF keep every digit.
    EXPECT_TRUE(hexDump(QByteArray(0x10001, 'q'), 0x10001, 16).split('\n').last().startsWith(QStringLiteral("10000  71")));
}

TEST(PasteboardViewerPreview, EqualityFollowsTheCase)
{
    EXPECT_EQ(PasteboardViewerPreview::text("Text", "a"), PasteboardViewerPreview::text("Text", "a"));
    // Same value with another label, then same value with another kind: either difference is
    // enough.
    EXPECT_NE(PasteboardViewerPreview::text("JSON", "a"), PasteboardViewerPreview::text("Text", "a"));
    EXPECT_NE(PasteboardViewerPreview::url("a"), PasteboardViewerPreview::binary("a"));
    const QImage image(2, 2, QImage::Format_RGB32);
    // Both previews come from the same image, so equality cannot rest on comparing pixels.
    const auto one = PasteboardViewerPreview::fromImage(image);
    EXPECT_EQ(one, one);
    EXPECT_NE(one, PasteboardViewerPreview::fromImage(image));  // made anew, never equal
}
