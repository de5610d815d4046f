/*
 * Computes retry waits that grow with each attempt, and the random numbers that spread them out.
 * delay() draws nothing itself: the caller passes in a unit, such as one from secureRandomUnit(),
 * so equal arguments give equal waits. Durations become seconds for the arithmetic and are
 * converted back at the end.
 */
#include "Cumulet/SyncRetryPolicy.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

SyncRetryPolicy::SyncRetryPolicy(Duration initialDelay, double multiplier, Duration maximumDelay, double jitter,
                                 Duration escalationDelay)
    : initialDelay(initialDelay)
    , multiplier(multiplier)
    , maximumDelay(maximumDelay)
    , jitter(jitter)
    , escalationDelay(escalationDelay)
{
}

const SyncRetryPolicy& SyncRetryPolicy::defaultPolicy()
{
    static const SyncRetryPolicy policy(5s, 2.0, 900s, 0.2, 1800s);
    return policy;
}

double secondsOf(platform::Clock::Duration duration) { return std::chrono::duration<double>(duration).count(); }

platform::Clock::Duration durationOfSeconds(double seconds)
{
    return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(seconds));
}

SyncRetryPolicy::Duration SyncRetryPolicy::delay(int attempt, std::optional<double> retryAfterSeconds,
                                                 double randomUnit) const
{
    // Attempts below 2 all get the initial delay. With the default policy attempt 3 has k = 2: 5 ×
    // 2² = 20 s, and a unit of 0.5 makes it 22 s.
    const int k = attempt < 2 ? 0 : attempt - 1;
    const double maximum = secondsOf(maximumDelay);
    double d = secondsOf(initialDelay) * std::pow(multiplier, k);
    // Capping before the jitter too keeps long streaks spread out: at 900 s a unit of −1 still
    // gives 720 s.
    d = std::min(maximum, d);
    d = d * (1.0 + jitter * randomUnit);
    d = std::min(maximum, d);
    const double r = retryAfterSeconds.value_or(0.0);
    // Applied after the caps, so a retry-after of 1200 s wins over a maximum of 900 s.
    if (d <= r || std::isnan(d))
        d = r;
    return durationOfSeconds(d);
}

double randomUnitFor(quint64 n)
{
    constexpr quint64 top = quint64(1) << 53;
    if (n >= top)
        return 1.0;
    // A double holds these integers exactly: 0 gives −1 and 2^52 gives 0.
    return double(n) * std::ldexp(1.0, -52) - 1.0;
}

double secureRandomUnit()
{
    constexpr quint64 top = quint64(1) << 53;
    // bounded(h) draws from [0, h): h = 2^53 + 1 gives 0…2^53 inclusive.
    return randomUnitFor(QRandomGenerator::system()->bounded(top + 1));
}
