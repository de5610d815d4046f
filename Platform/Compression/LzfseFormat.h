#pragma once

// Internal: constants, tables and bit streams of the LZFSE stream format.
// Not part of the public interface of the layer.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace platform::compression::detail {

// Block magics, read as little-endian 32-bit words.
constexpr uint32_t kMagicEnd = 0x24787662;          // "bvx$"
constexpr uint32_t kMagicRaw = 0x2d787662;          // "bvx-"
constexpr uint32_t kMagicV1 = 0x31787662;           // "bvx1"
constexpr uint32_t kMagicV2 = 0x32787662;           // "bvx2"
constexpr uint32_t kMagicLzvn = 0x6e787662;         // "bvxn"

constexpr int kLSymbols = 20;
constexpr int kMSymbols = 20;
constexpr int kDSymbols = 64;
constexpr int kLiteralSymbols = 256;
constexpr int kLStates = 64;
constexpr int kMStates = 64;
constexpr int kDStates = 256;
constexpr int kLiteralStates = 1024;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;

constexpr uint32_t kMatchesPerBlock = 10000;
constexpr uint32_t kLiteralsPerBlock = 4 * kMatchesPerBlock;
constexpr uint32_t kMaxL = 315;
constexpr uint32_t kMaxM = 2359;
constexpr uint32_t kMaxD = 262139;
constexpr uint32_t kMaxLzvnD = 65535;

// Fixed part of a "bvx2" header: magic, raw size, three packed words.
constexpr size_t kV2FixedHeader = 32;
// A "bvx1" header is a plain little-endian record with 4-byte alignment.
constexpr size_t kV1Header = 772;
constexpr size_t kV1OffLiteralFreq = 258;

// Inputs below this size are written as one LZVN block.
constexpr size_t kLzvnThreshold = 4096;
// Inputs below this size are stored raw.
constexpr size_t kRawThreshold = 8;

inline constexpr std::array<uint8_t, kLSymbols> kLExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<uint32_t, kLSymbols> kLBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<uint8_t, kMSymbols> kMExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<uint32_t, kMSymbols> kMBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// Distance symbols come in groups of four sharing one extra-bit count: group
// g (g = 0..15) has g extra bits and starts at 4 * 2^g - 4.
constexpr std::array<uint8_t, kDSymbols> makeDExtraBits()
{
    std::array<uint8_t, kDSymbols> t {};
    for (int s = 0; s < kDSymbols; ++s)
        t[s] = uint8_t(s / 4);
    return t;
}
constexpr std::array<uint32_t, kDSymbols> makeDBase()
{
    std::array<uint32_t, kDSymbols> t {};
    for (int s = 0; s < kDSymbols; ++s) {
        const uint32_t g = uint32_t(s / 4);
        t[s] = ((4u << g) - 4u) + uint32_t(s % 4) * (1u << g);
    }
    return t;
}
inline constexpr std::array<uint8_t, kDSymbols> kDExtraBits = makeDExtraBits();
inline constexpr std::array<uint32_t, kDSymbols> kDBase = makeDBase();
static_assert(kDBase[4] == 4 && kDBase[8] == 12 && kDBase[63] == 229372);
static_assert(kDBase[63] + (1u << kDExtraBits[63]) - 1 == kMaxD);

inline uint32_t lSymbol(uint32_t v)
{
    if (v < 16) return v;
    if (v < 20) return 16;
    if (v < 28) return 17;
    if (v < 60) return 18;
    return 19;
}
inline uint32_t mSymbol(uint32_t v)
{
    if (v < 16) return v;
    if (v < 24) return 16;
    if (v < 56) return 17;
    if (v < 312) return 18;
    return 19;
}
inline uint32_t dSymbol(uint32_t v)
{
    const uint32_t u = v + 4;
    const uint32_t g = uint32_t(std::bit_width(u)) - 3;
    return 4 * g + ((u >> g) & 3);
}

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}
inline uint16_t load16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline void store32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store64(uint8_t* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline uint64_t lowBits(uint64_t v, int n)
{
    return n == 0 ? 0 : (v & (~uint64_t(0) >> (64 - n)));
}

} // namespace platform::compression::detail
