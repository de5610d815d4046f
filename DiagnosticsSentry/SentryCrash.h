#pragma once

// The crash-report back end of the telemetry coordinator: starts and closes a
// crash-report client through a driver seam, keeps the client's cache in a
// folder of its own (removed when crash reporting is switched off), turns
// breadcrumbs, error reports, messages, user and tags into the client's terms,
// and drops everything while it is not active. LiveSentrySDKDriver speaks the
// service's envelope protocol itself; tests use a recording driver.

#include "DiagnosticsKit/TelemetryBackend.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// "https://<key>@<host>[:port][/<path>]/<project>"; plain http only to this computer.
struct SentryDsn {
    static std::optional<SentryDsn> parse(const QString& text);

    QString publicKey;
    QUrl origin; // scheme, host and port
    QString path; // without leading or trailing "/", may be empty
    QString projectID;

    // "<origin>/<path>/api/<project>/envelope/"
    QUrl envelopeUrl() const;
    QString text() const;
    bool operator==(const SentryDsn&) const = default;
};

struct SentryCrashConfiguration {
    // Clamps `tracesSampleRate` into 0…1 (not a number: 1) and makes
    // `cacheDirectory` an absolute clean path.
    SentryCrashConfiguration(QString dsn, std::optional<QString> environment = std::nullopt,
                             std::optional<QString> releaseName = std::nullopt, bool sendDefaultPii = false,
                             bool enableSwizzling = false, bool enableAutoSessionTracking = false,
                             bool enableAutoPerformanceTracing = false, bool enableUserInteractionTracing = false,
                             bool enableNetworkTracking = false, bool enableFileIOTracing = false,
                             bool enableCaptureFailedRequests = false, bool enableCoreDataTracing = false,
                             bool enableAppHangTracking = false, double tracesSampleRate = 0, bool debug = false,
                             std::optional<QString> cacheDirectory = std::nullopt);

    // DSN, environment and release from the environment, then the bundle
    // information. None without a DSN; a DSN that does not parse (or names
    // plain http to another machine) gives none and one log line.
    static std::optional<SentryCrashConfiguration>
    read(const std::map<QString, QString>& environment, const std::optional<QVariantMap>& infoDictionary,
         const QString& dsnVariable = QStringLiteral("SENTRY_DSN"), const QString& dsnKey = QStringLiteral("SentryDSN"),
         const QString& environmentVariable = QStringLiteral("SENTRY_ENVIRONMENT"),
         const QString& environmentKey = QStringLiteral("SentryEnvironment"),
         const QString& releaseVariable = QStringLiteral("SENTRY_RELEASE"),
         const QString& releaseKey = QStringLiteral("SentryRelease"),
         std::optional<QString> cacheDirectory = std::nullopt);

    QString dsn;
    std::optional<QString> environment;
    std::optional<QString> releaseName;
    bool sendDefaultPii;
    bool enableSwizzling;
    bool enableAutoSessionTracking;
    bool enableAutoPerformanceTracing;
    bool enableUserInteractionTracing; // kept, but no client option follows from it
    bool enableNetworkTracking;
    bool enableFileIOTracing;
    bool enableCaptureFailedRequests;
    bool enableCoreDataTracing;
    bool enableAppHangTracking;
    double tracesSampleRate;
    bool debug;
    std::optional<QString> cacheDirectory;

    bool operator==(const SentryCrashConfiguration&) const = default;
};

// The client's severities.
enum class SentryLevel { debug, info, warning, error, fatal };
QString sentryLevelName(SentryLevel level);
// debug → debug, info and notice → info, error → error, fault → fatal.
SentryLevel sentryLevel(DiagnosticLevel level);

struct SentryBreadcrumb {
    SentryLevel level = SentryLevel::info;
    QString category;
    QDateTime timestamp;
    QString message;
    QVariantMap data;
    bool operator==(const SentryBreadcrumb&) const = default;
};

struct SentryEvent {
    SentryLevel level = SentryLevel::error;
    std::optional<QDateTime> timestamp; // none: when captured
    QString message;
    QStringList fingerprint; // empty: none sent
    QVariantMap extra;
    bool operator==(const SentryEvent&) const = default;
};

struct SentryClientOptions {
    QString dsn;
    std::optional<QString> environment;
    std::optional<QString> releaseName;
    bool debug = false;
    bool sendDefaultPii = false;
    bool enableSwizzling = false;
    bool enableAutoSessionTracking = false;
    bool enableAutoPerformanceTracing = false;
    bool enableNetworkTracking = false;
    bool enableFileIOTracing = false;
    bool enableCaptureFailedRequests = false;
    bool enableCoreDataTracing = false;
    bool enableAppHangTracking = false;
    double tracesSampleRate = 0;
    QString cacheDirectoryPath;
    // Each passes an item on while true and drops it otherwise.
    std::function<bool()> beforeSend;
    std::function<bool()> beforeSendSpan;
    std::function<bool()> beforeBreadcrumb;
};

// The client calls. Any thread; none waits for the network except flush().
class SentrySDKDriver {
public:
    virtual ~SentrySDKDriver() = default;
    virtual void start(SentryClientOptions options) = 0;
    virtual void close() = 0;
    virtual void addBreadcrumb(SentryBreadcrumb breadcrumb) = 0;
    virtual void capture(SentryEvent event) = 0;
    // None or empty: no user.
    virtual void setUser(std::optional<QString> userID) = 0;
    virtual void setTag(QString key, QString value) = 0;
    virtual void flush(double timeoutSeconds) = 0;
};

class SentryCrashBackend final : public CrashReportingBackend {
public:
    SentryCrashBackend(SentryCrashConfiguration configuration, std::shared_ptr<SentrySDKDriver> driver);

    // "$XDG_CACHE_HOME/<bundle identifier>/DiagnosticsSentryCache"
    static QString defaultCacheDirectory();

    const SentryCrashConfiguration& configuration() const { return m_configuration; }
    const QString& cacheDirectory() const { return m_cacheDirectory; }
    bool isActive() const;

    QCoro::Task<CrashBackendStartResult> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb breadcrumb) override;
    QCoro::Task<void> capture(ErrorReport report) override;
    QCoro::Task<void> captureMessage(QString message, DiagnosticLevel level, DiagnosticMetadata metadata) override;
    QCoro::Task<void> setUserID(std::optional<QString> userID) override;
    QCoro::Task<void> setTag(QString key, QString value) override;
    QCoro::Task<void> flush(double timeoutSeconds) override;

private:
    struct State {
        mutable std::mutex mutex;
        bool isActive = false;
    };

    void startService();
    void removeCacheDirectory() const;

    const SentryCrashConfiguration m_configuration;
    const QString m_cacheDirectory;
    const std::shared_ptr<SentrySDKDriver> m_driver;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};
