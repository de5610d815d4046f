/*
 * Turns raw platform readings into one snapshot of memory, disk, swap and pressure, and judges,
 * combines and stores such snapshots. capture() keeps paired values only when both halves were
 * read, so later steps can take an empty optional as "not known". resourceAlert() and
 * memoryFreeBytes() work from the fields alone, without reading the system again. merged() joins a
 * stored snapshot with a newer one and compares free memory through memoryFreeBytes(). toJson()
 * and fromJson() are the two ends of the stored form, and pressureLevel() filters pressure values
 * both from the platform and from that form.
 */
#include "DiagnosticsKit/LaunchResourceSnapshot.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/ResourceSnapshot.h"

#include <limits>

namespace {

// Decimal bytes, compared with a strict "less than": exactly 5,000,000,000 available bytes do not
// count as low.
constexpr qint64 kLowDiskBytes = 5'000'000'000;
// 4 * 1024 * 1024 * 1024 bytes, the least swap use that can raise an alert at the warning level
// when memory is larger than that.
constexpr quint64 kFourGiB = 4'294'967'296ull;

// A lone value wins over an absent one, so the result is empty only when both sides are.
template<class T>
std::optional<T> smaller(const std::optional<T>& a, const std::optional<T>& b)
{
    if (a && b)
        return std::min(*a, *b);
    return a ? a : b;
}

// Same rule for absent values as smaller(). It also serves the pressure level, whose enum values
// 1, 2 and 4 rise with severity, so the larger one is the worse one.
template<class T>
std::optional<T> larger(const std::optional<T>& a, const std::optional<T>& b)
{
    if (a && b)
        return std::max(*a, *b);
    return a ? a : b;
}

} // namespace

QString LaunchResourceSnapshot::resourceDiskURL(const QString& appGroupIdentifier)
{
    return platform::paths::appGroupContainer(appGroupIdentifier);
}

LaunchResourceSnapshot LaunchResourceSnapshot::capture(const QString& diskURL, const QString& procRoot)
{
    const platform::ResourceReadings r = platform::resources::capture(diskURL, procRoot);
    LaunchResourceSnapshot s;
    s.memoryTotalBytes = r.memoryTotalBytes;
    // A page count means nothing without its page size, so the two are kept or dropped together. A
    // page size of zero would turn an unknown amount into "0 bytes free", hence it counts as a
    // failed reading.
    if (r.memoryFreePages && r.memoryPageSize && *r.memoryPageSize != 0) {
        s.memoryFreePages = r.memoryFreePages;
        s.memoryPageSize = r.memoryPageSize;
    }
    if (r.diskTotalBytes && r.diskAvailableBytes) {
        s.diskTotalBytes = r.diskTotalBytes;
        s.diskAvailableBytes = r.diskAvailableBytes;
    }
    // A raw level outside 1, 2 and 4 leaves the field empty here, whereas fromJson() refuses the
    // whole object for it.
    if (r.memoryPressureLevel)
        s.memoryPressureLevel = pressureLevel(*r.memoryPressureLevel);
    if (r.swapUsedBytes && r.swapTotalBytes) {
        s.swapUsedBytes = r.swapUsedBytes;
        s.swapTotalBytes = r.swapTotalBytes;
    }
    return s;
}

std::optional<LaunchResourceSnapshot::MemoryPressureLevel> LaunchResourceSnapshot::pressureLevel(qint64 rawValue)
{
    switch (rawValue) {
    case 1:
        return MemoryPressureLevel::normal;
    case 2:
        return MemoryPressureLevel::warning;
    case 4:
        return MemoryPressureLevel::critical;
    default:
        return std::nullopt;
    }
}

QString LaunchResourceSnapshot::pressureText(MemoryPressureLevel level)
{
    switch (level) {
    case MemoryPressureLevel::normal:
        return QStringLiteral("normal");
    case MemoryPressureLevel::warning:
        return QStringLiteral("warning");
    case MemoryPressureLevel::critical:
        return QStringLiteral("critical");
    }
    // Reached only when the enum holds a value outside its enumerators; the result is then a null
    // string.
    return {};
}

QString LaunchResourceSnapshot::alertText(ResourceAlert alert)
{
    switch (alert) {
    case ResourceAlert::none:
        return QStringLiteral("none");
    case ResourceAlert::lowDiskSpace:
        return QStringLiteral("low_disk_space");
    case ResourceAlert::highMemoryPressure:
        return QStringLiteral("high_memory_pressure");
    case ResourceAlert::lowDiskAndMemoryPressure:
        return QStringLiteral("low_disk_and_memory_pressure");
    }
    return {};
}

// Disk and memory are judged separately and then combined. Absent readings never raise an alert by
// themselves: an empty optional fails both the disk test and the comparisons with a pressure
// level.
LaunchResourceSnapshot::ResourceAlert LaunchResourceSnapshot::resourceAlert() const
{
    const bool lowDisk = diskAvailableBytes && *diskAvailableBytes < kLowDiskBytes;
    bool memory = memoryPressureLevel == MemoryPressureLevel::critical;
    // Swap matters only while the level is not already critical. The test for zero is needed
    // because an unknown memory total of 0 would make "swap >= total" true for any swap value.
    if (!memory && swapUsedBytes && memoryTotalBytes != 0) {
        const quint64 swap = *swapUsedBytes;
        // With 16 GiB of memory, 16 GiB of swap alerts at any level, while at the warning level 8
        // GiB is enough. With 6 GiB of memory half would be 3 GiB, so the 4 GiB floor decides
        // instead.
        memory = swap >= memoryTotalBytes
              || (memoryPressureLevel == MemoryPressureLevel::warning && swap >= kFourGiB
                  && swap >= (memoryTotalBytes >> 1));
    }
    if (lowDisk && memory)
        return ResourceAlert::lowDiskAndMemoryPressure;
    if (memory)
        return ResourceAlert::highMemoryPressure;
    return lowDisk ? ResourceAlert::lowDiskSpace : ResourceAlert::none;
}

std::optional<quint64> LaunchResourceSnapshot::memoryFreeBytes() const
{
    if (!memoryFreePages || !memoryPageSize)
        return std::nullopt;
    quint64 product = 0;
    // Both factors are 64-bit and may come from stored JSON, so a product that does not fit counts
    // as unknown instead of wrapping to a small number that would look like scarce memory.
    if (__builtin_mul_overflow(*memoryFreePages, *memoryPageSize, &product))
        return std::nullopt;
    return product;
}

// Keeps the worse value of each kind, so a recovery seen in the newer snapshot does not hide the
// earlier shortage. Neither input is changed.
LaunchResourceSnapshot LaunchResourceSnapshot::merged(const LaunchResourceSnapshot& current) const
{
    const LaunchResourceSnapshot& stored = *this;
    LaunchResourceSnapshot m;
    m.memoryTotalBytes = std::max(stored.memoryTotalBytes, current.memoryTotalBytes);
    const auto storedFree = stored.memoryFreeBytes();
    const auto currentFree = current.memoryFreeBytes();
    if (storedFree && currentFree) {
        // Compared in bytes, since page sizes may differ: 1000 stored pages of 16384 bytes are
        // 16,384,000, and 2000 current pages of 4096 bytes are 8,192,000, so the current pair is
        // taken despite its higher count. A tie keeps the stored pair.
        const auto& from = *currentFree < *storedFree ? current : stored;
        m.memoryFreePages = from.memoryFreePages;
        m.memoryPageSize = from.memoryPageSize;
    } else if (storedFree || currentFree) {
        const auto& from = storedFree ? stored : current;
        m.memoryFreePages = from.memoryFreePages;
        m.memoryPageSize = from.memoryPageSize;
    } else {
        m.memoryFreePages = stored.memoryFreePages ? stored.memoryFreePages : current.memoryFreePages;
        m.memoryPageSize = stored.memoryPageSize ? stored.memoryPageSize : current.memoryPageSize;
    }
    // The total is a property of the volume, not a shortage, so the stored value stands when there
    // is one; only the available space takes the minimum.
    m.diskTotalBytes = stored.diskTotalBytes ? stored.diskTotalBytes : current.diskTotalBytes;
    m.diskAvailableBytes = smaller(stored.diskAvailableBytes, current.diskAvailableBytes);
    m.memoryPressureLevel = larger(stored.memoryPressureLevel, current.memoryPressureLevel);
    m.swapUsedBytes = larger(stored.swapUsedBytes, current.swapUsedBytes);
    m.swapTotalBytes = larger(stored.swapTotalBytes, current.swapTotalBytes);
    return m;
}

QByteArray LaunchResourceSnapshot::toJson() const
{
    platform::json::Ordered j = platform::json::Ordered::object();
    // Written even when it is 0, because fromJson() refuses an object without this member.
    j["memoryTotalBytes"] = memoryTotalBytes;
    if (memoryFreePages)
        j["memoryFreePages"] = *memoryFreePages;
    if (memoryPageSize)
        j["memoryPageSize"] = *memoryPageSize;
    if (diskTotalBytes)
        j["diskTotalBytes"] = *diskTotalBytes;
    if (diskAvailableBytes)
        j["diskAvailableBytes"] = *diskAvailableBytes;
    // Stored as the enum's number (1, 2 or 4), which pressureLevel() maps back on reading.
    if (memoryPressureLevel)
        j["memoryPressureLevel"] = int(*memoryPressureLevel);
    if (swapUsedBytes)
        j["swapUsedBytes"] = *swapUsedBytes;
    if (swapTotalBytes)
        j["swapTotalBytes"] = *swapTotalBytes;
    return platform::json::write(j);
}

namespace {

using Json = platform::json::Sorted;

// A member that is missing or null reads as absent; a present one must be an
// integer in range, or the whole object is refused.
struct Reader {
    // Only a reference: the parsed document must outlive the reader.
    const Json& object;
    // Once false it stays false, so fromJson() can do a series of reads and test it a single time
    // at the end.
    bool ok = true;

    const Json* member(const char* key)
    {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return nullptr;
        // Fractions, texts and booleans all end here. The caller gets the same null as for an
        // absent member; only `ok` tells the two cases apart.
        if (!it->is_number_integer()) {
            ok = false;
            return nullptr;
        }
        return &*it;
    }
    std::optional<quint64> unsignedValue(const char* key)
    {
        const Json* v = member(key);
        if (!v)
            return std::nullopt;
        // Taken first because values above the signed 64-bit maximum exist only in the unsigned
        // form.
        if (v->is_number_unsigned())
            return v->get<quint64>();
        const qint64 n = v->get<qint64>();
        if (n < 0) {
            ok = false;
            return std::nullopt;
        }
        return quint64(n);
    }
    std::optional<qint64> signedValue(const char* key)
    {
        const Json* v = member(key);
        if (!v)
            return std::nullopt;
        // Without this check a number above 9,223,372,036,854,775,807 would come out of the signed
        // conversion as a negative one.
        if (v->is_number_unsigned() && v->get<quint64>() > quint64(std::numeric_limits<qint64>::max())) {
            ok = false;
            return std::nullopt;
        }
        return v->get<qint64>();
    }
};

} // namespace

std::optional<LaunchResourceSnapshot> LaunchResourceSnapshot::fromJson(const QByteArray& data)
{
    const auto parsed = platform::json::tryParse<Json>(data);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Reader r{*parsed};
    LaunchResourceSnapshot s;
    const auto total = r.unsignedValue("memoryTotalBytes");
    if (!total)
        return std::nullopt;
    s.memoryTotalBytes = *total;
    s.memoryFreePages = r.unsignedValue("memoryFreePages");
    s.memoryPageSize = r.unsignedValue("memoryPageSize");
    s.diskTotalBytes = r.signedValue("diskTotalBytes");
    s.diskAvailableBytes = r.signedValue("diskAvailableBytes");
    // An absent level is fine, but a present one must be known: a stored 3 refuses the object
    // instead of being dropped.
    if (const auto level = r.signedValue("memoryPressureLevel")) {
        s.memoryPressureLevel = pressureLevel(*level);
        if (!s.memoryPressureLevel)
            return std::nullopt;
    }
    s.swapUsedBytes = r.unsignedValue("swapUsedBytes");
    s.swapTotalBytes = r.unsignedValue("swapTotalBytes");
    // Covers the optional members read above, whose faulty values look merely absent until this
    // point.
    if (!r.ok)
        return std::nullopt;
    return s;
}
