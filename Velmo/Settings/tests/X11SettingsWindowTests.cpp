// The settings window under a window manager: centred on each request, its
// top-left corner kept between panes, and a shortcut recorded in it grabbed
// at once and pressed from another client.

#include "Platform/Defaults/UserDefaults.h"
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "TestSupport/Alerts.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/InfoScreens/AboutView.h"
#include "Velmo/Settings/PreferencesWindowController.h"
#include "Velmo/Settings/ShortcutsViewController.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/WindowRouter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScreen>
#include <QToolBar>
#include <QTemporaryDir>

using Pane = PreferencesWindowController::Pane;
using Tab = WindowViewModel::PreferenceTab;
using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

// Goes through the xdotool program rather than QTest events, so clicks and keys pass the window
// manager and any key grabs on their way.
bool xdotool(const QStringList& args)
{
    return runProgram(QStringLiteral("xdotool"), args);
}

// Wires the path under test: a request sent on the model reaches the router through the
// subscription, and the requests object supplies the settings window. The settings are the shared
// defaults, while model, router and requests are built anew for each test.
class X11Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = AppSettings::sharedDefaultsPointer();
        // Without a tray: the panel opens centred, clear of the settings window.
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        requests = std::make_unique<PreferencesWindowRequests>(
            *model, PreferencesEnvironment{settings, [this] { return folder.path(); }});
        // Installed before the subscription below exists, so no window request can reach the
        // router without the settings window's part in place.
        requests->install(*router);
        subscription = model->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) { router->handleWindowRequest(request); });
    }
    void TearDown() override
    {
        // The subscription goes first because its callback dereferences the router. The rest
        // follows in the reverse order of SetUp, so the model, which the other two were built on,
        // is destroyed last.
        subscription = {};
        requests.reset();
        router.reset();
        model.reset();
    }
    // Sends the request the way the application would and reads the controller straight
    // afterwards, without waiting, so delivery has to happen within send(). EXPECT is used because
    // a fatal ASSERT can't stand in a function that returns a value.
    PreferencesWindowController* open(Tab::Kind kind)
    {
        model->showWindow.send(WindowViewModel::WindowType::preferences(Tab{kind}));
        PreferencesWindowController* controller = requests->preferencesWindowController();
        EXPECT_TRUE(controller);
        return controller;
    }
    // The window manager has framed the window and placed it.
    static bool framed(QWidget* window)
    {
        // Until the window manager adds its decorations, Qt reports the same rectangle for both
        // geometries. A difference therefore means the frame is there and positions that include
        // it can be compared.
        return window->isVisible() && window->frameGeometry() != window->geometry();
    }

    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<PreferencesWindowRequests> requests;
    platform::Cancellable subscription;
};

} // namespace

TEST_F(X11Settings, CentredOnEachRequestWithItsTopLeftKeptBetweenPanes)
{
    PreferencesWindowController* controller = open(Tab::Kind::shortcuts);
    QWidget* window = controller->window();
    ASSERT_TRUE(waitUntil([&] { return framed(window) && window->isActiveWindow(); }));
    const QRect available = QGuiApplication::screenAt(QCursor::pos())->availableGeometry();
    // Compares centre points and allows 2 pixels, since QRect::center() rounds to whole pixels. On
    // a 1024 pixel wide area starting at 0 the centre is 511, so a window centre from 509 to 513
    // passes. The geometry is read anew on each call, which lets waitUntil poll it.
    const auto centred = [&] {
        const QPoint offset = window->frameGeometry().center() - available.center();
        return qAbs(offset.x()) <= 2 && qAbs(offset.y()) <= 2;
    };
    EXPECT_TRUE(waitUntil(centred)) << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
                                    << window->frameGeometry().width() << "x" << window->frameGeometry().height()
                                    << " in " << available.width() << "x" << available.height() << " "
                                    << window->geometry().x() << "," << window->geometry().y();
    // Taken only after the wait for centring, as a corner read earlier could still change and
    // spoil the comparisons below.
    const QPoint topLeft = window->frameGeometry().topLeft();
    const int shortcutsHeight = window->height();

    controller->toolbarItem(Pane::labs)->trigger();
    // The two panes must differ in height: the next wait takes a changed window height as the sign
    // that the switch is done, and with equal heights it could only time out.
    ASSERT_NE(controller->paneView(Pane::labs)->height(), controller->paneView(Pane::shortcuts)->height());
    ASSERT_TRUE(waitUntil([&] { return window->height() != shortcutsHeight; }));
    // The corner is compared with its frame included, so a window centred anew for its new height
    // would fail here.
    EXPECT_EQ(window->frameGeometry().topLeft(), topLeft);
    controller->toolbarItem(Pane::shortcuts)->trigger();
    ASSERT_TRUE(waitUntil([&] { return window->height() == shortcutsHeight; }));
    EXPECT_EQ(window->frameGeometry().topLeft(), topLeft);

    // Moved away, then asked for again: centred again, on the pane asked for.
    window->move(available.topLeft() + QPoint(20, 20));
    // Waits for the move to take effect. Otherwise the centring check after the next request could
    // pass on the old position.
    ASSERT_TRUE(waitUntil([&] { return !centred(); }));
    // The same pointer shows that a second request reuses the open window instead of building
    // another.
    EXPECT_EQ(open(Tab::Kind::about), controller);
    EXPECT_TRUE(waitUntil(centred));
    EXPECT_EQ(window->windowTitle(), "About");
}

// openbox takes Alt+click for moving windows: Shift+click on About's
// toolbar item shows the usage statistics, a plain click does not.
TEST_F(X11Settings, ShiftClickOnAboutShowsTheUsageStatistics)
{
    PreferencesWindowController* controller = open(Tab::Kind::general);
    QWidget* window = controller->window();
    ASSERT_TRUE(waitUntil([&] { return framed(window) && window->isActiveWindow(); }));
    // An ASSERT inside the lambda leaves only the lambda, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const auto clickItem = [&](Pane pane, bool shift) {
        QWidget* button = controller->toolbar()->widgetForAction(controller->toolbarItem(pane));
        ASSERT_TRUE(button);
        const QPoint at = button->mapToGlobal(button->rect().center());
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
        // Key down, click and key up go in one xdotool call, so Shift is held for exactly this
        // click and is released before the next one.
        if (shift)
            ASSERT_TRUE(xdotool({"keydown", "shift", "click", "1", "keyup", "shift"}));
        else
            ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(waitUntil([&] { return controller->paneView(pane) && controller->paneView(pane)->isVisible(); }));
    };
    // True only when the About view exists, is in debug mode and holds the list widget; the mode
    // alone is not enough.
    const auto statistics = [&] {
        auto* view = controller->paneView(Pane::about)->findChild<AboutView*>();
        return view && view->debugMode() && view->findChild<QWidget*>(QStringLiteral("statisticsList"));
    };
    ASSERT_NO_FATAL_FAILURE(clickItem(Pane::about, false));
    EXPECT_FALSE(statistics());
    // Leaves About first. With its pane still visible, the wait in clickItem would succeed at
    // once, whatever the second click did.
    ASSERT_NO_FATAL_FAILURE(clickItem(Pane::general, false));
    ASSERT_NO_FATAL_FAILURE(clickItem(Pane::about, true));
    EXPECT_TRUE(waitUntil(statistics));
}

TEST_F(X11Settings, ARecordedShortcutIsGrabbedAtOnceAndOpensThePanel)
{
    ShortcutManager& manager = ShortcutManager::shared();
    const ShortcutConfig& slot = shortcutslots::showInterface();
    registerShowInterfaceShortcut(*router);
    const Shortcut original = *manager.shortcut(slot);
    // Checked up front so that the later check for the released key proves a change, not a grab
    // that was never made.
    ASSERT_TRUE(manager.hasRegisteredHotKey(original));

    PreferencesWindowController* controller = open(Tab::Kind::shortcuts);
    QWidget* window = controller->window();
    ASSERT_TRUE(waitUntil([&] { return framed(window) && window->isActiveWindow(); }));
    auto* pane = qobject_cast<ShortcutsViewController*>(controller->paneView(Pane::shortcuts));
    ASSERT_TRUE(pane);
    QStringList texts;
    // A recorder without a shortcut adds an empty string, so the list keeps one entry per recorder
    // and the comparison also covers their number and order.
    for (ShortcutRecorderView* recorder : pane->recorders())
        texts << (recorder->shortcut() ? recorder->viewModel()->displayText() : QString());
    EXPECT_EQ(texts, QStringList({"Ctrl+Shift+V", "Ctrl+R", "Ctrl+Shift+[", "Ctrl+Shift+]", "", "", "", "", ""}));

    // Clicked and typed as a person does, through the X server.
    ShortcutRecorderView* recorder = pane->recorders().first();
    const QPoint centre = recorder->mapToGlobal(QPoint(40, recorder->height() / 2));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    // The chord is sent only once the recorder is listening; typed earlier, it would not be
    // recorded.
    ASSERT_TRUE(waitUntil([&] { return recorder->isRecording(); }));
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+b"}));
    const Shortcut recorded(KeyboardKey::b, 0x100000 | 0x80000);
    ASSERT_TRUE(waitUntil([&] { return manager.shortcut(slot) == recorded; }));
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl+Alt+B");
    // The swap is complete when the new chord is grabbed and the old one is let go, both while the
    // settings window is still open.
    EXPECT_TRUE(manager.hasRegisteredHotKey(recorded));
    EXPECT_FALSE(manager.hasRegisteredHotKey(original));

    window->close();
    // With the controller gone, the key press below shows that the grab doesn't depend on the
    // settings window.
    ASSERT_TRUE(waitUntil([&] { return !requests->preferencesWindowController(); }));
    // Pressed while another program's window is active: the panel opens.
    testsupport::ForeignWindow foreign("Foreign", 4343);
    // Activating the foreign window first means the panel can't be active already when the chord
    // is pressed.
    ASSERT_TRUE(foreign.activate());
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+b"}));
    EXPECT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }));

    // The manager is shared and outlives this test, so the original chord is put back. The handler
    // is removed because it was registered with this test's router, which TearDown destroys.
    manager.setShortcut(original, slot);
    manager.removeHandlers(slot);
}

// The recorder once took Ctrl+C, Ctrl+R (Reset State) and Ctrl+Shift+[ as
// the shortcut that opens Velmo: it checked menu keys only for menu slots
// and other slots only when an action was attached to them.
TEST_F(X11Settings, KeysOfVelmosSlotsMenusAndEveryApplicationsEditingAreRefusedForActivateVelmo)
{
    ShortcutManager& manager = ShortcutManager::shared();
    const ShortcutConfig& slot = shortcutslots::showInterface();
    const Shortcut original = *manager.shortcut(slot);
    // The application's menu keys and slots, as Velmo installs them; no
    // action is attached to any slot.
    ShortcutMenuItems menuItems(*model, manager);
    menuItems.updateShortcutMenuKeyEquivalents();
    ShortcutRecorderView::setMainMenu(menuItems.menu());
    ShortcutRecorderView::setApplicationSlots([] { return shortcutslots::all(); });
    // Runs on early returns from a failed ASSERT too. Being declared after menuItems, the guard is
    // destroyed before it, so the recorder's static menu pointer is cleared while the menu still
    // exists.
    const auto restore = qScopeGuard([&] {
        manager.setShortcut(original, slot);
        ShortcutRecorderView::setMainMenu(nullptr);
        ShortcutRecorderView::setApplicationSlots({});
    });

    PreferencesWindowController* controller = open(Tab::Kind::shortcuts);
    QWidget* window = controller->window();
    ASSERT_TRUE(waitUntil([&] { return framed(window) && window->isActiveWindow(); }));
    auto* pane = qobject_cast<ShortcutsViewController*>(controller->paneView(Pane::shortcuts));
    ASSERT_TRUE(pane);
    ShortcutRecorderView* recorder = pane->recorders().first();
    const QPoint centre = recorder->mapToGlobal(QPoint(40, recorder->height() / 2));
    // Clicked as a person does, once the window is active again.
    auto startRecording = [&] {
        // (mousemove --sync would wait for a motion that never comes once
        // the pointer is there already.)
        return waitUntil([&] { return window->isActiveWindow(); })
            && xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"})
            && waitUntil([&] { return recorder->isRecording(); });
    };

    // Each row holds the chord in xdotool's key names, then the alert's text and its informative
    // text. The first two rows are refused as common editing keys, the last two because a menu
    // item has them.
    const struct {
        const char* keys;
        const char* alert;
        const char* reason;
    } rows[] = {
        {"ctrl+c", "The \"Ctrl+C\" shortcut can't be used!",
         "Every application needs it for editing: as a global shortcut it would stop working everywhere else."},
        {"ctrl+shift+z", "The \"Ctrl+Shift+Z\" shortcut can't be used!",
         "Every application needs it for editing: as a global shortcut it would stop working everywhere else."},
        {"ctrl+r", "The \"Ctrl+R\" shortcut can't be used!", "It's already used by the \"Reset State\" menu item."},
        {"ctrl+shift+bracketleft", "The \"Ctrl+Shift+[\" shortcut can't be used!",
         "It's already used by the \"Show Previous List\" menu item."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        ASSERT_TRUE(startRecording());
        QString text, reason;
        // The first callback reads and closes the alert, the second types the chord that brings it
        // up. Both share the strings declared outside, which are empty again for each row.
        testsupport::whileAlertShows(
            [&](QMessageBox& box) {
                text = box.text();
                reason = box.informativeText();
                box.accept();
            },
            [&] {
                ASSERT_TRUE(xdotool({"key", QString::fromLatin1(row.keys)}));
                // Filled text proves the alert appeared, and no modal widget proves it has gone.
                // Only then can the next round click the recorder.
                ASSERT_TRUE(waitUntil([&] { return !text.isEmpty() && !QApplication::activeModalWidget(); }));
            });
        EXPECT_EQ(text, QString::fromUtf8(row.alert));
        EXPECT_EQ(reason, QString::fromUtf8(row.reason));
        EXPECT_EQ(manager.shortcut(slot), original);
    }
    // A slot's own key for another slot: Show Next List's is refused too,
    // told by the slot's name when no menu shows it.
    menuItems.menu()->clear();
    {
        SCOPED_TRACE("a slot without a menu item");
        ASSERT_TRUE(startRecording());
        QString reason;
        testsupport::whileAlertShows(
            [&](QMessageBox& box) {
                reason = box.informativeText();
                box.accept();
            },
            [&] {
                // With the menu emptied, only the slot list can still refuse this chord, and so
                // the reason names a shortcut instead of a menu item.
                ASSERT_TRUE(xdotool({"key", "ctrl+shift+bracketright"}));
                ASSERT_TRUE(waitUntil([&] { return !reason.isEmpty() && !QApplication::activeModalWidget(); }));
            });
        EXPECT_EQ(reason, QStringLiteral("It's already used by the \"%1\" shortcut.").arg(shortcutslots::selectNextList().name));
    }
    // The default stays allowed, and a free chord is taken.
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+h"}));
    const Shortcut recorded(KeyboardKey::h, 0x100000 | 0x80000);
    // Shows that the refusals before it have not left the recorder unable to accept a chord. The
    // scope guard puts the original back afterwards.
    EXPECT_TRUE(waitUntil([&] { return manager.shortcut(slot) == recorded; }));
}
