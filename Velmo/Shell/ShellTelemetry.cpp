/*
 * Adapts the telemetry coordinator to the shell's interface. record passes events on directly,
 * while start and flush drive the coordinator's asynchronous calls and turn platform errors into
 * log lines. The coordinator is shared, so it can outlive this adapter.
 */
#include "Velmo/Shell/ShellTelemetry.h"

#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"

#include <QUuid>

VELMO_LOGGING_CATEGORY(lcShellTelemetry, "app.velmo.Velmo.AppDelegate")

namespace {

class CoordinatorTelemetry final : public ShellTelemetry {
public:
    CoordinatorTelemetry(std::shared_ptr<TelemetryCoordinator> coordinator, std::function<void()> start)
        : m_coordinator(std::move(coordinator))
        , m_start(std::move(start))
    {
    }

    void record(DiagnosticLevel level, const DiagnosticEventName& name, std::optional<DiagnosticOutcome> outcome,
                std::optional<qint64> durationMilliseconds, const DiagnosticMetadata& metadata) override
    {
        std::optional<DiagnosticDuration> duration;
        if (durationMilliseconds)
            duration = DiagnosticDuration(*durationMilliseconds);
        // Every event gets a fresh UUID, so events recorded here are not tied together by it.
        m_coordinator->record(level, name, QUuid::createUuid(), std::nullopt, outcome, duration, std::nullopt, metadata);
    }

    void start() override
    {
        if (m_started)
            return;
        // Set before starting anything, so a repeated call returns early, even after a start that
        // failed.
        m_started = true;
        // A given callback takes over completely: the coordinator is then not started from here.
        if (m_start) {
            m_start();
            return;
        }
        platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                        [coordinator = m_coordinator](platform::TaskContext) -> QCoro::Task<void> {
                            // Caught inside the task, because start() does not wait for it and its
                            // caller could not catch the error.
                            try {
                                auto started = coordinator->start();
                                co_await started;
                            } catch (const platform::Error& e) {
                                qCWarning(lcShellTelemetry).noquote()
                                    << "Diagnostics could not start:" << e.localizedDescription();
                            }
                        });
    }

    QCoro::Task<bool> flush(double timeoutSeconds) override
    {
        // A copy in the coroutine's own frame keeps the coordinator alive while the flush is
        // suspended, even if this object is destroyed meanwhile.
        auto coordinator = m_coordinator;
        try {
            auto flushed = coordinator->flush(timeoutSeconds);
            co_return co_await flushed;
        } catch (const platform::Error& e) {
            qCWarning(lcShellTelemetry).noquote() << "Diagnostics flush failed:" << e.localizedDescription();
            // An error counts as not everything written, so the caller sees the same false as from
            // an incomplete flush.
            co_return false;
        }
    }

private:
    std::shared_ptr<TelemetryCoordinator> m_coordinator;
    std::function<void()> m_start;
    bool m_started = false;
};

} // namespace

std::unique_ptr<ShellTelemetry> makeCoordinatorTelemetry(std::shared_ptr<TelemetryCoordinator> coordinator,
                                                         std::function<void()> start)
{
    return std::make_unique<CoordinatorTelemetry>(std::move(coordinator), std::move(start));
}
