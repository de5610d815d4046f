/*
 * Exercises a real panel widget: placement with its size memory, content layout, the rounded mask,
 * window flags and resizing by mouse. Placement tests pass a fixed one-screen layout, so their
 * results do not depend on the display that runs them. The default size key lives in the shared
 * standard defaults and is cleared around each test, because a size left there would change the
 * next placement.
 */
#include "PanelKit/FloatPanel.h"
#include "PanelKit/tests/PanelTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTest>
#include <QWindow>

using namespace panelkit;

namespace {

const ScreenLayout kScreen = oneScreen();

class FloatPanelTest : public ::testing::Test {
protected:
    void SetUp() override { defaults().remove(FloatPanel::kFloatPanelSizeKey); }
    void TearDown() override { defaults().remove(FloatPanel::kFloatPanelSizeKey); }
    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
};

// A plain child widget does not paint its own background, so auto fill is needed for the colour to
// show up in a grabbed image.
QWidget* solidView(QColor color)
{
    auto* view = new QWidget;
    view->setAutoFillBackground(true);
    QPalette p = view->palette();
    p.setColor(QPalette::Window, color);
    view->setPalette(p);
    return view;
}

} // namespace

TEST_F(FloatPanelTest, EachPlacementMovesResizesAndSavesTheSize)
{
    FloatPanel panel(QSize(360, 800));
    panel.adjustOrigin({1800, 100}, kInsets20, kScreen);
    // x is 1800 + 20 = 1820 pulled back to 1920 - 360 - 20 = 1540, while y is simply 100 + 20 =
    // 120.
    EXPECT_EQ(panel.geometry(), QRect(1540, 120, 360, 800));
    // The entry key is the height of the visible frame, 1050, not that of the whole screen.
    EXPECT_EQ(defaults().dictionary(FloatPanel::kFloatPanelSizeKey)->value("1050").toString(), QStringLiteral("{360, 800}"));

    // The user made it wider and taller than the screen: the height is cut.
    defaults().set(FloatPanel::kFloatPanelSizeKey, QVariantMap{{"1050", QStringLiteral("{400, 2000}")}});
    panel.adjustOrigin({100, 900}, kInsets20, kScreen);
    // The height is cut to 1050 before placing, so y is 1080 - 1050 - 20 = 10. That is above the
    // visible frame's top at 30, since the bottom inset wins and the top has no limit.
    EXPECT_EQ(panel.geometry(), QRect(120, 10, 400, 1050));
    EXPECT_EQ(defaults().dictionary(FloatPanel::kFloatPanelSizeKey)->value("1050").toString(), QStringLiteral("{400, 1050}"));
}

TEST_F(FloatPanelTest, AnUnreadableEntryKeepsTheCurrentSizeCappedByTheScreen)
{
    for (const char* entry : {"{0, 0}", "wide"}) {
        // A new panel each round, so that the height of 1200 is there to be cut again.
        FloatPanel panel(QSize(360, 1200));
        defaults().set(FloatPanel::kFloatPanelSizeKey, QVariantMap{{"1050", QString::fromLatin1(entry)}});
        panel.adjustOrigin({100, 100}, kInsets20, kScreen);
        EXPECT_EQ(panel.size(), QSize(360, 1050)) << entry;
    }
}

TEST_F(FloatPanelTest, SizeAutosaveNameChoosesTheKey)
{
    FloatPanel panel(QSize(300, 500));
    panel.sizeAutosaveName = QStringLiteral("other-panel-size");
    panel.saveWindowSize(875.6);
    // With a name set, nothing may be written under the default key.
    EXPECT_FALSE(defaults().object(FloatPanel::kFloatPanelSizeKey).isValid());
    EXPECT_EQ(panel.savedWindowSize(875), QSizeF(300, 500));
    panel.removeSavedWindowSizes();
    EXPECT_FALSE(defaults().object(QStringLiteral("other-panel-size")).isValid());
    EXPECT_EQ(panel.savedWindowSize(875), std::nullopt);
}

TEST_F(FloatPanelTest, ContentFillsThePanel)
{
    for (FloatPanel::EffectType effect : {FloatPanel::EffectType::none, FloatPanel::EffectType::visual, FloatPanel::EffectType::glass}) {
        FloatPanel panel(QSize(360, 640));
        QWidget* content = solidView(QColor(200, 30, 40));
        panel.setSubContentView(content, effect);
        EXPECT_EQ(panel.subContentView(), content);
        EXPECT_EQ(panel.effectContainerView() != nullptr, effect != FloatPanel::EffectType::none);
        panel.show();
        // Resizing after the panel is shown proves that the content follows later size changes,
        // not just the initial layout.
        panel.resize(420, 500);
        const QImage image = panel.grab().toImage();
        // Pixels are read by position below, so a different image size has to end the test first.
        ASSERT_EQ(image.size(), QSize(420, 500));
        const QColor red(200, 30, 40);
        // The middle of each outermost row and column, plus the centre: a margin of even one pixel
        // would show another colour.
        for (QPoint p : {QPoint(0, 250), QPoint(419, 250), QPoint(210, 0), QPoint(210, 499), QPoint(210, 250)})
            EXPECT_EQ(image.pixelColor(p), red) << p.x() << "," << p.y();
        EXPECT_EQ(content->geometry(), QRect(0, 0, 420, 500));
    }
}

TEST_F(FloatPanelTest, RoundedCornersAndWindowKind)
{
    FloatPanel panel(QSize(360, 640));
    panel.setCornerRadius(10);
    panel.show();
    EXPECT_FALSE(panel.mask().contains(QPoint(0, 0)));
    EXPECT_FALSE(panel.mask().contains(QPoint(359, 639)));
    // With a radius of 10 the straight part of the top edge starts at x 10, so this pixel is kept
    // while the corner pixel is cut.
    EXPECT_TRUE(panel.mask().contains(QPoint(10, 0)));
    EXPECT_TRUE(panel.mask().contains(QPoint(180, 320)));
    panel.resize(400, 300);
    // x 390 lies outside the old width of 360, so it can only be in a mask rebuilt for the new
    // size.
    EXPECT_TRUE(panel.mask().contains(QPoint(390, 150)));
    EXPECT_FALSE(panel.mask().contains(QPoint(399, 299)));

    const Qt::WindowFlags flags = panel.windowFlags();
    // Window types share bits, so the masked value is compared as a whole.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & Qt::WindowDoesNotAcceptFocus);
}

TEST_F(FloatPanelTest, EdgesAndCornersResizeThePanel)
{
    // Offscreen has no window manager: the handles resize the window themselves.
    FloatPanel panel(QSize(360, 600));
    // The left edge drag below depends on this minimum width of 320.
    panel.setMinimumSize(320, 240);
    panel.setSubContentView(solidView(Qt::gray), FloatPanel::EffectType::visual);
    panel.setResizable(true);
    panel.move(100, 100);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The native window handle exists only once the panel has been shown, and the mouse events
    // below go to it in window coordinates.
    QWindow* window = panel.windowHandle();

    // The right edge, 40 wider; the pointer stays on the edge as it moves.
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(358, 300));
    // Pressed 2 pixels inside the right edge and moved by 40, so the width goes from 360 to 400.
    QTest::mouseMove(window, QPoint(398, 300));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(398, 300));
    EXPECT_EQ(panel.geometry(), QRect(100, 100, 400, 600));

    // The bottom-right corner.
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(397, 597));
    // Pressed 3 pixels inside both edges; moving by 20 and 30 gives 420 x 630.
    QTest::mouseMove(window, QPoint(417, 627));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(417, 627));
    EXPECT_EQ(panel.geometry(), QRect(100, 100, 420, 630));

    // The left edge cannot go past the minimum width; the right edge stays.
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(1, 300));
    // Moving by 299 would leave a width of 121. The minimum of 320 stops the left edge at 520 -
    // 320 = 200, with the right edge still at 520.
    QTest::mouseMove(window, QPoint(300, 300));
    EXPECT_EQ(panel.geometry(), QRect(200, 100, 320, 630));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(201 - 100, 300));

    // Inside the content nothing resizes.
    const QRect before = panel.geometry();
    // The panel is now 320 x 630, so this point is far from every edge.
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(150, 300));
    QTest::mouseMove(window, QPoint(190, 340));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(190, 340));
    EXPECT_EQ(panel.geometry(), before);

    panel.setResizable(false);
    EXPECT_FALSE(panel.isResizable());
}
