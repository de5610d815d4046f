// The window router on a real X server with openbox: one panel for every
// show, hiding when another window is clicked, Escape and Ctrl+W.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport/X11TestSupport.h"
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
#include <QWindow>

using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

bool xdotool(const QStringList& args) { return runProgram(QStringLiteral("xdotool"), args); }

int floatPanelCount()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<PasteFloatPanel*>(widget) != nullptr;
    return count;
}

class X11Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = AppSettings::sharedDefaultsPointer();
        settings->remove(rawValue(AppSettingsKey::floatWindowRect));
        // Without a tray or a stored frame: centred, clear of the other window.
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        subscription = model->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) { router->handleWindowRequest(request); });
    }
    void TearDown() override
    {
        router.reset();
        model.reset();
    }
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
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(showAndFocus());
    ASSERT_LT(router->floatPanel()->geometry().right(), 1000);
    PasteFloatPanel* panel = router->floatPanel();
    for (int i = 0; i < 3; ++i) {
        router->statusItemClicked();
        ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
        router->statusItemClicked();
        ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
        model->showWindow.send(WindowViewModel::WindowType::preferences({}));
        ASSERT_TRUE(panel->isVisible());
    }
    EXPECT_EQ(router->floatPanel(), panel);
    EXPECT_EQ(floatPanelCount(), 1);
}

TEST_F(X11Router, ClickingAnotherWindowHidesAnUnpinnedPanelAndStoresItsFrame)
{
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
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

    settings->remove(rawValue(AppSettingsKey::floatWindowRect));
    model->isPinned = false;
    ASSERT_TRUE(showAndFocus());
    const QRect frame = router->floatPanel()->geometry();
    ASSERT_TRUE(clickForeign());
    EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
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
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
        EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); })) << key;
    }
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
}

TEST_F(X11Router, TheShowInterfaceHotKeyTogglesTheFocusedPanel)
{
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "1000", "300"}));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(foreign.window)}));
    registerShowInterfaceShortcut(*router);
    ASSERT_TRUE(ShortcutManager::shared().hasRegisteredHotKey(*ShortcutManager::shared().shortcut(showInterfaceShortcut())));

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
    ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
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
            returns = 0;
            hide();
            EXPECT_TRUE(waitUntil([&] { return !router->floatPanel()->isVisible(); }));
        }
        ShortcutManager::shared().removeHandlers(showInterfaceShortcut());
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
    EXPECT_EQ(returnsAfter([] { xdotool({"mousemove", "--sync", "1050", "330"}) && xdotool({"click", "1"}); }), 0);
}

TEST_F(X11FocusReturn, AWindowRequestLeavesTheFocusToTheNewWindow)
{
    EXPECT_EQ(returnsAfter([this] { model->showWindow.send(WindowViewModel::WindowType::standaloneWindow()); }), 0);
    ASSERT_TRUE(router->mainWindowController());
    router->mainWindowController()->window()->close();
}
