#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/InfoScreens/AboutView.h"
#include "Velmo/Settings/GeneralViewController.h"

#include <QHash>
#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QToolBar;
class WindowRouter;
namespace platform { class UserDefaults; }

// What the panes read and write: the app-group suite and the store's folder.
struct PreferencesEnvironment {
    std::shared_ptr<platform::UserDefaults> settings;  // the app-group suite when null
    std::function<QString()> storeFolder;              // AppGroupPersistentContainer::defaultDirectoryURL when empty
    std::function<QWidget*()> makeSyncPane;             // the Sync pane; empty: one with the defaults
    GeneralPaneServices general;
    AboutViewServices about;                           // the store's view context when it has none
};

// The settings window (object name "Settings"): a toolbar of seven panes
// over the pane shown. Closing it ends in `closing`.
class PreferencesWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit PreferencesWindow(QWidget* parent = nullptr);

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The settings window and its panes: each pane is made the first time it is
// shown and kept while the controller lives; showing a pane checks its
// toolbar item, titles the window with its label and sizes the window to the
// pane, its top-left corner staying put. The controller owns its window;
// closing the window sends close(window) on WindowViewModel::showWindow.
// Main thread only.
class PreferencesWindowController : public QObject {
    Q_OBJECT
public:
    enum class Pane { general, shortcuts, exclusionRules, sync, advanced, labs, about };
    static const QList<Pane>& allPanes();
    // The toolbar item's identifier ("general", "excludeRules", ...).
    static QString identifier(Pane pane);
    static QString label(Pane pane);
    // The pane a request opens.
    static Pane pane(const WindowViewModel::PreferenceTab& tab);

    PreferencesWindowController(WindowViewModel& windowViewModel, PreferencesEnvironment environment,
                                QObject* parent = nullptr);
    ~PreferencesWindowController() override;

    PreferencesWindow* window() const { return m_window; }
    QToolBar* toolbar() const { return m_toolbar; }
    QAction* toolbarItem(Pane pane) const { return m_items.value(int(pane)); }
    // The pane's view once made, else null.
    QWidget* paneView(Pane pane) const { return m_panes.value(int(pane)); }
    Pane shownPane() const { return m_shownPane; }

    void showGeneral() { showPane(Pane::general); }
    void showShortcuts() { showPane(Pane::shortcuts); }
    void showExclusionRules(bool selectContentTab);
    void showSync() { showPane(Pane::sync); }
    void showAdvanced() { showPane(Pane::advanced); }
    void showLabs() { showPane(Pane::labs); }
    void showAbout() { showPane(Pane::about); }
    void showPane(Pane pane);
    // Opens the window on the pane a request names.
    void show(const WindowViewModel::PreferenceTab& tab);

    // Centres the window on the screen under the cursor, shows it, raises
    // and activates it.
    void showWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makePane(Pane pane);
    void installPaneView(QWidget* view);
    // The window sized to the pane's present size and content.
    void fitWindowToPane(QWidget* view);
    void centreOnScreen();

    WindowViewModel& m_windowViewModel;
    PreferencesEnvironment m_environment;
    PreferencesWindow* m_window = nullptr;
    QToolBar* m_toolbar = nullptr;
    QHash<int, QAction*> m_items;
    QHash<int, QPointer<QWidget>> m_panes;
    Pane m_shownPane = Pane::general;
    // Shown before the window manager framed it: centred again, frame and
    // all, once the frame is known.
    bool m_centreWhenFramed = false;
};

// Answers the settings requests as the window router's handler: the first
// request makes the controller, every one opens the window on its pane; the
// close request of its window lets the controller, its window and its panes
// go, so the next request builds them anew. Main thread only.
class PreferencesWindowRequests : public QObject {
    Q_OBJECT
public:
    PreferencesWindowRequests(WindowViewModel& windowViewModel, PreferencesEnvironment environment = {},
                              QObject* parent = nullptr);
    ~PreferencesWindowRequests() override;

    // Registers the settings window in the router's table of windows.
    void install(WindowRouter& router);
    void showPreferences(const WindowViewModel::PreferenceTab& tab);
    // At quit: the window and its panes go now, while the event loop still
    // runs, so what their panes follow (the sync engine's progress) ends
    // on its next turn instead of staying suspended past the loop's end.
    // Later, when a dialog of the window runs its own loop.
    void closeForQuit();

    PreferencesWindowController* preferencesWindowController() const { return m_controller.get(); }
    // What the next window's panes are made with.
    PreferencesEnvironment& environment() { return m_environment; }

private:
    WindowViewModel& m_windowViewModel;
    PreferencesEnvironment m_environment;
    std::unique_ptr<PreferencesWindowController> m_controller;
    platform::Cancellable m_closeRequests;
};
