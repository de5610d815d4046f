#include "Platform/Compression/Lzfse.h"
#include "Platform/Compression/LzfseFormat.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace platform::compression {
namespace detail {
namespace {

constexpr int kHashBits = 14;
constexpr int kSmallHashBits = 11;
constexpr int kWays = 4;
// A match at least this long is taken without looking one byte further.
constexpr uint32_t kGoodMatch = 40;
// History kept for matches while streaming (covers the longest distance).
constexpr size_t kHistory = 262144;
// Streaming input is encoded in pieces of this size.
constexpr size_t kStreamChunk = size_t(1) << 20;
// One-shot input is walked in pieces of this size so that positions stay small.
constexpr size_t kOneShotChunk = size_t(64) << 20;
constexpr int32_t kNoPosition = INT32_MIN / 2;

struct Match {
    size_t pos = 0;
    size_t ref = 0;
    uint32_t length = 0;
};

size_t commonLength(const uint8_t* a, const uint8_t* b, size_t max)
{
    size_t n = 0;
    while (n + 8 <= max) {
        const uint64_t x = load64(a + n) ^ load64(b + n);
        if (x)
            return n + size_t(std::countr_zero(x) >> 3);
        n += 8;
    }
    while (n < max && a[n] == b[n])
        ++n;
    return n;
}

// Hash table of recent positions: each line keeps the last few positions
// whose first four bytes hash alike, with those four bytes, newest first.
class MatchFinder {
public:
    explicit MatchFinder(int bits)
        : m_bits(bits)
        , m_count(size_t(1) << bits)
        , m_lines(new Line[m_count]) // left uninitialised: reset() fills it
    {
        reset();
    }

    void reset()
    {
        // All bits set: every position is -1 (none; a value next to no
        // position is never compared), one memset instead of a loop.
        std::memset(static_cast<void*>(m_lines.get()), 0xFF, m_count * sizeof(Line));
        m_nextInsert = 0;
        m_base = 0;
    }

    // Forgets every position without clearing the table, for one small input
    // after another: positions are stored from an offset past all earlier
    // ones, and those below it count as none.
    void restart()
    {
        const int64_t next = int64_t(m_base) + int64_t(m_nextInsert) + 1;
        if (next > kMaxBase) {
            reset();
            return;
        }
        m_base = int32_t(next);
        m_nextInsert = 0;
    }

    // Positions move down by `delta` when the buffer drops its front (for a
    // finder that is never restarted).
    void translate(size_t delta)
    {
        if (delta == 0)
            return;
        for (Line& l : std::span(m_lines.get(), m_count))
            for (int32_t& p : l.pos)
                p = (int64_t(p) - int64_t(delta) < 0) ? kNoPosition : int32_t(p - int64_t(delta));
        m_nextInsert = m_nextInsert > delta ? m_nextInsert - delta : 0;
    }

    // Longest match for position `i` among the remembered ones (0 when none),
    // not reaching past `end`; then remembers `i`.
    Match find(const uint8_t* data, size_t i, size_t end, uint32_t maxDistance)
    {
        const uint32_t x = load32(data + i);
        Line& line = m_lines[hash(x)];
        Match best;
        best.pos = i;
        for (int k = 0; k < kWays; ++k) {
            const int64_t ref = int64_t(line.pos[k]) - m_base;
            if (line.value[k] != x || ref < 0 || size_t(ref) >= i || i - size_t(ref) > maxDistance)
                continue;
            // Cannot beat the best so far unless it matches one byte further.
            if (best.length >= 4 && (best.length >= end - i || data[size_t(ref) + best.length] != data[i + best.length]))
                continue;
            const size_t len = 4 + commonLength(data + ref + 4, data + i + 4, end - i - 4);
            if (len > best.length) {
                best.length = uint32_t(std::min<size_t>(len, UINT32_MAX / 2));
                best.ref = size_t(ref);
            }
        }
        if (i >= m_nextInsert) {
            push(line, int32_t(int64_t(i) + m_base), x);
            m_nextInsert = i + 1;
        }
        return best;
    }

    void insertUpTo(const uint8_t* data, size_t stop)
    {
        for (size_t i = m_nextInsert; i < stop; ++i) {
            const uint32_t x = load32(data + i);
            push(m_lines[hash(x)], int32_t(int64_t(i) + m_base), x);
        }
        m_nextInsert = std::max(m_nextInsert, stop);
    }

private:
    struct Line {
        int32_t pos[kWays];
        uint32_t value[kWays];
    };

    uint32_t hash(uint32_t x) const { return (x * 2654435761u) >> (32 - m_bits); }

    // Offsets stay far below INT32_MAX: an offset position is an int32_t.
    static constexpr int64_t kMaxBase = int64_t(1) << 30;

    static void push(Line& line, int32_t stored, uint32_t x)
    {
        for (int k = kWays - 1; k > 0; --k) {
            line.pos[k] = line.pos[k - 1];
            line.value[k] = line.value[k - 1];
        }
        line.pos[0] = stored;
        line.value[0] = x;
    }

    int m_bits;
    size_t m_count;
    std::unique_ptr<Line[]> m_lines;
    size_t m_nextInsert = 0;
    int32_t m_base = 0; // stored positions are position + m_base
};

// The table for small inputs of this thread at `bits`, restarted: a short
// text does not pay for allocating and clearing a table each time.
MatchFinder& smallFinder(int bits)
{
    thread_local std::unique_ptr<MatchFinder> finders[kSmallHashBits + 1];
    std::unique_ptr<MatchFinder>& finder = finders[bits];
    if (!finder)
        finder = std::make_unique<MatchFinder>(bits);
    else
        finder->restart();
    return *finder;
}

// Splits [start, end) of `data` into literal runs and matches. `sink(L, M, D)`
// receives consecutive pieces; the last piece is the trailing literal run
// with M = 0. Bytes before `start` are history the matches may use.
template<typename Emit>
void parse(MatchFinder& finder, const uint8_t* data, size_t start, size_t end, uint32_t maxDistance, Emit&& sink)
{
    size_t literalStart = start;
    const size_t limit = end >= 8 ? end - 8 : 0;
    size_t i = start;
    while (i < limit) {
        Match best = finder.find(data, i, end, maxDistance);
        if (best.length == 0) {
            // Step faster through data that keeps failing to match.
            i += 1 + ((i - literalStart) >> 9);
            continue;
        }
        while (best.length < kGoodMatch && best.pos + 1 < limit) {
            const Match next = finder.find(data, best.pos + 1, end, maxDistance);
            if (next.length <= best.length)
                break;
            best = next;
        }
        while (best.pos > literalStart && best.ref > 0 && data[best.pos - 1] == data[best.ref - 1]) {
            --best.pos;
            --best.ref;
            ++best.length;
        }
        sink(uint32_t(best.pos - literalStart), best.length, uint32_t(best.pos - best.ref));
        i = best.pos + best.length;
        literalStart = i;
        finder.insertUpTo(data, std::min(i, limit));
    }
    if (end > literalStart) {
        // Long trailing runs are split so that lengths stay 32-bit.
        size_t left = end - literalStart;
        while (left > 0) {
            const uint32_t n = uint32_t(std::min<size_t>(left, 1u << 30));
            sink(n, 0u, 0u);
            left -= n;
        }
    }
}

// Forward bit writer: bits fill each byte from its low end; the decoder reads
// the stream backwards.
class BitWriter {
public:
    explicit BitWriter(uint8_t* p)
        : m_p(p)
    {
    }
    void push(int n, uint64_t v)
    {
        m_accum |= v << m_bits;
        m_bits += n;
    }
    void flush()
    {
        store64(m_p, m_accum);
        const int bytes = m_bits >> 3;
        m_p += bytes;
        m_accum = bytes == 8 ? 0 : m_accum >> (bytes * 8);
        m_bits &= 7;
    }
    // Writes the last partial byte; returns minus the number of unused bits.
    int finish()
    {
        const int bytes = (m_bits + 7) >> 3;
        store64(m_p, m_accum);
        m_p += bytes;
        const int left = m_bits - bytes * 8;
        m_accum = 0;
        m_bits = 0;
        return left;
    }
    uint8_t* position() const { return m_p; }

private:
    uint8_t* m_p;
    uint64_t m_accum = 0;
    int m_bits = 0;
};

// Encoder side of the FSE tables laid out by the decoder: for the state the
// decoder will be in after a symbol, find the state that leads there.
struct FseSymbol {
    int bits = 0;      // bits written when the next state is at or above `threshold`
    int threshold = 0;
    int highBase = 0;
    int lowBase = 0;
};

class FseEncoder {
public:
    void build(const uint16_t* freq, int symbols, int states)
    {
        m_states = states;
        m_symbols.assign(size_t(symbols), FseSymbol());
        const int log2States = std::bit_width(unsigned(states)) - 1;
        int at = 0;
        for (int s = 0; s < symbols; ++s) {
            const int f = freq[s];
            if (f == 0)
                continue;
            FseSymbol& e = m_symbols[size_t(s)];
            e.bits = log2States - (std::bit_width(unsigned(f)) - 1);
            e.threshold = (f << e.bits) - states;
            e.highBase = at - f;
            e.lowBase = at + ((2 * states) >> e.bits) - f;
            at += f;
        }
    }

    void encode(int& state, int symbol, BitWriter& out) const
    {
        const FseSymbol& e = m_symbols[size_t(symbol)];
        if (state >= e.threshold) {
            out.push(e.bits, lowBits(uint64_t(state), e.bits));
            state = e.highBase + ((state + m_states) >> e.bits);
        } else {
            out.push(e.bits - 1, lowBits(uint64_t(state), e.bits - 1));
            state = e.lowBase + (state >> (e.bits - 1));
        }
    }

private:
    int m_states = 0;
    std::vector<FseSymbol> m_symbols;
};

// Scales counts to frequencies summing to `states`, every used symbol at
// least 1.
void normalize(const uint32_t* counts, int symbols, int states, uint16_t* freq)
{
    uint64_t total = 0;
    for (int s = 0; s < symbols; ++s)
        total += counts[s];
    std::fill(freq, freq + symbols, uint16_t(0));
    if (total == 0)
        return;
    int sum = 0;
    int largest = -1;
    for (int s = 0; s < symbols; ++s) {
        if (!counts[s])
            continue;
        int f = int(std::lround(double(counts[s]) * states / double(total)));
        f = std::max(f, 1);
        freq[s] = uint16_t(f);
        sum += f;
        if (largest < 0 || counts[s] > counts[largest])
            largest = s;
    }
    if (sum < states) {
        freq[largest] = uint16_t(freq[largest] + (states - sum));
        return;
    }
    // Too many: take from the largest frequencies, never below 1.
    while (sum > states) {
        int top = 0;
        for (int s = 1; s < symbols; ++s)
            if (freq[s] > freq[top])
                top = s;
        const int take = std::min(sum - states, std::max(1, freq[top] / 8));
        freq[top] = uint16_t(freq[top] - take);
        sum -= take;
    }
}

void writeFrequency(BitWriter& w, int v)
{
    if (v < 2)
        w.push(2, uint64_t(v) << 1);
    else if (v < 4)
        w.push(3, (uint64_t(v - 2) << 2) | 1);
    else if (v < 8)
        w.push(5, (uint64_t(v - 4) << 3) | 3);
    else if (v < 24)
        w.push(8, (uint64_t(v - 8) << 4) | 7);
    else
        w.push(14, (uint64_t(v - 24) << 4) | 15);
}


void appendWord(QByteArray& out, uint32_t v)
{
    uint8_t b[4];
    store32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

void appendRaw(QByteArray& out, const uint8_t* data, size_t n)
{
    appendWord(out, kMagicRaw);
    appendWord(out, uint32_t(n));
    out.append(reinterpret_cast<const char*>(data), qsizetype(n));
}

void appendEnd(QByteArray& out)
{
    appendWord(out, kMagicEnd);
}

} // namespace

// Collects literal runs and matches into blocks and writes each block as
// LZFSE, or raw when that is smaller.
class EncoderCore {
public:
    EncoderCore()
        : m_finder(kHashBits)
    {
        m_l.reserve(kMatchesPerBlock);
        m_m.reserve(kMatchesPerBlock);
        m_d.reserve(kMatchesPerBlock);
        m_literals.resize(kLiteralsPerBlock + 16);
        m_block.resize(160 * 1024);
    }

    QByteArray out;

    void translate(size_t delta) { m_finder.translate(delta); }

    // Encodes [start, end) of `data`, using the bytes before `start` as
    // history, and closes the last block.
    void encodeRange(const uint8_t* data, size_t start, size_t end)
    {
        m_data = data;
        m_blockStart = start;
        m_cursor = start;
        parse(m_finder, data, start, end, kMaxD, [this](uint32_t L, uint32_t M, uint32_t D) {
            while (L > kMaxL) {
                push(kMaxL, 0, 0);
                L -= kMaxL;
            }
            while (M > kMaxM) {
                push(L, kMaxM, D);
                L = 0;
                M -= kMaxM;
            }
            if (L || M)
                push(L, M, D);
        });
        flushBlock();
    }

private:
    void push(uint32_t L, uint32_t M, uint32_t D)
    {
        if (m_l.size() == kMatchesPerBlock || m_literalCount + L > kLiteralsPerBlock - 4)
            flushBlock();
        m_l.push_back(L);
        m_m.push_back(M);
        m_d.push_back(D);
        std::memcpy(m_literals.data() + m_literalCount, m_data + m_cursor, L);
        m_literalCount += L;
        m_cursor += size_t(L) + M;
    }

    void flushBlock();
    size_t writeLzfseBlock(uint32_t rawBytes);

    MatchFinder m_finder;
    const uint8_t* m_data = nullptr;
    size_t m_blockStart = 0;
    size_t m_cursor = 0;
    std::vector<uint32_t> m_l, m_m, m_d;
    std::vector<uint8_t> m_literals;
    uint32_t m_literalCount = 0;
    std::vector<uint8_t> m_block;
};

void EncoderCore::flushBlock()
{
    if (m_l.empty())
        return;
    const size_t raw = m_cursor - m_blockStart;
    const size_t written = writeLzfseBlock(uint32_t(raw));
    if (written < raw + 8) {
        out.append(reinterpret_cast<const char*>(m_block.data()), qsizetype(written));
    } else {
        appendRaw(out, m_data + m_blockStart, raw);
    }
    m_blockStart = m_cursor;
    m_l.clear();
    m_m.clear();
    m_d.clear();
    m_literalCount = 0;
}

size_t EncoderCore::writeLzfseBlock(uint32_t rawBytes)
{
    const size_t n = m_l.size();
    while (m_literalCount & 3)
        m_literals[m_literalCount++] = 0;

    // A distance equal to the previous one is written as 0. Runs with no
    // match take the previous distance (or 1 at the start of a block).
    uint32_t prev = 0;
    std::vector<uint32_t>& d = m_d;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = (m_m[i] == 0 || d[i] == 0) ? (prev ? prev : 1) : d[i];
        d[i] = (v == prev) ? 0 : v;
        prev = v;
    }

    uint32_t lCount[kLSymbols] = {}, mCount[kMSymbols] = {}, dCount[kDSymbols] = {}, litCount[kLiteralSymbols] = {};
    for (size_t i = 0; i < n; ++i) {
        ++lCount[lSymbol(m_l[i])];
        ++mCount[mSymbol(m_m[i])];
        ++dCount[dSymbol(d[i])];
    }
    for (uint32_t i = 0; i < m_literalCount; ++i)
        ++litCount[m_literals[i]];

    uint16_t freq[kFreqCount];
    uint16_t* lFreq = freq;
    uint16_t* mFreq = lFreq + kLSymbols;
    uint16_t* dFreq = mFreq + kMSymbols;
    uint16_t* litFreq = dFreq + kDSymbols;
    normalize(lCount, kLSymbols, kLStates, lFreq);
    normalize(mCount, kMSymbols, kMStates, mFreq);
    normalize(dCount, kDSymbols, kDStates, dFreq);
    normalize(litCount, kLiteralSymbols, kLiteralStates, litFreq);

    uint8_t* base = m_block.data();
    std::memset(base, 0, kV2FixedHeader);
    BitWriter tables(base + kV2FixedHeader);
    for (int i = 0; i < kFreqCount; ++i) {
        writeFrequency(tables, freq[i]);
        tables.flush();
    }
    tables.finish();
    const size_t headerSize = size_t(tables.position() - base);

    FseEncoder lEnc, mEnc, dEnc, litEnc;
    lEnc.build(lFreq, kLSymbols, kLStates);
    mEnc.build(mFreq, kMSymbols, kMStates);
    dEnc.build(dFreq, kDSymbols, kDStates);
    litEnc.build(litFreq, kLiteralSymbols, kLiteralStates);

    // Literals, last first, as four interleaved streams.
    BitWriter w(base + headerSize);
    int ls[4] = {0, 0, 0, 0};
    for (uint32_t i = m_literalCount; i > 0;) {
        i -= 4;
        litEnc.encode(ls[3], m_literals[i + 3], w);
        litEnc.encode(ls[2], m_literals[i + 2], w);
        litEnc.encode(ls[1], m_literals[i + 1], w);
        litEnc.encode(ls[0], m_literals[i + 0], w);
        w.flush();
    }
    const int literalBits = w.finish();
    uint8_t* lmdStart = w.position();
    const size_t literalPayload = size_t(lmdStart - (base + headerSize));

    // L, M, D triples, last first, after eight zero bytes of padding.
    std::memset(lmdStart, 0, 8);
    BitWriter v(lmdStart + 8);
    int lState = 0, mState = 0, dState = 0;
    for (size_t i = n; i > 0;) {
        --i;
        const uint32_t ds = dSymbol(d[i]);
        v.push(kDExtraBits[ds], d[i] - kDBase[ds]);
        dEnc.encode(dState, int(ds), v);
        const uint32_t ms = mSymbol(m_m[i]);
        v.push(kMExtraBits[ms], m_m[i] - kMBase[ms]);
        mEnc.encode(mState, int(ms), v);
        const uint32_t lsym = lSymbol(m_l[i]);
        v.push(kLExtraBits[lsym], m_l[i] - kLBase[lsym]);
        lEnc.encode(lState, int(lsym), v);
        v.flush();
    }
    const int lmdBits = v.finish();
    const size_t lmdPayload = size_t(v.position() - lmdStart);

    store32(base, kMagicV2);
    store32(base + 4, rawBytes);
    const uint64_t f0 = uint64_t(m_literalCount) | (uint64_t(literalPayload) << 20) | (uint64_t(n) << 40)
        | (uint64_t(literalBits + 7) << 60);
    const uint64_t f1 = uint64_t(ls[0]) | (uint64_t(ls[1]) << 10) | (uint64_t(ls[2]) << 20) | (uint64_t(ls[3]) << 30)
        | (uint64_t(lmdPayload) << 40) | (uint64_t(lmdBits + 7) << 60);
    const uint64_t f2 = uint64_t(headerSize) | (uint64_t(lState) << 32) | (uint64_t(mState) << 42)
        | (uint64_t(dState) << 52);
    store64(base + 8, f0);
    store64(base + 16, f1);
    store64(base + 24, f2);
    return headerSize + literalPayload + lmdPayload;
}

namespace {

// LZVN: byte-oriented opcodes, for small inputs.
class LzvnWriter {
public:
    explicit LzvnWriter(const uint8_t* src)
        : m_src(src)
    {
    }

    std::vector<uint8_t> payload;

    void piece(uint32_t L, uint32_t M, uint32_t D)
    {
        // Literal-only opcodes for all but the last three literals before a
        // match (a match opcode carries up to three).
        const uint32_t carried = M ? std::min<uint32_t>(L, 3) : 0;
        literals(L - carried);
        if (!M)
            return;
        static constexpr uint32_t kShortCap[4] = {10, 8, 6, 4};
        uint32_t first = std::min(M, kShortCap[carried]);
        if (D == m_prev && carried > 0) {
            payload.push_back(uint8_t((carried << 6) | ((first - 3) << 3) | 6));
        } else if (D == m_prev) {
            first = 0; // the whole match goes as match-only opcodes
        } else if (D < 1536 && M <= kShortCap[carried]) {
            payload.push_back(uint8_t((carried << 6) | ((first - 3) << 3) | (D >> 8)));
            payload.push_back(uint8_t(D));
        } else if (D < 16384) {
            first = std::min<uint32_t>(M, 34);
            const uint32_t m = first - 3;
            payload.push_back(uint8_t(0xA0 | (carried << 3) | (m >> 2)));
            payload.push_back(uint8_t((m & 3) | ((D & 63) << 2)));
            payload.push_back(uint8_t(D >> 6));
        } else {
            payload.push_back(uint8_t((carried << 6) | ((first - 3) << 3) | 7));
            payload.push_back(uint8_t(D));
            payload.push_back(uint8_t(D >> 8));
        }
        copyLiterals(carried);
        m_cursor += first;
        m_prev = D;
        for (uint32_t left = M - first; left > 0;) {
            const uint32_t n = std::min<uint32_t>(left, 271);
            if (n >= 16) {
                payload.push_back(0xF0);
                payload.push_back(uint8_t(n - 16));
            } else {
                payload.push_back(uint8_t(0xF0 | n));
            }
            m_cursor += n;
            left -= n;
        }
    }

    void end()
    {
        payload.push_back(0x06);
        payload.insert(payload.end(), 7, 0);
    }

private:
    void literals(uint32_t L)
    {
        while (L > 0) {
            const uint32_t n = std::min<uint32_t>(L, 271);
            if (n >= 16) {
                payload.push_back(0xE0);
                payload.push_back(uint8_t(n - 16));
            } else {
                payload.push_back(uint8_t(0xE0 | n));
            }
            copyLiterals(n);
            L -= n;
        }
    }

    void copyLiterals(uint32_t n)
    {
        payload.insert(payload.end(), m_src + m_cursor, m_src + m_cursor + n);
        m_cursor += n;
    }

    const uint8_t* m_src;
    size_t m_cursor = 0;
    uint32_t m_prev = 0;
};


// A whole stream below the LZVN threshold: one raw or LZVN block.
void encodeSmall(QByteArray& out, const uint8_t* data, size_t n)
{
    if (n >= kRawThreshold) {
        // A table no larger than the input needs.
        MatchFinder& finder = smallFinder(std::clamp(int(std::bit_width(n)), 8, kSmallHashBits));
        LzvnWriter writer(data);
        writer.payload.reserve(n + n / 8 + 16);
        parse(finder, data, 0, n, kMaxLzvnD, [&](uint32_t L, uint32_t M, uint32_t D) { writer.piece(L, M, D); });
        writer.end();
        if (writer.payload.size() + 12 < n + 8) {
            appendWord(out, kMagicLzvn);
            appendWord(out, uint32_t(n));
            appendWord(out, uint32_t(writer.payload.size()));
            out.append(reinterpret_cast<const char*>(writer.payload.data()), qsizetype(writer.payload.size()));
            appendEnd(out);
            return;
        }
    }
    if (n)
        appendRaw(out, data, n);
    appendEnd(out);
}

} // namespace
} // namespace detail

struct LzfseEncoder::Impl {
    // Made on the first chunk to encode: a stream that stays below the LZVN
    // threshold never pays for the match finder and block buffers.
    std::unique_ptr<detail::EncoderCore> core;
    QByteArray out;
    std::vector<uint8_t> buf; // history, then input not yet encoded
    size_t encodedTo = 0;
    uint64_t total = 0;
    bool encodedAny = false;
    bool finished = false;
    size_t delivered = 0; // bytes of `out` already handed out

    void encodeChunk(size_t end)
    {
        if (!core)
            core = std::make_unique<detail::EncoderCore>();
        core->encodeRange(buf.data(), encodedTo, end);
        if (out.isEmpty()) {
            out.swap(core->out);
        } else {
            out += core->out;
            core->out.resize(0);
        }
        encodedTo = end;
        encodedAny = true;
        if (encodedTo > 2 * detail::kHistory) {
            const size_t drop = encodedTo - detail::kHistory;
            buf.erase(buf.begin(), buf.begin() + ptrdiff_t(drop));
            encodedTo -= drop;
            core->translate(drop);
        }
    }
};

LzfseEncoder::LzfseEncoder()
    : d(std::make_unique<Impl>())
{
}

LzfseEncoder::~LzfseEncoder() = default;

void LzfseEncoder::write(QByteArrayView input)
{
    if (d->finished)
        throw filterError(FilterError::InvalidState, QStringLiteral("write after the end of input"));
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    d->buf.insert(d->buf.end(), p, p + input.size());
    d->total += uint64_t(input.size());
    while (d->buf.size() - d->encodedTo >= detail::kStreamChunk)
        d->encodeChunk(d->encodedTo + detail::kStreamChunk);
}

void LzfseEncoder::finish()
{
    if (d->finished)
        return;
    d->finished = true;
    if (!d->encodedAny && d->total < detail::kLzvnThreshold) {
        detail::encodeSmall(d->out, d->buf.data(), d->buf.size());
    } else {
        if (d->encodedTo < d->buf.size())
            d->encodeChunk(d->buf.size());
        detail::appendEnd(d->out);
    }
    d->core.reset();
    d->buf.clear();
    d->buf.shrink_to_fit();
}

bool LzfseEncoder::isFinished() const
{
    return d->finished;
}

qsizetype LzfseEncoder::pendingOutputSize() const
{
    return qsizetype(d->out.size() - d->delivered);
}

QByteArray LzfseEncoder::takeOutput(qsizetype maxBytes)
{
    auto& out = d->out;
    size_t n = size_t(out.size()) - d->delivered;
    if (maxBytes >= 0)
        n = std::min(n, size_t(maxBytes));
    QByteArray result(out.constData() + d->delivered, qsizetype(n));
    d->delivered += n;
    if (d->delivered == size_t(out.size())) {
        out.clear();
        d->delivered = 0;
    } else if (d->delivered > (size_t(1) << 20)) {
        out.remove(0, qsizetype(d->delivered));
        d->delivered = 0;
    }
    return result;
}

QByteArray lzfseCompress(QByteArrayView input)
{
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    const size_t n = size_t(input.size());
    QByteArray out;
    if (n < detail::kLzvnThreshold) {
        detail::encodeSmall(out, data, n);
    } else {
        auto core = std::make_unique<detail::EncoderCore>();
        core->out.reserve(qsizetype(n / 3 + 1024));
        size_t base = 0;
        for (size_t start = 0; start < n; start += detail::kOneShotChunk) {
            const size_t end = std::min(n, start + detail::kOneShotChunk);
            const size_t newBase = start > detail::kHistory ? start - detail::kHistory : 0;
            core->translate(newBase - base);
            base = newBase;
            core->encodeRange(data + base, start - base, end - base);
        }
        detail::appendEnd(core->out);
        out = std::move(core->out);
    }
    return out;
}

} // namespace platform::compression
