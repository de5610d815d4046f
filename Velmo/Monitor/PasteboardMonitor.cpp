/*
 * Follows the pasteboard's change count and turns a new count into a capture or a recorded skip.
 * Poll ticks, change events, recheck timers and application switches lead to checkPasteboard,
 * which starts a read; the read's callback runs settle, where the detector state chooses to wait,
 * skip or process, and finishSettle applies the remaining filters and hands the copy to the
 * capture. A non-null m_timer means monitoring is on, and m_readGeneration tells a current read
 * from an abandoned one. Slow content rules are matched on a separate thread, which posts its
 * result back here.
 */
#include "Velmo/Monitor/PasteboardMonitor.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/DragSource.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/X11Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QThread>
#include <QUuid>

#include <utility>

#include <cmath>
#include <ctime>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcPasteboardMonitor, "app.velmo.Velmo.PasteboardMonitor")
VELMO_LOGGING_CATEGORY(lcMonitorSwitch, "app.velmo.Velmo.AppDelegate")

namespace {

// Seconds since boot including time spent suspended; the fallback clock does not count suspended
// time. The grace period needs a clock that setting the wall time cannot move.
double bootTimeSeconds()
{
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const DiagnosticEventName& monitoringStartEvent()
{
    static const DiagnosticEventName name(QStringLiteral("pasteboard.monitoring-start"));
    return name;
}

const DiagnosticEventName& monitoringStopEvent()
{
    static const DiagnosticEventName name(QStringLiteral("pasteboard.monitoring-stop"));
    return name;
}

} // namespace

// Starts out stopped: no timer is created here, so change events are ignored until
// setCheckPasteboardTimerRunning(true) or startCheckPasteboardTimer.
PasteboardMonitor::PasteboardMonitor(Pasteboard& pasteboard, PasteboardCapture& capture,
                                     std::shared_ptr<UserDefaults> settings, std::shared_ptr<CaptureFilters> filters,
                                     QObject* parent)
    : QObject(parent)
    , m_pasteboard(pasteboard)
    , m_capture(capture)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_filters(filters ? std::move(filters) : std::make_shared<CaptureFilters>(m_settings))
{
    // One thread makes the matches run one after another in the order they were started, so copies
    // reach the capture in the order they were read.
    m_matcherThread.setMaxThreadCount(1);
    // The selection owner can be asked for just on the X11 general clipboard; in other cases
    // settle falls back to the source it was given.
    if (qobject_cast<X11Pasteboard*>(&m_pasteboard) && m_pasteboard.name() == QLatin1String("general"))
        m_clipboardOwner = [] { return selectionOwnerApplication(x11::Connection::shared()); };
    // Whatever is on the pasteboard at launch is never captured.
    m_state.handledChangeCount = m_pasteboard.changeCount();
    m_observedInterval = currentInterval();
    // The capture marks counts through this callback, possibly late. If change 7 is still being
    // matched when change 8 is read and marked, the later mark for 7 is ignored; otherwise the
    // settled count would go back to 7 and change 8 would look new again.
    m_capture.setChangeCountHandling([this] { return m_state.handledChangeCount; },
                                     [this](qint64 count) {
                                         // A copy matched in the background is older than what was read since.
                                         if (count >= m_state.handledChangeCount)
                                             markPasteboardHandled(count);
                                     });
    connect(&m_capture, &PasteboardCapture::captureFinished, this, [this](const CaptureOutcome& outcome) {
        if (!outcome.saveSucceeded)
            emit captureSaveFailed(outcome.saveFailureKind);
    });
    // Queued: the event may come from inside a read or a write of ours.
    m_changeConnection = connect(&m_pasteboard, &Pasteboard::changed, this, [this] { pasteboardDidChange(); },
                                 Qt::QueuedConnection);
}

// Running matches post their result to this object, so they must end while it still exists. The
// capture is held by reference and may outlive the monitor, so its callbacks, which hold `this`,
// are cleared.
PasteboardMonitor::~PasteboardMonitor()
{
    m_matcherThread.waitForDone();
    m_capture.setChangeCountHandling(nullptr, nullptr);
}

double PasteboardMonitor::currentInterval() const
{
    return AppSettings::monitorPasteboardInterval(*m_settings);
}

// Gives 0 while monitoring is stopped.
int PasteboardMonitor::timerIntervalMs() const
{
    return m_timer ? m_timer->interval() : 0;
}

// m_uptime, when set, replaces the system clock, which lets the grace period run on a supplied
// time.
double PasteboardMonitor::uptime() const
{
    return m_uptime ? m_uptime() : bootTimeSeconds();
}

std::optional<RunningApplication> PasteboardMonitor::frontmost() const
{
    return m_frontmost ? m_frontmost() : std::nullopt;
}

// Stops first, so that a second call replaces the timer instead of leaving two running.
void PasteboardMonitor::startCheckPasteboardTimer()
{
    stopCheckPasteboardTimer();
    const double interval = currentInterval();
    qCInfo(lcPasteboardMonitor) << "Starting check clipboard timer, interval:" << interval;
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    // The cap of one day gives 86,400,000 ms, which fits an int; the floor of 1 ms keeps a tiny
    // interval from becoming a zero timer, which would fire on each pass of the event loop. An
    // interval of 0.5 s gives 500 ms.
    m_timer->setInterval(std::max(1, int(std::lround(std::min(interval, 86400.0) * 1000))));
    connect(m_timer, &QTimer::timeout, this, &PasteboardMonitor::onAutoCheckPasteboard);
    m_timer->start();
}

// Drops the timers and whatever was waiting on them, but does not touch the handled count. A
// restart for a new interval therefore still finds an unsettled change at its next check.
void PasteboardMonitor::stopCheckPasteboardTimer()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    cancelPendingCheck();
    m_state.pendingEmpty.reset();
    // A read still in flight is not settled: the switch marks the count.
    m_reading = false;
    // The callback of a read in flight and a check queued by checkAgainSoon carry the old number
    // and return without doing anything.
    ++m_readGeneration;
    m_checkAfterRead = false;
    m_sourceAfterRead.reset();
}

void PasteboardMonitor::cancelPendingCheck()
{
    if (m_pendingCheck) {
        m_pendingCheck->stop();
        m_pendingCheck->deleteLater();
        m_pendingCheck = nullptr;
    }
}

void PasteboardMonitor::onAutoCheckPasteboard()
{
    Q_ASSERT(QThread::currentThread() == thread());
    checkPasteboard(std::nullopt);
}

// Starts a read if the count is not settled yet. One read runs at a time: a request made meanwhile
// is remembered and served by the callback of the current read.
void PasteboardMonitor::checkPasteboard(const std::optional<App>& sourceApp)
{
    if (!m_timer)
        return;
    if (m_reading) {
        m_checkAfterRead = true;
        // A request without a source does not erase one remembered earlier.
        if (sourceApp)
            m_sourceAfterRead = sourceApp;
        return;
    }
    const qint64 c = m_pasteboard.changeCount();
    // Between ticks only the count is compared; items are read for a new count.
    if (c == m_state.handledChangeCount) {
        // The count was settled by another path, so an empty change still waiting out its grace
        // period is dropped.
        m_state.pendingEmpty.reset();
        return;
    }
    m_reading = true;
    const quint64 generation = ++m_readGeneration;
    QPointer<PasteboardMonitor> self(this);
    // The callback may come after the monitor was destroyed or stopped, hence the guarded pointer
    // and the generation check before any member is used.
    m_pasteboard.readSnapshot([self, generation, sourceApp](PasteboardSnapshot snapshot) {
        if (!self || self->m_readGeneration != generation)
            return;
        self->m_reading = false;
        // Cleared before settle, which sets it again if this read went unanswered as well.
        self->m_awaitingOwner = false;
        self->settle(snapshot, sourceApp);
        // A newer change, or a check asked for during the read, is looked at
        // at once rather than at the next tick; an owner that did not answer
        // is asked again only after a pause.
        const bool newer = self->m_pasteboard.changeCount() != snapshot.changeCount;
        if (self->m_checkAfterRead || newer) {
            std::optional<App> next = std::exchange(self->m_sourceAfterRead, std::nullopt);
            self->m_checkAfterRead = false;
            // readAgainUnanswered has already scheduled the next read, so an immediate one would
            // remove the pause. The remembered source is kept for that later read.
            if (self->m_awaitingOwner && !newer) {
                if (next)
                    self->m_unansweredSource = next;
            } else {
                self->checkAgainSoon(next);
            }
        }
    });
}

void PasteboardMonitor::pasteboardDidChange()
{
    if (!m_timer)
        return;
    checkPasteboard(std::nullopt);
}

// Goes through the event loop rather than calling checkPasteboard from inside a read callback. If
// another read starts first, or monitoring stops, the generation differs and the queued check
// lapses.
void PasteboardMonitor::checkAgainSoon(const std::optional<App>& sourceApp)
{
    QPointer<PasteboardMonitor> self(this);
    const quint64 generation = m_readGeneration;
    QTimer::singleShot(0, this, [self, generation, sourceApp] {
        if (self && self->m_readGeneration == generation)
            self->checkPasteboard(sourceApp);
    });
}

// Decides the fate of one finished read. The order matters: a mixed read is rejected before its
// count is trusted, and an unanswered one is sorted out before decide() could take its zero items
// for an emptied clipboard.
void PasteboardMonitor::settle(const PasteboardSnapshot& read, const std::optional<App>& sourceApp)
{
    if (!m_timer)
        return;
    if (read.changedDuringRead) {
        // The read may mix two copies: neither filtered nor stored.
        qCDebug(lcPasteboardMonitor) << "Clipboard changed while it was read, reading again";
        // The read callback looks at this flag right after settle returns and queues the new
        // check.
        m_checkAfterRead = true;
        return;
    }
    const qint64 c = read.changeCount;
    if (c == m_state.handledChangeCount)
        return; // settled while it was read (a write of ours)
    if (readAgainUnanswered(read, sourceApp))
        return;
    // The program that owns the clipboard made the copy, whatever window is
    // active; asked while the count is still this change's. Else the source
    // seen by an earlier read of this change that went unanswered.
    std::optional<App> owner;
    // If the count has moved on, the present owner made a later copy and must not be credited with
    // this one.
    if (m_clipboardOwner && m_pasteboard.changeCount() == c)
        owner = m_clipboardOwner();
    const std::optional<App> firstLookSource =
        owner ? owner : ((sourceApp || m_unansweredCount != c) ? sourceApp : m_unansweredSource);
    SnapshotPasteboard snapshotBoard(read);
    Pasteboard& board = snapshotBoard;
    // Types left out for the read cap still make a copy (skipped for its
    // size by the filters), not an emptied clipboard.
    const qint64 n = read.items.size() + (read.items.isEmpty() ? read.report.overCapTypes.size() : 0);
    // decide() may still prefer the source stored with a pending empty change, and asks for the
    // frontmost application just when no other source is known.
    const Decision decision = m_state.decide(c, n, firstLookSource, uptime(), [this] { return frontmost(); });
    switch (decision.kind) {
    case Decision::Kind::idle:
        return;
    case Decision::Kind::waitEmpty:
        qCDebug(lcPasteboardMonitor).noquote()
            << QStringLiteral("Clipboard count changed to %1 with 0 items, retrying in %2s").arg(c).arg(decision.retryDelay);
        schedulePasteboardRecheck(c, decision.retryDelay);
        return;
    // decide() has already settled the count, so what remains is to stop the recheck and report
    // the skip.
    case Decision::Kind::skipEmpty: {
        cancelPendingCheck();
        qCDebug(lcPasteboardMonitor) << "Empty clipboard content after grace period, ignore";
        const auto snapshot = PasteboardDiagnosticSnapshot::make(board, decision.sourceApp, m_frontmost);
        PasteboardDiagnostics::recordSkip(PasteboardSkipReason::emptyContent, {}, snapshot);
        emit changeSkipped(rawValue(PasteboardSkipReason::emptyContent), c);
        return;
    }
    case Decision::Kind::process:
        break;
    }

    cancelPendingCheck();
    qCDebug(lcPasteboardMonitor).noquote() << QStringLiteral("On auto check clipboard: count change from: %1 to %2, items: %3")
                                        .arg(m_state.handledChangeCount)
                                        .arg(c)
                                        .arg(n);
    const std::optional<App>& source = decision.sourceApp;
    const auto snapshot = PasteboardDiagnosticSnapshot::make(board, source, m_frontmost);
    // The frontmost application stands in just when there is no source at all. A known source
    // without a bundle identifier leaves this empty, so the read policy is not made for the wrong
    // program.
    std::optional<QString> bundleID;
    if (source && !source->bundleIdentifier.isEmpty())
        bundleID = source->bundleIdentifier;
    else if (!source) {
        if (auto front = frontmost(); front && !front->bundleIdentifier.isEmpty())
            bundleID = front->bundleIdentifier;
    }
    const PasteboardReadPolicy policy = PasteboardReadPolicy::make(board, bundleID);
    // Checks that need no content rules come first, so a copy refused here never reaches the
    // matching. The count is marked before the signal, so receivers find it settled.
    if (auto skip = m_filters->skipReasonBeforeRules(board)) {
        PasteboardDiagnostics::recordSkip(skip->reason, skip->metadata, snapshot);
        markPasteboardHandled(c);
        emit changeSkipped(rawValue(skip->reason), c);
        return;
    }
    if (m_filters->hasSlowContentRules()) {
        // Read first, match after: the next copies are read while the rules
        // look at this one on the matching thread, in order.
        markPasteboardHandled(c);
        ++m_pendingMatches;
        QPointer<PasteboardMonitor> self(this);
        std::shared_ptr<CaptureFilters> filters = m_filters;
        // The job holds its own copy of the read and shares the filters, so it does not depend on
        // the live pasteboard, which may change meanwhile.
        m_matcherThread.start([self, filters, read, source, policy, snapshot] {
            SnapshotPasteboard matched(read);
            auto match = filters->matchContentRules(matched, policy);
            // The result returns to the monitor's thread, where the pending count, the signals and
            // the capture are used.
            QMetaObject::invokeMethod(
                self.data(),
                [self, read, source, policy, snapshot, match] {
                    if (!self)
                        return;
                    --self->m_pendingMatches;
                    SnapshotPasteboard board(read);
                    // Passing true says that the count was marked before matching: finishSettle
                    // does not mark it again, and the capture is told outright that this is a new
                    // change.
                    self->finishSettle(board, source, policy, snapshot, match, true);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    // Stays empty both when there are no content rules and when none of them matched; finishSettle
    // treats the two alike.
    std::optional<ContentExcludeMatchResult> match;
    if (m_filters->hasContentRules())
        match = m_filters->matchContentRules(board, policy);
    finishSettle(board, source, policy, snapshot, match, std::nullopt);
}

// Last stage for a read, reached directly from settle or from a finished background match.
// Monitoring may have stopped during such a match, in which case the copy is neither stored nor
// reported as skipped. An empty `newChange` means the count has yet to be marked.
void PasteboardMonitor::finishSettle(Pasteboard& board, const std::optional<App>& source,
                                     const PasteboardReadPolicy& policy, const PasteboardDiagnosticSnapshot& snapshot,
                                     const std::optional<ContentExcludeMatchResult>& match, std::optional<bool> newChange)
{
    const qint64 c = board.changeCount();
    if (!m_timer)
        return;
    // Shared ending for the refusals below: record, settle the count unless that was done before
    // matching, then tell receivers.
    const auto handled = [&](const CaptureSkip& skip) {
        PasteboardDiagnostics::recordSkip(skip.reason, skip.metadata, snapshot);
        if (!newChange)
            markPasteboardHandled(c);
        emit changeSkipped(rawValue(skip.reason), c);
    };
    // A rule that ran out of time also arrives as a match, so a copy that could not be checked is
    // skipped like one that matched.
    if (match) {
        // The set keeps the warning and the signal to the first timeout of a rule; later copies
        // are still skipped, without another message. An unnamed rule is announced by its pattern.
        if (match->timedOut && !m_slowRulesTold.contains(match->rule.id)) {
            m_slowRulesTold.insert(match->rule.id);
            const QString name = match->rule.name.value_or(match->rule.pattern);
            qCWarning(lcPasteboardMonitor).noquote() << "The content rule" << match->rule.id.toString(QUuid::WithoutBraces)
                                                     << "takes too long to check; copies it cannot check are not saved";
            emit contentRuleTooSlow(name);
        }
        handled(m_filters->contentRuleSkip(*match, QDateTime::currentDateTimeUtc()));
        return;
    }
    if (auto skip = m_filters->skipReasonAfterRules(board, policy)) {
        handled(*skip);
        return;
    }
    const bool remote = board.types().contains(application::RemoteClipboardType);
    // An empty result means the copy must not be attributed to its source. The snapshot then tells
    // the two reasons apart: a source was known and is excluded, or there was none.
    if (auto app = m_capture.excludedApplicationCheck(true, source, m_frontmost)) {
        // The capture stores this same snapshot and marks its count handled.
        m_capture.capturePasteboard(board, app, remote, policy, snapshot, newChange);
        return;
    }
    const PasteboardSkipReason reason =
        snapshot.hasSourceApp ? PasteboardSkipReason::appExclusion : PasteboardSkipReason::unknownSource;
    handled(CaptureSkip{reason, {}});
}

// Returns true when another read has been scheduled and settle must leave this change alone. False
// means there was an answer, or the retries are used up and the empty result goes on to decide().
bool PasteboardMonitor::readAgainUnanswered(const PasteboardSnapshot& read, const std::optional<App>& sourceApp)
{
    // Nothing read because the owner did not answer in time (a busy program
    // still encoding its copy) is not an emptied clipboard: the same change
    // is read again a few times before it is taken for one.
    const bool unanswered =
        read.items.isEmpty() && read.report.overCapTypes.isEmpty() && !read.report.timedOutTypes.isEmpty();
    if (!unanswered)
        return false;
    // The tally belongs to one change count; a new change starts again from zero with no
    // remembered source.
    if (m_unansweredCount != read.changeCount) {
        m_unansweredCount = read.changeCount;
        m_unansweredReads = 0;
        m_unansweredSource.reset();
    }
    if (sourceApp)
        m_unansweredSource = sourceApp;
    // Counted before comparing: unanswered reads up to kUnansweredReadRetries each ask for
    // another, and the one after that is taken as empty.
    if (++m_unansweredReads > kUnansweredReadRetries) {
        qCInfo(lcPasteboardMonitor).noquote()
            << QStringLiteral("The clipboard owner did not answer %1 reads of change %2, taking it as empty")
                   .arg(m_unansweredReads)
                   .arg(read.changeCount);
        return false;
    }
    qCInfo(lcPasteboardMonitor).noquote()
        << QStringLiteral("The clipboard owner did not answer in time (%1), reading change %2 again")
               .arg(read.report.timedOutTypes.join(QLatin1String(", ")))
               .arg(read.changeCount);
    m_awaitingOwner = true;
    // Waits a full polling interval, which gives a busy owner time to finish.
    schedulePasteboardRecheck(read.changeCount, currentInterval());
    return true;
}

// Keeps at most one recheck. A second request for the same count leaves the running timer alone,
// so repeated looks cannot keep pushing it back; a request for another count replaces it. A delay
// of 0.03 s becomes 30 ms.
void PasteboardMonitor::schedulePasteboardRecheck(qint64 changeCount, double delaySeconds)
{
    if (m_pendingCheck && m_pendingCount == changeCount)
        return;
    cancelPendingCheck();
    m_pendingCount = changeCount;
    m_pendingCheck = new QTimer(this);
    m_pendingCheck->setSingleShot(true);
    m_pendingCheck->setTimerType(Qt::PreciseTimer);
    m_pendingCheck->setInterval(std::max(0, int(std::lround(delaySeconds * 1000))));
    QTimer* timer = m_pendingCheck;
    connect(timer, &QTimer::timeout, this, [this, timer] {
        // A timer that has been cancelled or replaced must not clear its successor.
        if (m_pendingCheck != timer)
            return;
        // Cleared before the check, so that the check can schedule a further recheck for the same
        // count.
        m_pendingCheck = nullptr;
        timer->deleteLater();
        if (!m_timer)
            return;
        checkPasteboard(std::nullopt);
    });
    m_pendingCheck->start();
}

// Settles a count together with its pending empty state and recheck timer; left running, the timer
// would ask for a check that is no longer needed.
void PasteboardMonitor::markPasteboardHandled(qint64 changeCount)
{
    m_state.markHandled(changeCount);
    cancelPendingCheck();
}

void PasteboardMonitor::frontmostApplicationDidChange(const std::optional<App>& previous, qint64 changeCount)
{
    // The previous application is credited if the count seen at the switch is unsettled and still
    // current. With 4 settled and 5 both reported and present, the copy came before the switch; if
    // the pasteboard is already at 6, the report is out of date and an ordinary check follows.
    if (previous && changeCount != m_state.handledChangeCount && m_pasteboard.changeCount() == changeCount) {
        qCDebug(lcPasteboardMonitor).noquote() << QStringLiteral("Clipboard changed before frontmost app switch, use previous app %1 as source")
                                            .arg(previous->bundleIdentifier.isEmpty() ? QStringLiteral("no bundle")
                                                                                      : previous->bundleIdentifier);
        checkPasteboard(previous);
        return;
    }
    checkPasteboard(std::nullopt);
}

void PasteboardMonitor::setCheckPasteboardTimerRunning(bool run)
{
    // Done for both directions. On start, whatever was copied while monitoring was off is not
    // captured; on stop, a change whose read is cut short does not come back later.
    markPasteboardHandled(m_pasteboard.changeCount());
    if (run) {
        qCDebug(lcMonitorSwitch) << "Start check clipboard timer";
        PasteboardDiagnostics::record(monitoringStartEvent(), DiagnosticLevel::info, std::nullopt, std::nullopt, {});
        startCheckPasteboardTimer();
    } else {
        qCDebug(lcMonitorSwitch) << "Stop check clipboard timer";
        PasteboardDiagnostics::record(monitoringStopEvent(), DiagnosticLevel::info, std::nullopt, std::nullopt, {});
        stopCheckPasteboardTimer();
    }
    emit monitoringChanged(run);
}

void PasteboardMonitor::monitorIntervalDidChange()
{
    const double interval = currentInterval();
    // Other settings can trigger this as well. Restarting for them would abandon a read in flight
    // and put off the next tick for nothing.
    if (interval == m_observedInterval)
        return;
    m_observedInterval = interval;
    // Only a running timer takes the new interval; a paused or not-yet-ready
    // monitor stays stopped.
    if (m_timer) {
        stopCheckPasteboardTimer();
        startCheckPasteboardTimer();
    }
}

// Can be called again: the old connection is removed first, so one change is not handled twice,
// and the interval is read anew as the value to compare with.
void PasteboardMonitor::observeSettings()
{
    disconnect(m_settingsConnection);
    m_observedInterval = currentInterval();
    m_settingsConnection = connect(m_settings.get(), &UserDefaults::didChange, this,
                                   [this] { monitorIntervalDidChange(); }, Qt::QueuedConnection);
}

// Replaces the observer followed so far; null just detaches it. Delivery is queued, so the count
// may have moved on by then, which is why frontmostApplicationDidChange compares it with the live
// one.
void PasteboardMonitor::observeFrontmostApplication(FrontmostApplicationObserver* observer)
{
    disconnect(m_frontmostConnection);
    if (!observer)
        return;
    m_frontmostConnection = connect(
        observer, &FrontmostApplicationObserver::frontmostApplicationChanged, this,
        [this](std::optional<RunningApplication> previous, std::optional<RunningApplication>, qint64 changeCount) {
            frontmostApplicationDidChange(previous, changeCount);
        },
        Qt::QueuedConnection);
}
