#pragma once

#include "Platform/Core/Error.h"
#include "StratovaCore/AccountChange.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>

// Texts the sync controller shows: the time of the last sync, the summary of
// a relationship repair, its two entry errors and the account-change alert.
// All go through the localisation lookup; counts use the locale's grouping.
namespace SyncTexts {

// "Never", "A few seconds ago", "N minutes ago", "N hours ago", else the
// date in the locale's short date and time. A date in the future counts as
// a few seconds ago.
QString lastSyncText(const std::optional<QDateTime>& lastSyncDate, const QDateTime& now,
                     const QLocale& locale = QLocale());

// The counts of a finished relationship repair.
struct RelationshipRepairCounts {
    qint64 scannedRecords = 0;
    qint64 adoptedRelations = 0;
    qint64 restampedObjects = 0;
    qint64 preservedLocalRelations = 0;
    qint64 missingLocalObjects = 0;
    qint64 missingLocalTargets = 0;
};

// One line per finding, joined by line feeds (none at the end).
QString relationshipRepairSummary(const RelationshipRepairCounts& report, const QLocale& locale = QLocale());

// Account-change alert texts by the kind of change.
QString accountChangeAlertTitle(PendingAccountChange::Case change);
QString accountChangeAlertMessage(PendingAccountChange::Case change);
QString accountChangePrimaryActionTitle(PendingAccountChange::Case change);

} // namespace SyncTexts

// Sync is off or the engine is not started yet.
struct SyncUnavailableError {
    static inline const QString ErrorDomain = QStringLiteral("Velmo.SyncUnavailableError");
    static platform::Error make();
    static bool is(const platform::Error& error) { return error.domain() == ErrorDomain; }
};

// A relationship repair was asked for while one runs.
struct RelationshipRepairInProgressError {
    static inline const QString ErrorDomain = QStringLiteral("Velmo.RelationshipRepairInProgressError");
    static platform::Error make();
    static bool is(const platform::Error& error) { return error.domain() == ErrorDomain; }
};
