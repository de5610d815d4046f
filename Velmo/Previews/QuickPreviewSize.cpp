/*
 * Settles the size a preview opens with: a usable stored size wins, then the content's natural
 * size scaled down, then a share of the screen, each passed through the clamp.
 */
#include "Velmo/Previews/QuickPreviewSize.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <algorithm>
#include <cmath>

QSizeF clampQuickPreviewSize(const QSizeF& size, const QSizeF& screenSize)
{
    const double maxWidth = 0.9 * screenSize.width();
    const double maxHeight = 0.9 * screenSize.height();
    // The inner min keeps the floor below the ceiling: on a screen 600 wide both become 540.
    const double width = std::min(std::max(size.width(), std::min(600.0, maxWidth)), maxWidth);
    const double height = std::min(std::max(size.height(), std::min(400.0, maxHeight)), maxHeight);
    return {std::round(width), std::round(height)};
}

QSizeF quickPreviewInitialSize(const std::optional<QSizeF>& contentSize, const std::optional<QSizeF>& storedSize,
                               const QSizeF& screenSize)
{
    if (storedSize && storedSize->width() > 0 && storedSize->height() > 0)
        return clampQuickPreviewSize(*storedSize, screenSize);
    if (!contentSize || contentSize->width() <= 0 || contentSize->height() <= 0)
        return clampQuickPreviewSize({0.4 * screenSize.width(), 0.6 * screenSize.height()}, screenSize);
    // One factor for both sides keeps the proportions, and 1.0 prevents enlarging. Content of 1440
    // x 900 on a screen of that size gets min(1, 0.5, 0.8) = 0.5, so 720 x 450.
    const double scale = std::min({1.0, 0.5 * screenSize.width() / contentSize->width(),
                                   0.8 * screenSize.height() / contentSize->height()});
    return clampQuickPreviewSize(*contentSize * scale, screenSize);
}

std::optional<QSizeF> storedPreviewSize(const platform::UserDefaults& settings, const QString& key)
{
    const std::optional<QString> text = settings.string(key);
    if (!text)
        return std::nullopt;
    const std::optional<QSizeF> size = AppSettings::sizeFromString(*text);
    if (!size || size->width() <= 0 || size->height() <= 0)
        return std::nullopt;
    return size;
}
