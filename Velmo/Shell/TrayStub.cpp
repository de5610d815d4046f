/*
 * Shows a tray icon whose menu can pause clipboard monitoring or ask to quit. The pause switch
 * writes the setting, while the displayed state is read back from the monitor, whose
 * monitoringChanged signal leads to refresh. Quitting is only signalled, so the owner must connect
 * quitRequested.
 */
#include "Velmo/Shell/TrayStub.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/PasteboardMonitor.h"

#include <QAction>
#include <QApplication>
#include <QStyle>

VELMO_LOGGING_CATEGORY(lcTray, "app.velmo.Velmo.AppDelegate")

TrayStub::TrayStub(WindowViewModel& windowViewModel, PasteboardMonitor* monitor, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_monitor(monitor)
{
    QAction* pause = m_menu.addAction(QApplication::tr("Pause Clipboard Monitoring"));
    pause->setCheckable(true);
    // Set before toggled is connected, so showing the current state does not write the setting
    // back.
    pause->setChecked(m_windowViewModel.stopMonitorPasteboard());
    connect(pause, &QAction::toggled, this, [this](bool paused) {
        // The stored default keeps the choice for the next run; the view model carries it in this
        // one.
        AppSettings::sharedDefaults().setBool(rawValue(AppSettingsKey::stopMonitorPasteboard), paused);
        m_windowViewModel.stopMonitorPasteboard = paused;
    });
    m_menu.addSeparator();
    QAction* quit = m_menu.addAction(QApplication::tr("Quit Velmo"));
    connect(quit, &QAction::triggered, this, &TrayStub::quitRequested);
    // The monitor may be null; refresh then reports paused.
    if (m_monitor)
        connect(m_monitor, &PasteboardMonitor::monitoringChanged, this, &TrayStub::refresh);
    refresh();
}

void TrayStub::install()
{
    // Without a tray the menu and state still exist and keep updating; only the icon is not shown.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcTray) << "This desktop has no system tray; Velmo keeps running without a status item.";
        return;
    }
    m_tray.setContextMenu(&m_menu);
    m_tray.show();
}

void TrayStub::showSaveFailure(const QString& message)
{
    m_failure = message;
    refresh();
}

void TrayStub::refresh()
{
    QStyle* style = QApplication::style();
    // A save failure outranks the monitor's state, so later monitoring changes do not hide the
    // warning.
    if (!m_failure.isEmpty()) {
        m_state = State::saveFailing;
        m_tray.setIcon(style->standardIcon(QStyle::SP_MessageBoxWarning));
        m_tray.setToolTip(m_failure);
        return;
    }
    // Reads the running timer, not the menu's check mark, so the tooltip tells what the monitor
    // really does.
    const bool running = m_monitor && m_monitor->isTimerRunning();
    m_state = running ? State::monitoring : State::paused;
    m_tray.setIcon(style->standardIcon(QStyle::SP_DialogSaveButton));
    m_tray.setToolTip(running ? QStringLiteral("Velmo") : QApplication::tr("Velmo (monitoring paused)"));
}
