#pragma once

// Timing of every opening of the clipboard panel and the standalone window:
// one InterfaceOpenSession per opening, numbered by the one profiler, filled
// by the opener and the item browser, and reported once as "interface.open".
// Main thread only.

#include "DiagnosticsKit/DiagnosticEvent.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWidget;
class TelemetryCoordinator;

// CLOCK_MONOTONIC, in nanoseconds.
quint64 monotonicNanoseconds();

namespace interfaceopen {

// Milliseconds rounded to two decimals, halves away from zero.
double roundedMilliseconds(double milliseconds);
// (after − before) in milliseconds, rounded as above; 0 when after is earlier.
double milliseconds(quint64 beforeNs, quint64 afterNs);

// "interface.open".
const DiagnosticEventName& eventName();

} // namespace interfaceopen

class InterfaceOpenSession {
public:
    using Clock = std::function<quint64()>;
    using FinalizeHandler = std::function<void(InterfaceOpenSession&)>;

    // Starts the session now by `clock`.
    explicit InterfaceOpenSession(int sequence, Clock clock = monotonicNanoseconds);

    // Hands out a token for one snapshot apply, started now.
    int beginSnapshotApply();
    // Ends a token's apply (adds its duration) and reports the session when
    // that was the last thing it waited for. A token ended before, or never
    // handed out, changes nothing but still tries to report.
    void endSnapshotApply(int token);
    // Reports the session through its handler, once, when the main-queue
    // phase has run and no apply is pending.
    void finalizeIfComplete();
    // The 5 s check: forgets pending applies and reports, unless reported.
    void finalizeAfterTimeout();

    // The later of the main-queue phase's end (now when it has not ended)
    // and the last completed apply, in whole milliseconds.
    qint64 totalMilliseconds() const;
    // One line: "seq=1 total=12ms created=true items=3 create=… ".
    QString summaryText() const;
    // appearRefetchMs − didChangeSnapshotMs (not below 0), when both are known.
    std::optional<double> performFetchOnlyMs() const;

    // Milliseconds from `beforeNs` to now, and from the session's start to now.
    double millisecondsSince(quint64 beforeNs) const;
    double millisecondsSinceStart() const { return millisecondsSince(startedAtNs); }

    int sequence = 0;
    quint64 startedAtNs = 0;
    QString presentation;
    QString trigger;
    bool created = false;
    std::optional<QString> positionRawValue;
    bool isVisible = false;

    std::optional<double> panelCreateMs;
    std::optional<double> panelPositionMs;
    std::optional<double> resetStateMs;
    std::optional<double> orderFrontMs;
    std::optional<double> viewDidLoadMs;
    std::optional<double> makeDataSourceMs;
    std::optional<double> initialFetchMs;
    std::optional<double> initialApplyMs;
    std::optional<double> viewWillAppearMs;
    std::optional<double> viewDidAppearMs;
    std::optional<double> reconcileMs;
    std::optional<bool> reconcileReloaded;
    std::optional<qint64> reconcileVisibleCount;
    std::optional<qint64> reconcileSnapshotCount;
    std::optional<double> appearRefetchMs;
    std::optional<bool> appearRefetchSkipped;
    std::optional<double> didChangeSnapshotMs;
    std::optional<bool> snapshotIdentifiersChanged;
    std::optional<qint64> snapshotItemCount;
    std::optional<qint64> totalItemCount;
    std::optional<qint64> fetchLimit;
    std::optional<double> appearLayoutMs;
    std::optional<double> applyDeferredMs;
    std::optional<bool> deferredSnapshotApplied;
    std::optional<qint64> deferredItemCount;
    std::optional<double> applyCompletionDurationMs;
    std::optional<double> applyCompletionEndMs;
    std::optional<double> mainAsyncStartMs;
    std::optional<double> asyncLayoutMs;
    std::optional<double> asyncDisplayMs;
    std::optional<double> mainAsyncEndMs;

    Clock nowNs;
    int nextApplyToken = 0;
    std::map<int, quint64> pendingApplyStartNs;
    bool mainAsyncCompleted = false;
    bool finalized = false;
    FinalizeHandler finalizeHandler;
};

// Runs `step` and, with a session, stores its duration in `field`.
template <typename Step>
void timeInterfaceOpenStep(InterfaceOpenSession* session, std::optional<double> InterfaceOpenSession::*field, Step&& step)
{
    const quint64 before = session ? session->nowNs() : 0;
    step();
    if (session)
        session->*field = session->millisecondsSince(before);
}

// Numbers the openings and holds the one whose synchronous part is running.
class InterfaceOpenProfiler {
public:
    using Clock = InterfaceOpenSession::Clock;
    // Runs `work` on the main thread after `delay`; 0: a queued call.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
    using Recorder = std::function<void(const InterfaceOpenSession&)>;

    struct Opening {
        QString presentation; // "float-panel" or "standalone-window"
        QString trigger;      // "global-shortcut", "status-item", "deep-link", "window-request"
        bool created = false;
        std::optional<int> position; // the appear position; none for the standalone window
    };

    static constexpr std::chrono::milliseconds finalizeTimeout{5000};

    // The application's profiler.
    static InterfaceOpenProfiler& shared();

    // No scheduler: queued calls and single-shot timers on the main thread.
    explicit InterfaceOpenProfiler(Clock clock = monotonicNanoseconds, Scheduler scheduler = nullptr);
    ~InterfaceOpenProfiler();
    InterfaceOpenProfiler(const InterfaceOpenProfiler&) = delete;
    InterfaceOpenProfiler& operator=(const InterfaceOpenProfiler&) = delete;

    // The session of the opening in progress, none between openings.
    InterfaceOpenSession* activeSession() const { return m_activeSession.get(); }
    std::shared_ptr<InterfaceOpenSession> activeSessionPointer() const { return m_activeSession; }
    // Openings so far.
    int sequence() const { return m_sequence; }

    // Step 1 of an opening: the next sequence number's session, made active.
    std::shared_ptr<InterfaceOpenSession> beginOpening();
    // Step 3: no longer active (when it still is) and its main-queue phase
    // queued. `window` may be none (nothing was shown).
    void endOpening(const std::shared_ptr<InterfaceOpenSession>& session, QWidget* window, Opening opening);

    // The main-queue phase (endOpening queues it): lays out and displays the
    // window, notes whether it is visible, and reports the session now or
    // when its applies end, at the latest `finalizeTimeout` later.
    void finishOpening(const std::shared_ptr<InterfaceOpenSession>& session, QWidget* window, const Opening& opening);

    // What a finished session is handed to (the "interface.open" record).
    void setRecorder(Recorder recorder) { m_recorder = std::move(recorder); }

private:
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);

    Clock m_clock;
    Scheduler m_scheduler;
    Recorder m_recorder;
    // The context of the queued phases and timeouts.
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<InterfaceOpenSession> m_activeSession;
    int m_sequence = 0;
};

// What "interface.open" records for a finished session.
struct InterfaceOpenEvent {
    DiagnosticLevel level = DiagnosticLevel::info;
    DiagnosticOutcome outcome = DiagnosticOutcome::success;
    DiagnosticDuration duration;
    DiagnosticMetadata metadata;
};
InterfaceOpenEvent interfaceOpenEvent(const InterfaceOpenSession& session);

// Logs the session's summary and records "interface.open" through `coordinator`.
void recordInterfaceOpen(const InterfaceOpenSession& session, TelemetryCoordinator& coordinator);
