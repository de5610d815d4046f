// The upload round: objects whose "synced" is false are collected in batches
// of 100, turned into records, sent through the pipeline and marked synced.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/BatchSplitting.h"
#include "Cumulet/RecordMapping.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudKitHelpers.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/Core/Localization.h"

#include <QLocale>

using namespace platform;
using platform::cloud::Record;
using platform::cloud::RecordID;

namespace {

constexpr qsizetype kUploadBatchSize = 100;

// The result of one batch. Both members can be filled at once, when the cloud saved some records
// and an error stopped the rest.
struct UploadBatchOutcome {
    QList<Record> savedRecords;
    std::optional<Error> error;
};

// What buildUploadRecords makes of one batch. Objects to send are in records and snapshots, those
// held back in stillLeftOut or unreadable; deleted, non-syncable and excluded objects appear in
// none of them.
struct BuiltBatch {
    QList<Record> records;
    UploadSnapshots snapshots;
    // Left out before and unchanged since: not sent.
    QSet<QString> stillLeftOut;
    // Whose values cannot be read now (a missing external data file): not
    // sent, never as empty values.
    QHash<QString, std::pair<RecordID, QString>> unreadable;
};

// Record name -> the object's updateDate when the cloud refused its record for its size.
using LeftOutDates = QHash<QString, std::optional<QDateTime>>;

// On the context's queue.
QList<ObjectID> fetchUnsyncedObjectIDs(const QStringList& types, ManagedObjectContext& context)
{
    QList<ObjectID> ids;
    for (const QString& type : types) {
        FetchRequest request(type);
        request.predicate = Predicate::parse(QStringLiteral("%K == NO"), {Syncable::syncedKey});
        // Only IDs are fetched here; the objects themselves are loaded batch by batch in
        // buildUploadRecords, so a long backlog does not have to be in memory at once.
        const QList<ObjectID> found = context.fetchObjectIDs(request);
        if (!found.isEmpty()) {
            qCInfo(syncLogger, "Fetch unsynced %s count: %lld", qUtf8Printable(type),
                   static_cast<long long>(found.size()));
            // IDs stay grouped by type in the order of `types`, so a later batch may span two
            // types.
            ids.append(found);
        }
    }
    return ids;
}

// On the context's queue. Staged files of records built before a failure are removed.
BuiltBatch buildUploadRecords(const QList<ObjectID>& batch, ManagedObjectContext& context,
                              const cloud::ZoneID& zoneID, const LeftOutDates& leftOut)
{
    // Each object is either turned into a record, noted as held back, or skipped. One pass does it
    // all on the context's queue, and a single save at the end covers every object changed on the
    // way.
    BuiltBatch built;
    built.records.reserve(batch.size());
    built.snapshots.reserve(batch.size());
    for (const ObjectID& id : batch) {
        ObjectPtr object;
        try {
            object = context.existingObject(id);
        } catch (const Error& e) {
            // Deleted since its ID was fetched (default lists merged, an item
            // removed meanwhile): there is nothing to send for it.
            if (e.domain() == objectStoreError(0, {}).domain() && e.code() == ObjectStoreError::ReferentialIntegrity)
                continue;
            // The records built so far are lost with this exception, so the caller would never
            // learn which staged files to remove.
            AssetStaging::removeStagedAssets(AssetStaging::stagedAssetURLs(built.records));
            throw;
        } catch (...) {
            AssetStaging::removeStagedAssets(AssetStaging::stagedAssetURLs(built.records));
            throw;
        }
        // Objects that answer excludedFromSync are never sent.
        if (!object || !Syncable::isAdoptedBy(*object) || Syncable::excludedFromSync(*object))
            continue;
        // A record refused for its size is held back until its updateDate differs from the one
        // noted at the refusal, so any later edit gets it tried again. Two absent dates compare
        // equal, so an object without a date stays held back too.
        if (const auto it = leftOut.constFind(RecordMapping::recordName(*object));
            it != leftOut.cend() && *it == Syncable::updateDate(*object)) {
            built.stillLeftOut.insert(it.key());
            continue;
        }
        std::optional<QSet<QString>> keys;
        if (SyncableDirtyKeyTracking::isAdoptedBy(*object)) {
            keys = SyncableDirtyKeyTracking::dirtyKeySet(*object);
            // The change stamper never lists updateDate among the dirty keys, so a partial upload
            // would go out without the new date unless it is added here. An absent set stays
            // absent: it already means all values.
            if (keys)
                keys->insert(Syncable::updateDateKey);
        }
        // Values that cannot be read matter only if this upload would carry them. Names that are
        // not synced, or not among the dirty keys, are dropped first, so an object with an
        // unreadable image but only a changed title is still sent.
        if (auto* coordinator = context.persistentStoreCoordinator()) {
            QStringList unreadable = coordinator->unreadableExternalValues(id);
            if (!unreadable.isEmpty()) {
                const auto sent = RecordMapping::syncableAttributes(*object);
                unreadable.removeIf([&](const QString& name) { return !sent.contains(name) || (keys && !keys->contains(name)); });
            }
            if (!unreadable.isEmpty()) {
                const QString name = RecordMapping::recordName(*object);
                qCWarning(syncLogger, "Record %s %s is left unsent: its %s cannot be read on this device",
                          qUtf8Printable(object->entity().name()), qUtf8Printable(name), qUtf8Printable(unreadable.join(u',')));
                // The text names the entity and the attributes: for attributes a and b of entity
                // Item it is "Item.a, b".
                built.unreadable.insert(name, {RecordID(name, zoneID),
                                               object->entity().name() + QLatin1Char('.') + unreadable.join(QStringLiteral(", "))});
                continue;
            }
        }
        Record record;
        // Only a record that already has a stored form is updated by dirty keys. A new one is
        // filled with all values, even if a dirty set exists, since there is no earlier record to
        // add them to; its system fields are then put on the object, which the save below writes
        // out.
        if (auto stored = RecordMapping::getRecord(*object)) {
            record = *stored;
            RecordMapping::updateRecord(*object, record, keys);
        } else {
            record = Record(object->entity().name(), RecordID(RecordMapping::recordName(*object), zoneID));
            RecordMapping::updateRecord(*object, record);
            RecordMapping::storeSystemFields(*object, record);
        }
        // Keeps the updateDate that belongs to the values just read, so an edit made during the
        // upload can be told apart from what was sent. Must come before the next line, which moves
        // `record` away.
        built.snapshots.insert(record.recordID().recordName, UploadedObjectSnapshot{id, Syncable::updateDate(*object)});
        built.records.append(std::move(record));
    }
    // Saved before anything is sent. If saving fails, the records never reach the caller, so their
    // staged files have to go here.
    if (context.hasChanges()) {
        try {
            context.save();
        } catch (...) {
            AssetStaging::removeStagedAssets(AssetStaging::stagedAssetURLs(built.records));
            throw;
        }
    }
    return built;
}

} // namespace

// Runs one upload round: checks whether uploading is allowed, collects the unsynced IDs, sends
// them and sets the final status. A failed round is reported and then thrown on to the caller.
QCoro::Task<void> CoreDataSyncEngine::syncUnsyncedObjects(cloud::SavePolicy savePolicy, TaskContext context)
{
    return isolated([this, savePolicy, context]() -> QCoro::Task<void> {
        if (!m_isSyncEnabled || !m_configuration.makeBackgroundContext)
            co_return;
        // Asked before the status turns to syncing, so a refused upload leaves the status as it
        // was.
        auto gate = canUploadUnsyncedObjects();
        if (!co_await gate)
            co_return;
        updateSyncStatus(CloudSyncStatus::syncing());

        // Runs a second time only after a lost zone was made again; zoneRemade stops a third pass,
        // so a zone lost twice ends as a failure. Each pass has its own context and tracker, so
        // the report does not mix the counts of two attempts.
        for (bool zoneRemade = false;;) {
            const ContextPtr store = makeEngineContext();
            auto tracker = std::make_shared<SyncOperationTracker>(SyncOperationReport::Kind::upload);
            QList<ObjectID> ids;
            try {
                const QStringList types = m_configuration.syncableManagedObjectTypes;
                auto fetching = store->perform([store, types] { return fetchUnsyncedObjectIDs(types, *store); });
                ids = co_await fetching;
            } catch (const Error& e) {
                qCCritical(syncLogger, "Sync unsynced objects error: %s", qUtf8Printable(e.localizedDescription()));
                // No operation report is published for this failure: the tracker has counted
                // nothing yet.
                recordFailure(e);
                throw;
            }
            if (ids.isEmpty()) {
                // Nothing unsynced: nothing is left out either.
                m_recordsLeftOut.clear();
                qCInfo(syncLogger, "Sync unsynced objects: nothing to sync");
                appendSyncLog(QStringLiteral("Nothing pending to upload"), SyncLogEntry::Level::info);
                updateSyncStatus(CloudSyncStatus::idle());
                co_return;
            }

            const qsizetype n = ids.size();
            qCInfo(syncLogger, "Sync unsynced objects: %lld", static_cast<long long>(n));
            // Counts what was pending, not what gets sent: with 250 unsynced objects of which 3
            // are held back, recordCount is still 250.
            tracker->addRecords(n);
            appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.uploading-%d-records"), QStringLiteral("Uploading %lld pending record\u2026"), QStringLiteral("Uploading %lld pending records\u2026"), n),
                          SyncLogEntry::Level::progress, QStringLiteral("upload"));

            std::optional<Error> failure;
            try {
                // Binding the tracker into the context lets uploadBatch and the code below it find
                // it through SyncOperationTracker::current without an extra parameter.
                auto uploading = uploadUnsyncedObjects(ids, store, savePolicy, SyncOperationTracker::binding(context, tracker));
                co_await uploading;
            } catch (const Error& e) {
                // Only kept here, because co_await is not allowed inside a catch block and
                // remaking the zone has to be awaited.
                failure = e;
            }
            if (!failure) {
                publishOperationReport(tracker->makeReport(std::nullopt));
                updateSyncStatus(CloudSyncStatus::idle());
                co_return;
            }
            if (!zoneRemade) {
                auto remaking = remakeZoneIfLost(*failure, context);
                if (co_await remaking) {
                    zoneRemade = true;
                    continue;  // everything again, into the new zone
                }
            }
            qCCritical(syncLogger, "Sync unsynced objects error: %s", qUtf8Printable(failure->localizedDescription()));
            // Published before the test for cancellation, so a cancelled upload leaves a report as
            // well.
            publishOperationReport(tracker->makeReport(failure));
            if (BatchSplitting::isCancellation(*failure)) {
                // Stopped or cancelled: nothing failed, and nothing is sent after this.
                if (m_syncStatus.kind() != CloudSyncStatus::Case::failed)
                    updateSyncStatus(CloudSyncStatus::idle());
            } else {
                recordFailure(*failure);
            }
            throw *failure;
        }
    });
}

// Decides whether this round may upload. In full mode the state in memory counts, and a pending
// account change is thrown as an error; otherwise the stored state counts, and a refusal is only
// logged, so the round ends quietly. Stored state that is missing, unreadable or without a user
// name does not stop the upload.
QCoro::Task<bool> CoreDataSyncEngine::canUploadUnsyncedObjects()
{
    if (m_mode == Mode::full) {
        if (m_state.pendingAccountChange)
            throw CloudSyncAccountError{*m_state.pendingAccountChange}.toError();
        co_return true;
    }
    // Upload-only: the stored state decides, read afresh (the main app may have changed it).
    std::optional<CloudSyncStateSnapshot<CoreDataSyncState>> stored;
    try {
        stored = m_stateStore.load();
    } catch (const std::exception&) {
        co_return true;
    }
    if (!stored)
        co_return true;
    if (stored->state.pendingAccountChange) {
        qCInfo(syncLogger, "Upload skipped: waiting for the user's decision about a sync location change");
        co_return false;
    }
    if (!stored->scope.userRecordName)
        co_return true;
    std::optional<QString> current;
    try {
        auto lookup = m_container.userRecordID();
        current = (co_await lookup).recordName;
    } catch (const Error&) {
    }
    // After a failed lookup `current` is still empty and so differs from the stored name: an
    // account that cannot be confirmed skips the upload.
    if (current != stored->scope.userRecordName) {
        qCInfo(syncLogger, "Upload skipped: the sync location's account isn't the one used for syncing");
        co_return false;
    }
    co_return true;
}

// Sends the objects batch after batch: 250 IDs go as 100, 100 and 50. Each batch is built,
// uploaded and marked before the next begins, so when one fails, the earlier ones stay synced and
// only the rest is pending.
QCoro::Task<void> CoreDataSyncEngine::uploadUnsyncedObjects(QList<ObjectID> objectIDs, ContextPtr context,
                                                            cloud::SavePolicy savePolicy, TaskContext task)
{
    const cloud::ZoneID zone = zoneID();
    const QList<QList<ObjectID>> batches = BatchSplitting::chunked(objectIDs, kUploadBatchSize);
    LeftOutDates leftOut;
    // Only records refused for their size wait for a change. Unreadable ones are not passed on, so
    // every round looks at their files again and sends them once they can be read.
    for (auto it = m_recordsLeftOut.cbegin(); it != m_recordsLeftOut.cend(); ++it) {
        if (it->unreadable.isEmpty())
            leftOut.insert(it.key(), it->updateDate);
    }
    // What stays left out after this round: objects of every batch are looked at.
    QHash<QString, LeftOutRecord> next;
    const auto tracker = SyncOperationTracker::current(task);
    BuiltBatch built;
    try {
        for (const QList<ObjectID>& batch : batches) {
            // Checked before each batch, so a cancelled task builds no further records and stages
            // no further files.
            task.checkCancellation();
            auto building = context->perform(
                [context, batch, zone, leftOut] { return buildUploadRecords(batch, *context, zone, leftOut); });
            built = co_await building;
            // The old entry is carried over with its date from the refusal, so later rounds go on
            // comparing with the same date.
            for (const QString& name : std::as_const(built.stillLeftOut))
                next.insert(name, m_recordsLeftOut.value(name));
            // No date is needed: unreadable entries never get into `leftOut`, where dates are
            // compared.
            for (auto it = built.unreadable.cbegin(); it != built.unreadable.cend(); ++it)
                next.insert(it.key(), LeftOutRecord{it->first, std::nullopt, it->second});
            auto uploading = uploadBatch(built.records, built.snapshots, context, savePolicy, task);
            co_await uploading;
            if (tracker) {
                // Must be emptied after each batch, while `built` still holds the snapshots of
                // these records. The date noted is the one from collecting, so an object edited
                // during the upload no longer matches it and is tried again next round.
                for (const RecordID& id : tracker->takeLeftOut()) {
                    const auto snapshot = built.snapshots.constFind(id.recordName);
                    next.insert(id.recordName, LeftOutRecord{id, snapshot != built.snapshots.cend()
                                                                     ? snapshot->updateDateAtCollect
                                                                     : std::nullopt,
                                                                 QString()});
                }
            }
            // Lets go of the batch's objects, so memory use follows the batch size and not the
            // backlog. Later batches hold only IDs and load their objects afresh.
            auto resetting = context->perform([context] { context->reset(); });
            co_await resetting;
        }
    } catch (...) {
        // The batches not reached keep what they had left out.
        m_recordsLeftOut.insert(next);
        throw;
    }
    // The two groups get separate messages: of 5 records left out, 2 of them unreadable, the log
    // names 3 as too large and 2 as unreadable.
    const qsizetype unreadable = std::count_if(next.cbegin(), next.cend(), [](const LeftOutRecord& r) { return !r.unreadable.isEmpty(); });
    if (next.size() > unreadable)
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.%d-records-too-large"), QStringLiteral("%lld record too large to sync stays on this device"), QStringLiteral("%lld records too large to sync stay on this device"), next.size() - unreadable),
                      SyncLogEntry::Level::warning);
    if (unreadable > 0)
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.%d-records-unreadable"), QStringLiteral("%lld record whose data cannot be read on this device stays unsent"), QStringLiteral("%lld records whose data cannot be read on this device stay unsent"), unreadable),
                      SyncLogEntry::Level::warning);
    // Replaced, not merged as after a failure: every pending object was looked at, so a name
    // missing from `next` is no longer held back.
    m_recordsLeftOut = std::move(next);
}

// Sends one batch through the pipeline, removes its staged files and marks what was saved as
// synced. It returns only if the whole batch went through; after a partial success the saved
// records are marked first and the error is thrown then.
QCoro::Task<QList<Record>> CoreDataSyncEngine::uploadBatch(QList<Record> records, UploadSnapshots snapshots,
                                                           ContextPtr context, cloud::SavePolicy savePolicy,
                                                           TaskContext task)
{
    if (records.isEmpty())
        co_return QList<Record>();
    // Collected up front, so that every way out below can remove the files without needing the
    // records.
    const QSet<QString> staged = AssetStaging::stagedAssetURLs(records);
    // The closures below hold this shared pointer, which keeps the engine alive until the pipeline
    // is done with them.
    auto self = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    RecreateMissing recreate = [self, snapshots, context](QList<RecordID> ids) {
        return self->recreateRecords(std::move(ids), snapshots, context);
    };

    UploadBatchOutcome outcome;
    try {
        auto pipelined = runInPipeline(task, [self, records, savePolicy, recreate](
                                                 const TaskContext& inside) -> QCoro::Task<UploadBatchOutcome> {
            // Copied so that the next closure holds the context by value; a captured reference
            // could dangle once this coroutine is suspended.
            const TaskContext c = inside;
            auto onThisEngine = self->onEngine([self, records, savePolicy, recreate, c]() -> QCoro::Task<UploadBatchOutcome> {
                UploadBatchOutcome result;
                try {
                    auto confirming = self->confirmAccountIfNeeded(c);
                    co_await confirming;
                    auto uploading = self->uploadRecords(records, savePolicy, recreate, c);
                    result.savedRecords = co_await uploading;
                } catch (const Error& e) {
                    // Other errors become part of the result instead of leaving as an exception,
                    // so the records saved before the error travel with it.
                    const std::pair<QList<Record>, Error> unpacked = CloudKitPartialModifyError::unpack(e);
                    // A cancellation can arrive bare or as the cause inside a partial-modify
                    // error, so both are tested. It is rethrown to leave the pipeline as an
                    // exception.
                    if (BatchSplitting::isCancellation(e) || BatchSplitting::isCancellation(unpacked.second))
                        throw;
                    result = UploadBatchOutcome{unpacked.first, unpacked.second};
                }
                co_return std::move(result);
            });
            auto result = co_await onThisEngine;
            co_return std::move(result);
        });
        outcome = co_await pipelined;
    } catch (const Error& e) {
        AssetStaging::removeStagedAssets(staged);
        // Only a partial-modify error can name saved records. One that wraps a cancellation also
        // ends up here, and unpacking it lets those records be marked before the cancellation is
        // thrown on.
        if (!CloudKitPartialModifyError::from(e))
            throw;
        const std::pair<QList<Record>, Error> unpacked = CloudKitPartialModifyError::unpack(e);
        outcome = UploadBatchOutcome{unpacked.first, unpacked.second};
    } catch (...) {
        AssetStaging::removeStagedAssets(staged);
        throw;
    }
    AssetStaging::removeStagedAssets(staged);

    const auto tracker = SyncOperationTracker::current(task);
    if (!outcome.savedRecords.isEmpty() && tracker)
        tracker->addSavedRecords(outcome.savedRecords.size());
    if (!outcome.error) {
        auto marking = markRecordsSynced(outcome.savedRecords, snapshots, context);
        co_await marking;
        co_return outcome.savedRecords;
    }
    if (!outcome.savedRecords.isEmpty()) {
        // A failure to mark is only logged, so that it does not hide the upload's own error.
        // Records left unmarked still count as unsynced and are collected again next round.
        try {
            auto marking = markRecordsSynced(outcome.savedRecords, snapshots, context);
            co_await marking;
        } catch (const Error& e) {
            qCCritical(syncLogger, "Failed to mark partially saved records as synced: %s",
                       qUtf8Printable(e.localizedDescription()));
        }
    }
    throw *outcome.error;
}
