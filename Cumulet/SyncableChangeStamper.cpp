#include "Cumulet/SyncableChangeStamper.h"

#include "Cumulet/Syncable.h"

#include <QDateTime>
#include <QHash>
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

namespace {

// What stamping needs of an entity, worked out once per save and entity
// instead of once per object and key.
struct EntityFacts {
    bool syncable = false;
    bool containsNotSyncable = false;
    // Keys that never count as changes: bookkeeping keys, to-many
    // relationships and transient attributes.
    QSet<QString> ignored;
};

EntityFacts factsOf(const platform::EntityDescription& entity)
{
    EntityFacts facts;
    facts.syncable = Syncable::isAdoptedBy(entity);
    facts.containsNotSyncable = ContainNotSyncable::isAdoptedBy(entity);
    facts.ignored = SyncableChangeStamper::systemKeys();
    for (const auto& r : entity.relationships()) {
        if (r.isToMany)
            facts.ignored.insert(r.name);
    }
    for (const auto& a : entity.attributes()) {
        if (a.isTransient)
            facts.ignored.insert(a.name);
    }
    return facts;
}

QStringList keysThatCount(const ManagedObject& object, const EntityFacts& facts, const QStringList& changedKeys)
{
    const QStringList notSyncable =
        facts.containsNotSyncable ? ContainNotSyncable::notSyncableKeys(object) : QStringList();
    QStringList keys;
    keys.reserve(changedKeys.size());
    for (const QString& key : changedKeys) {
        if (!facts.ignored.contains(key) && !notSyncable.contains(key))
            keys << key;
    }
    return keys;
}

// A new record name: an upper-case UUID without braces.
QString newRecordName()
{
    QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (QChar& c : name) {
        if (c >= u'a' && c <= u'f')
            c = QChar(c.unicode() - u'a' + u'A');
    }
    return name;
}

} // namespace

QStringList SyncableChangeStamper::changedKeys(const ManagedObject& object, const QStringList& changedKeys)
{
    return keysThatCount(object, factsOf(object.entity()), changedKeys);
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
    QHash<const platform::EntityDescription*, EntityFacts> facts;
    for (const auto& object : objects) {
        auto it = facts.find(&object->entity());
        if (it == facts.end())
            it = facts.insert(&object->entity(), factsOf(object->entity()));
        if (!it->syncable || Syncable::excludedFromSync(*object))
            continue;
        const bool isInserted = object->isInserted();
        if (isInserted && !object->value(Syncable::recordIDKey).isValid())
            object->setValue(Syncable::recordIDKey, newRecordName());
        const QStringList changed = object->changedKeys();
        const QStringList keys = keysThatCount(*object, *it, changed);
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
