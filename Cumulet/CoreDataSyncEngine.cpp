/*
 * Creates the sync engine on a cloud container and runs its set-up, its status reporting and its
 * retry waits. The state loaded at creation lives in m_state and is touched on the engine's
 * executor; saveState() writes it back once the scope is resolved. start() sends the set-up steps
 * through the serial pipeline and shares one run among concurrent callers. Failures pass through
 * recordFailure() into updateSyncStatus(), which stores, logs and broadcasts each real change.
 * Retry waits hang on m_stopToken, so stop() can end them early.
 */
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/CloudKitErrorText.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "StratovaCore/CloudKitHelpers.h"
#include "StratovaCore/SyncErrorKind.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/BundleInfo.h"

#include <QLocale>

#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Never passes on a null argument, because later code dereferences the configuration's suite
// without a check, as lastSyncDate() and reset() do.
std::shared_ptr<UserDefaults> suiteOrFallback(const std::shared_ptr<UserDefaults>& defaults)
{
    if (defaults)
        return defaults;
    qCCritical(syncLogger, "The sync configuration names no defaults suite; keeping the sync state apart");
    return UserDefaults::suite(QStringLiteral("app.velmo.Stratova"));
}

const QString kContainerPrefix = QStringLiteral("iCloud.");

QString defaultContainerIdentifier() { return kContainerPrefix + bundle::identifier(); }

// The container's folder at a sync location: the app's identifier and the
// environment ("app.velmo.Velmo-Development"). The environment is part of the
// name: development and production data never meet.
QString locationFolderName(const QString& containerIdentifier, CloudSyncEnvironment environment)
{
    // An identifier without the prefix is used whole, and then this name and the legacy one are
    // the same.
    const QString name = containerIdentifier.startsWith(kContainerPrefix) ? containerIdentifier.mid(kContainerPrefix.size())
                                                                          : containerIdentifier;
    return name + QLatin1Char('-') + CloudSyncEnvironments::rawValue(environment);
}

// The name earlier builds gave it: the whole container identifier.
QString legacyLocationFolderName(const QString& containerIdentifier, CloudSyncEnvironment environment)
{
    return containerIdentifier + QLatin1Char('-') + CloudSyncEnvironments::rawValue(environment);
}

} // namespace

// ---- creation -------------------------------------------------------------

QString CoreDataSyncEngine::cloudFolder(const QString& containerIdentifier, CloudSyncEnvironment environment)
{
    // Looks below the default root, whereas create() lets SyncLocation choose where the container
    // is opened.
    return cloud::FolderCloud::folderFor(locationFolderName(containerIdentifier, environment),
                                         cloud::FolderCloud::defaultRoot());
}

std::shared_ptr<CoreDataSyncEngine> CoreDataSyncEngine::create(CoreDataSyncConfiguration configuration)
{
    // One identifier feeds the container and both folder names. All three must be worked out
    // before the configuration is moved into the engine below.
    const QString identifier = configuration.containerIdentifier.value_or(defaultContainerIdentifier());
    // The user's sync location ($VELMO_CLOUD_FOLDER first); none: no account.
    cloud::Container container = cloud::SyncLocation::openContainer(
        identifier, locationFolderName(identifier, configuration.environment), UserDefaults::standard(),
        cloud::SecretStore::desktop(), legacyLocationFolderName(identifier, configuration.environment));
    return create(std::move(configuration), std::move(container));
}

std::shared_ptr<CoreDataSyncEngine> CoreDataSyncEngine::create(CoreDataSyncConfiguration configuration,
                                                               cloud::Container container)
{
    return create(std::move(configuration), std::move(container), Options());
}

std::shared_ptr<CoreDataSyncEngine> CoreDataSyncEngine::create(CoreDataSyncConfiguration configuration,
                                                               cloud::Container container, Options options)
{
    // make_shared needs a public constructor; the private Key type steers callers here, so that
    // the engine has the shared owner that reset() relies on through shared_from_this().
    return std::make_shared<CoreDataSyncEngine>(Key{}, std::move(configuration), std::move(container), options);
}

// The initialisers depend on the order of declaration: the state store reads m_configuration,
// since the parameter has already been moved from, and the database comes from m_container.
CoreDataSyncEngine::CoreDataSyncEngine(Key, CoreDataSyncConfiguration configuration, cloud::Container container,
                                       Options options)
    : Actor(nullptr, QStringLiteral("CoreDataSyncEngine"))
    , m_configuration([&] {
        // m_configuration is const, so the missing suite has to be filled in before the move.
        configuration.userDefaults = suiteOrFallback(configuration.userDefaults);
        return std::move(configuration);
    }())
    , m_container(std::move(container))
    , m_privateDatabase(m_container.privateCloudDatabase())
    , m_stateStore(CloudSyncStateStorage::userDefaults(m_configuration.userDefaults, m_configuration.stateKey()))
    , m_clock(options.clock ? options.clock : &Clock::system())
    , m_entitlementEnvironment(std::move(options.entitlementEnvironment))
{
    // With nothing stored, m_state keeps its defaults and m_storedScope stays empty. A failed load
    // ends the same way rather than making creation fail, and the stored data is not overwritten
    // yet, because saveState() does nothing until the scope is resolved.
    try {
        if (auto snapshot = m_stateStore.load()) {
            m_state = snapshot->state;
            m_storedScope = snapshot->scope;
        }
    } catch (const std::exception&) {
        // Unreadable state: start from a new one; the scope resolution decides later.
    }
}

CoreDataSyncEngine::~CoreDataSyncEngine()
{
    // The observation is dropped first, then the token ends the retry waits still linked to it.
    m_accountObserver.reset();
    m_stopToken.cancel();
}

CloudSyncScope CoreDataSyncEngine::configuredScope() const
{
    // The opened container's own identifier wins, then the configured one, then the word
    // "default", so the scope's identifier is never empty.
    QString identifier = m_container.containerIdentifier();
    if (identifier.isEmpty())
        identifier = m_configuration.containerIdentifier.value_or(QString());
    if (identifier.isEmpty())
        identifier = QStringLiteral("default");
    return CloudSyncScope{identifier, m_configuration.environment, m_configuration.zoneName, std::nullopt};
}

cloud::ZoneID CoreDataSyncEngine::zoneID() const { return cloud::ZoneID(m_configuration.zoneName); }

ContextPtr CoreDataSyncEngine::makeEngineContext() const
{
    // The factory must be set: calling an empty std::function throws std::bad_function_call.
    ContextPtr context = m_configuration.makeBackgroundContext();
    // A fresh context: nothing runs on it yet.
    context->userInfo().insert(SyncEngineContextKey, true);
    return context;
}

// ---- reading --------------------------------------------------------------

std::optional<QDateTime> CoreDataSyncEngine::lastSyncDate() const
{
    // Reads the store and not m_state, which belongs to the engine's executor; that is what lets
    // any thread call this.
    try {
        if (auto snapshot = m_stateStore.load())
            return snapshot->state.lastSyncDate;
    } catch (const std::exception&) {
    }
    // Reached when no envelope is stored or when loading one threw.
    return m_configuration.userDefaults->date(CoreDataSyncState::legacyLastSyncDateKey);
}

QCoro::Task<CloudSyncStatus> CoreDataSyncEngine::syncStatus()
{
    // The getters copy their value on the engine's executor, so they never see a half-made change,
    // but the value may be out of date when the caller resumes.
    return isolated([this] { return m_syncStatus; });
}

QCoro::Task<std::optional<CloudSyncFailure>> CoreDataSyncEngine::lastFailure()
{
    return isolated([this] { return m_lastFailure; });
}

QCoro::Task<bool> CoreDataSyncEngine::isReady()
{
    return isolated([this] { return m_isReady; });
}

QCoro::Task<bool> CoreDataSyncEngine::isSyncEnabled()
{
    return isolated([this] { return m_isSyncEnabled; });
}

QCoro::Task<CoreDataSyncEngine::Mode> CoreDataSyncEngine::mode()
{
    return isolated([this] { return m_mode; });
}

QCoro::Task<CoreDataSyncState> CoreDataSyncEngine::state()
{
    return isolated([this] { return m_state; });
}

// ---- streams --------------------------------------------------------------

platform::Subscription<CloudSyncStatus> CoreDataSyncEngine::syncStatusUpdates() { return m_statusStream.subscribe(); }

platform::Subscription<CoreDataSyncEngine::SyncFetchProgress> CoreDataSyncEngine::syncProgressUpdates()
{
    return m_progressStream.subscribe();
}

platform::Subscription<SyncOperationReport> CoreDataSyncEngine::syncOperationReports() { return m_reportStream.subscribe(); }

void CoreDataSyncEngine::publishFetchProgress(const SyncFetchProgress& progress)
{
    logFetchProgress(progress);
    m_progressStream.send(progress);
}

void CoreDataSyncEngine::publishOperationReport(const SyncOperationReport& report) { m_reportStream.send(report); }

// Catches the outcome, publishes the report, then rethrows, so a report goes out for success and
// failure alike.
QCoro::Task<void> CoreDataSyncEngine::runReported(SyncOperationReport::Kind kind, TaskContext context,
                                                  std::function<QCoro::Task<void>(TaskContext)> body)
{
    auto tracker = std::make_shared<SyncOperationTracker>(kind);
    std::optional<Error> error;
    std::exception_ptr failure;
    try {
        const TaskContext bound = SyncOperationTracker::binding(context, tracker);
        auto running = body(bound);
        co_await running;
    } catch (const Error& e) {
        error = e;
        failure = std::current_exception();
    } catch (...) {
        // An exception that is not a platform Error still reaches the caller, but the report
        // carries no error for it.
        failure = std::current_exception();
    }
    publishOperationReport(tracker->makeReport(error));
    if (failure)
        std::rethrow_exception(failure);
}

// ---- status and failures --------------------------------------------------

void CoreDataSyncEngine::saveState()
{
    // Before the scope is resolved a save could put this state under a scope nobody has compared
    // with the stored one.
    if (!m_scopeResolved)
        return;
    try {
        // A failed save is only logged: the engine goes on with the state in memory, and the next
        // save tries again with all of it.
        m_stateStore.save(m_state, m_storedScope.value_or(configuredScope()));
    } catch (const Error& e) {
        qCWarning(syncLogger, "Failed to save sync state: %s", qUtf8Printable(e.localizedDescription()));
    } catch (const std::exception& e) {
        qCWarning(syncLogger, "Failed to save sync state: %s", e.what());
    }
}

// Turns a requested status into the one shown and drops repeats. An idle request becomes a failure
// while records are left out; other requests pass unchanged.
void CoreDataSyncEngine::updateSyncStatus(const CloudSyncStatus& requested)
{
    CloudSyncStatus status = requested;
    // Records left out for their size stay a failure the user sees, though sync goes on.
    if (status.kind() == CloudSyncStatus::Case::idle && !m_recordsLeftOut.isEmpty()) {
        QList<cloud::RecordID> ids;
        QList<std::pair<cloud::RecordID, QString>> unreadable;
        // QHash has no stable order, so the names are sorted; otherwise the comparison of ID lists
        // below could differ for the same records.
        QStringList names = m_recordsLeftOut.keys();
        names.sort();
        for (const QString& name : std::as_const(names)) {
            const LeftOutRecord& left = m_recordsLeftOut[name];
            if (left.unreadable.isEmpty())
                ids.append(left.recordID);
            else
                unreadable.append({left.recordID, left.unreadable});
        }
        // Readable records come first, then the unreadable ones. With "b" and "c" too large and
        // "a" unreadable, the list is b, c, a.
        QList<cloud::RecordID> all = ids;
        for (const auto& u : std::as_const(unreadable))
            all.append(u.first);
        // The earlier failure is kept while the IDs match, so the status stays equal to the shown
        // one and the check below stops a repeated save, log line and broadcast.
        if (!m_recordsLeftOutFailure || CKError::causalPartialRecordIDs(m_recordsLeftOutFailure->error()) != all)
            m_recordsLeftOutFailure = CloudSyncFailure::now(CKError::recordsLeftOutError(ids, unreadable));
        status = CloudSyncStatus::failed(*m_recordsLeftOutFailure);
    }
    if (status == m_syncStatus)
        return;
    // Set before saving and sending, so that the same request coming again is seen as a repeat.
    m_syncStatus = status;
    m_state.lastSyncDate = QDateTime::currentDateTimeUtc();
    saveState();
    // m_lastFailure is not cleared by a later idle status; it keeps the latest failure shown.
    if (status.kind() == CloudSyncStatus::Case::failed)
        m_lastFailure = status.failure();
    logStatusChange(status);
    m_statusStream.send(status);
}

QCoro::Task<void> CoreDataSyncEngine::resetSyncErrorIfNeeded()
{
    return isolated([this] {
        // While records are left out, the idle requested here is turned into their failure again
        // by updateSyncStatus().
        if (m_syncStatus.kind() == CloudSyncStatus::Case::failed)
            updateSyncStatus(CloudSyncStatus::idle());
    });
}

QCoro::Task<void> CoreDataSyncEngine::setRetriesTransientFailures(bool on)
{
    return isolated([this, on] { m_retriesTransientFailures = on; });
}

void CoreDataSyncEngine::recordFailure(const Error& error)
{
    // On this path m_lastFailure stays as it was, and no wait is started here; only the status
    // says that a retry is due.
    if (m_retriesTransientFailures && syncErrorKind(error) == SyncErrorKind::transient) {
        appendSyncLog(QStringLiteral("Temporary problem with the sync location, will retry automatically: ") + error.localizedDescription(),
                      SyncLogEntry::Level::warning);
        updateSyncStatus(CloudSyncStatus::waitingForRetry());
        return;
    }
    updateSyncStatus(CloudSyncStatus::failed(CloudSyncFailure::now(error)));
}

QCoro::Task<bool> CoreDataSyncEngine::waitIfRecoverable(Error error, TaskContext context)
{
    // Without a retry-after nothing is logged and the status is left alone.
    const auto seconds = cloudKitRetryAfterSeconds(error);
    if (!seconds)
        co_return false;
    qCWarning(syncLogger, "Error is recoverable. Will retry after %f seconds", *seconds);
    if (auto tracker = SyncOperationTracker::current(context))
        tracker->appendRetryDelay(*seconds);
    appendSyncLog(cloudKitErrorText(error) + QStringLiteral(", retrying in ") + QLocale().toString(*seconds) +
                      QStringLiteral("s\u2026"),
                  SyncLogEntry::Level::warning, QStringLiteral("retry"));
    updateSyncStatus(CloudSyncStatus::waitingForRetry());

    // Ended by the caller's cancellation or by stop().
    CancellationToken wait;
    // Three sources cancel the one local token. The returned registrations are kept in locals so
    // that they last for the whole sleep.
    const auto byCaller = context.token().onCancel([wait] { wait.cancel(); });
    // Hooks onto the token current at this moment; stop() replaces it afterwards, so a wait begun
    // later is not touched by an earlier stop.
    const auto byStop = m_stopToken.onCancel([wait] { wait.cancel(); });
    const auto byShutdown = actorContext().token().onCancel([wait] { wait.cancel(); });
    // Going through a floating-point duration keeps fractions: 1.5 seconds is not cut to 1 before
    // the conversion to the clock's unit.
    const auto duration = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(*seconds));
    try {
        const SleepOptions options{m_clock, ClockKind::Boot};
        auto sleeping = sleepFor(duration, wait, options);
        co_await sleeping;
    } catch (const Error& e) {
        // A wait cut short gives the same false as an error without a retry-after;
        // retryingRecoverable() tells the two apart by asking the error again.
        if (isCancellation(e))
            co_return false;
        throw;
    }
    // The status is still waitingForRetry here; setting the next one is left to the caller.
    co_return true;
}

// Sets no limit on the number of attempts: the loop ends with success, a cancellation or a failure
// without a retry-after.
QCoro::Task<void> CoreDataSyncEngine::retryingRecoverable(TaskContext context, QString failureLog,
                                                          std::function<QCoro::Task<void>()> attempt)
{
    for (;;) {
        // Kept outside the handler because C++ forbids co_await inside a catch block, and the wait
        // has to be awaited.
        std::optional<Error> failure;
        try {
            auto attempting = attempt();
            co_await attempting;
            co_return;
        } catch (const Error& e) {
            if (isCancellation(e))
                throw;
            failure = e;
        }
        if (!failureLog.isEmpty())
            qCWarning(syncLogger, "%s: %s", qUtf8Printable(failureLog), qUtf8Printable(failure->localizedDescription()));
        auto waiting = waitIfRecoverable(*failure, context);
        if (co_await waiting)
            continue;
        // The wait returned false. An error asking for 3 seconds means that the wait was cut
        // short, so a cancellation is thrown and nothing recorded; an error without a retry-after
        // is a real failure and goes on to recordFailure().
        if (cloudKitRetryAfterSeconds(*failure))
            throw cancellationError(QStringLiteral("The retry wait was ended"));
        recordFailure(*failure);
        throw *failure;
    }
}

// ---- lifecycle ------------------------------------------------------------

QCoro::Task<void> CoreDataSyncEngine::start()
{
    return isolated([this]() -> QCoro::Task<void> {
        m_isSyncEnabled = true;
        m_mode = Mode::full;
        // Nothing uploads before the first start: staged files still there were left by an earlier process.
        static std::once_flag sweepOnce;
        // Runs once per process and not per engine, since a second engine may start while the
        // first has staged files in use.
        std::call_once(sweepOnce, [] { AssetStaging::sweepStagedAssets(); });
        observeAccountChanges();
        if (m_isReady)
            co_return;
        // Actor calls interleave at awaits, so a set-up begun by another caller may be under way;
        // this caller waits for it and gets its error too.
        if (m_setupTask.isValid()) {
            // A copy, because the caller that began the set-up clears m_setupTask when it ends.
            const TaskHandle<void> running = m_setupTask;
            co_await running.value();
            co_return;
        }
        const TaskHandle<void> setup = spawnIsolated(actorContext(), [this](const TaskContext& c) -> QCoro::Task<void> {
            auto pipelined = runInPipeline(c, [this](const TaskContext& inside) -> QCoro::Task<void> {
                // A coroutine does not extend the life of what a reference parameter refers to, so
                // the context is copied before the first suspension.
                const TaskContext context = inside;
                // Holding a place in the pipeline does not put the code on the engine's executor,
                // and runSetup() changes engine state, hence this second hop.
                auto onThisEngine = onEngine([this, context]() -> QCoro::Task<void> {
                    auto setupSteps = runSetup(context);
                    co_await setupSteps;
                });
                co_await onThisEngine;
            });
            co_await pipelined;
        });
        // Stored before the first await, so that a start() coming in meanwhile finds it.
        m_setupTask = setup;
        std::exception_ptr failure;
        try {
            co_await setup.value();
        } catch (...) {
            failure = std::current_exception();
        }
        // Clears the handle only if it is still this set-up's own. It happens on failure too, so
        // the next start() can try again.
        if (m_setupTask.isValid() && m_setupTask.context().token() == setup.context().token())
            m_setupTask = {};
        if (failure)
            std::rethrow_exception(failure);
    });
}

QCoro::Task<void> CoreDataSyncEngine::runSetup(TaskContext context)
{
    // The order matters: the scope comes first, as nothing is saved while it is unresolved, and
    // the account is verified before a zone is made in it. A step that throws skips the rest and
    // leaves m_isReady false.
    auto scope = resolveScopeIfNeeded(context);
    co_await scope;
    auto account = verifyICloudAccount(context);
    co_await account;
    // The flag is read only now because the awaited steps before it may have changed m_state.
    auto zone = m_state.createdCustomZone ? ensureCustomZoneExists(context) : createCustomZone(context);
    co_await zone;
    if (!m_state.subscribedToPrivateChanges) {
        auto subscription = subscribeToPrivateDatabaseChanges(context);
        co_await subscription;
    }
    m_isReady = true;
    appendSyncLog(QStringLiteral("Sync environment ready"), SyncLogEntry::Level::info);
}

QCoro::Task<void> CoreDataSyncEngine::startUploadOnly()
{
    return isolated([this] {
        m_isSyncEnabled = true;
        m_mode = Mode::uploadOnly;
    });
}

QCoro::Task<void> CoreDataSyncEngine::stop()
{
    return isolated([this] {
        // m_isReady is kept, so a later start() after a finished set-up returns without repeating
        // it.
        m_isSyncEnabled = false;
        if (m_syncStatus.kind() == CloudSyncStatus::Case::waitingForRetry)
            updateSyncStatus(CloudSyncStatus::idle());
        // Cancel first, then replace: a token left cancelled would belong to every later wait as
        // well.
        m_stopToken.cancel();
        m_stopToken = CancellationToken();
    });
}

QCoro::Task<void> CoreDataSyncEngine::invalidateEnvironment()
{
    return isolated([this] {
        // With both flags cleared the next runSetup() takes the createCustomZone() branch and
        // subscribes again; saving makes that hold after a relaunch.
        m_state.createdCustomZone = false;
        m_state.subscribedToPrivateChanges = false;
        saveState();
        m_isReady = false;
    });
}

QCoro::Task<void> CoreDataSyncEngine::restart()
{
    // Must come before start(), which returns early while m_isReady is true.
    auto invalidating = invalidateEnvironment();
    co_await invalidating;
    auto starting = start();
    co_await starting;
}

QCoro::Task<void> CoreDataSyncEngine::reset()
{
    // The operation may wait behind others in the pipeline, so it holds the engine by a shared
    // owner until it has run.
    auto self = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    // The empty TaskContext ties the reset to no caller's cancellation. As the work is queued,
    // calling this from inside a pipeline operation fails with PipelineReentry.
    return runInPipeline(TaskContext(), [self](const TaskContext&) -> QCoro::Task<void> {
        auto onThisEngine = self->onEngine([engine = self.get()] {
            // Only the sync state is emptied; the stored scope and its resolved mark stay, so the
            // save below writes the new state under the same scope.
            engine->m_state = initialState();
            engine->m_recordsLeftOut.clear();
            engine->saveState();
            engine->m_configuration.userDefaults->remove(pendingRelationsDefaultsKey);
            engine->m_isReady = false;
        });
        co_await onThisEngine;
    });
}
