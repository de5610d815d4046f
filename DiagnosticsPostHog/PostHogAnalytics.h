#pragma once

// The analytics back end of the telemetry coordinator: turns the
// coordinator's calls into calls of an analytics client through a driver
// seam, and drops everything while it is not active. Which client serves is
// the driver's business: LivePostHogSDKDriver speaks the service's batch
// protocol itself; tests use a recording driver.

#include "DiagnosticsKit/TelemetryBackend.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct PostHogAnalyticsConfiguration {
    static inline const QString defaultHost = QStringLiteral("https://us.i.posthog.com");

    PostHogAnalyticsConfiguration(QString projectToken, QString host = defaultHost,
                                  bool captureApplicationLifecycleEvents = false, bool captureScreenViews = false,
                                  bool preloadFeatureFlags = false, bool enableSessionReplay = false,
                                  bool enableErrorTrackingAutoCapture = false);

    // The token and host from the environment, then from the bundle
    // information; none without a usable token.
    static std::optional<PostHogAnalyticsConfiguration>
    read(const std::map<QString, QString>& environment, const std::optional<QVariantMap>& infoDictionary,
         const QString& tokenVariable = QStringLiteral("POSTHOG_PROJECT_TOKEN"),
         const QString& tokenKey = QStringLiteral("PostHogProjectToken"),
         const QString& hostVariable = QStringLiteral("POSTHOG_HOST"),
         const QString& hostKey = QStringLiteral("PostHogHost"));

    QString projectToken;
    QString host;
    bool captureApplicationLifecycleEvents;
    bool captureScreenViews;
    bool preloadFeatureFlags;
    bool enableSessionReplay; // kept, but no client option follows from it
    bool enableErrorTrackingAutoCapture;

    bool operator==(const PostHogAnalyticsConfiguration&) const = default;
};

// What the back end hands the client at set-up.
struct PostHogClientConfiguration {
    QString apiKey;
    QString host;
    bool captureApplicationLifecycleEvents = false;
    bool captureScreenViews = false;
    bool preloadFeatureFlags = false;
    bool swizzling = false;
    bool errorTrackingAutoCapture = false;
    bool optOut = false;
    // Asked for every event about to be sent; false drops it.
    std::function<bool()> beforeSend;
};

// The seven client calls. Any thread; none waits for the network.
class PostHogSDKDriver {
public:
    virtual ~PostHogSDKDriver() = default;
    virtual void setup(PostHogClientConfiguration configuration) = 0;
    virtual void optIn() = 0;
    virtual void optOut() = 0;
    // No properties: the bare event name.
    virtual void capture(const QString& event, const std::optional<QVariantMap>& properties) = 0;
    virtual void identify(const QString& distinctID, const std::optional<QVariantMap>& personProperties) = 0;
    virtual void reset() = 0;
    virtual void flush() = 0;
};

class PostHogAnalyticsBackend final : public AnalyticsBackend {
public:
    PostHogAnalyticsBackend(PostHogAnalyticsConfiguration configuration, std::shared_ptr<PostHogSDKDriver> driver);

    const PostHogAnalyticsConfiguration& configuration() const { return m_configuration; }
    const std::shared_ptr<PostHogSDKDriver>& driver() const { return m_driver; }
    bool isActive() const;

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> capture(AnalyticsEventPayload payload) override;
    QCoro::Task<void> identify(QString distinctID, DiagnosticMetadata properties) override;
    QCoro::Task<void> reset() override;
    QCoro::Task<void> flush() override;

private:
    struct State {
        mutable std::mutex mutex;
        bool isActive = false;
        bool hasInitializedSDK = false;
    };

    const PostHogAnalyticsConfiguration m_configuration;
    const std::shared_ptr<PostHogSDKDriver> m_driver;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};
