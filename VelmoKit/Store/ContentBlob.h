#pragma once

#include "Platform/Compression/Lzfse.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Store/PasteItemDataStruct.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>

// Streams bytes through a compression filter.
class Compressor {
public:
    static constexpr qsizetype outputBufferCapacity = 65536;
    static constexpr qsizetype inputChunkSize = 32768;

    // Throws platform::Error when the filter fails, or when decompressing
    // would give more than `maxOutputSize` bytes (negative: no limit); such a
    // stream fails before it is decoded when its headers say so, and never
    // takes more memory than the limit.
    static QByteArray process(platform::compression::FilterOperation operation, QByteArrayView data,
                              platform::compression::Algorithm algorithm, qint64 maxOutputSize = -1);
    // Hands `data` to `write` in slices of at most inputChunkSize bytes,
    // always ending with an empty slice.
    static void feed(QByteArrayView data, const std::function<void(QByteArrayView)>& write);

    Compressor() = delete;
};

struct Checksum {
    // The first 4 bytes of the SHA-1 digest as 8 lower-case hex digits.
    static QString getSHA1Hash(QByteArrayView data);
};

// The item content blob of a PasteItemData object: a binary property list
// of {type, data} dictionaries, LZFSE-compressed when "compressed" is true.
// None of these saves the context.
namespace pasteitemdata {

// The most a stored blob may decode to: the largest copy capture keeps
// (256 MiB) and its property-list framing. A blob that would decode to more,
// or to over 1024 times its size once past 32 MiB (a decompression bomb
// from sync or an archive), reads as unreadable.
inline constexpr qint64 maxDecodedContentSize = 257LL * 1024 * 1024;

QList<PasteItemDataStruct> getPasteItemDataArray(const platform::ManagedObject& object,
                                                 qint64 maxDecodedSize = maxDecodedContentSize);
// The blob as stored, read from the object; decoding it needs no object, so
// it can be done on any thread.
struct StoredContent {
    QByteArray data;
    bool compressed = false;
};
StoredContent storedContent(const platform::ManagedObject& object);
QList<PasteItemDataStruct> decodeStoredContent(const StoredContent& stored,
                                               qint64 maxDecodedSize = maxDecodedContentSize);
// The type and at most the first `prefixBytes` of the data of a blob that
// holds one entry, decompressing no more than that takes; nothing for a
// blob laid out otherwise (decodeStoredContent reads those).
std::optional<PasteItemDataStruct> firstEntryPrefix(const StoredContent& stored, qsizetype prefixBytes);
void savePasteboardData(platform::ManagedObject& object, const QList<PasteItemDataStruct>& array);
void saveImageData(platform::ManagedObject& object, const QByteArray& data, const QString& type);
void saveStringData(platform::ManagedObject& object, const QByteArray& data);
void saveAttributedStringData(platform::ManagedObject& object, const QByteArray& data);
// The whole text of an item: its "text", or, when that is the cut form of a
// longer copy (PasteItem::maxStoredTextUTF8Bytes), the plain text of its
// content. Empty without text.
QString fullText(const platform::ManagedObject& item);

// Deletes the content objects with no item that are not synced; returns how many.
int deleteUnsyncedOrphans(platform::ManagedObjectContext& context);

// The blob's property-list encoding and decoding (no compression).
QByteArray encodeArray(const QList<PasteItemDataStruct>& array);
std::optional<QList<PasteItemDataStruct>> decodeArray(const QByteArray& bytes);

} // namespace pasteitemdata
