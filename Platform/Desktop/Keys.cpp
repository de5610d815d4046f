/*
 * Translates between stored key codes, US keysyms, Qt keys, XKB key names and the modifier masks
 * of Carbon, Cocoa, X11 and Qt. The key lookups scan one constant table whose rows tie the four
 * key notations together, so a new key needs just one new row. A Qt event goes in through
 * storedKeyForEvent(); a stored code comes out as an X11 keycode through keycodeForKeyCode() or as
 * a label through layoutCharacter(). Those steps also ask an x11::Keyboard, because the answer
 * depends on the live keymap.
 */
#include "Platform/Desktop/Keys.h"

#include "Platform/Desktop/X11Keyboard.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include <xkbcommon/xkbcommon.h>

namespace platform::keys {

bool holdsOption(Qt::KeyboardModifiers modifiers) { return modifiers & (Qt::AltModifier | Qt::ShiftModifier); }

// Asks the windowing system rather than using QGuiApplication::keyboardModifiers(), which reflects
// the last event Qt received and can be out of date while another program has the focus.
bool optionHeldNow() { return holdsOption(QGuiApplication::queryKeyboardModifiers()); }


namespace {

// A stored code is a physical key: the XKB name of its position on a PC
// keyboard (the ANSI positions; Command and Control sit where Ctrl and
// Super are, as the modifiers map). The keysym is what the key types on a
// US layout, used where XKB is missing.
struct KeyRow {
    qint64 code;
    uint32_t keysym;
    // 0 when the row has no Qt key of its own, as for the keypad digits and the right-hand
    // modifiers; searches by Qt key must skip it.
    int qtKey;
    const char* keyName;
};

// The searches take the first matching row, so a code, keysym or key name should appear once. The
// keysym column holds the unshifted character, with letters in lower case; keyCodeForKeysym()
// relies on that when it folds its input.
const KeyRow kKeys[] = {
    // {virtual key code, US keysym, Qt key, XKB key name}
    {0, 0x0061, Qt::Key_A, "AC01"},
    {11, 0x0062, Qt::Key_B, "AB05"},
    {8, 0x0063, Qt::Key_C, "AB03"},
    {2, 0x0064, Qt::Key_D, "AC03"},
    {14, 0x0065, Qt::Key_E, "AD03"},
    {3, 0x0066, Qt::Key_F, "AC04"},
    {5, 0x0067, Qt::Key_G, "AC05"},
    {4, 0x0068, Qt::Key_H, "AC06"},
    {34, 0x0069, Qt::Key_I, "AD08"},
    {38, 0x006a, Qt::Key_J, "AC07"},
    {40, 0x006b, Qt::Key_K, "AC08"},
    {37, 0x006c, Qt::Key_L, "AC09"},
    {46, 0x006d, Qt::Key_M, "AB07"},
    {45, 0x006e, Qt::Key_N, "AB06"},
    {31, 0x006f, Qt::Key_O, "AD09"},
    {35, 0x0070, Qt::Key_P, "AD10"},
    {12, 0x0071, Qt::Key_Q, "AD01"},
    {15, 0x0072, Qt::Key_R, "AD04"},
    {1, 0x0073, Qt::Key_S, "AC02"},
    {17, 0x0074, Qt::Key_T, "AD05"},
    {32, 0x0075, Qt::Key_U, "AD07"},
    {9, 0x0076, Qt::Key_V, "AB04"},
    {13, 0x0077, Qt::Key_W, "AD02"},
    {7, 0x0078, Qt::Key_X, "AB02"},
    {16, 0x0079, Qt::Key_Y, "AD06"},
    {6, 0x007a, Qt::Key_Z, "AB01"},
    {29, 0x0030, Qt::Key_0, "AE10"},
    {18, 0x0031, Qt::Key_1, "AE01"},
    {19, 0x0032, Qt::Key_2, "AE02"},
    {20, 0x0033, Qt::Key_3, "AE03"},
    {21, 0x0034, Qt::Key_4, "AE04"},
    {23, 0x0035, Qt::Key_5, "AE05"},
    {22, 0x0036, Qt::Key_6, "AE06"},
    {26, 0x0037, Qt::Key_7, "AE07"},
    {28, 0x0038, Qt::Key_8, "AE08"},
    {25, 0x0039, Qt::Key_9, "AE09"},
    {57, 0xffe5, Qt::Key_CapsLock, "CAPS"},
    {56, 0xffe1, Qt::Key_Shift, "LFSH"},
    {59, 0xffe3, Qt::Key_Control, "LCTL"},
    {58, 0xffe9, Qt::Key_Alt, "LALT"},
    {55, 0xffeb, Qt::Key_Meta, "LWIN"},
    {54, 0xffec, 0, "RWIN"},
    {61, 0xffea, 0, "RALT"},
    {62, 0xffe4, 0, "RCTL"},
    {60, 0xffe2, 0, "RTSH"},
    {36, 0xff0d, Qt::Key_Return, "RTRN"},
    {42, 0x005c, Qt::Key_Backslash, "BKSL"},
    {50, 0x0060, Qt::Key_QuoteLeft, "TLDE"},
    {43, 0x002c, Qt::Key_Comma, "AB08"},
    {24, 0x003d, Qt::Key_Equal, "AE12"},
    {27, 0x002d, Qt::Key_Minus, "AE11"},
    {47, 0x002e, Qt::Key_Period, "AB09"},
    {39, 0x0027, Qt::Key_Apostrophe, "AC11"},
    {41, 0x003b, Qt::Key_Semicolon, "AC10"},
    {44, 0x002f, Qt::Key_Slash, "AB10"},
    {49, 0x0020, Qt::Key_Space, "SPCE"},
    {48, 0xff09, Qt::Key_Tab, "TAB"},
    {33, 0x005b, Qt::Key_BracketLeft, "AD11"},
    {30, 0x005d, Qt::Key_BracketRight, "AD12"},
    {116, 0xff55, Qt::Key_PageUp, "PGUP"},
    {121, 0xff56, Qt::Key_PageDown, "PGDN"},
    {115, 0xff50, Qt::Key_Home, "HOME"},
    {119, 0xff57, Qt::Key_End, "END"},
    {126, 0xff52, Qt::Key_Up, "UP"},
    {124, 0xff53, Qt::Key_Right, "RGHT"},
    {125, 0xff54, Qt::Key_Down, "DOWN"},
    {123, 0xff51, Qt::Key_Left, "LEFT"},
    {53, 0xff1b, Qt::Key_Escape, "ESC"},
    {51, 0xff08, Qt::Key_Backspace, "BKSP"},
    {117, 0xffff, Qt::Key_Delete, "DELE"},
    {114, 0xff6a, Qt::Key_Help, "INS"},
    {74, 0x1008ff12, Qt::Key_VolumeMute, "MUTE"},
    {72, 0x1008ff13, Qt::Key_VolumeUp, "VOL+"},
    {73, 0x1008ff11, Qt::Key_VolumeDown, "VOL-"},
    {122, 0xffbe, Qt::Key_F1, "FK01"},
    {120, 0xffbf, Qt::Key_F2, "FK02"},
    {99, 0xffc0, Qt::Key_F3, "FK03"},
    {118, 0xffc1, Qt::Key_F4, "FK04"},
    {96, 0xffc2, Qt::Key_F5, "FK05"},
    {97, 0xffc3, Qt::Key_F6, "FK06"},
    {98, 0xffc4, Qt::Key_F7, "FK07"},
    {100, 0xffc5, Qt::Key_F8, "FK08"},
    {101, 0xffc6, Qt::Key_F9, "FK09"},
    {109, 0xffc7, Qt::Key_F10, "FK10"},
    {103, 0xffc8, Qt::Key_F11, "FK11"},
    {111, 0xffc9, Qt::Key_F12, "FK12"},
    {105, 0xffca, Qt::Key_F13, "FK13"},
    {107, 0xffcb, Qt::Key_F14, "FK14"},
    {113, 0xffcc, Qt::Key_F15, "FK15"},
    {106, 0xffcd, Qt::Key_F16, "FK16"},
    {64, 0xffce, Qt::Key_F17, "FK17"},
    {79, 0xffcf, Qt::Key_F18, "FK18"},
    {80, 0xffd0, Qt::Key_F19, "FK19"},
    {90, 0xffd1, Qt::Key_F20, "FK20"},
    {82, 0xffb0, 0, "KP0"},
    {83, 0xffb1, 0, "KP1"},
    {84, 0xffb2, 0, "KP2"},
    {85, 0xffb3, 0, "KP3"},
    {86, 0xffb4, 0, "KP4"},
    {87, 0xffb5, 0, "KP5"},
    {88, 0xffb6, 0, "KP6"},
    {89, 0xffb7, 0, "KP7"},
    {91, 0xffb8, 0, "KP8"},
    {92, 0xffb9, 0, "KP9"},
    {71, 0xff0b, Qt::Key_Clear, nullptr},
    {65, 0xffae, 0, "KPDL"},
    {75, 0xffaf, 0, "KPDV"},
    {76, 0xff8d, Qt::Key_Enter, "KPEN"},
    {81, 0xffbd, 0, "KPEQ"},
    {78, 0xffad, 0, "KPSU"},
    {67, 0xffaa, 0, "KPMU"},
    {69, 0xffab, 0, "KPAD"},
};

} // namespace

// A code without a row and a row without a name (71) both give an empty array, so callers test for
// emptiness alone.
QByteArray keyNameForKeyCode(qint64 keyCode)
{
    for (const auto& row : kKeys)
        if (row.code == keyCode)
            return row.keyName ? QByteArray(row.keyName) : QByteArray();
    return {};
}

std::optional<qint64> keyCodeForKeyName(const QByteArray& name)
{
    if (name.isEmpty())
        return std::nullopt;
    for (const auto& row : kKeys)
        if (row.keyName && name == row.keyName)
            return row.code;
    return std::nullopt;
}

// Tries the position first, then the character. Code 9 becomes "AB04" and the keycode at that
// position whatever it types; if the keyboard does not know the name, the search is for keysym
// 0x76, which does depend on the layout. The result is empty when both fail.
std::optional<uint8_t> keycodeForKeyCode(x11::Keyboard* keyboard, qint64 keyCode)
{
    if (!keyboard)
        return std::nullopt;
    const QByteArray name = keyNameForKeyCode(keyCode);
    if (!name.isEmpty())
        if (auto keycode = keyboard->keycodeForKeyName(name))
            return keycode;
    // Without XKB (or for a key without a position), the key that types the
    // US character.
    const auto keysym = keysymForKeyCode(keyCode);
    return keysym ? keyboard->keycodeForKeysym(*keysym) : std::nullopt;
}

std::optional<uint32_t> keysymForKeyCode(qint64 keyCode)
{
    for (const auto& row : kKeys)
        if (row.code == keyCode)
            return row.keysym;
    return std::nullopt;
}

// Folds capitals first, since the table holds small letters: 'V' (0x56) plus 0x20 is 0x76, which
// gives code 9.
std::optional<qint64> keyCodeForKeysym(uint32_t keysym)
{
    if (keysym >= 'A' && keysym <= 'Z')
        keysym += 'a' - 'A';
    for (const auto& row : kKeys)
        if (row.keysym == keysym)
            return row.code;
    // Keys that only differ by Shift or NumLock on a US layout.
    static const std::pair<uint32_t, uint32_t> shifted[] = {
        {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'}, {'*', '8'},
        {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'}, {'|', '\\'}, {':', ';'},
        {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'}, {0xfe20, 0xff09 /* ISO_Left_Tab */},
    };
    // The recursion goes one level deep, because each right-hand value has a row in kKeys: '?'
    // becomes '/', which is code 44.
    for (const auto& [from, to] : shifted)
        if (from == keysym)
            return keyCodeForKeysym(to);
    return std::nullopt;
}

// Fn is refused rather than dropped, since dropping it would make registerHotKey() grab a
// different combination from the stored one. Command with Option, 0x900, becomes Control with
// Mod1, 0x0c. A mask of 0 is a valid result and means no modifiers, unlike an empty optional.
std::optional<uint16_t> x11ModifiersForCarbon(qint64 carbon)
{
    if (carbon & CarbonModifier::Function)
        return std::nullopt;
    uint16_t mask = 0;
    if (carbon & CarbonModifier::Command)
        mask |= X11Control;
    if (carbon & CarbonModifier::Option)
        mask |= X11Mod1;
    if (carbon & CarbonModifier::Control)
        mask |= X11Mod4;
    if (carbon & CarbonModifier::Shift)
        mask |= X11Shift;
    return mask;
}

// Lock and NumLock bits fall away: Ctrl with Caps Lock, 0x06, gives 0x100.
qint64 carbonModifiersForX11(uint16_t state)
{
    qint64 carbon = 0;
    if (state & X11Control)
        carbon |= CarbonModifier::Command;
    if (state & X11Mod1)
        carbon |= CarbonModifier::Option;
    if (state & X11Mod4)
        carbon |= CarbonModifier::Control;
    if (state & X11Shift)
        carbon |= CarbonModifier::Shift;
    return carbon;
}

// Ctrl+Shift gives 0x300. Qt's keypad flag has no counterpart and is ignored.
qint64 carbonModifiersForQt(Qt::KeyboardModifiers m)
{
    qint64 carbon = 0;
    if (m & Qt::ControlModifier)
        carbon |= CarbonModifier::Command;
    if (m & Qt::AltModifier)
        carbon |= CarbonModifier::Option;
    if (m & Qt::MetaModifier)
        carbon |= CarbonModifier::Control;
    if (m & Qt::ShiftModifier)
        carbon |= CarbonModifier::Shift;
    return carbon;
}

// The reverse of carbonModifiersForQt(). A Function bit is dropped without notice here, whereas
// x11ModifiersForCarbon() refuses the mask.
Qt::KeyboardModifiers qtModifiersForCarbon(qint64 carbon)
{
    Qt::KeyboardModifiers m;
    if (carbon & CarbonModifier::Command)
        m |= Qt::ControlModifier;
    if (carbon & CarbonModifier::Option)
        m |= Qt::AltModifier;
    if (carbon & CarbonModifier::Control)
        m |= Qt::MetaModifier;
    if (carbon & CarbonModifier::Shift)
        m |= Qt::ShiftModifier;
    return m;
}

// The two masks share numbers with different meanings, so one must not be passed for the other:
// 0x20000 is Shift in Cocoa flags but Function in a Carbon mask. Command with Shift, 0x120000,
// becomes 0x300.
qint64 carbonModifiersForCocoa(qint64 cocoa)
{
    qint64 carbon = 0;
    if (cocoa & CocoaModifier::Control)
        carbon |= CarbonModifier::Control;
    if (cocoa & CocoaModifier::Option)
        carbon |= CarbonModifier::Option;
    if (cocoa & CocoaModifier::Shift)
        carbon |= CarbonModifier::Shift;
    if (cocoa & CocoaModifier::Command)
        carbon |= CarbonModifier::Command;
    if (cocoa & CocoaModifier::Function)
        carbon |= CarbonModifier::Function;
    return carbon;
}

// Unlike the Qt and X11 conversions, this pair keeps Function in both directions.
qint64 cocoaFlagsForCarbon(qint64 carbon)
{
    qint64 cocoa = 0;
    if (carbon & CarbonModifier::Control)
        cocoa |= CocoaModifier::Control;
    if (carbon & CarbonModifier::Option)
        cocoa |= CocoaModifier::Option;
    if (carbon & CarbonModifier::Shift)
        cocoa |= CocoaModifier::Shift;
    if (carbon & CarbonModifier::Command)
        cocoa |= CocoaModifier::Command;
    if (carbon & CarbonModifier::Function)
        cocoa |= CocoaModifier::Function;
    return cocoa;
}

// Three sources are tried in turn, each only while no code was found: the physical key, the native
// virtual key read as a keysym, and the Qt key. The scan code is limited to 255 because X11
// keycodes have eight bits and the cast would otherwise wrap 256 to 0.
std::optional<StoredKey> storedKeyForEvent(const QKeyEvent& event)
{
    std::optional<qint64> code;
    // The physical key first: what it types depends on the layout.
    if (event.nativeScanCode() != 0 && event.nativeScanCode() <= 255)
        if (x11::Keyboard* keyboard = x11::Keyboard::shared())
            code = keyCodeForKeyName(keyboard->keyNameForKeycode(uint8_t(event.nativeScanCode())));
    if (!code && event.nativeVirtualKey() != 0)
        code = keyCodeForKeysym(event.nativeVirtualKey());
    if (!code) {
        // Reached by events without usable native codes. Letters are turned into their small
        // keysym, so Key_V becomes 'a' + 21, which is 'v'. Qt reports Shift+Tab as Key_Backtab,
        // which has no row, so it is looked up as Tab and gives code 48.
        const int key = event.key();
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            code = keyCodeForKeysym(uint32_t('a' + (key - Qt::Key_A)));
        else if (key == Qt::Key_Backtab)
            code = keyCodeForKeysym(0xff09);
        else
            for (const auto& row : kKeys)
                if (row.qtKey != 0 && row.qtKey == key)
                    code = row.code;
    }
    if (!code)
        return std::nullopt;
    // A lone modifier key is not a key of a shortcut.
    switch (*code) {
    // These are the rows from LWIN to RCTL, Caps Lock (57) included. The check comes after the
    // lookups so that it holds whichever source found the code.
    case 54: case 55: case 56: case 57: case 58: case 59: case 60: case 61: case 62:
        return std::nullopt;
    default:
        break;
    }
    return StoredKey{*code, carbonModifiersForQt(event.modifiers())};
}

std::optional<int> qtKeyForKeyCode(qint64 keyCode)
{
    for (const auto& row : kKeys)
        if (row.code == keyCode && row.qtKey != 0)
            return row.qtKey;
    return std::nullopt;
}

// Without the test for 0, a Qt key of 0 would match the first row that has none and return 54.
std::optional<qint64> keyCodeForQtKey(int qtKey)
{
    for (const auto& row : kKeys)
        if (row.qtKey == qtKey && qtKey != 0)
            return row.code;
    return std::nullopt;
}

QString keysymText(uint32_t keysym)
{
    // The conversion gives 0 for a keysym without a character. Control characters are refused as
    // well: Return (0xff0d) converts to 0x0d, which is no text to show.
    const uint32_t ucs = xkb_keysym_to_utf32(keysym);
    if (ucs == 0 || ucs < 0x20 || ucs == 0x7f)
        return {};
    const char32_t c = char32_t(ucs);
    return QString::fromUcs4(&c, 1);
}

std::optional<QString> layoutCharacter(qint64 keyCode)
{
    const auto keysym = keysymForKeyCode(keyCode);
    // Keysyms from 0xff00 up belong to special keys such as the arrows and function keys. Space is
    // excluded by its code, because its keysym 0x20 lies below that limit.
    if (!keysym || *keysym >= 0xff00 || keyCode == 49 /* space */)
        return std::nullopt;
    x11::Keyboard* keyboard = x11::Keyboard::shared();
    if (!keyboard)
        return std::nullopt;
    const QByteArray name = keyNameForKeyCode(keyCode);
    // Goes by position alone, without the fallback of keycodeForKeyCode(): that one finds the key
    // typing the US character, which would just return the US letter. On a French AZERTY layout
    // code 12, at AD01, gives "a".
    const auto keycode = name.isEmpty() ? std::nullopt : keyboard->keycodeForKeyName(name);
    if (!keycode)
        return std::nullopt;
    const QString text = keysymText(keyboard->layoutKeysym(*keycode));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace platform::keys
