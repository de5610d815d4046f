// Marking uploaded objects synced, fresh records for records the cloud lost,
// and the preparation of a full resync.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/RecordMapping.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudKitHelpers.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"

using namespace platform;
using platform::cloud::Record;
using platform::cloud::RecordID;

namespace {

// The loaded syncable object, or null.
ObjectPtr syncableObject(ManagedObjectContext& context, const ObjectID& id)
{
    // A failed lookup, a missing object and an object that has not adopted Syncable all end as
    // null, so callers need one test before they log and skip the entry.
    try {
        ObjectPtr object = context.existingObject(id);
        if (object && Syncable::isAdoptedBy(*object))
            return object;
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Every object of the entity, or the fetch error's text.
std::variant<QList<ObjectPtr>, QString> allObjects(const QString& entityName, ManagedObjectContext& context)
{
    // Error is caught first so that its localized text is used; the second handler takes other
    // standard exceptions. Callers must test for the QString alternative before they take the
    // list, since std::get on the wrong alternative throws.
    try {
        return context.fetch(FetchRequest(entityName));
    } catch (const Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace

// Returns true when the object was marked synced, false when it stays pending. The changes are
// left in the object's context for the caller to save.
bool CoreDataSyncEngine::markUploaded(ManagedObject& object, const Record& savedRecord,
                                      const std::optional<QDateTime>& updateDateAtCollect)
{
    // Always: the next upload starts from the server's latest version.
    RecordMapping::storeSystemFields(object, savedRecord);
    // Two empty optionals compare equal, so an object without an updateDate on both occasions
    // counts as unedited. An object collected with 10:00:00 that now holds 10:00:05 differs: it
    // gets the new system fields, but its synced flag and dirty keys stay as they were, so the
    // later edit is not lost.
    if (Syncable::updateDate(object) != updateDateAtCollect) {
        qCInfo(syncLogger, "Object %s was edited while uploading, keeping it pending",
               qUtf8Printable(savedRecord.recordID().recordName));
        return false;
    }
    object.setValue(Syncable::syncedKey, true);
    // Dirty keys may be dropped only past the date check above, because for an object edited in
    // flight they still describe changes the saved record lacks.
    if (SyncableDirtyKeyTracking::isAdoptedBy(object))
        object.setValue(SyncableDirtyKeyTracking::dirtyKeysKey, QVariant());
    return true;
}

// Marks one upload batch in a single block on the context's queue and saves once at the end. Each
// saved record is matched by its record name to the snapshot taken at collection; a record without
// a snapshot, or whose object is gone, is skipped and the rest go on.
QCoro::Task<void> CoreDataSyncEngine::markRecordsSynced(QList<Record> savedRecords, UploadSnapshots snapshots,
                                                        ContextPtr context)
{
    if (savedRecords.isEmpty())
        co_return;
    auto marking = context->perform([context, savedRecords, snapshots] {
        // Stored values are read afresh (staleness is always 0 here); an edit
        // saved elsewhere after the refresh wins at save time.
        const MergePolicy previous = context->mergePolicy();
        context->setMergePolicy(MergePolicy::Rollback);
        // The destructor puts the earlier policy back however the block ends, also when the save
        // throws, so later users of this context do not inherit Rollback.
        struct Restore {
            ManagedObjectContext& context;
            MergePolicy policy;
            ~Restore() { context.setMergePolicy(policy); }
        } restore{*context, previous};

        for (const Record& record : savedRecords) {
            const QString name = record.recordID().recordName;
            auto it = snapshots.constFind(name);
            if (it == snapshots.cend())
                continue;
            ObjectPtr object = syncableObject(*context, it->objectID);
            if (!object) {
                qCCritical(syncLogger, "Object for synced record %s no longer exists", qUtf8Printable(name));
                continue;
            }
            // Must come before markUploaded: the date compared there has to be the stored one, or
            // an edit saved through another context would go unnoticed.
            context->refresh(object, false);
            markUploaded(*object, record, it->updateDateAtCollect);
        }
        context->save();
        qCInfo(syncLogger, "Marked %lld records synced", static_cast<long long>(savedRecords.size()));
    });
    co_await marking;
}

// Builds a new record under the same ID for each object whose record the cloud no longer has. The
// result follows the order of recordIDs but may be shorter, since IDs without a snapshot or a live
// object are left out: three IDs with one object gone give two records.
QCoro::Task<QList<Record>> CoreDataSyncEngine::recreateRecords(QList<RecordID> recordIDs, UploadSnapshots snapshots,
                                                               ContextPtr context)
{
    auto recreating = context->perform([context, recordIDs, snapshots] {
        QList<Record> fresh;
        for (const RecordID& id : recordIDs) {
            auto it = snapshots.constFind(id.recordName);
            ObjectPtr object = it == snapshots.cend() ? nullptr : syncableObject(*context, it->objectID);
            if (!object) {
                qCCritical(syncLogger, "Object for missing record %s no longer exists", qUtf8Printable(id.recordName));
                continue;
            }
            Record record(object->entity().name(), id);
            RecordMapping::updateRecord(*object, record);
            // Replaces the system fields kept from the lost record with those of the new one, so
            // that the object no longer refers to a server version that is gone. The synced flag
            // is not touched here.
            RecordMapping::storeSystemFields(*object, record);
            if (SyncableDirtyKeyTracking::isAdoptedBy(*object))
                object->setValue(SyncableDirtyKeyTracking::dirtyKeysKey, QVariant());
            fresh.append(record);
        }
        // When every ID was skipped nothing has changed, and the save is left out.
        if (context->hasChanges())
            context->save();
        return fresh;
    });
    auto result = co_await recreating;
    co_return std::move(result);
}

// Works directly on the given context, without perform, and leaves the save to the caller. A
// failed fetch is logged and changes no object.
void CoreDataSyncEngine::prepareToResyncObjects(const QString& entityName, ManagedObjectContext& context)
{
    qCInfo(syncLogger, "Prepare to resync %s", qUtf8Printable(entityName));
    const auto fetched = allObjects(entityName, context);
    if (const QString* error = std::get_if<QString>(&fetched)) {
        qCCritical(syncLogger, "Prepare to resync %s error: %s", qUtf8Printable(entityName), qUtf8Printable(*error));
        return;
    }
    const QList<ObjectPtr>& objects = std::get<QList<ObjectPtr>>(fetched);
    for (const ObjectPtr& object : objects) {
        if (!Syncable::isAdoptedBy(*object))
            continue;
        // These values go together: a record ID or system fields left behind would still tie the
        // object to its earlier record, and a synced flag left true would hide it from the resync.
        object->setValue(Syncable::recordIDKey, QVariant());
        object->setValue(Syncable::recordDataKey, QVariant());
        object->setValue(Syncable::syncedKey, false);
        if (SyncableDirtyKeyTracking::isAdoptedBy(*object))
            object->setValue(SyncableDirtyKeyTracking::dirtyKeysKey, QVariant());
    }
    qCInfo(syncLogger, "%s to resync count: %lld", qUtf8Printable(entityName), static_cast<long long>(objects.size()));
}

// Collects the record IDs of an entity's objects and changes nothing in the store. An empty list
// can mean that the fetch failed, that there are no objects, or that none of them has a record.
QList<RecordID> CoreDataSyncEngine::prepareToDeleteObjects(const QString& entityName, ManagedObjectContext& context)
{
    qCInfo(syncLogger, "Prepare to delete %s", qUtf8Printable(entityName));
    const auto fetched = allObjects(entityName, context);
    if (const QString* error = std::get_if<QString>(&fetched)) {
        qCCritical(syncLogger, "Prepare to delete %s error: %s", qUtf8Printable(entityName), qUtf8Printable(*error));
        return {};
    }
    QList<RecordID> ids;
    for (const ObjectPtr& object : std::get<QList<ObjectPtr>>(fetched)) {
        // Objects that yield no record have nothing to delete in the cloud: ten objects of which
        // seven have a record give seven IDs.
        if (auto record = RecordMapping::getRecord(*object))
            ids.append(record->recordID());
    }
    qCInfo(syncLogger, "%s to delete count: %lld", qUtf8Printable(entityName), static_cast<long long>(ids.size()));
    return ids;
}
