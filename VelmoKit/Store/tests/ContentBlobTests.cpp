#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PathString.h"
#include "VelmoKit/Store/StoreModel.h"

#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "Platform/PropertyList/PropertyList.h"

#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

using namespace platform;
namespace compression = platform::compression;

namespace {

class ContentBlobTest : public ::testing::Test {
protected:
    PersistentContainer container{QStringLiteral("Velmo"), velmoModel(), QStringLiteral("/dev/null")};
    ContextPtr context;
    ObjectPtr data;
    void SetUp() override
    {
        container.loadPersistentStores();
        context = container.viewContext();
        data = context->insertNewObject(PasteItemData::entityName);
        logging::installRecentLogBuffer();
        logging::clearRecentLines();
    }
    bool logged(const QString& text)
    {
        for (const auto& line : logging::recentLines())
            if (line.message.contains(text))
                return true;
        return false;
    }
};

TEST_F(ContentBlobTest, ArraysRoundTripCompressed)
{
    const QList<QList<PasteItemDataStruct>> cases{
        {},
        {{"public.utf8-plain-text", "abc"}},
        {{"public.utf8-plain-text", "héllo"}, {"public.rtf", QByteArray(100000, 'r')}, {"public.png", QByteArray()}},
        // One entry at each width of the length headers, and types the
        // direct layout leaves to the general writer.
        {{"public.utf8-plain-text", QByteArray(14, 'x')}},
        {{"public.utf8-plain-text", QByteArray(15, 'x')}},
        {{"public.utf8-plain-text", QByteArray(256, 'x')}},
        {{"public.utf8-plain-text", QByteArray(65536, 'x')}},
        {{"public.utf8-plain-text", QByteArray(3 * 32768 + 5, 'y')}},
        {{"public.png", QByteArray()}},
        {{"t", "x"}},
        {{"org.example.a-type-name-longer-than-fifteen", "x"}},
        {{"type", "x"}},
        {{"data", "x"}},
        {{"öffentlich.text", "x"}},
    };
    for (const auto& array : cases) {
        pasteitemdata::savePasteboardData(*data, array);
        EXPECT_TRUE(data->value("compressed").toBool());
        EXPECT_TRUE(data->value("data").toByteArray().startsWith("bvx")) << "a bare LZFSE stream";
        EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), array);
        // Byte for byte the whole encoding compressed, however it was fed.
        EXPECT_EQ(data->value("data").toByteArray(),
                  Compressor::process(compression::FilterOperation::Compress, pasteitemdata::encodeArray(array),
                                      compression::Algorithm::Lzfse));
        // The general reader reads the same from what was stored.
        const plist::Value top = plist::decode(pasteitemdata::encodeArray(array));
        ASSERT_EQ(top.asArray().size(), array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            EXPECT_EQ(top.asArray()[i].at(QStringLiteral("type")).asString(), array[i].type);
            EXPECT_EQ(top.asArray()[i].at(QStringLiteral("data")).asData(), array[i].data);
        }
    }
    EXPECT_TRUE(logged("Compress pasteItemDataArrayData with"));
}

TEST_F(ContentBlobTest, FirstEntryPrefixReadsOnlyTheStartOfOneEntry)
{
    QByteArray large(3 * 65536 + 7, '\0');
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(QRandomGenerator::global()->bounded(256));
    struct Case {
        const char* name;
        QList<PasteItemDataStruct> array;
        bool compressed;
        std::optional<PasteItemDataStruct> prefix;
    };
    const QList<Case> cases{
        {"compressed, longer than the prefix", {{"public.png", large}}, true, PasteItemDataStruct{"public.png", large.first(1000)}},
        {"stored plain", {{"public.png", large}}, false, PasteItemDataStruct{"public.png", large.first(1000)}},
        {"shorter than the prefix", {{"public.jpeg", "tiny"}}, true, PasteItemDataStruct{"public.jpeg", "tiny"}},
        {"two entries: the general layout", {{"public.png", "a"}, {"public.tiff", "b"}}, true, std::nullopt},
        {"a type the direct layout leaves out", {{"data", "x"}}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        pasteitemdata::StoredContent stored;
        stored.data = pasteitemdata::encodeArray(c.array);
        if (c.compressed)
            stored.data = Compressor::process(compression::FilterOperation::Compress, stored.data, compression::Algorithm::Lzfse);
        stored.compressed = c.compressed;
        EXPECT_EQ(pasteitemdata::firstEntryPrefix(stored, 1000), c.prefix) << c.name;
        // What the whole decode reads, from the stored value alone.
        EXPECT_EQ(pasteitemdata::decodeStoredContent(stored), c.array) << c.name;
    }
    // Broken or cut streams and a length past any content read as nothing.
    pasteitemdata::StoredContent broken{QByteArray("bvx2 not a stream"), true};
    EXPECT_EQ(pasteitemdata::firstEntryPrefix(broken, 1000), std::nullopt);
    QByteArray lying = pasteitemdata::encodeArray({{"public.png", "abc"}});
    const qsizetype at = lying.indexOf("public.png") + 10;
    ASSERT_EQ(quint8(lying[at]), 0x43);
    lying = lying.first(at) + QByteArray::fromHex("4f13") + QByteArray::fromHex("7fffffffffffffff");
    EXPECT_EQ(pasteitemdata::firstEntryPrefix({lying, false}, 1000), std::nullopt);
    EXPECT_EQ(pasteitemdata::firstEntryPrefix({}, 1000), std::nullopt);
}

TEST_F(ContentBlobTest, StoredPlistIsTypeDataDictionaries)
{
    pasteitemdata::saveStringData(*data, "abc");
    const QByteArray plain = compression::lzfseDecompress(data->value("data").toByteArray());
    EXPECT_TRUE(plain.startsWith("bplist00"));
    const plist::Value top = plist::decode(plain);
    ASSERT_EQ(top.asArray().size(), 1u);
    EXPECT_EQ(top.asArray()[0].at("type").asString(), "public.utf8-plain-text");
    EXPECT_EQ(top.asArray()[0].at("data").asData(), QByteArray("abc"));

    pasteitemdata::saveAttributedStringData(*data, "{\\rtf1}");
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), (QList<PasteItemDataStruct>{{"public.rtf", "{\\rtf1}"}}));
    pasteitemdata::saveImageData(*data, "PNG", "public.png");
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), (QList<PasteItemDataStruct>{{"public.png", "PNG"}}));
}

// What the general property-list writer makes of an array of type and data
// dictionaries.
QByteArray generallyEncoded(const QList<PasteItemDataStruct>& array)
{
    plist::Array elements;
    for (const auto& e : array)
        elements.emplace_back(plist::Dictionary{{QStringLiteral("type"), plist::Value(e.type)},
                                                {QStringLiteral("data"), plist::Value(e.data)}});
    return plist::encode(plist::Value(std::move(elements)), plist::Format::Binary);
}

TEST(ContentEncodingTest, SameBytesAsTheGeneralWriter)
{
    const QByteArray big(70000, 'b');
    const QList<QList<PasteItemDataStruct>> cases{
        {},
        {{"public.utf8-plain-text", "abc"}},
        {{"public.utf8-plain-text", ""}},
        {{"", "x"}},
        {{"public.png", QByteArray(14, 'p')}}, // lengths around the one-byte header
        {{"public.png", QByteArray(15, 'p')}},
        {{"public.png", QByteArray(255, 'p')}}, // offsets past one byte
        {{"public.png", QByteArray(256, 'p')}},
        {{"public.png", big}}, // offsets past two bytes
        {{"org.example.a-type-name-longer-than-fifteen", "d"}},
        {{"type", "d"}}, // a type that is also a key's name
        {{"data", "d"}},
        {{"public.héllo", "d"}}, // not ASCII
        {{"public.utf8-plain-text", "same"}, {"public.rtf", "same"}},
        {{"public.rtf", "a"}, {"public.rtf", "b"}},
    };
    for (const auto& array : cases) {
        const QByteArray bytes = pasteitemdata::encodeArray(array);
        EXPECT_EQ(bytes, generallyEncoded(array)) << (array.isEmpty() ? QString() : array.front().type).toStdString();
        EXPECT_EQ(pasteitemdata::decodeArray(bytes), array);
    }
    QString withNul = QStringLiteral("public.");
    withNul.append(QChar(u'\0'));
    EXPECT_THROW(pasteitemdata::encodeArray({{withNul, "d"}}), Error) << "refused as the general writer refuses it";
}

TEST_F(ContentBlobTest, UncompressedAndMisflaggedBlobs)
{
    const QList<PasteItemDataStruct> one{{"public.utf8-plain-text", "abc"}};
    const QByteArray encoded = pasteitemdata::encodeArray(one);
    data->setValue("data", encoded);
    data->setValue("compressed", false);
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), one);

    // XML lists are read too.
    data->setValue("data", plist::encode(plist::decode(encoded), plist::Format::Xml));
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), one);

    data->setValue("data", encoded);
    data->setValue("compressed", true);
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty());
    EXPECT_TRUE(logged("Decompress pasteItemDataArrayData error"));

    const QList<QByteArray> unreadable{"not a plist", plist::encode(plist::Value("a string")),
                                       plist::encode(plist::Value(plist::Array{plist::Value(1)}))};
    for (const auto& bytes : unreadable) {
        data->setValue("data", bytes);
        data->setValue("compressed", false);
        EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty());
    }
    data->setValue("data", QVariant());
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty());
}

namespace {

// A compressed blob that decodes to `mebibytes` MiB of zeros.
QByteArray zeroBomb(int mebibytes)
{
    const QByteArray block = compression::lzfseCompress(QByteArray(1 << 20, '\0')).chopped(4);
    QByteArray stream;
    for (int i = 0; i < mebibytes; ++i)
        stream += block;
    return stream + "bvx$";
}

} // namespace

TEST_F(ContentBlobTest, DecompressionBombReadsAsUnreadableWithinTheCap)
{
    auto item = context->insertNewObject(PasteItem::entityName);
    item->setValue("text", QStringLiteral("kept text"));
    item->setValue("title", QStringLiteral("kept title"));
    item->setToOne("itemData", data);
    const QByteArray bomb = zeroBomb(1024); // 1 GiB from a few hundred KB
    ASSERT_LT(bomb.size(), 1 << 20);
    data->setValue("data", bomb);
    data->setValue("compressed", true);
    context->save();

    ASSERT_TRUE(testsupport::resetPeakResident());
    const qint64 before = testsupport::peakResidentBytes();
    ASSERT_GT(before, 0);
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty());
    EXPECT_LT(testsupport::peakResidentBytes() - before, 32LL << 20) << "the bomb was decoded";
    EXPECT_TRUE(logged("Decompress pasteItemDataArrayData error"));
    // The item keeps its text and metadata; reading changed nothing.
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(item->value("text").toString(), "kept text");
    EXPECT_EQ(item->value("title").toString(), "kept title");
    EXPECT_EQ(data->value("data").toByteArray(), bomb);

    // Content just over a limit is unreadable, at or under it reads back.
    const QList<PasteItemDataStruct> big{{"public.utf8-plain-text", QByteArray(3 << 20, 'a')}};
    pasteitemdata::savePasteboardData(*data, big);
    const qint64 encoded = pasteitemdata::encodeArray(big).size();
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data, encoded), big);
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data, encoded - 1).isEmpty());
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), big) << "the default cap keeps what capture stores";
    EXPECT_GE(pasteitemdata::maxDecodedContentSize, 256LL << 20);
}

TEST_F(ContentBlobTest, BombJustUnderTheCapIsRefusedFromItsHeaders)
{
    // 256 MiB from about 150 KB: within the cap, far past any ratio content
    // compresses to.
    const QByteArray bomb = zeroBomb(256);
    data->setValue("data", bomb);
    data->setValue("compressed", true);
    ASSERT_TRUE(testsupport::resetPeakResident());
    const qint64 before = testsupport::peakResidentBytes();
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty());
    EXPECT_LT(testsupport::peakResidentBytes() - before, 16LL << 20) << "the bomb was decoded";
    EXPECT_TRUE(logged("Decompress pasteItemDataArrayData error"));

    // Repetitive content up to the ratio-free size reads back.
    const QList<PasteItemDataStruct> zeros{{"public.utf8-plain-text", QByteArray(24 << 20, '\0')}};
    pasteitemdata::savePasteboardData(*data, zeros);
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), zeros);
}

// The sanitisers' shadow memory and the freed blocks they hold back count
// in the resident size too: the bounds there are looser, the normal tree
// keeps the tight ones.
#ifdef VELMO_SANITIZED
constexpr qint64 kReadBoundEighths = 24;
constexpr qint64 kWriteBoundEighths = 16;
#else
constexpr qint64 kReadBoundEighths = 14;
constexpr qint64 kWriteBoundEighths = 7;
#endif

TEST_F(ContentBlobTest, LargeContentIsHeldOnceWhileRead)
{
    // 40 MiB of text over a small alphabet (it compresses about twice):
    // larger than any block the allocator keeps, so each copy shows.
    QByteArray text(40 << 20, '\0');
    QRandomGenerator random(7);
    for (char& c : text)
        c = char('a' + random.bounded(16));
    const QList<PasteItemDataStruct> array{{"public.utf8-plain-text", text}};
    pasteitemdata::savePasteboardData(*data, array);
    ASSERT_TRUE(testsupport::resetPeakResident());
    const qint64 before = testsupport::peakResidentBytes();
    const QList<PasteItemDataStruct> read = pasteitemdata::getPasteItemDataArray(*data);
    // Once, with the stored value beside it; holding it a second time
    // passed twice the content.
    EXPECT_LT(testsupport::peakResidentBytes() - before, qint64(text.size()) * kReadBoundEighths / 8)
        << "the content was held more than once";
    ASSERT_EQ(read.size(), 1);
    EXPECT_TRUE(read.front().data == text);
}

TEST_F(ContentBlobTest, LargeContentIsHeldOnceWhileWritten)
{
    QByteArray text(40 << 20, '\0');
    QRandomGenerator random(7);
    for (char& c : text)
        c = char('a' + random.bounded(16));
    ASSERT_TRUE(testsupport::resetPeakResident());
    const qint64 before = testsupport::peakResidentBytes();
    pasteitemdata::savePasteboardData(*data, {{"public.utf8-plain-text", text}});
    // The compressed value (about half) and the filter's buffers; encoding
    // the content into a buffer of its own first passed its size.
    EXPECT_LT(testsupport::peakResidentBytes() - before, qint64(text.size()) * kWriteBoundEighths / 8)
        << "the content was held a second time";
    const QList<PasteItemDataStruct> read = pasteitemdata::getPasteItemDataArray(*data);
    ASSERT_EQ(read.size(), 1);
    EXPECT_TRUE(read.front().data == text);
}

// "text" keeps a long copy's beginning, cut before a character; the whole
// text is read from the content.
TEST_F(ContentBlobTest, ALongTextIsStoredCutAndReadWholeFromTheContent)
{
    constexpr qsizetype cap = PasteItem::maxStoredTextUTF8Bytes;
    // "€" is three bytes: one of them straddles the cap.
    QByteArray whole(cap - 1, 'a');
    whole += "\xe2\x82\xac tail of the copy";
    const auto stored = PasteItem::storedText(whole);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->toUtf8(), whole.first(cap - 1)) << "not cut before the character";
    EXPECT_TRUE(PasteItem::mayBeCut(*stored));
    EXPECT_EQ(PasteItem::storedText(QString::fromUtf8(whole)), *stored);
    EXPECT_FALSE(PasteItem::storedText(QByteArray(cap + 10, 'a') + "\xff")) << "not UTF-8 past the cap";
    EXPECT_EQ(PasteItem::storedText(QByteArray("short")), QStringLiteral("short"));
    EXPECT_FALSE(PasteItem::mayBeCut(QStringLiteral("short")));

    ObjectPtr item = context->insertNewObject(PasteItem::entityName);
    item->setValue("text", *stored);
    item->setToOne("itemData", data);
    pasteitemdata::saveStringData(*data, whole);
    EXPECT_EQ(pasteitemdata::fullText(*item), QString::fromUtf8(whole));
    // A stored text that is not the content's beginning is all there is.
    item->setValue("text", QString(stored->size(), u'b'));
    EXPECT_EQ(pasteitemdata::fullText(*item), QString(stored->size(), u'b'));
    // An older row holding the whole text reads as it is.
    item->setValue("text", QString::fromUtf8(whole));
    EXPECT_EQ(pasteitemdata::fullText(*item), QString::fromUtf8(whole));
}

TEST_F(ContentBlobTest, FilterIsFedInSlicesEndingEmpty)
{
    const struct {
        qsizetype size;
        QList<qsizetype> slices;
    } cases[] = {
        {70000, {32768, 32768, 4464, 0}},
        {0, {0}},
        {32768, {32768, 0}},
    };
    for (const auto& c : cases) {
        QList<qsizetype> slices;
        Compressor::feed(QByteArray(c.size, 'x'), [&](QByteArrayView s) { slices << s.size(); });
        EXPECT_EQ(slices, c.slices) << c.size;
    }
    QByteArray input(70000, '\0');
    for (int i = 0; i < input.size(); ++i)
        input[i] = char((i * 7) ^ (i >> 5));
    const QByteArray packed = Compressor::process(compression::FilterOperation::Compress, input, compression::Algorithm::Lzfse);
    EXPECT_EQ(compression::lzfseDecompress(packed), input);
    EXPECT_EQ(Compressor::process(compression::FilterOperation::Decompress, packed, compression::Algorithm::Lzfse), input);
    EXPECT_THROW(Compressor::process(compression::FilterOperation::Decompress, packed.left(packed.size() / 2),
                                     compression::Algorithm::Lzfse),
                 Error);
}

TEST_F(ContentBlobTest, ReferenceStreamsReadBackAsStoredContent)
{
    const QDir dir(QStringLiteral(VELMO_LZFSE_TESTDATA));
    ASSERT_TRUE(dir.exists()) << "no LZFSE reference streams at " << VELMO_LZFSE_TESTDATA;
    const QStringList names = dir.entryList({"*.lzfse"}, QDir::Files);
    ASSERT_EQ(names.size(), 11);
    for (const QString& name : names) {
        QFile stream(dir.filePath(name)), raw(dir.filePath(QString(name).replace(".lzfse", ".raw")));
        ASSERT_TRUE(stream.open(QIODevice::ReadOnly) && raw.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray rawBytes = raw.readAll();
        EXPECT_EQ(Compressor::process(compression::FilterOperation::Decompress, stream.readAll(),
                                      compression::Algorithm::Lzfse),
                  rawBytes)
            << name.toStdString();
        // The same bytes as one representation of an item.
        const QList<PasteItemDataStruct> array{{"public.data", rawBytes}};
        pasteitemdata::savePasteboardData(*data, array);
        EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*data), array) << name.toStdString();
    }
    // A reference encoder's stream of a content list reads back as content.
    QFile abc(dir.filePath("abc.lzfse"));
    ASSERT_TRUE(abc.open(QIODevice::ReadOnly));
    data->setValue("data", abc.readAll());
    data->setValue("compressed", true);
    EXPECT_TRUE(pasteitemdata::getPasteItemDataArray(*data).isEmpty()) << "\"abc\" is no property list";
}

TEST(ChecksumTest, FirstFourDigestBytes)
{
    EXPECT_EQ(Checksum::getSHA1Hash(QByteArray("abc")), "a9993e36");
    EXPECT_EQ(Checksum::getSHA1Hash(QByteArray()), "da39a3ee");
    EXPECT_EQ(Checksum::getSHA1Hash(QByteArray(1000000, 'a')), "34aa973c");
}

TEST_F(ContentBlobTest, OrphanCleanupDeletesOnlyUnsyncedOrphans)
{
    auto item = context->insertNewObject(PasteItem::entityName);
    auto owned = context->insertNewObject(PasteItemData::entityName);
    owned->setToOne("pasteItem", item);
    auto syncedOrphan = context->insertNewObject(PasteItemData::entityName);
    syncedOrphan->setValue("synced", true);
    context->save();
    // `data` (from SetUp) is an unsynced orphan.
    EXPECT_EQ(pasteitemdata::deleteUnsyncedOrphans(*context), 1);
    EXPECT_TRUE(data->isDeleted());
    EXPECT_FALSE(owned->isDeleted());
    EXPECT_FALSE(syncedOrphan->isDeleted());
    context->save();
    EXPECT_EQ(context->count(PasteItemData::fetchRequest()), 2);
}

TEST(PathStringTest, Components)
{
    const struct {
        const char* path;
        const char* last;
        const char* ext;
        const char* deleted;
    } cases[] = {
        {"/tmp/report.final.pdf", "report.final.pdf", "pdf", "/tmp/report.final"},
        {"/tmp/dir/", "dir", "", "/tmp/dir"},
        {"/", "/", "", "/"},
        {"", "", "", ""},
        {"/home/.bashrc", ".bashrc", "", "/home/.bashrc"},
        {"name.tar.gz", "name.tar.gz", "gz", "name.tar"},
        {"/a.b/c", "c", "", "/a.b/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(pathExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(stringByDeletingPathExtension(c.path), c.deleted) << c.path;
    }
}

} // namespace
