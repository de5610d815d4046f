/*
 * Turns two kinds of sync values, operation reports and retry events, into journal events and
 * hands them to a recorder callback. The upper half is plain conversion: level, outcome and
 * metadata are chosen from the input, and an error adds the entries of cloudErrorMetadata. The
 * lower half keeps two tasks reading, one per kind, each from a Feed that holds the current
 * subscription. followNewEngine swaps the subscriptions in both feeds while the tasks run on, so
 * the feeds have to exist before it can do anything. The feeds use no lock and rely on everything
 * running on the main thread.
 */
#include "Velmo/Telemetry/SyncDiagnostics.h"

#include "Cumulet/BatchSplitting.h"
#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"
#include "StratovaCore/SyncErrorKind.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>

using namespace platform;

namespace {

// The codes are plain numbers that another error domain may use for something else, so callers
// check the domain with cloud::isCloudError first.
bool isRateLimitCode(qint64 code)
{
    return code == cloud::ErrorCode::RequestRateLimited || code == cloud::ErrorCode::ZoneBusy;
}

QString secondsText(double seconds)
{
    // The size bound keeps the cast to qint64 in range, and the finite test sends NaN and infinity
    // to the formatted branch. So 2 gives "2" and 0.5 gives "0.5".
    if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::abs(seconds) < 1e15)
        return QString::number(qint64(seconds));
    return QString::asprintf("%.1f", seconds);
}

} // namespace

DiagnosticMetadata cloudErrorMetadata(const Error& error)
{
    DiagnosticMetadata metadata{{QStringLiteral("errorDomain"), error.domain()},
                                {QStringLiteral("errorCode"), error.code()},
                                {QStringLiteral("errorDescription"), error.localizedDescription()},
                                {QStringLiteral("errorKind"), syncErrorKindName(syncErrorKind(error))}};
    if (const Error* underlying = error.underlying())
        metadata.set(QStringLiteral("underlyingError"),
                     DiagnosticValue(underlying->domain() + QLatin1Char(':') + QString::number(underlying->code())));
    // What follows reads the code as a cloud code, so an error of another domain stops here and
    // gets no "rateLimited" entry at all, rather than a false one.
    if (!cloud::isCloudError(error))
        return metadata;
    if (const std::optional<double> wait = cloud::retryAfterSeconds(error))
        metadata.set(QStringLiteral("retryAfterSeconds"), DiagnosticValue(*wait));
    bool rateLimited = isRateLimitCode(error.code());
    if (const std::optional<cloud::PartialErrors> items = cloud::partialErrors(error)) {
        QList<qint64> codes;
        for (const cloud::PartialError& item : *items) {
            // An item may carry an error of another domain. Its code is left out, but the item
            // still counts below: an item with cloud code 12 and one with a URL timeout give a
            // count of 2 and the codes "12x1".
            if (cloud::isCloudError(item.error))
                codes.append(item.error.code());
        }
        rateLimited = rateLimited || std::any_of(codes.begin(), codes.end(), isRateLimitCode);
        metadata.set(QStringLiteral("partialErrorCount"), DiagnosticValue(qint64(items->size())));
        metadata.set(QStringLiteral("partialErrorCodes"), DiagnosticValue(errorCodeHistogram(codes)));
    }
    metadata.set(QStringLiteral("rateLimited"), DiagnosticValue(rateLimited));
    return metadata;
}

QString errorCodeHistogram(const QList<qint64>& codes)
{
    std::map<qint64, qint64> counts;
    for (const qint64 code : codes)
        ++counts[code];
    std::vector<std::pair<qint64, qint64>> pairs(counts.begin(), counts.end());
    // The map gives the codes in ascending order; a stable sort by count keeps it for ties.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList parts;
    for (const auto& [code, count] : pairs)
        parts << QString::number(code) + QLatin1Char('x') + QString::number(count);
    return parts.join(QLatin1Char(','));
}

QString retryDelaysText(const QList<double>& seconds)
{
    QStringList parts;
    for (const double s : seconds)
        parts << secondsText(s);
    return parts.join(QLatin1Char(','));
}

AppDiagnosticEvent syncOperationReportEvent(const SyncOperationReport& report)
{
    const bool upload = report.kind == SyncOperationReport::Kind::upload;
    AppDiagnosticEvent event{upload ? AppEventNames::syncModify() : AppEventNames::syncFetch()};
    if (!report.error) {
        event.level = DiagnosticLevel::info;
        event.outcome = DiagnosticOutcome::success;
    } else if (BatchSplitting::isCancellation(*report.error)) {
        // Stopped or cancelled (also the cloud's cancelled operation): nothing failed.
        event.level = DiagnosticLevel::notice;
        event.outcome = DiagnosticOutcome::cancelled;
    } else {
        event.level = DiagnosticLevel::error;
        event.outcome = DiagnosticOutcome::failure;
    }
    event.duration = DiagnosticDuration::fromSeconds(report.duration);
    // A cancelled operation has an error too, so it gets a summary and the error entries below
    // although its outcome is not failure.
    if (report.error)
        event.summary = report.error->debugDescription();

    DiagnosticMetadata& metadata = event.metadata;
    metadata.set(QStringLiteral("records"), DiagnosticValue(report.recordCount));
    metadata.set(QStringLiteral("retryCount"), DiagnosticValue(qint64(report.retryDelays.size())));
    metadata.set(QStringLiteral("batchSplits"), DiagnosticValue(report.batchSplitCount));
    if (upload) {
        metadata.set(QStringLiteral("savedRecords"), DiagnosticValue(report.savedRecordCount));
        metadata.set(QStringLiteral("partialSuccess"), DiagnosticValue(report.isPartialSuccess()));
        metadata.set(QStringLiteral("conflictRetries"), DiagnosticValue(report.conflictRetryCount));
        metadata.set(QStringLiteral("droppedConflicts"), DiagnosticValue(report.droppedConflictCount));
    } else {
        metadata.set(QStringLiteral("deletedRecords"), DiagnosticValue(report.deletedRecordCount));
    }
    if (!report.retryDelays.isEmpty())
        metadata.set(QStringLiteral("retryDelaysSeconds"), DiagnosticValue(retryDelaysText(report.retryDelays)));
    if (report.error) {
        // The loop's reference to the member values keeps the whole returned temporary alive until
        // the loop ends.
        for (const auto& [key, value] : cloudErrorMetadata(*report.error).values)
            metadata.set(key, value);
    }
    return event;
}

AppDiagnosticEvent syncRetryDiagnosticEvent(const SyncRetryEvent& retry)
{
    AppDiagnosticEvent event{AppEventNames::syncRetry()};
    event.outcome = DiagnosticOutcome::failure;
    QString phase;
    switch (retry.kind) {
    case SyncRetryEvent::Case::scheduled:
        phase = QStringLiteral("scheduled");
        event.level = DiagnosticLevel::notice;
        // For a scheduled retry the duration is the delay and goes into the metadata; escalated
        // and recovered put theirs into the event's own duration. The delay can differ from the
        // retryAfterSeconds that the error brings along.
        event.metadata.set(QStringLiteral("delaySeconds"), DiagnosticValue(secondsOf(retry.duration)));
        break;
    case SyncRetryEvent::Case::waitingForNetwork:
        phase = QStringLiteral("waitingForNetwork");
        event.level = DiagnosticLevel::notice;
        break;
    case SyncRetryEvent::Case::escalated:
        phase = QStringLiteral("escalated");
        event.level = DiagnosticLevel::error;
        event.duration = DiagnosticDuration::fromSeconds(secondsOf(retry.duration));
        break;
    case SyncRetryEvent::Case::recovered:
        phase = QStringLiteral("recovered");
        event.level = DiagnosticLevel::info;
        event.outcome = DiagnosticOutcome::recovered;
        event.duration = DiagnosticDuration::fromSeconds(secondsOf(retry.duration));
        break;
    }
    event.metadata.set(QStringLiteral("phase"), DiagnosticValue(phase));
    event.metadata.set(QStringLiteral("attempt"), DiagnosticValue(retry.attempts));
    const bool carriesError = retry.kind == SyncRetryEvent::Case::scheduled || retry.kind == SyncRetryEvent::Case::escalated;
    if (carriesError && retry.error) {
        event.summary = retry.error->debugDescription();
        for (const auto& [key, value] : cloudErrorMetadata(*retry.error).values)
            event.metadata.set(key, value);
    }
    return event;
}

void recordSyncOperationReport(const SyncOperationReport& report, const AppEventRecorder& record)
{
    if (record)
        record(syncOperationReportEvent(report));
}

void recordSyncRetryEvent(const SyncRetryEvent& event, const AppEventRecorder& record)
{
    if (record)
        record(syncRetryDiagnosticEvent(event));
}

// ---- following the engine -----------------------------------------------------

// The values of whichever subscription is current. A new one ends the read of
// the one before (whose engine was stopped and replaced); a stream that ends
// (its engine gone) leaves the feed waiting for the next. Main thread.
template<typename T>
class SyncDiagnostics::Feed {
public:
    void replace(std::optional<Subscription<T>> subscription)
    {
        if (m_current)
            m_current->cancel();
        m_current = subscription ? std::make_shared<Subscription<T>>(std::move(*subscription)) : nullptr;
        // Copies of an AsyncEvent share one state, so setting the old one wakes a reader that
        // copied it. The fresh event goes in first, so that the next wait blocks again, and the
        // wake comes last, when m_current already holds the new subscription.
        const AsyncEvent changed = std::exchange(m_changed, AsyncEvent());
        changed.set();
    }

    // None once `token` is cancelled.
    QCoro::Task<std::optional<T>> next(CancellationToken token)
    {
        while (!token.isCancelled()) {
            // The local pointer keeps the subscription alive across the wait, even when replace
            // drops the feed's own.
            if (const std::shared_ptr<Subscription<T>> current = m_current) {
                auto reading = current->next(token);
                std::optional<T> value = co_await reading;
                if (value)
                    co_return value;
                // No value means that this subscription has ended. It is dropped only while it is
                // still the current one, since replace may have put in a new one during the wait.
                // Without the drop the loop would keep asking an ended subscription.
                if (current == m_current && !token.isCancelled())
                    m_current.reset();
                continue;
            }
            // Nothing suspends between finding m_current empty and copying the event, so no
            // replace can be missed. Cancellation sets the same event, because the loop tests the
            // token only after waking.
            const AsyncEvent changed = m_changed;
            const CancellationRegistration registration = token.onCancel([changed] { changed.set(); });
            co_await changed;
        }
        co_return std::nullopt;
    }

private:
    std::shared_ptr<Subscription<T>> m_current;
    AsyncEvent m_changed;
};

SyncDiagnostics::SyncDiagnostics(Sources sources, AppEventRecorder record)
    : m_sources(std::move(sources))
    , m_record(std::move(record))
{
}

SyncDiagnostics::~SyncDiagnostics()
{
    // The tasks own their feed and a copy of the recorder and do not use this object, so they may
    // end after it is gone. Waiting for them is left to shutDown.
    m_reportTask.cancel();
    m_retryTask.cancel();
}

// T is deduced from feed alone; type_identity_t keeps record out of the deduction, so that a
// lambda can be passed for it.
template<typename T>
TaskHandle<void> SyncDiagnostics::readAll(std::shared_ptr<Feed<T>> feed,
                                          std::function<void(const std::type_identity_t<T>&)> record)
{
    return spawn(mainExecutor(), TaskContext(),
                 [feed = std::move(feed), record = std::move(record)](TaskContext context) -> QCoro::Task<void> {
                     for (;;) {
                         auto next = feed->next(context.token());
                         const std::optional<T> value = co_await next;
                         if (!value)
                             co_return;
                         record(*value);
                     }
                 });
}

bool SyncDiagnostics::startSyncDiagnostics()
{
    if (m_reportTask.isValid())
        return false;
    // followNewEngine does nothing without the feeds, so they come first. Subscribing before the
    // tasks start lets their first read find a subscription if there is an engine.
    m_reports = std::make_shared<Feed<SyncOperationReport>>();
    m_retries = std::make_shared<Feed<SyncRetryEvent>>();
    followNewEngine();
    m_reportTask = readAll(m_reports, [record = m_record](const SyncOperationReport& report) {
        recordSyncOperationReport(report, record);
    });
    m_retryTask = readAll(m_retries, [record = m_record](const SyncRetryEvent& event) {
        recordSyncRetryEvent(event, record);
    });
    return true;
}

void SyncDiagnostics::followNewEngine()
{
    if (!m_reports)
        return;
    // Without a source function or an engine the feed gets none, which still ends the read of the
    // old subscription and leaves the task waiting.
    m_reports->replace(m_sources.operationReports ? m_sources.operationReports() : std::nullopt);
    m_retries->replace(m_sources.retryEvents ? m_sources.retryEvents() : std::nullopt);
}

QCoro::Task<void> SyncDiagnostics::shutDown()
{
    // Copied into the coroutine so that nothing after the first wait reads the members. Both tasks
    // are cancelled before either is awaited, so neither keeps recording while the other winds
    // down.
    const platform::TaskHandle<void> reports = m_reportTask;
    const platform::TaskHandle<void> retries = m_retryTask;
    reports.cancel();
    retries.cancel();
    if (reports.isValid())
        co_await reports;
    if (retries.isValid())
        co_await retries;
}
