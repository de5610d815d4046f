/*
 * Turns a stored crash-loop trip into one modal alert, then hands the report text to feedback or
 * to the log. presentIfNeeded drives this: it takes the trip out of the guard, has makeAlert build
 * the dialog, waits for the answer and acts on the button clicked. Two inputs steer the wording,
 * the report's resource alert and whether feedback can be sent. The same resource alert goes into
 * the log line and promptMetadata, so text, log and event name the same cause.
 */
#include "Velmo/Background/CrashLoopPrompt.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcCrashLoopPrompt, "app.velmo.Velmo.AppDelegate")

using namespace platform;

namespace crashloopprompt {

namespace {

// A text of the alert. Without a way to send feedback, its closing request
// for feedback is left out (a key of its own, for translations).
QString alertText(const QString& key, const QString& english, bool canSendFeedback)
{
    // The full English text belongs to the plain key; the cutting below is only for the other
    // case.
    if (canSendFeedback)
        return localized(key, english);
    QString without = english;
    // Each sentence starts with its space, so the cut leaves no trailing blank: "...
    // automatically. Please send us feedback to help fix this problem." ends as "...
    // automatically." The match is exact and only at the end, so a reworded closing request must
    // be changed here too, or it stays in the alert.
    for (const QString& sentence : {QStringLiteral(" Please send us feedback to help fix this problem."),
                                    QStringLiteral(" If the issue continues, please send us feedback.")})
        if (without.endsWith(sentence))
            without.chop(sentence.size());
    // For example, "crash-loop.prompt.message" is looked up as
    // "crash-loop.prompt.message.without-feedback".
    return localized(key + QStringLiteral(".without-feedback"), without);
}

// Shared by makeAlert and by lowResourcesMessage, which falls back to it when no resource was low.
QString quickExitsMessage(bool canSendFeedback)
{
    return alertText(QStringLiteral("crash-loop.prompt.message"),
                     QStringLiteral("Velmo quit unexpectedly several times right after launching, so it stopped restarting "
                                    "automatically. Please send us feedback to help fix this problem."),
                     canSendFeedback);
}

QString availableSpace(const CrashLoopGuard::TripReport& report)
{
    // A missing snapshot and a snapshot without a disk reading both count as 0 here, so the text
    // always has a number to show.
    const qint64 bytes = report.resourceSnapshot && report.resourceSnapshot->diskAvailableBytes
        ? *report.resourceSnapshot->diskAvailableBytes
        : 0;
    // SI units count in thousands with one decimal: 1500000000 bytes read "1.5 GB" in an English
    // locale.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace

LaunchResourceSnapshot::ResourceAlert resourceAlert(const CrashLoopGuard::TripReport& report)
{
    // Mapping a missing snapshot to none spares the callers a check of the optional.
    return report.resourceSnapshot ? report.resourceSnapshot->resourceAlert() : LaunchResourceSnapshot::ResourceAlert::none;
}

QString lowResourcesMessage(const CrashLoopGuard::TripReport& report, bool canSendFeedback)
{
    switch (resourceAlert(report)) {
    case LaunchResourceSnapshot::ResourceAlert::lowDiskSpace:
        // The order matters: alertText cuts and translates the pattern while "%@" is still in it,
        // and only then is the free space filled in. A translation must therefore keep the "%@".
        return formatLocalized(
            alertText(QStringLiteral("crash-loop.prompt.low-disk.message"),
                      QStringLiteral("Velmo was unexpectedly terminated several times while available disk space was very low "
                                     "(%@ remaining), so automatic restarting has been paused. The system may close background "
                                     "apps when storage runs low. Try freeing up some disk space and reopening Velmo. If the "
                                     "issue continues, please send us feedback."),
                      canSendFeedback),
            {availableSpace(report)});
    case LaunchResourceSnapshot::ResourceAlert::highMemoryPressure:
        // No amount is named here, so the text needs no formatting step.
        return alertText(QStringLiteral("crash-loop.prompt.high-memory.message"),
                         QStringLiteral("Velmo was unexpectedly terminated several times while your computer was under high "
                                        "memory pressure, so automatic restarting has been paused. The system may close "
                                        "background apps to reclaim memory. Try closing memory-intensive apps and checking "
                                        "available disk space. If the issue continues, please send us feedback."),
                         canSendFeedback);
    case LaunchResourceSnapshot::ResourceAlert::lowDiskAndMemoryPressure:
        return formatLocalized(
            alertText(QStringLiteral("crash-loop.prompt.low-disk-and-memory.message"),
                      QStringLiteral("Velmo was unexpectedly terminated several times while your computer was under high "
                                     "memory pressure and low on disk space (%@ remaining), so automatic restarting has been "
                                     "paused. The system may close background apps when memory and storage run low. Try "
                                     "freeing up disk space and closing memory-intensive apps. If the issue continues, please "
                                     "send us feedback."),
                      canSendFeedback),
            {availableSpace(report)});
    // makeAlert does not call this method for none, but other callers can, and they get the
    // general text rather than an empty one.
    case LaunchResourceSnapshot::ResourceAlert::none:
        break;
    }
    return quickExitsMessage(canSendFeedback);
}

// With a null parent the caller owns the box. The object names set on the buttons are what
// presentIfNeeded goes by, so they must stay the same in both branches.
QMessageBox* makeAlert(const CrashLoopGuard::TripReport& report, bool canSendFeedback, QWidget* parent)
{
    auto* alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Warning);
    const auto feedbackText = [] { return localized(QStringLiteral("general.send-feedback"), QStringLiteral("Send Feedback")); };
    // A low resource takes precedence over the trip's reason: a frequentExits trip with low disk
    // space gets the low-resources text.
    if (resourceAlert(report) != LaunchResourceSnapshot::ResourceAlert::none) {
        alert->setText(localized(QStringLiteral("crash-loop.prompt.low-resources.title"),
                                 QStringLiteral("Velmo paused restarting due to low system resources")));
        alert->setInformativeText(lowResourcesMessage(report, canSendFeedback));
        auto* ok = alert->addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
        ok->setObjectName(QStringLiteral("okButton"));
        // Enter dismisses this variant, as the advice is something the user can act on; feedback
        // is the secondary choice. In the other branch feedback is the default.
        alert->setDefaultButton(ok);
        if (canSendFeedback)
            alert->addButton(feedbackText(), QMessageBox::ActionRole)->setObjectName(QStringLiteral("feedbackButton"));
    } else {
        alert->setText(localized(QStringLiteral("crash-loop.prompt.title"), QStringLiteral("Velmo keeps quitting unexpectedly")));
        alert->setInformativeText(
            report.reason == CrashLoopGuard::TripReason::frequentExits
                ? alertText(QStringLiteral("crash-loop.prompt.frequent-message"),
                            QStringLiteral("Velmo quit unexpectedly many times within an hour, so it stopped restarting "
                                           "automatically. Please send us feedback to help fix this problem."),
                            canSendFeedback)
                : quickExitsMessage(canSendFeedback));
        // Without feedback this variant has "Not Now" as its single button.
        if (canSendFeedback) {
            auto* feedback = alert->addButton(feedbackText(), QMessageBox::AcceptRole);
            feedback->setObjectName(QStringLiteral("feedbackButton"));
            alert->setDefaultButton(feedback);
        }
        // The reject role makes Escape and closing the window count as this button.
        alert->addButton(localized(QStringLiteral("crash-loop.prompt.not-now"), QStringLiteral("Not Now")),
                         QMessageBox::RejectRole)
            ->setObjectName(QStringLiteral("notNowButton"));
    }
    return alert;
}

std::optional<CrashLoopGuard::TripReport> presentIfNeeded(const QString& suiteName, const SendFeedback& sendFeedback,
                                                          CrashLoopGuard::Now now)
{
    auto suite = UserDefaults::suite(suiteName);
    if (!suite)
        return std::nullopt;
    // The record is written by another process, so the suite is brought up to date before the
    // guard reads it.
    suite->synchronize();
    // An empty `now` is replaced by the current UTC time; a caller can pass a clock of its own.
    CrashLoopGuard guard(*suite, now ? now : CrashLoopGuard::Now([] { return QDateTime::currentDateTimeUtc(); }));
    // Taken before resetTrip, because everything after it works from this value once the record is
    // gone.
    const auto report = guard.tripReport();
    if (!report)
        return std::nullopt;
    // Once per trip: the record goes before anything is shown.
    guard.resetTrip();

    const QString reason = CrashLoopGuard::reasonText(report->reason);
    // Logged before exec blocks, so the trip is on record even if the app ends while the alert is
    // open.
    qCInfo(lcCrashLoopPrompt, "Helper stopped relaunching after %d unexpected exits (%s, resourceAlert=%s), prompting user",
           report->exitCount, qUtf8Printable(reason), qUtf8Printable(LaunchResourceSnapshot::alertText(resourceAlert(*report))));

    // The box has no parent, so this pointer is its sole owner and keeps it alive until the
    // clicked button has been read. An empty function converts to false and drops the feedback
    // button.
    std::unique_ptr<QMessageBox> alert(makeAlert(*report, bool(sendFeedback)));
    QApplication::setActiveWindow(alert.get());
    alert->raise();
    // Runs an event loop of its own and returns only when the alert is answered, so the caller
    // waits here.
    alert->exec();
    // Compared by object name, since the label is translated and the button's role differs between
    // the two variants.
    const bool feedback = alert->clickedButton() && alert->clickedButton()->objectName() == QLatin1String("feedbackButton");
    const QString text = CrashLoopGuard::reportText(*report);
    // The button exists only when `sendFeedback` is set, so an empty function is not called. If it
    // is set and the user declines, the report is neither sent nor logged.
    if (feedback)
        sendFeedback(QStringLiteral("Crash Loop"), text, true);
    else if (!sendFeedback)
        qCWarning(lcCrashLoopPrompt).noquote() << "Crash-loop report:\n" + text;
    // Returned whatever the user chose, so the trip can still be recorded as an event.
    return report;
}

DiagnosticMetadata promptMetadata(const CrashLoopGuard::TripReport& report)
{
    DiagnosticMetadata metadata;
    metadata.set(QStringLiteral("exitCount"), DiagnosticValue(report.exitCount));
    metadata.set(QStringLiteral("reason"), DiagnosticValue(CrashLoopGuard::reasonText(report.reason)));
    metadata.set(QStringLiteral("resourceAlert"), DiagnosticValue(LaunchResourceSnapshot::alertText(resourceAlert(report))));
    // Readings that were not taken are left out instead of written as 0, so the event keeps
    // "unknown" apart from a real zero, unlike the alert's text.
    if (const auto& s = report.resourceSnapshot) {
        if (s->diskAvailableBytes)
            metadata.set(QStringLiteral("diskAvailableBytes"), DiagnosticValue(qlonglong(*s->diskAvailableBytes)));
        if (s->memoryPressureLevel) {
            // The level goes in twice, as a number and as readable text.
            metadata.set(QStringLiteral("memoryPressureLevel"), DiagnosticValue(int(*s->memoryPressureLevel)));
            metadata.set(QStringLiteral("memoryPressure"), DiagnosticValue(LaunchResourceSnapshot::pressureText(*s->memoryPressureLevel)));
        }
        if (s->swapUsedBytes)
            metadata.set(QStringLiteral("swapUsedBytes"), DiagnosticValue(qlonglong(*s->swapUsedBytes)));
    }
    return metadata;
}

} // namespace crashloopprompt
