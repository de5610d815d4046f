#pragma once

#include "Cumulet/CoreDataSyncConfiguration.h"
#include "Cumulet/FetchedRecords.h"
#include "Cumulet/PendingRelation.h"

#include "Platform/CloudDatabase/CloudBackend.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace platform {
class ManagedObjectContext;
}

namespace ZoneChanges {

// Deletions in the order of their record types in `order` (unlisted types
// last), then by record name.
bool cloudDeletionPrecedes(const platform::cloud::RecordDeletion& a, const platform::cloud::RecordDeletion& b,
                           const QStringList& order);

struct AppliedPage {
    QList<PendingRelation> pendingRelations;
    qint64 kept = 0;
};

// On the context's queue: the deletions (in the configured order, each
// object's blocking references cleared first), then the changed records.
// Records and deletions of types the configuration does not sync are
// skipped. Does not save or throw.
AppliedPage applyZoneChanges(const QList<platform::cloud::Record>& records, const QList<platform::cloud::RecordDeletion>& deletions,
                             platform::ManagedObjectContext& context, const CoreDataSyncConfiguration& configuration,
                             const RecordMapping::ApplyOptions& mapping = {});

// Saves the context when it has changes; throws the save error.
void saveIfChanged(platform::ManagedObjectContext& context);

} // namespace ZoneChanges
