/*
 * Keeps a sorted list of the objects that match a fetch request in one context and reports how it
 * changes. performFetch fills m_entries and, on its first run, subscribes to the context's change
 * and save notifications. From then on contextDidChange patches the entries in memory and goes
 * back to the store when they no longer suffice, while contextDidSave replaces temporary IDs with
 * permanent ones. Results go out through deliver, which compares the list with m_delivered, the
 * IDs last reported. With a fetch limit the list is a window on the matches, and m_complete tells
 * whether it holds them all.
 */
#include "Platform/ObjectStore/FetchedResultsFeed.h"

#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QSet>

#include <algorithm>
#include <optional>

namespace platform {

namespace {
// A key absent from the notification yields an empty list, so callers need not test for it.
QList<ObjectPtr> objectsIn(const QVariantMap& info, const QString& key)
{
    return info.value(key).value<QList<ObjectPtr>>();
}
QList<ObjectID> idsIn(const QVariantMap& info, const QString& key)
{
    return info.value(key).value<QList<ObjectID>>();
}
} // namespace

FetchedResultsFeed::FetchedResultsFeed(ContextPtr context, FetchRequest request)
    : m_context(std::move(context))
    , m_request(std::move(request))
{
    // A request that cannot work fails here and not at the first fetch: an unknown entity throws,
    // and the predicate is validated against the entity. Sort keys are built in descriptor order,
    // so index i means the same in m_sortKeys, in the descriptors and in an entry's sortValues.
    m_entity = m_context->persistentStoreCoordinator()->model().entityNamed(m_request.entityName);
    if (!m_entity)
        throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Unknown entity %1").arg(m_request.entityName));
    m_request.predicate.validate(*m_entity);
    for (const auto& s : m_request.sortDescriptors)
        m_sortKeys.push_back(detail::sortKey(*m_entity, s));
}

FetchedResultsFeed::~FetchedResultsFeed() = default;

FetchedResultsFeed::Entry FetchedResultsFeed::entryFor(const ObjectPtr& object) const
{
    // The sort values are copied out of the object, so a later change can be compared with what
    // the entry was placed by. An unsaved object is also remembered weakly, to be found again when
    // its ID changes or it vanishes.
    Entry e;
    e.id = object->objectID();
    if (e.id.isTemporaryID())
        e.unsaved = object;
    for (const auto& key : m_sortKeys)
        e.sortValues << key.value(*object);
    return e;
}

bool FetchedResultsFeed::less(const Entry& a, const Entry& b) const
{
    const auto& sorts = m_request.sortDescriptors;
    for (int i = 0; i < sorts.size(); ++i) {
        const int c = m_sortKeys[size_t(i)].compare(a.sortValues.value(i), b.sortValues.value(i));
        if (c != 0)
            return sorts[i].ascending ? c < 0 : c > 0;
    }
    // The same tie-break as the store: the key, unsaved objects after saved ones.
    const bool ascending = sorts.isEmpty() || sorts.front().ascending;
    // The tie-break follows the direction of the first descriptor. With a descending sort and
    // equal values, key 7 comes before key 5, and unsaved objects come before saved ones.
    const bool at = a.id.isTemporaryID(), bt = b.id.isTemporaryID();
    int c;
    if (at != bt)
        c = at ? 1 : -1;
    else if (at)
        c = a.id.temporaryKey() < b.id.temporaryKey() ? -1 : (a.id.temporaryKey() > b.id.temporaryKey() ? 1 : 0);
    else
        c = a.id.primaryKey() < b.id.primaryKey() ? -1 : (a.id.primaryKey() > b.id.primaryKey() ? 1 : 0);
    return ascending ? c < 0 : c > 0;
}

bool FetchedResultsFeed::matches(const ObjectPtr& object) const
{
    // The entity is compared by address, so an object of a subentity does not match.
    if (!object || object->isDeleted() || object->managedObjectContext() != m_context.get() || &object->entity() != m_entity)
        return false;
    try {
        return m_request.predicate.evaluate(*object);
    } catch (const Error&) {
        return false;  // its row is gone
    }
}

void FetchedResultsFeed::performFetch()
{
    observe();
    // Unsaved changes are announced before the snapshot is taken.
    m_context->processPendingChanges();
    refetch();
    deliver({});
}

void FetchedResultsFeed::performFetch(const QList<ObjectID>& found)
{
    observe();
    m_context->processPendingChanges();
    m_entries.clear();
    m_entries.reserve(size_t(found.size()));
    // The IDs are taken in the order given, without sorting or testing the predicate. They must
    // already be in the order less defines, because later insertions search the list by it.
    for (const auto& id : found) {
        const ObjectPtr o = m_context->object(id);
        if (o && !o->isDeleted())
            m_entries.push_back(entryFor(o));
    }
    // Counts the IDs found, not the entries kept, since a deleted object does not mean that the
    // store ran out. With a limit of 50, 50 IDs leave the list incomplete and 49 make it complete.
    m_complete = m_request.fetchLimit <= 0 || found.size() < m_request.fetchLimit;
    deliver({});
}

void FetchedResultsFeed::observe()
{
    // A repeated performFetch must not subscribe again. The callbacks capture this, so the
    // observations are held as members and may not outlive the feed.
    if (!m_fetched) {
        auto& nc = NotificationCenter::defaultCenter();
        m_changeObservation = nc.addObserver(ObjectStoreNotification::ObjectsDidChange, m_context.get(),
                                             [this](const Notification& n) { contextDidChange(n); });
        m_saveObservation = nc.addObserver(ObjectStoreNotification::DidSave, m_context.get(),
                                           [this](const Notification& n) { contextDidSave(n); });
        m_fetched = true;
    }
}

void FetchedResultsFeed::refetch()
{
    FetchRequest r = m_request;
    // Entries are built from objects, so this overrides whatever result type and batch size the
    // request carries.
    r.resultType = FetchRequest::ResultType::Objects;
    r.fetchBatchSize = 0;
    const QList<ObjectPtr> objects = m_context->fetch(r);
    m_entries.clear();
    m_entries.reserve(size_t(objects.size()));
    for (const auto& o : objects)
        m_entries.push_back(entryFor(o));
    m_complete = m_request.fetchLimit <= 0 || objects.size() < m_request.fetchLimit;
}

void FetchedResultsFeed::contextDidChange(const Notification& n)
{
    using namespace ObjectStoreNotification;
    // Everything held may be stale and there are no single objects to patch from, so the list is
    // built anew.
    if (n.userInfo.value(InvalidatedAllObjectsKey).toBool()) {
        refetch();
        deliver({});
        return;
    }
    // Every object the change names, once, with its ID as it was announced.
    QList<ObjectPtr> touched;
    // Deletions are kept as IDs because they need no further test: the set becomes the start of
    // the removals below.
    QSet<ObjectID> gone;
    // One object can appear under several keys, for example as both updated and refreshed, and
    // must yield one entry.
    QSet<const ManagedObject*> seen;
    auto add = [&](const ObjectPtr& o) {
        if (o && &o->entity() == m_entity && !seen.contains(o.get())) {
            seen.insert(o.get());
            touched << o;
        }
    };
    for (const auto& key : {InsertedObjectsKey, UpdatedObjectsKey, RefreshedObjectsKey, DeletedObjectsKey}) {
        for (const auto& o : objectsIn(n.userInfo, key)) {
            if (key == DeletedObjectsKey && o && &o->entity() == m_entity)
                gone.insert(o->objectID());
            add(o);
        }
    }
    // Some changes are announced by ID alone; the context supplies the objects for these.
    for (const auto& key : {InsertedObjectIDsKey, UpdatedObjectIDsKey}) {
        for (const auto& id : idsIn(n.userInfo, key)) {
            if (id.entity() == m_entity)
                add(m_context->object(id));
        }
    }
    for (const auto& id : idsIn(n.userInfo, DeletedObjectIDsKey)) {
        if (id.entity() == m_entity)
            gone.insert(id);
    }
    // Unsaved objects that were deleted (or dropped) before they could be announced.
    for (const auto& e : m_entries) {
        if (e.id.isTemporaryID()) {
            const auto o = e.unsaved.lock();
            if (!o || o->managedObjectContext() != m_context.get() || o->isDeleted())
                gone.insert(e.id);
        }
    }
    if (touched.isEmpty() && gone.isEmpty())
        return;

    const QList<ObjectID> before = fetchedObjectIDs();
    // Where a touched object is held. A change names a few objects, mostly: a
    // walk over the held ones is cheaper than hashing every held ID first.
    QHash<ObjectID, size_t> index;
    const bool indexed = touched.size() > 8;
    if (indexed) {
        for (size_t i = 0; i < m_entries.size(); ++i)
            index.insert(m_entries[i].id, i);
    }
    // Positions refer to m_entries as it stands now. They stay valid through the loop over the
    // touched objects, because the list is rebuilt after it.
    const auto positionOf = [&](const ObjectID& id) -> std::optional<size_t> {
        if (indexed) {
            const auto found = index.constFind(id);
            return found == index.cend() ? std::nullopt : std::optional<size_t>(*found);
        }
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].id == id)
                return i;
        return std::nullopt;
    };
    QSet<ObjectID> remove = gone;
    std::vector<Entry> incoming;
    QList<ObjectID> changedInPlace;
    for (const auto& o : touched) {
        const ObjectID id = o->objectID();
        const std::optional<size_t> held = positionOf(id);
        const bool inSnapshot = held.has_value();
        if (!matches(o)) {
            if (inSnapshot)
                remove.insert(id);
            continue;
        }
        Entry e = entryFor(o);
        if (inSnapshot) {
            const Entry& old = m_entries[*held];
            // Equal sort values mean an unchanged position, so the entry stays and is reported as
            // reloaded. Otherwise it is removed and inserted again under its new values.
            if (old.sortValues == e.sortValues) {
                changedInPlace << id;
                continue;
            }
            remove.insert(id);
        }
        incoming.push_back(std::move(e));
    }
    std::vector<Entry> kept;
    kept.reserve(m_entries.size() + incoming.size());
    for (auto& e : m_entries) {
        if (!remove.contains(e.id))
            kept.push_back(std::move(e));
    }
    m_entries = std::move(kept);
    // Objects sorting after the last one held belong outside the window while the
    // store may hold others between them.
    std::sort(incoming.begin(), incoming.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
    for (auto& e : incoming) {
        // Say an incomplete window holds 10, 20 and 30. A new 25 goes in before 30, but 40 is
        // skipped, as the store may hold a 35 that belongs first.
        if (!m_complete && (m_entries.empty() || less(m_entries.back(), e)))
            continue;
        const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), e, [this](const Entry& a, const Entry& b) { return less(a, b); });
        m_entries.insert(at, std::move(e));
    }
    if (!m_complete && m_request.fetchLimit > 0 && int(m_entries.size()) < m_request.fetchLimit) {
        // Removals left the window short while the store may have more to fill it, such as 49
        // entries under a limit of 50. A complete list skips this, having nothing further to
        // fetch.
        refetch();
        deliver({});
        return;
    }
    // A window nobody trims (a hidden panel through thousands of copies)
    // stays small: past twice the limit it is cut back to the limit, as a
    // fresh fetch would hold it.
    if (m_request.fetchLimit > 0 && int(m_entries.size()) > 2 * m_request.fetchLimit) {
        // With a limit of 50, 100 entries are left alone and 101 are cut to 50. The ones dropped
        // now exist in the store alone, so the list is no longer complete.
        m_entries.erase(m_entries.begin() + m_request.fetchLimit, m_entries.end());
        m_complete = false;
    }
    if (fetchedObjectIDs() == before && changedInPlace.isEmpty())
        return;
    QList<ObjectID> reloaded;
    // An entry changed in place may have been cut off by the trimming above, so just those still
    // held are reported.
    for (const auto& id : changedInPlace) {
        if (std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == id; }))
            reloaded << id;
    }
    deliver(reloaded);
}

void FetchedResultsFeed::contextDidSave(const Notification&)
{
    // Temporary IDs of saved objects became permanent.
    bool changed = false;
    for (auto& e : m_entries) {
        if (!e.id.isTemporaryID())
            continue;
        if (auto o = e.unsaved.lock()) {
            if (!o->objectID().isTemporaryID()) {
                // The delivered list gets the new ID at the same position. Without that the next
                // comparison would report a removal and an insertion for an object that merely was
                // saved.
                const qsizetype at = m_delivered.indexOf(e.id);
                if (at >= 0)
                    m_delivered[at] = o->objectID();
                e.id = o->objectID();
                e.unsaved.reset();
                changed = true;
            }
        }
    }
    if (changed)
        deliver({});
}

// Turns two ID lists into a batch: removals by old index, insertions by new index, moves from old
// to new, and updates by old index. The old indexes refer to the list before the batch and the new
// ones to the list after it.
QList<FetchedResultsFeed::Change> FetchedResultsFeed::changes(const QList<ObjectID>& before,
                                                             const QList<ObjectID>& after,
                                                             const QList<ObjectID>& reloaded)
{
    QHash<ObjectID, int> oldIndex, newIndex;
    for (int i = 0; i < before.size(); ++i)
        oldIndex.insert(before[i], i);
    for (int i = 0; i < after.size(); ++i)
        newIndex.insert(after[i], i);
    QList<Change> out;
    // Runs from the back so that removing one item does not shift the indexes of those still to be
    // removed.
    for (int i = int(before.size()) - 1; i >= 0; --i) {
        if (!newIndex.contains(before[i]))
            out << Change{Change::Type::remove, i, -1};
    }
    for (int i = 0; i < after.size(); ++i) {
        if (!oldIndex.contains(after[i]))
            out << Change{Change::Type::insert, -1, i};
    }
    // Survivors in their new order, named by their old index; those on one
    // longest increasing run stay, the others move.
    QList<int> survivors;
    QList<int> survivorNew;
    for (int i = 0; i < after.size(); ++i) {
        const auto it = oldIndex.constFind(after[i]);
        if (it != oldIndex.constEnd()) {
            survivors << it.value();
            survivorNew << i;
        }
    }
    // Going from A B C D to D A B C, the survivors are 3, 0, 1, 2. The longest increasing run is
    // 0, 1, 2, so A, B and C stay and the one move is D from 3 to 0.
    const int n = int(survivors.size());
    QList<int> tailIndex;            // index into survivors of the smallest tail of each run length
    QList<int> previous(n, -1);
    for (int i = 0; i < n; ++i) {
        // The tails grow with the run length, so a binary search finds the longest run that
        // survivor i can extend. This avoids comparing every pair.
        int lo = 0, hi = int(tailIndex.size());
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (survivors[tailIndex[mid]] < survivors[i])
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0)
            previous[i] = tailIndex[lo - 1];
        if (lo == tailIndex.size())
            tailIndex << i;
        else
            tailIndex[lo] = i;
    }
    QList<bool> stays(n, false);
    // Walks back from the end of the longest run through the predecessors. With no survivors it
    // starts at -1 and marks nothing.
    for (int i = tailIndex.isEmpty() ? -1 : tailIndex.back(); i >= 0; i = previous[i])
        stays[i] = true;
    QSet<ObjectID> moved;
    for (int i = 0; i < n; ++i) {
        if (!stays[i]) {
            out << Change{Change::Type::move, survivors[i], survivorNew[i]};
            moved.insert(after[survivorNew[i]]);
        }
    }
    // An update names an item that was there before and has kept its place in the run; a moved one
    // gets no second entry.
    for (const ObjectID& id : reloaded) {
        const auto it = oldIndex.constFind(id);
        if (it != oldIndex.constEnd() && newIndex.contains(id) && !moved.contains(id))
            out << Change{Change::Type::update, it.value(), -1};
    }
    return out;
}

void FetchedResultsFeed::deliver(const QList<ObjectID>& reloaded)
{
    if (m_changeHandler) {
        const QList<ObjectID> now = fetchedObjectIDs();
        const QList<Change> batch = changes(m_delivered, now, reloaded);
        // Stored before the handler runs, so if the handler causes another delivery, that one is
        // compared with what was just reported.
        m_delivered = now;
        if (!batch.isEmpty())
            m_changeHandler(batch);
    } else {
        // Kept current without a change handler too, so that one set later starts from the list as
        // it is.
        m_delivered = fetchedObjectIDs();
    }
    if (!m_handler)
        return;
    // Unlike the change handler, which is skipped for an empty batch, this one is called on each
    // delivery. After a save it thus receives the permanent IDs.
    Snapshot s;
    s.itemIdentifiers = fetchedObjectIDs();
    s.reloadedIdentifiers = reloaded;
    m_handler(s);
}

QList<ObjectID> FetchedResultsFeed::fetchedObjectIDs() const
{
    QList<ObjectID> out;
    out.reserve(qsizetype(m_entries.size()));
    for (const auto& e : m_entries)
        out << e.id;
    return out;
}

ObjectPtr FetchedResultsFeed::object(int index) const
{
    // An index outside the list gives null, so a caller holding an outdated index gets no object.
    if (index < 0 || index >= int(m_entries.size()))
        return nullptr;
    const Entry& e = m_entries[size_t(index)];
    // An unsaved object is returned directly while it is alive; the others are looked up in the
    // context by ID.
    if (auto o = e.unsaved.lock())
        return o;
    return m_context->object(e.id);
}

FetchedResultsFeed::Snapshot FetchedResultsFeed::snapshot() const
{
    // Describes the present state and not a change, so nothing is listed as reloaded.
    return Snapshot{fetchedObjectIDs(), {}};
}

} // namespace platform
