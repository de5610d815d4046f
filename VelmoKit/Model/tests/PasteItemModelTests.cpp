/*
 * Runs the functions for single items, their pasteboard data, applications and exclude rules
 * against a real store. The tests write raw attributes by key, call the function and read the
 * attributes or relationships back, so they also fix which attribute each result depends on.
 * Several of them leave objects unsaved on purpose, because lookups must see pending changes as
 * well as stored rows. Table-driven tests name their cases through SCOPED_TRACE.
 */
#include "VelmoKit/Model/PasteItemModel.h"
#include "Platform/RichText/TextDocument.h"

#include "ModelTestSupport.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>

using namespace platform;

namespace {

using PasteItemModelTest = StoreFixture;

TEST_F(PasteItemModelTest, AgeCleanUp)
{
    // The clean-up takes the current time as an argument, so a fixed one keeps the cut-off from
    // moving during the test.
    const QDateTime now(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
    auto inList = list(0, "Keep");
    const struct {
        const char* name;
        int days;
        std::optional<int> stampedDaysAgo;  // nothing: no updateDate
        // The second flag is the value of removedFromAll before the call.
        bool listed, removed;
        const char* outcome;  // "deleted", "removed", "untouched"
    } cases[] = {
        {"old, in a list", 7, 8, true, false, "removed"},
        {"old, no list", 7, 8, false, false, "deleted"},
        {"recent", 7, 6, false, false, "untouched"},
        {"already removed from All", 7, 30, true, true, "untouched"},
        {"never stamped", 7, std::nullopt, false, false, "untouched"},
        {"zero days: anything stamped before now", 0, 0, false, false, "deleted"},
    };
    // Each case leaves the store without items, because the count checked below covers the whole
    // store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = item(c.name);
        // With zero days the cut-off is now itself, so the stamp is put one second earlier to lie
        // clearly before it.
        if (c.stampedDaysAgo)
            o->setValue("updateDate", now.addDays(-*c.stampedDaysAgo).addSecs(c.days == 0 ? -1 : 0));
        o->setToOne("list", c.listed ? inList : nullptr);
        o->setValue("removedFromAll", c.removed);
        context->save();
        const int matched = pasteitem::deleteItemsOlderThanDays(c.days, *context, now);
        // An item counts as removed only if this call set the flag. One that already had it is
        // untouched, even though it is 30 days old.
        const QString outcome = o->isDeleted() ? "deleted" : (o->value("removedFromAll").toBool() && !c.removed ? "removed" : "untouched");
        EXPECT_EQ(outcome, QString::fromUtf8(c.outcome));
        // The return value counts deleted and removed items alike, so it is 1 for either outcome.
        EXPECT_EQ(matched, outcome == "untouched" ? 0 : 1);
        EXPECT_EQ(o->toOne("list") != nullptr, c.listed && !o->isDeleted()) << "kept items keep their list";
        context->save();
        // An item without a context that is not marked as deleted has already left the store with
        // the save above, so there is nothing to clear away. Any other item is deleted here before
        // the next case.
        if (!o->isDeleted() && !o->managedObjectContext())
            continue;
        if (!o->isDeleted())
            context->deleteObject(o);
        context->save();
    }
}

// The record ID is tried first and the checksum is the fallback. The checksum of b together with
// rec-a finds a, while the same checksum with an unknown record ID finds b.
TEST_F(PasteItemModelTest, LookupsAndRecordIDFallback)
{
    auto a = item("a");
    a->setValue("checksum", "a9993e36");
    a->setValue("recordID", "rec-a");
    // Dated one day back so that b is the latest item and comes first in the fetch of all items,
    // whatever the clock resolution.
    a->setValue("timestamp", QDateTime::currentDateTimeUtc().addDays(-1));
    auto b = item("b");
    b->setValue("checksum", "da39a3ee");
    context->save();
    const struct {
        std::optional<QString> checksum, recordID;
        ObjectPtr expected;
    } cases[] = {
        {QStringLiteral("da39a3ee"), QStringLiteral("rec-unknown"), b},
        {QStringLiteral("da39a3ee"), QStringLiteral("rec-a"), a},
        {std::nullopt, QStringLiteral("rec-a"), a},
        {QStringLiteral("ffffffff"), std::nullopt, nullptr},
        {std::nullopt, QStringLiteral("nope"), nullptr},
    };
    for (const auto& c : cases) {
        const auto link = PasteItemDeepLink::make(c.checksum, c.recordID);
        // make returns an optional, and the table gives at least one of the two keys in each case.
        // The assertion guards the dereference below.
        ASSERT_TRUE(link);
        EXPECT_EQ(pasteitem::fetchPasteItemMatching(*link, *context), c.expected)
            << c.checksum.value_or("-").toStdString() << " " << c.recordID.value_or("-").toStdString();
    }
    EXPECT_EQ(pasteitem::fetchLatestPasteItem(*context), b);
    EXPECT_EQ(pasteitem::deepLinkURL(*a, "velmo")->toString(), "velmo://item?checksum=a9993e36&recordID=rec-a");
    const auto all = pasteitem::createAllItemsFetchRequest();
    EXPECT_EQ(all.fetchBatchSize, 100);
    EXPECT_FALSE(all.includesPropertyValues);
    EXPECT_EQ(context->fetch(all), QList<ObjectPtr>({b, a}));
}

TEST_F(PasteItemModelTest, EveryItemWithAChecksum)
{
    auto a = item("a");
    a->setValue("checksum", "0badf00d");
    auto b = item("b");
    b->setValue("checksum", "0badf00d");
    item("c")->setValue("checksum", "cafebabe");
    context->save();
    // Inserted after the save, so this item exists only in the context and shows that the lookup
    // includes pending objects.
    auto unsaved = item("d");
    unsaved->setValue("checksum", "0badf00d");

    const auto found = pasteitem::fetchPasteItemsByChecksum("0badf00d", *context);
    EXPECT_EQ(found.size(), 3);
    for (const auto& expected : {a, b, unsaved})
        EXPECT_TRUE(found.contains(expected)) << expected->value("text").toString().toStdString();
    EXPECT_TRUE(pasteitem::fetchPasteItemsByChecksum("ffffffff", *context).isEmpty());

    // Many checksums at once: stored and unsaved items, unknown sums ignored.
    const auto many = pasteitem::fetchPasteItemsByChecksums({"0badf00d", "cafebabe", "ffffffff"}, *context);
    // Four items: a, b and the unsaved d for the first checksum, c for the second.
    EXPECT_EQ(many.size(), 4);
    EXPECT_TRUE(pasteitem::fetchPasteItemsByChecksums({}, *context).isEmpty());
}

TEST_F(PasteItemModelTest, AccessorsAndTypes)
{
    // The empty title is really stored here, unlike a title left out, so the check covers an empty
    // string and not a missing value.
    auto o = item("text", "");
    EXPECT_FALSE(pasteitem::getTitle(*o)) << "an empty title is none";
    o->setValue("title", "T");
    EXPECT_EQ(pasteitem::getTitle(*o), QString("T"));
    EXPECT_EQ(pasteitem::getPlainText(*o), QString("text"));
    // No base type is set yet, and a missing type does not count as text.
    EXPECT_FALSE(pasteitem::isBaseTypeConformToText(*o));
    o->setValue("baseUniformType", "public.utf8-plain-text");
    EXPECT_TRUE(pasteitem::isBaseTypeConformToText(*o));
    EXPECT_FALSE(pasteitem::isBaseTypeConformURL(*o));
    o->setValue("baseUniformType", "public.file-url");
    // A file URL type conforms to the general URL type, so both checks hold for it.
    EXPECT_TRUE(pasteitem::isBaseTypeConformURL(*o));
    EXPECT_TRUE(pasteitem::isBaseTypeConformToFileURL(*o));
    o->setValue("baseUniformType", "public.png");
    EXPECT_TRUE(pasteitem::isBaseTypeConformToImage(*o));
    o->setValue("secondaryUniformType", "public.jpeg");
    EXPECT_EQ(pasteitem::getSecondaryUTType(*o)->identifier(), "public.jpeg");
    o->setValue("urlData", QByteArray("https://example.com/a?b=c"));
    EXPECT_EQ(pasteitem::getURL(*o)->absoluteString(), "https://example.com/a?b=c");
    // Stored bytes that do not form a URL give no result instead of an invalid URL object.
    o->setValue("urlData", QByteArray("not a url"));
    EXPECT_FALSE(pasteitem::getURL(*o));
    o->setValue("rtfData", QByteArray("plain, not rtf"));
    EXPECT_FALSE(pasteitem::getAttributedString(*o));
    // The unreadable RTF is passed over and the plain text returned. std::get would throw if the
    // variant held rich text.
    EXPECT_EQ(std::get<QString>(pasteitem::getTextContent(*o)), "text");
}

TEST_F(PasteItemModelTest, ImageIsTheFirstImageRepresentation)
{
    // The uneven size of 3 by 2 lets the size checks below recognise this very picture.
    QImage red(3, 2, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    auto o = item("img");
    EXPECT_FALSE(pasteitem::getImage(*o)) << "no content";
    auto data = context->insertNewObject(PasteItemData::entityName);
    o->setToOne("itemData", data);
    // The declared type decides, not the bytes. The walk passes over the text and the unknown
    // type, although the latter holds valid PNG bytes, and takes public.png. The broken TIFF after
    // it is not reached.
    pasteitemdata::savePasteboardData(*data, {{"public.utf8-plain-text", "x"}, {"no.such.type", png}, {"public.png", png},
                                              {"public.tiff", "garbage"}});
    const auto image = pasteitem::getImage(*o);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(3, 2));
    pasteitemdata::savePasteboardData(*data, {{"public.tiff", "garbage"}, {"public.png", png}});
    // An image type whose bytes cannot be decoded gives an optional that holds a null image, which
    // differs from the empty optional for no image type at all. Callers have to check both.
    ASSERT_TRUE(pasteitem::getImage(*o));
    EXPECT_TRUE(pasteitem::getImage(*o)->isNull()) << "the walk stops at the first image, readable or not";
    pasteitemdata::savePasteboardData(*data, {{"public.utf8-plain-text", "x"}});
    EXPECT_FALSE(pasteitem::getImage(*o));

    // The thumbnail has its own attribute and is not derived from the representations in itemData.
    EXPECT_FALSE(pasteitem::getThumbnailImage(*o));
    o->setValue("thumbnailImage", png);
    context->save();
    ASSERT_TRUE(pasteitem::getThumbnailImage(*o));
    EXPECT_EQ(pasteitem::getThumbnailImage(*o)->size(), QSize(3, 2));
}

TEST_F(PasteItemModelTest, ColourSwatchAndHexTitle)
{
    const struct {
        const char* name;
        const char* baseType;
        const char* secondaryType;
        // Holds red, green and blue as 0xRRGGBB. The swatch adds full opacity, so 0x1A2B3C becomes
        // 0xFF1A2B3C.
        qint64 hex;
        const char* text;  // nullptr: no text
        std::optional<QRgb> colour;
        // Titles carry a leading # and capital digits whatever the text looks like: "ffffff"
        // becomes "#FFFFFF". Without text there is no title, even if the swatch exists.
        std::optional<QString> title;
    } cases[] = {
        {"colour as secondary type", "public.text", "com.apple.cocoa.pasteboard.color", 0x1A2B3C, "#1a2B3c", 0xFF1A2B3C, "#1A2B3C"},
        {"colour as base type, text without #", "com.apple.cocoa.pasteboard.color", nullptr, 0xFFFFFF, "ffffff", 0xFFFFFFFF, "#FFFFFF"},
        {"no colour type", "public.text", nullptr, 0x1A2B3C, "#1a2b3c", std::nullopt, std::nullopt},
        {"colour without text", "public.text", "com.apple.cocoa.pasteboard.color", 0x000000, nullptr, 0xFF000000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue("baseUniformType", QString::fromLatin1(c.baseType));
        if (c.secondaryType)
            o->setValue("secondaryUniformType", QString::fromLatin1(c.secondaryType));
        o->setValue("colorHex", c.hex);
        if (c.text)
            o->setValue("text", QString::fromLatin1(c.text));
        const auto colour = pasteitem::swatchColor(*o);
        ASSERT_EQ(colour.has_value(), c.colour.has_value());
        if (colour)
            EXPECT_EQ(colour->rgba(), *c.colour);
        // Black is just a stand-by background for the cases without a swatch.
        const auto title = pasteitem::colorHexAttributedString(*o, colour.value_or(Qt::black));
        // Text without a colour type still gives a title, although the table has none for it. That
        // case checks only that a title exists, not what it says.
        ASSERT_EQ(title.has_value(), c.title.has_value() || (c.text && !c.colour));
        if (c.title) {
            EXPECT_EQ(title->string(), *c.title);
            const auto& attributes = title->attributesAt(0);
            ASSERT_TRUE(attributes.font);
            EXPECT_EQ(attributes.font->pointSize, 15);
            // The foreground depends on the grey value of the swatch. For 0x1A2B3C that is (26 *
            // 11 + 43 * 16 + 60 * 5) / 32 = 39, below 128, so the text must be light. White has
            // 255 and needs dark text.
            const auto fg = attributes.foreground.srgbaComponents();
            ASSERT_TRUE(fg);
            // Light text over a dark swatch, dark over a light one.
            EXPECT_EQ(fg->red > 0.5, qGray(*c.colour) < 128);
        }
    }
}

// Any one of the five attributes is enough to make an item non-empty. The title is set beforehand
// to show that it does not count as content.
TEST_F(PasteItemModelTest, ContentIsEmptyOnlyWithoutAnyContentAttribute)
{
    for (const char* key : {"text", "fileUrlData", "urlData", "rtfData", "thumbnailImage"}) {
        SCOPED_TRACE(key);
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue("title", QString("titled"));
        EXPECT_TRUE(pasteitem::isContentEmpty(*o));
        // The text attribute takes a string, the other four take bytes.
        o->setValue(key, QString(key) == "text" ? QVariant(QString("x")) : QVariant(QByteArray("x")));
        EXPECT_FALSE(pasteitem::isContentEmpty(*o));
    }
}

TEST_F(PasteItemModelTest, SavingEditedText)
{
    const struct {
        const char* name;
        const char* baseType;
        const char* text;
        // True only if the item already has a URL type and the new text has a scheme. A host
        // without a scheme or a bare path is not enough, and URL text does not turn a text item
        // into a URL item.
        bool becomesURL;
    } cases[] = {
        {"URL item, absolute URL", "public.url", "https://example.com/path?q=1", true},
        {"URL item, other scheme", "public.url", "mailto:me@example.com", true},
        {"URL item, plain words", "public.url", "just some words", false},
        {"URL item, no scheme", "public.url", "www.example.com/page", false},
        {"URL item, relative path", "public.url", "/etc/passwd", false},
        {"text item, URL text", "public.utf8-plain-text", "https://example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = item("old");
        o->setValue("baseUniformType", c.baseType);
        // Old content goes into the URL, the RTF and the pasteboard data first, so that anything
        // the save fails to replace or clear shows up below.
        o->setValue("urlData", QByteArray("https://old.example"));
        o->setValue("rtfData", QByteArray("{\\rtf1 old}"));
        auto data = context->insertNewObject(PasteItemData::entityName);
        o->setToOne("itemData", data);
        pasteitemdata::savePasteboardData(*data, {{"public.rtf", "{\\rtf1 old}"}, {"public.utf8-plain-text", "old"}});
        const QString text = QString::fromUtf8(c.text);
        pasteitem::saveTextContent(*o, text);
        EXPECT_EQ(o->value("text").toString(), text);
        EXPECT_FALSE(o->value("rtfData").isValid());
        // The representations are replaced as a whole: the old RTF entry must go too, or pasting
        // could still bring back the text from before the edit.
        EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data),
                  QList<PasteItemDataStruct>({{"public.utf8-plain-text", text.toUtf8()}}));
        EXPECT_EQ(o->value("checksum").toString(), Checksum::getSHA1Hash(text.toUtf8()));
        // Text that does not qualify as a URL leaves the previous urlData as it was.
        EXPECT_EQ(o->value("urlData").toByteArray(), c.becomesURL ? text.toUtf8() : QByteArray("https://old.example"));
        EXPECT_EQ(o->value("baseUniformType").toString(), QString::fromUtf8(c.baseType)) << "the type is not touched";
    }
    auto plain = item("abc");
    pasteitem::saveTextContent(*plain, QStringLiteral("abc"));
    // The SHA-1 of "abc" begins with a9993e36, so the stored checksum is the first eight hex
    // digits of the hash.
    EXPECT_EQ(plain->value("checksum").toString(), "a9993e36");

    // Rich text: RTF content, checksum of the RTF bytes, read back as rich text.
    auto rich = item("r");
    auto data = context->insertNewObject(PasteItemData::entityName);
    rich->setToOne("itemData", data);
    // The accented letter has to survive the way through RTF, HTML and UTF-8.
    const richtext::AttributedString attributed(QStringLiteral("Bold café"));
    pasteitem::saveTextContent(*rich, attributed);
    const QByteArray rtf = rich->value("rtfData").toByteArray();
    EXPECT_TRUE(rtf.startsWith("{\\rtf"));
    EXPECT_EQ(rich->value("text").toString(), "Bold café");
    // For rich text the hash covers the RTF bytes, so the same words saved as plain text get a
    // different checksum.
    EXPECT_EQ(rich->value("checksum").toString(), Checksum::getSHA1Hash(rtf));
    // HTML and plain text beside the RTF, for fields that take only one of those.
    const QList<PasteItemDataStruct> stored = pasteitemdata::getPasteItemDataArray(*data);
    ASSERT_EQ(stored.size(), 3);
    // The order is part of the contract: the richest form comes first and plain text last.
    EXPECT_EQ(stored[0], (PasteItemDataStruct{"public.rtf", rtf}));
    EXPECT_EQ(stored[1].type, "public.html");
    EXPECT_EQ(richtext::readHtml(stored[1].data).string(), "Bold café");
    EXPECT_EQ(stored[2], (PasteItemDataStruct{"public.utf8-plain-text", QByteArray("Bold café")}));
    const TextContent back = pasteitem::getTextContent(*rich);
    // Readable RTF takes precedence over the text attribute, so the variant now holds the rich
    // alternative.
    ASSERT_TRUE(std::holds_alternative<richtext::AttributedString>(back));
    EXPECT_EQ(std::get<richtext::AttributedString>(back).string(), "Bold café");
}

TEST_F(PasteItemModelTest, ApplicationsAndObjectIDData)
{
    auto first = application::getOrCreateRemoteDeviceApp(*context);
    // The second call must find the first object although nothing has been saved, or each call
    // before a save would add another application.
    EXPECT_EQ(application::getOrCreateRemoteDeviceApp(*context), first);
    EXPECT_EQ(first->value("name").toString(), "Remote Device");
    EXPECT_EQ(first->value("bundleID").toString(), "com.apple.is-remote-clipboard");
    EXPECT_TRUE(first->value("updateDate").isValid());
    auto kate = context->insertNewObject(Application::entityName);
    kate->setValue("bundleID", "org.kde.kate");
    EXPECT_EQ(application::findApplication("org.kde.kate", *context), kate);
    // Bundle IDs are compared whole, so a prefix finds nothing.
    EXPECT_FALSE(application::findApplication("org.kde", *context));
    EXPECT_EQ(application::getAllApplications(*context).size(), 2);
    // Saved before the object ID is turned into data, so that the ID refers to a stored row.
    context->save();

    auto* coordinator = context->persistentStoreCoordinator();
    EXPECT_EQ(managedObjectID(*coordinator, uriData(kate->objectID())), kate->objectID());
    EXPECT_EQ(QString::fromUtf8(uriData(kate->objectID())), kate->objectID().uriString());
    // Bad input gives an empty result instead of an error: no bytes, invalid UTF-8, text that is
    // no URI, and a well-formed URI for a store the coordinator does not have.
    EXPECT_FALSE(managedObjectID(*coordinator, QByteArray()));
    EXPECT_FALSE(managedObjectID(*coordinator, QByteArray("\xff\xfe")));
    EXPECT_FALSE(managedObjectID(*coordinator, QByteArray("no uri at all")));
    EXPECT_FALSE(managedObjectID(*coordinator, QByteArray("x-coredata://00000000-0000-0000-0000-000000000000/Application/p1")));
}

TEST_F(PasteItemModelTest, ExcludeRuleByBundleID)
{
    auto kate = context->insertNewObject(Application::entityName);
    kate->setValue("bundleID", "org.kde.kate");
    // This application exists but has no rule, so the lookup has to follow the rule's app
    // relationship and not merely find the application.
    auto gedit = context->insertNewObject(Application::entityName);
    gedit->setValue("bundleID", "org.gnome.gedit");
    auto rule = context->insertNewObject(ExcludeRule::entityName);
    rule->setValue("enabled", true);
    rule->setToOne("app", kate);

    EXPECT_EQ(application::fetchExcludeRule("org.kde.kate", *context), rule) << "unsaved";
    context->save();
    EXPECT_EQ(application::fetchExcludeRule("org.kde.kate", *context), rule);
    EXPECT_FALSE(application::fetchExcludeRule("org.gnome.gedit", *context));
    EXPECT_FALSE(application::fetchExcludeRule("org.kde", *context));
}

} // namespace
