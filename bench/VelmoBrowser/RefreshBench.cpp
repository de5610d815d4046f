// The item browser's work for every delivered snapshot: trimming it to the
// fetch window and judging it against the shown one. Worst case: the window
// is unlimited (after "select last") over 100,000 items and the delivered
// snapshot equals the shown one, so every identifier is compared.
// Goal: under 5 ms.

#include "Velmo/Browser/PasteItemRefreshCoordinator.h"
#include "Velmo/Browser/PasteItemWindowPaginator.h"

#include "VelmoKit/Store/StoreModel.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace platform;

namespace {

constexpr int kItems = 100000;

QList<ObjectID> identifiers()
{
    const EntityDescription* entity = velmoModel()->entityNamed(PasteItem::entityName);
    const QString store = QStringLiteral("6D1A3F52-0B7C-4E55-9E0F-2B1C8A7D4E11");
    QList<ObjectID> ids;
    ids.reserve(kItems);
    for (int i = 0; i < kItems; ++i)
        ids.append(ObjectID::permanent(entity, store, kItems - i));
    return ids;
}

void BM_TrimAndEvaluateUnlimitedWindow(benchmark::State& state)
{
    // Two lists with their own storage: the data source's and the feed's.
    const ItemSnapshot shown(identifiers());
    const ItemSnapshot delivered(identifiers());
    PasteItemWindowPaginator paginator;
    paginator.setTotalMatchingCount(kItems);
    paginator.expandToAll(200);
    const PasteItemRefreshCoordinator::BrowserState browser{.isVisible = true};
    for (auto _ : state) {
        const auto trimmed = paginator.trim(delivered);
        auto evaluation = PasteItemRefreshCoordinator::evaluate(trimmed, shown, std::nullopt, browser);
        benchmark::DoNotOptimize(evaluation);
    }
    state.counters["items"] = kItems;
    state.SetLabel("goal: < 5 ms");
}

void BM_TrimAndEvaluateFirstPage(benchmark::State& state)
{
    // The usual case: a new item on top of a full first page of a large list.
    QList<ObjectID> ids = identifiers();
    const ItemSnapshot shown(ids.mid(1, PasteItemWindowPaginator::initialLimit));
    const ItemSnapshot delivered(ids.mid(0, PasteItemWindowPaginator::initialLimit + 1));
    PasteItemWindowPaginator paginator;
    const PasteItemRefreshCoordinator::BrowserState browser{.isVisible = true};
    for (auto _ : state) {
        const auto trimmed = paginator.trim(delivered);
        auto evaluation = PasteItemRefreshCoordinator::evaluate(trimmed, shown, std::nullopt, browser);
        benchmark::DoNotOptimize(evaluation);
    }
    state.SetLabel("goal: < 5 ms");
}

BENCHMARK(BM_TrimAndEvaluateUnlimitedWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimAndEvaluateFirstPage)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
