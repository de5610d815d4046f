#include "VelmoKit/Store/ContentBlob.h"

#include "Platform/Core/Logging.h"
#include "Platform/Core/Text.h"
#include "Platform/PropertyList/PropertyList.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCryptographicHash>

#include <optional>

VELMO_LOGGING_CATEGORY(lcPasteItemData, "app.velmo.Velmo.PasteItemData")

using namespace platform;
namespace compression = platform::compression;

void Compressor::feed(QByteArrayView data, const std::function<void(QByteArrayView)>& write)
{
    const qsizetype n = data.size();
    qsizetype offset = 0;
    for (;;) {
        const qsizetype length = std::min(n - offset, inputChunkSize);
        write(data.sliced(offset, length));
        if (offset == n)
            break;
        offset += length;
    }
}

QByteArray Compressor::process(compression::FilterOperation operation, QByteArrayView data,
                               compression::Algorithm algorithm, qint64 maxOutputSize)
{
    QByteArray output;
    if (operation == compression::FilterOperation::Decompress && maxOutputSize >= 0) {
        const qint64 declared = compression::lzfseDeclaredSize(data);
        if (declared > maxOutputSize)
            throw compression::filterError(compression::FilterError::InvalidData,
                                           QStringLiteral("output limit exceeded"));
        output.reserve(qsizetype(declared));
    }
    compression::OutputFilter filter(operation, algorithm, [&](const QByteArray& block) { output.append(block); },
                                     outputBufferCapacity, maxOutputSize);
    feed(data, [&](QByteArrayView slice) { filter.write(slice); });
    return output;
}

QString Checksum::getSHA1Hash(QByteArrayView data)
{
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.left(4).toHex());
}

namespace pasteitemdata {

namespace {
// A stored value decodes to at most this many times its size, or to the
// ratio-free size, whichever is more. Content people copy compresses far
// less; a decompression bomb is refused from its block headers alone,
// before anything is decoded.
constexpr qint64 maxCompressionRatio = 1024;
constexpr qint64 ratioFreeDecodedSize = 32LL * 1024 * 1024;

const QString kData = QStringLiteral("data");
const QString kCompressed = QStringLiteral("compressed");

// Almost every item holds one type and its data. That array is written here
// directly, byte for byte as the general writer lays it out: the array, the
// dictionary, its keys "type" and "data", then the type and the data. Types
// that would share an object with a key, or need more than ASCII, go to the
// general writer.
bool writtenDirectly(const QString& type)
{
    if (type == u"type" || type == u"data")
        return false;
    for (QChar c : type) {
        if (c.unicode() == 0 || c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// The bytes of the direct layout before the data and after it.
struct OneEntryFraming {
    QByteArray head;
    QByteArray tail;
};

OneEntryFraming oneEntryFraming(const QString& type, quint64 dataSize, bool withTail = true)
{
    OneEntryFraming f;
    QByteArray& out = f.head;
    out.append("bplist00");
    quint64 offsets[6];
    offsets[0] = quint64(out.size());
    out.append("\xA1\x01", 2);
    offsets[1] = quint64(out.size());
    out.append("\xD2\x02\x03\x04\x05", 5);
    offsets[2] = quint64(out.size());
    out.append("\x54" "type", 5);
    offsets[3] = quint64(out.size());
    out.append("\x54" "data", 5);
    offsets[4] = quint64(out.size());
    plist::binary::appendHeader(out, 0x50, quint64(type.size()));
    for (QChar c : type)
        out.append(char(c.unicode()));
    offsets[5] = quint64(out.size());
    plist::binary::appendHeader(out, 0x40, dataSize);
    if (!withTail)
        return f;
    // The trailer's offsets count from the start of the file, so it is laid
    // out after a stand-in for the data and cut off from it.
    const qsizetype headSize = out.size();
    QByteArray trailer;
    trailer.resize(qsizetype(headSize + dataSize));
    plist::binary::appendTrailer(trailer, offsets, 1); // six objects: one-byte references
    f.tail = trailer.sliced(qsizetype(headSize + dataSize));
    return f;
}

std::optional<QByteArray> encodeOneEntry(const PasteItemDataStruct& entry)
{
    if (!writtenDirectly(entry.type))
        return std::nullopt;
    const OneEntryFraming f = oneEntryFraming(entry.type, quint64(entry.data.size()));
    QByteArray out;
    out.reserve(f.head.size() + entry.data.size() + f.tail.size());
    out.append(f.head);
    out.append(entry.data);
    out.append(f.tail);
    return out;
}

// The length an object header at `pos` gives (its low nibble, or the
// integer after it), and where the object's content starts.
bool readLength(const QByteArray& bytes, qsizetype pos, quint64* length, qsizetype* content)
{
    if (pos >= bytes.size())
        return false;
    const quint8 low = quint8(bytes[pos]) & 0x0f;
    if (low != 0x0f) {
        *length = low;
        *content = pos + 1;
        return true;
    }
    if (pos + 1 >= bytes.size() || (quint8(bytes[pos + 1]) & 0xf0) != 0x10)
        return false;
    const int width = 1 << (quint8(bytes[pos + 1]) & 0x0f);
    if (width > 8 || pos + 2 + width > bytes.size())
        return false;
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | quint8(bytes[pos + 2 + i]);
    *length = value;
    *content = pos + 2 + width;
    return true;
}

// The type and data of the direct layout as its head gives them, the head
// checked byte for byte; none when `bytes` does not start that way. The
// data may run past the end of `bytes` (a prefix of the layout).
struct OneEntryHead {
    QString type;
    quint64 dataLength = 0;
    qsizetype dataStart = 0;
};
std::optional<OneEntryHead> readOneEntryHead(const QByteArray& bytes)
{
    constexpr qsizetype typeHeader = 25;
    OneEntryHead head;
    quint64 typeLength = 0;
    qsizetype typeStart = 0;
    if (bytes.size() < typeHeader || (quint8(bytes[typeHeader]) & 0xf0) != 0x50
        || !readLength(bytes, typeHeader, &typeLength, &typeStart) || typeLength > quint64(bytes.size() - typeStart))
        return std::nullopt;
    head.type = QString::fromLatin1(bytes.constData() + typeStart, qsizetype(typeLength));
    const qsizetype dataHeader = typeStart + qsizetype(typeLength);
    if (dataHeader >= bytes.size() || (quint8(bytes[dataHeader]) & 0xf0) != 0x40
        || !readLength(bytes, dataHeader, &head.dataLength, &head.dataStart) || !writtenDirectly(head.type))
        return std::nullopt;
    const OneEntryFraming f = oneEntryFraming(head.type, head.dataLength, false);
    if (f.head.size() != head.dataStart || QByteArrayView(bytes).first(head.dataStart) != QByteArrayView(f.head))
        return std::nullopt;
    return head;
}

// The array of the direct layout, its data taken out of `bytes` in place
// (a large copy is never held twice); none when `bytes` is laid out
// otherwise. Byte for byte the layout is one well-formed property list, so
// what this reads is what the general reader would.
std::optional<QList<PasteItemDataStruct>> decodeOneEntry(QByteArray&& bytes)
{
    const std::optional<OneEntryHead> head = readOneEntryHead(bytes);
    if (!head || head->dataLength > quint64(bytes.size() - head->dataStart))
        return std::nullopt;
    const qsizetype dataStart = head->dataStart;
    const qsizetype dataLength = qsizetype(head->dataLength);
    const OneEntryFraming f = oneEntryFraming(head->type, head->dataLength);
    if (bytes.size() - dataStart - dataLength != f.tail.size() || QByteArrayView(bytes).last(f.tail.size()) != QByteArrayView(f.tail))
        return std::nullopt;
    bytes.truncate(dataStart + dataLength);
    bytes.remove(0, dataStart);
    return QList<PasteItemDataStruct>{{head->type, std::move(bytes)}};
}

} // namespace

QByteArray encodeArray(const QList<PasteItemDataStruct>& array)
{
    if (array.size() == 1) {
        if (auto direct = encodeOneEntry(array.front()))
            return *std::move(direct);
    }
    plist::Array elements;
    elements.reserve(array.size());
    for (const auto& e : array)
        elements.emplace_back(plist::Dictionary{{QStringLiteral("type"), plist::Value(e.type)},
                                                {QStringLiteral("data"), plist::Value(e.data)}});
    return plist::encode(plist::Value(std::move(elements)), plist::Format::Binary);
}

std::optional<QList<PasteItemDataStruct>> decodeArray(const QByteArray& bytes)
{
    if (auto direct = decodeOneEntry(QByteArray(bytes)))
        return direct;
    try {
        const plist::Value top = plist::decode(bytes);
        QList<PasteItemDataStruct> result;
        for (const auto& element : top.asArray()) {
            const auto& d = element.asDictionary();
            if (d.size() != 2)
                return std::nullopt;
            result.append({element.at(QStringLiteral("type")).asString(), element.at(QStringLiteral("data")).asData()});
        }
        return result;
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {
qint64 decodedSizeBound(qint64 compressedSize, qint64 maxDecodedSize)
{
    const qint64 byRatio = std::max(ratioFreeDecodedSize, compressedSize * maxCompressionRatio);
    return maxDecodedSize < 0 ? byRatio : std::min(maxDecodedSize, byRatio);
}
} // namespace

StoredContent storedContent(const ManagedObject& object)
{
    const QVariant stored = object.value(kData);
    if (!stored.isValid())
        return {};
    return {stored.toByteArray(), object.value(kCompressed).toBool()};
}

QList<PasteItemDataStruct> getPasteItemDataArray(const ManagedObject& object, qint64 maxDecodedSize)
{
    return decodeStoredContent(storedContent(object), maxDecodedSize);
}

QList<PasteItemDataStruct> decodeStoredContent(const StoredContent& stored, qint64 maxDecodedSize)
{
    if (stored.data.isNull())
        return {};
    QByteArray bytes = stored.data;
    if (stored.compressed) {
        try {
            QByteArray plain = Compressor::process(compression::FilterOperation::Decompress, bytes,
                                                   compression::Algorithm::Lzfse,
                                                   decodedSizeBound(bytes.size(), maxDecodedSize));
            qCInfo(lcPasteItemData, "getPasteItemDataArray by decompressing data size: %f%% successfuly",
                   bytes.isEmpty() ? 0.0 : double(plain.size()) / double(bytes.size()) * 100.0);
            bytes = std::move(plain);
        } catch (const Error& e) {
            qCCritical(lcPasteItemData, "Decompress pasteItemDataArrayData error: %s",
                       qUtf8Printable(e.localizedDescription()));
            return {};
        }
        // The decoded buffer is ours alone: its data is handed out in place
        // (left as it was when laid out otherwise).
        if (auto direct = decodeOneEntry(std::move(bytes)))
            return *std::move(direct);
    }
    return decodeArray(bytes).value_or(QList<PasteItemDataStruct>{});
}

std::optional<PasteItemDataStruct> firstEntryPrefix(const StoredContent& stored, qsizetype prefixBytes)
{
    // The one-entry layout up to its data: the framing of decodeOneEntry.
    constexpr qsizetype longestHead = 4096;
    QByteArray bytes;
    const qsizetype wanted = longestHead + std::max<qsizetype>(prefixBytes, 0);
    if (!stored.compressed) {
        bytes = stored.data.first(std::min(stored.data.size(), wanted));
    } else {
        try {
            compression::OutputFilter filter(
                compression::FilterOperation::Decompress, compression::Algorithm::Lzfse,
                [&](const QByteArray& block) { bytes.append(block); }, Compressor::outputBufferCapacity,
                decodedSizeBound(stored.data.size(), maxDecodedContentSize));
            const QByteArrayView all(stored.data);
            for (qsizetype at = 0; at < all.size() && bytes.size() < wanted; at += Compressor::inputChunkSize)
                filter.write(all.sliced(at, std::min(Compressor::inputChunkSize, all.size() - at)));
            // A short stream: what the filter still holds.
            if (bytes.size() < wanted)
                filter.finalize();
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    const std::optional<OneEntryHead> head = readOneEntryHead(bytes);
    // A length past any content is no entry.
    if (!head || head->dataLength > quint64(maxDecodedContentSize))
        return std::nullopt;
    const qsizetype available = std::min<qint64>(qint64(head->dataLength), bytes.size() - head->dataStart);
    return PasteItemDataStruct{head->type, bytes.mid(head->dataStart, std::min(available, prefixBytes))};
}

namespace {
// The concatenation of `pieces` compressed as Compressor::process compresses
// it whole, in the same slices, without the concatenation ever being made.
QByteArray compressPieces(std::initializer_list<QByteArrayView> pieces)
{
    QByteArray output;
    compression::OutputFilter filter(compression::FilterOperation::Compress, compression::Algorithm::Lzfse,
                                     [&](const QByteArray& block) { output.append(block); },
                                     Compressor::outputBufferCapacity);
    QByteArray slice;
    slice.reserve(Compressor::inputChunkSize);
    for (QByteArrayView piece : pieces) {
        while (!piece.isEmpty()) {
            if (slice.isEmpty() && piece.size() >= Compressor::inputChunkSize) {
                filter.write(piece.first(Compressor::inputChunkSize));
                piece = piece.sliced(Compressor::inputChunkSize);
                continue;
            }
            const qsizetype take = std::min(piece.size(), Compressor::inputChunkSize - slice.size());
            slice.append(piece.first(take));
            piece = piece.sliced(take);
            if (slice.size() == Compressor::inputChunkSize) {
                filter.write(slice);
                slice.clear();
            }
        }
    }
    if (!slice.isEmpty())
        filter.write(slice);
    filter.write({});
    return output;
}

void storeCompressed(ManagedObject& object, const QByteArray& compressed, qint64 encodedSize)
{
    object.setValue(kData, compressed);
    object.setValue(kCompressed, true);
    qCInfo(lcPasteItemData, "Compress pasteItemDataArrayData with %f%% successfully",
           double(compressed.size()) / double(encodedSize) * 100.0);
}
} // namespace

void savePasteboardData(ManagedObject& object, const QList<PasteItemDataStruct>& array)
{
    // One entry, laid out directly: its data is compressed where it lies
    // (a large copy is never held a second time, encoded).
    if (array.size() == 1 && writtenDirectly(array.front().type)) {
        const PasteItemDataStruct& entry = array.front();
        const OneEntryFraming f = oneEntryFraming(entry.type, quint64(entry.data.size()));
        try {
            storeCompressed(object, compressPieces({f.head, entry.data, f.tail}),
                            f.head.size() + entry.data.size() + f.tail.size());
            return;
        } catch (const Error& e) {
            qCCritical(lcPasteItemData, "Compress pasteItemDataArrayData error: %s",
                       qUtf8Printable(e.localizedDescription()));
        }
    }
    QByteArray encoded;
    try {
        encoded = encodeArray(array);
    } catch (const Error&) {
        return;
    }
    try {
        storeCompressed(object,
                        Compressor::process(compression::FilterOperation::Compress, encoded, compression::Algorithm::Lzfse),
                        encoded.size());
    } catch (const Error& e) {
        qCCritical(lcPasteItemData, "Compress pasteItemDataArrayData error: %s", qUtf8Printable(e.localizedDescription()));
        object.setValue(kData, encoded);
        object.setValue(kCompressed, false);
    }
}

void saveImageData(ManagedObject& object, const QByteArray& data, const QString& type)
{
    savePasteboardData(object, {{type, data}});
}

void saveStringData(ManagedObject& object, const QByteArray& data)
{
    savePasteboardData(object, {{QStringLiteral("public.utf8-plain-text"), data}});
}

void saveAttributedStringData(ManagedObject& object, const QByteArray& data)
{
    savePasteboardData(object, {{QStringLiteral("public.rtf"), data}});
}

QString fullText(const ManagedObject& item)
{
    const QString stored = item.value(QStringLiteral("text")).toString();
    if (!PasteItem::mayBeCut(stored))
        return stored;
    try {
        const ObjectPtr content = item.toOne(QStringLiteral("itemData"));
        if (!content)
            return stored;
        for (const PasteItemDataStruct& entry : getPasteItemDataArray(*content)) {
            if (entry.type != QLatin1String("public.utf8-plain-text"))
                continue;
            // The content's text when the stored one is its beginning.
            if (entry.data.size() > PasteItem::maxStoredTextUTF8Bytes) {
                if (auto whole = text::decodeUtf8(entry.data); whole && whole->startsWith(stored))
                    return *std::move(whole);
            }
            break;
        }
    } catch (const std::exception&) {
        // Unreadable content: the stored text is all there is.
    }
    return stored;
}

int deleteUnsyncedOrphans(ManagedObjectContext& context)
{
    FetchRequest request = PasteItemData::fetchRequest();
    request.predicate = Predicate::parse(QStringLiteral("%K == NO AND %K == nil"),
                                         {QStringLiteral("synced"), QStringLiteral("pasteItem")});
    request.includesPropertyValues = false;
    QList<ObjectPtr> orphans;
    try {
        orphans = context.fetch(request);
    } catch (const Error&) {
        return 0;
    }
    for (const auto& o : orphans)
        context.deleteObject(o);
    return int(orphans.size());
}

} // namespace pasteitemdata
