#pragma once

// Every text of the privacy section and the onboarding card. Each default is
// its English text looked up as a key in the module's compiled-in tables
// (a missing translation shows the English); a host replaces fields one by one.

#include "DiagnosticsKit/DiagnosticConfiguration.h"

#include <QString>

#include <functional>
#include <optional>

struct TelemetryPrivacyCopy {
    // Every field at its default, resolved for the current language.
    TelemetryPrivacyCopy();
    static TelemetryPrivacyCopy standard() { return {}; }

    QString remoteSectionTitle;
    QString remoteSectionFooter;
    QString crashReportingTitle;
    QString crashReportingSubtitle;
    QString analyticsTitle;
    QString analyticsSubtitle;
    QString relaunchHint;
    QString localDiagnosticsTitle;
    QString localDiagnosticsFooter;
    QString diagnosticJournalTitle;
    QString emptyLocalStorageText;
    QString exportButtonTitle;
    QString revealButtonTitle;
    QString clearLocalLogsTitle;
    QString clearLocalLogsSubtitle;
    QString clearButtonTitle;
    QString onboardingTitle;
    QString onboardingMessage;
    QString enableAllButtonTitle;
    QString enableSingleButtonTitle;
    QString keepOffButtonTitle;
    QString saveChoicesButtonTitle;
    // Replaces the built-in summary line when something is stored.
    std::function<QString(const DiagnosticStorageSummary&)> formatStorageSummary;

    // "3 days · 5 files · 1.2 MB" (sizes in SI units), or the empty text when
    // the summary is absent or shows neither files nor bytes.
    QString storageSummaryText(const std::optional<DiagnosticStorageSummary>& summary) const;
};
