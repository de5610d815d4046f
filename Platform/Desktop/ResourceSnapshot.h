#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// Readings of memory, swap, memory pressure and disk at one moment; a
// reading that fails stays empty.
struct ResourceReadings {
    quint64 memoryTotalBytes = 0;
    std::optional<quint64> memoryFreePages;  // available memory in pages
    std::optional<quint64> memoryPageSize;
    std::optional<qint64> diskTotalBytes;
    std::optional<qint64> diskAvailableBytes;
    std::optional<int> memoryPressureLevel;  // 1 normal, 2 warning, 4 critical
    std::optional<quint64> swapUsedBytes;
    std::optional<quint64> swapTotalBytes;
};

namespace resources {
// Reads everything; `diskPath` names the volume to measure, `procRoot` lets
// tests point at a fake /proc.
ResourceReadings capture(const QString& diskPath, const QString& procRoot = QStringLiteral("/proc"));
// The pressure level of /proc/pressure/memory text: 4 when tasks stall fully
// for 10% of the last 10 s or partly for 40%, 2 from 10% partly (or 2%
// fully), else 1; nothing when the text cannot be read.
std::optional<int> pressureLevelFromPsi(const QByteArray& text);
} // namespace resources

} // namespace platform
