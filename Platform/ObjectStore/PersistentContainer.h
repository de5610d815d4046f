#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// The object store of one model and one store file: the coordinator, the
// main-thread view context and new background contexts, and the delivery of
// every save to the contexts that merge automatically.
class PersistentContainer {
public:
    // `storePath`: the SQLite file; "/dev/null" keeps the store in memory.
    PersistentContainer(QString name, std::shared_ptr<const ManagedObjectModel> model, QString storePath);
    ~PersistentContainer();
    PersistentContainer(const PersistentContainer&) = delete;
    PersistentContainer& operator=(const PersistentContainer&) = delete;

    const QString& name() const { return m_name; }
    const ManagedObjectModel& model() const { return m_coordinator->model(); }
    const QString& storePath() const { return m_storePath; }
    void setStorePath(const QString& path) { m_storePath = path; }
    QUrl storeURL() const;
    QVariantMap metadata() const { return m_coordinator->metadata(); }
    const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const { return m_coordinator; }

    // Opens the store; throws platform::Error. Loading twice does nothing.
    void loadPersistentStores();
    // The same on a pool thread; resumes the caller on its own thread.
    QCoro::Task<void> loadPersistentStoresAsync();
    bool isLoaded() const { return m_coordinator->hasStore(); }

    // The main-thread context (made on first use).
    const ContextPtr& viewContext();
    ContextPtr newBackgroundContext();
    // Runs `fn` with a new background context on that context's executor; returns at once.
    void performBackgroundTask(std::function<void(ManagedObjectContext&)> fn);

    // Batch update through the coordinator (see there).
    QList<ObjectID> executeBatchUpdate(const QString& entityName, const Predicate& predicate, const QVariantMap& values,
                                       const QString& author = {},
                                       ReplacedExternalFiles replaced = ReplacedExternalFiles::Remove);

private:
    QString m_name;
    QString m_storePath;
    std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
    ContextPtr m_viewContext;
    std::mutex m_loadMutex;
};

} // namespace platform
