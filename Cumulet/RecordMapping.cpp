/*
 * Converts stored objects to cloud records and back. On the way out, updateRecord picks the
 * attributes and to-one relationships that may travel, gives targets without an identity a new
 * one, and finally moves large values into asset files. On the way in, update converts each field
 * with attributeValue or reads its asset file, then updateRelations looks up the targets by record
 * name. Both directions rest on the record name and system fields kept on the object, since
 * getRecord and findByEntityName work from them. A false result from update means that some target
 * was not found, so the caller can apply the relations again later.
 */
#include "Cumulet/RecordMapping.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudKitHelpers.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cmath>
#include <limits>
#include <sys/stat.h>

using namespace platform;
using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordID;

namespace RecordMapping {

// Both directions pick attributes through syncableAttributes, so these bookkeeping keys are
// neither sent nor overwritten by a record field of the same name. The relationship list is not
// checked against this set.
const QSet<QString> excludedRecordKeys = {Syncable::syncedKey, Syncable::recordIDKey, Syncable::recordDataKey,
                                          SyncableDirtyKeyTracking::dirtyKeysKey};

namespace {

QSet<QString> notSyncable(const ManagedObject& object)
{
    if (!ContainNotSyncable::isAdoptedBy(object.entity()))
        return {};
    const QStringList keys = ContainNotSyncable::notSyncableKeys(object);
    return QSet<QString>(keys.cbegin(), keys.cend());
}

// No key set lets every name pass, while an empty set lets none pass.
bool passes(const std::optional<QSet<QString>>& keys, const QString& name)
{
    return !keys || keys->contains(name);
}

// The attribute's integer range.
std::pair<qint64, qint64> integerRange(AttributeType type)
{
    switch (type) {
    case AttributeType::Int16:
        return {std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max()};
    case AttributeType::Int32:
        return {std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()};
    default:
        return {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
    }
}

// Takes a double only when it holds a whole number: 3.0 gives 3, while 3.5 gives none. The bound
// of 9.2e18 lies just under the largest qint64 (about 9.223e18), because converting a double
// outside that range is undefined.
std::optional<qint64> wholeNumber(const FieldValue& field)
{
    if (field.type() == FieldValue::Type::Int)
        return field.toInt();
    if (field.type() == FieldValue::Type::Double) {
        const double d = field.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
            return qint64(d);
    }
    return std::nullopt;
}

QString typeName(const FieldValue& field)
{
    // Indexed by the numeric value of FieldValue::Type, so the order here must follow that enum,
    // and a new type needs a name at its place.
    static const char* names[] = {"null", "string", "bytes", "int", "double", "date", "reference", "asset", "list"};
    return QString::fromLatin1(names[int(field.type())]);
}

// The bytes of a fetched asset file when it may be read.
std::optional<QByteArray> readAsset(const QString& path, const ApplyOptions& options)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return std::nullopt;
    const QString clean = QDir::cleanPath(path);
    // canonicalFilePath resolves links and is empty for a missing file, so comparing it with the
    // cleaned path refuses a path that runs through a link, even one leading to the folder itself.
    // The slash added to the root keeps a sibling out: with root /data/assets, the file
    // /data/assets2/x does not match.
    if (!options.assetFolder.isEmpty()) {
        const QString root = QFileInfo(options.assetFolder).canonicalFilePath();
        const QString canonical = QFileInfo(clean).canonicalFilePath();
        if (root.isEmpty() || canonical.isEmpty() || canonical != clean || !canonical.startsWith(root + u'/'))
            return std::nullopt;
    }
    // lstat does not follow a link in the last path component, so a link fails the regular-file
    // test even when no folder is set. The size is checked here, before any bytes are loaded.
    struct stat st{};
    if (::lstat(QFile::encodeName(clean).constData(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > options.maxAssetBytes)
        return std::nullopt;
    QFile file(clean);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // QFile::read(n) reserves n bytes up front: ask for what lstat saw, and one
    // more to notice a file that changed meanwhile (then it counts as unreadable).
    QByteArray bytes = file.read(qint64(st.st_size) + 1);
    if (bytes.size() != qsizetype(st.st_size) || bytes.size() > options.maxAssetBytes)
        return std::nullopt;
    return bytes;
}

// A record whose inline values pass the limit would be refused whole: its
// largest text and byte values go as staged asset files instead (as binary
// data that may be stored apart always does), largest first, until it fits.
void moveLargeValuesToAssets(Record& record)
{
    // Each pass turns one text or byte field into an asset, which counts as size 0 below, so the
    // loop ends at the latest when no such field is left.
    while (CKRecord::exceedsRecommendedInlinePayloadLimit(record)) {
        QString largest;
        qint64 largestSize = 0;
        for (const QString& key : record.allKeys()) {
            const FieldValue v = record.value(key);
            // Text is measured in UTF-8 bytes, the form in which it would be staged, not in
            // characters: "é" counts as 2.
            const qint64 size = v.type() == FieldValue::Type::String ? v.toString().toUtf8().size()
                : v.type() == FieldValue::Type::Bytes                ? v.toBytes().size()
                                                                     : 0;
            if (size > largestSize) {
                largest = key;
                largestSize = size;
            }
        }
        // No text or byte value is left to move, so the record stays over the limit.
        if (largest.isEmpty())
            return;
        const FieldValue v = record.value(largest);
        try {
            const QByteArray bytes = v.type() == FieldValue::Type::String ? v.toString().toUtf8() : v.toBytes();
            record.setValue(largest, cloud::Asset{AssetStaging::stageAsset(bytes)});
        } catch (const std::exception&) {
            // Unstaged, the record goes as it is and the cloud decides.
            return;
        }
        qCInfo(syncLogger, "Field %s of %s %s (%lld bytes) goes as a file", qUtf8Printable(largest),
               qUtf8Printable(record.recordType()), qUtf8Printable(record.recordID().recordName),
               static_cast<long long>(largestSize));
    }
}

} // namespace

// The map is sorted by name, which gives a steady order of processing. Its values point at the
// entity's own descriptions and must not outlive them.
QMap<QString, const AttributeDescription*> syncableAttributes(const ManagedObject& object)
{
    const QSet<QString> skip = notSyncable(object);
    QMap<QString, const AttributeDescription*> out;
    for (const AttributeDescription& a : object.entity().attributes())
        if (!excludedRecordKeys.contains(a.name) && !skip.contains(a.name))
            out.insert(a.name, &a);
    return out;
}

QMap<QString, const RelationshipDescription*> syncableToOneRelationships(const ManagedObject& object)
{
    const QSet<QString> skip = notSyncable(object);
    QMap<QString, const RelationshipDescription*> out;
    // To-many relationships are left out; the link travels from the side that holds the to-one
    // end.
    for (const RelationshipDescription& r : object.entity().relationships())
        if (!r.isToMany && !skip.contains(r.name))
            out.insert(r.name, &r);
    return out;
}

// Without a stored name each call draws a different UUID, so a caller that uses the result as an
// identity has to store it, as updateRecord does through storeSystemFields.
QString recordName(const ManagedObject& object)
{
    if (object.entity().attributeNamed(Syncable::recordIDKey)) {
        const QVariant v = object.value(Syncable::recordIDKey);
        if (v.typeId() == QMetaType::QString)
            return v.toString();
    }
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::optional<Record> getRecord(const ManagedObject& object)
{
    if (!object.entity().attributeNamed(Syncable::recordDataKey))
        return std::nullopt;
    // An object without record data is an ordinary case and gives none silently; only data that is
    // present but does not decode is logged.
    const QVariant v = object.value(Syncable::recordDataKey);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    auto record = CKRecord::decoded(v.toByteArray());
    if (!record)
        qCCritical(syncLogger, "getRecord error: %s",
                   qUtf8Printable(QStringLiteral("The system fields of %1 cannot be read").arg(object.entity().name())));
    return record;
}

// Each key is written only when the entity declares it, so an entity with just one of the two
// attributes can be passed as well.
void storeSystemFields(ManagedObject& object, const Record& record)
{
    if (object.entity().attributeNamed(Syncable::recordIDKey))
        object.setValue(Syncable::recordIDKey, record.recordID().recordName);
    if (object.entity().attributeNamed(Syncable::recordDataKey))
        object.setValue(Syncable::recordDataKey, CKRecord::encodedSystemFields(record));
}

void updateRecord(ManagedObject& object, Record& record, const std::optional<QSet<QString>>& keys)
{
    // An empty key set means nothing changed and leaves the record untouched, in contrast to no
    // key set, which sends everything.
    if (keys && keys->isEmpty())
        return;
    const auto attributes = syncableAttributes(object);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        if (!passes(keys, it.key()))
            continue;
        const AttributeDescription& a = *it.value();
        const QVariant v = object.value(a.name);
        // An empty value is written out explicitly, so that a cleared attribute replaces what the
        // record held before instead of leaving the old value in it.
        if (!v.isValid() || v.isNull()) {
            record.setValue(a.name, FieldValue());
            continue;
        }
        switch (a.type) {
        case AttributeType::String:
            record.setValue(a.name, v.toString());
            break;
        case AttributeType::Data: {
            const QByteArray bytes = v.toByteArray();
            // The break inside the try leaves the switch, so the inline assignment below is
            // reached only when staging threw or the attribute does not allow external storage.
            if (a.allowsExternalBinaryDataStorage) {
                try {
                    record.setValue(a.name, cloud::Asset{AssetStaging::stageAsset(bytes)});
                    break;
                } catch (const std::exception&) {
                    // Sent inline instead.
                }
            }
            record.setValue(a.name, bytes);
            break;
        }
        case AttributeType::Date:
            record.setValue(a.name, v.toDateTime());
            break;
        case AttributeType::Bool:
            // Travels as 0 or 1, the two numbers that attributeValue accepts for a Bool on the way
            // back.
            record.setValue(a.name, qint64(v.toBool() ? 1 : 0));
            break;
        case AttributeType::Int16:
        case AttributeType::Int32:
        case AttributeType::Int64:
            // All three widths travel as 64-bit integers; attributeValue checks the narrower
            // ranges when a field comes in.
            record.setValue(a.name, v.toLongLong());
            break;
        case AttributeType::Double:
            record.setValue(a.name, v.toDouble());
            break;
        }
    }

    const auto relationships = syncableToOneRelationships(object);
    for (auto it = relationships.cbegin(); it != relationships.cend(); ++it) {
        if (!passes(keys, it.key()))
            continue;
        const RelationshipDescription& r = *it.value();
        const ObjectPtr target = object.toOne(r.name);
        if (!target) {
            record.setValue(r.name, FieldValue());
            continue;
        }
        RecordID targetID;
        // A target that already has a readable record keeps its identity. Otherwise a new record
        // is made in the same zone and its identity stored at once, so that a second object
        // pointing at this target, or the target's own upload, can find the same name instead of
        // drawing another UUID.
        if (auto existing = getRecord(*target)) {
            targetID = existing->recordID();
        } else {
            const Record fresh(target->entity().name(), RecordID(recordName(*target), record.recordID().zoneID));
            storeSystemFields(*target, fresh);
            targetID = fresh.recordID();
        }
        qCDebug(syncLogger, "Fetch relation object record: %s with %s", qUtf8Printable(r.name),
                qUtf8Printable(targetID.recordName));
        // The delete rule that counts is the one on the target's side. If deleting a folder
        // cascades to its items, an item's reference to the folder gets DeleteSelf, and the cloud
        // removes the item with the folder too.
        const bool cascade = r.inverseRelationship && r.inverseRelationship->deleteRule == DeleteRule::Cascade;
        record.setValue(r.name, cloud::Reference{targetID, cascade ? cloud::Reference::Action::DeleteSelf
                                                                    : cloud::Reference::Action::None});
    }
    // Runs last because the payload size depends on all the fields written above.
    moveLargeValuesToAssets(record);
}

// Converts without coercing between kinds: a number never becomes text, and text is never parsed
// as a number or date. Only the numeric types accept each other, within the limits checked below.
std::optional<QVariant> attributeValue(const AttributeDescription& a, const FieldValue& field)
{
    switch (a.type) {
    case AttributeType::String:
        if (field.type() == FieldValue::Type::String)
            return QVariant(field.toString());
        return std::nullopt;
    // Covers inline bytes only; update handles asset fields before it calls this.
    case AttributeType::Data:
        if (field.type() == FieldValue::Type::Bytes)
            return QVariant(field.toBytes());
        return std::nullopt;
    case AttributeType::Date:
        if (field.type() == FieldValue::Type::Date && field.toDate().isValid())
            return QVariant(field.toDate().toUTC());
        return std::nullopt;
    case AttributeType::Bool: {
        const auto n = wholeNumber(field);
        // Any number other than 0 and 1 does not fit, so a 2 is skipped rather than read as true.
        if (n && (*n == 0 || *n == 1))
            return QVariant(*n == 1);
        return std::nullopt;
    }
    case AttributeType::Int16:
    case AttributeType::Int32:
    case AttributeType::Int64: {
        const auto n = wholeNumber(field);
        const auto [lo, hi] = integerRange(a.type);
        // Out-of-range numbers are refused, not wrapped: 40000 fits an Int32 but gives none for an
        // Int16, whose largest value is 32767.
        if (n && *n >= lo && *n <= hi)
            return QVariant(qint64(*n));
        return std::nullopt;
    }
    case AttributeType::Double:
        if (field.type() == FieldValue::Type::Double)
            return QVariant(field.toDouble());
        // A whole double may come back as an integer, so both are taken. Integers beyond 2^53 can
        // lose their lowest digits in the conversion.
        if (field.type() == FieldValue::Type::Int)
            return QVariant(double(field.toInt()));
        return std::nullopt;
    }
    return std::nullopt;
}

// The record name is stored first and the system fields last, after the values and relations have
// been applied. Fields that do not fit or cannot be read leave the object's present value in
// place.
bool update(ManagedObject& object, const Record& record, const ApplyOptions& options)
{
    if (object.entity().attributeNamed(Syncable::recordIDKey))
        object.setValue(Syncable::recordIDKey, record.recordID().recordName);
    // A missing field means "cleared" only in a complete record of the object's own entity. With a
    // key list, the absent fields were merely not asked for, and clearing them would lose local
    // values.
    const bool clearsMissing = options.fullRecord && record.recordType() == object.entity().name();
    const auto attributes = syncableAttributes(object);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        const AttributeDescription& a = *it.value();
        if (!record.hasValue(a.name)) {
            // Required and transient attributes keep their value. The last test skips the write
            // when there is nothing to clear.
            if (clearsMissing && a.isOptional && !a.isTransient && object.value(a.name).isValid())
                object.setValue(a.name, QVariant());
            continue;
        }
        const FieldValue field = record.value(a.name);
        if (field.type() == FieldValue::Type::Asset) {
            // Text too large to travel inline comes as a file of its UTF-8.
            if (a.type != AttributeType::Data && a.type != AttributeType::String)
                continue;
            // An asset that readAsset refuses changes nothing on the object and does not affect
            // the result.
            if (auto bytes = readAsset(field.toAsset().filePath, options))
                object.setValue(a.name, a.type == AttributeType::String ? QVariant(QString::fromUtf8(*bytes)) : QVariant(*bytes));
            continue;
        }
        if (auto value = attributeValue(a, field)) {
            object.setValue(a.name, *value);
        } else {
            qCWarning(syncLogger, "Skipping field %s of %s %s: value of type %s does not fit attribute type %s",
                      qUtf8Printable(a.name), qUtf8Printable(record.recordType()),
                      qUtf8Printable(record.recordID().recordName), qUtf8Printable(typeName(field)),
                      qUtf8Printable(attributeTypeName(a.type)));
        }
    }
    const bool resolved = updateRelations(object, record, options);
    if (object.entity().attributeNamed(Syncable::recordDataKey))
        storeSystemFields(object, record);
    return resolved;
}

// Works through every relationship even after one fails, so one missing target does not hold back
// the others.
bool updateRelations(ManagedObject& object, const Record& record, const ApplyOptions& options)
{
    bool resolved = true;
    // Worked out again because this function can also be called on its own, without update.
    const bool clearsMissing = options.fullRecord && record.recordType() == object.entity().name();
    const auto relationships = syncableToOneRelationships(object);
    for (auto it = relationships.cbegin(); it != relationships.cend(); ++it) {
        const RelationshipDescription& r = *it.value();
        if (!record.hasValue(r.name) && clearsMissing && r.isOptional) {
            if (object.toOne(r.name))
                object.setToOne(r.name, nullptr);
            continue;
        }
        const FieldValue field = record.value(r.name);
        // A field that is no reference leaves the relationship alone and does not count as
        // unresolved, since looking again later would not help.
        if (r.destinationEntityName.isEmpty() || field.type() != FieldValue::Type::Reference) {
            qCDebug(syncLogger, "No relation in managed object found");
            continue;
        }
        const QString targetName = field.toReference().recordID.recordName;
        qCDebug(syncLogger, "Update from record, solving relation key: %s with value: %s", qUtf8Printable(r.name),
                qUtf8Printable(targetName));
        ObjectPtr target;
        // An object outside any context has nowhere to search, so its references count as
        // unresolved.
        if (auto* context = object.managedObjectContext())
            target = findByEntityName(r.destinationEntityName, targetName, *context);
        if (!target) {
            if (options.targetsMayFollow)
                qCDebug(syncLogger, "Relation target %s of %s not here yet", qUtf8Printable(targetName),
                        qUtf8Printable(r.name));
            else
                qCCritical(syncLogger, "No relation object found");
            // The object keeps its former target, if any, until a later call finds the new one.
            resolved = false;
            continue;
        }
        // The comparison spares a write when the link is already right, so applying the same
        // record again does not set it anew.
        if (object.toOne(r.name) != target)
            object.setToOne(r.name, target);
    }
    return resolved;
}

// Returns null both for no match and for a failed fetch; callers that must tell them apart need a
// lookup like findByRecordType.
ObjectPtr findByEntityName(const QString& entityName, const QString& recordName, ManagedObjectContext& context)
{
    try {
        FetchRequest request(entityName);
        request.predicate = Predicate::comparison(Syncable::recordIDKey, Predicate::Operator::Equal, recordName);
        request.fetchLimit = 1;
        const auto found = context.fetch(request);
        return found.isEmpty() ? nullptr : found.first();
    } catch (const std::exception& e) {
        qCCritical(syncLogger, "findByEntityName %s error: %s", qUtf8Printable(entityName), e.what());
        return nullptr;
    }
}

ObjectPtr findByRecordType(const QString& recordType, const QString& primaryKey, const FieldValue& value,
                           ManagedObjectContext& context, bool* failed)
{
    // Cleared before the early return below, so a key value that is neither text nor integer reads
    // as "no match", not as a failure.
    if (failed)
        *failed = false;
    // The key keeps the field's type, so an integer key is compared as a number and not as text.
    QVariant key;
    if (value.type() == FieldValue::Type::String)
        key = value.toString();
    else if (value.type() == FieldValue::Type::Int)
        key = value.toInt();
    else
        return nullptr;
    try {
        FetchRequest request(recordType);
        request.predicate = Predicate::comparison(primaryKey, Predicate::Operator::Equal, key);
        request.fetchLimit = 1;
        const auto found = context.fetch(request);
        return found.isEmpty() ? nullptr : found.first();
    } catch (const std::exception& e) {
        qCCritical(syncLogger, "findByRecordType %s error: %s", qUtf8Printable(recordType), e.what());
        if (failed)
            *failed = true;
        return nullptr;
    }
}

// Looks at the type of each field only; a list is not opened to search for references inside it.
bool containsReference(const Record& record)
{
    for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it)
        if (it.value().type() == FieldValue::Type::Reference)
            return true;
    return false;
}

} // namespace RecordMapping
