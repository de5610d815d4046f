#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QList>

#include <functional>
#include <memory>
#include <vector>

namespace platform {

// An ordered snapshot of the objects of one fetch request in a main-thread
// context, kept up to date from the context's changes.
//
// The snapshot is always the first count() objects of the request's full
// result (as a fresh fetch without a limit would order them). With a fetch
// limit, the first fetch holds at most `fetchLimit` objects; objects that come
// to match later and sort inside the snapshot are added, so a snapshot can
// grow past the limit (an overflow tail, which callers trim); past twice the
// limit it is cut back to `fetchLimit` objects. Objects that leave are
// removed; when that leaves fewer than `fetchLimit` objects while the store
// holds more, the window is fetched again.
class FetchedResultsFeed {
public:
    struct Snapshot {
        QList<ObjectID> itemIdentifiers;
        // Objects that stayed in place but whose values changed.
        QList<ObjectID> reloadedIdentifiers;
    };
    using Handler = std::function<void(const Snapshot&)>;

    // One per-object change between two snapshots, in the indexes a model
    // applying a batch one record at a time needs: a delete names its old
    // index, an insert its new one, a move both, an update the old one.
    struct Change {
        enum class Type { insert, remove, move, update };
        Type type = Type::insert;
        int oldIndex = -1;
        int newIndex = -1;
        bool operator==(const Change&) const = default;
    };
    // Called with the changes of every snapshot that changes anything.
    using ChangeHandler = std::function<void(const QList<Change>&)>;

    // The changes from `before` to `after` (objects in `reloaded` changed
    // values): removes by descending old index, inserts ascending, moves of
    // survivors outside one longest run kept in order, then updates of
    // reloaded survivors that did not move. Applied in this order to a copy
    // of `before` they give `after`.
    static QList<Change> changes(const QList<ObjectID>& before, const QList<ObjectID>& after,
                                 const QList<ObjectID>& reloaded);

    FetchedResultsFeed(ContextPtr context, FetchRequest request);
    ~FetchedResultsFeed();
    FetchedResultsFeed(const FetchedResultsFeed&) = delete;
    FetchedResultsFeed& operator=(const FetchedResultsFeed&) = delete;

    const FetchRequest& fetchRequest() const { return m_request; }
    const ContextPtr& context() const { return m_context; }

    // Called synchronously on the main thread with every new snapshot.
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Called synchronously, before the snapshot handler, with the changes
    // since the last delivered snapshot; an object whose temporary ID became
    // permanent on save is the same object.
    void setChangeHandler(ChangeHandler handler) { m_changeHandler = std::move(handler); }

    // Fetches and delivers the first snapshot; throws platform::Error.
    void performFetch();
    // The same with the IDs a read elsewhere found for this request (in its
    // order, within its limit) in place of the fetch.
    void performFetch(const QList<ObjectID>& found);

    int count() const { return int(m_entries.size()); }
    QList<ObjectID> fetchedObjectIDs() const;
    ObjectPtr object(int index) const;
    Snapshot snapshot() const;

private:
    struct Entry {
        ObjectID id;
        std::weak_ptr<ManagedObject> unsaved;  // for objects whose ID is still temporary
        QVector<QVariant> sortValues;
    };

    Entry entryFor(const ObjectPtr& object) const;
    bool less(const Entry& a, const Entry& b) const;
    bool matches(const ObjectPtr& object) const;
    void contextDidChange(const Notification& n);
    void contextDidSave(const Notification& n);
    void refetch();
    void observe();
    void deliver(const QList<ObjectID>& reloaded);

    ContextPtr m_context;
    FetchRequest m_request;
    const EntityDescription* m_entity = nullptr;
    std::vector<detail::SortKey> m_sortKeys;
    Handler m_handler;
    ChangeHandler m_changeHandler;
    QList<ObjectID> m_delivered;  // what the change handler last saw
    std::vector<Entry> m_entries;
    bool m_complete = false;  // the snapshot holds every matching object
    bool m_fetched = false;
    NotificationCenter::Observation m_changeObservation;
    NotificationCenter::Observation m_saveObservation;
};

} // namespace platform
