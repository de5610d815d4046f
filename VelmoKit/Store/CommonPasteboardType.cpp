/*
 * Answers which pasteboard types conform to which, and whether a file is small enough to embed or
 * thumbnail. The URL overloads measure the file through regularFileByteSize and pass the optional
 * size on, so a file that cannot be measured is refused just as an empty one is.
 */
#include "VelmoKit/Store/CommonPasteboardType.h"

#include "Platform/UniformTypes/UniformType.h"

#include <QFileInfo>

#include <cmath>

using platform::UniformType;

const QStringList& CommonPasteboardType::BaseUniformTypes()
{
    static const QStringList types{text, image, url, fileURL};
    return types;
}

const QStringList& CommonPasteboardType::SupportedTypes()
{
    static const QStringList types{png, jpeg, heic, heif, tiff, appleIcon, rtf, html, url, fileURL, string, pdf};
    return types;
}

bool CommonPasteboardType::isTypeConformsTo(const QString& firstType, const QString& baseUniformType)
{
    const auto first = UniformType::fromIdentifier(firstType);
    if (!first)
        return false;
    const auto base = UniformType::fromIdentifier(baseUniformType);
    if (!base)
        return false;
    return first->isSubtypeOf(*base);
}

std::optional<QString> CommonPasteboardType::getTypeOnPathExtension(const QString& extension)
{
    const auto type = UniformType::fromFilenameExtension(extension);
    if (!type)
        return std::nullopt;
    return type->identifier();
}

qint64 PasteItemFileSizePolicy::effectiveEmbeddedImageByteLimit(float userLimitMB)
{
    // A NaN, infinite, zero or negative limit selects the full 50 MB cap; it does not forbid
    // embedding.
    if (!std::isfinite(userLimitMB) || !(userLimitMB > 0))
        return maxEmbeddedImageFileBytes;
    const double bytes = double(userLimitMB) * 1024.0 * 1024.0;
    // Compared as double before the cast, which is undefined beyond qint64's range: 60 gives the
    // cap, 1.5 gives 1572864 bytes.
    if (!std::isfinite(bytes) || bytes >= double(maxEmbeddedImageFileBytes))
        return maxEmbeddedImageFileBytes;
    // A tiny limit such as 0.0000001 truncates to 0 bytes; the floor keeps the result positive.
    return std::max<qint64>(1, qint64(bytes));
}

std::optional<qint64> PasteItemFileSizePolicy::regularFileByteSize(const QUrl& url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QFileInfo info(url.toLocalFile());
    // Directories can report a size too, so they are ruled out before it is read.
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    const qint64 size = info.size();
    if (size < 0)
        return std::nullopt;
    return size;
}

bool PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64> byteSize, float userLimitMB)
{
    if (!byteSize || *byteSize <= 0)
        return false;
    return *byteSize <= effectiveEmbeddedImageByteLimit(userLimitMB);
}

bool PasteItemFileSizePolicy::canEmbedImageFile(const QUrl& url, float userLimitMB)
{
    return canEmbedImageFile(regularFileByteSize(url), userLimitMB);
}

bool PasteItemFileSizePolicy::canGenerateThumbnail(std::optional<qint64> byteSize, bool isSVG)
{
    if (!byteSize || *byteSize <= 0)
        return false;
    // Limits are inclusive: a 20 MB file passes as a bitmap but fails as SVG.
    return *byteSize <= (isSVG ? maxSVGFileBytes : maxThumbnailImageFileBytes);
}

bool PasteItemFileSizePolicy::canGenerateThumbnail(const QUrl& url, bool isSVG)
{
    return canGenerateThumbnail(regularFileByteSize(url), isSVG);
}
