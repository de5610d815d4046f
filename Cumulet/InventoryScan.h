#pragma once

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>

// Progress of a cloud inventory scan. Mid-page values count every delivered
// record, the value after a page counts distinct names: it need not rise.
struct CloudScanProgress {
    qint64 scannedRecords = 0;
    QMap<QString, qint64> countsByRecordType;
    std::optional<QDateTime> latestModificationDate;
    qint64 serverBatchCount = 0;
    bool operator==(const CloudScanProgress&) const = default;
};

// Why a scan stopped early, with the count it had reached.
struct CloudInventoryScanError {
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudInventoryScanError");
    enum class Case { stalled, noProgress, cancelled };
    Case kind = Case::stalled;
    qint64 scannedRecords = 0;

    static CloudInventoryScanError stalled(qint64 n) { return {Case::stalled, n}; }
    static CloudInventoryScanError noProgress(qint64 n) { return {Case::noProgress, n}; }
    static CloudInventoryScanError cancelled(qint64 n) { return {Case::cancelled, n}; }
    bool operator==(const CloudInventoryScanError&) const = default;

    platform::Error toError() const;
    static std::optional<CloudInventoryScanError> from(const platform::Error& error);
};

// What one page's callbacks gather. The stop reason is set by the watchdog or
// a cancel (first one wins) under its lock; everything else is written only by
// the operation's callbacks, one at a time, and read at its completion.
class ZoneIdentifierCollector {
public:
    enum class StopReason { stalled, cancelled };

    ZoneIdentifierCollector(QMap<QString, qint64> baseCounts, std::optional<QDateTime> baseModificationDate,
                            qint64 baseBatchCount);

    // Appends the pair; the new number of identifiers.
    qsizetype record(const QString& recordType, const QString& recordName, const std::optional<QDateTime>& modified);
    CloudScanProgress progress() const;

    // False when a reason was set already.
    bool stop(StopReason reason);
    std::optional<StopReason> stopReason() const;

    QList<std::pair<QString, QString>> identifiers;
    std::optional<platform::cloud::ChangeToken> finalToken;
    std::optional<platform::cloud::ChangeToken> intermediateToken;
    bool moreComing = false;
    std::optional<platform::Error> error;
    std::optional<QDateTime> latestModificationDate;
    qint64 pageBatchCount = 0;

private:
    mutable std::mutex m_stopLock;
    std::optional<StopReason> m_stopReason;
    const QMap<QString, qint64> m_baseCounts;
    const qint64 m_baseBatchCount;
    QMap<QString, qint64> m_pageCounts;
};

// When a page last heard from the cloud, on the boot-time clock.
class ScanActivityMonitor {
public:
    explicit ScanActivityMonitor(platform::Clock::Duration start) : m_lastActivity(start) {}
    void recordActivity(platform::Clock::Duration at);
    platform::Clock::Duration lastActivity() const;

private:
    mutable std::mutex m_lock;
    platform::Clock::Duration m_lastActivity;
};

struct ZoneIdentifierPage {
    QList<std::pair<QString, QString>> identifiers;
    std::optional<platform::cloud::ChangeToken> changeToken;
    bool moreComing = true;
    std::optional<platform::Error> failure;
    std::optional<QDateTime> latestModificationDate;
    qint64 serverBatchCount = 0;
};

namespace InventoryScan {

inline constexpr qint64 progressEvery = 200;
inline constexpr auto stallAfter = std::chrono::seconds(60);
inline constexpr auto watchdogInterval = std::chrono::seconds(5);

// The page as the completion sees it: a stop reason wins over any error.
ZoneIdentifierPage buildPage(const ZoneIdentifierCollector& collector);

// After a page without failure: none to go on, else the error that ends the
// scan (more coming without a new token).
std::optional<CloudInventoryScanError> progressCheck(const ZoneIdentifierPage& page,
                                                     const std::optional<platform::cloud::ChangeToken>& current,
                                                     qint64 distinctCount);

} // namespace InventoryScan
