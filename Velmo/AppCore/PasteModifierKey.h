#pragma once

#include <QString>
#include <QtGlobal>

// The four modifier keys the settings offer for quick paste and plain-text
// mode, stored as their modifier flag ("quickPaste", "plainTextMode").
enum class PasteModifierKey { command = 0, option = 1, control = 2, shift = 3 };

// The stored flag: Ctrl 0x100000, Alt 0x80000, Super 0x40000, Shift 0x20000.
qint64 storedValue(PasteModifierKey key);
// "Hold Ctrl Key", "Hold Alt Key", "Hold Super Key", "Hold Shift Key".
QString title(PasteModifierKey key);
// The index of the key a stored value names, 0 to 3; 4 for any other value
// (none, or several keys). Callers choose their own fallback for 4.
int modifierSymbolIndex(qint64 storedValue);
