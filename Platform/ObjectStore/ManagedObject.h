#pragma once

#include "Platform/ObjectStore/Model.h"
#include "Platform/ObjectStore/ObjectID.h"

#include <QList>
#include <QMetaType>
#include <QSet>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <memory>

namespace platform {

class ManagedObjectContext;
class ManagedObject;
using ObjectPtr = std::shared_ptr<ManagedObject>;

// One object of an entity, owned by one context and used only on that
// context's executor. Values are reached by key: attributes as QVariant
// (see AttributeDescription), to-one relationships as ObjectPtr, to-many
// relationships as QList<ObjectPtr>. Setting a relationship keeps its inverse.
//
// Lifetime: an object stays readable while it is held. After its deletion is
// saved, after the context is reset, or when a merged save deleted it, it is
// detached: managedObjectContext() is null, the last loaded values can still be
// read, and writes throw.
class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    ~ManagedObject();

    const EntityDescription& entity() const { return *m_entity; }
    const ObjectID& objectID() const { return m_id; }
    ManagedObjectContext* managedObjectContext() const { return m_context; }

    bool isInserted() const { return m_inserted; }
    bool isUpdated() const;
    bool isDeleted() const { return m_deleted; }
    // True while the values have not been loaded from the store.
    bool isFault() const { return m_fault; }
    bool hasChanges() const { return m_inserted || m_deleted || isUpdated(); }

    // Key-value access; throws platform::Error for a key not in the model
    // (or a write to a computed key, or a write on a detached object).
    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);

    ObjectPtr toOne(const QString& key) const;
    QList<ObjectPtr> toMany(const QString& key) const;
    void setToOne(const QString& key, const ObjectPtr& target);
    void addToMany(const QString& key, const ObjectPtr& target);
    void removeFromMany(const QString& key, const ObjectPtr& target);

    // Keys changed since the last save or fetch, with their new values
    // (to-many keys with their current members, which loads them).
    QVariantMap changedValues() const;
    // The keys of changedValues(), without loading any value: what a
    // will-save observer needs on every save.
    QStringList changedKeys() const;
    // The values of the last save or fetch (all stored keys when empty).
    QVariantMap committedValues(const QStringList& keys = {}) const;

    // Typed access without key lookup.
    QVariant primitiveValue(const AttributeDescription& attribute) const;
    ObjectID toOneID(const RelationshipDescription& relationship) const;

private:
    friend class ManagedObjectContext;
    friend struct ContextAccess;
    ManagedObject(ManagedObjectContext* context, const EntityDescription* entity, ObjectID id);

    void fulfill() const;
    void checkWritable() const;
    void setSlot(int slot, const QVariant& value);
    void setToOneID(const RelationshipDescription& relationship, const ObjectID& target, bool maintainInverse);
    QVariant exportValue(const RelationshipDescription& r, const QVariant& slotValue) const;

    ManagedObjectContext* m_context;
    const EntityDescription* m_entity;
    ObjectID m_id;
    bool m_inserted = false;
    bool m_deleted = false;
    mutable bool m_fault = true;
    qint64 m_version = 0;
    QVector<QVariant> m_values;    // current values by slot (to-one as ObjectID)
    QVector<QVariant> m_snapshot;  // last saved or fetched values
    QVector<bool> m_dirty;
    QSet<QString> m_changedToMany;
};

} // namespace platform

Q_DECLARE_METATYPE(platform::ObjectPtr)
Q_DECLARE_METATYPE(QList<platform::ObjectPtr>)
Q_DECLARE_METATYPE(QList<platform::ObjectID>)
