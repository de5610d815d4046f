#pragma once

// The one object through which a program puts diagnostic events into its
// journal. record() is awaited; capture() returns at once and appends later,
// chained after the previous capture so captured events keep their call order.

#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/DiagnosticStore.h"

#include "Platform/Concurrency/Task.h"

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

// Runs a one-time start operation: concurrent callers share one run; a failed
// run leaves it to the next caller to try again; a successful one is final.
class DiagnosticStartCoordinator {
public:
    using Operation = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> start(Operation operation);

    bool isStarted() const;

private:
    struct Idle {};
    struct Starting {
        QUuid token;
        platform::TaskHandle<void> task;
    };
    struct Started {};
    using State = std::variant<Idle, Starting, Started>;

    mutable std::mutex m_mutex;
    State m_state = Idle{};
};

class DiagnosticClient {
public:
    using Now = std::function<QDateTime()>;
    using ErrorHandler = std::function<void(const platform::Error&)>;

    DiagnosticClient(DiagnosticConfiguration configuration, QUuid launchID, Now now, ErrorHandler errorHandler);
    // As above, over a journal made by the caller (a store of the same configuration,
    // launch and clock; tests pass one that slows or fails chosen appends).
    DiagnosticClient(DiagnosticConfiguration configuration, QUuid launchID, Now now, ErrorHandler errorHandler,
                     std::shared_ptr<DiagnosticStore> journal);
    DiagnosticClient(const DiagnosticClient&) = delete;
    DiagnosticClient& operator=(const DiagnosticClient&) = delete;

    const DiagnosticConfiguration& configuration() const { return m_configuration; }
    const QUuid& launchID() const { return m_launchID; }
    const std::shared_ptr<DiagnosticStore>& journal() const { return m_journal; }
    DiagnosticStartCoordinator& startCoordinator() { return *m_startCoordinator; }

    // Prepares the journal's folders and prunes it, once; throws the failure.
    QCoro::Task<void> start();

    // Builds the event and appends it; throws the journal's error.
    QCoro::Task<DiagnosticAppendOutcome> record(DiagnosticLevel level, DiagnosticEventName name, QUuid id,
                                                std::optional<QDateTime> timestamp,
                                                std::optional<DiagnosticOutcome> outcome,
                                                std::optional<DiagnosticDuration> duration,
                                                std::optional<QString> summary, DiagnosticMetadata metadata);

    // Builds the event now and appends it later, after earlier captures. A
    // failure goes to the error handler. Returns the event's id.
    QUuid capture(DiagnosticLevel level, DiagnosticEventName name, QUuid id, std::optional<QDateTime> timestamp,
                  std::optional<DiagnosticOutcome> outcome, std::optional<DiagnosticDuration> duration,
                  std::optional<QString> summary, DiagnosticMetadata metadata);

    // Chains the append of an already built and sanitised event.
    void enqueueCapture(DiagnosticEvent event);

    // Returns once every capture made before the call has been appended.
    QCoro::Task<void> waitForCaptures();
    // Captures not yet appended (or handed to the error handler).
    qint64 pendingCaptureCount() const { return m_captureTail->pending.load(); }

    DiagnosticEvent makeEvent(DiagnosticLevel level, DiagnosticEventName name, QUuid id,
                              std::optional<QDateTime> timestamp, std::optional<DiagnosticOutcome> outcome,
                              std::optional<DiagnosticDuration> duration, std::optional<QString> summary,
                              const DiagnosticMetadata& metadata) const;

    QCoro::Task<std::vector<DiagnosticEvent>> events(DiagnosticExportRange range);
    QCoro::Task<std::vector<DiagnosticDay>> days();
    QCoro::Task<DiagnosticDaySnapshot> daySnapshot(DiagnosticDay day);
    QCoro::Task<qint64> exportEvents(DiagnosticExportRange range, QString destination);
    QCoro::Task<void> prune();
    // Waits for pending captures first, so their events are removed too.
    QCoro::Task<void> clear();
    QCoro::Task<DiagnosticStorageSummary> summary();

private:
    struct CaptureTail {
        std::mutex mutex;
        platform::TaskHandle<void> task;
        std::atomic<qint64> pending{0};
    };

    const DiagnosticConfiguration m_configuration;
    const QUuid m_launchID;
    const Now m_now;
    const ErrorHandler m_errorHandler;
    const std::shared_ptr<DiagnosticStore> m_journal;
    const std::shared_ptr<DiagnosticStartCoordinator> m_startCoordinator;
    const std::shared_ptr<CaptureTail> m_captureTail;
};
