/*
 * Checks shortcuts against a real X server: first how a Shortcut becomes text, a key sequence or a
 * menu match, then how registered hot keys fire. The hot key tests press keys with xdotool, wait
 * until a counter reaches its target, and call settle() before comparing the exact count, so that
 * a surplus run would have shown up by then. They share a fixture that builds the registry on the
 * X11 backend and the manager on top of that registry.
 */
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/tests/X11ShortcutTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Platform/Desktop/X11Keyboard.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace cocoa = platform::keys::CocoaModifier;
using platform::x11::Connection;

namespace {

// Counts the presses of one key that an object receives.
struct PressCounter : QObject {
    explicit PressCounter(int key) : key(key) {}
    int key;
    int presses = 0;
    // Returning false passes the event on, so counting does not change what the watched object
    // does with it.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == key)
            ++presses;
        return false;
    }
};

} // namespace

TEST(X11ShortcutText, DescriptionsOnAUsLayout)
{
    // Key names depend on the keyboard layout of the display, so it is fixed before any text is
    // compared. The setting stays in force after the test.
    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("us")}), 0);
    // Command reads as Ctrl, Option as Alt and Control as Super, and the text always lists them as
    // Super, Ctrl, Alt, Shift. So Shift with Command gives Ctrl+Shift+V.
    const struct {
        Shortcut shortcut;
        const char* text;
    } rows[] = {
        {Shortcut(KeyboardKey::v, cocoa::Shift | cocoa::Command), "Ctrl+Shift+V"},
        {Shortcut(KeyboardKey::leftBracket, cocoa::Command), "Ctrl+["},
        {Shortcut(KeyboardKey::f5, 0), "F5"},
        {Shortcut(KeyboardKey::space, cocoa::Option), "Alt+Space"},
        {Shortcut(KeyboardKey::keypad5, cocoa::Control), "Super+Num+5"},
        {Shortcut(KeyboardKey::a, cocoa::Control | cocoa::Option | cocoa::Shift | cocoa::Command), "Super+Ctrl+Alt+Shift+A"},
        {Shortcut(KeyboardKey::function, cocoa::Command), "Ctrl+\uFFFD"}, // no key the layout can type
        {Shortcut(qint64(10) /* no such key */, 0x800), "Alt+\uFFFD"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.shortcut.description(), QString::fromUtf8(row.text)) << row.text;

    EXPECT_EQ(layoutCharacter(KeyboardKey::a.rawValue), QStringLiteral("a"));
    EXPECT_EQ(Shortcut(KeyboardKey::v, cocoa::Command).keyEquivalent(), QKeySequence(Qt::CTRL | Qt::Key_V));
    EXPECT_EQ(Shortcut(KeyboardKey::leftBracket, cocoa::Command).keyEquivalent(),
              QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    // A key without a character still gets a description with a replacement mark, but its key
    // sequence is empty.
    EXPECT_TRUE(Shortcut(KeyboardKey::function, cocoa::Command).keyEquivalent().isEmpty());
}

TEST(X11ShortcutText, MenuSearchIsDepthFirstAndComparesWholeMasks)
{
    // The tree is First, Second (Plain, Nested), Third, Reload. Plain keeps no shortcut, so the
    // search also passes an item that has none.
    QMenu menu;
    QAction* first = menu.addAction(QStringLiteral("First"));
    QMenu* second = menu.addMenu(QStringLiteral("Second"));
    second->addAction(QStringLiteral("Plain"));
    QAction* nested = second->addAction(QStringLiteral("Nested"));
    QAction* third = menu.addAction(QStringLiteral("Third"));
    QAction* reload = menu.addAction(QStringLiteral("Reload"));
    reload->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));

    const Shortcut ctrlK(KeyboardKey::k, cocoa::Command);
    nested->setShortcut(ctrlK.keyEquivalent());
    third->setShortcut(ctrlK.keyEquivalent());
    EXPECT_EQ(ctrlK.menuItem(&menu), nested); // the second item's submenu beats the third item
    // Now First, Nested and Third all hold Ctrl+K, and First wins because the search meets it
    // before it enters the submenu.
    first->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    EXPECT_EQ(ctrlK.menuItem(&menu), first);

    EXPECT_FALSE(Shortcut(KeyboardKey::r, cocoa::Command).menuItem(&menu)); // Ctrl+Alt+R is not Ctrl+R
    EXPECT_EQ(Shortcut(KeyboardKey::r, cocoa::Command | cocoa::Option).menuItem(&menu), reload);
    // Extra modifiers in the question count too: three items hold Ctrl+K, yet Ctrl+Shift+K finds
    // none.
    EXPECT_FALSE(Shortcut(KeyboardKey::k, cocoa::Command | cocoa::Shift).menuItem(&menu));
    EXPECT_FALSE(Shortcut(KeyboardKey::keypad1, 0).menuItem(&menu));
}

class X11HotKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown() still runs, then with empty
        // pointers.
        ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("us")}), 0);
        defaults = platform::UserDefaults::suite(QStringLiteral("x11-hotkeys"));
        // Emptied before the manager is built, so shortcuts stored by an earlier test cannot take
        // part.
        defaults->removePersistentDomain();
        registry = std::make_unique<CarbonShortcutManager>(makeX11HotKeyBackend());
        manager = std::make_unique<ShortcutManager>(*defaults, *registry);
    }
    void TearDown() override
    {
        // The manager is built on the registry, so it goes first. settle() then lets the server
        // work through what the teardown sent before the next test grabs keys.
        manager.reset();
        registry.reset();
        settle();
    }

    // Declared in the order of dependence: members are destroyed in reverse, so the manager would
    // go first even without the resets.
    std::shared_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<CarbonShortcutManager> registry;
    std::unique_ptr<ShortcutManager> manager;
};

TEST_F(X11HotKeys, FiresOncePerPressAlsoThroughAnOpenMenuAndNotWhileSuspended)
{
    const auto config = ShortcutConfig::value(QStringLiteral("Activate"), QStringLiteral("activate"), kCtrlShiftV, true);
    int runs = 0;
    manager->onKeyDown(config, [&] { ++runs; });
    ASSERT_TRUE(manager->hasRegisteredHotKey(kCtrlShiftV));

    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+v")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return runs >= 1; }, 10000));
    settle();
    EXPECT_EQ(runs, 1);

    // A menu of ours is open: its keyboard grab silences ours; the filter fires instead.
    {
        QMenu menu;
        menu.addAction(QStringLiteral("Paste"));
        // The two counters belong together: the Down presses prove that keys do reach the menu, so
        // a zero for V means the press was taken and not that the menu got no input.
        PressCounter seenV(Qt::Key_V), seenDown(Qt::Key_Down);
        menu.installEventFilter(&seenV);
        menu.installEventFilter(&seenDown);
        menu.popup(QPoint(200, 200));
        // Both the manager and Qt must know of the open menu before the press is sent. An earlier
        // press could take the ordinary path and would prove nothing about menus.
        ASSERT_TRUE(testsupport::waitUntil([&] { return manager->isMenuOpen() && menu.isVisible(); }, 10000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return QApplication::activePopupWidget() == &menu; }, 10000));
        settle();
        ASSERT_TRUE(press(QStringLiteral("ctrl+shift+v")));
        EXPECT_TRUE(testsupport::waitUntil([&] { return runs >= 2; }, 10000));
        ASSERT_TRUE(press(QStringLiteral("Down"))); // an ordinary key still reaches the menu
        EXPECT_TRUE(testsupport::waitUntil([&] { return seenDown.presses >= 1; }, 10000));
        settle();
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(seenV.presses, 0); // the menu never saw the hot key's press
        menu.hide();
    }
    EXPECT_FALSE(manager->isMenuOpen());
    // Closing the menu must bring the ordinary path back, again with one run for one press.
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+v")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return runs >= 3; }, 10000));
    settle();
    EXPECT_EQ(runs, 3);

    // Suspended (a recorder records): the press reaches our focused widget instead.
    QWidget window;
    // The window owns the field. The counter is declared later and so is destroyed earlier; Qt
    // drops a destroyed event filter by itself.
    auto* field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    PressCounter fieldPresses(Qt::Key_V);
    field->installEventFilter(&fieldPresses);
    window.show();
    window.activateWindow();
    // Without the focus the field would get no key at all, and the wait for its press would time
    // out.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow() && field->hasFocus(); }, 10000));
    // The same press changes sides: while suspended it counts for the field and runs stays at 3,
    // and after resume() it makes runs 4 while the field stays at 1.
    registry->suspend();
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+v")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return fieldPresses.presses >= 1; }, 10000));
    settle();
    EXPECT_EQ(runs, 3);
    registry->resume();
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+v")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return runs >= 4; }, 10000));
    settle();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(fieldPresses.presses, 1);
}

TEST_F(X11HotKeys, ACombinationAnotherClientHoldsGivesNoneAndLeavesNothingGrabbed)
{
    // A connection of its own makes this a different client. X refuses a key grab only when
    // another client holds the combination.
    Connection other;
    ASSERT_TRUE(other.isOpen());
    platform::x11::Keyboard keyboard(&other);
    const auto keycode = keyboard.keycodeForKeysym('j');
    ASSERT_TRUE(keycode);
    using namespace platform::keys;
    // Only the bare combination is taken. Its Lock and NumLock variants stay free, so a
    // registration that fails half-way could be left holding some of them.
    const uint16_t mods = X11Control | X11Mod1;
    // The checked request waits for the server's answer, so the grab is in force before the
    // registry tries. Null means no error.
    ASSERT_EQ(xcb_request_check(other.xcb(), xcb_grab_key_checked(other.xcb(), 1, other.root(), mods, *keycode,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);

    const Shortcut ctrlAltJ(KeyboardKey::j, cocoa::Command | cocoa::Option);
    // Tried directly and then through the manager: both must fail, and the count of 0 shows that
    // neither attempt left an entry behind.
    EXPECT_FALSE(registry->registerHotKey(ctrlAltJ, false, {}));
    const auto config = ShortcutConfig::value(QStringLiteral("Other"), QStringLiteral("other"), ctrlAltJ, true);
    manager->onKeyDown(config, [] {});
    EXPECT_FALSE(manager->hasRegisteredHotKey(ctrlAltJ));
    EXPECT_EQ(registry->hotKeyCount(), 0);

    // Once the other client lets go, every Lock/NumLock variant is free: we kept none.
    xcb_ungrab_key(other.xcb(), *keycode, other.root(), mods);
    // The server must have handled the release before the next client asks, or the bare
    // combination could still be refused.
    other.sync();
    // A third client is needed because the registry's own connection could grab again what it
    // already holds, which would hide a leftover grab.
    Connection third;
    const uint16_t numLock = keyboard.numLockMask();
    // If no NumLock modifier is set, numLock is 0 and two variants repeat. That does no harm, as a
    // client may repeat its own grab.
    for (uint16_t variant : {uint16_t(0), X11Lock, numLock, uint16_t(numLock | X11Lock)}) {
        xcb_generic_error_t* error = xcb_request_check(
            third.xcb(), xcb_grab_key_checked(third.xcb(), 1, third.root(), uint16_t(mods | variant), *keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        EXPECT_EQ(error, nullptr) << variant;
        // The caller owns the error that xcb returns; free() accepts the null of the good case.
        free(error);
    }
}
