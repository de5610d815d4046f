/*
 * Runs the desktop services against a live X server and window manager: global hot keys, synthetic
 * key presses, frontmost application tracking, drag sources and window activation. Input comes
 * from xdotool, and other applications are played by separate X connections opened in this
 * process. Since the server and the window manager answer asynchronously, the tests wait for a
 * state with waitUntil before they check what follows from it. The shared hot key, keyboard and
 * pasteboard objects live on from test to test, so grabs and held keys are given back at the end.
 * One test uses a display that cannot be opened and expects errors instead.
 */
#include "Platform/Desktop/DragSource.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <cstdlib>

using namespace platform;
using testsupport::ForeignWindow;

namespace {

bool run(const QStringList& args)
{
    return testsupport::runProgram(QStringLiteral("xdotool"), args);
}

// Spins the loop until the server has handled everything sent so far.
void settle()
{
    // Used ahead of checks that a count has not grown. waitUntil can show that something happened,
    // but not that nothing more is on its way.
    x11::Connection::shared()->sync();
    QCoreApplication::processEvents();
    x11::Connection::shared()->dispatchPending();
}

} // namespace

TEST(X11Keys, LayoutCharacterFollowsTheKeyboard)
{
    EXPECT_EQ(keys::layoutCharacter(9), QStringLiteral("v"));
    EXPECT_EQ(keys::layoutCharacter(33), QStringLiteral("["));
    EXPECT_FALSE(keys::layoutCharacter(36)); // Return has no character
    EXPECT_FALSE(keys::layoutCharacter(63)); // Fn
}

TEST(X11HotKeys, FiresOncePerPressAndReleases)
{
    // The registry is shared and the handler captures a local by reference, so the hot key has to
    // be unregistered before this test returns.
    GlobalHotKeys* hotKeys = GlobalHotKeys::shared();
    int fired = 0;
    const int id = hotKeys->registerHotKey(40 /* k */, keys::CarbonModifier::Command | keys::CarbonModifier::Shift,
                                           [&] { ++fired; });
    // Command is Ctrl on X11, so this is the combination registered above.
    ASSERT_TRUE(run({QStringLiteral("key"), QStringLiteral("ctrl+shift+k")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return fired >= 1; }, 10000));
    settle();
    // The wait ends at the first call. The exact count after settling catches a second call for
    // the same press, for instance one made on its release.
    EXPECT_EQ(fired, 1);

    // Caps Lock on: still one press, one call.
    ASSERT_TRUE(run({QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
    ASSERT_TRUE(run({QStringLiteral("key"), QStringLiteral("ctrl+shift+k")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return fired >= 2; }, 10000));
    // Toggles the lock off again, since its state belongs to the server and would carry over into
    // later tests.
    ASSERT_TRUE(run({QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
    settle();
    EXPECT_EQ(fired, 2);

    hotKeys->unregisterHotKey(id);
    hotKeys->unregisterHotKey(id); // unknown ids are ignored
    ASSERT_TRUE(run({QStringLiteral("key"), QStringLiteral("ctrl+shift+k")}));
    settle();
    EXPECT_EQ(fired, 2);
}

TEST(X11HotKeys, ACombinationHeldByAnotherClientFails)
{
    // Key grabs conflict between clients, not within one, so the competing grab needs a connection
    // of its own.
    x11::Connection other;
    ASSERT_TRUE(other.isOpen());
    x11::Keyboard keyboard(&other);
    const auto keycode = keyboard.keycodeForKeysym('j');
    ASSERT_TRUE(keycode);
    // Ctrl with Mod1 is what Command with Option turns into, so this takes the very combination
    // asked for below. The checked request lets xcb_request_check return the error, and null means
    // that the grab succeeded.
    auto cookie = xcb_grab_key_checked(other.xcb(), 1, other.root(), keys::X11Control | keys::X11Mod1, *keycode,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    ASSERT_EQ(xcb_request_check(other.xcb(), cookie), nullptr);

    const qint64 mods = keys::CarbonModifier::Command | keys::CarbonModifier::Option;
    try {
        GlobalHotKeys::shared()->registerHotKey(38 /* j */, mods, [] {});
        FAIL() << "the grab should be refused";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), DesktopErrorDomain);
        EXPECT_EQ(e.code(), DesktopError::HotKeyTaken);
    }
    // Function has no X11 modifier, so a combination that needs it is refused with an error.
    EXPECT_THROW(GlobalHotKeys::shared()->registerHotKey(38, keys::CarbonModifier::Function, [] {}), Error);

    // Once the other client lets go, the combination is ours.
    xcb_ungrab_key(other.xcb(), *keycode, other.root(), keys::X11Control | keys::X11Mod1);
    // The ungrab may still sit in this connection's output buffer. It has to reach the server
    // before the shared connection asks for the same grab.
    other.sync();
    const int id = GlobalHotKeys::shared()->registerHotKey(38, mods, [] {});
    GlobalHotKeys::shared()->unregisterHotKey(id);
}

TEST(X11SyntheticKeys, PasteReachesTheFocusedFieldWhileAModifierIsHeld)
{
    ASSERT_TRUE(SyntheticKeyboard::isTrusted());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    window.setWindowTitle(QStringLiteral("paste target"));
    window.resize(300, 80);
    window.show();
    window.activateWindow();
    field->setFocus();
    // Synthetic keys go to whatever holds the focus, and the window manager grants that some time
    // after the request. Pasting earlier could type into another window.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow() && field->hasFocus(); }, 10000));

    Pasteboard::general()->setString(QStringLiteral("pasted through XTest"));
    ASSERT_TRUE(run({QStringLiteral("keydown"), QStringLiteral("alt")}));
    // Alt is down at this point. If it stayed down during the paste, the field would see
    // Ctrl+Alt+V instead of Ctrl+V and take no text.
    SyntheticKeyboard::postPaste();
    EXPECT_TRUE(testsupport::waitUntil([&] { return field->text() == QLatin1String("pasted through XTest"); }, 10000))
        << field->text().toStdString();

    // The held key is down again afterwards.
    x11::Connection* c = x11::Connection::shared();
    // 0xffe9 is the keysym of the left Alt key, the one xdotool presses for "alt".
    const auto alt = x11::Keyboard::shared()->keycodeForKeysym(0xffe9);
    ASSERT_TRUE(alt);
    auto* keymap = xcb_query_keymap_reply(c->xcb(), xcb_query_keymap(c->xcb()), nullptr);
    ASSERT_TRUE(keymap);
    // The keymap holds one bit per keycode, eight to a byte: keycode 64 is bit 0 of byte 8. The
    // reply was allocated by xcb and belongs to the caller, hence the free.
    EXPECT_TRUE((keymap->keys[*alt / 8] >> (*alt % 8)) & 1);
    free(keymap);
    ASSERT_TRUE(run({QStringLiteral("keyup"), QStringLiteral("alt")}));

    SyntheticKeyboard::postReturn(); // nothing to check beyond it not failing
}

TEST(X11Frontmost, FollowsFocusWithThePreviousApplicationAndCount)
{
    // The entry has to exist before the foreign window appears. StartupWMClass ties the window's
    // class to it, and the identifier expected below is the file name without its suffix.
    ASSERT_TRUE(testsupport::writeDesktopEntry(
        QStringLiteral("org.example.VelmoTestB.desktop"),
        "[Desktop Entry]\nType=Application\nName=Test B\nIcon=test-b\nExec=/bin/true\nStartupWMClass=VelmoTestB\n"));

    FrontmostApplicationObserver* observer = FrontmostApplicationObserver::shared();
    ASSERT_TRUE(observer->isAvailable());
    QWidget ours;
    ours.resize(200, 100);
    ours.show();
    ours.activateWindow();
    // Our own window must be frontmost first, or the switch below would have no known application
    // to report as the previous one.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            auto app = observer->frontmostApplication();
            return app && app->pid == qint64(::getpid());
        },
        10000));

    // Created after our window came to the front, so that the signals recorded are those of the
    // switch to the other window.
    QSignalSpy spy(observer, &FrontmostApplicationObserver::frontmostApplicationChanged);
    // The count returned here is compared with the third signal argument, which shows that the
    // signal carries the pasteboard state at the time of the switch.
    const qint64 count = Pasteboard::general()->setString(QStringLiteral("copied before the switch"));
    ForeignWindow foreign("VelmoTestB", 4242);
    ASSERT_TRUE(foreign.activate());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            auto app = observer->frontmostApplication();
            return app && app->bundleIdentifier == QLatin1String("org.example.VelmoTestB");
        },
        10000));
    ASSERT_GE(spy.count(), 1);
    // Focus may pass through more than one change on its way, so the last signal is the one
    // examined. Its arguments are the previous application, the current one and the pasteboard
    // count.
    const auto args = spy.last();
    const auto previous = args.at(0).value<std::optional<RunningApplication>>();
    const auto current = args.at(1).value<std::optional<RunningApplication>>();
    ASSERT_TRUE(previous && current);
    EXPECT_EQ(previous->pid, qint64(::getpid()));
    EXPECT_EQ(current->name, QStringLiteral("Test B"));
    EXPECT_EQ(current->iconName, QStringLiteral("test-b"));
    EXPECT_EQ(current->pid, 4242);
    EXPECT_TRUE(current->desktopEntryPath.endsWith(QLatin1String("org.example.VelmoTestB.desktop")));
    EXPECT_EQ(args.at(2).toLongLong(), count);

    // And back.
    ours.activateWindow();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            auto app = observer->frontmostApplication();
            return app && app->pid == qint64(::getpid());
        },
        10000));
}

TEST(X11DragSource, NamesTheApplicationOfTheDragOverOurWindowUntilItLeaves)
{
    DragSource* drag = DragSource::shared();
    ASSERT_TRUE(drag);
    QWidget target;
    target.setAcceptDrops(true);
    target.resize(160, 100);
    target.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return target.windowHandle() && target.windowHandle()->isExposed(); },
                                       10000));

    ForeignWindow other("VelmoDragSource", 4242);
    // Atoms are numbered by the server, not by the client, so values interned on this connection
    // mean the same to ours.
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(other.c, xcb_intern_atom(other.c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    // Toolkits drag from a hidden window that names only its client leader.
    auto hiddenWindow = [&](bool withLeader) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other.c)).data;
        const xcb_window_t window = xcb_generate_id(other.c);
        xcb_create_window(other.c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        if (withLeader)
            xcb_change_property(other.c, XCB_PROP_MODE_REPLACE, window, atom("WM_CLIENT_LEADER"), XCB_ATOM_WINDOW,
                                32, 1, &other.window);
        // The reply is of no interest, but waiting for it is: the server handles one client's
        // requests in order, so the window and its property exist once it arrives. Otherwise our
        // connection could ask about an ID not yet created.
        free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));
        return window;
    };
    const xcb_window_t source = hiddenWindow(true);
    auto send = [&](const char* type, xcb_window_t from) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_window_t(target.winId());
        message.type = atom(type);
        // XDND puts the source window in the first data word of these messages. For XdndEnter the
        // top byte of the second word is the version, so 5u << 24 is 0x05000000, and the third
        // word is the first type offered.
        message.data.data32[0] = from;
        if (QByteArray(type) == "XdndEnter") {
            message.data.data32[1] = 5u << 24; // protocol version
            message.data.data32[2] = atom("text/plain");
        }
        // With an empty event mask the server delivers to the client that created the destination
        // window, which here is Qt's connection.
        xcb_send_event(other.c, 0, message.window, 0, reinterpret_cast<const char*>(&message));
        xcb_flush(other.c);
    };

    send("XdndEnter", source);
    ASSERT_TRUE(testsupport::waitUntil([&] { return drag->sourceWindow() == source; }, 10000));
    const std::optional<RunningApplication> app = drag->sourceApplication();
    ASSERT_TRUE(app);
    // The source window has no class or process of its own, so both values come from its leader.
    // No desktop entry is written for this class, and the class itself serves as the identifier.
    EXPECT_EQ(app->bundleIdentifier, QStringLiteral("VelmoDragSource"));
    EXPECT_EQ(app->pid, 4242);

    send("XdndLeave", source);
    ASSERT_TRUE(testsupport::waitUntil([&] { return drag->sourceWindow() == 0; }, 10000));
    EXPECT_FALSE(drag->sourceApplication());

    // A window that names nothing at all: the process of the client that made it.
    EXPECT_EQ(applicationForSourceWindow(x11::Connection::shared(), hiddenWindow(false)).pid, qint64(::getpid()));
    EXPECT_FALSE(applicationForSourceWindow(x11::Connection::shared(), XCB_NONE).isValid());
}

TEST(X11DesktopWithoutDisplay, CallsFailCleanly)
{
    // Construction does not throw; the failure shows when the connection is used. It is declared
    // before the objects that hold a pointer to it, so it is destroyed after them.
    x11::Connection none(":987");
    GlobalHotKeys hotKeys(&none);
    try {
        hotKeys.registerHotKey(9, keys::CarbonModifier::Command, [] {});
        FAIL() << "should throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), x11::NoDisplay);
        EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("X11")));
    }
    FrontmostApplicationObserver observer(&none);
    EXPECT_FALSE(observer.isAvailable());
    EXPECT_FALSE(observer.frontmostApplication());
    EXPECT_THROW(SyntheticKeyboard::postKey(&none, 'v', {}), Error);
}

// A window that takes the focus itself when the window manager offers it
// (WM_TAKE_FOCUS, no input hint) and hands it to a child window, as GTK
// does: activating it waited for the focus on the window itself, which
// never came.
TEST(X11Activation, AWindowThatKeepsTheFocusInAChildCountsAsActive)
{
    // A separate connection makes the window foreign to the shared one that will activate it.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const xcb_window_t child = xcb_generate_id(c);
    // An input-only window draws nothing and must have depth 0. It is mapped because X refuses the
    // focus to a window that is not viewable, and it becomes viewable once its parent is mapped
    // too.
    xcb_create_window(c, 0, child, window, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, child);
    // The first word says that the input field is valid and the second sets it to false, so the
    // window manager should not set the focus itself. The remaining seven words are zero.
    const uint32_t hints[9] = {1 /* InputHint */, 0 /* no input */};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    const xcb_atom_t protocols = atom("WM_PROTOCOLS"), takeFocus = atom("WM_TAKE_FOCUS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &takeFocus);
    xcb_map_window(c, window);
    xcb_flush(c);
    // Its client: each offer of the focus puts it on the child.
    std::atomic<bool> stop{false};
    // activateWindow blocks this thread until the focus has moved, so the window's client has to
    // answer from another one.
    std::thread client([&] {
        while (!stop) {
            // The timeout of 20 ms bounds how long the loop takes to notice stop when no event
            // arrives.
            pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&readable, 1, 20);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(e);
                // Events sent by another client have the top bit set: a client message, type 33,
                // arrives as 161, and 161 & 0x7f is 33 again.
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == protocols
                    && message->data.data32[0] == takeFocus) {
                    // The second data word is the timestamp of the offer. Passing it on lets the
                    // server ignore this request if the focus has moved since.
                    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, child, message->data.data32[1]);
                    xcb_flush(c);
                }
                free(e);
            }
        }
    });
    x11::Connection* ours = x11::Connection::shared();
    // Taken in by the window manager first (it names a state then).
    const xcb_atom_t wmState = ours->atom("WM_STATE");
    // Window managers set WM_STATE on the windows they manage. Before that, a request to activate
    // this one could go unheeded.
    ASSERT_TRUE(testsupport::waitUntil([&] { return ours->property(window, wmState).has_value(); }, 20000));
    EXPECT_TRUE(activateWindow(ours, window, 10000));
    // The focus is on the child, yet the top-level window is what must be reported.
    EXPECT_EQ(activeWindow(ours), window);
    stop = true;
    // The thread reads from the connection, so it has to end before the connection is closed.
    client.join();
    xcb_disconnect(c);
}
