/*
 * Maps the modifier keys offered in the settings to their stored flag and title, and a stored flag
 * back to an index. The code keeps the names command, option and control while the titles name the
 * keys pressed, so command reads as Ctrl and control as Super.
 */
#include "Velmo/AppCore/PasteModifierKey.h"

#include "Platform/Core/Localization.h"
#include "Velmo/AppCore/CopyPasteAction.h"

qint64 storedValue(PasteModifierKey key)
{
    switch (key) {
    case PasteModifierKey::command: return ModifierFlag::command;
    case PasteModifierKey::option: return ModifierFlag::option;
    case PasteModifierKey::control: return ModifierFlag::control;
    case PasteModifierKey::shift: return ModifierFlag::shift;
    }
    // Reached only by a value cast from outside the enum.
    return ModifierFlag::command;
}

QString title(PasteModifierKey key)
{
    switch (key) {
    case PasteModifierKey::command:
        return platform::localized(QStringLiteral("shortcuts.hold-cmd-key"), QStringLiteral("Hold Ctrl Key"));
    case PasteModifierKey::option:
        return platform::localized(QStringLiteral("shortcuts.hold-option-key"), QStringLiteral("Hold Alt Key"));
    case PasteModifierKey::control:
        // The text key says ctrl but belongs to the Super title; the Ctrl title is under
        // hold-cmd-key.
        return platform::localized(QStringLiteral("shortcuts.hold-ctrl-key"), QStringLiteral("Hold Super Key"));
    case PasteModifierKey::shift:
        return platform::localized(QStringLiteral("shortcuts.hold-shift-key"), QStringLiteral("Hold Shift Key"));
    }
    return {};
}

int modifierSymbolIndex(qint64 value)
{
    // The whole value is matched, not single bits: 0x120000 (Ctrl and Shift) and 0 both give 4.
    // Indexes 0 to 3 equal the PasteModifierKey numbers.
    switch (value) {
    case ModifierFlag::command: return 0;
    case ModifierFlag::option: return 1;
    case ModifierFlag::control: return 2;
    case ModifierFlag::shift: return 3;
    default: return 4;
    }
}
