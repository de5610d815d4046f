#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Error.h"

#include <optional>

// Back-off of the coordinator's retries after transient failures.
struct SyncRetryPolicy {
    using Duration = platform::Clock::Duration;

    Duration initialDelay;
    double multiplier = 2.0;
    Duration maximumDelay;
    // Share of the delay that the random unit may add or take away.
    double jitter = 0.2;
    // How long a streak of failures lasts before it shows as a failure.
    Duration escalationDelay;

    SyncRetryPolicy(Duration initialDelay, double multiplier, Duration maximumDelay, double jitter,
                    Duration escalationDelay);

    // 5 s, ×2, at most 900 s, ±20 %, escalation after 1800 s.
    static const SyncRetryPolicy& defaultPolicy();

    // The wait before retry `attempt` (1 for the first failure): initialDelay ×
    // multiplier^(attempt−1), capped, jittered by `randomUnit` (in [−1, 1]),
    // capped again, then raised to the server's retry-after when that is longer.
    Duration delay(int attempt, std::optional<double> retryAfterSeconds, double randomUnit) const;

    bool operator==(const SyncRetryPolicy&) const = default;
};

// A uniform value in [−1, 1] from the system's secure generator: n drawn from
// 0…2^53 inclusive; 2^53 gives 1.0, any other n gives n × 2^−52 − 1.
double secureRandomUnit();
// The unit for a drawn n (exposed for tests).
double randomUnitFor(quint64 n);

double secondsOf(platform::Clock::Duration duration);
platform::Clock::Duration durationOfSeconds(double seconds);

// What the coordinator's retry machinery reports.
struct SyncRetryEvent {
    enum class Case { scheduled, waitingForNetwork, escalated, recovered };
    Case kind = Case::scheduled;
    // The streak's attempts so far (`attempt` of scheduled and waitingForNetwork).
    int attempts = 0;
    // scheduled: the delay; escalated and recovered: time since the streak began.
    platform::Clock::Duration duration{0};
    // scheduled and escalated.
    std::optional<platform::Error> error;

    static SyncRetryEvent scheduled(int attempt, platform::Clock::Duration delay, const platform::Error& error)
    {
        return {Case::scheduled, attempt, delay, error};
    }
    static SyncRetryEvent waitingForNetwork(int attempt) { return {Case::waitingForNetwork, attempt, {}, {}}; }
    static SyncRetryEvent escalated(int attempts, platform::Clock::Duration elapsed, const platform::Error& error)
    {
        return {Case::escalated, attempts, elapsed, error};
    }
    static SyncRetryEvent recovered(int attempts, platform::Clock::Duration elapsed)
    {
        return {Case::recovered, attempts, elapsed, {}};
    }
};
