// Feeds arbitrary bytes to the RTF reader, then writes what it read and reads
// that back: the second read must give the same string.
#include "Platform/Core/Error.h"
#include "Platform/RichText/Rtf.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace platform::richtext;
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    AttributedString text;
    try {
        text = readRtf(bytes);
    } catch (const platform::Error&) {
        if (looksLikeRtf(bytes))
            std::abort(); // only non-RTF input may be refused
        return 0;
    }
    (void)text.limitedToLines(2);

    // What was read writes out and reads back unchanged, and the bytes are stable.
    const QByteArray written = writeRtf(text);
    const AttributedString again = readRtf(written);
    if (!(again == text))
        std::abort();
    if (writeRtf(again) != written)
        std::abort();
    return 0;
}
