#pragma once

#include "Platform/Pasteboard/X11Connection.h"

#include <QList>
#include <QPointer>

#include <optional>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace platform::x11 {

// The server's keyboard mapping (keycode -> keysyms) and modifier mapping,
// read on first use and again after every MappingNotify; and its XKB keymap
// and layout group (xkbcommon), which follow keymap changes (setxkbmap) and
// layout switches through XKB events once a layout query has been made.
class Keyboard : public QObject {
    Q_OBJECT
public:
    // The keyboard of the shared connection; nullptr without a display.
    static Keyboard* shared();
    explicit Keyboard(Connection* connection, QObject* parent = nullptr);
    ~Keyboard() override;

    Connection* connection() const { return m_connection; }
    // The first keycode that gives the keysym at any level.
    std::optional<uint8_t> keycodeForKeysym(uint32_t keysym);
    // The keysym of a keycode at a level (0 = plain, 1 = shifted).
    uint32_t keysymForKeycode(uint8_t keycode, int level);
    // The keycodes bound to each of the 8 modifiers (Shift, Lock, Control, Mod1..Mod5).
    QList<QList<uint8_t>> modifierKeycodes();
    // The modifier bit that Num_Lock sets (0 when none).
    uint16_t numLockMask();

    // Physical keys by their XKB names ("AC01" is the key right of Caps
    // Lock, whatever it types); nothing without XKB or for unknown names.
    std::optional<uint8_t> keycodeForKeyName(const QByteArray& name);
    QByteArray keyNameForKeycode(uint8_t keycode);
    // The unshifted keysym of a keycode in the layout used for key texts:
    // the current layout group when it types Latin letters, else the first
    // group that does, else the current one. 0 when none.
    uint32_t layoutKeysym(uint8_t keycode);

signals:
    // The keymap or the current layout group changed.
    void layoutChanged();

private:
    void load();
    bool ensureXkb();
    void reloadXkb();
    void handleXkbEvent(const xcb_generic_event_t* event);
    void scheduleLayoutChanged();

    QPointer<Connection> m_connection;
    int m_handlerId = 0;
    bool m_loaded = false;
    uint8_t m_minKeycode = 8;
    int m_perKeycode = 0;
    QList<uint32_t> m_keysyms;
    QList<QList<uint8_t>> m_modifiers;

    bool m_xkbTried = false;
    uint8_t m_xkbFirstEvent = 0;
    int32_t m_deviceId = -1;
    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
    bool m_changeScheduled = false;
};

} // namespace platform::x11
