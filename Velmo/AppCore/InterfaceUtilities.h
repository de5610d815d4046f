#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QStringList>
#include <QTransform>

#include <optional>

class QWidget;

// Small helpers shared by the application's windows and views.
namespace interface {

// The application's named colours and images.
const QStringList& namedColorNames();
const QStringList& namedImageNames();
// The colour of a name (an invalid colour for an unknown name).
QColor namedColor(const QString& name);
// The image of a name from the application's resources (":/images/<name>.png"),
// else from the icon theme; a null icon when neither has it.
QIcon namedImage(const QString& name);

// 0xRRGGBB as an opaque sRGB colour; bits above 23 are ignored.
QColor colorFromHex(quint32 hex);

// An image encoded as a bitmap file ("PNG", "JPG"), keeping its density;
// nothing for a null image or a failed encoding.
std::optional<QByteArray> bitmapData(const QImage& image, const char* format);
inline std::optional<QByteArray> pngData(const QImage& image) { return bitmapData(image, "PNG"); }
inline std::optional<QByteArray> jpegData(const QImage& image) { return bitmapData(image, "JPG"); }

// Visible top-level windows of the normal level (no tool windows, pop-ups or
// windows that stay on top).
int visibleNormalWindowCount();

// A layer's geometry: bounds size, anchor point (unit coordinates), position,
// transform.
struct LayerGeometry {
    QSizeF boundsSize;
    QPointF anchorPoint;
    QPointF position;
    QTransform transform;
};
// Moves the anchor point without moving the layer on screen.
void setAnchorPointKeepingPosition(LayerGeometry& layer, double x, double y);

// The frame (bottom-left origin, y up) that gives the content area the height
// `contentHeight` while keeping the top edge; `frameContentHeight` is the
// content height of `frame` now.
QRectF resizedFrameKeepingTop(const QRectF& frame, double frameContentHeight, double width, double contentHeight);
// Resizes a window's content area to width × contentHeight, keeping its top edge.
void resizeKeepingTop(QWidget* window, int width, int contentHeight);

// Ctrl+W, pressed in `window`, closes it, as it closes the desktop's other
// document windows.
void closeWithCtrlW(QWidget* window);

// Names `control` for screen readers by a label that is not shown: on
// Linux they read a combo box by its label (its own name is the choice it
// shows). For a control whose purpose the window shows otherwise (a tool
// bar's place, a tool tip).
void labelForScreenReaders(QWidget* control, const QString& label);

} // namespace interface
