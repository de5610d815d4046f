#pragma once

// The application's telemetry: one consent store, one journal client and one
// coordinator per process, made on first use and never replaced, and the
// start-up that starts the coordinator, tags the crash scope and records
// "app.launch". The remote back ends exist only when a token or DSN is
// configured (environment first, then the bundle information) and send only
// with the user's consent.

#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"

#include "Platform/Concurrency/Task.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class UserDefaults;
}

// The shared instances (any thread; the first call makes each).
std::shared_ptr<TelemetryConsentStore> appTelemetryConsentStore();
std::shared_ptr<DiagnosticClient> appDiagnosticClient();
std::shared_ptr<TelemetryCoordinator> appTelemetryCoordinator();

// The folder of the shared journal: "Diagnostics" in the app-group folder.
QString appDiagnosticsDirectory();

// The coordinator of the application with its remote back ends as
// `environment` and `infoDictionary` configure them. `suite` keeps the
// analytics install id; `crashCacheDirectory` none: the back end's default.
std::shared_ptr<TelemetryCoordinator> makeAppTelemetryCoordinator(
    std::shared_ptr<DiagnosticClient> client, std::shared_ptr<TelemetryConsentStore> consentStore,
    const TelemetryEnvironment& environment, const std::optional<QVariantMap>& infoDictionary,
    std::shared_ptr<platform::UserDefaults> suite, std::optional<QString> crashCacheDirectory = std::nullopt);

// The start gate: the first start() runs the start-up in a task of its own;
// later ones do nothing.
class AppTelemetryStarter {
public:
    AppTelemetryStarter(std::shared_ptr<TelemetryCoordinator> coordinator, std::function<QString()> deviceIdentifier);

    // Returns at once; false when it had started before (its metadata is dropped).
    bool start(DiagnosticMetadata launchMetadata);
    // The start-up task (tests wait for it); none before start().
    std::optional<platform::TaskHandle<void>> task() const;

private:
    static QCoro::Task<void> run(std::shared_ptr<TelemetryCoordinator> coordinator,
                                 std::function<QString()> deviceIdentifier, DiagnosticMetadata metadata);

    const std::shared_ptr<TelemetryCoordinator> m_coordinator;
    const std::function<QString()> m_deviceIdentifier;
    mutable std::mutex m_mutex;
    bool m_started = false;
    std::optional<platform::TaskHandle<void>> m_task;
};

// Starts the application's telemetry once per process; the crash user is
// `deviceIdentifier()` (the per-install keyed hash). Returns at once.
void startAppTelemetry(DiagnosticMetadata launchMetadata, std::function<QString()> deviceIdentifier);
