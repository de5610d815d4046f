#pragma once

#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <xcb/xcb.h>

class QSocketNotifier;

namespace platform::x11 {

// Error domain and codes of the X11 layers.
inline const QString ErrorDomain = QStringLiteral("app.velmo.X11");
enum ErrorCode : qint64 {
    NoDisplay = 1,       // no X11 session (Wayland only, or no display at all)
    MissingExtension = 2,
    ServerRefused = 3,   // the server answered the request with an error
    ConnectionLost = 4,
};

// A private xcb connection of our own to the X server that Qt uses. Qt's
// connection belongs to Qt's event loop; this one lets the pasteboard read
// selections with its own time-outs and lets the desktop layer watch focus and
// grab keys, with every event delivered to the handlers in X event order.
// Main thread only.
class Connection : public QObject {
    Q_OBJECT
public:
    // The connection to the display of this session ($DISPLAY), opened on
    // first use. Never null; check isOpen().
    static Connection* shared();

    // Why this session cannot be served even though a display may answer
    // (a Wayland session with XWayland); checked by shared().
    static std::optional<platform::Error> sessionProblem();

    // Opens a connection to `displayName` (empty: $DISPLAY).
    explicit Connection(const QByteArray& displayName = {}, QObject* parent = nullptr);
    ~Connection() override;

    bool isOpen() const { return m_connection != nullptr; }
    // Why the connection is not usable (an error of ErrorDomain).
    platform::Error unavailableError() const { return m_error; }
    // Throws unavailableError() when the connection is not open.
    void ensureOpen() const;

    xcb_connection_t* xcb() const { return m_connection; }
    // The display this connection was opened on.
    QByteArray displayName() const { return m_displayName; }
    xcb_window_t root() const { return m_root; }
    // A hidden window of ours for selection transfers and property waits.
    xcb_window_t helperWindow() const { return m_helper; }

    bool hasXFixes() const { return m_xfixesFirstEvent != 0; }
    uint8_t xfixesFirstEvent() const { return m_xfixesFirstEvent; }
    bool hasXTest() const { return m_hasXTest; }

    xcb_atom_t atom(const QByteArray& name);
    QByteArray atomName(xcb_atom_t atom);

    // Waits until the server has processed every request sent so far by any
    // client that finished before this call, then reads what arrived.
    void sync();

    // Handlers see every event of the connection, in order. Returns an id for
    // removeEventHandler.
    using EventHandler = std::function<void(const xcb_generic_event_t*)>;
    int addEventHandler(EventHandler handler);
    void removeEventHandler(int id);

    // Reads the events that have arrived and hands them to the handlers.
    // Does nothing when called again from inside a handler.
    void dispatchPending();

    // Blocks until an event for which `match` answers true arrives, or the
    // deadline passes (nullptr, or the connection failed). Other events are
    // kept and delivered to the handlers later, in order. The caller owns the
    // returned event (free()).
    xcb_generic_event_t* waitForEvent(const std::function<bool(const xcb_generic_event_t*)>& match,
                                      QDeadlineTimer deadline);

    // Reads a whole property; nothing when it is missing.
    struct Property {
        xcb_atom_t type = XCB_NONE;
        uint8_t format = 0;
        QByteArray data;
    };
    std::optional<Property> property(xcb_window_t window, xcb_atom_t property, bool remove = false);

signals:
    // The connection to the server broke.
    void connectionLost();

private:
    struct Unavailable {};
    Connection(Unavailable, QObject* parent); // a connection that is never opened
    void readAvailable();
    void deliver(xcb_generic_event_t* event);
    void checkConnection();

    xcb_connection_t* m_connection = nullptr;
    QByteArray m_displayName;
    xcb_window_t m_root = XCB_NONE;
    xcb_window_t m_helper = XCB_NONE;
    uint8_t m_xfixesFirstEvent = 0;
    bool m_hasXTest = false;
    platform::Error m_error;
    QSocketNotifier* m_notifier = nullptr;
    QHash<QByteArray, xcb_atom_t> m_atoms;
    std::deque<xcb_generic_event_t*> m_queued;
    std::map<int, EventHandler> m_handlers;
    int m_nextHandlerId = 1;
    bool m_dispatching = false;
    bool m_dispatchScheduled = false;
};

} // namespace platform::x11
