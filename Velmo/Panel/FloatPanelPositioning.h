#pragma once

#include "PanelKit/FloatPanelPlacement.h"
#include "Velmo/Panel/PasteFloatPanel.h"

#include <QList>
#include <QRectF>

class FloatPanel;
class QSystemTrayIcon;
namespace platform { class UserDefaults; }

// Where the clipboard panel opens: at the status item, at its last frame or
// centred. The forms without a screen layout use the application's screens
// and the app-group settings. Main thread only.
namespace FloatPanelPositioning {

// Whether `rect` lies at least minWidth × minHeight on one of the visible
// frames (parts on several frames are not added up). A null, empty or
// non-finite rectangle is not visible.
bool isRectVisible(const QRectF& rect, const QList<QRectF>& visibleFrames, double minWidth, double minHeight);
QList<QRectF> visibleFrames(const panelkit::ScreenLayout& layout);

// The safe frame: the panel's size cut to the main visible frame (else the
// first screen's, else 1280 × 800 at the origin) and centred in it.
QRectF safePositionRect(QSizeF panelSize, const panelkit::ScreenLayout& layout);

// The frame saved under "floatWindowRect" when it is still visible at least
// 120 × 120 on one screen; none otherwise.
std::optional<QRectF> restorableRect(const std::optional<QRectF>& saved, const panelkit::ScreenLayout& layout);

// Places the panel below the status item: false, changing nothing, without a
// panel, a visible status item with a known geometry, or a screen under it.
bool showPanelAtStatusItem(FloatPanel* panel, const QSystemTrayIcon* statusItem);
bool showPanelAtStatusItem(FloatPanel* panel, const QRect& statusItemGeometry, const panelkit::ScreenLayout& layout);
void showPanelAtSafePosition(FloatPanel* panel);
void showPanelAtSafePosition(FloatPanel* panel, const panelkit::ScreenLayout& layout);
// Puts the panel at its saved frame; else at the status item; else centred.
void restorePanelRect(FloatPanel* panel, const QSystemTrayIcon* statusItem);
void restorePanelRect(FloatPanel* panel, const QSystemTrayIcon* statusItem, const platform::UserDefaults& defaults,
                      const panelkit::ScreenLayout& layout);

// One placement per show, by the appear position: the status item, near the
// mouse pointer (insets 20), or the last frame.
void placeFloatPanel(FloatPanel* panel, PasteFloatPanel::AppearPosition position, const QSystemTrayIcon* statusItem);
// Records the panel's frame under "floatWindowRect" (removed without a panel).
void recordFloatWindowRect(const FloatPanel* panel);
void recordFloatWindowRect(const FloatPanel* panel, platform::UserDefaults& defaults);

} // namespace FloatPanelPositioning
