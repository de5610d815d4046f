#pragma once

#include "Velmo/SyncStatus/SyncErrorDetail.h"

#include "StratovaCore/CloudSyncStatus.h"

#include <QLocale>
#include <QString>

#include <optional>

// The one-line sync status of the settings window's sync pane, as pure
// functions of the engine's status and fetch progress. A line that carries
// a detail ends with "Check Detail", which the pane turns into a link.
namespace SyncStatusLine {

// The engine's fetch progress, as the line reads it.
struct FetchProgress {
    enum class Case { countingCloudRecords, fetching };
    Case kind = Case::fetching;
    qint64 count = 0; // counted, or received
    std::optional<qint64> expectedTotal;

    static FetchProgress countingCloudRecords(qint64 counted) { return {Case::countingCloudRecords, counted, {}}; }
    static FetchProgress fetching(qint64 received, std::optional<qint64> total) { return {Case::fetching, received, total}; }
    bool operator==(const FetchProgress&) const = default;
};

struct LastSyncStatus {
    QString statusText;
    std::optional<SyncErrorDetail> errorDetail; // only while the status is a failure
};

// "Syncing…" without usable progress; otherwise the count, the
// received number, or "received/total" with the received number capped at
// the total. Numbers use the locale's grouping.
QString syncingText(const std::optional<FetchProgress>& progress, const QLocale& locale = QLocale());

// "Last Synced: <lastSyncText>" without an error; with one, the warning line
// of its category and its detail.
LastSyncStatus lastSyncStatus(const std::optional<platform::Error>& error, const QString& lastSyncText);

// The line for a status: idle and failed as above, syncing by the progress,
// waitingForRetry "Connection issue, retrying automatically".
LastSyncStatus statusLine(const CloudSyncStatus& status, const std::optional<FetchProgress>& progress,
                          const QString& lastSyncText, const QLocale& locale = QLocale());

} // namespace SyncStatusLine
