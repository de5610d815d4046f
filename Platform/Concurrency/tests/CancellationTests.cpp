/*
 * Checks how cancellation moves through tokens, sleeps and tasks, mostly on a hand-driven clock so
 * that an hour of sleep costs no real time. The usual path is to start a coroutine, wait until its
 * timer is pending in the clock, and only then advance the clock or cancel. That order matters,
 * because a body on another executor may not have reached its sleep when the starting call
 * returns. In the task tests the body hands its context's token to the sleep, which is how
 * cancelling a handle gets through to the innermost wait.
 */
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"

#include "TestAwait.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;
using namespace std::chrono_literals;
using concurrencytest::await;
using concurrencytest::start;

namespace {

// Runs the task to its end and tells a cancellation from other outcomes. Normal completion and an
// Error of another kind both give false; an exception that is not an Error passes through to the
// test.
template<typename T>
bool endsWithCancellation(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const Error& e) {
        return isCancellation(e);
    }
    return false;
}

} // namespace

TEST(Cancellation, ReachesChildrenButNotParents)
{
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = root.child();

    // The middle token goes first so that both directions show: the grandchild is reached, the
    // root and the sibling are not. Cancelling the root first would reach them all and prove
    // nothing.
    child.cancel();
    EXPECT_FALSE(root.isCancelled());
    EXPECT_FALSE(sibling.isCancelled());
    EXPECT_TRUE(grandchild.isCancelled());

    root.cancel();
    EXPECT_TRUE(sibling.isCancelled());
    // A child made from a cancelled token starts cancelled.
    EXPECT_TRUE(root.child().isCancelled());
    EXPECT_THROW(root.throwIfCancelled(), Error);
}

TEST(Cancellation, CallbacksRunOnceAndRegistrationsRemoveThem)
{
    CancellationToken token;
    int calls = 0;
    int removedCalls = 0;
    // The registration has to stay in a named variable. Its destructor takes the callback out
    // again, as the inner block shows, so a discarded result would leave `calls` at 0.
    auto kept = token.onCancel([&] { ++calls; });
    {
        auto removed = token.onCancel([&] { ++removedCalls; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(removedCalls, 0);

    // Already cancelled: at once, on the calling thread.
    int late = 0;
    auto r = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);

    Error e = cancellationError(QStringLiteral("why"));
    EXPECT_EQ(e.domain(), QStringLiteral("Swift.CancellationError"));
    EXPECT_EQ(e.code(), 1);
    EXPECT_TRUE(isCancellation(e));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(e)));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
    // Same code 1 as a real cancellation but another domain, so the code alone does not decide.
    EXPECT_FALSE(isCancellation(Error(QStringLiteral("other"), 1)));
}

TEST(Sleep, EndsAtTheDeadlineOnTheCallersExecutor)
{
    ManualClock clock;
    auto serial = SerialExecutor::create();
    // The closure is named because a coroutine lambda reads its captures from the closure object,
    // which must outlive the suspended task. The result is true only if the sleep resumes on
    // `serial`, although the clock is advanced from the test thread.
    auto body = [&]() -> QCoro::Task<bool> {
        co_return co_await runOn(serial, [&]() -> QCoro::Task<bool> {
            co_await sleepFor(5s, {}, {&clock});
            co_return serial->isCurrent();
        });
    };
    auto sleeping = start(body());
    // The sleep is set up by a job on `serial`. Advancing before its timer exists could start the
    // 5 s from an already advanced clock.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    // 4 s is short of the deadline and 4 + 1 = 5 s meets it exactly. Settling in between gives a
    // premature wake-up time to show itself.
    clock.advance(4s);
    concurrencytest::settle();
    EXPECT_FALSE(sleeping.finished());
    clock.advance(1s);
    ASSERT_TRUE(sleeping.waitFinished());
    EXPECT_TRUE(sleeping.take());
}

TEST(Sleep, CancellationEndsItPromptly)
{
    ManualClock clock;
    CancellationToken token;
    auto sleeping = start(sleepFor(1h, token, {&clock}));
    // No polling here: the sleep starts on the test thread and has its timer by the time `start`
    // returns.
    ASSERT_EQ(clock.pendingTimers(), 1);
    token.cancel();
    ASSERT_TRUE(sleeping.waitFinished());
    // The clock has not moved, so the timer went away through the cancellation and not by firing.
    EXPECT_EQ(clock.pendingTimers(), 0);
    try {
        sleeping.take();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
    }

    // Already cancelled: no timer at all.
    EXPECT_TRUE(endsWithCancellation(sleepFor(1h, token, {&clock})));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(Sleep, BootClockCountsSuspendAndMonotonicDoesNot)
{
    ManualClock clock;
    auto boot = start(sleepFor(60s, {}, {&clock, ClockKind::Boot}));
    auto monotonic = start(sleepFor(60s, {}, {&clock, ClockKind::Monotonic}));
    ASSERT_EQ(clock.pendingTimers(), 2);

    // Suspending moves the boot clock by 60 s and the monotonic clock by nothing, so just one of
    // two equal sleeps falls due. The other needs the full 59 + 1 s of advancing below.
    clock.suspend(60s);
    ASSERT_TRUE(boot.waitFinished());
    concurrencytest::settle();
    EXPECT_FALSE(monotonic.finished());
    EXPECT_EQ(clock.now(ClockKind::Boot), 60s);
    EXPECT_EQ(clock.now(ClockKind::Monotonic), 0s);

    clock.advance(59s);
    concurrencytest::settle();
    EXPECT_FALSE(monotonic.finished());
    clock.advance(1s);
    ASSERT_TRUE(monotonic.waitFinished());
    EXPECT_NO_THROW(monotonic.take());
}

TEST(Sleep, SystemClockWaitsAndCancels)
{
    // Real timers: a short wait ends, a long one is cut short by cancellation.
    QElapsedTimer elapsed;
    elapsed.start();
    await(sleepFor(20ms));
    // One millisecond of slack, since elapsed() reports whole milliseconds.
    EXPECT_GE(elapsed.elapsed(), 19);

    for (ClockKind kind : {ClockKind::Boot, ClockKind::Monotonic}) {
        CancellationToken token;
        elapsed.restart();
        auto sleeping = start(sleepFor(1h, token, {nullptr, kind}));
        concurrencytest::settle(10);
        token.cancel();
        ASSERT_TRUE(sleeping.waitFinished(2000));
        EXPECT_THROW(sleeping.take(), Error);
        EXPECT_LT(elapsed.elapsed(), 2000);
    }
    EXPECT_GT(Clock::system().now(ClockKind::Boot), Clock::Duration::zero());
}

namespace {
const TaskLocal<QString> requestId("test.requestId");
}

TEST(Task, StartsOnItsExecutorNotInline)
{
    auto serial = SerialExecutor::create();
    bool ran = false;
    auto handle = spawn(serial, TaskContext(), [&](const TaskContext&) {
        // True only inside a job of `serial`. An inline call on the test thread would leave it
        // false.
        ran = serial->isCurrent();
        return 5;
    });
    EXPECT_EQ(await(handle.value()), 5);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(handle.isFinished());
    // Many waiters each get the value.
    EXPECT_EQ(await(handle.value()), 5);
}

TEST(Task, CancellationReachesChildTasks)
{
    ManualClock clock;
    // Atomic because the two children run on different executors and may increment it together.
    std::atomic<int> childrenStarted{0};
    TaskContext root;
    auto parent = detach(root, [&](const TaskContext& c) -> QCoro::Task<int> {
        auto child = [&](const TaskContext& cc) -> QCoro::Task<int> {
            ++childrenStarted;
            co_await sleepFor(1h, cc.token(), {&clock});
            co_return 1;
        };
        // Both children start before either is awaited, so both timers can be pending at once; the
        // test waits for exactly two before it cancels.
        auto a = detach(c, child);
        auto b = spawn(mainExecutor(), c, child);
        int sum = 0;
        for (auto* h : {&a, &b}) {
            try {
                sum += co_await *h;
            } catch (const Error& e) {
                // Each cancelled child adds 100, so two give 200. A child that finished normally
                // would add 1, and one that failed otherwise nothing.
                if (isCancellation(e))
                    sum += 100;
            }
        }
        co_return sum;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 2; }));
    parent.cancel();
    EXPECT_EQ(await(parent.value()), 200);
    EXPECT_EQ(childrenStarted, 2);
    EXPECT_EQ(clock.pendingTimers(), 0);
    // The task runs under a child of `root`, so cancelling the handle does not travel up to it.
    EXPECT_FALSE(root.isCancelled());
}

TEST(Task, ContextCarriesValuesExplicitly)
{
    TaskContext base;
    // with() returns a new context and leaves `base` as it was, so a lookup there still gives
    // null.
    TaskContext tagged = base.with(requestId, QStringLiteral("r-1"));
    EXPECT_EQ(base.value(requestId), nullptr);
    ASSERT_NE(tagged.value(requestId), nullptr);

    auto handle = detach(tagged, [](const TaskContext& c) {
        const QString* id = c.value(requestId);
        return id ? *id : QString();
    });
    EXPECT_EQ(await(handle.value()), QStringLiteral("r-1"));

    // detached(): values kept, cancellation not shared.
    TaskContext loose = tagged.detached();
    // `loose` was made before this call, which shows that the link is cut and not merely that it
    // started uncancelled. A child made afterwards starts cancelled.
    tagged.token().cancel();
    EXPECT_FALSE(loose.isCancelled());
    EXPECT_EQ(*loose.value(requestId), QStringLiteral("r-1"));
    EXPECT_TRUE(tagged.child().isCancelled());
}

TEST(Task, AwaitingWithATokenCancelsTheTask)
{
    ManualClock clock;
    auto handle = detach(TaskContext(), [&](const TaskContext& c) -> QCoro::Task<int> {
        co_await sleepFor(1h, c.token(), {&clock});
        co_return 1;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    CancellationToken waiter;
    // `waiter` is unrelated to the task's own context. Cancelling it ends this wait with an error
    // and also cancels the task behind the handle.
    auto waiting = start(handle.value(waiter));
    waiter.cancel();
    ASSERT_TRUE(waiting.waitFinished());
    EXPECT_THROW(waiting.take(), Error);
    EXPECT_TRUE(handle.isCancelled());
}
