/*
 * Keeps a snapshot of the sync state and prints it as a readable report, one fact per line. The
 * constructor takes the values as given and adds a note when the configured and the signed
 * environment differ; summary() then reads the fields without changing them. Failed records can
 * also be written as JSON and read back.
 */
#include "StratovaCore/CloudSyncDiagnostics.h"

#include "StratovaCore/SyncErrorKind.h"

namespace pj = platform::json;

namespace {

// Converted to UTC first, so the text does not depend on the time zone of the computer: 14:00 at
// two hours ahead of UTC prints as 12:00:00Z.
QString isoDate(const QDateTime& d) { return d.toUTC().toString(Qt::ISODate); }

QString statusText(const CloudSyncStatus& status)
{
    switch (status.kind()) {
    case CloudSyncStatus::Case::idle: return QStringLiteral("idle");
    case CloudSyncStatus::Case::syncing: return QStringLiteral("syncing");
    case CloudSyncStatus::Case::waitingForRetry: return QStringLiteral("waiting for retry");
    case CloudSyncStatus::Case::failed: {
        // Dereferenced without a test, so a failed status must come with its failure. The other
        // cases never ask for it.
        const auto& f = *status.failure();
        return QStringLiteral("failed (") + syncErrorKindName(syncErrorKind(f.error())) + QStringLiteral("): ")
            + f.errorDescription();
    }
    }
    return {};
}

} // namespace

// The arguments are taken by value and moved into the fields, so the body must use the fields:
// scope_ and notes_ are already moved from by then.
CloudSyncDiagnostics::CloudSyncDiagnostics(QString engine_, CloudSyncScope scope_,
                                           std::optional<CloudSyncEnvironment> entitlementEnvironment_,
                                           CloudSyncStatus status_, bool isRunning_, bool hasChangeToken_,
                                           qint64 pendingUploadCount_, std::optional<qint64> pendingDeletionCount_,
                                           std::optional<QDateTime> lastSyncDate_,
                                           std::optional<CloudSyncFailure> lastFailure_,
                                           QList<FailedRecord> failedRecords_,
                                           std::optional<PendingAccountChange> pendingAccountChange_, QStringList notes_)
    : engine(std::move(engine_)),
      scope(std::move(scope_)),
      entitlementEnvironment(entitlementEnvironment_),
      status(std::move(status_)),
      isRunning(isRunning_),
      hasChangeToken(hasChangeToken_),
      pendingUploadCount(pendingUploadCount_),
      pendingDeletionCount(pendingDeletionCount_),
      lastSyncDate(std::move(lastSyncDate_)),
      lastFailure(std::move(lastFailure_)),
      failedRecords(std::move(failedRecords_)),
      pendingAccountChange(std::move(pendingAccountChange_)),
      notes(std::move(notes_))
{
    // Without a known entitlement there is nothing to compare and no note. The note goes to the
    // front, ahead of those the caller passed.
    if (entitlementEnvironment && *entitlementEnvironment != scope.environment) {
        notes.prepend(QStringLiteral("Configured environment ") + CloudSyncEnvironments::rawValue(scope.environment)
                      + QStringLiteral(" differs from the signed entitlement ")
                      + CloudSyncEnvironments::rawValue(*entitlementEnvironment));
    }
}

// The order of the lines is fixed. Values that may be missing either print a word in their place,
// such as "unknown" or "never", or drop their line.
QString CloudSyncDiagnostics::summary() const
{
    QStringList lines;
    lines << QStringLiteral("Engine: ") + engine;
    lines << QStringLiteral("Container: ") + scope.containerIdentifier;
    QString env = QStringLiteral("Environment: ") + CloudSyncEnvironments::rawValue(scope.environment);
    if (entitlementEnvironment)
        env += QStringLiteral(" (entitlement: ") + CloudSyncEnvironments::rawValue(*entitlementEnvironment) + QLatin1Char(')');
    lines << env;
    lines << QStringLiteral("Zone: ") + scope.zoneName;
    lines << QStringLiteral("Sync user: ") + scope.userRecordName.value_or(QStringLiteral("unknown"));
    lines << QStringLiteral("Running: ") + (isRunning ? QStringLiteral("yes") : QStringLiteral("no"));
    lines << QStringLiteral("Status: ") + statusText(status);
    lines << QStringLiteral("Change token: ") + (hasChangeToken ? QStringLiteral("yes") : QStringLiteral("none"));
    lines << QStringLiteral("Pending uploads: ") + QString::number(pendingUploadCount);
    // An unknown count drops the line, while a known 0 prints "Pending deletions: 0".
    if (pendingDeletionCount)
        lines << QStringLiteral("Pending deletions: ") + QString::number(*pendingDeletionCount);
    lines << QStringLiteral("Last sync: ") + (lastSyncDate ? isoDate(*lastSyncDate) : QStringLiteral("never"));
    // Printed whatever the status is, so a failed status and this line may both report a failure.
    // The line holds the time, the kind and the text.
    if (lastFailure) {
        lines << QStringLiteral("Last failure: ") + isoDate(lastFailure->date()) + QLatin1Char(' ')
                + syncErrorKindName(syncErrorKind(lastFailure->error())) + QLatin1Char(' ')
                + lastFailure->errorDescription();
    }
    if (pendingAccountChange)
        lines << QStringLiteral("Waiting for the user's decision: ") + pendingAccountChange->description();
    // One line for each record and, below, for each note; empty lists add nothing.
    for (const auto& r : failedRecords)
        lines << QStringLiteral("Failed record: ") + r.recordName + QStringLiteral(" \u2014 ") + r.message;
    for (const auto& n : notes)
        lines << QStringLiteral("Note: ") + n;
    // The break stands between lines only, so the report has none at its end. Breaks inside a
    // message are kept as they are.
    return lines.join(QLatin1Char('\n'));
}

// The caller chooses the date style, and fromJson() needs the same one to read the date back.
pj::Ordered CloudSyncDiagnostics::FailedRecord::toJson(pj::DateStyle dates) const
{
    pj::Ordered o = pj::Ordered::object();
    o["recordName"] = pj::utf8(recordName);
    o["message"] = pj::utf8(message);
    o["date"] = pj::date<pj::Ordered>(date, dates);
    return o;
}

// All three fields are read as required; none has a fallback.
CloudSyncDiagnostics::FailedRecord CloudSyncDiagnostics::FailedRecord::fromJson(const pj::Ordered& o, pj::DateStyle dates)
{
    FailedRecord r;
    r.recordName = pj::requireString(o, "recordName");
    r.message = pj::requireString(o, "message");
    r.date = pj::requireDate(o, "date", dates);
    return r;
}
