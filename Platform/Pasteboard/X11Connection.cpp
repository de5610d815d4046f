/*
 * Holds one connection to the X server and feeds its events into the Qt event loop. Events read by
 * the socket notifier's dispatch, by sync() or by waitForEvent() gather in m_queued, which
 * dispatchPending() empties in order through the registered handlers. Atom and property lookups
 * are blocking round trips, with atoms cached. When opening fails or the connection is lost,
 * m_error keeps the reason: ensureOpen() throws it, while the other calls return empty results.
 */
#include "Platform/Pasteboard/X11Connection.h"

#include "Platform/Core/Logging.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include <xcb/xfixes.h>
#include <xcb/xtest.h>

VELMO_LOGGING_CATEGORY(lcX11, "app.velmo.X11")

namespace platform::x11 {

namespace {

platform::Error noDisplayError(const QString& detail)
{
    return platform::Error(ErrorDomain, NoDisplay,
                           QStringLiteral("Velmo needs an X11 session: %1").arg(detail));
}

} // namespace

Connection* Connection::shared()
{
    // An instance that failed to open is kept as well, so opening is not tried again while it
    // lives.
    static QPointer<Connection> instance;
    if (!instance) {
        QByteArray display;
        auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        // A program without a QGuiApplication has no platform to compare and goes on to the
        // session check.
        if (gui && QGuiApplication::platformName() != QLatin1String("xcb")) {
            // Qt runs on another platform (Wayland, offscreen): do not reach
            // for an X server behind its back.
            instance = new Connection(Unavailable{}, QCoreApplication::instance());
            instance->m_error = noDisplayError(
                QStringLiteral("the application runs on the \"%1\" platform, not on X11")
                    .arg(QGuiApplication::platformName()));
            return instance;
        }
        if (auto problem = sessionProblem()) {
            instance = new Connection(Unavailable{}, QCoreApplication::instance());
            instance->m_error = *problem;
            qCWarning(lcX11) << problem->localizedDescription();
            return instance;
        }
        // The name is still empty here, which makes the constructor fall back to DISPLAY.
        instance = new Connection(display, QCoreApplication::instance());
    }
    return instance;
}

std::optional<platform::Error> Connection::sessionProblem()
{
    // XWayland would answer, but it sees neither the other programs'
    // clipboard nor their windows and keys.
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return noDisplayError(QStringLiteral("this is a Wayland session; log in with an X11 session to use the "
                                             "clipboard history, global shortcuts and paste"));
    return std::nullopt;
}

// Opens nothing; shared() sets m_error right after.
Connection::Connection(Unavailable, QObject* parent)
    : QObject(parent)
{
}

Connection::Connection(const QByteArray& displayName, QObject* parent)
    : QObject(parent)
{
    const QByteArray name = displayName.isEmpty() ? qgetenv("DISPLAY") : displayName;
    if (name.isEmpty()) {
        m_error = noDisplayError(QStringLiteral("no display is set (DISPLAY is empty)"));
        qCWarning(lcX11) << m_error.localizedDescription();
        return;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name.constData(), &screenNumber);
    // xcb_connect hands back an object even when it fails, so the error has to be queried, and the
    // failed object still needs disconnecting.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        m_error = noDisplayError(QStringLiteral("cannot open display \"%1\"").arg(QString::fromLocal8Bit(name)));
        qCWarning(lcX11) << m_error.localizedDescription();
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // The display name selects the screen: ":0.1" gives 1, so the iterator moves one step. Running
    // out of screens leaves rem at 0.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        m_error = noDisplayError(QStringLiteral("display \"%1\" has no screen").arg(QString::fromLocal8Bit(name)));
        return;
    }
    // Set only after the checks above have passed, so the early returns leave nothing for the
    // destructor to close.
    m_connection = c;
    m_displayName = name;
    m_root = it.data->root;

    m_helper = xcb_generate_id(c);
    // Asks for property changes on the helper window, so that a transfer arriving in its
    // properties can be followed through events.
    const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, m_helper, m_root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    static const char title[] = "Velmo X11 helper";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_helper, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof(title) - 1, title);

    // Both extensions are asked for together, then both versions: two round
    // trips to the server instead of four.
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_test_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    const bool hasXFixes = xfixes && xfixes->present;
    const bool hasXTest = xtest && xtest->present;
    xcb_xfixes_query_version_cookie_t xfixesVersion{};
    xcb_test_get_version_cookie_t xtestVersion{};
    // XFixes expects a client to announce its version before its other requests. Both queries are
    // sent before either reply is awaited.
    if (hasXFixes)
        xfixesVersion = xcb_xfixes_query_version(c, 1, 0);
    if (hasXTest)
        xtestVersion = xcb_test_get_version(c, 2, 1);
    if (hasXFixes) {
        if (auto* reply = xcb_xfixes_query_version_reply(c, xfixesVersion, nullptr)) {
            // The server assigns this base, and XFixes event codes are counted from it.
            m_xfixesFirstEvent = xfixes->first_event;
            free(reply);
        }
    }
    if (hasXTest) {
        if (auto* reply = xcb_test_get_version_reply(c, xtestVersion, nullptr)) {
            m_hasXTest = true;
            free(reply);
        }
    }
    // Pushes out requests that have no reply to wait for and might otherwise stay in the output
    // buffer.
    xcb_flush(c);

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { dispatchPending(); });
}

Connection::~Connection()
{
    // Events come from xcb as malloc'ed blocks owned by the queue; those never delivered are freed
    // here.
    for (auto* e : m_queued)
        free(e);
    m_queued.clear();
    if (m_connection) {
        // The notifier watches the connection's descriptor, so it goes before xcb_disconnect
        // closes it.
        delete m_notifier;
        m_notifier = nullptr;
        xcb_destroy_window(m_connection, m_helper);
        xcb_disconnect(m_connection);
    }
}

void Connection::ensureOpen() const
{
    if (!m_connection)
        throw m_error;
}

xcb_atom_t Connection::atom(const QByteArray& name)
{
    if (!m_connection)
        return XCB_NONE;
    auto it = m_atoms.constFind(name);
    if (it != m_atoms.constEnd())
        return *it;
    // The 0 asks the server to create the atom if no client has used the name yet.
    auto cookie = xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData());
    xcb_atom_t result = XCB_NONE;
    if (auto* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr)) {
        result = reply->atom;
        free(reply);
    }
    // A failed request is not cached, so the next call asks again. A cached atom stays valid for
    // as long as the server runs.
    if (result != XCB_NONE)
        m_atoms.insert(name, result);
    return result;
}

QByteArray Connection::atomName(xcb_atom_t atom)
{
    if (!m_connection || atom == XCB_NONE)
        return {};
    // A scan by value over the cache that atom() uses. A name fetched below is added to it, which
    // spares a later atom() call for that name the round trip.
    for (auto it = m_atoms.constBegin(); it != m_atoms.constEnd(); ++it)
        if (it.value() == atom)
            return it.key();
    auto cookie = xcb_get_atom_name(m_connection, atom);
    QByteArray name;
    if (auto* reply = xcb_get_atom_name_reply(m_connection, cookie, nullptr)) {
        name = QByteArray(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
        free(reply);
        m_atoms.insert(name, atom);
    }
    return name;
}

void Connection::sync()
{
    if (!m_connection)
        return;
    // The answer itself does not matter: the server handles requests in order, so this reply means
    // all earlier ones have been processed.
    auto cookie = xcb_get_input_focus(m_connection);
    free(xcb_get_input_focus_reply(m_connection, cookie, nullptr));
    readAvailable();
    checkConnection();
}

int Connection::addEventHandler(EventHandler handler)
{
    // Ids only count up, so one that was removed is not handed to a later handler while deliver()
    // still holds it.
    const int id = m_nextHandlerId++;
    m_handlers.emplace(id, std::move(handler));
    return id;
}

void Connection::removeEventHandler(int id) { m_handlers.erase(id); }

// Does not block. Ownership of each event passes to the queue.
void Connection::readAvailable()
{
    if (!m_connection)
        return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection))
        m_queued.push_back(e);
}

void Connection::checkConnection()
{
    if (m_connection && xcb_connection_has_error(m_connection)) {
        qCWarning(lcX11) << "Lost the connection to the X server";
        m_error = platform::Error(ErrorDomain, ConnectionLost,
                                  QStringLiteral("The connection to the X server was lost"));
        // As in the destructor, the notifier goes before its descriptor is closed.
        delete m_notifier;
        m_notifier = nullptr;
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        // Comes last, so a slot already finds the connection closed. Later calls see a null
        // connection and do not emit again.
        emit connectionLost();
    }
}

void Connection::dispatchPending()
{
    // Cleared first, so that waitForEvent can schedule another run from here on.
    m_dispatchScheduled = false;
    // A handler may lead back here, for instance through a nested event loop. The outer run then
    // delivers whatever is queued, which keeps the order.
    if (m_dispatching || !m_connection)
        return;
    m_dispatching = true;
    readAvailable();
    while (!m_queued.empty()) {
        xcb_generic_event_t* e = m_queued.front();
        // Taken off before delivery, because a handler that waits for events appends to this
        // queue.
        m_queued.pop_front();
        deliver(e);
        free(e);
        // Picks up events that arrived while the handlers ran.
        if (m_queued.empty())
            readAvailable();
    }
    m_dispatching = false;
    checkConnection();
}

void Connection::deliver(xcb_generic_event_t* event)
{
    // Copy the ids first: a handler may add or remove handlers.
    std::vector<int> ids;
    ids.reserve(m_handlers.size());
    for (const auto& [id, handler] : m_handlers)
        ids.push_back(id);
    for (int id : ids) {
        // Looked up again for each id: a handler removed by an earlier one is skipped, and one
        // added meanwhile first sees the next event.
        auto it = m_handlers.find(id);
        if (it != m_handlers.end())
            it->second(event);
    }
}

// Returns the first newly read event that matches, which the caller must free, or null on timeout
// or a lost connection. Events already in m_queued are not examined. Those that do not match are
// queued for the handlers in their original order.
xcb_generic_event_t* Connection::waitForEvent(const std::function<bool(const xcb_generic_event_t*)>& match,
                                              QDeadlineTimer deadline)
{
    if (!m_connection)
        return nullptr;
    // The request whose answer is awaited may still be in the output buffer; without this the wait
    // could run to its deadline.
    xcb_flush(m_connection);
    xcb_generic_event_t* found = nullptr;
    while (!found) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
            if (!found && match(e))
                found = e;
            else
                m_queued.push_back(e);
            if (found)
                break;
        }
        if (found)
            break;
        if (xcb_connection_has_error(m_connection))
            break;
        // Checked after the reading above, so even an expired deadline gets one look at events
        // already there. A deadline that never expires gives -1, which poll() also takes as no
        // limit.
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            break;
        pollfd pfd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        // The cap of 1 << 30 ms, about 12 days, keeps the value within an int; a longer wait
        // simply goes round the loop again.
        const int rc = ::poll(&pfd, 1, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 1 << 30)));
        // An interrupted poll is repeated with the time that is left.
        if (rc < 0 && errno != EINTR)
            break;
    }
    // Events set aside here have left the socket, so the notifier will not fire for them. One
    // queued call delivers them, unless a running dispatchPending() is about to do so.
    if (!m_queued.empty() && !m_dispatchScheduled && !m_dispatching) {
        m_dispatchScheduled = true;
        QMetaObject::invokeMethod(this, &Connection::dispatchPending, Qt::QueuedConnection);
    }
    return found;
}

std::optional<Connection::Property> Connection::property(xcb_window_t window, xcb_atom_t prop, bool remove)
{
    if (!m_connection)
        return std::nullopt;
    Property result;
    uint32_t offset = 0;
    bool any = false;
    for (;;) {
        // Read in pieces of 16 MiB so one reply never gets huge.
        auto cookie = xcb_get_property(m_connection, 0, window, prop, XCB_GET_PROPERTY_TYPE_ANY, offset,
                                       4 * 1024 * 1024);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection, cookie, nullptr);
        // A failure midway discards the pieces already read, so a cut-off value is never returned.
        if (!reply)
            return std::nullopt;
        // Type NONE means the property does not exist. One that exists but is empty passes this
        // test and gives a result with empty data.
        if (reply->type == XCB_NONE) {
            free(reply);
            break;
        }
        any = true;
        result.type = reply->type;
        result.format = reply->format;
        const int len = xcb_get_property_value_length(reply);
        result.data.append(static_cast<const char*>(xcb_get_property_value(reply)), len);
        const uint32_t after = reply->bytes_after;
        free(reply);
        // The test for an empty piece prevents an endless loop if the server reports more bytes
        // but sends none.
        if (after == 0 || len == 0)
            break;
        // The protocol counts offsets in 4-byte units: a full piece of 16,777,216 bytes moves it
        // by 4,194,304.
        offset += uint32_t(len) / 4;
    }
    // Deleted only once the whole value is in. In an INCR transfer the deletion tells the owner to
    // send its next piece, hence the flush.
    if (remove && any) {
        xcb_delete_property(m_connection, window, prop);
        xcb_flush(m_connection);
    }
    if (!any)
        return std::nullopt;
    return result;
}

} // namespace platform::x11
