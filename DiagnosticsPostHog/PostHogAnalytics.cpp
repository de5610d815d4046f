/*
 * Reads the analytics token and host from the configuration and forwards telemetry calls to a
 * driver while the back end is active. start() and stop() switch a flag in a shared State under
 * its mutex, then call the driver with the mutex released; the other calls check the flag and do
 * nothing when it is off. The first start() sets the driver up, and later ones just opt in again.
 * The hook handed over at set-up reads the same flag, so a batch can still be refused just before
 * it is sent.
 */
#include "DiagnosticsPostHog/PostHogAnalytics.h"

#include "DiagnosticsKit/Remote/RemoteTelemetry.h"
#include "Platform/Core/Logging.h"

#include <QUrl>

namespace {
VELMO_LOGGING_CATEGORY(lcAnalyticsConfiguration, "app.velmo.Velmo.Telemetry")
} // namespace

PostHogAnalyticsConfiguration::PostHogAnalyticsConfiguration(QString projectToken, QString host,
                                                             bool captureApplicationLifecycleEvents,
                                                             bool captureScreenViews, bool preloadFeatureFlags,
                                                             bool enableSessionReplay,
                                                             bool enableErrorTrackingAutoCapture)
    : projectToken(std::move(projectToken))
    , host(std::move(host))
    , captureApplicationLifecycleEvents(captureApplicationLifecycleEvents)
    , captureScreenViews(captureScreenViews)
    , preloadFeatureFlags(preloadFeatureFlags)
    , enableSessionReplay(enableSessionReplay)
    , enableErrorTrackingAutoCapture(enableErrorTrackingAutoCapture)
{
}

std::optional<PostHogAnalyticsConfiguration>
PostHogAnalyticsConfiguration::read(const std::map<QString, QString>& environment,
                                    const std::optional<QVariantMap>& infoDictionary, const QString& tokenVariable,
                                    const QString& tokenKey, const QString& hostVariable, const QString& hostKey)
{
    const auto token = remotetelemetry::configuredValue(environment, infoDictionary, tokenVariable, tokenKey);
    if (!token)
        return std::nullopt;
    const auto host = remotetelemetry::configuredValue(environment, infoDictionary, hostVariable, hostKey);
    // A host the sender would refuse means no analytics at all, so no consent is asked for it.
    QString trimmed = host.value_or(defaultHost);
    // Must build the same address as LivePostHogSDKDriver::setup(), or a host accepted here could
    // be refused there. The trimmed form serves this check; the returned host keeps its slashes.
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (!remotetelemetry::isPermittedEndpoint(QUrl(trimmed + QStringLiteral("/batch/")))) {
        qCWarning(lcAnalyticsConfiguration).noquote()
            << "Analytics is off: the host is refused (https only, plain http only to this computer):"
            << QUrl(trimmed).toDisplayString(QUrl::RemoveUserInfo);
        return std::nullopt;
    }
    return PostHogAnalyticsConfiguration(*token, host.value_or(defaultHost));
}

PostHogAnalyticsBackend::PostHogAnalyticsBackend(PostHogAnalyticsConfiguration configuration,
                                                 std::shared_ptr<PostHogSDKDriver> driver)
    : m_configuration(std::move(configuration))
    , m_driver(std::move(driver))
{
}

bool PostHogAnalyticsBackend::isActive() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->isActive;
}

QCoro::Task<void> PostHogAnalyticsBackend::start()
{
    bool wasInitialized = false;
    {
        std::lock_guard lock(m_state->mutex);
        // The flag and the claim to set up change under one lock, so of several concurrent starts
        // one goes on and the others return, perhaps before the driver is ready.
        if (m_state->isActive)
            co_return;
        m_state->isActive = true;
        wasInitialized = m_state->hasInitializedSDK;
        // Never cleared: after a stop(), start() skips setup().
        m_state->hasInitializedSDK = true;
    }
    if (!wasInitialized) {
        PostHogClientConfiguration client;
        client.apiKey = m_configuration.projectToken;
        client.host = m_configuration.host;
        client.captureApplicationLifecycleEvents = m_configuration.captureApplicationLifecycleEvents;
        client.captureScreenViews = m_configuration.captureScreenViews;
        client.preloadFeatureFlags = m_configuration.preloadFeatureFlags;
        client.swizzling = false;
        client.errorTrackingAutoCapture = m_configuration.enableErrorTrackingAutoCapture;
        client.optOut = false;
        // Weak, so a driver that outlives the back end gets false and drops its queue. The live
        // driver calls this with its own mutex held, so the back end must not call the driver
        // while holding the state's mutex, or the two locks could be taken in opposite orders.
        client.beforeSend = [weak = std::weak_ptr<State>(m_state)] {
            const auto state = weak.lock();
            if (!state)
                return false;
            std::lock_guard lock(state->mutex);
            return state->isActive;
        };
        m_driver->setup(std::move(client));
    }
    m_driver->optIn();
}

QCoro::Task<void> PostHogAnalyticsBackend::stop()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->isActive)
            co_return;
        // Switched off first, so new calls and the hook are refused before the driver drops its
        // queue.
        m_state->isActive = false;
    }
    m_driver->optOut();
    // The live driver draws a new id here, so events after a later start() do not carry the old
    // one.
    m_driver->reset();
}

QCoro::Task<void> PostHogAnalyticsBackend::capture(AnalyticsEventPayload payload)
{
    if (!isActive())
        co_return;
    if (payload.properties.isEmpty())
        m_driver->capture(payload.name, std::nullopt);
    else
        m_driver->capture(payload.name, payload.properties.propertyDictionary());
}

QCoro::Task<void> PostHogAnalyticsBackend::identify(QString distinctID, DiagnosticMetadata properties)
{
    if (!isActive())
        co_return;
    if (properties.isEmpty())
        m_driver->identify(distinctID, std::nullopt);
    else
        m_driver->identify(distinctID, properties.propertyDictionary());
}

QCoro::Task<void> PostHogAnalyticsBackend::reset()
{
    if (isActive())
        m_driver->reset();
    // Makes this function a coroutine; without a co_ keyword the body would have to return a Task
    // itself.
    co_return;
}

QCoro::Task<void> PostHogAnalyticsBackend::flush()
{
    if (isActive())
        m_driver->flush();
    co_return;
}
