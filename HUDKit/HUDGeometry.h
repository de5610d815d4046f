#pragma once

// Where the HUD panel goes: pure functions over sizes and screen rectangles,
// in Qt's top-down logical coordinates.

#include "HUDKit/HUDTypes.h"

#include <QRectF>
#include <QSizeF>

// The size to lay out: the content's own size, else its fitting size when
// the first is degenerate (below 40 x 20) or absurd (above 10000), else the
// placement's fallback (capsule 160 x 44, card 180 x 160).
QSizeF hudContentSize(QSizeF intrinsic, QSizeF fitting, HUDPlacement placement);

struct HUDScreenFrames {
    QRectF full;      // the whole screen
    QRectF available; // without panels and docks
    qreal devicePixelRatio = 1;
};

// The panel's frame for a non-blocking HUD of `content` size (the padded
// container): a card sits centred with twice as much free space below as
// above; a capsule window's top lies 12 above the available area (its 24 of
// padding put the capsule 12 below it) and is at most max(width - 24, 120)
// wide. Edges are rounded outwards to device pixels.
QRectF hudPanelFrame(HUDPlacement placement, QSizeF content, const HUDScreenFrames& screen);
