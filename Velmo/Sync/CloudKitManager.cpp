/*
 * Runs the life cycle of sync for the store: it builds an engine and its coordinator, starts and
 * stops the pair as the setting asks, and mirrors the engine's status for listeners. Each new
 * request raises m_generation; a start carries the number it belongs to, compares it after its
 * waits and gives way once a newer request has come. A start first waits for maintenance, then for
 * the last stop, then swaps an engine whose location is out of date. Members are touched on the
 * main executor without locks, so tasks test the shared m_alive flag after a suspension before
 * they use the manager again.
 */
#include "Velmo/Sync/CloudKitManager.h"

#include "HUDKit/HUD.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Logging.h"
#include "StratovaCore/CloudKitHelpers.h"
#include "Platform/Core/Localization.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/StoreOperations/StoreOperations.h"
#include "Velmo/Sync/SyncStoreUpkeep.h"
#include "Velmo/SyncStatus/SyncTexts.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/VelmoSyncConfiguration.h"

#include <algorithm>

VELMO_LOGGING_CATEGORY(lcCloudManager, "app.velmo.Velmo.CloudManager")

namespace {

// Both halves are needed: the destructor releases the flag, so the lock fails, while shutDown()
// sets it to false and leaves the manager in existence.
bool gone(const std::weak_ptr<bool>& alive)
{
    auto a = alive.lock();
    return !a || !*a;
}

} // namespace

using platform::mainExecutor;
using platform::spawn;
using platform::TaskContext;

// A store and settings have to be given. No engine is made here; that waits for the first
// applySyncPreference() with sync on.
CloudKitManager::CloudKitManager(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
{
    Q_ASSERT(m_dependencies.store);
    Q_ASSERT(m_dependencies.settings);
    // No maintenance runs yet, so the event begins as set; a first startSync() would otherwise
    // wait on it without end.
    m_maintenanceDone.set();
    // A start that failed for want of an account is tried again once one signs in.
    m_accountChangeObservation = platform::NotificationCenter::defaultCenter().addObserver(
        platform::cloud::AccountChangedNotification, nullptr,
        [this, alive = std::weak_ptr<bool>(m_alive)](const platform::Notification&) {
            // The captured this can't tell whether the manager still exists, so the task tests the
            // weak flag before it calls a member.
            spawn(mainExecutor(), TaskContext(), [this, alive](TaskContext) {
                if (auto a = alive.lock(); a && *a)
                    restartAfterAccountChangeIfNeeded();
            });
        },
        platform::NotificationCenter::Delivery::MainThread);
    m_locationObservation = platform::NotificationCenter::defaultCenter().addObserver(
        platform::cloud::SyncLocationChangedNotification, nullptr,
        [this, alive = std::weak_ptr<bool>(m_alive)](const platform::Notification&) {
            spawn(mainExecutor(), TaskContext(), [this, alive](TaskContext) {
                if (auto a = alive.lock(); a && *a)
                    syncLocationChanged();
            });
        },
        platform::NotificationCenter::Delivery::MainThread);
}

// Marks the engine as belonging to the old location and asks for a start; the swap itself happens
// in replaceStaleEngine() during that start. With sync off the mark stays until sync is switched
// on.
void CloudKitManager::syncLocationChanged()
{
    if (!*m_alive)
        return;
    qCInfo(lcCloudManager) << "The sync location changed; opening it";
    // No engine yet: the next start makes one on the location set now.
    if (m_engine)
        m_engineIsStale = true;
    if (isSyncEnabled())
        applySyncPreference();
}

// Runs inside a start, after maintenance and the last stop, because it lets go of the engine and
// coordinator that other work may use. It returns at once when the engine is up to date.
QCoro::Task<void> CloudKitManager::replaceStaleEngine()
{
    if (!m_engineIsStale)
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    co_await stopEnvironment();
    // The mark is read again because the stop suspends, and another start may have swapped the
    // engine in the meantime.
    if (gone(alive) || !m_engineIsStale)
        co_return;
    // From here to the end nothing suspends, so other work on the main executor never finds the
    // engine missing between the old one and the new one.
    m_engineIsStale = false;
    // The status loop holds the old engine, so it is ended here; making the new engine starts
    // another loop.
    m_statusTask.cancel();
    // makeEngineIfNeeded() returns at once while m_engine is set, so the member has to be emptied
    // first.
    m_engine.reset();
    m_coordinator.reset();
    makeEngineIfNeeded();
}

// Acts where the setting is on but the environment isn't ready, as after a failed start. During a
// reset or an account decision it keeps out, since the end of that work decides about the next
// start.
void CloudKitManager::restartAfterAccountChangeIfNeeded()
{
    // While sync runs the engine handles the change itself.
    if (!isSyncEnabled() || m_environmentIsReady || m_maintenanceInProgress || m_relationshipRepairInProgress.value())
        return;
    qCInfo(lcCloudManager) << "Sync account changed while sync isn't running; starting sync again";
    applySyncPreference();
}

// Marks the manager as gone first, so that tasks resumed later leave its members alone, then drops
// the observers and cancels tasks. It awaits nothing and doesn't call stop() on the coordinator or
// engine; use shutDown() to wait for them.
CloudKitManager::~CloudKitManager()
{
    *m_alive = false;
    m_accountChangeObservation.reset();
    m_locationObservation.reset();
    m_startTask.cancel();
    m_statusTask.cancel();
    m_defaultsTask.cancel();
    m_deduplicationTask.cancel();
    m_deduplicationObservation.reset();
    disconnect(m_pushConnection);
}

// Read from the settings each time, so a change made elsewhere counts at the next check even
// without setSyncEnabled().
bool CloudKitManager::isSyncEnabled() const
{
    return m_dependencies.settings->boolValue(enableSyncKey);
}

// True while this request is the latest one and sync is still on. With m_generation at 5, a start
// that carries 4 fails here and ends or gives way.
bool CloudKitManager::check(qint64 generation) const
{
    return generation == m_generation && isSyncEnabled();
}

// The setting alone isn't enough: until the coordinator has started, and again during a stop or
// maintenance, the environment isn't ready and callers are turned away.
bool CloudKitManager::isAvailable() const
{
    return isSyncEnabled() && m_environmentIsReady && m_coordinator;
}

// A newer request owns sync while the setting is on; otherwise the work
// that gave way may have started the coordinator, so sync is stopped.
QCoro::Task<void> CloudKitManager::giveWay()
{
    // During maintenance the stop is asked for even with the setting on: maintenance needs sync to
    // be still, and the start that gave way may just have started the coordinator.
    if ((isSyncEnabled() && !m_maintenanceInProgress))
        co_return;
    const platform::TaskHandle<void> stop = stopSync();
    co_await stop;
}

void CloudKitManager::showFailure(const QString& text)
{
    if (m_dependencies.showFailure)
        m_dependencies.showFailure(text);
    else
        HUD::showStatus(text, HUDStyle::Error, HUDPlacement::Card, HUDDuration(4000));
}

// Makes the engine, then the coordinator on top of it, then the status loop, and emits the signal
// last so that listeners find all three in place. An existing engine is kept across stops;
// replaceStaleEngine() is what clears it.
void CloudKitManager::makeEngineIfNeeded()
{
    if (m_engine)
        return;
    // Done just for the standard configuration, and before that configuration is built and an
    // engine is made from it.
    if (!m_dependencies.configuration)
        CoreDataSyncConfiguration::moveSyncStateToAppGroupIfNeeded();
    CoreDataSyncConfiguration configuration = m_dependencies.configuration ? m_dependencies.configuration()
                                                                           : CoreDataSyncConfiguration::velmo();
    PersistenceController* store = m_dependencies.store;
    // The store is captured as a raw pointer here and in deleteLocalData, so it has to outlive the
    // engine that calls these.
    configuration.makeBackgroundContext = [store] { return store->newBackgroundContext(); };
    // The engine calls from its own executor; the mirror lives here.
    std::weak_ptr<bool> alive = m_alive;
    configuration.accountChangeHandler = [this, alive](PendingAccountChange change) -> QCoro::Task<void> {
        // Posted, not awaited: the handler returns to the engine without waiting for the main
        // executor, and the flag is tested when the block runs there.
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
    // The coordinator's callback captures the settings and not this, so it needs no test of
    // m_alive.
    auto settings = m_dependencies.settings;
    SyncCoordinator::Configuration coordinatorConfiguration(
        SyncCoordinator::defaultHistoryTokenFileURL(folder), m_dependencies.debounceInterval,
        [settings] { return settings->boolValue(enableSyncKey); }, QStringLiteral("recordData"),
        // A folder of this machine or a server on the local network needs no
        // internet: its retries never wait for one.
        SyncRetryPolicy::defaultPolicy(), !platform::cloud::SyncLocation::needsNoInternet(platform::UserDefaults::standard()));
    m_coordinator = SyncCoordinator::create(m_engine, coordinatorConfiguration, m_dependencies.coordinatorOptions);
    observeStatus();
    Q_EMIT syncEngineMade();
}

// Follows the engine until next() yields nothing or the manager is gone. The task owns a reference
// to the engine it watches, so each new engine needs a new loop.
void CloudKitManager::observeStatus()
{
    std::weak_ptr<bool> alive = m_alive;
    m_statusTask = spawn(mainExecutor(), TaskContext(),
                         [this, alive, engine = m_engine](TaskContext context) -> QCoro::Task<void> {
                             auto updates = engine->syncStatusUpdates();
                             while (auto status = co_await updates.next(context.token())) {
                                 // This second wait comes before the flag is tested, so one test
                                 // covers both. Status and pending change are stored together
                                 // before the signal, and a listener finds both updated.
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

// m_pendingAccountChange follows each change, while m_prompt holds the one the user has to decide.
// A sign-out leaves an earlier prompt standing; resolvePendingAccountChange() clears it.
void CloudKitManager::publishAccountChange(const PendingAccountChange& change)
{
    m_pendingAccountChange = change;
    // A sign-out is mirrored but asks nothing.
    if (change.kind != PendingAccountChange::Case::signedOut)
        m_prompt = change;
}

// When sync is switched off, a relationship repair that can be cancelled is told so before the
// setting changes.
void CloudKitManager::setSyncEnabled(bool enabled)
{
    if (!enabled && m_cancelRelationshipRepair)
        m_cancelRelationshipRepair();
    // Written before the next call, because applySyncPreference() reads the setting back to choose
    // between start and stop.
    m_dependencies.settings->set(enableSyncKey, enabled);
    applySyncPreference();
}

// Brings sync in line with the setting and may be called again without a change. Each call takes a
// new generation, so an earlier start ends at its next check even if cancelling doesn't interrupt
// it. After shutDown() it does nothing.
void CloudKitManager::applySyncPreference()
{
    if (!*m_alive)
        return;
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
    // stopEnvironment() uses the coordinator without a test; it is made together with the engine,
    // so an engine here means both exist.
    if (m_engine)
        stopSync();
}

// Waits in a fixed order: maintenance, the last stop, the swap of a stale engine, and then the
// environment starts. The generation is checked after each wait, since the setting or a newer
// request may have changed things. Platform errors are dealt with inside, so a caller that awaits
// the handle looks at m_environmentIsReady for the outcome.
platform::TaskHandle<void> CloudKitManager::startSync(qint64 generation)
{
    m_startTask.cancel();
    std::weak_ptr<bool> alive = m_alive;
    // The maintenance run current now; the start waits for it.
    const platform::AsyncEvent maintenance = m_maintenanceDone;
    m_startTask = spawn(mainExecutor(), TaskContext(),
                        [this, alive, generation, maintenance](TaskContext) -> QCoro::Task<void> {
        const auto gone = [&alive] {
            auto a = alive.lock();
            return !a || !*a;
        };
        if (!maintenance.isSet()) {
            co_await maintenance;
        }
        if (gone() || !check(generation))
            co_return;
        if (!m_stopTask.isFinished()) {
            // Held in a local because m_stopTask may be replaced by a later stop while this one is
            // awaited.
            const platform::TaskHandle<void> stop = m_stopTask;
            co_await stop;
            if (gone() || !check(generation))
                co_return;
        }
        if (m_engineIsStale) {
            co_await replaceStaleEngine();
            if (gone() || !check(generation))
                co_return;
        }
        // The error is carried out of the handler because C++ allows no co_await inside a catch
        // block, and the defaults below need one.
        std::optional<platform::Error> failure;
        try {
            co_await startEnvironment(generation);
        } catch (const platform::Error& error) {
            failure = error;
        }
        if (failure && !gone()) {
            // Without a sync location there is no account: sync is simply not set up.
            if (CKError::contains(*failure, platform::cloud::ErrorCode::NotAuthenticated))
                qCInfo(lcCloudManager).noquote() << "Sync is not set up:" << failure->localizedDescription();
            else
                qCCritical(lcCloudManager).noquote() << "Sync could not start:" << failure->localizedDescription();
            // Without a sync location nothing will ever be fetched: the defaults are made here.
            if (check(generation))
                co_await createStoreDefaultsAfterInitialSync(failure);
        }
    });
    return m_startTask;
}

// Chains each stop behind the one before. If A and then B are asked for, m_stopTask is B and B
// awaits A, so waiting for the latest handle covers both. The engine and coordinator have to
// exist.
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

// An error from the coordinator's start goes to the caller, while an error of the first round is
// kept and handled here. After a wait, a manager that is gone ends the work without touching
// members, and a lost generation goes through giveWay(), because the coordinator may be running by
// then.
QCoro::Task<void> CloudKitManager::startEnvironment(qint64 generation)
{
    // Local references keep both objects alive across the waits, even if replaceStaleEngine()
    // empties the members.
    const auto coordinator = m_coordinator;
    const auto engine = m_engine;
    const std::weak_ptr<bool> alive = m_alive;
    const auto gone = [&alive] {
        auto a = alive.lock();
        return !a || !*a;
    };

    co_await coordinator->start(m_dependencies.store->container());
    if (gone())
        co_return;
    if (!check(generation)) {
        co_await giveWay();
        co_return;
    }
    // Set up before the ready flag, which its handler tests, so that a ready environment has its
    // watch in place.
    installDefaultAllDeduplicationObserver(generation);
    // restartEnvironment() comes here with the old connection still in place; without this line
    // each push would be handled twice.
    disconnect(m_pushConnection);
    if (platform::cloud::PushReceiver* receiver = engine->container().pushReceiver()) {
        const QString subscriptionID = engine->configuration().subscriptionID();
        m_pushConnection = connect(receiver, &platform::cloud::PushReceiver::remoteNotificationReceived, this,
                                   [this, subscriptionID](const QString& id) {
                                       if (id != subscriptionID)
                                           return;
                                       handlePushLater();
                                   });
    }
    // Set before the first round, so a round that fails still leaves the environment ready, and
    // later pushes and syncNow() calls get through.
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
    if (!check(generation)) {
        co_await giveWay();
        co_return;
    }
    // Runs after a failed first round too, whose error has only been logged so far, and is
    // finished before the default lists are considered below.
    co_await deduplicateDefaultAllListsNow();
    if (gone())
        co_return;
    if (!check(generation)) {
        co_await giveWay();
        co_return;
    }
    co_await coordinator->scheduleDeletionScan();
    if (gone())
        co_return;
    // The error of the first round decides. Without one the cloud's data has been fetched and
    // missing defaults can be made; with one it depends on the account.
    co_await createStoreDefaultsAfterInitialSync(firstSyncError);
}

// Ends any deferral and makes the defaults on a fresh background context. It returns before that
// work is done; m_defaultsSaveTask tells when it is.
void CloudKitManager::createStoreDefaultsNow()
{
    m_defaultsDeferred = false;
    // The caller may be this very task, at the end of its wait for a fetch; it then cancels itself
    // and returns right after the call.
    m_defaultsTask.cancel();
    auto create = m_dependencies.createStoreDefaults;
    if (!create)
        create = [](platform::ManagedObjectContext& context) { syncstoreupkeep::createDefaultListsAndRulesIfNeeded(context); };
    // Tracked, so that waitForPendingWork and the quit cover the save: a
    // round started right after the start uploads the defaults too.
    platform::ContextPtr context = m_dependencies.store->newBackgroundContext();
    m_defaultsSaveTask = spawn(mainExecutor(), TaskContext(),
                               [context, create = std::move(create)](TaskContext) -> QCoro::Task<void> {
        // Both the task and the block hold the shared context, so it lives until the block has
        // run.
        auto saving = context->perform([context, create] {
            create(*context);
            context->processPendingChanges();
        });
        co_await saving;
    });
}

// A status that can't be read counts as an account being there. The caller then defers the
// defaults and doesn't make lists that the cloud may hold already.
QCoro::Task<bool> CloudKitManager::deviceHasNoAccount()
{
    const auto engine = m_engine;
    try {
        co_return co_await engine->container().accountStatus() == platform::cloud::AccountStatus::NoAccount;
    } catch (const platform::Error& error) {
        qCCritical(lcCloudManager).noquote() << "Failed to read the sync location's account status:" << error.localizedDescription();
        co_return false;
    }
}

// Three outcomes: without an error the defaults are made now; with an error and no account they
// are made now too, as no fetch could bring them; with an error and an account they wait for a
// fetch. A first round that fails on a lost connection while an account is set up takes the third
// way.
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
        // Says why: no location, or one whose password is missing.
        qCInfo(lcCloudManager).noquote() << "Creating default lists locally: no usable sync location on this device:"
                                         << error->localizedDescription();
        createStoreDefaultsNow();
        co_return;
    }
    // With an account the cloud may hold the defaults already: wait for a fetch.
    qCInfo(lcCloudManager).noquote() << "Deferred creating default lists until a fetch succeeds:" << error->debugDescription();
    // The flag outlasts the waiting task: if sync is switched off before a fetch succeeds,
    // applySyncPreference() sees it and makes the defaults.
    m_defaultsDeferred = true;
    m_defaultsTask.cancel();
    m_defaultsTask = spawn(mainExecutor(), TaskContext(),
                           [this, alive, engine = m_engine](TaskContext context) -> QCoro::Task<void> {
                               auto reports = engine->syncOperationReports();
                               while (auto report = co_await reports.next(context.token())) {
                                   // Other kinds of report and failed fetches are passed over,
                                   // since only a fetch without error shows what the cloud holds.
                                   if (report->kind != SyncOperationReport::Kind::fetch || report->error)
                                       continue;
                                   auto a = alive.lock();
                                   // The flag is tested once more because another path may have
                                   // made the defaults during the wait.
                                   if (a && *a && !context.isCancelled() && m_defaultsDeferred)
                                       createStoreDefaultsNow();
                                   co_return;
                               }
                           });
}

void CloudKitManager::installDefaultAllDeduplicationObserver(qint64 generation)
{
    // A watch of an older generation would ignore every change from now on: replaced.
    if (m_deduplicationObservation.isActive() && m_deduplicationObserverGeneration == generation)
        return;
    m_deduplicationObserverGeneration = generation;
    // Limits the watch to this store's coordinator, so changes of another store in the process
    // don't start a run.
    const void* sender = m_dependencies.store->container().persistentStoreCoordinator().get();
    m_deduplicationObservation = platform::NotificationCenter::defaultCenter().addObserver(
        platform::ObjectStoreNotification::RemoteChange, sender,
        [this, alive = std::weak_ptr<bool>(m_alive), generation](const platform::Notification&) {
            spawn(mainExecutor(), TaskContext(), [this, alive, generation](TaskContext) {
                auto a = alive.lock();
                // A change that arrives while the environment is down schedules nothing; the next
                // start deduplicates by itself.
                if (a && *a && generation == m_generation && isSyncEnabled() && m_environmentIsReady)
                    scheduleDefaultAllDeduplication();
            });
        },
        platform::NotificationCenter::Delivery::MainThread);
}

// One run a second after the last of a burst of changes, never while the
// engine syncs (it would merge lists the import is still bringing).
void CloudKitManager::scheduleDefaultAllDeduplication()
{
    // Each change drops the waiting run and begins the second anew. Changes at 0.0, 0.4 and 0.9
    // seconds lead to one run at about 1.9 seconds, if the engine is idle by then.
    m_deduplicationTask.cancel();
    platform::SleepOptions sleep{m_dependencies.coordinatorOptions.clock, platform::ClockKind::Boot};
    m_deduplicationTask = spawn(mainExecutor(), TaskContext(),
                                [this, alive = std::weak_ptr<bool>(m_alive), engine = m_engine,
                                 sleep](TaskContext context) -> QCoro::Task<void> {
        try {
            // The sleep comes before the question and is repeated while the engine syncs, so a run
            // follows a full second at whose end the engine was found idle.
            do {
                co_await platform::sleepFor(std::chrono::seconds(1), context.token(), sleep);
            } while ((co_await engine->syncStatus()).isSyncing());
        } catch (const platform::Error&) {
            co_return;
        }
        auto a = alive.lock();
        if (!a || !*a || context.isCancelled())
            co_return;
        co_await syncstoreupkeep::runDeduplication(*m_dependencies.store);
        if (a = alive.lock(); a && *a)
            Q_EMIT defaultAllListsDeduplicated();
    });
}

// Takes the place of a scheduled run, which is cancelled so that the same lists aren't gone
// through twice. The start awaits it, so its later steps see the merged lists.
QCoro::Task<void> CloudKitManager::deduplicateDefaultAllListsNow()
{
    m_deduplicationTask.cancel();
    m_deduplicationTask = {};
    const std::weak_ptr<bool> alive = m_alive;
    co_await syncstoreupkeep::runDeduplication(*m_dependencies.store);
    if (!gone(alive))
        Q_EMIT defaultAllListsDeduplicated();
}

// Undoes what startEnvironment() set up. The ready flag falls before the first wait, so new calls
// are turned away while the stop is still going on. It also works on an environment whose start
// failed, but needs an engine and a coordinator.
QCoro::Task<void> CloudKitManager::stopEnvironment()
{
    m_environmentIsReady = false;
    disconnect(m_pushConnection);
    m_deduplicationTask.cancel();
    m_deduplicationTask = {};
    m_deduplicationObservation.reset();
    // Only the wait ends here; m_defaultsDeferred stays set, so a later start or switching sync
    // off still settles the defaults.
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
    // Turns a member coroutine into a hook that returns without waiting for it. The task goes to
    // m_errands, where hasPendingTasks() and shutDown() find it, and the flag is tested at the
    // call and again in the task.
    const auto later = [this](Step step) {
        return [this, step, alive = std::weak_ptr<bool>(m_alive)] {
            if (gone(alive))
                return;
            keep(spawn(mainExecutor(), TaskContext(), [this, step, alive](TaskContext) -> QCoro::Task<void> {
                if (auto a = alive.lock(); a && *a)
                    co_await (this->*step)();
            }));
        };
    };
    hooks.applySyncPreference = [this] { applySyncPreference(); };
    hooks.resetSyncErrorIfNeeded = later(&CloudKitManager::resetSyncErrorIfNeeded);
    hooks.retryNowIfNeeded = later(&CloudKitManager::retryNowIfNeeded);
    hooks.scheduleSync = later(&CloudKitManager::scheduleSync);
    // Hands back the coroutine itself, so the caller can await the end of sync, unlike the hooks
    // above.
    hooks.shutDownSync = [this] { return shutDown(); };
}

// Finished errands are dropped whenever a new one comes, so the list doesn't grow with each hook
// call.
void CloudKitManager::keep(platform::TaskHandle<void> task)
{
    std::erase_if(m_errands, [](const platform::TaskHandle<void>& t) { return t.isFinished(); });
    m_errands.push_back(std::move(task));
}

// A snapshot of the handles at this moment. m_shutDownTask is left out on purpose: shutDown()
// waits for these from inside that task and would wait for itself. A new task member has to be
// added here to be cancelled and awaited at the quit.
std::vector<platform::TaskHandle<void>> CloudKitManager::ownTasks() const
{
    std::vector<platform::TaskHandle<void>> tasks{m_startTask, m_stopTask, m_statusTask, m_defaultsTask,
                                                  m_deduplicationTask, m_pushTask, m_defaultsSaveTask};
    tasks.insert(tasks.end(), m_errands.begin(), m_errands.end());
    return tasks;
}

// Adds the shutdown task, which ownTasks() leaves out. The status loop counts too and normally
// runs as long as its engine, so this is no test for idle sync; waitForPendingWork() serves that.
bool CloudKitManager::hasPendingTasks() const
{
    const auto tasks = ownTasks();
    return std::any_of(tasks.begin(), tasks.end(), [](const platform::TaskHandle<void>& t) { return !t.isFinished(); })
        || !m_shutDownTask.isFinished();
}

// Ends sync for good, as m_alive stays false afterwards. The first call does the work; later
// calls, even during it, wait for the same task.
QCoro::Task<void> CloudKitManager::shutDown()
{
    if (!m_shutDownTask.isValid()) {
        // From here on every task of this manager ends at its next step.
        *m_alive = false;
        m_accountChangeObservation.reset();
        m_locationObservation.reset();
        m_deduplicationObservation.reset();
        disconnect(m_pushConnection);
        m_environmentIsReady = false;
        // The loops over status updates and reports may have no end of their own, so they are
        // cancelled before the wait below, which would otherwise hang on them.
        for (const platform::TaskHandle<void>& task : ownTasks())
            task.cancel();
        m_shutDownTask = spawn(mainExecutor(), TaskContext(),
                               [this, exists = std::weak_ptr<bool>(m_alive), coordinator = m_coordinator,
                                engine = m_engine](TaskContext) -> QCoro::Task<void> {
            // The engine's stop ends its retry waits, so a start gives up soon.
            const auto stopSyncing = [coordinator, engine]() -> QCoro::Task<void> {
                if (coordinator)
                    co_await coordinator->stop();
                if (engine)
                    co_await engine->stop();
            };
            co_await stopSyncing();
            // A start may have started either again meanwhile: stopped once more at the end.
            bool waited = false;
            for (;;) {
                // The flag is false by now, so its value tells nothing. That it still exists shows
                // that the manager hasn't been destroyed during the wait.
                if (exists.expired())
                    co_return;
                // Taken anew at each turn, because a task may be added or replaced while another
                // is awaited.
                const auto tasks = ownTasks();
                const auto pending = std::find_if(tasks.begin(), tasks.end(),
                                                  [](const platform::TaskHandle<void>& t) { return !t.isFinished(); });
                if (pending == tasks.end())
                    break;
                waited = true;
                const platform::TaskHandle<void> next = *pending;
                // Only the end of the task matters here; an error from one must not keep the
                // others from being awaited.
                try {
                    co_await next;
                } catch (...) {
                }
            }
            if (waited)
                co_await stopSyncing();
            qCInfo(lcCloudManager) << "Sync shut down";
        });
    }
    // The handle is copied so that no member is needed after the wait, during which the manager
    // may be destroyed.
    const platform::TaskHandle<void> shuttingDown = m_shutDownTask;
    co_await shuttingDown;
}

// Pushes are handled one after another, so that the last one's task covers them all.
void CloudKitManager::handlePushLater()
{
    // With three pushes, m_pushTask is the third, which awaits the second, which awaits the first.
    const platform::TaskHandle<void> previous = m_pushTask;
    m_pushTask = spawn(mainExecutor(), TaskContext(),
                       [this, previous, alive = std::weak_ptr<bool>(m_alive)](TaskContext) -> QCoro::Task<void> {
        if (previous.isValid())
            co_await previous;
        if (gone(alive))
            co_return;
        // Platform errors stop here, so a later push that awaits this task isn't ended by them.
        try {
            const auto result = co_await handleRemoteNotification();
            qCDebug(lcCloudManager) << "Remote notification handled:" << int(result);
        } catch (const platform::Error& error) {
            qCWarning(lcCloudManager).noquote() << "Remote notification not handled:" << error.localizedDescription();
        }
    });
}

// Covers starts, stops, pushes and the making of defaults, and returns only when one look finds
// all four finished. The status loop, a deferred wait for a fetch, a scheduled deduplication and
// the errands aren't waited for.
QCoro::Task<void> CloudKitManager::waitForPendingWork()
{
    // A stop asked by a start that gave way replaces the stop task; go on until all is still.
    for (;;) {
        const platform::TaskHandle<void> start = m_startTask;
        const platform::TaskHandle<void> stop = m_stopTask;
        const platform::TaskHandle<void> push = m_pushTask;
        const platform::TaskHandle<void> defaults = m_defaultsSaveTask;
        if (start.isFinished() && stop.isFinished() && push.isFinished() && defaults.isFinished())
            co_return;
        if (!start.isFinished())
            co_await start;
        if (!stop.isFinished())
            co_await stop;
        if (!push.isFinished())
            co_await push;
        if (!defaults.isFinished())
            co_await defaults;
    }
}

// Throws when sync is off, in maintenance or can't be set up; an error of the round itself goes to
// the caller as well.
QCoro::Task<void> CloudKitManager::syncNow()
{
    // A set-up that failed is made again: its start runs the first round.
    if (isSyncEnabled() && !m_environmentIsReady && m_engine && !m_maintenanceInProgress && m_startTask.isFinished()) {
        const std::weak_ptr<bool> alive = m_alive;
        const platform::TaskHandle<void> start = startSync(++m_generation);
        co_await start;
        if (gone(alive))
            co_return;
        // The start has already run a round by now, even if that round failed, so no second one is
        // asked for.
        if (m_environmentIsReady)
            co_return;
    }
    if (!isAvailable())
        throw SyncUnavailableError::make();
    const auto coordinator = m_coordinator;
    co_await coordinator->syncNow();
}

// A fetch that succeeds gives newData. One that doesn't gives failed while sync is still
// available, and noData if sync went away during the wait. Nothing is fetched during a
// relationship repair.
QCoro::Task<SyncRemoteNotificationResult> CloudKitManager::handleRemoteNotification()
{
    if (!isAvailable() || m_relationshipRepairInProgress.value())
        co_return SyncRemoteNotificationResult::noData;
    const auto coordinator = m_coordinator;
    const std::weak_ptr<bool> alive = m_alive;
    const bool fetched = co_await coordinator->handleRemoteNotification();
    if (fetched)
        co_return SyncRemoteNotificationResult::newData;
    // Switched off or stopped during the fetch: nothing to report.
    auto a = alive.lock();
    co_return a && *a && isAvailable() ? SyncRemoteNotificationResult::failed : SyncRemoteNotificationResult::noData;
}

// Goes straight to the engine, past the coordinator. Unlike syncNow() it doesn't try to start an
// environment that isn't ready, but throws.
QCoro::Task<void> CloudKitManager::fetchAllChanges()
{
    if (!isAvailable())
        throw SyncUnavailableError::make();
    const auto engine = m_engine;
    co_await engine->fetchAllChanges();
}

// Does nothing before an engine has been made. The local reference keeps the engine alive during
// the wait, as do those in the next two methods for the coordinator.
QCoro::Task<void> CloudKitManager::resetSyncErrorIfNeeded()
{
    if (const auto engine = m_engine)
        co_await engine->resetSyncErrorIfNeeded();
}

QCoro::Task<void> CloudKitManager::retryNowIfNeeded()
{
    if (const auto coordinator = m_coordinator)
        co_await coordinator->retryNowIfNeeded();
}

QCoro::Task<void> CloudKitManager::scheduleSync()
{
    if (const auto coordinator = m_coordinator)
        co_await coordinator->scheduleSync();
}

// Needs no engine, as it calls a static function, so it also works before sync has ever been on.
void CloudKitManager::prepareToResyncObjects(const QString& entityName, platform::ManagedObjectContext& context)
{
    CoreDataSyncEngine::prepareToResyncObjects(entityName, context);
}

QList<platform::cloud::RecordID> CloudKitManager::prepareToDeleteObjects(const QString& entityName,
                                                                          platform::ManagedObjectContext& context)
{
    return CoreDataSyncEngine::prepareToDeleteObjects(entityName, context);
}

// Restarts within the current generation, so any newer request made during the stop wins at the
// check. Unlike stopEnvironment() it keeps the watch and the push connection, and invalidates the
// engine's environment where the other stops the engine.
QCoro::Task<void> CloudKitManager::restartEnvironment()
{
    const qint64 generation = m_generation;
    if (!isSyncEnabled() || m_maintenanceInProgress || m_relationshipRepairInProgress.value() || !m_engine)
        co_return;
    const auto coordinator = m_coordinator;
    const auto engine = m_engine;
    const std::weak_ptr<bool> alive = m_alive;
    m_environmentIsReady = false;
    co_await coordinator->stop();
    co_await engine->invalidateEnvironment();
    if (gone(alive))
        co_return;
    if (!check(generation)) {
        co_await giveWay();
        co_return;
    }
    // The remote-change watch stays: same generation.
    try {
        // If the coordinator can't start, the ready flag stays false and a later syncNow() or
        // account change can try again.
        co_await startEnvironment(generation);
    } catch (const platform::Error& error) {
        qCCritical(lcCloudManager).noquote() << "Restart environment error:" << error.localizedDescription();
    }
}

// The records this store's objects stand for. A reset that keeps the local
// data replaces them: otherwise the full fetch that follows brings each one
// back beside its object, which goes up again as a new record, and
// everything doubles.
QCoro::Task<QList<platform::cloud::RecordID>> CloudKitManager::uploadedRecordIDs(std::shared_ptr<CoreDataSyncEngine> engine,
                                                                                 PersistenceController& store)
{
    // This reference lives until the wait below is over, which is why the block can do with a raw
    // pointer.
    const platform::ContextPtr context = store.newBackgroundContext();
    const QStringList types = engine->configuration().syncableManagedObjectTypes;
    auto collecting = context->perform([raw = context.get(), types] {
        QList<platform::cloud::RecordID> ids;
        for (const QString& type : types)
            ids += CoreDataSyncEngine::prepareToDeleteObjects(type, *raw);
        return ids;
    });
    co_return co_await collecting;
}

// An empty list needs no call. A failure is logged and not passed on, so the reset goes on to its
// new start; the old records may then still be in the cloud.
QCoro::Task<void> CloudKitManager::deleteCloudRecords(std::shared_ptr<CoreDataSyncEngine> engine,
                                                      QList<platform::cloud::RecordID> ids)
{
    if (ids.isEmpty())
        co_return;
    try {
        auto deleting = engine->runInPipeline(TaskContext(), [engine, ids](const TaskContext& c) {
            return engine->deleteCloudRecords(ids, c);
        });
        co_await deleting;
        qCInfo(lcCloudManager) << "Deleted" << ids.size() << "records before uploading again";
    } catch (const platform::Error& error) {
        qCCritical(lcCloudManager).noquote() << "Delete records before resync failed:" << error.localizedDescription();
    }
}

// Stops sync, resets the engine, then either deletes the local data or prepares it for a new
// upload, and starts sync again. Nothing happens unless sync is on and ready with no repair under
// way.
QCoro::Task<void> CloudKitManager::resetSync(bool deletingLocalData)
{
    if (!isSyncEnabled() || !m_environmentIsReady || m_relationshipRepairInProgress.value() || !m_engine)
        co_return;
    // Starts still in progress lose their check from here on, and giveWay() stops what they may
    // have started.
    const qint64 generation = ++m_generation;
    m_startTask.cancel();
    m_environmentIsReady = false;
    m_maintenanceInProgress = true;
    // Each run gets its own event. Starts asked for from now on copy it and wait, and since copies
    // share one state, setting done wakes them all.
    const platform::AsyncEvent done;
    m_maintenanceDone = done;
    const std::weak_ptr<bool> alive = m_alive;
    const auto maintenance = spawn(mainExecutor(), TaskContext(),
                                   [this, alive, engine = m_engine, deletingLocalData, done](TaskContext) -> QCoro::Task<void> {
        if (auto a = alive.lock(); !a || !*a) {
            // Set on this early way out too, or a start waiting for the event would never go on.
            done.set();
            co_return;
        }
        PersistenceController& store = *m_dependencies.store;
        std::optional<QString> failure;
        try {
            // Sync has to be still before the reset, so that no round works on state that is being
            // cleared.
            co_await stopEnvironment();
            co_await engine->reset();
            if (deletingLocalData) {
                try {
                    co_await storeoperations::deleteAllData(store);
                } catch (const platform::Error& error) {
                    qCCritical(lcCloudManager).noquote() << "Purge local sync data failed:" << error.localizedDescription();
                    // Kept as text for the user and not thrown further, so sync starts again even
                    // when the local data couldn't be deleted.
                    failure = platform::localized(QStringLiteral("sync.reset.purge-failed"),
                                                  QStringLiteral("Couldn't delete the data on this computer: %1"))
                                  .arg(error.localizedDescription());
                }
            } else {
                // Collected before the next step, after which the objects no longer carry these
                // record names.
                const QList<platform::cloud::RecordID> uploaded = co_await uploadedRecordIDs(engine, store);
                try {
                    co_await storeoperations::prepareAllForResync(store);
                    // Only now: while objects still carry these names, deleting
                    // the records would delete the objects at the next fetch.
                    co_await deleteCloudRecords(engine, uploaded);
                } catch (const platform::Error& error) {
                    // Nothing is marked, so nothing would go up again: the user hears of it.
                    qCCritical(lcCloudManager).noquote() << "Prepare local data for resync failed:"
                                                         << error.localizedDescription();
                    failure = platform::localized(QStringLiteral("sync.reset.resync-failed"),
                                                  QStringLiteral("Couldn't prepare this computer's data for upload: %1"))
                                  .arg(error.localizedDescription());
                }
            }
        } catch (const platform::Error& error) {
            qCCritical(lcCloudManager).noquote() << "Sync reset failed:" << error.localizedDescription();
        }
        if (auto a = alive.lock(); a && *a) {
            // Cleared before the event is set: a start that woke up and had to give way would
            // otherwise take maintenance to be still running and ask for a stop.
            m_maintenanceInProgress = false;
            if (failure)
                showFailure(*failure);
        }
        done.set();
    });
    co_await maintenance;
    if (gone(alive))
        co_return;
    // The event is set by now, so this start doesn't wait for its own maintenance. If a newer
    // request came in with sync on, its start was waiting for the event and giveWay() leaves sync
    // to it.
    if (check(generation)) {
        const platform::TaskHandle<void> start = startSync(generation);
        co_await start;
    } else {
        co_await giveWay();
    }
}

// Hands the user's decision to the engine while sync is stopped, then starts sync again. Unlike
// resetSync() it doesn't ask for a ready environment, so a decision can also follow a failed
// start. An error from the engine is thrown to the caller.
QCoro::Task<void> CloudKitManager::resolvePendingAccountChange(LocalDataDecision decision)
{
    // Refused without a word while sync is off, in maintenance or repairing.
    if (!isSyncEnabled() || m_maintenanceInProgress || m_relationshipRepairInProgress.value() || !m_engine)
        co_return;
    const qint64 generation = ++m_generation;
    m_startTask.cancel();
    m_environmentIsReady = false;
    m_maintenanceInProgress = true;
    // Withdrawn before the engine has acted. If the engine fails, what is still open shows in
    // m_pendingAccountChange, which is read again below.
    m_prompt = std::nullopt;
    const platform::AsyncEvent done;
    m_maintenanceDone = done;
    const std::weak_ptr<bool> alive = m_alive;
    // The engine decides while sync is still; starts asked meanwhile wait for it.
    const auto deciding = spawn(mainExecutor(), TaskContext(),
                                [this, alive, engine = m_engine, decision,
                                 done](TaskContext) -> QCoro::Task<std::optional<platform::Error>> {
        // Returned as the task's value and not thrown there, because the maintenance flag has to
        // be cleared and the event set first.
        std::optional<platform::Error> failure;
        if (auto a = alive.lock(); a && *a) {
            try {
                co_await stopEnvironment();
                co_await engine->resolvePendingAccountChange(decision);
            } catch (const platform::Error& error) {
                failure = error;
            }
            if (auto b = alive.lock(); b && *b)
                m_maintenanceInProgress = false;
        }
        done.set();
        co_return failure;
    });
    const std::optional<platform::Error> failure = co_await deciding;
    if (gone(alive))
        co_return;
    // Asked after success and failure alike, so the mirrored value is up to date before the error
    // is thrown or sync starts again.
    const auto engine = m_engine;
    const auto pending = co_await engine->pendingAccountChange();
    if (gone(alive))
        co_return;
    m_pendingAccountChange = pending;
    if (failure) {
        // Sync stays stopped until the next applySyncPreference().
        qCCritical(lcCloudManager).noquote() << "Resolving the sync location change failed:" << failure->debugDescription();
        throw *failure;
    }
    if (check(generation)) {
        const platform::TaskHandle<void> start = startSync(generation);
        co_await start;
    } else {
        co_await giveWay();
    }
}
