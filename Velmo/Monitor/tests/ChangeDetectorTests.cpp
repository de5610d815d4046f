/*
 * Drives the decision logic with made-up change counts, item counts and clock values, so no real
 * pasteboard or waiting is involved. Each test passes looks through decide() and checks the
 * decision or what the state keeps between calls: the last settled count and the waiting empty
 * change. A new count without items waits until the grace period runs out; one with items is
 * handed over and stays unsettled until marked handled.
 */
#include "Velmo/Monitor/PasteboardChangeDetector.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

using State = PasteboardMonitorState<QString>;
using Decision = PasteboardCheckDecision<QString>;

// With 5 settled, the count 6 that the tests pass first reads as a new change.
State fresh(qint64 handled = 5)
{
    State s;
    s.handledChangeCount = handled;
    return s;
}

} // namespace

TEST(ChangeDetector, SettledCountIsIdleAndClearsAWaitingChange)
{
    State s = fresh();
    EXPECT_EQ(s.decide(6, 0, QStringLiteral("a"), 10.0), Decision::waitEmpty(0.03));
    ASSERT_TRUE(s.pendingEmpty);
    s.handledChangeCount = 6;
    // A count equal to the settled one is idle even without items, and the leftover wait must go
    // with it.
    EXPECT_EQ(s.decide(6, 0, std::nullopt, 10.01), Decision::idle());
    EXPECT_FALSE(s.pendingEmpty);
}

TEST(ChangeDetector, EmptyChangeWaitsOutTheGracePeriodThenDrops)
{
    // (elapsed since the first look, expected decision)
    struct Case {
        double elapsed;
        Decision expected;
    };
    // The delay is 0.03 s, or what is left of the 0.15 s grace period if shorter, but at least
    // 0.005 s: at 0.13 s 0.02 remains, at 0.1499 s the 0.0001 left is raised to 0.005.
    const Case cases[] = {
        {0.03, Decision::waitEmpty(0.03)},  {0.06, Decision::waitEmpty(0.03)},
        {0.09, Decision::waitEmpty(0.03)},  {0.12, Decision::waitEmpty(0.03)},
        {0.13, Decision::waitEmpty(0.02)},  {0.1499, Decision::waitEmpty(0.005)},
        {-1.0, Decision::waitEmpty(0.03)}, // a clock going back counts as no time
    };
    for (const Case& c : cases) {
        State s = fresh();
        ASSERT_EQ(s.decide(6, 0, QStringLiteral("first"), 100.0), Decision::waitEmpty(0.03));
        const Decision d = s.decide(6, 0, QStringLiteral("later"), 100.0 + c.elapsed);
        EXPECT_EQ(d.kind, c.expected.kind) << c.elapsed;
        EXPECT_NEAR(d.retryDelay, c.expected.retryDelay, 1e-9) << c.elapsed;
        EXPECT_EQ(s.handledChangeCount, 5);
        ASSERT_TRUE(s.pendingEmpty);
        EXPECT_EQ(s.pendingEmpty->firstSeenAt, 100.0);
    }

    State s = fresh();
    s.decide(6, 0, QStringLiteral("first"), 100.0);
    EXPECT_EQ(s.decide(6, 0, QStringLiteral("later"), 100.15), Decision::skipEmpty(QStringLiteral("first")));
    EXPECT_EQ(s.handledChangeCount, 6);
    EXPECT_FALSE(s.pendingEmpty);
    EXPECT_EQ(s.decide(6, 0, std::nullopt, 100.2), Decision::idle());
}

TEST(ChangeDetector, ItemsWhileWaitingProcessWithTheFirstLooksApplication)
{
    State s = fresh();
    s.decide(6, 0, QStringLiteral("copier"), 1.0);
    EXPECT_EQ(s.decide(6, 1, QStringLiteral("other"), 1.05), Decision::process(QStringLiteral("copier")));
    EXPECT_FALSE(s.pendingEmpty);
    EXPECT_EQ(s.handledChangeCount, 5); // settled later by whoever handles it
}

TEST(ChangeDetector, ANewerEmptyCountStartsANewGracePeriod)
{
    State s = fresh();
    s.decide(6, 0, QStringLiteral("a"), 1.0);
    // The delay cannot prove the restart: 0.1 s into the old wait would leave 0.05 s and also give
    // 0.03. The stored count, time and source below do.
    EXPECT_EQ(s.decide(7, 0, QStringLiteral("b"), 1.1), Decision::waitEmpty(0.03));
    ASSERT_TRUE(s.pendingEmpty);
    EXPECT_EQ(s.pendingEmpty->changeCount, 7);
    EXPECT_EQ(s.pendingEmpty->firstSeenAt, 1.1);
    EXPECT_EQ(s.pendingEmpty->sourceApp, QStringLiteral("b"));
}

TEST(ChangeDetector, NoGracePeriodDropsAtTheFirstLook)
{
    for (double grace : {0.0, -1.0}) {
        State s = fresh();
        s.emptyGracePeriod = grace;
        EXPECT_EQ(s.decide(6, 0, QStringLiteral("a"), 1.0), Decision::skipEmpty(QStringLiteral("a")));
        EXPECT_EQ(s.handledChangeCount, 6);
    }
}

TEST(ChangeDetector, SourceFallsBackToTheFrontmostApplication)
{
    State s = fresh();
    int asked = 0;
    auto frontmost = [&]() -> std::optional<QString> {
        ++asked;
        return QStringLiteral("front");
    };
    EXPECT_EQ(s.decide(6, 2, QStringLiteral("given"), 1.0, frontmost), Decision::process(QStringLiteral("given")));
    EXPECT_EQ(asked, 0);
    // Count 6 can be decided again because a process decision leaves it unsettled until
    // markHandled().
    EXPECT_EQ(s.decide(6, 2, std::nullopt, 1.0, frontmost), Decision::process(QStringLiteral("front")));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(s.decide(6, 2, std::nullopt, 1.0, [] { return std::optional<QString>(); }), Decision::process(std::nullopt));
    s.markHandled(6);
    EXPECT_EQ(s.decide(6, 2, std::nullopt, 1.0, frontmost), Decision::idle());
}
