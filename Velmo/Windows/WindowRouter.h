#pragma once

#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/PasteFloatPanel.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class DialogsAbovePanel;
class InterfaceOpenProfiler;
class MainWindowController;
class QPropertyAnimation;
class QTimer;
class QSystemTrayIcon;
namespace platform { class UserDefaults; }

// Shows and hides the clipboard panel and the standalone window and answers
// the window requests sent on WindowViewModel::showWindow. Windows of other
// kinds register a handler in the factory table; until one does, a request
// for them is logged. Main thread only.
class WindowRouter : public QObject {
    Q_OBJECT
public:
    using Kind = WindowViewModel::WindowType::Kind;
    using Handler = std::function<void(const WindowViewModel::WindowType&)>;

    // `settings`: the app-group suite (shared settings when null).
    WindowRouter(WindowViewModel& windowViewModel, std::shared_ptr<platform::UserDefaults> settings = nullptr,
                 QObject* parent = nullptr);
    ~WindowRouter() override;

    // The status item the panel opens under; may be none.
    void setStatusItem(const QSystemTrayIcon* statusItem) { m_statusItem = statusItem; }
    // What times each opening of the panel and the standalone window (the
    // shared profiler unless set).
    void setInterfaceOpenProfiler(InterfaceOpenProfiler* profiler);

    // The panel, made on the first show and kept for the run.
    PasteFloatPanel* floatPanel() const { return m_floatPanel; }
    bool isFloatPanelVisible() const;
    // The standalone window's controller while the window is open.
    MainWindowController* mainWindowController() const { return m_mainWindowController.get(); }

    // Makes the panel before its first show, hidden, once the store is ready
    // and start-up is over: the panel with its browser and first snapshot,
    // its native window, and one paint off screen (fonts, icons, glyphs), so
    // that the first show costs what a later one does. Runs in steps on later
    // turns of the event loop, so a show asked for meanwhile waits for one
    // step at most; `done` runs after the last step (not when the router is
    // gone before).
    void prepareFloatPanel(std::function<void()> done = nullptr);

    // Places and shows the panel and gives it the focus; with `allowsStateReset`
    // and "keepState" 1 the window state goes back to the first list. Each
    // call is one timed opening ("float-panel", `trigger`).
    void showFloatPanel(PasteFloatPanel::AppearPosition position, const QString& trigger, bool allowsStateReset);
    // Hides the panel unless it is pinned; animated: a 0.25 s fade when
    // windows are composited.
    void hideFloatPanel(bool animated);
    // Hides the panel at once, pinned or not, at full opacity. When the panel
    // held the focus, the focus goes back (see setFocusReturn).
    void orderOutFloatPanel();
    // What gives the focus back to the window active before the panel (the
    // paste target) when a hide takes it from the panel; none: the window
    // manager chooses.
    void setFocusReturn(std::function<void()> returnFocus) { m_returnFocus = std::move(returnFocus); }

    // A left click on the status item: toggles the standalone window when
    // one exists, else shows a hidden panel at the status item or hides a
    // visible one.
    void statusItemClicked();
    // The shortcut: the same toggle, placed by the appear position.
    // `eventTime`: the X server time of the hot key's press (0: unknown);
    // the panel asks the window manager for the focus with it.
    void toggleFromShortcut(uint32_t eventTime = 0);

    // Answers a window request (the showWindow subscriber).
    void handleWindowRequest(const WindowViewModel::WindowType& request);
    // Registers the window of a later part; it then gets its requests.
    void registerWindow(Kind kind, Handler handler) { m_factories.insert(int(kind), std::move(handler)); }
    // Whether a request of that kind shows a window (the window state asks
    // this router while it runs). Until the settings window is registered a
    // settings request shows the panel, the way in without a tray, but no
    // menu offers the settings.
    bool canShow(Kind kind) const;

    // The pin button: flips WindowViewModel::isPinned and keeps the window it
    // pins above all others while pinned: the panel with the new pin
    // behaviour (it then stays open when another window is clicked), else the
    // standalone window. Nothing more without that window.
    void toggleAlwaysOnTop();

    // Each a timed opening ("standalone-window", `trigger`).
    void showStandaloneWindow(const QString& trigger);
    void bringStandaloneWindowToFront(const QString& trigger, bool movesToCursor);

signals:
    // Before the panel is placed and asked to take the focus.
    void floatPanelWillShow();
    void floatPanelShown(const QString& trigger);
    void floatPanelHidden();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeFloatPanel();
    // `returnFocus` false when another window of ours is about to take it.
    void orderOut(bool returnFocus);
    void hide(bool animated, bool returnFocus);
    // The window manager names the panel the active window.
    bool panelHasFocus() const;
    void floatPanelDidResignKey();
    void floatPanelDidBecomeKey();
    // The X input focus or the active window is the panel (xcb only).
    bool panelHoldsXFocus() const;
    // A deactivation set aside while the window manager still named the
    // panel is taken once it names another window.
    void confirmDeferredDeactivation();
    // A dialog opened from the panel (modal to it, or shown while the panel
    // was active): the panel stays while it is open.
    bool isPanelDialog(const QWidget* dialog) const;
    void dialogShown(QObject* object);
    void dialogHidden(QObject* object);
    void standaloneWindowWillClose();

    WindowViewModel& m_windowViewModel;
    std::shared_ptr<platform::UserDefaults> m_settings;
    const QSystemTrayIcon* m_statusItem = nullptr;
    bool m_floatPanelShownBefore = false;
    InterfaceOpenProfiler* m_profiler = nullptr;
    QPointer<PasteFloatPanel> m_floatPanel;
    std::unique_ptr<MainWindowController> m_mainWindowController;
    QPointer<QPropertyAnimation> m_fade;
    QHash<int, Handler> m_factories;
    std::function<void()> m_returnFocus;
    bool m_orderingOut = false;
    // The X server time of the input that asked for the next show (0: none).
    uint32_t m_activationTime = 0;
    // Shown, and the window manager has not yet given the panel the focus.
    bool m_awaitingFocus = false;
    // Watches for that focus while awaited (a deactivation meanwhile is none).
    QTimer* m_focusWatch = nullptr;
    DialogsAbovePanel* m_dialogWatch = nullptr;
    int m_focusChecks = 0;
    // A deactivation of the panel was ignored while the window manager still
    // named the panel active.
    bool m_deactivationDeferred = false;
    int m_activeWindowWatch = 0;
    QList<QPointer<QWidget>> m_panelDialogs;
};
