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
// grow past the limit (an overflow tail, which callers trim). Objects that
// leave are removed; when that leaves fewer than `fetchLimit` objects while the
// store holds more, the window is fetched again.
class FetchedResultsFeed {
public:
    struct Snapshot {
        QList<ObjectID> itemIdentifiers;
        // Objects that stayed in place but whose values changed.
        QList<ObjectID> reloadedIdentifiers;
    };
    using Handler = std::function<void(const Snapshot&)>;

    FetchedResultsFeed(ContextPtr context, FetchRequest request);
    ~FetchedResultsFeed();
    FetchedResultsFeed(const FetchedResultsFeed&) = delete;
    FetchedResultsFeed& operator=(const FetchedResultsFeed&) = delete;

    const FetchRequest& fetchRequest() const { return m_request; }
    const ContextPtr& context() const { return m_context; }

    // Called synchronously on the main thread with every new snapshot.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Fetches and delivers the first snapshot; throws platform::Error.
    void performFetch();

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
    void deliver(const QList<ObjectID>& reloaded);

    ContextPtr m_context;
    FetchRequest m_request;
    const EntityDescription* m_entity = nullptr;
    Handler m_handler;
    std::vector<Entry> m_entries;
    bool m_complete = false;  // the snapshot holds every matching object
    bool m_fetched = false;
    NotificationCenter::Observation m_changeObservation;
    NotificationCenter::Observation m_saveObservation;
};

} // namespace platform
