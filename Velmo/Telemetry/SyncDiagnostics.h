#pragma once

// The sync engine's operation reports and the coordinator's retry events as
// journal events ("sync.fetch", "sync.modify", "sync.retry").

#include "Velmo/Telemetry/AppDiagnosticEvents.h"

#include "Cumulet/SyncOperationReport.h"
#include "Cumulet/SyncRetryPolicy.h"
#include "Platform/Concurrency/Stream.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// "errorDomain", "errorCode", "errorDescription", "errorKind"; "underlyingError"
// ("domain:code") when the error wraps one; for an error of the cloud database
// also "retryAfterSeconds" when it asks for a wait, "partialErrorCount" and
// "partialErrorCodes" when it carries per-item errors, and "rateLimited"
// (its own code or a per-item code is request-rate-limited or zone-busy).
DiagnosticMetadata cloudErrorMetadata(const platform::Error& error);

// Each distinct code with its count, most frequent first, equal counts by
// code: {14, 14, 14, 12} gives "14x3,12x1".
QString errorCodeHistogram(const QList<qint64>& codes);

// Seconds joined with ",": whole numbers as such, others with one decimal ("2,0.5").
QString retryDelaysText(const QList<double>& seconds);

// "sync.fetch" or "sync.modify": info and success without an error, notice
// and cancelled for a cancelled operation, error and failure otherwise.
AppDiagnosticEvent syncOperationReportEvent(const SyncOperationReport& report);
// "sync.retry" with the event's "phase".
AppDiagnosticEvent syncRetryDiagnosticEvent(const SyncRetryEvent& event);

void recordSyncOperationReport(const SyncOperationReport& report, const AppEventRecorder& record);
void recordSyncRetryEvent(const SyncRetryEvent& event, const AppEventRecorder& record);

// Records the reports of the sync engine and the retry events of the sync
// coordinator for as long as Velmo runs. The engine and coordinator are made
// late (once sync is switched on) and again for a new sync location; the two
// tasks follow them. Main thread.
class SyncDiagnostics {
public:
    struct Sources {
        // A new subscription to the current engine's reports; none while there is no engine.
        std::function<std::optional<platform::Subscription<SyncOperationReport>>()> operationReports;
        // A new subscription to the current coordinator's retry events; none while there is none.
        std::function<std::optional<platform::Subscription<SyncRetryEvent>>()> retryEvents;
    };

    SyncDiagnostics(Sources sources, AppEventRecorder record);
    ~SyncDiagnostics();
    SyncDiagnostics(const SyncDiagnostics&) = delete;
    SyncDiagnostics& operator=(const SyncDiagnostics&) = delete;

    // The first call starts the report task and the retry task over the
    // current engine and coordinator; later calls do nothing. True when it started them.
    bool startSyncDiagnostics();
    // The engine and coordinator were made again: the tasks read theirs from
    // now on. Nothing before the start.
    void followNewEngine();
    // Quit: ends both tasks and waits for them.
    QCoro::Task<void> shutDown();

    // The two tasks; invalid before the start.
    platform::TaskHandle<void> reportTask() const { return m_reportTask; }
    platform::TaskHandle<void> retryTask() const { return m_retryTask; }

private:
    template<typename T>
    class Feed;
    // A task on the main thread that records every value of `feed` until cancelled.
    template<typename T>
    static platform::TaskHandle<void> readAll(std::shared_ptr<Feed<T>> feed,
                                                std::function<void(const std::type_identity_t<T>&)> record);

    Sources m_sources;
    AppEventRecorder m_record;
    std::shared_ptr<Feed<SyncOperationReport>> m_reports;
    std::shared_ptr<Feed<SyncRetryEvent>> m_retries;
    platform::TaskHandle<void> m_reportTask;
    platform::TaskHandle<void> m_retryTask;
};
