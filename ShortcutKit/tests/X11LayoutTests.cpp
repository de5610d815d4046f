/*
 * Checks on a real X server that a shortcut belongs to a physical key while its text follows the
 * keyboard layout. Layouts are changed with setxkbmap, or by locking a layout group from a second
 * connection, and the tests wait for the layout signal before they read any text. Key presses are
 * then sent by the name of the character, so the same name hits different physical keys under
 * different layouts. The keymap is the server's and outlasts a test, so the fixture sets the US
 * layout before and after each one.
 */
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/tests/X11ShortcutTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Desktop/X11Keyboard.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// The xcb header names a struct member explicit, which is a keyword in C++. The macro renames it
// for this include and must be undone at once, or it would change later code.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

namespace cocoa = platform::keys::CocoaModifier;
using platform::x11::Connection;
using platform::x11::Keyboard;

namespace {

// Runs setxkbmap and waits for the keymap-change events to reach us.
bool switchLayout(const QStringList& args)
{
    // Created before the program runs, so that a signal arriving during the run is counted.
    QSignalSpy changed(Keyboard::shared(), &Keyboard::layoutChanged);
    if (!testsupport::runProgram(QStringLiteral("setxkbmap"), args))
        return false;
    // The program's run turns the event loop: the signal may be in already.
    return !changed.isEmpty() || changed.wait(10000);
}

// Locks the keyboard's layout group from another client, as a desktop's
// layout switcher does.
bool lockGroup(uint8_t group)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ok = false;
    // The server accepts XKB requests from a client only after this handshake. Without a reply, ok
    // stays false and the lock is skipped.
    if (auto* reply = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr)) {
        ok = reply->supported;
        free(reply);
    }
    if (ok) {
        // The 1 before the group says that the group is to be locked; the zeros leave modifiers
        // and latches alone. Checking the request waits for the server's answer, so it has been
        // processed before the connection closes.
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
        ok = error == nullptr;
        free(error);
    }
    xcb_disconnect(c);
    return ok;
}

// Records what a focused field of ours receives, as a recorder would.
struct Recorder : QObject {
    QList<Shortcut> recorded;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress)
            if (auto s = Shortcut::fromEvent(*static_cast<QKeyEvent*>(e)))
                recorded << *s;
        return false;
    }
};

class X11Layouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Keyboard::shared());
        layoutCharacter(KeyboardKey::a.rawValue); // starts following the keymap
        // The result is not used here: the assertion on "y" below decides whether the layout is in
        // force.
        switchLayout({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"), QString()});
        settle();
        ASSERT_EQ(layoutCharacter(KeyboardKey::y.rawValue), QStringLiteral("y"));
    }
    void TearDown() override
    {
        switchLayout({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"), QString()});
        settle();
    }
};

} // namespace

TEST_F(X11Layouts, TextsFollowTheLayoutWhileRunning)
{
    // Both values are built once and kept through all the switches. Their codes stay the same, so
    // a changed text must have been worked out anew from the current layout.
    const Shortcut ctrlY(KeyboardKey::y, cocoa::Command);
    const Shortcut ctrlShiftV(KeyboardKey::v, cocoa::Command | cocoa::Shift);
    EXPECT_EQ(ctrlY.description(), "Ctrl+Y");

    ASSERT_TRUE(switchLayout({QStringLiteral("de")}));
    EXPECT_EQ(ctrlY.description(), "Ctrl+Z"); // the key types "z" there
    EXPECT_EQ(ctrlY.keyEquivalent(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_EQ(Shortcut(KeyboardKey::z, cocoa::Command).description(), "Ctrl+Y");
    EXPECT_EQ(Shortcut(KeyboardKey::minus, 0).description(), QString::fromUtf8("ß"));
    EXPECT_EQ(Shortcut(KeyboardKey::backtick, cocoa::Command).description(), "Ctrl+\uFFFD"); // a dead key
    EXPECT_EQ(Shortcut(KeyboardKey::f5, 0).description(), "F5");

    ASSERT_TRUE(switchLayout({QStringLiteral("ru")}));
    EXPECT_EQ(ctrlShiftV.description(), QString::fromUtf8("Ctrl+Shift+М"));
    // layoutCharacter gives the plain lower-case letter, while the description above shows a
    // capital.
    EXPECT_EQ(layoutCharacter(KeyboardKey::k.rawValue), QString::fromUtf8("л"));

    // Two layouts: the texts follow the group switch, and a Cyrillic group
    // shows the Latin one's characters.
    ASSERT_TRUE(switchLayout({QStringLiteral("-layout"), QStringLiteral("us,de"), QStringLiteral("-option"), QString()}));
    EXPECT_EQ(ctrlY.description(), "Ctrl+Y");
    {
        // A new spy for each switch, made before the lock. lockGroup does not run our event loop,
        // so the signal cannot arrive before wait(), and no check for an earlier one is needed.
        QSignalSpy changed(Keyboard::shared(), &Keyboard::layoutChanged);
        ASSERT_TRUE(lockGroup(1));
        ASSERT_TRUE(changed.wait(10000));
    }
    EXPECT_EQ(ctrlY.description(), "Ctrl+Z");
    {
        QSignalSpy changed(Keyboard::shared(), &Keyboard::layoutChanged);
        ASSERT_TRUE(lockGroup(0));
        ASSERT_TRUE(changed.wait(10000));
    }
    EXPECT_EQ(ctrlY.description(), "Ctrl+Y");

    ASSERT_TRUE(switchLayout({QStringLiteral("-layout"), QStringLiteral("us,ru"), QStringLiteral("-option"), QString()}));
    {
        QSignalSpy changed(Keyboard::shared(), &Keyboard::layoutChanged);
        ASSERT_TRUE(lockGroup(1));
        ASSERT_TRUE(changed.wait(10000));
    }
    // With Russian alone the V key read as a Cyrillic letter; with US beside it the text stays
    // Latin even while the Russian group is locked.
    EXPECT_EQ(ctrlShiftV.description(), "Ctrl+Shift+V");

    ASSERT_TRUE(switchLayout({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-option"), QString()}));
    EXPECT_EQ(ctrlShiftV.description(), "Ctrl+Shift+V");
}

TEST_F(X11Layouts, RecordAndFireOnGermanAndRussianLayouts)
{
    auto defaults = platform::UserDefaults::suite(QStringLiteral("x11-layouts"));
    // A registry of its own with the X11 backend makes real grabs, and a separate defaults suite
    // keeps these slots out of the standard one. The manager refers to both, so it is declared
    // last and destroyed first.
    CarbonShortcutManager registry(makeX11HotKeyBackend());
    ShortcutManager manager(*defaults, registry);

    QWidget window;
    auto* field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    Recorder recorder;
    field->installEventFilter(&recorder);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow() && field->hasFocus(); }, 10000));

    // A slot on the key that types "y" on a US layout.
    const Shortcut onY(KeyboardKey::y, cocoa::Command | cocoa::Shift);
    const auto slotY = ShortcutConfig::value(QStringLiteral("Y"), QStringLiteral("y"), onY, true);
    int runsY = 0;
    // With nothing stored for the slot, its default Ctrl+Shift+Y is what gets grabbed.
    manager.onKeyDown(slotY, [&] { ++runsY; });
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+y")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runsY == 1; }, 10000));

    // German: the same physical key types "z"; the grab stayed on it.
    ASSERT_TRUE(switchLayout({QStringLiteral("de")}));
    EXPECT_EQ(onY.description(), "Ctrl+Shift+Z");
    // On the German layout the name "z" leads to the physical key that was "y", so the slot fires
    // again and the count goes to 2.
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+z")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runsY == 2; }, 10000));
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+y"))); // another key now: reaches the field
    ASSERT_TRUE(testsupport::waitUntil([&] { return !recorder.recorded.isEmpty(); }, 10000));
    // Taking the entry out empties the list, so the next wait cannot be met by an old key.
    EXPECT_EQ(recorder.recorded.takeFirst(), Shortcut(KeyboardKey::z, cocoa::Command | cocoa::Shift));
    // Gives a wrongly fired hot key time to arrive before the count is checked to be still 2.
    settle();
    EXPECT_EQ(runsY, 2);
    // The slot's physical key again, but without Shift: the mask does not match the grab, so the
    // field receives it.
    ASSERT_TRUE(press(QStringLiteral("ctrl+z")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !recorder.recorded.isEmpty(); }, 10000));
    EXPECT_EQ(recorder.recorded.takeFirst(), Shortcut(KeyboardKey::y, cocoa::Command));

    // Russian: recording works from the physical key, and so does firing.
    ASSERT_TRUE(switchLayout({QStringLiteral("ru")}));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+Cyrillic_el")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !recorder.recorded.isEmpty(); }, 10000));
    // The event carries a Cyrillic letter, which names no key of the table, so the K has to come
    // from the key code.
    EXPECT_EQ(recorder.recorded.takeFirst(), Shortcut(KeyboardKey::k, cocoa::Command | cocoa::Option));

    const Shortcut ctrlShiftV(KeyboardKey::v, cocoa::Command | cocoa::Shift);
    const auto slotV = ShortcutConfig::value(QStringLiteral("V"), QStringLiteral("v"), ctrlShiftV, true);
    int runsV = 0;
    manager.onKeyDown(slotV, [&] { ++runsV; });
    // Asserted before the press, so that a failed grab is not taken for a lost key.
    ASSERT_TRUE(manager.hasRegisteredHotKey(ctrlShiftV));
    ASSERT_TRUE(press(QStringLiteral("ctrl+shift+Cyrillic_em")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runsV == 1; }, 10000));
    settle();
    EXPECT_EQ(runsV, 1);
    // A grabbed key goes to the slot and must not reach the focused field as well.
    EXPECT_TRUE(recorder.recorded.isEmpty());
}
