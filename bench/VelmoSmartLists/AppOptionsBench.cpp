// The applications a smart-list editor offers, made on the main thread at
// every opening: 300 recorded applications, each with its desktop entry on
// disk and the icon the capture stored for it (256, 128, 64 and 48 pixels
// wide in turn). Goal: < 50 ms.
// - an opening of the editor (the small icons made by an earlier one);
// - the first opening, or one after every icon changed: all 300 decoded.

#include "bench/BenchSupport.h"
#include "bench/VelmoSmartLists/RecordedApplications.h"

#include "Platform/ObjectStore/PersistentContainer.h"
#include "Velmo/SmartLists/SmartListAppOption.h"
#include "VelmoKit/Store/StoreModel.h"

using namespace platform;

namespace {

constexpr int kApplications = 300;

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistentContainer> container;

    Fixture()
    {
        container = std::make_unique<PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                          dir.filePath(QStringLiteral("Velmo.sqlite")));
        container->loadPersistentStores();
        auto& context = *container->viewContext();
        benchapplications::recordApplications(dir.path(), context, kApplications);
        context.save();
        // The view context holds its objects as the running app's does.
        context.fetch(Application::fetchRequest());
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_LoadInstalledOptions(benchmark::State& state)
{
    auto& context = *fixture().container->viewContext();
    for (auto _ : state) {
        const auto options = SmartListAppOption::loadInstalledOptions(context);
        if (options.size() != kApplications)
            state.SkipWithError("not every application was offered");
        benchmark::DoNotOptimize(options);
    }
}
BENCHMARK(BM_LoadInstalledOptions)->Unit(benchmark::kMillisecond);

void BM_LoadInstalledOptionsAllIconsNew(benchmark::State& state)
{
    auto& context = *fixture().container->viewContext();
    const QList<ObjectPtr> applications = context.fetch(Application::fetchRequest());
    QDateTime changed = QDateTime::currentDateTimeUtc();
    for (auto _ : state) {
        state.PauseTiming();
        changed = changed.addSecs(1);
        for (const ObjectPtr& app : applications)
            app->setValue(QStringLiteral("updateDate"), changed);
        state.ResumeTiming();
        const auto options = SmartListAppOption::loadInstalledOptions(context);
        if (options.size() != kApplications)
            state.SkipWithError("not every application was offered");
        benchmark::DoNotOptimize(options);
    }
}
BENCHMARK(BM_LoadInstalledOptionsAllIconsNew)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
