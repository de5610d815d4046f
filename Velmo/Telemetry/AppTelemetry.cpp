/*
 * Builds the process-wide telemetry objects and runs their start-up. The coordinator is put
 * together from the journal client, the consent store and whichever remote back ends find a
 * configuration; asking for the shared coordinator therefore creates the other shared objects too.
 * startAppTelemetry() hands that coordinator to a single starter, which spawns one task that
 * starts the coordinator, sets the crash user and tag, and then records the launch. Failures to
 * start or record are logged and do not reach the caller.
 */
#include "Velmo/Telemetry/AppTelemetry.h"

#include "DiagnosticsPostHog/LivePostHogSDKDriver.h"
#include "DiagnosticsPostHog/PostHogAnalytics.h"
#include "DiagnosticsSentry/LiveSentrySDKDriver.h"
#include "DiagnosticsSentry/SentryCrash.h"

#include "Velmo/AppCore/AppSettings.h"
#include "VelmoKit/Store/AppGroup.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"

#include <QDir>
#include <QUuid>

VELMO_LOGGING_CATEGORY(lcAppTelemetry, "app.velmo.Velmo.Telemetry")

QString appDiagnosticsDirectory()
{
    // Worked out once and kept, so a later change of the container path has no effect in this
    // process.
    static const QString directory =
        QDir::cleanPath(platform::paths::appGroupContainer(appGroupIdentifier()) + QStringLiteral("/Diagnostics"));
    return directory;
}

// The shared instances live until the process ends and are never destroyed:
// at exit the clocks and threads they use may be gone already.

std::shared_ptr<TelemetryConsentStore> appTelemetryConsentStore()
{
    // The static is a plain pointer to a heap-allocated shared_ptr. Its own reference is never
    // released, so the count cannot reach zero when callers drop their copies.
    static const auto* store = new std::shared_ptr<TelemetryConsentStore>(std::make_shared<TelemetryConsentStore>(
        AppSettings::sharedDefaultsPointer(),
        TelemetryConsentConfiguration(TelemetryConsent::none, QStringLiteral("app.velmo.telemetry"), 1)));
    return *store;
}

std::shared_ptr<DiagnosticClient> appDiagnosticClient()
{
    // The client receives its clock and error handler as functions. The clock gives UTC, and
    // journal errors end up in the log.
    static const auto* client = new std::shared_ptr<DiagnosticClient>(std::make_shared<DiagnosticClient>(
        DiagnosticConfiguration(appDiagnosticsDirectory(),
                                DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("app"))),
        QUuid::createUuid(), [] { return QDateTime::currentDateTimeUtc(); },
        [](const platform::Error& e) {
            qCCritical(lcAppTelemetry).noquote() << "Diagnostic journal failed:" << e.localizedDescription();
        }));
    return *client;
}

std::shared_ptr<TelemetryCoordinator> makeAppTelemetryCoordinator(
    std::shared_ptr<DiagnosticClient> client, std::shared_ptr<TelemetryConsentStore> consentStore,
    const TelemetryEnvironment& environment, const std::optional<QVariantMap>& infoDictionary,
    std::shared_ptr<platform::UserDefaults> suite, std::optional<QString> crashCacheDirectory)
{
    // A back end stays null when its configuration cannot be read, and the coordinator is created
    // with that null pointer.
    std::shared_ptr<AnalyticsBackend> analytics;
    if (auto configuration = PostHogAnalyticsConfiguration::read(environment, infoDictionary))
        analytics = std::make_shared<PostHogAnalyticsBackend>(std::move(*configuration),
                                                              std::make_shared<LivePostHogSDKDriver>(suite));
    std::shared_ptr<CrashReportingBackend> crash;
    // The names come in pairs, the environment variable first and then the bundle key: for example
    // SENTRY_DSN and SentryDSN.
    if (auto configuration = SentryCrashConfiguration::read(
            environment, infoDictionary, QStringLiteral("SENTRY_DSN"), QStringLiteral("SentryDSN"),
            QStringLiteral("SENTRY_ENVIRONMENT"), QStringLiteral("SentryEnvironment"), QStringLiteral("SENTRY_RELEASE"),
            QStringLiteral("SentryRelease"), std::move(crashCacheDirectory)))
        crash = std::make_shared<SentryCrashBackend>(std::move(*configuration), std::make_shared<LiveSentrySDKDriver>());
    return TelemetryCoordinator::create(std::move(client), std::move(consentStore), std::move(analytics),
                                        std::move(crash), std::nullopt, TelemetryEnvironmentPolicy::strict(),
                                        TelemetryBridgePolicy::defaultPolicy(),
                                        &TelemetryEnvironmentPolicy::processEnvironment, false);
}

std::shared_ptr<TelemetryCoordinator> appTelemetryCoordinator()
{
    // The process environment and the bundle information are read here once, so changing either
    // later does not alter the back ends.
    static const auto* coordinator = new std::shared_ptr<TelemetryCoordinator>(makeAppTelemetryCoordinator(
        appDiagnosticClient(), appTelemetryConsentStore(), TelemetryEnvironmentPolicy::processEnvironment(),
        platform::bundle::infoDictionary(), AppSettings::sharedDefaultsPointer()));
    return *coordinator;
}

AppTelemetryStarter::AppTelemetryStarter(std::shared_ptr<TelemetryCoordinator> coordinator,
                                         std::function<QString()> deviceIdentifier)
    : m_coordinator(std::move(coordinator))
    , m_deviceIdentifier(std::move(deviceIdentifier))
{
}

// The check and the flag share one lock, so of two threads calling at once exactly one spawns the
// task and gets true. The flag is never cleared: a start-up that failed is not tried again by this
// starter.
bool AppTelemetryStarter::start(DiagnosticMetadata launchMetadata)
{
    std::lock_guard lock(m_mutex);
    if (m_started)
        return false;
    m_started = true;
    // The task gets copies of the coordinator and the identifier function, not a pointer to the
    // starter, so the start-up does not touch the starter's members.
    m_task = platform::spawn(platform::globalExecutor(), platform::TaskContext(),
                             [coordinator = m_coordinator, deviceIdentifier = m_deviceIdentifier,
                              metadata = std::move(launchMetadata)](platform::TaskContext) -> QCoro::Task<void> {
                                 auto running = run(coordinator, deviceIdentifier, metadata);
                                 co_await running;
                             });
    return true;
}

// Takes the lock because start() may be storing the handle on another thread, and returns a copy
// of it.
std::optional<platform::TaskHandle<void>> AppTelemetryStarter::task() const
{
    std::lock_guard lock(m_mutex);
    return m_task;
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension;
// references could dangle once the caller has gone on.
QCoro::Task<void> AppTelemetryStarter::run(std::shared_ptr<TelemetryCoordinator> coordinator,
                                           std::function<QString()> deviceIdentifier, DiagnosticMetadata metadata)
{
    try {
        auto starting = coordinator->start();
        co_await starting;
    } catch (const platform::Error& e) {
        qCCritical(lcAppTelemetry).noquote() << "Failed to start diagnostic telemetry runtime:" << e.localizedDescription();
        // Without a running coordinator the rest is skipped: no crash user, no tag and no launch
        // event.
        co_return;
    }
    // The identifier is computed here in the task, so its cost does not fall on the caller of
    // start(). A missing function and an empty result are treated alike: no user is set.
    const QString device = deviceIdentifier ? deviceIdentifier() : QString();
    auto user = coordinator->setCrashUserID(device.isEmpty() ? std::nullopt : std::optional<QString>(device));
    co_await user;
    auto tag = coordinator->setCrashTag(QStringLiteral("channel"), QStringLiteral("OFFICIAL"));
    co_await tag;
    try {
        // Recorded after the user and the tag are in place, and awaited so that the task finishes
        // only when the recording has.
        auto recording = coordinator->performRecord(DiagnosticLevel::info, DiagnosticEventName("app.launch"),
                                                    QUuid::createUuid(), QDateTime::currentDateTimeUtc(),
                                                    DiagnosticOutcome::success, std::nullopt, std::nullopt, metadata);
        co_await recording;
    } catch (const platform::Error& e) {
        qCCritical(lcAppTelemetry).noquote() << "Failed to start diagnostic telemetry runtime:" << e.localizedDescription();
    }
}

void startAppTelemetry(DiagnosticMetadata launchMetadata, std::function<QString()> deviceIdentifier)
{
    static std::mutex mutex;
    static AppTelemetryStarter* starter = nullptr; // lives as long as the coordinator
    std::lock_guard lock(mutex);
    // Only the first call's identifier function is kept. Later calls reach the same starter, whose
    // start() turns them down, so their arguments have no effect.
    if (!starter)
        starter = new AppTelemetryStarter(appTelemetryCoordinator(), std::move(deviceIdentifier));
    starter->start(std::move(launchMetadata));
}
