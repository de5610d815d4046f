#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Paths.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SystemEvents.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/Repair/ExternalBinaryDataRepair.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <cstdlib>

VELMO_LOGGING_CATEGORY(lcApp, "app.velmo.Velmo.AppDelegate")

namespace {

// Velmo watches the X11 clipboard, grabs keys on the X11 root window and
// posts key events with XTest, so it always runs on Qt's xcb platform.
void chooseX11Platform()
{
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    if (session == "wayland" || (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY"))) {
        std::fprintf(stderr,
                     "Velmo: this is a Wayland session. Velmo runs through XWayland, but global shortcuts, "
                     "paste into other applications and source-application detection are off.\n");
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// The application's telemetry coordinator, recording into the local journal
// in the app-group container (no remote back ends yet).
std::shared_ptr<TelemetryCoordinator> makeTelemetryCoordinator()
{
    const QString root = platform::paths::appGroupContainer(appGroupIdentifier()) + QStringLiteral("/Diagnostics");
    DiagnosticConfiguration configuration(root, DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("app")));
    auto client = std::make_shared<DiagnosticClient>(
        configuration, QUuid::createUuid(), [] { return QDateTime::currentDateTimeUtc(); },
        [](const platform::Error& e) {
            qCWarning(lcApp).noquote() << "Diagnostic journal failed:" << e.localizedDescription();
        });
    auto consent = std::make_shared<TelemetryConsentStore>(AppSettings::sharedDefaultsPointer());
    return TelemetryCoordinator::create(client, consent, nullptr, nullptr);
}

QCoro::Task<void> startTelemetry(std::shared_ptr<TelemetryCoordinator> telemetry)
{
    try {
        auto started = telemetry->start();
        co_await started;
    } catch (const platform::Error& e) {
        qCWarning(lcApp).noquote() << "Diagnostics could not start:" << e.localizedDescription();
    }
}

// Waits for queued diagnostic work, at most two seconds, so quitting never hangs.
QCoro::Task<bool> flushTelemetry(std::shared_ptr<TelemetryCoordinator> telemetry)
{
    try {
        auto flushed = telemetry->flush(2.0);
        co_return co_await flushed;
    } catch (const platform::Error& e) {
        qCWarning(lcApp).noquote() << "Diagnostics flush failed:" << e.localizedDescription();
        co_return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    chooseX11Platform();
    QApplication app(argc, argv);
    platform::logging::installRecentLogBuffer();
    AppSettings::registerDefaultsAndMigrate();
    QApplication::setApplicationName(QStringLiteral("Velmo"));
    QApplication::setOrganizationDomain(QStringLiteral("velmo.app"));
    QApplication::setQuitOnLastWindowClosed(false);

    // Diagnostic events of the capture go to the telemetry coordinator.
    std::shared_ptr<TelemetryCoordinator> telemetry = makeTelemetryCoordinator();
    PasteboardDiagnostics::setRecorder([weak = std::weak_ptr<TelemetryCoordinator>(telemetry)](
                                           const DiagnosticEventName& name, DiagnosticLevel level,
                                           std::optional<DiagnosticOutcome> outcome, std::optional<qint64> ms,
                                           const DiagnosticMetadata& metadata) {
        if (auto coordinator = weak.lock()) {
            std::optional<DiagnosticDuration> duration;
            if (ms)
                duration = DiagnosticDuration(*ms);
            coordinator->record(level, name, QUuid::createUuid(), std::nullopt, outcome, duration, std::nullopt, metadata);
        }
    });

    // Until the application shell takes over: open the store, then monitor
    // the clipboard while the store is ready and monitoring is not paused.
    PersistenceController& store = PersistenceController::shared();
    // Rows whose external data files went missing or bad are repaired once after loading.
    installExternalDataRepair(store);
    try {
        store.setupContainerAndWait();
    } catch (const platform::Error& e) {
        qCCritical(lcApp).noquote() << "The history store could not be opened:" << e.localizedDescription();
        std::fprintf(stderr, "Velmo: the history store could not be opened: %s\n", qPrintable(e.localizedDescription()));
        return EXIT_FAILURE;
    }
    if (auto error = platform::Pasteboard::general()->availabilityError())
        qCWarning(lcApp).noquote() << "The clipboard cannot be watched:" << error->localizedDescription();

    WindowViewModel windowViewModel;
    PasteboardCapture capture(store);
    capture.setWindowViewModel(&windowViewModel);
    PasteboardMonitor monitor(*platform::Pasteboard::general(), capture);
    monitor.observeSettings();
    monitor.observeFrontmostApplication(platform::FrontmostApplicationObserver::shared());

    // The monitoring switch follows the latest (store ready, paused) pair, at
    // every value either sends (subscribers see a value before it is stored).
    bool wired = false;
    bool storeReady = windowViewModel.coreDataIsReady();
    bool paused = windowViewModel.stopMonitorPasteboard();
    auto runSwitch = [&] {
        if (wired)
            monitor.setCheckPasteboardTimerRunning(storeReady && !paused);
    };
    platform::Cancellable readySubscription = windowViewModel.coreDataIsReady.publisher().sink([&](bool value) {
        storeReady = value;
        runSwitch();
    });
    platform::Cancellable pausedSubscription = windowViewModel.stopMonitorPasteboard.publisher().sink([&](bool value) {
        paused = value;
        runSwitch();
    });
    wired = true;
    windowViewModel.coreDataIsReady = true;

    QMenu menu;
    QAction* pause = menu.addAction(QApplication::tr("Pause Clipboard Monitoring"));
    pause->setCheckable(true);
    pause->setChecked(windowViewModel.stopMonitorPasteboard());
    QObject::connect(pause, &QAction::toggled, &app, [&](bool pause) {
        AppSettings::sharedDefaults().setBool(rawValue(AppSettingsKey::stopMonitorPasteboard), pause);
        windowViewModel.stopMonitorPasteboard = pause;
    });
    menu.addSeparator();
    QAction* quit = menu.addAction(QApplication::tr("Quit Velmo"));
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray;
    QObject::connect(&monitor, &PasteboardMonitor::monitoringChanged, &tray, [&](bool running) {
        tray.setToolTip(running ? QStringLiteral("Velmo") : QApplication::tr("Velmo (monitoring paused)"));
    });
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton));
        tray.setToolTip(monitor.isTimerRunning() ? QStringLiteral("Velmo") : QApplication::tr("Velmo (monitoring paused)"));
        tray.setContextMenu(&menu);
        tray.show();
    } else {
        qCInfo(lcApp) << "This desktop has no system tray; Velmo keeps running without a status item.";
    }
    // Log-out and shutdown end the run like Quit does.
    platform::SystemEvents::catchTermination();
    QObject::connect(platform::SystemEvents::shared(), &platform::SystemEvents::terminationRequested, &app,
                     &QApplication::quit);
    QTimer::singleShot(0, &app, [telemetry] {
        platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                        [telemetry](platform::TaskContext) { return startTelemetry(telemetry); });
    });
    const int result = app.exec();
    monitor.setCheckPasteboardTimerRunning(false);
    PasteboardDiagnostics::setRecorder(nullptr);
    if (!platform::blockingWait(flushTelemetry(telemetry)))
        qCInfo(lcApp) << "Quit before every diagnostic event was written.";
    return result;
}
