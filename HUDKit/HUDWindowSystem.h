#pragma once

// What the HUD needs of the window system: whether windows can be
// translucent, and the X11 state of a window that floats above everything on
// every desktop without taking the keyboard.

#include <QWidget>

#include <optional>

// True when translucent windows are composited: always off X11; on X11 when a
// compositing manager owns _NET_WM_CM_S<screen>.
bool hudCompositingAvailable();
// Tests force one answer; nullopt asks the window system again.
void setHUDCompositingOverride(std::optional<bool> available);

// Makes `window` (created, not yet shown) a notification window that is
// above other windows and on every desktop. Does nothing off X11.
void hudPrepareFloatingWindow(QWidget* window);
// Asks the window manager again for above and every desktop (after mapping).
void hudRequestFloatingState(QWidget* window);
