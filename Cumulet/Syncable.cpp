/*
 * Reads and writes the sync bookkeeping that entities keep in ordinary attributes, found by name
 * and type at run time. An object is pending while "synced" is false; its dirty keys then narrow
 * the upload to some attributes, and an absent set stands for the whole record. parse and
 * storedForm convert that set from and to comma-joined text. The setters change the object only
 * and leave saving to the caller.
 */
#include "Cumulet/Syncable.h"

#include <QDateTime>

#include <algorithm>

using platform::AttributeType;
using platform::EntityDescription;
using platform::ManagedObject;

namespace {

// The type must match as well: a "synced" attribute that is not a Bool does not make an entity
// syncable.
bool hasAttribute(const EntityDescription& entity, const QString& name, AttributeType type)
{
    const auto* a = entity.attributeNamed(name);
    return a && a->type == type;
}

} // namespace

bool Syncable::isAdoptedBy(const EntityDescription& entity)
{
    return hasAttribute(entity, syncedKey, AttributeType::Bool)
        && hasAttribute(entity, recordIDKey, AttributeType::String)
        && hasAttribute(entity, recordDataKey, AttributeType::Data)
        && hasAttribute(entity, updateDateKey, AttributeType::Date);
}

bool Syncable::excludedFromSync(const ManagedObject& object)
{
    const auto& entity = object.entity();
    if (!entity.computedKeyNamed(excludedFromSyncKey) && !entity.attributeNamed(excludedFromSyncKey))
        return false;
    const QVariant v = object.value(excludedFromSyncKey);
    // Only a real Bool excludes an object; the text "true" does not.
    return v.typeId() == QMetaType::Bool && v.toBool();
}

std::optional<QDateTime> Syncable::updateDate(const ManagedObject& object)
{
    const QVariant v = object.value(updateDateKey);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toDateTime();
}

void Syncable::setNeedsSync(ManagedObject& object)
{
    if (!isAdoptedBy(object))
        return;
    object.setValue(updateDateKey, QDateTime::currentDateTimeUtc());
    object.setValue(syncedKey, false);
    // Keys left here would narrow the next upload to them instead of sending the whole object.
    if (SyncableDirtyKeyTracking::isAdoptedBy(object))
        object.setValue(SyncableDirtyKeyTracking::dirtyKeysKey, QVariant());
}

void Syncable::markKeysDirty(ManagedObject& object, const QStringList& keys)
{
    if (!SyncableDirtyKeyTracking::isAdoptedBy(object))
        return;
    const QSet<QString> given(keys.begin(), keys.end());
    // Nothing is pending on a synced object, so its old keys no longer matter. A caller that also
    // clears "synced" must do so after this call, as the change stamper does, or the old keys
    // would be kept.
    if (object.value(syncedKey).toBool()) {
        SyncableDirtyKeyTracking::setDirtyKeySet(object, given);
        return;
    }
    auto current = SyncableDirtyKeyTracking::dirtyKeySet(object);
    // Pending without a set means everything is to be sent; storing the given keys would shrink
    // that to just those.
    if (!current)
        return;
    current->unite(given);
    SyncableDirtyKeyTracking::setDirtyKeySet(object, current);
}

bool SyncableDirtyKeyTracking::isAdoptedBy(const EntityDescription& entity)
{
    return Syncable::isAdoptedBy(entity) && hasAttribute(entity, dirtyKeysKey, AttributeType::String);
}

std::optional<QSet<QString>> SyncableDirtyKeyTracking::parse(const QVariant& stored)
{
    if (!stored.isValid())
        return std::nullopt;
    const QString text = stored.toString();
    if (text.isEmpty())
        return std::nullopt;
    const QStringList pieces = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(pieces.begin(), pieces.end());
}

QVariant SyncableDirtyKeyTracking::storedForm(const std::optional<QSet<QString>>& keys)
{
    // An empty set therefore reads back as absent, which means the whole record, not nothing.
    if (!keys || keys->isEmpty())
        return {};
    // Sorting gives equal sets equal text whatever the hash order: {b, a} is stored as "a,b". A
    // key containing a comma would come back from parse as two.
    QStringList sorted(keys->begin(), keys->end());
    std::sort(sorted.begin(), sorted.end());
    return sorted.join(QLatin1Char(','));
}

std::optional<QSet<QString>> SyncableDirtyKeyTracking::dirtyKeySet(const ManagedObject& object)
{
    return parse(object.value(dirtyKeysKey));
}

void SyncableDirtyKeyTracking::setDirtyKeySet(ManagedObject& object, const std::optional<QSet<QString>>& keys)
{
    object.setValue(dirtyKeysKey, storedForm(keys));
}

bool ContainNotSyncable::isAdoptedBy(const EntityDescription& entity)
{
    return entity.computedKeyNamed(notSyncableKeysKey) != nullptr;
}

QStringList ContainNotSyncable::notSyncableKeys(const ManagedObject& object)
{
    if (!isAdoptedBy(object.entity()))
        return {};
    return object.value(notSyncableKeysKey).toStringList();
}
