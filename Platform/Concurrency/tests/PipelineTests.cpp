/*
 * Checks that a pipeline runs one operation at a time in the order of submission, and what callers
 * get on failure, cancellation and re-entry. Operations write their start and end to a shared log
 * and sleep on a hand-driven clock, so a test can hold one in the middle and look at those queued
 * behind it. Each step waits for a pending timer before it advances the clock, because an
 * operation's timer exists only once its predecessors are done. The final log shows the order and
 * also which operations never ran.
 */
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/SerialPipeline.h"

#include "TestAwait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using concurrencytest::await;
using concurrencytest::start;

namespace {

// Gives each test its own clock, pipeline and log. Operations run off the test thread, so the log
// is written under the mutex and handed out as a copy.
class PipelineTest : public ::testing::Test {
protected:
    void log(const QString& line)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(line);
    }
    std::vector<QString> logged()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // An operation that logs its start, waits `wait` on the fake clock, logs its end.
    auto op(QString name, Clock::Duration wait, int result = 0)
    {
        return [this, name, wait, result](const TaskContext& c) -> QCoro::Task<int> {
            log(name + QStringLiteral(" start"));
            // The sleep gets an empty token, so cancelling the caller does not cut it short; it
            // shows only as the suffix in the end line. With a wait of 0 no timer is made, and
            // pendingTimers() does not count the operation.
            if (wait > 0s)
                co_await sleepFor(wait, {}, {&clock});
            log(name + QStringLiteral(" end") + (c.isCancelled() ? QStringLiteral(" cancelled") : QString()));
            co_return result;
        };
    }

    ManualClock clock;
    SerialPipeline pipeline;
    std::mutex m_mutex;
    std::vector<QString> m_log;
};

} // namespace

TEST_F(PipelineTest, RunsInSubmissionOrderOneAtATime)
{
    auto first = start(pipeline.run(TaskContext(), op(QStringLiteral("1"), 5s, 1)));
    auto second = start(pipeline.run(TaskContext(), op(QStringLiteral("2"), 0s, 2)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    // The second operation has no wait and would finish at once if it were let in, so time to
    // settle makes an overlap visible.
    concurrencytest::settle();
    EXPECT_FALSE(second.finished());
    clock.advance(5s);
    ASSERT_TRUE(second.waitFinished());
    ASSERT_TRUE(first.waitFinished());
    EXPECT_EQ(first.take(), 1);
    EXPECT_EQ(second.take(), 2);
    EXPECT_EQ(logged(), (std::vector<QString>{"1 start", "1 end", "2 start", "2 end"}));
    EXPECT_TRUE(pipeline.isIdle());

    // Long after going idle, a submission starts at once.
    EXPECT_EQ(await(pipeline.run(TaskContext(), op(QStringLiteral("3"), 0s, 3))), 3);
}

TEST_F(PipelineTest, AFailureReachesOnlyItsCallerAndFreesTheNext)
{
    auto first = start(pipeline.run(TaskContext(), op(QStringLiteral("1"), 1s, 1)));
    auto failing = start(pipeline.run(TaskContext(), [this](const TaskContext&) -> QCoro::Task<int> {
        log(QStringLiteral("2 start"));
        co_await sleepFor(1s, {}, {&clock});
        throw Error(QStringLiteral("test"), 42, QStringLiteral("boom"));
    }));
    auto third = start(pipeline.run(TaskContext(), op(QStringLiteral("3"), 0s, 3)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    // The failing operation starts its sleep only after the first has ended. One advance by 2 s
    // would fire just the first timer, and the second would then count its own second from there.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(third.waitFinished());
    EXPECT_EQ(first.take(), 1);
    EXPECT_EQ(third.take(), 3);
    ASSERT_TRUE(failing.waitFinished());
    try {
        failing.take();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(QStringLiteral("test"), 42));
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("boom"));
    }
    // "2 end" is missing because the operation threw, yet "3 start" follows: the failure freed the
    // slot.
    EXPECT_EQ(logged(), (std::vector<QString>{"1 start", "1 end", "2 start", "3 start", "3 end"}));
}

TEST_F(PipelineTest, CancelledWhileWaitingFailsAfterItsPredecessorsWithoutRunning)
{
    auto first = start(pipeline.run(TaskContext(), op(QStringLiteral("1"), 1s, 1)));
    auto second = start(pipeline.run(TaskContext(), op(QStringLiteral("2"), 1s, 2)));
    // The third submission has a context of its own, so cancelling it leaves the two ahead
    // untouched.
    TaskContext caller;
    auto third = start(pipeline.run(caller, op(QStringLiteral("3"), 0s, 3)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    caller.token().cancel();
    concurrencytest::settle();
    // Cancelled, but still unfinished: the error is delivered in its turn, after both
    // predecessors, at 1 + 1 = 2 s on the clock. Its operation is never called, so the log has no
    // "3 start".
    EXPECT_FALSE(third.finished());
    clock.advance(1s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    EXPECT_FALSE(third.finished());
    clock.advance(1s);
    ASSERT_TRUE(third.waitFinished());
    try {
        third.take();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
    }
    ASSERT_TRUE(second.waitFinished());
    EXPECT_EQ(second.take(), 2);
    EXPECT_EQ(logged(), (std::vector<QString>{"1 start", "1 end", "2 start", "2 end"}));
}

TEST_F(PipelineTest, CancelledWhileRunningTheOperationDecides)
{
    TaskContext caller;
    auto running = start(pipeline.run(caller, op(QStringLiteral("1"), 1s, 9)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    caller.token().cancel();
    clock.advance(1s);
    ASSERT_TRUE(running.waitFinished());
    // The operation saw the cancellation and still returned 9. The pipeline passes that result on
    // and does not replace it with an error.
    EXPECT_EQ(running.take(), 9);
    EXPECT_EQ(logged(), (std::vector<QString>{"1 start", "1 end cancelled"}));
}

TEST_F(PipelineTest, ReentryIsDetectedAndTheNextOperationStillRuns)
{
    auto outer = pipeline.run(TaskContext(), [this](const TaskContext& c) -> QCoro::Task<int> {
        try {
            // Queued normally, the inner call would wait for the outer operation, which is itself
            // waiting for the inner one. The pipeline reports PipelineReentry instead, and -1
            // stands for exactly that error; others are rethrown.
            co_return co_await pipeline.run(c, op(QStringLiteral("inner"), 0s, 1));
        } catch (const Error& e) {
            if (e.is(ConcurrencyError::Domain, ConcurrencyError::PipelineReentry))
                co_return -1;
            throw;
        }
    });
    EXPECT_EQ(await(std::move(outer)), -1);
    EXPECT_EQ(await(pipeline.run(TaskContext(), op(QStringLiteral("next"), 0s, 2))), 2);
    // No "inner" lines: the refused operation did not start, and the refusal did not block the
    // next submission.
    EXPECT_EQ(logged(), (std::vector<QString>{"next start", "next end"}));
}

namespace {
const TaskLocal<int> trackerId("test.tracker");
}

TEST_F(PipelineTest, OperationsKeepTheCallersValuesAndRunOffTheCallersExecutor)
{
    auto serial = SerialExecutor::create();
    TaskContext caller = TaskContext().with(trackerId, 17);
    auto body = [&]() -> QCoro::Task<std::pair<int, bool>> {
        co_return co_await runOn(serial, [&]() -> QCoro::Task<std::pair<int, bool>> {
            // Awaited from a job on `serial`. The operation must run elsewhere and still find 17
            // in its context, and the caller must be back on `serial` afterwards, hence the
            // expected pair (17, true).
            const int seen = co_await pipeline.run(caller, [&](const TaskContext& c) -> QCoro::Task<int> {
                EXPECT_FALSE(serial->isCurrent());
                co_return c.value(trackerId) ? *c.value(trackerId) : 0;
            });
            co_return std::pair{seen, serial->isCurrent()};
        });
    };
    EXPECT_EQ(await(body()), std::make_pair(17, true));
}
