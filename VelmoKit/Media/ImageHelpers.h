#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <optional>

// Image helpers over QImage. Every decode goes through QImageReader with an
// allocation limit, and images whose header announces more pixels than
// that limit allows are refused before any pixel is decoded.
namespace ImageHelpers {

// Largest decoded bitmap (4 bytes per pixel) any helper here will allocate.
inline constexpr qint64 maxDecodedImageBytes = 256ll * 1024 * 1024;
// The size every caller fits images and thumbnails into.
inline const QSizeF standardMaxSize{512, 512};

// Proportional sizes; no guard against a zero dimension (as the callers expect).
QSizeF scaleToNewWidth(const QSizeF& size, qreal newWidth);
QSizeF scaleToNewHeight(const QSizeF& size, qreal newHeight);

// The size an image of `size` is fitted to by scaleToMaxSize().
QSizeF fittedSize(const QSizeF& size, const QSizeF& maxSize);

// The image in a local file (orientation applied), or nothing when the
// file cannot be read as an image or is too large to decode.
std::optional<QImage> imageFromFile(const QString& path);
// The same for encoded bytes.
std::optional<QImage> imageFromData(const QByteArray& data);

// Fits the image into `maxSize` keeping its proportions: first to the width,
// then to the height. An image that already fits is still redrawn.
QImage scaleToMaxSize(const QImage& image, const QSizeF& maxSize);

// Redraws the whole image into a new one of `size` (smooth scaling, copy
// operation, full opacity). A 0 x 0 target gives an empty image; a target
// smaller than one pixel on a side gets one pixel there.
QImage resize(const QImage& image, const QSizeF& size);

// The longer side a thumbnail for `maxSize` may have.
int thumbnailMaxPixelSize(const QSizeF& maxSize);
// The decode size of a thumbnail for an image of `imageSize` (as stored):
// the longer side at most `maxPixelSize`, proportions kept, never upscaled.
QSize thumbnailDecodeSize(const QSize& imageSize, int maxPixelSize);

// A thumbnail decoded straight at its size (QImageReader::setScaledSize),
// orientation applied, device pixel ratio 1. Nothing when the source cannot
// be read, is not an image or is too large.
std::optional<QImage> thumbnail(const QString& filePath, const QSizeF& maxSize);
std::optional<QImage> thumbnail(const QByteArray& data, const QSizeF& maxSize);

// PNG bytes of an image (empty for a null image or when encoding fails).
QByteArray pngData(const QImage& image);
// JPEG bytes (transparent parts over white, as JPEG has no alpha); empty for
// a null image or when encoding fails.
QByteArray jpegData(const QImage& image, int quality = 90);

} // namespace ImageHelpers
