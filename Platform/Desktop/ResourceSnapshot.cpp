/*
 * Takes one reading of memory, swap, memory pressure and disk space from the kernel's text files
 * and statvfs(). capture() treats each source by itself, so one that fails leaves its own fields
 * unset and the others intact. The parsers work on bytes and open no files, so they can be run on
 * made-up text.
 */
#include "Platform/Desktop/ResourceSnapshot.h"

#include <QFile>
#include <QHash>
#include <QList>

#include <sys/statvfs.h>
#include <unistd.h>

namespace platform::resources {

namespace {

QByteArray readSmall(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(64 * 1024);
}

// "MemTotal:  16314152 kB" lines, in bytes.
QHash<QByteArray, quint64> parseMeminfo(const QByteArray& text)
{
    QHash<QByteArray, quint64> values;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // simplified() folds the padding, which makes the number part 0 and the unit part 1; a
        // line without a unit gives an empty part 1 and is taken as it stands.
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const quint64 v = parts.value(0).toULongLong(&ok);
        if (!ok)
            continue;
        values.insert(line.left(colon), parts.value(1) == "kB" ? v * 1024 : v);
    }
    return values;
}

std::optional<double> avg10(const QByteArray& line)
{
    for (const QByteArray& field : line.split(' ')) {
        if (field.startsWith("avg10=")) {
            bool ok = false;
            const double v = field.mid(6).toDouble(&ok);
            if (ok)
                return v;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<int> pressureLevelFromPsi(const QByteArray& text)
{
    std::optional<double> some, full;
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("some "))
            some = avg10(line);
        else if (line.startsWith("full "))
            full = avg10(line);
    }
    // The "some" line is required, while a missing "full" line counts as 0.
    if (!some)
        return std::nullopt;
    const double f = full.value_or(0);
    // The higher level is tested first: some=12 with full=0 gives 2, but full=10 gives 4 whatever
    // "some" is.
    if (f >= 10 || *some >= 40)
        return 4;
    if (*some >= 10 || f >= 2)
        return 2;
    return 1;
}

ResourceReadings capture(const QString& diskPath, const QString& procRoot)
{
    ResourceReadings r;
    const auto mem = parseMeminfo(readSmall(procRoot + QStringLiteral("/meminfo")));
    r.memoryTotalBytes = mem.value("MemTotal");
    const long page = ::sysconf(_SC_PAGESIZE);
    if (mem.contains("MemAvailable") && page > 0) {
        r.memoryPageSize = quint64(page);
        // 8000000 kB with pages of 4096 bytes make 2000000 pages.
        r.memoryFreePages = mem.value("MemAvailable") / quint64(page);
    }
    if (mem.contains("SwapTotal") && mem.contains("SwapFree")) {
        r.swapTotalBytes = mem.value("SwapTotal");
        const quint64 free = mem.value("SwapFree");
        // The values are unsigned, so a plain subtraction would wrap if free exceeded the total.
        r.swapUsedBytes = *r.swapTotalBytes > free ? *r.swapTotalBytes - free : 0;
    }
    r.memoryPressureLevel = pressureLevelFromPsi(readSmall(procRoot + QStringLiteral("/pressure/memory")));
    struct statvfs vfs {};
    if (!diskPath.isEmpty() && ::statvfs(QFile::encodeName(diskPath).constData(), &vfs) == 0) {
        r.diskTotalBytes = qint64(vfs.f_blocks) * qint64(vfs.f_frsize);
        // f_bavail leaves out the blocks reserved for root; both counts are in units of f_frsize.
        r.diskAvailableBytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
    }
    return r;
}

} // namespace platform::resources
