/*
 * Measures how long opening the interface takes and turns each opening into a log line and a
 * diagnostic event. The profiler hands out a session, code along the way writes its timings there,
 * and endOpening() queues a last step that times layout and paint. The session is finished once
 * that step has run and no snapshot apply is pending, or when a timeout gives up on the applies.
 * Finishing calls the recorder at most once. Times are in milliseconds, counted from a monotonic
 * clock in nanoseconds.
 */
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"

#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Core/Logging.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <ctime>

VELMO_LOGGING_CATEGORY(lcInterfaceOpen, "app.velmo.Velmo.Diagnostics")

quint64 monotonicNanoseconds()
{
    // The monotonic clock does not jump when the wall time is set, so differences between two
    // readings stay meaningful; the absolute value is not a date.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return quint64(now.tv_sec) * 1'000'000'000ULL + quint64(now.tv_nsec);
}

namespace interfaceopen {

double roundedMilliseconds(double milliseconds)
{
    // std::round rounds halves away from zero.
    return std::round(milliseconds * 100.0) / 100.0;
}

double milliseconds(quint64 beforeNs, quint64 afterNs)
{
    // The values are unsigned, so subtracting a later time from an earlier one would wrap to a
    // huge number; such a pair counts as zero.
    if (afterNs <= beforeNs)
        return 0.0;
    // Hundredths of a millisecond in whole numbers: 1.005 ms stays exact.
    return double((afterNs - beforeNs + 5'000) / 10'000) / 100.0;
}

const DiagnosticEventName& eventName()
{
    static const DiagnosticEventName name(QStringLiteral("interface.open"));
    return name;
}

} // namespace interfaceopen

// MARK: - Session

InterfaceOpenSession::InterfaceOpenSession(int sequence, Clock clock)
    : sequence(sequence)
    , nowNs(clock ? std::move(clock) : Clock(monotonicNanoseconds))
{
    // The zero point of the session's "since start" times. It is read from the session's own
    // clock, so a clock passed in governs every reading.
    startedAtNs = nowNs();
}

double InterfaceOpenSession::millisecondsSince(quint64 beforeNs) const
{
    return interfaceopen::milliseconds(beforeNs, nowNs());
}

// Each apply gets its own token, so applies that overlap are timed separately. As long as a token
// is pending, finalizeIfComplete() holds the session open.
int InterfaceOpenSession::beginSnapshotApply()
{
    const int token = ++nextApplyToken;
    pendingApplyStartNs[token] = nowNs();
    return token;
}

void InterfaceOpenSession::endSnapshotApply(int token)
{
    const quint64 now = nowNs();
    // Durations add up while the end time is that of the latest apply: applies of 3.20 and 4.10 ms
    // give 7.30. An unknown token, or one already ended, changes no timing.
    if (const auto it = pendingApplyStartNs.find(token); it != pendingApplyStartNs.end()) {
        const double elapsed = interfaceopen::milliseconds(it->second, now);
        pendingApplyStartNs.erase(it);
        applyCompletionDurationMs = interfaceopen::roundedMilliseconds(elapsed + applyCompletionDurationMs.value_or(0.0));
        applyCompletionEndMs = interfaceopen::milliseconds(startedAtNs, now);
    }
    // Tried even for an unknown token; the conditions inside decide whether anything happens.
    finalizeIfComplete();
}

void InterfaceOpenSession::finalizeIfComplete()
{
    // The last step and the applies may end in either order, so both paths call this and whichever
    // comes last passes the check.
    if (finalized || !mainAsyncCompleted || !pendingApplyStartNs.empty())
        return;
    // Set before the handler runs, so a handler that calls back into the session cannot finish it
    // twice.
    finalized = true;
    // Moving the handler out leaves the session without one, and whatever it captured is released
    // when this call returns.
    FinalizeHandler handler = std::exchange(finalizeHandler, nullptr);
    if (handler)
        handler(*this);
}

void InterfaceOpenSession::finalizeAfterTimeout()
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (finalized)
        return;
    // Gives up on the applies still open. If one ends later, its token is no longer found and the
    // timings stay as they are.
    pendingApplyStartNs.clear();
    if (mainAsyncCompleted)
        finalizeIfComplete();
}

qint64 InterfaceOpenSession::totalMilliseconds() const
{
    // The opening lasts until the later of the two ends: a main end of 41.60 and an apply end of
    // 58.40 give 58. Before the main end is known, the current time stands in, so the result still
    // grows.
    const double mainEnd = mainAsyncEndMs ? *mainAsyncEndMs : millisecondsSinceStart();
    return std::llround(std::max(mainEnd, applyCompletionEndMs.value_or(0.0)));
}

std::optional<double> InterfaceOpenSession::performFetchOnlyMs() const
{
    // Takes the snapshot change out of the refetch time: 12.50 less 4.25 gives 8.25. Both must
    // have been measured, and a negative difference becomes zero.
    if (!appearRefetchMs || !didChangeSnapshotMs)
        return std::nullopt;
    return interfaceopen::roundedMilliseconds(std::max(0.0, *appearRefetchMs - *didChangeSnapshotMs));
}

QString InterfaceOpenSession::summaryText() const
{
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // These four parts appear in every summary. The item count prefers the snapshot's, then the
    // deferred one, then 0, so a 0 here can also mean that nothing was counted.
    QStringList parts{
        QStringLiteral("seq=%1").arg(sequence),
        QStringLiteral("total=%1ms").arg(totalMilliseconds()),
        QStringLiteral("created=%1").arg(flag(created)),
        QStringLiteral("items=%1").arg(snapshotItemCount.value_or(deferredItemCount.value_or(0))),
    };
    const std::pair<const char*, std::optional<double>> timings[] = {
        {"create", panelCreateMs},
        {"pos", panelPositionMs},
        {"reset", resetStateMs},
        {"orderFront", orderFrontMs},
        {"viewDidLoad", viewDidLoadMs},
        {"makeDS", makeDataSourceMs},
        {"initFetch", initialFetchMs},
        {"initApply", initialApplyMs},
        {"willAppear", viewWillAppearMs},
        {"didAppear", viewDidAppearMs},
        {"reconcile", reconcileMs},
        {"fetchOnly", performFetchOnlyMs()},
        {"didChange", didChangeSnapshotMs},
        {"appearLayout", appearLayoutMs},
        {"applyCall", applyDeferredMs},
        {"applyDone", applyCompletionDurationMs},
        {"asyncLayout", asyncLayoutMs},
        {"asyncDisplay", asyncDisplayMs},
        {"mainAsyncEnd", mainAsyncEndMs},
        {"applyEnd", applyCompletionEndMs},
    };
    // Steps that were not measured are left out, so a missing label differs from a time of 0.00.
    for (const auto& [label, value] : timings)
        if (value)
            parts << QStringLiteral("%1=%2ms").arg(QLatin1String(label), QString::asprintf("%.2f", *value));
    if (totalItemCount)
        parts << QStringLiteral("totalItems=%1").arg(*totalItemCount);
    if (fetchLimit)
        parts << QStringLiteral("fetchLimit=%1").arg(*fetchLimit);
    const std::pair<const char*, std::optional<bool>> flags[] = {
        {"idsChanged", snapshotIdentifiersChanged},
        {"deferredApplied", deferredSnapshotApplied},
        {"refetchSkipped", appearRefetchSkipped},
        {"reconcileReloaded", reconcileReloaded},
    };
    for (const auto& [label, value] : flags)
        if (value)
            parts << QStringLiteral("%1=%2").arg(QLatin1String(label), flag(*value));
    return parts.join(QLatin1Char(' '));
}

// MARK: - Profiler

InterfaceOpenProfiler& InterfaceOpenProfiler::shared()
{
    // Never destroyed: work it queued may outlive the application object.
    static InterfaceOpenProfiler* profiler = new InterfaceOpenProfiler;
    return *profiler;
}

InterfaceOpenProfiler::InterfaceOpenProfiler(Clock clock, Scheduler scheduler)
    : m_clock(clock ? std::move(clock) : Clock(monotonicNanoseconds))
    , m_scheduler(std::move(scheduler))
    , m_context(std::make_unique<QObject>())
{
}

InterfaceOpenProfiler::~InterfaceOpenProfiler() = default;

void InterfaceOpenProfiler::schedule(std::chrono::milliseconds delay, std::function<void()> work)
{
    // A scheduler passed in replaces the event loop, for instance to run the work by hand. It must
    // not run work from endOpening() after the profiler is gone, because that work captures this.
    if (m_scheduler) {
        m_scheduler(delay, std::move(work));
        return;
    }
    // Work still queued goes with the profiler.
    QObject* context = m_context.get();
    if (delay.count() == 0)
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
    else
        QTimer::singleShot(delay, context, std::move(work));
}

std::shared_ptr<InterfaceOpenSession> InterfaceOpenProfiler::beginOpening()
{
    // Replaces any session still active; the earlier one lives on only through the pointers others
    // hold.
    m_activeSession = std::make_shared<InterfaceOpenSession>(++m_sequence, m_clock);
    return m_activeSession;
}

void InterfaceOpenProfiler::endOpening(const std::shared_ptr<InterfaceOpenSession>& session, QWidget* window,
                                       Opening opening)
{
    // Another opening may have begun in the meantime, and its session must stay active, so only
    // the matching one is cleared.
    if (m_activeSession == session)
        m_activeSession.reset();
    // Queued rather than run directly, so the current call stack finishes first and
    // mainAsyncStartMs includes the wait. The QPointer turns null if the window is deleted before
    // the work runs.
    schedule(std::chrono::milliseconds(0),
             [this, session, window = QPointer<QWidget>(window), opening = std::move(opening)] {
                 finishOpening(session, window, opening);
             });
}

void InterfaceOpenProfiler::finishOpening(const std::shared_ptr<InterfaceOpenSession>& session, QWidget* window,
                                          const Opening& opening)
{
    InterfaceOpenSession& s = *session;
    s.mainAsyncStartMs = s.millisecondsSinceStart();
    timeInterfaceOpenStep(&s, &InterfaceOpenSession::asyncLayoutMs, [window] {
        // The layouts the show asked for, and then the paint it asked for.
        if (window)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    });
    timeInterfaceOpenStep(&s, &InterfaceOpenSession::asyncDisplayMs, [window] {
        // Delivers the repaint request queued for the top-level window now, so the paint falls
        // inside the measured step.
        if (window)
            QCoreApplication::sendPostedEvents(window->window(), QEvent::UpdateRequest);
    });
    // Read after layout and paint. A window that is hidden or gone by now makes the event an error
    // with a failed outcome.
    s.isVisible = window && window->isVisible();
    s.presentation = opening.presentation;
    s.trigger = opening.trigger;
    s.created = opening.created;
    s.positionRawValue = opening.position ? std::optional<QString>(QString::number(*opening.position)) : std::nullopt;
    s.mainAsyncEndMs = s.millisecondsSinceStart();
    // Set only after the fields above, because a finished session goes straight to the recorder,
    // which reads them.
    s.mainAsyncCompleted = true;
    // Captures a copy of the recorder, so the handler does not need the profiler when an apply
    // ends later. It has to be in place before finalizeIfComplete(), which takes it out.
    s.finalizeHandler = [recorder = m_recorder](InterfaceOpenSession& finished) {
        if (recorder)
            recorder(finished);
    };
    if (s.pendingApplyStartNs.empty()) {
        s.finalizeIfComplete();
        return;
    }
    // With applies still pending, the last endSnapshotApply() finishes the session, or else this
    // timeout does. The weak pointer keeps the timer from holding the session alive.
    schedule(finalizeTimeout, [weak = std::weak_ptr<InterfaceOpenSession>(session)] {
        if (const auto held = weak.lock())
            held->finalizeAfterTimeout();
    });
}

// MARK: - The event

namespace {

// Sets each value that was measured under its key.
template <typename T, size_t N>
void setMeasured(DiagnosticMetadata& metadata, const std::pair<const char*, std::optional<T>> (&entries)[N])
{
    // The array size is deduced from the argument, so a table can grow without a count to update.
    // Empty entries get no key, which keeps "not measured" apart from zero.
    for (const auto& [key, value] : entries)
        if (value)
            metadata.set(QLatin1String(key), DiagnosticValue(*value));
}

} // namespace

// Copies the session into an event without changing it. Call it on a finished session: before
// that, the total may still depend on the current time.
InterfaceOpenEvent interfaceOpenEvent(const InterfaceOpenSession& session)
{
    InterfaceOpenEvent event;
    DiagnosticMetadata& m = event.metadata;
    m.set(QStringLiteral("presentation"), DiagnosticValue(session.presentation));
    m.set(QStringLiteral("trigger"), DiagnosticValue(session.trigger));
    m.set(QStringLiteral("firstOpen"), DiagnosticValue(session.sequence == 1));
    m.set(QStringLiteral("sequence"), DiagnosticValue(qint64(session.sequence)));
    m.set(QStringLiteral("created"), DiagnosticValue(session.created));
    if (session.positionRawValue)
        m.set(QStringLiteral("position"), DiagnosticValue(*session.positionRawValue));
    // One table per value type, since setMeasured() takes a single type for a whole table. The
    // keys are the names under which the values are recorded, so renaming one changes the recorded
    // data.
    const std::pair<const char*, std::optional<double>> timings[] = {
        {"panelCreateMs", session.panelCreateMs},
        {"panelPositionMs", session.panelPositionMs},
        {"resetStateMs", session.resetStateMs},
        {"orderFrontMs", session.orderFrontMs},
        {"viewDidLoadMs", session.viewDidLoadMs},
        {"makeDataSourceMs", session.makeDataSourceMs},
        {"initialFetchMs", session.initialFetchMs},
        {"initialApplyMs", session.initialApplyMs},
        {"viewWillAppearMs", session.viewWillAppearMs},
        {"viewDidAppearMs", session.viewDidAppearMs},
        {"reconcileMs", session.reconcileMs},
        {"appearRefetchMs", session.appearRefetchMs},
        {"performFetchOnlyMs", session.performFetchOnlyMs()},
        {"didChangeSnapshotMs", session.didChangeSnapshotMs},
        {"appearLayoutMs", session.appearLayoutMs},
        {"applyDeferredMs", session.applyDeferredMs},
        {"applyCompletionDurationMs", session.applyCompletionDurationMs},
        {"applyCompletionEndMs", session.applyCompletionEndMs},
        {"mainAsyncStartMs", session.mainAsyncStartMs},
        {"asyncLayoutMs", session.asyncLayoutMs},
        {"asyncDisplayMs", session.asyncDisplayMs},
        {"mainAsyncEndMs", session.mainAsyncEndMs},
    };
    setMeasured(m, timings);
    const std::pair<const char*, std::optional<qint64>> counts[] = {
        {"reconcileVisibleCount", session.reconcileVisibleCount},
        {"reconcileSnapshotCount", session.reconcileSnapshotCount},
        {"snapshotItemCount", session.snapshotItemCount},
        {"deferredItemCount", session.deferredItemCount},
        {"totalItemCount", session.totalItemCount},
        {"fetchLimit", session.fetchLimit},
    };
    setMeasured(m, counts);
    const std::pair<const char*, std::optional<bool>> flags[] = {
        {"reconcileReloaded", session.reconcileReloaded},
        {"appearRefetchSkipped", session.appearRefetchSkipped},
        {"snapshotIdentifiersChanged", session.snapshotIdentifiersChanged},
        {"deferredSnapshotApplied", session.deferredSnapshotApplied},
    };
    setMeasured(m, flags);
    // Visibility alone decides level and outcome; a slow opening that ends visible is still a
    // success.
    event.level = session.isVisible ? DiagnosticLevel::info : DiagnosticLevel::error;
    event.outcome = session.isVisible ? DiagnosticOutcome::success : DiagnosticOutcome::failure;
    event.duration = DiagnosticDuration(session.totalMilliseconds());
    return event;
}

void recordInterfaceOpen(const InterfaceOpenSession& session, TelemetryCoordinator& coordinator)
{
    InterfaceOpenEvent event = interfaceOpenEvent(session);
    qCInfo(lcInterfaceOpen).noquote() << "interface.open" << session.summaryText();
    // The summary text goes only to the log, and the event is sent without one. The metadata can
    // be moved because the event is not used afterwards.
    coordinator.record(event.level, interfaceopen::eventName(), QUuid::createUuid(), std::nullopt, event.outcome,
                       event.duration, std::nullopt, std::move(event.metadata));
}
