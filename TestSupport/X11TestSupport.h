#pragma once

// Helpers for tests that run against a real X server: other programs and
// windows of another X client.

#include "TestSupport/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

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

// Writes an application's desktop entry where the test home's XDG data
// folder keeps them; false when it cannot be written.
inline bool writeDesktopEntry(const QString& fileName, const QByteArray& contents)
{
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    QDir().mkpath(apps);
    QFile entry(apps + QLatin1Char('/') + fileName);
    return entry.open(QIODevice::WriteOnly) && entry.write(contents) == contents.size();
}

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
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    xcb_connection_t* c;
    xcb_window_t window;
};

} // namespace testsupport
