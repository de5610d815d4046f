/*
 * Ties one store file to its coordinator and hands out the contexts that work on it. Construction
 * opens nothing: fetches through the coordinator throw until loadPersistentStores() has succeeded.
 * Both kinds of context share the one coordinator and are registered with it when made, which is
 * how merges of later saves can reach them.
 */
#include "Platform/ObjectStore/PersistentContainer.h"

#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QThreadPool>

#include <exception>

namespace platform {

PersistentContainer::PersistentContainer(QString name, std::shared_ptr<const ManagedObjectModel> model, QString storePath)
    : m_name(std::move(name))
    , m_storePath(std::move(storePath))
    , m_coordinator(std::make_shared<PersistentStoreCoordinator>(std::move(model)))
{
}

PersistentContainer::~PersistentContainer() = default;

QUrl PersistentContainer::storeURL() const
{
    return QUrl::fromLocalFile(m_storePath);
}

void PersistentContainer::loadPersistentStores()
{
    // Makes the test for a store and the opening one step when two threads load at once.
    std::lock_guard lock(m_loadMutex);
    if (m_coordinator->hasStore())
        return;
    m_coordinator->addStore(m_storePath);
}

QCoro::Task<void> PersistentContainer::loadPersistentStoresAsync()
{
    // The closure holds a bare `this`, so the container has to outlive the awaited load.
    auto work = runOn(globalExecutor(), [this] { loadPersistentStores(); });
    co_await work;
}

const ContextPtr& PersistentContainer::viewContext()
{
    if (!m_viewContext) {
        // Made without a lock, so the first call belongs on the main thread.
        m_viewContext = std::make_shared<ManagedObjectContext>(ManagedObjectContext::Key{}, ManagedObjectContext::ConcurrencyType::MainQueue,
                                                               m_coordinator, mainExecutor());
        m_coordinator->registerContext(m_viewContext);
    }
    return m_viewContext;
}

ContextPtr PersistentContainer::newBackgroundContext()
{
    auto context = std::make_shared<ManagedObjectContext>(ManagedObjectContext::Key{}, ManagedObjectContext::ConcurrencyType::PrivateQueue,
                                                          m_coordinator, SerialExecutor::create(m_name + QStringLiteral(" background context")));
    m_coordinator->registerContext(context);
    return context;
}

void PersistentContainer::performBackgroundTask(std::function<void(ManagedObjectContext&)> fn)
{
    auto context = newBackgroundContext();
    // The closure owns the context until `fn` is done; nothing here saves, so `fn` has to.
    context->executor()->post([context, fn = std::move(fn)] {
        fn(*context);
        context->processPendingChanges();
    });
}

QList<ObjectID> PersistentContainer::executeBatchUpdate(const QString& entityName, const Predicate& predicate,
                                                        const QVariantMap& values, const QString& author,
                                                        ReplacedExternalFiles replaced)
{
    return m_coordinator->executeBatchUpdate(entityName, predicate, values, author, replaced);
}

} // namespace platform
