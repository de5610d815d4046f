#pragma once

#include <QHashFunctions>
#include <QKeySequence>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

class QAction;
class QKeyEvent;
class QMenu;

// A virtual key code: a physical key position, whatever the layout.
struct KeyboardKey {
    qint64 rawValue = 0;

    constexpr explicit KeyboardKey(qint64 raw) : rawValue(raw) {}
    bool operator==(const KeyboardKey&) const = default;

    // Letters.
    static const KeyboardKey a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z;
    // Digits.
    static const KeyboardKey zero, one, two, three, four, five, six, seven, eight, nine;
    // Modifier keys.
    static const KeyboardKey capsLock, shift, function, control, option, command, rightCommand, rightOption,
        rightControl, rightShift;
    // Characters and white space ("return" is a C++ keyword: returnKey).
    static const KeyboardKey returnKey, backslash, backtick, comma, equal, minus, period, quote, semicolon, slash,
        space, tab, leftBracket, rightBracket;
    // Navigation.
    static const KeyboardKey pageUp, pageDown, home, end, upArrow, rightArrow, downArrow, leftArrow;
    // Editing and media ("delete" is a C++ keyword: deleteKey).
    static const KeyboardKey escape, deleteKey, deleteForward, help, mute, volumeUp, volumeDown;
    // Function keys.
    static const KeyboardKey f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19,
        f20;
    // Keypad.
    static const KeyboardKey keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8,
        keypad9, keypadClear, keypadDecimal, keypadDivide, keypadEnter, keypadEquals, keypadMinus, keypadMultiply,
        keypadPlus;
};

inline size_t qHash(const KeyboardKey& key, size_t seed = 0) { return qHash(key.rawValue, seed); }

// Modifier flags in the form the key model converts from (the Cocoa bits);
// see CocoaModifier in Platform/Desktop/Keys.h.
using ModifierFlags = qint64;

// Carbon mask <-> modifier flags; only command, shift, option, control and
// function survive either way.
qint64 carbonModifierMask(ModifierFlags flags);
ModifierFlags cocoaModifierFlags(qint64 carbonModifiers);

// "Super+Ctrl+Alt+Shift+" for the set flags (Fn as "Fn+"), in the order
// Qt's own key text uses; empty for none.
QString modifierGlyphs(ModifierFlags flags);

// The character the current keyboard layout gives the key (no modifiers),
// or nothing: special keys, keys the layout cannot type, no X11 display.
std::optional<QString> layoutCharacter(qint64 keyCode);

// One key combination: a virtual key code and a Carbon modifier mask.
struct Shortcut {
    qint64 carbonKeyCode = 0;
    qint64 carbonModifiers = 0;

    Shortcut() = default;
    // A key with modifier flags (only the five modifier bits are kept).
    Shortcut(KeyboardKey key, ModifierFlags modifiers);
    // A key code with a Carbon mask, normalised to the five modifier bits.
    Shortcut(qint64 carbonKeyCode, qint64 carbonModifiers);
    explicit Shortcut(qint64 carbonKeyCode);

    // The fields exactly as given (the keyed JSON form keeps its mask).
    static Shortcut raw(qint64 carbonKeyCode, qint64 carbonModifiers);

    // The stored dictionary {"keys", "carbonKeyCode", "carbonModifiers"}:
    // "keys" is the readable form ("Ctrl+Shift+V", keys named as on a US
    // layout) and wins when it names a key; else the codes are read, as
    // earlier builds stored them alone. Nothing for a missing or non-numeric
    // code, a key code outside 0-65,535 or a mask outside 32 bits. The mask
    // is normalised.
    static std::optional<Shortcut> fromDictionary(const QVariantMap& dictionary);
    QVariantMap dictionaryRepresentation() const;

    // The readable form ("Ctrl+Shift+V", "Super+F5"), empty for a shortcut
    // it cannot name (Fn, keys without a Qt key); and back.
    QString keySequenceText() const;
    static std::optional<Shortcut> fromKeySequenceText(const QString& text);

    // The keyed JSON form. fromJson throws platform::Error for a missing key,
    // a non-integer or an out-of-range value; the mask is kept as encoded.
    QByteArray toJson() const;
    static Shortcut fromJson(const QByteArray& json);

    // A key press as a shortcut, from its physical key; Caps Lock, NumLock
    // and Fn never reach the mask. Nothing for lone modifiers and keys
    // without a code.
    static std::optional<Shortcut> fromEvent(const QKeyEvent& event);

    ModifierFlags modifierFlags() const;

    // "Ctrl+Shift+V", "F5", "Super+Num+5"; "�" for a key the layout cannot type.
    QString description() const;

    // The key sequence for a QAction; empty for keypad keys, keys the layout
    // cannot type and masks with Fn.
    QKeySequence keyEquivalent() const;

    // The first action of `menu` (depth first, each submenu right after its
    // item) whose shortcut is this one: same key and exactly the same modifiers.
    QAction* menuItem(const QMenu* menu) const;

    bool operator==(const Shortcut&) const = default;
};

inline size_t qHash(const Shortcut& s, size_t seed = 0) { return qHashMulti(seed, s.carbonKeyCode, s.carbonModifiers); }

// One user-configurable shortcut slot.
struct ShortcutConfig {
    QString name;        // shown beside its recorder and in messages
    QString defaultsKey; // stored under "shortcutkit-" + defaultsKey
    std::optional<Shortcut> defaultShortcut;
    bool isGlobal = false;

    ShortcutConfig() = default;
    // Defining a slot with a default stores that default through the shared
    // shortcut manager when nothing is stored for it yet.
    ShortcutConfig(QString name, QString defaultsKey, std::optional<Shortcut> defaultShortcut, bool isGlobal);

    bool operator==(const ShortcutConfig&) const = default;

    // A value without the defining step (copies, tests).
    static ShortcutConfig value(QString name, QString defaultsKey, std::optional<Shortcut> defaultShortcut,
                                bool isGlobal);
};

size_t qHash(const ShortcutConfig& config, size_t seed = 0);

Q_DECLARE_METATYPE(Shortcut)
Q_DECLARE_METATYPE(ShortcutConfig)
