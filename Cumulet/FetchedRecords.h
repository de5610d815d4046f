#pragma once

#include "Cumulet/CoreDataSyncConfiguration.h"
#include "Cumulet/RecordMapping.h"

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Error.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace platform {
class ManagedObjectContext;
}

// Writing fetched records into stored objects, record by record, on the
// queue of the engine's context (nothing here saves or throws).
namespace FetchedRecords {

struct Applied {
    // Applied records with a reference whose target is not in the store, in
    // the order they were applied.
    QList<platform::cloud::Record> unresolved;
    // Records skipped because the local object's unsent change is as new or newer.
    qint64 kept = 0;
};

struct Options {
    // Record types that may be applied; empty: any entity of the model. A
    // record of another type is skipped with a log line.
    QSet<QString> syncableTypes;
    RecordMapping::ApplyOptions mapping;
};

// Whether records of `recordType` may touch the context's store: the type is
// allowed by `options` and the model has an entity of that name.
bool appliesToType(const QString& recordType, platform::ManagedObjectContext& context, const Options& options);

// Reference-free records first (fetched order kept within each group), then
// each record into its object: found by the primary key (a failed lookup
// skips the record), kept when the local object has a newer or equal unsent
// change (it gets the cloud's system fields), otherwise overwritten or
// inserted and marked synced. Records whose targets arrived later in the same
// page are resolved before returning.
Applied applyChangedRecords(const QList<platform::cloud::Record>& records, platform::ManagedObjectContext& context,
                            const QMap<QString, QString>& primaryKeyMapping, const Options& options = {});

// Clears the references that would keep `object` (about to be deleted for a
// cloud deletion of `recordType`) from going: the matching child objects'
// relationship, then the inverse of each named relationship. Failed fetches
// and unknown keys are skipped.
void nullifyDenyInverseRelationships(const platform::ObjectPtr& object, const QString& recordType,
                                     platform::ManagedObjectContext& context,
                                     const QMap<QString, QList<RelationshipInverse>>& inverses,
                                     const QMap<QString, QList<InverseNullificationPredicate>>& predicates);

// One live-log line for a failed save: "Core Data save failed: " + the
// description, "object=" + the failing entity, "key=" + the failing key,
// "domain=<domain> code=<code>", joined by " · ".
QString saveFailureDescription(const platform::Error& error);

} // namespace FetchedRecords
