/*
 * Holds the consent, relaunch, prompt and journal-size state behind the settings widgets and keeps
 * it in step with a consent store and an optional coordinator. A user's choice goes into the
 * field, then the store, then a coordinator sync that reads back the relaunch flag; changes made
 * elsewhere arrive through a subscription opened in the constructor. Coroutines can outlive the
 * model, so each takes a QPointer to it and its own share of the coordinator before suspending,
 * and tests the pointer after resuming. The store is required, while the coordinator may be null.
 */
#include "DiagnosticsKitUI/TelemetrySettingsViewModel.h"

#include "Platform/Concurrency/Executor.h"

#include <QPointer>

namespace {

// Passes each call straight on and returns the coordinator's own task. Whoever holds the adapter
// during an await thereby keeps the coordinator alive. The pointer is never null, as adapt() makes
// no adapter for a null one.
class CoordinatorAdapter final : public TelemetrySettingsCoordinator {
public:
    explicit CoordinatorAdapter(std::shared_ptr<TelemetryCoordinator> coordinator)
        : m_coordinator(std::move(coordinator))
    {
    }

    bool hasCrashBackend() const override { return m_coordinator->hasCrashBackend(); }
    bool hasAnalyticsBackend() const override { return m_coordinator->hasAnalyticsBackend(); }
    QCoro::Task<void> refresh() override { return m_coordinator->refresh(); }
    QCoro::Task<TelemetryRuntimeStatus> runtimeStatus() override { return m_coordinator->runtimeStatus(); }
    QCoro::Task<DiagnosticStorageSummary> localStorageSummary() override
    {
        return m_coordinator->localStorageSummary();
    }
    QCoro::Task<void> clearLocalDiagnostics() override { return m_coordinator->clearLocalDiagnostics(); }

private:
    const std::shared_ptr<TelemetryCoordinator> m_coordinator;
};

// An explicit flag wins, then the coordinator's answer, then true. So a given false hides a back
// end that the coordinator reports as present.
bool backendFlag(std::optional<bool> given, const std::shared_ptr<TelemetrySettingsCoordinator>& coordinator,
                 bool (TelemetrySettingsCoordinator::*has)() const)
{
    if (given)
        return *given;
    // The call through the member pointer is still virtual, so the adapter or a fake answers.
    if (coordinator)
        return ((*coordinator).*has)();
    return true;
}

} // namespace

TelemetryConsent TelemetrySettingsCoordinator::availableConsent() const
{
    TelemetryConsent consent;
    consent.setCrashReportingEnabled(hasCrashBackend());
    consent.setAnalyticsEnabled(hasAnalyticsBackend());
    return consent;
}

std::shared_ptr<TelemetrySettingsCoordinator> TelemetrySettingsCoordinator::adapt(
    std::shared_ptr<TelemetryCoordinator> coordinator)
{
    // Null stays null, so the model's tests for a missing coordinator work for both constructors.
    if (!coordinator)
        return nullptr;
    return std::make_shared<CoordinatorAdapter>(std::move(coordinator));
}

// m_coordinator must stay declared before the two flags: members are initialised in that order,
// and the flags read it after the parameter has been moved from. The fields are written directly,
// without signals, as nobody can be connected yet.
TelemetrySettingsViewModel::TelemetrySettingsViewModel(std::shared_ptr<TelemetryConsentStore> consentStore,
                                                       std::shared_ptr<TelemetrySettingsCoordinator> coordinator,
                                                       std::optional<bool> hasCrashBackend,
                                                       std::optional<bool> hasAnalyticsBackend, QObject* parent)
    : QObject(parent)
    , m_consentStore(std::move(consentStore))
    , m_coordinator(std::move(coordinator))
    , m_hasCrashBackend(backendFlag(hasCrashBackend, m_coordinator, &TelemetrySettingsCoordinator::hasCrashBackend))
    , m_hasAnalyticsBackend(
          backendFlag(hasAnalyticsBackend, m_coordinator, &TelemetrySettingsCoordinator::hasAnalyticsBackend))
{
    const TelemetryConsent consent = m_consentStore->consent();
    m_isCrashReportingEnabled = consent.isCrashReportingEnabled();
    m_isAnalyticsEnabled = consent.isAnalyticsEnabled();
    // The same rule as in applyPromptRule(): without a back end there is nothing to ask, whatever
    // the store says.
    m_shouldPresentOnboardingPrompt = hasAnyBackend() && m_consentStore->shouldPresentPrompt();
    startObservation();
}

TelemetrySettingsViewModel::TelemetrySettingsViewModel(std::shared_ptr<TelemetryConsentStore> consentStore,
                                                       std::shared_ptr<TelemetryCoordinator> coordinator,
                                                       std::optional<bool> hasCrashBackend,
                                                       std::optional<bool> hasAnalyticsBackend, QObject* parent)
    : TelemetrySettingsViewModel(std::move(consentStore), TelemetrySettingsCoordinator::adapt(std::move(coordinator)),
                                 hasCrashBackend, hasAnalyticsBackend, parent)
{
}

TelemetrySettingsViewModel::~TelemetrySettingsViewModel()
{
    m_observationTask.cancel();
    m_syncTask.cancel();
}

// Built from the model's own flags, which may have been overridden, so it can differ from the
// coordinator's availableConsent().
TelemetryConsent TelemetrySettingsViewModel::availableConsent() const
{
    TelemetryConsent consent;
    consent.setCrashReportingEnabled(m_hasCrashBackend);
    consent.setAnalyticsEnabled(m_hasAnalyticsBackend);
    return consent;
}

// Either count is enough: no event files but 128 bytes gives true, zero for both gives false, and
// so does an absent summary.
bool TelemetrySettingsViewModel::hasLocalDiagnostics() const
{
    return m_localStorageSummary && (m_localStorageSummary->eventFileCount > 0 || m_localStorageSummary->totalBytes > 0);
}

// The field is written before the signal, because directly connected slots read the getters while
// it is being sent.
void TelemetrySettingsViewModel::setCrashReportingField(bool value)
{
    m_isCrashReportingEnabled = value;
    emit isCrashReportingEnabledChanged(value);
}

void TelemetrySettingsViewModel::setAnalyticsField(bool value)
{
    m_isAnalyticsEnabled = value;
    emit isAnalyticsEnabledChanged(value);
}

// Sends two signals. A slot on the first one still sees the old analytics value, and the second
// brings it up to date.
void TelemetrySettingsViewModel::setConsentFields(TelemetryConsent consent)
{
    setCrashReportingField(consent.isCrashReportingEnabled());
    setAnalyticsField(consent.isAnalyticsEnabled());
}

void TelemetrySettingsViewModel::setRelaunchRecommended(bool value)
{
    m_relaunchRecommendedForCrashReporting = value;
    emit relaunchRecommendedForCrashReportingChanged(value);
}

void TelemetrySettingsViewModel::setLocalStorageSummary(std::optional<DiagnosticStorageSummary> summary)
{
    m_localStorageSummary = summary;
    emit localStorageSummaryChanged();
}

void TelemetrySettingsViewModel::applyPromptRule()
{
    m_shouldPresentOnboardingPrompt = hasAnyBackend() && m_consentStore->shouldPresentPrompt();
    emit shouldPresentOnboardingPromptChanged(m_shouldPresentOnboardingPrompt);
}

// The store is written before the sync, because the coordinator's refresh works from the stored
// consent.
void TelemetrySettingsViewModel::setCrashReportingEnabled(bool enabled)
{
    if (!m_hasCrashBackend)
        return;
    setCrashReportingField(enabled);
    m_consentStore->setCrashReportingEnabled(enabled);
    syncCoordinator();
}

void TelemetrySettingsViewModel::setAnalyticsEnabled(bool enabled)
{
    if (!m_hasAnalyticsBackend)
        return;
    setAnalyticsField(enabled);
    m_consentStore->setAnalyticsEnabled(enabled);
    syncCoordinator();
}

void TelemetrySettingsViewModel::applyOnboardingChoices(TelemetryConsent choice)
{
    const TelemetryConsent available = availableConsent();
    if (available.isEmpty())
        return;
    // The intersection drops choices without a back end: both chosen with only crash available
    // stores crash alone. The second argument names the flags being answered, so a refusal is
    // recorded as well.
    m_consentStore->completePrompt(choice.intersection(available), available);
    // Read back from the store and not from `choice`, as the store also holds flags that were not
    // part of this answer.
    setConsentFields(m_consentStore->consent());
    applyPromptRule();
    syncCoordinator();
}

// Changes no consent, so only the prompt rule is worked out again and the coordinator is not
// synced.
void TelemetrySettingsViewModel::markOnboardingPromptShown()
{
    m_consentStore->markPromptShown();
    applyPromptRule();
}

void TelemetrySettingsViewModel::syncCoordinator()
{
    if (!m_coordinator)
        return;
    // Only the newest sync may write the flag. After a quick on and off, the first task's status
    // is dropped at its cancellation test.
    m_syncTask.cancel();
    const QPointer<TelemetrySettingsViewModel> self(this);
    m_syncTask = platform::spawn(
        platform::mainExecutor(), platform::TaskContext(),
        [self, coordinator = m_coordinator](const platform::TaskContext& context) -> QCoro::Task<void> {
            // A cancelled sync still finishes its calls; it only skips the write.
            auto refreshing = coordinator->refresh();
            co_await refreshing;
            // Read after the refresh, so the status reflects the consent just applied.
            auto reading = coordinator->runtimeStatus();
            const TelemetryRuntimeStatus status = co_await reading;
            if (context.isCancelled() || !self)
                co_return;
            self->setRelaunchRecommended(status.relaunchRecommendedForCrashReporting);
        });
}

void TelemetrySettingsViewModel::startObservation()
{
    // Subscribed here, before the task runs, so no later change is missed.
    auto updates = std::make_shared<platform::Subscription<TelemetryConsent>>(m_consentStore->consentUpdates(false));
    const QPointer<TelemetrySettingsViewModel> self(this);
    // The closure shares ownership of the subscription and the coordinator but holds the model
    // weakly, so the loop does not keep the model alive.
    m_observationTask = platform::spawn(
        platform::mainExecutor(), platform::TaskContext(),
        [self, updates, coordinator = m_coordinator](const platform::TaskContext& context) -> QCoro::Task<void> {
            while (true) {
                auto reading = updates->next(context.token());
                const std::optional<TelemetryConsent> consent = co_await reading;
                // No value means the subscription has ended. The model is tested as well, since it
                // may have been deleted during the wait.
                if (!consent || context.isCancelled() || !self)
                    co_return;
                self->setConsentFields(*consent);
                self->applyPromptRule();
                // Without a coordinator the relaunch flag keeps its value, and the loop waits for
                // the next change.
                if (!coordinator)
                    continue;
                // Only the status is read here; unlike syncCoordinator(), this path does not ask
                // the coordinator to refresh.
                auto status = coordinator->runtimeStatus();
                const TelemetryRuntimeStatus current = co_await status;
                if (context.isCancelled() || !self)
                    co_return;
                self->setRelaunchRecommended(current.relaunchRecommendedForCrashReporting);
            }
        });
}

// The part up to the first co_await runs during the call itself, so the consent and prompt signals
// are sent before it returns. After that the members may be gone, and only the locals `self` and
// `coordinator` may be used.
QCoro::Task<void> TelemetrySettingsViewModel::refresh()
{
    const QPointer<TelemetrySettingsViewModel> self(this);
    const TelemetryConsent consent = m_consentStore->reload();
    setConsentFields(consent);
    applyPromptRule();
    const std::shared_ptr<TelemetrySettingsCoordinator> coordinator = m_coordinator;
    if (!coordinator)
        co_return;
    auto reading = coordinator->runtimeStatus();
    // Outside the try below, so an error here reaches the caller and the summary keeps its old
    // value.
    const TelemetryRuntimeStatus status = co_await reading;
    if (!self)
        co_return;
    self->setRelaunchRecommended(status.relaunchRecommendedForCrashReporting);
    std::optional<DiagnosticStorageSummary> summary;
    try {
        auto summarising = coordinator->localStorageSummary();
        summary = co_await summarising;
    } catch (...) {
        // A failed read is published as an absent summary and not thrown, so the size shown is not
        // a stale one.
        summary.reset();
    }
    if (self)
        self->setLocalStorageSummary(summary);
}

QCoro::Task<void> TelemetrySettingsViewModel::clearLocalDiagnostics()
{
    const QPointer<TelemetrySettingsViewModel> self(this);
    const std::shared_ptr<TelemetrySettingsCoordinator> coordinator = m_coordinator;
    if (!coordinator)
        co_return;
    // An error here leaves the coroutine before the summary is touched. Only the re-read that
    // follows has its errors turned into an absent summary.
    auto clearing = coordinator->clearLocalDiagnostics();
    co_await clearing;
    std::optional<DiagnosticStorageSummary> summary;
    try {
        auto summarising = coordinator->localStorageSummary();
        summary = co_await summarising;
    } catch (...) {
        summary.reset();
    }
    // Tested again because the model may have been deleted while the journal was cleared or
    // measured.
    if (self)
        self->setLocalStorageSummary(summary);
}
