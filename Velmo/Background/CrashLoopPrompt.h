#pragma once

#include "DiagnosticsKit/CrashLoopGuard.h"
#include "DiagnosticsKit/DiagnosticEvent.h"

#include <QString>

#include <functional>
#include <optional>

class QMessageBox;
class QWidget;

// The app's side of the crash-loop guard: at start, a trip record left by
// the keep-alive helper is read, removed, and explained in one alert.
namespace crashloopprompt {

// Opens the feedback mail with the report as its opening text.
using SendFeedback = std::function<void(const QString& topic, const QString& text, bool attachDiagnostics)>;

// Reads the trip in the suite `suiteName`, removes it before anything is
// shown, and shows the alert. Without `sendFeedback` the alert offers no
// feedback button and the report text is logged. Gives the report, kept by
// the app for its "app.crash-loop-prompt" event; nothing without a trip or
// when the suite cannot be opened.
std::optional<CrashLoopGuard::TripReport> presentIfNeeded(const QString& suiteName, const SendFeedback& sendFeedback = {},
                                                          CrashLoopGuard::Now now = {});

// The alert for a report, not shown. Its "feedbackButton" (when
// `canSendFeedback`) leads to feedback; without one, no text asks for it.
QMessageBox* makeAlert(const CrashLoopGuard::TripReport& report, bool canSendFeedback, QWidget* parent = nullptr);

// The low-resources alert's text for a report.
QString lowResourcesMessage(const CrashLoopGuard::TripReport& report, bool canSendFeedback = true);

// The snapshot's alert, none without a snapshot.
LaunchResourceSnapshot::ResourceAlert resourceAlert(const CrashLoopGuard::TripReport& report);

// Metadata of "app.crash-loop-prompt".
DiagnosticMetadata promptMetadata(const CrashLoopGuard::TripReport& report);

} // namespace crashloopprompt
