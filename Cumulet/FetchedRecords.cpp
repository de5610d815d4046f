/*
 * Applies a batch of fetched cloud records to the local object store and holds helpers for
 * deletions and failed saves. Records go through two passes: the first finds or inserts an object
 * for each usable record and writes it, the second looks again for relation targets that were
 * absent the first time. Whatever still lacks a target is handed back to the caller. The synced
 * flag and update date stored on a local object decide whether an incoming record may overwrite
 * it.
 */
#include "Cumulet/FetchedRecords.h"

#include "Cumulet/PendingRelation.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudSyncStatus.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"

#include <algorithm>
#include <cmath>

using namespace platform;
using platform::cloud::FieldValue;
using platform::cloud::Record;

namespace FetchedRecords {

namespace {

// The primary value in a form the lookup matches: text, or a whole number.
std::optional<FieldValue> lookupValue(const FieldValue& value)
{
    switch (value.type()) {
    case FieldValue::Type::String:
    case FieldValue::Type::Int:
        return value;
    case FieldValue::Type::Double: {
        const double d = value.toDouble();
        // The range test must come before the cast, which is undefined for a double outside
        // qint64. The upper bound is exclusive because 2^63 doesn't fit while -2^63 does. So 42.0
        // becomes the whole number 42, and 42.5, NaN and infinity give nullopt.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return FieldValue(qint64(d));
        return std::nullopt;
    }
    // A date, for example, ends here, and applyChangedRecords then treats the record as having no
    // primary value.
    default:
        return std::nullopt;
    }
}

QString valueText(const FieldValue& value)
{
    // Serves log lines only and expects a value that has passed lookupValue, so it is either text
    // or Int.
    return value.type() == FieldValue::Type::Int ? QString::number(value.toInt()) : value.toString();
}

std::optional<QDateTime> optionalDate(const QVariant& value)
{
    // Only a real QDateTime counts; a string that QVariant could convert to a date is treated as
    // no date.
    if (value.isValid() && !value.isNull() && value.typeId() == QMetaType::QDateTime)
        return value.toDateTime();
    return std::nullopt;
}

std::optional<QDateTime> recordUpdateDate(const Record& record)
{
    const FieldValue date = record.value(Syncable::updateDateKey);
    // A field of another type or with an invalid date becomes nullopt, so the comparison with the
    // local date never sees a meaningless time.
    if (date.type() == FieldValue::Type::Date && date.toDate().isValid())
        return date.toDate();
    return std::nullopt;
}

void markSynced(ManagedObject& object)
{
    // Entities without a Bool attribute of this name are left alone, so types that don't carry the
    // flag can still be applied.
    if (const auto* synced = object.entity().attributeNamed(Syncable::syncedKey);
        synced && synced->type == AttributeType::Bool)
        object.setValue(Syncable::syncedKey, true);
}

} // namespace

bool appliesToType(const QString& recordType, ManagedObjectContext& context, const Options& options)
{
    if (!options.syncableTypes.isEmpty() && !options.syncableTypes.contains(recordType))
        return false;
    const auto* coordinator = context.persistentStoreCoordinator();
    // Without a coordinator there is no model to ask, and no type applies.
    return coordinator && coordinator->model().entityNamed(recordType);
}

Applied applyChangedRecords(const QList<Record>& records, ManagedObjectContext& context,
                            const QMap<QString, QString>& primaryKeyMapping, const Options& options)
{
    QList<Record> ordered = records;
    // Moves possible targets ahead of the records that point at them, so most relations can
    // resolve in the first pass. With A and C holding references, A, B, C, D becomes B, D, A, C.
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const Record& r) { return !RecordMapping::containsReference(r); });

    // The records of a page may point at each other in any order: targets are looked for again below.
    RecordMapping::ApplyOptions mapping = options.mapping;
    mapping.targetsMayFollow = true;
    Applied applied;
    // Unresolved records with their objects, for the second look at the end.
    QList<std::pair<Record, ObjectPtr>> waiting;
    for (const Record& record : std::as_const(ordered)) {
        const QString& type = record.recordType();
        if (!appliesToType(type, context, options)) {
            qCWarning(syncLogger, "Skipping record %s of type %s: not a synced type of this store",
                      qUtf8Printable(record.recordID().recordName), qUtf8Printable(type));
            continue;
        }
        const auto [key, raw] = primaryValue(record, primaryKeyMapping);
        // The object is matched by this value, not by the record name. A record without a usable
        // value can't be matched again later, so it is dropped instead of inserted.
        const std::optional<FieldValue> value = raw ? lookupValue(*raw) : std::nullopt;
        if (!value) {
            qCInfo(syncLogger, "saveZoneChanges error, no primary value, ignore");
            continue;
        }
        qCInfo(syncLogger, "Save changed record: %s (%s)", qUtf8Printable(type), qUtf8Printable(valueText(*value)));

        // A null object alone could mean no match or a failed fetch; the flag tells them apart,
        // and only the first may lead to an insert.
        bool lookupFailed = false;
        ObjectPtr object = RecordMapping::findByRecordType(type, key, *value, context, &lookupFailed);
        if (lookupFailed) {
            // Inserting would make a second object for the record; a later fetch brings it again.
            qCWarning(syncLogger, "Skipping record %s (%s): the local lookup failed", qUtf8Printable(type),
                      qUtf8Printable(valueText(*value)));
            continue;
        }
        if (object && Syncable::isAdoptedBy(*object)) {
            // A flag that is null converts to false and so counts as unsent, which leans towards
            // keeping local data. An unsent change from 12:05 is kept against a record dated
            // 12:00.
            const bool unsent = !object->value(Syncable::syncedKey).toBool();
            if (LastWriterWins::keepsLocal(unsent, optionalDate(object->value(Syncable::updateDateKey)),
                                           recordUpdateDate(record))) {
                qCInfo(syncLogger, "Preserve locally modified record: %s (%s)", qUtf8Printable(type),
                       qUtf8Printable(valueText(*value)));
                RecordMapping::storeSystemFields(*object, record);
                ++applied.kept;
                // Leaving here skips update and markSynced, so the local values and the unsent
                // state both survive.
                continue;
            }
        }
        if (!object)
            object = context.insertNewObject(type);
        // The object is kept next to its record so the second pass needs no new lookup by key.
        if (!RecordMapping::update(*object, record, mapping))
            waiting.append({record, object});
        // Set even when a target is missing: an open relation is tracked through `unresolved`, not
        // through this flag.
        markSynced(*object);
    }

    // Two records of one page may point at each other: the first one applied
    // finds its target only now.
    for (const auto& [record, object] : std::as_const(waiting)) {
        // The first two tests keep updateRelations away from an object that was deleted or has
        // lost its context since the first pass. Its record is reported as unresolved too.
        if (object->isDeleted() || !object->managedObjectContext()
            || !RecordMapping::updateRelations(*object, record, mapping)) {
            // Its target comes with a later page or fetch: the relation is queued.
            qCInfo(syncLogger, "Record %s (%s) waits for a target not fetched yet", qUtf8Printable(record.recordType()),
                   qUtf8Printable(record.recordID().recordName));
            applied.unresolved.append(record);
        }
    }
    return applied;
}

void nullifyDenyInverseRelationships(const ObjectPtr& object, const QString& recordType, ManagedObjectContext& context,
                                     const QMap<QString, QList<RelationshipInverse>>& inverses,
                                     const QMap<QString, QList<InverseNullificationPredicate>>& predicates)
{
    const auto* coordinator = context.persistentStoreCoordinator();
    for (const InverseNullificationPredicate& entry : predicates.value(recordType)) {
        const EntityDescription* child = coordinator ? coordinator->model().entityNamed(entry.childEntityName) : nullptr;
        if (!child)
            continue;
        // The try sits inside the loop, so a bad format or failed fetch costs only this entry and
        // the others still run.
        try {
            FetchRequest request(entry.childEntityName);
            request.predicate = Predicate::parse(entry.predicateFormat, {QVariant::fromValue(object->objectID())});
            // Only the relation is written, so there is no need to load the children's values.
            request.includesPropertyValues = false;
            for (const ObjectPtr& found : context.fetch(request))
                found->setToOne(entry.inverseKey, nullptr);
        } catch (const std::exception&) {
            // The deletion goes on.
        }
    }
    for (const RelationshipInverse& pair : inverses.value(recordType)) {
        try {
            // Here the other side is reached through the object's own relationship, without a
            // fetch, so this must run while that relationship is still set.
            if (const ObjectPtr target = object->toOne(pair.relationship))
                target->setToOne(pair.inverseKey, nullptr);
        } catch (const std::exception&) {
        }
    }
}

QString saveFailureDescription(const Error& error)
{
    QStringList parts{QStringLiteral("Core Data save failed: ") + error.localizedDescription()};
    const QVariant failing = error.userInfoValue(Error::ValidationObjectKey);
    // The failing object may arrive as an ObjectPtr or as text. A null pointer or an entity
    // without a name fails both branches, and the part is left out.
    if (failing.metaType() == QMetaType::fromType<ObjectPtr>() && failing.value<ObjectPtr>()
        && !failing.value<ObjectPtr>()->entity().name().isEmpty())
        parts << QStringLiteral("object=") + failing.value<ObjectPtr>()->entity().name();
    else if (failing.typeId() == QMetaType::QString)
        parts << QStringLiteral("object=") + failing.toString();
    const QVariant key = error.userInfoValue(Error::ValidationKeyKey);
    if (key.typeId() == QMetaType::QString)
        parts << QStringLiteral("key=") + key.toString();
    parts << QStringLiteral("domain=") + error.domain() + QStringLiteral(" code=") + QString::number(error.code());
    // Missing parts were never added, so no empty gaps appear between separators: without object
    // and key, only the description and the domain part remain.
    return parts.join(QStringLiteral(" \u00b7 "));
}

} // namespace FetchedRecords
