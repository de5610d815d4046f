#pragma once

// What the analytics and crash-report adapters share: reading their settings,
// the endpoints they may talk to, the scrubbing of text that leaves the
// machine, and a small HTTP poster that runs on a thread of its own.

#include "DiagnosticsKit/DiagnosticEvent.h"

#include "Platform/Core/Json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class QThread;

namespace remotetelemetry {

using Json = platform::json::Ordered;

// The first candidate that is non-empty after trimming whitespace and newlines, trimmed.
std::optional<QString> firstNonEmptyTrimmed(std::initializer_list<std::optional<QString>> candidates);
// An environment value, then a bundle-information string, by the rule above.
std::optional<QString> configuredValue(const std::map<QString, QString>& environment,
                                       const std::optional<QVariantMap>& infoDictionary, const QString& variable,
                                       const QString& key);

// https with a host; plain http only to a loopback address.
bool isPermittedEndpoint(const QUrl& url);

// The home folder becomes "~" and the user's login name is removed, so no
// path or name of the person leaves the machine.
QString scrubbed(QString text);
// A dictionary of plain values (bool, integer, double, text) as a JSON
// object, texts scrubbed.
Json plainJson(const QVariantMap& values);

struct HttpOutcome {
    int status = 0;                 // 0: no answer (network error, refused redirect, timeout)
    std::optional<double> retryAfter; // seconds, from Retry-After on 429 and 503
    QString error;                  // what went wrong, for the log
    bool isSuccess() const { return status >= 200 && status < 300; }
};

// Posts bodies from a thread of its own; callbacks run on that thread. At
// most 64 KiB of any answer are read; redirects are followed only to the
// same host and only to a permitted endpoint.
class HttpPoster {
public:
    static constexpr qint64 maximumResponseBytes = 64 * 1024;
    static constexpr int timeoutMilliseconds = 30000;

    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Completion = std::function<void(HttpOutcome)>;

    explicit HttpPoster(std::optional<QSslConfiguration> tls = std::nullopt);
    ~HttpPoster();
    HttpPoster(const HttpPoster&) = delete;
    HttpPoster& operator=(const HttpPoster&) = delete;

    // Any thread. `done` runs on the poster's thread, also when the url is refused.
    void post(QUrl url, Headers headers, QByteArray body, Completion done);
    // Runs `work` on the poster's thread, after everything posted before.
    void run(std::function<void()> work);

private:
    void startPost(const QUrl& url, const Headers& headers, const QByteArray& body, const Completion& done);

    QThread* m_thread = nullptr;
    QObject* m_context = nullptr; // lives on m_thread
    QNetworkAccessManager* m_network = nullptr; // made and used on m_thread
    std::optional<QSslConfiguration> m_tls;
};

// Lets timer callbacks reach an object that may be going away: run() calls
// `work` only while the gate is open, and close() waits for a running call.
class CallbackGate {
public:
    void run(const std::function<void()>& work)
    {
        std::lock_guard lock(m_mutex);
        if (m_open)
            work();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    bool m_open = true;
};

// "Retry-After" as seconds (a number or an HTTP date), none when absent or unreadable.
std::optional<double> parseRetryAfter(const QByteArray& value, const QDateTime& now);

} // namespace remotetelemetry
