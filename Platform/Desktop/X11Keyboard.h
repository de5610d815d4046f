#pragma once

#include "Platform/Pasteboard/X11Connection.h"

#include <QList>
#include <QPointer>

#include <optional>

namespace platform::x11 {

// The server's keyboard mapping (keycode -> keysyms) and modifier mapping,
// read on first use and again after every MappingNotify.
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

private:
    void load();

    QPointer<Connection> m_connection;
    int m_handlerId = 0;
    bool m_loaded = false;
    uint8_t m_minKeycode = 8;
    int m_perKeycode = 0;
    QList<uint32_t> m_keysyms;
    QList<QList<uint8_t>> m_modifiers;
};

} // namespace platform::x11
