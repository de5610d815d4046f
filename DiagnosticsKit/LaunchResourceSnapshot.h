#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One reading of memory, disk and swap, taken by the helper at every
// unexpected exit of the app and by the app at launch. Both programs store and
// read it in one JSON form and classify it by one alert rule.
struct LaunchResourceSnapshot {
    enum class MemoryPressureLevel { normal = 1, warning = 2, critical = 4 };
    enum class ResourceAlert { none, lowDiskSpace, highMemoryPressure, lowDiskAndMemoryPressure };

    quint64 memoryTotalBytes = 0;
    std::optional<quint64> memoryFreePages;
    std::optional<quint64> memoryPageSize;
    std::optional<qint64> diskTotalBytes;
    std::optional<qint64> diskAvailableBytes;
    std::optional<MemoryPressureLevel> memoryPressureLevel;
    std::optional<quint64> swapUsedBytes;
    std::optional<quint64> swapTotalBytes;

    bool operator==(const LaunchResourceSnapshot&) const = default;

    // The folder whose volume is measured: the app-group container, else home.
    static QString resourceDiskURL(const QString& appGroupIdentifier);
    // Reads everything now; a reading that fails stays absent. Never fails.
    static LaunchResourceSnapshot capture(const QString& diskURL, const QString& procRoot = QStringLiteral("/proc"));

    // 1, 2 or 4; anything else gives nothing.
    static std::optional<MemoryPressureLevel> pressureLevel(qint64 rawValue);
    static QString pressureText(MemoryPressureLevel level); // "normal", "warning", "critical"
    static QString alertText(ResourceAlert alert);          // "none", "low_disk_space", ...

    ResourceAlert resourceAlert() const;
    // Free pages times page size, when both are known and the product fits.
    std::optional<quint64> memoryFreeBytes() const;
    // The poorer reading of each kind; `this` is the stored snapshot, `current`
    // the new one.
    LaunchResourceSnapshot merged(const LaunchResourceSnapshot& current) const;

    // Compact JSON object, absent values left out.
    QByteArray toJson() const;
    // Nothing when the data is not such an object, lacks "memoryTotalBytes",
    // has a value of the wrong type or an unknown pressure level.
    static std::optional<LaunchResourceSnapshot> fromJson(const QByteArray& data);
};
