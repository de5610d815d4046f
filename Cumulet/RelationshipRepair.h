#pragma once

#include "Cumulet/PendingRelation.h"

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Concurrency/Task.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace platform {
class ManagedObjectContext;
class ManagedObjectModel;
} // namespace platform

// What one relationship repair found and did. Written only by the engine.
struct RelationshipRepairReport {
    // Records delivered by the scan, of every type, skipped ones included.
    qint64 scannedRecords = 0;
    // Relationship keys set locally to the cloud's target.
    qint64 adoptedRelations = 0;
    // Local objects marked for re-upload (once per object).
    qint64 restampedObjects = 0;
    // Keys where the cloud names a target, the local object none, and the local side is newer.
    qint64 preservedLocalRelations = 0;
    // Records without a local object.
    qint64 missingLocalObjects = 0;
    // Keys whose cloud target is not in the store (queued as pending relations).
    qint64 missingLocalTargets = 0;

    // Adopted, restamped, missing targets or missing objects; preserved
    // relations and scanned records alone are no findings.
    bool hasFindings() const
    {
        return adoptedRelations > 0 || restampedObjects > 0 || missingLocalTargets > 0 || missingLocalObjects > 0;
    }
    void add(const RelationshipRepairReport& other);
    bool operator==(const RelationshipRepairReport&) const = default;
};

// The running totals of a repair, reported after each page with records.
struct RelationshipRepairProgress {
    qint64 scannedRecords = 0;
    qint64 adoptedRelations = 0;
    qint64 restampedObjects = 0;
    bool operator==(const RelationshipRepairProgress&) const = default;
};

namespace RelationshipRepair {

inline const QString progressKey = QStringLiteral("relationship-repair");

// Entity name to its to-one relationship names, sorted; entities without
// to-one relationships (or unknown to the model) have no entry.
using KeysByEntity = QMap<QString, QStringList>;
KeysByEntity toOneRelationshipKeysByEntity(const platform::ManagedObjectModel& model, const QStringList& entityNames);
// The table as a one-line description for the log.
QString describe(const KeysByEntity& keys);

struct PageResult {
    // scannedRecords stays 0: the caller counts the page's records.
    RelationshipRepairReport report;
    QList<PendingRelation> pending;
};

// The decisions for one page, on `context`'s queue: adopt the cloud's
// target, restamp the local object, keep the local side, or note a missing
// object or target (one pending relation per record). Changes only
// `context`'s objects and does not save. Throws the cancellation error when
// `task` is cancelled (before each record and at the end).
PageResult repairRecords(const QList<platform::cloud::Record>& records, const KeysByEntity& keys,
                         const QMap<QString, QString>& primaryKeyMapping, platform::ManagedObjectContext& context,
                         const platform::TaskContext& task, const QDateTime& now);

} // namespace RelationshipRepair
