/*
 * Picks the size a HUD is laid out at, then turns a size and a screen's available area into the
 * panel's frame, keeping no state between calls.
 */
#include "HUDKit/HUDGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

bool degenerate(QSizeF s) { return s.width() < 40 || s.height() < 20; }
bool absurd(QSizeF s) { return s.width() > 10000 || s.height() > 10000; }

} // namespace

QSizeF hudContentSize(QSizeF intrinsic, QSizeF fitting, HUDPlacement placement)
{
    QSizeF size = intrinsic;
    if (degenerate(size) || absurd(size))
        size = fitting;
    if (degenerate(size)) {
        switch (placement) {
        case HUDPlacement::Capsule:
            return QSizeF(160, 44);
        case HUDPlacement::Card:
            return QSizeF(180, 160);
        }
    }
    return size;
}

QRectF hudPanelFrame(HUDPlacement placement, QSizeF content, const HUDScreenFrames& screen)
{
    const QRectF& v = screen.available;
    qreal w = content.width();
    const qreal h = content.height();
    qreal x = 0;
    qreal y = 0;
    switch (placement) {
    case HUDPlacement::Card: {
        const qreal free = std::max(v.height() - h, qreal(0));
        x = v.center().x() - w / 2;
        // A card 160 high in an area 760 high has 600 free, so it starts 200 below the top; one
        // taller than the area starts at the top.
        y = v.top() + free / 3;
        break;
    }
    case HUDPlacement::Capsule:
        w = std::min(w, std::max(v.width() - 24, qreal(120)));
        x = v.center().x() - w / 2;
        y = v.top() - 12;
        break;
    }
    // At a ratio of 1.5 a left edge of 10.5 is device pixel 15.75, which rounds down to 15 and
    // comes back as 10.
    const qreal s = std::max(screen.devicePixelRatio, qreal(1));
    const qreal left = std::floor(x * s) / s;
    const qreal top = std::floor(y * s) / s;
    const qreal right = std::ceil((x + w) * s) / s;
    const qreal bottom = std::ceil((y + h) * s) / s;
    return QRectF(left, top, right - left, bottom - top);
}
