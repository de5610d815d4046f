/*
 * Reads settings, decides which endpoints may be contacted, scrubs outgoing text and posts HTTP
 * bodies. HttpPoster owns a thread and a context object living on it; post() and run() queue
 * closures to that object, so the network manager and its replies are touched on that thread
 * alone. startPost() checks the endpoint with isPermittedEndpoint(), which is asked again for
 * redirects. The finished handler folds the reply into an HttpOutcome, using parseRetryAfter() for
 * 429 and 503.
 */
#include "DiagnosticsKit/Remote/RemoteTelemetry.h"


#include <QDir>
#include <QHostAddress>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <cmath>

#include <pwd.h>
#include <unistd.h>


namespace remotetelemetry {

// Order decides: for "  " followed by " abc " the blank candidate is passed over and "abc" is
// returned.
std::optional<QString> firstNonEmptyTrimmed(std::initializer_list<std::optional<QString>> candidates)
{
    for (const auto& candidate : candidates) {
        if (!candidate)
            continue;
        const QString trimmed = candidate->trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return std::nullopt;
}

// The environment comes first, but a variable that is set and blank does not block the bundle
// value; the search moves on to it.
std::optional<QString> configuredValue(const std::map<QString, QString>& environment,
                                       const std::optional<QVariantMap>& infoDictionary, const QString& variable,
                                       const QString& key)
{
    std::optional<QString> fromEnvironment;
    if (auto it = environment.find(variable); it != environment.end())
        fromEnvironment = it->second;
    std::optional<QString> fromBundle;
    if (infoDictionary) {
        const QVariant value = infoDictionary->value(key);
        // Only real text counts. A number or boolean under this key is ignored, not converted.
        if (value.typeId() == QMetaType::QString)
            fromBundle = value.toString();
    }
    return firstNonEmptyTrimmed({fromEnvironment, fromBundle});
}

bool isPermittedEndpoint(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https")
        return true;
    if (url.scheme() != u"http")
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace {

QString loginName()
{
    // Looked up once per process; initialisation of a local static is thread-safe, so callers on
    // several threads may share it. The user database is asked first, and USER is the fallback.
    static const QString name = [] {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
            return QString::fromLocal8Bit(entry->pw_name);
        return qEnvironmentVariable("USER");
    }();
    return name;
}

} // namespace

QString scrubbed(QString text)
{
    const QString home = QDir::homePath();
    // A home of "/" must not be replaced, or each slash in the text would become "~".
    if (home.size() > 1) {
        // Paths go before the login name: with the name removed first, "/home/alice/x" would be
        // "/home//x" and no longer match the home folder.
        text.replace(home, QStringLiteral("~"));
        // Home may be reached through a symbolic link, and texts can hold either spelling.
        // canonicalPath() is empty when the folder does not exist, which the size test below
        // catches.
        const QString canonical = QDir(home).canonicalPath();
        if (canonical.size() > 1 && canonical != home)
            text.replace(canonical, QStringLiteral("~"));
    }
    // Short names ("a", "me") would blank out ordinary words; they stay.
    const QString name = loginName();
    if (name.size() >= 3 && name != u"root") {
        // Kept per thread so that the expression is built once on each thread and no lock is
        // needed.
        static thread_local QString lastName;
        static thread_local QRegularExpression pattern;
        if (lastName != name) {
            lastName = name;
            // Whole words only, in any letter case: "alice" goes from "alice-pc" but stays in
            // "alices". escape() keeps characters such as "." in a name literal.
            pattern = QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(name)),
                                         QRegularExpression::CaseInsensitiveOption);
        }
        text.replace(pattern, QString());
    }
    return text;
}

Json plainJson(const QVariantMap& values)
{
    Json object = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QVariant& value = it.value();
        Json& slot = object[it.key().toStdString()];
        switch (value.typeId()) {
        case QMetaType::Bool:
            slot = value.toBool();
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
            slot = value.toLongLong();
            break;
        case QMetaType::Double:
            // JSON has no form for NaN or infinity, so they become null.
            slot = std::isfinite(value.toDouble()) ? Json(value.toDouble()) : Json(nullptr);
            break;
        default:
            // Types not listed above, unsigned integers among them, arrive here and are written as
            // text.
            slot = scrubbed(value.toString()).toStdString();
        }
    }
    return object;
}

std::optional<double> parseRetryAfter(const QByteArray& value, const QDateTime& now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (ok && std::isfinite(seconds))
        return std::max(0.0, seconds);
    const QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(text).chopped(4),
                                                   QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!date.isValid() || !text.endsWith(" GMT"))
        return std::nullopt;
    QDateTime utc = date;
    // The text was parsed as local time. Changing the zone keeps the clock reading and relabels it
    // as UTC; converting would shift it. A date half a minute after `now` gives 30.0, a past one
    // 0.0.
    utc.setTimeZone(QTimeZone::utc());
    return std::max(0.0, now.msecsTo(utc) / 1000.0);
}

HttpPoster::HttpPoster(std::optional<QSslConfiguration> tls)
    : m_tls(std::move(tls))
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("velmo-telemetry-http"));
    // Must have no parent, since an object with one cannot be moved to another thread.
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    // Deleted on its own thread as that thread ends (with the network access
    // and its replies), without posting anything: at exit the application
    // object may be gone already.
    QObject::connect(m_thread, &QThread::finished, m_thread, [context = m_context] { delete context; },
                     Qt::DirectConnection);
    m_thread->start(QThread::LowPriority);
}

// Must not run on the poster's own thread, for instance from a completion: a thread cannot wait
// for itself. The event loop ends without waiting for replies still in flight.
HttpPoster::~HttpPoster()
{
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void HttpPoster::run(std::function<void()> work)
{
    // Queued even when called from the poster's thread, so `work` does not run inside the caller
    // and the order of posting is kept.
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

void HttpPoster::post(QUrl url, Headers headers, QByteArray body, Completion done)
{
    run([this, url = std::move(url), headers = std::move(headers), body = std::move(body), done = std::move(done)] {
        startPost(url, headers, body, done);
    });
}

void HttpPoster::startPost(const QUrl& url, const Headers& headers, const QByteArray& body, const Completion& done)
{
    if (!isPermittedEndpoint(url)) {
        // Reported through `done` like other failures, with status 0. User name and password are
        // cut from the url before it enters the error text.
        done({0, std::nullopt, QStringLiteral("refused endpoint %1").arg(url.toDisplayString(QUrl::RemoveUserInfo))});
        return;
    }
    // Made on first use because it must be created on the thread that uses it; m_context as parent
    // ties its end to that thread's.
    if (!m_network)
        m_network = new QNetworkAccessManager(m_context);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    request.setTransferTimeout(timeoutMilliseconds);
    if (m_tls)
        request.setSslConfiguration(*m_tls);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = m_network->post(request, body);
    reply->setReadBufferSize(maximumResponseBytes);
    const QString host = url.host();
    // Under the user-verified policy a redirect waits for redirectAllowed(). The host is compared
    // with that of the original request, not the previous hop, and a step down to plain http
    // passes only for loopback.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, host](const QUrl& target) {
        if (target.host().compare(host, Qt::CaseInsensitive) == 0 && isPermittedEndpoint(target))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    auto received = std::make_shared<qint64>(0);
    // The body is only counted and thrown away. Reading it is still needed: with a limited read
    // buffer, an unread answer would stall.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, received] {
        *received += reply->readAll().size();
        if (*received > maximumResponseBytes)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
        reply->deleteLater();
        HttpOutcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid())
            outcome.status = status.toInt();
        if (reply->error() != QNetworkReply::NoError && !status.isValid())
            outcome.status = 0;
        // Aborts made above and the transfer timeout end as a cancelled operation, possibly after
        // a status has arrived. A 200 with an oversized body is thus reported as 0, whereas a
        // plain 404 keeps its status and an empty error text.
        if (reply->error() == QNetworkReply::OperationCanceledError)
            outcome.status = 0;
        if (outcome.status == 0)
            outcome.error = reply->errorString();
        if (outcome.status == 429 || outcome.status == 503)
            outcome.retryAfter = parseRetryAfter(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc());
        done(outcome);
    });
}

} // namespace remotetelemetry
