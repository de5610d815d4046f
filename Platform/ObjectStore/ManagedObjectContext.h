#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace platform {

class PersistentContainer;

// Notification names and user-info keys (objects as QList<ObjectPtr>, IDs as
// QList<ObjectID>). The sender is the context.
namespace ObjectStoreNotification {
inline const QString WillSave = QStringLiteral("NSManagedObjectContextWillSaveNotification");
inline const QString DidSave = QStringLiteral("NSManagedObjectContextDidSaveNotification");
inline const QString ObjectsDidChange = QStringLiteral("NSManagedObjectContextObjectsDidChangeNotification");
// Posted by the container after every save and batch update (sender: the coordinator).
inline const QString RemoteChange = QStringLiteral("NSPersistentStoreRemoteChangeNotification");

inline const QString InsertedObjectsKey = QStringLiteral("inserted");
inline const QString UpdatedObjectsKey = QStringLiteral("updated");
inline const QString DeletedObjectsKey = QStringLiteral("deleted");
inline const QString RefreshedObjectsKey = QStringLiteral("refreshed");
inline const QString InvalidatedAllObjectsKey = QStringLiteral("invalidatedAll");
inline const QString InsertedObjectIDsKey = QStringLiteral("inserted_objectIDs");
inline const QString UpdatedObjectIDsKey = QStringLiteral("updated_objectIDs");
inline const QString DeletedObjectIDsKey = QStringLiteral("deleted_objectIDs");
inline const QString HistoryTokenKey = QStringLiteral("historyToken");
inline const QString StoreUUIDKey = QStringLiteral("storeUUID");
inline const QString StoreURLKey = QStringLiteral("storeURL");
} // namespace ObjectStoreNotification

// A scratch pad of objects over the store. Use it only on its executor:
// the main thread for the view context, `perform`/`performAndWait` for
// background contexts.
class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
public:
    enum class ConcurrencyType { MainQueue, PrivateQueue };

    ~ManagedObjectContext();
    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

    ConcurrencyType concurrencyType() const { return m_type; }
    PersistentStoreCoordinator* persistentStoreCoordinator() const { return m_coordinator.get(); }
    const ExecutorPtr& executor() const { return m_executor; }

    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString transactionAuthor() const { return m_author; }
    void setTransactionAuthor(const QString& author) { m_author = author; }
    QVariantMap& userInfo() { return m_userInfo; }
    MergePolicy mergePolicy() const { return m_mergePolicy; }
    void setMergePolicy(MergePolicy policy) { m_mergePolicy = policy; }
    bool automaticallyMergesChangesFromParent() const { return m_autoMerge; }
    void setAutomaticallyMergesChangesFromParent(bool on) { m_autoMerge = on; }
    // Fetched rows always replace the snapshots of unchanged objects.
    double stalenessInterval() const { return 0; }

    // Runs `fn` on the context's executor; the awaiting coroutine resumes on
    // its own thread with the result or the exception. When `fn` owns
    // captures, await the task by name (see NamedTask in Executor.h).
    template<typename F>
    auto perform(F fn) -> detail::TaskFor<F, std::invoke_result_t<F&>>
    {
        using R = std::invoke_result_t<F&>;
        auto self = shared_from_this();
        return runOn(m_executor, [self, fn = std::move(fn)]() mutable -> R {
            struct After {
                ManagedObjectContext* context;
                ~After() { context->processPendingChanges(); }
            } after{self.get()};
            return fn();
        });
    }
    // Runs `fn` on the context's executor and blocks until it is done.
    template<typename F>
    auto performAndWait(F fn) -> std::invoke_result_t<F&>
    {
        return runAndWait(m_executor, [&]() -> std::invoke_result_t<F&> {
            struct After {
                ManagedObjectContext* context;
                ~After() { context->processPendingChanges(); }
            } after{this};
            return fn();
        });
    }

    // A new object with the model's default values; throws for an unknown entity.
    ObjectPtr insertNewObject(const QString& entityName);
    // Marks the object deleted and applies the delete rules at once
    // (nullify: the inverse forgets it; cascade: the targets are deleted too).
    void deleteObject(const ObjectPtr& object);

    // The object for an ID: the registered one, or a fault for a stored ID
    // (which fails on first use when the row does not exist).
    ObjectPtr object(const ObjectID& id);
    // The object for an ID, loaded; throws (ReferentialIntegrity) when it is
    // deleted, unknown, or temporary and not in this context.
    ObjectPtr existingObject(const ObjectID& id);
    ObjectPtr registeredObject(const ObjectID& id) const;
    QList<ObjectPtr> registeredObjects() const;

    QList<ObjectPtr> fetch(const FetchRequest& request);
    QList<ObjectID> fetchObjectIDs(const FetchRequest& request);
    int count(const FetchRequest& request);

    bool hasChanges() const;
    QList<ObjectPtr> insertedObjects() const;
    QList<ObjectPtr> updatedObjects() const;
    QList<ObjectPtr> deletedObjects() const;

    // Writes the changes; throws platform::Error (validation errors carry the
    // object under "NSValidationErrorObject" and the key under
    // "NSValidationErrorKey"; conflicts under the Error policy: 133020).
    void save();
    void rollback();
    // Forgets every object; held objects are detached.
    void reset();
    // Without merging: drops the object's changes and makes it a fault.
    // With merging: reloads its stored values and keeps its changes on top.
    void refresh(const ObjectPtr& object, bool mergeChanges);
    void refreshAllObjects();

    // Brings in a save made elsewhere: a did-save user info or a map of
    // "inserted"/"updated"/"deleted" to QList<ObjectID>.
    void mergeChanges(const QVariantMap& changes);
    // The same for contexts on any executor; each merges on its own.
    static void mergeChangesFromRemoteContextSave(const QVariantMap& changes,
                                                  const QList<std::shared_ptr<ManagedObjectContext>>& contexts);

    // Posts the objects-did-change notification for changes made since the last one.
    void processPendingChanges();

private:
    friend class PersistentContainer;
    friend class ManagedObject;
    friend struct ContextAccess;
    struct Key {};

public:
    ManagedObjectContext(Key, ConcurrencyType type, std::shared_ptr<PersistentStoreCoordinator> coordinator,
                         ExecutorPtr executor);

private:
    ObjectPtr makeObject(const EntityDescription* entity, const ObjectID& id);
    void forget(ManagedObject* object);
    void objectDidChange(ManagedObject* object);
    void fulfill(ManagedObject& object);
    void applyRow(ManagedObject& object, const detail::StoreRow& row);
    void detach(ManagedObject& object);
    void deleteInternal(const ObjectPtr& object, QSet<ManagedObject*>& visiting);
    QList<ObjectPtr> relatedObjects(const ManagedObject& owner, const RelationshipDescription& toMany);
    void validateForSave();
    std::vector<detail::StoreRow> fetchMerged(const FetchRequest& request, const EntityDescription& entity,
                                              QList<ObjectPtr>* memoryObjects);
    void notePending(ManagedObject* object, int kind);
    void scheduleProcessPending();

    ConcurrencyType m_type;
    std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
    ExecutorPtr m_executor;
    QString m_name;
    QString m_author;
    QVariantMap m_userInfo;
    MergePolicy m_mergePolicy = MergePolicy::Error;
    bool m_autoMerge = false;
    bool m_saving = false;
    bool m_processScheduled = false;

    QHash<ObjectID, ManagedObject*> m_registry;
    QList<ObjectPtr> m_inserted;
    QHash<ManagedObject*, ObjectPtr> m_updated;
    QHash<ManagedObject*, ObjectPtr> m_deleted;
    // Changes not yet announced by objects-did-change.
    QHash<ManagedObject*, std::weak_ptr<ManagedObject>> m_pendingInserted, m_pendingUpdated, m_pendingDeleted;
    std::shared_ptr<bool> m_alive;
};

using ContextPtr = std::shared_ptr<ManagedObjectContext>;

} // namespace platform
