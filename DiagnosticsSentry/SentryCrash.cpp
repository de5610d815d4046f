/*
 * Checks the crash-report settings and, while reporting is on, passes breadcrumbs, reports,
 * messages, user and tags to a driver in the client's terms. read() yields a configuration only
 * for a DSN that parse() accepts, and the back end built from one hands its options to the driver
 * in start(). One flag behind a mutex decides whether anything passes: start() sets it, stop()
 * clears it, and the callbacks given to the driver read it too. What comes before start() or after
 * stop() is dropped, not queued, so user and tags have to be set after each start.
 */
#include "DiagnosticsSentry/SentryCrash.h"

#include "DiagnosticsKit/Remote/RemoteTelemetry.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>

VELMO_LOGGING_CATEGORY(lcCrashReports, "app.velmo.Velmo.Telemetry")

// ---- DSN ------------------------------------------------------------------------------

std::optional<SentryDsn> SentryDsn::parse(const QString& text)
{
    // Strict mode refuses malformed text that Qt's default mode would quietly repair; only blanks
    // around the DSN are forgiven.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    // The user name is the public key, so it is required. A query or fragment has no field to go
    // into and is refused instead of being lost silently.
    if (!url.isValid() || url.userName().isEmpty() || !url.query().isEmpty() || !url.fragment().isEmpty())
        return std::nullopt;
    // The last segment is the project, those before it the path: "/sub/42" gives project "42" and
    // path "sub", "/42" an empty path. Empty parts are skipped, so doubled or trailing slashes
    // change nothing.
    QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return std::nullopt;
    SentryDsn dsn;
    dsn.projectID = segments.takeLast();
    dsn.path = segments.join(u'/');
    dsn.publicKey = url.userName();
    // Built from its parts so that neither the key nor a password gets into the origin. Without a
    // port in the text, port() is -1, which setPort() takes as none.
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    dsn.origin = origin;
    // The check is on the address that reports are posted to, built from the fields just filled,
    // so it has to come after them.
    if (!remotetelemetry::isPermittedEndpoint(dsn.envelopeUrl()))
        return std::nullopt;
    return dsn;
}

QUrl SentryDsn::envelopeUrl() const
{
    // The prefix brings its own slash: path "sub" and project "42" give "/sub/api/42/envelope/",
    // an empty path "/api/42/envelope/". Both arguments go in with one arg() call, so a "%2"
    // inside the path is not replaced in turn.
    const QString prefix = path.isEmpty() ? QString() : u'/' + path;
    QUrl url = origin;
    url.setPath(QStringLiteral("%1/api/%2/envelope/").arg(prefix, projectID));
    return url;
}

// Puts the DSN together again from the parsed fields, key included. A password in the parsed text
// was not kept and does not come back.
QString SentryDsn::text() const
{
    QUrl url = origin;
    url.setUserName(publicKey);
    url.setPath((path.isEmpty() ? QString() : u'/' + path) + u'/' + projectID);
    return url.toString();
}

// ---- Configuration --------------------------------------------------------------------

SentryCrashConfiguration::SentryCrashConfiguration(
    QString dsn, std::optional<QString> environment, std::optional<QString> releaseName, bool sendDefaultPii,
    bool enableSwizzling, bool enableAutoSessionTracking, bool enableAutoPerformanceTracing,
    bool enableUserInteractionTracing, bool enableNetworkTracking, bool enableFileIOTracing,
    bool enableCaptureFailedRequests, bool enableCoreDataTracing, bool enableAppHangTracking, double tracesSampleRate,
    bool debug, std::optional<QString> cacheDirectory)
    : dsn(std::move(dsn))
    , environment(std::move(environment))
    , releaseName(std::move(releaseName))
    , sendDefaultPii(sendDefaultPii)
    , enableSwizzling(enableSwizzling)
    , enableAutoSessionTracking(enableAutoSessionTracking)
    , enableAutoPerformanceTracing(enableAutoPerformanceTracing)
    , enableUserInteractionTracing(enableUserInteractionTracing)
    , enableNetworkTracking(enableNetworkTracking)
    , enableFileIOTracing(enableFileIOTracing)
    , enableCaptureFailedRequests(enableCaptureFailedRequests)
    , enableCoreDataTracing(enableCoreDataTracing)
    , enableAppHangTracking(enableAppHangTracking)
    , tracesSampleRate(std::isnan(tracesSampleRate) ? 1.0 : std::clamp(tracesSampleRate, 0.0, 1.0))
    , debug(debug)
{
    // The parameter hides the member, hence this->. A relative path is resolved against the
    // working directory now, so a later change of directory does not move the cache.
    if (cacheDirectory)
        this->cacheDirectory = QDir::cleanPath(QFileInfo(*cacheDirectory).absoluteFilePath());
}

std::optional<SentryCrashConfiguration>
SentryCrashConfiguration::read(const std::map<QString, QString>& environment,
                               const std::optional<QVariantMap>& infoDictionary, const QString& dsnVariable,
                               const QString& dsnKey, const QString& environmentVariable,
                               const QString& environmentKey, const QString& releaseVariable,
                               const QString& releaseKey, std::optional<QString> cacheDirectory)
{
    using remotetelemetry::configuredValue;
    // A missing DSN means that crash reporting is not set up: no log line, unlike a DSN that is
    // there but unusable.
    const auto dsn = configuredValue(environment, infoDictionary, dsnVariable, dsnKey);
    if (!dsn)
        return std::nullopt;
    if (!SentryDsn::parse(*dsn)) {
        // The DSN holds the key: only its scheme and host are logged.
        const QUrl url(*dsn);
        qCWarning(lcCrashReports).noquote()
            << QStringLiteral("Crash reports are off: the DSN for %1://%2 is not usable (https, or plain http only "
                              "to this computer, with a key and a project).")
                   .arg(url.scheme(), url.host());
        return std::nullopt;
    }
    // The arguments go by position: ten times false, from sendDefaultPii to enableAppHangTracking,
    // then a sample rate of 0 and debug off. A parameter inserted among them would shift the rest,
    // and bool and double convert without an error.
    return SentryCrashConfiguration(*dsn, configuredValue(environment, infoDictionary, environmentVariable, environmentKey),
                                    configuredValue(environment, infoDictionary, releaseVariable, releaseKey), false,
                                    false, false, false, false, false, false, false, false, false, 0, false,
                                    std::move(cacheDirectory));
}

// ---- Levels ---------------------------------------------------------------------------

QString sentryLevelName(SentryLevel level)
{
    switch (level) {
    case SentryLevel::debug:
        return QStringLiteral("debug");
    case SentryLevel::info:
        return QStringLiteral("info");
    case SentryLevel::warning:
        return QStringLiteral("warning");
    case SentryLevel::error:
        return QStringLiteral("error");
    case SentryLevel::fatal:
        return QStringLiteral("fatal");
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the switch has
    // no default, so compilers can warn about a new level.
    return QStringLiteral("error");
}

SentryLevel sentryLevel(DiagnosticLevel level)
{
    switch (level) {
    case DiagnosticLevel::debug:
        return SentryLevel::debug;
    // The client has no level between info and warning, so notice joins info. No diagnostic level
    // maps to warning.
    case DiagnosticLevel::info:
    case DiagnosticLevel::notice:
        return SentryLevel::info;
    case DiagnosticLevel::error:
        return SentryLevel::error;
    case DiagnosticLevel::fault:
        return SentryLevel::fatal;
    }
    return SentryLevel::error;
}

// ---- Back end -------------------------------------------------------------------------

SentryCrashBackend::SentryCrashBackend(SentryCrashConfiguration configuration, std::shared_ptr<SentrySDKDriver> driver)
    : m_configuration(std::move(configuration))
    , m_cacheDirectory(m_configuration.cacheDirectory.value_or(defaultCacheDirectory()))
    , m_driver(std::move(driver))
{
}

QString SentryCrashBackend::defaultCacheDirectory()
{
    // The generic location carries no application name, so the bundle identifier is appended below
    // to keep the folder apart from those of other programs.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    QString identifier = platform::bundle::identifier();
    if (identifier.isEmpty())
        identifier = QStringLiteral("app.velmo.Velmo");
    return QDir::cleanPath(base + u'/' + identifier + QStringLiteral("/DiagnosticsSentryCache"));
}

bool SentryCrashBackend::isActive() const
{
    // The lock covers only the read, so the answer may be out of date once a caller acts on it.
    // The callbacks from startService() ask again when the driver has an item to pass.
    std::lock_guard lock(m_state->mutex);
    return m_state->isActive;
}

QCoro::Task<CrashBackendStartResult> SentryCrashBackend::start()
{
    {
        // The lock ends before startService() runs: the driver may call the callbacks while
        // starting, and they take this same mutex, which is not recursive.
        std::lock_guard lock(m_state->mutex);
        if (m_state->isActive)
            co_return CrashBackendStartResult::active;
        // Set before the driver starts, or the callbacks would refuse whatever it sends during its
        // start.
        m_state->isActive = true;
    }
    // The driver installs its signal handlers again on every start: native
    // crashes are caught at once, with no relaunch to recommend.
    startService();
    co_return CrashBackendStartResult::active;
}

void SentryCrashBackend::startService()
{
    // mkpath() does nothing to a folder that exists, so the permissions are set separately and
    // also narrow one left by an earlier run.
    QDir().mkpath(m_cacheDirectory);
    QFile::setPermissions(m_cacheDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The driver is shared and may outlive this back end, so the callbacks hold neither this nor a
    // strong pointer. Once the state is gone they answer false and the item is dropped.
    const std::weak_ptr<State> weak = m_state;
    const auto passWhileActive = [weak] {
        const auto state = weak.lock();
        if (!state)
            return false;
        std::lock_guard lock(state->mutex);
        return state->isActive;
    };
    SentryClientOptions options;
    options.dsn = m_configuration.dsn;
    options.environment = m_configuration.environment;
    options.releaseName = m_configuration.releaseName;
    options.debug = m_configuration.debug;
    options.sendDefaultPii = m_configuration.sendDefaultPii;
    options.enableSwizzling = m_configuration.enableSwizzling;
    options.enableAutoSessionTracking = m_configuration.enableAutoSessionTracking;
    options.enableAutoPerformanceTracing = m_configuration.enableAutoPerformanceTracing;
    options.enableNetworkTracking = m_configuration.enableNetworkTracking;
    options.enableFileIOTracing = m_configuration.enableFileIOTracing;
    options.enableCaptureFailedRequests = m_configuration.enableCaptureFailedRequests;
    options.enableCoreDataTracing = m_configuration.enableCoreDataTracing;
    options.enableAppHangTracking = m_configuration.enableAppHangTracking;
    options.tracesSampleRate = m_configuration.tracesSampleRate;
    // The resolved folder, not the configuration's value, which may be none.
    options.cacheDirectoryPath = m_cacheDirectory;
    options.beforeSend = passWhileActive;
    options.beforeSendSpan = passWhileActive;
    options.beforeBreadcrumb = passWhileActive;
    m_driver->start(std::move(options));
}

QCoro::Task<void> SentryCrashBackend::stop()
{
    {
        // A stop without a start, or a second one, ends here and leaves the cache folder as it is.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->isActive)
            co_return;
        // Cleared before close(), so that the callbacks already refuse items while the driver
        // shuts down.
        m_state->isActive = false;
    }
    // The driver closes before its folder is removed, so that the files do not vanish under a
    // running client.
    m_driver->close();
    removeCacheDirectory();
}

void SentryCrashBackend::removeCacheDirectory() const
{
    // exists() follows links and is false for a dangling one, so links are asked about separately.
    const QFileInfo info(m_cacheDirectory);
    if (!info.exists() && !info.isSymLink())
        return;
    if (info.isSymLink())
        return; // someone's own link: left alone, and nothing behind it is removed
    if (info.isDir())
        QDir(m_cacheDirectory).removeRecursively();
    else
        QFile::remove(m_cacheDirectory);
}

QCoro::Task<void> SentryCrashBackend::addBreadcrumb(CrashBreadcrumb breadcrumb)
{
    if (!isActive())
        co_return;
    SentryBreadcrumb crumb;
    crumb.level = sentryLevel(breadcrumb.level);
    crumb.category = breadcrumb.category;
    crumb.timestamp = breadcrumb.timestamp;
    crumb.message = breadcrumb.message;
    crumb.data = breadcrumb.metadata.propertyDictionary();
    m_driver->addBreadcrumb(std::move(crumb));
}

QCoro::Task<void> SentryCrashBackend::capture(ErrorReport report)
{
    if (!isActive())
        co_return;
    SentryEvent event;
    event.level = sentryLevel(report.level);
    event.timestamp = report.timestamp;
    event.message = report.summary;
    event.fingerprint = report.fingerprint;
    event.extra = report.metadata.propertyDictionary();
    // Inserted after the report's own metadata, so a metadata entry with one of these names is
    // overwritten.
    event.extra.insert(QStringLiteral("diagnostic.domain"), report.domain);
    event.extra.insert(QStringLiteral("diagnostic.type"), report.typeName);
    // Only an absent code leaves the key out; a code of 0 is sent.
    if (report.code)
        event.extra.insert(QStringLiteral("diagnostic.code"), *report.code);
    if (report.eventName)
        event.extra.insert(QStringLiteral("diagnostic.event"), report.eventName->rawValue());
    m_driver->capture(std::move(event));
}

QCoro::Task<void> SentryCrashBackend::captureMessage(QString message, DiagnosticLevel level,
                                                     DiagnosticMetadata metadata)
{
    if (!isActive())
        co_return;
    // Neither time nor fingerprint is set: the event counts as happening when captured, and no
    // fingerprint is sent.
    SentryEvent event;
    event.level = sentryLevel(level);
    event.message = std::move(message);
    event.extra = metadata.propertyDictionary();
    m_driver->capture(std::move(event));
}

QCoro::Task<void> SentryCrashBackend::setUserID(std::optional<QString> userID)
{
    if (!isActive())
        co_return;
    // An empty ID becomes none, which clears the user.
    if (userID && userID->isEmpty())
        userID.reset();
    m_driver->setUser(std::move(userID));
}

QCoro::Task<void> SentryCrashBackend::setTag(QString key, QString value)
{
    if (isActive())
        m_driver->setTag(std::move(key), std::move(value));
    co_return;
}

QCoro::Task<void> SentryCrashBackend::flush(double timeoutSeconds)
{
    // The coroutine does not suspend here, so a wait for the network inside the driver holds the
    // calling thread.
    if (isActive())
        m_driver->flush(timeoutSeconds);
    co_return;
}
