/*
 * Exercises the conversion of stored paste items into pasteboard contents, text forms, file names,
 * shared files and thumbnails. The fixture keeps one store controller for the whole suite, and its
 * tests build their objects through item(), which inserts them into the shared context. A test
 * then passes the object to the function it checks and compares the types, bytes or names that
 * come out. TearDown rolls the context back, so unsaved objects from one test do not reach the
 * next. The bullet and file name tests work on bare strings and need no store.
 */
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/FileBookmark.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/PasteBack/PasteItemExport.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "Velmo/PasteBack/tests/PasteBackTestSupport.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pasteitem;
using platform::ObjectPtr;
using pastebacktest::kText;
using platform::PasteboardItem;
using Plain = CopyPasteAction::PreferTextType::PlainTextType;

namespace {

// Encodes a solid red picture in memory, so that tests have PNG bytes which really decode. Tests
// that check dimensions pass a size of their own, such as 8 by 6.
QByteArray pngBytes(int width = 4, int height = 3)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class PasteItemPasteboardTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. It has to finish before context() is called, since
    // that dereferences the controller without a null check.
    static void SetUpTestSuite()
    {
        controller = new PersistenceController(QStringLiteral("PasteBackTests"), QStringLiteral("/dev/null"));
        controller->setupContainerAndWait();
    }
    static void TearDownTestSuite()
    {
        delete controller;
        // Cleared after the delete so that the static pointer does not dangle.
        controller = nullptr;
    }
    // item() only inserts and nothing here saves, so a rollback is enough to drop a test's
    // objects, also after a failed assertion.
    void TearDown() override { context().rollback(); }
    static platform::ManagedObjectContext& context() { return *controller->viewContext(); }

    // Describes an item for item(). The tests fill it with designated initializers, which must
    // follow the order of declaration, so moving a field breaks the calls that use it. Text and
    // title are optional to tell an empty string from an unset one; for the other fields empty
    // means unset.
    struct Fields {
        std::optional<QString> text;
        std::optional<QString> title;
        QByteArray rtf;
        QByteArray url;
        QByteArray bookmark;
        QString base;
        QString secondary;
        QList<PasteItemDataStruct> stored;
        QString appBundleID;
    };

    ObjectPtr item(const Fields& fields)
    {
        ObjectPtr item = context().insertNewObject(PasteItem::entityName);
        // A text that is present but empty is still written, as for the broken item in
        // FilePathsAllOrNothing.
        if (fields.text)
            item->setValue(QStringLiteral("text"), *fields.text);
        if (fields.title)
            item->setValue(QStringLiteral("title"), *fields.title);
        if (!fields.rtf.isEmpty())
            item->setValue(QStringLiteral("rtfData"), fields.rtf);
        if (!fields.url.isEmpty())
            item->setValue(QStringLiteral("urlData"), fields.url);
        if (!fields.bookmark.isEmpty())
            item->setValue(QStringLiteral("fileUrlData"), fields.bookmark);
        if (!fields.base.isEmpty())
            item->setValue(QStringLiteral("baseUniformType"), fields.base);
        if (!fields.secondary.isEmpty())
            item->setValue(QStringLiteral("secondaryUniformType"), fields.secondary);
        // The data object is attached even when nothing is stored, so item({}) has an itemData
        // relation with an empty list rather than none.
        ObjectPtr data = context().insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, fields.stored);
        item->setToOne(QStringLiteral("itemData"), data);
        // Without a bundle ID the item gets no app relation.
        if (!fields.appBundleID.isEmpty()) {
            ObjectPtr app = context().insertNewObject(Application::entityName);
            app->setValue(QStringLiteral("bundleID"), fields.appBundleID);
            item->setToOne(QStringLiteral("app"), app);
        }
        return item;
    }

    // Gives the plain text of a single written item. The markers turn a missing text or a wrong
    // item count, zero included, into a readable mismatch instead of an index out of range.
    static QString written(const QList<PasteboardItem>& items)
    {
        return items.size() == 1 ? items[0].string(kText).value_or(QStringLiteral("<none>")) : QStringLiteral("<many>");
    }

    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by
    // the tests in between.
    static inline PersistenceController* controller = nullptr;
};

} // namespace

TEST(PasteItemBullets, AddRemoveAndDetect)
{
    const QString text = QStringLiteral("a\n\n   b");
    // The indentation of b is trimmed, the blank line is dropped and each remaining line ends in a
    // newline.
    EXPECT_EQ(addingBullets(BulletMarker::dash, text), QStringLiteral("- a\n- b\n"));
    EXPECT_EQ(addingBullets(BulletMarker::star, text), QStringLiteral("* a\n* b\n"));
    EXPECT_EQ(addingNumbers(text), QStringLiteral("1. a\n3. b\n"));
    // Empty input gives empty output, with no lone marker or newline.
    EXPECT_EQ(addingBullets(BulletMarker::dash, QString()), QString());

    struct Case {
        const char* name;
        QString input;
        QString removed;
        bool hasBullets;
    };
    const Case cases[] = {
        {"number and dash", "1. one\n- two", "one\ntwo\n", true},
        {"number of another line kept", "2. two", "2. two\n", false},
        {"ticked box whole prefix", "- [x] done", "done\n", true},
        {"empty box", "- [ ] todo", "todo\n", true},
        {"only the leading prefix", "- a - b", "a - b\n", true},
        {"number later in line kept", "1. see 1. above", "see 1. above\n", true},
        {"blank line kept", "* a\n\n* b", "a\n\nb\n", true},
        {"plain text", "plain", "plain\n", false},
        {"marker without space", "-a", "-a\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(removingBullets(c.input), c.removed) << c.name;
        // Detection has to agree with removal: the rows marked false are those where removal
        // changes nothing but the final newline.
        EXPECT_EQ(textHasBullets(c.input), c.hasBullets) << c.name;
    }
}

TEST(PasteItemFileNames, UnsafeTitlesStayInsideTheFolder)
{
    struct Case {
        QString name;
        QString expected;
    };
    // Slashes and control characters are dropped, then leading dots. The order matters:
    // "../../etc/passwd" becomes "....etcpasswd" and then "etcpasswd", while stripping the dots
    // first would leave "..etcpasswd". When nothing remains, as for "../", the fallback is used.
    // Long names are cut, here from 300 characters to 100.
    const Case cases[] = {
        {"../../etc/passwd", "etcpasswd"},
        {"a/b", "ab"},
        {QStringLiteral("bad\nname\x01") + QChar(0), "badname"},
        {"...hidden", "hidden"},
        {"../", "fallback"},
        {"", "fallback"},
        {QString(300, QLatin1Char('x')), QString(100, QLatin1Char('x'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safeFileName(c.name, QStringLiteral("fallback")), c.expected) << c.name.toStdString();
}

TEST_F(PasteItemPasteboardTest, TextTypeTable)
{
    // The blank line between the words shows which forms drop it and which keep it.
    const ObjectPtr rich = item({.text = QStringLiteral("one\n\ntwo"), .rtf = "{\\rtf1 one}", .base = "public.utf8-plain-text",
                                 .stored = {{"public.rtf", "{\\rtf1 one}"}, {kText, "one\n\ntwo"}}});
    const ObjectPtr link = item({.text = QStringLiteral("https://example.com/a"), .title = QStringLiteral("Example"),
                                 .url = "https://example.com/a", .base = "public.url",
                                 .stored = {{"public.url", "https://example.com/a"}}});
    // Same link without a title, so the markdown form has to use the address as its own label.
    const ObjectPtr untitled = item({.text = QStringLiteral("https://example.com/a"), .url = "https://example.com/a",
                                     .base = "public.url", .stored = {{"public.url", "https://example.com/a"}}});
    const ObjectPtr plain = item({.text = QStringLiteral("x"), .stored = {{kText, "x"}}});

    struct Case {
        const char* name;
        ObjectPtr item;
        CopyPasteAction::PreferTextType type;
        bool resolvedPlain;
        QString expected;
    };
    using T = CopyPasteAction::PreferTextType;
    // The numbered row yields 1 and 3 because the blank line is counted, as in addingNumbers.
    // Removing bullets adds a final newline, whereas raw returns the text unchanged. Markdown
    // falls back to the bare text when the item has no URL. The resolved flag varies only in the
    // userDefaults rows, the type that leaves the choice to that flag.
    const Case cases[] = {
        {"dash", rich, T::plainText(Plain::withDashBullet), false, "- one\n- two\n"},
        {"star", rich, T::plainText(Plain::withStarBullet), false, "* one\n* two\n"},
        {"numbers", rich, T::plainText(Plain::withNumberedBullet), false, "1. one\n3. two\n"},
        {"without bullets", rich, T::plainText(Plain::withoutBullet), false, "one\n\ntwo\n"},
        {"raw of rich", rich, T::plainText(Plain::raw), false, "one\n\ntwo"},
        {"markdown titled", link, T::plainText(Plain::markdownForURL), false, "[Example](https://example.com/a)"},
        {"markdown untitled", untitled, T::plainText(Plain::markdownForURL), false,
         "[https://example.com/a](https://example.com/a)"},
        {"markdown without url", plain, T::plainText(Plain::markdownForURL), false, "x"},
        {"userDefaults plain", rich, T::userDefaults(), true, "one\n\ntwo"},
        {"userDefaults as copied", rich, T::userDefaults(), false, "one\n\ntwo"},
    };
    for (const Case& c : cases) {
        const QList<PasteboardItem> items = itemsForTextType(*c.item, c.type, {}, {.resolvedPlainText = c.resolvedPlain});
        EXPECT_EQ(written(items), c.expected) << c.name;
    }
    // Plain forms carry the text alone; as copied keeps the rich text.
    EXPECT_FALSE(itemsForTextType(*rich, T::userDefaults(), {}, {.resolvedPlainText = true})[0].hasType("public.rtf"));
    EXPECT_TRUE(itemsForTextType(*rich, T::userDefaults(), {}, {.resolvedPlainText = false})[0].hasType("public.rtf"));
    // An explicit originText outranks the flag: the rich text stays although plain text was
    // resolved.
    EXPECT_TRUE(itemsForTextType(*rich, T::originText(), {}, {.resolvedPlainText = true})[0].hasType("public.rtf"));
}

TEST_F(PasteItemPasteboardTest, ThePlainTextFormIsTheTextAlone)
{
    const QByteArray png = pngBytes();
    // Each row gives the stored item, then the exact types expected and the text. Image and file
    // items and items without text bypass the plain form and keep their stored types. The file row
    // has text and RTF in its fields, yet only its file URL is written, because its base type
    // decides.
    const struct {
        const char* name;
        Fields fields;
        QStringList types; // written
        std::optional<QString> text;
    } rows[] = {
        {"converted rich text", {.text = "one", .rtf = "{\\rtf1 one}", .base = "public.text",
                                 .stored = {{"public.rtf", "{\\rtf1 one}"}, {kText, "one"}}},
         {kText}, "one"},
        // A copy whose plain text came first keeps its rich text only as copied.
        {"HTML and RTF beside the text", {.text = "two", .base = "public.utf8-plain-text",
                                          .stored = {{kText, "two"}, {"public.html", "<b>two</b>"}, {"public.rtf", "{\\rtf1 two}"}}},
         {kText}, "two"},
        {"a program's own format beside the text", {.text = "three", .base = "public.utf8-plain-text",
                                                    .stored = {{kText, "three"}, {"application/x-private", "p"}}},
         {kText}, "three"},
        {"a link", {.text = "https://example.com", .url = "https://example.com", .base = "public.url",
                    .stored = {{"public.url", "https://example.com"}, {kText, "https://example.com"}}},
         {kText}, "https://example.com"},
        {"an image goes as copied", {.text = "caption", .base = "public.image", .stored = {{"public.png", png}, {kText, "caption"}}},
         {"public.png", kText}, "caption"},
        {"a file goes as copied", {.text = "/tmp/f", .rtf = "{\\rtf1 /tmp/f}", .base = "public.file-url",
                                   .stored = {{"public.file-url", "file:///tmp/f"}}},
         {"public.file-url"}, std::nullopt},
        {"no text goes as copied", {.base = "public.data", .stored = {{"com.example.x", "x"}}}, {"com.example.x"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This local hides the fixture's written() helper inside the loop.
        const PasteboardItem written = plainTextPasteboardItem(*item(row.fields), {});
        // Comparing the lists checks the order of the types as well as their presence.
        EXPECT_EQ(written.types(), row.types);
        // An empty optional expects the plain text type to be absent, not an empty string.
        EXPECT_EQ(written.string(kText), row.text);
    }
}

TEST_F(PasteItemPasteboardTest, DynamicTextOnlyForRichItemsWithTheSettingOn)
{
    // A fixed time makes the expanded date predictable: the pattern yyyy-MM-dd must give
    // 2026-03-04.
    const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
    const ObjectPtr pattern = item({.text = QStringLiteral("yyyy-MM-dd"), .rtf = "{\\rtf1 x}",
                                    .stored = {{"public.rtf", "{\\rtf1 x}"}, {kText, "yyyy-MM-dd"}}});
    // Has no rtfData; its only rich content is the stored HTML, which must be enough to count as
    // rich.
    const ObjectPtr storedHtml = item({.text = QStringLiteral("yyyy-MM-dd"), .stored = {{kText, "yyyy-MM-dd"}, {"public.html", "<b>y</b>"}}});
    const ObjectPtr plain = item({.text = QStringLiteral("yyyy-MM-dd"), .stored = {{kText, "yyyy-MM-dd"}}});
    EXPECT_EQ(plainTextPasteboardItem(*pattern, {.enableDynamicText = true, .now = now}).string(kText), "2026-03-04");
    EXPECT_EQ(plainTextPasteboardItem(*pattern, {.enableDynamicText = false, .now = now}).string(kText), "yyyy-MM-dd");
    EXPECT_EQ(plainTextPasteboardItem(*storedHtml, {.enableDynamicText = true, .now = now}).string(kText), "2026-03-04");
    // The setting is on, but an item with plain text alone keeps its text literally, so a copied
    // date pattern is not rewritten.
    EXPECT_EQ(plainTextPasteboardItem(*plain, {.enableDynamicText = true, .now = now}).string(kText), "yyyy-MM-dd");
}

TEST_F(PasteItemPasteboardTest, RepresentationsAsCopied)
{
    const QByteArray png = pngBytes();
    // Two entries share the type public.image. The first decodes as PNG and is offered as
    // public.png; the second does not decode and keeps its type and bytes, so neither replaces the
    // other.
    const ObjectPtr image = item({.base = "public.image",
                                  .stored = {{"public.image", png}, {"public.image", "not an image"}, {"com.example.x", "x"}}});
    const PasteboardItem result = pasteboardItem(*image);
    // An assertion that stops the test, since the lines below read data by these types.
    ASSERT_EQ(result.types(), (QStringList{"public.png", "public.image", "com.example.x"}));
    EXPECT_EQ(result.data("public.png"), png);
    EXPECT_EQ(result.data("public.image"), QByteArray("not an image"));

    // For an item from this app only the plain text is offered, even though four other types are
    // stored beside it.
    const ObjectPtr remote = item({.stored = {{kText, "t"}, {"a", "1"}, {"b", "2"}, {"public.file-url", "file:///x"}, {"c", "3"}},
                                   .appBundleID = "com.apple.is-remote-clipboard"});
    EXPECT_EQ(pasteboardItem(*remote).types(), QStringList{kText});

    const ObjectPtr word = item({.stored = {{"com.microsoft.ole.source", "o"}, {"public.rtf", "r"}}});
    // With Word as the target, the OLE source entry is left out and the RTF is kept.
    EXPECT_EQ(itemsForTextType(*word, CopyPasteAction::PreferTextType::originText(), "com.microsoft.Word", {})[0].types(),
              QStringList{"public.rtf"});
    EXPECT_TRUE(pasteboardItem(*item({})).isEmpty());
}

TEST_F(PasteItemPasteboardTest, ARichCopyWithoutPlainTextOffersItsTextAsCopied)
{
    // The item's text is added after the stored types only when they include HTML or RTF and no
    // plain text. A stored plain text wins, so the third row gives "copied" and not "own". A
    // format private to a program gets no text added, and rich content without any text stays as
    // it is.
    const struct {
        const char* name;
        Fields fields;
        QStringList types;
        std::optional<QString> text;
    } rows[] = {
        {"HTML alone", {.text = "Quarterly figures", .stored = {{"public.html", "<b>Quarterly</b> figures"}}},
         {"public.html", kText}, "Quarterly figures"},
        {"RTF alone", {.text = "Meeting moved", .stored = {{"public.rtf", "{\\rtf1 Meeting {\\i moved}}"}}},
         {"public.rtf", kText}, "Meeting moved"},
        {"the copy's own plain text stays", {.text = "own", .stored = {{"public.html", "<b>x</b>"}, {kText, "copied"}}},
         {"public.html", kText}, "copied"},
        {"rich text without text", {.stored = {{"public.rtf", "{\\rtf1 }"}}}, {"public.rtf"}, std::nullopt},
        {"a program's own format alone", {.text = "t", .stored = {{"com.example.x", "x"}}}, {"com.example.x"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QList<PasteboardItem> written
            = itemsForTextType(*item(row.fields), CopyPasteAction::PreferTextType::originText(), {}, {});
        // Must stop the row on a wrong count, because the next lines index the first item.
        ASSERT_EQ(written.size(), 1);
        EXPECT_EQ(written[0].types(), row.types);
        EXPECT_EQ(written[0].string(kText), row.text);
    }
}

TEST_F(PasteItemPasteboardTest, FilePathsAllOrNothing)
{
    QTemporaryDir dir;
    // The bookmarks below are made from real files, so both files are created empty first.
    QFile file(dir.filePath("a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QFile gone(dir.filePath("gone.txt"));
    ASSERT_TRUE(gone.open(QIODevice::WriteOnly));
    gone.close();
    // Taken while the file still exists and kept past its removal, which gives a bookmark that can
    // no longer lead to a file.
    const QByteArray goneBookmark = platform::FileBookmark::create(gone.fileName());
    ASSERT_TRUE(gone.remove());

    const ObjectPtr good = item({.text = file.fileName(), .bookmark = platform::FileBookmark::create(file.fileName()),
                                 .base = "public.file-url"});
    // Has no bookmark, so its path can only come from the text.
    const ObjectPtr textOnly = item({.text = QStringLiteral("/b/c"), .base = "public.file-url"});
    // A dead bookmark and an empty text leave no source for a path.
    const ObjectPtr broken = item({.text = QString(), .bookmark = goneBookmark, .base = "public.file-url"});

    EXPECT_EQ(filePaths({good, textOnly}), file.fileName() + "\n/b/c");
    // One item without a path voids the whole result, so a caller does not receive a list that
    // silently lacks a file.
    EXPECT_EQ(filePaths({good, broken}), std::nullopt);
    // No items gives no value, not an empty string.
    EXPECT_EQ(filePaths({}), std::nullopt);
    EXPECT_EQ(written(itemsForTextType(*good, CopyPasteAction::PreferTextType::fullFilePath(), {}, {})), file.fileName());
}

TEST_F(PasteItemPasteboardTest, ShareTextFilesAndExportNames)
{
    QTemporaryDir dir;
    const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5));
    struct Case {
        const char* name;
        QString text;
        QString file;
    };
    // The name comes from the first line, cut to 50 characters before the extension: 60 letters a
    // give 50 and ".txt". A first line of spaces falls back to "text", even though the second line
    // has words. Slashes, leading dots and the tab are removed as in safeFileName.
    const Case cases[] = {
        {"long first line", QString(60, QLatin1Char('a')) + "\nrest", QString(50, QLatin1Char('a')) + ".txt"},
        {"blank first line", "  \nsecond", "text.txt"},
        {"traversal", "../../escape\nx", "escape.txt"},
        {"slashes and control", QStringLiteral("a/b\tc"), "abc.txt"},
    };
    for (const Case& c : cases) {
        const std::optional<QString> path = writeShareTextFile(*item({.text = c.text}), dir.path());
        ASSERT_TRUE(path) << c.name;
        // The file must sit directly in the given folder, also for the row whose first line climbs
        // out of it.
        EXPECT_EQ(QFileInfo(*path).absolutePath(), QDir(dir.path()).absolutePath()) << c.name;
        EXPECT_EQ(QFileInfo(*path).fileName(), c.file) << c.name;
        QFile f(*path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Only the name is shortened or cleaned; the content is the complete text.
        EXPECT_EQ(QString::fromUtf8(f.readAll()), c.text) << c.name;
    }
    // An item without text gives no path.
    EXPECT_EQ(writeShareTextFile(*item({}), dir.path()), std::nullopt);

    // The title is cleaned, and the secondary type supplies the extension.
    EXPECT_EQ(exportImageFileName(*item({.title = QStringLiteral("../pic"), .secondary = "public.jpeg"}), now), "pic.jpeg");
    // Without a title the name is the given time, with dots between hours, minutes and seconds.
    // Without a secondary type the extension is png.
    EXPECT_EQ(exportImageFileName(*item({}), now), "2026-01-02 03.04.05.png");
    EXPECT_EQ(exportTextFileName(*item({.title = QStringLiteral("notes")}), now), "notes.txt");
}

// Either text or a URL is enough to make an item count as having content.
TEST_F(PasteItemPasteboardTest, ContentEmpty)
{
    EXPECT_TRUE(isContentEmpty(*item({})));
    EXPECT_FALSE(isContentEmpty(*item({.text = QStringLiteral("t")})));
    EXPECT_FALSE(isContentEmpty(*item({.url = "https://a"})));
}

namespace {

// Does the same as pngBytes for a given picture and format, so that size and encoding can vary
// together.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage solid(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return image;
}

// Recognises the format by its leading signature bytes, so the tests check what was really encoded
// and not a type label.
QByteArray fileFormat(const QByteArray& data)
{
    if (data.startsWith("\x89PNG"))
        return "png";
    if (data.startsWith("\xff\xd8"))
        return "jpeg";
    return "other";
}

} // namespace

TEST_F(PasteItemPasteboardTest, ExportImageAndPdfData)
{
    const QByteArray png = pngBytes(8, 6);
    EXPECT_EQ(fileFormat(*exportImage(*item({.base = "public.png", .stored = {{"public.png", png}}}))), "png");
    // The secondary type picks the output format: PNG data is re-encoded as JPEG.
    EXPECT_EQ(fileFormat(*exportImage(*item({.base = "public.png", .secondary = "public.jpeg", .stored = {{"public.png", png}}}))),
              "jpeg");
    EXPECT_FALSE(exportImage(*item({.text = "words", .base = "public.utf8-plain-text", .stored = {{kText, "words"}}})));
    // The base type alone does not suffice; bytes that do not decode give no image.
    EXPECT_FALSE(exportImage(*item({.base = "public.png", .stored = {{"public.png", "not an image"}}})));

    // The first PDF entry wins, wherever it stands among other types. The same list yields nothing
    // when the base type is PNG.
    const QList<PasteItemDataStruct> stored = {{"public.png", png}, {"com.adobe.pdf", "%PDF-1.4 first"},
                                               {"com.adobe.pdf", "%PDF-1.4 second"}};
    EXPECT_EQ(pdfData(*item({.base = "com.adobe.pdf", .stored = stored})), QByteArray("%PDF-1.4 first"));
    EXPECT_FALSE(pdfData(*item({.base = "public.png", .stored = stored}))) << "only PDF items";
    EXPECT_FALSE(pdfData(*item({.base = "com.adobe.pdf", .stored = {{"public.png", png}}})));
}

// Each row has everything of the rows below it, so each shows which form wins.
TEST_F(PasteItemPasteboardTest, ShareRepresentationOrder)
{
    QTemporaryDir share;
    // Kept apart from the share folder, so a matching path proves that the original file is shared
    // and not a copy.
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("report.txt"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("report");
    f.close();
    const QByteArray bookmark = platform::FileBookmark::create(path);
    const QByteArray png = pngBytes(8, 6);
    const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
    const QList<PasteItemDataStruct> fileURLStored = {{"public.utf8-plain-text", "x"}, {"public.file-url", "file:///tmp/x"}};

    // Builds a fresh item per call and shares it into the test's folder at the fixed time.
    auto shared = [&](const Fields& fields) { return shareRepresentation(*item(fields), share.path(), now); };
    // Returns an empty URL when the result holds another alternative, so a wrong form fails the
    // comparison instead of throwing.
    auto urlOf = [](const ShareRepresentation& r) { return std::get_if<QUrl>(&r) ? std::get<QUrl>(r) : QUrl(); };

    // The web address wins over the file, the image and the text.
    EXPECT_EQ(urlOf(shared({.text = "t", .url = "https://example.com/x", .bookmark = bookmark, .stored = {{"public.png", png}}})),
              QUrl(QStringLiteral("https://example.com/x")));
    EXPECT_EQ(urlOf(shared({.text = "t", .bookmark = bookmark, .stored = {{"public.png", png}}})), QUrl::fromLocalFile(path));

    // Images are written under the export name, inside the share folder whatever the title says.
    const QUrl image = urlOf(shared({.text = "t", .title = "../../etc/evil", .base = "public.png", .stored = {{"public.png", png}}}));
    ASSERT_TRUE(image.isLocalFile());
    EXPECT_EQ(QFileInfo(image.toLocalFile()).absolutePath(), QFileInfo(share.path()).absoluteFilePath());
    // Cleaning "../../etc/evil" leaves "etcevil", and the extension is added afterwards.
    EXPECT_EQ(QFileInfo(image.toLocalFile()).fileName(), QStringLiteral("etcevil.png"));
    QFile written(image.toLocalFile());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Decoding the file shows that a complete image was written, not just a name reserved.
    EXPECT_EQ(QImage::fromData(written.readAll()).size(), QSize(8, 6));
    // With no title, the name comes from the passed time and the extension from the secondary
    // type.
    const QUrl untitled = urlOf(shared({.base = "public.png", .secondary = "public.jpeg", .stored = {{"public.png", png}}}));
    EXPECT_EQ(QFileInfo(untitled.toLocalFile()).fileName(), QStringLiteral("2026-03-04 05.06.07.jpeg"));

    // The item's own text outranks a stored file URL and is written to a file named after its
    // first line.
    const QUrl text = urlOf(shared({.text = "First line\nsecond", .stored = fileURLStored}));
    EXPECT_EQ(QFileInfo(text.toLocalFile()).fileName(), QStringLiteral("First line.txt"));

    // Without text the stored file URL is next, and it goes alone: the plain text stored beside it
    // is dropped.
    const ShareRepresentation fileURLItem = shared({.stored = fileURLStored});
    ASSERT_TRUE(std::holds_alternative<PasteboardItem>(fileURLItem));
    EXPECT_EQ(std::get<PasteboardItem>(fileURLItem).types(), QStringList{QStringLiteral("public.file-url")});

    // The last resort is the item as copied, with its types in stored order.
    const ShareRepresentation copied = shared({.stored = {{"public.html", "<b>x</b>"}, {"public.rtf", "{\\rtf1 x}"}}});
    ASSERT_TRUE(std::holds_alternative<PasteboardItem>(copied));
    EXPECT_EQ(std::get<PasteboardItem>(copied).types(), (QStringList{QStringLiteral("public.html"), QStringLiteral("public.rtf")}));

    // Called without folder or time, so the defaults apply and the file lands in the app's own
    // temporary directory.
    const QUrl privateFile = urlOf(shareRepresentation(*item({.text = "to share"})));
    EXPECT_EQ(QFileInfo(privateFile.toLocalFile()).absolutePath(),
              QFileInfo(platform::paths::temporaryDirectory(AppInfo::bundleIdentifier())).absoluteFilePath());

    // Failures reach the caller: a file that is gone, a folder that cannot be written.
    QFile::remove(path);
    // The same bookmark resolved earlier in this test; once its file is gone the call must throw
    // and not return some other form.
    EXPECT_THROW(shared({.bookmark = bookmark}), platform::Error);
    EXPECT_THROW(shareRepresentation(*item({.text = "t"}), share.filePath(QStringLiteral("missing/folder")), now),
                 platform::Error);
}

TEST_F(PasteItemPasteboardTest, RefreshThumbnailReplacesTheImage)
{
    ObjectPtr edited = item({.base = "public.png", .stored = {{"public.png", pngBytes(4, 3)}}});
    // Placeholder values that the refresh must overwrite.
    edited->setValue(QStringLiteral("checksum"), QStringLiteral("oldsum00"));
    edited->setValue(QStringLiteral("thumbnailImage"), pngBytes(4, 3));

    const QByteArray large = encoded(solid(2000, 1000), "PNG");
    ASSERT_TRUE(refreshThumbnail(*edited, large, QStringLiteral("public.png")));
    const QByteArray thumbnail = edited->value(QStringLiteral("thumbnailImage")).toByteArray();
    EXPECT_EQ(fileFormat(thumbnail), "png");
    // The longer side is limited to 512 and the ratio kept: 2000 by 1000 scales by 0.256 to 512 by
    // 256.
    EXPECT_EQ(QImage::fromData(thumbnail).size(), QSize(512, 256));
    const auto stored = pasteitemdata::getPasteItemDataArray(*edited->toOne(QStringLiteral("itemData")));
    // The new image replaces the stored entry instead of being added beside it.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].type, QStringLiteral("public.png"));
    EXPECT_EQ(stored[0].data, large);
    // The checksum covers the full new image, not the reduced thumbnail.
    EXPECT_EQ(edited->value(QStringLiteral("checksum")).toString(), Checksum::getSHA1Hash(large));

    // A JPEG item keeps JPEG thumbnails; small images are not enlarged.
    ObjectPtr photo = item({.base = "public.jpeg", .secondary = "public.jpeg", .stored = {{"public.jpeg", "x"}}});
    // Both sides are below 512, so the size has to stay 100 by 40.
    const QByteArray small = encoded(solid(100, 40), "JPEG");
    ASSERT_TRUE(refreshThumbnail(*photo, small, QStringLiteral("public.jpeg")));
    EXPECT_EQ(fileFormat(photo->value(QStringLiteral("thumbnailImage")).toByteArray()), "jpeg");
    EXPECT_EQ(QImage::fromData(photo->value(QStringLiteral("thumbnailImage")).toByteArray()).size(), QSize(100, 40));

    // Data that is no image changes nothing.
    EXPECT_FALSE(refreshThumbnail(*edited, "not an image", QStringLiteral("public.png")));
    // Checksum and stored data still belong to the last good image, so a failed refresh leaves no
    // half-updated item.
    EXPECT_EQ(edited->value(QStringLiteral("checksum")).toString(), Checksum::getSHA1Hash(large));
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*edited->toOne(QStringLiteral("itemData")))[0].data, large);
}
