// Applying one page of fetched zone changes to the store.
#include "Cumulet/ZoneChanges.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Core/Localization.h"

#include <algorithm>

using namespace platform;
using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordDeletion;

namespace ZoneChanges {

// Compares type position first and record name second, which gives the strict ordering that
// sorting needs: two entries with equal type position and name precede neither one another.
bool cloudDeletionPrecedes(const RecordDeletion& a, const RecordDeletion& b, const QStringList& order)
{
    const auto position = [&](const QString& type) {
        const qsizetype i = order.indexOf(type);
        // indexOf gives -1 for an unlisted type, which would sort it first, so it is moved past
        // the end. With the order {Item, List}, Item is 0, List is 1 and every other type is 2;
        // different unlisted types therefore tie and are ordered by name alone.
        return i < 0 ? order.size() : i;
    };
    const qsizetype pa = position(a.recordType);
    const qsizetype pb = position(b.recordType);
    if (pa != pb)
        return pa < pb;
    return a.recordID.recordName < b.recordID.recordName;
}

AppliedPage applyZoneChanges(const QList<Record>& records, const QList<RecordDeletion>& deletions,
                             ManagedObjectContext& context, const CoreDataSyncConfiguration& configuration,
                             const RecordMapping::ApplyOptions& mapping)
{
    const QStringList& types = configuration.syncableManagedObjectTypes;
    const FetchedRecords::Options options{QSet<QString>(types.cbegin(), types.cend()), mapping};

    QList<RecordDeletion> ordered = deletions;
    const QStringList& order = configuration.cloudDeletionRecordTypeOrder;
    // Without a configured order the deletions keep the order in which they arrived.
    if (!order.isEmpty())
        std::stable_sort(ordered.begin(), ordered.end(),
                         [&](const RecordDeletion& a, const RecordDeletion& b) { return cloudDeletionPrecedes(a, b, order); });

    for (const RecordDeletion& deletion : std::as_const(ordered)) {
        const QString& name = deletion.recordID.recordName;
        qCInfo(syncLogger, "Record deleted: %s %s", qUtf8Printable(deletion.recordType), qUtf8Printable(name));
        // Checked before the lookup, so a deletion of a type outside the configured set never
        // reaches the store's objects.
        if (!FetchedRecords::appliesToType(deletion.recordType, context, options)) {
            qCWarning(syncLogger, "Skipping deletion of %s %s: not a synced type of this store",
                      qUtf8Printable(deletion.recordType), qUtf8Printable(name));
            continue;
        }
        const ObjectPtr object =
            RecordMapping::findByRecordType(deletion.recordType, Syncable::recordIDKey, FieldValue(name), context);
        // Nothing is left to do when the store has no such object, or when this context has
        // already deleted it, as a second entry for the same record may find.
        if (!object || object->isDeleted())
            continue;
        // References from other objects are cleared before deleteObject, since a relationship with
        // a deny rule would otherwise stand in the way of the deletion.
        FetchedRecords::nullifyDenyInverseRelationships(object, deletion.recordType, context,
                                                        configuration.cloudDeletionDenyInverseNullifications,
                                                        configuration.cloudDeletionDenyInverseNullificationPredicates);
        // Clears the object's own listed to-one relationships. A type without an entry gives an
        // empty list and skips the loop; a key that cannot be cleared is logged, and the deletion
        // still goes ahead.
        for (const QString& key : configuration.cloudDeletionRelationshipNullifications.value(deletion.recordType)) {
            try {
                object->setToOne(key, nullptr);
            } catch (const std::exception&) {
                qCWarning(syncLogger, "Cannot clear %s of %s before its deletion", qUtf8Printable(key),
                          qUtf8Printable(deletion.recordType));
            }
        }
        context.deleteObject(object);
    }

    // Changed records are applied after the deletions, so they meet a context in which the deleted
    // objects are already marked as such.
    const FetchedRecords::Applied applied = FetchedRecords::applyChangedRecords(
        records, context, configuration.recordToManagedObjectPrimaryKeyMapping, options);
    AppliedPage page;
    page.kept = applied.kept;
    // Records with unresolved references become pending relations for a later replay.
    // makePendingRelation may return nothing, so the list can be shorter than the unresolved one.
    for (const Record& record : applied.unresolved) {
        if (auto relation = makePendingRelation(record, configuration.recordToManagedObjectPrimaryKeyMapping))
            page.pendingRelations.append(*relation);
    }
    return page;
}

void saveIfChanged(ManagedObjectContext& context)
{
    if (context.hasChanges())
        context.save();
}

} // namespace ZoneChanges

// Applies a page and saves it in two separate blocks on one context, so that the pending relations
// can be queued between them. A save error is passed on to the caller, and the steps after the
// save are then not reached.
QCoro::Task<void> CoreDataSyncEngine::saveZoneChanges(QList<Record> records, QList<RecordDeletion> deletions)
{
    if (records.isEmpty() && deletions.isEmpty())
        co_return;
    qCInfo(syncLogger, "saveZoneChanges: %lld, deleted %lld", static_cast<long long>(records.size()),
           static_cast<long long>(deletions.size()));

    const ContextPtr context = makeEngineContext();
    const CoreDataSyncConfiguration* configuration = &m_configuration;
    // The references stay valid because both lists are by-value parameters, held in the
    // coroutine's frame until the await below has finished. The configuration is reached by
    // pointer, so the engine must outlive this block.
    auto applying = context->perform([context, &records, &deletions, configuration] {
        return ZoneChanges::applyZoneChanges(records, deletions, *context, *configuration);
    });
    const ZoneChanges::AppliedPage page = co_await applying;

    // Queued before the save: a failed save keeps them for the next replay.
    queuePendingRelations(page.pendingRelations);

    // Only a platform Error is written to the sync log here; other exceptions pass through
    // unlogged. The bare throw keeps the original error for the caller.
    try {
        auto saving = context->perform([context] { ZoneChanges::saveIfChanged(*context); });
        co_await saving;
    } catch (const Error& e) {
        const QString line = FetchedRecords::saveFailureDescription(e);
        qCCritical(syncLogger, "%s", qUtf8Printable(line));
        appendSyncLog(line, SyncLogEntry::Level::error);
        throw;
    }

    // Set only once the save has succeeded, and only by changed records: a page with four
    // deletions and no records leaves the flag as it was.
    if (!records.isEmpty())
        m_hasNewRecordsSincePendingRelationReplay = true;
    if (page.kept > 0)
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.kept-%d-records"), QStringLiteral("Kept %lld locally changed record newer than its copy in the sync location"), QStringLiteral("Kept %lld locally changed records newer than their copies in the sync location"), page.kept),
                      SyncLogEntry::Level::info);
}
