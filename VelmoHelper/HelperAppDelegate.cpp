/*
 * Turns three inputs, lists of running applications, launch completions and sleep or wake events,
 * into delayed relaunches of the main app. updateRunningState() spots the change from running to
 * gone and hands it to handleUnexpectedExit(), where CrashLoopGuard chooses a delay or a stop.
 * scheduleLaunch() waits on a single timer that ends in launchMainApp(), and failed launches come
 * back through scheduleRetryAfterFailure() with their own back-off. The launchedByHelper flag in
 * the suite tells a crash from a quit: it is set here once the app runs, and an exit that finds it
 * cleared is not relaunched. During sleep the work is parked in m_pendingWakeAction until
 * handleDidWake() takes it up.
 */
#include "VelmoHelper/HelperAppDelegate.h"

#include "DiagnosticsKit/CrashLoopGuard.h"
#include "Platform/Defaults/UserDefaults.h"
#include "VelmoHelper/HelperDiagnostics.h"
#include "VelmoHelper/HelperIdentity.h"
#include "VelmoHelper/HelperLaunchPolicy.h"

#include <QPointer>

#include <chrono>
#include <cmath>

namespace {

// An exit whose suite cannot be opened is relaunched uncounted; never in a tight loop.
constexpr double kUncountedRelaunchDelay = 2;
constexpr double kWakeDelay = 3;
// With the delays of scheduleRetryAfterFailure() this allows 2+4+8+16+32+60+60+60 = 242 seconds of
// waiting before it gives up.
constexpr qint64 kMaxRetries = 8;

// For log text only: 2.9 becomes 2, and an unknown uptime becomes -1.
qint64 wholeSeconds(std::optional<double> seconds)
{
    return seconds ? qint64(*seconds) : -1;
}

} // namespace

HelperAppDelegate::HelperAppDelegate(HelperEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    // A null clock is replaced here because scheduling and cancelling dereference it unchecked.
    if (!m_env.clock)
        m_env.clock = &platform::Clock::system();
}

HelperAppDelegate::~HelperAppDelegate()
{
    cancelRetry();
}

void HelperAppDelegate::cancelRetry()
{
    // Zero means that no timer is pending. Resetting the id also disarms a callback that has
    // already fired but not yet run on this thread, since it compares ids in scheduleLaunch().
    if (m_retryTimer != 0)
        m_env.clock->cancel(m_retryTimer);
    m_retryTimer = 0;
}

// Asks the environment afresh instead of using m_isMainAppRunning, which is only as recent as the
// last list or launch completion.
bool HelperAppDelegate::isMainAppRunningNow() const
{
    const QString id = HelperIdentity::mainAppBundleIdentifier();
    for (const RunningApplication& app : m_env.runningApplications())
        if (!app.bundleIdentifier.isEmpty() && app.bundleIdentifier == id && !app.isTerminated)
            return true;
    return false;
}

bool HelperAppDelegate::isCrashLoopTripped() const
{
    const auto suite = m_env.openSuite();
    // A suite that cannot be opened counts as not tripped.
    if (!suite || !suite->boolValue(CrashLoopGuard::Keys::tripped))
        return false;
    qCInfo(lcHelper) << "Crash loop guard is tripped, waiting for the user to open Velmo.";
    return true;
}

void HelperAppDelegate::evaluateStartState()
{
    const auto suite = m_env.openSuite();
    const bool keepRunning = suite && suite->boolValue(HelperKeys::keepBackgroundRunning);
    const bool launchedByHelper = suite && suite->boolValue(HelperKeys::launchedByHelper);
    qCInfo(lcHelper, "keepBackgroundRunning: %d, marked as launched: %d", keepRunning, launchedByHelper);
    // Also taken when the suite could not be opened, so suite is not null below this block.
    if (!keepRunning) {
        qCInfo(lcHelper) << "Keep background running is disabled, exiting.";
        m_env.terminate();
        return;
    }
    const bool running = isMainAppRunningNow();
    qCInfo(lcHelper, "Main app is running: %d", running);
    if (running) {
        // An app that was already running gets the mark too; otherwise its later crash would look
        // like a user quit and not be relaunched.
        suite->setBool(HelperKeys::launchedByHelper, true);
        suite->synchronize();
        m_retryCount = 0;
        return;
    }
    // Without the mark the helper stays alive and waits instead of launching.
    if (launchedByHelper && !isCrashLoopTripped())
        launchMainApp();
}

void HelperAppDelegate::recordFailure(DiagnosticLevel level, DiagnosticMetadata metadata)
{
    m_env.record(level, HelperDiagnostics::helperMainAppRelaunchFail, DiagnosticOutcome::failure, std::move(metadata));
}

void HelperAppDelegate::launchMainApp()
{
    // One launch at a time: the flag stays set until handleLaunchCompletion() or one of the early
    // exits below clears it.
    if (m_isLaunching)
        return;
    if (m_isSystemSleeping) {
        qCInfo(lcHelper) << "System is sleeping, deferring main app launch until wake";
        // A parked handleUnexpectedExit is kept, because that exit still has to be counted by the
        // guard; a plain relaunch would skip the count.
        if (m_pendingWakeAction == PendingWakeAction::none)
            m_pendingWakeAction = PendingWakeAction::relaunch;
        return;
    }
    // The app may have been started by other means while the timer ran.
    if (isMainAppRunningNow()) {
        qCDebug(lcHelper) << "Main app is already running, not launching it";
        cancelRetry();
        m_retryCount = 0;
        return;
    }
    m_isLaunching = true;
    const auto appPath = m_env.resolveMainApp();
    if (!appPath) {
        qCInfo(lcHelper) << "Main app not found, it may be updating";
        // Cleared before the retry is scheduled, or the retry's own call would return at the
        // m_isLaunching check.
        m_isLaunching = false;
        recordFailure(DiagnosticLevel::notice, {{QStringLiteral("reason"), "update-in-progress"},
                                                {QStringLiteral("detail"), "main-app-not-found"},
                                                {QStringLiteral("attempt"), m_retryCount}});
        scheduleRetryAfterFailure();
        return;
    }
    // A bundle with an update reason is not opened. The deferral counts as a failed attempt and
    // uses up the same retry budget as a real launch error.
    if (const auto reason = m_env.bundleUpdateReason(*appPath)) {
        qCInfo(lcHelper).noquote() << QStringLiteral("Main app bundle is being updated (%1), deferring launch").arg(*reason);
        m_isLaunching = false;
        recordFailure(DiagnosticLevel::notice, {{QStringLiteral("reason"), "update-in-progress"},
                                                {QStringLiteral("detail"), *reason},
                                                {QStringLiteral("attempt"), m_retryCount}});
        scheduleRetryAfterFailure();
        return;
    }
    qCDebug(lcHelper).noquote() << "Opening main app" << *appPath;
    // The completion may come on another thread or after this object is gone, so it moves to the
    // object's thread and checks the pointer again there.
    QPointer<HelperAppDelegate> self(this);
    m_env.openApplication(*appPath, [self](std::optional<RunningApplication> app, std::optional<platform::Error> error) {
        if (!self)
            return;
        QMetaObject::invokeMethod(self, [self, app, error] {
            if (self)
                self->handleLaunchCompletion(app, error);
        });
    });
}

void HelperAppDelegate::scheduleRetryAfterFailure()
{
    if (m_isSystemSleeping) {
        qCInfo(lcHelper) << "System is sleeping, pausing relaunch retries until wake";
        // Returns before the count is raised, so a failure during sleep costs no retry.
        if (m_pendingWakeAction == PendingWakeAction::none)
            m_pendingWakeAction = PendingWakeAction::relaunch;
        return;
    }
    // The count stays at the limit after giving up, so a later failure gives up at once until a
    // running app or a successful launch resets it.
    if (m_retryCount >= kMaxRetries) {
        qCCritical(lcHelper) << "Max retries reached, giving up.";
        recordFailure(DiagnosticLevel::error, {{QStringLiteral("reason"), "retry-limit-reached"}});
        return;
    }
    const qint64 n = m_retryCount;
    // Raised before the wait, so the attempt value in diagnostics is 0 for the first try and 1 for
    // the first retry.
    m_retryCount = n + 1;
    // Doubles from 2 seconds: n = 0 gives 2, n = 4 gives 32, and n = 5 would give 64 but is capped
    // at 60.
    const double delay = std::min(60.0, std::pow(2.0, double(n + 1)));
    qCInfo(lcHelper, "Retry %lld/%lld in %lld seconds...", m_retryCount, kMaxRetries, qint64(delay));
    scheduleLaunch(delay);
}

void HelperAppDelegate::scheduleLaunch(double delaySeconds)
{
    // Without a delay the launch starts within this call.
    if (delaySeconds <= 0) {
        launchMainApp();
        return;
    }
    // There is at most one timer; a newer request replaces the older one.
    cancelRetry();
    const auto delay = std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(delaySeconds));
    QPointer<HelperAppDelegate> self(this);
    // The callback must compare its own id, which is known only once schedule() has returned, so
    // both sides share this box.
    auto id = std::make_shared<platform::Clock::TimerId>(0);
    *id = m_env.clock->schedule(platform::ClockKind::Boot, m_env.clock->now(platform::ClockKind::Boot) + delay, [self, id] {
        if (!self)
            return;
        QMetaObject::invokeMethod(self, [self, id] {
            if (!self || self->m_retryTimer != *id)
                return; // cancelled or replaced meanwhile
            // Reset before launching: a launch that fails at once schedules a new timer, and
            // clearing afterwards would lose its id.
            self->m_retryTimer = 0;
            self->launchMainApp();
        });
    });
    m_retryTimer = *id;
}

void HelperAppDelegate::handleLaunchCompletion(std::optional<RunningApplication> application,
                                               std::optional<platform::Error> error)
{
    m_isLaunching = false;
    if (error) {
        const HelperLaunchPolicy::LaunchErrorDetails details(*error);
        DiagnosticMetadata metadata{{QStringLiteral("attempt"), m_retryCount},
                                    {QStringLiteral("errorDomain"), details.domain},
                                    {QStringLiteral("errorCode"), details.code}};
        if (details.underlyingDomain)
            metadata.set(QStringLiteral("underlyingErrorDomain"), *details.underlyingDomain);
        if (details.underlyingCode)
            metadata.set(QStringLiteral("underlyingErrorCode"), *details.underlyingCode);
        // Both branches retry alike; they differ in the level recorded, notice for an update and
        // error for the rest, and in the reason and detail.
        if (details.isUpdateInProgress) {
            const QString detail = details.isBeingUpdatedOSStatus ? QStringLiteral("launch-error-being-updated")
                                                                  : QStringLiteral("launch-error");
            qCInfo(lcHelper).noquote() << QStringLiteral("Main app launch failed while updating (%1): %2")
                                              .arg(detail, error->localizedDescription());
            metadata.set(QStringLiteral("reason"), "update-in-progress");
            metadata.set(QStringLiteral("detail"), detail);
            recordFailure(DiagnosticLevel::notice, metadata);
        } else {
            qCCritical(lcHelper).noquote() << "Failed to launch main app:" << error->localizedDescription();
            recordFailure(DiagnosticLevel::error, metadata);
        }
        scheduleRetryAfterFailure();
        return;
    }
    // Marked before it is logged: a quit that follows the log line must
    // find the mark there to clear.
    if (const auto suite = m_env.openSuite()) {
        suite->setBool(HelperKeys::launchedByHelper, true);
        suite->synchronize();
    }
    qCInfo(lcHelper) << "Main app launched successfully";
    m_env.record(DiagnosticLevel::notice, HelperDiagnostics::helperMainAppRelaunch, DiagnosticOutcome::success,
                 {{QStringLiteral("attempt"), m_retryCount}});
    // Reset only after the event above has reported how many retries the launch took.
    m_retryCount = 0;
    // Takes the app as running without waiting for the watcher, so that an early exit is still
    // noticed. The pid test rejects a late completion: if process 500 was already seen to exit,
    // adopting it again would count the same exit twice.
    if (m_isMainAppRunning != true && application && application->pid > 0
        && (!m_lastExitedPID || *m_lastExitedPID != application->pid)) {
        m_isMainAppRunning = true;
        m_mainAppLaunchDate = application->launchDate.value_or(m_env.now());
        m_mainAppPID = application->pid;
    }
    // If the new process has already gone, this call sees the change from running to absent and
    // handles the exit now.
    updateRunningState(m_env.runningApplications());
}

void HelperAppDelegate::updateRunningState(const QList<RunningApplication>& applications)
{
    const QString id = HelperIdentity::mainAppBundleIdentifier();
    const RunningApplication* found = nullptr;
    for (const RunningApplication& app : applications)
        if (app.bundleIdentifier == id && !app.isTerminated) {
            found = &app;
            break;
        }
    // Unset until the first observation, so a first list without the app is not taken for an exit.
    const std::optional<bool> previous = m_isMainAppRunning;
    if (found) {
        m_isMainAppRunning = true;
        // Only on the change to running, so repeated lists keep the first launch date and pid.
        // Without a launch date, uptime counts from this sighting.
        if (previous != true) {
            m_mainAppLaunchDate = found->launchDate.value_or(m_env.now());
            m_mainAppPID = found->pid;
        }
        // A running app makes any waiting retry or parked wake action pointless.
        cancelRetry();
        m_retryCount = 0;
        m_pendingWakeAction = PendingWakeAction::none;
        return;
    }
    m_isMainAppRunning = false;
    if (previous != true)
        return;
    // Kept for handleLaunchCompletion(), which may still deliver this pid.
    m_lastExitedPID = m_mainAppPID;
    m_mainAppPID.reset();

    // The app marks a quit just before it exits, possibly before the file
    // watcher has told us: read the file itself.
    const auto suite = m_env.openSuite();
    if (suite)
        suite->synchronize();
    if (!suite || !suite->boolValue(HelperKeys::keepBackgroundRunning)) {
        qCInfo(lcHelper) << "Keep alive disabled, exiting.";
        m_env.terminate();
        return;
    }
    if (!suite->boolValue(HelperKeys::launchedByHelper)) {
        qCInfo(lcHelper) << "Main app exited normally (user quit), not relaunching.";
        return;
    }
    std::optional<double> uptime;
    if (m_mainAppLaunchDate)
        uptime = double(m_mainAppLaunchDate->msecsTo(m_env.now())) / 1000.0;
    m_mainAppLaunchDate.reset();
    if (m_isSystemSleeping) {
        qCInfo(lcHelper) << "Main app exited while system is sleeping, deferring relaunch until wake.";
        // Replaces even a parked relaunch, since this exit must be counted. The uptime is taken
        // now, so the time until wake does not add to it.
        m_pendingWakeAction = PendingWakeAction::handleUnexpectedExit;
        m_pendingExitUptime = uptime;
        cancelRetry();
        return;
    }
    handleUnexpectedExit(uptime, 0);
}

void HelperAppDelegate::handleUnexpectedExit(std::optional<double> uptime, double minimumDelay)
{
    const auto suite = m_env.openSuite();
    if (!suite) {
        // Without the suite the guard cannot count. The delay is 2 seconds normally and 3 after a
        // wake, whose minimum is larger.
        scheduleLaunch(std::max(minimumDelay, kUncountedRelaunchDelay));
        return;
    }
    const LaunchResourceSnapshot snapshot = m_env.captureSnapshot();
    CrashLoopGuard guard(*suite, m_env.now);
    const CrashLoopGuard::ExitDecision decision = guard.recordUnexpectedExit(uptime, snapshot);
    if (decision.trip) {
        // Prefers the snapshot stored under the guard's key and falls back to the one just
        // captured.
        const LaunchResourceSnapshot stored =
            guard.readSnapshot(CrashLoopGuard::Keys::trippedResources).value_or(snapshot);
        qCCritical(lcHelper).noquote() << QStringLiteral("Main app exited %1 times (%2, resourceAlert=%3), stop relaunching.")
                                              .arg(decision.exitCount)
                                              .arg(CrashLoopGuard::reasonText(decision.reason),
                                                   LaunchResourceSnapshot::alertText(stored.resourceAlert()));
        cancelRetry();
        m_env.record(DiagnosticLevel::error, HelperDiagnostics::helperCrashLoopTrip, DiagnosticOutcome::failure,
                     HelperDiagnostics::crashLoopTripMetadata(decision.exitCount, uptime, decision.reason, stored));
        return;
    }
    // The longer wait wins: after a wake, a guard delay of 1 becomes 3, while 10 stays 10.
    const double delay = std::max(decision.relaunchDelay, minimumDelay);
    qCInfo(lcHelper, "Main app exited unexpectedly after %llds, relaunching in %llds...", wholeSeconds(uptime),
           qint64(delay));
    scheduleLaunch(delay);
}

void HelperAppDelegate::handleWillSleep()
{
    m_isSystemSleeping = true;
    // A waiting retry becomes a relaunch on wake, and the rest of its delay is dropped. A launch
    // already under way is not stopped; if it fails during sleep, scheduleRetryAfterFailure()
    // parks it.
    if (m_retryTimer != 0) {
        if (m_pendingWakeAction == PendingWakeAction::none)
            m_pendingWakeAction = PendingWakeAction::relaunch;
        cancelRetry();
    }
    qCInfo(lcHelper) << "System will sleep, pausing helper relaunches until wake.";
}

void HelperAppDelegate::handleDidWake()
{
    m_isSystemSleeping = false;
    if (m_pendingWakeAction == PendingWakeAction::none)
        return;
    // Taken out and cleared before acting, so each early return below leaves nothing parked for
    // the next wake.
    const PendingWakeAction action = m_pendingWakeAction;
    const std::optional<double> uptime = m_pendingExitUptime;
    m_pendingWakeAction = PendingWakeAction::none;
    m_pendingExitUptime.reset();
    if (isMainAppRunningNow())
        return;
    const auto suite = m_env.openSuite();
    // The settings may have changed since the work was parked, so they are read again before
    // anything is launched.
    if (suite)
        suite->synchronize();
    if (!suite || !suite->boolValue(HelperKeys::keepBackgroundRunning)) {
        qCInfo(lcHelper) << "Keep alive disabled after wake, exiting.";
        m_env.terminate();
        return;
    }
    if (!suite->boolValue(HelperKeys::launchedByHelper) || isCrashLoopTripped())
        return;
    // An exit goes through the guard with the uptime measured when it happened; a deferred
    // relaunch is not counted as an exit.
    if (action == PendingWakeAction::handleUnexpectedExit) {
        handleUnexpectedExit(uptime, kWakeDelay);
        return;
    }
    qCInfo(lcHelper, "System woke, scheduling deferred main app relaunch in %llds...", qint64(kWakeDelay));
    scheduleLaunch(kWakeDelay);
}
