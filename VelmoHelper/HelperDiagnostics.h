#pragma once

#include "DiagnosticsKit/CrashLoopGuard.h"
#include "DiagnosticsKit/DiagnosticClient.h"

#include <memory>
#include <optional>

// The helper's events in the app's journal (source "Velmo", process "helper").
namespace HelperDiagnostics {

inline const DiagnosticEventName helperLaunch = DiagnosticEventName("helper.launch");
inline const DiagnosticEventName helperMainAppRelaunch = DiagnosticEventName("helper.main-app-relaunch");
inline const DiagnosticEventName helperMainAppRelaunchFail = DiagnosticEventName("helper.main-app-relaunch-fail");
inline const DiagnosticEventName helperCrashLoopTrip = DiagnosticEventName("helper.crash-loop-trip");

// The app's journal root: "Diagnostics" in the app-group container.
QString helperDiagnosticsDirectory();
// A client for the helper process over `root`.
std::shared_ptr<DiagnosticClient> makeClient(const QString& root, std::function<QDateTime()> now);
// The one client of the process, made on first use.
std::shared_ptr<DiagnosticClient> helperDiagnosticClient();

// "version" and "build" of "helper.launch": the bundle's texts, else "0".
DiagnosticMetadata launchMetadata(const QVariantMap& bundleInfo);
// Starts the client and records "helper.launch" on a worker; returns at once.
void recordHelperLaunch(std::shared_ptr<DiagnosticClient> client);

// The metadata of "helper.crash-loop-trip".
DiagnosticMetadata crashLoopTripMetadata(int exitCount, std::optional<double> uptime, CrashLoopGuard::TripReason reason,
                                         const std::optional<LaunchResourceSnapshot>& snapshot);

} // namespace HelperDiagnostics
