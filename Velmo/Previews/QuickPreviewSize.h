#pragma once

// How large a quick preview or a pinned preview opens, and the stored sizes
// ("quickPreviewSize", "pinnedPreviewSize"). Pure functions; any thread.

#include <QSizeF>

#include <optional>

class QString;
namespace platform { class UserDefaults; }

// Width between min(600, 90 % of the screen) and 90 % of the screen, height
// between min(400, 90 %) and 90 %, each rounded to whole numbers (halves
// away from zero).
QSizeF clampQuickPreviewSize(const QSizeF& size, const QSizeF& screenSize);

// The stored size when both sides are positive; else 40 % x 60 % of the
// screen for content without a natural size; else the content scaled down to
// at most half the screen width and 80 % of its height; always clamped.
QSizeF quickPreviewInitialSize(const std::optional<QSizeF>& contentSize, const std::optional<QSizeF>& storedSize,
                               const QSizeF& screenSize);

// The size stored under `key` as "{w, h}" when both sides are above 0.
std::optional<QSizeF> storedPreviewSize(const platform::UserDefaults& settings, const QString& key);
