#pragma once

// The application's single entry point to diagnostics. Every event goes to the
// local journal through the DiagnosticClient; while the user's consent and the
// process environment allow it, the coordinator also starts the remote back
// ends, feeds them (breadcrumbs, error reports, analytics events) and stops
// them again. Crash tags, the crash user and the analytics identity are kept
// and applied again each time a back end starts.
//
// The coordinator is an actor: its state lives on its own serial executor and
// its awaited operations interleave at every await, as when a back-end call is
// slow. record(), track() and recordError() never wait: they take their values
// at once and leave the rest to an ordered queue that keeps their call order.

#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/DiagnosticPrivacyPolicy.h"
#include "DiagnosticsKit/TelemetryBackend.h"
#include "DiagnosticsKit/TelemetryConsent.h"

#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"

#include <QCoroTask>

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// The process environment as the coordinator sees it.
using TelemetryEnvironment = std::map<QString, QString>;

// Which recorded events reach the crash back end, and the crash tag keys of
// the program's identity.
struct TelemetryBridgePolicy {
    TelemetryBridgePolicy(std::optional<DiagnosticLevel> breadcrumbMinimumLevel,
                          std::optional<DiagnosticLevel> errorReportMinimumLevel, bool recordTrackedAnalyticsLocally,
                          bool recordTrackedAnalyticsAsBreadcrumbs, QString launchIDTagKey, QString applicationTagKey,
                          QString processTagKey);

    // info and up become breadcrumbs, error and up also error reports.
    static TelemetryBridgePolicy defaultPolicy();

    std::optional<DiagnosticLevel> breadcrumbMinimumLevel;
    std::optional<DiagnosticLevel> errorReportMinimumLevel;
    bool recordTrackedAnalyticsLocally;
    bool recordTrackedAnalyticsAsBreadcrumbs;
    QString launchIDTagKey;
    QString applicationTagKey;
    QString processTagKey;

    bool operator==(const TelemetryBridgePolicy&) const = default;
};

// When the process environment lets remote telemetry run at all.
struct TelemetryEnvironmentPolicy {
    static inline const QString defaultOverrideKey = QStringLiteral("DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY");
    static inline const QString previewsKey = QStringLiteral("XCODE_RUNNING_FOR_PREVIEWS");

    TelemetryEnvironmentPolicy(bool allowsRemoteTelemetryInDebug, bool allowsRemoteTelemetryInTests,
                               bool allowsRemoteTelemetryInPreviews, QString overrideEnvironmentKey);

    // Nothing remote in debug builds, test runs or previews (the application's choice).
    static TelemetryEnvironmentPolicy strict();
    static TelemetryEnvironmentPolicy permissive();

    // The rules in order, the first that matches decides:
    //  1. the override variable, trimmed and lower-cased: "0"/"false"/"no" forbid,
    //     "1"/"true"/"yes" permit, anything else is ignored;
    //  2. previews ("XCODE_RUNNING_FOR_PREVIEWS" exactly "1") forbid unless allowed;
    //  3. a test run (a marker variable present, or `testFrameworkLoaded`) forbids unless allowed;
    //  4. a debug build forbids unless allowed;
    //  5. otherwise permitted.
    bool isRemoteTelemetryPermitted(const TelemetryEnvironment& environment, bool isDebugBuild,
                                    bool testFrameworkLoaded) const;
    // As above, asking the process whether a test framework is linked in.
    bool isRemoteTelemetryPermitted(const TelemetryEnvironment& environment, bool isDebugBuild) const;

    // Variables whose presence alone marks a test run, in lookup order.
    static const QStringList& testRunMarkers();
    // True when a unit-test framework (GoogleTest, Qt Test) is part of this process.
    static bool isTestFrameworkLoaded();
    // The current process environment.
    static TelemetryEnvironment processEnvironment();

    bool allowsRemoteTelemetryInDebug;
    bool allowsRemoteTelemetryInTests;
    bool allowsRemoteTelemetryInPreviews;
    QString overrideEnvironmentKey;

    bool operator==(const TelemetryEnvironmentPolicy&) const = default;
};

// A snapshot for the settings screen.
struct TelemetryRuntimeStatus {
    TelemetryConsent consent;
    bool isRemotePermittedByEnvironment = false;
    bool hasCrashBackend = false;
    bool hasAnalyticsBackend = false;
    bool isCrashReportingActive = false;
    bool isAnalyticsActive = false;
    bool relaunchRecommendedForCrashReporting = false;

    bool operator==(const TelemetryRuntimeStatus&) const = default;
};

class TelemetryCoordinator final : public platform::Actor {
    struct Key {};

public:
    using EnvironmentProvider = std::function<TelemetryEnvironment()>;
    using Now = std::function<QDateTime()>;
    // An operation of the ordered queue; runs on the coordinator.
    using Operation = std::function<QCoro::Task<void>(TelemetryCoordinator&)>;

    // Stores its arguments and does nothing else: no file work, no task, no
    // back-end call. No privacy policy means the client configuration's.
    // `timerClock` measures the flush deadline (null: the system clock).
    static std::shared_ptr<TelemetryCoordinator> create(
        std::shared_ptr<DiagnosticClient> diagnostics, std::shared_ptr<TelemetryConsentStore> consentStore,
        std::shared_ptr<AnalyticsBackend> analyticsBackend, std::shared_ptr<CrashReportingBackend> crashBackend,
        std::optional<DiagnosticPrivacyPolicy> privacyPolicy = std::nullopt,
        TelemetryEnvironmentPolicy environmentPolicy = TelemetryEnvironmentPolicy::strict(),
        TelemetryBridgePolicy bridgePolicy = TelemetryBridgePolicy::defaultPolicy(),
        EnvironmentProvider environmentProvider = &TelemetryEnvironmentPolicy::processEnvironment,
        bool isDebugBuild = false, Now now = [] { return QDateTime::currentDateTimeUtc(); },
        platform::Clock* timerClock = nullptr);

    TelemetryCoordinator(Key, std::shared_ptr<DiagnosticClient> diagnostics,
                         std::shared_ptr<TelemetryConsentStore> consentStore,
                         std::shared_ptr<AnalyticsBackend> analyticsBackend,
                         std::shared_ptr<CrashReportingBackend> crashBackend,
                         std::optional<DiagnosticPrivacyPolicy> privacyPolicy,
                         TelemetryEnvironmentPolicy environmentPolicy, TelemetryBridgePolicy bridgePolicy,
                         EnvironmentProvider environmentProvider, bool isDebugBuild, Now now,
                         platform::Clock* timerClock);
    ~TelemetryCoordinator() override;

    // ---- any thread, never waits ---------------------------------------------

    bool hasCrashBackend() const { return bool(m_crashBackend); }
    bool hasAnalyticsBackend() const { return bool(m_analyticsBackend); }
    // The consent flags that have a back end to act on.
    TelemetryConsent availableConsent() const;

    const std::shared_ptr<DiagnosticClient>& diagnostics() const { return m_diagnostics; }
    const std::shared_ptr<TelemetryConsentStore>& consentStore() const { return m_consentStore; }
    const DiagnosticPrivacyPolicy& privacyPolicy() const { return m_privacyPolicy; }

    // Writes the event to the journal (after earlier records) and queues its
    // crash bridging. Returns `id`.
    QUuid record(DiagnosticLevel level, DiagnosticEventName name, QUuid id = QUuid::createUuid(),
                 std::optional<QDateTime> timestamp = std::nullopt,
                 std::optional<DiagnosticOutcome> outcome = std::nullopt,
                 std::optional<DiagnosticDuration> duration = std::nullopt,
                 std::optional<QString> summary = std::nullopt, DiagnosticMetadata metadata = {});
    // Queues an analytics event; `recordLocally` absent lets the bridge policy decide.
    void track(QString name, DiagnosticMetadata properties = {}, std::optional<bool> recordLocally = std::nullopt,
               std::optional<QDateTime> timestamp = std::nullopt);
    // Queues the recording of a handled error: a journal line and, while crash
    // reporting is active, an error report.
    void recordError(const platform::Error& error, DiagnosticLevel level, DiagnosticEventName name,
                     std::optional<QString> summary = std::nullopt,
                     std::optional<QStringList> fingerprint = std::nullopt, DiagnosticMetadata metadata = {},
                     std::optional<QDateTime> timestamp = std::nullopt);
    // "<application>-Diagnostics-<yyyy-mm-dd>.jsonl" for today; the configured application without a name.
    QString exportFileName(std::optional<QString> applicationName = std::nullopt) const;
    // Runs `operation` on the coordinator after everything queued before it.
    void enqueue(Operation operation);
    // Queued operations not yet finished.
    qint64 pendingQueuedOperationCount() const { return m_queue->pending.load(); }

    // ---- awaited --------------------------------------------------------------

    // Prepares the journal (once), starts consent observation (first success)
    // and applies the stored consent. Throws the journal's preparation error.
    QCoro::Task<void> start();
    QCoro::Task<void> setConsent(TelemetryConsent consent);
    QCoro::Task<void> setCrashReportingEnabled(bool enabled);
    QCoro::Task<void> setAnalyticsEnabled(bool enabled);
    // Applies the consent store's current consent again (environment may have changed).
    QCoro::Task<void> refresh();
    QCoro::Task<TelemetryRuntimeStatus> runtimeStatus();

    // Records and waits for the journal's outcome, then bridges (not queued).
    QCoro::Task<DiagnosticAppendOutcome> performRecord(DiagnosticLevel level, DiagnosticEventName name,
                                                       QUuid id = QUuid::createUuid(),
                                                       std::optional<QDateTime> timestamp = std::nullopt,
                                                       std::optional<DiagnosticOutcome> outcome = std::nullopt,
                                                       std::optional<DiagnosticDuration> duration = std::nullopt,
                                                       std::optional<QString> summary = std::nullopt,
                                                       DiagnosticMetadata metadata = {});
    QCoro::Task<void> performTrack(QString name, DiagnosticMetadata properties = {},
                                   std::optional<bool> recordLocally = std::nullopt,
                                   std::optional<QDateTime> timestamp = std::nullopt);
    QCoro::Task<void> performRecordError(const platform::Error& error, DiagnosticLevel level, DiagnosticEventName name,
                                         std::optional<QString> summary = std::nullopt,
                                         std::optional<QStringList> fingerprint = std::nullopt,
                                         DiagnosticMetadata metadata = {},
                                         std::optional<QDateTime> timestamp = std::nullopt);

    QCoro::Task<void> identifyAnalytics(QString distinctID, DiagnosticMetadata properties = {});
    QCoro::Task<void> resetAnalyticsIdentity();
    QCoro::Task<void> setCrashUserID(std::optional<QString> userID);
    QCoro::Task<void> setCrashTag(QString key, QString value);

    // The termination flush: waits for queued work, then for pending journal
    // writes, flushes analytics, then the crash back end with the time left.
    // Gives up when `timeoutSeconds` have passed, logging what was left; work
    // still pending then may be lost. True when everything finished in time.
    QCoro::Task<bool> flush(double timeoutSeconds);
    // Returns once everything queued before the call has run.
    QCoro::Task<void> waitForQueuedWork();

    // Queued work and pending journal writes first, so the export holds every
    // event recorded before the call. Gives the number of events written.
    QCoro::Task<qint64> exportDiagnostics(DiagnosticExportRange range, QString destination);
    QCoro::Task<void> clearLocalDiagnostics();
    QCoro::Task<DiagnosticStorageSummary> localStorageSummary();

    // Applies `consent` (at most one apply runs; callers return once an apply
    // that saw their value has finished).
    QCoro::Task<void> reconcile(TelemetryConsent consent);

private:
    struct QueueCell {
        std::mutex mutex;
        platform::TaskHandle<void> tail;
        quint64 serial = 0;
        std::atomic<qint64> pending{0};
    };
    struct BridgedEvent {
        QUuid id;
        QDateTime timestamp;
        DiagnosticLevel level;
        DiagnosticEventName name;
        std::optional<DiagnosticOutcome> outcome;
        std::optional<DiagnosticDuration> duration;
        std::optional<QString> summary;
        DiagnosticMetadata metadata;
    };
    // What an error report needs of an error, taken while its dynamic type is known.
    struct ErrorFacts {
        QString domain;
        qint64 code = 0;
        QString typeName;
        QString description;
    };
    struct AnalyticsIdentity {
        QString distinctID;
        DiagnosticMetadata traits;
    };

    static ErrorFacts factsOf(const platform::Error& error);
    platform::WeakActor<TelemetryCoordinator> weakSelf();
    bool isRemotePermittedNow() const;
    platform::Clock& timerClock() const;

    // Bodies; each runs on the coordinator.
    QCoro::Task<void> startBody();
    QCoro::Task<void> reconcileBody(TelemetryConsent consent);
    QCoro::Task<void> applyConsent();
    QCoro::Task<void> applyCrashScope();
    void startConsentObservation();
    QCoro::Task<void> bridgeRecordedEvent(BridgedEvent event);
    QCoro::Task<DiagnosticAppendOutcome> performRecordBody(BridgedEvent event);
    QCoro::Task<void> performTrackBody(QString name, DiagnosticMetadata properties, std::optional<bool> recordLocally,
                                       std::optional<QDateTime> timestamp);
    QCoro::Task<void> performRecordErrorBody(ErrorFacts facts, DiagnosticLevel level, DiagnosticEventName name,
                                             std::optional<QString> summary, std::optional<QStringList> fingerprint,
                                             DiagnosticMetadata metadata, std::optional<QDateTime> timestamp);
    QCoro::Task<bool> flushBody(double timeoutSeconds);

    static QCoro::Task<void> observeConsent(std::shared_ptr<platform::Subscription<TelemetryConsent>> updates,
                                            platform::WeakActor<TelemetryCoordinator> coordinator,
                                            platform::CancellationToken token);
    static QCoro::Task<void> runQueued(platform::TaskHandle<void> previous,
                                       platform::WeakActor<TelemetryCoordinator> coordinator, Operation operation,
                                       std::shared_ptr<QueueCell> queue);

    const std::shared_ptr<DiagnosticClient> m_diagnostics;
    const std::shared_ptr<TelemetryConsentStore> m_consentStore;
    const DiagnosticPrivacyPolicy m_privacyPolicy;
    const TelemetryEnvironmentPolicy m_environmentPolicy;
    const TelemetryBridgePolicy m_bridgePolicy;
    const std::shared_ptr<AnalyticsBackend> m_analyticsBackend;
    const std::shared_ptr<CrashReportingBackend> m_crashBackend;
    const EnvironmentProvider m_environmentProvider;
    const bool m_isDebugBuild;
    const Now m_now;
    platform::Clock* const m_timerClock;

    // Coordinator state (touched only on its executor).
    bool m_isStarted = false;
    bool m_isCrashReportingActive = false;
    // When each recorded event's error report (by name and message) was last sent.
    QHash<QString, QDateTime> m_lastErrorReports;
    static constexpr qint64 kIdenticalReportIntervalSeconds = 60;
    bool m_isAnalyticsActive = false;
    bool m_relaunchRecommendedForCrashReporting = false;
    platform::TaskHandle<void> m_consentObservationTask;
    TelemetryConsent m_desiredConsent;
    platform::TaskHandle<void> m_reconcileTask;
    const std::shared_ptr<QueueCell> m_queue;
    std::optional<QString> m_pendingCrashUserID;
    std::map<QString, QString> m_pendingCrashTags;
    std::optional<AnalyticsIdentity> m_pendingAnalyticsIdentity;
};
