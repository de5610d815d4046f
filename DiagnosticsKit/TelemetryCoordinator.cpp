/*
 * Decides when the remote analytics and crash-report back ends run, and feeds them the events that
 * also go to the local journal. Consent, environment policy and the presence of a back end must
 * all agree; reconcileBody() and applyConsent() bring the back ends to that state after start() or
 * a consent change. record(), track() and recordError() return at once and leave the remaining
 * work to an ordered queue, while their perform variants are awaited and bypass it. Coordinator
 * state is handled on the actor's executor, whereas the queue cell has its own mutex because
 * callers reach it directly.
 */
#include "DiagnosticsKit/TelemetryCoordinator.h"

#include "Platform/Core/Logging.h"

#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cmath>

VELMO_LOGGING_CATEGORY(lcTelemetry, "DiagnosticsKit.TelemetryCoordinator")

// Present only when a test framework is linked into the process.
extern "C++" void* velmoGoogleTestInstance() __asm__("_ZN7testing8UnitTest11GetInstanceEv") __attribute__((weak));
extern "C++" int velmoQtTestExec(void*, int, char**) __asm__("_ZN5QTest5qExecEP7QObjectiPPc") __attribute__((weak));

namespace {

using platform::Clock;
using platform::TaskContext;
using platform::TaskHandle;

const QString diagnosticsCategory = QStringLiteral("diagnostics");
const QString analyticsCategory = QStringLiteral("analytics");
// Put before tracked names in the journal only; the breadcrumb and the analytics payload carry the
// plain name.
const QString analyticsPrefix = QStringLiteral("analytics.");
// The type name for reports made from recorded events, which have no platform::Error to take one
// from.
const QString recordedEventTypeName = QStringLiteral("DiagnosticEvent");

// Back-end calls run on the worker pool and return to the coordinator's
// executor, whatever thread the back end finishes on.
template<typename F>
auto onPool(F fn)
{
    return platform::runOn(platform::globalExecutor(), std::move(fn));
}

// Waits for `work` until the `deadline` of `clock`; true when it finished first.
QCoro::Task<bool> finishesBy(TaskHandle<void> work, Clock::Duration deadline, Clock* clock)
{
    // Work that is already done counts as in time, even when the deadline has passed.
    if (work.isFinished())
        co_return true;
    // Shared by the watcher, the timer and the waiter. Either task may wake the waiter, so the
    // flag is what tells whether the work really ended. The loser can outlive this coroutine,
    // hence the shared ownership.
    struct Race {
        platform::AsyncEvent done;
        std::atomic<bool> finished{false};
    };
    auto race = std::make_shared<Race>();
    platform::detach(TaskContext(), [work, race](const TaskContext&) {
        // The inner coroutine receives everything as parameters, which are copied into its frame;
        // captures would live only as long as the closure object.
        return [](TaskHandle<void> work, std::shared_ptr<Race> race) -> QCoro::Task<void> {
            try {
                co_await work;
            } catch (...) {
            }
            // Set before the event, so that a waiter woken by the event already sees it. Work that
            // threw counts as finished too.
            race->finished = true;
            race->done.set();
        }(work, race);
    });
    platform::CancellationToken stopTimer;
    platform::detach(TaskContext(stopTimer), [race, deadline, clock](const TaskContext& context) {
        return [](std::shared_ptr<Race> race, Clock::Duration deadline, Clock* clock,
                  platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                auto sleeping = platform::sleepUntil(deadline, token, {clock, platform::ClockKind::Boot});
                co_await sleeping;
            } catch (...) {
                // A cancelled sleep means the race is over, so the event is left alone.
                co_return;
            }
            race->done.set();
        }(race, deadline, clock, context.token());
    });
    // Running out of time does not cancel the work; it goes on by itself and only the waiting
    // ends.
    co_await race->done;
    // Ends the timer's sleep early; otherwise a short piece of work with a long deadline would
    // leave a task sleeping until that deadline.
    stopTimer.cancel();
    // Reads the flag instead of asking who woke the waiter: work that ends just as the timer fires
    // is still reported as finished.
    co_return race->finished.load();
}

// Runs a coroutine-returning function as a task of its own, so a deadline can be put on it.
template<typename F>
TaskHandle<void> asTask(F fn)
{
    // The task starts without being awaited, and its handle can be given to finishesBy(), which
    // may stop waiting while the task runs on.
    return platform::detach(TaskContext(), [fn = std::move(fn)](const TaskContext&) mutable { return fn(); });
}

} // namespace

// ---- policies -------------------------------------------------------------------

TelemetryBridgePolicy::TelemetryBridgePolicy(std::optional<DiagnosticLevel> breadcrumbMinimumLevel,
                                             std::optional<DiagnosticLevel> errorReportMinimumLevel,
                                             bool recordTrackedAnalyticsLocally,
                                             bool recordTrackedAnalyticsAsBreadcrumbs, QString launchIDTagKey,
                                             QString applicationTagKey, QString processTagKey)
    : breadcrumbMinimumLevel(breadcrumbMinimumLevel)
    , errorReportMinimumLevel(errorReportMinimumLevel)
    , recordTrackedAnalyticsLocally(recordTrackedAnalyticsLocally)
    , recordTrackedAnalyticsAsBreadcrumbs(recordTrackedAnalyticsAsBreadcrumbs)
    , launchIDTagKey(std::move(launchIDTagKey))
    , applicationTagKey(std::move(applicationTagKey))
    , processTagKey(std::move(processTagKey))
{
}

// Breadcrumbs start at info and error reports at error. Tracked analytics events become
// breadcrumbs but are not written to the journal unless a call asks for it.
TelemetryBridgePolicy TelemetryBridgePolicy::defaultPolicy()
{
    static const TelemetryBridgePolicy policy(DiagnosticLevel::info, DiagnosticLevel::error, false, true,
                                              QStringLiteral("diagnostic.launch_id"),
                                              QStringLiteral("diagnostic.application"),
                                              QStringLiteral("diagnostic.process"));
    return policy;
}

TelemetryEnvironmentPolicy::TelemetryEnvironmentPolicy(bool allowsRemoteTelemetryInDebug,
                                                       bool allowsRemoteTelemetryInTests,
                                                       bool allowsRemoteTelemetryInPreviews,
                                                       QString overrideEnvironmentKey)
    : allowsRemoteTelemetryInDebug(allowsRemoteTelemetryInDebug)
    , allowsRemoteTelemetryInTests(allowsRemoteTelemetryInTests)
    , allowsRemoteTelemetryInPreviews(allowsRemoteTelemetryInPreviews)
    , overrideEnvironmentKey(std::move(overrideEnvironmentKey))
{
}

TelemetryEnvironmentPolicy TelemetryEnvironmentPolicy::strict()
{
    return TelemetryEnvironmentPolicy(false, false, false, defaultOverrideKey);
}

TelemetryEnvironmentPolicy TelemetryEnvironmentPolicy::permissive()
{
    return TelemetryEnvironmentPolicy(true, true, true, defaultOverrideKey);
}

// The names of environment variables whose mere presence marks a test run.
const QStringList& TelemetryEnvironmentPolicy::testRunMarkers()
{
    // The last one is set by CTest for every test program of this project.
    static const QStringList markers{QStringLiteral("XCTestConfigurationFilePath"),
                                     QStringLiteral("XCTestBundlePath"), QStringLiteral("XCTestSessionIdentifier"),
                                     QStringLiteral("VELMO_TEST_APP")};
    return markers;
}

bool TelemetryEnvironmentPolicy::isTestFrameworkLoaded()
{
    // The functions are weak references: without a test framework the linker leaves their
    // addresses null instead of failing. They are only compared here and must not be called.
    return &velmoGoogleTestInstance != nullptr || &velmoQtTestExec != nullptr;
}

TelemetryEnvironment TelemetryEnvironmentPolicy::processEnvironment()
{
    TelemetryEnvironment environment;
    // A snapshot of the variables at this moment; later changes are seen only by calling this
    // again.
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys())
        environment.emplace(key, system.value(key));
    return environment;
}

// The first rule that matches decides: the override variable, then previews, then tests, then a
// debug build. The override therefore beats all three policy flags in both directions.
bool TelemetryEnvironmentPolicy::isRemoteTelemetryPermitted(const TelemetryEnvironment& environment,
                                                            bool isDebugBuild, bool testFrameworkLoaded) const
{
    if (auto it = environment.find(overrideEnvironmentKey); it != environment.end()) {
        // Case and surrounding blanks do not matter, so " Yes " permits telemetry even in a debug
        // build under the strict policy. An unknown word such as "maybe" decides nothing and falls
        // through to the rules below.
        const QString value = it->second.trimmed().toLower();
        if (value == u"0" || value == u"false" || value == u"no")
            return false;
        if (value == u"1" || value == u"true" || value == u"yes")
            return true;
    }
    if (!allowsRemoteTelemetryInPreviews) {
        // Unlike the override, this must be exactly "1"; any other value does not count as a
        // preview.
        if (auto it = environment.find(previewsKey); it != environment.end() && it->second == u"1")
            return false;
    }
    if (!allowsRemoteTelemetryInTests) {
        const auto& markers = testRunMarkers();
        // Only presence is tested, so a marker set to an empty value or to "0" still counts as a
        // test run.
        const bool marked = std::any_of(markers.begin(), markers.end(),
                                        [&](const QString& key) { return environment.count(key) > 0; });
        if (marked || testFrameworkLoaded)
            return false;
    }
    if (isDebugBuild && !allowsRemoteTelemetryInDebug)
        return false;
    return true;
}

// Fills in the test-framework check from the running process; the three-argument form lets a
// caller state it explicitly.
bool TelemetryEnvironmentPolicy::isRemoteTelemetryPermitted(const TelemetryEnvironment& environment,
                                                            bool isDebugBuild) const
{
    return isRemoteTelemetryPermitted(environment, isDebugBuild, isTestFrameworkLoaded());
}

// ---- construction -----------------------------------------------------------------

std::shared_ptr<TelemetryCoordinator> TelemetryCoordinator::create(
    std::shared_ptr<DiagnosticClient> diagnostics, std::shared_ptr<TelemetryConsentStore> consentStore,
    std::shared_ptr<AnalyticsBackend> analyticsBackend, std::shared_ptr<CrashReportingBackend> crashBackend,
    std::optional<DiagnosticPrivacyPolicy> privacyPolicy, TelemetryEnvironmentPolicy environmentPolicy,
    TelemetryBridgePolicy bridgePolicy, EnvironmentProvider environmentProvider, bool isDebugBuild, Now now,
    platform::Clock* timerClock)
{
    // The coordinator has to be owned by a shared pointer, because weakSelf() and flushBody() call
    // shared_from_this().
    return std::make_shared<TelemetryCoordinator>(
        Key{}, std::move(diagnostics), std::move(consentStore), std::move(analyticsBackend), std::move(crashBackend),
        std::move(privacyPolicy), std::move(environmentPolicy), std::move(bridgePolicy),
        std::move(environmentProvider), isDebugBuild, std::move(now), timerClock);
}

// Without a privacy policy the one of the diagnostics client is used, so the client must not be
// null then. That initializer reads m_diagnostics, which must stay declared before m_privacyPolicy
// because members are initialised in declaration order. Either back end may be null, which makes
// its kind of telemetry unavailable. An empty environment provider or time source is replaced by
// the real one.
TelemetryCoordinator::TelemetryCoordinator(Key, std::shared_ptr<DiagnosticClient> diagnostics,
                                           std::shared_ptr<TelemetryConsentStore> consentStore,
                                           std::shared_ptr<AnalyticsBackend> analyticsBackend,
                                           std::shared_ptr<CrashReportingBackend> crashBackend,
                                           std::optional<DiagnosticPrivacyPolicy> privacyPolicy,
                                           TelemetryEnvironmentPolicy environmentPolicy,
                                           TelemetryBridgePolicy bridgePolicy,
                                           EnvironmentProvider environmentProvider, bool isDebugBuild, Now now,
                                           platform::Clock* timerClock)
    : platform::Actor(nullptr, QStringLiteral("TelemetryCoordinator"))
    , m_diagnostics(std::move(diagnostics))
    , m_consentStore(std::move(consentStore))
    , m_privacyPolicy(privacyPolicy ? *privacyPolicy : m_diagnostics->configuration().privacyPolicy)
    , m_environmentPolicy(std::move(environmentPolicy))
    , m_bridgePolicy(std::move(bridgePolicy))
    , m_analyticsBackend(std::move(analyticsBackend))
    , m_crashBackend(std::move(crashBackend))
    , m_environmentProvider(environmentProvider ? std::move(environmentProvider)
                                                : EnvironmentProvider(&TelemetryEnvironmentPolicy::processEnvironment))
    , m_isDebugBuild(isDebugBuild)
    , m_now(now ? std::move(now) : Now([] { return QDateTime::currentDateTimeUtc(); }))
    , m_timerClock(timerClock)
    , m_queue(std::make_shared<QueueCell>())
{
}

TelemetryCoordinator::~TelemetryCoordinator()
{
    // The observer holds only a weak reference and would otherwise keep waiting for the next
    // consent change after the coordinator has gone.
    m_consentObservationTask.cancel();
    m_reconcileTask.cancel();
}

// Tells what could be switched on, judged by the back ends present; neither the user's consent nor
// the environment plays a part.
TelemetryConsent TelemetryCoordinator::availableConsent() const
{
    TelemetryConsent consent;
    if (m_crashBackend)
        consent.insert(TelemetryConsent::crashReporting);
    if (m_analyticsBackend)
        consent.insert(TelemetryConsent::analytics);
    return consent;
}

platform::WeakActor<TelemetryCoordinator> TelemetryCoordinator::weakSelf()
{
    return platform::WeakActor<TelemetryCoordinator>(std::static_pointer_cast<TelemetryCoordinator>(shared_from_this()));
}

platform::Clock& TelemetryCoordinator::timerClock() const
{
    return m_timerClock ? *m_timerClock : platform::Clock::system();
}

// Asks the provider anew on each call, so a changed environment takes effect at the next consent
// change or refresh().
bool TelemetryCoordinator::isRemotePermittedNow() const
{
    return m_environmentPolicy.isRemoteTelemetryPermitted(m_environmentProvider(), m_isDebugBuild);
}

// ---- start and consent ------------------------------------------------------------

QCoro::Task<void> TelemetryCoordinator::start()
{
    return isolated([this] { return startBody(); });
}

QCoro::Task<void> TelemetryCoordinator::startBody()
{
    auto preparing = m_diagnostics->start();
    // Nothing is marked before this await, so start() can be called again after a failure.
    co_await preparing; // a failure leaves everything unstarted
    // Tested after the await, because two overlapping start() calls can both get this far. No
    // suspension lies between the test and the assignment, so only one of them starts the
    // observer; both still apply the consent.
    if (!m_isStarted) {
        m_isStarted = true;
        // Subscribes before the consent is read below. A change made around this point is then
        // either read there or delivered by the stream, and cannot be missed.
        startConsentObservation();
    }
    auto applying = reconcileBody(m_consentStore->consent());
    co_await applying;
}

QCoro::Task<void> TelemetryCoordinator::setConsent(TelemetryConsent consent)
{
    return isolated([this, consent] {
        // The store also publishes this change to observeConsent(), if that is running.
        // Reconciling here as well lets the caller await the back ends and works before start().
        m_consentStore->setConsent(consent);
        return reconcileBody(consent);
    });
}

QCoro::Task<void> TelemetryCoordinator::setCrashReportingEnabled(bool enabled)
{
    return isolated([this, enabled] {
        m_consentStore->setCrashReportingEnabled(enabled);
        // Reads the whole consent back, because reconciling with this one flag alone would switch
        // analytics off.
        return reconcileBody(m_consentStore->consent());
    });
}

QCoro::Task<void> TelemetryCoordinator::setAnalyticsEnabled(bool enabled)
{
    return isolated([this, enabled] {
        m_consentStore->setAnalyticsEnabled(enabled);
        return reconcileBody(m_consentStore->consent());
    });
}

// Applies the stored consent again, which matters when the environment's answer has changed but
// the consent has not.
QCoro::Task<void> TelemetryCoordinator::refresh()
{
    return isolated([this] { return reconcileBody(m_consentStore->consent()); });
}

// Applies a consent without storing it, so a later refresh() returns to the stored one.
QCoro::Task<void> TelemetryCoordinator::reconcile(TelemetryConsent consent)
{
    return isolated([this, consent] { return reconcileBody(consent); });
}

QCoro::Task<TelemetryRuntimeStatus> TelemetryCoordinator::runtimeStatus()
{
    // Consent and activity are reported separately because they can differ: with full consent and
    // a forbidding environment, the consent reads 3 while both active flags are false.
    return isolated([this] {
        TelemetryRuntimeStatus status;
        status.consent = m_consentStore->consent();
        status.isRemotePermittedByEnvironment = isRemotePermittedNow();
        status.hasCrashBackend = hasCrashBackend();
        status.hasAnalyticsBackend = hasAnalyticsBackend();
        status.isCrashReportingActive = m_isCrashReportingActive;
        status.isAnalyticsActive = m_isAnalyticsActive;
        status.relaunchRecommendedForCrashReporting = m_relaunchRecommendedForCrashReporting;
        return status;
    });
}

void TelemetryCoordinator::startConsentObservation()
{
    if (m_consentObservationTask.isValid())
        m_consentObservationTask.cancel();
    // The subscription is made here and not inside the task, so changes published before the task
    // first runs are already waiting for it. The current value is left out because startBody()
    // applies it itself.
    auto updates =
        std::make_shared<platform::Subscription<TelemetryConsent>>(m_consentStore->consentUpdates(false));
    m_consentObservationTask =
        platform::detach(TaskContext(), [updates, coordinator = weakSelf()](const TaskContext& context) {
            return observeConsent(updates, coordinator, context.token());
        });
}

// Follows the consent stream until it ends, the token is cancelled or the coordinator is gone.
// Being static with a weak reference, it does not keep the coordinator alive.
QCoro::Task<void> TelemetryCoordinator::observeConsent(
    std::shared_ptr<platform::Subscription<TelemetryConsent>> updates,
    platform::WeakActor<TelemetryCoordinator> coordinator, platform::CancellationToken token)
{
    while (!token.isCancelled()) {
        auto next = updates->next(token);
        const std::optional<TelemetryConsent> consent = co_await next;
        // Liveness is checked after the wait, since that can last arbitrarily long and the
        // coordinator may have gone meanwhile.
        if (!consent || token.isCancelled() || !coordinator.isAlive())
            break;
        try {
            auto applying = coordinator.call(
                [consent = *consent](TelemetryCoordinator& self) { return self.reconcileBody(consent); });
            co_await applying;
        } catch (...) {
            break; // the coordinator has gone
        }
    }
}

// Merges overlapping requests into one running task and one wanted value. If 3, then 0, then 1
// arrive while the first start is suspended, the next pass goes straight to 1 and the 0 is
// skipped. All the callers wait for the same task, so each returns only after the back ends have
// settled.
QCoro::Task<void> TelemetryCoordinator::reconcileBody(TelemetryConsent consent)
{
    m_desiredConsent = consent;
    if (!m_reconcileTask.isValid()) {
        m_reconcileTask = spawnIsolated(actorContext(), [this](const TaskContext&) { return applyConsent(); });
    }
    // The running apply picks up the new desired consent before it finishes.
    TaskHandle<void> running = m_reconcileTask;
    // Awaits a copy of the handle, because applyConsent() clears the member before it finishes.
    try {
        co_await running;
    } catch (...) {
        // Cancelled with the coordinator.
    }
}

// Compares the wanted state with the active flags and starts or stops only what differs, pass
// after pass, until the consent no longer changes underneath. It relies on back-end operations
// never throwing: the handle in m_reconcileTask is cleared only at the regular end of the loop.
QCoro::Task<void> TelemetryCoordinator::applyConsent()
{
    TelemetryConsent applied = m_desiredConsent;
    for (;;) {
        // Asked again in every pass, since the environment's answer may change while a back end
        // starts or stops.
        const bool permitted = isRemotePermittedNow();
        const bool wantsCrash = permitted && applied.contains(TelemetryConsent::crashReporting) && m_crashBackend;
        const bool wantsAnalytics = permitted && applied.contains(TelemetryConsent::analytics) && m_analyticsBackend;
        // Records whether this pass suspended, which is the only time another call can change
        // m_desiredConsent.
        bool awaited = false;

        if (wantsCrash && !m_isCrashReportingActive) {
            awaited = true;
            // The closure holds its own shared pointer, so the back end stays alive while the call
            // runs on the pool.
            auto starting = onPool([backend = m_crashBackend] { return backend->start(); });
            const CrashBackendStartResult result = co_await starting;
            // Raised only after the start has completed, so bridged events do not reach a back end
            // that is still starting. It precedes the scope, so a tag set meanwhile is also sent
            // directly.
            m_isCrashReportingActive = true;
            m_relaunchRecommendedForCrashReporting =
                result == CrashBackendStartResult::relaunchRecommendedForNativeCrashes;
            auto scoping = applyCrashScope();
            co_await scoping;
        } else if (!wantsCrash && m_isCrashReportingActive) {
            awaited = true;
            // Lowered first: events bridged during the stop no longer reach the back end.
            m_isCrashReportingActive = false;
            // The advice belonged to the run that is ending; the next start gives its own answer.
            m_relaunchRecommendedForCrashReporting = false;
            auto stopping = onPool([backend = m_crashBackend] { return backend->stop(); });
            co_await stopping;
        }

        if (wantsAnalytics && !m_isAnalyticsActive) {
            awaited = true;
            auto starting = onPool([backend = m_analyticsBackend] { return backend->start(); });
            co_await starting;
            m_isAnalyticsActive = true;
            // Sends the identity given while analytics was off, or kept from an earlier run. It is
            // not cleared afterwards, so the next start sends it again.
            if (m_pendingAnalyticsIdentity) {
                auto identifying = onPool([backend = m_analyticsBackend, identity = *m_pendingAnalyticsIdentity] {
                    return backend->identify(identity.distinctID, identity.traits);
                });
                co_await identifying;
            }
        } else if (!wantsAnalytics && m_isAnalyticsActive) {
            awaited = true;
            // Lowered before the stop for the same reason as the crash flag above: tracking during
            // the stop must not reach the back end.
            m_isAnalyticsActive = false;
            auto stopping = onPool([backend = m_analyticsBackend] { return backend->stop(); });
            co_await stopping;
        }

        // Nothing else runs on the coordinator during a pass that awaited nothing.
        if (awaited && m_desiredConsent != applied) {
            // For example, consent 3 was being started when 0 came in: this pass ends with both
            // back ends active, and the next one stops them.
            applied = m_desiredConsent;
            continue;
        }
        // No suspension lies between the comparison above and this line, so a new consent is
        // either seen by the loop or finds the handle empty and starts a new task.
        m_reconcileTask = TaskHandle<void>();
        co_return;
    }
}

QCoro::Task<void> TelemetryCoordinator::applyCrashScope()
{
    const DiagnosticSource& source = m_diagnostics->configuration().source;
    // Collected into a local list before the first await, because setCrashTag() may change
    // m_pendingCrashTags while a tag is being sent.
    std::vector<std::pair<QString, QString>> tags{
        {m_bridgePolicy.launchIDTagKey, m_diagnostics->launchID().toString(QUuid::WithoutBraces).toLower()},
        {m_bridgePolicy.applicationTagKey, source.application},
        {m_bridgePolicy.processTagKey, source.process.rawValue()},
    };
    // Pending tags come after the three fixed ones, so a pending tag with the same key is the last
    // value sent.
    for (const auto& [key, value] : m_pendingCrashTags) // ascending by key
        tags.emplace_back(key, value);
    for (const auto& [key, value] : tags) {
        auto tagging = onPool([backend = m_crashBackend, key, value] { return backend->setTag(key, value); });
        co_await tagging;
    }
    // Read after the tags have been sent, so a user ID set in the meantime is the one passed on.
    if (m_pendingCrashUserID) {
        auto identifying =
            onPool([backend = m_crashBackend, user = m_pendingCrashUserID] { return backend->setUserID(user); });
        co_await identifying;
    }
}

// ---- the ordered queue ----------------------------------------------------------------

void TelemetryCoordinator::enqueue(Operation operation)
{
    // Only a weak reference goes into the task, so queued work does not keep the coordinator
    // alive.
    auto coordinator = weakSelf();
    std::lock_guard lock(m_queue->mutex);
    // Reading the old tail and storing the new one under a single lock makes a chain: each task
    // waits for the one before it. Two callers sharing a predecessor would lose the order.
    TaskHandle<void> previous = m_queue->tail;
    // Counted before the task exists, because the task may finish and count down before detach()
    // has returned.
    ++m_queue->pending;
    // Lets waitForQueuedWork() tell whether the tail it waited for is still the newest.
    ++m_queue->serial;
    m_queue->tail = platform::detach(TaskContext(), [previous, coordinator, operation = std::move(operation),
                                                     queue = m_queue](const TaskContext&) {
        return runQueued(previous, coordinator, operation, queue);
    });
}

QCoro::Task<void> TelemetryCoordinator::runQueued(TaskHandle<void> previous,
                                                  platform::WeakActor<TelemetryCoordinator> coordinator,
                                                  Operation operation, std::shared_ptr<QueueCell> queue)
{
    // Counts down on every way out, including an exception. It holds the queue cell itself,
    // because the coordinator may be gone by then.
    struct Done {
        std::shared_ptr<QueueCell> queue;
        ~Done() { --queue->pending; }
    } done{queue};
    if (previous.isValid()) {
        // A failure of the previous operation matters only for the order: this one still has its
        // turn.
        try {
            co_await previous;
        } catch (...) {
        }
    }
    try {
        auto running = coordinator.call([operation](TelemetryCoordinator& self) { return operation(self); });
        co_await running;
    } catch (const platform::Error& error) {
        // Cancellation is not logged, since it reports stopped work and not a failure.
        if (!platform::isCancellation(error))
            qCWarning(lcTelemetry, "Queued telemetry work failed: %s", qUtf8Printable(error.localizedDescription()));
    } catch (const std::exception& error) {
        qCWarning(lcTelemetry, "Queued telemetry work failed: %s", error.what());
    }
}

QCoro::Task<void> TelemetryCoordinator::waitForQueuedWork()
{
    // After the await only this local copy is used and no member, so the rest does not depend on
    // the coordinator still being there.
    auto queue = m_queue;
    TaskHandle<void> tail;
    quint64 serial = 0;
    {
        // The lock ends before the await; held across it, it would block enqueue() and might be
        // released on another thread.
        std::lock_guard lock(queue->mutex);
        tail = queue->tail;
        serial = queue->serial;
    }
    if (!tail.isValid())
        co_return;
    try {
        // Waiting for the tail covers all earlier operations, since each waits for its
        // predecessor. Operations added after the snapshot are not covered.
        co_await tail;
    } catch (...) {
    }
    std::lock_guard lock(queue->mutex);
    // If the serial was 5 at the snapshot and still is, the finished handle can be dropped. If it
    // is now 6, the tail belongs to a newer operation, and clearing it would let the next one run
    // out of order.
    if (queue->serial == serial)
        queue->tail = TaskHandle<void>();
}

// ---- recording ---------------------------------------------------------------------

QUuid TelemetryCoordinator::record(DiagnosticLevel level, DiagnosticEventName name, QUuid id,
                                   std::optional<QDateTime> timestamp, std::optional<DiagnosticOutcome> outcome,
                                   std::optional<DiagnosticDuration> duration, std::optional<QString> summary,
                                   DiagnosticMetadata metadata)
{
    // Taken at the call, so the time an event spends in the queue does not shift its timestamp.
    const QDateTime when = timestamp ? *timestamp : m_now();
    // The journal entry is handed over directly and does not wait for the telemetry queue. The
    // arguments are copied here because the next statement moves from them.
    m_diagnostics->enqueueCapture(
        m_diagnostics->makeEvent(level, name, id, when, outcome, duration, summary, metadata));
    BridgedEvent event{id,      when,     level,   std::move(name), outcome, duration, std::move(summary),
                       std::move(metadata)};
    // Only the bridging is queued. The event travels unsanitized inside the process and is
    // sanitized in bridgeRecordedEvent().
    enqueue([event = std::move(event)](TelemetryCoordinator& self) { return self.bridgeRecordedEvent(event); });
    return id;
}

QCoro::Task<void> TelemetryCoordinator::bridgeRecordedEvent(BridgedEvent event)
{
    // Judged when the queue reaches the event, not when it was recorded: an event recorded with
    // crash reporting on is dropped if it has been switched off since.
    if (!m_isCrashReportingActive || !m_crashBackend)
        co_return;
    DiagnosticMetadata metadata = event.metadata;
    // Outcome and duration have no field of their own in a breadcrumb or report, so they go into
    // the metadata, before sanitizing so that the policy sees them too.
    if (event.outcome)
        metadata.set(QStringLiteral("outcome"), DiagnosticValue(DiagnosticOutcomes::rawValue(*event.outcome)));
    if (event.duration)
        metadata.set(QStringLiteral("durationMs"), DiagnosticValue(qint64(event.duration->milliseconds)));
    metadata = m_privacyPolicy.sanitize(metadata);
    // The event name stands in for a missing summary. The dereference relies on sanitizeSummary()
    // returning a value whenever it is given one.
    const QString message = event.summary ? *m_privacyPolicy.sanitizeSummary(event.summary) : event.name.rawValue();

    const auto& breadcrumbLevel = m_bridgePolicy.breadcrumbMinimumLevel;
    // An unset minimum level turns breadcrumbs off altogether. The breadcrumb is sent before the
    // report for the same event.
    if (breadcrumbLevel && event.level >= *breadcrumbLevel) {
        CrashBreadcrumb breadcrumb(event.timestamp, event.level, diagnosticsCategory, message, metadata);
        auto sending = onPool([backend = m_crashBackend, breadcrumb] { return backend->addBreadcrumb(breadcrumb); });
        co_await sending;
    }
    const auto& reportLevel = m_bridgePolicy.errorReportMinimumLevel;
    // Checked again: crash reporting may have been switched off meanwhile.
    if (reportLevel && event.level >= *reportLevel && m_isCrashReportingActive) {
        // The same failure again (one name, one message) within the interval
        // is no new report: a store that fails every save sends one a minute.
        const QString key = event.name.rawValue() + QLatin1Char('\n') + message;
        // The interval counts from the last report sent, since a suppressed one does not update
        // the table. With an interval of 60 s and a report at 0, repeats at 20 and 50 are dropped
        // and one at 61 is sent. An invalid timestamp, or one earlier than the last, is not
        // treated as a repeat.
        const auto last = m_lastErrorReports.constFind(key);
        if (last != m_lastErrorReports.constEnd() && event.timestamp.isValid() && last->isValid()
            && last->msecsTo(event.timestamp) >= 0 && last->secsTo(event.timestamp) < kIdenticalReportIntervalSeconds)
            co_return;
        // Messages can vary without end, so the table is emptied at 256 entries. The cost is that
        // a repeat may be reported again before its interval is over.
        if (m_lastErrorReports.size() >= 256)
            m_lastErrorReports.clear();
        // Entered before the await, so that an identical event bridged while this report is being
        // sent is already held back.
        m_lastErrorReports.insert(key, event.timestamp);
        // The report keeps the event's ID, so it can be matched with the journal entry. The
        // fingerprint is the event name alone, which gives reports of one event the same
        // fingerprint whatever their messages.
        ErrorReport report(event.id, event.timestamp, event.level, m_diagnostics->configuration().source.application,
                           std::nullopt, recordedEventTypeName, event.name, message,
                           QStringList{event.name.rawValue()}, metadata);
        auto sending = onPool([backend = m_crashBackend, report] { return backend->capture(report); });
        co_await sending;
    }
}

QCoro::Task<DiagnosticAppendOutcome> TelemetryCoordinator::performRecord(
    DiagnosticLevel level, DiagnosticEventName name, QUuid id, std::optional<QDateTime> timestamp,
    std::optional<DiagnosticOutcome> outcome, std::optional<DiagnosticDuration> duration,
    std::optional<QString> summary, DiagnosticMetadata metadata)
{
    // The invalid timestamp stands for "not given"; performRecordBody() fills it in once it runs
    // on the coordinator.
    BridgedEvent event{id, QDateTime(), level, std::move(name), outcome, duration, std::move(summary),
                       std::move(metadata)};
    if (timestamp)
        event.timestamp = *timestamp;
    return isolated([this, event = std::move(event)] { return performRecordBody(event); });
}

QCoro::Task<DiagnosticAppendOutcome> TelemetryCoordinator::performRecordBody(BridgedEvent event)
{
    // Filled in before recording, so the journal entry and the bridged event carry the same time.
    // A timestamp that was passed in but is invalid is replaced as well.
    if (!event.timestamp.isValid())
        event.timestamp = m_now();
    auto recording = m_diagnostics->record(event.level, event.name, event.id, event.timestamp, event.outcome,
                                           event.duration, event.summary, event.metadata);
    const DiagnosticAppendOutcome outcome = co_await recording; // a failure sends nothing
    // Bridged directly and not through the queue, so it can overtake events from record() that are
    // still waiting.
    auto bridging = bridgeRecordedEvent(event);
    co_await bridging;
    co_return outcome;
}

void TelemetryCoordinator::track(QString name, DiagnosticMetadata properties, std::optional<bool> recordLocally,
                                 std::optional<QDateTime> timestamp)
{
    // Fixed now, because the queued body may run much later and would otherwise take its own time.
    const QDateTime when = timestamp ? *timestamp : m_now();
    enqueue([name = std::move(name), properties = std::move(properties), recordLocally,
             when](TelemetryCoordinator& self) {
        return self.performTrackBody(name, properties, recordLocally, when);
    });
}

// Skips the queue and gives the caller something to await; earlier track() calls may still be
// waiting when it runs.
QCoro::Task<void> TelemetryCoordinator::performTrack(QString name, DiagnosticMetadata properties,
                                                     std::optional<bool> recordLocally,
                                                     std::optional<QDateTime> timestamp)
{
    return isolated([this, name = std::move(name), properties = std::move(properties), recordLocally, timestamp] {
        return performTrackBody(name, properties, recordLocally, timestamp);
    });
}

QCoro::Task<void> TelemetryCoordinator::performTrackBody(QString name, DiagnosticMetadata properties,
                                                         std::optional<bool> recordLocally,
                                                         std::optional<QDateTime> timestamp)
{
    // An empty name is ignored here, because AnalyticsEventPayload throws on one.
    if (name.isEmpty())
        co_return;
    const QDateTime when = timestamp ? *timestamp : m_now();
    // Sanitized once, and the same result goes to the journal, the breadcrumb and the analytics
    // event.
    const DiagnosticMetadata sanitized = m_privacyPolicy.sanitize(properties);

    // A choice made in the call wins over the policy in both directions; the policy decides only
    // when none was made.
    if (recordLocally.value_or(m_bridgePolicy.recordTrackedAnalyticsLocally)) {
        try {
            // The event "opened" is stored in the journal as "analytics.opened".
            auto recording = m_diagnostics->record(DiagnosticLevel::info, DiagnosticEventName(analyticsPrefix + name),
                                                   QUuid::createUuid(), when, std::nullopt, std::nullopt,
                                                   std::nullopt, sanitized);
            co_await recording;
        } catch (...) {
            // The back ends still get the event.
        }
    }
    // Depends on crash reporting alone, so a tracked event can leave a breadcrumb while analytics
    // is off.
    if (m_isCrashReportingActive && m_bridgePolicy.recordTrackedAnalyticsAsBreadcrumbs && m_crashBackend) {
        CrashBreadcrumb breadcrumb(when, DiagnosticLevel::info, analyticsCategory, name, sanitized);
        auto sending = onPool([backend = m_crashBackend, breadcrumb] { return backend->addBreadcrumb(breadcrumb); });
        co_await sending;
    }
    // Read after the awaits above, so an event whose analytics consent was withdrawn meanwhile is
    // not sent.
    if (m_isAnalyticsActive && m_analyticsBackend) {
        AnalyticsEventPayload payload(name, sanitized, when);
        auto sending = onPool([backend = m_analyticsBackend, payload] { return backend->capture(payload); });
        co_await sending;
    }
}

TelemetryCoordinator::ErrorFacts TelemetryCoordinator::factsOf(const platform::Error& error)
{
    // A throwaway report, built only to reuse its way of deriving domain, type name and
    // description from an error. The null ID and the invalid time are never read.
    const ErrorReport derived(error, QUuid(), QDateTime(), DiagnosticLevel::error);
    return ErrorFacts{derived.domain, derived.code.value_or(error.code()), derived.typeName, derived.summary};
}

void TelemetryCoordinator::recordError(const platform::Error& error, DiagnosticLevel level, DiagnosticEventName name,
                                       std::optional<QString> summary, std::optional<QStringList> fingerprint,
                                       DiagnosticMetadata metadata, std::optional<QDateTime> timestamp)
{
    const QDateTime when = timestamp ? *timestamp : m_now();
    // The facts are copied out of the error during the call, because the reference may no longer
    // be valid when the queue gets here.
    enqueue([facts = factsOf(error), level, name = std::move(name), summary = std::move(summary),
             fingerprint = std::move(fingerprint), metadata = std::move(metadata),
             when](TelemetryCoordinator& self) {
        return self.performRecordErrorBody(facts, level, name, summary, fingerprint, metadata, when);
    });
}

QCoro::Task<void> TelemetryCoordinator::performRecordError(const platform::Error& error, DiagnosticLevel level,
                                                           DiagnosticEventName name, std::optional<QString> summary,
                                                           std::optional<QStringList> fingerprint,
                                                           DiagnosticMetadata metadata,
                                                           std::optional<QDateTime> timestamp)
{
    // The facts are taken before the switch to the coordinator, so the body does not touch the
    // caller's error.
    return isolated([this, facts = factsOf(error), level, name = std::move(name), summary = std::move(summary),
                     fingerprint = std::move(fingerprint), metadata = std::move(metadata), timestamp] {
        return performRecordErrorBody(facts, level, name, summary, fingerprint, metadata, timestamp);
    });
}

// Journals the error as a failed event and then reports it. Unlike bridgeRecordedEvent(), it
// applies no minimum level and does not hold back repeats: each call made while crash reporting is
// active sends a report.
QCoro::Task<void> TelemetryCoordinator::performRecordErrorBody(ErrorFacts facts, DiagnosticLevel level,
                                                               DiagnosticEventName name,
                                                               std::optional<QString> summary,
                                                               std::optional<QStringList> fingerprint,
                                                               DiagnosticMetadata metadata,
                                                               std::optional<QDateTime> timestamp)
{
    const QDateTime when = timestamp ? *timestamp : m_now();
    // One ID for both the journal entry and the report, so the two can be matched.
    const QUuid id = QUuid::createUuid();
    const QString summaryText = summary ? *summary : facts.description;
    QStringList reportFingerprint;
    // An empty fingerprint counts as none. The event "store.save" with domain "disk" and code 28
    // then gets the three parts "store.save", "disk" and "28".
    if (fingerprint && !fingerprint->isEmpty())
        reportFingerprint = *fingerprint;
    else
        reportFingerprint << name.rawValue() << facts.domain << QString::number(facts.code);
    // Added before sanitizing, so the privacy policy applies to these two entries as well.
    metadata.set(QStringLiteral("errorDomain"), DiagnosticValue(facts.domain));
    metadata.set(QStringLiteral("errorCode"), DiagnosticValue(qint64(facts.code)));
    const DiagnosticMetadata sanitized = m_privacyPolicy.sanitize(metadata);
    const QString cutSummary = *m_privacyPolicy.sanitizeSummary(summaryText);

    try {
        auto recording = m_diagnostics->record(level, name, id, when, DiagnosticOutcome::failure, std::nullopt,
                                               cutSummary, sanitized);
        co_await recording;
    } catch (...) {
        // The report is still sent.
    }
    // Checked after the journal write, because consent may have been withdrawn while that was
    // suspended.
    if (m_isCrashReportingActive && m_crashBackend) {
        ErrorReport report(id, when, level, facts.domain, facts.code, facts.typeName, name, cutSummary,
                           reportFingerprint, sanitized);
        auto sending = onPool([backend = m_crashBackend, report] { return backend->capture(report); });
        co_await sending;
    }
}

// ---- identities and scope -------------------------------------------------------------

QCoro::Task<void> TelemetryCoordinator::identifyAnalytics(QString distinctID, DiagnosticMetadata properties)
{
    return isolated([this, distinctID = std::move(distinctID),
                     properties = std::move(properties)]() -> QCoro::Task<void> {
        AnalyticsIdentity identity{distinctID, m_privacyPolicy.sanitize(properties)};
        // Remembered even while analytics is off, so that applyConsent() can send it after the
        // next start.
        m_pendingAnalyticsIdentity = identity;
        if (m_isAnalyticsActive && m_analyticsBackend) {
            auto sending = onPool([backend = m_analyticsBackend, identity] {
                return backend->identify(identity.distinctID, identity.traits);
            });
            co_await sending;
        }
    });
}

QCoro::Task<void> TelemetryCoordinator::resetAnalyticsIdentity()
{
    return isolated([this]() -> QCoro::Task<void> {
        // Forgotten first and regardless of whether analytics is active; otherwise the next start
        // would bring the old identity back.
        m_pendingAnalyticsIdentity.reset();
        if (m_isAnalyticsActive && m_analyticsBackend) {
            auto sending = onPool([backend = m_analyticsBackend] { return backend->reset(); });
            co_await sending;
        }
    });
}

QCoro::Task<void> TelemetryCoordinator::setCrashUserID(std::optional<QString> userID)
{
    return isolated([this, userID = std::move(userID)]() -> QCoro::Task<void> {
        // No value clears the remembered user, and an active back end is told so below. While
        // crash reporting is off, the value waits for applyCrashScope().
        m_pendingCrashUserID = userID;
        if (m_isCrashReportingActive && m_crashBackend) {
            auto sending = onPool([backend = m_crashBackend, userID] { return backend->setUserID(userID); });
            co_await sending;
        }
    });
}

QCoro::Task<void> TelemetryCoordinator::setCrashTag(QString key, QString value)
{
    return isolated([this, key = std::move(key), value = std::move(value)]() -> QCoro::Task<void> {
        // The tag is wrapped in a one-entry metadata object so that the privacy policy judges its
        // key and value like any other metadata.
        DiagnosticMetadata entry;
        entry.set(key, DiagnosticValue(value));
        const DiagnosticMetadata sanitized = m_privacyPolicy.sanitize(entry);
        const std::optional<DiagnosticValue> kept = sanitized.value(key);
        if (!kept || !kept->string())
            co_return; // the key was dropped or changed by the privacy policy
        // The sanitized text is used from here on, as it may differ from the value passed in.
        const QString text = *kept->string();
        // Kept for every later start of the crash back end; setting the same key again replaces
        // the text.
        m_pendingCrashTags[key] = text;
        if (m_isCrashReportingActive && m_crashBackend) {
            auto sending = onPool([backend = m_crashBackend, key, text] { return backend->setTag(key, text); });
            co_await sending;
        }
    });
}

// ---- flush, export, clear --------------------------------------------------------------

QCoro::Task<bool> TelemetryCoordinator::flush(double timeoutSeconds)
{
    return isolated([this, timeoutSeconds] { return flushBody(timeoutSeconds); });
}

// Waits for each stage in turn against one common deadline and returns whether all of them
// finished. Later stages are skipped once time has run out. Queued operations can run on this
// coordinator meanwhile, because the body is suspended while it waits.
QCoro::Task<bool> TelemetryCoordinator::flushBody(double timeoutSeconds)
{
    using namespace std::chrono;
    Clock* clock = &timerClock();
    // Up to ten years; NaN and negative values give no time at all.
    const double seconds = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 315360000.0);
    // An absolute time, so the stages share the budget instead of each getting the full timeout.
    // The limit of 315360000 s is 3650 days, about 3.2e17 ns, which fits in 64 bits even at
    // nanosecond resolution.
    const Clock::Duration deadline =
        clock->now(platform::ClockKind::Boot) + duration_cast<Clock::Duration>(duration<double>(seconds));
    // A strong reference for the task below, which may still be running after a timeout has ended
    // this body.
    auto self = std::static_pointer_cast<TelemetryCoordinator>(shared_from_this());

    bool inTime = true;
    {
        // The queue comes first, because its operations write to the journal and hand events to
        // the back ends that are flushed later.
        auto waiting = finishesBy(asTask([self] { return self->waitForQueuedWork(); }), deadline, clock);
        inTime = co_await waiting;
    }
    if (inTime) {
        auto diagnostics = m_diagnostics;
        auto waiting = finishesBy(asTask([diagnostics] { return diagnostics->waitForCaptures(); }), deadline, clock);
        inTime = co_await waiting;
    }
    // Worked out even when time is already up, so that the warning can name a flush that was never
    // begun.
    const bool analyticsDue = m_isAnalyticsActive && m_analyticsBackend;
    bool analyticsFlushed = false;
    if (inTime && analyticsDue) {
        auto flushing = finishesBy(asTask([backend = m_analyticsBackend] { return backend->flush(); }), deadline, clock);
        // Sets both flags at once: the first steers the next stage, the second is for the warning.
        inTime = analyticsFlushed = co_await flushing;
    }
    const bool crashDue = m_isCrashReportingActive && m_crashBackend;
    bool crashFlushed = false;
    if (inTime && crashDue) {
        const Clock::Duration remaining = deadline - clock->now(platform::ClockKind::Boot);
        const double remainingSeconds = std::max(0.0, duration_cast<duration<double>>(remaining).count());
        // Gives the back end only what is left. With a timeout of 5 s and 3.2 s already used, it
        // gets 1.8 s; with the deadline passed, it gets 0 and not a negative number.
        const double crashTimeout = std::min(seconds, remainingSeconds);
        auto flushing = finishesBy(asTask([backend = m_crashBackend, crashTimeout] {
                                       return backend->flush(crashTimeout);
                                   }),
                                   deadline, clock);
        inTime = crashFlushed = co_await flushing;
    }
    if (!inTime) {
        QStringList left;
        // The counts are read now, after the timeout, so they show what is still open and not what
        // was open at the deadline.
        if (const qint64 queued = m_queue->pending.load())
            left << QStringLiteral("%1 queued telemetry operation(s)").arg(queued);
        if (const qint64 writes = m_diagnostics->pendingCaptureCount())
            left << QStringLiteral("%1 journal write(s)").arg(writes);
        if (analyticsDue && !analyticsFlushed)
            left << QStringLiteral("the analytics flush");
        if (crashDue && !crashFlushed)
            left << QStringLiteral("the crash-report flush");
        qCWarning(lcTelemetry, "Telemetry flush gave up after %.3g s; left: %s", seconds,
                  qUtf8Printable(left.join(QStringLiteral(", "))));
    }
    co_return inTime;
}

QCoro::Task<qint64> TelemetryCoordinator::exportDiagnostics(DiagnosticExportRange range, QString destination)
{
    // Copied before the first await, so the later steps do not go through a member.
    auto diagnostics = m_diagnostics;
    // Queue first, then captures: queued operations can themselves add journal entries, and the
    // export should contain what was recorded before the call. There is no deadline here, unlike
    // in flush().
    auto queued = waitForQueuedWork();
    co_await queued;
    auto captures = diagnostics->waitForCaptures();
    co_await captures;
    auto journal = diagnostics->journal();
    auto writing = journal->exportEvents(std::move(range), std::move(destination));
    co_return co_await writing;
}

QCoro::Task<void> TelemetryCoordinator::clearLocalDiagnostics()
{
    auto diagnostics = m_diagnostics;
    // Waits before clearing, because an entry still on its way would otherwise be written to the
    // journal just after it was emptied.
    auto queued = waitForQueuedWork();
    co_await queued;
    auto captures = diagnostics->waitForCaptures();
    co_await captures;
    auto clearing = diagnostics->clear();
    co_await clearing;
}

QCoro::Task<DiagnosticStorageSummary> TelemetryCoordinator::localStorageSummary()
{
    // Does not wait for queued work, so entries still on their way may be missing from the
    // summary.
    auto journal = m_diagnostics->journal();
    auto reading = journal->summary();
    co_return co_await reading;
}

QString TelemetryCoordinator::exportFileName(std::optional<QString> applicationName) const
{
    const DiagnosticConfiguration& configuration = m_diagnostics->configuration();
    // A name that is passed in is used as it is, even an empty one. "Notes" gives
    // "Notes-Diagnostics-", then the current day in the configured calendar, then ".jsonl".
    const QString application = applicationName ? *applicationName : configuration.source.application;
    return application + QStringLiteral("-Diagnostics-") + DiagnosticDay(m_now(), configuration.calendar).rawValue()
        + QStringLiteral(".jsonl");
}
