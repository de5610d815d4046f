/*
 * Converts colours between gamma-encoded sRGB, linear light and OKLCH, and answers brightness
 * questions about rich text colours and QColor. Luminance and OKLCH work decodes to linear light
 * first, and the way back encodes again. The brightness, foreground and inversion helpers reduce
 * either colour type to an optional SRGBAColor through srgbaComponents, so both overloads follow
 * one rule. A colour without components gets a fixed answer rather than an error.
 */
#include "VelmoKit/Media/SRGBAColor.h"

#include <algorithm>
#include <cmath>

namespace {

// NaN needs its own test: std::clamp compares with less-than, which is false for NaN, so it would
// hand the NaN back.
double clamp01(double v)
{
    if (std::isnan(v))
        return 0;
    return std::clamp(v, 0.0, 1.0);
}

double decode(double v)
{
    v = clamp01(v);
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double encode(double x)
{
    // A negative input takes the linear branch, so std::pow never gets a negative base.
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

struct Linear {
    double r, g, b;
};

// Cubing the mixed values undoes the std::cbrt in toOKLCH. With C at 0 the three are equal to L
// and each output row sums to 1, so the result is the grey L cubed: 0.5 gives 0.125. Colours that
// sRGB cannot show come out below 0 or above 1, which within detects.
Linear oklchToLinear(double L, double C, double h)
{
    const double a = C * std::cos(h);
    const double b = C * std::sin(h);
    const double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
    const double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
    const double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
    const double l = l_ * l_ * l_;
    const double m = m_ * m_ * m_;
    const double s = s_ * s_ * s_;
    return {+4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool within(const Linear& c, double low, double high)
{
    return c.r >= low && c.r <= high && c.g >= low && c.g <= high && c.b >= low && c.b <= high;
}

constexpr double darkGrayWhite = 1.0 / 3.0;
constexpr double lightGrayWhite = 2.0 / 3.0;

} // namespace

double SRGBAColor::relativeLuminance() const
{
    return 0.2126 * decode(red) + 0.7152 * decode(green) + 0.0722 * decode(blue);
}

double SRGBAColor::contrastRatio(const SRGBAColor& other) const
{
    const double a = relativeLuminance();
    const double b = other.relativeLuminance();
    // The added 0.05 keeps the divisor above zero: white against black is 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

SRGBAColor::OKLCH SRGBAColor::toOKLCH() const
{
    const double r = decode(red), g = decode(green), b = decode(blue);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    const double L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
    const double A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
    const double B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
    // For greys A and B are close to zero, so the hue is rounding noise there and carries no
    // meaning.
    return {L, std::hypot(A, B), std::atan2(B, A)};
}

SRGBAColor SRGBAColor::fromOKLCH(double lightness, double chroma, double hue, double alpha)
{
    const double L = clamp01(lightness);
    const double C = std::isnan(chroma) ? 0.0 : std::max(0.0, chroma);
    const double h = std::isfinite(hue) ? hue : 0.0;
    const Linear direct = oklchToLinear(L, C, h);
    if (within(direct, 0.0, 1.0))
        return {std::min(encode(direct.r), 1.0), std::min(encode(direct.g), 1.0), std::min(encode(direct.b), 1.0), alpha};
    // Bisects on chroma: low holds a value that fits, high one that does not. Infinity is replaced
    // by 1 because half of infinity is still infinity and the interval would never narrow.
    double low = 0, high = std::isfinite(C) ? C : 1.0;
    // Fourteen halvings shrink the interval by a factor of 16384, so a chroma of 0.5 is settled to
    // about 0.00003.
    for (int step = 0; step < 14; ++step) {
        const double mid = (low + high) / 2;
        // The slack accepts colours that miss the range by rounding alone; clamp01 trims the
        // excess after the search.
        if (within(oklchToLinear(L, mid, h), -0.00001, 1.00001))
            low = mid;
        else
            high = mid;
    }
    const Linear fit = oklchToLinear(L, low, h);
    return {encode(clamp01(fit.r)), encode(clamp01(fit.g)), encode(clamp01(fit.b)), alpha};
}

QColor SRGBAColor::toNativeColor() const
{
    return QColor::fromRgbF(float(clamp01(red)), float(clamp01(green)), float(clamp01(blue)), float(clamp01(alpha)));
}

platform::richtext::Color SRGBAColor::toRichTextColor() const
{
    return platform::richtext::Color::srgb(red, green, blue, alpha);
}

namespace ColorHelpers {

using platform::richtext::Color;

Color adaptivePrimaryLabel()
{
    return Color::system(QStringLiteral("labelColor"), platform::richtext::Rgba{0, 0, 0, 0.85});
}

Color systemDarkGray()
{
    return Color::gray(darkGrayWhite);
}

Color systemLightGray()
{
    return Color::gray(lightGrayWhite);
}

bool isDynamicSystemColor(const Color& color)
{
    return color.isDynamicSystemColor();
}

std::optional<SRGBAColor> srgbaComponents(const Color& color)
{
    const auto rgba = color.srgbaComponents();
    if (!rgba)
        return std::nullopt;
    return SRGBAColor{clamp01(rgba->red), clamp01(rgba->green), clamp01(rgba->blue), clamp01(rgba->alpha)};
}

std::optional<SRGBAColor> srgbaComponents(const QColor& color)
{
    // An invalid QColor would otherwise read as black, and inverted would turn it into white.
    if (!color.isValid())
        return std::nullopt;
    const QColor rgb = color.toRgb();
    return SRGBAColor{clamp01(rgb.redF()), clamp01(rgb.greenF()), clamp01(rgb.blueF()), clamp01(rgb.alphaF())};
}

double brightness(const SRGBAColor& c)
{
    // Weighs the encoded components directly, without decode, so it differs from
    // relativeLuminance: a 0.5 grey has brightness 0.5 but a luminance of about 0.214.
    return (299 * clamp01(c.red) + 587 * clamp01(c.green) + 114 * clamp01(c.blue)) / 1000;
}

namespace {
template<typename C>
bool isLightImpl(const C& color, double factor)
{
    const auto c = srgbaComponents(color);
    return c && brightness(*c) >= factor;
}
template<typename C>
bool isDarkImpl(const C& color)
{
    // Missing components count as dark here and as not light above, so with a factor of 0.5
    // exactly one of the two tests holds.
    const auto c = srgbaComponents(color);
    return !c || brightness(*c) < 0.5;
}
} // namespace

bool isLight(const Color& color, double factor) { return isLightImpl(color, factor); }
bool isLight(const QColor& color, double factor) { return isLightImpl(color, factor); }
bool isDark(const Color& color) { return isDarkImpl(color); }
bool isDark(const QColor& color) { return isDarkImpl(color); }

Color getPreferForegroundColor(const Color& color)
{
    const auto c = srgbaComponents(color);
    return c && brightness(*c) >= 0.5 ? systemDarkGray() : systemLightGray();
}

QColor getPreferForegroundColor(const QColor& color)
{
    const auto c = srgbaComponents(color);
    const double white = c && brightness(*c) >= 0.5 ? darkGrayWhite : lightGrayWhite;
    return QColor::fromRgbF(float(white), float(white), float(white), 1.0f);
}

Color inverted(const Color& color)
{
    const auto c = srgbaComponents(color);
    if (!c)
        return color;
    return Color::srgb(1 - c->red, 1 - c->green, 1 - c->blue, c->alpha);
}

QColor inverted(const QColor& color)
{
    const auto c = srgbaComponents(color);
    if (!c)
        return color;
    return QColor::fromRgbF(float(1 - c->red), float(1 - c->green), float(1 - c->blue), float(c->alpha));
}

} // namespace ColorHelpers
