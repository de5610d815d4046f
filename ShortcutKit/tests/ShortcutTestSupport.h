#pragma once

#include "ShortcutKit/Shortcut.h"

// The combination most tests register: Control-Shift-V.
inline const Shortcut kCtrlShiftV(9, 0x300);
