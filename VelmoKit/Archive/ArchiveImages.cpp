/*
 * Decides whether image bytes may be stored by checking the size the image states first and doing
 * the full decode only when that passes.
 */
#include "VelmoKit/Archive/ArchiveImages.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace archiveimages {

bool isAcceptable(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return true;
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer);
    // This setter is static in Qt, so the limit holds for the whole process.
    reader.setAllocationLimit(allocationLimitMB);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return true;
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > maximumSide || size.height() > maximumSide))
        return false;
    const QImage image = reader.read();
    return !image.isNull() && image.width() <= maximumSide && image.height() <= maximumSide;
}

} // namespace archiveimages
