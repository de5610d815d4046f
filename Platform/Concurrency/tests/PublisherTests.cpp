/*
 * Checks publishers from four sources: a held value, a plain subject, combined streams and Qt
 * signals. Each test attaches a collector through a chain of operators, sends values and compares
 * what arrived. Without a context or a debounce, delivery happens inside the sending call, so
 * results can be compared right away. With either of them it goes through an event loop or
 * executor, and the test has to wait first. Subscriptions are kept in variables for as long as
 * values should arrive.
 */
#include "Platform/Concurrency/Publisher.h"

#include "TestAwait.h"

#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

using namespace platform;
using namespace std::chrono_literals;

// Has signals with no, one and two arguments, which arrive as Unit, the bare value and a tuple. As
// Q_OBJECT is used in a .cpp file, the .moc include at the end must stay, or the signals have no
// definitions.
class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ping();
    void value(int v);
    void pair(int a, const QString& b);
};

namespace {

template<typename T>
struct Collector {
    std::vector<T> values;
    std::function<void(const T&)> sink()
    {
        // The callback points at this collector, so the collector must neither move nor die while
        // subscribed. The tests declare it before the subscription, which is therefore destroyed
        // first.
        return [this](const T& v) { values.push_back(v); };
    }
};

} // namespace

TEST(Publisher, PublishedSendsCurrentValueFirstThenChanges)
{
    Published<int> level(3);
    QSignalSpy changed(level.notifier(), &ValueNotifier::changed);
    Collector<int> first;
    auto a = level.publisher().sink(first.sink());
    EXPECT_EQ(first.values, std::vector<int>{3});

    level = 4;
    // An equal value is sent again; dropping repeats is left to removeDuplicates. So the notifier
    // counts three changes (4, 4, 5), and the initial 3 is not one of them.
    level.set(4);
    Collector<int> second;
    auto b = level.publisher().sink(second.sink());
    level.set(5);
    EXPECT_EQ(first.values, (std::vector<int>{3, 4, 4, 5}));
    EXPECT_EQ(second.values, (std::vector<int>{4, 5}));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(level.value(), 5);

    EXPECT_EQ(level.subscriberCount(), 2);
    a.cancel();
    EXPECT_EQ(level.subscriberCount(), 1);
    level.set(6);
    EXPECT_EQ(first.values.size(), 4u);
}

TEST(Publisher, OperatorsTable)
{
    struct Case {
        const char* name;
        std::function<Publisher<int>(Publisher<int>)> apply;
        std::vector<int> expected;
    };
    // Holds runs of equal values and a 1 that returns later. removeDuplicates compares neighbours
    // only, so the last run gives another 1: {1, 2, 3, 1}. Dropping one element first changes
    // nothing there, as the second 1 is still left.
    const std::vector<int> input = {1, 1, 2, 2, 2, 3, 1, 1};
    const Case cases[] = {
        {"dropFirst", [](Publisher<int> p) { return p.dropFirst(); }, {1, 2, 2, 2, 3, 1, 1}},
        {"dropFirst 3", [](Publisher<int> p) { return p.dropFirst(3); }, {2, 2, 3, 1, 1}},
        {"removeDuplicates", [](Publisher<int> p) { return p.removeDuplicates(); }, {1, 2, 3, 1}},
        {"dropFirst then removeDuplicates",
         [](Publisher<int> p) { return p.dropFirst().removeDuplicates(); },
         {1, 2, 3, 1}},
        {"filter and map",
         [](Publisher<int> p) { return p.filter([](int v) { return v != 2; }).map([](int v) { return v * 10; }); },
         {10, 10, 30, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Subject<int> subject;
        Collector<int> got;
        auto sub = c.apply(subject.publisher()).sink(got.sink());
        for (int v : input)
            subject.send(v);
        EXPECT_EQ(got.values, c.expected);
    }

    // Operator state belongs to each subscription.
    Subject<int> subject;
    auto dropped = subject.publisher().dropFirst();
    Collector<int> one, two;
    auto s1 = dropped.sink(one.sink());
    subject.send(1);
    // Joins after the first send, so 2 is the first value it sees and is dropped. A counter shared
    // with `s1` would already be used up and let 2 through.
    auto s2 = dropped.sink(two.sink());
    subject.send(2);
    EXPECT_EQ(one.values, std::vector<int>{2});
    EXPECT_TRUE(two.values.empty());
}

TEST(Publisher, DebounceSendsTheLastValueAfterAQuietInterval)
{
    ManualClock clock;
    Subject<int> saves;
    Collector<int> rounds;
    auto sub = saves.publisher().debounce(1s, mainExecutor(), &clock).sink(rounds.sink());

    // Three saves 0.3 s apart with a one-second debounce: one round, 1 s after the last.
    saves.send(1);
    clock.advance(300ms);
    saves.send(2);
    clock.advance(300ms);
    saves.send(3);
    // Each save restarts the second. The saves are at 0, 0.3 and 0.6 s, so the round is due at 1.6
    // s; this stops at 1.599 s.
    clock.advance(999ms);
    concurrencytest::settle();
    EXPECT_TRUE(rounds.values.empty());
    clock.advance(1ms);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !rounds.values.empty(); }));
    // Gives a wrong second round, for the saves of 1 or 2, time to turn up before the comparison.
    concurrencytest::settle();
    EXPECT_EQ(rounds.values, std::vector<int>{3});

    // Cancelling drops a pending value.
    saves.send(4);
    sub.cancel();
    // The timer is gone as soon as cancel() returns, not just ignored when it fires.
    EXPECT_EQ(clock.pendingTimers(), 0);
    clock.advance(2s);
    concurrencytest::settle();
    EXPECT_EQ(rounds.values, std::vector<int>{3});
}

TEST(Publisher, CombineLatestOfTwoAndThree)
{
    Subject<int> a;
    Published<QString> b(QStringLiteral("x"));
    Subject<bool> c;

    Collector<std::tuple<int, QString>> pairs;
    // `b` holds a value and sends "x" on subscription, but `a` is a plain subject with nothing to
    // replay. A pair needs a value from both sides.
    auto s2 = combineLatest(a.publisher(), b.publisher()).sink(pairs.sink());
    EXPECT_TRUE(pairs.values.empty()); // a has sent nothing yet
    a.send(1);
    b.set(QStringLiteral("y"));
    a.send(2);
    EXPECT_EQ(pairs.values, (std::vector<std::tuple<int, QString>>{{1, "x"}, {1, "y"}, {2, "y"}}));

    Collector<std::tuple<int, QString, bool>> triples;
    auto s3 = combineLatest(a.publisher(), b.publisher(), c.publisher()).sink(triples.sink());
    // The new subscription did not see the earlier 2 from `a`, only the held "y" from `b`. After
    // this send `c` alone is missing, so the first triple is (3, "y", true).
    a.send(3);
    EXPECT_TRUE(triples.values.empty());
    c.send(true);
    b.set(QStringLiteral("z"));
    EXPECT_EQ(triples.values,
              (std::vector<std::tuple<int, QString, bool>>{{3, "y", true}, {3, "z", true}}));
}

TEST(Publisher, FromSignalAndDeliveryOnTheContextThread)
{
    Emitter emitter;
    Collector<Unit> pings;
    Collector<int> values;
    Collector<std::tuple<int, QString>> pairs;
    auto p = fromSignal(&emitter, &Emitter::ping).sink(pings.sink());
    auto v = fromSignal(&emitter, &Emitter::value).removeDuplicates().sink(values.sink());
    auto t = fromSignal(&emitter, &Emitter::pair).sink(pairs.sink());
    Q_EMIT emitter.ping();
    Q_EMIT emitter.value(1);
    Q_EMIT emitter.value(1);
    Q_EMIT emitter.value(2);
    Q_EMIT emitter.pair(1, QStringLiteral("a"));
    EXPECT_EQ(pings.values.size(), 1u);
    EXPECT_EQ(values.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(pairs.values, (std::vector<std::tuple<int, QString>>{{1, "a"}}));
    v.cancel();
    Q_EMIT emitter.value(3);
    EXPECT_EQ(values.values.size(), 2u);

    // A subscriber with a context on another thread gets values there.
    QThread worker;
    worker.start();
    auto* context = new QObject;
    context->moveToThread(&worker);
    std::atomic<int> received{0};
    std::atomic<bool> rightThread{true};
    Subject<int> subject;
    auto s = subject.publisher().subscribe(context, [&](const int&) {
        // Checked before the count goes up, so the flag is final once the test sees 2.
        rightThread = rightThread && QThread::currentThread() == &worker;
        ++received;
    });
    subject.send(1);
    subject.send(2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return received == 2; }));
    EXPECT_TRUE(rightThread);
    // Deletes the object in the thread it lives in and blocks until that is done, so the next send
    // surely finds the context gone. The worker's event loop must still be running, or this call
    // would never return.
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    subject.send(3); // context gone: nothing, no crash
    concurrencytest::settle();
    EXPECT_EQ(received, 2);
    worker.quit();
    worker.wait();
}

#include "PublisherTests.moc"
