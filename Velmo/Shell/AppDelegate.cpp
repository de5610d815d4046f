/*
 * Runs the application from launch to quit: start-up steps, opening the history store, reactions
 * to wake, URLs and settings changes, and an orderly end. launch() runs the A steps, then the B
 * steps; B7 queues the store task, whose C steps follow on the main executor once the container
 * has loaded. Between them setupBindings ties the window view model's publishers to the hooks and
 * to the monitor's timer. Hooks are optional, and a step without one is usually logged and passed
 * over. Work that is posted or suspended tests the shared m_alive flag before it goes on, because
 * the delegate may be gone by then.
 */
#include "Velmo/Shell/AppDelegate.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/SystemEvents.h"
#include "Platform/Desktop/Workspace.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Shell/ShellTelemetry.h"
#include "Velmo/Shell/StoreStartup.h"
#include "Velmo/Shell/TemporaryFolderCleanup.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QWidget>

#include <cstdio>

VELMO_LOGGING_CATEGORY(lcAppDelegate, "app.velmo.Velmo.AppDelegate")

using namespace platform;

namespace {

QString key(AppSettingsKey k) { return rawValue(k); }

// Kept below kQuitDeadline: a flush that respects its 2.0 s ends 500 ms before the shell's own
// timer would fire.
constexpr double kFlushTimeoutSeconds = 2.0;
// The shell's own bound on the flush, in case a back end ignores its deadline.
constexpr auto kQuitDeadline = std::chrono::milliseconds(2500);

} // namespace

QString loggableURL(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

AppDelegate::AppDelegate(Services services, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_hooks(std::move(hooks))
{
    // These four are used later without a null check. The monitor, the clock, the time source and
    // the system events may be absent and are tested where they are used.
    Q_ASSERT(m_services.settings && m_services.store && m_services.windowViewModel && m_services.telemetry);
    // Both start at the same instant, but m_launchStart is moved forward at B7 while m_made stays,
    // so that the store's load time and the whole wait can be told apart.
    m_launchStart = launchClock().now(ClockKind::Monotonic);
    m_made = m_launchStart;
    // The age of the real process only fits the system clock, so it is not read when a clock was
    // supplied. A value of -1 means unknown, and onPersistentStoreReady then logs the plain load
    // time.
    if (!m_services.clock)
        m_processAgeWhenMadeMs = storestartup::millisecondsSinceProcessStart().value_or(-1);
}

AppDelegate::~AppDelegate()
{
    *m_alive = false;
    // The timer must not outlive the delegate; finishTermination sets the handle to 0 once it has
    // cancelled it.
    if (m_quitDeadline)
        (m_services.clock ? *m_services.clock : Clock::system()).cancel(m_quitDeadline);
    // The alert is a window of its own: it goes with the delegate, also when
    // it was closed and its deferred deletion never ran (no loop after quit).
    delete m_storeFailureAlert.data();
}

Clock& AppDelegate::launchClock() const
{
    return m_services.clock ? *m_services.clock : Clock::system();
}

QDateTime AppDelegate::now() const
{
    return m_services.now ? m_services.now() : QDateTime::currentDateTimeUtc();
}

void AppDelegate::trace(const QString& id)
{
    if (m_hooks.stepObserver)
        m_hooks.stepObserver(id);
}

void AppDelegate::skipped(const QString& id, const char* name)
{
    // "makeLaunchMetadata" reads as "make launch metadata".
    QString words;
    for (const QChar c : QLatin1String(name)) {
        // A capital starts a new word, except at the very start or right after a space.
        if (c.isUpper() && !words.isEmpty() && words.back() != u' ')
            words += u' ';
        words += c.toLower();
    }
    qCInfo(lcAppDelegate).noquote()
        << QStringLiteral("Launch step %1 (%2) is not part of this build, going on without it.").arg(id, words);
}

// Reports the id before the hook runs, and also when there is no hook, so that the observer sees
// the same order of steps whichever hooks are set.
void AppDelegate::step(const QString& id, const char* name, const Step& hook)
{
    trace(id);
    if (hook)
        hook();
    else
        skipped(id, name);
}

// ---- A and B -------------------------------------------------------------------------

void AppDelegate::applicationWillFinishLaunching()
{
    trace(QStringLiteral("A1")); // the platform's crash-on-exception default has no counterpart here
    // Comes ahead of the prompt and of the B steps, which read their settings afterwards.
    step(QStringLiteral("A2"), "registerDefaultsAndMigrate", [] { AppSettings::registerDefaultsAndMigrate(); });
    step(QStringLiteral("A3"), "presentCrashLoopPromptIfNeeded", m_hooks.presentCrashLoopPromptIfNeeded);
}

void AppDelegate::applicationDidFinishLaunching()
{
    UserDefaults& settings = *m_services.settings;

    trace(QStringLiteral("B1"));
    if (m_hooks.makeLaunchMetadata)
        m_hooks.makeLaunchMetadata();
    else
        skipped(QStringLiteral("B1"), "makeLaunchMetadata");
    // Has to run before the first event is recorded, which can happen as early as B4.
    m_services.telemetry->start();

    step(QStringLiteral("B2"), "setupFontMenu", m_hooks.setupFontMenu);
    trace(QStringLiteral("B3")); // no automatic or sudden termination to turn off here

    trace(QStringLiteral("B4"));
    if (m_hooks.shouldSuggestKeepBackgroundRunningAtLaunch) {
        m_shouldSuggestKeepBackgroundRunning = m_hooks.shouldSuggestKeepBackgroundRunningAtLaunch();
    } else {
        // Until the keep-running part lands: the session counts as not ended
        // normally until a quit or a power-off says otherwise.
        settings.setBool(key(AppSettingsKey::systemIsPoweringOff), false);
        // Stays false until applicationWillTerminate or workspaceWillPowerOff sets it to true, so
        // a process that dies in between leaves false for the next launch to find.
        settings.setBool(key(AppSettingsKey::lastSessionTerminatedNormally), false);
        settings.synchronize();
    }
    if (m_shouldSuggestKeepBackgroundRunning)
        m_services.telemetry->record(DiagnosticLevel::notice, "app.previous-session-unexpected");

    step(QStringLiteral("B5"), "recordCrashLoopPrompt", m_hooks.recordCrashLoopPrompt);

    trace(QStringLiteral("B6"));
    if (m_hooks.makeReleaseNotesController) {
        // firstLaunched is true once a first launch has been completed, so true here means that
        // Velmo ran before. If it is false, data left by an earlier install still counts as
        // earlier use.
        const bool earlier = settings.boolValue(key(AppSettingsKey::firstLaunched))
            || ReleaseNotesDeviceState::hasEarlierInstallData(UserDefaults::standard(), AppInfo::bundleIdentifier());
        // A controller that already exists is kept, so running this step again does not replace
        // it.
        if (!m_releaseNotesController)
            m_releaseNotesController = m_hooks.makeReleaseNotesController(earlier);
    } else {
        skipped(QStringLiteral("B6"), "makeReleaseNotesController");
    }

    trace(QStringLiteral("B7"));
    // The store events count from here, not from before a start-up prompt.
    m_launchStart = launchClock().now(ClockKind::Monotonic);
    // Only queues the work. The bindings of B10 are therefore subscribed before the store task can
    // set coreDataIsReady, although they come later in this method.
    startStoreTask();

    trace(QStringLiteral("B8"));
    // With the setting off the hook is not called at all; turning it on later reaches the shell
    // through settingsDidChange.
    if (settings.boolValue(key(AppSettingsKey::showStatusItem))) {
        if (m_hooks.installStatusItem)
            m_hooks.installStatusItem();
        else
            skipped(QStringLiteral("B8"), "installStatusItem");
    }

    trace(QStringLiteral("B9"));
    // The order of the list is the order of the calls: old shortcuts are migrated before the
    // global ones are registered, and changes are observed last. Pointers are used so that the
    // hooks themselves are not copied.
    for (const auto& [hook, name] : {std::pair{&m_hooks.migrateLegacyShortcuts, "migrateLegacyShortcuts"},
                                     std::pair{&m_hooks.registerGlobalShortcuts, "registerGlobalShortcuts"},
                                     std::pair{&m_hooks.updateShortcutMenuKeyEquivalents, "updateShortcutMenuKeyEquivalents"},
                                     std::pair{&m_hooks.observeShortcutConfigChanges, "observeShortcutConfigChanges"}}) {
        if (*hook)
            (*hook)();
        else
            skipped(QStringLiteral("B9"), name);
    }

    trace(QStringLiteral("B10"));
    setupBindings();
    step(QStringLiteral("B11"), "configureUpdater", m_hooks.configureUpdater);

    trace(QStringLiteral("B12"));
    if (m_releaseNotesController) {
        // Read now and not after the await: on a first launch markFirstLaunchCompleted may set the
        // value while start() is suspended, and the release notes would then be presented as if
        // this were a later launch.
        const bool later = settings.boolValue(key(AppSettingsKey::firstLaunched));
        spawn(mainExecutor(), TaskContext(), [this, alive = m_alive, later](TaskContext) -> QCoro::Task<void> {
            auto started = m_releaseNotesController->start();
            co_await started;
            if (*alive && later) {
                if (m_hooks.presentAutomaticReleaseNotesIfNeeded)
                    m_hooks.presentAutomaticReleaseNotesIfNeeded();
                else
                    skipped(QStringLiteral("B12"), "presentAutomaticReleaseNotesIfNeeded");
            }
        });
    }

    trace(QStringLiteral("B13")); // push notifications come with sync
    step(QStringLiteral("B14"), "syncKeepBackgroundRunningState", m_hooks.syncKeepBackgroundRunningState);
    step(QStringLiteral("B15"), "killLauncherIfRunning", m_hooks.killLauncherIfRunning);

    trace(QStringLiteral("B16"));
    if (m_hooks.registerURLScheme)
        m_hooks.registerURLScheme();
    // Must be set before the waiting URLs are replayed, or openURL would put them back into
    // m_pendingURLs.
    m_routerInstalled = true;
    if (!m_hooks.routeURL)
        skipped(QStringLiteral("B16"), "URL router");
    // Taking the list out first leaves the member empty, so each URL that came in early is routed
    // once and in the order of arrival.
    const QList<QUrl> early = std::exchange(m_pendingURLs, {});
    for (const QUrl& url : early)
        openURL(url);

    trace(QStringLiteral("B17"));
    if (m_services.monitor)
        m_services.monitor->observeFrontmostApplication(FrontmostApplicationObserver::shared());

    trace(QStringLiteral("B18"));
    // The starting values are taken before didChange is connected in B19, so settingsDidChange
    // calls the status item hook for a real change and not for the first unrelated write.
    m_observedShowStatusItem = settings.boolValue(key(AppSettingsKey::showStatusItem));
    m_observedMonitorClipboardInterval = settings.doubleValue(key(AppSettingsKey::monitorPasteboardInterval));

    trace(QStringLiteral("B19"));
    // The monitor follows the interval itself; the shell follows the status item.
    if (m_services.monitor)
        m_services.monitor->observeSettings();
    // Queued, so the slot runs from the event loop after the write has returned, never inside the
    // code that changed the setting.
    m_defaultsDidChangeObserver = connect(m_services.settings.get(), &UserDefaults::didChange, this,
                                          &AppDelegate::settingsDidChange, Qt::QueuedConnection);

    step(QStringLiteral("B20"), "startSettingsSync", m_hooks.startSettingsSync);
    step(QStringLiteral("B21"), "seedContentExcludeRules", m_hooks.seedContentExcludeRules);

    trace(QStringLiteral("B22"));
    // Posted so that the suggestion appears only after this method has returned. The delegate can
    // be destroyed before the post runs, hence the flag.
    mainExecutor()->post([this, alive = m_alive] {
        if (!*alive)
            return;
        if (m_hooks.presentKeepBackgroundRunningSuggestionIfNeeded)
            m_hooks.presentKeepBackgroundRunningSuggestionIfNeeded();
        else
            skipped(QStringLiteral("B22"), "presentKeepBackgroundRunningSuggestionIfNeeded");
    });
}

// Runs the A steps, then the B steps, then decides on the welcome. The quit test sits between the
// two halves because a prompt in A3 can let a quit request in, and nothing may be started behind a
// running flush.
void AppDelegate::launch()
{
    applicationWillFinishLaunching();
    if (m_isFlushingDiagnosticsBeforeTermination) {
        // Asked to quit while a start-up prompt was open: nothing more starts.
        qCInfo(lcAppDelegate) << "Quit asked for during start-up; not starting";
        return;
    }
    applicationDidFinishLaunching();
    if (m_services.settings->boolValue(key(AppSettingsKey::firstLaunched))) {
        qCInfo(lcAppDelegate) << "Not the first start: no welcome";
    } else {
        // Posted like B22, so the welcome waits until the launch call has returned.
        mainExecutor()->post([this, alive = m_alive] {
            if (!*alive)
                return;
            trace(QStringLiteral("welcome"));
            // With the hook set, nothing here marks the first launch as completed. That is left to
            // the welcome, and until firstLaunched becomes true a later start takes this branch
            // again.
            if (m_hooks.presentWelcomeIfNeeded) {
                m_hooks.presentWelcomeIfNeeded();
                return;
            }
            // No welcome to finish yet: the first launch is complete once it
            // has started, and later launches count as later ones.
            markFirstLaunchCompleted();
        });
    }
}

// Turns later starts into "not the first": launch() then skips the welcome, B6 counts the install
// as used before, and B12 may present release notes. It is written out at once so that a crash
// soon afterwards does not bring the welcome back.
void AppDelegate::markFirstLaunchCompleted()
{
    m_services.settings->setBool(key(AppSettingsKey::firstLaunched), true);
    m_services.settings->synchronize();
}

// ---- D -------------------------------------------------------------------------------

void AppDelegate::setupBindings()
{
    WindowViewModel& model = *m_services.windowViewModel;
    // Wraps a hook that takes no argument. The wrapper holds its own copy of the hook, does
    // nothing once the delegate is gone and logs the name when the hook is empty. Handlers that
    // pass an argument are written out instead and look the hook up in m_hooks at call time.
    auto guarded = [this, alive = m_alive](const char* name, const std::function<void()>& hook) {
        return [this, alive, name, hook] {
            if (!*alive)
                return;
            if (hook)
                hook();
            else
                skipped(QStringLiteral("D"), name);
        };
    };

    m_anyCancellable.push_back(model.onOpenDatabaseView.publisher().sink(
        [this, alive = m_alive](const std::optional<PasteListRef>& list) {
            if (!*alive)
                return;
            if (m_hooks.showDatabaseWindow)
                m_hooks.showDatabaseWindow(list);
            else
                skipped(QStringLiteral("D1"), "showDatabaseWindow");
        }));
    // D2: the activation policy has no counterpart beyond the hook.
    if (m_hooks.updateActivationPolicyIfNeeded) {
        auto update = guarded("updateActivationPolicyIfNeeded", m_hooks.updateActivationPolicyIfNeeded);
        // Swallows the first value after subscribing. std::exchange returns true for value one, so
        // nothing is called, and false from value two on, so update() runs. The flag is shared
        // because the sink's lambda may be copied and cannot change a plain captured copy.
        auto first = std::make_shared<bool>(true);
        m_anyCancellable.push_back(model.accessoryModePublisher.publisher().sink([update, first](const Unit&) {
            if (!std::exchange(*first, false))
                update();
        }));
    }
    m_anyCancellable.push_back(model.showWindow.publisher().sink(
        [this, alive = m_alive](const WindowViewModel::WindowType& type) {
            if (!*alive)
                return;
            if (m_hooks.handleWindowRequest)
                m_hooks.handleWindowRequest(type);
            else
                skipped(QStringLiteral("D3"), "handleWindowRequest");
        }));
    m_anyCancellable.push_back(model.toggleAlwaysOnTop.publisher().sink(
        [update = guarded("toggleAlwaysOnTop", m_hooks.toggleAlwaysOnTop)](const Unit&) { update(); }));
    if (m_hooks.installPinnedPreviewCopyHandler)
        m_hooks.installPinnedPreviewCopyHandler();
    m_anyCancellable.push_back(model.pasteOrCopyPasteItems.publisher().sink(
        [this, alive = m_alive](const CopyPasteAction& action) {
            if (!*alive)
                return;
            if (m_hooks.handleCopyPasteAction)
                m_hooks.handleCopyPasteAction(action);
            else
                skipped(QStringLiteral("D6"), "handleCopyPasteAction");
        }));

    // D7: the monitor runs while the store is ready and monitoring is not
    // paused, following the latest of both values.
    auto ready = std::make_shared<bool>(model.coreDataIsReady());
    auto paused = std::make_shared<bool>(model.stopMonitorPasteboard());
    // The timer runs only for ready and not paused: ready with paused gives off, not ready gives
    // off either way, and ready without paused gives on. Both flags are shared with the two sinks,
    // so a change of one is combined with the latest value of the other.
    auto apply = [this, alive = m_alive, ready, paused] {
        if (*alive && m_services.monitor)
            m_services.monitor->setCheckPasteboardTimerRunning(*ready && !*paused);
    };
    // The value is taken from the publisher and stored before apply() runs, so the result does not
    // depend on whether the model already returns the new value at this moment.
    m_anyCancellable.push_back(model.coreDataIsReady.publisher().sink([ready, apply](bool value) {
        *ready = value;
        apply();
    }));
    m_anyCancellable.push_back(model.stopMonitorPasteboard.publisher().sink([paused, apply](bool value) {
        *paused = value;
        apply();
    }));

    // Subscribed only when the hook is set; otherwise each update of the items would log a skipped
    // step.
    if (m_hooks.clearUndoActions) {
        m_anyCancellable.push_back(model.pasteItemsDidUpdate.publisher().sink(
            [clear = guarded("clearUndoActions", m_hooks.clearUndoActions)](const auto&) { clear(); }));
    }
    // The paste-as-plain-text shortcut: one subscriber for the whole app, so
    // the item is pasted once, also before the panel was first opened.
    m_anyCancellable.push_back(model.pasteAsPlainText.publisher().sink(
        [paste = guarded("pasteFirstItemAsPlainText", m_hooks.pasteFirstItemAsPlainText)](const Unit&) { paste(); }));
}

// ---- C -------------------------------------------------------------------------------

void AppDelegate::startStoreTask()
{
    // Never inline: the rest of the launch runs before the store loads.
    spawn(mainExecutor(), TaskContext(), [this, alive = m_alive](TaskContext) -> QCoro::Task<void> {
        // The delegate may have been destroyed between the spawn and this first run, and the
        // member call below needs it.
        if (!*alive)
            co_return;
        auto task = onPersistentStoreReady();
        co_await task;
    });
}

QCoro::Task<void> AppDelegate::onPersistentStoreReady()
{
    // A copy in the coroutine's own frame: after a co_await this may be gone, and m_alive could
    // then no longer be read through it.
    auto alive = m_alive;
    trace(QStringLiteral("C1"));
    // The error is carried out of the handler so that success and failure share the test of the
    // flag and the time measurement below. Exceptions of other types are not caught here.
    std::optional<Error> failure;
    try {
        auto loading = m_services.store->setupContainer(false);
        co_await loading;
    } catch (const Error& e) {
        failure = e;
    }
    if (!*alive)
        co_return;
    // Counted from B7, so the time a start-up prompt stayed open is not part of what the telemetry
    // reports.
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(launchClock().now(ClockKind::Monotonic)
                                                                            - m_launchStart)
                          .count();
    // Leaves before coreDataIsReady is set. The D7 binding therefore keeps the monitor's timer
    // off, and none of the C4 steps touches a store that did not open.
    if (failure) {
        trace(QStringLiteral("C3"));
        storeDidFail(failure->localizedDescription(), failure->domain(), failure->code(), ms);
        co_return;
    }

    trace(QStringLiteral("C4.1"));
    m_services.telemetry->record(DiagnosticLevel::info, "persistence.store-ready", DiagnosticOutcome::success, ms);
    m_storeReady = true;

    trace(QStringLiteral("C4.2"));
    // Publishes the change to the D7 binding, which starts the monitor's timer unless monitoring
    // is paused. The log line below asks for the timer's state and so has to come after it.
    m_services.windowViewModel->coreDataIsReady = true;
    // The log tells the start as a person waits for it: from the process's start.
    const qint64 sinceStart = m_processAgeWhenMadeMs < 0
        ? ms
        : m_processAgeWhenMadeMs
            + std::chrono::duration_cast<std::chrono::milliseconds>(launchClock().now(ClockKind::Monotonic) - m_made).count();
    // If the process was 300 ms old when the delegate was made and 1200 ms have passed since, this
    // says 1500 ms.
    qCInfo(lcAppDelegate).noquote() << QStringLiteral("Store ready after %1 ms; clipboard monitoring %2")
                                           .arg(sinceStart)
                                           .arg(m_services.monitor && m_services.monitor->isTimerRunning()
                                                    ? QStringLiteral("on") : QStringLiteral("off"));

    trace(QStringLiteral("C4.3"));
    // Goes before restoreSelectedList, which falls back on the first list and needs one to exist.
    storestartup::getOrCreateDefaultAllList(*m_services.store);

    trace(QStringLiteral("C4.4"));
    restoreSelectedList();

    trace(QStringLiteral("C4.5"));
    // Taken out and cleared in one step, so a link that waited for the store is opened once.
    if (auto pending = std::exchange(m_services.windowViewModel->pendingDeepLinkURL, std::nullopt)) {
        if (m_hooks.openPasteItemDeepLink)
            m_hooks.openPasteItemDeepLink(*pending);
        else
            skipped(QStringLiteral("C4.5"), "openPasteItemDeepLink");
    }

    step(QStringLiteral("C4.6"), "startSyncDiagnostics", m_hooks.startSyncDiagnostics);
    step(QStringLiteral("C4.7"), "observeAccountChangePrompt", m_hooks.observeAccountChangePrompt);
    trace(QStringLiteral("C4.8"));
    if (m_hooks.applySyncPreference)
        m_hooks.applySyncPreference();
    else
        createStoreDefaultsWithoutAccount();
    step(QStringLiteral("C4.9"), "startHistoryCleanup", m_hooks.startHistoryCleanup);
    trace(QStringLiteral("C4.10"));
    cleanTemporaryFolder();
    trace(QStringLiteral("C4.11"));
    observeSystemEvents();
    // Sent last, so that receivers find the default list made, the selection restored and the
    // system events connected.
    emit storeReady();
}

void AppDelegate::createStoreDefaultsWithoutAccount()
{
    qCInfo(lcAppDelegate) << "C4.8 sync: skipped, not available yet; no sync account, making the store defaults";
    m_services.store->performBackgroundContext(
        [](ManagedObjectContext& context) { storestartup::createDefaultExclusionRulesIfNeeded(context); });
}

// Selects the list saved by the last session if its URI still leads to an existing list. Otherwise
// the first list is selected and the view model is told to follow the default.
void AppDelegate::restoreSelectedList()
{
    UserDefaults& settings = *m_services.settings;
    WindowViewModel& model = *m_services.windowViewModel;
    ManagedObjectContext& context = *m_services.store->viewContext();
    const QString lastKey = key(AppSettingsKey::lastSelectedListURI);

    ObjectPtr restored;
    if (auto uri = settings.string(lastKey))
        restored = pastelist::existingList(*uri, context);
    // A URI that no longer leads to a list would fail again at the next start, so it is forgotten.
    if (!restored)
        settings.remove(lastKey);
    const ObjectPtr first = pastelist::firstList(context);
    // Turns a list into the reference the view model holds. No list gives an empty reference, so a
    // store without lists ends with no selection.
    auto ref = [](const ObjectPtr& list) -> std::optional<PasteListRef> {
        if (!list)
            return std::nullopt;
        return PasteListRef{list->objectID().uriString().toUtf8(), pastelist::getPasteListType(*list)};
    };
    // Both flags must be set before the selection is assigned. With the fallback, persisting is
    // off during the assignment, or the first list would be saved as if a person had chosen it.
    model.followsDefaultList = !restored;
    model.shouldPersistSelectedList = bool(restored);
    // Setting the selection writes it back (persistSelectedList) when it was restored.
    model.selectedList = ref(restored ? restored : first);
    // Switched on again whatever was selected, so that the next choice is saved.
    model.shouldPersistSelectedList = true;
}

// Tells of a failed load in the telemetry, on standard output, in the log, in the panel, through
// the signal and in one alert. It returns while the alert is still open.
void AppDelegate::storeDidFail(const QString& description, const QString& domain, qint64 code, qint64 ms)
{
    m_storeFailed = true;
    m_services.telemetry->record(DiagnosticLevel::error, "persistence.store-fail", DiagnosticOutcome::failure, ms,
                                 DiagnosticMetadata{{QStringLiteral("errorDomain"), domain},
                                                    {QStringLiteral("errorCode"), code}});
    // The folder and not the file: a store at /data/velmo/store.db gives /data/velmo. The message
    // names it, and the alert's button opens it.
    const QString folder = QFileInfo(m_services.store->container().storePath()).absolutePath();
    const QString message = storeFailureMessage(description, folder);
    std::fprintf(stdout, "Velmo: the history store could not be opened: %s (%s)\n", qUtf8Printable(description),
                 qUtf8Printable(folder));
    // Standard output is buffered in blocks when it is not a terminal, so without this the line
    // could stay unseen until the process ends.
    std::fflush(stdout);
    qCCritical(lcAppDelegate).noquote() << "The history store could not be opened:" << description << "in" << folder;
    // The panel says so in place of an empty history.
    m_services.windowViewModel->storeFailureFolder = folder;
    emit storeLoadFailed(message);

    // Told once; Velmo keeps running with capture stopped and the file untouched.
    auto* box = new QMessageBox(QMessageBox::Warning, storeFailureTitle(), message, QMessageBox::NoButton);
    // The box has no parent and is not deleted by this method. Closing it frees it, and the
    // destructor takes care of one that is still there.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* show = box->addButton(localized(QStringLiteral("alert.store-fail.show-folder"), QStringLiteral("Show Folder")),
                                       QMessageBox::ActionRole);
    box->addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
    // "Show Folder" keeps the alert open; only OK closes it.
    disconnect(show, &QAbstractButton::clicked, nullptr, nullptr);
    // Has to follow the disconnect, which removes all receivers of clicked and would take this one
    // too. With the box as context, the connection ends together with it.
    connect(show, &QAbstractButton::clicked, box, [folder] { platform::openURL(QUrl::fromLocalFile(folder)); });
    // Shown without blocking: the rest of Velmo stays usable, and the store coroutine can run to
    // its end.
    box->setWindowModality(Qt::NonModal);
    m_storeFailureAlert = box;
    box->show();
}

QString AppDelegate::storeFailureTitle()
{
    return localized(QStringLiteral("alert.store-fail.title"), QStringLiteral("Velmo could not open your clipboard history"));
}

QString AppDelegate::storeFailureMessage(const QString& errorDescription, const QString& folder)
{
    // The two placeholders are filled in the order of the list: first the error, then the folder
    // with the platform's separators.
    return formatLocalized(localized(QStringLiteral("alert.store-fail.message"),
                                     QStringLiteral("%@\n\nThe history is kept in %@. Nothing there was changed or "
                                                    "removed. Velmo keeps running, but new copies are not saved "
                                                    "until the history can be opened; quit and start Velmo again "
                                                    "once the folder is fixed.")),
                           {errorDescription, QDir::toNativeSeparators(folder)});
}

// ---- events --------------------------------------------------------------------------

void AppDelegate::observeSystemEvents()
{
    // Guards against a second connection, which would run the wake steps twice for one wake.
    // Without a source of system events there is nothing to observe.
    if (m_observingSystemEvents || !m_services.systemEvents)
        return;
    m_observingSystemEvents = true;
    // The wake work is posted instead of run inside the signal, so the delegate may be gone by the
    // time it is due.
    connect(m_services.systemEvents, &SystemEvents::didWake, this, [this] {
        mainExecutor()->post([this, alive = m_alive] {
            if (*alive)
                workspaceDidWake();
        });
    });
    // Not posted, unlike the wake: on the delegate's own thread the flags are written before the
    // signal returns, while the session is about to end.
    connect(m_services.systemEvents, &SystemEvents::willPowerOff, this, &AppDelegate::workspaceWillPowerOff);
}

void AppDelegate::workspaceDidWake()
{
    qCDebug(lcAppDelegate) << "Velmo Did wake";
    trace(QStringLiteral("wake"));
    // The order matters to sync: the old error is reset before the retry, and the regular schedule
    // comes after both.
    step(QStringLiteral("wake.resetSyncErrorIfNeeded"), "resetSyncErrorIfNeeded", m_hooks.resetSyncErrorIfNeeded);
    step(QStringLiteral("wake.retryNowIfNeeded"), "retryNowIfNeeded", m_hooks.retryNowIfNeeded);
    step(QStringLiteral("wake.scheduleSync"), "scheduleSync", m_hooks.scheduleSync);
    step(QStringLiteral("wake.runHistoryCleanupIfDue"), "runHistoryCleanupIfDue", m_hooks.runHistoryCleanupIfDue);
    trace(QStringLiteral("wake.cleanTemporaryFolder"));
    cleanTemporaryFolder();
}

void AppDelegate::workspaceWillPowerOff()
{
    trace(QStringLiteral("powerOff"));
    qCInfo(lcAppDelegate) << "Velmo will power off or log out";
    UserDefaults& settings = *m_services.settings;
    // Marks the end of the session as normal even if the process is killed before it can quit. If
    // a quit does run afterwards, applicationWillTerminate sets this flag back to false.
    settings.setBool(key(AppSettingsKey::systemIsPoweringOff), true);
    settings.setBool(key(AppSettingsKey::lastSessionTerminatedNormally), true);
    settings.synchronize();
}

void AppDelegate::applicationDidBecomeActive()
{
    qCDebug(lcAppDelegate) << "Application did become active";
    if (!m_releaseNotesController)
        return;
    // Presentation waits for the refresh, so notes that have just been fetched can already be
    // considered. The flag is tested after the await because the delegate may have been destroyed
    // meanwhile.
    spawn(mainExecutor(), TaskContext(), [this, alive = m_alive](TaskContext) -> QCoro::Task<void> {
        auto refreshing = m_releaseNotesController->refreshIfDue();
        co_await refreshing;
        if (!*alive)
            co_return;
        if (m_hooks.presentAutomaticReleaseNotesIfNeeded)
            m_hooks.presentAutomaticReleaseNotesIfNeeded();
        else
            skipped(QStringLiteral("active"), "presentAutomaticReleaseNotesIfNeeded");
    });
}

void AppDelegate::cleanTemporaryFolder()
{
    // An empty folder name turns the clean-up off. The name and the reference time are copied into
    // the task, so the pool thread never touches the delegate or its services.
    const QString folder = m_services.temporaryFolder;
    if (folder.isEmpty())
        return;
    const QDateTime reference = now();
    // The leading :: picks the free function; without it the name would mean this member, which
    // takes no arguments.
    QThreadPool::globalInstance()->start([folder, reference] { ::cleanTemporaryFolder(folder, reference); },
                                         QThread::LowPriority);
}

// Decides whether reopen may raise a widget. Null, child, hidden and minimized widgets do not
// count, so with only a minimized window left reopen asks for the settings instead.
bool AppDelegate::isShownVelmoWindow(const QWidget* widget)
{
    if (!widget || !widget->isWindow() || !widget->isVisible() || widget->isMinimized())
        return false;
    switch (widget->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return false;
    default:
        break;
    }
    // The HUD and other notifications, and the tray icon's own window, are
    // no windows a person works in.
    if (widget->testAttribute(Qt::WA_X11NetWmWindowTypeNotification)
        || widget->testAttribute(Qt::WA_X11NetWmWindowTypeDock) || widget->inherits("QSystemTrayIconSys"))
        return false;
    return true;
}

void AppDelegate::reopen()
{
    trace(QStringLiteral("reopen"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!isShownVelmoWindow(widget))
            continue;
        qCInfo(lcAppDelegate).noquote() << "Velmo was opened again: raising its window"
                                        << (widget->windowTitle().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                                            : widget->windowTitle());
        // Raising changes only the stacking order; activating also asks for the keyboard focus.
        widget->raise();
        widget->activateWindow();
        return;
    }
    qCInfo(lcAppDelegate) << "Velmo was opened again: asking for the settings";
    // Goes through the view model, so the D3 binding passes the request to handleWindowRequest
    // like any other window request.
    m_services.windowViewModel->showWindow.send(
        WindowViewModel::WindowType::preferences(WindowViewModel::PreferenceTab{WindowViewModel::PreferenceTab::Kind::general}));
}

// A URL that arrives before B16 is kept and comes through here a second time once the router is
// installed. It is logged only then, and without its query, fragment and user info.
void AppDelegate::openURL(const QUrl& url)
{
    if (!m_routerInstalled) {
        m_pendingURLs << url;
        return;
    }
    qCInfo(lcAppDelegate).noquote() << "URL received:" << loggableURL(url);
    if (m_hooks.routeURL)
        m_hooks.routeURL(url);
    else
        skipped(QStringLiteral("URL"), "URL router");
}

void AppDelegate::settingsDidChange()
{
    // The slot runs for a change of any setting, so the value is compared with the last one seen
    // and the hook is called only when it differs.
    const bool show = m_services.settings->boolValue(key(AppSettingsKey::showStatusItem));
    if (show != m_observedShowStatusItem) {
        m_observedShowStatusItem = show;
        if (m_hooks.showStatusItemChanged)
            m_hooks.showStatusItemChanged(show);
        else
            skipped(QStringLiteral("G1"), "showStatusItemChanged");
    }
    m_observedMonitorClipboardInterval = m_services.settings->doubleValue(key(AppSettingsKey::monitorPasteboardInterval));
}

// ---- capture save failures -----------------------------------------------------------

QString AppDelegate::saveFailureMessage(const QString& kind)
{
    // Maps a kind of failure to words for people. For example "diskFull" gives "Velmo: copies are
    // not being saved (the disk is full)", while "readOnly" and "permission" share one reason.
    QString reason;
    if (kind == QLatin1String("diskFull"))
        reason = localized(QStringLiteral("alert.save-fail.disk-full"), QStringLiteral("the disk is full"));
    else if (kind == QLatin1String("readOnly") || kind == QLatin1String("permission"))
        reason = localized(QStringLiteral("alert.save-fail.read-only"), QStringLiteral("the history folder cannot be written"));
    else if (kind == QLatin1String("corrupt") || kind == QLatin1String("malformed"))
        reason = localized(QStringLiteral("alert.save-fail.damaged"), QStringLiteral("the history store is damaged"));
    else if (kind == QLatin1String("busy"))
        reason = localized(QStringLiteral("alert.save-fail.busy"), QStringLiteral("the history store is in use"));
    else if (kind == QLatin1String("ioError"))
        reason = localized(QStringLiteral("alert.save-fail.io-error"), QStringLiteral("the disk reported an error"));
    else // the kind (a domain and code) is in the log and the diagnostics, not for people
        reason = localized(QStringLiteral("alert.save-fail.other"), QStringLiteral("the history could not be written"));
    return formatLocalized(localized(QStringLiteral("alert.save-fail.tooltip"),
                                     QStringLiteral("Velmo: copies are not being saved (%@)")),
                           {reason});
}

// Reports each kind once until a save succeeds. With diskFull, diskFull, busy in a row there are
// two reports; after captureSaveSucceeded the next diskFull is reported again.
void AppDelegate::captureSaveFailed(const QString& kind)
{
    if (m_reportedSaveFailures.contains(kind))
        return;
    m_reportedSaveFailures.insert(kind);
    // The capture records "pasteboard.save-fail" for every failed save.
    const QString message = saveFailureMessage(kind);
    qCWarning(lcAppDelegate).noquote() << QStringLiteral("%1 [%2]").arg(message, kind);
    emit saveFailureReported(kind, message);
}

// Forgets the reported kinds after the first good save. Without an earlier report it does nothing,
// so the signal is sent once per run of failures and not for each save.
void AppDelegate::captureSaveSucceeded()
{
    if (m_reportedSaveFailures.isEmpty())
        return;
    m_reportedSaveFailures.clear();
    qCInfo(lcAppDelegate) << "Copies are being saved again";
    emit saveFailuresCleared();
}

// ---- H -------------------------------------------------------------------------------

void AppDelegate::requestTermination()
{
    // Two paths lead from here to finishTermination: the flush, and a timer for the case that the
    // flush or the end of sync hangs. Whichever arrives first ends the application.
    trace(QStringLiteral("H"));
    if (m_isFlushingDiagnosticsBeforeTermination) {
        // Already ended, yet still running (a loop started after the end):
        // leave it again rather than swallow the request.
        if (m_terminated)
            exitApplication();
        return;
    }
    // Also read by launch(), which then does not start the B steps.
    m_isFlushingDiagnosticsBeforeTermination = true;
    // Recorded before the flush begins, so that this event can still be written with the others.
    m_services.telemetry->record(DiagnosticLevel::info, DiagnosticEventName::appTerminate(), DiagnosticOutcome::success);
    // No new copies are captured while the application is on its way out.
    if (m_services.monitor)
        m_services.monitor->setCheckPasteboardTimerRunning(false);

    Clock& clock = m_services.clock ? *m_services.clock : Clock::system();
    // The timer holds only weak references, so it does not keep the flag alive by itself. Locking
    // it, reading it and testing the QPointer together cover a delegate that has been destroyed in
    // the meantime.
    std::weak_ptr<bool> weak = m_alive;
    QPointer<AppDelegate> self(this);
    m_quitDeadline = clock.schedule(ClockKind::Monotonic, clock.now(ClockKind::Monotonic) + kQuitDeadline,
                                    [self, weak] {
                                        // Moves to the main executor first, so finishTermination
                                        // runs there whichever thread the clock calls from.
                                        mainExecutor()->post([self, weak] {
                                            auto alive = weak.lock();
                                            if (alive && *alive && self) {
                                                qCWarning(lcAppDelegate) << "Diagnostics flush overran; quitting";
                                                self->finishTermination();
                                            }
                                        });
                                    });
    spawn(mainExecutor(), TaskContext(), [this, alive = m_alive](TaskContext) -> QCoro::Task<void> {
        auto flushing = flushThenTerminate();
        co_await flushing;
    });
}

QCoro::Task<void> AppDelegate::flushThenTerminate()
{
    auto alive = m_alive;
    // Sync ends its tasks while the diagnostics are written.
    platform::TaskHandle<void> syncShutDown;
    // Started before the flush is awaited, so both use the same waiting time instead of adding up.
    if (m_hooks.shutDownSync)
        syncShutDown = spawn(mainExecutor(), TaskContext(), [shutDown = m_hooks.shutDownSync](TaskContext) {
            return shutDown();
        });
    // Stays false when the flush throws, so a failed flush is logged like an incomplete one and
    // does not stop the quit.
    bool flushed = false;
    try {
        auto flushing = m_services.telemetry->flush(kFlushTimeoutSeconds);
        flushed = co_await flushing;
    } catch (...) {
    }
    // The handle is valid only if the hook was set. This wait has no limit of its own: if it takes
    // too long, the timer from requestTermination ends the application without it.
    if (syncShutDown.isValid()) {
        try {
            co_await syncShutDown;
        } catch (...) {
        }
    }
    if (!*alive)
        co_return;
    if (!flushed)
        qCInfo(lcAppDelegate) << "Quit before every diagnostic event was written.";
    finishTermination();
}

void AppDelegate::finishTermination()
{
    // The second of the two paths to arrive stops here, so the records are written and
    // terminated() is sent only once.
    if (m_terminated)
        return;
    m_terminated = true;
    // Cancelled so that the deadline does not fire after a flush that ended in time; 0 tells the
    // destructor that no timer is left.
    if (m_quitDeadline) {
        (m_services.clock ? *m_services.clock : Clock::system()).cancel(m_quitDeadline);
        m_quitDeadline = 0;
    }
    // The flags are saved first, then receivers are told, and the exit comes last, since the
    // process may end soon after it.
    applicationWillTerminate();
    emit terminated();
    exitApplication();
}

void AppDelegate::exitApplication()
{
    // QCoreApplication::exit has no effect while no event loop is running. A quit during start-up
    // can therefore leave Velmo alive, and requestTermination calls this again in that case.
    if (m_services.exitApplication)
        m_services.exitApplication(0);
    else
        QCoreApplication::exit(0);
}

void AppDelegate::applicationWillTerminate()
{
    trace(QStringLiteral("willTerminate"));
    UserDefaults& settings = *m_services.settings;
    // The counterpart of the false written in B4: the next launch reads the session as ended
    // normally. Clearing the other flag keeps a plain quit apart from a power-off.
    settings.setBool(key(AppSettingsKey::lastSessionTerminatedNormally), true);
    settings.setBool(key(AppSettingsKey::systemIsPoweringOff), false);
    // The helper's record lives in a suite of its own, so it is tested before use and synchronized
    // separately from the settings.
    if (auto helperRecords = UserDefaults::suite(m_services.appGroupSuiteName)) {
        helperRecords->setBool(QStringLiteral("launchedByHelper"), false);
        helperRecords->synchronize();
    }
    settings.synchronize();
}
