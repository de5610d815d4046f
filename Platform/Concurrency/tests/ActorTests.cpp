/*
 * Checks actors through small Actor subclasses that keep plain, unlocked state and reach it from
 * callables passed to isolated() or spawnIsolated(). Tests involving sleeps use a ManualClock:
 * they wait for a pending timer, which shows that a call is parked, and only then advance the
 * clock or shut the actor down. Calls that must overlap with other steps go through start() and
 * are collected with waitFinished() and take(), while await() gives a result directly. The last
 * part covers which task handles may be awaited as temporaries and when their captures are
 * released.
 */
#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Clock.h"

#include "TestAwait.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace platform;
using namespace std::chrono_literals;
using concurrencytest::await;
using concurrencytest::start;

namespace {

// The balance has no lock: its reads and writes all happen inside isolated(), so the totals are
// right only if the actor keeps calls apart.
class Account : public Actor {
public:
    explicit Account(Clock* clock, ExecutorPtr executor = nullptr)
        : Actor(std::move(executor), QStringLiteral("account"))
        , m_clock(clock)
    {
    }

    // Adds, waits, then reports the balance it sees after the wait.
    QCoro::Task<std::pair<int, int>> depositSlowly(int amount)
    {
        return isolated([this, amount]() -> QCoro::Task<std::pair<int, int>> {
            EXPECT_TRUE(isIsolated());
            m_balance += amount;
            const int before = m_balance;
            // Other calls can enter during this sleep, so the balance may differ afterwards;
            // `before` keeps the value from ahead of it.
            co_await sleepFor(10s, {}, {m_clock});
            EXPECT_TRUE(isIsolated());
            co_return std::pair{before, m_balance};
        });
    }

    QCoro::Task<int> deposit(int amount)
    {
        return isolated([this, amount] {
            EXPECT_TRUE(isIsolated());
            // Not atomic on purpose: one call at a time keeps it right.
            const int b = m_balance;
            // Yielding between the read and the write invites an overlap. If two calls both read
            // 5, both would write 6 and one deposit would be lost.
            QThread::yieldCurrentThread();
            m_balance = b + amount;
            return m_balance;
        });
    }

    QCoro::Task<int> balance()
    {
        return isolated([this] { return m_balance; });
    }

private:
    // Not owned, so it must outlive any sleeping call. Null in tests that use only deposit() and
    // balance(), which never read it.
    Clock* m_clock;
    int m_balance = 0;
};

} // namespace

TEST(Actor, CallsInterleaveAtAwaitAndSeeSharedState)
{
    ManualClock clock;
    auto account = std::make_shared<Account>(&clock);

    auto slow = start(account->depositSlowly(1));
    // Without this wait the second deposit could run before the first, or the clock could advance
    // before there is a timer to fire.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    // The first call is parked at its await; a second call runs meanwhile.
    EXPECT_EQ(await(account->deposit(10)), 11);
    EXPECT_FALSE(slow.finished());
    clock.advance(10s);
    ASSERT_TRUE(slow.waitFinished());
    // The slow call saw 0 + 1 = 1 before its sleep and, with the other deposit of 10, 11 after it.
    EXPECT_EQ(slow.take(), std::make_pair(1, 11));
}

TEST(Actor, RunsOneCallAtATime)
{
    auto account = std::make_shared<Account>(nullptr);
    std::vector<concurrencytest::Started<int>> calls;
    // All 200 calls are started before any is waited for, so they compete for the actor; a single
    // lost update would leave the total below 200.
    for (int i = 0; i < 200; ++i)
        calls.push_back(start(account->deposit(1)));
    for (auto& c : calls)
        ASSERT_TRUE(c.waitFinished());
    EXPECT_EQ(await(account->balance()), 200);
}

TEST(Actor, CallerResumesOnItsOwnExecutor)
{
    ManualClock clock;
    auto account = std::make_shared<Account>(&clock);
    auto other = SerialExecutor::create(QStringLiteral("other"));

    // From the main thread.
    QThread* main = QThread::currentThread();
    auto fromMain = [&]() -> QCoro::Task<bool> {
        co_await account->deposit(1);
        co_return QThread::currentThread() == main && mainExecutor()->isCurrent();
    };
    EXPECT_TRUE(await(fromMain()));

    // From another actor's executor, across an await inside the callee.
    auto fromOther = [&]() -> QCoro::Task<bool> {
        co_return co_await runOn(other, [&]() -> QCoro::Task<bool> {
            // The call begins on `other` but sleeps inside the actor, so its completion has to be
            // carried back to `other` before the check below.
            auto r = account->depositSlowly(1);
            bool back = true;
            co_await r;
            back = other->isCurrent() && !account->executor()->isCurrent();
            co_return back;
        });
    };
    auto call = start(fromOther());
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(call.waitFinished());
    EXPECT_TRUE(call.take());
}

TEST(Actor, MainActorRunsOnTheMainThread)
{
    auto account = std::make_shared<Account>(nullptr, mainExecutor());
    auto body = [&]() -> QCoro::Task<bool> {
        // A round trip through the global executor comes first, so the closing check covers
        // execution after leaving the main executor too.
        co_await runOn(globalExecutor(), [] {});
        const int b = co_await account->deposit(5);
        co_return b == 5 && mainExecutor()->isCurrent();
    };
    EXPECT_TRUE(await(body()));
}

TEST(Actor, CallOnAGoneActorEndsWithCancellation)
{
    auto account = std::make_shared<Account>(nullptr);
    WeakActor<Account> weak(account);
    EXPECT_EQ(await(weak.call([](Account& a) { return a.balance(); })), 0);

    // A call queued behind other work when the owner lets the actor go.
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Blocks the actor's executor so that the deposit stays queued while the owner lets go;
    // otherwise it might finish before the reset.
    account->executor()->post([gate] { gate.wait(); });
    auto queued = start(account->deposit(3));
    account.reset();
    release.set_value();
    ASSERT_TRUE(queued.waitFinished());
    try {
        queued.take();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
        // The debug text tells a vanished actor from one that was shut down, since both report a
        // cancellation.
        EXPECT_TRUE(e.userInfoValue(Error::DebugDescriptionKey).toString().contains(QStringLiteral("has gone")));
    }

    // Through a weak reference after the owner is gone.
    EXPECT_FALSE(weak.isAlive());
    try {
        await(weak.call([](Account& a) { return a.balance(); }));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
    }
}

TEST(Actor, RunningCallKeepsActorAliveAndShutdownRefusesNewCalls)
{
    ManualClock clock;
    auto account = std::make_shared<Account>(&clock);
    std::weak_ptr<Account> watch = account;
    auto slow = start(account->depositSlowly(4));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    account.reset();
    // The parked lambda uses a raw `this`, so the running call itself has to keep the actor alive
    // once the owner's pointer is gone.
    EXPECT_FALSE(watch.expired());
    clock.advance(10s);
    ASSERT_TRUE(slow.waitFinished());
    EXPECT_EQ(slow.take(), std::make_pair(4, 4));
    // Polled, because the last reference may be dropped slightly after the result becomes
    // available.
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch.expired(); }));

    auto other = std::make_shared<Account>(nullptr);
    TaskContext seen;
    auto task = start(other->deposit(1));
    // This deposit ends before the shutdown, so the refusal below concerns only a call made
    // afterwards.
    ASSERT_TRUE(task.waitFinished());
    other->shutdown();
    EXPECT_TRUE(other->actorContext().isCancelled());
    try {
        await(other->deposit(1));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
        EXPECT_TRUE(e.userInfoValue(Error::DebugDescriptionKey).toString().contains(QStringLiteral("shut down")));
    }
}

namespace {
class Ticker : public Actor {
public:
    explicit Ticker(Clock* clock)
        : m_clock(clock)
    {
    }
    TaskHandle<int> startTicking()
    {
        // The fresh root context ties the task to no caller. The loop has no exit of its own: it
        // ends when the sleep throws because `c` was cancelled.
        return spawnIsolated(TaskContext(), [this](const TaskContext& c) -> QCoro::Task<int> {
            int ticks = 0;
            for (;;) {
                co_await sleepFor(1s, c.token(), {m_clock});
                ++ticks;
            }
            co_return ticks;
        });
    }

private:
    Clock* m_clock;
};
} // namespace

TEST(Actor, TasksOfAnActorEndWithIt)
{
    ManualClock clock;
    auto ticker = std::make_shared<Ticker>(&clock);
    auto handle = ticker->startTicking();
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    // Waits for the loop to park in its next sleep, so that the shutdown has to interrupt a
    // waiting task.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    ticker->shutdown();
    try {
        await(handle.value());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
    }
    // A cancelled sleep must also take its timer off the clock.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

namespace {
// Forwarding keeps the value category: ValueAs<H> tries value() on a temporary, ValueAs<H&> on a
// named handle. A deleted overload makes it false.
template<typename T>
concept ValueAs = requires(T&& t) { std::forward<T>(t).value(); };

class Tally : public Actor {
public:
    // Adds *token + i on the actor, from a callable that owns a copy of `token`.
    auto add(std::shared_ptr<int> token, int i)
    {
        // Returns the running sum, not the amount added: with *token at 1, i = 0, 1, 2 gives 1, 3,
        // 6.
        return spawnIsolated(TaskContext(), [this, token, i](const TaskContext&) { return m_sum += *token + i; });
    }

private:
    int m_sum = 0;
};

// Takes its arguments by value so the coroutine frame owns them across suspensions; that frame
// therefore holds a token reference until it is destroyed.
QCoro::Task<int> awaitOwningHandles(std::shared_ptr<Tally> tally, ExecutorPtr serial, std::shared_ptr<int> token)
{
    int sum = 0;
    for (int i = 0; i < 10; ++i) {
        auto spawned = spawn(serial, TaskContext(), [token, i](const TaskContext&) { return *token + i; });
        sum += co_await spawned;
        auto added = tally->add(token, i);
        sum += co_await added.value();
    }
    auto nested = detach(TaskContext(), [token](const TaskContext&) -> QCoro::Task<int> { co_return *token; });
    sum += co_await nested;
    co_return sum;
}
} // namespace

// GCC 12 copies a lambda written inside a co_await expression bit by bit and
// destroys both copies. The handle of a task whose callable owns captures
// (spawn, detach, spawnIsolated) can only be awaited by name; awaited so,
// each capture is released once.
TEST(Actor, HandlesOfOwningCallablesAreAwaitedByNameAndReleaseTheirCapturesOnce)
{
    auto token = std::make_shared<int>(1);
    auto owning = [token](const TaskContext&) { return *token; };
    // A reference capture is trivially destructible, so spawn() returns a plain TaskHandle, which
    // can be awaited as a temporary.
    auto referencing = [&token](const TaskContext&) { return *token; };
    using Owning = decltype(spawn(mainExecutor(), TaskContext(), owning));
    using Referencing = decltype(spawn(mainExecutor(), TaskContext(), referencing));
    using Isolated = decltype(std::declval<Tally&>().add(token, 0));
    static_assert(!concurrencytest::AwaitableAs<Owning> && !ValueAs<Owning>, "awaiting the call itself must not compile");
    static_assert(!concurrencytest::AwaitableAs<Isolated> && !ValueAs<Isolated>, "awaiting the call itself must not compile");
    static_assert(concurrencytest::AwaitableAs<Owning&> && ValueAs<Owning&> && concurrencytest::AwaitableAs<Isolated&>);
    static_assert(concurrencytest::AwaitableAs<Referencing> && ValueAs<Referencing>);
    static_assert(std::is_same_v<Referencing, TaskHandle<int>>);
    static_assert(std::is_convertible_v<Owning, TaskHandle<int>>, "kept as a plain handle");

    auto tally = std::make_shared<Tally>();
    auto serial = SerialExecutor::create();
    // Spawned: 10 + 45; the tally's running sums: 1 + 3 + 6 + ... + 55 = 220; nested: 1.
    EXPECT_EQ(await(awaitOwningHandles(tally, serial, token)), 55 + 220 + 1);
    // token and the copy in `owning`, once the tasks' frames are gone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return token.use_count() == 2; })) << token.use_count();
}
