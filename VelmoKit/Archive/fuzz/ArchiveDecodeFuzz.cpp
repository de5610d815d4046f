// Decodes arbitrary bytes as a library archive; what decodes must encode and
// decode again to the same JSON.
#include "Platform/Core/Error.h"
#include "VelmoKit/Archive/ArchiveRecords.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    VelmoStruct archive;
    try {
        archive = archivecoding::decodeArchive(bytes);
    } catch (const platform::Error&) {
        return 0;
    }
    const QByteArray once = archivecoding::encodeArchive(archive);
    const QByteArray twice = archivecoding::encodeArchive(archivecoding::decodeArchive(once));
    if (once != twice)
        std::abort();
    return 0;
}
