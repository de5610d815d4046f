/*
 * Decodes, scales and encodes QImage bitmaps under one shared memory limit. Files and byte arrays
 * both end in readFull() or readThumbnail(), which configure the reader, check the size in the
 * header and only then decode. The size calculations are separate functions, so the thumbnail path
 * can use the same one before decoding and again on the result. A failed decode gives nothing, a
 * refused scaling a null image and a failed encoding empty bytes.
 */
#include "VelmoKit/Media/ImageHelpers.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ImageHelpers {

namespace {

// QImageReader takes its limit in whole megabytes.
constexpr int allocationLimitMB = int(maxDecodedImageBytes / (1024 * 1024));

// Both settings act on the later read(), so the read functions call this first. The stored
// orientation is applied to the decoded pixels, while reader.size() still reports the
// untransformed size.
void prepare(QImageReader& reader)
{
    reader.setAllocationLimit(allocationLimitMB);
    reader.setAutoTransform(true);
}

bool acceptableSize(const QSize& size)
{
    if (!size.isValid() || size.isEmpty())
        return true; // unknown until decoded; the allocation limit still holds
    // Widening to 64 bits before multiplying keeps huge header sizes from overflowing int. 8192 x
    // 8192 x 4 is exactly the limit and is accepted.
    return qint64(size.width()) * qint64(size.height()) * 4 <= maxDecodedImageBytes;
}

std::optional<QImage> readFull(QImageReader& reader)
{
    prepare(reader);
    if (!reader.canRead() || !acceptableSize(reader.size()))
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // With a ratio of 1 the logical size equals the pixel size, so scaleToMaxSize() fits the image
    // by its pixels.
    image.setDevicePixelRatio(1.0);
    return image;
}

std::optional<QImage> readThumbnail(QImageReader& reader, const QSizeF& maxSize)
{
    prepare(reader);
    if (!reader.canRead())
        return std::nullopt;
    const int maxPixel = thumbnailMaxPixelSize(maxSize);
    if (maxPixel <= 0)
        return std::nullopt;
    const QSize stored = reader.size();
    if (!acceptableSize(stored))
        return std::nullopt;
    // The scaled size applies to the picture before its orientation is applied. Since the limit is
    // on the longer side, a quarter turn cannot push the result over maxPixel.
    if (stored.isValid() && !stored.isEmpty())
        reader.setScaledSize(thumbnailDecodeSize(stored, maxPixel));
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // Handlers that ignore the scaled size (or formats without a size in
    // their header) are scaled down here.
    const QSize wanted = thumbnailDecodeSize(image.size(), maxPixel);
    if (wanted != image.size())
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(1.0);
    return image;
}

// Runs `read` on a reader over in-memory bytes; nothing for no bytes.
template <typename Read>
std::optional<QImage> readBytes(const QByteArray& data, Read read)
{
    if (data.isEmpty())
        return std::nullopt;
    // QBuffer needs a non-const array, and this local shares its data with the argument. It is
    // declared before the buffer and the reader so that it outlives both.
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return read(reader);
}

} // namespace

QSizeF scaleToNewWidth(const QSizeF& size, qreal newWidth)
{
    return {newWidth, size.height() / size.width() * newWidth};
}

QSizeF scaleToNewHeight(const QSizeF& size, qreal newHeight)
{
    return {size.width() / size.height() * newHeight, newHeight};
}

// Sides within the maximum are left alone, so nothing is enlarged. For a 512 x 512 maximum, 1000 x
// 4000 first becomes 512 x 2048 and then 128 x 512.
QSizeF fittedSize(const QSizeF& size, const QSizeF& maxSize)
{
    QSizeF result = size;
    if (result.width() > maxSize.width())
        result = scaleToNewWidth(result, maxSize.width());
    if (result.height() > maxSize.height())
        result = scaleToNewHeight(result, maxSize.height());
    return result;
}

// Only regular files are opened: a pipe or device would block or never end.
static bool isRegularFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

std::optional<QImage> imageFromFile(const QString& path)
{
    if (!isRegularFile(path))
        return std::nullopt;
    QImageReader reader(path);
    return readFull(reader);
}

std::optional<QImage> imageFromData(const QByteArray& data)
{
    return readBytes(data, readFull);
}

QImage scaleToMaxSize(const QImage& image, const QSizeF& maxSize)
{
    // The size is taken in logical units: 1024 pixels at a ratio of 2 count as 512, and resize()
    // then makes one pixel per unit. A null image counts as 0 x 0 and comes back null.
    const QSizeF own = image.isNull() ? QSizeF(0, 0) : QSizeF(image.size()) / image.devicePixelRatio();
    return resize(image, fittedSize(own, maxSize));
}

QImage resize(const QImage& image, const QSizeF& size)
{
    if (size.width() == 0 && size.height() == 0)
        return QImage();
    // Zero, negative and non-finite sides become 0, which the check below turns into a null image.
    // The cap of 1 << 20 keeps the rounded value within int and the byte count within 64 bits. A
    // side of 0.3 would round to 0 and is raised to 1.
    auto side = [](qreal v) {
        if (!std::isfinite(v) || v <= 0)
            return 0;
        return std::max(1, int(std::lround(std::min<qreal>(v, 1 << 20))));
    };
    const QSize pixels(side(size.width()), side(size.height()));
    if (pixels.isEmpty() || qint64(pixels.width()) * pixels.height() * 4 > maxDecodedImageBytes)
        return QImage();
    QImage result(pixels, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    // Source mode copies colour and alpha instead of blending them with the canvas. A null image
    // skips the painting and leaves the canvas transparent.
    if (!image.isNull()) {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setOpacity(1.0);
        painter.drawImage(QRectF(0, 0, pixels.width(), pixels.height()), image);
    }
    return result;
}

int thumbnailMaxPixelSize(const QSizeF& maxSize)
{
    const qreal side = std::max(maxSize.width(), maxSize.height());
    if (!std::isfinite(side) || side < 1)
        return 0;
    // The fraction is cut off, so 512.9 gives 512, and the cap keeps the value within int.
    return int(std::min<qreal>(side, 1 << 16));
}

QSize thumbnailDecodeSize(const QSize& imageSize, int maxPixelSize)
{
    if (imageSize.isEmpty() || maxPixelSize <= 0)
        return imageSize;
    const int longer = std::max(imageSize.width(), imageSize.height());
    if (longer <= maxPixelSize)
        return imageSize;
    const double scale = double(maxPixelSize) / longer;
    // The longer side gets the maximum exactly, without rounding. At 512, 4000 x 3000 gives 512 x
    // 384, and 10000 x 3 gives 512 x 1 because a side of 0 would make the size empty.
    auto side = [&](int v) { return v == longer ? maxPixelSize : std::max(1, int(std::lround(v * scale))); };
    return {side(imageSize.width()), side(imageSize.height())};
}

std::optional<QImage> thumbnail(const QString& filePath, const QSizeF& maxSize)
{
    if (!isRegularFile(filePath))
        return std::nullopt;
    QImageReader reader(filePath);
    return readThumbnail(reader, maxSize);
}

std::optional<QImage> thumbnail(const QByteArray& data, const QSizeF& maxSize)
{
    return readBytes(data, [&](QImageReader& reader) { return readThumbnail(reader, maxSize); });
}

QByteArray pngData(const QImage& image)
{
    QByteArray bytes;
    if (image.isNull())
        return bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save may already have written something, so the bytes are cleared to keep partial
    // data from the caller.
    if (!image.save(&buffer, "PNG"))
        bytes.clear();
    return bytes;
}

QByteArray jpegData(const QImage& image, int quality)
{
    QByteArray bytes;
    if (image.isNull())
        return bytes;
    QImage opaque = image;
    if (image.hasAlphaChannel()) {
        opaque = QImage(image.size(), QImage::Format_RGB32);
        // The ratios must match: on a canvas of ratio 1, an image of ratio 2 would be drawn at
        // half its pixel size.
        opaque.setDevicePixelRatio(image.devicePixelRatio());
        opaque.fill(Qt::white);
        // The painter ends with this block, before the canvas is saved.
        QPainter painter(&opaque);
        painter.drawImage(QPoint(0, 0), image);
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Because of the clamp, a quality of -1 means 0 here, not Qt's default quality.
    if (!opaque.save(&buffer, "JPEG", std::clamp(quality, 0, 100)))
        bytes.clear();
    return bytes;
}

} // namespace ImageHelpers
