#include "VelmoKit/Store/ContentBlob.h"

#include "Platform/Core/Logging.h"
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
const QString kData = QStringLiteral("data");
const QString kCompressed = QStringLiteral("compressed");

// Almost every item holds one type and its data. That array is written here
// directly, byte for byte as the general writer lays it out: the array, the
// dictionary, its keys "type" and "data", then the type and the data. Types
// that would share an object with a key, or need more than ASCII, go to the
// general writer.
std::optional<QByteArray> encodeOneEntry(const PasteItemDataStruct& entry)
{
    const QString& type = entry.type;
    if (type == u"type" || type == u"data")
        return std::nullopt;
    for (QChar c : type) {
        if (c.unicode() == 0 || c.unicode() >= 0x80)
            return std::nullopt;
    }
    QByteArray out;
    // Headers, keys, offsets and trailer take under 128 bytes.
    out.reserve(qsizetype(128 + type.size() + entry.data.size()));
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
    plist::binary::appendHeader(out, 0x40, quint64(entry.data.size()));
    out.append(entry.data);
    plist::binary::appendTrailer(out, offsets, 1); // six objects: one-byte references
    return out;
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

QList<PasteItemDataStruct> getPasteItemDataArray(const ManagedObject& object, qint64 maxDecodedSize)
{
    const QVariant stored = object.value(kData);
    if (!stored.isValid())
        return {};
    QByteArray bytes = stored.toByteArray();
    if (object.value(kCompressed).toBool()) {
        try {
            const QByteArray plain = Compressor::process(compression::FilterOperation::Decompress, bytes,
                                                         compression::Algorithm::Lzfse, maxDecodedSize);
            qCInfo(lcPasteItemData, "getPasteItemDataArray by decompressing data size: %f%% successfuly",
                   bytes.isEmpty() ? 0.0 : double(plain.size()) / double(bytes.size()) * 100.0);
            bytes = plain;
        } catch (const Error& e) {
            qCCritical(lcPasteItemData, "Decompress pasteItemDataArrayData error: %s",
                       qUtf8Printable(e.localizedDescription()));
            return {};
        }
    }
    return decodeArray(bytes).value_or(QList<PasteItemDataStruct>{});
}

void savePasteboardData(ManagedObject& object, const QList<PasteItemDataStruct>& array)
{
    QByteArray encoded;
    try {
        encoded = encodeArray(array);
    } catch (const Error&) {
        return;
    }
    try {
        const QByteArray compressed = Compressor::process(compression::FilterOperation::Compress, encoded,
                                                          compression::Algorithm::Lzfse);
        object.setValue(kData, compressed);
        object.setValue(kCompressed, true);
        qCInfo(lcPasteItemData, "Compress pasteItemDataArrayData with %f%% successfully",
               double(compressed.size()) / double(encoded.size()) * 100.0);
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
