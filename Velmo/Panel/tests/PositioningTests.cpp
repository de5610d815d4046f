/*
 * Checks where the floating panel is placed, using made-up screen layouts so that the results
 * don't depend on the real display. The pure rectangle functions come first: which frames count as
 * visible, and which safe position replaces one that doesn't. Restoring a saved frame and placing
 * the panel at a status item then apply such rules to a real PasteFloatPanel. The last test reads
 * the settings that choose between these placements, with unknown values falling back to a
 * default.
 */
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Panel/FloatPanelPositioning.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/tests/PanelTestSupport.h"

#include <gtest/gtest.h>

using namespace FloatPanelPositioning;
using panelkit::ScreenGeometry;
using panelkit::ScreenLayout;
using AppearPosition = PasteFloatPanel::AppearPosition;

namespace {

// Each screen has its full frame and the visible part of it. The left one loses 30 at the top to a
// menu strip, the right one nothing, and they meet at x = 1920.
const ScreenGeometry kLeft{QRectF(0, 0, 1920, 1080), QRectF(0, 30, 1920, 1050)};
const ScreenGeometry kRight{QRectF(1920, 0, 1440, 900), QRectF(1920, 0, 1440, 900)};
// The second member is the index of the main screen, here the left one.
const ScreenLayout kTwoScreens{{kLeft, kRight}, 0};
const ScreenLayout kNoScreens{{}, std::nullopt};

} // namespace

TEST(FloatPanelPositioning, RectVisibility)
{
    struct Case {
        const char* name;
        QRectF rect;
        bool visible;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // At least 120 x 120 must lie inside one single visible frame; parts on different screens are
    // not added up. The rectangle at y = -89 ends at 149, which leaves 149 - 30 = 119 below the
    // strip. The one from 1820 to 2020 has 100 on either side of 1920 and fails, while 1800 to
    // 2040 has 120 and passes.
    const Case cases[] = {
        {"120 x 120 inside a visible frame", QRectF(500, 500, 120, 120), true},
        {"119 high on every screen", QRectF(500, 500, 400, 119), false},
        {"119 wide", QRectF(500, 500, 119, 400), false},
        {"only 119 of it inside the frame, below the menu strip", QRectF(100, -89, 400, 238), false},
        {"100 on each of two screens", QRectF(1820, 100, 200, 300), false},
        {"120 on the right screen", QRectF(1800, 100, 240, 300), true},
        {"off every screen", QRectF(4000, 100, 400, 400), false},
        {"empty", QRectF(500, 500, 0, 300), false},
        {"negative size", QRectF(500, 500, -300, -300), false},
        {"infinite", QRectF(500, 500, inf, 300), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isRectVisible(c.rect, visibleFrames(kTwoScreens), 120, 120), c.visible) << c.name;
}

TEST(FloatPanelPositioning, SafePositionShrinksAndCentres)
{
    // Centred in the visible frame, not the full one: x = (1920 - 360) / 2 = 780 and y = 30 +
    // (1050 - 800) / 2 = 155. A size larger than the frame is cut down to it, as the next line
    // shows.
    EXPECT_EQ(safePositionRect({360, 800}, kTwoScreens), QRectF(780, 155, 360, 800));
    EXPECT_EQ(safePositionRect({2400, 1400}, kTwoScreens), QRectF(0, 30, 1920, 1050));
    // Without a main screen the first screen; without screens 1280 x 800 at the origin.
    EXPECT_EQ(safePositionRect({360, 800}, ScreenLayout{{kRight, kLeft}, std::nullopt}), QRectF(2460, 50, 360, 800));
    // Centred in the substitute screen: (1280 - 360) / 2 = 460 and (800 - 600) / 2 = 100.
    EXPECT_EQ(safePositionRect({360, 600}, kNoScreens), QRectF(460, 100, 360, 600));
    EXPECT_EQ(safePositionRect({2000, 1000}, kNoScreens), QRectF(0, 0, 1280, 800));
}

TEST(FloatPanelPositioning, RestorePanelRect)
{
    auto defaults = paneltests::freshSuite();
    const QString key = rawValue(AppSettingsKey::floatWindowRect);
    PasteFloatPanel panel(QSize(360, 800));
    struct Case {
        const char* name;
        std::optional<QString> saved;
        QRect expected;
    };
    // A saved frame is taken whole or not at all. When it is refused, its size is dropped too and
    // the panel's own 360 x 800 is centred on the main screen, at (780, 155). 1e999 is too large
    // for a double, so that text counts as no usable frame.
    const Case cases[] = {
        {"a visible frame is restored exactly", QStringLiteral("{{500, 500}, {400, 620}}"), QRect(500, 500, 400, 620)},
        {"on the second screen", QStringLiteral("{{2000, 100}, {360, 700}}"), QRect(2000, 100, 360, 700)},
        {"119 high: safe position", QStringLiteral("{{500, 500}, {400, 119}}"), QRect(780, 155, 360, 800)},
        {"split over two screens: safe position", QStringLiteral("{{1820, 100}, {200, 300}}"), QRect(780, 155, 360, 800)},
        {"overflowing number: safe position", QStringLiteral("{{500, 500}, {1e999, 620}}"), QRect(780, 155, 360, 800)},
        {"not a rectangle: safe position", QStringLiteral("here"), QRect(780, 155, 360, 800)},
        {"nothing saved: safe position", std::nullopt, QRect(780, 155, 360, 800)},
    };
    for (const Case& c : cases) {
        // The safe position uses the panel's current size, so the size restored by an earlier row,
        // such as 400 x 620, must not carry over into the next.
        panel.setGeometry(0, 0, 360, 800);
        if (c.saved)
            defaults->setString(key, *c.saved);
        else
            defaults->remove(key);
        restorePanelRect(&panel, nullptr, *defaults, kTwoScreens);
        EXPECT_EQ(panel.geometry(), c.expected) << c.name;
    }
}

TEST(FloatPanelPositioning, StatusItemPlacement)
{
    PasteFloatPanel panel(QSize(360, 800));
    panel.move(7, 7);
    // Without a status item, with an empty icon rectangle, with an icon off every screen or
    // without a panel, the call returns false and leaves the panel where it was, so a caller can
    // choose another place.
    EXPECT_FALSE(showPanelAtStatusItem(&panel, nullptr));
    EXPECT_FALSE(showPanelAtStatusItem(&panel, QRect(), kTwoScreens));
    EXPECT_FALSE(showPanelAtStatusItem(&panel, QRect(9000, 0, 24, 24), kTwoScreens));
    EXPECT_FALSE(showPanelAtStatusItem(nullptr, QRect(100, 3, 24, 24), kTwoScreens));
    EXPECT_EQ(panel.pos(), QPoint(7, 7));

    // One pixel below the icon, its left edge at the icon's, 20 from the right edge.
    ASSERT_TRUE(showPanelAtStatusItem(&panel, QRect(1500, 3, 24, 24), kTwoScreens));
    // The icon ends at 3 + 24 = 27, and one more pixel gives 28.
    EXPECT_EQ(panel.pos(), QPoint(1500, 28));
    ASSERT_TRUE(showPanelAtStatusItem(&panel, QRect(1890, 3, 24, 24), kTwoScreens));
    // Starting at 1890 the panel would run past the screen, so it is moved left to 1920 - 20 - 360
    // = 1540.
    EXPECT_EQ(panel.pos(), QPoint(1540, 28));
    // A tray at the bottom: the panel ends on the visible frame's bottom edge.
    ASSERT_TRUE(showPanelAtStatusItem(&panel, QRect(1500, 1050, 24, 24), kTwoScreens));
    // Below the icon there is no room for 800, so the panel goes up to 1080 - 800 = 280 and covers
    // the icon's height.
    EXPECT_EQ(panel.geometry(), QRect(1500, 280, 360, 800));
}

TEST(PasteFloatPanelSettings, AppearPositionAndKeepState)
{
    auto defaults = paneltests::freshSuite();
    struct Case {
        std::optional<QVariant> stored;
        AppearPosition position;
        int keepState;
    };
    // Absent and unknown values, 7 and -1 here, give the status item and keep state 0. A number
    // stored as text is converted, so "2" counts as 2.
    const Case cases[] = {
        {std::nullopt, AppearPosition::statusItem, 0},
        {QVariant(qint64(0)), AppearPosition::statusItem, 0},
        {QVariant(qint64(1)), AppearPosition::cursor, 1},
        {QVariant(qint64(2)), AppearPosition::lastPosition, 2},
        {QVariant(qint64(7)), AppearPosition::statusItem, 0},
        {QVariant(qint64(-1)), AppearPosition::statusItem, 0},
        {QVariant(QStringLiteral("2")), AppearPosition::lastPosition, 2},
    };
    for (const Case& c : cases) {
        // Both settings accept 0 to 2 and get the same stored value, so one table serves for both.
        for (const QString& key : {rawValue(AppSettingsKey::appearPosition), rawValue(AppSettingsKey::keepState)}) {
            if (c.stored)
                defaults->set(key, *c.stored);
            else
                defaults->remove(key);
        }
        const QString label = c.stored ? c.stored->toString() : QStringLiteral("absent");
        EXPECT_EQ(PasteFloatPanel::appearPosition(*defaults), c.position) << label.toStdString();
        EXPECT_EQ(PasteFloatPanel::keepState(*defaults), c.keepState) << label.toStdString();
    }
    // The conversion itself reports an unknown number as no value; the fallback to the status item
    // belongs to the reader tested above.
    EXPECT_EQ(PasteFloatPanel::appearPositionFromRawValue(3), std::nullopt);
    EXPECT_EQ(PasteFloatPanel::localizedDescription(AppearPosition::statusItem), QStringLiteral("Appears at the Tray Icon"));
    EXPECT_EQ(PasteFloatPanel::localizedDescription(AppearPosition::cursor), QStringLiteral("Appears Near Cursor"));
    EXPECT_EQ(PasteFloatPanel::localizedDescription(AppearPosition::lastPosition), QStringLiteral("Appears at Last Position"));
}
