#pragma once

// The HUD's entry points: each changes HUDState::shared() and then brings the
// floating panel in line with it. Main thread only; nothing blocks.

#include "HUDKit/HUDTypes.h"

#include <QString>

namespace HUD {

// A status message with the style's symbol, on screen for `duration` and
// dismissible by a click. Replaces a spinner or progress HUD at once; waits
// behind another status message (first in, first out, 0.2 s apart).
void showStatus(const QString& title, HUDStyle style = HUDStyle::Info, HUDPlacement placement = HUDPlacement::Card,
                HUDDuration duration = HUDDuration(1000));
// The same with a symbol of its own ("info.circle" for a neutral note).
void showStatus(const QString& title, const QString& symbol, HUDStyle style, HUDPlacement placement,
                HUDDuration duration);
// A spinner until replaced or dismissed; drops every waiting request.
void showActivity(const QString& title, HUDPlacement placement = HUDPlacement::Card, bool blocksInteraction = false);
// A progress bar (value clamped to 0...1); a progress HUD on screen moves its
// bar in place, else this replaces what is shown and drops the queue.
void showProgress(const QString& title, double value, HUDPlacement placement = HUDPlacement::Card,
                  bool blocksInteraction = false);
// Hides the HUD at once and drops the queue.
void dismiss();
// The same, only when the status message on screen is `title`; otherwise
// nothing changes.
void dismissStatus(const QString& title);
// At the end of the run, after the event loop: hides the HUD and ends every
// HUD timer, running the posted calls that finish their coroutines, so none
// is left waiting (and leaked) at exit.
void shutdown();

} // namespace HUD
