/*
 * Checks the interface helpers for colours, named resources, image encoding, layer anchors and
 * window geometry against expected values worked out by hand. The geometry tests use plain structs
 * where they can, while the window tests create real widgets and therefore need a running
 * QApplication.
 */
#include "Velmo/AppCore/InterfaceUtilities.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <memory>

TEST(InterfaceUtilities, colorFromHex)
{
    struct Case {
        quint32 hex;
        int r, g, b;
    };
    // The last case has a filled top byte: 0xFF123456 must still give 0x12, 0x34, 0x56, so only
    // the low 24 bits count as colour.
    for (const Case& c : {Case{0xFF8000, 255, 128, 0}, Case{0x000000, 0, 0, 0}, Case{0xFF123456, 0x12, 0x34, 0x56}}) {
        const QColor color = interface::colorFromHex(c.hex);
        EXPECT_EQ(color.red(), c.r);
        EXPECT_EQ(color.green(), c.g);
        EXPECT_EQ(color.blue(), c.b);
        EXPECT_EQ(color.alphaF(), 1.0f);
        EXPECT_EQ(color.spec(), QColor::Rgb);
    }
    EXPECT_FLOAT_EQ(interface::colorFromHex(0xFF8000).greenF(), 128.0f / 255.0f);
}

TEST(InterfaceUtilities, namedResources)
{
    for (const QString& name : interface::namedColorNames())
        EXPECT_TRUE(interface::namedColor(name).isValid()) << name.toStdString();
    EXPECT_FALSE(interface::namedColor("NoSuchColor").isValid());
    EXPECT_EQ(interface::namedImageNames().size(), 11);
    EXPECT_TRUE(interface::namedImage("NoSuchImage").isNull());
}

TEST(InterfaceUtilities, imageEncoding)
{
    EXPECT_FALSE(interface::pngData(QImage()));
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(Qt::red);
    image.setDevicePixelRatio(2.0);
    auto png = interface::pngData(image);
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->startsWith("\x89PNG"));
    const QImage back = QImage::fromData(*png, "PNG");
    // The size is in pixels, so the device pixel ratio of 2 must not change 4 x 3.
    EXPECT_EQ(back.size(), QSize(4, 3));
    auto jpeg = interface::jpegData(image);
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(jpeg->startsWith("\xFF\xD8"));
}

TEST(InterfaceUtilities, anchorPointKeepsTheLayerInPlace)
{
    interface::LayerGeometry layer{QSizeF(20, 20), QPointF(0, 0), QPointF(10, 10), QTransform()};
    // Moving the anchor from 0 to 0.5 on a 20-wide layer shifts it by 10, so the position goes
    // from 10 to 20.
    interface::setAnchorPointKeepingPosition(layer, 0.5, 0.5);
    EXPECT_EQ(layer.anchorPoint, QPointF(0.5, 0.5));
    EXPECT_EQ(layer.position, QPointF(20, 20));

    // With a transform the offset is transformed too.
    interface::LayerGeometry scaled{QSizeF(20, 10), QPointF(0, 0), QPointF(0, 0), QTransform::fromScale(2, 2)};
    interface::setAnchorPointKeepingPosition(scaled, 1, 1);
    // 20 x 2 = 40 and 10 x 2 = 20.
    EXPECT_EQ(scaled.position, QPointF(40, 20));
}

TEST(InterfaceUtilities, resizeKeepsTheTopEdge)
{
    // The top edge is y + height, 100 + 500 = 600. The frame is 22 taller than the 478 passed in,
    // so the new height is 300 + 22 = 322 and y is 600 - 322 = 278.
    const QRectF frame = interface::resizedFrameKeepingTop(QRectF(50, 100, 400, 500), 478, 600, 300);
    EXPECT_EQ(frame, QRectF(50, 278, 600, 322));
    EXPECT_EQ(frame.y() + frame.height(), 600);

    QWidget window;
    window.move(30, 40);
    interface::resizeKeepingTop(&window, 300, 200);
    EXPECT_EQ(window.size(), QSize(300, 200));
    EXPECT_EQ(window.pos(), QPoint(30, 40));
}

TEST(InterfaceUtilities, visibleNormalWindowCount)
{
    EXPECT_EQ(interface::visibleNormalWindowCount(), 0);
    auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    panel->show();
    // The panel is visible, but a tool window must not be counted.
    EXPECT_EQ(interface::visibleNormalWindowCount(), 0);
    auto window = std::make_unique<QWidget>();
    window->show();
    EXPECT_EQ(interface::visibleNormalWindowCount(), 1);
    window->hide();
    EXPECT_EQ(interface::visibleNormalWindowCount(), 0);
}
