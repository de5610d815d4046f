#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "ShortcutKit/CarbonShortcutManager.h"
#include "ShortcutKit/Shortcut.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>

namespace platform { class UserDefaults; }
class QMenu;

// The shortcut slots: their stored shortcuts in the user defaults, the
// actions attached to global slots, one hot key per distinct shortcut in
// use, and the change notification. Main thread only.
//
// Stored under "shortcutkit-" + defaultsKey: the dictionary
// {"keys": "Ctrl+Shift+V", "carbonKeyCode", "carbonModifiers"} (a person may
// edit "keys"; earlier builds stored the codes alone); Boolean false for a slot the user
// cleared; absent for the default. Older forms (keyed JSON data, the legacy
// "ShortcutKit" + defaultsKey keys) are moved once, at creation.
class ShortcutManager : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    // Posted on the default notification centre with no object and
    // {"config": ShortcutConfig} after every stored change of a slot.
    static inline const QString shortcutConfigDidChange = QStringLiteral("ShortcutKitShortcutConfigDidChange");
    static inline const QString userDefaultsPrefix = QStringLiteral("shortcutkit");
    static inline const QString legacyUserDefaultsPrefix = QStringLiteral("ShortcutKit");
    static inline const QString migrationFlagKey = QStringLiteral("shortcutkit-migration-v1-done");

    // The manager on the standard defaults and the shared registry.
    static ShortcutManager& shared();
    ShortcutManager(platform::UserDefaults& defaults, CarbonShortcutManager& registry, QObject* parent = nullptr);
    ~ShortcutManager() override;

    // The slot's current shortcut, read from the defaults at every call.
    std::optional<Shortcut> shortcut(const ShortcutConfig& config);
    // Stores (a shortcut), clears (none, slot with a default: stores false)
    // or resets (none, no default: removes the keys); moves the hot key and
    // posts the change notification.
    void setShortcut(const std::optional<Shortcut>& shortcut, const ShortcutConfig& config);
    // Attaches an action to a global slot and registers its hot key; a
    // non-global slot keeps nothing. Actions run after the key event.
    void onKeyDown(const ShortcutConfig& config, Action action);
    // Drops the slot's actions, and its hot key when no other slot with
    // actions uses the same shortcut.
    void removeHandlers(const ShortcutConfig& config);
    // The first slot with actions, other than `except`, whose current
    // shortcut is `shortcut`.
    std::optional<ShortcutConfig> config(const Shortcut& shortcut, const std::optional<ShortcutConfig>& except = {});
    bool hasStoredShortcut(const ShortcutConfig& config) const;
    void restoreDefaults(const QList<ShortcutConfig>& configs);
    // Stores the default of a slot that has one when nothing is stored yet
    // (the defining step of ShortcutConfig).
    void storeDefaultIfNeeded(const ShortcutConfig& config);

    void pauseAllHandlers();
    void resumeAllHandlers();

    bool isEnabled() const { return m_isEnabled; }
    void setEnabled(bool enabled);
    // True while a menu of this application is open.
    bool isMenuOpen() const { return m_isMenuOpen; }
    // The X server time of the newest hot-key event (0: none); an action
    // reads the time of the key press that ran it.
    uint32_t lastHotKeyEventTime() const { return m_registry ? m_registry->lastHotKeyEventTime() : 0; }

    QString slotKey(const ShortcutConfig& config) const;
    QString legacyKey(const ShortcutConfig& config) const;

    // Runs the one-time move of older stored forms (done at creation).
    void migrateLegacyStorage();

    // Introspection for tests.
    bool hasRegisteredHotKey(const Shortcut& shortcut) const { return m_registeredHotKeys.contains(shortcut); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void save(const Shortcut& shortcut, const ShortcutConfig& config);
    void clear(const ShortcutConfig& config);
    void reset(const ShortcutConfig& config);
    void postChange(const ShortcutConfig& config);
    void configChanged(const platform::Notification& notification);
    void registerHotKey(const Shortcut& shortcut);
    void unregisterHotKey(const Shortcut& shortcut);
    // Unregisters unless another slot with actions (not `config`) uses it.
    void releaseUnlessShared(const Shortcut& shortcut, const ShortcutConfig& config);
    void handleKeyDown(const Shortcut& shortcut);
    void setMenuOpen(bool open);
    QList<Action>* handlers(const ShortcutConfig& config);

    platform::UserDefaults& m_defaults;
    QPointer<CarbonShortcutManager> m_registry;
    QHash<Shortcut, HotKeyToken> m_registeredHotKeys;
    // In the order slots got their first action.
    QList<std::pair<ShortcutConfig, QList<Action>>> m_shortcutHandlers;
    platform::NotificationCenter::Observation m_shortcutConfigObserver;
    QSet<QObject*> m_openMenus;
    bool m_isEnabled = true;
    bool m_isMenuOpen = false;
};

// A stand-alone hot key outside the slots; released with this object.
class ShortcutRegistration {
public:
    static std::unique_ptr<ShortcutRegistration> registerShortcut(const Shortcut& shortcut,
                                                                  std::function<void()> action);
    ~ShortcutRegistration();
    void unregister();

    Shortcut shortcut;
    HotKeyToken token;

private:
    ShortcutRegistration(Shortcut s, HotKeyToken t) : shortcut(s), token(t) {}
    bool m_registered = true;
};
