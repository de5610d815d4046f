#pragma once

// Helpers for tests that run against a real X server: other programs and
// windows of another X client.

#include "TestSupport/TestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QString>
#include <QStringList>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace testsupport {

// Runs a program to its end while the event loop keeps turning; true when it
// exited normally with status 0.
inline bool runProgram(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return false;
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A program's standard output once it has ended (the event loop keeps
// turning meanwhile); its status in `exitCode` (-1: it crashed).
inline QString runProgramOutput(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForStarted(5000);
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The mapped windows of a process, as the window manager sees them.
inline QStringList visibleWindows(qint64 pid)
{
    return runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                      QStringLiteral("--pid"), QString::number(pid)})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A window's place and size on the screen; invalid when it is gone.
inline QRect windowGeometry(const QString& window)
{
    const QString geometry = runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
    const QRegularExpressionMatch position = QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+)")).match(geometry);
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
    if (!position.hasMatch() || !size.hasMatch())
        return {};
    return QRect(position.captured(1).toInt(), position.captured(2).toInt(), size.captured(1).toInt(), size.captured(2).toInt());
}

// A home of its own, inside the test's, for a program whose settings must
// not meet another's.
inline QString freshHome(const QString& name)
{
    const QString home = homePath() + QStringLiteral("/homes/") + name;
    QDir(home).removeRecursively();
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime"})
        QDir().mkpath(home + QLatin1String(sub));
    ::chmod(QFile::encodeName(home + QStringLiteral("/runtime")).constData(), 0700);
    return home;
}

// Another X client (xclip) copies `text`, handed to it in the file `path`,
// as `target` (a MIME type or an X target) when one is given.
inline bool copyWithXclip(const QString& path, const QByteArray& text, const QString& target = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    QStringList arguments{QStringLiteral("-selection"), QStringLiteral("clipboard")};
    if (!target.isEmpty())
        arguments << QStringLiteral("-t") << target;
    return runProgram(QStringLiteral("xclip"), arguments << QStringLiteral("-i") << path);
}

// The program of the copying window (testsupport::ForeignWindow "VelmoCopier"), known by its desktop entry.
inline bool installCopierEntry(const QString& home)
{
    const QString apps = home + QStringLiteral("/.local/share/applications");
    QDir().mkpath(apps);
    QFile entry(apps + QStringLiteral("/org.example.VelmoCopier.desktop"));
    return entry.open(QIODevice::WriteOnly)
        && entry.write("[Desktop Entry]\nType=Application\nName=Copier\nExec=/bin/true\nStartupWMClass=VelmoCopier\n") > 0;
}

// A screen shot of the whole X screen into the test's home (and
// VELMO_SCREENSHOT_DIR when set), for a person to look at.
inline void saveScreen(const QString& name)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QImage shot = screen->grabWindow(0).toImage();
    shot.save(homePath() + QLatin1Char('/') + name);
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        shot.save(dir + QLatin1Char('/') + name);
}

// A system tray owns the tray selection of the first screen.
inline bool systemTrayOwned()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const char* name = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    bool owned = false;
    if (atom) {
        auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        owned = owner && owner->owner != XCB_WINDOW_NONE;
        free(owner);
        free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

// Writes an application's desktop entry where the test home's XDG data
// folder keeps them; false when it cannot be written.
inline bool writeDesktopEntry(const QString& fileName, const QByteArray& contents)
{
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    QFile entry(apps + QLatin1Char('/') + fileName);
    return entry.open(QIODevice::WriteOnly) && entry.write(contents) == contents.size();
}

// This test program run again as another process for one of its disabled
// helper tests (which opens a window and prints "ready <window id>").
class HelperProcess {
public:
    explicit HelperProcess(const QString& helperTest)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + helperTest});
    }
    ~HelperProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Its standard output so far.
    QByteArray& read()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    // Its window, once it said it is ready; 0 when it did not in time (a
    // sanitised child on a busy machine can take well over ten seconds).
    uint32_t waitForWindow()
    {
        if (!waitUntil([&] { return read().contains("ready "); }, 60000))
            return 0;
        const qsizetype at = output.indexOf("ready ") + 6;
        window = output.mid(at, output.indexOf('\n', at) - at).toUInt();
        return window;
    }

    QProcess process;
    QByteArray output;
    uint32_t window = 0;
};

// A mapped window of another X client, on its own connection, with a
// WM_CLASS (instance: the class in lower case) and a _NET_WM_PID.
class ForeignWindow {
public:
    ForeignWindow(const QByteArray& wmClass, uint32_t pid)
    {
        c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const QByteArray cls = wmClass.toLower() + '\0' + wmClass + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(cls.size()), cls.constData());
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, r->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        free(r);
        xcb_map_window(c, window);
        // A round trip: the window exists before anyone asks for it.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~ForeignWindow() { xcb_disconnect(c); }

    // Makes the window the active one, as a pager or xdotool would: once the
    // window manager has taken the window in, asks for activation until the
    // root window says it is active (a request sent too early is dropped on a
    // busy machine). The event loop keeps running meanwhile.
    bool activate(int timeoutMs = 30000)
    {
        const xcb_atom_t wmState = atom("WM_STATE");
        const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        QDeadlineTimer deadline(timeoutMs);
        if (!waitUntil([&] { return hasProperty(window, wmState); }, timeoutMs)) {
            std::fprintf(stderr, "ForeignWindow: the window manager never took window 0x%x in (no WM_STATE)\n",
                         window);
            return false;
        }
        const qint64 halfway = deadline.remainingTime() / 2;
        bool focused = false;
        while (!deadline.hasExpired()) {
            // With a timestamp of now, so that the window manager's focus
            // request is never older than the last focus change.
            const xcb_timestamp_t now = serverTime();
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = active;
            message.data.data32[0] = 2; // from a pager: never refused as focus stealing
            message.data.data32[1] = now;
            xcb_send_event(c, 0, screen->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
            if (!focused && deadline.remainingTime() < halfway) {
                // As a program may: it takes the focus itself, which the
                // window manager follows.
                std::fprintf(stderr, "ForeignWindow: window 0x%x not made active yet (active 0x%x, focus 0x%x); "
                                     "it takes the focus itself\n",
                             window, activeWindow(screen->root, active), focusWindow());
                const uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, now);
                focused = true;
            }
            xcb_flush(c);
            const int wait = int(std::min<qint64>(1000, std::max<qint64>(0, deadline.remainingTime())));
            if (waitUntil([&] { return activeWindow(screen->root, active) == window; }, wait))
                return true;
        }
        std::fprintf(stderr, "ForeignWindow: window 0x%x was never made active; the active window is 0x%x, the focus 0x%x\n",
                     window, activeWindow(screen->root, active), focusWindow());
        return false;
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    // The window the window manager names active now, this one or another.
    xcb_window_t activeWindow()
    {
        return activeWindow(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom("_NET_ACTIVE_WINDOW"));
    }

    // Asks the window manager to close `other`, as its close button does.
    void requestClose(xcb_window_t other)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = other;
        message.type = atom("_NET_CLOSE_WINDOW");
        message.data.data32[1] = 2; // from a pager
        xcb_send_event(c, 0, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(c);
    }

    xcb_connection_t* c;
    xcb_window_t window;

private:
    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        return a;
    }
    // A timestamp of the server's now: the time of a property change on a
    // window of a connection of its own (whose events nobody else reads).
    static xcb_timestamp_t serverTime()
    {
        xcb_connection_t* t = xcb_connect(nullptr, nullptr);
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        if (!xcb_connection_has_error(t)) {
            xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(t)).data;
            const xcb_window_t w = xcb_generate_id(t);
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(t, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
            xcb_change_property(t, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
            xcb_flush(t);
            while (xcb_generic_event_t* e = xcb_wait_for_event(t)) {
                const bool property = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
                if (property)
                    time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
                free(e);
                if (property)
                    break;
            }
        }
        xcb_disconnect(t);
        return time;
    }
    xcb_window_t focusWindow()
    {
        auto* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t w = r ? r->focus : XCB_WINDOW_NONE;
        free(r);
        return w;
    }
    bool hasProperty(xcb_window_t w, xcb_atom_t property)
    {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_ATOM_ANY, 0, 1), nullptr);
        const bool has = r && r->type != XCB_ATOM_NONE;
        free(r);
        return has;
    }
    xcb_window_t activeWindow(xcb_window_t root, xcb_atom_t active)
    {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t w = XCB_WINDOW_NONE;
        if (r && xcb_get_property_value_length(r) >= 4)
            w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
        free(r);
        return w;
    }
};

// A system tray (trayer) at the screen's top right edge, up once it owns
// the tray selection; ended with the object.
class TrayHost {
public:
    // False when trayer is missing or did not take the tray in time.
    bool start()
    {
        process.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                 QStringLiteral("right"), QStringLiteral("--widthtype"),
                                                 QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24")});
        if (!process.waitForStarted(5000))
            return false;
        return waitUntil(systemTrayOwned, 30000);
    }
    ~TrayHost()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    QProcess process;
};

// Whether the window manager keeps `window` above others (_NET_WM_STATE_ABOVE).
inline bool keptAbove(xcb_connection_t* c, xcb_window_t window)
{
    const auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
                                         nullptr);
    bool found = false;
    if (reply) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            found = found || atoms[i] == above;
        free(reply);
    }
    return found;
}

} // namespace testsupport
