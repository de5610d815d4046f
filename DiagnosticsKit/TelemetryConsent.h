#pragma once

// The user's telemetry consent, its set-up, and the store that keeps it in a
// user-defaults domain and publishes every change.

#include "Platform/Concurrency/Stream.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QString>

#include <QUuid>

#include <functional>
#include <map>
#include <initializer_list>
#include <memory>
#include <mutex>

struct TelemetryConsent {
    qint64 rawValue = 0;

    constexpr TelemetryConsent() = default;
    constexpr explicit TelemetryConsent(qint64 raw)
        : rawValue(raw)
    {
    }
    TelemetryConsent(std::initializer_list<TelemetryConsent> options)
    {
        for (auto option : options)
            rawValue |= option.rawValue;
    }

    static const TelemetryConsent crashReporting;
    static const TelemetryConsent analytics;
    static const TelemetryConsent none;
    static const TelemetryConsent all;

    constexpr bool contains(TelemetryConsent other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool isSubset(TelemetryConsent of) const { return (rawValue & of.rawValue) == rawValue; }
    constexpr TelemetryConsent unionWith(TelemetryConsent o) const { return TelemetryConsent(rawValue | o.rawValue); }
    constexpr TelemetryConsent intersection(TelemetryConsent o) const { return TelemetryConsent(rawValue & o.rawValue); }
    constexpr TelemetryConsent symmetricDifference(TelemetryConsent o) const
    {
        return TelemetryConsent(rawValue ^ o.rawValue);
    }
    void insert(TelemetryConsent o) { rawValue |= o.rawValue; }
    void remove(TelemetryConsent o) { rawValue &= ~o.rawValue; }
    void update(TelemetryConsent o) { rawValue |= o.rawValue; }

    bool isCrashReportingEnabled() const { return (rawValue & 1) != 0; }
    void setCrashReportingEnabled(bool on) { rawValue = on ? (rawValue | 1) : (rawValue & ~qint64(1)); }
    bool isAnalyticsEnabled() const { return (rawValue & 2) != 0; }
    void setAnalyticsEnabled(bool on) { rawValue = on ? (rawValue | 2) : (rawValue & ~qint64(2)); }

    constexpr bool operator==(const TelemetryConsent&) const = default;
};

inline constexpr TelemetryConsent TelemetryConsent::crashReporting{1};
inline constexpr TelemetryConsent TelemetryConsent::analytics{2};
inline constexpr TelemetryConsent TelemetryConsent::none{0};
inline constexpr TelemetryConsent TelemetryConsent::all{3};

template<>
struct std::hash<TelemetryConsent> {
    size_t operator()(const TelemetryConsent& c) const noexcept { return std::hash<qint64>()(c.rawValue); }
};

struct TelemetryConsentConfiguration {
    static inline const QString defaultStorageKeyPrefix = QStringLiteral("com.quorvane.diagnostics.telemetry");

    // An empty prefix becomes the default prefix; a prompt version below 1 becomes 1.
    TelemetryConsentConfiguration(TelemetryConsent defaultConsent = TelemetryConsent::none,
                                  QString storageKeyPrefix = defaultStorageKeyPrefix, qint64 promptVersion = 1);

    static TelemetryConsentConfiguration defaultConfiguration() { return {}; }

    TelemetryConsent defaultConsent;
    QString storageKeyPrefix;
    qint64 promptVersion;

    bool operator==(const TelemetryConsentConfiguration&) const = default;
};

// Keeps the consent and the last answered prompt version under
// "<prefix>.crashReporting", "<prefix>.analytics" and "<prefix>.promptedVersion".
// Every method may be called from any thread; changes are published after the
// lock is released, so a reader may call back into the store.
class TelemetryConsentStore {
public:
    TelemetryConsentStore(std::shared_ptr<platform::UserDefaults> defaults,
                          TelemetryConsentConfiguration configuration = {});

    const TelemetryConsentConfiguration& configuration() const { return m_configuration; }

    TelemetryConsent consent() const;
    bool isCrashReportingEnabled() const { return consent().isCrashReportingEnabled(); }
    bool isAnalyticsEnabled() const { return consent().isAnalyticsEnabled(); }
    qint64 promptedVersion() const;
    bool shouldPresentPrompt() const;
    bool hasCompletedPrompt() const { return !shouldPresentPrompt(); }

    void setCrashReportingEnabled(bool enabled);
    void setAnalyticsEnabled(bool enabled);
    void setConsent(TelemetryConsent consent);
    // Takes from `consent` only the flags in `choices`, writes them, and counts
    // the prompt as answered.
    void completePrompt(TelemetryConsent consent, TelemetryConsent choices);
    void markPromptShown();
    TelemetryConsent reload();
    void reset();

    // A new stream of consent changes that never drops a value; with `includeCurrent`
    // the current consent comes first. Ending the subscription unregisters it.
    platform::Subscription<TelemetryConsent> consentUpdates(bool includeCurrent);
    // Streams whose reader is still there.
    int openStreamCount() const;

    QString crashReportingKey() const { return m_configuration.storageKeyPrefix + QStringLiteral(".crashReporting"); }
    QString analyticsKey() const { return m_configuration.storageKeyPrefix + QStringLiteral(".analytics"); }
    QString promptedVersionKey() const { return m_configuration.storageKeyPrefix + QStringLiteral(".promptedVersion"); }

private:
    struct State {
        TelemetryConsent consent;
        qint64 promptedVersion = 0;
    };
    State readStored() const;
    // Runs `change` under the lock and publishes the consent when it changed.
    void mutate(const std::function<void(State&)>& change);

    const TelemetryConsentConfiguration m_configuration;
    const std::shared_ptr<platform::UserDefaults> m_defaults;
    using Stream = platform::BroadcastStream<TelemetryConsent>;

    mutable std::mutex m_mutex;
    State m_state;
    // One stream per open consentUpdates(); dropped once its reader has gone.
    std::map<QUuid, std::shared_ptr<Stream>> m_streams;
};
