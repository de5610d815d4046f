/*
 * Builds a complete shell environment for each test, so that an AppDelegate can be launched
 * without touching real settings, the system pasteboard or the process itself. SetUp creates the
 * settings, store, capture and monitor; services() hands them to the delegate, and
 * recordingHooks() turns its outward calls into entries in `steps`. A test usually calls
 * makeDelegate(), then launchAndWait(), and then reads the recorded steps, events and exit codes.
 * The delegate gets plain pointers to fixture members, so it must be destroyed before the fixture.
 */
#pragma once

#include "Platform/Concurrency/Task.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Shell/AppDelegate.h"
#include "Velmo/Shell/ShellTelemetry.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace shelltest {

// One call to record(), with the event name in raw form so that tests can compare it with a plain
// string.
struct RecordedEvent {
    DiagnosticLevel level;
    QString name;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<qint64> milliseconds;
    DiagnosticMetadata metadata;
};

// Records what the shell records; a flush either returns at once or stalls
// until `releaseFlush` is set.
class FakeTelemetry final : public ShellTelemetry {
public:
    std::vector<RecordedEvent> events;
    int starts = 0;
    int flushes = 0;
    bool stallFlush = false;
    platform::AsyncEvent releaseFlush;

    void record(DiagnosticLevel level, const DiagnosticEventName& name, std::optional<DiagnosticOutcome> outcome,
                std::optional<qint64> ms, const DiagnosticMetadata& metadata) override
    {
        events.push_back({level, name.rawValue(), outcome, ms, metadata});
    }
    void start() override { ++starts; }
    QCoro::Task<bool> flush(double) override
    {
        // Counted before any waiting, so a test can see that a flush has begun while it is still
        // stalled. The timeout argument is ignored: a stalled flush ends only through the event.
        ++flushes;
        if (stallFlush) {
            // The awaited object is a copy held in the coroutine frame, not the member itself.
            platform::AsyncEvent gate = releaseFlush;
            co_await gate;
        }
        co_return true;
    }
    int count(const QString& name) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) { return e.name == name; }));
    }
    // Returns the first match, or null if there is none. The pointer leads into `events`, so a
    // later record() can invalidate it when the vector grows.
    const RecordedEvent* find(const QString& name) const
    {
        for (const auto& e : events)
            if (e.name == name)
                return &e;
        return nullptr;
    }
};

// A delegate over a store in its own folder, a settings suite of its own,
// a monitor on a memory pasteboard and hooks that record their calls.
class ShellTest : public ::testing::Test {
protected:
    // The order matters: the window model needs the settings, the capture needs the store, and the
    // monitor needs the capture.
    void SetUp() override
    {
        // One identifier names the suite and both folders, so tests neither share state nor find
        // leftovers from an earlier run.
        const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
        suiteName = QStringLiteral("test.shell.") + unique;
        settings = platform::UserDefaults::suite(suiteName);
        // A fatal failure here makes GoogleTest skip the test body, so tests may use `settings`
        // without checking it.
        ASSERT_TRUE(settings);
        AppSettings::registerDefaults(*settings);
        storeFolder = testsupport::homePath() + QStringLiteral("/stores/") + unique;
        temporaryFolder = testsupport::homePath() + QStringLiteral("/tmp/") + unique;
        QDir().mkpath(storeFolder);
        QDir().mkpath(temporaryFolder);
        makeStore();
        windowViewModel = std::make_unique<WindowViewModel>(settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *capture, settings);
    }

    // Can be called again to open a new store object on the same path. A delegate made earlier
    // still has the old pointer, because services() reads it when it is called.
    void makeStore() { store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), storePath()); }
    QString storePath() const { return storeFolder + QStringLiteral("/Velmo.sqlite"); }

    AppDelegate::Services services()
    {
        AppDelegate::Services s;
        s.settings = settings;
        s.appGroupSuiteName = suiteName;
        s.store = store.get();
        s.windowViewModel = windowViewModel.get();
        s.monitor = monitor.get();
        s.telemetry = &telemetry;
        s.temporaryFolder = temporaryFolder;
        s.clock = &clock;
        // Only notes the exit code, so the test process survives a requested exit and can check
        // it.
        s.exitApplication = [this](int code) { exits.push_back(code); };
        return s;
    }

    // Every hook records "hook:<name>" into `steps`, beside the step ids.
    AppDelegate::Hooks recordingHooks()
    {
        AppDelegate::Hooks h;
        // Builds a hook that appends its own name. The lambda keeps just the character pointer, so
        // pass string literals, which live as long as the program.
        auto rec = [this](const char* name) { return [this, name] { steps << QStringLiteral("hook:") + QLatin1String(name); }; };
        h.presentCrashLoopPromptIfNeeded = rec("presentCrashLoopPromptIfNeeded");
        h.makeLaunchMetadata = rec("makeLaunchMetadata");
        h.setupFontMenu = rec("setupFontMenu");
        // Written out because this hook must return an answer. `suggestKeepRunning` is read at the
        // call, so a test can set it after making the delegate.
        h.shouldSuggestKeepBackgroundRunningAtLaunch = [this] {
            steps << QStringLiteral("hook:shouldSuggestKeepBackgroundRunningAtLaunch");
            return suggestKeepRunning;
        };
        h.recordCrashLoopPrompt = rec("recordCrashLoopPrompt");
        h.installStatusItem = rec("installStatusItem");
        h.migrateLegacyShortcuts = rec("migrateLegacyShortcuts");
        h.registerGlobalShortcuts = rec("registerGlobalShortcuts");
        h.updateShortcutMenuKeyEquivalents = rec("updateShortcutMenuKeyEquivalents");
        h.observeShortcutConfigChanges = rec("observeShortcutConfigChanges");
        h.configureUpdater = rec("configureUpdater");
        h.syncKeepBackgroundRunningState = rec("syncKeepBackgroundRunningState");
        h.killLauncherIfRunning = rec("killLauncherIfRunning");
        h.routeURL = [this](const QUrl& url) { steps << QStringLiteral("hook:routeURL ") + url.toString(); };
        h.startSettingsSync = rec("startSettingsSync");
        h.seedContentExcludeRules = rec("seedContentExcludeRules");
        h.presentKeepBackgroundRunningSuggestionIfNeeded = rec("presentKeepBackgroundRunningSuggestionIfNeeded");
        // Kept out of `steps`, so window requests do not show up in the recorded order.
        h.handleWindowRequest = [this](const WindowViewModel::WindowType& type) { windowRequests.push_back(type); };
        h.openPasteItemDeepLink = [this](const QUrl& url) { steps << QStringLiteral("hook:openPasteItemDeepLink ") + url.toString(); };
        h.startSyncDiagnostics = rec("startSyncDiagnostics");
        h.observeAccountChangePrompt = rec("observeAccountChangePrompt");
        h.applySyncPreference = rec("applySyncPreference");
        h.startHistoryCleanup = rec("startHistoryCleanup");
        h.resetSyncErrorIfNeeded = rec("resetSyncErrorIfNeeded");
        h.retryNowIfNeeded = rec("retryNowIfNeeded");
        h.scheduleSync = rec("scheduleSync");
        h.runHistoryCleanupIfDue = rec("runHistoryCleanupIfDue");
        // Ids go in without the "hook:" prefix, which is how stepIds() tells the two kinds apart.
        h.stepObserver = [this](const QString& id) { steps << id; };
        return h;
    }

    std::unique_ptr<AppDelegate> makeDelegate(std::optional<AppDelegate::Hooks> hooks = std::nullopt)
    {
        // Hooks passed in replace the whole recording set. To change just one, start from
        // recordingHooks() and alter that entry.
        return std::make_unique<AppDelegate>(services(), hooks ? *hooks : recordingHooks());
    }

    // Launches and waits until the store task has ended (ready or failed).
    void launchAndWait(AppDelegate& delegate)
    {
        // Both spies are attached before launch(), so a signal sent during the call itself is
        // counted too.
        QSignalSpy ready(&delegate, &AppDelegate::storeReady);
        QSignalSpy failed(&delegate, &AppDelegate::storeLoadFailed);
        delegate.launch();
        // A timeout is a fatal failure, but it leaves only this helper; the calling test carries
        // on with its next line.
        ASSERT_TRUE(testsupport::waitUntil([&] { return ready.count() + failed.count() > 0; }, 20000));
    }

    // Step ids only (no hook calls), in order.
    QStringList stepIds() const
    {
        // For example, "C4.1" followed by "hook:scheduleSync" gives a list with just "C4.1".
        QStringList ids;
        for (const QString& s : steps)
            if (!s.startsWith(QLatin1String("hook:")))
                ids << s;
        return ids;
    }

    // A fresh defaults object on the suite, as the next launch would read it.
    std::shared_ptr<platform::UserDefaults> freshSettings() const { return platform::UserDefaults::suite(suiteName); }

    QString suiteName;
    std::shared_ptr<platform::UserDefaults> settings;
    QString storeFolder;
    QString temporaryFolder;
    // Members are destroyed in reverse order, so the monitor goes before the capture and
    // pasteboard it was built on, and the capture goes before the store.
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<WindowViewModel> windowViewModel;
    platform::MemoryPasteboard pasteboard;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    FakeTelemetry telemetry;
    platform::ManualClock clock;
    std::vector<int> exits;
    QStringList steps;
    std::vector<WindowViewModel::WindowType> windowRequests;
    bool suggestKeepRunning = false;
};

} // namespace shelltest
