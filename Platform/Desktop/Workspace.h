#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Pasteboard/X11Connection.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

namespace platform {

// An application as the desktop knows it.
struct RunningApplication {
    QString bundleIdentifier; // desktop-entry id, else WM_CLASS, else executable name
    QString name;
    qint64 pid = 0;           // 0 when the window does not say
    QString desktopEntryPath;
    QString iconName;
    QString executablePath;

    bool isValid() const { return !bundleIdentifier.isEmpty() || pid != 0; }
    bool operator==(const RunningApplication&) const = default;
};

// The application of a window, from _NET_WM_PID, WM_CLASS and desktop entries.
RunningApplication applicationForWindow(x11::Connection* connection, uint32_t window);
// The application of a process id (from /proc and desktop entries).
RunningApplication applicationForProcess(qint64 pid);

// Follows the focused window (_NET_ACTIVE_WINDOW) and reports when its
// application changes, with the application that was in front and the
// clipboard change count just before the switch, in X event order.
class FrontmostApplicationObserver : public QObject {
    Q_OBJECT
public:
    static FrontmostApplicationObserver* shared();
    explicit FrontmostApplicationObserver(x11::Connection* connection, QObject* parent = nullptr);
    ~FrontmostApplicationObserver() override;

    bool isAvailable() const { return m_connection && m_connection->isOpen(); }
    std::optional<RunningApplication> frontmostApplication();

signals:
    // `previous` is empty when nothing was in front; `changeCount` is the
    // general pasteboard's count before the switch.
    void frontmostApplicationChanged(std::optional<platform::RunningApplication> previous,
                                     std::optional<platform::RunningApplication> current, qint64 changeCount);

private:
    void handleEvent(const xcb_generic_event_t* event);
    // The active window (none between two windows) and its application
    // (none when the window names none: no WM_CLASS, no PID).
    uint32_t readActiveWindow();
    std::optional<RunningApplication> applicationOf(uint32_t window);

    QPointer<x11::Connection> m_connection;
    int m_handlerId = 0;
    uint32_t m_activeAtom = 0;
    std::optional<RunningApplication> m_current;
    bool m_known = false;
};

// The window _NET_ACTIVE_WINDOW names now, 0 when none.
uint32_t activeWindow(x11::Connection* connection);
// Calls `changed` each time the window manager names the active window anew
// (from the connection's event handling). Returns the handler's id for
// Connection::removeEventHandler; 0 when the connection is not open.
int watchActiveWindow(x11::Connection* connection, std::function<void()> changed);
// Asks the window manager to activate `window` and waits until it is the
// active window, at most `timeoutMs`. False when it did not become active.
bool activateWindow(x11::Connection* connection, uint32_t window, int timeoutMs = 500);

// Opening URLs and files with their default handler. http, https and mailto
// go to the desktop's handler; other schemes are refused; a file is opened
// only when it is not something that runs (programs, scripts, desktop
// entries, anything executable). The handler is the XDG default application
// (DefaultApplications), started with the URL as one argument; without one
// the desktop's own opener is asked. Throws Error when refused or failed.
void openURL(const QUrl& url);
// Why an opening failed, in words fit for a log: no file name, link or
// command line of the user's is in them.
QString openFailureInWords(const Error& error);

} // namespace platform

Q_DECLARE_METATYPE(platform::RunningApplication)
