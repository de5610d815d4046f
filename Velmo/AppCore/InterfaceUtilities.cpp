/*
 * Supplies the windows with named colours and icons, encoded images, a count of ordinary windows,
 * frame and layer arithmetic, and small additions to widgets. The lookups read tables built on
 * first use; namedImage first checks the name against namedImageNames, then tries the resources,
 * then the icon theme. The shortcut and the label that the widget helpers create are left to Qt's
 * parent tree to delete.
 */
#include "Velmo/AppCore/InterfaceUtilities.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QWidget>

namespace interface {

namespace {
const QHash<QString, QColor>& colorTable()
{
    // Keep the keys in step with namedColorNames, which lists them separately; a name missing here
    // yields an invalid colour.
    static const QHash<QString, QColor> table{
        {QStringLiteral("AccentPurpleColor"), QColor(0x7B, 0x4D, 0xE0)},
        {QStringLiteral("ItemContentBackgroundColor"), QColor(0xF4, 0xF4, 0xF6)},
        {QStringLiteral("TitleColor"), QColor(0x22, 0x22, 0x2A)},
    };
    return table;
}
} // namespace

const QStringList& namedColorNames()
{
    static const QStringList names{QStringLiteral("AccentPurpleColor"), QStringLiteral("ItemContentBackgroundColor"),
                                   QStringLiteral("TitleColor")};
    return names;
}

const QStringList& namedImageNames()
{
    static const QStringList names{
        QStringLiteral("AppLogo"),         QStringLiteral("IconPlainText"),   QStringLiteral("IconRichText"),
        QStringLiteral("IconSave"),        QStringLiteral("PinButton"),       QStringLiteral("PinnedButton"),
        QStringLiteral("RemoteDeviceIcon"), QStringLiteral("SettingsButton"), QStringLiteral("StandaloneWindow"),
        QStringLiteral("StatusIcon"),      QStringLiteral("WelcomeWindowBackground"),
    };
    return names;
}

QColor namedColor(const QString& name) { return colorTable().value(name); }

QIcon namedImage(const QString& name)
{
    // WelcomeWindowBackground has no theme name here, so it can come only from the resources.
    static const QHash<QString, QString> themeNames{
        {QStringLiteral("AppLogo"), QStringLiteral("edit-paste")},
        {QStringLiteral("IconPlainText"), QStringLiteral("text-plain")},
        {QStringLiteral("IconRichText"), QStringLiteral("format-text-bold")},
        {QStringLiteral("IconSave"), QStringLiteral("document-save")},
        {QStringLiteral("PinButton"), QStringLiteral("window-pin")},
        {QStringLiteral("PinnedButton"), QStringLiteral("window-unpin")},
        {QStringLiteral("RemoteDeviceIcon"), QStringLiteral("network-workgroup")},
        {QStringLiteral("SettingsButton"), QStringLiteral("preferences-system")},
        {QStringLiteral("StandaloneWindow"), QStringLiteral("window-new")},
        {QStringLiteral("StatusIcon"), QStringLiteral("edit-paste")},
    };
    if (!namedImageNames().contains(name))
        return {};
    const QString resource = QStringLiteral(":/images/%1.png").arg(name);
    if (QFile::exists(resource))
        return QIcon(resource);
    return QIcon::fromTheme(themeNames.value(name));
}

QColor colorFromHex(quint32 hex)
{
    // Each channel is scaled to 0 to 1: 0x7B4DE0 gives 123/255, 77/255 and 224/255.
    return QColor::fromRgbF(float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f,
                            float(hex & 0xFF) / 255.0f, 1.0f);
}

std::optional<QByteArray> bitmapData(const QImage& image, const char* format)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        return std::nullopt;
    return out;
}

int visibleNormalWindowCount()
{
    int count = 0;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (!w->isVisible() || !w->isWindow())
            continue;
        const Qt::WindowType type = w->windowType();
        // Compared for equality, not by bit: Qt::Tool and Qt::Popup contain the Qt::Window bit, so
        // a bit test would count them.
        if (type != Qt::Window && type != Qt::Dialog)
            continue;
        // Staying on top is a flag beside the type, so the type test above does not see it.
        if (w->windowFlags() & Qt::WindowStaysOnTopHint)
            continue;
        ++count;
    }
    return count;
}

void setAnchorPointKeepingPosition(LayerGeometry& layer, double x, double y)
{
    const double w = layer.boundsSize.width();
    const double h = layer.boundsSize.height();
    // The position moves by the distance between the two mapped anchors. With bounds 100 × 50, no
    // transform and the anchor (0.5, 0.5) at position (50, 25), a new anchor (0, 0) maps to (0, 0)
    // and the old one to (50, 25), so the position becomes (0, 0).
    const QPointF newPoint = layer.transform.map(QPointF(w * x, h * y));
    const QPointF oldPoint = layer.transform.map(QPointF(w * layer.anchorPoint.x(), h * layer.anchorPoint.y()));
    layer.position = QPointF(layer.position.x() - oldPoint.x() + newPoint.x(),
                             layer.position.y() - oldPoint.y() + newPoint.y());
    layer.anchorPoint = QPointF(x, y);
}

QRectF resizedFrameKeepingTop(const QRectF& frame, double frameContentHeight, double width, double contentHeight)
{
    // The origin drops by what the content gains: y 100, height 228 and content 200 resized to
    // content 300 give y 0 and height 328, so the top stays at 328 and the 28 outside the content
    // is kept.
    return QRectF(frame.x(), frame.y() - (contentHeight - frameContentHeight), width,
                  frame.height() - frameContentHeight + contentHeight);
}

void resizeKeepingTop(QWidget* window, int width, int contentHeight)
{
    if (!window)
        return;
    // Qt's y grows downwards: the top edge stays where it is by itself.
    const QPoint topLeft = window->pos();
    window->resize(width, contentHeight);
    // pos and move both refer to the corner of the outer frame, so the saved value can be put back
    // as it is.
    window->move(topLeft);
}

void closeWithCtrlW(QWidget* window)
{
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
    close->setContext(Qt::WindowShortcut);
    // close sends a close event, which the window can still refuse.
    QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
}

// Call this once control, which must not be null, is in its final parent: the label joins the
// parent of that moment. Each call adds another label.
void labelForScreenReaders(QWidget* control, const QString& label)
{
    // A label names a control when it is the control's sibling.
    auto* name = new QLabel(label, control->parentWidget());
    name->setBuddy(control);
    // Hidden explicitly, or the label would appear along with its parent.
    name->hide();
}

} // namespace interface
