/*
 * Keeps the telemetry consent in memory and in user defaults, and publishes its changes. Consent
 * setters hand a change to mutate(), which edits m_state and the defaults under m_mutex and sends
 * the new consent after unlocking. Reads come from m_state, so a value written to the defaults
 * elsewhere shows only after reload(). Every consentUpdates() call gets a stream of its own.
 */
#include "DiagnosticsKit/TelemetryConsent.h"

TelemetryConsentConfiguration::TelemetryConsentConfiguration(TelemetryConsent defaultConsent,
                                                             QString storageKeyPrefix, qint64 promptVersion)
    : defaultConsent(defaultConsent)
    , storageKeyPrefix(storageKeyPrefix.isEmpty() ? defaultStorageKeyPrefix : std::move(storageKeyPrefix))
    , promptVersion(promptVersion < 1 ? 1 : promptVersion)
{
}

TelemetryConsentStore::TelemetryConsentStore(std::shared_ptr<platform::UserDefaults> defaults,
                                             TelemetryConsentConfiguration configuration)
    : m_configuration(std::move(configuration))
    , m_defaults(std::move(defaults))
{
    m_state = readStored();
}

// Takes no lock itself, because reload() calls it through mutate() with m_mutex already held, and
// a std::mutex cannot be locked twice by one thread.
TelemetryConsentStore::State TelemetryConsentStore::readStored() const
{
    const auto flag = [&](const QString& key, bool fallback) {
        const QVariant value = m_defaults->object(key);
        // Only a value stored as a real boolean counts; a missing key or the string "true" gives
        // the configured default for that flag.
        return value.typeId() == QMetaType::Bool ? value.toBool() : fallback;
    };
    TelemetryConsent consent;
    consent.setCrashReportingEnabled(
        flag(crashReportingKey(), m_configuration.defaultConsent.isCrashReportingEnabled()));
    consent.setAnalyticsEnabled(flag(analyticsKey(), m_configuration.defaultConsent.isAnalyticsEnabled()));
    const QVariant prompted = m_defaults->object(promptedVersionKey());
    // Without a stored version the answer is 0, below the lowest prompt version of 1, so the
    // prompt is due.
    return State{consent, prompted.isValid() ? m_defaults->integer(promptedVersionKey()) : 0};
}

TelemetryConsent TelemetryConsentStore::consent() const
{
    std::lock_guard lock(m_mutex);
    return m_state.consent;
}

qint64 TelemetryConsentStore::promptedVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_state.promptedVersion;
}

bool TelemetryConsentStore::shouldPresentPrompt() const
{
    // With prompt version 2 configured, a stored 1 asks again and a stored 2 does not.
    return promptedVersion() < m_configuration.promptVersion;
}

void TelemetryConsentStore::mutate(const std::function<void(State&)>& change)
{
    TelemetryConsent before;
    TelemetryConsent after;
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard lock(m_mutex);
        before = m_state.consent;
        change(m_state);
        after = m_state.consent;
        // Only the consent is compared: a new prompted version stays in m_state but is not sent to
        // subscribers.
        if (after == before)
            return;
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            if (it->second->subscriberCount() == 0) {
                it = m_streams.erase(it);
            } else {
                // The shared pointers are copied out so that the streams survive the unlock even
                // if another thread erases them from the map before the sending below.
                streams.push_back(it->second);
                ++it;
            }
        }
    }
    for (const auto& stream : streams)
        stream->send(after);
}

void TelemetryConsentStore::setCrashReportingEnabled(bool enabled)
{
    mutate([&](State& state) {
        state.consent.setCrashReportingEnabled(enabled);
        m_defaults->setBool(crashReportingKey(), enabled);
    });
}

void TelemetryConsentStore::setAnalyticsEnabled(bool enabled)
{
    mutate([&](State& state) {
        state.consent.setAnalyticsEnabled(enabled);
        m_defaults->setBool(analyticsKey(), enabled);
    });
}

void TelemetryConsentStore::setConsent(TelemetryConsent consent)
{
    mutate([&](State& state) {
        state.consent = consent;
        m_defaults->setBool(crashReportingKey(), consent.isCrashReportingEnabled());
        m_defaults->setBool(analyticsKey(), consent.isAnalyticsEnabled());
    });
}

void TelemetryConsentStore::completePrompt(TelemetryConsent consent, TelemetryConsent choices)
{
    mutate([&](State& state) {
        // The choices say which flags were asked about. With consent 1 and choices 3, crash
        // reporting is set and analytics cleared; with choices 1, analytics keeps its earlier
        // value.
        if (choices.isCrashReportingEnabled()) {
            m_defaults->setBool(crashReportingKey(), consent.isCrashReportingEnabled());
            state.consent.setCrashReportingEnabled(consent.isCrashReportingEnabled());
        }
        if (choices.isAnalyticsEnabled()) {
            m_defaults->setBool(analyticsKey(), consent.isAnalyticsEnabled());
            state.consent.setAnalyticsEnabled(consent.isAnalyticsEnabled());
        }
        state.promptedVersion = m_configuration.promptVersion;
        m_defaults->setInteger(promptedVersionKey(), m_configuration.promptVersion);
    });
}

void TelemetryConsentStore::markPromptShown()
{
    std::lock_guard lock(m_mutex);
    m_state.promptedVersion = m_configuration.promptVersion;
    m_defaults->setInteger(promptedVersionKey(), m_configuration.promptVersion);
}

TelemetryConsent TelemetryConsentStore::reload()
{
    TelemetryConsent now;
    mutate([&](State& state) {
        // Replaces the prompted version along with the consent.
        state = readStored();
        now = state.consent;
    });
    return now;
}

void TelemetryConsentStore::reset()
{
    mutate([&](State& state) {
        m_defaults->remove(crashReportingKey());
        m_defaults->remove(analyticsKey());
        m_defaults->remove(promptedVersionKey());
        state.consent = m_configuration.defaultConsent;
        state.promptedVersion = 0;
    });
}

platform::Subscription<TelemetryConsent> TelemetryConsentStore::consentUpdates(bool includeCurrent)
{
    // Reading the current consent and registering the stream happen under one lock, so no change
    // can fall between the two.
    std::lock_guard lock(m_mutex);
    auto stream = includeCurrent ? std::make_shared<Stream>(platform::ReplayPolicy::Latest, m_state.consent)
                                 : std::make_shared<Stream>(platform::ReplayPolicy::None);
    auto subscription = stream->subscribe();
    m_streams.emplace(QUuid::createUuid(), std::move(stream));
    return subscription;
}

int TelemetryConsentStore::openStreamCount() const
{
    std::lock_guard lock(m_mutex);
    // Streams without a reader stay in the map until the next consent change, so the map's size
    // would count too many.
    int count = 0;
    for (const auto& [id, stream] : m_streams)
        count += stream->subscriberCount() > 0 ? 1 : 0;
    return count;
}
