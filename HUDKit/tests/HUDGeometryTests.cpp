/*
 * Checks, with plain numbers and no window, where a HUD panel is placed and which size its content
 * gets. Frames come from the available area rather than the whole screen and are rounded outwards
 * to device pixels.
 */
#include "HUDKit/HUDGeometry.h"

#include "HUDTestSupport.h"

namespace {

HUDScreenFrames screen(QRectF available, qreal ratio = 1)
{
    return HUDScreenFrames{QRectF(0, 0, 1440, 900), available, ratio};
}

// A card leaves a third of the free height above it: (875 - 200) / 3 = 225. A capsule starts 12
// above the area and is narrowed to 1280 - 24 = 1256, but not below 120, which on an area 100 wide
// begins at -10.
TEST(HUDGeometryTest, PanelFrames)
{
    struct Row {
        const char* name;
        HUDPlacement placement;
        QSizeF content;
        HUDScreenFrames screen;
        QRectF frame;
    } rows[] = {
        {"card in the upper third", HUDPlacement::Card, {300, 200}, screen({0, 0, 1440, 875}), {570, 225, 300, 200}},
        {"card below a top panel", HUDPlacement::Card, {300, 200}, screen({0, 25, 1440, 875}), {570, 250, 300, 200}},
        {"card taller than the area", HUDPlacement::Card, {300, 1000}, screen({0, 0, 1440, 875}), {570, 0, 300, 1000}},
        {"capsule 12 above the area", HUDPlacement::Capsule, {200, 92}, screen({0, 30, 1440, 870}), {620, 18, 200, 92}},
        {"wide capsule narrowed", HUDPlacement::Capsule, {1500, 92}, screen({0, 0, 1280, 800}), {12, -12, 1256, 92}},
        {"capsule on a tiny area", HUDPlacement::Capsule, {1500, 92}, screen({0, 0, 100, 800}), {-10, -12, 120, 92}},
        {"rounded outwards at ratio 2", HUDPlacement::Capsule, {200, 92},
         HUDScreenFrames{QRectF(0, 0, 1000, 900), QRectF(-89.7, 0, 400, 900), 2}, {10, -12, 200.5, 92}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hudPanelFrame(row.placement, row.content, row.screen), row.frame) << row.name;
}

TEST(HUDGeometryTest, DevicePixelRounding)
{
    // An origin of 10.3 goes down to 10.0 and a right edge of 210.3 up to 210.5.
    const HUDScreenFrames s{QRectF(0, 0, 1000, 1000), QRectF(-89.7, 22.3, 400, 900), 2};
    // Centring gives -89.7 + (400 - 200) / 2 = 10.3, and the top is 22.3 - 12 = 10.3. At ratio 2
    // the edges fall on multiples of 0.5.
    const QRectF frame = hudPanelFrame(HUDPlacement::Capsule, {200, 92}, s);
    EXPECT_DOUBLE_EQ(frame.left(), 10.0);
    EXPECT_DOUBLE_EQ(frame.right(), 210.5);
    EXPECT_DOUBLE_EQ(frame.top(), 10.0);    // 10.3
    EXPECT_DOUBLE_EQ(frame.bottom(), 102.5); // 102.3
}

// The intrinsic size comes first, then the fitting size, then a default for the placement. A size
// is rejected as a whole: {39, 100} is too narrow, so its height is not used either.
TEST(HUDGeometryTest, ContentSizeFallsBack)
{
    struct Row {
        QSizeF intrinsic, fitting;
        HUDPlacement placement;
        QSizeF size;
    } rows[] = {
        {{300, 200}, {1, 1}, HUDPlacement::Card, {300, 200}},
        {{0, 0}, {250, 90}, HUDPlacement::Card, {250, 90}},
        {{20000, 90}, {250, 90}, HUDPlacement::Capsule, {250, 90}},
        {{0, 0}, {0, 0}, HUDPlacement::Capsule, {160, 44}},
        {{39, 100}, {100, 19}, HUDPlacement::Card, {180, 160}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hudContentSize(row.intrinsic, row.fitting, row.placement), row.size);
}

} // namespace
