/*
 * Checks how pasteboard contents become a list of items with typed data, and how URL bytes become
 * URLs. The pasteboard tests fill an in-memory pasteboard with simulateExternalChange(), then read
 * it for capture, which filters types, or for inspection, which keeps far more. Items, their URLs
 * and the accessors share one index, counted after filtering, so a dropped item moves the later
 * ones down. The remaining tests call the static type filter, the public type list and the URL
 * helpers directly on tables of cases.
 */
#include "CaptureTestSupport.h"

#include "Platform/Pasteboard/ClipboardItems.h"
#include "Velmo/Capture/CaptureUrl.h"
#include "Velmo/Capture/UniversalPasteboard.h"

#include <gtest/gtest.h>

using namespace capturetest;
using platform::MemoryPasteboard;
using platform::PasteboardItem;

namespace {

QStringList entryTypes(const UniversalPasteboard& board, qsizetype index)
{
    return board.typeIdentifiers(index);
}

} // namespace

// An old type goes only when a newer type that stands in for it is in the same list; alone it
// stays, since it is then the one way to the data. The replacement is specific to the type:
// public.file-url removes the Finder node reference, public.url does not, and public.png leaves
// the NeXT TIFF type in place. The kept types hold their order.
TEST(UniversalPasteboardTest, LegacyFilter)
{
    struct Case {
        QStringList types;
        QStringList kept;
    };
    const QList<Case> cases = {
        {{"NSStringPboardType", kText}, {kText}},
        {{"NSStringPboardType"}, {"NSStringPboardType"}},
        {{"com.apple.finder.noderef", "Apple URL pasteboard type", "public.file-url", "public.png"},
         {"public.file-url", "public.png"}},
        {{"com.apple.finder.noderef", "Apple URL pasteboard type", "public.url"},
         {"com.apple.finder.noderef", "public.url"}},
        {{"Apple URL pasteboard type"}, {"Apple URL pasteboard type"}},
        {{"com.apple.traditional-mac-plain-text", kText}, {kText}},
        {{"CorePasteboardFlavorType 0x75726C20", "public.html", "Apple HTML pasteboard type"}, {"public.html"}},
        {{"NeXT TIFF v4.0 pasteboard type", "public.png"}, {"NeXT TIFF v4.0 pasteboard type", "public.png"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UniversalPasteboard::removingLegacyTypes(c.types), c.kept) << qPrintable(c.types.join(','));
    // The size is pinned, so adding or removing a table entry fails here until the number is
    // changed too.
    EXPECT_EQ(UniversalPasteboard::legacyTypeTable().size(), 11);
}

TEST(UniversalPasteboardTest, CaptureAndInspectionProfiles)
{
    MemoryPasteboard pasteboard;
    // The three items hold seven entries but six distinct types, because kText occurs in the first
    // and the last; that is the 6 expected of capture.types below.
    pasteboard.simulateExternalChange({
        item({{"com.apple.traditional-mac-plain-text", "old"}, {kText, "text"}, {"public.html", ""}}),
        item({{"com.microsoft.ole.link", "o"}, {"com.microsoft.Link-Source", "l"}}),
        item({{"public.url", "https://example.com/a?b=1"}, {kText, "https://example.com/a?b=1"}}),
    });
    const PasteboardReadPolicy word{true};

    const auto capture = UniversalPasteboard::readForCapture(pasteboard, word);
    EXPECT_EQ(capture.types.size(), 6);  // the pasteboard's own list, unfiltered
    ASSERT_EQ(capture.items.size(), 2);  // the Word-only item is gone; indices shift
    ASSERT_EQ(capture.urls.size(), 2);
    EXPECT_EQ(entryTypes(capture, 0), (QStringList{kText, "public.html"}));
    // An empty representation still counts as present: its type stays in the list and its data is
    // an empty array, not a missing value.
    EXPECT_EQ(capture.data(0, "public.html"), QByteArray());
    // urls runs parallel to items and holds an empty optional where an item has no URL. Index 1
    // here is the item that was third on the pasteboard.
    EXPECT_FALSE(capture.urls[0]);
    ASSERT_TRUE(capture.urls[1]);
    EXPECT_EQ(capture.urls[1]->absoluteString(), QStringLiteral("https://example.com/a?b=1"));

    // The default policy is passed here, not the Word one, so the item that capture dropped is
    // back at index 1. Inspection also leaves the legacy type in first place, which capture
    // removed in favour of kText.
    const auto inspection = UniversalPasteboard::readForInspection(pasteboard, {});
    ASSERT_EQ(inspection.items.size(), 3);
    EXPECT_EQ(entryTypes(inspection, 0).first(), QStringLiteral("com.apple.traditional-mac-plain-text"));
    EXPECT_EQ(entryTypes(inspection, 1), (QStringList{"com.microsoft.ole.link", "com.microsoft.Link-Source"}));
}

TEST(UniversalPasteboardTest, OnlyTypesAndEmptyPasteboards)
{
    MemoryPasteboard pasteboard;
    pasteboard.simulateExternalChange({item({{"public.html", "<b>x</b>"}}), textItem("y")});
    // The list of wanted types drops the HTML item altogether, as nothing of it remains, so the
    // text item that was second is read at index 0.
    const auto plain = UniversalPasteboard::readForCapture(pasteboard, {}, QStringList{kText});
    ASSERT_EQ(plain.items.size(), 1);
    EXPECT_EQ(plain.string(0, kText), QStringLiteral("y"));

    pasteboard.simulateExternalChange({});
    const auto empty = UniversalPasteboard::readForCapture(pasteboard, {});
    EXPECT_TRUE(empty.types.isEmpty());
    EXPECT_TRUE(empty.items.isEmpty());
    EXPECT_TRUE(empty.urls.isEmpty());
    EXPECT_TRUE(UniversalPasteboard::readForInspection(pasteboard, {}).items.isEmpty());

    // Every type skipped: nothing in capture, and the fallback skips them too.
    pasteboard.simulateExternalChange({item({{"com.microsoft.ole.a", "1"}})});
    EXPECT_TRUE(UniversalPasteboard::readForCapture(pasteboard, PasteboardReadPolicy{true}).items.isEmpty());
    EXPECT_TRUE(UniversalPasteboard::readForInspection(pasteboard, PasteboardReadPolicy{true}).items.isEmpty());
}

TEST(UniversalPasteboardTest, AccessorsAndBadUrls)
{
    MemoryPasteboard pasteboard;
    pasteboard.simulateExternalChange({item({{"public.tiff", "t"}, {"public.png", "p"}, {"public.url", "::not a url"},
                                             {"com.example.bin", "\xff\xfe"}})});
    const auto board = UniversalPasteboard::read(pasteboard, {}, std::nullopt, true, false);
    ASSERT_EQ(board.items.size(), 1);
    // The order of the asked types decides, not the order in the item: TIFF comes first on the
    // pasteboard, yet PNG is returned because it is asked for first.
    EXPECT_EQ(board.firstType(0, {"public.png", "public.tiff"}), QStringLiteral("public.png"));
    EXPECT_FALSE(board.firstType(0, {"public.jpeg"}));
    // The item has a public.url entry, but its text does not parse, so the slot is there and
    // empty.
    EXPECT_FALSE(board.urls[0]);
    // The bytes FF FE are not valid UTF-8, so there is no string, although the type is present.
    EXPECT_FALSE(board.string(0, "com.example.bin"));
    EXPECT_FALSE(board.data(0, "public.jpeg"));
    // Only the data counts, not the type names: 1 for TIFF, 1 for PNG, 11 for the URL text and 2
    // for the binary entry make 15.
    EXPECT_EQ(board.totalBytes(), 15);
}

// The desktop's toolkits offer one image in many converted formats: the
// capture keeps a single image representation.
TEST(UniversalPasteboardTest, CaptureKeepsOneImage)
{
    const QByteArray png = encodedImage({3, 3}, "png");
    const QByteArray jpeg = encodedImage({3, 3}, "jpeg");
    MemoryPasteboard pasteboard;
    pasteboard.simulateExternalChange({
        item({{"com.microsoft.bmp", "bmp"}, {"public.jpeg", jpeg}, {"public.png", png}, {"dyn.mime.image/x-xpm", "x"},
              {kText, "caption"}}),
        item({{"public.tiff", "tiff"}, {"public.jpeg", jpeg}}),
        item({{"public.file-url", "file:///tmp/a.png"}, {"com.apple.icns", "icon"}}),
    });
    const auto capture = UniversalPasteboard::readForCapture(pasteboard, {});
    ASSERT_EQ(capture.items.size(), 3);
    EXPECT_EQ(entryTypes(capture, 0), (QStringList{"public.png", kText}));
    // Without a PNG the first image in the list wins. The bytes "tiff" are no real image and still
    // beat a real JPEG, so the choice here does not depend on decoding.
    EXPECT_EQ(entryTypes(capture, 1), (QStringList{"public.tiff"}));
    // A lone image representation has no rival and stays beside the file URL.
    EXPECT_EQ(entryTypes(capture, 2), (QStringList{"public.file-url", "com.apple.icns"}));

    const auto inspection = UniversalPasteboard::readForInspection(pasteboard, {});
    EXPECT_EQ(entryTypes(inspection, 0).size(), 5);
}

// Qt and GTK offer PNG first: where PNG stands in the list does not matter.
TEST(UniversalPasteboardTest, OneImageWhereverPngStands)
{
    const QByteArray png = encodedImage({3, 3}, "png");
    const QByteArray jpeg = encodedImage({3, 3}, "jpeg");
    struct Case {
        const char* name;
        QList<Entry> entries;
        QStringList kept;
    };
    // PNG wins from any position, and the survivors keep their relative order, so text that stood
    // before it stays before it. An empty PNG does not count: the choice then falls to the first
    // other image, here TIFF ahead of JPEG.
    const QList<Case> cases = {
        {"png first", {{"public.png", png}, {"public.jpeg", jpeg}, {"public.tiff", "tiff"}, {"com.apple.icns", "icns"}},
         {"public.png"}},
        {"png last", {{"public.jpeg", jpeg}, {"public.tiff", "tiff"}, {kText, "caption"}, {"public.png", png}},
         {kText, "public.png"}},
        {"png alone", {{"public.png", png}}, {"public.png"}},
        {"png alone beside text", {{kText, "caption"}, {"public.png", png}}, {kText, "public.png"}},
        {"png empty", {{"public.png", ""}, {"public.tiff", "tiff"}, {"public.jpeg", jpeg}}, {"public.tiff"}},
        {"no png", {{"com.apple.icns", "icns"}, {"public.jpeg", jpeg}}, {"com.apple.icns"}},
    };
    for (const Case& c : cases) {
        PasteboardItem pasteboardItem;
        for (const auto& [type, data] : c.entries)
            pasteboardItem.setData(data, type);
        MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange({pasteboardItem});
        const auto capture = UniversalPasteboard::readForCapture(pasteboard, {});
        // A failed ASSERT leaves the whole test, so later cases do not run; the streamed name
        // tells which case stopped it.
        ASSERT_EQ(capture.items.size(), 1) << c.name;
        EXPECT_EQ(entryTypes(capture, 0), c.kept) << c.name;
    }
}

// What a toolkit's image copy looks like after the desktop layer: one image
// in several converted formats.
TEST(UniversalPasteboardTest, ToolkitImageCopyKeepsOnlyPng)
{
    const QByteArray png = encodedImage({3, 3}, "png");
    const QByteArray jpeg = encodedImage({3, 3}, "jpeg");
    const QList<QByteArray> offered = {"TARGETS", "image/bmp", "image/jpeg", "image/png", "image/x-xpixmap",
                                       "image/tiff", "application/x-qt-image", "TIMESTAMP"};
    // Runs the desktop path in its real order: formatsToRead() picks from the offered names, the
    // bytes are attached, and itemsFromFormats() builds the items that capture then reads.
    QList<platform::clipboarditems::FormatEntry> read;
    for (const auto& format : platform::clipboarditems::formatsToRead(offered))
        read.append({format, format == "image/png" ? png : format == "image/jpeg" ? jpeg : QByteArray("other")});
    MemoryPasteboard pasteboard;
    pasteboard.simulateExternalChange(platform::clipboarditems::itemsFromFormats(read));
    const auto capture = UniversalPasteboard::readForCapture(pasteboard, {});
    ASSERT_EQ(capture.items.size(), 1);
    // Compares whole entries, so the PNG bytes must come through unchanged as well as the type.
    EXPECT_EQ(capture.items[0], (UniversalPasteboard::Entries{{"public.png", png}}));
}

TEST(UniversalPasteboardTest, PublicTypeIdentifiers)
{
    const QList<UniversalPasteboard::Entries> items = {
        {{"dyn.mime.application/x-foo", "a"}, {"org.nspasteboard.ConcealedType", ""}, {"public.html", "h"},
         {"com.adobe.pdf", "p"}, {kText, "t"}, {"com.example.unknown", "u"}},
        {{"public.mathml", "m"}, {"dyn.ext.zzz", "z"}},
    };
    // The test is not a plain "public." prefix: com.adobe.pdf passes, while dynamic types, the
    // nspasteboard marker and an unknown vendor type are left out. The item's own order is kept.
    EXPECT_EQ(publicTypeIdentifiers(0, items), (QStringList{"public.html", "com.adobe.pdf", kText}));
    EXPECT_EQ(publicTypeIdentifiers(1, items), (QStringList{"public.mathml"}));
}

TEST(CaptureUrlTest, UrlFromDataEncodesWhatAUrlCannotHold)
{
    // An empty absolute means that no URL results; an empty path means either that or a URL that
    // is not a file URL, as in the https case.
    struct Case {
        QByteArray bytes;
        std::optional<QString> absolute;
        std::optional<QString> path;
    };
    // Valid escapes stay as they are, so %20 does not become %2520, while a raw space and
    // non-ASCII bytes are escaped. In "100%.txt" no hex digits follow the percent sign, so it
    // becomes %25. The first # starts the fragment and a second one turns into %23. filePath()
    // undoes the escapes.
    const QList<Case> cases = {
        {"file:///tmp/a%20b.png", "file:///tmp/a%20b.png", "/tmp/a b.png"},
        {"file:///tmp/a b.png", "file:///tmp/a%20b.png", "/tmp/a b.png"},
        {"file:///tmp/d\xc3\xa9j\xc3\xa0.txt", "file:///tmp/d%C3%A9j%C3%A0.txt", QString::fromUtf8("/tmp/déjà.txt")},
        {"file:///tmp/100%.txt", "file:///tmp/100%25.txt", "/tmp/100%.txt"},
        {"https://example.com/x#a#b", "https://example.com/x#a%23b", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = captureurl::urlFromData(c.bytes);
        EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.absolute) << c.bytes.constData();
        EXPECT_EQ(url ? captureurl::filePath(*url) : std::nullopt, c.path) << c.bytes.constData();
    }
}
