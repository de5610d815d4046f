#pragma once

// The application's catalogue of diagnostic events: their names, the metadata
// of "app.launch", and one recorded event as a value. Builders are pure;
// recording goes through an AppEventRecorder (the telemetry coordinator in
// the program, a list in tests).

#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/LaunchResourceSnapshot.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class TelemetryCoordinator;

// The names of the application's events ("app.launch" and "app.terminate"
// are the diagnostics core's own).
namespace AppEventNames {
const DiagnosticEventName& appPreviousSessionUnexpected(); // "app.previous-session-unexpected"
const DiagnosticEventName& appCrashLoopPrompt();           // "app.crash-loop-prompt"
const DiagnosticEventName& persistenceStoreReady();        // "persistence.store-ready"
const DiagnosticEventName& persistenceStoreFail();         // "persistence.store-fail"
const DiagnosticEventName& pasteboardMonitoringStart();    // "pasteboard.monitoring-start"
const DiagnosticEventName& pasteboardMonitoringStop();     // "pasteboard.monitoring-stop"
const DiagnosticEventName& pasteboardSaveFail();           // "pasteboard.save-fail"
const DiagnosticEventName& interfaceRecovery();            // "interface.recovery"
const DiagnosticEventName& interfaceOpen();                // "interface.open"
const DiagnosticEventName& accessibilityDenied();          // "accessibility.denied"
const DiagnosticEventName& syncFetch();                    // "sync.fetch"
const DiagnosticEventName& syncModify();                   // "sync.modify"
const DiagnosticEventName& syncRetry();                    // "sync.retry"
} // namespace AppEventNames

// One event as the application records it; the coordinator adds the id and time.
struct AppDiagnosticEvent {
    explicit AppDiagnosticEvent(DiagnosticEventName name)
        : name(std::move(name))
    {
    }

    DiagnosticEventName name;
    DiagnosticLevel level = DiagnosticLevel::info;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<DiagnosticDuration> duration;
    std::optional<QString> summary;
    DiagnosticMetadata metadata;

    bool operator==(const AppDiagnosticEvent&) const = default;
};

// Where recorders hand their events; any thread, never waits.
using AppEventRecorder = std::function<void(const AppDiagnosticEvent&)>;

// Queues each event on `coordinator` with a fresh id and the current time;
// nothing once the coordinator is gone.
AppEventRecorder coordinatorRecorder(std::weak_ptr<TelemetryCoordinator> coordinator);

// "version" and "build" from the bundle information `info` ("unknown" when
// absent), "system" as given and "channel" "OFFICIAL".
DiagnosticMetadata appInfoMetadata(const QVariantMap& info, const QString& system);
// The same for this program and this computer (distribution and kernel).
DiagnosticMetadata appInfoMetadata();

// appInfoMetadata() and the snapshot's readings: "memoryTotalBytes" always;
// "memoryFreePages", "memoryFreeBytes" (pages × page size when both are known
// and the product fits), "diskTotalBytes", "diskAvailableBytes",
// "memoryPressureLevel" with "memoryPressure", "swapUsedBytes" and
// "swapTotalBytes" when known. Unsigned readings are capped at the largest
// signed 64-bit integer.
DiagnosticMetadata launchMetadata(const DiagnosticMetadata& appInfo, const LaunchResourceSnapshot& snapshot);
// The metadata of this launch's "app.launch": a snapshot taken now for the
// volume of the app-group folder.
DiagnosticMetadata launchMetadata();
