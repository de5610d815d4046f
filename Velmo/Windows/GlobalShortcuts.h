#pragma once

struct ShortcutConfig;
class WindowRouter;

// The "show-interface" slot: Ctrl+Shift+V by default, global.
const ShortcutConfig& showInterfaceShortcut();
// Makes the slot's hot key show or hide the panel through `router`.
void registerShowInterfaceShortcut(WindowRouter& router);
