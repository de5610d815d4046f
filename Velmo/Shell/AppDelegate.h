#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Publisher.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class PasteboardMonitor;
class PersistenceController;
class ReleaseNotesController;
class ShellTelemetry;
#include <QMessageBox>
namespace platform {
class SystemEvents;
class UserDefaults;
} // namespace platform

// The application shell: the launch order, the store-ready steps, the
// reactions to system events and the termination protocol. Main thread.
//
// Steps that other parts of the application provide are hooks: an empty hook
// logs one "skipped" line when its step is reached, so the order stays fixed
// while the parts land one by one.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the shell works with; nothing here is owned.
    struct Services {
        std::shared_ptr<platform::UserDefaults> settings;  // the app-group suite
        QString appGroupSuiteName;                          // for the fresh defaults object at quit
        PersistenceController* store = nullptr;
        WindowViewModel* windowViewModel = nullptr;
        PasteboardMonitor* monitor = nullptr;               // none: nothing is captured
        ShellTelemetry* telemetry = nullptr;
        platform::SystemEvents* systemEvents = nullptr;     // none: no sleep, wake or power-off
        QString temporaryFolder;                            // cleaned when the store is ready and after wake
        platform::Clock* clock = nullptr;                   // the quit deadline, store timings (none: the system clock)
        std::function<void(int)> exitApplication;           // none: QCoreApplication::exit
        std::function<QDateTime()> now;                     // none: the current time
    };

    struct Hooks {
        std::function<void()> presentCrashLoopPromptIfNeeded;                 // A3
        std::function<void()> makeLaunchMetadata;                             // B1
        std::function<void()> setupFontMenu;                                  // B2
        // B4: reads and resets the session flags; true to suggest keeping
        // Velmo running. Empty: the flags are reset here and nothing is suggested.
        std::function<bool()> shouldSuggestKeepBackgroundRunningAtLaunch;
        std::function<void()> recordCrashLoopPrompt;                          // B5
        // B6: the release-notes controller, given whether Velmo ran before.
        std::function<std::unique_ptr<ReleaseNotesController>(bool hasEarlierInstall)> makeReleaseNotesController;
        std::function<void()> installStatusItem;                              // B8
        std::function<void()> migrateLegacyShortcuts;                         // B9
        std::function<void()> registerGlobalShortcuts;
        std::function<void()> updateShortcutMenuKeyEquivalents;
        std::function<void()> observeShortcutConfigChanges;
        std::function<void()> configureUpdater;                               // B11
        std::function<void()> presentAutomaticReleaseNotesIfNeeded;           // B12, after activation
        std::function<void()> syncKeepBackgroundRunningState;                 // B14
        std::function<void()> killLauncherIfRunning;                          // B15
        // B16: the URL router. URLs that arrive earlier wait and are replayed.
        std::function<void(const QUrl&)> routeURL;
        // B16: makes Velmo the desktop's handler of its links.
        std::function<void()> registerURLScheme;
        std::function<void()> startSettingsSync;                              // B20
        std::function<void()> seedContentExcludeRules;                        // B21
        std::function<void()> presentKeepBackgroundRunningSuggestionIfNeeded; // B22
        std::function<void()> presentWelcomeIfNeeded;                         // after launch, first run
        std::function<void(bool)> showStatusItemChanged;                      // G1
        // Bindings (D).
        std::function<void(const std::optional<PasteListRef>&)> showDatabaseWindow;
        std::function<void()> updateActivationPolicyIfNeeded;
        std::function<void(const WindowViewModel::WindowType&)> handleWindowRequest;
        std::function<void()> toggleAlwaysOnTop;
        std::function<void()> installPinnedPreviewCopyHandler;
        std::function<void(const CopyPasteAction&)> handleCopyPasteAction;
        std::function<void()> clearUndoActions;
        // WindowViewModel::pasteAsPlainText (the global shortcut): pastes the
        // first item of the item browser as plain text.
        std::function<void()> pasteFirstItemAsPlainText;
        // Store ready (C4).
        std::function<void(const QUrl&)> openPasteItemDeepLink;               // C4.5
        std::function<void()> startSyncDiagnostics;                           // C4.6
        std::function<void()> observeAccountChangePrompt;                     // C4.7
        // C4.8. Empty: there is no sync account, so the store defaults
        // (default application exclusions) are made at once.
        std::function<void()> applySyncPreference;
        std::function<void()> startHistoryCleanup;                            // C4.9
        // Wake (in this order, then the temporary-folder clean-up).
        std::function<void()> resetSyncErrorIfNeeded;
        std::function<void()> retryNowIfNeeded;
        std::function<void()> scheduleSync;
        std::function<void()> runHistoryCleanupIfDue;
        // Quit (H): ends sync's tasks, beside the diagnostic flush and under
        // the same deadline.
        std::function<QCoro::Task<void>()> shutDownSync;
        // Reports each step as it runs ("A1" … "B22", "C4.1" … "C4.11", "wake", …).
        std::function<void(const QString&)> stepObserver;
    };

    AppDelegate(Services services, Hooks hooks, QObject* parent = nullptr);
    ~AppDelegate() override;

    // A: will finish launching.
    void applicationWillFinishLaunching();
    // B: did finish launching; starts the store task (C) on a later turn of the loop.
    void applicationDidFinishLaunching();
    // Both, then the welcome on a later turn (without a welcome: the
    // first-launch mark). A quit asked for during A ends the launch there.
    void launch();

    // Routes a URL now or, before the router exists or the store is ready, later.
    void openURL(const QUrl& url);
    // The user opened Velmo again: raise a visible window, else ask for the settings.
    void reopen();
    // Quit, log-out, SIGTERM and SIGINT: records "app.terminate", waits for the
    // diagnostic flush and the end of sync's tasks (at most 2.5 s), writes the
    // session flags and leaves the loop. A later request joins the running one.
    void requestTermination();
    // Power-off or log-out: the session flags say the session ended normally.
    void workspaceWillPowerOff();
    // After wake: the sync steps, the history clean-up, the temporary folder.
    void workspaceDidWake();
    // The application became active: refresh the release notes when due.
    void applicationDidBecomeActive();
    // Starts the temporary-folder clean-up on a worker thread.
    void cleanTemporaryFolder();

    bool isStoreReady() const { return m_storeReady; }
    bool storeFailed() const { return m_storeFailed; }
    bool isTerminating() const { return m_isFlushingDiagnosticsBeforeTermination; }
    // The run has ended: the event loop was told to stop (a loop entered
    // after this would never be left; the caller does not enter it).
    bool hasTerminated() const { return m_terminated; }
    // A window a person sees and works in: shown, not a menu, tooltip, HUD,
    // notification or the tray icon's own window.
    static bool isShownVelmoWindow(const QWidget* widget);
    ReleaseNotesController* releaseNotesController() const { return m_releaseNotesController.get(); }
    // The store-failure alert while it is open.
    QMessageBox* storeFailureAlert() const { return m_storeFailureAlert; }

    // Texts of the store-failure alert for `error` and the store `folder`.
    static QString storeFailureTitle();
    static QString storeFailureMessage(const QString& errorDescription, const QString& folder);
    // The tooltip text for a kind of failed capture save; a kind it does not
    // know is told in general words, never as a raw domain and code.
    static QString saveFailureMessage(const QString& kind);

public slots:
    // A copy could not be saved: told once per kind (the tray and the HUD).
    void captureSaveFailed(const QString& kind);
    // A copy was saved: a failure told before is over, and told again when
    // it comes back.
    void captureSaveSucceeded();

signals:
    void storeReady();
    void storeLoadFailed(const QString& message);
    // Once per kind of failed capture save.
    void saveFailureReported(const QString& kind, const QString& message);
    // The next save after reported failures succeeded.
    void saveFailuresCleared();
    void terminated();

private:
    using Step = std::function<void()>;
    void step(const QString& id, const char* name, const Step& hook);
    void trace(const QString& id);
    void skipped(const QString& id, const char* name);
    QDateTime now() const;
    platform::Clock& launchClock() const;

    void setupBindings();
    void observeSystemEvents();
    void startStoreTask();
    QCoro::Task<void> onPersistentStoreReady();
    void storeDidFail(const QString& description, const QString& domain, qint64 code, qint64 ms);
    void restoreSelectedList();
    void createStoreDefaultsWithoutAccount();
    void settingsDidChange();
    void applicationWillTerminate();
    void finishTermination();
    void exitApplication();
    void markFirstLaunchCompleted();
    QCoro::Task<void> flushThenTerminate();

    Services m_services;
    Hooks m_hooks;
    platform::Clock::Duration m_launchStart{0};
    // The process's age when this delegate was made, on the system clock only.
    platform::Clock::Duration m_made{0};
    qint64 m_processAgeWhenMadeMs = -1;
    bool m_storeReady = false;
    bool m_storeFailed = false;
    bool m_routerInstalled = false;
    bool m_isFlushingDiagnosticsBeforeTermination = false;
    bool m_terminated = false;
    bool m_observingSystemEvents = false;
    bool m_shouldSuggestKeepBackgroundRunning = false;
    bool m_observedShowStatusItem = false;
    double m_observedMonitorClipboardInterval = 0;
    platform::Clock::TimerId m_quitDeadline = 0;
    QList<QUrl> m_pendingURLs;
    QSet<QString> m_reportedSaveFailures;
    std::unique_ptr<ReleaseNotesController> m_releaseNotesController;
    QPointer<QMessageBox> m_storeFailureAlert;
    std::vector<platform::Cancellable> m_anyCancellable;
    QMetaObject::Connection m_defaultsDidChangeObserver;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The log form of a URL: without its query and fragment.
QString loggableURL(const QUrl& url);
