/*
 * Checks how a launch resource snapshot is judged, stored, combined and captured. The tests fill
 * in readings by hand, starting from a memory total alone, and check the alert derived from them,
 * the JSON text in both directions, the merging of two snapshots and the free-byte product. The
 * last test writes imitation proc files under a test home directory and runs the capture over
 * them. Readings other than the memory total are optional, so many cases turn on the difference
 * between an absent reading and a zero one.
 */
#include "DiagnosticsKit/LaunchResourceSnapshot.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using Level = LaunchResourceSnapshot::MemoryPressureLevel;
using Alert = LaunchResourceSnapshot::ResourceAlert;

namespace {

// The unsigned 64-bit literal keeps products such as 16 * GiB, which is 17179869184, from
// overflowing a 32-bit int. Memory and swap rows use this binary unit, while the disk limit is a
// decimal 5'000'000'000.
constexpr quint64 GiB = 1ull << 30;

// Leaves the optional readings unset, so comparing a snapshot with this one also shows that
// nothing else was filled in.
LaunchResourceSnapshot memoryOnly(quint64 total)
{
    LaunchResourceSnapshot s;
    s.memoryTotalBytes = total;
    return s;
}

// Returns void because ASSERT_TRUE needs that; a failed open leaves only this helper, and the
// calling test goes on. The QFile destructor closes the file, so the bytes are written out before
// a capture reads them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // Opening for writing doesn't create missing directories, and pressure/memory sits one level
    // deeper than meminfo.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(LaunchResourceSnapshot, AlertTable)
{
    struct Row {
        const char* what;
        quint64 memory;
        std::optional<qint64> diskAvailable;
        std::optional<Level> level;
        std::optional<quint64> swapUsed;
        Alert alert;
    };
    // Under a warning level, swap has to be large in itself as well as against memory: 3 GiB on a
    // 4 GiB machine raises nothing, and 4 GiB less one byte on 6 GiB doesn't either, though both
    // exceed half of memory. Swap equal to memory raises the alert whatever the level. A memory
    // total of 0 switches the memory side off, since otherwise any swap would reach it.
    const Row rows[] = {
        {"disk just under 5 GB", 16 * GiB, 4'999'999'999, Level::normal, std::nullopt, Alert::lowDiskSpace},
        {"disk at 5 GB", 16 * GiB, 5'000'000'000, Level::normal, std::nullopt, Alert::none},
        {"critical, no disk readings", 16 * GiB, std::nullopt, Level::critical, std::nullopt, Alert::highMemoryPressure},
        {"critical and low disk", 16 * GiB, 1, Level::critical, 0, Alert::lowDiskAndMemoryPressure},
        {"16 GiB, warning, 8 GiB swap", 16 * GiB, std::nullopt, Level::warning, 8 * GiB, Alert::highMemoryPressure},
        {"8 GiB, warning, 5 GiB swap", 8 * GiB, std::nullopt, Level::warning, 5 * GiB, Alert::highMemoryPressure},
        {"4 GiB, warning, 3 GiB swap", 4 * GiB, std::nullopt, Level::warning, 3 * GiB, Alert::none},
        {"warning, swap just under 4 GiB", 6 * GiB, std::nullopt, Level::warning, 4 * GiB - 1, Alert::none},
        {"normal, 16 GiB, 8 GiB swap", 16 * GiB, std::nullopt, Level::normal, 8 * GiB, Alert::none},
        {"swap equals memory, normal", 4 * GiB, std::nullopt, Level::normal, 4 * GiB, Alert::highMemoryPressure},
        {"swap equals memory, no level", 4 * GiB, std::nullopt, std::nullopt, 4 * GiB, Alert::highMemoryPressure},
        {"memory 0: disk only", 0, 10, Level::warning, 8 * GiB, Alert::lowDiskSpace},
        {"no swap reading, warning", 1 * GiB, std::nullopt, Level::warning, std::nullopt, Alert::none},
        {"negative disk counts as low", 16 * GiB, -1, std::nullopt, std::nullopt, Alert::lowDiskSpace},
    };
    for (const Row& row : rows) {
        LaunchResourceSnapshot s = memoryOnly(row.memory);
        s.diskAvailableBytes = row.diskAvailable;
        s.memoryPressureLevel = row.level;
        s.swapUsedBytes = row.swapUsed;
        // The row text names the failing case, and EXPECT lets the remaining rows run.
        EXPECT_EQ(s.resourceAlert(), row.alert) << row.what;
    }
    EXPECT_EQ(LaunchResourceSnapshot::alertText(Alert::lowDiskAndMemoryPressure), "low_disk_and_memory_pressure");
    EXPECT_EQ(LaunchResourceSnapshot::alertText(Alert::lowDiskSpace), "low_disk_space");
}

TEST(LaunchResourceSnapshot, JsonWritesOnlyPresentReadings)
{
    // Absent readings leave out their keys altogether instead of writing null.
    EXPECT_EQ(memoryOnly(17179869184).toJson(), QByteArray(R"({"memoryTotalBytes":17179869184})"));

    LaunchResourceSnapshot full;
    // The largest unsigned 64-bit value, which a double can't hold exactly, so it must pass
    // through writing and reading as an integer.
    full.memoryTotalBytes = 18446744073709551615ull;
    full.memoryFreePages = 100;
    full.memoryPageSize = 4096;
    full.diskTotalBytes = 500'000'000'000;
    full.diskAvailableBytes = -3;
    full.memoryPressureLevel = Level::critical;
    full.swapUsedBytes = 7;
    full.swapTotalBytes = 8;
    const QByteArray json = full.toJson();
    // The comparison is byte for byte, so key order and the lack of spaces are part of what is
    // fixed here, as is critical being stored as 4.
    EXPECT_EQ(json, QByteArray(R"({"memoryTotalBytes":18446744073709551615,"memoryFreePages":100,"memoryPageSize":4096,)"
                               R"("diskTotalBytes":500000000000,"diskAvailableBytes":-3,"memoryPressureLevel":4,)"
                               R"("swapUsedBytes":7,"swapTotalBytes":8})"));
    EXPECT_EQ(LaunchResourceSnapshot::fromJson(json), full);
}

TEST(LaunchResourceSnapshot, JsonReadingRules)
{
    struct Row {
        const char* json;
        bool readable;
    };
    // Only the memory total is required. Null counts as absent and unknown keys are skipped, but a
    // known key with a wrong type, a fraction, an unknown level or a value out of range rejects
    // the whole text. The disk total is refused at 18446744073709551615 because that exceeds a
    // signed 64-bit integer.
    const Row rows[] = {
        {R"({"memoryTotalBytes": 17179869184, "memoryPressureLevel": 3})", false},
        {R"({"memoryTotalBytes": 17179869184, "memoryPressureLevel": 0})", false},
        {R"({"memoryTotalBytes": 17179869184, "swapUsedBytes": null})", true},
        {R"({"memoryTotalBytes": 17179869184, "future": "ignored"})", true},
        {R"({"memoryFreePages": 1})", false},
        {R"({"memoryTotalBytes": "16"})", false},
        {R"({"memoryTotalBytes": 1.5})", false},
        {R"({"memoryTotalBytes": -1})", false},
        {R"({"memoryTotalBytes": 1, "swapTotalBytes": -1})", false},
        {R"({"memoryTotalBytes": 1, "diskTotalBytes": 18446744073709551615})", false},
        {R"([1])", false},
        {R"(not json)", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(LaunchResourceSnapshot::fromJson(row.json).has_value(), row.readable) << row.json;

    const auto noSwap = LaunchResourceSnapshot::fromJson(R"({"memoryTotalBytes": 17179869184, "swapUsedBytes": null})");
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(noSwap);
    EXPECT_EQ(*noSwap, memoryOnly(17179869184));
}

TEST(LaunchResourceSnapshot, MergeKeepsThePoorerReadings)
{
    LaunchResourceSnapshot stored = memoryOnly(8 * GiB);
    stored.diskAvailableBytes = 10'000'000'000;
    stored.diskTotalBytes = 100;
    stored.memoryPressureLevel = Level::warning;
    stored.memoryFreePages = 10;
    stored.memoryPageSize = 4096;
    stored.swapUsedBytes = 5;
    LaunchResourceSnapshot current = memoryOnly(16 * GiB);
    current.diskAvailableBytes = 2'000'000'000;
    current.diskTotalBytes = 200;
    current.memoryPressureLevel = Level::normal;
    current.memoryFreePages = 1;
    current.memoryPageSize = 16384; // 16 KiB free: fewer bytes than 40 KiB
    current.swapTotalBytes = 9;

    // Free memory is compared in bytes, not pages: 1 * 16384 is less than 10 * 4096 = 40960, so
    // both fields come from current. Each swap reading is known on one side only and survives from
    // there.
    const LaunchResourceSnapshot m = stored.merged(current);
    EXPECT_EQ(m.memoryTotalBytes, 16 * GiB);
    EXPECT_EQ(m.diskAvailableBytes, 2'000'000'000);
    EXPECT_EQ(m.diskTotalBytes, 100); // the stored one when present
    EXPECT_EQ(m.memoryPressureLevel, Level::warning);
    EXPECT_EQ(m.memoryFreePages, 1u);
    EXPECT_EQ(m.memoryPageSize, 16384u);
    EXPECT_EQ(m.swapUsedBytes, 5u);
    EXPECT_EQ(m.swapTotalBytes, 9u);

    // With the worse level now on the other side, the result follows severity and not the side it
    // came from.
    current.memoryPressureLevel = Level::critical;
    EXPECT_EQ(stored.merged(current).memoryPressureLevel, Level::critical);

    // Free bytes known on one side only: both fields come from it together.
    LaunchResourceSnapshot pagesOnly = memoryOnly(1);
    pagesOnly.memoryFreePages = 3;
    const LaunchResourceSnapshot fromCurrent = pagesOnly.merged(current);
    EXPECT_EQ(fromCurrent.memoryFreePages, 1u);
    EXPECT_EQ(fromCurrent.memoryPageSize, 16384u);
    // Neither side has free bytes: each field on its own, stored first.
    LaunchResourceSnapshot sizeOnly = memoryOnly(1);
    sizeOnly.memoryPageSize = 4096;
    const LaunchResourceSnapshot apart = pagesOnly.merged(sizeOnly);
    EXPECT_EQ(apart.memoryFreePages, 3u);
    EXPECT_EQ(apart.memoryPageSize, 4096u);
}

TEST(LaunchResourceSnapshot, FreeBytesNeedBothReadingsAndNoOverflow)
{
    LaunchResourceSnapshot s = memoryOnly(1);
    s.memoryFreePages = 10;
    EXPECT_EQ(s.memoryFreeBytes(), std::nullopt);
    s.memoryPageSize = 4096;
    EXPECT_EQ(s.memoryFreeBytes(), 40960u);
    // 2^60 pages of 4096 bytes make 2^72, which would wrap to 0 in 64 bits; the result must be
    // empty, not a false zero.
    s.memoryFreePages = 1ull << 60;
    EXPECT_EQ(s.memoryFreeBytes(), std::nullopt);
}

TEST(LaunchResourceSnapshot, CaptureOverProc)
{
    const QString home = testsupport::homePath();
    const QString proc = home + QStringLiteral("/fakeproc");
    writeFile(proc + QStringLiteral("/meminfo"), "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n"
                                                 "SwapTotal:       2000000 kB\nSwapFree:        500000 kB\n");
    writeFile(proc + QStringLiteral("/pressure/memory"),
              "some avg10=20.00 avg60=0 avg300=0 total=1\nfull avg10=0 avg60=0 avg300=0 total=0\n");
    // Swap in use is total minus free, 2000000 - 500000 = 1500000 kB, and kB here means 1024
    // bytes. The some line's avg10 of 20.00 yields warning even though the full line is at 0.
    const auto s = LaunchResourceSnapshot::capture(home, proc);
    EXPECT_EQ(s.memoryTotalBytes, 16000000ull * 1024);
    // Only presence is checked for free memory, and likewise for the disk readings, which come
    // from the real volume holding the home directory.
    EXPECT_TRUE(s.memoryFreePages && s.memoryPageSize);
    EXPECT_EQ(s.memoryPressureLevel, Level::warning);
    EXPECT_EQ(s.swapUsedBytes, 1500000ull * 1024);
    EXPECT_EQ(s.swapTotalBytes, 2000000ull * 1024);
    EXPECT_TRUE(s.diskTotalBytes && s.diskAvailableBytes);

    // Everything failed but memory: the JSON has only the one key.
    const auto none = LaunchResourceSnapshot::capture(home + QStringLiteral("/missing"), home + QStringLiteral("/noproc"));
    // A failed memory reading becomes 0, because that field is not optional.
    EXPECT_EQ(none, memoryOnly(0));
    EXPECT_EQ(none.toJson(), QByteArray(R"({"memoryTotalBytes":0})"));

    // Without a proc argument the capture reads the running machine, so only a non-zero total can
    // be expected.
    EXPECT_GT(LaunchResourceSnapshot::capture(LaunchResourceSnapshot::resourceDiskURL(QStringLiteral("g.test"))).memoryTotalBytes, 0u);
}
