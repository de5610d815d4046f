// Rounds, retries and the network watch of the sync coordinator; the
// deletion scan and the history token are in DeletionScan.cpp.
#include "Cumulet/SyncCoordinator.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "StratovaCore/CloudKitHelpers.h"
#include "StratovaCore/SyncErrorKind.h"

#include "Platform/Core/NetworkReachability.h"
#include "Platform/ObjectStore/PersistentContainer.h"

#include <QDir>

#include <cmath>

using namespace platform;

namespace {

// Turns local saves, remote changes and explicit requests into sync rounds, and tries again after
// transient failures. Triggers go through debounce to startRound, which keeps one round going and
// notes a follow-up for what arrives meanwhile; runRound uploads, then fetches. A transient
// failure extends m_failureStreak and leads through scheduleRetry to performRetry, and a good
// round clears the streak. The retry wait lives in m_retryWindow, so that a returning network or a
// retry request can cut it short. This state belongs to the actor, but other calls may change it
// during a co_await, so conditions are tested again after waits.
bool isTransient(const Error& error) { return syncErrorKind(error) == SyncErrorKind::transient; }

bool sameTask(const TaskHandle<void>& a, const TaskHandle<void>& b)
{
    return a.isValid() && b.isValid() && a.context().token() == b.context().token();
}

void cancelAndClear(TaskHandle<void>& task)
{
    if (task.isValid())
        task.cancel();
    task = {};
}

} // namespace

// ---- values -------------------------------------------------------------------

SyncCoordinator::Configuration::Configuration(QUrl historyTokenFileURL, Duration debounceInterval,
                                              std::function<bool()> isSyncAllowed, QString tombstoneRecordDataKey,
                                              SyncRetryPolicy retryPolicy, bool monitorsNetworkPath)
    : debounceInterval(debounceInterval)
    , historyTokenFileURL(std::move(historyTokenFileURL))
    , isSyncAllowed(std::move(isSyncAllowed))
    , tombstoneRecordDataKey(std::move(tombstoneRecordDataKey))
    , retryPolicy(std::move(retryPolicy))
    , monitorsNetworkPath(monitorsNetworkPath)
{
}

QUrl SyncCoordinator::defaultHistoryTokenFileURL(const QString& storeFolder)
{
    return QUrl::fromLocalFile(QDir(storeFolder).filePath(QStringLiteral("remoteChangeToken/token.data")));
}

Error SyncCoordinator::CoordinatorError::notStartedError()
{
    return Error(Domain, notStarted, QStringLiteral("The sync coordinator is not started."));
}

// Decides whether a trigger may start a round by itself; syncNow doesn't ask. An error that
// contains UserDeletedZone holds automatic rounds back, and so does a failed status without a
// failure attached.
bool SyncCoordinator::canRunAutomaticSync(const CloudSyncStatus& status)
{
    switch (status.kind()) {
    case CloudSyncStatus::Case::syncing:
        return false;
    case CloudSyncStatus::Case::failed:
        // A failed round never ends syncing: the next trigger (a local change,
        // the location's news) tries again, as the server may be well again.
        // A removed zone waits for the person's answer to its prompt.
        return status.failure() && !CKError::contains(status.failure()->error(), cloud::ErrorCode::UserDeletedZone);
    case CloudSyncStatus::Case::idle:
    case CloudSyncStatus::Case::waitingForRetry:
        return true;
    }
    return false;
}

// Wraps the engine in plain functions, so that the coordinator works on operations and a caller of
// create can pass others. The lambdas share ownership of the engine, which therefore lives at
// least as long as they do.
SyncCoordinator::EngineOperations SyncCoordinator::EngineOperations::bind(std::shared_ptr<CoreDataSyncEngine> engine)
{
    EngineOperations ops;
    ops.startEngine = [engine]() -> QCoro::Task<void> {
        auto retrying = engine->setRetriesTransientFailures(true);
        co_await retrying;
        auto starting = engine->start();
        co_await starting;
    };
    ops.uploadUnsynced = [engine]() -> QCoro::Task<void> {
        auto uploading = engine->syncUnsyncedObjects(cloud::SavePolicy::IfServerRecordUnchanged);
        co_await uploading;
    };
    ops.fetchChanges = [engine]() -> QCoro::Task<void> {
        auto fetching = engine->fetchAllChanges();
        co_await fetching;
    };
    ops.deleteRecords = [engine](QList<cloud::RecordID> ids) -> QCoro::Task<void> {
        if (ids.isEmpty())
            co_return;
        auto deleting = engine->runInPipeline(TaskContext(), [engine, ids](const TaskContext& c) {
            return engine->deleteCloudRecords(ids, c);
        });
        co_await deleting;
    };
    ops.unsyncedObjectsCount = [engine]() -> QCoro::Task<qint64> {
        try {
            auto counting = engine->unsyncedObjectsCount();
            co_return co_await counting;
        } catch (const Error&) {
            // A count that fails reads as 0, so it gives runRound no reason for another pass, and
            // the error isn't passed on.
            co_return 0;
        }
    };
    ops.syncStatus = [engine]() -> QCoro::Task<CloudSyncStatus> {
        auto reading = engine->syncStatus();
        co_return co_await reading;
    };
    ops.resetSyncErrorIfNeeded = [engine]() -> QCoro::Task<void> {
        auto resetting = engine->resetSyncErrorIfNeeded();
        co_await resetting;
    };
    ops.updateStatus = [engine](CloudSyncStatus status) -> QCoro::Task<void> {
        auto updating = engine->onEngine([e = engine.get(), status] { e->updateSyncStatus(status); });
        co_await updating;
    };
    ops.log = [engine](QString text, SyncLogEntry::Level level) -> QCoro::Task<void> {
        auto logging = engine->onEngine([e = engine.get(), text, level] { e->appendSyncLog(text, level); });
        co_await logging;
    };
    ops.makeBackgroundContext = [engine] { return engine->configuration().makeBackgroundContext(); };
    return ops;
}

// ---- creation -----------------------------------------------------------------

std::shared_ptr<SyncCoordinator> SyncCoordinator::create(std::shared_ptr<CoreDataSyncEngine> engine,
                                                         Configuration configuration)
{
    return create(std::move(engine), std::move(configuration), Options());
}

std::shared_ptr<SyncCoordinator> SyncCoordinator::create(std::shared_ptr<CoreDataSyncEngine> engine,
                                                         Configuration configuration, Options options)
{
    return create(EngineOperations::bind(std::move(engine)), std::move(configuration), std::move(options));
}

// The other overloads end here. start() takes a weak pointer through shared_from_this, so the
// object has to be owned by a shared_ptr from the outset, which make_shared sees to.
std::shared_ptr<SyncCoordinator> SyncCoordinator::create(EngineOperations operations, Configuration configuration,
                                                         Options options)
{
    return std::make_shared<SyncCoordinator>(Key{}, std::move(operations), std::move(configuration), std::move(options));
}

SyncCoordinator::SyncCoordinator(Key, EngineOperations operations, Configuration configuration, Options options)
    : Actor(nullptr, QStringLiteral("SyncCoordinator"))
    , m_operations(std::move(operations))
    , m_configuration(std::move(configuration))
    , m_clock(options.clock ? options.clock : &Clock::system())
    , m_randomUnit(options.randomUnit ? std::move(options.randomUnit) : std::function<double()>(secureRandomUnit))
{
}

SyncCoordinator::~SyncCoordinator()
{
    m_observerTokens.clear();
    cancelAndClear(m_retryTask);
    cancelAndClear(m_retryWindow);
    cancelAndClear(m_networkMonitorTask);
}

// Debounce limits and failure streaks are measured on the same kind of clock that sleepOptions()
// hands to the sleeps, so measured and slept times agree.
SyncCoordinator::Duration SyncCoordinator::now() const { return m_clock->now(ClockKind::Boot); }

SleepOptions SyncCoordinator::sleepOptions() const { return SleepOptions{m_clock, ClockKind::Boot}; }

// ---- reading ------------------------------------------------------------------

QCoro::Task<bool> SyncCoordinator::isStarted()
{
    return isolated([this] { return m_isStarted; });
}

QCoro::Task<std::optional<HistoryToken>> SyncCoordinator::historyToken()
{
    return isolated([this] { return m_historyToken; });
}

QCoro::Task<bool> SyncCoordinator::isNetworkAvailable()
{
    return isolated([this] { return m_isNetworkAvailable; });
}

platform::Subscription<SyncRetryEvent> SyncCoordinator::retryEvents() { return m_retryEvents.subscribe(); }

void SyncCoordinator::emitRetryEvent(const SyncRetryEvent& event) { m_retryEvents.send(event); }

// ---- start and stop -----------------------------------------------------------

QCoro::Task<void> SyncCoordinator::start(PersistentContainer& container)
{
    const std::shared_ptr<PersistentStoreCoordinator> store = container.persistentStoreCoordinator();
    return isolated([this, store]() -> QCoro::Task<void> {
        if (m_isStarted)
            co_return;
        loadHistoryToken();
        auto starting = startEngineWithRetry();
        co_await starting;
        // The engine start can take many retries, and another start() may have finished during it.
        // Without this second test the observers would be registered twice.
        if (m_isStarted)
            co_return;
        m_isStarted = true;
        // Only a running engine (or a retry, see handleTransientFailure) asks
        // after the network: its back ends are loaded then, not while sync is
        // not set up.
        startNetworkMonitoring();

        // The observers hold the coordinator weakly, since it owns their tokens; a strong pointer
        // would keep it alive until stop() is called.
        auto weak = std::weak_ptr<SyncCoordinator>(std::static_pointer_cast<SyncCoordinator>(shared_from_this()));
        const PersistentStoreCoordinator* storeCoordinator = store.get();
        std::vector<NotificationCenter::Observation> tokens;
        tokens.push_back(NotificationCenter::defaultCenter().addObserver(
            ObjectStoreNotification::DidSave, nullptr, [weak, storeCoordinator](const Notification& n) {
                // Only contexts post did-save.
                auto* context = static_cast<ManagedObjectContext*>(const_cast<void*>(n.object));
                if (!context || context->persistentStoreCoordinator() != storeCoordinator)
                    return;
                // Saves from sync's own contexts don't ask for a round; otherwise a round that
                // stores something would trigger the next one.
                if (isCloudSyncContext(*context))
                    return;
                // The call is queued on the coordinator before this returns;
                // the dropped task ends by itself.
                if (auto self = weak.lock())
                    self->scheduleSync();
            }));
        tokens.push_back(NotificationCenter::defaultCenter().addObserver(
            ObjectStoreNotification::RemoteChange, storeCoordinator, [weak](const Notification&) {
                // The call is queued on the coordinator before this returns;
                // the dropped task ends by itself.
                if (auto self = weak.lock())
                    self->scheduleDeletionScan();
            }));
        retainObserverTokens(std::move(tokens));
    });
}

void SyncCoordinator::retainObserverTokens(std::vector<NotificationCenter::Observation> tokens)
{
    if (!m_isStarted)
        return; // destroying the tokens removes the observers
    for (auto& token : tokens)
        m_observerTokens.push_back(std::move(token));
}

QCoro::Task<void> SyncCoordinator::stop()
{
    return isolated([this] { stopHere(); });
}

// Ends waits and observation and sets the state back for a later start(). Raising the generation
// tells a start still retrying in startEngineWithRetry that it is outdated. The network counts as
// available again, which also lets that loop leave its wait for the network and notice the new
// generation.
void SyncCoordinator::stopHere()
{
    m_isStarted = false;
    ++m_lifecycleGeneration;
    cancelAndClear(m_syncDebounceTask);
    cancelAndClear(m_deletionDebounceTask);
    m_syncDebounceSince.reset();
    m_deletionDebounceSince.reset();
    clearRetryState();
    cancelAndClear(m_networkMonitorTask);
    m_isNetworkAvailable = true;
    m_observerTokens.clear();
}

// ---- rounds -------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::scheduleSync()
{
    return isolated([this] { scheduleSyncHere(); });
}

void SyncCoordinator::scheduleSyncHere()
{
    debounce(m_syncDebounceTask, m_syncDebounceSince, &SyncCoordinator::startRound);
}

// Each trigger restarts the wait, but since remembers the first one and caps the total. Say the
// interval is 2 s and the maximum 10 s: a trigger 5 s after the first waits min(2, 5) = 2 s, one
// at 9 s waits 1 s, and one at 12 s waits 0, because the remainder is kept from going negative. So
// a steady stream of saves can't put the round off without end.
void SyncCoordinator::debounce(platform::TaskHandle<void>& pending, std::optional<Duration>& since,
                               void (SyncCoordinator::*then)())
{
    if (!m_isStarted || !m_configuration.isSyncAllowed())
        return;
    if (pending.isValid())
        pending.cancel();
    const Duration current = now();
    if (!since)
        since = current;
    const Duration left = std::max(Duration(0), *since + m_configuration.maximumDebounceWait - current);
    const Duration wait = std::min(m_configuration.debounceInterval, left);
    pending = spawnIsolated(actorContext(), [this, then, wait, &since](const TaskContext& c) -> QCoro::Task<void> {
        try {
            auto sleeping = sleepFor(wait, c.token(), sleepOptions());
            co_await sleeping;
        } catch (const Error&) {
            // A replaced wait ends here and leaves since alone, because the newer wait still
            // counts from the first trigger.
            co_return;
        }
        if (c.isCancelled())
            co_return;
        since.reset();
        (this->*then)();
    });
}

// No second round starts beside a running one. The flag asks that round for another pass instead,
// as its upload may have begun before the new save.
void SyncCoordinator::startRound()
{
    if (m_roundTask.isValid()) {
        m_followUpRequested = true;
        return;
    }
    m_roundTask = spawnIsolated(actorContext(), [this](const TaskContext&) -> QCoro::Task<void> {
        auto round = runRound(true);
        co_await round;
    });
}

// One round: upload, then fetch, repeated while follow-ups leave something to do. An automatic
// round asks the status first; syncNow passes false and skips that. An error is thrown on to
// whoever awaits the task, after a transient one has had its retry scheduled.
QCoro::Task<void> SyncCoordinator::runRound(bool automatic)
{
    if (automatic) {
        auto asking = m_operations.syncStatus();
        const CloudSyncStatus status = co_await asking;
        if (!canRunAutomaticSync(status)) {
            // Cleared first, because the debounced call ends in startRound, which would otherwise
            // see a round still going.
            m_roundTask = {};
            // Busy with other work (a push's fetch, a deletion scan): asked
            // again, so that the saves that asked for it still upload. A
            // failure that is not transient waits for syncNow().
            if (status.kind() == CloudSyncStatus::Case::syncing)
                scheduleSyncHere();
            co_return;
        }
    }
    std::optional<Error> failure;
    std::exception_ptr unexpected;
    try {
        for (;;) {
            auto uploading = m_operations.uploadUnsynced();
            co_await uploading;
            auto fetching = m_operations.fetchChanges();
            co_await fetching;
            if (!m_followUpRequested)
                break;
            // Cleared before the count, so that a trigger arriving during the count is seen as
            // new. After a follow-up the round ends only with a count of 0 and no such trigger;
            // with 3 objects left, or with a trigger meanwhile, it makes another pass.
            m_followUpRequested = false;
            auto counting = m_operations.unsyncedObjectsCount();
            // A trigger during the count may follow a save the count missed.
            if (co_await counting < 1 && !m_followUpRequested)
                break;
            // The next pass's upload starts after every save asked for so far.
            m_followUpRequested = false;
        }
    } catch (const Error& e) {
        failure = e;
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (unexpected) {
        // Not an error of the engine's: the round ends without a retry, and
        // the next trigger starts a new one.
        m_roundTask = {};
        std::rethrow_exception(unexpected);
    }
    if (!failure) {
        recordSuccessfulRound();
        m_roundTask = {};
        co_return;
    }
    // Handled outside the catch block, as a coroutine can't co_await within one. Failures that
    // aren't transient get no retry timer.
    if (isTransient(*failure)) {
        auto handling = handleTransientFailure(*failure);
        const Duration delay = co_await handling;
        scheduleRetry(delay);
    }
    // Emptied before the task ends, since syncNow tests this handle after waiting for the round.
    m_roundTask = {};
    throw *failure;
}

// Skips the debounce and the status test, and reports the outcome of its own round: a failure of
// that round is thrown to the caller.
QCoro::Task<void> SyncCoordinator::syncNow()
{
    return isolated([this]() -> QCoro::Task<void> {
        if (!m_isStarted)
            throw CoordinatorError::notStartedError();
        cancelAndClear(m_syncDebounceTask);
        auto resetting = m_operations.resetSyncErrorIfNeeded();
        co_await resetting;
        // Several callers may wait here, and one of them may have started its round first, so the
        // handle is tested anew after each wait. Nothing suspends between leaving the loop and
        // storing the new handle, so two waiting callers can't both start a round.
        while (m_roundTask.isValid()) {
            const TaskHandle<void> running = m_roundTask;
            try {
                co_await running;
            } catch (...) {
                // Another round's error is not this call's.
            }
        }
        const TaskHandle<void> mine = spawnIsolated(actorContext(), [this](const TaskContext&) -> QCoro::Task<void> {
            auto round = runRound(false);
            co_await round;
        });
        m_roundTask = mine;
        co_await mine;
    });
}

QCoro::Task<bool> SyncCoordinator::handleRemoteNotification()
{
    return isolated([this]() -> QCoro::Task<bool> {
        if (!m_isStarted)
            co_return false;
        std::optional<Error> failure;
        try {
            auto fetching = m_operations.fetchChanges();
            co_await fetching;
        } catch (const Error& e) {
            failure = e;
        }
        if (!failure) {
            // A fetch that worked shows that the cloud can be reached, so a waiting retry is
            // brought forward. The streak itself stays until a whole round succeeds.
            if (m_failureStreak) {
                if (m_retryWindow.isValid())
                    m_retryWindow.cancel();
                else if (!m_retryTask.isValid())
                    performRetry();
            }
            co_return true;
        }
        qCCritical(syncLogger, "Remote notification fetch failed: %s", qUtf8Printable(failure->localizedDescription()));
        if (isTransient(*failure)) {
            auto handling = handleTransientFailure(*failure);
            const Duration delay = co_await handling;
            scheduleRetry(delay);
        }
        co_return false;
    });
}

// ---- retries ------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::startEngineWithRetry()
{
    // Compared again after failures and waits; a stop() meanwhile raises the member and makes this
    // start outdated.
    const qint64 generation = m_lifecycleGeneration;
    const TaskContext caller = actorContext();
    for (;;) {
        std::optional<Error> failure;
        try {
            auto starting = m_operations.startEngine();
            co_await starting;
            co_return;
        } catch (const Error& e) {
            failure = e;
        }
        if (!isTransient(*failure) || caller.isCancelled() || generation != m_lifecycleGeneration)
            throw *failure;
        auto handling = handleTransientFailure(*failure);
        const Duration delay = co_await handling;
        auto sleeping = sleepBeforeRetry(delay, caller);
        co_await sleeping;
        // While the network is down the engine isn't started again. Cancelling the window cuts the
        // wait short when the network returns or stop() is called. Both leave m_isNetworkAvailable
        // true, so the generation is what tells them apart.
        for (;;) {
            if (m_isNetworkAvailable) {
                if (generation != m_lifecycleGeneration)
                    throw cancellationError(QStringLiteral("The coordinator was stopped"));
                break;
            }
            auto waiting = sleepBeforeRetry(m_configuration.retryPolicy.maximumDelay, caller);
            co_await waiting;
        }
    }
}

// Counts the failure into the streak, announces the coming retry and returns its delay; the caller
// does the waiting. The first failure opens a streak at the present time and takes attempts from 0
// to 1. Later ones keep startedAt, so elapsed covers the whole streak.
QCoro::Task<SyncCoordinator::Duration> SyncCoordinator::handleTransientFailure(Error error)
{
    startNetworkMonitoring();
    TransientFailureStreak streak = m_failureStreak.value_or(TransientFailureStreak{0, now(), false});
    streak.attempts += 1;
    const Duration elapsed = now() - streak.startedAt;
    bool escalatesNow = false;
    // Escalation happens once per streak, on the first failure at or past escalationDelay. With a
    // delay of 60 s, failures at 0, 20, 65 and 130 s send the escalated event at 65 s only, while
    // the failed status is set at 65 s and again at 130 s.
    if (!streak.isEscalated && elapsed >= m_configuration.retryPolicy.escalationDelay) {
        streak.isEscalated = true;
        escalatesNow = true;
    }
    m_failureStreak = streak;

    const Duration delay =
        m_configuration.retryPolicy.delay(streak.attempts, suggestedRetryAfterSeconds(error), m_randomUnit());
    qCInfo(syncLogger, "Transient sync failure #%d, retrying in %fs: %s", streak.attempts, secondsOf(delay),
           qUtf8Printable(error.localizedDescription()));
    if (escalatesNow)
        emitRetryEvent(SyncRetryEvent::escalated(streak.attempts, elapsed, error));
    emitRetryEvent(SyncRetryEvent::scheduled(streak.attempts, delay, error));

    // Rounded to whole seconds for the live log: 2.6 s on attempt 2 reads "Retrying sync in 3s
    // (attempt 2)".
    const QString line = QStringLiteral("Retrying sync in %1s (attempt %2)")
                             .arg(qint64(std::round(secondsOf(delay))))
                             .arg(streak.attempts);
    auto logging = m_operations.log(line, SyncLogEntry::Level::warning);
    co_await logging;
    if (streak.isEscalated) {
        auto updating = m_operations.updateStatus(CloudSyncStatus::failed(CloudSyncFailure::now(error)));
        co_await updating;
    }
    co_return delay;
}

void SyncCoordinator::scheduleRetry(Duration delay)
{
    if (m_retryTask.isValid())
        m_retryTask.cancel();
    m_retryTask = spawnIsolated(actorContext(), [this, delay](const TaskContext& c) -> QCoro::Task<void> {
        try {
            auto sleeping = sleepBeforeRetry(delay, c);
            co_await sleeping;
        } catch (const Error&) {
            co_return;
        }
        // Cleared before performRetry, because this task is no longer waiting: a wake-up that
        // found the handle still valid would leave the retry to it.
        m_retryTask = {};
        performRetry();
    });
}

// Sleeps in a task of its own, the window, so that others can end the wait early without
// cancelling the caller. The window swallows its cancellation, so a wait cut short returns as if
// the time were up, while a cancelled caller gets the cancellation error from the last line.
QCoro::Task<void> SyncCoordinator::sleepBeforeRetry(Duration delay, TaskContext caller)
{
    const TaskHandle<void> window = spawnIsolated(actorContext(), [this, delay](const TaskContext& c) -> QCoro::Task<void> {
        try {
            auto sleeping = sleepFor(delay, c.token(), sleepOptions());
            co_await sleeping;
        } catch (const Error&) {
        }
    });
    m_retryWindow = window;
    {
        const CancellationRegistration byCaller = caller.token().onCancel([window] { window.cancel(); });
        co_await window;
    }
    // A newer wait may have put its own window here meanwhile; only this call's own is cleared.
    if (sameTask(m_retryWindow, window))
        m_retryWindow = {};
    caller.checkCancellation();
}

// Starts the round due after a failure or, without a network, only announces the wait. In that
// case the streak stays with neither window nor retry task, and networkAvailabilityChanged calls
// this again when the network is back.
void SyncCoordinator::performRetry()
{
    if (!m_isStarted || !m_configuration.isSyncAllowed() || !m_failureStreak)
        return;
    if (m_isNetworkAvailable) {
        if (m_deletionScanNeedsRetry) {
            m_deletionScanNeedsRetry = false;
            startDeletionScanLoop();
        }
        startRound();
        return;
    }
    emitRetryEvent(SyncRetryEvent::waitingForNetwork(m_failureStreak->attempts));
    logLater(QStringLiteral("Waiting for network before retrying sync"), SyncLogEntry::Level::warning);
}

QCoro::Task<void> SyncCoordinator::retryNowIfNeeded()
{
    return isolated([this] { retryNowHere(); });
}

// Three states are possible. A running wait is cut short. A valid retry task without a window is
// about to begin or end its wait and needs no help. If neither exists, as after a retry that found
// no network, the retry runs at once.
void SyncCoordinator::retryNowHere()
{
    if (!m_failureStreak)
        return;
    if (m_retryWindow.isValid())
        m_retryWindow.cancel();
    else if (!m_retryTask.isValid())
        performRetry();
}

// Closes the streak after a good round. It is copied first, because clearRetryState wipes it
// before the event and the log line use its numbers.
void SyncCoordinator::recordSuccessfulRound()
{
    if (!m_failureStreak)
        return;
    const TransientFailureStreak streak = *m_failureStreak;
    const Duration elapsed = now() - streak.startedAt;
    clearRetryState();
    qCInfo(syncLogger, "Sync recovered after %d transient failure(s)", streak.attempts);
    emitRetryEvent(SyncRetryEvent::recovered(streak.attempts, elapsed));
    logLater(QStringLiteral("Sync recovered after %1 retr%2")
                 .arg(streak.attempts)
                 .arg(streak.attempts == 1 ? QStringLiteral("y") : QStringLiteral("ies")),
             SyncLogEntry::Level::info);
    if (m_deletionScanNeedsRetry) {
        m_deletionScanNeedsRetry = false;
        startDeletionScanLoop();
    }
}

void SyncCoordinator::clearRetryState()
{
    m_failureStreak.reset();
    cancelAndClear(m_retryTask);
    cancelAndClear(m_retryWindow);
}

// Lets code that can't await write to the live log. The text is captured by value, since the task
// may run after the caller's string is gone.
void SyncCoordinator::logLater(const QString& text, SyncLogEntry::Level level)
{
    spawnIsolated(actorContext(), [this, text, level](const TaskContext&) -> QCoro::Task<void> {
        auto logging = m_operations.log(text, level);
        co_await logging;
    });
}

// ---- network ------------------------------------------------------------------

platform::Subscription<bool> SyncCoordinator::networkPathUpdates()
{
    // One stream for the process, fed on the main thread where the
    // reachability object lives; each caller subscribes to it.
    static BroadcastStream<bool>* const stream = [] {
        // Never deleted, because the connection on the reachability object keeps using it while
        // the process runs. The latest value is replayed, so a late subscriber needn't wait for a
        // change to learn the state.
        auto* s = new BroadcastStream<bool>(ReplayPolicy::Latest);
        mainExecutor()->post([s] {
            NetworkReachability& reachability = NetworkReachability::shared();
            QObject::connect(&reachability, &NetworkReachability::reachabilityChanged, &reachability,
                             [s](bool reachable) { s->send(reachable); });
            s->send(reachability.isReachable());
        });
        return s;
    }();
    return stream->subscribe();
}

// Called from start() and on each transient failure, so the first test keeps it to one monitor.
void SyncCoordinator::startNetworkMonitoring()
{
    if (m_networkMonitorTask.isValid() || !m_configuration.monitorsNetworkPath)
        return;
    m_networkMonitorTask = spawnIsolated(actorContext(), [this](const TaskContext& c) -> QCoro::Task<void> {
        platform::Subscription<bool> updates = networkPathUpdates();
        for (;;) {
            auto reading = updates.next(c.token());
            const std::optional<bool> available = co_await reading;
            if (!available || c.isCancelled())
                co_return;
            networkAvailabilityChanged(*available);
        }
    });
}

// Acts only on a change from unavailable to available during a failure streak; a repeated true or
// a loss of the network just updates the flag.
void SyncCoordinator::networkAvailabilityChanged(bool available)
{
    const bool was = m_isNetworkAvailable;
    m_isNetworkAvailable = available;
    if (was || !available || !m_failureStreak)
        return;
    qCInfo(syncLogger, "Network is available again, retrying sync now");
    logLater(QStringLiteral("Network is back, retrying sync"), SyncLogEntry::Level::info);
    if (m_retryWindow.isValid())
        m_retryWindow.cancel();
    else if (!m_retryTask.isValid())
        performRetry();
}
