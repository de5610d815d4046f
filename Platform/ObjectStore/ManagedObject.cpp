/*
 * Gives keyed and typed access to one object's values, which live in arrays indexed by slot. A
 * read first loads a fault through the owning context; a write goes through one slot setter that
 * keeps the current value and dirty flag in step with the saved snapshot and tells the context. A
 * relationship is stored only on its to-one side: the context works out to-many members, and
 * to-many writes become to-one writes on the other object. Without a context, setting an attribute
 * or a to-one throws, while loaded values stay readable.
 */
#include "Platform/ObjectStore/ManagedObject.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"

namespace platform {

namespace {
// The key also goes into the user info, so a caller can read it without parsing the message.
Error unknownKey(const EntityDescription& e, const QString& key)
{
    Error err = objectStoreError(ObjectStoreError::CoreData, QStringLiteral("%1 is not a key of %2").arg(key, e.name()));
    err.setUserInfoValue(Error::ValidationKeyKey, key);
    return err;
}

// Numbers take the form the attribute keeps; other kinds are kept as given and
// fail validation when saved.
QVariant coerce(const AttributeDescription& a, const QVariant& v)
{
    // Unset stays unset for every attribute type; it never turns into 0 or false.
    if (!v.isValid())
        return v;
    const int t = v.typeId();
    const bool number = t == QMetaType::Bool || t == QMetaType::Int || t == QMetaType::UInt || t == QMetaType::LongLong
        || t == QMetaType::ULongLong || t == QMetaType::Short || t == QMetaType::UShort || t == QMetaType::Long
        || t == QMetaType::Double || t == QMetaType::Float;
    switch (a.type) {
    // Any nonzero number counts as true, so 2 and -0.5 both give true.
    case AttributeType::Bool: return number ? QVariant(v.toDouble() != 0) : v;
    case AttributeType::Int16:
    case AttributeType::Int32:
    case AttributeType::Int64:
        // The cast cuts toward zero, 2.9 to 2 and -2.9 to -2, where QVariant's own conversion
        // would round. Whether the result fits Int16 or Int32 is checked only when saving.
        if (t == QMetaType::Double || t == QMetaType::Float)
            return QVariant(qint64(v.toDouble()));
        return number ? QVariant(v.toLongLong()) : v;
    case AttributeType::Double: return number ? QVariant(v.toDouble()) : v;
    // Dates are kept in UTC, so one instant given in two time zones is held in one form.
    case AttributeType::Date: return t == QMetaType::QDateTime ? QVariant(v.toDateTime().toUTC()) : v;
    default: return v;
    }
}
} // namespace

// A new object is a fault with empty slot arrays. insertNewObject() or applyRow() fills them
// later, so code here must allow for arrays shorter than slotCount().
ManagedObject::ManagedObject(ManagedObjectContext* context, const EntityDescription* entity, ObjectID id)
    : m_context(context)
    , m_entity(entity)
    , m_id(std::move(id))
{
}

ManagedObject::~ManagedObject() = default;

// Worked out from the flags on each call, so setting a value back to the saved one makes the
// object unchanged again. Inserted, deleted and detached objects never count as updated.
bool ManagedObject::isUpdated() const
{
    if (m_inserted || m_deleted || !m_context)
        return false;
    // To-many keys have no slot and so no dirty flag; their names are tracked instead.
    if (!m_changedToMany.isEmpty())
        return true;
    for (bool d : m_dirty) {
        if (d)
            return true;
    }
    return false;
}

// Const because plain reads trigger it. Throws when the row no longer exists. A detached fault
// stays a fault, and its reads give unset values.
void ManagedObject::fulfill() const
{
    if (m_fault && m_context)
        m_context->fulfill(const_cast<ManagedObject&>(*this));
}

void ManagedObject::checkWritable() const
{
    if (!m_context)
        throw objectStoreError(ObjectStoreError::ReferentialIntegrity,
                               QStringLiteral("The %1 object is no longer in a context.").arg(m_entity->name()));
}

// value() returns an invalid QVariant for a slot past the end, which a detached fault with empty
// arrays relies on.
QVariant ManagedObject::primitiveValue(const AttributeDescription& attribute) const
{
    fulfill();
    return m_values.value(attribute.slot);
}

// Gives the stored ID without creating the target object; a null ID means the relationship is not
// set.
ObjectID ManagedObject::toOneID(const RelationshipDescription& relationship) const
{
    fulfill();
    const QVariant& v = m_values.value(relationship.slot);
    return v.isValid() ? v.value<ObjectID>() : ObjectID();
}

// An unset relationship gives a null ObjectPtr inside the variant, not an invalid variant, so the
// type is the same in both cases.
QVariant ManagedObject::exportValue(const RelationshipDescription& r, const QVariant& slotValue) const
{
    Q_UNUSED(r);
    if (!slotValue.isValid() || !m_context)
        return QVariant::fromValue(ObjectPtr());
    return QVariant::fromValue(m_context->object(slotValue.value<ObjectID>()));
}

QVariant ManagedObject::value(const QString& key) const
{
    if (const auto* a = m_entity->attributeNamed(key))
        return primitiveValue(*a);
    if (const auto* r = m_entity->relationshipNamed(key)) {
        if (r->isToMany)
            return QVariant::fromValue(toMany(key));
        return QVariant::fromValue(toOne(key));
    }
    if (const auto* c = m_entity->computedKeyNamed(key))
        return c->value(*this);
    throw unknownKey(*m_entity, key);
}

void ManagedObject::setValue(const QString& key, const QVariant& value)
{
    if (const auto* a = m_entity->attributeNamed(key)) {
        checkWritable();
        // Load before writing: when a row is applied to a fault it replaces all values and clears
        // the dirty flags, so an earlier write would be lost.
        fulfill();
        setSlot(a->slot, coerce(*a, value));
        return;
    }
    if (const auto* r = m_entity->relationshipNamed(key)) {
        if (!r->isToMany) {
            // An invalid variant is allowed and clears the relationship, since it converts to a
            // null ObjectPtr.
            if (value.isValid() && value.metaType() != QMetaType::fromType<ObjectPtr>())
                throw objectStoreError(ObjectStoreError::ObjectValidation, QStringLiteral("%1 takes an object").arg(key));
            setToOne(key, value.value<ObjectPtr>());
            return;
        }
        checkWritable();
        QList<ObjectPtr> wanted;
        if (value.metaType() == QMetaType::fromType<QList<ObjectPtr>>())
            wanted = value.value<QList<ObjectPtr>>();
        else if (value.isValid())
            throw objectStoreError(ObjectStoreError::ObjectValidation, QStringLiteral("%1 takes a list of objects").arg(key));
        // Only the difference is written. With members A, B and wanted B, C, A is removed, C is
        // added and B is left alone, so it is not marked as changed.
        const QList<ObjectPtr> current = toMany(key);
        for (const auto& o : current) {
            if (!wanted.contains(o))
                removeFromMany(key, o);
        }
        for (const auto& o : wanted) {
            if (!current.contains(o))
                addToMany(key, o);
        }
        return;
    }
    if (m_entity->computedKeyNamed(key))
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("%1 is read-only").arg(key));
    throw unknownKey(*m_entity, key);
}

void ManagedObject::setSlot(int slot, const QVariant& value)
{
    if (m_values.size() < m_entity->slotCount())
        m_values.resize(m_entity->slotCount());
    if (m_snapshot.size() < m_entity->slotCount())
        m_snapshot.resize(m_entity->slotCount());
    if (m_dirty.size() < m_entity->slotCount())
        m_dirty.resize(m_entity->slotCount());
    const QVariant& current = std::as_const(m_values)[slot];
    // QVariant treats 1 and 1.0 as equal, so the types are compared too. This must come before the
    // assignment, as `current` refers to the slot being overwritten.
    const bool same = current == value && current.typeId() == value.typeId();
    m_values[slot] = value;
    const QVariant& saved = std::as_const(m_snapshot)[slot];
    // Dirty means different from the saved value, not from the previous one: saved "a", set to "b"
    // is dirty, set back to "a" is clean.
    m_dirty[slot] = !(saved == value && saved.typeId() == value.typeId() && saved.isValid() == value.isValid());
    // A return to the saved value is reported as well, so that the context can drop the object
    // from its updated set.
    if (!same && m_context)
        m_context->objectDidChange(this);
}

ObjectPtr ManagedObject::toOne(const QString& key) const
{
    const auto* r = m_entity->relationshipNamed(key);
    if (!r || r->isToMany)
        throw unknownKey(*m_entity, key);
    const ObjectID id = toOneID(*r);
    if (id.isNull() || !m_context)
        return nullptr;
    return m_context->object(id);
}

QList<ObjectPtr> ManagedObject::toMany(const QString& key) const
{
    const auto* r = m_entity->relationshipNamed(key);
    if (!r || !r->isToMany)
        throw unknownKey(*m_entity, key);
    if (!m_context)
        return {};
    return m_context->relatedObjects(*this, *r);
}

// Writes this side and, if asked, repairs the other. The nested calls pass false for
// maintainInverse, which keeps the two sides from calling each other without end.
void ManagedObject::setToOneID(const RelationshipDescription& r, const ObjectID& target, bool maintainInverse)
{
    fulfill();
    const QVariant old = m_values.value(r.slot);
    const ObjectID oldID = old.isValid() ? old.value<ObjectID>() : ObjectID();
    if (oldID == target)
        return;
    // A cleared link is stored as an invalid variant, not as a null ID, because the check for
    // required relationships tests validity.
    setSlot(r.slot, target.isNull() ? QVariant() : QVariant::fromValue(target));
    if (!maintainInverse || !r.inverseRelationship || !m_context)
        return;
    const RelationshipDescription& inv = *r.inverseRelationship;
    auto touchToMany = [&](const ObjectPtr& o) {
        if (!o || o->m_deleted)
            return;
        try {
            // changedKeys() reports nothing for a fault, so the object is loaded before its key is
            // marked.
            o->fulfill();
        } catch (const Error&) {
            return;  // its row is gone
        }
        o->m_changedToMany.insert(inv.name);
        m_context->objectDidChange(o.get());
    };
    if (!oldID.isNull()) {
        ObjectPtr o = m_context->object(oldID);
        if (inv.isToMany) {
            touchToMany(o);
        } else if (o && !o->m_deleted) {
            try {
                // The old partner is cleared only if it still points here; it may have been linked
                // elsewhere.
                if (o->toOneID(inv) == m_id)
                    o->setToOneID(inv, ObjectID(), false);
            } catch (const Error&) {
            }
        }
    }
    if (!target.isNull()) {
        ObjectPtr t = m_context->object(target);
        if (inv.isToMany) {
            touchToMany(t);
        } else if (t) {
            // One-to-one: the target may have another owner. If A holds X and B now takes X, A's
            // slot is cleared before X is pointed at B, so X never has two owners.
            const ObjectID previousOwner = t->toOneID(inv);
            if (!previousOwner.isNull() && previousOwner != m_id) {
                if (ObjectPtr p = m_context->object(previousOwner)) {
                    try {
                        if (p->toOneID(r) == target)
                            p->setToOneID(r, ObjectID(), false);
                    } catch (const Error&) {
                    }
                }
            }
            t->setToOneID(inv, m_id, false);
        }
    }
}

// All checks run before the first write, so a rejected target leaves both sides as they were.
void ManagedObject::setToOne(const QString& key, const ObjectPtr& target)
{
    const auto* r = m_entity->relationshipNamed(key);
    if (!r || r->isToMany)
        throw unknownKey(*m_entity, key);
    checkWritable();
    if (target) {
        // Entities are compared by address, so the target must use the very description the model
        // names as destination.
        if (&target->entity() != r->destinationEntity)
            throw objectStoreError(ObjectStoreError::ObjectValidation,
                                   QStringLiteral("%1 takes a %2, not a %3").arg(key, r->destinationEntity->name(), target->entity().name()));
        if (target->managedObjectContext() != m_context)
            throw objectStoreError(ObjectStoreError::ReferentialIntegrity,
                                   QStringLiteral("Relationships cannot cross contexts (%1).").arg(key));
    }
    setToOneID(*r, target ? target->objectID() : ObjectID(), true);
}

void ManagedObject::addToMany(const QString& key, const ObjectPtr& target)
{
    const auto* r = m_entity->relationshipNamed(key);
    if (!r || !r->isToMany)
        throw unknownKey(*m_entity, key);
    if (!target)
        return;
    // The link lives in the target's to-one slot. A target that belongs to another owner is
    // therefore moved here, not shared.
    target->setToOne(r->inverseName, shared_from_this());
}

void ManagedObject::removeFromMany(const QString& key, const ObjectPtr& target)
{
    const auto* r = m_entity->relationshipNamed(key);
    if (!r || !r->isToMany)
        throw unknownKey(*m_entity, key);
    if (!target)
        return;
    // Without this test, removing an object that is not a member would cut its link to its real
    // owner.
    if (target->toOneID(*r->inverseRelationship) == m_id)
        target->setToOne(r->inverseName, nullptr);
}

QVariantMap ManagedObject::changedValues() const
{
    QVariantMap out;
    if (m_fault)
        return out;
    for (const auto& a : m_entity->attributes()) {
        if (m_dirty.value(a.slot))
            out.insert(a.name, m_values.value(a.slot));
    }
    for (const auto& r : m_entity->relationships()) {
        if (!r.isToMany && m_dirty.value(r.slot))
            out.insert(r.name, exportValue(r, m_values.value(r.slot)));
    }
    for (const auto& name : m_changedToMany)
        out.insert(name, QVariant::fromValue(toMany(name)));
    return out;
}

// Uses the same tests as changedValues(), so the two must be changed together.
QStringList ManagedObject::changedKeys() const
{
    QStringList out;
    if (m_fault)
        return out;
    out.reserve(m_dirty.count(true) + m_changedToMany.size());
    for (const auto& a : m_entity->attributes()) {
        if (m_dirty.value(a.slot))
            out << a.name;
    }
    for (const auto& r : m_entity->relationships()) {
        if (!r.isToMany && m_dirty.value(r.slot))
            out << r.name;
    }
    for (const auto& name : m_changedToMany)
        out << name;
    return out;
}

// Transient and to-many keys are left out, as neither has a stored value here. Names that match no
// key are ignored. For an object never saved, attributes come back unset and relationships as null
// pointers.
QVariantMap ManagedObject::committedValues(const QStringList& keys) const
{
    fulfill();
    QVariantMap out;
    for (const auto& a : m_entity->attributes()) {
        if (!a.isTransient && (keys.isEmpty() || keys.contains(a.name)))
            out.insert(a.name, m_snapshot.value(a.slot));
    }
    for (const auto& r : m_entity->relationships()) {
        if (!r.isToMany && (keys.isEmpty() || keys.contains(r.name)))
            out.insert(r.name, exportValue(r, m_snapshot.value(r.slot)));
    }
    return out;
}

} // namespace platform
