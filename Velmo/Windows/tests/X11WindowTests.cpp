// The window router on a real X server with openbox: one panel for every
// show, hiding when another window is clicked, Escape and Ctrl+W.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/Windows/tests/X11WindowsTestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Windows/WindowRouter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

using testsupport::runProgram;
using testsupport::waitUntil;
using windowstest::xdotool;

namespace {

// These tests drive one WindowRouter with real X input from xdotool and check what the X server,
// the window manager and Qt each report. A show starts either as a direct router call, as the
// global hot key, or as a request sent on the model that the fixture's subscription passes to the
// router. X and the window manager answer later than the call that caused a change, so most steps
// wait for a condition before the next one begins. Tests that register the hot key also remove its
// handler, because the shortcut manager is shared by the process while each router lives for one
// test.
int floatPanelCount()
{
    int count = 0;
    // The cast gives null for other widgets, so each panel adds 1. Hidden top-level widgets are
    // listed too, so a second panel that was merely hidden is still counted.
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<PasteFloatPanel*>(widget) != nullptr;
    return count;
}

// Each test gets a fresh model and router, but the settings behind them are the shared defaults,
// so stored values pass from one test to the next unless SetUp removes them.
class X11Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = AppSettings::sharedDefaultsPointer();
        // An earlier test that clicked away from the panel may have stored a frame here, and the
        // panel would then open there instead of at the position chosen below.
        settings->remove(rawValue(AppSettingsKey::floatWindowRect));
        // Without a tray or a stored frame: centred, clear of the other window.
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        // Stands in for the app's own wiring: without this sink, requests sent on the model would
        // not reach the router.
        subscription = model->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) { router->handleWindowRequest(request); });
    }
    void TearDown() override
    {
        // The router is built on the model, so it goes first.
        router.reset();
        model.reset();
    }
    // This is a toggle, so call it while the panel is hidden or lacks the focus; on a focused
    // panel it would hide it. The panel may not exist before the first show, hence the null test.
    // Gives false when the panel is not active in time.
    bool showAndFocus()
    {
        router->toggleFromShortcut();
        return waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); });
    }

    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    platform::Cancellable subscription;
};

} // namespace

TEST_F(X11Router, OnePanelForEveryShow)
{
    // With another platform plugin the windows would not be on the X server that xdotool acts on.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(showAndFocus());
    // The other tests put their foreign window at x = 1000, so the panel has to end left of that
    // for clicks there to miss it.
    ASSERT_LT(router->floatPanel()->geometry().right(), 1000);
    PasteFloatPanel* panel = router->floatPanel();
    for (int i = 0; i < 3; ++i) {
        router->statusItemClicked();
        ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
        router->statusItemClicked();
        ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
        // A request for a different window must leave the shown panel up.
        model->showWindow.send(WindowViewModel::WindowType::preferences({}));
        ASSERT_TRUE(panel->isVisible());
    }
    EXPECT_EQ(router->floatPanel(), panel);
    // The same pointer alone would not reveal a second panel made beside the first.
    EXPECT_EQ(floatPanelCount(), 1);
}

TEST_F(X11Router, ClickingAnotherWindowHidesAnUnpinnedPanelAndStoresItsFrame)
{
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
    // The point is 50 pixels right of and 30 below the position the window was moved to, so the
    // click lands inside it. If the pointer cannot be moved, no click is sent.
    const auto clickForeign = [&] {
        return xdotool({"mousemove", "--sync", "1050", "330"}) && xdotool({"click", "1"});
    };

    // Pinned: stays, but its frame is still stored.
    model->isPinned = true;
    ASSERT_TRUE(showAndFocus());
    ASSERT_TRUE(clickForeign());
    ASSERT_TRUE(waitUntil([&] { return !router->floatPanel()->isActiveWindow(); }));
    EXPECT_TRUE(waitUntil([&] { return settings->string(rawValue(AppSettingsKey::floatWindowRect)).has_value(); }));
    EXPECT_TRUE(router->floatPanel()->isVisible());

    // Cleared so that the frame read at the end can only come from the unpinned hide, not from the
    // pinned part above.
    settings->remove(rawValue(AppSettingsKey::floatWindowRect));
    // The panel is still visible here but has lost the focus, so the next toggle has to focus it
    // rather than hide it.
    model->isPinned = false;
    ASSERT_TRUE(showAndFocus());
    // Taken before the click, while the panel is still on screen, to compare with what gets
    // stored.
    const QRect frame = router->floatPanel()->geometry();
    ASSERT_TRUE(clickForeign());
    EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
    // Hiding has to leave the panel fully opaque, or a later show could start out see-through.
    EXPECT_EQ(router->floatPanel()->windowOpacity(), 1.0);
    const auto stored = settings->string(rawValue(AppSettingsKey::floatWindowRect));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->contains(QString::number(frame.width()))) << stored->toStdString();
}

TEST_F(X11Router, EscapeAndCtrlWHideTheFocusedPanel)
{
    // Shown by the hot key, as a person does.
    registerShowInterfaceShortcut(*router);
    for (const char* key : {"Escape", "ctrl+w"}) {
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
        ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }))
            << key << " visible " << (router->floatPanel() && router->floatPanel()->isVisible()) << " focus "
            << (QGuiApplication::focusWindow() == router->floatPanel()->windowHandle()) << " active " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
        // Clearing modifiers keeps Ctrl or Shift from the hot key out of this key press.
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
        EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); })) << key;
    }
    // The handler refers to this test's router, which TearDown destroys.
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
}

TEST_F(X11Router, TheShowInterfaceHotKeyTogglesTheFocusedPanel)
{
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
    // With another program active, the key press can reach Velmo only through its global grab.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(foreign.window)}));
    registerShowInterfaceShortcut(*router);
    // Tells a hot key that could not be registered apart from a panel that fails to react to it.
    ASSERT_TRUE(ShortcutManager::shared().hasRegisteredHotKey(*ShortcutManager::shared().shortcut(showInterfaceShortcut())));

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
}

TEST_F(X11Router, APreparedPanelStaysOffScreenUntilTheHotKeyShowsIt)
{
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(foreign.window)}));
    bool prepared = false;
    router->prepareFloatPanel([&] { prepared = true; });
    ASSERT_TRUE(waitUntil([&] { return prepared; }));
    PasteFloatPanel* panel = router->floatPanel();
    ASSERT_NE(panel, nullptr);
    // Let a map or a focus change show up, were there one.
    QTest::qWait(200);
    // Making the panel must not map its window, and the next check shows that the window manager
    // still has the other program active.
    EXPECT_FALSE(panel->windowHandle()->isExposed());
    EXPECT_EQ(platform::activeWindow(platform::x11::Connection::shared()), quint32(foreign.window));

    registerShowInterfaceShortcut(*router);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    ASSERT_TRUE(waitUntil([&] { return panel->isActiveWindow() && panel->windowHandle()->isExposed(); }));
    // The hot key has to show the prepared panel, not make another.
    EXPECT_EQ(router->floatPanel(), panel);
    EXPECT_EQ(floatPanelCount(), 1);
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
}

namespace {

// The managed client windows, bottom to top, as the window manager stacks them.
QList<quint32> stackingOrder()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QList<quint32> order;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char* name = "_NET_CLIENT_LIST_STACKING";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    if (atom) {
        // The length 4096 counts 32-bit units, so up to 4096 window ids are read.
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        if (reply) {
            const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
            // The length is in bytes and an id takes four: 12 bytes are 3 windows.
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
                order << windows[i];
            free(reply);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return order;
}

} // namespace

TEST_F(X11Router, AnAlertIsNeverCoveredByThePanel)
{
    const struct {
        const char* what;
        bool pinned;
        bool alertFirst;
    } rows[] = {
        {"an alert over the pinned panel", true, false},
        {"an alert over the panel", false, false},
        {"the pinned panel shown while an alert is open", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        model->isPinned = row.pinned;
        QMessageBox alert(QMessageBox::Warning, QStringLiteral("Velmo"), QStringLiteral("An alert under test"),
                          QMessageBox::Ok);
        // Shown with show() rather than exec(), the alert is modal for Velmo's windows while the
        // test keeps running.
        alert.setWindowModality(Qt::ApplicationModal);
        if (row.alertFirst) {
            alert.show();
            ASSERT_TRUE(waitUntil([&] { return stackingOrder().contains(quint32(alert.winId())); }, 10000));
            router->toggleFromShortcut();
        } else {
            router->toggleFromShortcut();
            ASSERT_TRUE(waitUntil([&] {
                return router->floatPanel() && stackingOrder().contains(quint32(router->floatPanel()->winId()));
            }, 10000));
            alert.show();
        }
        PasteFloatPanel* panel = router->floatPanel();
        ASSERT_NE(panel, nullptr);
        // Either the panel went away, or the window manager stacks the alert above it.
        const auto uncovered = [&] {
            const QList<quint32> order = stackingOrder();
            const qsizetype alertAt = order.indexOf(quint32(alert.winId()));
            const qsizetype panelAt = order.indexOf(quint32(panel->winId()));
            return alertAt >= 0 && (!panel->isVisible() || (panelAt >= 0 && alertAt > panelAt));
        };
        EXPECT_TRUE(waitUntil(uncovered, 10000)) << "alert at " << stackingOrder().indexOf(quint32(alert.winId()))
                                                 << ", panel at " << stackingOrder().indexOf(quint32(panel->winId()));
        // The check above also accepts a hidden panel, which is wrong for a pinned one.
        if (row.pinned)
            EXPECT_TRUE(panel->isVisible()) << "a pinned panel stays";
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        shot.save(testsupport::homePath() + QStringLiteral("/alert-over-panel.png"));
        // The file in the home folder is overwritten by each row; here the row's index, 0 to 2,
        // keeps the pictures apart.
        if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
            shot.save(dir + QStringLiteral("/alert-over-panel-%1.png").arg(&row - rows));
        alert.close();
        // The panel has to be hidden before the next row, whose toggle is meant to show it.
        router->orderOutFloatPanel();
        ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    }
    model->isPinned = false;
}

namespace {

// The panel shown as by the hot key over another program's window, then hidden
// by `hide`: how often the focus was handed back. (Escape and Ctrl+W are
// typed in X11PasteBackConnection's tests, which check where the focus went.)
class X11FocusReturn : public X11Router {
protected:
    int returnsAfter(const std::function<void()>& hide)
    {
        testsupport::ForeignWindow foreign("Foreign", 4242);
        // EXPECT is used because ASSERT returns without a value, which a function returning int
        // does not allow.
        EXPECT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
        EXPECT_TRUE(foreign.activate());
        int returns = 0;
        router->setFocusReturn([&] {
            ++returns;
            platform::activateWindow(platform::x11::Connection::shared(), foreign.window, 0);
        });
        registerShowInterfaceShortcut(*router);
        // What the hot key runs (pressed here, its grab takes the focus from
        // the panel for a moment, which counts as a click elsewhere).
        router->toggleFromShortcut();
        // Keys go to the panel once the window manager has given it the focus.
        const bool shown = waitUntil([&] {
            return router->floatPanel() && router->floatPanel()->isActiveWindow()
                && platform::activeWindow(platform::x11::Connection::shared()) == router->floatPanel()->winId();
        }, 10000);
        EXPECT_TRUE(shown);
        if (shown) {
            // Only hand-backs caused by the hide count, not one made during the show.
            returns = 0;
            hide();
            EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
        }
        ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
        // The callback holds references to `returns` and `foreign`, which end with this function,
        // so it must be cleared first.
        router->setFocusReturn({});
        return returns;
    }
};

} // namespace

TEST_F(X11FocusReturn, TheShortcutAgainGivesTheFocusBack)
{
    EXPECT_EQ(returnsAfter([this] { router->toggleFromShortcut(); }), 1);
}

TEST_F(X11FocusReturn, AHideBeforeAPasteGivesTheFocusBack)
{
    EXPECT_EQ(returnsAfter([this] { router->orderOutFloatPanel(); }), 1);
}

TEST_F(X11FocusReturn, AClickElsewhereLeavesTheFocusThere)
{
    // The user has chosen the clicked window, so handing the focus back would take it away again.
    EXPECT_EQ(returnsAfter([] { xdotool({"mousemove", "--sync", "1050", "330"}) && xdotool({"click", "1"}); }), 0);
}

TEST_F(X11FocusReturn, AWindowRequestLeavesTheFocusToTheNewWindow)
{
    EXPECT_EQ(returnsAfter([this] { model->showWindow.send(WindowViewModel::WindowType::standaloneWindow()); }), 0);
    ASSERT_TRUE(router->mainWindowController());
    router->mainWindowController()->window()->close();
}

namespace {

// Another client's window that takes typing and, as toolkits do, stamps each
// key press into its _NET_WM_USER_TIME (what the window manager weighs
// against an activation's time).
class Typist {
public:
    Typist()
        : foreign("Typist", 4343)
    {
        // The server sends key presses to this client only when it selects them.
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_change_window_attributes(foreign.c, foreign.window, XCB_CW_EVENT_MASK, &mask);
        auto* r = xcb_intern_atom_reply(foreign.c, xcb_intern_atom(foreign.c, 0, 17, "_NET_WM_USER_TIME"), nullptr);
        userTime = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        xcb_flush(foreign.c);
    }
    // Reads the window's events; counts key presses.
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(foreign.c)) {
            // The top bit marks events sent by another client; masking it makes 0x82 and 0x02 both
            // count as a key press.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                ++keys;
                const uint32_t time = reinterpret_cast<xcb_key_press_event_t*>(event)->time;
                xcb_change_property(foreign.c, XCB_PROP_MODE_REPLACE, foreign.window, userTime, XCB_ATOM_CARDINAL, 32,
                                    1, &time);
                // Sent at once, so the new time can reach the window manager before the hot key is
                // pressed.
                xcb_flush(foreign.c);
            }
            free(event);
        }
    }

    testsupport::ForeignWindow foreign;
    xcb_atom_t userTime = XCB_ATOM_NONE;
    int keys = 0;
};

// The server's own input focus, which can differ from the window the window manager calls active.
// Gives 0 without a reply.
uint32_t inputFocus()
{
    xcb_connection_t* c = platform::x11::Connection::shared()->xcb();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const uint32_t focus = reply ? reply->focus : 0;
    free(reply);
    return focus;
}

} // namespace

TEST_F(X11Router, TheHotKeyFocusesThePanelOverATypingProgramEveryTime)
{
    Typist typist;
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(typist.foreign.window), "1000", "300"}));
    ASSERT_TRUE(typist.foreign.activate());
    registerShowInterfaceShortcut(*router);
    auto* x11 = platform::x11::Connection::shared();
    // Draining first keeps the typist's key count and user time current during each wait.
    const auto holds = [&](uint32_t window) {
        typist.drain();
        return inputFocus() == window && platform::activeWindow(x11) == window;
    };
    for (int show = 0; show < 6; ++show) {
        // From the second round on, this also checks that Escape gave the focus back; the wait
        // after the loop does so for the last round.
        ASSERT_TRUE(waitUntil([&] { return holds(typist.foreign.window); }, 10000)) << "show " << show;
        // The user types in the other program, then presses the hot key.
        const int typed = typist.keys;
        ASSERT_TRUE(xdotool({"key", "a"}));
        // The hot key waits until the typed key has been stamped, so every show competes with a
        // fresh user time.
        ASSERT_TRUE(waitUntil([&] { typist.drain(); return typist.keys > typed; }, 10000)) << "show " << show;
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
        ASSERT_TRUE(waitUntil([&] {
            return router->floatPanel() && router->floatPanel()->isVisible()
                && holds(quint32(router->floatPanel()->winId())) && router->floatPanel()->isActiveWindow();
        }, 10000)) << "show " << show << " focus " << inputFocus();
        // Still shown once Qt has caught up with the activation.
        QCoreApplication::processEvents();
        ASSERT_TRUE(router->floatPanel()->isVisible()) << "show " << show;
        ASSERT_TRUE(holds(quint32(router->floatPanel()->winId()))) << "show " << show;
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }, 10000)) << "show " << show;
    }
    ASSERT_TRUE(waitUntil([&] { return holds(typist.foreign.window); }, 10000));
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
}
