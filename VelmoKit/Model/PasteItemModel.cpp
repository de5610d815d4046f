/*
 * Looks up, reads and edits clipboard history items, plus the source applications and exclusion
 * rules beside them, through generic managed objects whose attributes are addressed by name.
 * Lookups run through fetchOrEmpty, which turns a store error into an empty list; single lookups
 * go through fetchOne, which caps the request at one row. The type questions rest on typeNamed and
 * uniform type conformance, while the content getters decode either an attribute or the linked
 * itemData object. saveTextContent is the counterpart of getTextContent: it rewrites text, RTF,
 * pasteboard data and checksum together, so that a later read sees one consistent content.
 */
#include "VelmoKit/Model/PasteItemModel.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Text.h"
#include "Platform/RichText/Rtf.h"
#include "Platform/RichText/TextDocument.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Media/AttributedStringHelpers.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Media/SRGBAColor.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>
#include <QImageReader>

using namespace platform;

namespace {

const QString kText = QStringLiteral("text");
const QString kTitle = QStringLiteral("title");
const QString kRtfData = QStringLiteral("rtfData");
const QString kUrlData = QStringLiteral("urlData");
const QString kChecksum = QStringLiteral("checksum");
const QString kItemData = QStringLiteral("itemData");
const QString kBaseUniformType = QStringLiteral("baseUniformType");

// Callers cannot tell a failed fetch from one without matches: both come back as an empty list.
QList<ObjectPtr> fetchOrEmpty(ManagedObjectContext& context, const FetchRequest& request)
{
    try {
        return context.fetch(request);
    } catch (const Error&) {
        return {};
    }
}

// Takes the request by value, so the limit set here does not reach the caller's copy. Without sort
// descriptors in the request, which of several matches comes back is left to the store.
ObjectPtr fetchOne(ManagedObjectContext& context, FetchRequest request)
{
    request.fetchLimit = 1;
    const auto found = fetchOrEmpty(context, request);
    return found.isEmpty() ? nullptr : found.first();
}

FetchRequest itemsWhere(const QString& format, const QVariantList& arguments)
{
    FetchRequest request(PasteItem::entityName);
    request.predicate = Predicate::parse(format, arguments);
    return request;
}

// Separates a missing attribute from an empty one: an unset value gives nothing, a stored empty
// string comes back as an empty string. getTitle has to fold the second case into the first
// itself.
std::optional<QString> optionalString(const ManagedObject& o, const QString& key)
{
    const QVariant v = o.value(key);
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

std::optional<UniformType> typeNamed(const ManagedObject& item, const QString& key)
{
    const auto identifier = optionalString(item, key);
    if (!identifier)
        return std::nullopt;
    return UniformType::fromIdentifier(*identifier);
}

// Tests conformance, not equality, so a subtype counts too: a PNG item conforms to the image type.
// A missing or unknown base type answers false.
bool baseConforms(const ManagedObject& item, const QString& identifier)
{
    const auto type = typeNamed(item, kBaseUniformType);
    return type && type->conformsTo(identifier);
}

} // namespace

namespace application {

QList<ObjectPtr> getAllApplications(ManagedObjectContext& context)
{
    return fetchOrEmpty(context, Application::fetchRequest());
}

ObjectPtr findApplication(const QString& bundleID, ManagedObjectContext& context)
{
    FetchRequest request(Application::entityName);
    request.predicate = Predicate::parse(QStringLiteral("bundleID == %@"), {bundleID});
    return fetchOne(context, request);
}

// Looks before it inserts, so repeated calls reuse the one pseudo application, including one
// inserted earlier that the fetch can see. The name and date are written at creation and left
// alone afterwards.
ObjectPtr getOrCreateRemoteDeviceApp(ManagedObjectContext& context)
{
    if (auto app = findApplication(RemoteClipboardType, context))
        return app;
    auto app = context.insertNewObject(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), RemoteClipboardType);
    app->setValue(QStringLiteral("name"), RemoteDeviceName);
    app->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    return app;
}

ObjectPtr fetchExcludeRule(const QString& bundleID, ManagedObjectContext& context)
{
    FetchRequest request(ExcludeRule::entityName);
    request.predicate = Predicate::parse(QStringLiteral("app.bundleID == %@"), {bundleID});
    return fetchOne(context, request);
}

} // namespace application

QByteArray uriData(const ObjectID& id)
{
    return id.uriString().toUtf8();
}

// Checks run from cheap to costly: empty data, then UTF-8, then URI syntax with a scheme. The
// coordinator is asked last, and it alone decides whether a well-formed URI belongs to its store.
std::optional<ObjectID> managedObjectID(const PersistentStoreCoordinator& coordinator, const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    const auto uri = text::decodeUtf8(data);
    if (!uri)
        return std::nullopt;
    const auto url = Url::parse(*uri);
    if (!url || !url->hasScheme())
        return std::nullopt;
    return coordinator.managedObjectID(*uri);
}

namespace pasteitem {

FetchRequest createAllItemsFetchRequest()
{
    FetchRequest request(PasteItem::entityName);
    request.sortDescriptors = {{QStringLiteral("timestamp"), false}};
    request.fetchBatchSize = 100;
    request.includesPropertyValues = false;
    return request;
}

ObjectPtr fetchPasteItemByChecksum(const QString& checksum, ManagedObjectContext& context)
{
    return fetchOne(context, itemsWhere(QStringLiteral("checksum = %@"), {checksum}));
}

QList<ObjectPtr> fetchPasteItemsByChecksum(const QString& checksum, ManagedObjectContext& context)
{
    return fetchOrEmpty(context, itemsWhere(QStringLiteral("checksum = %@"), {checksum}));
}

QList<ObjectPtr> fetchPasteItemsByChecksums(const QStringList& checksums, ManagedObjectContext& context)
{
    // An empty list would match nothing, so the store is not asked at all.
    if (checksums.isEmpty())
        return {};
    QVariantList values;
    values.reserve(checksums.size());
    for (const QString& checksum : checksums)
        values << checksum;
    // The list is wrapped in one QVariant so that it binds as a whole to the single %@ of the IN
    // clause, instead of being taken as one argument per checksum.
    return fetchOrEmpty(context, itemsWhere(QStringLiteral("checksum IN %@"), {QVariant(values)}));
}

ObjectPtr fetchPasteItemByRecordID(const QString& recordID, ManagedObjectContext& context)
{
    return fetchOne(context, itemsWhere(QStringLiteral("recordID = %@"), {recordID}));
}

// A record ID that finds no item falls through to the checksum, so a link carrying both still
// resolves when its record ID is unknown in this store.
ObjectPtr fetchPasteItemMatching(const PasteItemDeepLink& link, ManagedObjectContext& context)
{
    if (link.recordID()) {
        if (auto item = fetchPasteItemByRecordID(*link.recordID(), context))
            return item;
    }
    if (link.checksum())
        return fetchPasteItemByChecksum(*link.checksum(), context);
    return nullptr;
}

ObjectPtr fetchLatestPasteItem(ManagedObjectContext& context)
{
    FetchRequest request(PasteItem::entityName);
    request.sortDescriptors = {{QStringLiteral("timestamp"), false}};
    return fetchOne(context, request);
}

// The predicate skips items already marked removedFromAll, so running the clean-up again neither
// touches nor counts the list members that an earlier run took out of All.
int deleteItemsOlderThanDays(int days, ManagedObjectContext& context, const QDateTime& now)
{
    // Multiplied as double because the milliseconds outgrow 32 bits quickly: 30 days are 30 ×
    // 86400 × 1000 = 2,592,000,000 ms. Zero days puts the cutoff at `now` itself, and the
    // comparison is strict, so an item stamped exactly then stays.
    const QDateTime cutoff = now.addMSecs(qint64(-double(days) * secondsPerDay * 1000.0));
    const auto items = fetchOrEmpty(
        context, itemsWhere(QStringLiteral("updateDate < %@ && removedFromAll == false"), {cutoff.toUTC()}));
    for (const auto& item : items) {
        // Membership in a list protects an item from deletion: it is flagged out of All but keeps
        // its content for that list.
        if (item->toOne(QStringLiteral("list")))
            item->setValue(QStringLiteral("removedFromAll"), true);
        else
            context.deleteObject(item);
    }
    return int(items.size());
}

std::optional<QUrl> deepLinkURL(const ManagedObject& item, const QString& scheme)
{
    return PasteItemDeepLink::url(scheme, optionalString(item, kChecksum), optionalString(item, QStringLiteral("recordID")));
}

std::optional<QString> getPlainText(const ManagedObject& item) { return optionalString(item, kText); }

std::optional<QString> getTitle(const ManagedObject& item)
{
    auto title = optionalString(item, kTitle);
    if (title && title->isEmpty())
        return std::nullopt;
    return title;
}

std::optional<UniformType> getBaseUTType(const ManagedObject& item) { return typeNamed(item, kBaseUniformType); }
std::optional<UniformType> getSecondaryUTType(const ManagedObject& item)
{
    return typeNamed(item, QStringLiteral("secondaryUniformType"));
}
bool isBaseTypeConformURL(const ManagedObject& item) { return baseConforms(item, uti::url); }
bool isBaseTypeConformToFileURL(const ManagedObject& item) { return baseConforms(item, uti::fileUrl); }
bool isBaseTypeConformToText(const ManagedObject& item) { return baseConforms(item, uti::text); }
bool isBaseTypeConformToImage(const ManagedObject& item) { return baseConforms(item, uti::image); }

bool isImageRepresentation(const QString& type)
{
    const auto uniform = UniformType::fromIdentifier(type);
    return uniform && uniform->conformsTo(uti::image);
}

// The order of the representations decides: with text, PNG and TIFF in that sequence the PNG bytes
// are returned, and the TIFF is never looked at.
std::optional<QByteArray> firstImageData(const QList<PasteItemDataStruct>& representations)
{
    for (const auto& representation : representations) {
        if (isImageRepresentation(representation.type))
            return representation.data;
    }
    return std::nullopt;
}

std::optional<QByteArray> getImageData(const ManagedObject& item)
{
    const ObjectPtr data = item.toOne(kItemData);
    if (!data)
        return std::nullopt;
    return firstImageData(pasteitemdata::getPasteItemDataArray(*data));
}

std::optional<QImage> getImage(const ManagedObject& item)
{
    // The buffer works on this array without copying it, so `bytes` must outlive both the buffer
    // and the reader. It is a local for that reason.
    std::optional<QByteArray> bytes = getImageData(item);
    if (!bytes)
        return std::nullopt;
    // Stored content is outside input: Qt's reader keeps its allocation limit.
    QBuffer buffer(&*bytes);
    QImageReader reader(&buffer);
    return reader.read();
}

std::optional<QImage> getThumbnailImage(const ManagedObject& item)
{
    return PasteItemImageCache::shared().thumbnailImage(item);
}

// RTF that cannot be parsed counts as no RTF, which lets getTextContent fall back to the plain
// text instead of failing.
std::optional<richtext::AttributedString> getAttributedString(const ManagedObject& item)
{
    const QVariant rtf = item.value(kRtfData);
    if (!rtf.isValid())
        return std::nullopt;
    try {
        return richtext::readRtf(rtf.toByteArray());
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Url> getURL(const ManagedObject& item)
{
    const QVariant data = item.value(kUrlData);
    if (!data.isValid())
        return std::nullopt;
    const auto decoded = text::decodeUtf8(data.toByteArray());
    if (!decoded)
        return std::nullopt;
    return Url::parse(*decoded);
}

// Writes the URL bytes and the text together so that the two agree. The checksum and the
// pasteboard data are left as they are; saveTextContent handles those around its call.
void saveURL(ManagedObject& item, const Url& url)
{
    item.setValue(kUrlData, url.absoluteString().toUtf8());
    item.setValue(kText, url.absoluteString());
}

// RTF wins whenever it is present and readable. A plain-text save therefore has to clear rtfData,
// or the old rich text would come back here.
TextContent getTextContent(const ManagedObject& item)
{
    if (auto rich = getAttributedString(item))
        return *rich;
    return pasteitemdata::fullText(item);
}

// The two branches mirror each other: text, RTF, pasteboard data, checksum. An item without an
// itemData object still gets its attributes and checksum; the pasteboard part is skipped.
void saveTextContent(ManagedObject& item, const TextContent& content)
{
    const ObjectPtr data = item.toOne(kItemData);
    if (const auto* plain = std::get_if<QString>(&content)) {
        item.setValue(kText, PasteItem::storedText(*plain));
        // An invalid QVariant unsets the attribute, which is what getAttributedString tests for.
        item.setValue(kRtfData, QVariant());
        const QByteArray bytes = plain->toUtf8();
        if (data)
            pasteitemdata::savePasteboardData(*data, {{CommonPasteboardType::string, bytes}});
        // Only an absolute URL keeps a URL item a URL; other text stays text.
        if (optionalString(item, kBaseUniformType) == CommonPasteboardType::url) {
            // Runs after the plain text was stored, because saveURL replaces that text with the
            // URL's absolute form. A word without a scheme, such as "hello", leaves the stored
            // text as typed.
            const auto url = Url::parse(*plain);
            if (url && url->hasScheme())
                saveURL(item, *url);
        }
        // Hashes the complete UTF-8 bytes, the same ones written to the pasteboard data, and not
        // the text attribute, which went through storedText.
        item.setValue(kChecksum, Checksum::getSHA1Hash(bytes));
        return;
    }
    const auto& rich = std::get<richtext::AttributedString>(content);
    item.setValue(kText, PasteItem::storedText(rich.string()));
    const QByteArray rtf = TextHelpers::createData(rich);
    item.setValue(kRtfData, rtf);
    // HTML and plain text beside the RTF: most fields take one of those only.
    QString characters = rich.string();
    // U+FFFC marks the place of an embedded object and means nothing in plain text: "a", U+FFFC,
    // "b" is offered as "ab". The text attribute above was derived from the string with the mark
    // still in it.
    characters.remove(QChar::ObjectReplacementCharacter);
    if (data)
        pasteitemdata::savePasteboardData(*data, {{CommonPasteboardType::rtf, rtf},
                                                  {CommonPasteboardType::html, richtext::writeHtml(rich).toUtf8()},
                                                  {CommonPasteboardType::string, characters.toUtf8()}});
    // The hash covers the RTF bytes, not the characters, so a change of formatting alone that
    // alters the RTF also gives the item a new checksum.
    item.setValue(kChecksum, Checksum::getSHA1Hash(rtf));
}

// Replaces the RTF attribute alone. Text, pasteboard data and checksum keep their values, unlike
// in saveTextContent.
void updateRtfFromAttributedString(ManagedObject& item, const richtext::AttributedString& text)
{
    item.setValue(kRtfData, TextHelpers::createData(text));
}

namespace {
bool hasValue(const ManagedObject& item, const QString& key)
{
    const QVariant v = item.value(key);
    return v.isValid() && !v.isNull();
}
} // namespace

// Presence counts, not length: an attribute holding an empty but non-null string already makes the
// item non-empty.
bool isContentEmpty(const ManagedObject& item)
{
    for (const QString& key : {kText, QStringLiteral("fileUrlData"), kUrlData, kRtfData, QStringLiteral("thumbnailImage")}) {
        if (hasValue(item, key))
            return false;
    }
    return true;
}

std::optional<QColor> swatchColor(const ManagedObject& item)
{
    if (optionalString(item, kBaseUniformType) != uti::color && optionalString(item, QStringLiteral("secondaryUniformType")) != uti::color)
        return std::nullopt;
    // The mask keeps the low 24 bits, so stray higher bits cannot leak into the colour, and the
    // alpha is set to opaque. A stored 255 becomes 0x0000FF, pure blue; a missing colorHex reads
    // as 0 and gives black.
    const quint32 hex = quint32(item.value(QStringLiteral("colorHex")).toLongLong()) & 0xFFFFFFu;
    return QColor::fromRgb(QRgb(0xFF000000u | hex));
}

std::optional<richtext::AttributedString> colorHexAttributedString(const ManagedObject& item, const QColor& background)
{
    const auto text = optionalString(item, kText);
    if (!text)
        return std::nullopt;
    // "ff8800" becomes "#FF8800", and "#abc" becomes "#ABC". The text is not checked to be a hex
    // number.
    QString hex = text->toUpper();
    if (!hex.startsWith(QLatin1Char('#')))
        hex.prepend(QLatin1Char('#'));
    richtext::Attributes attributes;
    attributes.font = richtext::Font{QString(), 15};
    const QColor foreground = ColorHelpers::getPreferForegroundColor(background);
    attributes.foreground = richtext::Color::srgb(foreground.redF(), foreground.greenF(), foreground.blueF(), foreground.alphaF());
    return richtext::AttributedString(hex, attributes);
}

} // namespace pasteitem
