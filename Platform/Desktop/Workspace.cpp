/*
 * Works out which application a window or process belongs to, follows the active window, and opens
 * links and files. Window properties and /proc supply a PID and names, which identify() matches
 * against the desktop entries. The observer caches the application in front and refreshes it from
 * X property events; the free functions below it offer the same active-window property without the
 * cache, and activateWindow() polls it after asking for a change. openURL() checks what it is
 * given before starting a handler, and reports refusals and failures as Error.
 */
#include "Platform/Desktop/Workspace.h"

#include "Platform/Core/Logging.h"
#include "Platform/Desktop/ApplicationLaunch.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/Desktop/HotKeys.h"
#include "Platform/Pasteboard/Pasteboard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QThread>

#include <cstdlib>
#include <cstring>

#include <poll.h>

VELMO_LOGGING_CATEGORY(lcWorkspace, "app.velmo.Desktop.Workspace")

namespace platform {

namespace {

// Reads the kernel's link to the program file of the process. Empty for an unknown PID (0) or when
// the link cannot be read, for instance because the process has ended.
QString executableOf(qint64 pid)
{
    if (pid <= 0)
        return {};
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

// The identifier comes from the first source that has one: desktop entry, WM_CLASS class, WM_CLASS
// instance, executable name. The name skips the instance: without an entry or class, instance
// "foo" and executable "bar" give identifier "foo" and name "bar". With nothing known both stay
// empty, and isValid() then depends on the PID alone.
RunningApplication identify(qint64 pid, const QString& wmInstance, const QString& wmClass)
{
    RunningApplication app;
    app.pid = pid;
    app.executablePath = executableOf(pid);
    const QString exeName = QFileInfo(app.executablePath).fileName();
    if (auto entry = findDesktopEntry(wmInstance, wmClass, exeName)) {
        app.bundleIdentifier = entry->bundleIdentifier();
        app.name = entry->name();
        app.desktopEntryPath = entry->path;
        app.iconName = entry->icon();
    } else if (!wmClass.isEmpty()) {
        app.bundleIdentifier = wmClass;
    } else if (!wmInstance.isEmpty()) {
        app.bundleIdentifier = wmInstance;
    } else {
        app.bundleIdentifier = exeName;
    }
    if (app.name.isEmpty())
        app.name = !wmClass.isEmpty() ? wmClass : exeName;
    return app;
}

} // namespace

RunningApplication applicationForWindow(x11::Connection* connection, uint32_t window)
{
    if (!connection || !connection->isOpen() || window == XCB_NONE)
        return {};
    qint64 pid = 0;
    // The client sets this property itself, so it may be missing or malformed; the PID then stays
    // 0. The value is copied out because the byte array promises no alignment for a 32-bit read.
    if (auto p = connection->property(window, connection->atom("_NET_WM_PID")); p && p->format == 32 && p->data.size() >= 4) {
        uint32_t v = 0;
        std::memcpy(&v, p->data.constData(), 4);
        pid = v;
    }
    QString instance, cls;
    if (auto p = connection->property(window, XCB_ATOM_WM_CLASS); p && p->format == 8) {
        // WM_CLASS holds two strings, each ended by a zero byte: "xterm\0XTerm\0" splits into
        // "xterm", "XTerm" and an empty rest. value() returns an empty part where one is absent.
        const QList<QByteArray> parts = p->data.split('\0');
        instance = parts.value(0).isEmpty() ? QString() : QString::fromLocal8Bit(parts.value(0));
        cls = parts.value(1).isEmpty() ? QString() : QString::fromLocal8Bit(parts.value(1));
    }
    return identify(pid, instance, cls);
}

// Without window names, the executable's name is all there is to find a desktop entry by.
RunningApplication applicationForProcess(qint64 pid) { return identify(pid, {}, {}); }

FrontmostApplicationObserver* FrontmostApplicationObserver::shared()
{
    static QPointer<FrontmostApplicationObserver> instance;
    if (!instance)
        instance = new FrontmostApplicationObserver(x11::Connection::shared(), QCoreApplication::instance());
    return instance;
}

FrontmostApplicationObserver::FrontmostApplicationObserver(x11::Connection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    qRegisterMetaType<platform::RunningApplication>();
    if (!isAvailable())
        return;
    // The pasteboard sees its events first, so the count it holds when we see
    // a focus change is the count from before the switch.
    Pasteboard::general();
    m_activeAtom = m_connection->atom("_NET_ACTIVE_WINDOW");
    // The mask replaces what this connection selected on the root window before.
    // watchActiveWindow() sets the same value, so the two can run in either order; another event
    // type would have to be added in both.
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(m_connection->xcb(), m_connection->root(), XCB_CW_EVENT_MASK, mask);
    xcb_flush(m_connection->xcb());
    m_handlerId = m_connection->addEventHandler([this](const xcb_generic_event_t* e) { handleEvent(e); });
}

FrontmostApplicationObserver::~FrontmostApplicationObserver()
{
    // The connection may be destroyed first, which clears the QPointer. An id of 0 means the
    // constructor returned before adding a handler. The handler captures this object, so it must
    // not outlive it.
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

// A missing or malformed property reads the same as no active window.
uint32_t FrontmostApplicationObserver::readActiveWindow()
{
    auto p = m_connection->property(m_connection->root(), m_activeAtom);
    if (!p || p->format != 32 || p->data.size() < 4)
        return XCB_NONE;
    uint32_t window = 0;
    std::memcpy(&window, p->data.constData(), 4);
    return window;
}

std::optional<RunningApplication> FrontmostApplicationObserver::applicationOf(uint32_t window)
{
    if (window == XCB_NONE)
        return std::nullopt;
    RunningApplication app = applicationForWindow(m_connection, window);
    if (!app.isValid())
        return std::nullopt;
    return app;
}

std::optional<RunningApplication> FrontmostApplicationObserver::frontmostApplication()
{
    if (!isAvailable())
        return std::nullopt;
    // Handles events that have already arrived, so a waiting focus change is in m_current before
    // it is returned. The server is asked only while nothing is known yet; after that,
    // handleEvent() keeps the answer current.
    m_connection->dispatchPending();
    if (!m_known) {
        m_current = applicationOf(readActiveWindow());
        m_known = true;
    }
    return m_current;
}

void FrontmostApplicationObserver::handleEvent(const xcb_generic_event_t* event)
{
    // The top bit marks events sent by another client and is masked off: 156 & 127 is 28, a
    // property change like any other.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return;
    auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (pn->window != m_connection->root() || pn->atom != m_activeAtom)
        return;
    const qint64 count = Pasteboard::general()->changeCount();
    const auto previous = m_known ? m_current : std::nullopt;
    // The event says that the property changed, not to what, so the present value is read. If the
    // focus went from A to B to C before the first event is handled, that event may already find
    // C; the second then sees no difference and reports nothing.
    const uint32_t window = readActiveWindow();
    m_known = true;
    // Window managers pass through "no active window" between two windows;
    // the application in front is still the last one until another comes.
    // A window that names no application is in front of it, though.
    if (window == XCB_NONE)
        return;
    // All fields are compared, the PID included: two windows of one process normally count as the
    // same application, two processes of one program do not. A window without an application gives
    // an empty value, which differs from any application before it.
    const auto current = applicationOf(window);
    if (current == previous)
        return;
    // Stored before the signal, so a slot that calls frontmostApplication() gets the new
    // application.
    m_current = current;
    emit frontmostApplicationChanged(previous, current, count);
}

uint32_t activeWindow(x11::Connection* connection)
{
    if (!connection || !connection->isOpen())
        return 0;
    auto p = connection->property(connection->root(), connection->atom("_NET_ACTIVE_WINDOW"));
    if (!p || p->format != 32 || p->data.size() < 4)
        return 0;
    uint32_t window = 0;
    std::memcpy(&window, p->data.constData(), 4);
    return window;
}

int watchActiveWindow(x11::Connection* connection, std::function<void()> changed)
{
    if (!connection || !connection->isOpen())
        return 0;
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(connection->xcb(), connection->root(), XCB_CW_EVENT_MASK, mask);
    xcb_flush(connection->xcb());
    const xcb_window_t root = connection->root();
    const xcb_atom_t active = connection->atom("_NET_ACTIVE_WINDOW");
    // Keeps copies of the root and atom, not the connection. The callback gets no window and also
    // runs when the property is cleared or set to the same window again, so the receiver has to
    // read and compare with activeWindow().
    return connection->addEventHandler([root, active, changed = std::move(changed)](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return;
        auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        if (pn->window == root && pn->atom == active)
            changed();
    });
}

// Success needs both the property and the input focus, because a window manager may set one before
// the other. It can also ignore the request, which ends in false at the deadline. A timeout of 0
// looks once; a negative one sets no limit.
bool activateWindow(x11::Connection* connection, uint32_t window, int timeoutMs)
{
    if (!connection || !connection->isOpen() || window == XCB_NONE)
        return false;
    const xcb_atom_t active = connection->atom("_NET_ACTIVE_WINDOW");
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = active;
    message.data.data32[0] = 2; // source: a pager, so the window manager does not refuse it
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with the substructure masks, since that is where a window manager
    // listens for such requests.
    xcb_send_event(connection->xcb(), 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection->xcb());
    // Polled, not waited for as an event: the focus observer must still see
    // the property change. Keys go where the input focus is, so that too:
    // on the window or inside it (GTK gives the focus to a child window of
    // its own).
    auto hasFocus = [&] {
        xcb_connection_t* c = connection->xcb();
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_NONE);
        free(reply);
        // Climbs from the focused window towards the root. If the focus is on window 30, whose
        // parent is the wanted 20, the second round matches. "None" and "pointer root" are not
        // real windows and end the climb, as does a window that vanished meanwhile, whose query
        // gives no reply.
        while (focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus != connection->root()) {
            if (focus == window)
                return true;
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, focus), nullptr);
            focus = tree ? tree->parent : xcb_window_t(XCB_NONE);
            free(tree);
        }
        return false;
    };
    QDeadlineTimer deadline(timeoutMs);
    // The property is checked first, so the extra round trips for the focus are made only once it
    // matches. The deadline is tested after both, so there is a last look before giving up.
    while (activeWindow(connection) != window || !hasFocus()) {
        if (deadline.hasExpired())
            return false;
        // Woken by whatever the server sends next (the window manager's
        // change of the active window), else looked at again within 1 ms:
        // the focus itself sends nothing this connection listens to.
        pollfd readable{xcb_get_file_descriptor(connection->xcb()), POLLIN, 0};
        ::poll(&readable, 1, 1);
    }
    return true;
}

QString openFailureInWords(const Error& error)
{
    if (error.is(DesktopErrorDomain, DesktopError::Unsupported))
        return QStringLiteral("refused: it is a program, a link of a kind that is not opened, or its application's "
                              "command line would run it as code or cannot be used");
    if (error.is(DesktopErrorDomain, DesktopError::LaunchFailed))
        return QStringLiteral("no application could be started for it");
    if (error.is(ErrorDomain::Cocoa, CocoaError::FileReadNoSuchFile))
        return QStringLiteral("the file does not exist");
    if (error.is(ErrorDomain::Url, UrlError::BadURL))
        return QStringLiteral("the link is not valid");
    // Only domain and code are given: the error's own message can contain a file name or the
    // scheme of a link, as those thrown by openURL() do.
    return QStringLiteral("an error of kind %1 %2").arg(error.domain()).arg(error.code());
}

void openURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
        if (!url.isValid() || (scheme != QLatin1String("mailto") && url.host().isEmpty()))
            throw Error(ErrorDomain::Url, UrlError::BadURL, QStringLiteral("The link is not valid"));
        if (const auto app = DefaultApplications::shared().applicationForURL(url)) {
            launchApplication(*app, {url});
            return;
        }
        if (!QDesktopServices::openUrl(url))
            throw Error(DesktopErrorDomain, DesktopError::LaunchFailed, QStringLiteral("No application opened the link"));
        return;
    }
    if (!url.isLocalFile())
        throw Error(DesktopErrorDomain, DesktopError::Unsupported,
                    QStringLiteral("Links of the kind \"%1\" are not opened").arg(scheme));
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    if (!info.exists())
        throw Error(ErrorDomain::Cocoa, CocoaError::FileReadNoSuchFile, QStringLiteral("The file does not exist"));
    // Never run anything: no programs, scripts, desktop entries or executables.
    static const QStringList runnable = {
        QStringLiteral("application/x-executable"), QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-pie-executable"), QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-desktop"), QStringLiteral("application/x-ms-dos-executable"),
        QStringLiteral("application/x-msdownload"), QStringLiteral("application/x-appimage"),
        QStringLiteral("application/vnd.appimage"), QStringLiteral("application/x-perl"),
        QStringLiteral("text/x-python"), QStringLiteral("text/x-python3"), QStringLiteral("application/x-ruby"),
        QStringLiteral("application/java-archive"), QStringLiteral("application/x-java-archive"),
        QStringLiteral("application/x-executable-script"), QStringLiteral("application/x-msi"),
    };
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    // The execute bit counts for files only; on a folder it means permission to enter, and folders
    // would otherwise be refused.
    bool isRunnable = info.isFile() && info.isExecutable();
    // inherits() also matches types derived from a listed one, so a subtype need not be listed
    // itself. One match is enough, even without the execute bit.
    for (const QString& r : runnable)
        isRunnable = isRunnable || type.inherits(r);
    if (isRunnable)
        throw Error(DesktopErrorDomain, DesktopError::Unsupported,
                    QStringLiteral("\"%1\" is a program and is not opened").arg(info.fileName()));
    // Made absolute, so the handler does not depend on sharing this process's working directory.
    const QUrl file = QUrl::fromLocalFile(info.absoluteFilePath());
    if (const auto app = DefaultApplications::shared().applicationForURL(file)) {
        launchApplication(*app, {file});
        return;
    }
    if (!QDesktopServices::openUrl(file))
        throw Error(DesktopErrorDomain, DesktopError::LaunchFailed, QStringLiteral("No application opened the file"));
}

} // namespace platform
