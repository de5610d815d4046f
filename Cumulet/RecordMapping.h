#pragma once

#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/Model.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>

namespace platform {
class ManagedObjectContext;
}

// The translation between a stored object of a syncable entity and its cloud
// record: record type = entity name, record name = "recordID", one field per
// syncable attribute and per to-one relationship, the record's system fields
// kept in "recordData".
namespace RecordMapping {

// Keys that never travel in a record.
extern const QSet<QString> excludedRecordKeys;

QMap<QString, const platform::AttributeDescription*> syncableAttributes(const platform::ManagedObject& object);
QMap<QString, const platform::RelationshipDescription*> syncableToOneRelationships(const platform::ManagedObject& object);

// The stored "recordID", or a new UUID string (not stored).
QString recordName(const platform::ManagedObject& object);

// The record rebuilt from "recordData"; none when there is none or it is unreadable (logged).
std::optional<platform::cloud::Record> getRecord(const platform::ManagedObject& object);

// Stores the record's name and system fields on the object.
void storeSystemFields(platform::ManagedObject& object, const platform::cloud::Record& record);

// Writes the object's values into the record: every syncable key when `keys`
// is none, else only those named. Binary attributes that allow external
// storage become staged assets (inline bytes when staging fails); so do the
// largest text and byte values of a record that would otherwise pass the
// inline payload limit (a text asset holds its UTF-8). A reference target
// without a record identity gets one, stored on the target.
void updateRecord(platform::ManagedObject& object, platform::cloud::Record& record,
                  const std::optional<QSet<QString>>& keys = std::nullopt);

struct ApplyOptions {
    // The record holds every field (not fetched with a key list): a syncable
    // optional attribute or to-one relationship it lacks is cleared.
    bool fullRecord = true;
    // Fetched asset files are read only inside this folder (when set), only
    // regular files, and only up to maxAssetBytes.
    QString assetFolder;
    qint64 maxAssetBytes = 256ll * 1024 * 1024;
    // A reference whose target is not here yet is no error to log: the caller
    // looks again once the records it fetched with it are in.
    bool targetsMayFollow = false;
};

// Applies a fetched record. Values that do not fit their attribute are
// skipped with a log line; an asset gives its bytes to a binary attribute and
// its UTF-8 text to a text one. True when every reference was resolved.
bool update(platform::ManagedObject& object, const platform::cloud::Record& record, const ApplyOptions& options = {});
bool updateRelations(platform::ManagedObject& object, const platform::cloud::Record& record,
                     const ApplyOptions& options = {});

// The converted attribute value of a field, or none when it does not fit.
std::optional<QVariant> attributeValue(const platform::AttributeDescription& attribute,
                                       const platform::cloud::FieldValue& field);

platform::ObjectPtr findByEntityName(const QString& entityName, const QString& recordName,
                                     platform::ManagedObjectContext& context);
// `failed` (when given) tells a failed lookup (logged) from no match.
platform::ObjectPtr findByRecordType(const QString& recordType, const QString& primaryKey,
                                     const platform::cloud::FieldValue& value, platform::ManagedObjectContext& context,
                                     bool* failed = nullptr);

bool containsReference(const platform::cloud::Record& record);

} // namespace RecordMapping
