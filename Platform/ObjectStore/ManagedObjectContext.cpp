/*
 * Tracks the live objects of one context from fetch through change to save. A registry finds
 * objects by ID through raw pointers and does not keep them alive, while the inserted, updated and
 * deleted collections hold theirs strongly until save, rollback or reset. Object setters report to
 * objectDidChange(), which gathers notices that are later posted as one batch. Fetches merge
 * stored rows with unsaved objects in memory. save() validates, sends one request to the
 * coordinator, takes over the resulting IDs and values, and then announces them.
 */
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Passed to notePending() as a plain int; there, any value other than the first two is handled as
// a deletion.
enum PendingKind { PendingInserted, PendingUpdated, PendingDeleted };

// The match is exact, with no conversion. All integer attributes must hold a LongLong, which is
// the form ManagedObject::setValue() gives them.
bool valueHasAttributeType(AttributeType type, const QVariant& v)
{
    switch (type) {
    case AttributeType::String: return v.typeId() == QMetaType::QString;
    case AttributeType::Data: return v.typeId() == QMetaType::QByteArray;
    case AttributeType::Date: return v.typeId() == QMetaType::QDateTime;
    case AttributeType::Bool: return v.typeId() == QMetaType::Bool;
    case AttributeType::Double: return v.typeId() == QMetaType::Double;
    default: return v.typeId() == QMetaType::LongLong;
    }
}

// Both bounds are included: 32767 fits Int16 and 32768 does not. Other types accept every value.
bool intFits(AttributeType type, qint64 v)
{
    switch (type) {
    case AttributeType::Int16: return v >= -32768 && v <= 32767;
    case AttributeType::Int32: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
    }
}

// The order is the hash's and can differ between calls, so callers must not depend on it.
QList<ObjectPtr> toList(const QHash<ManagedObject*, ObjectPtr>& hash)
{
    QList<ObjectPtr> out;
    out.reserve(hash.size());
    for (const auto& o : hash)
        out << o;
    return out;
}

// Pending notices hold weak pointers; an object released in the meantime is left out.
QList<ObjectPtr> lockAll(const QHash<ManagedObject*, std::weak_ptr<ManagedObject>>& hash)
{
    QList<ObjectPtr> out;
    for (const auto& w : hash) {
        if (auto o = w.lock())
            out << o;
    }
    return out;
}

Error validationError(qint64 code, const ObjectPtr& object, const QString& key, const QString& text)
{
    Error e = objectStoreError(code, text);
    e.setUserInfoValue(Error::ValidationObjectKey, QVariant::fromValue(object));
    e.setUserInfoValue(Error::ValidationKeyKey, key);
    return e;
}

} // namespace

ManagedObjectContext::ManagedObjectContext(Key, ConcurrencyType type, std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                           ExecutorPtr executor)
    : m_type(type)
    , m_coordinator(std::move(coordinator))
    , m_executor(std::move(executor))
    , m_alive(std::make_shared<bool>(true))
{
}

ManagedObjectContext::~ManagedObjectContext()
{
    // Every object loses its context before the collections below let go of theirs. Otherwise the
    // deleter of an object released there would call forget() on a context that is being
    // destroyed.
    const auto registry = std::exchange(m_registry, {});
    QList<ObjectPtr> hold;
    for (auto* o : registry) {
        o->m_context = nullptr;
    }
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
}

ObjectPtr ManagedObjectContext::makeObject(const EntityDescription* entity, const ObjectID& id)
{
    // The last owner to let go also takes the object out of the registry. A detached object has no
    // context and is simply deleted.
    ObjectPtr object(new ManagedObject(this, entity, id), [](ManagedObject* o) {
        if (o->m_context)
            o->m_context->forget(o);
        delete o;
    });
    // The registry entry owns nothing: an unchanged object disappears from the context once no
    // caller holds it.
    m_registry.insert(id, object.get());
    return object;
}

void ManagedObjectContext::forget(ManagedObject* object)
{
    const auto it = m_registry.find(object->m_id);
    // The ID may already be registered for a newer object, whose entry must stay.
    if (it != m_registry.end() && it.value() == object)
        m_registry.erase(it);
    // The pending maps are keyed by address, which a later object could reuse, so no entry may
    // outlive its object.
    m_pendingInserted.remove(object);
    m_pendingUpdated.remove(object);
    m_pendingDeleted.remove(object);
}

// Leaves the values readable but cuts the object off from loading and writing. It does not touch
// m_inserted, m_updated or m_deleted; callers take care of those.
void ManagedObjectContext::detach(ManagedObject& object)
{
    // Pending notices stay: the change is still announced.
    const auto it = m_registry.find(object.m_id);
    if (it != m_registry.end() && it.value() == &object)
        m_registry.erase(it);
    object.m_context = nullptr;
}

ObjectPtr ManagedObjectContext::insertNewObject(const QString& entityName)
{
    const EntityDescription* entity = m_coordinator->model().entityNamed(entityName);
    if (!entity)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(entityName));
    ObjectPtr object = makeObject(entity, ObjectID::makeTemporary(entity));
    object->m_inserted = true;
    // There is no row to load, so the object must not be a fault; its first read would fail with a
    // temporary ID.
    object->m_fault = false;
    object->m_values = entity->initialValues();
    // Nothing has been saved yet, so the snapshot holds only invalid values.
    object->m_snapshot.resize(entity->slotCount());
    object->m_dirty = entity->initialDirty();
    m_inserted << object;
    notePending(object.get(), PendingInserted);
    return object;
}

void ManagedObjectContext::deleteObject(const ObjectPtr& object)
{
    if (!object)
        return;
    if (object->m_context != this)
        throw objectStoreError(ObjectStoreError::ReferentialIntegrity, QStringLiteral("The object belongs to another context."));
    QSet<ManagedObject*> visiting;
    deleteInternal(object, visiting);
}

// Applies the delete rules to the related objects first and marks this object afterwards.
// `visiting` ends cycles: if A cascades to B and B back to A, the second visit to A returns at
// once.
void ManagedObjectContext::deleteInternal(const ObjectPtr& object, QSet<ManagedObject*>& visiting)
{
    if (!object || object->m_deleted || object->m_context != this || visiting.contains(object.get()))
        return;
    try {
        object->fulfill();
    } catch (const Error&) {
        // Its row is already gone: nothing to cascade.
    }
    visiting.insert(object.get());
    const EntityDescription& e = object->entity();
    for (const auto& r : e.relationships()) {
        if (r.isToMany) {
            const QList<ObjectPtr> related = relatedObjects(*object, r);
            for (const auto& t : related) {
                // The link is cleared without inverse upkeep, since the owner on the other side is
                // going away. A member that already points to another owner is left alone, and any
                // other rule leaves members as they are.
                if (r.deleteRule == DeleteRule::Cascade)
                    deleteInternal(t, visiting);
                else if (r.deleteRule == DeleteRule::Nullify && !t->m_deleted && t->toOneID(*r.inverseRelationship) == object->m_id)
                    t->setToOneID(*r.inverseRelationship, ObjectID(), false);
            }
            continue;
        }
        // Read straight from the slot: if loading failed above, toOneID() would try to load again
        // and throw.
        const QVariant v = object->m_values.value(r.slot);
        if (!v.isValid())
            continue;
        ObjectPtr t = this->object(v.value<ObjectID>());
        if (!t)
            continue;
        if (r.deleteRule == DeleteRule::Cascade) {
            deleteInternal(t, visiting);
        } else if (r.deleteRule == DeleteRule::Nullify && r.inverseRelationship && !t->m_deleted) {
            try {
                // A to-many side stores no member list, so marking its key as changed is all there
                // is to do; relatedObjects() skips deleted members by itself.
                if (r.inverseRelationship->isToMany) {
                    t->fulfill();
                    t->m_changedToMany.insert(r.inverseRelationship->name);
                    objectDidChange(t.get());
                } else if (t->toOneID(*r.inverseRelationship) == object->m_id) {
                    t->setToOneID(*r.inverseRelationship, ObjectID(), false);
                }
            } catch (const Error&) {
            }
        }
    }
    object->m_deleted = true;
    // An object that was never saved needs no delete in the store, so it leaves the context right
    // away instead of entering m_deleted. An insertion not yet announced is withdrawn, while the
    // deletion is still announced.
    if (object->m_inserted) {
        m_inserted.removeAll(object);
        object->m_inserted = false;
        m_pendingInserted.remove(object.get());
        notePending(object.get(), PendingDeleted);
        detach(*object);
        return;
    }
    // A saved object moves from the updated to the deleted set, so it is sent to the store only as
    // a delete. It stays registered, and rollback() can bring it back.
    m_updated.remove(object.get());
    m_deleted.insert(object.get(), object);
    notePending(object.get(), PendingDeleted);
}

ObjectPtr ManagedObjectContext::registeredObject(const ObjectID& id) const
{
    auto* o = m_registry.value(id, nullptr);
    if (!o)
        return nullptr;
    // While an object is being destroyed the lock fails, and the caller sees it as not registered.
    return o->weak_from_this().lock();
}

QList<ObjectPtr> ManagedObjectContext::registeredObjects() const
{
    QList<ObjectPtr> out;
    for (auto* o : m_registry) {
        if (auto p = o->weak_from_this().lock())
            out << p;
    }
    return out;
}

// Does not read the store. An ID whose row is missing still gives a fault, and the error appears
// only when its values are loaded; use existingObject() to be sure.
ObjectPtr ManagedObjectContext::object(const ObjectID& id)
{
    if (id.isNull())
        return nullptr;
    if (ObjectPtr o = registeredObject(id))
        return o;
    // A temporary ID means something only while its object is registered, and an ID from another
    // store or model cannot be loaded here, so both give null.
    if (id.isTemporaryID() || id.storeIdentifier() != m_coordinator->storeIdentifier()
        || id.entity()->model() != &m_coordinator->model())
        return nullptr;
    return makeObject(id.entity(), id);
}

// Throws unless the object exists, reading its row when it is unknown or a fault. An object
// already loaded is returned without asking the store again.
ObjectPtr ManagedObjectContext::existingObject(const ObjectID& id)
{
    auto missing = [&] {
        Error e = objectStoreError(ObjectStoreError::ReferentialIntegrity,
                                   QStringLiteral("No object for %1 exists.").arg(id.uriString()));
        return e;
    };
    if (id.isNull())
        throw missing();
    if (ObjectPtr o = registeredObject(id)) {
        if (o->m_deleted)
            throw missing();
        if (o->m_fault) {
            const auto row = m_coordinator->loadRow(id);
            if (!row)
                throw missing();
            applyRow(*o, *row);
        }
        return o;
    }
    if (id.isTemporaryID() || id.entity()->model() != &m_coordinator->model())
        throw missing();
    const auto row = m_coordinator->loadRow(id);
    if (!row)
        throw missing();
    ObjectPtr o = makeObject(id.entity(), id);
    applyRow(*o, *row);
    return o;
}

// When the row is missing this throws before anything is changed, so the object stays a fault.
void ManagedObjectContext::fulfill(ManagedObject& object)
{
    const auto row = m_coordinator->loadRow(object.m_id);
    if (!row)
        throw objectStoreError(ObjectStoreError::ReferentialIntegrity,
                               QStringLiteral("The object %1 is not in the store.").arg(object.m_id.uriString()));
    applyRow(object, *row);
}

// Puts a row beneath the object's unsaved edits: snapshot and version come from the row, and dirty
// slots keep their edited value. With saved "a" edited to "b", a row holding "c" leaves value "b",
// snapshot "c" and the slot dirty; a row holding "b" makes the slot clean.
void ManagedObjectContext::applyRow(ManagedObject& o, const detail::StoreRow& row)
{
    const int n = o.m_entity->slotCount();
    // A fault, or an object whose values were cleared, has no edits to keep and takes the row as
    // it is.
    const bool wasLoaded = !o.m_fault && o.m_values.size() == n;
    QVector<QVariant> values = row.values;
    if (wasLoaded) {
        for (const auto& a : o.m_entity->attributes()) {
            // Transient values do not come from the store, so a reload must carry them over.
            if (a.isTransient)
                values[a.slot] = o.m_values[a.slot];
        }
    }
    o.m_snapshot = row.values;
    o.m_version = row.version;
    o.m_dirty.resize(n);
    if (wasLoaded) {
        for (int s = 0; s < n; ++s) {
            if (o.m_dirty[s])
                values[s] = o.m_values[s];
            o.m_dirty[s] = o.m_dirty[s] && !(values[s] == o.m_snapshot[s] && values[s].isValid() == o.m_snapshot[s].isValid());
        }
    } else {
        o.m_dirty.fill(false);
    }
    o.m_values = values;
    o.m_fault = false;
    // A reload can make the last edit equal to the store, so membership in m_updated is decided
    // again. Inserted and deleted objects are kept in their own collections.
    if (!o.m_inserted && !o.m_deleted) {
        if (o.isUpdated())
            m_updated.insert(&o, o.shared_from_this());
        else
            m_updated.remove(&o);
    }
}

// Called by the object's setters after a change. It keeps m_updated equal to the objects that
// differ from their snapshot and queues a notice.
void ManagedObjectContext::objectDidChange(ManagedObject* object)
{
    if (object->m_deleted)
        return;
    // An inserted object is sent whole when saved, so it never enters m_updated.
    if (object->m_inserted) {
        notePending(object, PendingUpdated);
        return;
    }
    if (object->isUpdated()) {
        if (!m_updated.contains(object))
            m_updated.insert(object, object->shared_from_this());
        notePending(object, PendingUpdated);
    } else {
        // The edit was taken back: there is nothing to save any more, but observers that showed
        // the edited value still need the notice.
        m_updated.remove(object);
        notePending(object, PendingUpdated);
    }
}

void ManagedObjectContext::notePending(ManagedObject* object, int kind)
{
    auto weak = object->weak_from_this();
    switch (kind) {
    case PendingInserted: m_pendingInserted.insert(object, weak); break;
    case PendingUpdated:
        // An insertion not yet announced covers later edits: one insert followed by three changes
        // is announced as one inserted object.
        if (!m_pendingInserted.contains(object))
            m_pendingUpdated.insert(object, weak);
        break;
    default:
        // A deleted object is not also announced as updated.
        m_pendingUpdated.remove(object);
        m_pendingDeleted.insert(object, weak);
        break;
    }
    scheduleProcessPending();
}

// At most one task is queued at a time, so all changes made before it runs share one notification.
// Contexts not on the main queue schedule nothing; their notices wait for a call to
// processPendingChanges(), which save() makes.
void ManagedObjectContext::scheduleProcessPending()
{
    if (m_processScheduled || m_type != ConcurrencyType::MainQueue || !QCoreApplication::instance())
        return;
    m_processScheduled = true;
    // The task holds the flag weakly. If the context is destroyed first, the lock fails and `this`
    // is not touched.
    std::weak_ptr<bool> alive = m_alive;
    m_executor->post([this, alive] {
        if (alive.lock())
            processPendingChanges();
    });
}

void ManagedObjectContext::processPendingChanges()
{
    // Reset even when nothing is pending, or later changes would never schedule a task again.
    m_processScheduled = false;
    if (m_pendingInserted.isEmpty() && m_pendingUpdated.isEmpty() && m_pendingDeleted.isEmpty())
        return;
    QVariantMap info;
    info.insert(ObjectStoreNotification::InsertedObjectsKey, QVariant::fromValue(lockAll(m_pendingInserted)));
    info.insert(ObjectStoreNotification::UpdatedObjectsKey, QVariant::fromValue(lockAll(m_pendingUpdated)));
    QList<ObjectPtr> deleted = lockAll(m_pendingDeleted);
    info.insert(ObjectStoreNotification::DeletedObjectsKey, QVariant::fromValue(deleted));
    // Cleared before posting, so that changes made by observers go into the next batch. The lists
    // in `info` keep the objects alive meanwhile.
    m_pendingInserted.clear();
    m_pendingUpdated.clear();
    m_pendingDeleted.clear();
    NotificationCenter::defaultCenter().post(ObjectStoreNotification::ObjectsDidChange, this, info);
}

// Takes the members the store knows, corrects them by what is in memory, then adds objects linked
// only in memory. If the store lists 1 and 2, but 2 was moved to another owner and an unsaved
// object N points here, the result is 1 and N.
QList<ObjectPtr> ManagedObjectContext::relatedObjects(const ManagedObject& owner, const RelationshipDescription& toMany)
{
    const RelationshipDescription& inverse = *toMany.inverseRelationship;
    QList<ObjectPtr> out;
    QSet<ManagedObject*> seen;
    // No stored row can refer to an owner that has not been saved, so only memory is searched for
    // it.
    if (!owner.m_id.isTemporaryID()) {
        const QString uuid = m_coordinator->storeIdentifier();
        for (qint64 key : m_coordinator->relatedKeys(toMany, owner.m_id.primaryKey())) {
            const ObjectID id = ObjectID::permanent(toMany.destinationEntity, uuid, key);
            ObjectPtr o = registeredObject(id);
            if (o) {
                if (o->m_deleted)
                    continue;
                // For a loaded object the link in memory wins over the stored one. A fault has no
                // edited link, so the store's answer stands.
                if (!o->m_fault && o->toOneID(inverse) != owner.m_id)
                    continue;
            } else {
                o = makeObject(id.entity(), id);
            }
            seen.insert(o.get());
            out << o;
        }
    }
    auto consider = [&](const ObjectPtr& o) {
        // `seen` keeps an edited member that the store also listed from appearing twice.
        if (!o || o->m_deleted || seen.contains(o.get()) || &o->entity() != toMany.destinationEntity)
            return;
        if (o->toOneID(inverse) == owner.m_id) {
            seen.insert(o.get());
            out << o;
        }
    };
    // Unsaved objects follow in insertion order, then changed ones in hash order, so the list as a
    // whole has no promised order.
    for (const auto& o : std::as_const(m_inserted))
        consider(o);
    for (const auto& o : std::as_const(m_updated))
        consider(o);
    return out;
}

// --- fetching ------------------------------------------------------------------------

namespace {

// One row or object in the merge, in a form that lets both kinds be sorted together. `temp` is 0
// for anything already saved.
struct Candidate {
    ObjectPtr object;       // in-memory candidates
    detail::StoreRow row;   // store candidates (key 0 for in-memory ones)
    QVector<QVariant> sortValues;
    qint64 key = 0;
    quint64 temp = 0;
};

// Returns a negative, zero or positive result. Ties in all sort values are settled by key, which
// gives paging a stable order.
int compareCandidates(const Candidate& a, const Candidate& b, const QList<SortDescriptor>& sorts,
                      const std::vector<detail::SortKey>& keys)
{
    for (int i = 0; i < sorts.size(); ++i) {
        int c = keys[size_t(i)].compare(a.sortValues.value(i), b.sortValues.value(i));
        if (c != 0)
            return sorts[i].ascending ? c : -c;
    }
    // Saved rows before unsaved objects (which get the next keys when saved).
    int c = 0;
    if ((a.temp != 0) != (b.temp != 0))
        c = a.temp != 0 ? 1 : -1;
    else if (a.temp != 0)
        c = a.temp < b.temp ? -1 : (a.temp > b.temp ? 1 : 0);
    else
        c = a.key < b.key ? -1 : (a.key > b.key ? 1 : 0);
    // The tie-break follows the direction of the first sort. With equal values, keys 3 and 5 come
    // as 3, 5 when it ascends and as 5, 3 when it descends; the place of unsaved objects turns
    // round in the same way.
    const bool ascending = sorts.isEmpty() || sorts.front().ascending;
    return ascending ? c : -c;
}

} // namespace

// Returns the rows in final order, with limit and offset applied. An object taken from memory
// appears as a marker row with a negative key that points into memoryObjects, and both callers
// must decode it.
std::vector<detail::StoreRow> ManagedObjectContext::fetchMerged(const FetchRequest& request, const EntityDescription& entity,
                                                                QList<ObjectPtr>* memoryObjects)
{
    memoryObjects->clear();
    // Values are requested only when fetch() will apply them right away; with a batch size the
    // objects start as faults.
    const bool withValues = request.resultType == FetchRequest::ResultType::Objects && request.includesPropertyValues
        && request.fetchBatchSize <= 0;
    QList<ObjectPtr> pendingStored;  // changed or deleted objects whose rows may be stale
    QList<ObjectPtr> pendingMemory;  // objects to evaluate in memory
    if (request.includesPendingChanges) {
        // An edited object may no longer match the predicate or may sort elsewhere, so its row is
        // dropped and the object itself is tested. Deleted objects only drop their row; inserted
        // ones have no row to drop.
        for (const auto& o : std::as_const(m_updated)) {
            if (&o->entity() == &entity) {
                pendingStored << o;
                pendingMemory << o;
            }
        }
        for (const auto& o : std::as_const(m_deleted)) {
            if (&o->entity() == &entity)
                pendingStored << o;
        }
        for (const auto& o : std::as_const(m_inserted)) {
            if (&o->entity() == &entity)
                pendingMemory << o;
        }
    }
    // With nothing unsaved for this entity, the store can apply limit and offset itself.
    if (pendingStored.isEmpty() && pendingMemory.isEmpty())
        return m_coordinator->fetchRows(entity, request.predicate, request.sortDescriptors, request.fetchLimit,
                                        request.fetchOffset, withValues, false);

    // Enough rows that removing the stale ones still leaves the window.
    const int limit = request.fetchLimit > 0 ? request.fetchLimit + std::max(request.fetchOffset, 0) + int(pendingStored.size()) : 0;
    // The offset is 0 because rows can be skipped only after the merge. For limit 10, offset 20
    // and 3 changed objects it asks for 33 rows; with up to 3 of them dropped, 30 are left, enough
    // for positions 20 to 29.
    std::vector<detail::StoreRow> rows = m_coordinator->fetchRows(entity, request.predicate, request.sortDescriptors, limit, 0, withValues);
    std::vector<detail::SortKey> keys;
    for (const auto& s : request.sortDescriptors)
        keys.push_back(detail::sortKey(entity, s));
    QSet<qint64> staleKeys;
    for (const auto& o : std::as_const(pendingStored))
        staleKeys.insert(o->m_id.primaryKey());
    std::vector<Candidate> candidates;
    candidates.reserve(rows.size() + size_t(pendingMemory.size()));
    for (auto& r : rows) {
        if (staleKeys.contains(r.key))
            continue;
        Candidate c;
        c.key = r.key;
        c.sortValues = r.sortValues;
        c.row = std::move(r);
        candidates.push_back(std::move(c));
    }
    for (const auto& o : std::as_const(pendingMemory)) {
        // The test uses the current values in memory, so an edit can bring an object into the
        // result or take it out.
        if (!request.predicate.evaluate(*o))
            continue;
        Candidate c;
        c.object = o;
        c.key = o->m_id.primaryKey();
        c.temp = o->m_id.isTemporaryID() ? o->m_id.temporaryKey() : 0;
        for (const auto& key : keys)
            c.sortValues << key.value(*o);
        candidates.push_back(std::move(c));
    }
    // This order has to agree with the order in which the store returns rows. The store has
    // already cut its list at the limit, so with a different order the window could miss rows.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        return compareCandidates(a, b, request.sortDescriptors, keys) < 0;
    });
    const size_t begin = size_t(std::max(request.fetchOffset, 0));
    size_t end = candidates.size();
    // An offset past the last candidate needs no special case: `begin` is then beyond `end` and
    // the loop does not run.
    if (request.fetchLimit > 0)
        end = std::min(end, begin + size_t(request.fetchLimit));
    std::vector<detail::StoreRow> out;
    for (size_t i = begin; i < end; ++i) {
        if (candidates[i].object) {
            detail::StoreRow marker;
            // Index 0 becomes -1 and index 1 becomes -2; the callers get the index back as -1 -
            // key. This relies on stored keys not being negative.
            marker.key = -1 - qint64(memoryObjects->size());
            memoryObjects->append(candidates[i].object);
            out.push_back(std::move(marker));
        } else {
            out.push_back(std::move(candidates[i].row));
        }
    }
    return out;
}

QList<ObjectPtr> ManagedObjectContext::fetch(const FetchRequest& request)
{
    const EntityDescription* entity = m_coordinator->model().entityNamed(request.entityName);
    if (!entity)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(request.entityName));
    QList<ObjectPtr> memory;
    FetchRequest r = request;
    // fetch() returns objects whatever result type the request names, and fetchMerged() reads this
    // field to decide on loading values.
    r.resultType = FetchRequest::ResultType::Objects;
    std::vector<detail::StoreRow> rows = fetchMerged(r, *entity, &memory);
    const bool withValues = request.includesPropertyValues && request.fetchBatchSize <= 0;
    const QString uuid = m_coordinator->storeIdentifier();
    QList<ObjectPtr> out;
    out.reserve(qsizetype(rows.size()));
    for (auto& row : rows) {
        if (row.key < 0) {
            out << memory[int(-1 - row.key)];
            continue;
        }
        const ObjectID id = ObjectID::permanent(entity, uuid, row.key);
        // An object already registered is used again, so one ID has one live object in the context
        // and callers may compare pointers.
        ObjectPtr o = registeredObject(id);
        if (!o)
            o = makeObject(entity, id);
        // A row must not replace unsaved edits. Rows of edited objects can reach this point when
        // the request leaves out pending changes.
        if (withValues && !o->hasChanges())
            applyRow(*o, row);
        out << o;
    }
    // Only the first batch is loaded now, one object at a time: with 100 results and a batch size
    // of 20, the other 80 stay faults until they are read.
    if (request.fetchBatchSize > 0 && request.includesPropertyValues) {
        for (int i = 0; i < std::min(int(out.size()), request.fetchBatchSize); ++i)
            out[i]->fulfill();
    }
    return out;
}

// Creates no objects for stored rows. Unsaved objects are returned with their temporary ID, which
// stops being valid after the save.
QList<ObjectID> ManagedObjectContext::fetchObjectIDs(const FetchRequest& request)
{
    const EntityDescription* entity = m_coordinator->model().entityNamed(request.entityName);
    if (!entity)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(request.entityName));
    FetchRequest r = request;
    r.resultType = FetchRequest::ResultType::ObjectIDs;
    QList<ObjectPtr> memory;
    const std::vector<detail::StoreRow> rows = fetchMerged(r, *entity, &memory);
    const QString uuid = m_coordinator->storeIdentifier();
    QList<ObjectID> out;
    out.reserve(qsizetype(rows.size()));
    for (const auto& row : rows)
        out << (row.key < 0 ? memory[int(-1 - row.key)]->m_id : ObjectID::permanent(entity, uuid, row.key));
    return out;
}

int ManagedObjectContext::count(const FetchRequest& request)
{
    const EntityDescription* entity = m_coordinator->model().entityNamed(request.entityName);
    if (!entity)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(request.entityName));
    bool pending = false;
    if (request.includesPendingChanges) {
        auto touches = [&](const ObjectPtr& o) { return &o->entity() == entity; };
        pending = std::any_of(m_inserted.cbegin(), m_inserted.cend(), touches)
            || std::any_of(m_updated.cbegin(), m_updated.cend(), touches)
            || std::any_of(m_deleted.cbegin(), m_deleted.cend(), touches);
    }
    // The store can count by itself only if no unsaved change touches this entity and there is no
    // window. Otherwise the merged ID list is built and measured, which costs as much as a fetch
    // of IDs.
    if (!pending && request.fetchLimit <= 0 && request.fetchOffset <= 0)
        return int(m_coordinator->count(*entity, request.predicate));
    return int(fetchObjectIDs(request).size());
}

bool ManagedObjectContext::hasChanges() const
{
    return !m_inserted.isEmpty() || !m_updated.isEmpty() || !m_deleted.isEmpty();
}

// Inserted objects come in insertion order, the updated and deleted ones below in hash order.
QList<ObjectPtr> ManagedObjectContext::insertedObjects() const { return m_inserted; }
QList<ObjectPtr> ManagedObjectContext::updatedObjects() const { return toList(m_updated); }
QList<ObjectPtr> ManagedObjectContext::deletedObjects() const { return toList(m_deleted); }

// --- saving ----------------------------------------------------------------------------

void ManagedObjectContext::validateForSave()
{
    // Problems are collected rather than thrown one by one, so the caller learns of all of them in
    // one attempt.
    QList<Error> errors;
    auto check = [&](const ObjectPtr& o) {
        const EntityDescription& e = o->entity();
        static const QVariant none;
        for (const auto& a : e.attributes()) {
            // A value array shorter than the slot counts as unset instead of being read past its
            // end.
            const QVariant& v = a.slot < o->m_values.size() ? o->m_values.at(a.slot) : none;
            if (!v.isValid()) {
                if (!a.isOptional && !a.isTransient)
                    errors << validationError(ObjectStoreError::MissingMandatoryProperty, o, a.name,
                                              QStringLiteral("%1 is a required value of %2.").arg(a.name, e.name()));
                continue;
            }
            // Type and range are checked together: 40000 is a valid LongLong but fails for an
            // Int16 attribute. Transient values that are set are checked as well.
            if (!valueHasAttributeType(a.type, v) || (v.typeId() == QMetaType::LongLong && !intFits(a.type, v.toLongLong())))
                errors << validationError(ObjectStoreError::ObjectValidation, o, a.name,
                                          QStringLiteral("%1 of %2 holds a value that is not a %3.").arg(a.name, e.name(), attributeTypeName(a.type)));
            else if (v.typeId() == QMetaType::Double && std::isnan(v.toDouble())) // SQLite would store it as nil
                errors << validationError(ObjectStoreError::ObjectValidation, o, a.name,
                                          QStringLiteral("%1 of %2 is not a number.").arg(a.name, e.name()));
        }
        for (const auto& r : e.relationships()) {
            // To-many relationships have no slot, so only a to-one can be found missing.
            if (r.isToMany || r.isOptional)
                continue;
            if (!o->m_values.value(r.slot).isValid())
                errors << validationError(ObjectStoreError::MissingMandatoryProperty, o, r.name,
                                          QStringLiteral("%1 is a required relationship of %2.").arg(r.name, e.name()));
        }
    };
    // Deleted objects are not checked; an invalid value must not stop an object from being
    // removed.
    for (const auto& o : std::as_const(m_inserted))
        check(o);
    for (const auto& o : std::as_const(m_updated))
        check(o);
    // A single problem is thrown as it is, with its object and key. Two or more are wrapped in one
    // error that lists them.
    if (errors.size() == 1)
        throw errors.front();
    if (errors.size() > 1) {
        Error e = objectStoreError(ObjectStoreError::MultipleValidationErrors,
                                   QStringLiteral("Multiple validation errors occurred."));
        QVariantList detailed;
        for (const auto& x : errors)
            detailed << QVariant::fromValue(x);
        e.setUserInfoValue(DetailedErrorsKey, detailed);
        throw e;
    }
}

// The order matters: pending changes are announced, observers get a last chance to edit, then the
// result is validated, stored, taken over and announced. If validation or the store throws, the
// change collections have not been cleared and the edits are still there for another try.
void ManagedObjectContext::save()
{
    // Stops an observer of the notifications below from starting a save inside this one.
    if (m_saving)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("A save is already running in this context."));
    processPendingChanges();
    if (!hasChanges())
        return;
    // Resets the flag on every way out, exceptions included; otherwise one failed save would block
    // all later ones.
    struct SavingScope {
        bool& flag;
        explicit SavingScope(bool& f)
            : flag(f)
        {
            flag = true;
        }
        ~SavingScope() { flag = false; }
    } scope(m_saving);

    {
        QVariantMap info;
        info.insert(ObjectStoreNotification::InsertedObjectsKey, QVariant::fromValue(m_inserted));
        info.insert(ObjectStoreNotification::UpdatedObjectsKey, QVariant::fromValue(toList(m_updated)));
        NotificationCenter::defaultCenter().post(ObjectStoreNotification::WillSave, this, info);
    }
    // Announces what the observers just changed. The object lists for the request are taken after
    // this point, so those edits are part of the save.
    processPendingChanges();
    // Versions of changed objects that are still faults.
    for (const auto& o : toList(m_updated)) {
        if (o->m_fault)
            fulfill(*o);
    }
    validateForSave();

    detail::SaveRequest request;
    request.mergePolicy = m_mergePolicy;
    request.author = m_author;
    request.contextName = m_name;
    // These copies keep the objects alive and their order fixed. The store's outcomes are matched
    // to `updated` by position, so the list must not be rebuilt after the request is filled.
    const QList<ObjectPtr> inserted = m_inserted;
    const QList<ObjectPtr> updated = toList(m_updated);
    const QList<ObjectPtr> deleted = toList(m_deleted);
    for (const auto& o : inserted)
        request.inserts.push_back({o->m_id, o->m_values});
    for (const auto& o : updated) {
        detail::SaveRequest::Update u;
        u.id = o->m_id;
        u.version = o->m_version;
        u.values = o->m_values;
        u.snapshot = o->m_snapshot;
        u.dirty = o->m_dirty;
        for (const auto& a : o->entity().attributes()) {
            if (o->m_dirty.value(a.slot) && !a.isTransient)
                u.changedKeys << a.name;
        }
        for (const auto& r : o->entity().relationships()) {
            if (!r.isToMany && o->m_dirty.value(r.slot))
                u.changedKeys << r.name;
        }
        for (const auto& k : o->m_changedToMany)
            u.changedKeys << k;
        // Transient values never reach the store.
        for (const auto& a : o->entity().attributes()) {
            // Only the request's copy of the flags is changed here; the object's own flag is
            // cleared after the save.
            if (a.isTransient)
                u.dirty[a.slot] = false;
        }
        request.updates.push_back(std::move(u));
    }
    for (const auto& o : deleted)
        request.deletes.push_back({o->m_id, o->m_version, o->m_values});

    // If this throws, nothing below has run, and IDs, snapshots and change sets are as they were
    // before.
    const detail::SaveResult result = m_coordinator->save(request);
    // The request shares every object's values; let go of them, so that
    // rewriting an ID below changes the values in place instead of copying.
    request = {};

    // Temporary IDs become permanent.
    auto rewrite = [&](QVector<QVariant>& values) {
        // Read through a const view: the request still shares the values,
        // and only a rewritten slot is worth a copy of them.
        for (qsizetype i = 0; i < values.size(); ++i) {
            const QVariant& v = std::as_const(values)[i];
            if (v.metaType() == QMetaType::fromType<ObjectID>()) {
                const ObjectID* id = static_cast<const ObjectID*>(v.constData());
                if (id->isTemporaryID()) {
                    // Only IDs that received a permanent one in this save are replaced; any other
                    // stays as it is.
                    const auto it = result.permanentIDs.constFind(*id);
                    if (it != result.permanentIDs.cend())
                        values[i] = QVariant::fromValue(*it);
                }
            }
        }
    };
    // The old registry entry is removed while m_id still holds the temporary ID. From here on the
    // object can be found only by its permanent ID.
    for (const auto& o : inserted) {
        const auto permanent = result.permanentIDs.value(o->m_id);
        m_registry.remove(o->m_id);
        o->m_id = permanent;
        m_registry.insert(permanent, o.get());
        o->m_inserted = false;
    }
    for (size_t i = 0; i < size_t(updated.size()); ++i) {
        const auto& outcome = result.updates[i];
        const ObjectPtr& o = updated[qsizetype(i)];
        // The row disappeared from the store, so the edit becomes a deletion here: the object is
        // detached and a deletion notice is queued.
        if (outcome.goneFromStore) {
            m_updated.remove(o.get());
            o->m_deleted = true;
            notePending(o.get(), PendingDeleted);
            detach(*o);
            continue;
        }
        // The values are taken from the save's outcome, not assumed to equal those sent. Transient
        // values are not part of it and stay.
        for (const auto& a : o->entity().attributes()) {
            if (!a.isTransient)
                o->m_values[a.slot] = outcome.values.value(a.slot);
        }
        for (const auto& r : o->entity().relationships()) {
            if (!r.isToMany)
                o->m_values[r.slot] = outcome.values.value(r.slot);
        }
        o->m_version = outcome.version;
    }
    for (const auto& o : inserted) {
        rewrite(o->m_values);
        // A new row is taken to be at version 1, the number this object sends with its next
        // update.
        o->m_version = 1;
    }
    for (const auto& o : updated)
        rewrite(o->m_values);
    for (const auto& o : inserted + updated) {
        // Objects found gone from the store were detached above and keep their last values and
        // flags.
        if (!o->m_context)
            continue;
        // The saved values become the new baseline, so the object no longer counts as updated.
        // This has to follow the ID rewrite, or the snapshot would keep temporary IDs.
        o->m_snapshot = o->m_values;
        o->m_dirty.fill(false);
        o->m_changedToMany.clear();
    }
    for (const auto& o : deleted)
        detach(*o);
    // Cleared before DidSave is posted, so observers find a context without changes and their own
    // edits count toward the next save.
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();

    QVariantMap info;
    info.insert(ObjectStoreNotification::InsertedObjectsKey, QVariant::fromValue(inserted));
    info.insert(ObjectStoreNotification::UpdatedObjectsKey, QVariant::fromValue(updated));
    info.insert(ObjectStoreNotification::DeletedObjectsKey, QVariant::fromValue(deleted));
    info.insert(ObjectStoreNotification::InsertedObjectIDsKey, QVariant::fromValue(result.inserted));
    info.insert(ObjectStoreNotification::UpdatedObjectIDsKey, QVariant::fromValue(result.updated));
    info.insert(ObjectStoreNotification::DeletedObjectIDsKey, QVariant::fromValue(result.deleted));
    info.insert(ObjectStoreNotification::HistoryTokenKey, QVariant::fromValue(result.token));
    NotificationCenter::defaultCenter().post(ObjectStoreNotification::DidSave, this, info);

    // Here the object keys carry ID lists, since objects cannot be handed to another context.
    // mergeChanges() tells the two forms apart by their type.
    const QVariantMap ids{{ObjectStoreNotification::InsertedObjectsKey, QVariant::fromValue(result.inserted)},
                          {ObjectStoreNotification::UpdatedObjectsKey, QVariant::fromValue(result.updated)},
                          {ObjectStoreNotification::DeletedObjectsKey, QVariant::fromValue(result.deleted)}};
    m_coordinator->distributeSave(this, ids, result.token);
}

// Returns to the last saved or fetched state without reading the store. Notices are queued, not
// posted, so observers hear of it with the next batch.
void ManagedObjectContext::rollback()
{
    // Objects never saved have no state to return to, so they are marked deleted and detached;
    // writes through references still held will throw.
    for (const auto& o : std::as_const(m_inserted)) {
        o->m_inserted = false;
        o->m_deleted = true;
        notePending(o.get(), PendingDeleted);
        detach(*o);
    }
    auto restore = [&](const ObjectPtr& o) {
        o->m_deleted = false;
        // A fault holds no values to put back and will load the stored ones when read.
        if (!o->m_fault) {
            for (const auto& a : o->entity().attributes()) {
                if (!a.isTransient)
                    o->m_values[a.slot] = o->m_snapshot.value(a.slot);
            }
            for (const auto& r : o->entity().relationships()) {
                if (!r.isToMany)
                    o->m_values[r.slot] = o->m_snapshot.value(r.slot);
            }
        }
        o->m_dirty.fill(false);
        o->m_changedToMany.clear();
        // Objects whose deletion is undone are announced as updated too, not as inserted.
        notePending(o.get(), PendingUpdated);
    };
    for (const auto& o : std::as_const(m_updated))
        restore(o);
    for (const auto& o : std::as_const(m_deleted))
        restore(o);
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
}

void ManagedObjectContext::reset()
{
    // Contexts are cleared before the collections release their objects, so an object destroyed
    // there no longer reaches back into the maps being emptied.
    const auto registry = std::exchange(m_registry, {});
    for (auto* o : registry)
        o->m_context = nullptr;
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
    // Single notices are dropped, because the one notification below declares all objects invalid.
    m_pendingInserted.clear();
    m_pendingUpdated.clear();
    m_pendingDeleted.clear();
    NotificationCenter::defaultCenter().post(ObjectStoreNotification::ObjectsDidChange, this,
                                             {{ObjectStoreNotification::InvalidatedAllObjectsKey, true}});
}

// Without mergeChanges the object drops its edits and becomes a fault; with it, the row is read
// again and the edits are kept on top. Inserted objects have no row and deleted ones wait for the
// save, so both are left alone.
void ManagedObjectContext::refresh(const ObjectPtr& object, bool mergeChanges)
{
    if (!object || object->m_context != this || object->m_inserted || object->m_deleted)
        return;
    if (!mergeChanges) {
        // Dropped changes are announced as a rollback's are, so observers see the stored values again.
        const bool dropped = object->isUpdated();
        m_updated.remove(object.get());
        // This also drops transient values, which the next load cannot bring back.
        object->m_values.clear();
        object->m_dirty.fill(false);
        object->m_changedToMany.clear();
        object->m_fault = true;
        if (dropped)
            notePending(object.get(), PendingUpdated);
        return;
    }
    const auto row = m_coordinator->loadRow(object->m_id);
    // A missing row means the object was deleted elsewhere; it is detached even if it had unsaved
    // edits.
    if (!row) {
        m_updated.remove(object.get());
        object->m_deleted = true;
        notePending(object.get(), PendingDeleted);
        detach(*object);
        return;
    }
    applyRow(*object, *row);
}

void ManagedObjectContext::refreshAllObjects()
{
    // The list holds strong references, so the registry may change during the loop. Unchanged
    // objects become faults without a read, and edited ones each cost one row read.
    for (const auto& o : registeredObjects()) {
        if (!o->hasChanges())
            refresh(o, false);
        else
            refresh(o, true);
    }
}

// Brings a save made elsewhere into this context. Only objects already registered here are
// touched, and the result is posted at once instead of being queued.
void ManagedObjectContext::mergeChanges(const QVariantMap& changes)
{
    auto ids = [&](const QString& objectsKey, const QString& idsKey) {
        QList<ObjectID> out;
        // The ID key is preferred when present. Either key may hold IDs, objects or a plain
        // variant list; any other type gives an empty list.
        const QVariant v = changes.contains(idsKey) ? changes.value(idsKey) : changes.value(objectsKey);
        if (v.metaType() == QMetaType::fromType<QList<ObjectID>>())
            out = v.value<QList<ObjectID>>();
        else if (v.metaType() == QMetaType::fromType<QList<ObjectPtr>>()) {
            for (const auto& o : v.value<QList<ObjectPtr>>())
                out << o->objectID();
        } else if (v.typeId() == QMetaType::QVariantList) {
            for (const auto& e : v.toList()) {
                if (e.metaType() == QMetaType::fromType<ObjectID>())
                    out << e.value<ObjectID>();
            }
        }
        return out;
    };
    using namespace ObjectStoreNotification;
    const QList<ObjectID> inserted = ids(InsertedObjectsKey, InsertedObjectIDsKey);
    const QList<ObjectID> updated = ids(UpdatedObjectsKey, UpdatedObjectIDsKey);
    const QList<ObjectID> deleted = ids(DeletedObjectsKey, DeletedObjectIDsKey);
    QList<ObjectPtr> refreshed, gone;
    for (const auto& id : updated) {
        ObjectPtr o = registeredObject(id);
        // An object not registered or not loaded has no outdated values; it reads the new ones
        // when first used. An inserted object has no row to compare with.
        if (!o || o->m_fault || o->m_inserted)
            continue;
        if (o->m_deleted) {
            // Keep the pending deletion; take the new version so it does not conflict.
            if (const auto row = m_coordinator->loadRow(id))
                o->m_version = row->version;
            continue;
        }
        refresh(o, true);
        // refresh() detaches the object if its row has gone since that save, and it is then not
        // reported as refreshed.
        if (o->m_context == this)
            refreshed << o;
    }
    for (const auto& id : deleted) {
        ObjectPtr o = registeredObject(id);
        if (!o)
            continue;
        // A deletion made elsewhere wins over local edits. The object leaves both sets, so the
        // next save neither updates nor deletes a row that is gone.
        m_updated.remove(o.get());
        m_deleted.remove(o.get());
        o->m_deleted = true;
        detach(*o);
        gone << o;
    }
    QVariantMap info;
    // No objects are created for rows inserted elsewhere, so this list is empty; observers find
    // them through the inserted IDs below.
    info.insert(InsertedObjectsKey, QVariant::fromValue(QList<ObjectPtr>()));
    info.insert(UpdatedObjectsKey, QVariant::fromValue(refreshed));
    info.insert(RefreshedObjectsKey, QVariant::fromValue(refreshed));
    info.insert(DeletedObjectsKey, QVariant::fromValue(gone));
    info.insert(InsertedObjectIDsKey, QVariant::fromValue(inserted));
    info.insert(UpdatedObjectIDsKey, QVariant::fromValue(updated));
    info.insert(DeletedObjectIDsKey, QVariant::fromValue(deleted));
    NotificationCenter::defaultCenter().post(ObjectsDidChange, this, info);
}

// Each context merges on its own executor: at once if that is the current one, otherwise later as
// a posted task. A caller must not expect all merges to be done on return.
void ManagedObjectContext::mergeChangesFromRemoteContextSave(const QVariantMap& changes,
                                                             const QList<std::shared_ptr<ManagedObjectContext>>& contexts)
{
    for (const auto& c : contexts) {
        if (!c)
            continue;
        if (c->executor()->isCurrent()) {
            c->mergeChanges(changes);
        } else {
            // A waiting task does not keep the context alive; if it has been released by then, the
            // merge is skipped.
            std::weak_ptr<ManagedObjectContext> weak = c;
            c->executor()->post([weak, changes] {
                if (auto ctx = weak.lock())
                    ctx->mergeChanges(changes);
            });
        }
    }
}

} // namespace platform
