#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class WindowRouter;
class WindowViewModel;
namespace platform { class UserDefaults; }

// The actions of the status menu. Main thread only.
class MenuActions : public QObject {
    Q_OBJECT
public:
    // `settings`: where the monitoring settings are stored (the app-group suite).
    MenuActions(WindowViewModel& windowViewModel, std::shared_ptr<platform::UserDefaults> settings,
                QObject* parent = nullptr);

    // Inverts the paused state and stores it under "stopMonitorPasteboard".
    void togglePauseAndResumeMonitoring();
    // Tag 0: 0.1 s, tag 2: 1.0 s, any other: 0.5 s, under "monitorPasteboardInterval".
    void setMonitorPasteboardInterval(int tag);
    void openSettings();
    void openAbout();
    void openDatabase();
    void openPasteboardViewer();
    // Asks for a folder; the store moves there at the next start.
    void changeDatabaseFolder();

    // Whether a window of that kind ("database", "databaseFolder",
    // "pasteboardViewer", "settings", "about") can be shown; items leading
    // elsewhere are disabled. Empty: every window can.
    std::function<bool(const QString& window)> canShow;
    // "Start at Login": whether the autostart entry is on, and what choosing
    // the item does. Unset: the item is disabled.
    std::function<bool()> isStartAtLoginEnabled;
    std::function<void()> toggleStartAtLogin;
    // "Send Feedback": the feedback mail, no topic, no diagnostics. Unset:
    // the item is disabled.
    std::function<void()> sendFeedback;

signals:
    void quitRequested();

private:
    WindowViewModel& m_windowViewModel;
    std::shared_ptr<platform::UserDefaults> m_settings;
};

// Fills `menu` (cleared first) with the status menu for the current state:
// monitoring, the interval submenu, database or (with `alternate`, the Alt
// key) database folder, pasteboard viewer, settings, start at login, about,
// send feedback, quit.
void fillMainMenu(QMenu& menu, MenuActions& actions, const WindowViewModel& windowViewModel,
                  const platform::UserDefaults& settings, bool alternate);

// Makes WindowViewModel::makeMainMenu build this menu (what the panel's
// settings button pops up), with Alt read as it opens. The three must
// outlive the window state's use of it.
void installMainMenu(WindowViewModel& windowViewModel, MenuActions& actions,
                     std::shared_ptr<platform::UserDefaults> settings = nullptr);

// MenuActions::canShow as the router answers now: Settings… follows the
// settings window, the database folder choice is always there, the database
// window when `databaseWindow` says it is installed; About with the settings
// window, the clipboard viewer once its window is registered.
std::function<bool(const QString& window)> menuWindowsShownBy(const WindowRouter& router, bool databaseWindow = false);
