/*
 * Pins down the colour conversions and colour tests with tables of known values. The SRGBAColor
 * cases cover luminance, contrast and both directions of the OKLCH conversion, including requests
 * outside the sRGB gamut. The ColorHelpers cases put the same rules to rich text colours and to
 * QColor, with a pattern colour and an invalid QColor standing for input without components.
 * Tolerances differ by case, from exact equality to the looser limits that gamut mapping needs.
 */
#include "VelmoKit/Media/SRGBAColor.h"

#include <gtest/gtest.h>

#include <cmath>

using platform::richtext::Color;
using namespace ColorHelpers;

namespace {
constexpr double pi = 3.14159265358979323846;
}

TEST(SRGBAColor, LuminanceAndContrastTable)
{
    // The 0.04045 row sits exactly on the switch between the two decoding branches and must take
    // the linear one, which is a plain division by 12.92.
    struct Case {
        SRGBAColor color;
        double luminance;
    } cases[] = {
        {{1, 1, 1, 1}, 1.0},
        {{0, 0, 0, 1}, 0.0},
        {{1.5, 0, 0, 1}, 0.2126},            // clamped to 1
        {{-1, 0, 0, 1}, 0.0},
        {{0, 1, 0, 1}, 0.7152},
        {{0, 0, 1, 0.2}, 0.0722},            // alpha is ignored
        {{0.5, 0.5, 0.5, 1}, 0.21404114048223255},
        {{0.04045, 0.04045, 0.04045, 1}, 0.04045 / 12.92},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.color.relativeLuminance(), c.luminance, 1e-12) << c.color.red << "," << c.color.green << "," << c.color.blue;

    const SRGBAColor white{1, 1, 1, 1}, black{0, 0, 0, 1}, grey{0.5, 0.5, 0.5, 1};
    // In the last pair yellow's luminance is the red and green weights added, 0.2126 + 0.7152 =
    // 0.9278, against 0.0722 for blue.
    struct Pair {
        SRGBAColor a, b;
        double ratio;
    } pairs[] = {
        {white, black, 21.0},
        {black, white, 21.0},
        {white, white, 1.0},
        {white, grey, 1.05 / (0.21404114048223255 + 0.05)},
        {{0, 0, 1, 1}, {1, 1, 0, 1}, (0.9278 + 0.05) / (0.0722 + 0.05)},
    };
    for (const auto& p : pairs) {
        EXPECT_NEAR(p.a.contrastRatio(p.b), p.ratio, 1e-9);
        // Swapping the two colours must not change the ratio.
        EXPECT_NEAR(p.b.contrastRatio(p.a), p.ratio, 1e-9);
    }
}

TEST(SRGBAColor, ToOKLCHTable)
{
    struct Case {
        SRGBAColor color;
        double L, C, h; // h < -9: don't care
    } cases[] = {
        {{1, 1, 1, 1}, 1.0, 0.0, -10},
        {{0, 0, 0, 1}, 0.0, 0.0, -10},
        // Published OKLab values of the sRGB primaries.
        {{1, 0, 0, 1}, 0.62796, 0.25768, 29.2339 * pi / 180},
        {{0, 1, 0, 1}, 0.86644, 0.29483, 142.4953 * pi / 180},
        {{0, 0, 1, 1}, 0.45201, 0.31321, (264.052 - 360) * pi / 180},
    };
    // Blue's published angle of 264.052 degrees has 360 taken off in the table because std::atan2
    // answers within -pi...pi.
    for (const auto& c : cases) {
        const auto o = c.color.toOKLCH();
        EXPECT_NEAR(o.lightness, c.L, 1e-4) << c.color.red << c.color.green << c.color.blue;
        EXPECT_NEAR(o.chroma, c.C, 1e-4);
        // White and black have next to no chroma, so their hue is noise and is not compared; -10
        // lies outside the hue range and marks them.
        if (c.h > -9) {
            EXPECT_NEAR(o.hue, c.h, 1e-3);
        }
    }
    // Blue-ish purple lies in the third quadrant of (a, b): the hue comes back negative.
    const auto third = SRGBAColor{0.2, 0.3, 0.9, 1}.toOKLCH();
    EXPECT_LT(third.hue, -pi / 2);
}

TEST(SRGBAColor, FromOKLCHRoundTripsAndMapsIntoGamut)
{
    // Pure red lies on the edge of the gamut, so rounding in the round trip can push it just
    // outside and into the chroma search. The tolerance has to cover that path too.
    for (const SRGBAColor& c : {SRGBAColor{0.2, 0.4, 0.6, 0.5}, SRGBAColor{1, 0, 0, 1}, SRGBAColor{0.9, 0.8, 0.1, 1},
                                SRGBAColor{0.5, 0.5, 0.5, 1}}) {
        const auto o = c.toOKLCH();
        const auto back = SRGBAColor::fromOKLCH(o.lightness, o.chroma, o.hue, c.alpha);
        // The published matrices are inverses to about 1e-4 only.
        EXPECT_NEAR(back.red, c.red, 5e-4);
        EXPECT_NEAR(back.green, c.green, 5e-4);
        EXPECT_NEAR(back.blue, c.blue, 5e-4);
        EXPECT_EQ(back.alpha, c.alpha);
    }
    // Negative chroma is a grey; lightness above 1 is white.
    const auto grey = SRGBAColor::fromOKLCH(0.6, -1, 1.0, 1);
    // With chroma taken as 0 the hue of 1.0 has no effect, and the three channels agree up to
    // rounding.
    EXPECT_NEAR(grey.red, grey.green, 1e-9);
    EXPECT_NEAR(grey.green, grey.blue, 1e-9);
    const auto white = SRGBAColor::fromOKLCH(1.2, 0, 0, 1);
    EXPECT_NEAR(white.red, 1, 1e-6);
    EXPECT_NEAR(white.blue, 1, 1e-6);
    // Far out of gamut: in gamut afterwards, alpha kept, lightness and hue kept.
    const auto mapped = SRGBAColor::fromOKLCH(0.7, 0.5, 2.0, 0.3);
    for (double v : {mapped.red, mapped.green, mapped.blue}) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    EXPECT_EQ(mapped.alpha, 0.3);
    const auto o = mapped.toOKLCH();
    // Clamping the fitted colour shifts it slightly, so lightness and hue are held to wider
    // tolerances than in the round trip.
    EXPECT_NEAR(o.lightness, 0.7, 2e-3);
    EXPECT_NEAR(o.hue, 2.0, 2e-2);
    EXPECT_LT(o.chroma, 0.5);
    // The lower bound rules out a mapping that simply drops to grey: chroma should be cut only as
    // far as the gamut demands.
    EXPECT_GT(o.chroma, 0.05);
}

TEST(ColorHelpers, BrightnessTestsTable)
{
    // Built with no sRGB components, so it exercises the fallback answers: dark, not light, light
    // grey on top.
    const Color pattern = Color::other(QStringLiteral("pattern"), {}, std::nullopt);
    struct Case {
        const char* name;
        Color color;
        bool dark, light;
        Color foreground;
    } cases[] = {
        {"white", Color::srgb(1, 1, 1), false, true, systemDarkGray()},
        {"black", Color::srgb(0, 0, 0), true, false, systemLightGray()},
        {"grey 0.5", Color::srgb(0.5, 0.5, 0.5), false, true, systemDarkGray()},
        {"just below", Color::srgb(0.499, 0.499, 0.499), true, false, systemLightGray()},
        {"yellow", Color::srgb(1, 1, 0), false, true, systemDarkGray()},
        {"blue", Color::srgb(0, 0, 1), true, false, systemLightGray()},
        {"pattern", pattern, true, false, systemLightGray()},
    };
    // A brightness of exactly 0.5 counts as light and 0.499 as dark, so the rows on either side
    // fix where the switch lies.
    for (const auto& c : cases) {
        EXPECT_EQ(isDark(c.color), c.dark) << c.name;
        EXPECT_EQ(isLight(c.color, 0.5), c.light) << c.name;
        EXPECT_EQ(getPreferForegroundColor(c.color), c.foreground) << c.name;
    }
    // A tolerance of 0 asks for the exact value: 149.5 + 293.5 + 57 = 500, and 500 / 1000 = 0.5.
    EXPECT_NEAR(brightness({0.5, 0.5, 0.5, 1}), 0.5, 0);
    // The factor is inclusive, so a grey of 0.3 passes a factor of 0.3.
    EXPECT_TRUE(isLight(Color::srgb(0.3, 0.3, 0.3), 0.3));
    EXPECT_FALSE(srgbaComponents(pattern));
    // Alpha is clamped like the other components, here from 2 to 1.
    EXPECT_EQ(*srgbaComponents(Color::srgb(1.4, -0.2, 0.5, 2)), (SRGBAColor{1, 0, 0.5, 1}));

    // The same rules on QColor.
    EXPECT_TRUE(isDark(QColor()));
    // Even a low factor does not make an invalid colour light, because the missing components
    // decide first.
    EXPECT_FALSE(isLight(QColor(), 0.1));
    EXPECT_TRUE(isLight(QColor(Qt::white), 0.5));
    // QColor keeps 16 bits per component, so a third comes back only approximately.
    EXPECT_NEAR(getPreferForegroundColor(QColor(Qt::white)).redF(), 1.0 / 3.0, 1e-4);
    EXPECT_NEAR(getPreferForegroundColor(QColor(Qt::black)).redF(), 2.0 / 3.0, 1e-4);
}

TEST(ColorHelpers, InvertedSystemAndNative)
{
    EXPECT_EQ(inverted(Color::srgb(0.25, 0.5, 1, 0.4)), Color::srgb(0.75, 0.5, 0, 0.4));
    const Color pattern = Color::other(QStringLiteral("pattern"), {}, std::nullopt);
    // Without components there is nothing to invert, and the same colour has to come back.
    EXPECT_EQ(inverted(pattern), pattern);
    const QColor q = inverted(QColor::fromRgbF(0.25f, 0.5f, 1.0f, 0.4f));
    EXPECT_NEAR(q.redF(), 0.75, 1e-4);
    EXPECT_NEAR(q.blueF(), 0.0, 1e-4);
    EXPECT_NEAR(q.alphaF(), 0.4, 1e-4);

    EXPECT_TRUE(isDynamicSystemColor(adaptivePrimaryLabel()));
    EXPECT_FALSE(isDynamicSystemColor(Color::srgb(0, 0, 0)));

    const QColor native = SRGBAColor{1, 0.5, 0, 0.25}.toNativeColor();
    EXPECT_NEAR(native.redF(), 1.0, 1e-4);
    EXPECT_NEAR(native.greenF(), 0.5, 1e-4);
    EXPECT_NEAR(native.alphaF(), 0.25, 1e-4);
    EXPECT_EQ(SRGBAColor({1, 0.5, 0, 0.25}).toRichTextColor(), Color::srgb(1, 0.5, 0, 0.25));
}
