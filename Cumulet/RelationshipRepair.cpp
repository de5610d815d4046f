// Relationship repair: to-one relationships compared with the cloud's records, page by page.
#include "Cumulet/RelationshipRepair.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/RecordMapping.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudSyncStatus.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Model.h"
#include "Platform/Core/Localization.h"

#include <QLocale>
#include <QSet>

#include <algorithm>

using namespace platform;
using namespace platform::cloud;

// Walks the cloud's records page by page and settles, for the to-one relationships of the matching
// local objects, whether the cloud's target or the local one holds. runRelationshipRepair drives
// the loop: it builds the key table from the object model, fetches a page, passes it to
// repairRelationshipPage and adds the page's counts to its running report. repairRelationshipPage
// runs repairRecords on the store context's queue, then saves the changes and queues the pending
// relations, or puts both back if the save fails. Cancellation and the sync switch are looked at
// again around the waits, since either may change meanwhile.
void RelationshipRepairReport::add(const RelationshipRepairReport& other)
{
    scannedRecords += other.scannedRecords;
    adoptedRelations += other.adoptedRelations;
    restampedObjects += other.restampedObjects;
    preservedLocalRelations += other.preservedLocalRelations;
    missingLocalObjects += other.missingLocalObjects;
    missingLocalTargets += other.missingLocalTargets;
}

namespace RelationshipRepair {

namespace {

std::optional<QDateTime> dateValue(const QVariant& value)
{
    if (value.isValid() && !value.isNull() && value.typeId() == QMetaType::QDateTime && value.toDateTime().isValid())
        return value.toDateTime();
    return std::nullopt;
}

// Absent dates count as the distant past.
bool strictlyLater(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    // Testing a first means that two absent dates give false: neither is later. A present date
    // beats an absent one, and equal dates reach the strict comparison, which is false too.
    if (!a)
        return false;
    if (!b)
        return true;
    return *a > *b;
}

// The target's record name of the local relationship, if any.
std::optional<QString> localTargetName(const ManagedObject& object, const QString& key)
{
    const RelationshipDescription* r = object.entity().relationshipNamed(key);
    if (!r || r->isToMany)
        return std::nullopt;
    const ObjectPtr target = object.toOne(key);
    if (!target)
        return std::nullopt;
    const QVariant name = target->value(Syncable::recordIDKey);
    // A target without a string record name can't be compared with the cloud's reference. The
    // caller then treats the key as if no local target were set.
    if (name.typeId() != QMetaType::QString)
        return std::nullopt;
    return name.toString();
}

std::optional<QString> cloudTargetName(const Record& record, const QString& key)
{
    const FieldValue field = record.value(key);
    if (field.type() != FieldValue::Type::Reference)
        return std::nullopt;
    return field.toReference().recordID.recordName;
}

// The work on one record's local object, shared by its keys.
struct RecordWork {
    const Record& record;
    ManagedObject& object;
    ManagedObjectContext& context;
    const QMap<QString, QString>& primaryKeyMapping;
    PageResult& result;
    // Set once a pending relation was made for this record, so that further missing targets of the
    // same record don't queue it again.
    bool pendingMade = false;
    QStringList restamp;

    // Points the local relationship at the cloud's target when that object is in the store;
    // otherwise leaves it as it is and records a pending relation. Neither path touches the
    // object's sync flag or update date, so an adopted link is not marked here as something to
    // upload.
    void adopt(const QString& key, const QString& targetName)
    {
        const RelationshipDescription* r = object.entity().relationshipNamed(key);
        if (!r || r->isToMany || r->destinationEntityName.isEmpty())
            return;
        const ObjectPtr target = RecordMapping::findByEntityName(r->destinationEntityName, targetName, context);
        if (target) {
            object.setToOne(key, target);
            ++result.report.adoptedRelations;
            qCInfo(syncLogger, "Repair: adopt cloud %s.%s \u2192 %s", qUtf8Printable(record.recordType()), qUtf8Printable(key),
                   qUtf8Printable(targetName));
            return;
        }
        ++result.report.missingLocalTargets;
        if (!pendingMade) {
            // makePendingRelation may return nothing; the flag then stays false and the next
            // missing key tries again. With two missing targets on one record, missingLocalTargets
            // grows by 2 while at most one relation is queued.
            if (auto pending = makePendingRelation(record, primaryKeyMapping)) {
                result.pending.append(*pending);
                pendingMade = true;
            }
        }
        qCInfo(syncLogger, "Repair: target missing for %s.%s \u2192 %s, queued as pending",
               qUtf8Printable(record.recordType()), qUtf8Printable(key), qUtf8Printable(targetName));
    }

    // Only notes the key. The dirty marks and the new date follow in repairRecords, and only for
    // an object that is syncable.
    void markRestamp(const QString& key)
    {
        restamp.append(key);
        qCInfo(syncLogger, "Repair: restamp %s %s to re-upload %s", qUtf8Printable(record.recordType()),
               qUtf8Printable(record.recordID().recordName), qUtf8Printable(key));
    }
};

} // namespace

KeysByEntity toOneRelationshipKeysByEntity(const ManagedObjectModel& model, const QStringList& entityNames)
{
    KeysByEntity table;
    for (const QString& name : entityNames) {
        const EntityDescription* entity = model.entityNamed(name);
        if (!entity || entity->name().isEmpty())
            continue;
        QStringList keys;
        for (const RelationshipDescription& r : entity->relationships()) {
            if (!r.isToMany)
                keys.append(r.name);
        }
        if (keys.isEmpty())
            continue;
        // Sorted names give the comparison in repairRecords and the log line the same order on
        // each run.
        std::sort(keys.begin(), keys.end());
        table.insert(entity->name(), keys);
    }
    return table;
}

// With Note mapped to folder and owner this gives [Note: [folder, owner]], and an empty table
// gives [].
QString describe(const KeysByEntity& keys)
{
    QStringList entries;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        entries << QStringLiteral("%1: [%2]").arg(it.key(), it.value().join(QStringLiteral(", ")));
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Compares target names key by key. Equal names need nothing. Two different names are settled by
// the update dates, a link known only locally is restamped whatever the dates say, and one known
// only to the cloud is adopted unless keepsLocal decides for the local side. No path clears a
// local link, as setToOne is called only with a target that was found.
PageResult repairRecords(const QList<Record>& records, const KeysByEntity& keys,
                         const QMap<QString, QString>& primaryKeyMapping, ManagedObjectContext& context,
                         const TaskContext& task, const QDateTime& now)
{
    PageResult result;
    for (const Record& record : records) {
        task.checkCancellation();
        const auto entry = keys.constFind(record.recordType());
        if (entry == keys.cend())
            continue;
        const auto [primaryKey, value] = primaryValue(record, primaryKeyMapping);
        if (!value)
            continue;
        const ObjectPtr local = RecordMapping::findByRecordType(record.recordType(), primaryKey, *value, context);
        if (!local) {
            ++result.report.missingLocalObjects;
            qCInfo(syncLogger, "Repair: no local object for %s %s", qUtf8Printable(record.recordType()),
                   qUtf8Printable(record.recordID().recordName));
            continue;
        }

        const bool syncable = Syncable::isAdoptedBy(*local);
        // A synced flag that is unset reads as false through toBool, so such an object counts as
        // having unsent changes. For an object that isn't syncable, neither flag nor date is read.
        const bool hasUnsentChanges = syncable && !local->value(Syncable::syncedKey).toBool();
        const std::optional<QDateTime> localDate =
            syncable ? dateValue(local->value(Syncable::updateDateKey)) : std::nullopt;
        const QStringList excluded = ContainNotSyncable::notSyncableKeys(*local);
        const FieldValue cloudDateField = record.value(Syncable::updateDateKey);
        const std::optional<QDateTime> cloudDate =
            cloudDateField.type() == FieldValue::Type::Date ? std::optional<QDateTime>(cloudDateField.toDate()) : std::nullopt;

        RecordWork work{record, *local, context, primaryKeyMapping, result, false, {}};
        for (const QString& key : entry.value()) {
            if (excluded.contains(key))
                continue;
            const std::optional<QString> L = localTargetName(*local, key);
            const std::optional<QString> C = cloudTargetName(record, key);
            if (L && C) {
                if (*L == *C)
                    continue;
                // Only a strictly later cloud date lets the cloud win. With a local date of 12:00,
                // a cloud date of 12:01 adopts its target, while 12:00 or no cloud date restamps
                // the local one. When both dates are absent, the local link stays too.
                if (strictlyLater(cloudDate, localDate))
                    work.adopt(key, *C);
                else
                    work.markRestamp(key);
            } else if (L) {
                work.markRestamp(key);
            } else if (C) {
                if (LastWriterWins::keepsLocal(hasUnsentChanges, localDate, cloudDate))
                    ++result.report.preservedLocalRelations;
                else
                    work.adopt(key, *C);
            }
        }
        // One stamp covers all the collected keys, so an object with three restamped keys adds 1
        // to restampedObjects. The cleared synced flag makes the object count as unsent, and the
        // new date is what later comparisons with the cloud's date will use.
        if (!work.restamp.isEmpty() && syncable) {
            Syncable::markKeysDirty(*local, work.restamp);
            local->setValue(Syncable::updateDateKey, now);
            local->setValue(Syncable::syncedKey, false);
            ++result.report.restampedObjects;
        }
    }
    // A cancellation during the last record still discards the page, because the caller then gets
    // no result to save.
    task.checkCancellation();
    return result;
}

} // namespace RelationshipRepair

// ---- the engine's side ------------------------------------------------------

namespace {
const QString kProgressKey = RelationshipRepair::progressKey;
} // namespace

// Runs the repair inside the engine's pipeline and, within that, on the engine itself. The outer
// lambda holds a shared pointer to the engine, so the plain pointer handed to the inner one has an
// owner.
QCoro::Task<RelationshipRepairReport>
CoreDataSyncEngine::repairRelationships(std::function<void(const RelationshipRepairProgress&)> onProgress,
                                        TaskContext caller)
{
    auto self = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    return runInPipeline(caller, [self, onProgress](const TaskContext& inside) -> QCoro::Task<RelationshipRepairReport> {
        const TaskContext context = inside;
        const auto progress = onProgress;
        auto onThisEngine = self->onEngine([engine = self.get(), context, progress]() -> QCoro::Task<RelationshipRepairReport> {
            auto repairing = engine->runRelationshipRepair(progress, context);
            co_return co_await repairing;
        });
        co_return co_await onThisEngine;
    });
}

// Sync can be switched off during a wait without the task being cancelled, so both are tested.
// Either one throws the cancellation error, which runRelationshipRepair answers with the idle
// status.
void CoreDataSyncEngine::checkRelationshipRepairGoing(const TaskContext& context) const
{
    if (context.isCancelled() || !m_isSyncEnabled)
        throw cancellationError(QStringLiteral("The relationship repair was cancelled"));
}

QCoro::Task<RelationshipRepairReport>
CoreDataSyncEngine::runRelationshipRepair(std::function<void(const RelationshipRepairProgress&)> onProgress,
                                          TaskContext context)
{
    // Outside full mode, or with sync disabled, the result is an empty report and no error;
    // neither the status nor the live log is touched.
    if (!m_isSyncEnabled || m_mode != Mode::full)
        co_return RelationshipRepairReport();
    {
        auto confirming = confirmAccountIfNeeded(context);
        co_await confirming;
    }

    RelationshipRepair::KeysByEntity keys;
    if (m_configuration.makeBackgroundContext) {
        const ContextPtr probe = m_configuration.makeBackgroundContext();
        if (const auto* coordinator = probe->persistentStoreCoordinator())
            keys = RelationshipRepair::toOneRelationshipKeysByEntity(coordinator->model(),
                                                                     m_configuration.syncableManagedObjectTypes);
    }
    if (keys.isEmpty()) {
        qCInfo(syncLogger, "Relationship repair skipped: no to-one relationships in syncable types");
        co_return RelationshipRepairReport();
    }
    qCInfo(syncLogger, "Relationship repair started, keys: %s", qUtf8Printable(RelationshipRepair::describe(keys)));
    // The status first: its own live-log line would otherwise end the progress line's rewriting.
    updateSyncStatus(CloudSyncStatus::syncing());
    appendSyncLog(QStringLiteral("Scanning cloud relationships\u2026"), SyncLogEntry::Level::progress, kProgressKey);

    // One key list serves the whole scan, so the names of all entities are merged and the set
    // drops duplicates. The update date has to be among them, as repairRecords needs it to settle
    // differing targets.
    QSet<QString> wanted{Syncable::updateDateKey};
    for (const QStringList& names : std::as_const(keys))
        for (const QString& name : names)
            wanted.insert(name);
    QStringList desiredKeys(wanted.cbegin(), wanted.cend());
    desiredKeys.sort();

    RelationshipRepairReport report;
    // The scan's own position, local to this run. It moves on only after the page's records were
    // dealt with.
    std::optional<ChangeToken> token;
    std::optional<Error> failure;
    try {
        for (;;) {
            checkRelationshipRepairGoing(context);
            {
                auto confirming = confirmAccountIfNeeded(context);
                co_await confirming;
            }
            auto fetching = fetchZoneRecordPage(token, desiredKeys, context);
            const ZoneRecordPage page = co_await fetching;
            checkRelationshipRepairGoing(context);
            {
                auto confirming = confirmAccountIfNeeded(context);
                co_await confirming;
            }
            // Records are handled before the page's failure is looked at, so those delivered along
            // with an error are still repaired and counted.
            if (!page.records.isEmpty()) {
                auto repairing = repairRelationshipPage(page.records, keys, context);
                report.add(co_await repairing);
                report.scannedRecords += page.records.size();
                if (onProgress)
                    onProgress({report.scannedRecords, report.adoptedRelations, report.restampedObjects});
                appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.repairing-%d-records-scanned"), QStringLiteral("Repairing relationships\u2026 %lld record scanned"), QStringLiteral("Repairing relationships\u2026 %lld records scanned"), report.scannedRecords),
                              SyncLogEntry::Level::progress, kProgressKey);
            }
            // A page without a token keeps the last known position, so a retry goes on from there
            // instead of losing its place.
            const std::optional<ChangeToken> next = page.changeToken ? page.changeToken : token;
            if (page.failure) {
                qCCritical(syncLogger, "Relationship repair scan interrupted at %lld records: %s",
                           static_cast<long long>(report.scannedRecords),
                           qUtf8Printable(page.failure->localizedDescription()));
                auto waiting = waitIfRecoverable(*page.failure, context);
                // True lets the scan go on from the next position; otherwise the failure is thrown
                // to the handler below and ends the scan.
                if (co_await waiting) {
                    token = next;
                    // The wait showed waitingForRetry; the scan goes on.
                    updateSyncStatus(CloudSyncStatus::syncing());
                    continue;
                }
                throw *page.failure;
            }
            if (page.moreComing) {
                token = next;
                continue;
            }
            break;
        }
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        // Whatever failed, the status must not stay syncing.
        failure = Error(QStringLiteral("Stratova.RelationshipRepair"), 1, QString::fromUtf8(e.what()));
    }

    if (failure) {
        // Once the task is cancelled or sync is off, whatever error ended the scan counts as a
        // cancellation and the status returns to idle. Only the failure of a repair that is still
        // wanted is shown as failed.
        if (isCancellation(*failure) || context.isCancelled() || !m_isSyncEnabled) {
            qCInfo(syncLogger, "Relationship repair canceled");
            // A plain line ends the rewriting of every progress line.
            appendSyncLog(QStringLiteral("Relationship repair canceled"), SyncLogEntry::Level::info);
            updateSyncStatus(CloudSyncStatus::idle());
            throw cancellationError(QStringLiteral("The relationship repair was cancelled"));
        }
        updateSyncStatus(CloudSyncStatus::failed(CloudSyncFailure::now(*failure)));
        throw *failure;
    }

    qCInfo(syncLogger,
           "Relationship repair finished: scanned %lld, adopted %lld, restamped %lld, preserved %lld, missing objects %lld, "
           "missing targets %lld",
           static_cast<long long>(report.scannedRecords), static_cast<long long>(report.adoptedRelations),
           static_cast<long long>(report.restampedObjects), static_cast<long long>(report.preservedLocalRelations),
           static_cast<long long>(report.missingLocalObjects), static_cast<long long>(report.missingLocalTargets));
    appendSyncLog(QStringLiteral("Relationship repair finished: ") + QString::number(report.adoptedRelations) +
                      QStringLiteral(" reconnected, ") + QString::number(report.restampedObjects) +
                      QStringLiteral(" queued for upload"),
                  SyncLogEntry::Level::info);
    updateSyncStatus(CloudSyncStatus::idle());
    co_return report;
}

// Decides on one page, then stores the outcome. The order matters: decide on the store's queue,
// check that the repair still goes on, queue the pending relations, save. An error before the
// queueing leaves nothing of this page stored.
QCoro::Task<RelationshipRepairReport> CoreDataSyncEngine::repairRelationshipPage(QList<Record> records,
                                                                                 RelationshipRepair::KeysByEntity keys,
                                                                                 TaskContext context)
{
    const ContextPtr store = makeEngineContext();
    const QMap<QString, QString> mapping = m_configuration.recordToManagedObjectPrimaryKeyMapping;
    const QDateTime now = currentDate();
    auto deciding = store->perform([store, records, keys, mapping, context, now] {
        return RelationshipRepair::repairRecords(records, keys, mapping, *store, context, now);
    });
    const RelationshipRepair::PageResult result = co_await deciding;

    checkRelationshipRepairGoing(context);
    {
        auto confirming = confirmAccountIfNeeded(context);
        co_await confirming;
    }
    // Taken before the queueing, so that a failed save can put the pending list back to what it
    // was.
    const QList<PendingRelation> snapshot = loadPendingRelations();
    queuePendingRelations(result.pending);

    std::optional<Error> saveFailure;
    try {
        auto saving = store->perform([store, context] {
            context.checkCancellation();
            if (store->hasChanges())
                store->save();
        });
        co_await saving;
    } catch (const Error& e) {
        // Only kept here, because a coroutine can't co_await inside a catch handler and the
        // rollback has to be awaited.
        saveFailure = e;
    }
    if (saveFailure) {
        // A page is all or nothing: its pending relations go with its changes.
        savePendingRelations(snapshot);
        auto rollingBack = store->perform([store] { store->rollback(); });
        co_await rollingBack;
        throw *saveFailure;
    }
    co_return result.report;
}
