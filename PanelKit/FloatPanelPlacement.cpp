/*
 * Works out the size and position of a floating panel from plain screen geometry, and keeps one
 * size per screen height as text in the defaults. A point selects a visible frame, the remembered
 * size is cut to a height, and the final size then goes into the corner calculation, so resizing
 * has to come before placing. The geometry functions keep no state. The size memory lives in the
 * defaults object handed in, and its reads and writes share one check on the stored dictionary.
 */
#include "PanelKit/FloatPanelPlacement.h"

#include "Platform/Defaults/UserDefaults.h"

#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QScreen>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace panelkit {

namespace {

// Half-open in both directions, like a rectangle's own area.
bool holds(const QRectF& r, QPointF p)
{
    // The bottom edge is left out here, though screenIndexContaining counts it in.
    return p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() && p.y() < r.top() + r.height();
}

// Shortest text that reads back as the same double, so 360 gives "360" and a saved size returns
// unchanged.
QString number(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

} // namespace

ScreenLayout ScreenLayout::current()
{
    ScreenLayout layout;
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : screens) {
        // The count before the append is the index this screen is about to get. With no primary
        // screen nothing matches and mainIndex stays empty.
        if (screen == primary)
            layout.mainIndex = layout.screens.size();
        layout.screens.append({QRectF(screen->geometry()), QRectF(screen->availableGeometry())});
    }
    return layout;
}

std::optional<ScreenGeometry> ScreenLayout::mainScreen() const
{
    // The fields are open to callers, so an index outside the list yields none instead of an
    // invalid read.
    if (!mainIndex || *mainIndex < 0 || *mainIndex >= screens.size())
        return std::nullopt;
    return screens[*mainIndex];
}

std::optional<qsizetype> screenIndexContaining(QPointF point, const QList<ScreenGeometry>& screens)
{
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRectF& f = screens[i].frame;
        // With the bottom edge counted in, a frame of zero height would still match points on its
        // line.
        if (f.isEmpty())
            continue;
        const bool inX = point.x() >= f.left() && point.x() < f.left() + f.width();
        const bool inY = point.y() >= f.top() && point.y() <= f.top() + f.height();
        if (inX && inY)
            return i;
    }
    return std::nullopt;
}

QRectF placementVisibleFrame(QPointF point, const ScreenLayout& layout)
{
    const std::optional<ScreenGeometry> main = layout.mainScreen();
    QRectF visibleFrame = main ? main->visibleFrame : fallbackVisibleFrame();
    const std::optional<qsizetype> found = screenIndexContaining(point, layout.screens);
    // The main visible frame wins even if a screen earlier in the list also holds the point.
    if (found && !holds(visibleFrame, point) && layout.screens.size() >= 2)
        visibleFrame = layout.screens[*found].visibleFrame;
    return visibleFrame;
}

QSizeF resizedSize(QSizeF current, const std::optional<QSizeF>& saved, double screenHeight)
{
    const double width = saved ? saved->width() : current.width();
    // Only the height is cut: a saved 400 x 2000 at height 1050 gives 400 x 1050.
    const double height = std::min(screenHeight, saved ? saved->height() : current.height());
    return QSizeF(width, height);
}

QPointF placedTopLeft(QPointF point, QSizeF panelSize, const QRectF& vf, const EdgeInsets& insets)
{
    // The outer min lets the right limit win. In a frame from 0 to 1920 with insets of 20, a panel
    // 2000 wide gets min(-100, 120) = -100 for a point at x 100.
    const double x = std::min(vf.left() + vf.width() - panelSize.width() - insets.right,
                              std::max(vf.left() + insets.left, point.x() + insets.left));
    const double y = std::min(vf.top() + vf.height() - panelSize.height() - insets.bottom, point.y() + insets.top);
    return QPointF(x, y);
}

QString sizeString(QSizeF size) { return QStringLiteral("{%1, %2}").arg(number(size.width()), number(size.height())); }

std::optional<QSizeF> sizeFromString(const QString& text)
{
    static const QRegularExpression re(QStringLiteral(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"));
    QList<double> numbers;
    // Whatever stands between the numbers is skipped, and reading stops after the second one.
    for (auto it = re.globalMatch(text); it.hasNext() && numbers.size() < 2;)
        numbers.append(it.next().captured(0).toDouble());
    if (numbers.size() < 2)
        return std::nullopt;
    const double w = numbers[0], h = numbers[1];
    // "1e999" fits the pattern but converts to infinity, so matching alone is not enough.
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0)
        return std::nullopt;
    return QSizeF(w, h);
}

QString sizeEntryKey(double screenHeight)
{
    // Converting NaN or infinity to an integer is undefined, so those heights share the key "0".
    if (!std::isfinite(screenHeight))
        return QStringLiteral("0");
    return QString::number(qint64(std::trunc(screenHeight)));
}

namespace {
std::optional<QVariantMap> stringDictionary(const platform::UserDefaults& defaults, const QString& key)
{
    std::optional<QVariantMap> map = defaults.dictionary(key);
    if (!map)
        return std::nullopt;
    // A single value of another type rejects the whole dictionary, for reading and for saving
    // alike.
    for (auto it = map->cbegin(); it != map->cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt;
    }
    return map;
}
} // namespace

std::optional<QSizeF> savedSize(const platform::UserDefaults& defaults, const QString& key, double screenHeight)
{
    const std::optional<QVariantMap> map = stringDictionary(defaults, key);
    if (!map)
        return std::nullopt;
    const auto entry = map->constFind(sizeEntryKey(screenHeight));
    if (entry == map->cend())
        return std::nullopt;
    return sizeFromString(entry.value().toString());
}

void saveSize(platform::UserDefaults& defaults, const QString& key, double screenHeight, QSizeF size)
{
    // The whole dictionary is written back, so it starts from the stored one to keep the sizes for
    // other heights.
    QVariantMap map = stringDictionary(defaults, key).value_or(QVariantMap());
    map.insert(sizeEntryKey(screenHeight), sizeString(size));
    defaults.set(key, map);
}

} // namespace panelkit
