/*
 * Builds one stored item from one entry of a clipboard snapshot. The first type with data gives a
 * provisional base type, then one supported type is chosen and its step function fills in text,
 * link, rich text, thumbnail or file fields on the item. The steps share the item as their state:
 * later ones read and overwrite what earlier ones wrote, so their order matters. A file step may
 * also hand back an image file, whose bytes are added to the representations saved last. Failures
 * inside a step leave fields empty or unchanged rather than losing the copy.
 */
#include "Velmo/Capture/NewItemContent.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Regex.h"
#include "Platform/Core/Text.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FileBookmark.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/PasteboardItem.h"
#include "Platform/RichText/Rtf.h"
#include "Platform/RichText/TextDocument.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureUrl.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"
#include "VelmoKit/Media/ImageHelpers.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

VELMO_LOGGING_CATEGORY(lcAnyPasteboard, "app.velmo.Velmo.AnyPasteboard")

using platform::ObjectPtr;

namespace {

namespace key {
// Names of the stored fields. The key bundleID is read from the application object, while the
// others are written on the new item; app and itemData are relationships and go through setToOne,
// not setValue.
const QString appBundleID = QStringLiteral("appBundleID");
const QString timestamp = QStringLiteral("timestamp");
const QString app = QStringLiteral("app");
const QString baseUniformType = QStringLiteral("baseUniformType");
const QString secondaryUniformType = QStringLiteral("secondaryUniformType");
const QString checksum = QStringLiteral("checksum");
const QString text = QStringLiteral("text");
const QString urlData = QStringLiteral("urlData");
const QString fileUrlData = QStringLiteral("fileUrlData");
const QString rtfData = QStringLiteral("rtfData");
const QString thumbnailImage = QStringLiteral("thumbnailImage");
const QString colorHex = QStringLiteral("colorHex");
const QString itemData = QStringLiteral("itemData");
const QString bundleID = QStringLiteral("bundleID");
} // namespace key

const QString kMathML = QStringLiteral("public.mathml");
const QString kUrlName = QStringLiteral("public.url-name");
const QString kQQBundleID = QStringLiteral("com.tencent.qq");
const QString kQQImagePlaceholder = QStringLiteral("[图片]");

constexpr qint64 kMaxThumbnailFileBytes = PasteItemFileSizePolicy::maxThumbnailImageFileBytes; // 104,857,600
constexpr qint64 kMaxSVGFileBytes = PasteItemFileSizePolicy::maxSVGFileBytes;                  // 10,485,760

// Compiled once, on the first call, and then shared; the same holds for the SVG expression below.
const platform::text::RegularExpression& colorExpression()
{
    static const platform::text::RegularExpression expression(NewItemContent::colorPattern);
    return expression;
}

const platform::text::RegularExpression& svgFontFamilyExpression()
{
    // The lazy .*? stops at the first closing quote. With font-family="A" fill="red" only the
    // font-family attribute goes; a greedy match would swallow the fill as well.
    static const platform::text::RegularExpression expression(QStringLiteral("font-family=\".*?\""));
    return expression;
}

bool isImageSubtype(const QString& identifier)
{
    return CommonPasteboardType::isTypeConformsTo(identifier, CommonPasteboardType::image);
}

// The declared data type for a path's extension, or nothing.
std::optional<QString> typeForPath(const QString& path)
{
    // The suffix is what follows the last dot, so "a.tar.gz" gives "gz", and a name without a dot
    // has no type. The file's content is not looked at.
    const QString extension = QFileInfo(path).suffix();
    if (extension.isEmpty())
        return std::nullopt;
    return CommonPasteboardType::getTypeOnPathExtension(extension);
}

// Reads at most `limit` bytes of a file; nothing when it is larger or unreadable.
std::optional<QByteArray> readFileCapped(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than the limit is asked for, so that a file of exactly the limit passes and a
    // larger one is noticed without reading it whole. With a limit of 10,485,760, a result of
    // 10,485,761 bytes is refused.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit || file.error() != QFile::NoError)
        return std::nullopt;
    return bytes;
}

// Replaces the item's text with the URL's absolute string, so any plain text set earlier from the
// same copy is overwritten.
void saveURL(platform::ManagedObject& item, const platform::Url& url)
{
    item.setValue(key::urlData, captureurl::dataRepresentation(url));
    item.setValue(key::text, url.absoluteString());
}

// A text that cannot be written as RTF clears rtfData instead of throwing, so the rest of the item
// is still built.
void updateRtfFromAttributedString(platform::ManagedObject& item, const platform::richtext::AttributedString& text)
{
    try {
        item.setValue(key::rtfData, platform::richtext::writeRtf(text));
    } catch (const std::exception&) {
        item.setValue(key::rtfData, QVariant());
    }
}

void setThumbnail(platform::ManagedObject& item, const QByteArray& encoded)
{
    // An encoder that returned no bytes stores a null value, not an empty byte array, so that a
    // missing thumbnail has one form.
    item.setValue(key::thumbnailImage, encoded.isEmpty() ? QVariant() : QVariant(encoded));
}

const QSizeF& thumbnailBox()
{
    static const QSizeF box(NewItemContent::thumbnailMaxSize);
    return box;
}

// A thumbnail decoded at its size under the image helpers' allocation
// limit; else the whole image scaled down; nothing for no image or 0 x 0.
std::optional<QImage> thumbnailOfBytes(const QByteArray& bytes)
{
    if (auto thumbnail = ImageHelpers::thumbnail(bytes, thumbnailBox()))
        return thumbnail;
    const auto image = ImageHelpers::imageFromData(bytes);
    if (!image || image->size().isEmpty())
        return std::nullopt;
    return ImageHelpers::scaleToMaxSize(*image, thumbnailBox());
}

// The whole path in the tertiary label colour, the file name in the label colour.
std::optional<QByteArray> coloredPathRtf(const QString& path)
{
    using namespace platform::richtext;
    try {
        Attributes pathAttributes;
        pathAttributes.foreground = Color::system(QStringLiteral("tertiaryLabelColor"), Rgba{0, 0, 0, 0.26});
        AttributedString text(path, pathAttributes);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // Without a slash lastIndexOf gives -1 and the name starts at 0, so the whole text takes
        // the label colour. For "/a/b.txt" the slash is at 2 and the name covers 5 characters from
        // 3. A path ending in a slash has no name part, and the check below avoids an empty range.
        const qsizetype nameStart = slash + 1;
        if (nameStart < path.size()) {
            Attributes nameAttributes;
            nameAttributes.foreground = Color::system(QStringLiteral("labelColor"), Rgba{0, 0, 0, 0.85});
            text.setAttributes(Range{nameStart, path.size() - nameStart}, nameAttributes);
        }
        return writeRtf(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An image file for which fileStep made a thumbnail. It is kept until the representations are
// gathered, when embedFile reads the file's own bytes.
struct EmbeddingCandidate {
    QString path;
};

void linkStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index)
{
    // The list of URLs may be shorter than the list of items, and an entry in it may be empty; in
    // both cases the item keeps the text it had.
    if (index < pasteboard.urls.size() && pasteboard.urls[index])
        saveURL(item, *pasteboard.urls[index]);
    if (pasteboard.string(index, kUrlName))
        item.setValue(key::secondaryUniformType, CommonPasteboardType::text);
}

void webAddressStep(platform::ManagedObject& item)
{
    const QVariant textValue = item.value(key::text);
    if (!textValue.isValid())
        return;
    const QString text = textValue.toString();
    // A newline anywhere in the stored text, even at its end, keeps the copy as plain text; only a
    // single-line text can become a link.
    if (text.contains(QLatin1Char('\n')))
        return;
    const auto url = platform::Url::parse(text);
    // The prefix test lets both http and https through. Other schemes, such as mailto, remain
    // text.
    if (!url || !url->scheme().startsWith(QLatin1String("http")))
        return;
    item.setValue(key::urlData, captureurl::dataRepresentation(*url));
    item.setValue(key::baseUniformType, CommonPasteboardType::url);
}

// Rich text read from HTML or RTF; a copy without plain text gets the
// rich text's characters as its text (embedded objects left out), so it is
// searchable and pastes as plain text. RTF ends its last paragraph with a
// mark that is no line of the text: `endsWithParagraphMark` drops it.
void setRichText(platform::ManagedObject& item, const platform::richtext::AttributedString& text,
                 bool endsWithParagraphMark = false)
{
    // Written before the early return below, so a copy that brought its own plain text still gets
    // its rich text while that plain text is kept.
    updateRtfFromAttributedString(item, text);
    if (!item.value(key::text).toString().isEmpty())
        return;
    QString characters = text.string();
    characters.remove(QChar::ObjectReplacementCharacter);
    // Only one newline is dropped: "Hello\n" becomes "Hello", but a blank line that belongs to the
    // text survives as "Hello\n" from "Hello\n\n".
    if (endsWithParagraphMark && characters.endsWith(QLatin1Char('\n')))
        characters.chop(1);
    // Trimming serves the test alone. Rich text holding nothing but spaces or embedded objects
    // leaves the text field as it was, and other text is passed on with its outer spaces.
    if (!characters.trimmed().isEmpty())
        item.setValue(key::text, PasteItem::storedText(characters));
}

void htmlStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index)
{
    const auto bytes = pasteboard.data(index, CommonPasteboardType::html);
    if (!bytes)
        return;
    // Some X11 programs put HTML on the clipboard as UTF-16 with a byte-order mark.
    QByteArray html = *bytes;
    // The mark picks the byte order and is cut off before decoding: FF FE 3C 00 62 00 becomes "<b"
    // and is then re-encoded as UTF-8 for the reader. Bytes without a mark go through unchanged.
    if (html.startsWith("\xff\xfe") || html.startsWith("\xfe\xff")) {
        QStringDecoder utf16(html.startsWith("\xff\xfe") ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        html = QString(utf16.decode(QByteArrayView(html).sliced(2))).toUtf8();
    }
    try {
        // If reading throws, neither rtfData nor the text is touched. The caller still gives the
        // item the text base type, and the HTML bytes are still saved with the other
        // representations.
        setRichText(item, platform::richtext::readHtml(html));
    } catch (const std::exception&) {
    }
}

void rtfStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index)
{
    const auto bytes = pasteboard.data(index, CommonPasteboardType::rtf);
    if (!bytes)
        return;
    try {
        setRichText(item, platform::richtext::readRtf(*bytes), true);
    } catch (const std::exception&) {
    }
}

void imageStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index,
               const QString& type)
{
    const auto bytes = pasteboard.data(index, type);
    if (!bytes)
        return;
    const auto thumbnail = thumbnailOfBytes(*bytes);
    // Returning here leaves the secondary type unset too, so bytes that cannot be decoded give an
    // image item without a thumbnail.
    if (!thumbnail)
        return;
    item.setValue(key::secondaryUniformType, type);
    setThumbnail(item, type == CommonPasteboardType::jpeg ? ImageHelpers::jpegData(*thumbnail)
                                                          : ImageHelpers::pngData(*thumbnail));
}

void pdfStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index)
{
    // No PDF renderer is available here; a renderable first page would go
    // through the image decoder as a JPEG thumbnail.
    const auto bytes = pasteboard.data(index, CommonPasteboardType::pdf);
    if (!bytes)
        return;
    if (const auto thumbnail = ImageHelpers::thumbnail(*bytes, thumbnailBox()))
        setThumbnail(item, ImageHelpers::jpegData(*thumbnail));
}

// Fills the item from a file URL and returns a candidate only when an image thumbnail was made.
// Each early return keeps what was written so far: a text file, for instance, ends with its path,
// bookmark, coloured path and the type of its extension. The path replaces any plain text the copy
// came with.
std::optional<EmbeddingCandidate> fileStep(platform::ManagedObject& item, const UniversalPasteboard& pasteboard,
                                           qsizetype index)
{
    item.setValue(key::baseUniformType, CommonPasteboardType::fileURL);
    const auto bytes = pasteboard.data(index, CommonPasteboardType::fileURL);
    if (!bytes)
        return std::nullopt;
    const auto url = captureurl::urlFromData(*bytes);
    if (!url)
        return std::nullopt;
    const QString path = url->path();
    item.setValue(key::text, path);
    try {
        item.setValue(key::fileUrlData, platform::FileBookmark::create(path));
    } catch (const std::exception&) {
        item.setValue(key::fileUrlData, QVariant());
    }
    const auto rtf = coloredPathRtf(path);
    item.setValue(key::rtfData, rtf ? QVariant(*rtf) : QVariant());

    // Thumbnail of the file.
    const auto type = typeForPath(path);
    if (!type)
        return std::nullopt;
    item.setValue(key::secondaryUniformType, *type);
    // A URL with another scheme keeps its path and extension type, but the size check and
    // thumbnail below would treat that path as a local file, so it stops here.
    if (!url->isFileUrl())
        return std::nullopt;
    const auto size = PasteItemFileSizePolicy::regularFileByteSize(QUrl::fromLocalFile(path));
    const bool isSVG = type->compare(platform::uti::svg, Qt::CaseInsensitive) == 0;
    if (!isSVG) {
        // The size must be tested for presence before it is read. Files without a regular size,
        // empty files and files above the thumbnail cap get no thumbnail and are therefore never
        // embedded.
        if (!isImageSubtype(*type) || !size || *size < 1 || *size > kMaxThumbnailFileBytes)
            return std::nullopt;
        const auto thumbnail = ImageHelpers::thumbnail(path, thumbnailBox());
        if (!thumbnail)
            return std::nullopt;
        setThumbnail(item, ImageHelpers::pngData(*thumbnail));
        // Replaces the exact type set above, such as PNG, with the general image type. It happens
        // only once a thumbnail exists, so an image that failed to decode keeps its exact type.
        item.setValue(key::secondaryUniformType, CommonPasteboardType::image);
        return EmbeddingCandidate{path};
    }
    if (!size || *size < 1 || *size > kMaxSVGFileBytes)
        return std::nullopt;
    // The cap is applied again while reading, because the file may have grown since its size was
    // taken. The text must also be valid UTF-8, since the font-family attributes are removed from
    // the decoded string before rendering.
    const auto svgBytes = readFileCapped(path, kMaxSVGFileBytes);
    if (!svgBytes)
        return std::nullopt;
    const auto svgText = platform::text::decodeUtf8(*svgBytes);
    if (!svgText)
        return std::nullopt;
    const auto cleaned = svgFontFamilyExpression().replaceAll(*svgText, QString());
    if (!cleaned)
        return std::nullopt;
    const auto thumbnail = ImageHelpers::thumbnail(cleaned->toUtf8(), thumbnailBox());
    if (!thumbnail)
        return std::nullopt;
    setThumbnail(item, ImageHelpers::pngData(*thumbnail));
    item.setValue(key::secondaryUniformType, CommonPasteboardType::image);
    return EmbeddingCandidate{path};
}

// Puts the image file's bytes among the representations. Type and size are determined anew from
// the path, as the file may have changed since fileStep looked at it. Any refusal leaves the
// entries as they were, so the item is still saved with its file URL.
void embedFile(QList<PasteItemDataStruct>& entries, const EmbeddingCandidate& candidate, float userLimitMB)
{
    const auto type = typeForPath(candidate.path);
    if (!type || !isImageSubtype(*type))
        return;
    const QUrl fileUrl = QUrl::fromLocalFile(candidate.path);
    const auto size = PasteItemFileSizePolicy::regularFileByteSize(fileUrl);
    if (!PasteItemFileSizePolicy::canEmbedImageFile(size, userLimitMB)) {
        qCInfo(lcAnyPasteboard, "Skip embedding oversized file manager image into PasteItemData (bytes=%lld)",
               qlonglong(size.value_or(-1)));
        return;
    }
    // Read no more than the policy allowed, even if the file grew meanwhile.
    const auto bytes = readFileCapped(candidate.path, PasteItemFileSizePolicy::effectiveEmbeddedImageByteLimit(userLimitMB));
    if (!bytes)
        return;
    for (auto& entry : entries) {
        // The first icon entry is replaced in place, which keeps the order of the representations.
        // Without an icon the image goes to the end.
        if (entry.type == CommonPasteboardType::appleIcon) {
            entry = PasteItemDataStruct{*type, *bytes};
            return;
        }
    }
    entries.append(PasteItemDataStruct{*type, *bytes});
}

} // namespace

NewItemOptions NewItemOptions::fromSettings(const platform::UserDefaults& settings)
{
    NewItemOptions options;
    options.enableHexColorAutomaticRecognition =
        settings.boolValue(rawValue(AppSettingsKey::enableHexColorAutomaticRecognition));
    // Reaches embedFile as its limit in megabytes; in building an item it decides only whether a
    // file's image is embedded, not whether the copy is kept.
    options.ignoreClipboardDataLargerThan = settings.floatValue(rawValue(AppSettingsKey::ignoreClipboardDataLargerThan));
    return options;
}

NewItemOptions NewItemOptions::fromSettings()
{
    return fromSettings(AppSettings::sharedDefaults());
}

// Looks in two passes: the public types first, in their given order, then every entry of the item
// whatever its type. Types with empty data are passed over in both, so a declared but empty first
// type does not decide what the item is. An index out of range gives nothing.
std::optional<QString> firstDataType(const UniversalPasteboard& pasteboard, qsizetype index)
{
    if (index < 0 || index >= pasteboard.items.size())
        return std::nullopt;
    for (const QString& type : publicTypeIdentifiers(index, pasteboard.items)) {
        const auto bytes = pasteboard.data(index, type);
        if (bytes && !bytes->isEmpty())
            return type;
    }
    for (const auto& entry : pasteboard.items.at(index))
        if (!entry.data.isEmpty())
            return entry.type;
    return std::nullopt;
}

ObjectPtr createNewPasteItem(const ObjectPtr& application, qsizetype index, const QString& checksum,
                             platform::ManagedObjectContext& context, const UniversalPasteboard& pasteboard,
                             const NewItemOptions& options)
{
    // 1. The first type.
    const auto firstType = firstDataType(pasteboard, index);
    // This return comes before anything is inserted, so a copy without data leaves no half-built
    // object in the context.
    if (!firstType) {
        qCDebug(lcAnyPasteboard, "Create paste item return nil, no data for the first public data");
        return nullptr;
    }
    const QString& F = *firstType;

    // 2. The base type.
    std::optional<QString> base;
    // The first match wins, so the order of the base types decides for a type that conforms to
    // several. No match leaves the base empty until a later step fills it.
    for (const QString& candidate : CommonPasteboardType::BaseUniformTypes()) {
        if (CommonPasteboardType::isTypeConformsTo(F, candidate)) {
            base = candidate;
            qCDebug(lcAnyPasteboard, "The first type is %s, the root uniform type is: %s", qUtf8Printable(F),
                    qUtf8Printable(candidate));
            break;
        }
    }

    // 3. The item with its basic fields.
    const QVariant bundleID = application ? application->value(key::bundleID) : QVariant();
    ObjectPtr item = context.insertNewObject(PasteItem::entityName);
    item->setValue(key::appBundleID, bundleID.isValid() ? bundleID : QVariant());
    item->setValue(key::timestamp, QDateTime::currentDateTimeUtc());
    item->setToOne(key::app, application);
    item->setValue(key::baseUniformType, base ? QVariant(*base) : QVariant());
    item->setValue(key::checksum, checksum);
    // A very large text is stored whole only in the content (step 9).
    const auto textBytes = pasteboard.data(index, platform::PasteboardType::UTF8PlainText);
    const auto text = textBytes ? PasteItem::storedText(*textBytes) : std::nullopt;
    // Compares the full byte count with the storage limit, so it tells whether the text field
    // holds only part of the copy.
    const bool textCut = text && textBytes->size() > PasteItem::maxStoredTextUTF8Bytes;
    item->setValue(key::text, text ? QVariant(*text) : QVariant());
    // Content never goes to the log: its length only.
    qCDebug(lcAnyPasteboard, "Create paste item basic info, text length: %lld", qlonglong(text ? text->size() : -1));

    // 4. The chosen content type.
    const QStringList& supported = CommonPasteboardType::SupportedTypes();
    // The first type is used when it is supported; otherwise another supported type of the same
    // item is looked for. There may be none, and then the item keeps the fields from step 3.
    std::optional<QString> chosen = supported.contains(F) ? std::optional<QString>(F)
                                                          : pasteboard.firstType(index, supported);

    // 5. Adjustments.
    if (F == kMathML && chosen == CommonPasteboardType::rtf)
        chosen = platform::PasteboardType::UTF8PlainText;
    // All the conditions must hold: this source application, plain text first, a text equal to the
    // placeholder, and a file URL as the last type. The copy is then handled as a file, and the
    // file's path replaces the placeholder.
    if (bundleID.isValid() && bundleID.toString() == kQQBundleID && F == platform::PasteboardType::UTF8PlainText && text
        && *text == kQQImagePlaceholder) {
        const QStringList types = pasteboard.typeIdentifiers(index);
        if (!types.isEmpty() && types.last() == CommonPasteboardType::fileURL)
            chosen = CommonPasteboardType::fileURL;
    }

    // 6. Fields by content type.
    std::optional<EmbeddingCandidate> embedding;
    // Most branches override the base type from step 2, because the chosen type may differ from
    // the first one. Plain text changes it only for a web address, and PDF leaves it alone.
    if (chosen) {
        const QString& C = *chosen;
        if (C == CommonPasteboardType::url) {
            linkStep(*item, pasteboard, index);
            item->setValue(key::baseUniformType, CommonPasteboardType::url);
        } else if (C == CommonPasteboardType::fileURL) {
            embedding = fileStep(*item, pasteboard, index);
            item->setValue(key::baseUniformType, CommonPasteboardType::fileURL);
        } else if (C == CommonPasteboardType::html) {
            htmlStep(*item, pasteboard, index);
            item->setValue(key::baseUniformType, CommonPasteboardType::text);
        } else if (C == CommonPasteboardType::rtf) {
            rtfStep(*item, pasteboard, index);
            item->setValue(key::baseUniformType, CommonPasteboardType::text);
        } else if (C == CommonPasteboardType::png || C == CommonPasteboardType::jpeg || C == CommonPasteboardType::heic
                   || C == CommonPasteboardType::heif || C == CommonPasteboardType::tiff
                   || C == CommonPasteboardType::appleIcon) {
            imageStep(*item, pasteboard, index, C);
            item->setValue(key::baseUniformType, CommonPasteboardType::image);
        } else if (C == platform::PasteboardType::UTF8PlainText) {
            // A cut text could still parse as a URL, but a shortened one that leads elsewhere, so
            // it is not tried.
            if (!textCut)
                webAddressStep(*item);
        } else if (C == CommonPasteboardType::pdf) {
            pdfStep(*item, pasteboard, index);
        }
    }

    // 7. Colour recognition.
    const QVariant textValue = item->value(key::text);
    if (options.enableHexColorAutomaticRecognition && textValue.isValid()) {
        // Taken from the item and not from the text read in step 3, because step 6 may have
        // replaced it with a path, a URL or the characters of rich text.
        const QString itemText = textValue.toString();
        const auto result = colorExpression().firstMatch(itemText);
        if (result.matched()) {
            bool ok = false;
            // The first capture group is read as a hexadecimal number: FF8000 is stored as
            // 16744448. If it does not convert, the item stays an ordinary one with no colour
            // type.
            const uint value = result.match.captured(itemText, 1).toUInt(&ok, 16);
            if (ok) {
                item->setValue(key::colorHex, qint32(value));
                if (!item->value(key::baseUniformType).isValid())
                    item->setValue(key::baseUniformType, CommonPasteboardType::text);
                // Overrides a secondary type set in step 6, while the base type above is only
                // filled in when missing.
                item->setValue(key::secondaryUniformType, NewItemContent::colorType);
            }
        }
    }

    // 8. A base type in every case.
    if (!item->value(key::baseUniformType).isValid())
        item->setValue(key::baseUniformType, F);

    // 9. Every representation.
    QList<PasteItemDataStruct> entries = pasteboard.items.at(index);
    // Works on a copy of the snapshot's list, so the snapshot is unchanged. It must come before
    // the save below, which stores the entries as they then are.
    if (embedding)
        embedFile(entries, *embedding, options.ignoreClipboardDataLargerThan);
    ObjectPtr content = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::savePasteboardData(*content, entries);
    // Ties the content to the item. Saving the context is left to the caller.
    item->setToOne(key::itemData, content);
    return item;
}
