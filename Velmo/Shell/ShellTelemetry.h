#pragma once

#include "DiagnosticsKit/DiagnosticEvent.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class TelemetryCoordinator;

// What the application shell records and flushes; the coordinator in the
// program, a recording fake in tests. Main thread.
class ShellTelemetry {
public:
    virtual ~ShellTelemetry() = default;

    virtual void record(DiagnosticLevel level, const DiagnosticEventName& name,
                        std::optional<DiagnosticOutcome> outcome = std::nullopt,
                        std::optional<qint64> durationMilliseconds = std::nullopt,
                        const DiagnosticMetadata& metadata = {}) = 0;
    // Starts the journal and the back ends; returns at once. Once per process.
    virtual void start() = 0;
    // Waits for queued work, at most `timeoutSeconds`; true when all was written.
    virtual QCoro::Task<bool> flush(double timeoutSeconds) = 0;
};

// The program's telemetry coordinator behind the shell's interface. `start`,
// when given, replaces starting the coordinator (the application's start-up).
std::unique_ptr<ShellTelemetry> makeCoordinatorTelemetry(std::shared_ptr<TelemetryCoordinator> coordinator,
                                                         std::function<void()> start = {});
