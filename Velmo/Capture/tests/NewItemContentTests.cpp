/*
 * Checks which fields a new item gets from a copy, and which representations are stored with it.
 * Most tests build items, pass them through the capture read into createNewPasteItem, and compare
 * single fields and the stored entries with what was copied. All of them share one store, and a
 * rollback after each test throws away what it inserted. The fixture's options start from the
 * built-in defaults, so a test switches on just the setting it needs.
 */
#include "CaptureTestSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/ClipboardItems.h"
#include "Platform/RichText/Rtf.h"
#include "Velmo/Capture/NewItemContent.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace capturetest;
using platform::MemoryPasteboard;
using platform::ObjectPtr;
using platform::PasteboardItem;

namespace {

// Holds the shared store and the shortcuts the tests use to make an item and look into it. The
// board and the options are ordinary members, so every test starts with fresh ones, whereas the
// controller lives for the whole suite.
class NewItemContentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        controller = new PersistenceController(QStringLiteral("CaptureTests"), QStringLiteral("/dev/null"));
        // The call waits, so the view context can be used by the first test.
        controller->setupContainerAndWait();
    }
    static void TearDownTestSuite()
    {
        delete controller;
        controller = nullptr;
    }
    // Nothing here is saved, so a rollback is enough to remove the inserted objects and keep tests
    // independent of each other.
    void TearDown() override { context().rollback(); }

    static platform::ManagedObjectContext& context() { return *controller->viewContext(); }

    ObjectPtr create(const QList<PasteboardItem>& items, qsizetype index = 0, ObjectPtr app = nullptr)
    {
        MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange(items);
        // The default policy skips nothing. Expected entries must therefore allow for the capture
        // profile alone, such as its single image per item, and the index counts the items it
        // kept.
        board = UniversalPasteboard::readForCapture(pasteboard, {});
        return createNewPasteItem(app, index, QStringLiteral("0badc0de"), context(), board, options);
    }

    static QVariant field(const ObjectPtr& item, const char* key) { return item->value(QString::fromLatin1(key)); }
    static QList<PasteItemDataStruct> stored(const ObjectPtr& item)
    {
        // The itemData object is dereferenced unchecked, so call this only for an item that was
        // really made.
        return pasteitemdata::getPasteItemDataArray(*item->toOne(QStringLiteral("itemData")));
    }
    ObjectPtr application(const QString& bundleID)
    {
        ObjectPtr app = context().insertNewObject(Application::entityName);
        app->setValue(QStringLiteral("bundleID"), bundleID);
        return app;
    }

    static inline PersistenceController* controller = nullptr;
    UniversalPasteboard board;
    NewItemOptions options;
};

// Returns the full path. The file is closed when the local QFile goes out of scope, so its bytes
// are on disk before the caller uses the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}

QByteArray fileUrl(const QString& path)
{
    // Encodes the path as a URL does, so that a space or a non-ASCII letter in the temporary
    // directory's name is escaped.
    return QUrl::fromLocalFile(path).toEncoded();
}

} // namespace

TEST_F(NewItemContentTest, TextClassification)
{
    struct Case {
        const char* name;
        QString text;
        bool colors;
        QVariant base;
        bool hasUrl;
        QVariant secondary;
        QVariant colorHex;
    };
    const QVariant none;
    // A web address counts as a link only when it is the whole text, and a mail address stays
    // text. The colour pattern is anchored at both ends: #1a2B3c gives 0x1a2b3c, or 1715004, with
    // or without the sign, but one leading space prevents the match.
    const QList<Case> cases = {
        {"plain", "hello", false, "public.text", false, none, 0},
        {"web address", "https://example.com/a?q=1", false, "public.url", true, none, 0},
        {"two lines", "https://example.com\nsecond", false, "public.text", false, none, 0},
        {"mail address", "mailto:a@example.com", false, "public.text", false, none, 0},
        {"colour", "#1a2B3c", true, "public.text", false, NewItemContent::colorType, 0x1a2b3c},
        {"colour without sign", "1a2B3c", true, "public.text", false, NewItemContent::colorType, 0x1a2b3c},
        {"colour with space", " #1a2B3c", true, "public.text", false, none, 0},
        {"colour off", "#1a2B3c", false, "public.text", false, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.enableHexColorAutomaticRecognition = c.colors;
        const ObjectPtr made = create({textItem(c.text)});
        ASSERT_TRUE(made);
        EXPECT_EQ(field(made, "baseUniformType"), c.base);
        EXPECT_EQ(field(made, "text"), c.text);
        EXPECT_EQ(field(made, "urlData").isValid(), c.hasUrl);
        EXPECT_EQ(field(made, "secondaryUniformType"), c.secondary);
        // An invalid QVariant converts to 0, so rows that expect 0 accept an unset field as well
        // as a stored zero.
        EXPECT_EQ(field(made, "colorHex").toLongLong(), c.colorHex.toLongLong());
        EXPECT_EQ(field(made, "checksum"), QStringLiteral("0badc0de"));
        EXPECT_EQ(stored(made), (QList<PasteItemDataStruct>{{kText, c.text.toUtf8()}}));
    }
}

TEST_F(NewItemContentTest, RichTextFixtures)
{
    const QByteArray html = "<html><body><p>Hello <b>bold</b> world</p></body></html>";
    ObjectPtr made = create({item({{"public.html", html}, {kText, "Hello bold world"}})});
    ASSERT_TRUE(made);
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.text"));
    EXPECT_EQ(field(made, "text"), QStringLiteral("Hello bold world"));
    ASSERT_TRUE(field(made, "rtfData").isValid());
    auto rich = platform::richtext::readRtf(field(made, "rtfData").toByteArray());
    EXPECT_TRUE(rich.string().contains(QStringLiteral("Hello bold world")));
    // The RTF made from the HTML lives in its own field and is not added as a third
    // representation.
    EXPECT_EQ(stored(made).size(), 2);

    // UTF-16 HTML with a byte-order mark, as some X11 programs offer it.
    const QString wide = QStringLiteral("<p>Caf\u00e9 <i>au lait</i></p>");
    // The mark FF FE announces little-endian text. utf16() gives code units in the machine's own
    // byte order, two bytes each, so this fixture suits little-endian machines.
    QByteArray utf16("\xff\xfe", 2);
    utf16.append(reinterpret_cast<const char*>(wide.utf16()), wide.size() * 2);
    made = create({item({{"public.html", utf16}})});
    // Trimmed because the conversion may leave white space at the ends; the accented letter is
    // what shows that the decoding worked.
    EXPECT_EQ(platform::richtext::readRtf(field(made, "rtfData").toByteArray()).string().trimmed(),
              QStringLiteral("Caf\u00e9 au lait"));

    const QByteArray rtf = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Plain {\\b strong}}";
    made = create({item({{"public.rtf", rtf}, {kText, "Plain strong"}})});
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.text"));
    rich = platform::richtext::readRtf(field(made, "rtfData").toByteArray());
    // In RTF the space after a control word ends that word and is not text, so the result has a
    // single space between the two words.
    EXPECT_EQ(rich.string(), QStringLiteral("Plain strong"));

    // Broken RTF: no rich text, the item is still made.
    made = create({item({{"public.rtf", "not rtf"}, {kText, "x"}})});
    ASSERT_TRUE(made);
    EXPECT_FALSE(field(made, "rtfData").isValid());

    // Mathematical markup offered with RTF is handled as plain text.
    made = create({item({{"public.mathml", "<math/>"}, {"public.rtf", rtf}, {kText, "https://example.com"}})});
    // The same RTF gave rich text above, so it is the MathML entry that turns it off. The plain
    // text is then classified as usual and becomes a link.
    EXPECT_FALSE(field(made, "rtfData").isValid());
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.url"));
}

TEST_F(NewItemContentTest, RichTextWithoutPlainTextGivesTheItemItsCharacters)
{
    const QString wide = QStringLiteral("<p>Caf\u00e9 <i>au lait</i></p>");
    QByteArray utf16("\xff\xfe", 2);
    utf16.append(reinterpret_cast<const char*>(wide.utf16()), wide.size() * 2);
    const QByteArray rtf = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Only {\\b rich} words}";
    // Each row gives the copied entries and the text expected in the item, where an invalid
    // QVariant means that the field stays unset. In the RTF rows one closing paragraph mark is
    // dropped: Text followed by two marks gives Text and one line break.
    const struct {
        const char* name;
        QList<PasteItemDataStruct> entries;
        QVariant text;
    } rows[] = {
        {"HTML alone", {{"public.html", "<p>Only <b>marked up</b> words</p>"}}, QStringLiteral("Only marked up words")},
        {"UTF-16 HTML alone", {{"public.html", utf16}}, QStringLiteral("Caf\u00e9 au lait")},
        {"RTF alone", {{"public.rtf", rtf}}, QStringLiteral("Only rich words")},
        {"RTF's last paragraph mark is no line",
         {{"public.rtf", "{\\rtf1\\ansi First line\\par Second {\\i line}\\par}"}},
         QStringLiteral("First line\nSecond line")},
        {"an empty last paragraph stays a line", {{"public.rtf", "{\\rtf1\\ansi Text\\par\\par}"}},
         QStringLiteral("Text\n")},
        {"an empty plain text", {{"public.html", "<b>bold</b>"}, {kText, ""}}, QStringLiteral("bold")},
        {"the copy's own plain text is kept", {{"public.rtf", rtf}, {kText, "Own text"}}, QStringLiteral("Own text")},
        {"rich text that does not read", {{"public.rtf", "not rtf"}}, QVariant()},
        {"an image alone is no text", {{"public.html", "<p><img src=\"a.png\"></p>"}}, QVariant()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PasteboardItem copy;
        // The item() helper takes a braced list only, so entries from a table are added one by
        // one.
        for (const PasteItemDataStruct& entry : row.entries)
            copy.setData(entry.data, entry.type);
        const ObjectPtr made = create({copy});
        ASSERT_TRUE(made);
        EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.text"));
        EXPECT_EQ(field(made, "text").toString(), row.text.toString());
        // An unset field and an empty string both convert to an empty string in the comparison
        // above, so validity is compared separately.
        EXPECT_EQ(field(made, "text").isValid(), row.text.isValid());
        // Text derived from rich text goes into the field alone; an empty plain-text entry is
        // still empty in the store.
        EXPECT_EQ(stored(made), row.entries) << "the representations stay as copied";
    }
}

TEST_F(NewItemContentTest, ImageFixtures)
{
    const QByteArray png = encodedImage({1024, 512}, "png");
    ObjectPtr made = create({item({{"public.png", png}})});
    ASSERT_TRUE(made);
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.image"));
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.png"));
    const QByteArray thumbnail = field(made, "thumbnailImage").toByteArray();
    EXPECT_TRUE(thumbnail.startsWith("\x89PNG"));
    // The longer side sets the scale: 512 / 1024 is 0.5, so 1024 x 512 becomes 512 x 256.
    EXPECT_EQ(imageSize(thumbnail), QSize(512, 256));
    EXPECT_EQ(stored(made), (QList<PasteItemDataStruct>{{"public.png", png}}));

    const QByteArray jpeg = encodedImage({100, 80}, "jpeg");
    made = create({item({{"public.jpeg", jpeg}})});
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.jpeg"));
    // FF D8 opens every JPEG stream, so the thumbnail has kept the source's format.
    EXPECT_TRUE(field(made, "thumbnailImage").toByteArray().startsWith("\xff\xd8"));
    // An image that already fits the box is not enlarged.
    EXPECT_EQ(imageSize(field(made, "thumbnailImage").toByteArray()), QSize(100, 80));

    // Bytes that form no image: base type only.
    made = create({item({{"public.png", "garbage"}})});
    // The base type follows from the copied type's name, while the other two fields stay unset
    // when the bytes do not decode.
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.image"));
    EXPECT_FALSE(field(made, "thumbnailImage").isValid());
    EXPECT_FALSE(field(made, "secondaryUniformType").isValid());
}

// An image whose header claims a huge size is not decoded.
TEST_F(NewItemContentTest, ImageDecodingHasAnAllocationLimit)
{
    QByteArray png = encodedImage({2, 2}, "png");
    // IHDR: width and height at offsets 16 and 20, its CRC at 29 (over the
    // chunk type and data, offsets 12 to 28).
    const QByteArray big = QByteArray::fromHex("00010000");  // 65536 x 65536
    // Both numbers are big-endian. At four bytes a pixel, 65536 x 65536 would need 16 GiB.
    png.replace(16, 4, big);
    png.replace(20, 4, big);
    // The checksum has to be made valid again; otherwise a decoder could reject the header for
    // that reason and the test would pass without reaching the size limit.
    quint32 crc = 0xffffffffu;
    for (int i = 12; i < 29; ++i) {
        crc ^= quint8(png[i]);
        // One step per bit, lowest first. Subtracting the low bit from zero gives a mask of all
        // ones or all zeros, so the polynomial is applied only when that bit is set.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    // PNG stores the checksum with its highest byte first, so the shifts run 24, 16, 8, 0.
    for (int k = 0; k < 4; ++k)
        png[29 + k] = char((crc >> (24 - 8 * k)) & 0xff);
    const ObjectPtr made = create({item({{"public.png", png}})});
    // Refusing to decode costs the thumbnail, not the item.
    ASSERT_TRUE(made);
    EXPECT_FALSE(field(made, "thumbnailImage").isValid());
}

TEST_F(NewItemContentTest, PdfIsItsOwnBaseType)
{
    const ObjectPtr made = create({item({{"com.adobe.pdf", "%PDF-1.4 fake"}})});
    // The bytes are no complete PDF, so the type must come from the name under which they were
    // copied.
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("com.adobe.pdf"));
    EXPECT_FALSE(field(made, "secondaryUniformType").isValid());
}

TEST_F(NewItemContentTest, LinkItems)
{
    const ObjectPtr made = create({item({{"public.url", "https://example.com/page"}, {"public.url-name", "Page"}})});
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.url"));
    // The text is the address and not the page name copied beside it.
    EXPECT_EQ(field(made, "text"), QStringLiteral("https://example.com/page"));
    EXPECT_EQ(field(made, "urlData").toByteArray(), QByteArray("https://example.com/page"));
    // A web address copied as plain text leaves this field unset, as TextClassification shows; a
    // copied URL type fills it.
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.text"));
}

TEST_F(NewItemContentTest, FileListFixture)
{
    QTemporaryDir dir;
    const QByteArray png = encodedImage({600, 300}, "png");
    const QString image = writeFile(dir, "shot.png", png);
    const QString note = writeFile(dir, "notes.txt", "hello");
    const QString svg = writeFile(dir, "logo.svg",
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                                  "<text font-family=\"Nope\" x=\"1\" y=\"10\">a</text>"
                                  "<rect width=\"40\" height=\"20\" fill=\"red\"/></svg>");
    // A URI list has one address per line, each ended by a carriage return and a line feed.
    const QByteArray uriList = fileUrl(image) + "\r\n" + fileUrl(note) + "\r\n" + fileUrl(svg) + "\r\n";
    const QList<PasteboardItem> items = platform::clipboarditems::itemsFromFormats({{"text/uri-list", uriList}});
    // The rest of the test picks items by index, so a wrong count has to stop it here.
    ASSERT_EQ(items.size(), 3);

    ObjectPtr made = create(items, 0);
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("public.file-url"));
    EXPECT_EQ(field(made, "text"), image);
    EXPECT_TRUE(field(made, "fileUrlData").isValid());
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.image"));
    // 600 x 300 is scaled by 512 / 600, which gives 512 x 256.
    EXPECT_EQ(imageSize(field(made, "thumbnailImage").toByteArray()), QSize(512, 256));
    // The image file's content is stored beside its URL, byte for byte.
    EXPECT_EQ(stored(made), (QList<PasteItemDataStruct>{{"public.file-url", fileUrl(image)}, {"public.png", png}}));
    // The path in rich text, the file name in the label colour only.
    const auto rich = platform::richtext::readRtf(field(made, "rtfData").toByteArray());
    EXPECT_EQ(rich.string(), image);
    // The path ends in /shot.png, whose name has 8 characters. Position size - 1 is therefore the
    // last letter of the name, and size - 10 is the last character of the directory, just before
    // the slash.
    EXPECT_EQ(rich.attributesAt(image.size() - 1).foreground.name(), QStringLiteral("labelColor"));
    EXPECT_EQ(rich.attributesAt(0).foreground.name(), QStringLiteral("tertiaryLabelColor"));
    EXPECT_EQ(rich.attributesAt(image.size() - 10).foreground.name(), QStringLiteral("tertiaryLabelColor"));

    made = create(items, 1);
    EXPECT_EQ(field(made, "text"), note);
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.plain-text"));
    EXPECT_FALSE(field(made, "thumbnailImage").isValid());
    // A text file is recorded by its URL alone; its content is not embedded.
    EXPECT_EQ(stored(made).size(), 1);

    made = create(items, 2);
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.image"));
    EXPECT_TRUE(field(made, "thumbnailImage").isValid());
    const auto svgEntries = stored(made);
    ASSERT_EQ(svgEntries.size(), 2);
    EXPECT_EQ(svgEntries[1].type, QStringLiteral("public.svg-image"));
    // Finding the font attribute in the stored data shows that the file was not replaced by a
    // rendered or rewritten version.
    EXPECT_TRUE(svgEntries[1].data.contains("font-family"));  // the file's own bytes
}

TEST_F(NewItemContentTest, FileEmbeddingFollowsThePolicy)
{
    QTemporaryDir dir;
    const QByteArray png = encodedImage({64, 64}, "png");
    const QString image = writeFile(dir, "icon.png", png);

    // The icon entry is replaced by the file's bytes.
    ObjectPtr made = create({item({{"public.file-url", fileUrl(image)}, {"com.apple.icns", "icon"}, {kText, "icon.png"}})});
    // The PNG takes the icon's place in the list, so the text entry still comes last.
    EXPECT_EQ(stored(made), (QList<PasteItemDataStruct>{
                                {"public.file-url", fileUrl(image)}, {"public.png", png}, {kText, "icon.png"}}));

    // Over the user's limit: thumbnail, but no embedded copy.
    options.ignoreClipboardDataLargerThan = 0.0001f;
    made = create({item({{"public.file-url", fileUrl(image)}})});
    // 0.0001 megabytes is about 100 bytes, which this PNG exceeds. The limit governs the embedded
    // copy and not the thumbnail.
    EXPECT_TRUE(field(made, "thumbnailImage").isValid());
    EXPECT_EQ(stored(made).size(), 1);

    // A missing file keeps its own type and gets nothing else.
    made = create({item({{"public.file-url", "file:///nowhere/missing.png"}})});
    EXPECT_EQ(field(made, "text"), QStringLiteral("/nowhere/missing.png"));
    // With no file to read, the type can only come from the extension in the path.
    EXPECT_EQ(field(made, "secondaryUniformType"), QStringLiteral("public.png"));
    EXPECT_FALSE(field(made, "thumbnailImage").isValid());
    EXPECT_FALSE(field(made, "fileUrlData").isValid());
}

TEST_F(NewItemContentTest, PerApplicationCases)
{
    QTemporaryDir dir;
    const QString image = writeFile(dir, "pic.png", encodedImage({8, 8}, "png"));
    // The bracketed text stands first and the file URL second, so going by order alone would make
    // this a text item.
    const PasteboardItem qqCopy = item({{kText, "[图片]"}, {"public.file-url", fileUrl(image)}});

    struct Case {
        const char* name;
        QString bundleID;
        PasteboardItem copy;
        QString base;
    };
    // The first two rows differ only in the application, and the last keeps the application but
    // changes the text. Together they show that both the sender and the placeholder must match
    // before the file wins over text that precedes it.
    const QList<Case> cases = {
        {"chat placeholder beside a file", "com.tencent.qq", qqCopy, "public.file-url"},
        {"same copy from another app", "org.example.chat", qqCopy, "public.text"},
        {"placeholder without a trailing file", "com.tencent.qq",
         item({{"public.file-url", fileUrl(image)}, {kText, "[图片]"}}), "public.file-url"},
        {"other text from the chat app", "com.tencent.qq", item({{kText, "hi"}, {"public.file-url", fileUrl(image)}}),
         "public.text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectPtr made = create({c.copy}, 0, application(c.bundleID));
        ASSERT_TRUE(made);
        EXPECT_EQ(field(made, "baseUniformType"), c.base);
        EXPECT_EQ(field(made, "appBundleID"), c.bundleID);
        // The application is recorded twice, as an identifier on the item and as a relation to the
        // application object.
        EXPECT_EQ(made->toOne(QStringLiteral("app"))->value(QStringLiteral("bundleID")), c.bundleID);
    }
}

TEST_F(NewItemContentTest, NoDataNoItem)
{
    MemoryPasteboard pasteboard;
    pasteboard.simulateExternalChange({item({{"public.png", ""}, {kText, ""}})});
    // Reads with the inspection profile and then asserts that one item is there, so the empty
    // result below is due to the missing bytes and not to a missing item.
    board = UniversalPasteboard::readForInspection(pasteboard, {});
    ASSERT_EQ(board.items.size(), 1);
    const int before = context().insertedObjects().size();
    EXPECT_FALSE(createNewPasteItem(nullptr, 0, "x", context(), board, options));
    // An unchanged count shows that no half-built object was left in the context.
    EXPECT_EQ(context().insertedObjects().size(), before);

    // A private type alone still makes an item, typed by it.
    const ObjectPtr made = create({item({{"com.example.private", "bytes"}})});
    ASSERT_TRUE(made);
    EXPECT_EQ(field(made, "baseUniformType"), QStringLiteral("com.example.private"));
    // No application was passed to create(), so this field stays unset.
    EXPECT_FALSE(field(made, "appBundleID").isValid());
}

TEST_F(NewItemContentTest, FirstDataTypePrefersPublicTypesWithBytes)
{
    UniversalPasteboard b;
    // In the first item the private type has bytes but is not public, and the HTML is public but
    // empty, so the RTF wins although it stands last. The second item has no public type and falls
    // back to its first entry with bytes.
    b.items = {{{"com.example.private", "p"}, {"public.html", ""}, {"public.rtf", "r"}}, {{"com.example.private", "p"}}};
    // One entry per item, because the URL list runs parallel to the items even in a board built by
    // hand.
    b.urls = {std::nullopt, std::nullopt};
    EXPECT_EQ(firstDataType(b, 0), QStringLiteral("public.rtf"));
    EXPECT_EQ(firstDataType(b, 1), QStringLiteral("com.example.private"));
}
