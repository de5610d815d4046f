/*
 * Keeps a shared atomic counter that goes up by one for a save that matters to the browser. The
 * handler registered by observeSaves runs its checks from cheap to costly: the sender first, then
 * its store coordinator, and last the entities listed in the user info. What passes all of them
 * reaches the counter that currentVersion reads. The counter sits behind a shared pointer, so a
 * handler already running on another thread can finish its increment while the tracker is being
 * destroyed.
 */
#include "Velmo/Browser/StoreSaveTracker.h"

#include "Platform/ObjectStore/ManagedObject.h"
#include "VelmoKit/Store/StoreModel.h"

using namespace platform;

namespace {

bool isItemOrList(const QString& entityName)
{
    return entityName == PasteItem::entityName || entityName == PasteList::entityName;
}

bool holdsItemOrList(const QVariant& value)
{
    // The type must match exactly: a value that is neither a list of object pointers nor a list of
    // object IDs counts as holding no item or list.
    if (value.metaType() == QMetaType::fromType<QList<ObjectPtr>>()) {
        for (const ObjectPtr& object : value.value<QList<ObjectPtr>>()) {
            if (object && isItemOrList(object->entity().name()))
                return true;
        }
        return false;
    }
    if (value.metaType() == QMetaType::fromType<QList<ObjectID>>()) {
        for (const ObjectID& id : value.value<QList<ObjectID>>()) {
            if (!id.isNull() && isItemOrList(id.entityName()))
                return true;
        }
    }
    return false;
}

} // namespace

StoreSaveTracker::StoreSaveTracker()
    : m_saveVersion(std::make_shared<std::atomic<quint64>>(0))
{
}

NotificationCenter::Observation StoreSaveTracker::observeSaves(const ContextPtr& viewContext)
{
    std::weak_ptr<std::atomic<quint64>> weakVersion = m_saveVersion;
    std::weak_ptr<ManagedObjectContext> weakView = viewContext;
    const void* view = viewContext.get();
    // Compared by identity only; while the view context lives, it keeps its
    // coordinator alive, so the address cannot be reused.
    const PersistentStoreCoordinator* coordinator = viewContext ? viewContext->persistentStoreCoordinator() : nullptr;

    auto handler = [weakVersion, weakView, view, coordinator](const Notification& notification) {
        const auto version = weakVersion.lock();
        if (!version)
            return;
        const auto viewContext = weakView.lock();
        // Holding the locked view context until the handler returns also keeps the coordinator
        // address below valid for comparison.
        if (!viewContext || !notification.object || notification.object == view)
            return;
        // A view context without a coordinator skips this check, so relevant saves of other
        // contexts count whatever their store.
        if (coordinator) {
            // Only contexts post did-save, with themselves as the sender, and
            // the sender lives while it posts.
            const auto* sender = static_cast<const ManagedObjectContext*>(notification.object);
            if (sender->persistentStoreCoordinator() != coordinator)
                return;
        }
        if (!saveTouchesItemsOrLists(notification.userInfo))
            return;
        version->fetch_add(1);
    };
    return NotificationCenter::defaultCenter().addObserver(ObjectStoreNotification::DidSave, nullptr,
                                                           std::move(handler));
}

bool StoreSaveTracker::saveTouchesItemsOrLists(const QVariantMap& userInfo)
{
    for (const QString& key : {ObjectStoreNotification::InsertedObjectsKey, ObjectStoreNotification::UpdatedObjectsKey,
                               ObjectStoreNotification::DeletedObjectsKey}) {
        const auto it = userInfo.constFind(key);
        if (it != userInfo.constEnd() && holdsItemOrList(*it))
            return true;
    }
    return false;
}
