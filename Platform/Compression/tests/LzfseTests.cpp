/*
 * Checks the LZFSE functions, the streaming decoder and OutputFilter against reference vectors,
 * generated inputs and hand-built damaged streams. The helpers make repeatable input, walk or
 * rewrite block headers, and push data through a filter in slices. Most tests compress, inspect
 * the block kinds and decode back, both in one shot and through the filter, because the two routes
 * must yield the same data. Failures must surface as platform::Error with the expected code.
 */
#include "Platform/Compression/Lzfse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace platform::compression;

namespace {

// A file that cannot be opened reads as empty, so callers check for its existence first where the
// difference matters.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// memcpy allows an unaligned offset. The bytes are taken in host order, so the tests assume a
// little-endian host, and the caller must make sure that four bytes exist at the offset.
uint32_t u32(const QByteArray& b, qsizetype at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.constData() + at, 4);
    return v;
}

// The counterpart of u32(), with the same assumption about host byte order; the four bytes are
// copied, so the parameter may go away.
QByteArray le32(uint32_t v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

// The kinds of the blocks of a stream, e.g. "bvx2 bvx- bvx$".
QString blockKinds(const QByteArray& s)
{
    QStringList kinds;
    qsizetype at = 0;
    // Each step adds the header and payload length of the current block. For "abc" stored raw, the
    // first block takes 8 + 3 bytes, so the end marker is found at offset 11. Any kind without a
    // branch below is listed and ends the walk, because its length is not known here.
    while (at + 4 <= s.size()) {
        const QByteArray magic = s.mid(at, 4);
        kinds << QString::fromLatin1(magic);
        if (magic == "bvx$")
            break;
        if (magic == "bvx-")
            at += 8 + u32(s, at + 4);
        else if (magic == "bvxn")
            at += 12 + u32(s, at + 8);
        else if (magic == "bvx2") {
            // A "bvx2" block has no single length field: its header size is at offset 24, and its
            // two payload sizes are 20-bit fields inside the packed words at offsets 8 and 16. The
            // block length is the sum of the three.
            uint64_t f0, f1;
            std::memcpy(&f0, s.constData() + at + 8, 8);
            std::memcpy(&f1, s.constData() + at + 16, 8);
            at += u32(s, at + 24) + ((f0 >> 20) & 0xFFFFF) + ((f1 >> 40) & 0xFFFFF);
        } else
            break;
    }
    return kinds.join(u' ');
}

// Text of words drawn from a small vocabulary, deterministic per seed.
QByteArray wordText(qsizetype size, quint32 seed)
{
    static const char* words[] = {"clipboard", "history", "the", "of", "paste", "item", "and", "velmo", "window",
                                  "shortcut", "a", "to", "in", "is", "copy", "text", "image", "list", "search",
                                  "panel", "sync", "store", "with", "for", "on"};
    QRandomGenerator rng(seed);
    QByteArray out;
    out.reserve(size + 16);
    // Whole words are appended until the size is reached, and the excess is cut off, so the text
    // may end inside a word. The longest word plus its separator is 10 bytes, so the overshoot is
    // at most 9 and fits the reserved 16.
    while (out.size() < size) {
        out += words[rng.bounded(int(std::size(words)))];
        out += rng.bounded(12) == 0 ? '\n' : ' ';
    }
    out.truncate(size);
    return out;
}

// Uniform bytes leave a compressor nothing to gain, which is what pushes the encoder to raw
// blocks. The fixed seed makes a failure repeatable.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(rng.bounded(256));
    return out;
}

// Feeds `in` slice by slice and returns everything the handler received; `blockSizes`, when given,
// is appended to and not cleared.
QByteArray throughFilter(FilterOperation op, const QByteArray& in, qsizetype slice = 32768,
                         std::vector<qsizetype>* blockSizes = nullptr, qsizetype capacity = 65536)
{
    QByteArray out;
    OutputFilter filter(op, Algorithm::Lzfse, [&](const QByteArray& block) {
        out += block;
        if (blockSizes)
            blockSizes->push_back(block.size());
    }, capacity);
    qsizetype at = 0;
    // The empty slice that ends the stream comes from the loop itself: 2500 bytes in slices of
    // 1000 go in as 1000, 1000, 500 and 0. Empty input finalizes the filter on the first pass.
    for (;;) {
        const qsizetype n = std::min(slice, in.size() - at);
        filter.write(QByteArrayView(in).sliced(at, n));
        if (n == 0)
            break;
        at += n;
    }
    return out;
}

// Passes only when decoding throws InvalidData. Another error code fails the expectation, and an
// exception of another type escapes to the test framework.
void expectInvalidData(const QByteArray& stream, qint64 limit = -1)
{
    try {
        lzfseDecompress(stream, limit);
        ADD_FAILURE() << "decoded a bad stream of " << stream.size() << " bytes";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(FilterErrorDomain, FilterError::InvalidData)) << e.debugDescription().toStdString();
    }
}

// Removes the end-of-stream marker of a stream that has one block.
QByteArray soleBlock(const QByteArray& stream)
{
    // An EXPECT, since the ASSERT macros return void and cannot be used in a function with a
    // result. It checks only the marker; that there is a single block is up to the caller.
    EXPECT_TRUE(stream.endsWith("bvx$"));
    return stream.chopped(4);
}

// Rewrites a "bvx2" block in the fixed-table form "bvx1".
QByteArray toV1(const QByteArray& block)
{
    // Three packed 64-bit words follow the magic and the raw size, then come the frequencies in a
    // variable-length code that runs from offset 32 to the header size. The conversion unpacks
    // both into plain fields and leaves the payload as it is.
    const auto* p = reinterpret_cast<const uint8_t*>(block.constData());
    uint64_t f0, f1, f2;
    std::memcpy(&f0, p + 8, 8);
    std::memcpy(&f1, p + 16, 8);
    std::memcpy(&f2, p + 24, 8);
    const uint32_t headerSize = uint32_t(f2);
    std::vector<uint16_t> freq;
    uint32_t accum = 0;
    int bits = 0;
    qsizetype at = 32;
    while (freq.size() < 360) {
        // Refilling byte by byte while at most 24 bits are held never overflows the 32-bit
        // accumulator, and leaves at least 25 bits until the header runs out, more than the
        // longest code of 14 bits needs.
        while (bits <= 24 && at < headerSize) {
            accum |= uint32_t(p[at++]) << bits;
            bits += 8;
        }
        int len, v;
        // The low bits choose the code length, and each longer form starts where the shorter one
        // stops: 0-1, 2-3, 4-7, 8-23 and 24-1047. For example, low bits 10011 have the third bit
        // clear, so the code is 5 bits long and its value is 4 + 2 = 6.
        if (!(accum & 1)) len = 2, v = (accum >> 1) & 1;
        else if (!(accum & 2)) len = 3, v = 2 + ((accum >> 2) & 1);
        else if (!(accum & 4)) len = 5, v = 4 + ((accum >> 3) & 3);
        else if (!(accum & 8)) len = 8, v = 8 + ((accum >> 4) & 15);
        else len = 14, v = 24 + ((accum >> 4) & 1023);
        freq.push_back(uint16_t(v));
        accum >>= len;
        bits -= len;
    }
    // The fixed header holds 50 bytes of fields and 360 frequencies of 2 bytes, 770 in all; the
    // last 2 bytes stay zero as padding.
    QByteArray h(772, '\0');
    auto put32 = [&](int off, uint32_t v) { std::memcpy(h.data() + off, &v, 4); };
    auto put16 = [&](int off, uint16_t v) { std::memcpy(h.data() + off, &v, 2); };
    const uint32_t litPayload = (f0 >> 20) & 0xFFFFF, lmdPayload = (f1 >> 40) & 0xFFFFF;
    // Stored low byte first, this constant spells "bvx1".
    put32(0, 0x31787662);
    put32(4, u32(block, 4));
    put32(8, litPayload + lmdPayload);
    put32(12, f0 & 0xFFFFF);
    put32(16, (f0 >> 40) & 0xFFFFF);
    put32(20, litPayload);
    put32(24, lmdPayload);
    // The packed field holds 0 to 7 for a bit count of -7 to 0, so a stored 5 becomes -2. The
    // signed step in between gives the 32-bit field its two's complement form.
    put32(28, uint32_t(int32_t((f0 >> 60) & 7) - 7));
    // Four 10-bit states sit side by side from bit 0 of the second word and spread out to 16-bit
    // slots at offsets 32, 34, 36 and 38.
    for (int i = 0; i < 4; ++i)
        put16(32 + 2 * i, (f1 >> (10 * i)) & 0x3FF);
    put32(40, uint32_t(int32_t((f1 >> 60) & 7) - 7));
    put16(44, (f2 >> 32) & 0x3FF);
    put16(46, (f2 >> 42) & 0x3FF);
    put16(48, (f2 >> 52) & 0x3FF);
    for (int i = 0; i < 360; ++i)
        put16(50 + 2 * i, freq[size_t(i)]);
    // The payload starts right after the variable-length header and is coded the same way in both
    // forms, so it is copied unchanged.
    return h + block.mid(headerSize);
}

// Checks every NAME.lzfse / NAME.raw pair of `dir`: the stream decodes to the
// original (one-shot and through the filter), and our encoding decodes back.
void checkVectorFolder(const QString& dir, bool compareSizes, int* pairs)
{
    const QStringList streams = QDir(dir).entryList({QStringLiteral("*.lzfse")}, QDir::Files, QDir::Name);
    for (const QString& name : streams) {
        // The extra-folder test writes these files from our own encoder, so they are no reference
        // to compare with.
        if (name.endsWith(QLatin1String(".ours.lzfse")))
            continue;
        const QString base = dir + u'/' + name.chopped(6);
        if (!QFileInfo::exists(base + QStringLiteral(".raw")))
            continue;
        SCOPED_TRACE(base.toStdString());
        const QByteArray stream = readFile(base + QStringLiteral(".lzfse"));
        const QByteArray raw = readFile(base + QStringLiteral(".raw"));
        // Counted before decoding, so the total tells how many pairs were found, not how many
        // passed.
        ++*pairs;
        // Catching inside the loop lets the remaining pairs run after one stream fails to decode.
        try {
            EXPECT_EQ(lzfseDecompress(stream), raw);
            EXPECT_EQ(throughFilter(FilterOperation::Decompress, stream, 1000), raw);
            const QByteArray ours = lzfseCompress(raw);
            EXPECT_EQ(lzfseDecompress(ours), raw);
            if (compareSizes) {
                // Our stream may exceed the reference by a tenth, or by 64 bytes if that is more:
                // 364 bytes are allowed against a reference of 300, and 5500 against 5000.
                const qsizetype allowed = std::max<qsizetype>(stream.size() / 10, 64);
                EXPECT_LE(ours.size(), stream.size() + allowed) << "reference " << stream.size();
            }
        } catch (const platform::Error& e) {
            ADD_FAILURE() << e.debugDescription().toStdString();
        }
    }
}

} // namespace

TEST(LzfseVectors, ReferenceStreamsDecodeAndOurEncodingRoundTrips)
{
    const QString dir = QStringLiteral(VELMO_LZFSE_TESTDATA);
    ASSERT_TRUE(QFileInfo(dir).isDir()) << "LZFSE test vectors not found at " << dir.toStdString();
    int pairs = 0;
    checkVectorFolder(dir, true, &pairs);
    // The folder check passes without complaint when it finds no pairs, so a minimum count is
    // needed to notice missing vectors.
    EXPECT_GE(pairs, 11);

    // Block kinds the reference streams start with, as their README lists them.
    EXPECT_EQ(blockKinds(readFile(dir + QStringLiteral("/empty.lzfse"))), QStringLiteral("bvx$"));
    EXPECT_TRUE(blockKinds(readFile(dir + QStringLiteral("/abc.lzfse"))).startsWith(QStringLiteral("bvx-")));
    EXPECT_TRUE(blockKinds(readFile(dir + QStringLiteral("/text-3000.lzfse"))).startsWith(QStringLiteral("bvxn")));
    EXPECT_TRUE(blockKinds(readFile(dir + QStringLiteral("/mixed-300k.lzfse"))).startsWith(QStringLiteral("bvx2")));
}

// By hand: LZFSE_EXTRA_VECTORS=<folder> PlatformCompression_tests
// --gtest_also_run_disabled_tests --gtest_filter='*ExtraFolder*'
TEST(LzfseVectors, DISABLED_ExtraFolderFromEnvironment)
{
    const QString dir = qEnvironmentVariable("LZFSE_EXTRA_VECTORS");
    ASSERT_FALSE(dir.isEmpty()) << "LZFSE_EXTRA_VECTORS not set";
    ASSERT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    int pairs = 0;
    // Sizes are not compared here, so streams from any encoder will do, however tightly they are
    // packed.
    checkVectorFolder(dir, false, &pairs);
    std::printf("checked %d pairs in %s\n", pairs, qPrintable(dir));

    // Writing is a separate opt-in because it adds files to the given folder. It comes after the
    // check, and a later run skips what it wrote.
    if (!qEnvironmentVariableIsSet("LZFSE_WRITE_OURS"))
        return;
    const QStringList raws = QDir(dir).entryList({QStringLiteral("*.raw")}, QDir::Files, QDir::Name);
    for (const QString& name : raws) {
        const QByteArray raw = readFile(dir + u'/' + name);
        QFile out(dir + u'/' + name.chopped(4) + QStringLiteral(".ours.lzfse"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << out.fileName().toStdString();
        const QByteArray ours = lzfseCompress(raw);
        ASSERT_EQ(out.write(ours), ours.size());
    }
}

TEST(LzfseEncoder, ChoosesBlockKindsBySizeAndContent)
{
    struct Case {
        const char* name;
        QByteArray input;
        const char* kinds;
    };
    // The expected kinds pin down the encoder's choices: text of 4095 bytes still becomes "bvxn"
    // while 5000 bytes become "bvx2", and data that does not shrink is stored as "bvx-" at either
    // size. A deliberate change of those rules has to change this table.
    const Case cases[] = {
        {"empty", QByteArray(), "bvx$"},
        {"tiny", QByteArray("abc"), "bvx- bvx$"},
        {"incompressible small", randomBytes(300, 1), "bvx- bvx$"},
        {"small text", wordText(3000, 2), "bvxn bvx$"},
        {"just under the LZFSE size", wordText(4095, 3), "bvxn bvx$"},
        {"text", wordText(5000, 4), "bvx2 bvx$"},
        {"incompressible", randomBytes(20000, 5), "bvx- bvx$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray packed = lzfseCompress(c.input);
        EXPECT_EQ(blockKinds(packed), QLatin1String(c.kinds));
        EXPECT_EQ(lzfseDecompress(packed), c.input);
    }
    // Large inputs span several blocks.
    const QByteArray big = wordText(3 << 20, 6);
    const QString kinds = blockKinds(lzfseCompress(big));
    EXPECT_GT(kinds.count(QStringLiteral("bvx2")), 1) << kinds.toStdString();
}

TEST(LzfseEncoder, RoundTripsAcrossSizesAndBlockBoundaries)
{
    // Inputs with long repeats at distances beyond the LZVN and LZFSE windows.
    QByteArray farRepeats = wordText(300000, 7);
    farRepeats += randomBytes(70000, 8);
    // The copy starts at offset 370000 and repeats offset 0, so its source lies 370000 bytes back.
    // The last append reaches back further still, 989000 bytes, across the long run of one letter.
    farRepeats += farRepeats.left(120000);
    farRepeats += QByteArray(500000, 'x');
    farRepeats += farRepeats.mid(1000, 300000);

    std::vector<std::pair<QByteArray, const char*>> inputs;
    // The sizes sit on and around powers of two such as 8, 4096 and 65536, where an off-by-one in
    // a size choice or a buffer edge would show.
    for (qsizetype n : {1, 7, 8, 9, 31, 100, 4095, 4096, 4097, 65535, 65536, 65537, 262145})
        inputs.emplace_back(wordText(n, quint32(n)), "text");
    for (qsizetype n : {9, 5000, 100000})
        inputs.emplace_back(randomBytes(n, quint32(n)), "random");
    inputs.emplace_back(QByteArray(3 << 20, '\0'), "zeros");
    inputs.emplace_back(wordText((1 << 20) + 3, 9) + randomBytes(40000, 10) + wordText(2 << 20, 11), "mixed");
    inputs.emplace_back(farRepeats, "far repeats");

    for (const auto& [input, kind] : inputs) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(input.size()));
        const QByteArray oneShot = lzfseCompress(input);
        EXPECT_EQ(lzfseDecompress(oneShot), input);
        // The streamed result is only decoded, not compared with the one-shot bytes, since large
        // inputs may be cut into blocks differently. Slices of 777 bytes then make block headers
        // and payloads straddle writes.
        const QByteArray streamed = throughFilter(FilterOperation::Compress, input);
        EXPECT_EQ(lzfseDecompress(streamed), input);
        EXPECT_EQ(throughFilter(FilterOperation::Decompress, streamed, 777), input);
        // The bound leaves out the random input of exactly 100000 bytes, which cannot shrink and
        // gains block headers.
        if (input.size() > 100000) {
            EXPECT_LT(oneShot.size(), input.size()) << kind;
        }
    }
}

// Small inputs reuse their thread's match table: what the thread compressed
// before (the same words at other places) leaves no trace in the stream.
TEST(LzfseEncoder, ASmallInputGivesTheSameStreamWhateverCameBefore)
{
    std::vector<QByteArray> inputs;
    for (qsizetype n : {8, 9, 40, 255, 256, 300, 511, 1024, 1500, 2047, 2048, 3000, 4095})
        inputs.push_back(wordText(n, quint32(n) * 31));
    inputs.push_back(randomBytes(600, 5));
    std::vector<QByteArray> fresh(inputs.size());
    // A new thread has no earlier compression behind it, so its stream serves as the reference.
    // Joining at once runs the threads one after another, and `fresh` already has its full size,
    // so the references into it stay valid.
    for (size_t i = 0; i < inputs.size(); ++i)
        std::thread([&, i] { fresh[i] = lzfseCompress(inputs[i]); }).join();
    // In the first round each input follows the smaller ones before it; the second starts over
    // with the shortest input after the whole list has passed through this thread.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::to_string(inputs[i].size()) + " round " + std::to_string(round));
            const QByteArray again = lzfseCompress(inputs[i]);
            EXPECT_EQ(again, fresh[i]);
            EXPECT_EQ(lzfseDecompress(again), inputs[i]);
            // All inputs fit in a single slice of the filter, and for these sizes its stream must
            // equal the one-shot stream byte for byte.
            EXPECT_EQ(throughFilter(FilterOperation::Compress, inputs[i]), fresh[i]);
        }
    }
}

TEST(LzfseDecoder, DecodesAnyMixOfBlockKinds)
{
    const QByteArray a = wordText(2000, 20);     // LZVN
    const QByteArray b = QByteArray("raw bytes"); // raw
    const QByteArray c = wordText(30000, 21);    // LZFSE v2
    const QByteArray e = wordText(12000, 22);    // LZFSE v2, rewritten as v1
    const QByteArray lzvn = soleBlock(lzfseCompress(a));
    // Built by hand because the encoder would choose the kind itself: magic, 32-bit size, then the
    // bytes, 17 in all.
    const QByteArray raw = QByteArray("bvx-") + le32(uint32_t(b.size())) + b;
    const QByteArray v2 = soleBlock(lzfseCompress(c));
    const QByteArray v1 = toV1(soleBlock(lzfseCompress(e)));
    ASSERT_TRUE(lzvn.startsWith("bvxn"));
    ASSERT_TRUE(v2.startsWith("bvx2"));
    ASSERT_TRUE(v1.startsWith("bvx1"));
    // The rewritten block is decoded alone first, so a mistake in toV1() shows up here and not as
    // a failure of the mixed stream.
    EXPECT_EQ(lzfseDecompress(v1 + "bvx$"), e);

    // Kinds recur after other kinds, so state left over from one block would spoil a later one.
    const QByteArray stream = v2 + raw + lzvn + v1 + raw + v2 + lzvn + "bvx$";
    const QByteArray expected = c + b + a + e + b + c + a;
    EXPECT_EQ(lzfseDecompress(stream), expected);
    // Slices of 1 and 5 bytes split even the 4-byte magics and the header fields, so the decoder
    // has to wait for the rest at every point.
    for (qsizetype slice : {1, 5, 4096}) {
        SCOPED_TRACE(slice);
        EXPECT_EQ(throughFilter(FilterOperation::Decompress, stream, slice), expected);
    }
    // An empty raw block and bytes after the end marker are harmless.
    EXPECT_EQ(lzfseDecompress(QByteArray("bvx-") + le32(0) + raw + "bvx$trailing"), b);
}

TEST(LzfseDecoder, RejectsBadStreamsWithoutCrashing)
{
    const QByteArray good = lzfseCompress(wordText(20000, 30) + randomBytes(3000, 31));
    // Every truncation fails.
    for (qsizetype n = 0; n < good.size(); n += (n < 64 ? 1 : 37)) {
        SCOPED_TRACE(n);
        expectInvalidData(good.left(n));
    }
    // Every single-byte corruption either fails cleanly or decodes something.
    for (qsizetype i = 0; i < good.size(); i += 3) {
        QByteArray bad = good;
        bad[i] = char(bad[i] ^ (1 << (i % 8)));
        try {
            (void)lzfseDecompress(bad);
        } catch (const platform::Error& e) {
            EXPECT_TRUE(e.is(FilterErrorDomain, FilterError::InvalidData));
        }
    }

    struct Case {
        const char* name;
        QByteArray stream;
    };
    // Each stream is built to break one rule. In the short-output case the payload yields the
    // single literal "a" and then ends, although the header promises 9 bytes; its literal is split
    // in two because "\xE1a" would be read as one long hex escape. In the match case the first
    // opcode copies from 5 bytes back while the output is still empty.
    const Case cases[] = {
        {"unknown magic", QByteArray("bvx9") + le32(0) + "bvx$"},
        {"raw block larger than the input", QByteArray("bvx-") + le32(0xFFFFFFF0u) + "abc" + "bvx$"},
        {"LZVN payload larger than the input", QByteArray("bvxn") + le32(100) + le32(0xFFFFFFF0u) + "xyz"},
        {"LZVN match before the output start", QByteArray("bvxn") + le32(8) + le32(10) + "\x28\x05" + QByteArray(8, '\0')},
        {"LZVN output short of its size", QByteArray("bvxn") + le32(9) + le32(10) + "\xE1" "a" + QByteArray("\x06", 1) + QByteArray(7, '\0') + "bvx$"},
        {"LZVN undefined opcode", QByteArray("bvxn") + le32(1) + le32(9) + "\x70" + QByteArray(8, '\0') + "bvx$"},
        {"LZFSE header size zero", QByteArray("bvx2") + le32(5000) + le32(0x6740) + QByteArray(112, '\0')},
        {"LZFSE header size too small", QByteArray("bvx2") + le32(10) + QByteArray(16, '\0') + le32(8) + le32(0) + "bvx$"},
        {"LZFSE header size huge", QByteArray("bvx2") + le32(10) + QByteArray(16, '\0') + le32(0x7FFFFFFF) + le32(0) + "bvx$"},
        {"no end marker", QByteArray("bvx-") + le32(3) + "abc"},
        {"empty input", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectInvalidData(c.stream);
    }

    // A declared raw size bigger than the block's real output.
    QByteArray wrongSize = soleBlock(lzfseCompress(wordText(10000, 32)));
    // The header now promises 10001 bytes while the payload still yields 10000.
    const uint32_t declared = u32(wrongSize, 4) + 1;
    wrongSize.replace(4, 4, le32(declared));
    expectInvalidData(wrongSize + "bvx$");
}

// A stream of `copies` blocks that each decode to 1 MiB of zeros.
static QByteArray zeroBomb(int copies)
{
    // The block is compressed once and repeated, so a huge declared output costs little time and
    // memory to build.
    const QByteArray block = soleBlock(lzfseCompress(QByteArray(1 << 20, '\0')));
    QByteArray stream;
    for (int i = 0; i < copies; ++i)
        stream += block;
    return stream + "bvx$";
}

TEST(LzfseDecoder, HonoursTheOutputLimit)
{
    const QByteArray zeros(1 << 20, '\0');
    const QByteArray packed = lzfseCompress(zeros);
    EXPECT_LT(packed.size(), 2000);
    EXPECT_EQ(lzfseDecompress(packed, zeros.size()), zeros);
    // One byte less than the real size must fail, which together with the line above fixes the
    // limit as inclusive.
    expectInvalidData(packed, zeros.size() - 1);

    LzfseDecoder decoder;
    decoder.setOutputLimit(1000);
    // The error has to come from write() itself, without waiting for finish().
    EXPECT_THROW(decoder.write(packed), platform::Error);

    // The headers give the size away before any payload is decoded.
    const QByteArray bomb = zeroBomb(64);
    EXPECT_LT(bomb.size(), 64 * 2000);
    EXPECT_EQ(lzfseDeclaredSize(bomb), 64LL << 20);
    EXPECT_EQ(lzfseDeclaredSize(bomb + "trailing bvx-"), 64LL << 20) << "nothing counts after the end marker";
    // Dropping 5 bytes removes the marker and the last byte of the final block, so 63 of the 64
    // blocks remain whole.
    EXPECT_EQ(lzfseDeclaredSize(bomb.chopped(5)), 63LL << 20) << "only complete blocks count";
    EXPECT_EQ(lzfseDeclaredSize(QByteArray("bvx-") + le32(3) + "abc" + "bvxn"), 3);
    EXPECT_EQ(lzfseDecompress(bomb, 64LL << 20).size(), 64 << 20);
    expectInvalidData(bomb, (64LL << 20) - 1);
    // The declared total is exactly 2^32, which a 32-bit sum would wrap to 0 and let through.
    expectInvalidData(zeroBomb(4096), 8 << 20); // 4 GiB declared

    // A block over the limit fails on its header, before its payload arrives.
    LzfseDecoder streaming;
    streaming.setOutputLimit(100);
    // Only the 8 header bytes are given; the declared 101 bytes alone must trip the limit of 100.
    EXPECT_THROW(streaming.write(QByteArray("bvx-") + le32(101)), platform::Error);
    LzfseDecoder atLimit;
    atLimit.setOutputLimit(100);
    atLimit.write(QByteArray("bvx-") + le32(100) + QByteArray(100, 'x') + "bvx$");
    atLimit.finish();
    EXPECT_EQ(atLimit.takeOutput(), QByteArray(100, 'x'));
}

TEST(OutputFilter, StopsAtItsOutputLimit)
{
    const QByteArray bomb = zeroBomb(16);
    // The last slice size is the whole stream, so one write may cross the limit many times over.
    for (qsizetype slice : {qsizetype(1000), qsizetype(32768), bomb.size()}) {
        SCOPED_TRACE(slice);
        qint64 handed = 0;
        OutputFilter filter(FilterOperation::Decompress, Algorithm::Lzfse,
                            [&](const QByteArray& block) { handed += block.size(); }, 65536, 3 << 20);
        try {
            for (qsizetype at = 0; at < bomb.size(); at += slice)
                filter.write(QByteArrayView(bomb).sliced(at, std::min(slice, bomb.size() - at)));
            filter.write({});
            ADD_FAILURE() << "a stream over the limit went through";
        } catch (const platform::Error& e) {
            EXPECT_TRUE(e.is(FilterErrorDomain, FilterError::InvalidData));
        }
        // Blocks handed out before the error are allowed, but their total must stay within the 3
        // MiB limit.
        EXPECT_LE(handed, 3 << 20);
    }
    // Exactly at the limit is fine; compression ignores the limit.
    qint64 handed = 0;
    OutputFilter exact(FilterOperation::Decompress, Algorithm::Lzfse,
                       [&](const QByteArray& block) { handed += block.size(); }, 65536, 16 << 20);
    exact.write(bomb);
    exact.write({});
    EXPECT_EQ(handed, 16 << 20);
    QByteArray packed;
    // The limit of 10 is far below the 5000 input bytes; the constructor passes it only to a
    // decoder.
    OutputFilter compress(FilterOperation::Compress, Algorithm::Lzfse,
                          [&](const QByteArray& block) { packed += block; }, 65536, 10);
    compress.write(QByteArray(5000, 'a'));
    compress.write({});
    EXPECT_EQ(lzfseDecompress(packed), QByteArray(5000, 'a'));
}

TEST(OutputFilter, SlicesAndBlocks)
{
    // A 70,000-byte input goes in as 32,768 + 32,768 + 4,464 bytes and an
    // empty slice; decompression hands out full blocks and then the rest.
    const QByteArray input = wordText(70000, 40);
    std::vector<qsizetype> blocks;
    const QByteArray packed = throughFilter(FilterOperation::Compress, input, 32768, &blocks);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(lzfseDecompress(packed), input);

    // throughFilter() appends to the vector, so sizes left from compression would spoil the count
    // below.
    blocks.clear();
    const QByteArray big = wordText(200000, 41);
    EXPECT_EQ(throughFilter(FilterOperation::Decompress, lzfseCompress(big), 32768, &blocks), big);
    // An ASSERT, because the indexing below needs all four entries; the last block holds the
    // remaining 3392 bytes.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], 65536);
    EXPECT_EQ(blocks[1], 65536);
    EXPECT_EQ(blocks[2], 65536);
    EXPECT_EQ(blocks[3], 200000 - 3 * 65536);

    // Empty input compresses to the end marker alone and decompresses back.
    const QByteArray empty = throughFilter(FilterOperation::Compress, QByteArray());
    EXPECT_EQ(empty, QByteArray("bvx$"));
    EXPECT_TRUE(throughFilter(FilterOperation::Decompress, empty).isEmpty());
}

TEST(OutputFilter, Errors)
{
    EXPECT_THROW(OutputFilter(FilterOperation::Compress, Algorithm::Lzfse, [](const QByteArray&) {}, 0), platform::Error);

    OutputFilter filter(FilterOperation::Decompress, Algorithm::Lzfse, [](const QByteArray&) {});
    // A bare magic is an incomplete block, not yet an error, since more input may follow. Only the
    // empty slice below turns it into one.
    filter.write(QByteArray("bvx-"));
    try {
        filter.write({});
        ADD_FAILURE() << "a truncated stream ended without error";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(FilterErrorDomain, FilterError::InvalidData));
        EXPECT_FALSE(e.localizedDescription().isEmpty());
    }
    try {
        // The failed end still closed the filter, so the answer is now InvalidState and no longer
        // InvalidData.
        filter.write(QByteArray("more"));
        ADD_FAILURE() << "write after the end";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(FilterErrorDomain, FilterError::InvalidState));
    }

    OutputFilter garbage(FilterOperation::Decompress, Algorithm::Lzfse, [](const QByteArray&) {});
    // An unknown magic is refused during write(), before the end of the stream is announced.
    EXPECT_THROW(garbage.write(QByteArray("not a stream at all")), platform::Error);
}
