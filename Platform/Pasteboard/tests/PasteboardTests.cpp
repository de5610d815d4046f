/*
 * Exercises the conversion between pasteboard items and flat lists of format name and bytes, in
 * both directions, then the in-memory pasteboard and the drag data built on the same items. The
 * conversion tests pass literal format lists and compare exact bytes, so separators and list order
 * are part of what they pin down. No X11 connection is opened here. Named pasteboards are the one
 * state shared beyond a single test, since they are looked up by name.
 */
#include "Platform/Pasteboard/ClipboardItems.h"
#include "Platform/UniformTypes/ClipboardTypes.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

using namespace platform;
namespace ct = platform::clipboarditems;

namespace {

PasteboardItem textItem(const QString& text)
{
    PasteboardItem item;
    item.setString(text, PasteboardType::UTF8PlainText);
    return item;
}

// The URL is stored as raw bytes and never parsed through QUrl, which lets a test pass a malformed
// one, such as a URL with a line break inside.
PasteboardItem urlItem(const QByteArray& url, const QString& type = PasteboardType::FileURL)
{
    PasteboardItem item;
    item.setData(url, type);
    return item;
}

// Returns the first match. An absent format gives a marker text instead of an empty array, so a
// test can tell "not offered" from "offered with no bytes".
QByteArray valueOf(const QList<ct::FormatEntry>& entries, const QByteArray& mime)
{
    for (const auto& e : entries)
        if (e.first == mime)
            return e.second;
    return "<missing>";
}

} // namespace

TEST(ClipboardItems, UnknownTypesTravelBothWays)
{
    // A format with no identifier, and an identifier with no format, come
    // back as they went out through a write and a read.
    PasteboardItem item;
    item.setData("{}", platform::clipboard::identifierForFormat(QStringLiteral("application/x-foo+json")));
    item.setData("t", QStringLiteral("org.nspasteboard.TransientType"));
    const auto written = ct::formatsFromItems({item});
    const auto read = ct::itemsFromFormats(written);
    // An ASSERT ends the test here on a wrong size, so that the index below never reaches past the
    // list.
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0], item);
}

TEST(ClipboardItems, X11TargetsNeverShow)
{
    const QList<QByteArray> offered = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "UTF8_STRING",
                                       "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
                                       "text/html", "image/png", "image/bmp", "image/x-icon", "image/jpeg"};
    // Fifteen names shrink to four: the protocol targets go, the six text names collapse into the
    // one with the charset, and bmp and x-icon give way to png while jpeg stays. In the next check
    // STRING is offered before UTF8_STRING and still loses, so rank decides among text names, not
    // the order of the offer.
    const QList<QByteArray> expected = {"text/plain;charset=utf-8", "text/html", "image/png", "image/jpeg"};
    EXPECT_EQ(ct::formatsToRead(offered), expected);
    // Without the best alias, the next one is read.
    EXPECT_EQ(ct::formatsToRead({"STRING", "UTF8_STRING", "TIMESTAMP"}), QList<QByteArray>{"UTF8_STRING"});
    // Without image/png every image type stays.
    EXPECT_EQ(ct::formatsToRead({"image/bmp"}), QList<QByteArray>{"image/bmp"});
}

TEST(ClipboardItems, UriListBecomesOneItemPerUri)
{
    const QList<ct::FormatEntry> read = {
        {"x-special/gnome-copied-files", "copy\nfile:///tmp/a\nfile:///tmp/b"},
        {"text/uri-list", "# comment\r\nfile:///tmp/a\r\nhttps://example.com/x\r\n"},
        {"UTF8_STRING", "/tmp/a\n"},
    };
    const auto items = ct::itemsFromFormats(read);
    ASSERT_EQ(items.size(), 2);
    // The plain text joins the first item only; the second carries nothing but its URL. The scheme
    // picks the type: file: gives FileURL, https: gives URL.
    EXPECT_EQ(items[0].types(), (QStringList{PasteboardType::FileURL, PasteboardType::UTF8PlainText}));
    EXPECT_EQ(items[0].data(PasteboardType::FileURL), QByteArray("file:///tmp/a"));
    EXPECT_EQ(items[1].types(), QStringList{PasteboardType::URL});
    EXPECT_EQ(items[1].data(PasteboardType::URL), QByteArray("https://example.com/x"));

    // The GNOME list alone serves too.
    const auto gnome = ct::itemsFromFormats({{"x-special/gnome-copied-files", "cut\nfile:///x\nfile:///y"}});
    // Three lines give two items, because the leading "cut" is the action and not a URI.
    ASSERT_EQ(gnome.size(), 2);
    EXPECT_EQ(gnome[1].data(PasteboardType::FileURL), QByteArray("file:///y"));
}

TEST(ClipboardItems, TextDecodingAndPasswordHint)
{
    // The lone byte 0xE9 is é in Latin-1 but invalid as UTF-8, so STRING needs its own decoding
    // before it is kept as UTF-8 text.
    const auto latin = ct::itemsFromFormats({{"STRING", QByteArray("caf\xe9")}});
    ASSERT_EQ(latin.size(), 1);
    EXPECT_EQ(latin[0].string(PasteboardType::UTF8PlainText), QStringLiteral("caf\u00e9"));

    const auto secret = ct::itemsFromFormats({{"text/plain", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_EQ(secret.size(), 1);
    EXPECT_TRUE(secret[0].hasType(PasteboardType::Concealed));
    // The presence of the hint is not enough once it has been read: its value must be "secret" for
    // the item to be marked.
    const auto notSecret = ct::itemsFromFormats({{"text/plain", "x"}, {"x-kde-passwordManagerHint", "other"}});
    EXPECT_FALSE(notSecret[0].hasType(PasteboardType::Concealed));
}

// Errs towards hiding: when a marker was offered and asked for but its bytes never came, the text
// is treated as concealed.
TEST(ClipboardItems, AConcealedMarkerAskedForButNotReadCountsAsPresent)
{
    struct Row {
        const char* what;
        QList<QByteArray> asked;
        QList<ct::FormatEntry> read;
        bool concealed;
    };
    const Row rows[] = {
        {"hint not read", {"text/plain", "x-kde-passwordManagerHint"}, {{"text/plain", "pw"}}, true},
        {"hint read as secret", {"text/plain", "x-kde-passwordManagerHint"},
         {{"text/plain", "pw"}, {"x-kde-passwordManagerHint", "secret"}}, true},
        {"hint read, says otherwise", {"text/plain", "x-kde-passwordManagerHint"},
         {{"text/plain", "pw"}, {"x-kde-passwordManagerHint", "other"}}, false},
        {"concealed type not read", {"text/plain", "org.nspasteboard.ConcealedType"}, {{"text/plain", "pw"}}, true},
        {"no marker offered", {"text/plain"}, {{"text/plain", "pw"}}, false},
    };
    for (const Row& row : rows) {
        // The unread markers must be added before the conversion, which sees only the formats it
        // is given. In the first row the hint is in `asked` but not in `read`, so it has to be
        // supplied here for the item to come out concealed.
        const auto items = ct::itemsFromFormats(ct::withUnreadMarkers(row.asked, row.read));
        ASSERT_EQ(items.size(), 1) << row.what;
        EXPECT_EQ(items[0].hasType(PasteboardType::Concealed), row.concealed) << row.what;
        EXPECT_EQ(items[0].data(PasteboardType::UTF8PlainText), QByteArray("pw")) << row.what;
    }
}

TEST(ClipboardItems, SeveralItemsMergeIntoOneSelection)
{
    PasteboardItem html = textItem(QStringLiteral("one"));
    html.setData("<b>one</b>", PasteboardType::HTML);
    PasteboardItem secondHtml = textItem(QStringLiteral("two"));
    secondHtml.setData("<b>two</b>", PasteboardType::HTML);
    const auto merged = ct::formatsFromItems({html, secondHtml, urlItem("file:///tmp/a%20b"), urlItem("file:///tmp/c"),
                                           urlItem("https://example.com", PasteboardType::URL)});
    // Texts are joined by a line feed, while HTML keeps only the first item's bytes. The URLs add
    // nothing to the text here, because other items already supply some.
    EXPECT_EQ(valueOf(merged, "text/plain"), QByteArray("one\ntwo"));
    EXPECT_EQ(valueOf(merged, "text/html"), QByteArray("<b>one</b>"));
    // Each URI ends in CR LF, the last one included, and %20 stays encoded. The GNOME form below
    // starts with its action line and has no line end after the last URI.
    EXPECT_EQ(valueOf(merged, "text/uri-list"), QByteArray("file:///tmp/a%20b\r\nfile:///tmp/c\r\nhttps://example.com\r\n"));
    EXPECT_EQ(valueOf(merged, "x-special/gnome-copied-files"),
              QByteArray("copy\nfile:///tmp/a%20b\nfile:///tmp/c\nhttps://example.com"));

    // Files alone also paste as their paths.
    const auto files = ct::formatsFromItems({urlItem("file:///tmp/a%20b"), urlItem("file:///tmp/c")});
    // Paths are percent-decoded, so %20 becomes a space, unlike in the URI list.
    EXPECT_EQ(valueOf(files, "text/plain"), QByteArray("/tmp/a b\n/tmp/c"));

    // A URL with a line break cannot smuggle a second entry into the list.
    const auto bad = ct::formatsFromItems({urlItem("file:///a\r\nfile:///etc/passwd")});
    // The whole URL is dropped, not cut at the break, and with no URL left the format is not
    // offered at all.
    EXPECT_EQ(valueOf(bad, "text/uri-list"), QByteArray("<missing>"));

    PasteboardItem concealed = textItem(QStringLiteral("pw"));
    // The type carries no bytes; having it is what marks the item.
    concealed.setData({}, PasteboardType::Concealed);
    EXPECT_EQ(valueOf(ct::formatsFromItems({concealed}), "x-kde-passwordManagerHint"), QByteArray("secret"));
}

TEST(MemoryPasteboard, CountsChangesAndAppendsWrites)
{
    MemoryPasteboard pb;
    QSignalSpy spy(&pb, &Pasteboard::changed);
    const qint64 start = pb.changeCount();
    const qint64 afterClear = pb.clearContents();
    EXPECT_EQ(afterClear, start + 1);
    EXPECT_EQ(pb.writeItems({textItem(QStringLiteral("a"))}), afterClear);
    // A write returns the count of the last clear without raising it, and appends. The empty item
    // is dropped, which leaves "a" and "b".
    EXPECT_EQ(pb.writeItems({textItem(QStringLiteral("b")), PasteboardItem()}), afterClear);
    ASSERT_EQ(pb.itemCount(), 2);
    // Without an index, the string and the types come from the first item.
    EXPECT_EQ(pb.string(PasteboardType::UTF8PlainText), QStringLiteral("a"));
    EXPECT_EQ(pb.types(), QStringList{PasteboardType::UTF8PlainText});
    EXPECT_EQ(pb.simulateExternalChange({urlItem("file:///x")}), afterClear + 1);
    EXPECT_EQ(pb.itemCount(), 1);
    // Two signals match the two steps of the count, from the clear and the external change; the
    // two writes between them emit none.
    EXPECT_EQ(spy.count(), 2);
}

TEST(MemoryPasteboard, NamedPasteboardsAreSharedByName)
{
    Pasteboard* a = Pasteboard::withName(QStringLiteral("Custom"));
    EXPECT_EQ(a, Pasteboard::withName(QStringLiteral("Custom")));
    EXPECT_NE(a, Pasteboard::withName(QStringLiteral("Other")));
    // The value is read back through a fresh lookup of the same name, so it also stays visible to
    // later code in this process that uses "Custom".
    a->setString(QStringLiteral("x"));
    EXPECT_EQ(Pasteboard::withName(QStringLiteral("Custom"))->string(PasteboardType::UTF8PlainText), QStringLiteral("x"));
}

TEST(MemoryPasteboard, DropsReadLikeTheClipboard)
{
    QMimeData data;
    data.setText(QStringLiteral("hello"));
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/one")), QUrl::fromLocalFile(QStringLiteral("/tmp/two"))});
    data.setData(QStringLiteral("application/x-custom"), "raw");
    auto pb = Pasteboard::fromMimeData(&data);
    const auto items = pb->items();
    // Two URLs make two items; the text and the custom format join the first instead of forming
    // items of their own.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].string(PasteboardType::UTF8PlainText), QStringLiteral("hello"));
    EXPECT_EQ(items[0].data(PasteboardType::FileURL), QByteArray("file:///tmp/one"));
    EXPECT_EQ(items[0].data(platform::clipboard::identifierForFormat(QStringLiteral("application/x-custom"))),
              QByteArray("raw"));
    EXPECT_EQ(items[1].data(PasteboardType::FileURL), QByteArray("file:///tmp/two"));
    // Null mime data still gives a pasteboard that can be used, with no items.
    EXPECT_TRUE(Pasteboard::fromMimeData(nullptr)->items().isEmpty());
}

TEST(MemoryPasteboard, DragDataForItems)
{
    PasteboardItem a = textItem(QStringLiteral("a"));
    a.setData("x-coredata://S/PasteItem/p1", QStringLiteral("app.velmo.item"));
    PasteboardItem b = textItem(QStringLiteral("b"));
    b.setData("x-coredata://S/PasteItem/p2", QStringLiteral("app.velmo.item"));
    // The caller owns the returned object, hence the unique_ptr.
    std::unique_ptr<QMimeData> data(Pasteboard::mimeDataForItems({a, b}));
    // Other programs see one merged selection...
    EXPECT_EQ(data->text(), QStringLiteral("a\nb"));
    // As with HTML, only the first item's bytes show. The second reference, p2, cannot be rebuilt
    // from this merged view, so the equality below proves that the separate items travel along
    // too.
    EXPECT_EQ(data->data(QStringLiteral("app.velmo.item")), QByteArray("x-coredata://S/PasteItem/p1"));
    // ...while a drop inside this program gets every item back.
    EXPECT_EQ(Pasteboard::fromMimeData(data.get())->items(), (QList<PasteboardItem>{a, b}));
}

// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must sit in the
// namespace of the Qt types, which these macros open when Qt is built with one.
QT_BEGIN_NAMESPACE
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Output stops at 200 bytes to keep failure messages short; two arrays that differ only after that
// print alike.
void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.left(200).toStdString() << '"'; }
QT_END_NAMESPACE
