/*
 * Computes where the panel goes and moves it there. placeFloatPanel picks one way by appear
 * position; the last-position way tries the saved frame, then the status item, then a centred
 * frame, and stops at the first that works. The rectangle calculations work on a given screen
 * layout or list of frames and touch no widget, while the short overloads fetch the current layout
 * or the shared settings and hand on. recordFloatWindowRect writes the frame that restorePanelRect
 * later reads, under the same key.
 */
#include "Velmo/Panel/FloatPanelPositioning.h"

#include "PanelKit/FloatPanel.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCursor>
#include <QDebug>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cmath>

VELMO_LOGGING_CATEGORY(lcPositioning, "app.velmo.Velmo.FloatPanelPositioning")

namespace FloatPanelPositioning {

namespace {

bool isFinite(const QRectF& r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

QRect whole(const QRectF& r)
{
    // Position and size are rounded separately, halves away from zero: x 10.5 with width 100.4
    // gives 11 and 100.
    return QRect(int(std::lround(r.x())), int(std::lround(r.y())), int(std::lround(r.width())),
                 int(std::lround(r.height())));
}

QString describe(const QRectF& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

bool isRectVisible(const QRectF& rect, const QList<QRectF>& frames, double minWidth, double minHeight)
{
    // A NaN would make the comparisons below meaningless, so non-finite values are turned away
    // first.
    if (!isFinite(rect) || rect.isNull() || rect.isEmpty())
        return false;
    for (const QRectF& frame : frames) {
        // A rectangle 200 wide that straddles two screens by 100 each fails a minimum of 120,
        // since one part has to be large enough alone.
        const QRectF part = rect.intersected(frame);
        if (!part.isNull() && !part.isEmpty() && part.width() >= minWidth && part.height() >= minHeight)
            return true;
    }
    return false;
}

QList<QRectF> visibleFrames(const panelkit::ScreenLayout& layout)
{
    QList<QRectF> frames;
    for (const panelkit::ScreenGeometry& screen : layout.screens)
        frames.append(screen.visibleFrame);
    return frames;
}

QRectF safePositionRect(QSizeF panelSize, const panelkit::ScreenLayout& layout)
{
    QRectF vf = panelkit::fallbackVisibleFrame();
    if (auto main = layout.mainScreen())
        vf = main->visibleFrame;
    else if (!layout.screens.isEmpty())
        vf = layout.screens.first().visibleFrame;
    // The size is cut before centring so the panel can't stick out: a 400 × 900 panel in a 1280 ×
    // 800 frame at the origin becomes 400 × 800 at (440, 0).
    const QSizeF size(std::min(panelSize.width(), vf.width()), std::min(panelSize.height(), vf.height()));
    const QPointF origin = vf.center() - QPointF(size.width() / 2, size.height() / 2);
    return QRectF(origin, size);
}

std::optional<QRectF> restorableRect(const std::optional<QRectF>& saved, const panelkit::ScreenLayout& layout)
{
    if (saved && isRectVisible(*saved, visibleFrames(layout), 120, 120))
        return saved;
    return std::nullopt;
}

bool showPanelAtStatusItem(FloatPanel* panel, const QRect& geometry, const panelkit::ScreenLayout& layout)
{
    if (!panel || geometry.isEmpty())
        return false;
    // The first pixel row below the icon. QRect::bottom() would be one less: top 0 and height 24
    // give 24 here, but bottom() is 23.
    const QPointF reference(geometry.left(), geometry.top() + geometry.height());
    // The icon's top-left corner decides the screen; without one the panel is left unmoved.
    const std::optional<qsizetype> screen = panelkit::screenIndexContaining(QPointF(geometry.topLeft()), layout.screens);
    if (!screen)
        return false;
    const panelkit::ScreenGeometry& s = layout.screens[*screen];
    qCDebug(lcPositioning).noquote() << "The status item screen is:" << describe(s.frame)
                                     << ", visible frame is:" << describe(s.visibleFrame);
    qCDebug(lcPositioning) << "The status item origin is:" << reference;
    panel->adjustOrigin(reference, panelkit::EdgeInsets{1, 0, 0, 20}, layout);
    return true;
}

bool showPanelAtStatusItem(FloatPanel* panel, const QSystemTrayIcon* statusItem)
{
    // Most trays do not tell where their icons are: then the geometry is empty.
    if (!panel || !statusItem || !statusItem->isVisible())
        return false;
    return showPanelAtStatusItem(panel, statusItem->geometry(), panelkit::ScreenLayout::current());
}

void showPanelAtSafePosition(FloatPanel* panel, const panelkit::ScreenLayout& layout)
{
    if (!panel)
        return;
    panel->setGeometry(whole(safePositionRect(QSizeF(panel->size()), layout)));
}

void showPanelAtSafePosition(FloatPanel* panel) { showPanelAtSafePosition(panel, panelkit::ScreenLayout::current()); }

void restorePanelRect(FloatPanel* panel, const QSystemTrayIcon* statusItem, const platform::UserDefaults& defaults,
                      const panelkit::ScreenLayout& layout)
{
    if (panel) {
        // restorableRect also gives nothing when no frame was saved, so the message below covers
        // that case too.
        if (auto rect = restorableRect(AppSettings::rect(defaults, rawValue(AppSettingsKey::floatWindowRect)), layout)) {
            panel->setGeometry(whole(*rect));
            return;
        }
    }
    qCDebug(lcPositioning) << "Saved float window rect is not visible on current screens, falling back to a safe position";
    bool placed = false;
    // Goes to the overload with a layout, so this fallback judges screens by the same layout as
    // the saved frame.
    if (statusItem && statusItem->isVisible())
        placed = showPanelAtStatusItem(panel, statusItem->geometry(), layout);
    if (!placed)
        showPanelAtSafePosition(panel, layout);
}

void restorePanelRect(FloatPanel* panel, const QSystemTrayIcon* statusItem)
{
    restorePanelRect(panel, statusItem, AppSettings::sharedDefaults(), panelkit::ScreenLayout::current());
}

void placeFloatPanel(FloatPanel* panel, PasteFloatPanel::AppearPosition position, const QSystemTrayIcon* statusItem)
{
    switch (position) {
    case PasteFloatPanel::AppearPosition::statusItem:
        qCDebug(lcPositioning) << "Show panel on status item";
        // The result is not used: if the status item can't be located, the panel keeps its current
        // place.
        showPanelAtStatusItem(panel, statusItem);
        break;
    case PasteFloatPanel::AppearPosition::cursor:
        qCDebug(lcPositioning) << "Show panel on cursor";
        if (panel)
            panel->adjustOrigin(QPointF(QCursor::pos()), panelkit::EdgeInsets{20, 20, 20, 20});
        break;
    case PasteFloatPanel::AppearPosition::lastPosition:
        qCDebug(lcPositioning) << "Show panel on last position";
        restorePanelRect(panel, statusItem);
        break;
    }
}

void recordFloatWindowRect(const FloatPanel* panel, platform::UserDefaults& defaults)
{
    std::optional<QRectF> frame;
    // geometry() is the counterpart of the setGeometry() in restorePanelRect, so the saved and
    // restored rectangles describe the same area.
    if (panel)
        frame = QRectF(panel->geometry());
    AppSettings::setRect(defaults, frame, rawValue(AppSettingsKey::floatWindowRect));
}

void recordFloatWindowRect(const FloatPanel* panel) { recordFloatWindowRect(panel, AppSettings::sharedDefaults()); }

} // namespace FloatPanelPositioning
