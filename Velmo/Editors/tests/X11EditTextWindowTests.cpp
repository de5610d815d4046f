// The text-clip editor on a real X server with openbox: "Create Text Clip",
// asked while another program's window is active, brings the editor forward
// with the focus; typed text goes in, the window manager's close asks about
// it, and Ctrl+S stores it and closes the window.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Editors/EditTextWindowController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using testsupport::runProgram;
using testsupport::waitUntil;
using WindowType = WindowViewModel::WindowType;

namespace {

xcb_connection_t* connection() { return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection(); }

xcb_atom_t atom(const char* name)
{
    auto* reply = xcb_intern_atom_reply(connection(), xcb_intern_atom(connection(), 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return a;
}

// The window the window manager names active (_NET_ACTIVE_WINDOW).
xcb_window_t activeWindow()
{
    xcb_connection_t* c = connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = XCB_WINDOW_NONE;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (reply && xcb_get_property_value_length(reply) >= 4)
        window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    free(reply);
    return window;
}

// Asks the window manager to close a window, as its close button does.
void closeThroughTheWindowManager(xcb_window_t window)
{
    xcb_connection_t* c = connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_CLOSE_WINDOW");
    message.data.data32[1] = 2; // from a pager
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

TEST(X11EditTextWindow, CreateTextClipComesForwardAsksOnCloseAndSavesWithCtrlS)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QTemporaryDir dir;
    PersistenceController store(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
    store.setupContainerAndWait();
    auto settings = AppSettings::sharedDefaultsPointer();
    WindowViewModel model(settings);
    WindowRouter router(model, settings);
    const platform::Cancellable routing =
        model.showWindow.publisher().sink([&](const WindowType& request) { router.handleWindowRequest(request); });
    EditTextWindowRequests editor(model, store.viewContext());
    editor.install(router);

    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(foreign.activate());
    model.showWindow.send(WindowType::createTextClip(std::nullopt));
    EditTextWindowController* controller = editor.editTextWindowController();
    ASSERT_TRUE(controller);
    QPointer<EditTextWindow> window(controller->window());
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == xcb_window_t(window->winId()); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->hasFocus(); }));

    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"type", "--delay", "20", "Hello"}));
    ASSERT_TRUE(waitUntil([&] { return controller->textView()->toPlainText() == QStringLiteral("Hello"); }));

    // The window manager's close asks; Escape is the sheet's Cancel.
    closeThroughTheWindowManager(xcb_window_t(window->winId()));
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedChangesBox() && controller->unsavedChangesBox()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == controller->unsavedChangesBox(); }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !controller->unsavedChangesBox(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->textView()->toPlainText(), QStringLiteral("Hello"));

    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(runProgram(QStringLiteral("xdotool"), {"key", "ctrl+s"}));
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 30000));
    EXPECT_EQ(editor.editTextWindowController(), nullptr);
    platform::FetchRequest request(PasteItem::entityName);
    const auto items = store.viewContext()->fetch(request);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
}

} // namespace
