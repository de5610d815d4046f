#pragma once

// The HUD's request vocabulary: message style, placement and indicator.
// Main thread only.

#include "Platform/Concurrency/Clock.h"

#include <QColor>
#include <QPalette>
#include <QString>

#include <chrono>
#include <optional>

enum class HUDStyle { Info, Warning, Error };

enum class HUDPlacement {
    Capsule, // a 44 pt pill near the top of the visible area
    Card,    // a rounded card in the upper third of the visible area
};

// What a HUD shows beside its title.
class HUDIndicator {
public:
    enum class Kind { Symbol, Progress, Activity };

    static HUDIndicator symbol(const QString& name) { return HUDIndicator(Kind::Symbol, name, 0); }
    // The fraction is stored as given; HUDState clamps it to 0...1.
    static HUDIndicator progress(double fraction) { return HUDIndicator(Kind::Progress, {}, fraction); }
    static HUDIndicator activity() { return HUDIndicator(Kind::Activity, {}, 0); }

    Kind kind() const { return m_kind; }
    bool isSymbol() const { return m_kind == Kind::Symbol; }
    QString symbolName() const { return m_symbol; }
    double progressValue() const { return m_progress; }

    // Same case and equal payload; progress compares as doubles, so NaN never
    // equals anything.
    friend bool operator==(const HUDIndicator& a, const HUDIndicator& b)
    {
        if (a.m_kind != b.m_kind)
            return false;
        switch (a.m_kind) {
        case Kind::Symbol:
            return a.m_symbol == b.m_symbol;
        case Kind::Progress:
            return a.m_progress == b.m_progress;
        case Kind::Activity:
            return true;
        }
        return false;
    }

private:
    HUDIndicator(Kind kind, QString symbol, double progress)
        : m_kind(kind)
        , m_symbol(std::move(symbol))
        , m_progress(progress)
    {
    }
    Kind m_kind;
    QString m_symbol;
    double m_progress;
};

using HUDDuration = std::chrono::milliseconds;

// The symbol a status HUD of `style` shows: "checkmark",
// "exclamationmark.triangle.fill" or "xmark".
QString symbolName(HUDStyle style);
// Titles, subtitles and spinners: white for errors, else the palette's text.
QColor foregroundColor(HUDStyle style, const QPalette& palette);
// The style's symbol: text colour for info, orange for warnings, white for errors.
QColor iconColor(HUDStyle style, const QPalette& palette);
// The solid background of error HUDs (pure red); none for the other styles.
std::optional<QColor> tintColor(HUDStyle style);

// Dark appearance: the window colour is darker than the text.
bool isDarkPalette(const QPalette& palette);

namespace HUDColors {
inline QColor systemOrange() { return QColor(255, 149, 0); }
inline QColor systemRed() { return QColor(255, 59, 48); }
} // namespace HUDColors

// The clock every HUD timer sleeps on (the boot-time base); tests put a
// ManualClock in. Null restores the system clock.
platform::Clock& hudClock();
void setHUDClock(platform::Clock* clock);
