#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace platform { class UserDefaults; }

// Where a floating panel goes, as pure functions over screen geometry, and its
// size memory (one size per visible-frame height). Everything is in Qt's
// global top-left coordinates: y grows downwards.
namespace panelkit {

// One screen: its whole frame and the part windows may use (no panels or docks).
struct ScreenGeometry {
    QRectF frame;
    QRectF visibleFrame;
    bool operator==(const ScreenGeometry&) const = default;
};

// The screens in the platform's order and which one is the main screen.
struct ScreenLayout {
    QList<ScreenGeometry> screens;
    std::optional<qsizetype> mainIndex;  // none: no main screen

    // The screens of the running application; the primary screen is the main one.
    static ScreenLayout current();
    std::optional<ScreenGeometry> mainScreen() const;
};

// Edge insets in the order top, left, bottom, right.
struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
};

// The visible frame used when there is no main screen.
inline QRectF fallbackVisibleFrame() { return QRectF(0, 0, 1280, 800); }

// The first screen whose frame holds `point`. A point on a screen's top or
// bottom edge belongs to it; a point on its right edge does not.
std::optional<qsizetype> screenIndexContaining(QPointF point, const QList<ScreenGeometry>& screens);

// The visible frame a panel placed at `point` is kept inside: the main
// screen's, or with two or more screens the visible frame of the screen that
// holds the point when the main visible frame does not.
QRectF placementVisibleFrame(QPointF point, const ScreenLayout& layout);

// The panel size after resizing for a screen height: the saved width (else the
// current one) and the saved height (else the current one) cut to `screenHeight`.
QSizeF resizedSize(QSizeF current, const std::optional<QSizeF>& saved, double screenHeight);

// The panel's top-left corner: the point moved by the left and top insets,
// then pulled left to keep the right inset and up to keep the bottom inset
// inside `visibleFrame`. The right limit wins over the left one, the bottom
// limit over the point; nothing limits the top edge.
QPointF placedTopLeft(QPointF point, QSizeF panelSize, const QRectF& visibleFrame, const EdgeInsets& insets);

// The size text form "{360, 700}" and back. Reading takes two numbers and
// refuses anything else, and a size that is not finite and positive.
QString sizeString(QSizeF size);
std::optional<QSizeF> sizeFromString(const QString& text);

// Size memory: a dictionary under `key` of the standard defaults, entry key
// the screen height truncated toward zero ("875"), value the size text.
QString sizeEntryKey(double screenHeight);
// The saved size for a screen height; none when the key is absent, not a
// dictionary of strings, lacks the entry, or the entry is not a positive size.
std::optional<QSizeF> savedSize(const platform::UserDefaults& defaults, const QString& key, double screenHeight);
// Sets the entry; a value of the wrong type is replaced by a new dictionary.
void saveSize(platform::UserDefaults& defaults, const QString& key, double screenHeight, QSizeF size);

} // namespace panelkit
