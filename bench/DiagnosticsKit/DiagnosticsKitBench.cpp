/*
 * Times the diagnostics journal from several sides: appends awaited one at a time, appends started
 * together, an export of seven days, and the caller's share of recording through the coordinator
 * or the client alone. Each benchmark works in a temporary folder, and the existing journal is
 * written straight to files, so preparing it does not go through append. Clocks are pinned to
 * kNow, which keeps the prepared days and the stores' present in step. The two append benchmarks
 * report their counts to a shared flag, which main reads after the runs to choose the exit code.
 */
#include "DiagnosticsKit/DiagnosticStore.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Concurrency/BlockingWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// Only the variable's presence counts: setting it to 0 or to nothing also selects the small sizes.
bool quick() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK"); }

// Noon leaves room on both sides: the seconds fillSevenDays subtracts (at most 4,999) and the
// milliseconds appendTime adds (at most 9,999) never cross into another UTC day.
const QDateTime kNow(QDate(2024, 5, 8), QTime(12, 0), QTimeZone::utc());

DiagnosticConfiguration configuration(const QString& root)
{
    return DiagnosticConfiguration(root, DiagnosticSource("Velmo", "mac-app"), DiagnosticStoragePolicy::defaultPolicy(),
                                   DiagnosticPrivacyPolicy::defaultPolicy(),
                                   DiagnosticCalendar::gregorian(QTimeZone::utc()));
}

DiagnosticEvent event(DiagnosticLevel level, const QDateTime& at, int i, const QUuid& launch)
{
    // Each call draws a new event ID, while the launch ID comes from the caller. The index varies
    // the duration (0 to 499, then round again) and the metadata, so the lines are not identical.
    return DiagnosticEvent(DiagnosticEvent::currentSchema, QUuid::createUuid(), at, level, "capture.item",
                           DiagnosticSource("Velmo", "mac-app"), launch, DiagnosticOutcome::success, i % 500,
                           QStringLiteral("Captured an item from the clipboard"),
                           DiagnosticMetadata{{"index", i}, {"kind", "text"}, {"bytes", 1024 + i}, {"pinned", false}});
}

// Seven days of journal: per day an app and a helper file of `eventsPerFile` events.
void fillSevenDays(const QString& root, int eventsPerFile)
{
    // Day 0 is kNow's own day, 8 May; day 6 is 2 May.
    for (int d = 0; d < 7; ++d) {
        const QDateTime day = kNow.addDays(-d);
        for (const char* process : {"mac-app", "helper"}) {
            const QUuid launch = QUuid::createUuid();
            DiagnosticConfiguration config = configuration(root);
            config.source = DiagnosticSource("Velmo", DiagnosticProcess(process));
            // This store only supplies the file's path for the day and process. The lines are
            // encoded by a static function and written below with QFile.
            DiagnosticStore store(config, launch);
            const QString file = store.eventFileURL(DiagnosticDay(day, config.calendar));
            // QFile does not create missing folders, so opening the file would fail without this.
            QDir().mkpath(QFileInfo(file).absolutePath());
            QByteArray content;
            // Every fifth event is a notice and the rest are info. Times step back one second per
            // event, so a file runs from its newest event to its oldest.
            for (int i = 0; i < eventsPerFile; ++i)
                content += DiagnosticStore::encodeLine(
                    event(i % 5 == 0 ? DiagnosticLevel::notice : DiagnosticLevel::info, day.addSecs(-i), i, launch));
            QFile f(file);
            // A missing file would leave the later timings with a smaller journal than intended,
            // so a failed open ends the program.
            if (!f.open(QIODevice::WriteOnly))
                std::abort();
            f.write(content);
        }
    }
}

// A day's file takes about 4,500 such events before its size limit, so the
// appends are spread over three days: every one of them is written.
QDateTime appendTime(int i)
{
    // For i = 4 the remainder is 1, giving 7 May at 12:00:00.004. Of 10,000 appends, 3,334 fall on
    // 8 May and 3,333 on each of the two days before.
    return kNow.addDays(-(i % 3)).addMSecs(i);
}

// Says how many of the appends were written; a shortfall fails the program.
bool g_shortfall = false;
void reportWritten(benchmark::State& state, int written, int count)
{
    state.counters["written"] = written;
    if (written != count) {
        // SkipWithError marks just this benchmark as failed; the flag outlives it, so main can
        // still return 1.
        g_shortfall = true;
        state.SkipWithError(QStringLiteral("wrote %1 of %2 events").arg(written).arg(count).toUtf8().constData());
    }
}

// Appending 10,000 info events to a journal that already holds 7 days of files.
void BM_Append10000InfoEvents(benchmark::State& state)
{
    const int count = quick() ? 200 : 10000;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        // 2,000 events in each of 14 files make 28,000 existing lines; quick mode makes 700.
        fillSevenDays(dir.path(), quick() ? 50 : 2000);
        auto store = DiagnosticStore::create(configuration(dir.path()), QUuid::createUuid(), [] { return kNow; });
        state.ResumeTiming();
        int written = 0;
        // Each append is finished before the next one starts, so the time includes a full wait per
        // event. The comparison adds 1 for a written event and 0 for any other outcome.
        for (int i = 0; i < count; ++i)
            written += platform::blockingWait(store->append(event(DiagnosticLevel::info, appendTime(i), i, store->launchID())))
                == DiagnosticAppendOutcome::written;
        reportWritten(state, written, count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// One iteration, because each rebuilds the whole journal. Real time is used because the CPU time
// of this thread would leave out the time spent waiting.
BENCHMARK(BM_Append10000InfoEvents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 10,000 appends handed to the store at once (it runs them one after another), then awaited together.
void BM_Append10000InfoEventsQueued(benchmark::State& state)
{
    const int count = quick() ? 200 : 10000;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        fillSevenDays(dir.path(), quick() ? 50 : 2000);
        auto store = DiagnosticStore::create(configuration(dir.path()), QUuid::createUuid(), [] { return kNow; });
        state.ResumeTiming();
        // The store is a parameter, not a capture: a coroutine copies its parameters into its own
        // frame, while captures stay in the lambda object outside it.
        auto all = [](std::shared_ptr<DiagnosticStore> store, int count) -> QCoro::Task<int> {
            std::vector<QCoro::Task<DiagnosticAppendOutcome>> tasks;
            tasks.reserve(size_t(count));
            // A QCoro task starts running when it is called, so this loop sets off all the appends
            // before the first one is awaited.
            for (int i = 0; i < count; ++i)
                tasks.push_back(store->append(event(DiagnosticLevel::info, appendTime(i), i, store->launchID())));
            int written = 0;
            for (auto& task : tasks)
                written += (co_await task) == DiagnosticAppendOutcome::written;
            co_return written;
        };
        reportWritten(state, platform::blockingWait(all(store, count)), count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Append10000InfoEventsQueued)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exporting 7 days of a full journal (about 18 MB of lines).
void BM_ExportSevenFullDays(benchmark::State& state)
{
    QTemporaryDir dir;
    const int perFile = quick() ? 100 : 5000;
    // The journal has a subfolder of its own, so the exported file lands beside it and not among
    // its files. At 5,000 events per file the 14 files hold 70,000 events; quick mode has 1,400.
    fillSevenDays(dir.path() + "/journal", perFile);
    auto store =
        DiagnosticStore::create(configuration(dir.path() + "/journal"), QUuid::createUuid(), [] { return kNow; });
    // Declared outside the loop because the counters below use it; it keeps the count of the last
    // export.
    qint64 exported = 0;
    for (auto _ : state)
        exported = platform::blockingWait(store->exportEvents(DiagnosticExportRange::last(7), dir.path() + "/export.jsonl"));
    state.counters["events"] = double(exported);
    state.counters["MB"] = double(QFileInfo(dir.path() + "/export.jsonl").size()) / 1e6;
    state.SetItemsProcessed(state.iterations() * exported);
}
BENCHMARK(BM_ExportSevenFullDays)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's cost of TelemetryCoordinator::record (the main thread's hot path)
// for 10,000 events with crash reporting active; the journal writes and the
// bridging run afterwards and are timed separately ("drainMs").
void BM_CoordinatorRecord10000(benchmark::State& state)
{
    const int count = quick() ? 200 : 10000;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto client = std::make_shared<DiagnosticClient>(configuration(dir.path()), QUuid::createUuid(),
                                                         [] { return kNow; }, [](const platform::Error&) {});
        // The random suite name gives each iteration its own settings, so consent saved by an
        // earlier one cannot carry over.
        auto consent = std::make_shared<TelemetryConsentStore>(
            platform::UserDefaults::suite(QStringLiteral("bench.telemetry.") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
            TelemetryConsentConfiguration(TelemetryConsent::none, "bench.telemetry", 1));
        auto coordinator = TelemetryCoordinator::create(client, consent, nullptr,
                                                        std::make_shared<NoopCrashReportingBackend>(), std::nullopt,
                                                        TelemetryEnvironmentPolicy::permissive());
        // The store starts with no consent, so crash reporting is switched on and awaited before
        // the timer resumes; the switch is not part of the result.
        platform::blockingWait(coordinator->setConsent(TelemetryConsent::crashReporting));
        state.ResumeTiming();
        for (int i = 0; i < count; ++i)
            coordinator->record(DiagnosticLevel::info, "pasteboard.capture", QUuid::createUuid(), std::nullopt,
                                DiagnosticOutcome::success, DiagnosticDuration(i % 500),
                                QStringLiteral("Captured an item from the clipboard"),
                                DiagnosticMetadata{{"index", i}, {"kind", "text"}, {"bytes", 1024 + i}});
        // From here the library's timer stands still and QElapsedTimer takes over, so the
        // remaining work shows up only in drainMs.
        state.PauseTiming();
        QElapsedTimer drain;
        drain.start();
        platform::blockingWait(coordinator->flush(600));
        state.counters["drainMs"] = double(drain.elapsed());
        // The library stops a running timer when the loop ends, so a pause must be matched by a
        // resume even with nothing left to measure.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CoordinatorRecord10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through DiagnosticClient::capture alone (journal only), for comparison.
void BM_ClientCapture10000(benchmark::State& state)
{
    const int count = quick() ? 200 : 10000;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        // Declared after the folder and so destroyed before it: the journal's folder outlives the
        // client that writes there.
        DiagnosticClient client(configuration(dir.path()), QUuid::createUuid(), [] { return kNow; },
                                [](const platform::Error&) {});
        state.ResumeTiming();
        // The arguments match those of the coordinator benchmark, so the gap between the two
        // results is what the coordinator adds for the caller.
        for (int i = 0; i < count; ++i)
            client.capture(DiagnosticLevel::info, "pasteboard.capture", QUuid::createUuid(), std::nullopt,
                           DiagnosticOutcome::success, DiagnosticDuration(i % 500),
                           QStringLiteral("Captured an item from the clipboard"),
                           DiagnosticMetadata{{"index", i}, {"kind", "text"}, {"bytes", 1024 + i}});
        state.PauseTiming();
        QElapsedTimer drain;
        drain.start();
        platform::blockingWait(client.waitForCaptures());
        state.counters["drainMs"] = double(drain.elapsed());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ClientCapture10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The consent stores' settings go to a folder of this run, not the user's.
    QTemporaryDir config;
    // Set before the application and any settings store exist, so that nothing looks up the folder
    // too early.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_shortfall ? 1 : 0;
}
