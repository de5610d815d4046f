// The window router offscreen: routing of every request, the panel's
// show and hide rules and the standalone window.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"
#include "Velmo/Windows/WindowRouter.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <QWindow>

using Kind = WindowViewModel::WindowType::Kind;
using WindowType = WindowViewModel::WindowType;

namespace {

// The model publishes window requests, and the subscription made in SetUp hands them to the
// router, so most tests drive the router through `showWindow` and then look at the panel, the
// standalone window and the model's flags. Tray clicks and the shortcut are called on the router
// directly. `pokes` counts the accessory mode signals.
class Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All tests share this suite name, so a value written by one could reach the next. The
        // keys that affect the state and placement of the windows are removed below, before the
        // model and the router are built.
        settings = platform::UserDefaults::suite(QStringLiteral("window-router-tests"));
        // A fatal failure in SetUp makes gtest skip the test body, so nothing runs on null
        // settings.
        ASSERT_TRUE(settings);
        for (const AppSettingsKey key : {AppSettingsKey::keepState, AppSettingsKey::appearPosition,
                                         AppSettingsKey::floatWindowRect})
            settings->remove(rawValue(key));
        settings->remove(QStringLiteral("detachedWindowRect"));
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        subscription = model->showWindow.publisher().sink(
            [this](const WindowType& request) { router->handleWindowRequest(request); });
        accessory = model->accessoryModePublisher.publisher().sink([this](platform::Unit) { ++pokes; });
        // Set after subscribing, so a signal that arrives while the fixture is being built is not
        // counted.
        pokes = 0;
    }
    void TearDown() override
    {
        // The router holds a reference to the model and so has to go first.
        router.reset();
        model.reset();
    }
    // With no handler registered for it, the preferences request brings up the panel. It takes the
    // same path through the subscription as the other requests.
    void showPanel() { model->showWindow.send(WindowType::preferences({})); }

    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    platform::Cancellable subscription;
    platform::Cancellable accessory;
    int pokes = 0;
};

} // namespace

TEST_F(Router, EveryRequestReachesItsRegisteredHandlerOnce)
{
    // Kinds the router cannot show until somebody registers a window for them. The standalone
    // window is not among them: the router can show it from the start.
    const QList<Kind> later = {Kind::editSmartList, Kind::editText, Kind::createTextClip, Kind::addExclusionRule,
                               Kind::preferences};
    for (Kind kind : later) {
        EXPECT_FALSE(router->canShow(kind)) << int(kind);
        EXPECT_FALSE(model->canShow(kind)) << "the window state asks the router " << int(kind);
    }
    EXPECT_TRUE(router->canShow(Kind::standaloneWindow));

    // Keyed by kind. `value()` gives 0 for a missing key, so a handler that was never reached
    // fails the comparison with 1 just as one reached twice does.
    QHash<int, int> reached;
    for (Kind kind : later)
        router->registerWindow(kind, [&reached](const WindowType& t) { ++reached[int(t.kind)]; });
    const QList<WindowType> requests = {WindowType::editSmartList(std::nullopt), WindowType::editText("item"),
                                        WindowType::createTextClip(std::nullopt),
                                        WindowType::addExclusionRule("item"), WindowType::preferences({})};
    for (const WindowType& request : requests)
        model->showWindow.send(request);
    for (Kind kind : later) {
        EXPECT_TRUE(router->canShow(kind));
        EXPECT_TRUE(model->canShow(kind));
        EXPECT_EQ(reached.value(int(kind)), 1) << int(kind);
    }
    // Only close pokes the accessory mode.
    EXPECT_EQ(pokes, 0);
    // The poke comes even though the request names no window.
    model->showWindow.send(WindowType::close(nullptr));
    EXPECT_EQ(pokes, 1);
}

TEST_F(Router, PreferencesShowsThePanelAndRequestsHideItUnlessPinned)
{
    showPanel();
    PasteFloatPanel* panel = router->floatPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());

    // A request for a window that does not exist yet still hides the panel.
    model->showWindow.send(WindowType::editText("item"));
    EXPECT_FALSE(panel->isVisible());

    showPanel();
    // The same pointer: hiding keeps the panel object, and the next show uses it again.
    EXPECT_EQ(router->floatPanel(), panel);
    model->isPinned = true;
    model->showWindow.send(WindowType::editText("item"));
    EXPECT_TRUE(panel->isVisible());
    // A direct hide respects the pin as well, not only one caused by a window request.
    router->hideFloatPanel(false);
    EXPECT_TRUE(panel->isVisible());

    // Ctrl+W: the close request hides an unpinned panel and pokes; pinned, only the poke.
    QTest::keyClick(panel, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(pokes, 1);
    model->isPinned = false;
    QTest::keyClick(panel, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(pokes, 2);
    // The panel is reused, so an opacity left below 1.0 after hiding would make the next show
    // translucent.
    EXPECT_EQ(panel->windowOpacity(), 1.0);
}

TEST_F(Router, ThePinKeepsItsWindowAboveOthersAndThePanelOpen)
{
    // With the new pin behaviour it pins the panel: another window taking
    // the focus no longer hides it.
    model->enableNewPinFeature = true;
    showPanel();
    PasteFloatPanel* panel = router->floatPanel();
    router->toggleAlwaysOnTop();
    EXPECT_TRUE(model->isPinned());
    // Emitted by hand to stand for the loss of focus. With Escape and the direct hide after it,
    // three ways of hiding are tried against one pin.
    emit panel->didResignKey();
    QTest::keyClick(panel, Qt::Key_Escape);
    router->hideFloatPanel(false);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    router->toggleAlwaysOnTop();
    EXPECT_FALSE(model->isPinned());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "the panel floats pinned or not";
    emit panel->didResignKey();
    // Waits, because the hide after a loss of focus need not have happened when the signal
    // returns.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !panel->isVisible(); }));

    // Without it, the standalone window: kept above others while pinned.
    model->enableNewPinFeature = false;
    model->showWindow.send(WindowType::standaloneWindow());
    ASSERT_NE(router->mainWindowController(), nullptr);
    // The flags are read from the native window, which exists only once the widget has been
    // created; hence the fatal check that follows.
    QWindow* window = router->mainWindowController()->window()->windowHandle();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->flags().testFlag(Qt::WindowStaysOnTopHint));
    router->toggleAlwaysOnTop();
    EXPECT_TRUE(model->isPinned());
    EXPECT_TRUE(window->flags().testFlag(Qt::WindowStaysOnTopHint));
    // In Qt, changing a widget's window flags hides it, so the window has to be shown again after
    // the pin is toggled.
    EXPECT_TRUE(router->mainWindowController()->window()->isVisible());
    router->toggleAlwaysOnTop();
    EXPECT_FALSE(window->flags().testFlag(Qt::WindowStaysOnTopHint));

    // No window to pin: only the state flips.
    model->showWindow.send(WindowType::close(router->mainWindowController()->window()));
    // The controller goes away through the event loop. Without the wait the next toggle could
    // still find a window to pin.
    ASSERT_TRUE(testsupport::waitUntil([&] { return router->mainWindowController() == nullptr; }));
    router->toggleAlwaysOnTop();
    EXPECT_TRUE(model->isPinned());
}

TEST_F(Router, EscapeHidesThePanel)
{
    showPanel();
    PasteFloatPanel* panel = router->floatPanel();
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(Router, KeepStateOneResetsOnTrayAndShortcutShowsOnly)
{
    int resets = 0;
    // Counts only the requests to select the first entry; other selection targets add 0.
    auto resetSub = model->selectList.publisher().sink([&](WindowViewModel::SelectionTarget target) {
        resets += target == WindowViewModel::SelectionTarget::first;
    });
    // State 1 resets for the tray and the shortcut, but not for a deep link. States 0 and 2 do not
    // reset even for a trigger that would do so in state 1.
    const struct {
        qint64 keepState;
        const char* trigger;
        bool resets;
    } rows[] = {{1, "status-item", true}, {1, "global-shortcut", true}, {1, "deep-link", false},
                {0, "status-item", false}, {2, "global-shortcut", false}};
    for (const auto& row : rows) {
        settings->setInteger(rawValue(AppSettingsKey::keepState), row.keepState);
        resets = 0;
        // Every row has to start from a hidden panel, since the tray and the shortcut toggle: on a
        // visible panel they would hide it.
        router->orderOutFloatPanel();
        // Wrapped so that the characters are compared; `==` on two `const char*` would compare
        // addresses.
        if (QLatin1String(row.trigger) == QLatin1String("status-item"))
            router->statusItemClicked();
        else if (QLatin1String(row.trigger) == QLatin1String("global-shortcut"))
            router->toggleFromShortcut();
        else
            router->showFloatPanel(PasteFloatPanel::appearPosition(*settings), QStringLiteral("deep-link"), false);
        EXPECT_TRUE(router->isFloatPanelVisible()) << row.trigger;
        EXPECT_EQ(resets > 0, row.resets) << row.keepState << " " << row.trigger;
    }
}

TEST_F(Router, StandaloneWindowOpensBelowThePanelTogglesOnTrayAndClosesItsSlot)
{
    showPanel();
    // Taken while the panel is still showing, because the request below hides it and the window is
    // placed relative to this frame.
    const QRect panelFrame = router->floatPanel()->geometry();
    model->showWindow.send(WindowType::standaloneWindow());
    EXPECT_FALSE(router->floatPanel()->isVisible());
    ASSERT_NE(router->mainWindowController(), nullptr);
    EXPECT_TRUE(model->isStandaloneWindow());
    QWidget* window = router->mainWindowController()->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry().x(), panelFrame.x());
    EXPECT_EQ(window->geometry().width(), panelFrame.width());
    // Twenty taller with the bottom edge forty lower means the top edge moves down by twenty. A
    // panel at y 100 with height 400 has its bottom at 499; the window then has height 420, bottom
    // 539 and y 120.
    EXPECT_EQ(window->geometry().height(), panelFrame.height() + 20);
    EXPECT_EQ(window->geometry().bottom(), panelFrame.bottom() + 40);

    // The tray toggles the window and never opens the panel.
    router->statusItemClicked();
    // The window is only hidden: the same pointer is visible again after the next click.
    EXPECT_FALSE(window->isVisible());
    router->statusItemClicked();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(router->floatPanel()->isVisible());

    // Becomes null when the widget is destroyed, which a plain pointer could not show.
    QPointer<QWidget> guard(window);
    model->showWindow.send(WindowType::close(window));
    // The empty controller slot and the destruction of the widget are waited for separately, since
    // the second may come later.
    EXPECT_TRUE(testsupport::waitUntil([&] { return router->mainWindowController() == nullptr; }));
    EXPECT_FALSE(model->isStandaloneWindow());
    EXPECT_GE(pokes, 2);
    EXPECT_TRUE(testsupport::waitUntil([&] { return guard.isNull(); }));
}

TEST_F(Router, PreparedPanelIsMadeHiddenAndReusedByTheFirstShow)
{
    bool prepared = false;
    router->prepareFloatPanel([&] { prepared = true; });
    // Nothing happens before the event loop turns.
    EXPECT_EQ(router->floatPanel(), nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return prepared; }));
    PasteFloatPanel* panel = router->floatPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());
    // Qt sets this attribute once the native window exists, so preparation has done that work too
    // and not merely constructed the object.
    EXPECT_TRUE(panel->testAttribute(Qt::WA_WState_Created));

    showPanel();
    EXPECT_EQ(router->floatPanel(), panel);
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(Router, AShowDuringPreparationLeavesOnePanelShown)
{
    bool prepared = false;
    router->prepareFloatPanel([&] { prepared = true; });
    // Sent before the event loop has turned, so the show makes the panel itself and the
    // preparation queued earlier finds it already there.
    showPanel();
    PasteFloatPanel* panel = router->floatPanel();
    ASSERT_NE(panel, nullptr);
    // The callback still comes, although the show was faster, and the checks below confirm that
    // preparing neither replaces nor hides the visible panel.
    ASSERT_TRUE(testsupport::waitUntil([&] { return prepared; }));
    EXPECT_EQ(router->floatPanel(), panel);
    EXPECT_TRUE(panel->isVisible());

    // Hidden between two steps: the rest is still done, on the same panel.
    router->orderOutFloatPanel();
    prepared = false;
    router->prepareFloatPanel([&] { prepared = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return prepared; }));
    EXPECT_EQ(router->floatPanel(), panel);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(Router, PreparationEndsQuietlyWithTheRouter)
{
    bool prepared = false;
    router->prepareFloatPanel([&] { prepared = true; });
    // The router goes while its preparation is still queued. The callback must not run afterwards.
    router.reset();
    // Preparation runs in steps, so a second round gives a step queued during the first its chance
    // to run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(prepared);
}

// Every opening of the panel or the standalone window is one timed session,
// reported once its main-queue phase has run.
TEST_F(Router, EachOpeningIsTimedAndReportedWithWhatAskedForIt)
{
    InterfaceOpenProfiler profiler;
    std::vector<InterfaceOpenEvent> reports;
    std::vector<int> sequences;
    // Called once for each finished session. The event and the sequence number are stored side by
    // side, so the same index belongs to the same opening.
    profiler.setRecorder([&](const InterfaceOpenSession& session) {
        reports.push_back(interfaceOpenEvent(session));
        sequences.push_back(session.sequence);
    });
    router->setInterfaceOpenProfiler(&profiler);
    settings->setInteger(rawValue(AppSettingsKey::appearPosition), 1); // at the pointer
    // Indexes `reports` directly, so it may be used only after the wait for that report has
    // succeeded.
    const auto value = [&](size_t i, const char* key) { return reports[i].metadata.value(QString::fromLatin1(key)); };

    router->statusItemClicked();
    EXPECT_EQ(profiler.activeSession(), nullptr) << "active only while the opening runs";
    EXPECT_TRUE(reports.empty()) << "reported from the main queue";
    ASSERT_TRUE(testsupport::waitUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(value(0, "presentation"), DiagnosticValue("float-panel"));
    EXPECT_EQ(value(0, "trigger"), DiagnosticValue("status-item"));
    EXPECT_EQ(value(0, "position"), DiagnosticValue("0")) << "the status item's click opens at the status item";
    EXPECT_EQ(value(0, "created"), DiagnosticValue(true));
    EXPECT_TRUE(value(0, "panelCreateMs"));
    EXPECT_TRUE(value(0, "orderFrontMs"));
    EXPECT_TRUE(value(0, "asyncDisplayMs"));
    EXPECT_EQ(value(0, "firstOpen"), DiagnosticValue(true));
    EXPECT_EQ(reports[0].level, DiagnosticLevel::info);
    EXPECT_EQ(reports[0].outcome, DiagnosticOutcome::success);

    // Shown and hidden again before the main queue got to it: not visible, a failure.
    router->hideFloatPanel(false);
    // The panel was hidden just before, so the shortcut opens it. This time the position comes
    // from the setting, 1, and not from the status item.
    router->toggleFromShortcut();
    // No event loop turn lies between the show and this hide, so the queued phase of the session
    // finds the panel gone.
    router->hideFloatPanel(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(value(1, "trigger"), DiagnosticValue("global-shortcut"));
    EXPECT_EQ(value(1, "position"), DiagnosticValue("1"));
    EXPECT_EQ(value(1, "created"), DiagnosticValue(false));
    EXPECT_FALSE(value(1, "panelCreateMs")) << "the panel is reused";
    EXPECT_EQ(reports[1].level, DiagnosticLevel::error);
    EXPECT_EQ(reports[1].outcome, DiagnosticOutcome::failure);

    // The standalone window: made once, then brought to the front.
    model->showWindow.send(WindowType::standaloneWindow());
    ASSERT_TRUE(testsupport::waitUntil([&] { return reports.size() == 3; }));
    EXPECT_EQ(value(2, "presentation"), DiagnosticValue("standalone-window"));
    EXPECT_EQ(value(2, "trigger"), DiagnosticValue("window-request"));
    EXPECT_EQ(value(2, "created"), DiagnosticValue(true));
    EXPECT_EQ(value(2, "position"), DiagnosticValue("3"));
    EXPECT_EQ(reports[2].outcome, DiagnosticOutcome::success);
    // The standalone window exists, so the shortcut acts on it and not on the panel, and the
    // session reports nothing as created.
    router->toggleFromShortcut();
    ASSERT_TRUE(testsupport::waitUntil([&] { return reports.size() == 4; }));
    EXPECT_EQ(value(3, "presentation"), DiagnosticValue("standalone-window"));
    EXPECT_EQ(value(3, "trigger"), DiagnosticValue("global-shortcut"));
    EXPECT_EQ(value(3, "created"), DiagnosticValue(false));
    EXPECT_FALSE(value(3, "position"));
    EXPECT_TRUE(value(3, "panelPositionMs")) << "moved to the pointer";
    // Sessions are numbered in the order of opening, and the failed one keeps its number.
    EXPECT_EQ(sequences, (std::vector<int>{1, 2, 3, 4}));
    // One more turn, so that a second report of the same session would have a chance to show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.size(), 4u) << "each reported once";
}
