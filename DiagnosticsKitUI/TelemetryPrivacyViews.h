#pragma once

// The privacy section (consent toggles and the local journal) and the
// first-run onboarding card, both over a TelemetrySettingsViewModel the host
// owns. They only choose what to show: consent changes go through the model,
// file actions through the host's callbacks. GUI thread only.

#include "DiagnosticsKitUI/TelemetryPrivacyCopy.h"
#include "DiagnosticsKitUI/TelemetrySettingsViewModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

// Two group boxes: the remote back ends' toggles (left out without back ends,
// one toggle per back end that exists) and the local journal with its
// summary, Reveal, Export and Clear. A missing callback leaves its button out
// (Clear: its whole row). Refreshes the model each time it is shown.
class TelemetryPrivacySection : public QWidget {
    Q_OBJECT
public:
    TelemetryPrivacySection(TelemetrySettingsViewModel* viewModel, TelemetryPrivacyCopy copy = {},
                            std::function<void()> onExport = {}, std::function<void()> onReveal = {},
                            std::function<void()> onClear = {}, QWidget* parent = nullptr);
    ~TelemetryPrivacySection() override;

    QGroupBox* remoteGroup() const { return m_remoteGroup; }  // null without back ends
    QCheckBox* crashReportingToggle() const { return m_crashToggle; }
    QCheckBox* analyticsToggle() const { return m_analyticsToggle; }
    QLabel* relaunchHintLabel() const { return m_relaunchHint; }
    QGroupBox* localGroup() const { return m_localGroup; }
    QLabel* summaryLabel() const { return m_summary; }
    QPushButton* revealButton() const { return m_reveal; }
    QPushButton* exportButton() const { return m_export; }
    QWidget* clearRow() const { return m_clearRow; }
    QPushButton* clearButton() const { return m_clear; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void update();

    QPointer<TelemetrySettingsViewModel> m_viewModel;
    TelemetryPrivacyCopy m_copy;
    std::function<void()> m_onExport, m_onReveal, m_onClear;
    QGroupBox* m_remoteGroup = nullptr;
    QCheckBox* m_crashToggle = nullptr;
    QCheckBox* m_analyticsToggle = nullptr;
    QLabel* m_relaunchHint = nullptr;
    QGroupBox* m_localGroup = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_reveal = nullptr;
    QPushButton* m_export = nullptr;
    QWidget* m_clearRow = nullptr;
    QPushButton* m_clear = nullptr;
    platform::TaskHandle<void> m_refreshTask;
};

enum class TelemetryOnboardingCardStyle { standalone, plain };

// Asks for both consents at once and completes the prompt. `standalone`
// insets its column by 16 px and paints a rounded panel (radius 12) in the
// window colour; `plain` does neither. Without back ends it is empty. The
// toggles start from the model's consent and then follow only the user.
class TelemetryOnboardingCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int standaloneInset = 16;
    static constexpr int cornerRadius = 12;

    TelemetryOnboardingCard(TelemetrySettingsViewModel* viewModel, TelemetryPrivacyCopy copy = {},
                            TelemetryOnboardingCardStyle style = TelemetryOnboardingCardStyle::standalone,
                            std::function<void()> onComplete = {}, QWidget* parent = nullptr);

    TelemetryOnboardingCardStyle style() const { return m_style; }
    bool draftCrashReporting() const { return m_draftCrashReporting; }
    bool draftAnalytics() const { return m_draftAnalytics; }
    // A card toggle of an existing back end is on.
    bool hasDraftSelection() const;

    QLabel* titleLabel() const { return m_title; }  // null without back ends
    QCheckBox* crashReportingToggle() const { return m_crashToggle; }
    QCheckBox* analyticsToggle() const { return m_analyticsToggle; }
    QPushButton* keepOffButton() const { return m_keepOff; }
    QPushButton* mainButton() const { return m_main; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateMainButton();
    void complete(TelemetryConsent choice);

    QPointer<TelemetrySettingsViewModel> m_viewModel;
    TelemetryPrivacyCopy m_copy;
    TelemetryOnboardingCardStyle m_style;
    std::function<void()> m_onComplete;
    bool m_draftCrashReporting = false;
    bool m_draftAnalytics = false;
    QLabel* m_title = nullptr;
    QCheckBox* m_crashToggle = nullptr;
    QCheckBox* m_analyticsToggle = nullptr;
    QPushButton* m_keepOff = nullptr;
    QPushButton* m_main = nullptr;
};
