/*
 * Checks where work runs and where its caller resumes, for serial executors, the global pool and
 * the main executor. Jobs record the current thread or executor, and the test compares the records
 * once a counter, a flag or an awaited result says that the work is over. Many of those records
 * are plain variables without a lock, so the signal has to come after the last write to them. Two
 * ways of moving are covered: runOn goes to an executor and brings the caller back, while resumeOn
 * leaves the coroutine where it went.
 */
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"

#include "TestAwait.h"

#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

using namespace platform;

using concurrencytest::await;

TEST(Executor, SerialRunsInOrderOneAtATime)
{
    auto serial = SerialExecutor::create(QStringLiteral("test"));
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> count{0};
    for (int i = 0; i < 500; ++i) {
        serial->post([&, i] {
            // fetch_add returns the earlier value, so anything but 0 means that another job is
            // inside at this moment.
            if (running.fetch_add(1) != 0)
                overlap = true;
            EXPECT_TRUE(serial->isCurrent());
            EXPECT_EQ(Executor::current(), serial);
            // Pushed without a lock: the vector is protected only by the one-at-a-time rule under
            // test.
            order.push_back(i);
            running.fetch_sub(1);
            // Counted last. The test thread reads `order` as soon as it sees 500, so no write to
            // the vector may follow.
            ++count;
        });
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return count == 500; }));
    EXPECT_FALSE(overlap);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(serial->isCurrent());
    EXPECT_EQ(Executor::current(), mainExecutor());
}

TEST(Executor, RunOnReturnsToCallerThread)
{
    auto serial = SerialExecutor::create();
    QThread* main = QThread::currentThread();
    QThread* ran = nullptr;
    QThread* resumed = nullptr;
    auto body = [&]() -> QCoro::Task<int> {
        // The callable runs on a pool thread and yields 41. The line after the await must be back
        // on the test thread, where 41 + 1 = 42 is returned.
        int v = co_await runOn(serial, [&] {
            ran = QThread::currentThread();
            return 41;
        });
        resumed = QThread::currentThread();
        co_return v + 1;
    };
    EXPECT_EQ(await(body()), 42);
    EXPECT_NE(ran, main);
    EXPECT_EQ(resumed, main);
}

TEST(Executor, RunAndWaitIsReentrant)
{
    auto serial = SerialExecutor::create();
    int v = runAndWait(serial, [&] {
        EXPECT_TRUE(serial->isCurrent());
        // Neither inner call may queue behind its caller: `serial` is busy with this very job, and
        // the test thread is held in the outer call. Only if both get through does 7 + 1 = 8 come
        // back.
        return runAndWait(serial, [] { return 7; }) + runAndWait(mainExecutor(), [] { return 1; });
    });
    EXPECT_EQ(v, 8);
    EXPECT_THROW(runAndWait(serial, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(Executor, RunOnPassesErrorsBackAndRunsCoroutinesThere)
{
    auto serial = SerialExecutor::create();
    auto failing = [&]() -> QCoro::Task<int> {
        // The explicit return type is needed, because a body that only throws would be deduced as
        // void and the int coroutine could not return its result.
        co_return co_await runOn(serial, []() -> int { throw Error(QStringLiteral("test"), 7); });
    };
    try {
        await(failing());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(QStringLiteral("test"), 7));
    }

    bool onSerial = false;
    auto body = [&]() -> QCoro::Task<QString> {
        co_return co_await runOn(serial, [&]() -> QCoro::Task<QString> {
            onSerial = serial->isCurrent();
            // Suspends once in the middle, so the second check covers the resumption and not just
            // the start.
            co_await yieldNow();
            onSerial = onSerial && serial->isCurrent();
            co_return QStringLiteral("done");
        });
    };
    EXPECT_EQ(await(body()), QStringLiteral("done"));
    EXPECT_TRUE(onSerial);
}

TEST(Executor, CallerOnItsOwnEventLoopThreadComesBackThere)
{
    auto serial = SerialExecutor::create();
    QThread worker;
    worker.start();
    QObject anchor;
    // An object living in `worker` makes invokeMethod queue the call into that thread's event
    // loop, so the coroutine starts there and not on the test thread.
    anchor.moveToThread(&worker);

    std::atomic<bool> done{false};
    QThread* resumedOn = nullptr;
    QThread* ranOn = nullptr;
    std::shared_ptr<QCoro::Task<void>> keep;
    // Parameters, not lambda captures: the coroutine outlives the lambda that starts it.
    struct Probe {
        static QCoro::Task<void> run(ExecutorPtr serial, QThread** ranOn, QThread** resumedOn, std::atomic<bool>* done)
        {
            co_await runOn(serial, [ranOn] { *ranOn = QThread::currentThread(); });
            *resumedOn = QThread::currentThread();
            *done = true;
        }
    };
    QMetaObject::invokeMethod(&anchor, [&] {
        keep = std::make_shared<QCoro::Task<void>>(Probe::run(serial, &ranOn, &resumedOn, &done));
    });
    // `ranOn` and `resumedOn` are plain pointers. Reading them is in order because the coroutine
    // sets `done` after both.
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(resumedOn, &worker);
    EXPECT_NE(ranOn, &worker);
    // `done` is set just before the coroutine returns, so the worker may still be finishing it.
    // Waiting for the thread first means the task is released when nothing runs in it any more. A
    // QThread must also have stopped before it is destroyed.
    worker.quit();
    worker.wait();
    keep.reset();
}

TEST(Executor, ResumeOnHopsBetweenExecutors)
{
    auto a = SerialExecutor::create(QStringLiteral("a"));
    auto b = SerialExecutor::create(QStringLiteral("b"));
    std::vector<QString> seen;
    auto body = [&]() -> QCoro::Task<int> {
        // Unlike runOn, nothing brings the coroutine back: all that follows runs on `a` until the
        // next hop. `seen` needs no lock, since the steps of one coroutine follow each other even
        // across threads.
        co_await resumeOn(a);
        seen.push_back(Executor::current()->label());
        co_await resumeOn(b);
        seen.push_back(Executor::current()->label());
        co_await resumeOn(mainExecutor());
        seen.push_back(Executor::current()->label());
        co_return 0;
    };
    await(body());
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("main")}));
}

TEST(Executor, ManySerialExecutorsShareThePool)
{
    std::vector<std::shared_ptr<SerialExecutor>> executors;
    std::mutex mutex;
    std::set<QThread*> threads;
    std::atomic<int> count{0};
    for (int i = 0; i < 64; ++i) {
        executors.push_back(SerialExecutor::create());
        executors.back()->post([&] {
            // Jobs of different serial executors may run at the same time, so here the set does
            // need a lock.
            std::lock_guard lock(mutex);
            threads.insert(QThread::currentThread());
            ++count;
        });
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return count == 64; }));
    // With a thread of its own for each executor the set could hold 64 entries; sharing bounds it
    // by the pool's limit.
    EXPECT_LE(int(threads.size()), workerPool()->maxThreadCount());
}

TEST(Executor, GlobalJobsRunConcurrentlyButEachContinuesOneStepAtATime)
{
    // Two jobs that each wait for the other prove they run at the same time.
    std::promise<void> aStarted, bStarted;
    auto a = aStarted.get_future().share();
    auto b = bStarted.get_future().share();
    std::atomic<int> met{0};
    // Each job announces itself before it waits for the other. Run one after the other, the first
    // would give up after 5 s and `met` would stop at 1. This therefore needs a pool with at least
    // two free threads.
    globalExecutor()->post([&, b] {
        aStarted.set_value();
        if (b.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++met;
    });
    globalExecutor()->post([&, a] {
        bStarted.set_value();
        if (a.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++met;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return met == 2; }));

    // A coroutine started by a global job comes back to that job's own serial
    // executor after each await, never to a second pool thread at once.
    auto body = [&]() -> QCoro::Task<bool> {
        co_return co_await runOn(globalExecutor(), [&]() -> QCoro::Task<bool> {
            auto mine = Executor::current();
            // A job on the global executor sees a serial executor of its own as current, while the
            // global one still reports itself as current too. Both halves are needed to tell this
            // from running on the global executor directly.
            bool same = globalExecutor()->isCurrent() && mine != globalExecutor();
            for (int i = 0; i < 20; ++i) {
                co_await runOn(mainExecutor(), [] {});
                same = same && Executor::current() == mine;
            }
            co_return same;
        });
    };
    EXPECT_TRUE(await(body()));
    EXPECT_FALSE(globalExecutor()->isCurrent());
}

namespace {

QCoro::Task<int> awaitOwningCallables(ExecutorPtr serial, std::shared_ptr<int> token)
{
    int sum = 0;
    for (int i = 0; i < 20; ++i) {
        // Bound to a name first and awaited on the next line, as the rule for callables that own
        // captures demands.
        auto work = runOn(serial, [token, i] { return *token + i; });
        sum += co_await work;
    }
    auto nested = runOn(serial, [token]() -> QCoro::Task<int> { co_return *token; });
    sum += co_await nested;
    co_return sum;
}
} // namespace

// GCC 12 copies a lambda written inside a co_await expression bit by bit and
// destroys both copies. The task of a callable that owns captures can only be
// awaited by name; awaited so, each capture is released once.
TEST(Executor, TasksOfOwningCallablesAreAwaitedByNameAndReleaseTheirCapturesOnce)
{
    auto token = std::make_shared<int>(1);
    // A copied shared_ptr has a destructor to run and a captured reference has none. That
    // difference decides whether runOn returns a plain task or one that can only be awaited by
    // name.
    auto owning = [token] { return *token; };
    auto referencing = [&token] { return *token; };
    using Owning = decltype(runOn(mainExecutor(), owning));
    using Referencing = decltype(runOn(mainExecutor(), referencing));
    static_assert(!concurrencytest::AwaitableAs<Owning>, "awaiting the call itself must not compile");
    static_assert(concurrencytest::AwaitableAs<Owning&>);
    static_assert(concurrencytest::AwaitableAs<Referencing>);
    static_assert(std::is_same_v<Referencing, QCoro::Task<int>>);

    auto serial = SerialExecutor::create();
    // Twenty rounds add the token's 1 each, the indices 0 to 19 add 190, and the nested coroutine
    // adds 1: 211 in all.
    EXPECT_EQ(await(awaitOwningCallables(serial, token)), 20 + 190 + 1);
    EXPECT_EQ(token.use_count(), 2); // token and the copy in `owning`
}
