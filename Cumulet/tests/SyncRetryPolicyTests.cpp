/*
 * Pins the arithmetic of retry delays and the mapping of random bits to a jitter unit. delay()
 * doubles from 5 s with each attempt, caps, applies the jitter, caps again, and then lets a longer
 * retry-after win. The unit is an argument, so the table gives fixed results.
 */
#include "Cumulet/SyncRetryPolicy.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

namespace {

double seconds(platform::Clock::Duration d) { return secondsOf(d); }

TEST(SyncRetryPolicy, DefaultValues)
{
    const SyncRetryPolicy& p = SyncRetryPolicy::defaultPolicy();
    EXPECT_EQ(p, SyncRetryPolicy(5s, 2.0, 900s, 0.2, 1800s));
    EXPECT_NE(p, SyncRetryPolicy(5s, 2.0, 900s, 0.3, 1800s));
}

TEST(SyncRetryPolicy, DelayTable)
{
    struct Row {
        int attempt;
        std::optional<double> retryAfter;
        double unit;
        double expected;
    };
    const SyncRetryPolicy& p = SyncRetryPolicy::defaultPolicy();
    // Attempt 9 would be 5 * 2^8 = 1280, capped to 900. Unit -1 then gives 900 * 0.8 = 720; jitter
    // on the uncapped 1280 would give 1024 and end at 900 instead.
    const Row rows[] = {
        // Doubling from 5 s, capped at 900 s.
        {1, {}, 0, 5}, {2, {}, 0, 10}, {3, {}, 0, 20}, {4, {}, 0, 40}, {5, {}, 0, 80},
        {6, {}, 0, 160}, {7, {}, 0, 320}, {8, {}, 0, 640}, {9, {}, 0, 900}, {40, {}, 0, 900},
        // Attempts below 1 count as the first.
        {0, {}, 0, 5}, {-3, {}, 0, 5},
        // Full jitter either way; the cap holds after the jitter too.
        {1, {}, -1, 4}, {1, {}, 1, 6}, {9, {}, -1, 720}, {9, {}, 1, 900},
        // A longer retry-after wins, also past the cap; a shorter one does not.
        {1, 30.0, 0, 30}, {1, 2.0, 0, 5}, {9, 1200.0, 0, 1200},
    };
    for (const Row& row : rows)
        EXPECT_NEAR(seconds(p.delay(row.attempt, row.retryAfter, row.unit)), row.expected, 1e-6)
            << "attempt " << row.attempt << " unit " << row.unit;
}

TEST(SyncRetryPolicy, JitterAboveOneNeverGivesANegativeDelay)
{
    const SyncRetryPolicy wild(5s, 2.0, 900s, 1.5, 1800s);
    // 5 * (1 - 1.5) is -2.5, which is raised to 0; a retry-after of 3 then wins as the longer one.
    EXPECT_EQ(seconds(wild.delay(1, std::nullopt, -1)), 0.0);
    EXPECT_EQ(seconds(wild.delay(1, 3.0, -1)), 3.0);
}

TEST(SyncRetryPolicy, RandomUnitCoversMinusOneToOne)
{
    // The points fit k / 2^52 - 1, with both ends included.
    EXPECT_EQ(randomUnitFor(0), -1.0);
    EXPECT_EQ(randomUnitFor(quint64(1) << 52), 0.0);
    EXPECT_EQ(randomUnitFor(quint64(1) << 53), 1.0);
    EXPECT_LT(randomUnitFor((quint64(1) << 53) - 1), 1.0);
    for (int i = 0; i < 1000; ++i) {
        const double u = secureRandomUnit();
        ASSERT_GE(u, -1.0);
        ASSERT_LE(u, 1.0);
    }
}

} // namespace
