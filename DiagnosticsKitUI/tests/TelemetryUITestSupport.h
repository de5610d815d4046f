/*
 * Gives the view model and view tests a coordinator they can steer and a consent store of their
 * own. A test sets answers, errors or gates on the fake, lets the model call it, then compares the
 * counters with what the model shows. The store sits on a separate defaults suite, which a test
 * can also receive in order to read or write raw keys. A gate has to be in place before the
 * refresh it is meant to hold.
 */
#pragma once

#include "DiagnosticsKitUI/TelemetrySettingsViewModel.h"

#include "Platform/Concurrency/tests/TestAwait.h"
#include "Platform/Core/Error.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QUuid>

#include <memory>
#include <optional>

namespace telemetryuitest {

// A coordinator whose answers a test sets: refresh() waits at the gate of
// its call (by call number) when one is set, runtimeStatus() reports
// `relaunch`, the journal calls give `summary` or throw the error set.
class FakeCoordinator final : public TelemetrySettingsCoordinator {
public:
    FakeCoordinator(bool crash, bool analytics)
        : m_crash(crash)
        , m_analytics(analytics)
    {
    }

    bool relaunch = false;
    std::optional<DiagnosticStorageSummary> summary = DiagnosticStorageSummary{};
    std::optional<QString> summaryError;
    std::optional<QString> clearError;
    // Call numbers start at 1. The gate is looked up once, on entry, so one added later does not
    // hold a call already running.
    std::map<int, platform::AsyncEvent> refreshGates;
    int refreshCalls = 0;
    // Counted after the gate, while `refreshCalls` counts on entry. A call still waiting shows as
    // the difference.
    int refreshesDone = 0;
    int statusCalls = 0;
    int summaryCalls = 0;
    int clearCalls = 0;

    bool hasCrashBackend() const override { return m_crash; }
    bool hasAnalyticsBackend() const override { return m_analytics; }
    QCoro::Task<void> refresh() override
    {
        const int call = ++refreshCalls;
        if (auto gate = refreshGates.find(call); gate != refreshGates.end()) {
            // The coroutine waits on its own copy while the test sets the event in the map, so
            // this relies on copies sharing their state.
            platform::AsyncEvent event = gate->second;
            co_await event;
        }
        ++refreshesDone;
    }
    QCoro::Task<TelemetryRuntimeStatus> runtimeStatus() override
    {
        ++statusCalls;
        TelemetryRuntimeStatus status;
        status.relaunchRecommendedForCrashReporting = relaunch;
        co_return status;
    }
    QCoro::Task<DiagnosticStorageSummary> localStorageSummary() override
    {
        ++summaryCalls;
        if (summaryError)
            throw platform::Error(QStringLiteral("test"), 1, *summaryError);
        co_return summary.value_or(DiagnosticStorageSummary{});
    }
    QCoro::Task<void> clearLocalDiagnostics() override
    {
        // Counted before the throw, so failed calls are included. `summary` is left as it is, and
        // the test changes it itself.
        ++clearCalls;
        if (clearError)
            throw platform::Error(QStringLiteral("test"), 2, *clearError);
        // Makes the body a coroutine; the throw then surfaces when the task is awaited.
        co_return;
    }

private:
    bool m_crash;
    bool m_analytics;
};

// A consent store over a suite of its own (app prompt version 1).
inline std::shared_ptr<TelemetryConsentStore> makeConsentStore(std::shared_ptr<platform::UserDefaults>* defaultsOut = nullptr)
{
    // The random suffix keeps one test's stored answers out of the next.
    auto defaults = platform::UserDefaults::suite(QStringLiteral("test.telemetry-ui.") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (defaultsOut)
        *defaultsOut = defaults;
    return std::make_shared<TelemetryConsentStore>(
        defaults, TelemetryConsentConfiguration(TelemetryConsent::none, QStringLiteral("app.velmo.telemetry"), 1));
}

} // namespace telemetryuitest
