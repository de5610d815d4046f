#pragma once

#include <QByteArray>
#include <QString>
#include <qnamespace.h>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace platform::x11 { class Keyboard; }

namespace platform::keys {

// Whether `modifiers` hold what an Option-click or Option key means: Alt, or
// Shift, since window managers take Alt+click (openbox moves windows with
// it) and Alt closes a tray menu.
bool holdsOption(Qt::KeyboardModifiers modifiers);
// The same for the keys held now (asked of the X server); main thread.
bool optionHeldNow();

// Stored shortcuts keep the original virtual key codes and modifier masks.
// Command <-> Ctrl, Option <-> Alt, Control <-> Meta (Super), Shift <-> Shift;
// Fn has no counterpart.
namespace CarbonModifier {
enum : qint64 { Command = 0x100, Shift = 0x200, Option = 0x800, Control = 0x1000, Function = 0x20000 };
}
namespace CocoaModifier {
enum : qint64 { Shift = 0x20000, Control = 0x40000, Option = 0x80000, Command = 0x100000, Function = 0x800000 };
}

// The X11 keysym of a stored virtual key code (as the key reads on a US
// layout); nothing for codes without a counterpart.
std::optional<uint32_t> keysymForKeyCode(qint64 keyCode);
// The stored key code of a keysym (letters in either case), as on a US layout.
std::optional<qint64> keyCodeForKeysym(uint32_t keysym);

// A stored key code is a physical key position: its XKB key name ("AB04"
// for the V key of a US keyboard), empty for codes without a position.
QByteArray keyNameForKeyCode(qint64 keyCode);
std::optional<qint64> keyCodeForKeyName(const QByteArray& name);
// The X11 keycode of the physical key, whatever the layout; without XKB, the
// key that types the US character.
std::optional<uint8_t> keycodeForKeyCode(x11::Keyboard* keyboard, qint64 keyCode);

// X11 core modifier bits (ShiftMask, ControlMask, Mod1Mask = Alt, Mod4Mask = Super).
inline constexpr uint16_t X11Shift = 1u << 0;
inline constexpr uint16_t X11Lock = 1u << 1;
inline constexpr uint16_t X11Control = 1u << 2;
inline constexpr uint16_t X11Mod1 = 1u << 3;
inline constexpr uint16_t X11Mod4 = 1u << 6;

// The X11 modifier mask of a Carbon mask; nothing when it holds Fn.
std::optional<uint16_t> x11ModifiersForCarbon(qint64 carbonModifiers);
// The Carbon mask of X11 modifier state (other bits dropped).
qint64 carbonModifiersForX11(uint16_t state);
// Qt modifiers <-> Carbon mask.
qint64 carbonModifiersForQt(Qt::KeyboardModifiers modifiers);
Qt::KeyboardModifiers qtModifiersForCarbon(qint64 carbonModifiers);
// Cocoa flags <-> Carbon mask.
qint64 carbonModifiersForCocoa(qint64 cocoaFlags);
qint64 cocoaFlagsForCarbon(qint64 carbonModifiers);

struct StoredKey {
    qint64 keyCode = 0;
    qint64 carbonModifiers = 0;
    bool operator==(const StoredKey&) const = default;
};
// A Qt key event as a stored key code and Carbon modifier mask: the code of
// the physical key (the native scan code), else of the Qt key; nothing for
// keys without a code (lone modifiers, unknown keys).
std::optional<StoredKey> storedKeyForEvent(const QKeyEvent& event);
// The Qt key of a stored key code, as far as one exists, and back (the first
// code with that Qt key).
std::optional<int> qtKeyForKeyCode(qint64 keyCode);
std::optional<qint64> keyCodeForQtKey(int qtKey);

// The character that the key types, unshifted, in the current layout (the
// current group when it types Latin letters, else the first that does); it
// follows layout switches. Nothing for special keys, keys the layout cannot
// type (dead keys too), or without an X11 display.
std::optional<QString> layoutCharacter(qint64 keyCode);

// The text of a keysym (xkbcommon's conversion), empty when it has none.
QString keysymText(uint32_t keysym);

} // namespace platform::keys
