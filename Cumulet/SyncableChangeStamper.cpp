#include "Cumulet/SyncableChangeStamper.h"

#include "Cumulet/Syncable.h"

#include <QDateTime>
#include <QUuid>

using platform::ManagedObject;
using platform::ManagedObjectContext;
using platform::Notification;
using platform::NotificationCenter;
using platform::ObjectPtr;

bool isCloudSyncContext(ManagedObjectContext& context)
{
    const QVariant v = context.userInfo().value(SyncEngineContextKey);
    return v.typeId() == QMetaType::Bool && v.toBool();
}

bool automaticallySetsNeedsSyncOnSave(ManagedObjectContext& context)
{
    const QVariant v = context.userInfo().value(SyncableChangeStamperKey);
    return v.isValid() && !v.isNull();
}

void setAutomaticallySetsNeedsSyncOnSave(ManagedObjectContext& context, bool on)
{
    QVariantMap& info = context.userInfo();
    if (on) {
        if (automaticallySetsNeedsSyncOnSave(context))
            return;
        std::shared_ptr<SyncableChangeStamper> stamper(new SyncableChangeStamper);
        stamper->m_context = &context;
        SyncableChangeStamper* raw = stamper.get();
        stamper->m_observation = NotificationCenter::defaultCenter().addObserver(
            platform::ObjectStoreNotification::WillSave, &context,
            [raw](const Notification& n) { raw->contextWillSave(n); });
        info.insert(SyncableChangeStamperKey, QVariant::fromValue(stamper));
        return;
    }
    const QVariant v = info.value(SyncableChangeStamperKey);
    if (v.canConvert<std::shared_ptr<SyncableChangeStamper>>()) {
        if (auto stamper = v.value<std::shared_ptr<SyncableChangeStamper>>())
            stamper->stopObserving();
    }
    info.remove(SyncableChangeStamperKey);
}

SyncableChangeStamper::~SyncableChangeStamper()
{
    stopObserving();
}

void SyncableChangeStamper::stopObserving()
{
    m_observation.reset();
}

const QSet<QString>& SyncableChangeStamper::systemKeys()
{
    static const QSet<QString> keys{Syncable::syncedKey, Syncable::recordIDKey, Syncable::recordDataKey,
                                    Syncable::updateDateKey, SyncableDirtyKeyTracking::dirtyKeysKey};
    return keys;
}

void SyncableChangeStamper::contextWillSave(const Notification& notification)
{
    // Registered for this context only; anything else is not ours.
    if (!m_context || notification.object != m_context)
        return;
    stampChanges(*const_cast<ManagedObjectContext*>(m_context));
}

QStringList SyncableChangeStamper::changedKeys(const ManagedObject& object, const QVariantMap& changedValues)
{
    return changedKeys(object, changedValues.keys());
}

QStringList SyncableChangeStamper::changedKeys(const ManagedObject& object, const QStringList& changedKeys)
{
    const auto& entity = object.entity();
    const QStringList notSyncable = ContainNotSyncable::notSyncableKeys(object);
    QStringList keys;
    for (const QString& key : changedKeys) {
        if (systemKeys().contains(key) || notSyncable.contains(key))
            continue;
        if (const auto* r = entity.relationshipNamed(key); r && r->isToMany)
            continue;
        if (const auto* a = entity.attributeNamed(key); a && a->isTransient)
            continue;
        keys << key;
    }
    return keys;
}

void SyncableChangeStamper::stampChanges(ManagedObjectContext& context)
{
    if (isCloudSyncContext(context))
        return;
    const QList<ObjectPtr> inserted = context.insertedObjects();
    QList<ObjectPtr> objects = inserted;
    QSet<const ManagedObject*> seen;
    for (const auto& o : inserted)
        seen.insert(o.get());
    for (const auto& o : context.updatedObjects()) {
        if (!seen.contains(o.get())) {
            seen.insert(o.get());
            objects << o;
        }
    }
    if (objects.isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& object : objects) {
        if (!Syncable::isAdoptedBy(*object) || Syncable::excludedFromSync(*object))
            continue;
        const bool isInserted = object->isInserted();
        if (isInserted && !object->value(Syncable::recordIDKey).isValid())
            object->setValue(Syncable::recordIDKey, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        const QStringList changed = object->changedKeys();
        const QStringList keys = changedKeys(*object, changed);
        if (keys.isEmpty())
            continue;
        if (!isInserted)
            Syncable::markKeysDirty(*object, keys);
        if (!changed.contains(Syncable::updateDateKey))
            object->setValue(Syncable::updateDateKey, now);
        if (object->value(Syncable::syncedKey).toBool())
            object->setValue(Syncable::syncedKey, false);
    }
}
