#pragma once

// The crash-report client of this program. Every report becomes one envelope
// (one "event" item with level, message, fingerprint, extra, tags, user,
// release and the last 100 breadcrumbs), written to the cache folder before it
// is sent to "<origin>[/<path>]/api/<project>/envelope/" and removed once the
// service took it (2xx) or refused it (other 4xx). Envelopes that could not be
// sent stay and go, the 30 newest, at the next start. A 429 or 503 pauses
// sending for its Retry-After. While started, native crashes are recorded
// (NativeCrashRecord.h) and sent as a "fatal" event at the next start, with
// the crashed process's release, user, tags and breadcrumbs.

#include "DiagnosticsSentry/SentryCrash.h"

#include "DiagnosticsKit/Remote/RemoteTelemetry.h"

#include "Platform/Concurrency/Clock.h"

#include <QSslConfiguration>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

struct LiveSentryDriverOptions {
    platform::Clock* clock = nullptr; // null: the system clock
    std::optional<QSslConfiguration> tls;
    std::function<QDateTime()> now;
    bool recordNativeCrashes = true;
};

class LiveSentrySDKDriver final : public SentrySDKDriver {
public:
    static constexpr int maximumBreadcrumbs = 100;
    static constexpr int maximumLeftoverEnvelopes = 30;
    static constexpr std::chrono::seconds defaultRetryAfter{60};
    static inline const QString envelopeSuffix = QStringLiteral(".envelope");

    using Options = LiveSentryDriverOptions;

    explicit LiveSentrySDKDriver(Options options = {});
    ~LiveSentrySDKDriver() override;

    void start(SentryClientOptions options) override;
    void close() override;
    void addBreadcrumb(SentryBreadcrumb breadcrumb) override;
    void capture(SentryEvent event) override;
    void setUser(std::optional<QString> userID) override;
    void setTag(QString key, QString value) override;
    // Waits until every envelope queued so far has had its answer, at most `timeoutSeconds`.
    void flush(double timeoutSeconds) override;

    // Envelopes waiting to be sent or on their way.
    int pendingEnvelopeCount() const;

private:
    using Json = remotetelemetry::Json;

    // `breadcrumbs` (a JSON array) in place of this process's.
    QByteArray envelopeLocked(const SentryEvent& event, const QString& eventID, const Json* breadcrumbs = nullptr) const;
    Json breadcrumbsLocked() const;
    // The breadcrumbs beside the crash record, for a crash of this process.
    void keepBreadcrumbsLocked() const;
    void queueFileLocked(const QString& path);
    void sendLocked();
    void finished(QString path, remotetelemetry::HttpOutcome outcome);
    void sendLeftoversAndCrashLocked();
    // The scope (release, user, tags) beside the crash record, for a crash of this process.
    void keepScopeLocked() const;
    QDateTime now() const;
    platform::Clock& clock() const;

    const Options m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_drained;
    bool m_isStarted = false;
    SentryClientOptions m_clientOptions;
    std::optional<SentryDsn> m_dsn;
    std::optional<QString> m_userID;
    std::map<QString, QString> m_tags;
    std::deque<SentryBreadcrumb> m_breadcrumbs;
    std::deque<QString> m_queue; // envelope files, oldest first
    bool m_sending = false;
    platform::Clock::Duration m_pausedUntil{0};
    platform::Clock::TimerId m_resume = 0;
    std::unique_ptr<remotetelemetry::HttpPoster> m_poster;
    const std::shared_ptr<remotetelemetry::CallbackGate> m_gate = std::make_shared<remotetelemetry::CallbackGate>();
};
