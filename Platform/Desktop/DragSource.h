#pragma once

#include "Platform/Desktop/Workspace.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <optional>

namespace platform {

// Follows drags of other X clients over this program's windows and names the
// window each came from. The XDND messages that say so (XdndEnter,
// XdndPosition, XdndDrop: data.l[0] is the source window) go to Qt's own
// connection, which handles them itself; this filter sees them first. A drag
// Qt makes inside this program sends no such message and has no source here.
// Main thread.
class DragSource : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // The filter of this program, installed on first use; null when Qt does
    // not run on xcb (offscreen, Wayland) or there is no application yet.
    static DragSource* shared();

    // Installs itself on the application; `connection` resolves windows to
    // applications (a private one, on the display Qt uses).
    explicit DragSource(x11::Connection* connection, QObject* parent = nullptr);
    ~DragSource() override;

    // The source window of the drag now over one of our windows, or being
    // dropped; 0 when there is none.
    uint32_t sourceWindow() const { return m_source; }
    // The application of that window: its own (_NET_WM_PID, WM_CLASS), else
    // that of its client leader, else that of the process that made it.
    // Nothing without a drag or when nothing names the application. Read
    // when the drag enters.
    std::optional<RunningApplication> sourceApplication() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // A drag from `window` entered one of our windows (0: it left or ended).
    void sourceWindowChanged(uint32_t window);

private:
    void setSource(uint32_t window);

    QPointer<x11::Connection> m_connection;
    uint32_t m_enter = 0;
    uint32_t m_position = 0;
    uint32_t m_leave = 0;
    uint32_t m_drop = 0;
    uint32_t m_source = 0;
    std::optional<RunningApplication> m_application;
    quint64 m_dropSerial = 0;
};

// The application of `window` as a drag source would be resolved: the
// window's own, else its client leader's, else the process that created it
// (X-Resource); an invalid application when none names it.
RunningApplication applicationForSourceWindow(x11::Connection* connection, uint32_t window);

// The application of the client that owns `selection` now, resolved as a
// drag source is; none without an owner, when nothing names it (the process
// that connected has ended, as a program that forks after connecting
// leaves it), or when it is this process (whose own copies are told apart
// elsewhere).
std::optional<RunningApplication> selectionOwnerApplication(x11::Connection* connection,
                                                            const QByteArray& selection = QByteArrayLiteral("CLIPBOARD"));

} // namespace platform
