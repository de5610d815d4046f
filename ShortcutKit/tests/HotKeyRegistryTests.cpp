/*
 * Exercises CarbonShortcutManager on an in-memory backend: which hot keys it holds, and which of
 * those are grabbed from the system at a given moment. The two differ, since suspension, disabled
 * clients, an open menu or a refusal can leave a held hot key without a grab. A test changes the
 * registry's state, then presses or inspects the grabs through the state it shares with the
 * backend. With a menu open there are no grabs, so that test sends Qt key events to a widget
 * instead. InterceptedShortcutCapture is tested as a client of the same registry.
 */
#include "ShortcutKit/CarbonShortcutManager.h"
#include "ShortcutKit/tests/FakeHotKeyBackend.h"
#include "ShortcutKit/tests/ShortcutTestSupport.h"

#include "TestSupport/TestSupport.h"

#include <QKeyEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The registry owns its backend, so the test keeps its own pointer to the backend's state. The
// state must be declared first: the registry's initializer copies the pointer.
struct Registry {
    std::shared_ptr<FakeHotKeyBackend::State> system = std::make_shared<FakeHotKeyBackend::State>();
    CarbonShortcutManager registry{std::make_unique<FakeHotKeyBackend>(system)};
};

// Stands for the open menu: where key presses would go.
struct KeySink : QWidget {
    // Counts presses that got past the application's event filters; a swallowed one leaves it
    // unchanged.
    int presses = 0;
    bool event(QEvent* e) override
    {
        // Looks at the type alone, so auto-repeats count and releases do not.
        if (e->type() == QEvent::KeyPress)
            ++presses;
        return QWidget::event(e);
    }
};

const Shortcut kCtrlR(15, 0x100);

} // namespace

TEST(HotKeyRegistry, TokenIdsCountEveryRegistrationEvenARefusedOne)
{
    Registry r;
    r.system->refused.insert(kCtrlR);
    // The refused attempt still uses up id 1, which is why the next token is 2 although only one
    // hot key is held.
    EXPECT_FALSE(r.registry.registerHotKey(kCtrlR, false, {}));
    const auto second = r.registry.registerHotKey(kCtrlShiftV, false, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(r.registry.hotKeyCount(), 1);
    EXPECT_FALSE(isGrabbed(*r.system, kCtrlR));
    r.registry.unregisterHotKey(HotKeyToken{77}); // unknown: ignored
    r.registry.unregisterHotKey(*second);
    EXPECT_TRUE(r.system->grabs.empty());
}

TEST(HotKeyRegistry, SuspensionNestsAndSparesHotKeysThatIgnoreIt)
{
    Registry r;
    int ordinary = 0, intercepted = 0;
    const auto a = r.registry.registerHotKey(kCtrlShiftV, false, [&](const Shortcut&) { ++ordinary; });
    const auto b = r.registry.registerHotKey(Shortcut(53, 0x100), true, [&](const Shortcut&) { ++intercepted; });
    ASSERT_TRUE(a && b);

    // Two suspensions need two resumes: the count goes 2, 1, 0, and the ordinary hot key gets its
    // grab back only at 0.
    r.registry.suspend();
    r.registry.suspend();
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*a));
    EXPECT_EQ(pressGrabbed(*r.system, kCtrlShiftV), 0);
    // The hot key registered with true keeps its grab during suspension, so one grab fires.
    EXPECT_EQ(pressGrabbed(*r.system, Shortcut(53, 0x100)), 1);
    EXPECT_EQ(intercepted, 1);

    r.registry.resume();
    EXPECT_EQ(r.registry.suspensionCount(), 1);
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*a));
    r.registry.resume();
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*a));
    // The count must not fall to -1, or the next suspend would only bring it back to 0.
    r.registry.resume(); // at 0: nothing
    EXPECT_EQ(r.registry.suspensionCount(), 0);
    EXPECT_EQ(pressGrabbed(*r.system, kCtrlShiftV), 1);
    EXPECT_EQ(ordinary, 1);

    // Disabled clients behave as suspended.
    r.registry.setClientsEnabled(false);
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*a));
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*b));
    r.registry.setClientsEnabled(true);
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*a));
}

TEST(HotKeyRegistry, ARefusalDuringAnUpdateIsRetriedAtTheNext)
{
    Registry r;
    const auto a = r.registry.registerHotKey(kCtrlShiftV, false, {});
    r.registry.suspend();
    r.system->refused.insert(kCtrlShiftV);
    // The grab fails here, yet the hot key stays in the registry without one. That is what lets a
    // later update try again without a new registration.
    r.registry.resume();
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*a));
    EXPECT_EQ(r.registry.hotKeyCount(), 1);
    r.system->refused.clear();
    r.registry.updateSuspensionState();
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*a));
}

TEST(HotKeyRegistry, WithAMenuOpenKeyPressesFireThroughTheApplicationFilter)
{
    Registry r;
    KeySink field;
    int fired = 0, ignoring = 0;
    const auto a = r.registry.registerHotKey(kCtrlShiftV, false, [&](const Shortcut& s) {
        EXPECT_EQ(s, kCtrlShiftV);
        ++fired;
    });
    r.registry.registerHotKey(Shortcut(53, 0x100), true, [&](const Shortcut&) { ++ignoring; });

    // Menu mode gives up the grabs altogether and matches key events itself, so the flag that
    // spares a hot key from suspension does not keep its grab here.
    r.registry.setMenuOpen(true);
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*a));
    EXPECT_TRUE(r.system->grabs.empty()); // even those that ignore suspension

    // A registration while the menu is open waits for it to close.
    const auto late = r.registry.registerHotKey(kCtrlR, false, {});
    ASSERT_TRUE(late);
    EXPECT_FALSE(r.registry.isRegisteredWithSystem(*late));

    // sendEvent runs the application's event filters before the widget and returns when delivery
    // is done, so the counters can be read right after it.
    auto send = [&](QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers mods, bool repeat = false) {
        QKeyEvent event(type, key, mods, QString(), repeat);
        QCoreApplication::sendEvent(&field, &event);
    };
    const auto mods = Qt::ControlModifier | Qt::ShiftModifier;
    send(QEvent::KeyPress, Qt::Key_V, mods);                            // swallowed
    send(QEvent::KeyPress, Qt::Key_V, mods | Qt::KeypadModifier);       // lock-like flags do not matter
    EXPECT_EQ(field.presses, 0);
    send(QEvent::KeyPress, Qt::Key_V, mods, true);                      // repeat: passed on
    send(QEvent::KeyRelease, Qt::Key_V, mods);                          // release: passed on
    send(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier); // other mask
    EXPECT_EQ(fired, 2);
    // Five events: two fire and are swallowed, the repeat and the Alt press reach the field, and
    // the release reaches it uncounted.
    EXPECT_EQ(field.presses, 2); // the repeat and the other mask

    // Suspended ordinary hot keys do not fire through the filter; those that ignore suspension do.
    r.registry.suspend();
    send(QEvent::KeyPress, Qt::Key_V, mods);
    send(QEvent::KeyPress, Qt::Key_Escape, Qt::ControlModifier);
    // Only the V press adds to the earlier 2; Ctrl+Escape fires its handler and is swallowed.
    EXPECT_EQ(field.presses, 3);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(ignoring, 1);
    r.registry.resume();

    r.registry.setMenuOpen(false);
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*a));
    EXPECT_TRUE(r.registry.isRegisteredWithSystem(*late));
    send(QEvent::KeyPress, Qt::Key_V, mods);
    EXPECT_EQ(fired, 2); // the filter is gone
}

TEST(HotKeyRegistry, InterceptedCaptureHoldsOneHotKeyThatIgnoresSuspension)
{
    Registry r;
    // Declared after the registry, so it is destroyed before the registry it was built on.
    InterceptedShortcutCapture capture(r.registry);
    QList<Shortcut> captured;
    capture.start([&](const Shortcut& s) { captured << s; });
    // A second start must not add a hot key or a second delivery: the count stays 1 and one press
    // gives one captured entry.
    capture.start([&](const Shortcut& s) { captured << s; });
    EXPECT_EQ(r.registry.hotKeyCount(), 1);
    r.registry.suspend();
    EXPECT_EQ(pressGrabbed(*r.system, InterceptedShortcutCapture::interceptedShortcut()), 1);
    EXPECT_TRUE(captured.isEmpty()); // runs after the event
    EXPECT_TRUE(testsupport::waitUntil([&] { return !captured.isEmpty(); }));
    EXPECT_EQ(captured, QList<Shortcut>{Shortcut(53, 0x100)});
    capture.stop();
    EXPECT_EQ(r.registry.hotKeyCount(), 0);
    EXPECT_TRUE(r.system->grabs.empty());
    r.registry.resume();

    // Held by another program: absent.
    r.system->refused.insert(InterceptedShortcutCapture::interceptedShortcut());
    capture.start([](const Shortcut&) {});
    // A refused grab leaves the capture inactive and nothing behind in the registry.
    EXPECT_FALSE(capture.isActive());
    EXPECT_EQ(r.registry.hotKeyCount(), 0);
}
