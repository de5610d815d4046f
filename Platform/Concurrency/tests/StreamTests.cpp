/*
 * Tests broadcast streams: what a replay policy gives a late subscriber, how a waiting reader
 * resumes, and what ends a read. Values go in through send() and come out through drain(), for
 * what is already buffered, or next(), for a read that may have to wait. Waiting reads are
 * launched with start(), given a short settle() to park, then woken by a send, a cancel or the
 * stream's end. waitFinished() has to succeed before take() fetches the result, hence the ASSERTs.
 */
#include "Platform/Concurrency/Stream.h"

#include "TestAwait.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;
using concurrencytest::await;
using concurrencytest::start;

namespace {

std::vector<int> drain(Subscription<int>& sub)
{
    // The loop tests the optional and not the number in it, so a sent 0 is collected like other
    // values. It stops at the first empty result, so it can be used on a stream that is still
    // open.
    std::vector<int> out;
    while (auto v = sub.tryNext())
        out.push_back(*v);
    return out;
}

} // namespace

TEST(BroadcastStream, LateSubscribersGetWhatTheirPolicyReplays)
{
    struct Case {
        ReplayPolicy policy;
        std::optional<int> initial;
        std::vector<int> expected; // after sends 1, 2, 3, subscribe, send 4
    };
    const Case cases[] = {
        {ReplayPolicy::None, std::nullopt, {4}},
        {ReplayPolicy::None, 0, {4}},
        {ReplayPolicy::Latest, std::nullopt, {3, 4}},
        {ReplayPolicy::Latest, 0, {3, 4}},
        {ReplayPolicy::All, std::nullopt, {1, 2, 3, 4}},
        {ReplayPolicy::All, 0, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.policy));
        BroadcastStream<int> stream(c.policy, c.initial);
        auto early = stream.subscribe();
        for (int v : {1, 2, 3})
            stream.send(v);
        auto late = stream.subscribe();
        stream.send(4);
        EXPECT_EQ(drain(late), c.expected);
        // early subscribed before the first send, so it expects 1 to 4 under every policy, with
        // the initial value in front unless the policy is None. With Latest and initial 0, early
        // gets 0, 1, 2, 3, 4 while late gets 3, 4.
        std::vector<int> earlyExpected = {1, 2, 3, 4};
        if (c.initial && c.policy != ReplayPolicy::None)
            earlyExpected.insert(earlyExpected.begin(), *c.initial);
        EXPECT_EQ(drain(early), earlyExpected);
    }

    // A subscriber may ask for less than the stream keeps.
    BroadcastStream<int> history(ReplayPolicy::All);
    history.send(1);
    history.send(2);
    auto latestOnly = history.subscribe(ReplayPolicy::Latest);
    auto nothing = history.subscribe(ReplayPolicy::None);
    history.send(3);
    EXPECT_EQ(drain(latestOnly), (std::vector<int>{2, 3}));
    EXPECT_EQ(drain(nothing), (std::vector<int>{3}));

    // Latest with only an initial value: a new subscriber gets it at once.
    BroadcastStream<int> status(ReplayPolicy::Latest, 7);
    auto sub = status.subscribe();
    EXPECT_EQ(await(sub.next()), 7);
    EXPECT_EQ(status.latest(), 7);
}

TEST(BroadcastStream, ReaderWaitsAndResumesOnItsExecutor)
{
    BroadcastStream<int> stream(ReplayPolicy::None);
    auto serial = SerialExecutor::create();
    auto sub = stream.subscribe();
    auto reader = [&]() -> QCoro::Task<std::vector<int>> {
        co_return co_await runOn(serial, [&]() -> QCoro::Task<std::vector<int>> {
            std::vector<int> got;
            while (auto v = co_await sub.next()) {
                // The sends come from the test's own thread, so this checks that the reader
                // resumes on the serial executor and not where send() was called.
                EXPECT_TRUE(serial->isCurrent());
                got.push_back(*v);
            }
            co_return got;
        });
    };
    // reader and the locals it captures by reference are declared before reading, so they outlive
    // the running coroutine.
    auto reading = start(reader());
    concurrencytest::settle(10);
    for (int i = 0; i < 100; ++i)
        stream.send(i);
    stream.finish();
    stream.send(1000); // ignored after finish
    ASSERT_TRUE(reading.waitFinished());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[size_t(i)] = i;
    EXPECT_EQ(reading.take(), expected);
}

TEST(BroadcastStream, EndingASubscriptionReleasesItOnly)
{
    BroadcastStream<int> stream(ReplayPolicy::None);
    auto a = stream.subscribe();
    std::optional<Subscription<int>> b = stream.subscribe();
    EXPECT_EQ(stream.subscriberCount(), 2);

    // A parked reader is woken with nothing when its subscription ends.
    auto waiting = start(b->next());
    concurrencytest::settle(10);
    b->cancel();
    ASSERT_TRUE(waiting.waitFinished());
    EXPECT_EQ(waiting.take(), std::nullopt);
    EXPECT_EQ(stream.subscriberCount(), 1);
    // Destroying a subscription that was already cancelled must not lower the count a second time;
    // the counts of 2 and 1 below depend on that.
    b.reset();

    stream.send(1);
    EXPECT_EQ(drain(a), std::vector<int>{1});
    {
        auto c = stream.subscribe();
        EXPECT_EQ(stream.subscriberCount(), 2);
    }
    EXPECT_EQ(stream.subscriberCount(), 1);
}

TEST(BroadcastStream, CancelledReadAndDestroyedStreamEndReaders)
{
    // Held by pointer so that the stream can be destroyed while sub still exists.
    auto stream = std::make_unique<BroadcastStream<int>>(ReplayPolicy::All);
    auto sub = stream->subscribe();
    CancellationToken token;
    auto waiting = start(sub.next(token));
    concurrencytest::settle(10);
    token.cancel();
    ASSERT_TRUE(waiting.waitFinished());
    EXPECT_EQ(waiting.take(), std::nullopt);
    EXPECT_FALSE(sub.isEnded()); // the subscription itself goes on

    // The cancelled read must not swallow a later value: this 5 has to reach the next read.
    stream->send(5);
    auto parked = start(sub.next());
    ASSERT_TRUE(parked.waitFinished());
    EXPECT_EQ(parked.take(), 5);

    auto last = start(sub.next());
    concurrencytest::settle(10);
    stream.reset();
    ASSERT_TRUE(last.waitFinished());
    EXPECT_EQ(last.take(), std::nullopt);
    EXPECT_TRUE(sub.isEnded());
}
