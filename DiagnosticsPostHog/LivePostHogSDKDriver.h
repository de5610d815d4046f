#pragma once

// The analytics client of this program: events queue in memory (at most
// 1,000, the oldest dropped) and go to "<host>/batch/" as one JSON batch of
// at most 50 every 30 seconds, as soon as 50 are queued, and on flush(). One
// batch is in flight at a time, so batches arrive in order. A 429 or 503
// keeps the batch and pauses sending for its Retry-After; other client errors
// drop the batch (logged); no answer or a server error keeps it for the next
// round. Opting out drops the queue.

#include "DiagnosticsPostHog/PostHogAnalytics.h"

#include "DiagnosticsKit/Remote/RemoteTelemetry.h"

#include "Platform/Concurrency/Clock.h"

#include <QDateTime>
#include <QSslConfiguration>

#include <deque>
#include <memory>
#include <mutex>

namespace platform {
class UserDefaults;
}

struct LivePostHogDriverOptions {
    platform::Clock* clock = nullptr; // null: the system clock
    std::optional<QSslConfiguration> tls;
    std::function<QDateTime()> now;
};

class LivePostHogSDKDriver final : public PostHogSDKDriver {
public:
    static constexpr int maximumQueuedEvents = 1000;
    static constexpr int batchSize = 50;
    static constexpr std::chrono::seconds flushInterval{30};
    // A 429 or 503 without a readable Retry-After.
    static constexpr std::chrono::seconds defaultRetryAfter{60};
    // Where the per-install distinct id lives in `defaults`.
    static inline const QString distinctIDKey = QStringLiteral("telemetry.analytics.distinctID");

    using Options = LivePostHogDriverOptions;

    // `defaults`: the app-group suite that keeps the per-install id.
    explicit LivePostHogSDKDriver(std::shared_ptr<platform::UserDefaults> defaults, Options options = {});
    ~LivePostHogSDKDriver() override;

    void setup(PostHogClientConfiguration configuration) override;
    void optIn() override;
    void optOut() override;
    void capture(const QString& event, const std::optional<QVariantMap>& properties) override;
    void identify(const QString& distinctID, const std::optional<QVariantMap>& personProperties) override;
    void reset() override;
    void flush() override;

    // Events queued and not yet sent (also the batch in flight).
    int queuedEventCount() const;
    QString distinctID() const;
    // A batch is on its way (decided at once by capture() and flush()).
    bool isSending() const;

private:
    using Json = remotetelemetry::Json;

    void enqueueLocked(const QString& event, Json properties);
    void sendLocked();
    void finished(quint64 generation, remotetelemetry::HttpOutcome outcome);
    void scheduleTickLocked();
    platform::Clock& clock() const;
    QString newDistinctIDLocked();

    const std::shared_ptr<platform::UserDefaults> m_defaults;
    const Options m_options;

    mutable std::mutex m_mutex;
    bool m_isSetUp = false;
    bool m_optedIn = false;
    PostHogClientConfiguration m_configuration;
    QUrl m_endpoint;
    QString m_distinctID;
    std::deque<Json> m_pending;
    std::vector<Json> m_inFlight;
    bool m_sending = false;
    bool m_flushRequested = false;
    quint64 m_generation = 0; // changes when the queue is dropped
    platform::Clock::Duration m_pausedUntil{0};
    platform::Clock::TimerId m_tick = 0;
    platform::Clock::TimerId m_resume = 0;
    std::unique_ptr<remotetelemetry::HttpPoster> m_poster;
    const std::shared_ptr<remotetelemetry::CallbackGate> m_gate = std::make_shared<remotetelemetry::CallbackGate>();
};
