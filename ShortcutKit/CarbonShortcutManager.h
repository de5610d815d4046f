#pragma once

#include "ShortcutKit/Shortcut.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

// The handle of one registered hot key.
struct HotKeyToken {
    uint32_t id = 0;
    bool operator==(const HotKeyToken& other) const { return id == other.id; }
};
inline size_t qHash(const HotKeyToken& token, size_t seed = 0) { return qHash(token.id, seed); }

// Where hot keys are grabbed: the X server (GlobalHotKeys) in the program, a
// fake in tests. Main thread only.
class HotKeyBackend {
public:
    virtual ~HotKeyBackend() = default;
    // Grabs the combination system-wide; `onPress` runs once per press.
    // Nothing when it cannot be grabbed (`error` says why).
    virtual std::optional<int> grab(const Shortcut& shortcut, std::function<void()> onPress, QString* error) = 0;
    virtual void release(int grabId) = 0;
    // The X server time of the newest event of a grabbed key (0: none). A
    // window shown for a hot key is activated with it: the window manager
    // refuses activations older than the user's last input elsewhere.
    virtual uint32_t lastEventTime() const { return 0; }
};

// The X11 back end: root-window grabs through platform::GlobalHotKeys.
std::unique_ptr<HotKeyBackend> makeX11HotKeyBackend();

// A local key-event monitor: an application event filter that hands key
// presses and releases to `callback`; answering true swallows the event.
// The registry runs it while a menu of ours is open (the menu's keyboard
// grab keeps the system-wide grabs silent meanwhile).
class RunLoopLocalEventMonitor : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<bool(QEvent* event)>;
    explicit RunLoopLocalEventMonitor(Callback callback, QObject* parent = nullptr);
    ~RunLoopLocalEventMonitor() override;

    void start();
    void stop();
    bool isRunning() const { return m_running; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Callback m_callback;
    bool m_running = false;
};

// The process-wide hot-key registry. Registers hot keys with the back end,
// keeps them off while suspended (ordinary hot keys) or while a menu is open
// (all of them, served by the local monitor instead), and calls their
// closures. Main thread only.
class CarbonShortcutManager : public QObject {
    Q_OBJECT
public:
    using KeyDown = std::function<void(const Shortcut&)>;

    // The shared registry on the X11 back end.
    static CarbonShortcutManager& shared();
    explicit CarbonShortcutManager(std::unique_ptr<HotKeyBackend> backend, QObject* parent = nullptr);
    ~CarbonShortcutManager() override;

    // Replaces the back end (tests); hot keys held by the old one are released.
    void setBackend(std::unique_ptr<HotKeyBackend> backend);

    // A token, or nothing when the back end refused the combination (logged).
    // The token id is used up either way.
    std::optional<HotKeyToken> registerHotKey(const Shortcut& shortcut, bool ignoresSuspension, KeyDown onKeyDown);
    // Unknown tokens are ignored.
    void unregisterHotKey(HotKeyToken token);

    // Nested: every suspend() needs its resume(). Suspended, ordinary hot
    // keys are released; those that ignore suspension stay.
    void suspend();
    void resume();
    int suspensionCount() const { return m_suspensionCount; }

    // The shortcut manager's flags (it pushes them here when they change).
    void setMenuOpen(bool open);
    bool isMenuOpen() const { return m_menuOpen; }
    void setClientsEnabled(bool enabled);
    bool clientsEnabled() const { return m_enabled; }

    // Re-applies the suspension rule to every hot key and switches between
    // the system grabs and the local monitor.
    void updateSuspensionState();

    // Introspection for tests and diagnostics.
    bool isRegisteredWithSystem(HotKeyToken token) const;
    // The back end's time of the newest hot-key event (0: none), read by
    // the actions a hot key runs.
    uint32_t lastHotKeyEventTime() const { return m_backend ? m_backend->lastEventTime() : 0; }
    int hotKeyCount() const { return int(m_hotKeys.size()); }

private:
    friend class InterceptedShortcutCapture;
    struct HotKey {
        HotKeyToken token;
        Shortcut shortcut;
        bool ignoresSuspension = false;
        KeyDown onKeyDown;
        std::optional<int> systemGrab; // set exactly while grabbed
    };

    uint32_t nextTokenId();
    bool isSuspended(const HotKey& hotKey) const;
    bool isEligible(const HotKey& hotKey) const;
    bool grab(HotKey& hotKey);
    void release(HotKey& hotKey);
    void fire(uint32_t id);
    bool handleLocalEvent(QEvent* event);
    void store(HotKey hotKey);
    void remove(uint32_t id);

    std::unique_ptr<HotKeyBackend> m_backend;
    std::map<uint32_t, HotKey> m_hotKeys;
    uint32_t m_lastHotKeyId = 0;
    int m_suspensionCount = 0;
    bool m_menuOpen = false;
    bool m_enabled = true;
    RunLoopLocalEventMonitor* m_keyEventMonitor = nullptr;
};

// A temporary Ctrl+Escape hot key (stored as Command-Escape) that ignores
// suspension; a shortcut recorder holds it while it records.
class InterceptedShortcutCapture {
public:
    explicit InterceptedShortcutCapture(CarbonShortcutManager& registry = CarbonShortcutManager::shared());
    ~InterceptedShortcutCapture();

    // `onCapture` runs after the key event, on the main thread. When another
    // program holds Ctrl+Escape the capture is absent (logged).
    void start(std::function<void(const Shortcut&)> onCapture);
    void stop();
    bool isActive() const { return !m_tokens.isEmpty(); }

    static Shortcut interceptedShortcut() { return Shortcut(KeyboardKey::escape.rawValue, 0x100); }

private:
    QPointer<CarbonShortcutManager> m_registry;
    QList<HotKeyToken> m_tokens;
};
