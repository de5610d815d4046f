/*
 * Computes the one-line sync status and, for a failure, the detail that goes with it. statusLine
 * is the entry: it sends idle and failed states to lastSyncStatus and a running sync to
 * syncingText. lastSyncStatus builds a SyncErrorDetail from the error and chooses the warning by
 * its category. Nothing is stored between calls; the result follows from the arguments and the
 * localised texts, apart from the fresh id in each detail.
 */
#include "Velmo/SyncStatus/SyncStatusLine.h"

#include "Platform/Core/Localization.h"

namespace SyncStatusLine {

using platform::formatLocalized;
using platform::localized;
using Type = SyncErrorDetail::ErrorType;

QString syncingText(const std::optional<FetchProgress>& progress, const QLocale& locale)
{
    const QString plain = localized(QStringLiteral("sync.in-syncing"), QStringLiteral("Syncing…"));
    if (!progress)
        return plain;
    switch (progress->kind) {
    case FetchProgress::Case::countingCloudRecords:
        // A count of zero says nothing yet, so the plain line stays until the first record is
        // counted.
        if (progress->count <= 0)
            return plain;
        return formatLocalized(localized(QStringLiteral("sync.in-syncing-counting-%@"),
                                         QStringLiteral("Syncing\u2026 counting records %@")),
                               {locale.toString(progress->count)});
    case FetchProgress::Case::fetching:
        if (!progress->expectedTotal) {
            if (progress->count <= 0)
                return plain;
            return formatLocalized(localized(QStringLiteral("sync.in-syncing-received-%@"),
                                             QStringLiteral("Syncing\u2026 received %@")),
                                   {locale.toString(progress->count)});
        }
        // With a known total even zero received is shown, as "0/50". The cap keeps the line from
        // passing its total: 70 received of 50 reads "50/50". A total of zero falls through to the
        // plain text.
        if (const qint64 total = *progress->expectedTotal; total > 0) {
            return formatLocalized(localized(QStringLiteral("sync.in-syncing-%@-%@"),
                                             QStringLiteral("Syncing\u2026 %@/%@")),
                                   {locale.toString(std::min(progress->count, total)), locale.toString(total)});
        }
        return plain;
    }
    return plain;
}

LastSyncStatus lastSyncStatus(const std::optional<platform::Error>& error, const QString& lastSyncText)
{
    if (!error) {
        return {formatLocalized(localized(QStringLiteral("sync.last-synced-%@"), QStringLiteral("Last Synced: %@")),
                                {lastSyncText}),
                std::nullopt};
    }
    // Built anew on each call, so asking twice about the same failure gives equal texts but
    // details with different ids.
    SyncErrorDetail detail(*error);
    QString text;
    switch (detail.errorType) {
    case Type::quotaExceeded:
        text = localized(QStringLiteral("sync.icloud-storage-full.check-detail"),
                         QStringLiteral("\u26A0\uFE0F Sync storage is full, Check Detail."));
        break;
    case Type::userDeletedZone:
        text = localized(QStringLiteral("sync.icloud-purge.check-detail"),
                         QStringLiteral("\u26A0\uFE0F Sync Database Deleted, Check Detail."));
        break;
    case Type::accountChanged:
        text = localized(QStringLiteral("sync.account-change.paused-check-detail"),
                         QStringLiteral("\u26A0\uFE0F Sync paused until you choose what to do with this device's "
                                        "data. Check Detail."));
        break;
    case Type::network:
        text = localized(QStringLiteral("sync.network-retrying.check-detail"),
                         QStringLiteral("\u26A0\uFE0F Can't reach the sync location, retrying automatically. "
                                        "Check Detail."));
        break;
    // These categories share one line and differ only in the detail. They are listed instead of
    // using a default, so that a compiler with switch warnings can point out a new category, whose
    // text would otherwise stay empty.
    case Type::notAuthenticated:
    case Type::limitExceeded:
    case Type::accountTemporarilyUnavailable:
    case Type::other:
        text = localized(QStringLiteral("sync.sync-failed-check-detail"),
                         QStringLiteral("\u26A0\uFE0F Sync Failed, Check Detail."));
        break;
    }
    // The detail is moved out only here, after the switch has read its category.
    return {text, std::move(detail)};
}

LastSyncStatus statusLine(const CloudSyncStatus& status, const std::optional<FetchProgress>& progress,
                          const QString& lastSyncText, const QLocale& locale)
{
    switch (status.kind()) {
    case CloudSyncStatus::Case::idle:
        return lastSyncStatus(std::nullopt, lastSyncText);
    case CloudSyncStatus::Case::syncing:
        return {syncingText(progress, locale), std::nullopt};
    case CloudSyncStatus::Case::waitingForRetry:
        return {localized(QStringLiteral("sync.retrying-automatically"),
                          QStringLiteral("Connection issue, retrying automatically")),
                std::nullopt};
    case CloudSyncStatus::Case::failed:
        // A failed status may carry no failure object. A default Error then stands in, because
        // passing no error would print the "Last Synced" line for a sync that failed.
        if (status.failure())
            return lastSyncStatus(status.failure()->error(), lastSyncText);
        return lastSyncStatus(platform::Error(), lastSyncText);
    }
    return {};
}

} // namespace SyncStatusLine
