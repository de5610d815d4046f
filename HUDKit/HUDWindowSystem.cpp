/*
 * Talks to the X server through Qt's own xcb connection to learn whether windows are composited
 * and to keep the HUD window on top. Off X11 there is no connection, so the window functions
 * return early and compositing is reported as available. A window's state is set in two ways:
 * written as properties before it is mapped, and requested from the window manager by messages to
 * the root window afterwards.
 */
#include "HUDKit/HUDWindowSystem.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// An empty value means no override, which differs from an override of false.
std::optional<bool> g_override;

xcb_connection_t* x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    // Waits for the server's answer on each call. The 0 asks for the atom to be created if it does
    // not exist yet. A failed request gives XCB_ATOM_NONE, and free() accepts the null reply.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

xcb_window_t rootWindow(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

void sendToRoot(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, std::array<uint32_t, 5> data)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (int i = 0; i < 5; ++i)
        event.data.data32[i] = data[size_t(i)];
    // The two substructure masks are what delivers the message to the window manager, which
    // listens on the root window for such requests.
    xcb_send_event(c, 0, rootWindow(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// The EWMH value for a window that belongs to every desktop.
constexpr uint32_t allDesktops = 0xFFFFFFFF;

} // namespace

bool hudCompositingAvailable()
{
    if (g_override)
        return *g_override;
    xcb_connection_t* c = x11Connection();
    if (!c)
        return true;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(0);
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, name.constData())), nullptr);
    // A failed query counts as no compositor, so the answer is then false.
    const bool owned = reply && reply->owner != xcb_window_t(XCB_WINDOW_NONE);
    free(reply);
    return owned;
}

void setHUDCompositingOverride(std::optional<bool> available) { g_override = available; }

void hudPrepareFloatingWindow(QWidget* window)
{
    xcb_connection_t* c = x11Connection();
    if (!c)
        return;
    // winId() creates the native window if there is none yet, so there is something to set
    // properties on before mapping.
    const xcb_window_t w = xcb_window_t(window->winId());
    // Qt keeps state atoms it does not manage when it maps the window.
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_STICKY"),
                                 atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    // Replaces the whole list, so all four states have to be written together.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4, states);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    // A notification; window managers that do not know the type fall back to utility.
    const xcb_atom_t types[] = {atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION"), atom(c, "_NET_WM_WINDOW_TYPE_UTILITY")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 2, types);
    xcb_flush(c);
}

void hudRequestFloatingState(QWidget* window)
{
    xcb_connection_t* c = x11Connection();
    // A window that is not visible has no use for messages, since its state is then set through
    // the properties.
    if (!c || !window->isVisible())
        return;
    const xcb_window_t w = xcb_window_t(window->winId());
    constexpr uint32_t add = 1;
    // One message can change two states at once. The fourth value, 1, marks the sender as a normal
    // application.
    sendToRoot(c, w, atom(c, "_NET_WM_STATE"),
               {add, atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_STICKY"), 1, 0});
    sendToRoot(c, w, atom(c, "_NET_WM_DESKTOP"), {allDesktops, 1, 0, 0, 0});
    // xcb buffers requests, so without a flush the messages could sit unsent.
    xcb_flush(c);
}
