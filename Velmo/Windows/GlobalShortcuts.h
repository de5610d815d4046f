#pragma once

#include "Platform/Core/NotificationCenter.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

struct ShortcutConfig;
class MenuActions;
class ShortcutManager;
class WindowRouter;
class WindowViewModel;
namespace platform {
class Pasteboard;
class UserDefaults;
} // namespace platform

// The nine shortcut slots, in the order the Shortcuts pane lists them. Made
// once on first use; making a slot stores its default when nothing is
// stored for it yet.
namespace shortcutslots {
const ShortcutConfig& showInterface();        // Ctrl+Shift+V, global
const ShortcutConfig& resetState();           // Ctrl+R, menu
const ShortcutConfig& selectPreviousList();   // Ctrl+Shift+[, menu
const ShortcutConfig& selectNextList();       // Ctrl+Shift+], menu
const ShortcutConfig& quickSelectList();      // none, menu
const ShortcutConfig& emptyClipboard();       // none, global
const ShortcutConfig& emptyItems();           // none, global
const ShortcutConfig& pasteAsPlainText();     // none, global
const ShortcutConfig& stopMonitorPasteboard(); // none, global
QList<ShortcutConfig> all();
} // namespace shortcutslots

// The "show-interface" slot (kept for older callers).
inline const ShortcutConfig& showInterfaceShortcut() { return shortcutslots::showInterface(); }

// Moves the shortcuts an earlier version recorded in the app-group suite
// (dictionaries {"keyCode", "modifierFlags"}) into `manager`, once per user:
// the flag "shortcutrecorder-to-shortcutkit-migration-done" in `standard`.
void migrateLegacyShortcuts(platform::UserDefaults& appGroup, platform::UserDefaults& standard,
                            ShortcutManager& manager);

// What the global slots act on. Main thread only.
struct GlobalShortcutActions {
    WindowRouter* router = nullptr;
    WindowViewModel* windowViewModel = nullptr;
    MenuActions* menuActions = nullptr;
    std::shared_ptr<platform::UserDefaults> settings;   // the app-group suite
    platform::Pasteboard* pasteboard = nullptr;          // the general pasteboard when null
    std::function<void(const QString&)> showStatus;      // the HUD (info, card, 1 s) when empty
    std::function<void()> confirmRemoveAllItems;         // empty: logged and skipped

    void showInterface() const;
    void emptyClipboard() const;
    void emptyItems() const;
    void pasteAsPlainText() const;
    void toggleMonitoring() const;
};

// Binds the five global slots to `actions` on `manager`.
void registerGlobalShortcuts(ShortcutManager& manager, GlobalShortcutActions actions);

// The slot's hot key shows or hides the panel through `router` (the
// show-interface slot alone).
void registerShowInterfaceShortcut(WindowRouter& router);

// The four menu items whose key equivalents are the menu-only slots. Their
// keys act while a window of Velmo is active, matched by key position and
// modifiers (Qt's text shortcuts mishandle Shift with "[" and "]").
class ShortcutMenuItems : public QObject {
    Q_OBJECT
public:
    ShortcutMenuItems(WindowViewModel& windowViewModel, ShortcutManager& manager, QObject* parent = nullptr);
    ~ShortcutMenuItems() override;

    // The menu that holds the four items (for a window's menu and the recorder).
    QMenu* menu() { return &m_menu; }
    QAction* resetStateMenuItem() const { return m_resetState; }
    QAction* showPreviousListMenuItem() const { return m_previousList; }
    QAction* showNextListMenuItem() const { return m_nextList; }
    QAction* selectListQuicklyMenuItem() const { return m_quickSelect; }

    // Sets each item's key equivalent from its slot's current shortcut.
    void updateShortcutMenuKeyEquivalents();
    // Refreshes the key equivalents a turn after any slot changes.
    void observeShortcutConfigChanges();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addItem(const QString& text, const ShortcutConfig& slot, std::function<void()> action);

    ShortcutManager& m_manager;
    QMenu m_menu;
    QPointer<QAction> m_resetState;
    QPointer<QAction> m_previousList;
    QPointer<QAction> m_nextList;
    QPointer<QAction> m_quickSelect;
    platform::NotificationCenter::Observation m_observer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
