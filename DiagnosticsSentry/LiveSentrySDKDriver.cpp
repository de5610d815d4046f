/*
 * Keeps each report as a file in the cache folder and posts the files one at a time, in queue
 * order. start() queues what earlier runs left plus a recorded native crash; capture() adds new
 * envelopes. sendLocked() posts the front of the queue and finished() decides from the answer
 * whether the file is deleted, kept or retried, then sends the next. One mutex guards the queue,
 * scope and breadcrumbs, and the methods ending in Locked expect the caller to hold it. Until
 * start() succeeds, capture() and addBreadcrumb() do nothing, while setUser() and setTag() already
 * take effect in memory.
 */
#include "DiagnosticsSentry/LiveSentrySDKDriver.h"

#include "DiagnosticsSentry/NativeCrashRecord.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>
#include <QUuid>

VELMO_LOGGING_CATEGORY(lcCrashDriver, "app.velmo.Velmo.Telemetry")

using remotetelemetry::Json;

namespace {

Json toJson(const QVariantMap& map) { return remotetelemetry::plainJson(map); }

// Seconds with a fraction, so 1500 ms becomes 1.5.
double epochSeconds(const QDateTime& time) { return time.toMSecsSinceEpoch() / 1000.0; }

// Free text goes through the scrubber here before it enters an envelope.
std::string text(const QString& value) { return remotetelemetry::scrubbed(value).toStdString(); }

QString clientName()
{
    // Gives "velmo/2.4" for a bundle version of 2.4, and "velmo/0" when the bundle names none.
    return QStringLiteral("velmo/%1").arg(platform::bundle::string(QStringLiteral("CFBundleShortVersionString")).value_or(QStringLiteral("0")));
}

} // namespace

LiveSentrySDKDriver::LiveSentrySDKDriver(Options options)
    : m_options(std::move(options))
{
}

LiveSentrySDKDriver::~LiveSentrySDKDriver()
{
    // This comes before the lock is taken: the timer callback locks m_mutex itself, so waiting for
    // it with the mutex held would deadlock.
    m_gate->close(); // waits for a timer callback under way
    std::unique_ptr<remotetelemetry::HttpPoster> poster;
    {
        std::lock_guard lock(m_mutex);
        // The signal handlers belong to the whole process, so they are removed here only if this
        // driver is still started; after close() they are already gone.
        if (m_isStarted && m_options.recordNativeCrashes)
            nativecrash::uninstall();
        m_isStarted = false;
        if (m_resume)
            clock().cancel(m_resume);
        m_resume = 0;
        // Moved out so that the poster is destroyed after the mutex is released. Its completion
        // handler, finished(), locks m_mutex and would block if the poster went away under the
        // lock.
        poster = std::move(m_poster);
    }
    poster.reset();
}

platform::Clock& LiveSentrySDKDriver::clock() const
{
    // An injected clock is held as a bare pointer and is still used in the destructor, so it has
    // to outlive the driver.
    return m_options.clock ? *m_options.clock : platform::Clock::system();
}

QDateTime LiveSentrySDKDriver::now() const
{
    // Wall time, for timestamps inside reports. Pauses are measured with clock() on its monotonic
    // time, so that a change of the system date does not stretch or cut them.
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

void LiveSentrySDKDriver::start(SentryClientOptions options)
{
    std::lock_guard lock(m_mutex);
    // A second start() is ignored, its options included; close() has to come first.
    if (m_isStarted)
        return;
    // Without a usable DSN the driver stays stopped, and later calls to capture() and
    // addBreadcrumb() return at once.
    m_dsn = SentryDsn::parse(options.dsn);
    if (!m_dsn) {
        qCWarning(lcCrashDriver) << "Crash reports are off: the DSN is not usable.";
        return;
    }
    m_clientOptions = std::move(options);
    QDir().mkpath(m_clientOptions.cacheDirectoryPath);
    // Only the owner may enter the folder, since envelopes and the scope file can hold the user's
    // ID and messages.
    QFile::setPermissions(m_clientOptions.cacheDirectoryPath,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The poster survives close(), so a later start() goes on with the same one.
    if (!m_poster)
        m_poster = std::make_unique<remotetelemetry::HttpPoster>(m_options.tls);
    // Set before the leftovers are handled, because sendLocked() returns early while the driver is
    // not started.
    m_isStarted = true;
    // Has to run before the block below. It reads the last process's crash record and module list,
    // and that list is then overwritten with this process's own.
    sendLeftoversAndCrashLocked();
    if (m_options.recordNativeCrashes) {
        const QString recordPath = m_clientOptions.cacheDirectoryPath + u'/' + QLatin1String(nativecrash::recordFileName);
        if (!nativecrash::install(recordPath))
            qCWarning(lcCrashDriver).noquote() << "Native crashes cannot be recorded: the record file cannot be opened.";
        // Where this process's code lies, for reading a crash's addresses at the next start.
        QSaveFile modules(m_clientOptions.cacheDirectoryPath + u'/' + QLatin1String(nativecrash::modulesFileName));
        if (!modules.open(QIODevice::WriteOnly) || !modules.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || modules.write(nativecrash::moduleBases().join(u'\n').toUtf8()) < 0 || !modules.commit())
            qCWarning(lcCrashDriver).noquote() << "The module bases cannot be kept for crash reports.";
    }
}

void LiveSentrySDKDriver::sendLeftoversAndCrashLocked()
{
    const QString folder = m_clientOptions.cacheDirectoryPath;
    QDir dir(folder);
    // QDir::Time sorts the newest first. With 35 files, indexes 30 to 34 are deleted and 0 to 29
    // stay; the reverse loop then queues index 29 first, so sending runs from oldest to newest.
    QFileInfoList leftovers =
        dir.entryInfoList({QStringLiteral("*") + envelopeSuffix}, QDir::Files | QDir::NoSymLinks, QDir::Time);
    // Newest first: the 30 newest go, the rest are dropped.
    for (qsizetype i = maximumLeftoverEnvelopes; i < leftovers.size(); ++i)
        QFile::remove(leftovers[i].absoluteFilePath());
    leftovers = leftovers.mid(0, maximumLeftoverEnvelopes);
    for (auto it = leftovers.rbegin(); it != leftovers.rend(); ++it)
        m_queue.push_back(it->absoluteFilePath());

    const QString recordPath = folder + u'/' + QLatin1String(nativecrash::recordFileName);
    // take() empties the record file as it reads, so one crash is not reported again at the
    // following start.
    if (const auto record = nativecrash::take(recordPath)) {
        SentryEvent event;
        event.level = SentryLevel::fatal;
        // The time of the crash as the handler noted it, not the time of this start.
        event.timestamp = QDateTime::fromSecsSinceEpoch(record->unixTime, QTimeZone::utc());
        event.message = QStringLiteral("Velmo ended with signal %1 (%2)")
                            .arg(record->signal)
                            .arg(nativecrash::signalName(record->signal));
        // The fingerprint groups reports by signal: each SIGSEGV falls under "native-crash" and
        // "SIGSEGV", whatever its addresses.
        event.fingerprint = {QStringLiteral("native-crash"), nativecrash::signalName(record->signal)};
        QStringList addresses;
        // Written in hexadecimal like the module bases, so an address less the base of its module
        // gives the place within that module.
        for (std::uint64_t address : record->returnAddresses)
            addresses << QStringLiteral("0x%1").arg(address, 0, 16);
        event.extra.insert(QStringLiteral("signal"), record->signal);
        event.extra.insert(QStringLiteral("signal.code"), record->code);
        event.extra.insert(QStringLiteral("returnAddresses"), addresses.join(u' '));
        // The crashed process's modules, kept when its handler was installed.
        QFile modules(folder + u'/' + QLatin1String(nativecrash::modulesFileName));
        if (modules.open(QIODevice::ReadOnly))
            event.extra.insert(QStringLiteral("moduleBases"), QString::fromUtf8(modules.readAll()));
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        const QString path = folder + u'/' + id + envelopeSuffix;
        // The crashed process's scope, not this one's (not applied yet): its release, user and tags.
        const auto ownUser = m_userID;
        const auto ownTags = m_tags;
        const auto ownRelease = m_clientOptions.releaseName;
        QFile scopeFile(folder + u'/' + QLatin1String(nativecrash::scopeFileName));
        if (scopeFile.open(QIODevice::ReadOnly)) {
            // With exceptions off, damaged JSON gives a discarded value that is neither object nor
            // array. A broken scope file is then ignored and start() goes on.
            const Json scope = Json::parse(scopeFile.readAll().toStdString(), nullptr, false);
            if (scope.is_object()) {
                if (scope.contains("release") && scope["release"].is_string())
                    m_clientOptions.releaseName = QString::fromStdString(scope["release"].get<std::string>());
                if (scope.contains("user") && scope["user"].is_string())
                    m_userID = QString::fromStdString(scope["user"].get<std::string>());
                if (scope.contains("tags") && scope["tags"].is_object())
                    for (const auto& [key, value] : scope["tags"].items())
                        if (value.is_string())
                            m_tags[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
            }
        }
        // And its breadcrumbs, as the handler found them.
        const Json crashed = Json::parse(record->context.toStdString(), nullptr, false);
        // An empty array rather than null: null would make envelopeLocked() fall back on this
        // process's breadcrumbs.
        const Json none = Json::array();
        const QByteArray envelope = envelopeLocked(event, id, crashed.is_array() ? &crashed : &none);
        m_userID = ownUser;
        m_tags = ownTags;
        m_clientOptions.releaseName = ownRelease;
        // Saved as a file first, like any other envelope, so the crash report also survives a
        // failed delivery. It is queued behind the leftovers.
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(envelope) >= 0 && file.commit())
            m_queue.push_back(path);
    }
    sendLocked();
}

void LiveSentrySDKDriver::close()
{
    std::lock_guard lock(m_mutex);
    if (!m_isStarted)
        return;
    if (m_options.recordNativeCrashes)
        nativecrash::uninstall();
    m_isStarted = false;
    // Only the list in memory is emptied. The files stay in the cache folder, and the next start()
    // finds them as leftovers.
    m_queue.clear();
    m_breadcrumbs.clear();
    // Empties the copy the crash handler would read, so that old breadcrumbs do not turn up in a
    // crash after a later start().
    if (m_options.recordNativeCrashes)
        nativecrash::setContext({});
    // Wakes flush(), whose condition also holds once the driver is stopped.
    m_drained.notify_all();
}

void LiveSentrySDKDriver::addBreadcrumb(SentryBreadcrumb breadcrumb)
{
    std::lock_guard lock(m_mutex);
    // The filter runs with m_mutex held, so it must not call back into this driver: the mutex is
    // not recursive.
    if (!m_isStarted || (m_clientOptions.beforeBreadcrumb && !m_clientOptions.beforeBreadcrumb()))
        return;
    m_breadcrumbs.push_back(std::move(breadcrumb));
    // The 101st breadcrumb pushes out the oldest.
    while (int(m_breadcrumbs.size()) > maximumBreadcrumbs)
        m_breadcrumbs.pop_front();
    keepBreadcrumbsLocked();
}

void LiveSentrySDKDriver::setUser(std::optional<QString> userID)
{
    std::lock_guard lock(m_mutex);
    // An empty ID counts as no user. User and tags are not cleared by close(), so they hold across
    // a restart of the driver.
    m_userID = userID && !userID->isEmpty() ? userID : std::nullopt;
    keepScopeLocked();
}

void LiveSentrySDKDriver::setTag(QString key, QString value)
{
    std::lock_guard lock(m_mutex);
    m_tags[key] = value;
    keepScopeLocked();
}

void LiveSentrySDKDriver::keepScopeLocked() const
{
    if (!m_isStarted || !m_options.recordNativeCrashes)
        return;
    // A signal handler cannot safely build JSON or allocate memory, so the scope is written out
    // whole at each change, ready for the next start to read.
    Json scope = Json::object();
    if (m_clientOptions.releaseName)
        scope["release"] = m_clientOptions.releaseName->toStdString();
    if (m_userID)
        scope["user"] = m_userID->toStdString();
    Json tags = Json::object();
    // Tag values are stored as they are; envelopeLocked() scrubs them when the report is built.
    for (const auto& [key, value] : m_tags)
        tags[key.toStdString()] = value.toStdString();
    scope["tags"] = tags;
    // QSaveFile replaces the old file only at commit(), so a crash halfway through leaves the
    // previous scope intact.
    QSaveFile file(m_clientOptions.cacheDirectoryPath + u'/' + QLatin1String(nativecrash::scopeFileName));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(QByteArray::fromStdString(scope.dump())) < 0 || !file.commit())
        qCWarning(lcCrashDriver).noquote() << "The crash scope cannot be kept for a native crash's report.";
}

Json LiveSentrySDKDriver::breadcrumbsLocked() const
{
    Json values = Json::array();
    for (const SentryBreadcrumb& crumb : m_breadcrumbs) {
        Json item = Json::object();
        item["timestamp"] = epochSeconds(crumb.timestamp);
        item["level"] = sentryLevelName(crumb.level).toStdString();
        item["category"] = text(crumb.category);
        item["message"] = text(crumb.message);
        if (!crumb.data.isEmpty())
            item["data"] = toJson(crumb.data);
        values.push_back(std::move(item));
    }
    return values;
}

void LiveSentrySDKDriver::keepBreadcrumbsLocked() const
{
    if (!m_isStarted || !m_options.recordNativeCrashes)
        return;
    // Serialized now, because the crash handler only copies finished bytes to disk.
    Json values = breadcrumbsLocked();
    std::string bytes = values.dump();
    // The newest that fit.
    while (bytes.size() > nativecrash::maximumContextBytes && !values.empty()) {
        // Whole entries are dropped from the old end until the text fits. setContext() would
        // otherwise cut the bytes at its limit, and a cut array no longer parses, which would lose
        // all the breadcrumbs. The loop ends at the latest with "[]".
        values.erase(values.begin());
        bytes = values.dump();
    }
    nativecrash::setContext(QByteArray::fromStdString(bytes));
}

QByteArray LiveSentrySDKDriver::envelopeLocked(const SentryEvent& event, const QString& eventID, const Json* breadcrumbs) const
{
    Json payload = Json::object();
    payload["event_id"] = eventID.toStdString();
    // An event without its own time gets the current one; a native crash brings the time of the
    // crash.
    payload["timestamp"] = epochSeconds(event.timestamp.value_or(now()));
    payload["platform"] = "native";
    payload["level"] = sentryLevelName(event.level).toStdString();
    payload["logger"] = "velmo";
    payload["message"] = Json{{"formatted", text(event.message)}};
    if (!event.fingerprint.isEmpty()) {
        Json fingerprint = Json::array();
        for (const QString& part : event.fingerprint)
            fingerprint.push_back(text(part));
        payload["fingerprint"] = fingerprint;
    }
    if (!event.extra.isEmpty())
        payload["extra"] = toJson(event.extra);
    if (!m_tags.empty()) {
        Json tags = Json::object();
        for (const auto& [key, value] : m_tags)
            tags[key.toStdString()] = text(value);
        payload["tags"] = tags;
    }
    if (m_userID)
        payload["user"] = Json{{"id", m_userID->toStdString()}};
    if (m_clientOptions.releaseName)
        payload["release"] = m_clientOptions.releaseName->toStdString();
    if (m_clientOptions.environment)
        payload["environment"] = m_clientOptions.environment->toStdString();
    payload["contexts"] = Json{{"os", Json{{"name", "Linux"}}}};
    // Null means this process's own breadcrumbs; an empty array leaves the field out.
    Json values = breadcrumbs ? *breadcrumbs : breadcrumbsLocked();
    if (values.is_array() && !values.empty())
        payload["breadcrumbs"] = Json{{"values", std::move(values)}};
    const std::string body = payload.dump();
    Json header = Json::object();
    header["event_id"] = eventID.toStdString();
    // m_dsn is read without a check, so this method may be called only after start() has parsed a
    // DSN.
    header["dsn"] = m_dsn->text().toStdString();
    header["sent_at"] = now().toUTC().toString(Qt::ISODateWithMs).toStdString();
    // The length counts the bytes of the body alone, without the newline after it: a body of
    // {"a":1} gives 7. dump() without indentation escapes line breaks inside strings, so header,
    // item header and body stay on one line each.
    const Json itemHeader = Json{{"type", "event"}, {"length", body.size()}};
    return QByteArray::fromStdString(header.dump() + '\n' + itemHeader.dump() + '\n' + body + '\n');
}

void LiveSentrySDKDriver::capture(SentryEvent event)
{
    std::lock_guard lock(m_mutex);
    // beforeSend also runs under the mutex and must not call the driver.
    if (!m_isStarted || (m_clientOptions.beforeSend && !m_clientOptions.beforeSend()))
        return;
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    const QString path = m_clientOptions.cacheDirectoryPath + u'/' + id + envelopeSuffix;
    const QByteArray envelope = envelopeLocked(event, id);
    QSaveFile file(path);
    // If the temporary file cannot be made, this fails rather than writing to the target directly.
    // The leftover scan therefore does not meet a half-written envelope.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(envelope) != envelope.size() || !file.commit()) {
        qCWarning(lcCrashDriver).noquote() << "A crash report could not be kept in the cache folder:"
                                           << remotetelemetry::scrubbed(file.errorString());
        return;
    }
    m_queue.push_back(path);
    sendLocked();
}

void LiveSentrySDKDriver::sendLocked()
{
    // One request at a time. The envelope stays at the front of the queue while it is on its way,
    // and finished() relies on that.
    if (!m_isStarted || m_sending || m_queue.empty())
        return;
    if (clock().now(platform::ClockKind::Monotonic) < m_pausedUntil)
        return;
    const QString path = m_queue.front();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that can no longer be opened is skipped, so it does not hold up those behind it.
        m_queue.pop_front();
        sendLocked();
        return;
    }
    const QByteArray body = file.readAll();
    m_sending = true;
    const QByteArray auth = QStringLiteral("Sentry sentry_version=7, sentry_key=%1, sentry_client=%2")
                                .arg(m_dsn->publicKey, clientName())
                                .toUtf8();
    // The completion handler locks m_mutex, which is held here, so it must not run inside post()
    // itself.
    m_poster->post(m_dsn->envelopeUrl(),
                   {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}}, body,
                   [this, path](remotetelemetry::HttpOutcome outcome) { finished(path, std::move(outcome)); });
}

void LiveSentrySDKDriver::finished(QString path, remotetelemetry::HttpOutcome outcome)
{
    std::lock_guard lock(m_mutex);
    m_sending = false;
    // False when close() emptied the queue during the request. The file is still dealt with below,
    // but nothing is popped.
    const bool stillQueued = !m_queue.empty() && m_queue.front() == path;
    // The envelope stays at the front and is tried again after the pause. A Retry-After of 2.5
    // means 2.5 seconds; without one it is 60.
    if (outcome.status == 429 || outcome.status == 503) {
        const auto wait = outcome.retryAfter ? std::chrono::duration_cast<platform::Clock::Duration>(
                                                   std::chrono::duration<double>(*outcome.retryAfter))
                                             : platform::Clock::Duration(defaultRetryAfter);
        m_pausedUntil = clock().now(platform::ClockKind::Monotonic) + wait;
        if (m_resume)
            clock().cancel(m_resume);
        // The callback holds its own share of the gate, so the gate still exists if the timer
        // fires as the driver goes away. Only one resume timer is kept: an earlier one is
        // cancelled first.
        m_resume = clock().schedule(platform::ClockKind::Monotonic, m_pausedUntil, [this, gate = m_gate] {
            gate->run([this] {
                std::lock_guard lock(m_mutex);
                m_resume = 0;
                sendLocked();
            });
        });
        // A pause also ends a flush(), since no answer can come before it is over.
        m_drained.notify_all();
        return;
    }
    if (stillQueued)
        m_queue.pop_front();
    if (outcome.isSuccess()) {
        QFile::remove(path);
    } else if (outcome.status >= 400 && outcome.status < 500) {
        qCWarning(lcCrashDriver).noquote()
            << QStringLiteral("A crash report was refused with HTTP %1; dropped.").arg(outcome.status);
        QFile::remove(path);
    } else {
        // Kept in the cache folder for the next start.
        qCInfo(lcCrashDriver).noquote() << "A crash report was not delivered, kept for the next start:"
                                        << (outcome.status ? QString::number(outcome.status) : outcome.error);
    }
    m_drained.notify_all();
    sendLocked();
}

void LiveSentrySDKDriver::flush(double timeoutSeconds)
{
    std::unique_lock lock(m_mutex);
    // A negative timeout becomes 0: the condition is checked and the call returns without waiting.
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    // The wait releases the mutex, which lets finished() take it and shorten the queue. The
    // deadline uses the real steady clock, even when a clock is injected for the pauses.
    m_drained.wait_until(lock, deadline, [this] {
        return !m_isStarted || m_queue.empty()
               || clock().now(platform::ClockKind::Monotonic) < m_pausedUntil;
    });
}

int LiveSentrySDKDriver::pendingEnvelopeCount() const
{
    std::lock_guard lock(m_mutex);
    // Includes the envelope on its way, as finished() is what removes it from the queue.
    return int(m_queue.size());
}
