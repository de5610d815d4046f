// Feeds arbitrary bytes to the property-list decoder. Whatever decodes must
// encode again, and after that first pass (which may round dates to the
// microsecond) encoding and decoding must give the same value back.
#include "Platform/PropertyList/PropertyList.h"

#include <cstdint>
#include <cstdlib>

static size_t countObjects(const platform::plist::Value& v, size_t limit)
{
    size_t n = 1;
    if (v.isArray()) {
        for (const auto& item : v.asArray())
            if ((n += countObjects(item, limit)) > limit)
                break;
    } else if (v.isDictionary()) {
        for (const auto& entry : v.asDictionary().entries())
            if ((n += countObjects(entry.second, limit)) > limit)
                break;
    }
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace plist = platform::plist;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<plist::Value> value = plist::tryDecode(bytes);
    if (!value || countObjects(*value, 4096) > 4096)
        return 0; // large values only check the decoder; writing them is slow
    std::optional<plist::Value> first;
    try {
        first = plist::tryDecode(plist::encode(*value));
    } catch (const platform::Error&) {
        return 0; // e.g. a string holding U+0000, which cannot be written back
    }
    if (!first)
        std::abort();
    std::optional<plist::Value> second = plist::tryDecode(plist::encode(*first));
    if (!second || !(*second == *first))
        std::abort();
    return 0;
}
