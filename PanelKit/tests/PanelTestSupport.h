#pragma once

#include "PanelKit/FloatPanelPlacement.h"

#include <QRectF>

// A 1920x1080 main screen with a 30 px top bar, and the usual margins.
inline const QRectF kMainFrame(0, 0, 1920, 1080);
inline const QRectF kMainVisible(0, 30, 1920, 1050);
inline const panelkit::EdgeInsets kInsets20{20, 20, 20, 20};

inline panelkit::ScreenLayout oneScreen() { return panelkit::ScreenLayout{{{kMainFrame, kMainVisible}}, 0}; }
