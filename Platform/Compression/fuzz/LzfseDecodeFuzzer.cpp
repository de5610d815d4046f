// Feeds arbitrary bytes to the LZFSE decoder, one-shot and in slices, and
// checks that both agree; then checks that the encoder round-trips the bytes.
#include "Platform/Compression/Lzfse.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace platform::compression;

namespace {

// Both decoding paths get this same 8 MiB limit; with different limits they could disagree on a
// valid stream.
constexpr qint64 kLimit = 8 << 20;

std::optional<QByteArray> decodeOneShot(QByteArrayView in)
{
    try {
        return lzfseDecompress(in, kLimit);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

std::optional<QByteArray> decodeInSlices(QByteArrayView in, qsizetype slice)
{
    try {
        LzfseDecoder decoder;
        decoder.setOutputLimit(kLimit);
        QByteArray out;
        // Output is taken after every write, so the decoder must keep working once its earlier
        // output has been removed. If a later slice throws, the partial output is dropped and the
        // result is nullopt, as in the one-shot path.
        for (qsizetype at = 0; at < in.size(); at += slice) {
            decoder.write(in.sliced(at, std::min(slice, in.size() - at)));
            out += decoder.takeOutput();
        }
        decoder.finish();
        out += decoder.takeOutput();
        return out;
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView in(reinterpret_cast<const char*>(data), qsizetype(size));

    const auto whole = decodeOneShot(in);
    // The last input byte picks a slice of 1 to 97 bytes, so a given input always splits the same
    // way; empty input has no last byte to read.
    const qsizetype slice = size ? 1 + (data[size - 1] % 97) : 1;
    const auto sliced = decodeInSlices(in, slice);
    if (whole.has_value() != sliced.has_value() || (whole && *whole != *sliced))
        std::abort();

    const QByteArray packed = lzfseCompress(in);
    const auto back = decodeOneShot(packed);
    if (!back || *back != in.toByteArray())
        std::abort();
    return 0;
}
