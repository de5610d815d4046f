/*
 * Finds stored objects with a context's unsaved changes taken into account. KeyedLookup notes
 * those changes once, when constructed: updated and inserted objects by their current key value,
 * and the ids of updated and deleted ones as stale. find asks that map first, then fetches without
 * pending changes, skips stale ids and remembers a hit. An object inserted later and not yet saved
 * is found only after add.
 */
#include "VelmoKit/Archive/ArchiveStoreQueries.h"

#include "Platform/Core/Error.h"
#include "VelmoKit/Store/StoreModel.h"

using namespace platform;

namespace archivestore {

ObjectPtr fetchAllList(ManagedObjectContext& context)
{
    // Should several lists match, the one with the oldest updateDate wins.
    FetchRequest request = PasteList::fetchRequest();
    request.predicate = Predicate::parse(QStringLiteral("listType = -1"));
    request.sortDescriptors = {{QStringLiteral("updateDate"), true}};
    request.fetchLimit = 1;
    try {
        const auto found = context.fetch(request);
        return found.isEmpty() ? nullptr : found.front();
    } catch (const Error&) {
        return nullptr;
    }
}

KeyedLookup::KeyedLookup(ManagedObjectContext& context, QString entityName, QString key)
    : m_context(context)
    , m_entityName(std::move(entityName))
    , m_key(std::move(key))
{
    for (const auto& o : context.deletedObjects())
        if (o->entity().name() == m_entityName)
            m_stale.insert(o->objectID());
    for (const auto& o : context.updatedObjects()) {
        if (o->entity().name() == m_entityName) {
            m_stale.insert(o->objectID());
            add(o);
        }
    }
    for (const auto& o : context.insertedObjects())
        if (o->entity().name() == m_entityName)
            add(o);
}

void KeyedLookup::add(const ObjectPtr& object)
{
    const QVariant v = object->value(m_key);
    // The first object added for a value stays, so updated objects win over inserted ones.
    if (v.isValid() && !v.isNull() && !m_known.contains(v.toString()))
        m_known.insert(v.toString(), object);
}

ObjectPtr KeyedLookup::find(const QString& value)
{
    if (const auto it = m_known.constFind(value); it != m_known.constEnd())
        return it.value();
    FetchRequest request(m_entityName);
    request.predicate = Predicate::comparison(m_key, Predicate::Operator::Equal, value);
    request.includesPendingChanges = false;
    // With stale ids the first match may be one to skip, so one row is not enough.
    request.fetchLimit = m_stale.isEmpty() ? 1 : 0;
    try {
        for (const auto& o : m_context.fetch(request)) {
            if (m_stale.contains(o->objectID()))
                continue;
            m_known.insert(value, o);
            return o;
        }
    } catch (const Error&) {
    }
    return nullptr;
}

} // namespace archivestore
