#pragma once

#include "Platform/RichText/AttributedString.h"

#include <QColor>

#include <optional>

// A plain sRGB colour: gamma-encoded components plus straight alpha, each
// nominally 0...1.
struct SRGBAColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    bool operator==(const SRGBAColor&) const = default;

    struct OKLCH {
        double lightness = 0;
        double chroma = 0;
        double hue = 0; // radians, -pi...pi
    };

    // WCAG relative luminance (components clamped to 0...1 first).
    double relativeLuminance() const;
    // (lighter + 0.05) / (darker + 0.05): symmetric, at least 1.
    double contrastRatio(const SRGBAColor& other) const;
    OKLCH toOKLCH() const;
    // Lightness clamped to 0...1, negative chroma taken as 0; out-of-gamut
    // requests keep lightness and hue and lose chroma until they fit.
    static SRGBAColor fromOKLCH(double lightness, double chroma, double hue, double alpha);

    QColor toNativeColor() const;
    platform::richtext::Color toRichTextColor() const;
    platform::richtext::Rgba toRgba() const { return {red, green, blue, alpha}; }
    static SRGBAColor fromRgba(const platform::richtext::Rgba& c) { return {c.red, c.green, c.blue, c.alpha}; }
};

// Colour tests. They take both the colours of rich text (which may be system
// catalogue colours or colours with no sRGB form) and QColor.
namespace ColorHelpers {

// The system's label colour (follows the appearance).
platform::richtext::Color adaptivePrimaryLabel();
// The system greys drawn over light and dark backgrounds.
platform::richtext::Color systemDarkGray();
platform::richtext::Color systemLightGray();

bool isDynamicSystemColor(const platform::richtext::Color& color);

// sRGB components clamped to 0...1; nothing when there is no sRGB form.
std::optional<SRGBAColor> srgbaComponents(const platform::richtext::Color& color);
std::optional<SRGBAColor> srgbaComponents(const QColor& color);

// (299 R + 587 G + 114 B) / 1000 on the clamped components.
double brightness(const SRGBAColor& color);

// brightness >= factor; false without components.
bool isLight(const platform::richtext::Color& color, double factor);
bool isLight(const QColor& color, double factor);
// brightness < 0.5; true without components.
bool isDark(const platform::richtext::Color& color);
bool isDark(const QColor& color);
// Dark grey over a light colour (brightness >= 0.5), else light grey.
platform::richtext::Color getPreferForegroundColor(const platform::richtext::Color& color);
QColor getPreferForegroundColor(const QColor& color);
// (1 - r, 1 - g, 1 - b) with the same alpha; the colour itself without components.
platform::richtext::Color inverted(const platform::richtext::Color& color);
QColor inverted(const QColor& color);

} // namespace ColorHelpers
