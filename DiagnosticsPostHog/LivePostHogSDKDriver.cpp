/*
 * Queues analytics events in memory and posts them as JSON batches, started by a capture, a flush,
 * a timer or the answer to the batch before. One mutex guards the changing state, and methods
 * ending in Locked expect the caller to hold it. Captured events enter m_pending; sendLocked()
 * moves up to 50 into m_inFlight and posts them; finished() takes the answer, drops the batch or
 * puts it back, and may start the next one. Nothing is queued or sent until setup() has accepted
 * the host. Timer callbacks pass through a gate that the destructor closes.
 */
#include "DiagnosticsPostHog/LivePostHogSDKDriver.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QUuid>

VELMO_LOGGING_CATEGORY(lcAnalytics, "app.velmo.Velmo.Telemetry")

using remotetelemetry::Json;

namespace {

Json toJson(const std::optional<QVariantMap>& map)
{
    // An absent map becomes an empty object, so enqueueLocked() can add its own key to it.
    return map ? remotetelemetry::plainJson(*map) : Json::object();
}

QString isoTimestamp(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

} // namespace

LivePostHogSDKDriver::LivePostHogSDKDriver(std::shared_ptr<platform::UserDefaults> defaults, Options options)
    : m_defaults(std::move(defaults))
    , m_options(std::move(options))
{
}

LivePostHogSDKDriver::~LivePostHogSDKDriver()
{
    // Closed before m_mutex is taken: the callback waited for needs that mutex, so holding it here
    // would deadlock.
    m_gate->close(); // waits for a timer callback under way
    std::unique_ptr<remotetelemetry::HttpPoster> poster;
    {
        std::lock_guard lock(m_mutex);
        if (m_tick)
            clock().cancel(m_tick);
        if (m_resume)
            clock().cancel(m_resume);
        m_tick = m_resume = 0;
        m_isSetUp = false;
        // Moved out so it is destroyed without the lock: finished() takes m_mutex, and waiting for
        // the poster's thread under the lock could hang.
        poster = std::move(m_poster);
    }
    poster.reset(); // waits for its thread; late answers find nothing set up
}

platform::Clock& LivePostHogSDKDriver::clock() const
{
    return m_options.clock ? *m_options.clock : platform::Clock::system();
}

void LivePostHogSDKDriver::setup(PostHogClientConfiguration configuration)
{
    std::lock_guard lock(m_mutex);
    // A second call changes nothing, but a call after a refused host may still succeed, as a
    // refusal leaves m_isSetUp false.
    if (m_isSetUp)
        return;
    QString host = configuration.host;
    while (host.endsWith(u'/'))
        host.chop(1);
    const QUrl endpoint(host + QStringLiteral("/batch/"));
    if (!remotetelemetry::isPermittedEndpoint(endpoint)) {
        qCWarning(lcAnalytics).noquote() << "Analytics host refused (https only, plain http only to this computer):"
                                         << QUrl(host).toDisplayString(QUrl::RemoveUserInfo);
        return;
    }
    m_configuration = std::move(configuration);
    m_endpoint = endpoint;
    m_optedIn = !m_configuration.optOut;
    // The stored id is reused so later runs carry the same one; a missing or empty one is replaced
    // and stored.
    if (m_defaults)
        m_distinctID = m_defaults->string(distinctIDKey).value_or(QString());
    if (m_distinctID.isEmpty())
        m_distinctID = newDistinctIDLocked();
    m_poster = std::make_unique<remotetelemetry::HttpPoster>(m_options.tls);
    m_isSetUp = true;
    scheduleTickLocked();
}

QString LivePostHogSDKDriver::newDistinctIDLocked()
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (m_defaults)
        m_defaults->setString(distinctIDKey, id);
    return id;
}

void LivePostHogSDKDriver::scheduleTickLocked()
{
    const auto deadline = clock().now(platform::ClockKind::Monotonic) + flushInterval;
    // A one-shot timer that arms itself again at the end of its run. The lambda owns a share of
    // the gate, so the gate can outlive the driver, and it touches the driver only inside run().
    m_tick = clock().schedule(platform::ClockKind::Monotonic, deadline, [this, gate = m_gate] {
        gate->run([this] {
            std::lock_guard lock(m_mutex);
            m_tick = 0;
            if (!m_isSetUp)
                return;
            m_flushRequested = true;
            sendLocked();
            scheduleTickLocked();
        });
    });
}

void LivePostHogSDKDriver::optIn()
{
    std::lock_guard lock(m_mutex);
    m_optedIn = true;
}

void LivePostHogSDKDriver::optOut()
{
    std::lock_guard lock(m_mutex);
    m_optedIn = false;
    m_pending.clear();
    m_inFlight.clear();
    m_flushRequested = false;
    // Clearing m_inFlight does not recall the request: m_sending stays true until its answer, and
    // the raised generation makes finished() leave the queue as it is then.
    ++m_generation;
}

void LivePostHogSDKDriver::enqueueLocked(const QString& event, Json properties)
{
    if (!m_isSetUp || !m_optedIn)
        return;
    properties["$lib"] = "velmo";
    const QDateTime now = m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
    Json record = Json::object();
    record["event"] = event.toStdString();
    record["distinct_id"] = m_distinctID.toStdString();
    record["properties"] = std::move(properties);
    record["timestamp"] = isoTimestamp(now).toStdString();
    record["uuid"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    m_pending.push_back(std::move(record));
    // The cap counts the batch in flight, but only waiting events can be dropped. With 50 in
    // flight and 951 waiting the total is 1,001, so the oldest waiting one goes.
    while (int(m_pending.size() + m_inFlight.size()) > maximumQueuedEvents && !m_pending.empty())
        m_pending.pop_front();
    if (int(m_pending.size()) >= batchSize)
        sendLocked();
}

void LivePostHogSDKDriver::capture(const QString& event, const std::optional<QVariantMap>& properties)
{
    std::lock_guard lock(m_mutex);
    enqueueLocked(event, toJson(properties));
}

void LivePostHogSDKDriver::identify(const QString& distinctID, const std::optional<QVariantMap>& personProperties)
{
    std::lock_guard lock(m_mutex);
    // Checked here as well as in enqueueLocked(), because m_distinctID must not change when no
    // event will record the link.
    if (!m_isSetUp || !m_optedIn || distinctID.isEmpty())
        return;
    Json properties = Json::object();
    properties["$anon_distinct_id"] = m_distinctID.toStdString();
    if (personProperties)
        properties["$set"] = toJson(personProperties);
    // The old id has to be in the properties before this line; the event is then stamped with the
    // new one.
    m_distinctID = distinctID;
    enqueueLocked(QStringLiteral("$identify"), std::move(properties));
}

void LivePostHogSDKDriver::reset()
{
    std::lock_guard lock(m_mutex);
    // Works while opted out too, which the back end's stop() relies on. Events already queued keep
    // the id they were stamped with.
    if (m_isSetUp)
        m_distinctID = newDistinctIDLocked();
}

void LivePostHogSDKDriver::flush()
{
    std::lock_guard lock(m_mutex);
    // Stays set across batches: with 70 waiting, 50 go now and finished() sends the other 20.
    m_flushRequested = true;
    sendLocked();
}

int LivePostHogSDKDriver::queuedEventCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_pending.size() + m_inFlight.size());
}

bool LivePostHogSDKDriver::isSending() const
{
    std::lock_guard lock(m_mutex);
    return m_sending;
}

QString LivePostHogSDKDriver::distinctID() const
{
    std::lock_guard lock(m_mutex);
    return m_distinctID;
}

void LivePostHogSDKDriver::sendLocked()
{
    if (!m_isSetUp || m_sending || m_pending.empty())
        return;
    if (!m_flushRequested && int(m_pending.size()) < batchSize)
        return;
    // The comparison is strict, so the resume timer, due exactly at m_pausedUntil, gets through.
    if (clock().now(platform::ClockKind::Monotonic) < m_pausedUntil)
        return;
    // Asked once per batch with m_mutex held, so the hook must not call back into this driver.
    // False discards the whole waiting queue, not just the next 50.
    if (m_configuration.beforeSend && !m_configuration.beforeSend()) {
        m_pending.clear();
        m_flushRequested = false;
        return;
    }
    const size_t count = std::min<size_t>(m_pending.size(), batchSize);
    m_inFlight.assign(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.begin() + count));
    m_pending.erase(m_pending.begin(), m_pending.begin() + count);
    m_sending = true;

    Json body = Json::object();
    body["api_key"] = m_configuration.apiKey.toStdString();
    body["batch"] = Json::array();
    // Copied, not moved: m_inFlight must keep the records, with their uuids, for a resend.
    for (const Json& event : m_inFlight)
        body["batch"].push_back(event);
    m_poster->post(m_endpoint, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump()),
                   [this, generation = m_generation](remotetelemetry::HttpOutcome outcome) {
                       finished(generation, std::move(outcome));
                   });
}

void LivePostHogSDKDriver::finished(quint64 generation, remotetelemetry::HttpOutcome outcome)
{
    std::lock_guard lock(m_mutex);
    // Cleared even for a batch dropped by optOut(); otherwise nothing would be sent again.
    m_sending = false;
    if (!m_isSetUp)
        return;
    if (generation == m_generation) {
        if (outcome.isSuccess()) {
            m_inFlight.clear();
        } else if (outcome.status == 429 || outcome.status == 503) {
            const auto wait = outcome.retryAfter
                                  ? std::chrono::duration_cast<platform::Clock::Duration>(
                                        std::chrono::duration<double>(*outcome.retryAfter))
                                  : platform::Clock::Duration(defaultRetryAfter);
            m_pausedUntil = clock().now(platform::ClockKind::Monotonic) + wait;
            // Put back in front to keep the order: e0 to e2 in flight and e3 waiting become e0 to
            // e3.
            m_pending.insert(m_pending.begin(), std::make_move_iterator(m_inFlight.begin()),
                             std::make_move_iterator(m_inFlight.end()));
            m_inFlight.clear();
            // A tick at the end of a pause can send before the old resume timer has run, so one
            // may still be pending.
            if (m_resume)
                clock().cancel(m_resume);
            m_resume = clock().schedule(platform::ClockKind::Monotonic, m_pausedUntil, [this, gate = m_gate] {
                gate->run([this] {
                    std::lock_guard lock(m_mutex);
                    m_resume = 0;
                    m_flushRequested = true;
                    sendLocked();
                });
            });
            return;
        } else if (outcome.status >= 400 && outcome.status < 500) {
            qCWarning(lcAnalytics).noquote()
                << QStringLiteral("Analytics batch of %1 events refused with HTTP %2; dropped.")
                       .arg(m_inFlight.size())
                       .arg(outcome.status);
            m_inFlight.clear();
        } else {
            // No answer or a server error: kept for the next round.
            qCInfo(lcAnalytics).noquote() << "Analytics batch not delivered, kept for later:"
                                          << (outcome.status ? QString::number(outcome.status) : outcome.error);
            m_pending.insert(m_pending.begin(), std::make_move_iterator(m_inFlight.begin()),
                             std::make_move_iterator(m_inFlight.end()));
            m_inFlight.clear();
            while (int(m_pending.size()) > maximumQueuedEvents)
                m_pending.pop_front();
            // Cleared, and sendLocked() is not called, or a dead network would be retried without
            // a break. The next tick, a flush() or a capture that finds 50 waiting tries again.
            m_flushRequested = false;
            return;
        }
    }
    // Reached after a success, a refused batch or an outdated answer. A flush ends once the queue
    // is empty; until then the next batch follows at once.
    if (m_pending.empty())
        m_flushRequested = false;
    sendLocked();
}
