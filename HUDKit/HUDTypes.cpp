/*
 * Maps a message style to its symbol and colours, and holds the clock that HUD timers use. Error
 * HUDs have a red fill, so their text and icon are fixed to white, while the other styles take
 * their text colour from the palette. The clock can be swapped at run time through one global
 * pointer.
 */
#include "HUDKit/HUDTypes.h"

namespace {
// Not owned: whoever sets a clock keeps it alive while it is in use. Null means the system clock.
platform::Clock* g_clock = nullptr;
}

QString symbolName(HUDStyle style)
{
    switch (style) {
    case HUDStyle::Info:
        return QStringLiteral("checkmark");
    case HUDStyle::Warning:
        return QStringLiteral("exclamationmark.triangle.fill");
    case HUDStyle::Error:
        return QStringLiteral("xmark");
    }
    return {};
}

QColor foregroundColor(HUDStyle style, const QPalette& palette)
{
    return style == HUDStyle::Error ? QColor(Qt::white) : palette.color(QPalette::WindowText);
}

QColor iconColor(HUDStyle style, const QPalette& palette)
{
    switch (style) {
    case HUDStyle::Info:
        return palette.color(QPalette::WindowText);
    case HUDStyle::Warning:
        return HUDColors::systemOrange();
    case HUDStyle::Error:
        return QColor(Qt::white);
    }
    return {};
}

std::optional<QColor> tintColor(HUDStyle style)
{
    if (style == HUDStyle::Error)
        return QColor(255, 0, 0);
    return std::nullopt;
}

bool isDarkPalette(const QPalette& palette)
{
    // Compares the two colours instead of using a fixed threshold: window 0.2 with text 0.9 is
    // dark, and equal lightness counts as light.
    return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

platform::Clock& hudClock() { return g_clock ? *g_clock : platform::Clock::system(); }

void setHUDClock(platform::Clock* clock) { g_clock = clock; }
