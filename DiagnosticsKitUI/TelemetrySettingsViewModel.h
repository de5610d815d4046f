#pragma once

// The state behind the privacy settings: the two consent choices as the
// consent store holds them, which remote back ends exist, whether crash
// reporting wants a relaunch, whether the first-run prompt is still due, and
// the size of the local journal.

#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"

#include "Platform/Concurrency/Task.h"

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

// What the settings ask of the telemetry coordinator. TelemetryCoordinator
// answers through adapt(); tests put a fake in its place. The awaited
// operations resume the caller on its own thread.
class TelemetrySettingsCoordinator {
public:
    virtual ~TelemetrySettingsCoordinator() = default;

    virtual bool hasCrashBackend() const = 0;
    virtual bool hasAnalyticsBackend() const = 0;
    // Reconciles the back ends with the stored consent.
    virtual QCoro::Task<void> refresh() = 0;
    virtual QCoro::Task<TelemetryRuntimeStatus> runtimeStatus() = 0;
    // Throws the journal's error.
    virtual QCoro::Task<DiagnosticStorageSummary> localStorageSummary() = 0;
    // Waits for pending writes, then deletes the journal's day folders; throws
    // the first file-system error.
    virtual QCoro::Task<void> clearLocalDiagnostics() = 0;

    // The flags of the back ends that exist.
    TelemetryConsent availableConsent() const;

    static std::shared_ptr<TelemetrySettingsCoordinator> adapt(std::shared_ptr<TelemetryCoordinator> coordinator);
};

// Lives on the GUI thread; every operation is called there. Each write of a
// published field sends its signal, changed or not. Its tasks hold the model
// weakly and end with it.
class TelemetrySettingsViewModel : public QObject {
    Q_OBJECT
public:
    // A back-end flag left out is the coordinator's answer, or true without one.
    TelemetrySettingsViewModel(std::shared_ptr<TelemetryConsentStore> consentStore,
                               std::shared_ptr<TelemetrySettingsCoordinator> coordinator,
                               std::optional<bool> hasCrashBackend = std::nullopt,
                               std::optional<bool> hasAnalyticsBackend = std::nullopt, QObject* parent = nullptr);
    TelemetrySettingsViewModel(std::shared_ptr<TelemetryConsentStore> consentStore,
                               std::shared_ptr<TelemetryCoordinator> coordinator,
                               std::optional<bool> hasCrashBackend = std::nullopt,
                               std::optional<bool> hasAnalyticsBackend = std::nullopt, QObject* parent = nullptr);
    ~TelemetrySettingsViewModel() override;

    bool isCrashReportingEnabled() const { return m_isCrashReportingEnabled; }
    bool isAnalyticsEnabled() const { return m_isAnalyticsEnabled; }
    bool relaunchRecommendedForCrashReporting() const { return m_relaunchRecommendedForCrashReporting; }
    bool shouldPresentOnboardingPrompt() const { return m_shouldPresentOnboardingPrompt; }
    // Absent until first read and after a failed read.
    const std::optional<DiagnosticStorageSummary>& localStorageSummary() const { return m_localStorageSummary; }

    const std::shared_ptr<TelemetryConsentStore>& consentStore() const { return m_consentStore; }
    const std::shared_ptr<TelemetrySettingsCoordinator>& coordinator() const { return m_coordinator; }
    bool hasCrashBackend() const { return m_hasCrashBackend; }
    bool hasAnalyticsBackend() const { return m_hasAnalyticsBackend; }
    bool hasAnyBackend() const { return m_hasCrashBackend || m_hasAnalyticsBackend; }
    TelemetryConsent availableConsent() const;
    // Something is stored: event files or bytes.
    bool hasLocalDiagnostics() const;

    // Ignored without that back end; otherwise stores the choice and has the
    // coordinator apply it.
    void setCrashReportingEnabled(bool enabled);
    void setAnalyticsEnabled(bool enabled);
    // Stores the answer for every back end that exists (the others' keys are
    // left alone) and counts the prompt as answered. Nothing without back ends.
    void applyOnboardingChoices(TelemetryConsent choice);
    void markOnboardingPromptShown();

    // Re-reads the store; with a coordinator also the relaunch flag and the
    // journal size (a failed read leaves the summary absent).
    QCoro::Task<void> refresh();
    // Throws the coordinator's error, the summary keeping its value. Returns at
    // once without a coordinator.
    QCoro::Task<void> clearLocalDiagnostics();

    // The latest coordinator sync, for those who wait on it.
    const platform::TaskHandle<void>& syncTask() const { return m_syncTask; }

signals:
    void isCrashReportingEnabledChanged(bool enabled);
    void isAnalyticsEnabledChanged(bool enabled);
    void relaunchRecommendedForCrashReportingChanged(bool recommended);
    void shouldPresentOnboardingPromptChanged(bool due);
    void localStorageSummaryChanged();

private:
    void setCrashReportingField(bool value);
    void setAnalyticsField(bool value);
    void setConsentFields(TelemetryConsent consent);
    void setRelaunchRecommended(bool value);
    void setLocalStorageSummary(std::optional<DiagnosticStorageSummary> summary);
    void applyPromptRule();
    void syncCoordinator();
    void startObservation();

    const std::shared_ptr<TelemetryConsentStore> m_consentStore;
    const std::shared_ptr<TelemetrySettingsCoordinator> m_coordinator;
    const bool m_hasCrashBackend;
    const bool m_hasAnalyticsBackend;

    bool m_isCrashReportingEnabled = false;
    bool m_isAnalyticsEnabled = false;
    bool m_relaunchRecommendedForCrashReporting = false;
    bool m_shouldPresentOnboardingPrompt = false;
    std::optional<DiagnosticStorageSummary> m_localStorageSummary;

    platform::TaskHandle<void> m_observationTask;
    platform::TaskHandle<void> m_syncTask;
};
