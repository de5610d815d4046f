/*
 * Reduces the XDND messages passing through Qt's event loop to one current source window and the
 * application behind it. nativeEventFilter() feeds setSource(), which resolves the application at
 * once, stores it and signals the change; sourceApplication() only reads what was stored. The
 * filter just observes and returns false on each path, so Qt still gets the message. The free
 * functions resolve a window by ever less direct hints and also serve selection owners.
 */
#include "Platform/Desktop/DragSource.h"

#include "Platform/Core/Logging.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include <xcb/res.h>

#include <cstdlib>
#include <cstring>

VELMO_LOGGING_CATEGORY(lcDragSource, "app.velmo.Desktop.DragSource")

namespace platform {

DragSource* DragSource::shared()
{
    // The instance is a child of the application and dies with it; the QPointer then reads null,
    // and a later application gets a new one. A null result is not remembered, so a call made too
    // early can be repeated.
    static QPointer<DragSource> instance;
    if (instance)
        return instance;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection->isOpen())
        return nullptr;
    instance = new DragSource(connection, QCoreApplication::instance());
    return instance;
}

DragSource::DragSource(x11::Connection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    // Atoms belong to the X server, not to a connection, so these match the messages on Qt's own
    // connection. Without an open connection they stay 0, and nativeEventFilter() gives up on
    // `m_enter`.
    if (m_connection && m_connection->isOpen()) {
        m_enter = m_connection->atom("XdndEnter");
        m_position = m_connection->atom("XdndPosition");
        m_leave = m_connection->atom("XdndLeave");
        m_drop = m_connection->atom("XdndDrop");
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
}

DragSource::~DragSource()
{
    // When the application deletes this as its child, instance() may already be null.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

void DragSource::setSource(uint32_t window)
{
    // XdndPosition repeats while the pointer moves; this keeps it to one resolution and one signal
    // per change of source.
    if (window == m_source)
        return;
    m_source = window;
    // Resolved while the window surely exists: a source may close it as
    // soon as it has sent the drop.
    m_application.reset();
    if (window) {
        RunningApplication app = applicationForSourceWindow(m_connection, window);
        if (app.isValid())
            m_application = app;
        else
            qCInfo(lcDragSource) << "No application names the drag source window" << window;
    }
    // Emitted last, so a slot can already call sourceApplication() for the new window.
    emit sourceWindowChanged(window);
}

bool DragSource::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!m_enter || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as XDND messages are: a client message (33)
    // then arrives as 161, and the mask gives 33 again.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (client->format != 32)
        return false;
    const uint32_t window = client->data.data32[0];
    if (client->type == m_enter || client->type == m_position) {
        setSource(window);
    } else if (client->type == m_leave) {
        // A late leave from an earlier source must not clear the one that replaced it.
        if (window == m_source)
            setSource(0);
    } else if (client->type == m_drop) {
        setSource(window);
        // Qt delivers the drop while it handles this message; the source is
        // forgotten once that is done.
        const quint64 serial = ++m_dropSerial;
        QMetaObject::invokeMethod(
            this,
            [this, serial, window] {
                // If a second drop from the same window arrives before the first queued call runs,
                // the serial is 2 and the call holding 1 does nothing. The window check likewise
                // spares a new drag from another window.
                if (serial == m_dropSerial && m_source == window)
                    setSource(0);
            },
            Qt::QueuedConnection);
    }
    return false;
}

std::optional<RunningApplication> DragSource::sourceApplication() const
{
    return m_source ? m_application : std::nullopt;
}

namespace {

// The process of the local client that made `window` (X-Resource 1.2), 0
// when the server cannot tell.
qint64 creatorProcess(x11::Connection* connection, uint32_t window)
{
    xcb_connection_t* c = connection->xcb();
    // A request for an extension the server lacks would put the whole xcb connection into a
    // lasting error state, so its presence is checked first.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (!extension || !extension->present)
        return 0;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr);
    if (!reply)
        return 0;
    qint64 pid = 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
        // `length` counts bytes and a process id takes 4; a shorter value holds none to read.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
            pid = *xcb_res_client_id_value_value(it.data);
            break;
        }
    }
    // xcb replies belong to the caller, and the iterator points into this one, so it is freed only
    // after the pid has been copied.
    free(reply);
    return pid;
}

} // namespace

RunningApplication applicationForSourceWindow(x11::Connection* connection, uint32_t window)
{
    if (!connection || !connection->isOpen() || window == XCB_NONE)
        return {};
    RunningApplication app = applicationForWindow(connection, window);
    if (app.isValid())
        return app;
    // Toolkits drag from hidden windows that name nothing themselves.
    if (auto leader = connection->property(window, connection->atom("WM_CLIENT_LEADER"));
        leader && leader->format == 32 && leader->data.size() >= 4) {
        uint32_t leaderWindow = 0;
        std::memcpy(&leaderWindow, leader->data.constData(), 4);
        // A leader window can name itself as its leader; asking about it again would gain nothing.
        if (leaderWindow != window && leaderWindow != XCB_NONE)
            app = applicationForWindow(connection, leaderWindow);
    }
    if (app.isValid())
        return app;
    if (const qint64 pid = creatorProcess(connection, window))
        app = applicationForProcess(pid);
    return app;
}

std::optional<RunningApplication> selectionOwnerApplication(x11::Connection* connection, const QByteArray& selection)
{
    if (!connection || !connection->isOpen())
        return std::nullopt;
    xcb_connection_t* c = connection->xcb();
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, connection->atom(selection)), nullptr);
    // A failed request gives a null reply, which counts as no owner.
    const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    if (owner == XCB_NONE)
        return std::nullopt;
    const RunningApplication app = applicationForSourceWindow(connection, owner);
    // A process known only by a number names nothing: the one that made
    // the connection has gone (xclip and xsel connect, then fork and exit).
    if (app.bundleIdentifier.isEmpty() || app.pid == QCoreApplication::applicationPid())
        return std::nullopt;
    return app;
}

} // namespace platform
