/*
 * Reads type lists, file paths, plain text and byte counts straight from a live pasteboard,
 * without taking a UniversalPasteboard copy first. The readers that are given a
 * PasteboardReadPolicy leave out the types it skips. The two size functions part ways only at
 * items led by a file URL, where one asks the disk and the other counts the bytes in memory.
 */
#include "Velmo/Capture/PasteboardContentReader.h"

#include "Platform/Core/Logging.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/Capture/CaptureUrl.h"

#include <QFileInfo>

VELMO_LOGGING_CATEGORY(lcContentReader, "app.velmo.Velmo.PasteboardMonitor")

QStringList PasteboardContentReader::allTypes(platform::Pasteboard& pasteboard)
{
    QStringList result = pasteboard.types();
    for (const auto& item : pasteboard.items())
        for (const auto& type : item.types())
            if (!result.contains(type))
                result << type;
    return result;
}

QStringList PasteboardContentReader::filePaths(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy)
{
    QStringList paths;
    if (readPolicy.shouldSkip(platform::PasteboardType::FileURL))
        return paths;
    for (const auto& item : pasteboard.items()) {
        const auto bytes = item.data(platform::PasteboardType::FileURL);
        if (!bytes)
            continue;
        // Bytes that form no URL and URLs without a file path drop the item, so the result can be
        // shorter than the item list and its indexes must not be used as item indexes.
        const auto url = captureurl::urlFromData(*bytes);
        if (!url)
            continue;
        if (auto path = captureurl::filePath(*url))
            paths << *path;
    }
    return paths;
}

std::optional<QString> PasteboardContentReader::plainText(platform::Pasteboard& pasteboard,
                                                          const PasteboardReadPolicy& readPolicy)
{
    if (readPolicy.shouldSkip(platform::PasteboardType::UTF8PlainText))
        return std::nullopt;
    return pasteboard.string(platform::PasteboardType::UTF8PlainText);
}

qint64 totalDataSize(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy)
{
    qint64 total = 0;
    for (const auto& item : pasteboard.items()) {
        const auto& entries = item.entries();
        if (entries.isEmpty())
            continue;
        // The first entry alone decides: an item with text first and a file URL second is counted
        // by its bytes.
        if (entries.first().type == platform::PasteboardType::FileURL) {
            const auto url = captureurl::urlFromData(entries.first().data);
            const auto path = url ? captureurl::filePath(*url) : std::nullopt;
            if (!path)
                continue;
            // The image test goes by the extension, so the file is not opened and a name without a
            // suffix counts as nothing.
            const QString extension = QFileInfo(*path).suffix();
            if (extension.isEmpty() || !platform::UniformType::fromFilenameExtension(extension, platform::uti::image))
                continue;
            const QFileInfo info(*path);
            if (!info.exists()) {
                qCCritical(lcContentReader, "Failed to get file size: %s", "no such file");
                continue;
            }
            total += info.size();
            continue;
        }
        for (const auto& entry : entries)
            if (!readPolicy.shouldSkip(entry.type))
                total += entry.data.size();
    }
    return total;
}

// A file URL of 40 bytes naming a 5 MB image adds 40 here, but 5 MB in totalDataSize.
qint64 inMemoryDataSize(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy)
{
    qint64 total = 0;
    for (const auto& item : pasteboard.items())
        for (const auto& entry : item.entries())
            if (!readPolicy.shouldSkip(entry.type))
                total += entry.data.size();
    return total;
}
