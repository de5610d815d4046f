/*
 * Decodes LZFSE streams, either in one call or slice by slice. Both ways run the same block loop,
 * which reads a magic word, checks the declared size against the output limit and then copies raw
 * bytes, runs LZVN opcodes or decodes an entropy-coded block. Decoded bytes land in one window
 * that doubles as match history: the streaming class hands them out by index and trims the window
 * afterwards, while the one-call function moves the window out as its result. Header checks must
 * pass before the decoding tables are built, because table writes and state lookups are not
 * checked again.
 */
#include "Platform/Compression/Lzfse.h"
#include "Platform/Compression/LzfseFormat.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace platform::compression {
namespace detail {
namespace {

// Window kept behind the write position while streaming: the largest
// distance a block may reach back, rounded up.
constexpr size_t kWindow = 262144;

// One state of the literal table. The following state is `next` plus the value of `bits` bits
// pulled from the stream.
struct SymbolEntry {
    uint8_t bits = 0;
    uint8_t symbol = 0;
    uint16_t next = 0;
};

// One state of an L, M or D table. `totalBits` covers the state transition and the extra value
// bits together, so the decoder pulls once and splits the result: the low `valueBits` are added to
// `base`, the rest to `next`.
struct ValueEntry {
    uint8_t totalBits = 0;
    uint8_t valueBits = 0;
    uint16_t next = 0;
    uint32_t base = 0;
};

// Lays out the states of each symbol in order. A symbol with frequency f owns
// f consecutive states; its state j reads `bits` bits and adds them to `next`.
// The frequencies must already be known to sum to at most `states`; states
// past the sum (only in hostile tables) decode as symbol 0 reading nothing.
template<typename Fill>
void layoutStates(const uint16_t* freq, int symbols, int states, Fill fill)
{
    int at = 0;
    const int log2States = std::bit_width(unsigned(states)) - 1;
    for (int s = 0; s < symbols; ++s) {
        const int f = freq[s];
        if (f == 0)
            continue;
        // With 64 states and f = 5, shift is 6 - 2 = 4 and wide is (128 >> 4) - 5 = 3. The first
        // three states read 4 bits and start at 16, 32 and 48; the last two read 3 bits and start
        // at 0 and 8. Together they reach each of the 64 states once, so a transition cannot leave
        // the table.
        const int shift = log2States - (std::bit_width(unsigned(f)) - 1); // f << shift in [states, 2*states)
        const int wide = ((2 * states) >> shift) - f;                     // states reading `shift` bits
        for (int j = 0; j < f; ++j, ++at) {
            if (j < wide)
                fill(at, s, shift, ((f + j) << shift) - states);
            else
                fill(at, s, shift - 1, (j - wide) << (shift - 1));
        }
    }
    // The tables are reused from block to block, so without this fill a state past the sum would
    // still hold an entry of an earlier block.
    for (; at < states; ++at)
        fill(at, 0, 0, 0);
}

// Must hold before layoutStates runs, since that writes one entry per unit of frequency with no
// bounds check of its own.
bool frequenciesFit(const uint16_t* freq, int symbols, int states)
{
    int sum = 0;
    for (int s = 0; s < symbols; ++s)
        sum += freq[s];
    return sum <= states;
}

// Reads an FSE bit stream from its end towards its start. The payload is
// copied behind eight zero bytes, so refills near the start stay in bounds;
// `consumedOnlyRealBits` then checks that no padding bit was actually used.
class BackwardReader {
public:
    // `finalBits` is zero or minus the number of unused top bits in the last byte. The eight bytes
    // before `begin` must be readable, because even an empty payload loads a full word from there.
    bool init(const uint8_t* begin, const uint8_t* end, int finalBits)
    {
        m_begin = begin;
        m_floor = begin - 8;
        m_p = end;
        if (finalBits < -8 || finalBits > 0)
            return false;
        if (finalBits != 0) {
            m_p -= 8;
            if (m_p < m_floor)
                return false;
            m_accum = load64(m_p);
            // With finalBits = -3, 61 of the 64 loaded bits are valid.
            m_bits = 64 + finalBits;
        } else {
            // A full last byte would give 64 valid bits, too many for the shifts by m_bits here
            // and in refill(), so only seven bytes are taken.
            m_p -= 7;
            if (m_p - 1 < m_floor)
                return false;
            m_accum = load64(m_p - 1) >> 8;
            m_bits = 56;
        }
        // The bits above the valid count have to be zero; anything else means the payload does not
        // end where the header says.
        return (m_accum >> m_bits) == 0;
    }

    // Tops the accumulator up with whole bytes to between 56 and 63 bits. With 20 bits left, (63 -
    // 20) >> 3 = 5 bytes are loaded, giving 60. It fails once the eight padding bytes are used up
    // as well.
    bool refill()
    {
        const int bytes = (63 - m_bits) >> 3;
        const uint8_t* q = m_p - bytes;
        if (q < m_floor)
            return false;
        m_p = q;
        if (bytes) {
            m_accum = (m_accum << (bytes * 8)) | lowBits(load64(q), bytes * 8);
            m_bits += bytes * 8;
        }
        return true;
    }

    // Newly loaded bytes enter at the bottom, so the next bits to read are the highest of the
    // m_bits valid ones. Nothing is checked here: the caller must have called refill() recently
    // enough to cover `n`.
    uint32_t pull(int n)
    {
        m_bits -= n;
        return uint32_t(lowBits(m_accum >> m_bits, n));
    }

    bool consumedOnlyRealBits() const
    {
        if (m_p >= m_begin)
            return true;
        // The padding bytes loaded so far are the lowest bits of the accumulator, so they are
        // untouched only while at least that many bits remain unread. With m_p two bytes below
        // m_begin, 16 bits must be left.
        return m_bits >= int(m_begin - m_p) * 8;
    }

private:
    const uint8_t* m_begin = nullptr;
    const uint8_t* m_floor = nullptr;
    // Lowest byte loaded so far; it moves down towards m_floor.
    const uint8_t* m_p = nullptr;
    // Only the low m_bits bits are unread. Bits above them are already spent and are masked off by
    // pull().
    uint64_t m_accum = 0;
    int m_bits = 0;
};

// Common form of both LZFSE header versions, so the block decoder does not need to know which one
// it came from. The values are unchecked until headerIsSane() has passed.
struct BlockHeader {
    uint32_t rawBytes = 0;
    uint32_t literals = 0;
    uint32_t matches = 0;
    uint32_t literalPayload = 0;
    uint32_t lmdPayload = 0;
    int32_t literalBits = 0;
    int32_t lmdBits = 0;
    uint16_t literalState[4] = {};
    uint16_t lState = 0, mState = 0, dState = 0;
    uint16_t freq[kFreqCount] = {}; // L, M, D, literal tables in that order
};

// Reads one value of the frequency table code: the position of the first
// zero bit among the low bits selects the length.
int readFrequency(uint32_t bits, int& length)
{
    if ((bits & 1) == 0) {
        length = 2;
        return int((bits >> 1) & 1);
    }
    if ((bits & 2) == 0) {
        length = 3;
        return 2 + int((bits >> 2) & 1);
    }
    // For example, the bits 01011 have their first zero at position 2, so the length is 5 and the
    // value is 4 + 1 = 5. The five lengths cover 0-1, 2-3, 4-7, 8-23 and 24-1047.
    if ((bits & 4) == 0) {
        length = 5;
        return 4 + int((bits >> 3) & 3);
    }
    if ((bits & 8) == 0) {
        length = 8;
        return 8 + int((bits >> 4) & 15);
    }
    length = 14;
    return 24 + int((bits >> 4) & 1023);
}

// Unpacks the bit fields of a "bvx2" header and its variable-length frequency tables. `h` must be
// freshly reset, since the tables stay untouched when the header leaves them out, and `headerSize`
// must be at least the fixed part.
bool parseV2Header(const uint8_t* p, size_t headerSize, BlockHeader& h)
{
    const uint64_t f0 = load64(p + 8);
    const uint64_t f1 = load64(p + 16);
    const uint64_t f2 = load64(p + 24);
    h.rawBytes = load32(p + 4);
    h.literals = uint32_t(f0 & 0xFFFFF);
    h.literalPayload = uint32_t((f0 >> 20) & 0xFFFFF);
    h.matches = uint32_t((f0 >> 40) & 0xFFFFF);
    // Stored with an offset of 7: a field of 7 means 0, a field of 0 means -7.
    h.literalBits = int32_t((f0 >> 60) & 7) - 7;
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = uint16_t((f1 >> (10 * i)) & 0x3FF);
    h.lmdPayload = uint32_t((f1 >> 40) & 0xFFFFF);
    h.lmdBits = int32_t((f1 >> 60) & 7) - 7;
    h.lState = uint16_t((f2 >> 32) & 0x3FF);
    h.mState = uint16_t((f2 >> 42) & 0x3FF);
    h.dState = uint16_t((f2 >> 52) & 0x3FF);

    const uint8_t* src = p + kV2FixedHeader;
    const uint8_t* end = p + headerSize;
    if (src == end)
        return true; // tables left out: all zero
    uint32_t accum = 0;
    int bits = 0;
    for (int i = 0; i < kFreqCount; ++i) {
        // Stopping above 24 bits keeps each added byte inside the 32-bit accumulator. While input
        // lasts, at least 25 bits are ready, more than the longest code of 14.
        while (src < end && bits <= 24) {
            accum |= uint32_t(*src++) << bits;
            bits += 8;
        }
        int length = 0;
        h.freq[i] = uint16_t(readFrequency(accum, length));
        // The code needed more bits than the header still had, so the tables are cut short.
        if (length > bits)
            return false;
        accum >>= length;
        bits -= length;
    }
    // The tables must fill the header exactly; only the padding of the last byte, fewer than 8
    // bits, may be left over.
    return bits < 8 && src == end;
}

// Reads the fixed-offset "bvx1" header, so the caller must have kV1Header bytes at hand. The final
// bit counts are full 32-bit values here; BackwardReader::init() rejects those outside -8 to 0.
void parseV1Header(const uint8_t* p, BlockHeader& h)
{
    h.rawBytes = load32(p + 4);
    h.literals = load32(p + 12);
    h.matches = load32(p + 16);
    h.literalPayload = load32(p + 20);
    h.lmdPayload = load32(p + 24);
    h.literalBits = int32_t(load32(p + 28));
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = load16(p + 32 + 2 * i);
    h.lmdBits = int32_t(load32(p + 40));
    h.lState = load16(p + 44);
    h.mState = load16(p + 46);
    h.dState = load16(p + 48);
    for (int i = 0; i < kFreqCount; ++i)
        h.freq[i] = load16(p + 50 + 2 * i);
}

// Guards everything the block decoder does without further checks: the literal count bounds the
// writes to m_literals, the initial states index the tables directly, and the frequency sums bound
// the table construction.
bool headerIsSane(const BlockHeader& h)
{
    if (h.literals > kLiteralsPerBlock || h.matches > kMatchesPerBlock)
        return false;
    for (uint16_t s : h.literalState)
        if (s >= kLiteralStates)
            return false;
    if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates)
        return false;
    const uint16_t* f = h.freq;
    return frequenciesFit(f, kLSymbols, kLStates)
        && frequenciesFit(f + kLSymbols, kMSymbols, kMStates)
        && frequenciesFit(f + kLSymbols + kMSymbols, kDSymbols, kDStates)
        && frequenciesFit(f + kLSymbols + kMSymbols + kDSymbols, kLiteralSymbols, kLiteralStates);
}

template<size_t N>
void buildValueTable(const uint16_t* freq, int symbols, int states, const std::array<uint8_t, N>& extra,
                     const std::array<uint32_t, N>& base, ValueEntry* table)
{
    layoutStates(freq, symbols, states, [&](int at, int s, int bits, int next) {
        ValueEntry& e = table[at];
        e.valueBits = extra[size_t(s)];
        e.totalBits = uint8_t(bits + e.valueBits);
        e.next = uint16_t(next);
        e.base = base[size_t(s)];
    });
}

} // namespace

// The sum of the raw sizes declared by the complete blocks at the start of
// [p, p + n), up to the end marker or the first block that is incomplete or
// unknown. In a stream that decodes, it is the decoded size.
uint64_t declaredSize(const uint8_t* p, size_t n)
{
    // Follows headers only, jumping from one to the next by the payload sizes they declare. A
    // block whose payload is cut off is not counted. The end marker is none of the known block
    // magics and so stops the walk.
    uint64_t declared = 0;
    size_t at = 0;
    while (n - at >= 8) {
        const uint32_t magic = load32(p + at);
        const uint64_t raw = load32(p + at + 4);
        uint64_t next = 0;
        if (magic == kMagicRaw)
            next = 8 + raw;
        else if (magic == kMagicLzvn && n - at >= 12)
            next = 12 + uint64_t(load32(p + at + 8));
        else if (magic == kMagicV2 && n - at >= kV2FixedHeader)
            next = uint64_t(load32(p + at + 24)) + ((load64(p + at + 8) >> 20) & 0xFFFFF)
                + ((load64(p + at + 16) >> 40) & 0xFFFFF);
        else if (magic == kMagicV1 && n - at >= 28)
            next = kV1Header + uint64_t(load32(p + at + 20)) + uint64_t(load32(p + at + 24));
        else
            break;
        // A header too short to be real or past the input ends the walk.
        if (next < 8 || next > n - at)
            break;
        declared += raw;
        at += size_t(next);
    }
    return declared;
}

// Decodes blocks into a byte window. The window holds everything decoded so
// far, or, when the owner trims it, at least the last kWindow bytes.
class DecoderCore {
public:
    // NeedInput comes with `needed` set, Error with `error` set. Once the stream has ended,
    // further runs return Ended and consume nothing.
    enum class Status { NeedInput, Ended, Error };

    // Counts the whole stream, including bytes already trimmed from the window. UINT64_MAX stands
    // for no limit.
    uint64_t limit = UINT64_MAX;
    QByteArray out; // capacity area; `size` bytes are valid
    size_t size = 0;
    uint64_t trimmed = 0; // bytes dropped from the front of the window
    bool ended = false;
    // Points to a string literal and is never cleared, so the streaming decoder can report the
    // same failure again on later calls.
    const char* error = nullptr;

    // Decodes as many whole blocks from [p, p + n) as it can; `used` is set
    // to the bytes consumed.
    Status run(const uint8_t* p, size_t n, size_t& used)
    {
        used = 0;
        needed = 0;
        while (!ended) {
            const uint8_t* b = p + used;
            const size_t avail = n - used;
            // The header of a raw block is consumed before its bytes, so this count carries the
            // block across calls. A 100-byte block arriving in slices of 30 is copied out slice by
            // slice.
            if (m_rawLeft > 0) {
                const size_t take = size_t(std::min<uint64_t>(m_rawLeft, avail));
                if (take == 0)
                    return needInput(1);
                if (!reserve(take))
                    return Status::Error;
                std::memcpy(buf() + size, b, take);
                size += take;
                m_rawLeft -= take;
                used += take;
                continue;
            }
            if (avail < 4)
                return needInput(4);
            const uint32_t magic = load32(b);
            if (magic == kMagicEnd) {
                used += 4;
                ended = true;
                break;
            }
            // A block that would take the output past the limit fails
            // before any of it is decoded or buffered.
            if (magic == kMagicRaw || magic == kMagicLzvn || magic == kMagicV2 || magic == kMagicV1) {
                if (avail < 8)
                    return needInput(8);
                // With a limit of 100 and 80 bytes decoded so far, a block declaring 30 fails
                // here, as 110 is over the limit.
                if (trimmed + size + load32(b + 4) > limit)
                    return fail("output limit exceeded");
            }
            if (magic == kMagicRaw) {
                m_rawLeft = load32(b + 4);
                used += 8;
                continue;
            }
            if (magic == kMagicLzvn) {
                if (avail < 12)
                    return needInput(12);
                const uint32_t raw = load32(b + 4);
                const size_t payload = load32(b + 8);
                // LZVN decoding cannot pause inside a block, so the whole payload must be present.
                // `used` still points at the block header, which the caller has to keep and
                // present again.
                if (avail - 12 < payload)
                    return needInput(12 + payload);
                if (!decodeLzvn(b + 12, payload, raw))
                    return Status::Error;
                used += 12 + payload;
                continue;
            }
            if (magic == kMagicV2 || magic == kMagicV1) {
                // Sizes first, so that a block arriving in slices is parsed once.
                size_t headerSize = kV1Header;
                size_t payload = 0;
                if (magic == kMagicV2) {
                    if (avail < kV2FixedHeader)
                        return needInput(kV2FixedHeader);
                    headerSize = load32(b + 24);
                    // 360 table values of at most 14 bits each.
                    if (headerSize < kV2FixedHeader || headerSize > kV2FixedHeader + 630)
                        return fail("bad block header size");
                    payload = size_t((load64(b + 8) >> 20) & 0xFFFFF) + size_t((load64(b + 16) >> 40) & 0xFFFFF);
                } else {
                    if (avail < 28)
                        return needInput(28);
                    payload = size_t(load32(b + 20)) + size_t(load32(b + 24));
                }
                const size_t total = headerSize + payload;
                if (avail < total)
                    return needInput(std::max(total, headerSize));
                BlockHeader& h = m_header;
                // The member is reused, and parseV2Header() relies on zeroed frequencies when the
                // tables are left out.
                h = BlockHeader();
                if (magic == kMagicV2) {
                    if (!parseV2Header(b, headerSize, h))
                        return fail("bad frequency tables");
                } else {
                    parseV1Header(b, h);
                }
                if (!headerIsSane(h))
                    return fail("bad block header");
                if (!decodeLzfseBlock(b + headerSize))
                    return Status::Error;
                used += total;
                continue;
            }
            return fail("unknown block");
        }
        return Status::Ended;
    }

    // Bytes needed from the current position before `run` can go on.
    size_t needed = 0;

    // Drops all but the last kWindow bytes once everything before has been
    // handed out (`delivered` is an index into the window; it is adjusted).
    void trim(size_t& delivered)
    {
        // Waiting for four windows (1 MiB) means each move of 256 KiB frees at least three times
        // that much, and source and target cannot overlap. Bytes not yet handed out are never
        // dropped: at a size of 1,048,576, `delivered` must have reached 786,432.
        if (size < 4 * kWindow || delivered < size - kWindow)
            return;
        const size_t drop = size - kWindow;
        std::memmove(buf(), buf() + drop, kWindow);
        size -= drop;
        delivered -= drop;
        trimmed += drop;
    }

private:
    Status needInput(size_t bytes)
    {
        needed = bytes;
        return Status::NeedInput;
    }
    Status fail(const char* why)
    {
        error = why;
        return Status::Error;
    }
    // Counterpart of fail() for the block decoders, which return bool; run() turns the false into
    // Status::Error.
    bool bad(const char* why)
    {
        error = why;
        return false;
    }

    // Room for `extra` more bytes plus 32 bytes of slack for wide copies.
    bool reserve(size_t extra)
    {
        // Counts the bytes really written, in addition to the check run() makes on the declared
        // size.
        if (trimmed + size + extra > limit) {
            error = "output limit exceeded";
            return false;
        }
        if (size_t(out.size()) - size >= extra + 32)
            return true;
        // Doubling keeps the number of reallocations low as the window grows.
        size_t want = std::max<size_t>({size_t(out.size()) * 2, size + extra + 32, 65536});
        // Never more than the limit allows, slack included.
        if (limit != UINT64_MAX)
            want = std::min<uint64_t>(want, limit - trimmed + 32);
        out.resize(qsizetype(want)); // new bytes are left uninitialised
        return true;
    }

public:
    // The pointer holds only until `out` is resized, so the decoders fetch it again after each
    // reserve().
    uint8_t* buf() { return reinterpret_cast<uint8_t*>(out.data()); }

    // Sizes the window for a whole stream up front: the raw sizes the block
    // headers declare, but never more than eight times the input.
    void presize(const uint8_t* p, size_t n)
    {
        // A 100-byte input whose block declares 4 GB starts with only 800 + 32 bytes; reserve()
        // grows the window if that much output really appears.
        const uint64_t cap = std::min<uint64_t>({declaredSize(p, n), uint64_t(n) * 8, limit});
        if (cap > 0)
            out.resize(qsizetype(cap + 32));
    }

private:

    bool decodeLzvn(const uint8_t* src, size_t payload, uint32_t rawBytes);
    bool decodeLzfseBlock(const uint8_t* payload);

    uint64_t m_rawLeft = 0;
    BlockHeader m_header;
    SymbolEntry m_literalTable[kLiteralStates];
    ValueEntry m_lTable[kLStates];
    ValueEntry m_mTable[kMStates];
    ValueEntry m_dTable[kDStates];
    // The extra 64 bytes take the literal count being rounded up to a multiple of four and the
    // 16-byte reads of the literal copy.
    std::vector<uint8_t> m_literals = std::vector<uint8_t>(kLiteralsPerBlock + 64);
    std::vector<uint8_t> m_scratch;
};

// Each opcode gives a literal count, a match length and perhaps a new distance; literals are
// copied first, then the match. The distance carries over between opcodes but starts at 0 in each
// block, so a match before any distance is rejected. The end opcode is the only successful way
// out.
bool DecoderCore::decodeLzvn(const uint8_t* src, size_t payload, uint32_t rawBytes)
{
    const uint8_t* s = src;
    const uint8_t* const end = src + payload;
    const size_t blockEnd = size + rawBytes;
    size_t d = 0;
    for (;;) {
        if (s >= end)
            return bad("LZVN block without end");
        const uint8_t op = *s;
        size_t opLen = 1, lit = 0, match = 0;
        bool newDistance = false;
        size_t dist = 0;
        const uint8_t low = op & 7;
        if (op >= 0xE0) {
            // Opcodes 0xE0-0xEF carry only literals, 0xF0-0xFF only a match at the previous
            // distance. The low four bits are the count, and zero there means a following byte
            // plus 16: 0xE5 is 5 literals, 0xE0 0x04 is 20.
            if (op == 0xE0 || op == 0xF0) {
                if (end - s < 2)
                    return bad("truncated LZVN opcode");
                opLen = 2;
                (op == 0xE0 ? lit : match) = size_t(s[1]) + 16;
            } else {
                (op < 0xF0 ? lit : match) = op & 15;
            }
        } else if (op >= 0xA0 && op < 0xC0) {
            if (end - s < 3)
                return bad("truncated LZVN opcode");
            opLen = 3;
            lit = (op >> 3) & 3;
            const uint16_t w = load16(s + 1);
            // The match length is split over the opcode and the low two bits of the next word. For
            // 0xAA followed by the word 401, there is 1 literal, the match is ((2 << 2) | 1) + 3 =
            // 12 and the distance is 401 >> 2 = 100.
            match = ((size_t(op & 7) << 2) | (w & 3)) + 3;
            dist = w >> 2;
            newDistance = true;
        } else if (op == 0x06) {
            if (end - s < 8)
                return bad("truncated LZVN end");
            // The eight-byte end opcode must be the last thing in the payload, and the output must
            // have reached the declared size exactly.
            if (s + 8 != end || size != blockEnd)
                return bad("LZVN block size mismatch");
            return true;
        } else if (op == 0x0E || op == 0x16) {
            // These two opcodes do nothing and take one byte.
            ++s;
            continue;
        } else if ((op >= 0x70 && op < 0x80) || (op >= 0xD0 && op < 0xE0) || (op < 0x40 && low == 6)) {
            return bad("undefined LZVN opcode");
        } else {
            // The low three bits choose the distance: 7 takes it from the next two bytes, 6
            // repeats the previous one, and others form its high part. 0x4A 0x10 gives 1 literal,
            // a match of 1 + 3 = 4 and a distance of (2 << 8) + 16 = 528.
            lit = op >> 6;
            match = ((op >> 3) & 7) + 3;
            if (low == 7) {
                if (end - s < 3)
                    return bad("truncated LZVN opcode");
                opLen = 3;
                dist = load16(s + 1);
                newDistance = true;
            } else if (low != 6) {
                if (end - s < 2)
                    return bad("truncated LZVN opcode");
                opLen = 2;
                dist = (size_t(low) << 8) | s[1];
                newDistance = true;
            }
        }
        if (size_t(end - s) < opLen + lit)
            return bad("truncated LZVN literal");
        // Keeps `size` at or below blockEnd, which is why this subtraction cannot wrap on the next
        // round.
        if (blockEnd - size < lit + match)
            return bad("LZVN block overruns its size");
        if (!reserve(lit + match))
            return false;
        s += opLen;
        uint8_t* o = buf() + size;
        std::memcpy(o, s, lit);
        s += lit;
        o += lit;
        size += lit;
        if (newDistance)
            d = dist;
        if (match) {
            // `size` already includes the literals just copied, so a match may reach back into
            // them.
            if (d == 0 || d > size)
                return bad("LZVN distance out of range");
            const uint8_t* from = o - d;
            // Copied byte by byte because the match may overlap its own output: a distance of 1
            // repeats the last byte.
            for (size_t i = 0; i < match; ++i)
                o[i] = from[i];
            size += match;
        }
    }
}

// Decodes all literals of the block into m_literals first, then reads L, M, D triples: copy L
// literals, then M bytes from D back. m_header must have passed headerIsSane() and the whole
// payload must be present.
bool DecoderCore::decodeLzfseBlock(const uint8_t* payload)
{
    const BlockHeader& h = m_header;
    const uint16_t* lFreq = h.freq;
    const uint16_t* mFreq = lFreq + kLSymbols;
    const uint16_t* dFreq = mFreq + kMSymbols;
    const uint16_t* litFreq = dFreq + kDSymbols;

    layoutStates(litFreq, kLiteralSymbols, kLiteralStates, [&](int at, int s, int bits, int next) {
        m_literalTable[at] = SymbolEntry {uint8_t(bits), uint8_t(s), uint16_t(next)};
    });
    buildValueTable(lFreq, kLSymbols, kLStates, kLExtraBits, kLBase, m_lTable);
    buildValueTable(mFreq, kMSymbols, kMStates, kMExtraBits, kMBase, m_mTable);
    buildValueTable(dFreq, kDSymbols, kDStates, kDExtraBits, kDBase, m_dTable);

    // Both bit streams are copied behind and before eight zero bytes.
    const size_t litLen = h.literalPayload, lmdLen = h.lmdPayload;
    // The 32 extra bytes are 8 before the literals, 8 between the streams and 16 at the end.
    // Clearing the buffer each time keeps bytes of an earlier block out of the padding.
    m_scratch.assign(litLen + lmdLen + 32, 0);
    uint8_t* litBegin = m_scratch.data() + 8;
    uint8_t* lmdBegin = litBegin + litLen + 8;
    std::memcpy(litBegin, payload, litLen);
    std::memcpy(lmdBegin, payload + litLen, lmdLen);

    // Literals: four interleaved streams, decoded four at a time.
    const uint32_t literalCount = (h.literals + 3) & ~3u;
    {
        BackwardReader in;
        if (!in.init(litBegin, litBegin + litLen, h.literalBits))
            return bad("bad literal stream");
        uint16_t st[4] = {h.literalState[0], h.literalState[1], h.literalState[2], h.literalState[3]};
        uint8_t* lit = m_literals.data();
        for (uint32_t i = 0; i < literalCount; i += 4) {
            if (!in.refill())
                return bad("literal stream overrun");
            // The four states take turns on one bit stream, so their order decides which bits each
            // one gets.
            for (int k = 0; k < 4; ++k) {
                const SymbolEntry e = m_literalTable[st[k]];
                lit[i + k] = e.symbol;
                st[k] = uint16_t(e.next + in.pull(e.bits));
            }
        }
        // Reading into the zero padding goes unnoticed inside the loop and is only detected here.
        if (!in.consumedOnlyRealBits())
            return bad("literal stream overrun");
    }

    BackwardReader in;
    if (!in.init(lmdBegin, lmdBegin + lmdLen, h.lmdBits))
        return bad("bad match stream");
    uint16_t ls = h.lState, ms = h.mState, ds = h.dState;
    const size_t blockEnd = size + h.rawBytes;
    if (trimmed + blockEnd > limit)
        return bad("output limit exceeded");
    const uint8_t* lit = m_literals.data();
    size_t litUsed = 0;
    // No distance yet. A D of 0 repeats the last distance, so a first match without its own
    // distance fails the range check below.
    int64_t d = -1;
    for (uint32_t n = 0; n < h.matches; ++n) {
        if (!in.refill())
            return bad("match stream overrun");
        const ValueEntry le = m_lTable[ls];
        uint32_t x = in.pull(le.totalBits);
        // If valueBits is 2 and x is binary 10110, the low bits add 2 to the base and the
        // remaining 101 adds 5 to the next state. L, M and D must be pulled in this order, as they
        // share the stream.
        const uint32_t L = le.base + uint32_t(lowBits(x, le.valueBits));
        ls = uint16_t(le.next + (x >> le.valueBits));
        const ValueEntry me = m_mTable[ms];
        x = in.pull(me.totalBits);
        const uint32_t M = me.base + uint32_t(lowBits(x, me.valueBits));
        ms = uint16_t(me.next + (x >> me.valueBits));
        const ValueEntry de = m_dTable[ds];
        x = in.pull(de.totalBits);
        const uint32_t D = de.base + uint32_t(lowBits(x, de.valueBits));
        ds = uint16_t(de.next + (x >> de.valueBits));
        if (D != 0)
            d = D;

        if (L > literalCount - litUsed)
            return bad("literal run past the literals");
        // Added as size_t so that the sum cannot wrap, and compared with the room left so that
        // `size` never passes blockEnd.
        if (size_t(L) + M > blockEnd - size)
            return bad("block overruns its size");
        if (!reserve(size_t(L) + M))
            return false;
        uint8_t* o = buf() + size;
        // Wide copies may write up to 15 bytes past the end: `reserve`
        // keeps 32 bytes of slack, and the literal buffer has 64.
        const uint8_t* ls16 = lit + litUsed;
        for (uint32_t i = 0; i < L; i += 16)
            std::memcpy(o + i, ls16 + i, 16);
        litUsed += L;
        o += L;
        size += L;
        if (M) {
            if (d <= 0 || uint64_t(d) > size)
                return bad("match distance out of range");
            const uint8_t* from = o - d;
            // From a distance of 16 on, each 16-byte chunk reads bytes that are already written.
            // Closer matches overlap within a chunk and must go byte by byte: "abc" with a
            // distance of 3 and a length of 7 gives "abcabca".
            if (d >= 16) {
                for (uint32_t i = 0; i < M; i += 16)
                    std::memcpy(o + i, from + i, 16);
            } else {
                for (uint32_t i = 0; i < M; ++i)
                    o[i] = from[i];
            }
            size += M;
        }
    }
    if (!in.consumedOnlyRealBits())
        return bad("match stream overrun");
    // The matches must produce exactly the declared size; later blocks and declaredSize() count on
    // it.
    if (size != blockEnd)
        return bad("block size mismatch");
    return true;
}

} // namespace detail

// `input` holds bytes only while a block is incomplete, with the unconsumed part starting at
// inputStart. `delivered` never exceeds core.size, and both shrink together when the window is
// trimmed.
struct LzfseDecoder::Impl {
    detail::DecoderCore core;
    std::vector<uint8_t> input; // bytes not yet consumed
    size_t inputStart = 0;
    size_t delivered = 0; // index into the window of the next byte to hand out
    bool finished = false;
};

LzfseDecoder::LzfseDecoder()
    : d(std::make_unique<Impl>())
{
}

LzfseDecoder::~LzfseDecoder() = default;

void LzfseDecoder::setOutputLimit(qint64 maxOutputSize)
{
    d->core.limit = maxOutputSize < 0 ? UINT64_MAX : uint64_t(maxOutputSize);
}

void LzfseDecoder::write(QByteArrayView input)
{
    if (d->finished)
        throw filterError(FilterError::InvalidState, QStringLiteral("write after the end of input"));
    // A failed stream stays failed: each later write reports the first error.
    if (d->core.error)
        throw filterError(FilterError::InvalidData, QString::fromLatin1(d->core.error));
    if (d->core.ended || input.isEmpty())
        return;
    auto& buf = d->input;
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    const uint8_t* p = bytes;
    size_t n = size_t(input.size());
    // With nothing held back, the decoder runs directly on the caller's slice, and only the
    // unconsumed tail is copied below.
    const bool buffered = buf.size() > d->inputStart;
    if (buffered) {
        buf.insert(buf.end(), bytes, bytes + n);
        p = buf.data() + d->inputStart;
        n = buf.size() - d->inputStart;
        // `needed` counts from the start of the pending block. If it is 1000 and only 400 bytes
        // are held, running the block loop again would only parse the header once more.
        if (n < d->core.needed)
            return; // the pending block is still incomplete
    }
    size_t used = 0;
    const auto status = d->core.run(p, n, used);
    if (status == detail::DecoderCore::Status::Error)
        throw filterError(FilterError::InvalidData, QString::fromLatin1(d->core.error));
    if (status == detail::DecoderCore::Status::Ended) {
        buf.clear();
        d->inputStart = 0;
        return;
    }
    if (buffered) {
        d->inputStart += used;
        // Erasing moves the remaining bytes, so a consumed part of up to half the buffer is just
        // skipped through inputStart.
        if (d->inputStart == buf.size() || d->inputStart > buf.size() / 2) {
            buf.erase(buf.begin(), buf.begin() + ptrdiff_t(d->inputStart));
            d->inputStart = 0;
        }
    } else {
        buf.assign(p + used, p + n);
        d->inputStart = 0;
    }
}

void LzfseDecoder::finish()
{
    if (d->finished)
        return;
    // Set before the checks, so writes are refused even if this call throws, and a second call
    // returns quietly.
    d->finished = true;
    if (d->core.error)
        throw filterError(FilterError::InvalidData, QString::fromLatin1(d->core.error));
    if (!d->core.ended)
        throw filterError(FilterError::InvalidData, QStringLiteral("truncated stream"));
}

bool LzfseDecoder::isStreamEnded() const
{
    return d->core.ended;
}

qsizetype LzfseDecoder::pendingOutputSize() const
{
    return qsizetype(d->core.size - d->delivered);
}

QByteArray LzfseDecoder::takeOutput(qsizetype maxBytes)
{
    size_t n = d->core.size - d->delivered;
    if (maxBytes >= 0)
        n = std::min(n, size_t(maxBytes));
    // The bytes are copied out before trim(), which may move the window and adjust `delivered`.
    QByteArray result(d->core.out.constData() + d->delivered, qsizetype(n));
    d->delivered += n;
    d->core.trim(d->delivered);
    return result;
}

QByteArray lzfseDecompress(QByteArrayView input, qint64 maxOutputSize)
{
    auto core = std::make_unique<detail::DecoderCore>();
    if (maxOutputSize >= 0)
        core->limit = uint64_t(maxOutputSize);
    size_t used = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    // Checked before presize() so that an oversized stream fails without allocating its output.
    if (maxOutputSize >= 0 && detail::declaredSize(bytes, size_t(input.size())) > uint64_t(maxOutputSize))
        throw filterError(FilterError::InvalidData, QStringLiteral("output limit exceeded"));
    core->presize(bytes, size_t(input.size()));
    const auto status = core->run(bytes, size_t(input.size()), used);
    if (status == detail::DecoderCore::Status::Error)
        throw filterError(FilterError::InvalidData, QString::fromLatin1(core->error));
    // No more input can come here, so a request for more means the stream is cut short.
    if (status != detail::DecoderCore::Status::Ended)
        throw filterError(FilterError::InvalidData, QStringLiteral("truncated stream"));
    QByteArray result = std::move(core->out);
    // Measured before truncate() changes the size. Giving memory back costs a reallocation, so it
    // is done only for a large surplus: with 1,000,000 decoded bytes, when the buffer is over
    // 1,315,536.
    const bool wasteful = size_t(result.size()) > core->size + core->size / 4 + 65536;
    result.truncate(qsizetype(core->size));
    if (wasteful)
        result.squeeze();
    return result;
}

qint64 lzfseDeclaredSize(QByteArrayView stream)
{
    const uint64_t n = detail::declaredSize(reinterpret_cast<const uint8_t*>(stream.data()), size_t(stream.size()));
    // Clamped, since a larger sum would turn negative as a qint64.
    return qint64(std::min<uint64_t>(n, uint64_t(std::numeric_limits<qint64>::max())));
}

Error filterError(qint64 code, const QString& detail)
{
    Error e(FilterErrorDomain, code);
    if (!detail.isEmpty())
        e.setUserInfoValue(Error::DebugDescriptionKey, detail);
    return e;
}

} // namespace platform::compression
