#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/CloudDatabase/WebDavCloud.h"
#include "Platform/Core/Error.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/CloudDatabase/LocationKeyValueStore.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/LoginItems.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/SystemEvents.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "AutoStartKit/AutoStart.h"
#include "HUDKit/HUD.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Lists/PasteListViewController.h"
#include "Velmo/Browser/BrowserBindings.h"
#include "Velmo/Browser/ItemActions.h"
#include "Velmo/StoreOperations/DatabaseFolder.h"
#include "Velmo/SyncStatus/OldItemsCleanup.h"
#include "Velmo/Background/CrashLoopPrompt.h"
#include "Velmo/Background/KeepBackgroundRunning.h"
#include "Velmo/Background/LaunchAtLogin.h"
#include "Velmo/Browser/DroppedContentCapture.h"
#include "Velmo/Browser/ItemDeletion.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Database/DatabaseWindow.h"
#include "Velmo/Editors/EditTextWindowController.h"
#include "Velmo/InfoScreens/ReleaseNotesPresentation.h"
#include "Velmo/ExclusionRules/AddExclusionRuleWindow.h"
#include "Velmo/InfoScreens/WelcomeView.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Shell/AppDelegate.h"
#include "Velmo/Shell/HistoryCleanupScheduler.h"
#include "Velmo/Shell/IdleMemoryTrim.h"
#include "Velmo/Shell/MonitoringIntents.h"
#include "Velmo/Shell/SyncController.h"
#include "Velmo/Shell/UbiquitousSettingsSync.h"
#include "Velmo/Shell/UpdateChecker.h"
#include "Velmo/Shell/SyncPrompts.h"
#include "Velmo/Feedback/Feedback.h"
#include "Velmo/Shell/SessionEnvironment.h"
#include "Velmo/Settings/PreferencesWindowController.h"
#include "Velmo/Settings/SyncPaneWiring.h"
#include "Velmo/Settings/VelmoTelemetrySettingsView.h"
#include "Velmo/SyncStatus/RelationshipRepairEntry.h"
#include "Velmo/SmartLists/EditSmartListWindowController.h"
#include "Velmo/Sync/CloudKitManager.h"
#include "Velmo/Sync/SyncLocationCommand.h"
#include "Velmo/Shell/ShellTelemetry.h"
#include "Velmo/Telemetry/AppDiagnosticEvents.h"
#include "Velmo/Telemetry/AppTelemetry.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"
#include "Velmo/Telemetry/SyncDiagnostics.h"
#include "Velmo/StoreOperations/StoreConfirmations.h"
#include "Velmo/StoreOperations/StoreOperations.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/PasteBackConnection.h"
#include "Velmo/Windows/StatusItem.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/PasteboardViewer/PasteboardViewerWindow.h"
#include "Velmo/Windows/URLRoutes.h"
#include "Velmo/Windows/WindowRouter.h"
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "URLSchemeKit/URLSchemeHandler.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesProcessTransport.h"
#include "VelmoKit/Repair/ExternalBinaryDataRepair.h"
#include "VelmoKit/Store/AppGroup.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/VelmoSyncConfiguration.h"

#include <QAbstractEventDispatcher>
#include <QSessionManager>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <QThreadPool>
#include <QUndoStack>
#include <QUuid>

#include <cstdio>
#include <cstdlib>

VELMO_LOGGING_CATEGORY(lcApp, "app.velmo.Velmo.AppDelegate")

namespace {

// Quit: sync's tasks end first, then the diagnostics that read their streams.
QCoro::Task<void> shutDownSyncAndItsDiagnostics(std::function<QCoro::Task<void>()> shutDownSync,
                                                SyncDiagnostics* diagnostics)
{
    if (shutDownSync) {
        auto sync = shutDownSync();
        co_await sync;
    }
    auto reading = diagnostics->shutDown();
    co_await reading;
}

// Quit: the settings window goes first, and the loop gets a turn to end
// what its panes followed, before sync shuts down.
QCoro::Task<void> closeSettingsThenShutDownSync(PreferencesWindowRequests* settings,
                                                std::function<QCoro::Task<void>()> shutDownSync)
{
    settings->closeForQuit();
    co_await platform::yieldNow();
    if (shutDownSync) {
        auto sync = shutDownSync();
        co_await sync;
    }
}

// URLs given on the command line (velmo://…); other arguments are Qt's.
QList<QUrl> commandLineURLs(const QStringList& arguments)
{
    QList<QUrl> urls;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QUrl url(arguments[i], QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1)
            urls << url;
    }
    return urls;
}

} // namespace

constexpr double kReleaseNotesTimeout = 15.0;

int main(int argc, char** argv)
{
    IdleMemoryTrim::limitArenas();
    // `Velmo --sync-location URL [--sync-user NAME]` stores where to sync (the
    // password is read from standard input), tells a running Velmo, and ends.
    // It needs no display.
    if (synclocationcommand::isRequested(argc, argv)) {
        QCoreApplication command(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Velmo"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("velmo.app"));
        QTextStream input(stdin), errors(stderr);
        return synclocationcommand::run(QCoreApplication::arguments(), input, errors, platform::UserDefaults::standard(),
                                        platform::cloud::SecretStore::desktop(), AppInfo::bundleIdentifier(), 10000,
                                        &checkSyncLocation);
    }

    // The update check's and the release notes' fetches, in child processes
    // of the running Velmo.
    if (isUpdateFeedFetchRequested(argc, argv))
        return runUpdateFeedFetch(argc, argv);
    if (ProcessReleaseNotesTransport::isRequested(argc, argv))
        return ProcessReleaseNotesTransport::run(argc, argv, kReleaseNotesTimeout);

    if (!applySessionDecision(decideSession(QProcessEnvironment::systemEnvironment())))
        return EXIT_FAILURE;
    // Qt aborts when the display names no server: say so first.
    if (QString reason; !xServerAnswers(qgetenv("QT_QPA_PLATFORM"), &reason)) {
        std::fprintf(stderr, "Velmo: %s\n", qPrintable(reason));
        return EXIT_FAILURE;
    }
    quietenLogging();
    QApplication app(argc, argv);
    // Start-up work off the main thread; ended before the application object.
    QThreadPool startupWork;
    readFontDatabaseInBackground(startupWork);
    platform::logging::installRecentLogBuffer();
    QApplication::setApplicationName(QStringLiteral("Velmo"));
    QApplication::setOrganizationDomain(QStringLiteral("velmo.app"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(StatusItem::velmoIcon(false));
    // The desktop entry app.velmo.Velmo.desktop names Velmo's windows.
    QGuiApplication::setDesktopFileName(AppInfo::bundleIdentifier());

    // One running instance: a second launch hands its URLs over and ends.
    // Per store too: a launch with another runtime folder (su, ssh, cron)
    // finds the first through the lock beside the store.
    platform::SingleInstance instance(AppInfo::bundleIdentifier());
    const QList<QUrl> launchURLs = commandLineURLs(QApplication::arguments());
    try {
        if (!instance.claim(launchURLs) || !instance.claimFolder(AppGroupPersistentContainer::defaultDirectoryURL(), launchURLs))
            return EXIT_SUCCESS;
    } catch (const platform::Error& e) {
        if (e.code() == platform::DesktopError::TooLong) {
            std::fprintf(stderr,
                         "Velmo: the link is too long to hand to the running Velmo (at most %lld bytes); it was not "
                         "opened.\n",
                         static_cast<long long>(platform::SingleInstance::maximumLinkLength));
            return EXIT_FAILURE;
        }
        std::fprintf(stderr,
                     "Velmo: another Velmo seems to be running but did not answer (%s). Two copies must not share "
                     "one history; quit the other one and start Velmo again.\n",
                     qPrintable(e.localizedDescription()));
        return EXIT_FAILURE;
    }

    // The journal, and the analytics and crash-report services once the user agrees.
    std::shared_ptr<TelemetryCoordinator> coordinator = appTelemetryCoordinator();
    // "app.launch" carries the version, the system and the resources at launch.
    std::optional<DiagnosticMetadata> launchMetadataOfThisRun;
    std::unique_ptr<ShellTelemetry> telemetry = makeCoordinatorTelemetry(coordinator, [&launchMetadataOfThisRun] {
        startAppTelemetry(launchMetadataOfThisRun.value_or(appInfoMetadata()),
                          [] { return deviceidentity::deviceIdentifier(); });
    });
    // Each opening of the panel or the standalone window is timed into "interface.open".
    InterfaceOpenProfiler::shared().setRecorder(
        [weak = std::weak_ptr<TelemetryCoordinator>(coordinator)](const InterfaceOpenSession& session) {
            if (auto c = weak.lock())
                recordInterfaceOpen(session, *c);
        });
    // Feedback mail and the diagnostics export.
    const feedback::Environment feedbackEnvironment = feedback::Environment::system(coordinator);
    PasteboardDiagnostics::setRecorder([weak = std::weak_ptr<TelemetryCoordinator>(coordinator)](
                                           const DiagnosticEventName& name, DiagnosticLevel level,
                                           std::optional<DiagnosticOutcome> outcome, std::optional<qint64> ms,
                                           const DiagnosticMetadata& metadata) {
        if (auto c = weak.lock()) {
            std::optional<DiagnosticDuration> duration;
            if (ms)
                duration = DiagnosticDuration(*ms);
            c->record(level, name, QUuid::createUuid(), std::nullopt, outcome, duration, std::nullopt, metadata);
        }
    });

    // A database folder chosen last run: copied, checked and used from now on.
    if (databasefolder::applyPendingChangeAtLaunch().kind != databasefolder::Outcome::Kind::none) {
        try {
            if (!instance.claimFolder(AppGroupPersistentContainer::defaultDirectoryURL()))
                return EXIT_SUCCESS;
        } catch (const platform::Error& e) {
            std::fprintf(stderr, "Velmo: another Velmo uses the chosen database folder (%s); quit it and start Velmo again.\n",
                         qPrintable(e.localizedDescription()));
            return EXIT_FAILURE;
        }
    }
    PersistenceController& store = PersistenceController::shared();
    // Rows whose external data files went missing or bad are repaired once after loading.
    installExternalDataRepair(store);
    if (auto error = platform::Pasteboard::general()->availabilityError())
        qCWarning(lcApp).noquote() << "The clipboard cannot be watched:" << error->localizedDescription();

    WindowViewModel windowViewModel;
    // Every panel content shows the store's items in the item browser.
    PasteItemViewController::installAsPanelBrowser(
        {store.viewContext(), AppSettings::sharedDefaultsPointer(),
         [weak = std::weak_ptr<TelemetryCoordinator>(coordinator)](const DiagnosticEventName& name, DiagnosticLevel level,
                                                                   std::optional<DiagnosticOutcome> outcome,
                                                                   const DiagnosticMetadata& metadata) {
             if (auto c = weak.lock())
                 c->record(level, name, QUuid::createUuid(), std::nullopt, outcome, std::nullopt, std::nullopt, metadata);
         },
         [&store] { return store.newBackgroundContext(); }});
    // Every panel content shows the store's lists as tabs above the items.
    PasteListViewController::installAsPanelListBar(
        {.context = store.viewContext(),
         .settings = AppSettings::sharedDefaultsPointer(),
         .confirmRemoveAllItems = [&store](QWidget* parent) { storeconfirmations::confirmRemoveAllItems(store, parent); },
         .canOpenDatabaseView = [] { return true; },
         .newBackgroundContext = [&store] { return store.newBackgroundContext(); },
         .chooseImportFile = nullptr});
    PasteboardCapture capture(store);
    capture.setWindowViewModel(&windowViewModel);
    PasteboardMonitor monitor(*platform::Pasteboard::general(), capture);
    // Velmo's own clipboard writes from item actions (Velmo Link) are not captured.
    ItemActionsEnvironment itemActionsEnvironment;
    itemActionsEnvironment.markPasteboardHandled = [&monitor](qint64 count) { monitor.markPasteboardHandled(count); };
    ItemActions::setDefaultEnvironment(itemActionsEnvironment);
    // Text and files another program drops onto the browser become items of
    // the drag's source application, else the active window's.
    ItemDragAndDrop::setDefaultDropCapture([&capture](const QMimeData& data) {
        return droppedcontent::capture(capture, data, droppedcontent::sourceApplication(workspaceFrontmostApplication()));
    });
    WindowRouter router(windowViewModel);
    // The smart-list editor's window, for the requests to create or edit a smart list.
    EditSmartListWindowRequests smartListEditor(windowViewModel, store.viewContext());
    smartListEditor.install(router);
    // The text-clip editor: "Create Text Clip" and the items' "Edit".
    EditTextWindowRequests textEditor(windowViewModel, store.viewContext());
    textEditor.install(router);
    // The items' "Add Exclusion Rule…": rules drawn from one item.
    AddExclusionRuleWindowRequests addExclusionRule(windowViewModel, store.viewContext());
    addExclusionRule.install(router);
    // The welcome window of the first start; its privacy choices go to the telemetry consent.
    WelcomeWindowRequests welcomeWindow(windowViewModel, AppSettings::sharedDefaultsPointer(),
                                        WelcomeTelemetry::of(*coordinator));
    welcomeWindow.install(router);
    // The clipboard viewer, from the status menu.
    PasteboardViewerWindowRequests pasteboardViewer(windowViewModel);
    pasteboardViewer.install(router);
    MenuActions menuActions(windowViewModel, AppSettings::sharedDefaultsPointer());
    // The folder choice, the database, settings (with About) and clipboard
    // viewer windows.
    menuActions.canShow = menuWindowsShownBy(router, true);
    // The panel's settings button pops up the same menu.
    installMainMenu(windowViewModel, menuActions, AppSettings::sharedDefaultsPointer());
    StatusItem statusItem(windowViewModel, router, menuActions, &monitor);
    // A WebDAV sync location is looked at every few seconds while the panel
    // is up or the desktop session is active (not idle or locked).
    QObject::connect(&router, &WindowRouter::floatPanelShown, [] { platform::cloud::WebDavCloud::setInteractive(true); });
    QObject::connect(&router, &WindowRouter::floatPanelHidden, [] { platform::cloud::WebDavCloud::setInteractive(false); });
    platform::cloud::WebDavCloud::setSessionActive(platform::SystemEvents::shared()->isSessionActive());
    QObject::connect(platform::SystemEvents::shared(), &platform::SystemEvents::sessionActivityChanged,
                     [](bool active) { platform::cloud::WebDavCloud::setSessionActive(active); });
    // Copy and paste requests from the panel: the clipboard, then the window
    // that was active before Velmo.
    PasteBackConnection pasteBack({.store = &store,
                                   .monitor = &monitor,
                                   .router = &router,
                                   .windowViewModel = &windowViewModel,
                                   .settings = AppSettings::sharedDefaultsPointer(),
                                   .record = [&telemetry](const QString& name) {
                                       telemetry->record(DiagnosticLevel::notice, DiagnosticEventName(name),
                                                         DiagnosticOutcome::denied);
                                   }});

    // The context menu's "Paste to …" names the window active before Velmo.
    PasteItemViewController::setDefaultPasteTarget(
        [&pasteBack]() -> std::optional<PasteItemViewController::PasteTargetApplication> {
            if (const std::optional<PasteTarget> target = pasteBack.targetTracker().target())
                return PasteItemViewController::PasteTargetApplication{target->application.pid, target->application.name};
            return std::nullopt;
        });

    platform::SystemEvents::catchTermination();
    AppDelegate::Services services;
    services.settings = AppSettings::sharedDefaultsPointer();
    services.appGroupSuiteName = AppInfo::appGroupIdentifier();
    services.store = &store;
    services.windowViewModel = &windowViewModel;
    services.monitor = &monitor;
    services.telemetry = telemetry.get();
    services.systemEvents = platform::SystemEvents::shared();
    services.temporaryFolder = platform::paths::temporaryDirectory();
    AppDelegate::Hooks hooks;
    // Without a status item, the HUD says at each start how to open Velmo,
    // once the store is ready and the panel made (or the store failed): not
    // on the way to either. Who opens the panel knows how: the hint is not
    // shown then, or goes, and it never covers the panel.
    bool startHintDue = false;
    std::optional<QString> startHintShown;
    auto showStartHint = [&startHintDue, &startHintShown, &router] {
        if (!std::exchange(startHintDue, false) || router.isFloatPanelVisible())
            return;
        // Never over a window of Velmo's (the welcome, a store-failure alert):
        // that window is where to look.
        for (const QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && !window->windowFlags().testFlag(Qt::ToolTip)
                && !window->testAttribute(Qt::WA_ShowWithoutActivating)) {
                qCInfo(lcApp).noquote() << "No status item; no start hint over the window" << window->windowTitle();
                return;
            }
        }
        const std::optional<Shortcut> shortcut = ShortcutManager::shared().shortcut(shortcutslots::showInterface());
        const QString hint =
            StatusItem::startHintText(shortcut, !shortcut || ShortcutManager::shared().hasRegisteredHotKey(*shortcut));
        qCInfo(lcApp).noquote() << "No status item; the HUD says:" << hint;
        HUD::showStatus(hint, QStringLiteral("info.circle"), HUDStyle::Info, HUDPlacement::Card, HUDDuration(5000));
        startHintShown = hint;
    };
    QObject::connect(&router, &WindowRouter::floatPanelWillShow, [&startHintShown] {
        if (const std::optional<QString> hint = std::exchange(startHintShown, std::nullopt))
            HUD::dismissStatus(*hint);
    });
    hooks.installStatusItem = [&statusItem, &startHintDue] {
        statusItem.install();
        startHintDue = !statusItem.isInstalled();
    };
    hooks.showStatusItemChanged = [&statusItem](bool show) { show ? statusItem.install() : statusItem.remove(); };
    // The nine shortcut slots: five global hot keys, four menu keys.
    ShortcutMenuItems shortcutMenuItems(windowViewModel, ShortcutManager::shared());
    ShortcutRecorderView::setMainMenu(shortcutMenuItems.menu());
    ShortcutRecorderView::setApplicationSlots([] { return shortcutslots::all(); });
    hooks.migrateLegacyShortcuts = [] {
        migrateLegacyShortcuts(*AppSettings::sharedDefaultsPointer(), platform::UserDefaults::standard(),
                               ShortcutManager::shared());
    };
    hooks.registerGlobalShortcuts = [&] {
        registerGlobalShortcuts(ShortcutManager::shared(), {.router = &router,
                                                            .windowViewModel = &windowViewModel,
                                                            .menuActions = &menuActions,
                                                            .settings = AppSettings::sharedDefaultsPointer(),
                                                            .confirmRemoveAllItems = [&store] {
                                                                storeconfirmations::confirmRemoveAllItems(store);
                                                            }});
    };
    hooks.updateShortcutMenuKeyEquivalents = [&] { shortcutMenuItems.updateShortcutMenuKeyEquivalents(); };
    hooks.observeShortcutConfigChanges = [&] { shortcutMenuItems.observeShortcutConfigChanges(); };
    hooks.handleWindowRequest = [&router](const WindowViewModel::WindowType& request) {
        router.handleWindowRequest(request);
    };
    hooks.toggleAlwaysOnTop = [&router] { router.toggleAlwaysOnTop(); };
    // A copy from a pinned preview goes the way of every copy.
    hooks.installPinnedPreviewCopyHandler = [&windowViewModel] {
        PinnedPreviewWindowManager::shared().copyHandler = [&windowViewModel](const platform::ObjectPtr& item) {
            CopyPasteAction action;
            action.action = CopyPasteAction::Action::copy;
            action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
            action.pasteItems = {item->objectID().uriString().toUtf8()};
            windowViewModel.pasteOrCopyPasteItems.send(action);
        };
    };
    // A new copy ends what the panel's Undo could bring back.
    hooks.clearUndoActions = [&router] {
        if (QWidget* panel = router.floatPanel())
            ItemDeletion::undoStack(panel->window())->clear();
    };
    hooks.handleCopyPasteAction = [&pasteBack](const CopyPasteAction& action) {
        pasteBack.handleCopyPasteAction(action);
    };
    // The paste-as-plain-text shortcut pastes the browser's first item.
    hooks.pasteFirstItemAsPlainText = [&windowViewModel, &store] {
        browserbindings::pasteFirstItemAsPlainText(windowViewModel, *store.viewContext());
    };
    // Sync follows "enableSync" once the store has loaded; its alerts and prompts.
    CloudKitManager syncController({.store = &store, .settings = AppSettings::sharedDefaultsPointer()});
    syncController.connectTo(hooks);
    // The sync engine's reports and the coordinator's retries go to the journal.
    SyncDiagnostics syncDiagnostics(
        {.operationReports = [&syncController]() -> std::optional<platform::Subscription<SyncOperationReport>> {
             if (auto engine = syncController.engine())
                 return engine->syncOperationReports();
             return std::nullopt;
         },
         .retryEvents = [&syncController]() -> std::optional<platform::Subscription<SyncRetryEvent>> {
             if (auto coordinator = syncController.coordinator())
                 return coordinator->retryEvents();
             return std::nullopt;
         }},
        coordinatorRecorder(coordinator));
    QObject::connect(&syncController, &CloudKitManager::syncEngineMade, [&syncDiagnostics] {
        syncDiagnostics.followNewEngine();
    });
    hooks.startSyncDiagnostics = [&syncDiagnostics] { syncDiagnostics.startSyncDiagnostics(); };
    hooks.shutDownSync = [shutDownSync = hooks.shutDownSync, &syncDiagnostics] {
        return shutDownSyncAndItsDiagnostics(shutDownSync, &syncDiagnostics);
    };
    hooks.makeLaunchMetadata = [&launchMetadataOfThisRun] { launchMetadataOfThisRun = launchMetadata(); };
    // The browser's bottom bar follows the sync status. Without a sync
    // location sync is not set up, which is no failure to warn about.
    SyncStatusSource syncStatus = browserbindings::syncStatusSource(syncController);
    syncStatus.current = [current = syncStatus.current] {
        return platform::cloud::SyncLocation::isSet(platform::UserDefaults::standard()) ? current()
                                                                                         : CloudSyncStatus::idle();
    };
    syncStatus.follow = [follow = syncStatus.follow, current = syncStatus.current](auto fn) {
        return follow([fn, current](const CloudSyncStatus&) { fn(current()); });
    };
    PasteItemViewController::setDefaultSyncStatusSource(syncStatus);
    SyncPrompts syncPrompts(
        syncController,
        {.activate = [] {},
         .openSyncSettings =
             [&windowViewModel] {
                 windowViewModel.showWindow.send(
                     WindowViewModel::WindowType::preferences({WindowViewModel::PreferenceTab::Kind::sync}));
             },
         .sendFeedback =
             [&feedbackEnvironment](const QString& topic, const QString& text) {
                 feedback::sendFeedback(feedbackEnvironment, topic, text, false);
             },
         .deleteOversizedItems = [&store](const QStringList& records) { deleteOversizedItems(store, records); },
         .describeItems = [&store](const QStringList& records) { return describeOversizedItems(store, records); }});
    hooks.observeAccountChangePrompt = [&syncPrompts] { syncPrompts.observeAccountChangePrompt(); };
    // The app's URLs: item links and the sync status.
    URLRoutes routes({.store = &store,
                      .windowViewModel = &windowViewModel,
                      .router = &router,
                      .scheme = AppInfo::urlScheme(),
                      .showSyncStatus = [&syncPrompts] { syncPrompts.showSyncStatus(); }});
    routes.install(URLSchemeHandler::shared());
    hooks.routeURL = [](const QUrl& url) { URLSchemeHandler::shared().handle(url); };
    // The relationship repair of the sync pane's menu: its flag and its
    // cancelling by the sync switch are the controller's.
    RelationshipRepairEntry relationshipRepair(RelationshipRepairEntry::forSync(
        [&syncController] { return syncController.engine(); }, [&syncController] { return syncController.coordinator(); },
        AppSettings::sharedDefaultsPointer(), [&syncController] { return syncController.environmentIsReady(); }));
    platform::Cancellable repairFlag = relationshipRepair.isRelationshipRepairInProgress().publisher().sink(
        [&syncController](const bool& repairing) { syncController.isRelationshipRepairInProgress().set(repairing); });
    syncController.setRelationshipRepairCanceller([&relationshipRepair] { relationshipRepair.cancelRepair(); });
    // The settings window: the tray's Settings…, the panel's menu and a second
    // launch open it. Made after what its panes use, so it goes first.
    PreferencesWindowRequests preferencesWindow(
        windowViewModel,
        {.makeSyncPane = [&] {
            return new SyncViewController(syncPaneEnvironment(
                {.manager = &syncController,
                 .repair = &relationshipRepair,
                 .routeURL = [](const QUrl& url) { URLSchemeHandler::shared().handle(url); },
                 .askSyncOrPurgeLocalData = [&syncPrompts] { syncPrompts.askSyncOrPurgeLocalData(); },
                 .revealDatabase = [] {
                     QDesktopServices::openUrl(QUrl::fromLocalFile(AppGroupPersistentContainer::defaultDirectoryURL()));
                 },
                 .resetDatabase = [&store, &windowViewModel] {
                     storeconfirmations::confirmResetDatabase(store, windowViewModel);
                 },
                 .copyText = [&monitor](const QString& text) {
                     // Velmo's own copy: written, then marked handled so it never becomes an item.
                     try {
                         monitor.markPasteboardHandled(platform::Pasteboard::general()->setString(text));
                     } catch (const platform::Error& e) {
                         qCWarning(lcApp).noquote() << "The sync log could not be copied:" << e.localizedDescription();
                     }
                 }}));
        }});
    // About's "Privacy & Diagnostics…": the privacy sheet over the app's
    // telemetry, with the diagnostics export.
    preferencesWindow.environment().about.showPrivacySettings = [coordinator, &feedbackEnvironment](QWidget* parent) {
        TelemetrySettingsSheetServices services = TelemetrySettingsSheetServices::of(coordinator);
        services.exportDiagnostics = [&feedbackEnvironment, parent = QPointer<QWidget>(parent)] {
            feedback::exportDiagnostics(feedbackEnvironment, parent ? parent->window() : nullptr);
        };
        VelmoTelemetrySettingsView::present(parent, std::move(services));
    };
    preferencesWindow.install(router);
    hooks.shutDownSync = [shutDownSync = hooks.shutDownSync, &preferencesWindow] {
        return closeSettingsThenShutDownSync(&preferencesWindow, shutDownSync);
    };
    // Links opened elsewhere (xdg-open, a browser) start this program, which hands them over.
    hooks.registerURLScheme = [&startupWork] {
        const QString scheme = AppInfo::urlScheme(), identifier = AppInfo::bundleIdentifier(),
                      program = QCoreApplication::applicationFilePath();
        auto registerHandler = [scheme, identifier, program] {
            try {
                if (!platform::registerURLSchemeHandler(scheme, identifier, QStringLiteral("Velmo"), program, identifier,
                                                        QStringLiteral("Utility;")))
                    qCInfo(lcApp).noquote() << "Another application opens" << scheme + QStringLiteral("://")
                                            << "links; it stays their handler";
            } catch (const platform::Error& e) {
                qCWarning(lcApp).noquote() << "Velmo's links cannot be registered:" << e.localizedDescription();
            }
        };
        // Registered at an earlier start, only whether another program took
        // the links since is left to find, which reads every application's
        // entry: on a start-up thread.
        bool registered = false;
        try {
            registered = platform::isURLSchemeHandlerRegistered(scheme, identifier, QStringLiteral("Velmo"), program,
                                                                identifier, QStringLiteral("Utility;"));
        } catch (const platform::Error&) {
        }
        if (registered)
            startupWork.start(registerHandler);
        else
            registerHandler();
    };
    hooks.openPasteItemDeepLink = [&routes](const QUrl& url) { routes.openPasteItemDeepLink(url); };
    // Old history goes by the retention setting: once the store is ready,
    // hourly at most after wake, and at once when the setting changes.
    // Old clips by the retention setting, and history the sync has read.
    HistoryCleanupScheduler historyCleanup(AppSettings::sharedDefaultsPointer(), nullptr, [&store, &syncController] {
        OldItemsCleanup::cleanOldItems(
            {.store = &store,
             .settings = AppSettings::sharedDefaultsPointer(),
             .retentionDays = [] { return HistoryCleanupScheduler::retentionDays(*AppSettings::sharedDefaultsPointer()); },
             .coordinator = [&syncController] { return syncController.coordinator(); },
             .engine = [&syncController] { return syncController.engine(); }});
    });
    hooks.startHistoryCleanup = [&historyCleanup] { historyCleanup.start(); };
    hooks.runHistoryCleanupIfDue = [&historyCleanup] { historyCleanup.runIfDue(); };
    // Check-only updates: a daily look at the feed, a notice per newer version.
    UpdateChecker updater([] {
        UpdateChecker::Configuration configuration;
        // VELMO_UPDATE_FEED_URL in the environment replaces the build's feed (empty: off).
        configuration.feedURL = qEnvironmentVariableIsSet("VELMO_UPDATE_FEED_URL")
            ? qEnvironmentVariable("VELMO_UPDATE_FEED_URL")
            : defaultUpdateFeedURL();
        configuration.currentVersion = platform::bundle::string(platform::bundle::VersionKey).value_or(QStringLiteral("0"));
        configuration.userAgent = updaterUserAgent(platform::bundle::value(platform::bundle::VersionKey));
        configuration.defaults = std::shared_ptr<platform::UserDefaults>(&platform::UserDefaults::standard(),
                                                                         [](platform::UserDefaults*) {});
        configuration.transport = makeProcessUpdateFeedTransport(QCoreApplication::applicationFilePath());
        configuration.notify = &presentUpdateNotice;
        return configuration;
    }());
    hooks.configureUpdater = [&updater] { updater.configure(); };
    // The history retention follows the user through the key-value store at
    // the sync location (and to a new location when it changes).
    platform::cloud::LocationKeyValueStore cloudSettings(platform::cloud::LocationKeyValueStore::atSyncLocation(
        QStringLiteral("app.velmo.Velmo-Settings"), VelmoSyncConfiguration::containerIdentifier,
        platform::UserDefaults::standard(), platform::cloud::SecretStore::desktop()));
    UbiquitousSettingsSync settingsSync(UbiquitousSettingsSync::defaultKeys(), AppSettings::sharedDefaultsPointer(),
                                        cloudSettings);
    hooks.startSettingsSync = [&settingsSync] { settingsSync.start(); };
    hooks.makeReleaseNotesController = [](bool hasEarlierInstall) {
        // VELMO_RELEASE_NOTES_FEED in the environment replaces the feed: an
        // https address, or a file: address of a manifest on this machine.
        std::optional<ReleaseNotesFeed> feed;
        if (const QUrl url(qEnvironmentVariable("VELMO_RELEASE_NOTES_FEED")); url.isValid() && !url.isEmpty())
            feed = url.isLocalFile() ? ReleaseNotesFeed::localFile(url) : ReleaseNotesFeed::remote(url);
        return ReleaseNotesController::makeDefault(
            ReleaseNotesBundle::main(), platform::UserDefaults::standard(), hasEarlierInstall, feed,
            std::make_shared<ProcessReleaseNotesTransport>(QCoreApplication::applicationFilePath(), kReleaseNotesTimeout));
    };
    hooks.seedContentExcludeRules = [] { ContentExcludeRuleStore::shared().seedDefaultRulesIfNeeded(); };
    // Keep running (the helper's login item), Start at Login and the
    // crash-loop prompt.
    KeepBackgroundRunning keepRunning(KeepBackgroundRunning::systemEnvironment());
    const AutoStart autoStart = AutoStart::forApplication(AppInfo::bundleIdentifier(), QStringLiteral("Velmo"));
    menuActions.isStartAtLoginEnabled = [&autoStart] { return autoStart.isEnabled(); };
    menuActions.toggleStartAtLogin = [&autoStart] { launchatlogin::toggle(autoStart); };
    menuActions.sendFeedback = [&feedbackEnvironment] {
        feedback::sendFeedback(feedbackEnvironment, std::nullopt, std::nullopt, false);
    };
    std::optional<CrashLoopGuard::TripReport> crashLoopPromptReport;
    hooks.presentCrashLoopPromptIfNeeded = [&] {
        crashLoopPromptReport = crashloopprompt::presentIfNeeded(
            AppInfo::appGroupIdentifier(), [&feedbackEnvironment](const QString& topic, const QString& text, bool attach) {
                feedback::sendFeedback(feedbackEnvironment, topic, text, attach);
            });
    };
    hooks.recordCrashLoopPrompt = [&] {
        if (crashLoopPromptReport)
            telemetry->record(DiagnosticLevel::notice, DiagnosticEventName(QStringLiteral("app.crash-loop-prompt")),
                              std::nullopt, std::nullopt, crashloopprompt::promptMetadata(*crashLoopPromptReport));
    };
    hooks.shouldSuggestKeepBackgroundRunningAtLaunch = [&] {
        return keepRunning.shouldSuggestKeepBackgroundRunningAtLaunch();
    };
    hooks.syncKeepBackgroundRunningState = [&] { keepRunning.syncKeepBackgroundRunningState(); };
    // Every process's name is read for it: on a pool thread, off the start's way.
    hooks.killLauncherIfRunning = [&] { startupWork.start([autoStart] { autoStart.killLauncherIfRunning(); }); };
    hooks.presentKeepBackgroundRunningSuggestionIfNeeded = [&] {
        keepRunning.presentKeepBackgroundRunningSuggestionIfNeeded();
    };
    // The database window, from the main menu and the list bar; one at a time.
    DatabaseWindowRequests databaseWindow({.store = &store,
                                           .contentRules = &ContentExcludeRuleStore::shared(),
                                           .settings = AppSettings::sharedDefaultsPointer()});
    hooks.showDatabaseWindow = [&databaseWindow](const std::optional<PasteListRef>& list) {
        databaseWindow.showDatabaseWindow(list);
    };
    hooks.presentWelcomeIfNeeded = [&windowViewModel] {
        windowViewModel.showWindow.send(WindowViewModel::WindowType::welcome());
    };
    // The release notes: the due note after an update, and the settings' button.
    AppDelegate* releaseNotesOwner = nullptr;
    ReleaseNotesPresenter releaseNotes({
        .windowViewModel = &windowViewModel,
        .settings = AppSettings::sharedDefaultsPointer(),
        .source = ReleaseNotesPresenter::sourceOf(
            [&releaseNotesOwner] { return releaseNotesOwner ? releaseNotesOwner->releaseNotesController() : nullptr; }),
        .version = ReleaseNotesVersion(ReleaseNotesBundle::main()),
        .appIcon = QApplication::windowIcon(),
        .environment = ReleaseNotesBrowserEnvironment::production(),
    });
    hooks.presentAutomaticReleaseNotesIfNeeded = [&releaseNotes] { releaseNotes.presentAutomaticReleaseNotesIfNeeded(); };
    AppDelegate delegate(services, hooks);
    releaseNotesOwner = &delegate;
    // What the settings' General pane calls.
    preferencesWindow.environment().general = {
        .autoStart = std::make_shared<const AutoStart>(autoStart),
        .setKeepBackgroundRunning = [&keepRunning](bool on) { keepRunning.setKeepBackgroundRunning(on); },
        .checkForUpdates = updater.isEnabled() ? std::function<void()>([&updater] { checkForUpdatesAndTell(updater); })
                                               : std::function<void()>(),
        .showReleaseNotes = [&releaseNotes] { releaseNotes.showReleaseNotes(); },
        .sendFeedback = [&feedbackEnvironment] { feedback::sendFeedback(feedbackEnvironment, std::nullopt, std::nullopt, false); },
        .systemInformationText = [] { return feedback::systemInformationText(std::nullopt); },
        .quit = [&delegate, &textEditor] { textEditor.askBeforeQuit([&delegate] { delegate.requestTermination(); }); },
        .missingKeepRunningHelper =
            [] {
                const QString helper = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("VelmoHelper"));
                return QFileInfo(helper).isExecutable() ? QString() : helper;
            },
    };
    // Share to Friends writes the link as Velmo's own copy, which the monitor skips.
    preferencesWindow.environment().about.copyLink = ownClipboardWriter(
        *platform::Pasteboard::general(), [&monitor](qint64 count) { monitor.markPasteboardHandled(count); });

    // Quit asks about the editor's unsaved text first; Cancel keeps Velmo running.
    QObject::connect(&menuActions, &MenuActions::quitRequested, &delegate, [&delegate, &textEditor] {
        textEditor.askBeforeQuit([&delegate] { delegate.requestTermination(); });
    });
    QObject::connect(&monitor, &PasteboardMonitor::captureSaveFailed, &delegate, &AppDelegate::captureSaveFailed);
    QObject::connect(&monitor, &PasteboardMonitor::contentRuleTooSlow, [](const QString& name) {
        HUD::showStatus(platform::localized(QStringLiteral("hud.content-rule-too-slow"),
                                            QStringLiteral("The content rule \u201c%1\u201d takes too long to check, so "
                                                           "copies it cannot check are not saved. Simplify it in "
                                                           "Settings \u203a Exclusion Rules."))
                            .arg(name),
                        HUDStyle::Warning, HUDPlacement::Card, HUDDuration(8000));
    });
    // A failing save is told in the tray and the HUD, once per kind, until a save succeeds again.
    QObject::connect(&delegate, &AppDelegate::saveFailureReported, &statusItem,
                     [&statusItem](const QString&, const QString& message) {
                         statusItem.showSaveFailure(message);
                         HUD::showStatus(message, HUDStyle::Error, HUDPlacement::Card, HUDDuration(4000));
                     });
    QObject::connect(&capture, &PasteboardCapture::captureFinished, &delegate, [&delegate](const CaptureOutcome& outcome) {
        if (outcome.saveSucceeded)
            delegate.captureSaveSucceeded();
    });
    // A copy stored turns the tray icon once.
    QObject::connect(&capture, &PasteboardCapture::captureFinished, &statusItem, [&statusItem](const CaptureOutcome& outcome) {
        if (outcome.saveSucceeded && outcome.newChange)
            statusItem.spin();
    });
    QObject::connect(&delegate, &AppDelegate::saveFailuresCleared, &statusItem, &StatusItem::clearSaveFailure);
    // Freed memory goes back to the system once start-up and each burst of copies are over.
    IdleMemoryTrim idleTrim;
    idleTrim.poke();
    QObject::connect(&capture, &PasteboardCapture::captureFinished, &idleTrim, &IdleMemoryTrim::poke);
    // Log-out, shutdown (SIGTERM) and Ctrl+C (SIGINT) end the run like Quit does.
    // None of them waits for a question: the editor's unsaved text is kept as an item.
    QObject::connect(platform::SystemEvents::shared(), &platform::SystemEvents::terminationRequested, &delegate, [&] {
        textEditor.keepUnsavedTextAsDraft();
        delegate.workspaceWillPowerOff();
        delegate.requestTermination();
    });
    // The session manager's last call before the session ends: nothing waits for a question there either.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&textEditor](QSessionManager&) { textEditor.keepUnsavedTextAsDraft(); });
    QObject::connect(platform::SystemEvents::shared(), &platform::SystemEvents::willPowerOff, &delegate,
                     [&textEditor] { textEditor.keepUnsavedTextAsDraft(); });
    QObject::connect(&instance, &platform::SingleInstance::urlReceived, &delegate, &AppDelegate::openURL);
    QObject::connect(&instance, &platform::SingleInstance::activationRequested, &delegate, &AppDelegate::reopen);
    // `Velmo --sync-location` changed the settings file and the keyring: read again and opened.
    QObject::connect(&instance, &platform::SingleInstance::syncLocationChanged, &delegate, [] {
        platform::UserDefaults::standard().synchronize();
        platform::NotificationCenter::defaultCenter().post(platform::cloud::SyncLocationChangedNotification);
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &delegate, [&](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            delegate.applicationDidBecomeActive();
    });
    for (const QUrl& url : commandLineURLs(QApplication::arguments()))
        delegate.openURL(url);

    // Stop and resume monitoring for scripts, over the session bus.
    MonitoringIntents intents(windowViewModel);
    intents.registerOn(QDBusConnection::sessionBus(), AppInfo::bundleIdentifier());

    // Once the store is ready, the panel is made hidden for a quick first show.
    // The start hint then waits for the loop's next turn, after what came in
    // meanwhile: a shortcut pressed while the panel was made opens it first.
    QObject::connect(&delegate, &AppDelegate::storeReady, &router, [&router, showStartHint] {
        router.prepareFloatPanel([&router, showStartHint] {
            QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &router,
                             showStartHint, Qt::SingleShotConnection);
        });
    });
    QObject::connect(&delegate, &AppDelegate::storeLoadFailed, &router, showStartHint);

    delegate.launch();
    // Settings found damaged at start were set aside and reset: said once,
    // with where the old file went (the welcome of a first start may follow).
    QPointer<QMessageBox> settingsResetAlert;
    if (const QList<platform::UserDefaults::DamagedFile> damaged = platform::UserDefaults::takeDamagedFiles();
        !damaged.isEmpty() && !delegate.hasTerminated()) {
        QStringList kept;
        for (const platform::UserDefaults::DamagedFile& file : damaged)
            kept << (file.keptAs.isEmpty() ? QStringLiteral("%1 (could not be kept)").arg(file.path) : file.keptAs);
        qCWarning(lcApp).noquote() << "Settings were damaged and reset; the old files:" << kept.join(QStringLiteral(", "));
        settingsResetAlert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Velmo"),
                                             platform::localized(QStringLiteral("alert.settings-reset.title"),
                                                                 QStringLiteral("Velmo's settings could not be read and were reset")));
        settingsResetAlert->setInformativeText(
            platform::localized(QStringLiteral("alert.settings-reset.message"),
                                QStringLiteral("The settings file was damaged, so Velmo starts with its default settings. "
                                               "Your clipboard history is not affected. The old file was kept as:\n%1"))
                .arg(kept.join(QLatin1Char('\n'))));
        settingsResetAlert->setAttribute(Qt::WA_DeleteOnClose);
        settingsResetAlert->setWindowModality(Qt::NonModal);
        settingsResetAlert->show();
    }
    // A quit asked for during start-up has ended the run already.
    const int result = delegate.hasTerminated() ? EXIT_SUCCESS : app.exec();
    monitor.setCheckPasteboardTimerRunning(false);
    PasteItemViewController::setDefaultPasteTarget({});
    PasteItemViewController::setDefaultSyncStatusSource({});
    ItemActions::setDefaultEnvironment({});
    PasteboardDiagnostics::setRecorder(nullptr);
    HUD::shutdown();
    return result;
}
