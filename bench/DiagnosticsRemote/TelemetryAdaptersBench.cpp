// The analytics back end with its live driver against a server on 127.0.0.1:
// what one capture costs the caller (goal: under 20 µs), and how many events a
// second reach the server in batches.

#include "DiagnosticsPostHog/LivePostHogSDKDriver.h"
#include "DiagnosticsPostHog/PostHogAnalytics.h"

#include "Platform/Defaults/UserDefaults.h"

#include "TestSupport/LoopbackHttpsServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

bool quick() { return std::getenv("VELMO_BENCH_QUICK") != nullptr; }

// A local HTTP server, the live driver and the back end that feeds it. Members are destroyed in
// reverse order, so the back end and this struct's hold on the driver go before the server. The
// handler captures this, so a Setup must not be copied or moved.
struct Setup {
    Setup()
    {
        server.setHandler([this](const LoopbackHttpsServer::Request& request) {
            // Counts events, not requests, by searching for the JSON key: a batch of 50 events
            // adds 50. The match is exact, so a space before the colon would make it miss.
            received += int(request.body.count("\"event\":"));
            return LoopbackHttpsServer::Response{200, "OK", {}, "{}", true};
        });
        server.start();
        driver = std::make_shared<LivePostHogSDKDriver>(
            platform::UserDefaults::suite(QStringLiteral("bench.analytics")));
        backend = std::make_unique<PostHogAnalyticsBackend>(PostHogAnalyticsConfiguration("phc_bench", server.origin()),
                                                            driver);
        auto started = backend->start();
    }
    // Serves requests until `count` events arrived; false after a minute.
    bool waitFor(int count)
    {
        // The count is compared with everything received since the Setup was built, so a caller
        // waiting in rounds must pass a running total.
        QElapsedTimer timer;
        timer.start();
        while (received < count && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return received >= count;
    }

    LoopbackHttpsServer server{LoopbackHttpsServer::Scheme::http};
    std::shared_ptr<LivePostHogSDKDriver> driver;
    std::unique_ptr<PostHogAnalyticsBackend> backend;
    int received = 0;
};

AnalyticsEventPayload payload(int i)
{
    return AnalyticsEventPayload(QStringLiteral("panel.opened"),
                                 DiagnosticMetadata{{"index", i}, {"source", "shortcut"}, {"items", 250}},
                                 QDateTime::currentDateTimeUtc());
}

void BM_AnalyticsCaptureCallerCost(benchmark::State& state)
{
    Setup setup;
    int i = 0;
    for (auto _ : state) {
        // The payload is built inside the timed loop, so its metadata and its reading of the clock
        // are part of the reported cost.
        auto captured = setup.backend->capture(payload(i++));
        benchmark::DoNotOptimize(captured);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyticsCaptureCallerCost)->Unit(benchmark::kMicrosecond);

void BM_AnalyticsDelivery10000(benchmark::State& state)
{
    const int count = quick() ? 500 : 10000;
    for (auto _ : state) {
        Setup setup;
        QElapsedTimer timer;
        timer.start();
        int delivered = 0;
        // In rounds of at most the queue's size, so none is dropped.
        for (int done = 0; done < count; done += LivePostHogSDKDriver::maximumQueuedEvents) {
            // The last round takes what is left. If the queue held 3,000, then 10,000 events would
            // go in rounds of 3,000, 3,000, 3,000 and 1,000.
            const int round = std::min(count - done, LivePostHogSDKDriver::maximumQueuedEvents);
            for (int i = 0; i < round; ++i) {
                auto captured = setup.backend->capture(payload(done + i));
            }
            auto flushed = setup.backend->flush();
            delivered += round;
            // Waiting for the running total before the next round means the earlier events have
            // reached the server before new ones are queued.
            if (!setup.waitFor(delivered)) {
                state.SkipWithError("the server did not receive every event");
                // SkipWithError does not leave the loop by itself, hence the return.
                return;
            }
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.counters["events/s"] = count / seconds;
        // UseManualTime makes the library take this value as the result. It covers capturing,
        // flushing and waiting, but not the Setup, which was built before the timer started.
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AnalyticsDelivery10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
