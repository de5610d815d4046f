/*
 * Runs the application delegate through whole launches and checks what it leaves behind: the order
 * of steps, telemetry, settings, the selected list, window requests and release notes. In the
 * fixture tests the settings, view model and hooks are prepared first, because makeDelegate()
 * takes its hooks when called and launchAndWait() then runs the launch. Steps and hook calls land
 * in one shared list, steps, so their relative order can be compared by index. Smaller tests need
 * no launch: they call the delegate's failure reporting directly, or feed tables of rows to the
 * functions that judge windows, word failures, choose the platform and shorten URLs.
 */
#include "ShellTestSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Shell/SessionEnvironment.h"
#include "Velmo/InfoScreens/ReleaseNotesPresentation.h"
#include "Velmo/Shell/StoreStartup.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QWidget>

#include <optional>

using namespace shelltest;
using namespace platform;

namespace {

// Builds the complete expected sequence, 38 ids in all: A1 to A3, B1 to B22, C1, C4.1 to C4.11 and
// the welcome. A step added, dropped or moved in the launch must be changed here too, since the
// launch test compares the whole sequence and not just parts of it.
QStringList expectedLaunchSteps()
{
    QStringList ids{QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3")};
    for (int i = 1; i <= 22; ++i)
        ids << QStringLiteral("B%1").arg(i);
    ids << QStringLiteral("C1");
    for (int i = 1; i <= 11; ++i)
        ids << QStringLiteral("C4.%1").arg(i);
    // A first launch offers the welcome once launching has finished.
    ids << QStringLiteral("welcome");
    return ids;
}

// Started while this program is loaded, before main.
const QElapsedTimer& sinceLoad()
{
    // A function-local static is set once, at the first call, and later calls return the same
    // running timer. The lambda is there because the timer is const: start() has to be called
    // before the value is stored, and a QElapsedTimer that was not started has no valid elapsed
    // time.
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
// The comma expression calls sinceLoad() for its effect and yields true. Without this variable the
// timer would start at its first use inside the test, the measured run would be about zero, and
// the comparison would prove almost nothing. No code reads the variable, hence maybe_unused.
[[maybe_unused]] const bool loadTimerStarted = (sinceLoad(), true);

} // namespace

// The start-up time the log tells counts from the process's start: never less
// than the time the program has run, however late it is asked.
TEST(ProcessStart, TheProcessAgeCoversTheWholeRunSoFar)
{
    // The program's own time is read before the process age. Time passing between the two calls
    // can then only make the age larger; read the other way round, a correct age could come out a
    // millisecond too small.
    const qint64 ran = sinceLoad().elapsed();
    const std::optional<qint64> age = storestartup::millisecondsSinceProcessStart();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, ran);
}

// One launch with recording hooks, examined from several sides: the exact step order, the place of
// hooks between steps, two URLs that arrived too early, the telemetry and the monitor's state.
TEST_F(ShellTest, LaunchRunsEveryStepInOrderAndTheStoreStepsAfterReady)
{
    const QUrl early(QStringLiteral("velmo://item?checksum=abc"));
    windowViewModel->pendingDeepLinkURL = early;
    auto delegate = makeDelegate();
    // A URL from the command line waits for the router (B16).
    delegate->openURL(QUrl(QStringLiteral("velmo://show-sync-status")));
    // Nothing may run before the launch: neither the pending deep link nor the URL just handed
    // over has reached a hook yet. This also means that the entries found below come from the
    // launch itself.
    EXPECT_TRUE(steps.isEmpty());
    launchAndWait(*delegate);
    ASSERT_TRUE(delegate->isStoreReady());

    // The expected list holds step ids only, while steps also holds the hook entries checked
    // below, so stepIds() has to leave those out. Both sides are joined into one string, so a
    // mismatch prints the two sequences whole.
    EXPECT_EQ(stepIds().join(u' ').toStdString(), expectedLaunchSteps().join(u' ').toStdString());
    // Hooks ran inside their steps, in order.
    auto after = [&](const QString& a, const QString& b) { return steps.indexOf(a) >= 0 && steps.indexOf(a) < steps.indexOf(b); };
    // A name that was not recorded fails these checks as well. With a at index 4 and b missing,
    // indexOf gives -1 for b and 4 < -1 is false; a missing a is caught by the test for >= 0.
    EXPECT_TRUE(after(QStringLiteral("A3"), QStringLiteral("hook:presentCrashLoopPromptIfNeeded")));
    EXPECT_TRUE(after(QStringLiteral("hook:installStatusItem"), QStringLiteral("B9")));
    EXPECT_TRUE(after(QStringLiteral("hook:migrateLegacyShortcuts"), QStringLiteral("hook:registerGlobalShortcuts")));
    EXPECT_TRUE(after(QStringLiteral("hook:observeShortcutConfigChanges"), QStringLiteral("B10")));
    EXPECT_TRUE(after(QStringLiteral("B16"), QStringLiteral("hook:routeURL velmo://show-sync-status")));
    EXPECT_TRUE(after(QStringLiteral("hook:routeURL velmo://show-sync-status"), QStringLiteral("B17")));
    // The two checks above look only at the first occurrence, so a URL routed a second time would
    // pass them. The count rules that out.
    EXPECT_EQ(steps.count(QStringLiteral("hook:routeURL velmo://show-sync-status")), 1);
    // The deep link that came before the store waits until the list is restored.
    const QString deepLink = QStringLiteral("hook:openPasteItemDeepLink ") + early.toString();
    // Together the two checks pin the deep link between C4.5 and C4.6. The pending URL must be
    // empty afterwards, or the same item could be opened again.
    EXPECT_TRUE(after(QStringLiteral("C4.5"), deepLink));
    EXPECT_TRUE(after(deepLink, QStringLiteral("C4.6")));
    EXPECT_FALSE(windowViewModel->pendingDeepLinkURL.has_value());
    EXPECT_TRUE(after(QStringLiteral("C4.8"), QStringLiteral("hook:applySyncPreference")));
    // B22 runs after launching has finished.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return steps.contains(QStringLiteral("hook:presentKeepBackgroundRunningSuggestionIfNeeded")); }));

    EXPECT_EQ(telemetry.starts, 1);
    const RecordedEvent* ready = telemetry.find(QStringLiteral("persistence.store-ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->level, DiagnosticLevel::info);
    EXPECT_EQ(ready->outcome, DiagnosticOutcome::success);
    EXPECT_TRUE(ready->milliseconds.has_value());
    EXPECT_EQ(telemetry.count(QStringLiteral("app.previous-session-unexpected")), 0);
    // Ready and not paused: the monitor runs.
    EXPECT_TRUE(monitor->isTimerRunning());
    // The monitor follows the view model's flag within the assignment: no events are processed
    // between setting it and reading the timer's state.
    windowViewModel->stopMonitorPasteboard = true;
    EXPECT_FALSE(monitor->isTimerRunning());
}

// The hook moves the test clock by 9104 ms, and the expected store-ready time is 0. If the
// measurement began before the prompt, the event would carry at least 9104 instead.
TEST_F(ShellTest, TheStoreReadyTimeCountsFromTheStoreTaskNotFromAStartUpPrompt)
{
    AppDelegate::Hooks hooks = recordingHooks();
    // A crash-loop prompt left open for nine seconds.
    hooks.presentCrashLoopPromptIfNeeded = [&] { clock.advance(std::chrono::milliseconds(9104)); };
    auto delegate = makeDelegate(hooks);
    launchAndWait(*delegate);
    const RecordedEvent* ready = telemetry.find(QStringLiteral("persistence.store-ready"));
    ASSERT_TRUE(ready);
    ASSERT_TRUE(ready->milliseconds.has_value());
    EXPECT_EQ(*ready->milliseconds, 0) << "the test clock stands still after the prompt";
}

// Launches with an empty Hooks value, so no callback is set. The launch must pass over the unset
// ones and still open the store, start the monitor and write its flags.
TEST_F(ShellTest, StepsThatHaveNotLandedAreSkippedAndTheStoreStillBecomesReady)
{
    // Set to true beforehand so that the false read after the launch can only come from a write
    // during it. An unset key might read as false too and would prove nothing.
    settings->setBool(rawValue(AppSettingsKey::lastSessionTerminatedNormally), true);
    auto delegate = makeDelegate(AppDelegate::Hooks{});
    launchAndWait(*delegate);
    EXPECT_TRUE(delegate->isStoreReady());
    EXPECT_TRUE(monitor->isTimerRunning());
    // No welcome to finish yet: the first launch is marked as done, so a
    // later launch can suggest keeping Velmo running.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return freshSettings()->boolValue(rawValue(AppSettingsKey::firstLaunched)); }));
    // Until the keep-running part lands, the launch itself marks the session as running.
    EXPECT_FALSE(freshSettings()->boolValue(rawValue(AppSettingsKey::lastSessionTerminatedNormally)));
    // With no sync account the default exclusions are made once: the flag is set.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The context is refreshed on each try, so that a flag saved through another context is
        // read anew and not taken from objects already held here. The stats object may not exist
        // yet, which counts as not done.
        auto& context = *store->viewContext();
        context.refreshAllObjects();
        auto stats = pastestats::findPasteStats(context);
        return stats && stats->value(QStringLiteral("defaultExcludeRulesCreated")).toBool();
    }));
}

// The counterpart of the full launch test, which leaves suggestKeepRunning alone and expects no
// such event. The flag is set before the delegate is made, and the event is a notice without an
// outcome.
TEST_F(ShellTest, AnUnexpectedPreviousSessionIsRecorded)
{
    suggestKeepRunning = true;
    auto delegate = makeDelegate();
    launchAndWait(*delegate);
    const RecordedEvent* event = telemetry.find(QStringLiteral("app.previous-session-unexpected"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, DiagnosticLevel::notice);
    EXPECT_FALSE(event->outcome.has_value());
}

// Prepares one list that stays and one that is deleted, then launches once for each stored URI. A
// URI whose list is gone must lead to the first list, and the useless setting must be removed.
TEST_F(ShellTest, TheLastSelectedListIsRestoredOrDroppedForTheFirstList)
{
    QString keptURI;
    QString deletedURI;
    {
        auto& context = *store->viewContext();
        QCoro::waitFor(store->setupContainer(false));
        storestartup::getOrCreateDefaultAllList(*store);
        auto list = [&](const QString& name, int weight) {
            auto l = context.insertNewObject(PasteList::entityName);
            l->setValue(QStringLiteral("name"), name);
            l->setValue(QStringLiteral("listType"), 0);
            l->setValue(QStringLiteral("sortWeight"), weight);
            return l;
        };
        auto kept = list(QStringLiteral("Kept"), 1);
        auto gone = list(QStringLiteral("Gone"), 2);
        context.save();
        // Both URIs are read after the save and before the delete. The deleted one therefore names
        // a list that really was in the store, not just a malformed string.
        keptURI = kept->objectID().uriString();
        deletedURI = gone->objectID().uriString();
        context.deleteObject(gone);
        context.save();
    }
    struct Row {
        const char* what;
        QString stored;
        bool restored;
    };
    const std::vector<Row> rows{{"deleted list", deletedURI, false}, {"existing list", keptURI, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The URI is written before the new view model is made from the same settings, so no state
        // of the earlier row takes part in this one.
        const QString key = rawValue(AppSettingsKey::lastSelectedListURI);
        settings->setString(key, row.stored);
        windowViewModel = std::make_unique<WindowViewModel>(settings);
        // The monitor uses the capture, the capture the store: they go first.
        monitor.reset();
        capture.reset();
        // The store comes first, then the capture that refers to it, then the monitor that refers
        // to the capture: the reverse of the order in which they were taken down.
        makeStore();
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *capture, settings);
        QStringList written;
        platform::Cancellable watch = windowViewModel->selectedList.publisher().sink(
            [&](const std::optional<PasteListRef>&) { written << settings->string(key).value_or(QString()); });
        auto delegate = makeDelegate();
        launchAndWait(*delegate);
        ASSERT_TRUE(windowViewModel->selectedList().has_value());
        auto& context = *store->viewContext();
        const QString first = pastelist::firstList(context)->objectID().uriString();
        // The restored row keeps its key and does not follow the default list. The fallback row
        // selects the default list of all items, follows it, and leaves the key without a value,
        // so a fallback is not mistaken for the user's choice at a later launch.
        if (row.restored) {
            EXPECT_EQ(QString::fromUtf8(windowViewModel->selectedList()->objectIDURI), keptURI);
            EXPECT_FALSE(windowViewModel->followsDefaultList);
            EXPECT_EQ(settings->string(key), keptURI);
        } else {
            EXPECT_EQ(QString::fromUtf8(windowViewModel->selectedList()->objectIDURI), first);
            EXPECT_EQ(windowViewModel->selectedList()->listType, PasteListType::defaultAll);
            EXPECT_TRUE(windowViewModel->followsDefaultList);
            EXPECT_FALSE(settings->string(key).has_value()) << "the fallback is not written";
        }
        EXPECT_TRUE(windowViewModel->shouldPersistSelectedList);
        // The delegate goes before the next row replaces the view model, monitor, capture and
        // store that this launch worked with.
        delegate.reset();
    }
}

// The counter is compared directly after each send, with no turn of the event loop between, so a
// queued delivery would fail as surely as a doubled one. The last send, made after the delegate is
// gone, must leave it at 2.
TEST_F(ShellTest, ThePasteAsPlainTextShortcutReachesItsOneSubscriberOncePerPress)
{
    AppDelegate::Hooks hooks = recordingHooks();
    int pastes = 0;
    hooks.pasteFirstItemAsPlainText = [&] { ++pastes; };
    auto delegate = makeDelegate(hooks);
    launchAndWait(*delegate);
    windowViewModel->pasteAsPlainText.send(WindowViewModel::Unit{});
    EXPECT_EQ(pastes, 1) << "at once, in the sender's call";
    windowViewModel->pasteAsPlainText.send(WindowViewModel::Unit{});
    EXPECT_EQ(pastes, 2);
    delegate.reset();
    windowViewModel->pasteAsPlainText.send(WindowViewModel::Unit{});
    EXPECT_EQ(pastes, 2) << "the subscription ends with the delegate";
}

TEST_F(ShellTest, ReopenRaisesAVisibleWindowElseAsksOnceForTheSettings)
{
    auto delegate = makeDelegate();
    launchAndWait(*delegate);

    // No window is shown yet, so the request for the general settings tab is the expected answer.
    // The number of requests tells the two outcomes apart in the rest of the test: it grows when
    // no window counts and stays when one does.
    delegate->reopen();
    ASSERT_EQ(windowRequests.size(), 1u);
    EXPECT_EQ(windowRequests[0].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(windowRequests[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::general);

    // The HUD, other notifications, menus and tooltips are no windows to raise.
    QWidget hud(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    hud.setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    QWidget menu(nullptr, Qt::Popup);
    QWidget tip(nullptr, Qt::ToolTip);
    for (QWidget* w : {&hud, &menu, &tip}) {
        w->resize(200, 100);
        w->show();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return hud.isVisible() && menu.isVisible() && tip.isVisible(); }));
    delegate->reopen();
    ASSERT_EQ(windowRequests.size(), 2u) << "nothing of Velmo's own is shown yet";
    EXPECT_EQ(windowRequests[1].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::general);
    menu.hide();

    // The HUD and the tooltip are not hidden before this, so the panel has to be picked out among
    // windows that do not count. It has the same Qt::Tool type as the HUD but lacks the
    // notification attribute.
    QWidget panel(nullptr, Qt::Tool);
    panel.resize(200, 100);
    panel.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel.isVisible(); }));
    delegate->reopen();
    EXPECT_EQ(windowRequests.size(), 2u) << "a visible panel is only raised";
}

TEST(ShownVelmoWindow, OnlyWindowsAPersonWorksIn)
{
    struct Row {
        const char* what;
        Qt::WindowFlags flags;
        std::optional<Qt::WidgetAttribute> attribute;
        bool shown;
        bool counts;
    };
    // The panel and the HUD have identical flags and differ only in the attribute, so flags alone
    // cannot decide. The hidden window is of a kind that would count if it were shown.
    const Row rows[] = {
        {"the panel", Qt::Tool | Qt::FramelessWindowHint, std::nullopt, true, true},
        {"a dialog", Qt::Dialog, std::nullopt, true, true},
        {"a hidden window", Qt::Window, std::nullopt, false, false},
        {"the HUD", Qt::Tool | Qt::FramelessWindowHint, Qt::WA_X11NetWmWindowTypeNotification, true, false},
        {"a dock window", Qt::Tool, Qt::WA_X11NetWmWindowTypeDock, true, false},
        {"a menu", Qt::Popup, std::nullopt, true, false},
        {"a tooltip", Qt::ToolTip, std::nullopt, true, false},
        {"a splash screen", Qt::SplashScreen, std::nullopt, true, false},
    };
    for (const Row& row : rows) {
        QWidget window(nullptr, row.flags);
        if (row.attribute)
            window.setAttribute(*row.attribute);
        window.resize(100, 100);
        if (row.shown) {
            window.show();
            ASSERT_TRUE(testsupport::waitUntil([&] { return window.isVisible(); })) << row.what;
        }
        EXPECT_EQ(AppDelegate::isShownVelmoWindow(&window), row.counts) << row.what;
    }
    // A null pointer is allowed and counts as no window.
    EXPECT_FALSE(AppDelegate::isShownVelmoWindow(nullptr));
}

// Four failures give two reports: diskFull, then malformed. The last diskFull comes after another
// kind, which shows that the delegate remembers each kind already told and not merely the latest
// one.
TEST_F(ShellTest, ACaptureSaveFailureIsToldOncePerKind)
{
    auto delegate = makeDelegate();
    QSignalSpy told(delegate.get(), &AppDelegate::saveFailureReported);
    delegate->captureSaveFailed(QStringLiteral("diskFull"));
    delegate->captureSaveFailed(QStringLiteral("diskFull"));
    delegate->captureSaveFailed(QStringLiteral("malformed"));
    delegate->captureSaveFailed(QStringLiteral("diskFull"));
    ASSERT_EQ(told.count(), 2);
    EXPECT_EQ(told[0][0].toString(), QStringLiteral("diskFull"));
    EXPECT_TRUE(told[0][1].toString().contains(QStringLiteral("disk is full")));
    EXPECT_TRUE(told[1][1].toString().contains(QStringLiteral("damaged")));
    // The capture records each failed save; telling it records nothing more.
    EXPECT_EQ(telemetry.count(QStringLiteral("pasteboard.save-fail")), 0);

    // A successful save ends the failure; the same failure later is told again.
    QSignalSpy cleared(delegate.get(), &AppDelegate::saveFailuresCleared);
    // Two successes in a row give one cleared signal, since the second finds no failure to end.
    // The next diskFull is then the third report, although that kind was told before.
    delegate->captureSaveSucceeded();
    delegate->captureSaveSucceeded();
    EXPECT_EQ(cleared.count(), 1);
    delegate->captureSaveFailed(QStringLiteral("diskFull"));
    ASSERT_EQ(told.count(), 3);
    EXPECT_EQ(told[2][0].toString(), QStringLiteral("diskFull"));
}

// Known kinds have wording of their own; the last two rows stand for kinds without one, which get
// the general wording. A new kind with its own message needs a row here.
TEST(SaveFailureMessage, EveryKindIsToldInWordsNeverAsARawCode)
{
    struct Row {
        const char* kind;
        const char* says;
    };
    const Row rows[] = {
        {"diskFull", "the disk is full"},
        {"readOnly", "cannot be written"},
        {"corrupt", "damaged"},
        {"busy", "in use"},
        {"ioError", "the disk reported an error"},
        {"NSCocoaErrorDomain:134030", "could not be written"},
        {"sqlite:1", "could not be written"},
    };
    for (const Row& row : rows) {
        const QString message = AppDelegate::saveFailureMessage(QString::fromLatin1(row.kind));
        EXPECT_TRUE(message.startsWith(QStringLiteral("Velmo: copies are not being saved ("))) << qPrintable(message);
        EXPECT_TRUE(message.contains(QLatin1String(row.says))) << qPrintable(message);
        // Neither the kind nor a single digit may appear. The digit check also catches a code
        // shown in part, such as 134030 without the domain before it.
        EXPECT_FALSE(message.contains(QLatin1String(row.kind))) << qPrintable(message);
        EXPECT_FALSE(message.contains(QRegularExpression(QStringLiteral("\\d")))) << qPrintable(message);
    }
}

// Each row gives a set of variables and the decision expected from it. A null warningContains
// means that the warning must be empty, so an unwanted warning fails as much as a missing one.
TEST(SessionEnvironment, DecidesThePlatformAndWhetherVelmoCanStart)
{
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, const char*>> environment;
        QByteArray platform;
        bool canStart;
        const char* warningContains;
    };
    const std::vector<Row> rows{
        {"X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, "xcb", true, nullptr},
        {"wayland asked for: xcb all the same", {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}}, "xcb", true, nullptr},
        {"Wayland session with XWayland",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, "xcb", true,
         "copies made in Wayland applications are not seen"},
        {"no DISPLAY", {}, "xcb", false, "needs an X11 session"},
        {"Wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, "xcb", false, "needs an X11 session"},
        {"offscreen tests keep their platform", {{"QT_QPA_PLATFORM", "offscreen"}}, "offscreen", true, nullptr},
    };
    for (const Row& row : rows) {
        // A default-constructed QProcessEnvironment is empty, so the rows do not depend on the
        // session in which the tests run. The row without variables really means no DISPLAY.
        QProcessEnvironment environment;
        for (const auto& [k, v] : row.environment)
            environment.insert(QString::fromUtf8(k), QString::fromUtf8(v));
        const SessionDecision decision = decideSession(environment);
        EXPECT_EQ(decision.platform, row.platform) << row.what;
        EXPECT_EQ(decision.canStart, row.canStart) << row.what;
        if (row.warningContains)
            EXPECT_TRUE(decision.warning.contains(QLatin1String(row.warningContains))) << row.what;
        else
            EXPECT_TRUE(decision.warning.isEmpty()) << row.what;
    }
}

TEST(LoggableURL, DropsQueryFragmentAndUserInfo)
{
    EXPECT_EQ(loggableURL(QUrl(QStringLiteral("velmo://item?checksum=abc&recordID=x#frag"))), QStringLiteral("velmo://item"));
    EXPECT_EQ(loggableURL(QUrl(QStringLiteral("https://user:pw@example.org/a?token=1"))),
              QStringLiteral("https://example.org/a"));
}

// The release-notes controller is made and started on every launch, but the
// note due after an update is shown only once the first launch is over, and
// then only once.
TEST_F(ShellTest, ReleaseNotesStartOnEveryLaunchAndShowOnlyAfterTheFirst)
{
    const QString folder = temporaryFolder + QStringLiteral("/release-notes");
    QDir().mkpath(folder);
    QFile manifest(folder + QStringLiteral("/manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    // The note asks for build 3 or later. With the baseline at 0 and the current build at 5, both
    // set below, it is new to the device and fits the running build, so only the first-launch rule
    // can hold it back.
    manifest.write(R"({"schemaVersion": 1, "notes": [{"id": "rn-1", "publishedAt": "2026-01-10T10:00:00Z",
        "presentation": "auto", "targets": {"macos": {"minBuild": 3}}, "title": {"en": "New in Velmo"},
        "highlights": [], "sections": []}]})");
    manifest.close();
    for (const bool firstLaunched : {false, true}) {
        SCOPED_TRACE(firstLaunched ? "a later launch" : "the first launch");
        settings->setBool(rawValue(AppSettingsKey::firstLaunched), firstLaunched);
        // The device state says notes above build 0 are news and none was seen.
        auto deviceDefaults = platform::UserDefaults::suite(suiteName + QStringLiteral(".rn.") + QString::number(firstLaunched));
        // Each pass has a suite of its own, ending in .rn.0 or .rn.1, so what one pass records as
        // seen cannot affect the other. The controller is given a reference to these defaults;
        // they are declared before the delegate and so outlive it within the pass.
        deviceDefaults->setInteger(ReleaseNotesDeviceState::baselineBuildKey, 0);
        AppDelegate::Hooks hooks = recordingHooks();
        hooks.presentWelcomeIfNeeded = [this] { steps << QStringLiteral("hook:presentWelcomeIfNeeded"); };
        hooks.makeReleaseNotesController = [&](bool hasEarlierInstall) {
            ReleaseNotesController::Configuration configuration;
            configuration.currentBuild = 5;
            configuration.preferredLanguages = {QStringLiteral("en")};
            configuration.feed = ReleaseNotesFeed::localFile(QUrl::fromLocalFile(manifest.fileName()));
            return std::make_unique<ReleaseNotesController>(configuration, nullptr,
                                                            std::make_shared<ReleaseNotesCache>(folder + QStringLiteral("/cache")),
                                                            *deviceDefaults, hasEarlierInstall);
        };
        // The presenter needs the delegate's controller, while the delegate's hooks need the
        // presenter. The empty pointer breaks the circle: the source lambda holds it by reference
        // and looks at it when called, giving null until makeDelegate() has filled it.
        std::unique_ptr<AppDelegate> delegate;
        ReleaseNotesPresenter presenter({
            .windowViewModel = windowViewModel.get(),
            .settings = settings,
            .source = ReleaseNotesPresenter::sourceOf([&delegate] { return delegate ? delegate->releaseNotesController() : nullptr; }),
            .version = ReleaseNotesVersion(QStringLiteral("1.5"), QStringLiteral("5")),
            .appIcon = QIcon(),
            .environment = ReleaseNotesBrowserEnvironment(),
        });
        QSignalSpy presented(&presenter, &ReleaseNotesPresenter::presented);
        hooks.presentAutomaticReleaseNotesIfNeeded = [&presenter] { presenter.presentAutomaticReleaseNotesIfNeeded(); };
        delegate = makeDelegate(hooks);
        launchAndWait(*delegate);
        ASSERT_NE(delegate->releaseNotesController(), nullptr);
        // Started: the manifest was read.
        ASSERT_TRUE(testsupport::waitUntil([&] { return delegate->releaseNotesController()->latestNote().has_value(); }));
        if (!firstLaunched) {
            // Becoming active is a further occasion on which the note could appear. Events are
            // processed before the count is read, so that a presentation merely queued by the call
            // would be noticed.
            delegate->applicationDidBecomeActive();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            EXPECT_EQ(presented.count(), 0);
            EXPECT_TRUE(delegate->releaseNotesController()->pendingAutomaticPresentation().has_value())
                << "the note stays due";
            // The first launch ends here; what follows concerns a later launch, where the note is
            // shown.
            continue;
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return presented.count() == 1; }));
        ASSERT_NE(presenter.windowController(), nullptr);
        EXPECT_EQ(presenter.windowController()->browser()->content()->id, QStringLiteral("rn-1"));
        // The window is closed and its controller gone before the delegate becomes active again.
        // An unchanged count then means that the note was held back because it had been seen, not
        // because its window was still open.
        presenter.windowController()->close();
        ASSERT_TRUE(testsupport::waitUntil([&] { return presenter.windowController() == nullptr; }));
        delegate->applicationDidBecomeActive();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(presented.count(), 1);
        // The id is stored in the device defaults, so the note counts as seen beyond this
        // delegate's life.
        EXPECT_TRUE(deviceDefaults->stringArray(ReleaseNotesDeviceState::seenNoteIDsKey).value_or(QStringList()).contains(QStringLiteral("rn-1")));
    }
}
