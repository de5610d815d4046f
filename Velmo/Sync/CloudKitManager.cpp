#include "Velmo/Sync/CloudKitManager.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Localization.h"
#include "Velmo/Shell/StoreStartup.h"
#include "Velmo/StoreOperations/StoreOperations.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/VelmoSyncConfiguration.h"

VELMO_LOGGING_CATEGORY(lcCloudManager, "app.velmo.Velmo.CloudManager")

using platform::mainExecutor;
using platform::spawn;
using platform::TaskContext;

namespace {

const QString kErrorDomain = QStringLiteral("Velmo.CloudKitManager");

} // namespace

CloudKitManager::CloudKitManager(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
{
    Q_ASSERT(m_dependencies.store);
    Q_ASSERT(m_dependencies.settings);
    // A start that failed for want of an account is tried again once one signs in.
    m_accountChangeObservation = platform::NotificationCenter::defaultCenter().addObserver(
        platform::cloud::AccountChangedNotification, nullptr,
        [this, alive = std::weak_ptr<bool>(m_alive)](const platform::Notification&) {
            spawn(mainExecutor(), TaskContext(), [this, alive](TaskContext) {
                if (auto a = alive.lock(); a && *a)
                    restartAfterAccountChangeIfNeeded();
            });
        },
        platform::NotificationCenter::Delivery::MainThread);
}

void CloudKitManager::restartAfterAccountChangeIfNeeded()
{
    // While sync runs the engine handles the change itself.
    if (!isSyncEnabled() || m_environmentIsReady || m_maintenanceInProgress)
        return;
    qCInfo(lcCloudManager) << "iCloud account changed while sync isn't running; starting sync again";
    applySyncPreference();
}

CloudKitManager::~CloudKitManager()
{
    *m_alive = false;
    m_accountChangeObservation.reset();
    m_startTask.cancel();
    m_statusTask.cancel();
    m_defaultsTask.cancel();
    disconnect(m_pushConnection);
}

platform::Error CloudKitManager::notReadyError()
{
    return platform::Error(kErrorDomain, 0,
                           platform::localized(QStringLiteral("iCloud Sync is disabled or not ready yet."),
                                               QStringLiteral("Sync is disabled or not ready yet.")));
}

bool CloudKitManager::isSyncEnabled() const
{
    return m_dependencies.settings->boolValue(enableSyncKey);
}

bool CloudKitManager::check(qint64 generation) const
{
    return generation == m_generation && isSyncEnabled();
}

void CloudKitManager::makeEngineIfNeeded()
{
    if (m_engine)
        return;
    if (!m_dependencies.configuration)
        CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded();
    CoreDataSyncConfiguration configuration = m_dependencies.configuration ? m_dependencies.configuration()
                                                                           : CoreDataSyncConfiguration::velmo();
    PersistenceController* store = m_dependencies.store;
    configuration.makeBackgroundContext = [store] { return store->newBackgroundContext(); };
    // The engine calls from its own executor; the mirror lives here.
    std::weak_ptr<bool> alive = m_alive;
    configuration.accountChangeHandler = [this, alive](PendingAccountChange change) -> QCoro::Task<void> {
        mainExecutor()->post([this, alive, change] {
            if (auto a = alive.lock(); a && *a)
                publishAccountChange(change);
        });
        co_return;
    };
    // The engine's "delete the data on this computer": everything goes, one fresh All list stays.
    configuration.deleteLocalData = [store](LocalDataDeletionReason) -> QCoro::Task<void> {
        co_await storeoperations::deleteAllData(*store);
    };
    m_engine = m_dependencies.makeEngine ? m_dependencies.makeEngine(configuration)
                                         : CoreDataSyncEngine::create(configuration);
    const QString folder = m_dependencies.historyTokenFolder.isEmpty() ? AppGroupPersistentContainer::defaultDirectoryURL()
                                                                       : m_dependencies.historyTokenFolder;
    auto settings = m_dependencies.settings;
    SyncCoordinator::Configuration coordinatorConfiguration(
        SyncCoordinator::defaultHistoryTokenFileURL(folder), m_dependencies.debounceInterval,
        [settings] { return settings->boolValue(enableSyncKey); }, QStringLiteral("recordData"),
        SyncRetryPolicy::defaultPolicy(), true);
    m_coordinator = SyncCoordinator::create(m_engine, coordinatorConfiguration, m_dependencies.coordinatorOptions);
    observeStatus();
}

void CloudKitManager::observeStatus()
{
    std::weak_ptr<bool> alive = m_alive;
    m_statusTask = spawn(mainExecutor(), TaskContext(),
                         [this, alive, engine = m_engine](TaskContext context) -> QCoro::Task<void> {
                             auto updates = engine->syncStatusUpdates();
                             while (auto status = co_await updates.next(context.token())) {
                                 const auto pending = co_await engine->pendingAccountChange();
                                 auto a = alive.lock();
                                 if (!a || !*a)
                                     co_return;
                                 m_syncStatus = *status;
                                 m_pendingAccountChange = pending;
                                 Q_EMIT syncStatusChanged();
                             }
                         });
}

void CloudKitManager::publishAccountChange(const PendingAccountChange& change)
{
    m_pendingAccountChange = change;
    // A sign-out is mirrored but asks nothing.
    if (change.kind != PendingAccountChange::Case::signedOut)
        m_prompt = change;
}

void CloudKitManager::applySyncPreference()
{
    const qint64 generation = ++m_generation;
    if (isSyncEnabled()) {
        makeEngineIfNeeded();
        startSync(generation);
        return;
    }
    m_startTask.cancel();
    // Sync off: the defaults are made here, at once.
    if (m_defaultsDeferred || !m_engine)
        createStoreDefaultsNow();
    if (m_engine)
        stopSync();
}

void CloudKitManager::startSync(qint64 generation)
{
    m_startTask.cancel();
    std::weak_ptr<bool> alive = m_alive;
    m_startTask = spawn(mainExecutor(), TaskContext(), [this, alive, generation](TaskContext) -> QCoro::Task<void> {
        const auto gone = [&alive] {
            auto a = alive.lock();
            return !a || !*a;
        };
        if (gone() || !check(generation))
            co_return;
        if (m_maintenanceInProgress) {
            const platform::AsyncEvent done = m_maintenanceDone;
            co_await done;
            if (gone() || !check(generation))
                co_return;
        }
        if (!m_stopTask.isFinished()) {
            const platform::TaskHandle<void> stop = m_stopTask;
            co_await stop;
            if (gone() || !check(generation))
                co_return;
        }
        std::optional<platform::Error> failure;
        try {
            co_await startEnvironment(generation);
        } catch (const platform::Error& error) {
            failure = error;
        }
        if (failure && !gone()) {
            qCCritical(lcCloudManager).noquote() << "CloudKit environment setup error:" << failure->localizedDescription();
            // Without a sync location nothing will ever be fetched: the defaults are made here.
            if (check(generation))
                co_await createStoreDefaultsAfterInitialSync(failure);
        }
    });
}

platform::TaskHandle<void> CloudKitManager::stopSync()
{
    const platform::TaskHandle<void> previous = m_stopTask;
    std::weak_ptr<bool> alive = m_alive;
    // Stops run one after another, in the order asked.
    m_stopTask = spawn(mainExecutor(), TaskContext(), [this, alive, previous](TaskContext) -> QCoro::Task<void> {
        if (previous.isValid())
            co_await previous;
        if (auto a = alive.lock(); !a || !*a)
            co_return;
        co_await stopEnvironment();
    });
    return m_stopTask;
}

QCoro::Task<void> CloudKitManager::startEnvironment(qint64 generation)
{
    const auto coordinator = m_coordinator;
    const auto engine = m_engine;
    const std::weak_ptr<bool> alive = m_alive;
    const auto gone = [&alive] {
        auto a = alive.lock();
        return !a || !*a;
    };
    // A newer request owns sync when the setting is still on; else this start
    // may have started the coordinator and must undo it.
    const auto superseded = [this, &gone]() -> QCoro::Task<void> {
        if (gone() || (isSyncEnabled() && !m_maintenanceInProgress))
            co_return;
        const platform::TaskHandle<void> stop = stopSync();
        co_await stop;
    };

    co_await coordinator->start(m_dependencies.store->container());
    if (gone())
        co_return;
    if (!check(generation)) {
        co_await superseded();
        co_return;
    }
    disconnect(m_pushConnection);
    if (platform::cloud::PushReceiver* receiver = engine->container().pushReceiver()) {
        const QString subscriptionID = engine->configuration().subscriptionID();
        m_pushConnection = connect(receiver, &platform::cloud::PushReceiver::remoteNotificationReceived, this,
                                   [this, subscriptionID](const QString& id) {
                                       if (id != subscriptionID)
                                           return;
                                       spawn(mainExecutor(), TaskContext(), [this](TaskContext) -> QCoro::Task<void> {
                                           co_await handleRemoteNotification();
                                       });
                                   });
    }
    m_environmentIsReady = true;
    Q_EMIT environmentStarted();

    std::optional<platform::Error> firstSyncError;
    try {
        co_await coordinator->syncNow();
    } catch (const platform::Error& error) {
        firstSyncError = error;
    }
    if (gone())
        co_return;
    if (firstSyncError)
        qCCritical(lcCloudManager).noquote() << "Initial sync failed:" << firstSyncError->debugDescription();
    if (gone())
        co_return;
    if (!check(generation)) {
        co_await superseded();
        co_return;
    }
    co_await coordinator->scheduleDeletionScan();
    if (gone())
        co_return;
    co_await createStoreDefaultsAfterInitialSync(firstSyncError);
}

void CloudKitManager::createStoreDefaultsNow()
{
    m_defaultsDeferred = false;
    m_defaultsTask.cancel();
    auto create = m_dependencies.createStoreDefaults;
    if (!create)
        create = [](platform::ManagedObjectContext& context) { storestartup::createDefaultExclusionRulesIfNeeded(context); };
    m_dependencies.store->performBackgroundContext(std::move(create));
}

QCoro::Task<bool> CloudKitManager::deviceHasNoAccount()
{
    const auto engine = m_engine;
    try {
        co_return co_await engine->container().accountStatus() == platform::cloud::AccountStatus::NoAccount;
    } catch (const platform::Error& error) {
        qCCritical(lcCloudManager).noquote() << "Failed to read iCloud account status:" << error.localizedDescription();
        co_return false;
    }
}

QCoro::Task<void> CloudKitManager::createStoreDefaultsAfterInitialSync(std::optional<platform::Error> error)
{
    const std::weak_ptr<bool> alive = m_alive;
    if (!error) {
        createStoreDefaultsNow();
        co_return;
    }
    const bool noAccount = co_await deviceHasNoAccount();
    if (auto a = alive.lock(); !a || !*a)
        co_return;
    if (noAccount) {
        qCInfo(lcCloudManager) << "Creating default lists locally: no iCloud account on this device";
        createStoreDefaultsNow();
        co_return;
    }
    // With an account the cloud may hold the defaults already: wait for a fetch.
    qCInfo(lcCloudManager).noquote() << "Deferred creating default lists until a fetch succeeds:" << error->debugDescription();
    m_defaultsDeferred = true;
    m_defaultsTask.cancel();
    m_defaultsTask = spawn(mainExecutor(), TaskContext(),
                           [this, alive, engine = m_engine](TaskContext context) -> QCoro::Task<void> {
                               auto reports = engine->syncOperationReports();
                               while (auto report = co_await reports.next(context.token())) {
                                   if (report->kind != SyncOperationReport::Kind::fetch || report->error)
                                       continue;
                                   auto a = alive.lock();
                                   if (a && *a && !context.isCancelled() && m_defaultsDeferred)
                                       createStoreDefaultsNow();
                                   co_return;
                               }
                           });
}

QCoro::Task<void> CloudKitManager::stopEnvironment()
{
    m_environmentIsReady = false;
    disconnect(m_pushConnection);
    m_defaultsTask.cancel();
    const auto coordinator = m_coordinator;
    const auto engine = m_engine;
    // The coordinator first, so that it starts no round on a stopped engine.
    co_await coordinator->stop();
    co_await engine->stop();
    Q_EMIT environmentStopped();
}

void CloudKitManager::connectTo(AppDelegate::Hooks& hooks)
{
    using Step = QCoro::Task<void> (CloudKitManager::*)();
    const auto later = [this](Step step) {
        return [this, step, alive = std::weak_ptr<bool>(m_alive)] {
            spawn(mainExecutor(), TaskContext(), [this, step, alive](TaskContext) -> QCoro::Task<void> {
                if (auto a = alive.lock(); a && *a)
                    co_await (this->*step)();
            });
        };
    };
    hooks.applySyncPreference = [this] { applySyncPreference(); };
    hooks.resetSyncErrorIfNeeded = later(&CloudKitManager::resetSyncErrorIfNeeded);
    hooks.retryNowIfNeeded = later(&CloudKitManager::retryNowIfNeeded);
    hooks.scheduleSync = later(&CloudKitManager::scheduleSync);
}

QCoro::Task<void> CloudKitManager::waitForPendingWork()
{
    // A stop asked by a start that gave way replaces the stop task; go on until all is still.
    for (;;) {
        const platform::TaskHandle<void> start = m_startTask;
        const platform::TaskHandle<void> stop = m_stopTask;
        if (start.isFinished() && stop.isFinished())
            co_return;
        if (!start.isFinished())
            co_await start;
        if (!stop.isFinished())
            co_await stop;
    }
}

QCoro::Task<void> CloudKitManager::syncNow()
{
    if (!m_environmentIsReady || !m_coordinator)
        throw notReadyError();
    const auto coordinator = m_coordinator;
    co_await coordinator->syncNow();
}

QCoro::Task<bool> CloudKitManager::handleRemoteNotification()
{
    if (!m_environmentIsReady || !m_coordinator)
        co_return false;
    const auto coordinator = m_coordinator;
    co_return co_await coordinator->handleRemoteNotification();
}

QCoro::Task<void> CloudKitManager::resetSyncErrorIfNeeded()
{
    if (const auto engine = m_engine)
        co_await engine->resetSyncErrorIfNeeded();
}

QCoro::Task<void> CloudKitManager::retryNowIfNeeded()
{
    if (m_environmentIsReady && m_coordinator) {
        const auto coordinator = m_coordinator;
        co_await coordinator->retryNowIfNeeded();
    }
}

QCoro::Task<void> CloudKitManager::scheduleSync()
{
    if (m_environmentIsReady && m_coordinator) {
        const auto coordinator = m_coordinator;
        co_await coordinator->scheduleSync();
    }
}

SyncErrorDetail CloudKitManager::errorDetail(const platform::Error& error) const
{
    return m_plainErrors.errorDetail(error);
}

QCoro::Task<void> CloudKitManager::resolvePendingAccountChange(LocalDataDecision decision)
{
    m_prompt = std::nullopt;
    if (!m_engine)
        co_return;
    const auto engine = m_engine;
    const std::weak_ptr<bool> alive = m_alive;
    // The engine decides while sync is still; sync starts again afterwards.
    // A failed decision reaches the caller and sync stays stopped.
    ++m_generation;
    m_startTask.cancel();
    m_maintenanceInProgress = true;
    const platform::AsyncEvent done;
    m_maintenanceDone = done;
    std::optional<platform::Error> failure;
    try {
        const platform::TaskHandle<void> stop = stopSync();
        co_await stop;
        co_await engine->resolvePendingAccountChange(decision);
        const auto pending = co_await engine->pendingAccountChange();
        if (auto a = alive.lock(); a && *a)
            m_pendingAccountChange = pending;
    } catch (const platform::Error& error) {
        failure = error;
    }
    done.set();
    if (auto a = alive.lock(); !a || !*a)
        co_return;
    m_maintenanceInProgress = false;
    if (failure)
        throw *failure;
    applySyncPreference();
}

QCoro::Task<void> CloudKitManager::resetSync(bool)
{
    qCInfo(lcCloudManager) << "Sync reset asked for, but resetting is not available yet";
    co_return;
}
