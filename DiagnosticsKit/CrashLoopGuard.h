#pragma once

#include "DiagnosticsKit/LaunchResourceSnapshot.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace platform {
class UserDefaults;
}

// The record of the app's unexpected exits in the app-group suite. The helper
// writes it (recordUnexpectedExit) and the app reads and clears a trip at its
// next start (tripReport, resetTrip). Times are seconds since 1970 as doubles.
class CrashLoopGuard {
public:
    struct Keys {
        static inline const QString quickExitDates = QStringLiteral("crashLoop.quickExitDates");
        static inline const QString sustainedExitDates = QStringLiteral("crashLoop.sustainedExitDates");
        static inline const QString tripped = QStringLiteral("crashLoop.tripped");
        static inline const QString trippedReason = QStringLiteral("crashLoop.trippedReason");
        static inline const QString trippedExitDates = QStringLiteral("crashLoop.trippedExitDates");
        static inline const QString trippedResources = QStringLiteral("crashLoop.trippedResources");
        static inline const QString rollingResources = QStringLiteral("crashLoop.rollingResources");
    };

    static constexpr double quickWindow = 600;
    static constexpr double sustainedWindow = 3600;
    static constexpr double sustainedRun = 30; // a run at least this long is not quick
    static constexpr int quickLimit = 5;
    static constexpr int sustainedLimit = 12;

    enum class TripReason { quickExits, frequentExits };
    static QString reasonText(TripReason reason); // "quick_exits", "frequent_exits"

    struct ExitDecision {
        bool trip = false;
        double relaunchDelay = 0; // seconds, when not a trip
        int exitCount = 0;        // when a trip
        TripReason reason = TripReason::quickExits;
        bool operator==(const ExitDecision&) const = default;
        static ExitDecision relaunch(double delay) { return {false, delay, 0, TripReason::quickExits}; }
        static ExitDecision tripped(int count, TripReason reason) { return {true, 0, count, reason}; }
    };

    struct TripReport {
        int exitCount = 0;
        QList<QDateTime> exitDates;
        TripReason reason = TripReason::quickExits;
        std::optional<LaunchResourceSnapshot> resourceSnapshot;
        bool operator==(const TripReport&) const = default;
    };

    using Now = std::function<QDateTime()>;
    CrashLoopGuard(platform::UserDefaults& defaults, Now now);

    // ---- both sides
    // Exit times of the last 600 s (an entry exactly 600 s old is out).
    QList<double> recentQuickExitDates() const;
    QList<double> recentSustainedExitDates() const;
    // The JSON snapshot under a key; nothing when absent or unreadable.
    std::optional<LaunchResourceSnapshot> readSnapshot(const QString& key) const;

    // ---- the helper's side
    ExitDecision recordUnexpectedExit(std::optional<double> uptime, const LaunchResourceSnapshot& snapshot);
    LaunchResourceSnapshot updateRollingResources(const LaunchResourceSnapshot& current, bool hadRecentExits);
    void trip(TripReason reason, const QList<double>& exitDates, const LaunchResourceSnapshot& resources);
    void storeTrippedResources(const LaunchResourceSnapshot& resources);

    // ---- the app's side
    // Nothing unless "crashLoop.tripped" is true.
    std::optional<TripReport> tripReport() const;
    // "crashLoop.trippedExitDates", or the recent quick exits when that is empty.
    QList<QDateTime> trippedExitDates() const;
    // Removes the trip record (the exit lists stay) and synchronizes.
    void resetTrip();
    // The plain-text report sent with feedback.
    static QString reportText(const TripReport& report);

private:
    double nowSeconds() const;
    // The numbers under `key` newer than `window` seconds before `now`; a value
    // that is not a list of numbers reads as empty.
    QList<double> recentDates(const QString& key, double window, double now) const;
    QList<double> numbers(const QString& key) const;
    void writeDates(const QString& key, const QList<double>& dates);

    platform::UserDefaults& m_defaults;
    Now m_now;
};
