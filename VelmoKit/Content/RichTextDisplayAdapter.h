#pragma once

#include "Platform/RichText/AttributedString.h"
#include "VelmoKit/Media/SRGBAColor.h"

#include <optional>

// How stored rich text is to be shown.
struct RichTextDisplayOptions {
    bool isDarkMode = false;
    // In dark appearance: rewrite colours instead of choosing a card colour.
    bool isAdaptiveDarkModeEnabled = false;
    // Strip every paragraph style from the copy first.
    bool removeParagraphStyle = false;

    bool operator==(const RichTextDisplayOptions&) const = default;
};

// The text to show and the colour to give the container behind it; no colour
// means the caller's ordinary background.
struct RichTextPresentation {
    platform::richtext::AttributedString attributedString;
    std::optional<platform::richtext::Color> containerBackgroundColor;
};

// Adapts rich text copied from other applications so that it stays readable
// in light and dark appearance. Pure: no state, no settings.
class RichTextDisplayAdapter {
public:
    // The dark surface assumed behind text without a background of its own.
    static constexpr SRGBAColor darkSurfaceReference{0.12, 0.13, 0.14, 1.0};
    // The contrast ratio text colours must reach in adaptive mode.
    static constexpr double minimumTextContrast = 4.5;

    // Never fails; `text` itself is never changed.
    static RichTextPresentation adapt(const platform::richtext::AttributedString& text,
                                      const RichTextDisplayOptions& options);

    // Colours the adaptation writes; the label colour is the system's
    // catalogue colour (ColorHelpers::adaptivePrimaryLabel).
    static platform::richtext::Color labelColor();
    static platform::richtext::Color blackColor();
    static platform::richtext::Color whiteColor();

    RichTextDisplayAdapter() = delete;
};
