// The store path the program writes through (see StorePath.h), as the store
// grows with items of one application:
//  - Capture1KB/N: one capture of a 1 KB text with N items already stored,
//    each on its own context. Goal: under 3 ms at 0, 10k and 100k items.
//  - Insert/N: inserting in saves of 500 with N items already stored.
//    Goal: at least 20,000 items/s at 10k, 100k and 1M items.
//  - InsertCopies/N: the same through the capture's own insert path
//    (createNewPasteItem, realistic copies made beforehand). Goal: at least 20,000 items/s
//    at 10k, 100k and 1M items, with a search right after the last save
//    finding the newest copy.
//  - FirstLargeCopy/N: the first copy over 32 KB in a store of N items, which
//    makes the folder of large values. Goal: under 10 ms at 1M items.
// VELMO_BENCH_QUICK=1 uses small stores.

#include "bench/RealisticStore.h"
#include "bench/Store/StorePath.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

bool quick()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK");
}

// One store per benchmark family, grown from size to size.
storepath::Store& captureStore()
{
    static storepath::Store store;
    return store;
}

storepath::Store& insertStore()
{
    static storepath::Store store;
    return store;
}

void Capture1KB(benchmark::State& state)
{
    storepath::Store& store = captureStore();
    store.growTo(state.range(0));
    const qint64 before = store.items();
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray text = store.uniqueText(1024);
        state.ResumeTiming();
        store.capture(text);
        state.PauseTiming();
        QCoreApplication::processEvents(); // the view context's merge, as the event loop runs it
        state.ResumeTiming();
    }
    state.counters["existing_items"] = double(before);
    state.counters["goal_ms"] = 3;
    state.SetLabel("goal: under 3 ms per capture");
}

// Saves of 500 items each, against the insert goal.
void reportInserts(benchmark::State& state, qint64 before)
{
    state.SetItemsProcessed(state.iterations() * 500);
    state.counters["existing_items"] = double(before);
    state.counters["goal_items_per_s"] = 20000;
    state.SetLabel("goal: at least 20000 items/s");
}

void Insert(benchmark::State& state)
{
    storepath::Store& store = insertStore();
    store.growTo(state.range(0));
    const qint64 before = store.items();
    for (auto _ : state) {
        state.PauseTiming();
        const QList<QByteArray> texts = store.texts(500);
        state.ResumeTiming();
        store.insert(texts);
        state.PauseTiming();
        QCoreApplication::processEvents(); // the view context's merge, as the event loop runs it
        state.ResumeTiming();
    }
    reportInserts(state, before);
}

storepath::Store& copiesStore()
{
    static storepath::Store store;
    return store;
}

void InsertCopies(benchmark::State& state)
{
    storepath::Store& store = copiesStore();
    store.growTo(state.range(0));
    const qint64 before = store.items();
    static qint64 serial = 10000000;
    NewItemOptions options;
    options.enableHexColorAutomaticRecognition = true;
    const platform::ContextPtr context = store.controller().newBackgroundContext();
    UniversalPasteboard newest;
    for (auto _ : state) {
        // The copies as their owners offer them: making them is not Velmo's work.
        state.PauseTiming();
        std::vector<UniversalPasteboard> copies;
        copies.reserve(500);
        for (qint64 i = serial; i < serial + 500; ++i)
            copies.push_back(realisticstore::copyNumber(i));
        state.ResumeTiming();
        context->performAndWait([&] {
            for (qint64 i = 0; i < 500; ++i)
                realisticstore::insertCopy(*context, copies[size_t(i)], serial + i, options, QDateTime::currentDateTimeUtc());
            if (auto stats = pastestats::findPasteStats(*context))
                storepath::increment(stats, QStringLiteral("totalItemCount"));
            context->save();
            context->reset();
        });
        serial += 500;
        state.PauseTiming();
        QCoreApplication::processEvents(); // the view context's merge, as the event loop runs it
        newest = copies.back();
        state.ResumeTiming();
    }
    reportInserts(state, before);
    // A search typed right after the last save finds its newest copy.
    const QString text = QString::fromUtf8(newest.data(0, platform::PasteboardType::UTF8PlainText).value_or(QByteArray()));
    const QString term = text.left(text.indexOf(u' ') > 0 ? text.indexOf(u' ') : 24);
    qint64 found = 0;
    context->performAndWait([&] {
        platform::FetchRequest request(PasteItem::entityName);
        request.predicate = itemsPredicate(nullptr, PasteItemSearchQuery(term));
        for (const auto& item : context->fetch(request))
            found += item->value(QStringLiteral("text")).toString() == text;
        context->reset();
    });
    state.counters["newest_found"] = double(found);
    if (found != 1)
        state.SkipWithError("a search right after the saves did not find the newest copy");
}

// Runs once per store: the insert store, grown by Insert, has never held a
// large value.
void FirstLargeCopy(benchmark::State& state)
{
    storepath::Store& store = insertStore();
    store.growTo(state.range(0));
    const qint64 before = store.items();
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray text = store.uniqueText(40 * 1024);
        state.ResumeTiming();
        store.capture(text);
    }
    state.counters["existing_items"] = double(before);
    state.counters["goal_ms"] = 10;
    state.SetLabel("goal: under 10 ms");
}

void registerAll()
{
    const std::vector<int64_t> captureSizes = quick() ? std::vector<int64_t>{0, 500, 1000}
                                                      : std::vector<int64_t>{0, 10000, 100000};
    const std::vector<int64_t> insertSizes = quick() ? std::vector<int64_t>{1000, 2000, 4000}
                                                     : std::vector<int64_t>{10000, 100000, 1000000};
    auto* capture = benchmark::RegisterBenchmark("Capture1KB", Capture1KB)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int64_t n : captureSizes)
        capture->Arg(n);
    // Fixed counts, so that runs are measured over the same growth.
    capture->Iterations(quick() ? 5 : 500);
    for (int64_t n : insertSizes) {
        // At a million items about every fifth save waits for the log to be
        // copied back, so twenty saves would catch three or four of those
        // waits; that size counts a hundred saves (5% of growth there).
        const int64_t saves = quick() ? 2 : n >= 1000000 ? 100 : 20;
        benchmark::RegisterBenchmark("Insert", Insert)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Arg(n)
            ->Iterations(saves);
    }
    for (int64_t n : insertSizes) {
        const int64_t saves = quick() ? 2 : n >= 1000000 ? 100 : 20;
        benchmark::RegisterBenchmark("InsertCopies", InsertCopies)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Arg(n)
            ->Iterations(saves);
    }
    benchmark::RegisterBenchmark("FirstLargeCopy", FirstLargeCopy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Arg(insertSizes.back())
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
