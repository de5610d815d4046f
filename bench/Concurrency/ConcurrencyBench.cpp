/*
 * Measures what it costs to hand work to serial executors: plain posts, blocking round trips,
 * actor calls awaited from another executor, and values sent through a broadcast stream. The two
 * coroutine benchmarks start a coroutine with runOn and then wait in spinUntil for an atomic flag
 * that it sets as its last step. That wait also keeps the locals captured by reference alive until
 * the coroutine has finished with them. main creates the QCoreApplication first, since spinUntil
 * processes its events.
 */
#include "Platform/Concurrency/Concurrency.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>

using namespace platform;

namespace {

// Handles this thread's events while it waits, so work queued to it can still run. There is no
// timeout: if the flag is never set, the benchmark hangs.
void spinUntil(const std::atomic<bool>& done)
{
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Jobs posted to one serial executor, then a wait for the last.
void BM_SerialExecutorPost(benchmark::State& state)
{
    auto serial = SerialExecutor::create();
    const int n = int(state.range(0));
    for (auto _ : state) {
        std::atomic<int> count{0};
        for (int i = 0; i < n; ++i)
            serial->post([&count] { count.fetch_add(1, std::memory_order_relaxed); });
        // A serial executor runs its jobs in order, so this empty job returns only after all n
        // increments. Without it, jobs could still write to count after the iteration has
        // destroyed it.
        runAndWait(serial, [] {});
        benchmark::DoNotOptimize(count.load());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SerialExecutorPost)->Arg(1000);

// A blocking round trip to a serial executor.
void BM_RunAndWait(benchmark::State& state)
{
    auto serial = SerialExecutor::create();
    for (auto _ : state)
        benchmark::DoNotOptimize(runAndWait(serial, [] { return 1; }));
}
BENCHMARK(BM_RunAndWait);

class Counter : public Actor {
public:
    QCoro::Task<int> add(int n)
    {
        // m_value is touched only inside isolated(), so it needs no lock. The lambda holds a bare
        // this, so the counter must outlive the task.
        return isolated([this, n] { return m_value += n; });
    }

private:
    int m_value = 0;
};

// Actor calls awaited from another serial executor: hop there and back.
void BM_ActorCallRoundTrip(benchmark::State& state)
{
    auto counter = std::make_shared<Counter>();
    auto caller = SerialExecutor::create();
    const int n = int(state.range(0));
    for (auto _ : state) {
        std::atomic<bool> done{false};
        auto t = runOn(caller, [&]() -> QCoro::Task<void> {
            for (int i = 0; i < n; ++i)
                co_await counter->add(1);
            done = true;
        });
        spinUntil(done);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ActorCallRoundTrip)->Arg(1000);

// Values through a broadcast stream to one reader on a serial executor.
void BM_StreamThroughput(benchmark::State& state)
{
    auto reader = SerialExecutor::create();
    const int n = int(state.range(0));
    for (auto _ : state) {
        BroadcastStream<int> stream(ReplayPolicy::None);
        // Subscribes before the first send: with no replay, a later reader would miss the values
        // already sent.
        auto sub = stream.subscribe();
        std::atomic<bool> done{false};
        auto t = runOn(reader, [&]() -> QCoro::Task<void> {
            int got = 0;
            while (co_await sub.next())
                ++got;
            benchmark::DoNotOptimize(got);
            done = true;
        });
        for (int i = 0; i < n; ++i)
            stream.send(i);
        // Ends the reader's loop. Without it, done would stay false and spinUntil would never
        // return.
        stream.finish();
        spinUntil(done);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StreamThroughput)->Arg(10000);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
