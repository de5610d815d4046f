#include "Cumulet/SyncableChangeStamper.h"

#include "Cumulet/Syncable.h"

#include <QDateTime>
#include <QHash>
#include <QRandomGenerator>

#include <mutex>
#include <optional>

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

// Whether any of `changedKeys` counts; for a new object, which marks no
// keys, this is all that matters.
bool anyKeyCounts(const ManagedObject& object, const EntityFacts& facts, const QStringList& changedKeys)
{
    std::optional<QStringList> notSyncable;
    for (const QString& key : changedKeys) {
        if (facts.ignored.contains(key))
            continue;
        if (!facts.containsNotSyncable)
            return true;
        if (!notSyncable)
            notSyncable = ContainNotSyncable::notSyncableKeys(object);
        if (!notSyncable->contains(key))
            return true;
    }
    return false;
}

// A new record name: an upper-case UUID without braces, time-ordered
// (version 7: milliseconds since 1970, then a counter for names made in the
// same millisecond, then 62 random bits). Names made one after another sort
// one after another, so the indexes of record names grow at their end
// instead of touching a random page of a large history on every insert.
QString newRecordName()
{
    static std::mutex mutex;
    static quint64 lastMs = 0;
    static quint32 counter = 0;
    quint64 ms = quint64(QDateTime::currentMSecsSinceEpoch());
    quint32 sequence = 0;
    {
        std::lock_guard lock(mutex);
        if (ms <= lastMs) {
            // The same millisecond (or a clock set back): count on from the
            // last name; a full counter moves on to the next millisecond.
            ms = lastMs;
            if (++counter > 0xFFF) {
                ++ms;
                counter = 0;
            }
        } else {
            counter = 0;
        }
        lastMs = ms;
        sequence = counter;
    }
    // Unique, not secret: the securely seeded shared generator, which costs
    // no system call per name.
    const quint64 random = QRandomGenerator::global()->generate64();
    quint8 bytes[16];
    for (int i = 0; i < 6; ++i)
        bytes[i] = quint8(ms >> (8 * (5 - i)));
    bytes[6] = quint8(0x70 | ((sequence >> 8) & 0x0F));
    bytes[7] = quint8(sequence);
    bytes[8] = quint8(0x80 | ((random >> 56) & 0x3F));
    for (int i = 9; i < 16; ++i)
        bytes[i] = quint8(random >> (8 * (15 - i)));
    static constexpr char digits[] = "0123456789ABCDEF";
    QString name(36, Qt::Uninitialized);
    QChar* out = name.data();
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = u'-';
        *out++ = QLatin1Char(digits[bytes[i] >> 4]);
        *out++ = QLatin1Char(digits[bytes[i] & 0x0F]);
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
        if (isInserted) {
            if (!anyKeyCounts(*object, *it, changed))
                continue;
        } else {
            const QStringList keys = keysThatCount(*object, *it, changed);
            if (keys.isEmpty())
                continue;
            Syncable::markKeysDirty(*object, keys);
        }
        if (!changed.contains(Syncable::updateDateKey))
            object->setValue(Syncable::updateDateKey, now);
        if (object->value(Syncable::syncedKey).toBool())
            object->setValue(Syncable::syncedKey, false);
    }
}
