/*
 * Builds the display texts for the privacy settings and turns a storage summary into one line. The
 * constructor looks up each label once and stores the result, so an existing object keeps its
 * texts if the language changes later. The summary line is instead put together on each call, from
 * the stored empty text, the host's formatter or a format looked up at that moment.
 */
#include "DiagnosticsKitUI/TelemetryPrivacyCopy.h"

#include "Platform/Core/Localization.h"

#include <QLocale>

namespace {

// The English text is the key.
QString text(const QString& english) { return platform::localized(english, english); }

} // namespace

// The literals double as lookup keys, so rewording one here without the same change in the tables
// loses its translations. formatStorageSummary is not set here and starts empty, which selects the
// built-in summary line.
TelemetryPrivacyCopy::TelemetryPrivacyCopy()
    : remoteSectionTitle(text(QStringLiteral("Analytics & Improvements")))
    , remoteSectionFooter(text(
          QStringLiteral("Disabled by default. Turning off these options stops all external reporting immediately.")))
    , crashReportingTitle(text(QStringLiteral("Crash & Error Reports")))
    , crashReportingSubtitle(
          text(QStringLiteral("Send sanitized crash and serious error reports to help fix stability issues.")))
    , analyticsTitle(text(QStringLiteral("Anonymous Usage Analytics")))
    , analyticsSubtitle(text(QStringLiteral("Send anonymous feature usage events with no personal content or files.")))
    , relaunchHint(text(QStringLiteral("Relaunch the app so native crash capture can re-register cleanly.")))
    , localDiagnosticsTitle(text(QStringLiteral("Local Diagnostics")))
    , localDiagnosticsFooter(text(QStringLiteral(
          "Local diagnostic logs always stay on this device (automatically sanitized, up to 14 days or 20 MB) and are "
          "never uploaded unless you export them for support.")))
    , diagnosticJournalTitle(text(QStringLiteral("Diagnostic Journal")))
    , emptyLocalStorageText(text(QStringLiteral("No local diagnostic files stored yet.")))
    , exportButtonTitle(text(QStringLiteral("Export…")))
    // Its English text comes from the table: "Show in File Manager".
    , revealButtonTitle(text(QStringLiteral("Reveal in Finder")))
    , clearLocalLogsTitle(text(QStringLiteral("Clear Local Logs")))
    , clearLocalLogsSubtitle(text(QStringLiteral("Remove locally retained diagnostic files on this device.")))
    , clearButtonTitle(text(QStringLiteral("Clear…")))
    , onboardingTitle(text(QStringLiteral("Help Improve This App")))
    , onboardingMessage(text(QStringLiteral(
          "Diagnostics and analytics are off by default. You can opt in below or change these settings anytime. Local "
          "logs remain on-device for support exports.")))
    , enableAllButtonTitle(text(QStringLiteral("Enable Both")))
    , enableSingleButtonTitle(text(QStringLiteral("Enable")))
    , keepOffButtonTitle(text(QStringLiteral("Keep Off")))
    , saveChoicesButtonTitle(text(QStringLiteral("Save Choices")))
{
}

QString TelemetryPrivacyCopy::storageSummaryText(const std::optional<DiagnosticStorageSummary>& summary) const
{
    // The null test must come first, since the rest dereferences the summary. Both counts must be
    // zero or below: 0 files with 512 bytes still gets a summary line.
    if (!summary || (summary->eventFileCount <= 0 && summary->totalBytes <= 0))
        return emptyLocalStorageText;
    // A host's formatter therefore never sees an absent or empty summary.
    if (formatStorageSummary)
        return formatStorageSummary(*summary);
    // With an English default locale, 1234567 bytes become "1.2 MB".
    const QString size = QLocale().formattedDataSize(summary->totalBytes, 1, QLocale::DataSizeSIFormat);
    // One format per singular or plural, each its own key.
    const bool oneDay = summary->dayCount == 1;
    // Only exactly 1 is singular, so 1 day with 0 files picks "%lld day · %lld files · %@".
    const bool oneFile = summary->eventFileCount == 1;
    const QString format = oneDay
        ? (oneFile ? QStringLiteral("%lld day · %lld file · %@") : QStringLiteral("%lld day · %lld files · %@"))
        : (oneFile ? QStringLiteral("%lld days · %lld file · %@") : QStringLiteral("%lld days · %lld files · %@"));
    // Arguments follow the placeholder order: days, files, size. The counts are passed as strings
    // even for %lld.
    return platform::formatLocalized(text(format),
                                     {QString::number(summary->dayCount), QString::number(summary->eventFileCount), size});
}
