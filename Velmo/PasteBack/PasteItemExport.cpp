/*
 * Turns a history item into something another program can take, and writes edited image data back
 * into the item. shareRepresentation tries one kind of content after another and returns the first
 * that works, using exportImage, writeShareTextFile and pasteboardItem for the later steps.
 * Content that must become a file goes into a folder the caller names or, in the short overload,
 * the private temporary folder. refreshThumbnail works the other way, updating thumbnail, stored
 * data and checksum together before it drops the cached thumbnail.
 */
#include "Velmo/PasteBack/PasteItemExport.h"

#include "Platform/Core/Paths.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/PasteBack/PasteItemOpening.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "VelmoKit/Media/ImageHelpers.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSaveFile>

// PasteItemPasteboard.cpp defines this category at global scope, so the declaration has to stay
// outside the namespace or it would name a different function and fail to link.
Q_DECLARE_LOGGING_CATEGORY(lcPasteItemPasteboard)

using platform::ManagedObject;

namespace pasteitem {

namespace {

const QString kJpeg = CommonPasteboardType::jpeg;
const QString kPdf = QStringLiteral("com.adobe.pdf");

bool isJpegItem(const ManagedObject& item)
{
    return item.value(QStringLiteral("secondaryUniformType")).toString() == kJpeg;
}

// QSaveFile puts the data in place only on commit, so a failed or short write throws and leaves a
// file already at that path as it was.
QString writeFile(const QString& folder, const QString& name, const QByteArray& data)
{
    const QString path = QDir(folder).filePath(name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw platform::Error(platform::ErrorDomain::Cocoa, 512, file.errorString());
    return path;
}

} // namespace

std::optional<QByteArray> exportImage(const ManagedObject& item)
{
    const std::optional<QImage> image = getImage(item);
    if (!image || image->isNull())
        return std::nullopt;
    const QByteArray data = isJpegItem(item) ? ImageHelpers::jpegData(*image) : ImageHelpers::pngData(*image);
    // Empty data means the encoding failed. It counts as having no image, so shareRepresentation
    // goes on to the text.
    if (data.isEmpty())
        return std::nullopt;
    return data;
}

std::optional<QByteArray> pdfData(const ManagedObject& item)
{
    if (item.value(QStringLiteral("baseUniformType")).toString() != kPdf)
        return std::nullopt;
    for (const PasteItemDataStruct& entry : storedRepresentations(item))
        if (entry.type == kPdf)
            return entry.data;
    return std::nullopt;
}

ShareRepresentation shareRepresentation(const ManagedObject& item, const QString& folder, const QDateTime& now)
{
    if (const std::optional<platform::Url> url = getURL(item)) {
        // A link that QUrl cannot parse does not end the search; the item's file is tried next.
        const QUrl link(url->absoluteString());
        if (link.isValid())
            return link;
    }
    if (const std::optional<QUrl> file = fileURL(item))
        return *file;
    if (const std::optional<QByteArray> image = exportImage(item)) {
        qCDebug(lcPasteItemPasteboard) << "Share image, bytes" << image->size();
        return QUrl::fromLocalFile(writeFile(folder, exportImageFileName(item, now), *image));
    }
    if (const std::optional<QString> path = writeShareTextFile(item, folder))
        return QUrl::fromLocalFile(*path);
    // A stored file URL is handed on alone, without the item's other representations, so this loop
    // must run before pasteboardItem.
    for (const PasteItemDataStruct& entry : storedRepresentations(item)) {
        if (entry.type == CommonPasteboardType::fileURL) {
            platform::PasteboardItem fileItem;
            fileItem.setData(entry.data, entry.type);
            return fileItem;
        }
    }
    return pasteboardItem(item);
}

ShareRepresentation shareRepresentation(const ManagedObject& item)
{
    const QString folder = platform::paths::temporaryDirectory(AppInfo::bundleIdentifier());
    // An empty folder would make QDir build paths relative to the working directory, so it is
    // refused first, even for a link that needs no file.
    if (folder.isEmpty())
        throw platform::Error(platform::ErrorDomain::Cocoa, 512, QStringLiteral("No private temporary folder"));
    return shareRepresentation(item, folder);
}

bool refreshThumbnail(ManagedObject& item, const QByteArray& data, const QString& type)
{
    const std::optional<QImage> image = ImageHelpers::imageFromData(data);
    if (!image || image->isNull())
        return false;
    // The old checksum goes to the cache with the object ID below, so it must be read before
    // setValue replaces it.
    const QVariant checksum = item.value(QStringLiteral("checksum"));
    const QImage scaled = ImageHelpers::scaleToMaxSize(*image, QSizeF(512, 512));
    const QByteArray thumbnail = isJpegItem(item) ? ImageHelpers::jpegData(scaled) : ImageHelpers::pngData(scaled);
    item.setValue(QStringLiteral("thumbnailImage"), thumbnail.isEmpty() ? QVariant() : QVariant(thumbnail));

    platform::ObjectPtr content = item.toOne(QStringLiteral("itemData"));
    if (!content && item.managedObjectContext()) {
        content = item.managedObjectContext()->insertNewObject(PasteItemData::entityName);
        item.setToOne(QStringLiteral("itemData"), content);
    }
    if (content)
        pasteitemdata::saveImageData(*content, data, type);
    item.setValue(QStringLiteral("checksum"), Checksum::getSHA1Hash(data));
    PasteItemImageCache::shared().invalidateThumbnail(
        item.objectID(), checksum.isValid() && !checksum.isNull() ? std::optional<QString>(checksum.toString()) : std::nullopt);
    return true;
}

} // namespace pasteitem
