#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class PasteboardMonitor;
class WindowViewModel;

// The stand-in status item until the real one lands: a tray icon with
// "Pause Clipboard Monitoring" and "Quit Velmo", whose tooltip and icon say
// whether copies are being kept. Main thread.
class TrayStub : public QObject {
    Q_OBJECT
public:
    enum class State { monitoring, paused, saveFailing };

    TrayStub(WindowViewModel& windowViewModel, PasteboardMonitor* monitor, QObject* parent = nullptr);

    // Shows the icon when the desktop has a tray; otherwise says so once.
    void install();
    // Copies are failing to save: a warning icon and `message` as the
    // tooltip for the rest of the run.
    void showSaveFailure(const QString& message);

    State state() const { return m_state; }
    QString toolTip() const { return m_tray.toolTip(); }
    QIcon icon() const { return m_tray.icon(); }
    QMenu& menu() { return m_menu; }

signals:
    void quitRequested();

private:
    void refresh();

    WindowViewModel& m_windowViewModel;
    PasteboardMonitor* m_monitor;
    QMenu m_menu;
    QSystemTrayIcon m_tray;
    State m_state = State::paused;
    QString m_failure;
};
