#pragma once

#include "Platform/Desktop/Workspace.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Monitor/PasteboardChangeDetector.h"

#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QUuid>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class PasteboardCapture;
namespace platform {
class Pasteboard;
struct PasteboardSnapshot;
class UserDefaults;
} // namespace platform

// Watches the general pasteboard on a repeating main-thread timer and settles
// every change exactly once: waits out an emptied pasteboard, drops it, skips
// it with a reason, or hands it to the capture. Main thread only.
class PasteboardMonitor : public QObject {
    Q_OBJECT
public:
    using App = platform::RunningApplication;
    using State = PasteboardMonitorState<App>;
    using Decision = PasteboardCheckDecision<App>;

    // Nulls stand for the application's settings suite and default filters.
    PasteboardMonitor(platform::Pasteboard& pasteboard, PasteboardCapture& capture,
                      std::shared_ptr<platform::UserDefaults> settings = nullptr,
                      std::shared_ptr<CaptureFilters> filters = nullptr, QObject* parent = nullptr);
    ~PasteboardMonitor() override;

    State& pasteboardMonitor() { return m_state; }
    const State& pasteboardMonitor() const { return m_state; }
    platform::Pasteboard& pasteboard() { return m_pasteboard; }

    void setFrontmostApplicationProvider(FrontmostApplicationProvider provider) { m_frontmost = std::move(provider); }
    // The program that owns the clipboard now, the source of a copy before
    // any window; none when it cannot be told. For the X11 clipboard, its
    // owner's client (X-Resource) by default.
    void setClipboardOwnerProvider(FrontmostApplicationProvider provider) { m_clipboardOwner = std::move(provider); }
    // Seconds since some fixed point; the boot-time clock by default.
    void setUptimeProvider(std::function<double()> uptime) { m_uptime = std::move(uptime); }

    // The timer.
    void startCheckPasteboardTimer();
    void stopCheckPasteboardTimer();
    bool isTimerRunning() const { return m_timer != nullptr; }
    int timerIntervalMs() const;

    // One check of the pasteboard. A new change count is read once into a
    // snapshot (off the main thread for another program's X11 content); the
    // filters and the capture both work on that snapshot. A check asked for
    // while a read is running runs when the read is settled.
    void checkPasteboard(const std::optional<App>& sourceApp);
    bool isReading() const { return m_reading; }
    // The pasteboard reported a change (X11: the XFixes event): the same
    // check runs at once; the timer stays as the fallback for changes no
    // event reports.
    void pasteboardDidChange();
    void onAutoCheckPasteboard();
    void schedulePasteboardRecheck(qint64 changeCount, double delaySeconds);
    bool hasPendingRecheck() const { return m_pendingCheck != nullptr; }

    // Declares a change count settled (captured, skipped or our own write).
    void markPasteboardHandled(qint64 changeCount);

    // An application switch: `previous` lost the front when the pasteboard's
    // count was `changeCount`.
    void frontmostApplicationDidChange(const std::optional<App>& previous, qint64 changeCount);

    // The monitoring switch: marks the current count handled, then starts or
    // stops the timer, every time it is called.
    void setCheckPasteboardTimerRunning(bool run);

    // The interval setting changed: a running timer restarts with it; a
    // stopped one stays stopped.
    void monitorIntervalDidChange();
    double observedMonitorClipboardInterval() const { return m_observedInterval; }

    // Follows the settings suite (interval changes) and the desktop's
    // frontmost application (switch checks). Call once.
    void observeSettings();
    void observeFrontmostApplication(platform::FrontmostApplicationObserver* observer);

    // Copies read and handed to the matching thread whose rules have not
    // been settled yet (their capture, if any, follows).
    int pendingMatches() const { return m_pendingMatches; }

signals:
    // After the monitoring switch ran (status item and quick-paste keys follow it).
    void monitoringChanged(bool running);
    // A change was settled without a capture.
    void changeSkipped(const QString& reason, qint64 changeCount);
    // A capture's save failed (once per failure); `kind` is a short stable
    // name of the failure ("diskFull", "readOnly", "corrupt", ...; see
    // PasteboardCapture::saveFailureKind).
    void captureSaveFailed(const QString& kind);
    // A content rule ran out of time on a copy (said once per rule and run);
    // the copy was not saved. `name`: the rule's name, else its pattern.
    void contentRuleTooSlow(const QString& name);

private:
    void settle(const platform::PasteboardSnapshot& snapshot, const std::optional<App>& sourceApp);
    // A read the clipboard owner did not answer in time is read again, a
    // bounded number of times, before it counts as an emptied clipboard.
    // The filters after the markers, and the capture; `newChange` is set
    // for a copy matched in the background (its count is already handled).
    void finishSettle(platform::Pasteboard& board, const std::optional<App>& source, const PasteboardReadPolicy& policy,
                      const PasteboardDiagnosticSnapshot& snapshot, const std::optional<ContentExcludeMatchResult>& match,
                      std::optional<bool> newChange);
    bool readAgainUnanswered(const platform::PasteboardSnapshot& snapshot, const std::optional<App>& sourceApp);
    void checkAgainSoon(const std::optional<App>& sourceApp);
    double currentInterval() const;
    double uptime() const;
    std::optional<App> frontmost() const;
    void cancelPendingCheck();

    platform::Pasteboard& m_pasteboard;
    PasteboardCapture& m_capture;
    std::shared_ptr<platform::UserDefaults> m_settings;
    std::shared_ptr<CaptureFilters> m_filters;
    State m_state;
    QTimer* m_timer = nullptr;
    // A snapshot read in flight, and a check asked for meanwhile.
    bool m_reading = false;
    quint64 m_readGeneration = 0;
    bool m_checkAfterRead = false;
    std::optional<App> m_sourceAfterRead;
    qint64 m_pendingCount = 0;
    QTimer* m_pendingCheck = nullptr;
    // Reads of one change count the owner did not answer in time.
    static constexpr int kUnansweredReadRetries = 5;
    qint64 m_unansweredCount = -1;
    int m_unansweredReads = 0;
    std::optional<App> m_unansweredSource;
    bool m_awaitingOwner = false;
    double m_observedInterval = 0;
    FrontmostApplicationProvider m_frontmost = workspaceFrontmostApplication;
    FrontmostApplicationProvider m_clipboardOwner;
    std::function<double()> m_uptime;
    QMetaObject::Connection m_settingsConnection;
    QMetaObject::Connection m_changeConnection;
    QMetaObject::Connection m_frontmostConnection;
    QSet<QUuid> m_slowRulesTold;
    int m_pendingMatches = 0;
    // One thread: copies are matched, and then captured, in the order they came.
    QThreadPool m_matcherThread;
};
