/*
 * Supplies the wording for the last sync time, the repair summary, the account-change alert and
 * two entry errors. The functions keep no state and look their texts up on each call. The three
 * account-change functions switch over the same kinds and together fill one alert, so a new kind
 * needs a title, a message and an action. The two error makers pair a localised text with a domain
 * that identifies the error.
 */
#include "Velmo/SyncStatus/SyncTexts.h"

#include "Platform/Core/Localization.h"

#include <QStringList>

#include <cmath>

namespace SyncTexts {

using platform::formatLocalized;
using platform::localized;
using platform::localizedCount;

// The current time is passed in, so the result depends on the arguments and not on a clock read
// here.
QString lastSyncText(const std::optional<QDateTime>& lastSyncDate, const QDateTime& now, const QLocale& locale)
{
    if (!lastSyncDate || !lastSyncDate->isValid())
        return localized(QStringLiteral("sync.never-sync"), QStringLiteral("Never"));
    // A last sync later than now gives a negative value, which passes the first threshold below.
    // Dividing as double keeps the fraction of a second for the comparisons.
    const double d = double(lastSyncDate->msecsTo(now)) / 1000.0;
    if (d < 60)
        return localized(QStringLiteral("sync.a-few-seconds-ago"), QStringLiteral("A few seconds ago"));
    // Thresholds compare d itself; the numbers shown come from the rounded seconds.
    const auto s = qint64(std::round(d));
    // Rounded to seconds, then cut down to whole minutes: 119.6 seconds become 120 and show 2
    // minutes, while 100 seconds show 1. Past the 60 second threshold this is at least 1, so "0
    // minutes" cannot appear.
    const qint64 minutes = s / 60;
    if (d < 3600)
        return localizedCount(QStringLiteral("sync.%d-minutes-ago"), QStringLiteral("%lld minute ago"),
                              QStringLiteral("%lld minutes ago"), minutes, locale);
    // Hours are cut from the whole minutes, so 90 minutes read as 1 hour.
    if (d < 86400)
        return localizedCount(QStringLiteral("sync.%d-hours-ago"), QStringLiteral("%lld hour ago"),
                              QStringLiteral("%lld hours ago"), minutes / 60, locale);
    return locale.toString(lastSyncDate->toLocalTime(), QLocale::ShortFormat);
}

// Builds the lines in a fixed order and leaves out findings whose count is zero. With 120 scanned
// and 2 adopted there are two lines; with 120 scanned and nothing else, the second line says that
// everything is consistent.
QString relationshipRepairSummary(const RelationshipRepairCounts& r, const QLocale& locale)
{
    QStringList lines;
    // Takes plain char pointers and converts them at run time, since QStringLiteral accepts only
    // literals and could not be applied to parameters.
    auto add = [&](const char* key, const char* one, const char* other, qint64 count) {
        lines << localizedCount(QString::fromUtf8(key), QString::fromUtf8(one), QString::fromUtf8(other), count, locale);
    };
    // Added even for zero records, so the summary is never empty. It does not count as a finding.
    add("sync.repair.scanned-%d", "Scanned %lld record in the sync location.", "Scanned %lld records in the sync location.", r.scannedRecords);
    // Each finding below must set this flag, or the closing line would claim that no repairs were
    // needed right after listing one.
    bool findings = false;
    if (r.adoptedRelations > 0) {
        add("sync.repair.adopted-%d", "Reconnected %lld relationship on this device.",
            "Reconnected %lld relationships on this device.", r.adoptedRelations);
        findings = true;
    }
    if (r.restampedObjects > 0) {
        add("sync.repair.restamped-%d", "%lld item will re-upload its relationships to the sync location.",
            "%lld items will re-upload their relationships to the sync location.",
            r.restampedObjects);
        findings = true;
    }
    if (r.preservedLocalRelations > 0) {
        add("sync.repair.preserved-%d", "Kept %lld newer local change.", "Kept %lld newer local changes.", r.preservedLocalRelations);
        findings = true;
    }
    if (r.missingLocalTargets > 0) {
        add("sync.repair.missing-targets-%d", "%lld reference is waiting for its target to finish syncing.",
            "%lld references are waiting for their targets to finish syncing.",
            r.missingLocalTargets);
        findings = true;
    }
    // Missing local objects do not set the flag, but the else keeps the all-clear sentence away
    // whenever this line is shown.
    if (r.missingLocalObjects > 0)
        add("sync.repair.missing-objects-%d", "%lld synced record has no local copy yet.",
            "%lld synced records have no local copy yet.", r.missingLocalObjects);
    else if (!findings)
        lines << localized(QStringLiteral("sync.repair.no-findings"),
                           QStringLiteral("Everything is consistent. No repairs were needed."));
    return lines.join(QLatin1Char('\n'));
}

// SyncErrorDetail asks for the title and message of the switched and encryptedDataReset kinds
// only; it words a sign-out itself.
QString accountChangeAlertTitle(PendingAccountChange::Case change)
{
    switch (change) {
    case PendingAccountChange::Case::switched:
        return localized(QStringLiteral("sync.account-change.switched-title"), QStringLiteral("Sync Account Changed"));
    case PendingAccountChange::Case::signedOut:
        return localized(QStringLiteral("sync.account-change.signed-out-title"),
                         QStringLiteral("Signed Out of the Sync Location"));
    case PendingAccountChange::Case::encryptedDataReset:
        return localized(QStringLiteral("sync.account-change.encrypted-data-reset-title"),
                         QStringLiteral("Sync Data Was Reset"));
    }
    return {};
}

QString accountChangeAlertMessage(PendingAccountChange::Case change)
{
    switch (change) {
    case PendingAccountChange::Case::switched:
        return localized(QStringLiteral("sync.account-change.switched-message"),
                         QStringLiteral("This device's sync account is different from the one it last synced with. "
                                        "Merge this device's clipboard history into the current account, or delete it "
                                        "from this device? Sync is paused until you choose."));
    // Unlike the other two messages this one asks nothing and does not announce a pause, which is
    // why its action is simply to keep the data.
    case PendingAccountChange::Case::signedOut:
        return localized(QStringLiteral("sync.account-change.signed-out-message"),
                         QStringLiteral("This device is signed out of the sync location. Its clipboard history stays "
                                        "on this device and syncs again when you sign back in to the same account."));
    case PendingAccountChange::Case::encryptedDataReset:
        return localized(QStringLiteral("sync.account-change.encrypted-data-reset-message"),
                         QStringLiteral("Your encrypted sync data was reset, so your clipboard history is no longer "
                                        "in the sync location. Upload this device's clipboard history again, or delete "
                                        "it from this device? Sync is paused until you choose."));
    }
    return {};
}

// Each label names the option that keeps this device's history, and must match the choice
// described in accountChangeAlertMessage for the same kind.
QString accountChangePrimaryActionTitle(PendingAccountChange::Case change)
{
    switch (change) {
    case PendingAccountChange::Case::switched:
        return localized(QStringLiteral("sync.account-change.merge"), QStringLiteral("Merge into Current Account"));
    case PendingAccountChange::Case::signedOut:
        return localized(QStringLiteral("sync.account-change.keep"), QStringLiteral("Keep on This Device"));
    case PendingAccountChange::Case::encryptedDataReset:
        return localized(QStringLiteral("sync.account-change.upload-again"), QStringLiteral("Upload Again"));
    }
    return {};
}

} // namespace SyncTexts

// The text is looked up when the error is made, so it keeps the language of that moment. The code
// is a plain 0; is() compares the domain alone.
platform::Error SyncUnavailableError::make()
{
    return platform::Error(ErrorDomain, 0,
                           platform::localized(QStringLiteral("sync.unavailable"),
                                               QStringLiteral("Sync is disabled or not ready yet.")));
}

// Shares code 0 with SyncUnavailableError, so only the domain tells the two apart; a check on the
// code would confuse them.
platform::Error RelationshipRepairInProgressError::make()
{
    return platform::Error(ErrorDomain, 0,
                           platform::localized(QStringLiteral("sync.repair.already-in-progress"),
                                               QStringLiteral("Relationship repair is already in progress.")));
}
