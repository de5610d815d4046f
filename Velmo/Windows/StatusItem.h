#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Platform/Core/NotificationCenter.h"
#include "ShortcutKit/Shortcut.h"

#include <memory>
#include <optional>

class MenuActions;
class PasteboardMonitor;
class WindowRouter;
class WindowViewModel;
namespace platform { class UserDefaults; }

// The status item: Velmo's icon in the tray (dimmed while monitoring is
// paused, a warning while copies fail to save). A left click toggles the
// panel through the router; the context menu is the status menu, rebuilt
// each time it opens. Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    enum class State { monitoring, paused, saveFailing };

    StatusItem(WindowViewModel& windowViewModel, WindowRouter& router, MenuActions& actions,
               PasteboardMonitor* monitor, std::shared_ptr<platform::UserDefaults> settings = nullptr,
               QObject* parent = nullptr);
    ~StatusItem() override;

    // Shows the icon when the desktop has a tray; otherwise says so once.
    void install();
    // Takes the icon out of the tray.
    void remove();
    bool isInstalled() const { return m_tray.isVisible(); }
    // Copies are failing to save: a warning icon and `message` as the
    // tooltip until clearSaveFailure().
    void showSaveFailure(const QString& message);
    void clearSaveFailure();
    // One full clockwise turn of the icon in 0.3 s, as feedback for a copy
    // just stored; none while monitoring is paused or a warning shows, nor
    // when the icon is in no tray.
    void spin();
    bool isSpinning() const { return m_spinFrame >= 0; }
    // The icon turned by `degrees` about its centre, on a canvas of its size.
    static QIcon rotatedIcon(const QIcon& icon, qreal degrees, const QSize& size = QSize(64, 64));

    // The HUD text that says how to open Velmo where there is no status
    // item: the panel's shortcut as set, or starting Velmo again; when
    // another program holds the shortcut (`grabbed` false), that it could not
    // be registered and where to choose another.
    static QString startHintText(const std::optional<Shortcut>& showInterface, bool grabbed = true);

    // Velmo's own icon; with `paused` its dimmed form.
    static QIcon velmoIcon(bool paused);
    // The image under "statusIconName" when it names a readable local image
    // file (a path or a file URL); else Velmo's icon.
    static QIcon statusIcon(const platform::UserDefaults& settings);
    // The local file "statusIconName" names (a path or a file URL), if any.
    static QString statusIconPath(const platform::UserDefaults& settings);

    State state() const { return m_state; }
    QString toolTip() const { return m_tray.toolTip(); }
    QIcon icon() const { return m_tray.icon(); }
    QMenu& menu() { return m_menu; }
    const QSystemTrayIcon& trayIcon() const { return m_tray; }
    // Rebuilds the menu as it opens (Alt read now).
    void rebuildMenu();
    // What a tray activation does (left click toggles the panel).
    void activated(QSystemTrayIcon::ActivationReason reason);

private:
    void refresh();
    // The shortcut that opens Velmo, as set now.
    static std::optional<Shortcut> openShortcut();

    WindowViewModel& m_windowViewModel;
    WindowRouter& m_router;
    MenuActions& m_actions;
    PasteboardMonitor* m_monitor;
    std::shared_ptr<platform::UserDefaults> m_settings;
    QMenu m_menu;
    QSystemTrayIcon m_tray;
    State m_state = State::paused;
    QString m_failure;
    bool m_toldNoTray = false;
    platform::NotificationCenter::Observation m_shortcutObservation;
    // The spin: its next frame (-1: none), its frames, drawn once for the
    // icon they turn, and what that icon was drawn from.
    static constexpr int kSpinFrames = 10;
    int m_spinFrame = -1;
    QList<QIcon> m_spinFrames;
    QString m_spinFramesOf;
    QTimer* m_spinTimer = nullptr;
};
