/*
 * Times turning a store of text items into archive bytes and loading such bytes into an empty
 * store. The export benchmark fills one store before its loop and archives it again in each
 * iteration. The import benchmark makes its archive once in the same way, then gives each
 * iteration a new store, so that the items count as additions every time. Filling, creating and
 * dropping stores stay outside the timed stretches.
 */
#include "VelmoKit/Archive/LibraryArchive.h"

#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <memory>

using namespace platform;

namespace {

int itemCount() { return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? 200 : 10000; }

std::unique_ptr<PersistenceController> newStore()
{
    auto controller = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
    controller->setupContainerAndWait();
    return controller;
}

// Text items with one plain-text representation each, in one list and from one application.
std::unique_ptr<PersistenceController> filledStore(int count)
{
    auto controller = newStore();
    auto& c = *controller->viewContext();
    auto list = c.insertNewObject(PasteList::entityName);
    list->setValue(QStringLiteral("name"), QStringLiteral("Work"));
    auto app = c.insertNewObject(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Editor"));
    const QDateTime start = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        const QString text = QStringLiteral("Clipboard entry %1: the quick brown fox jumps over the lazy dog").arg(i);
        auto item = c.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
        // The checksum covers the same UTF-8 bytes that are saved below as the representation. The
        // number in the text makes each item's bytes differ.
        item->setValue(QStringLiteral("checksum"), Checksum::getSHA1Hash(text.toUtf8()));
        item->setValue(QStringLiteral("text"), text);
        // Item 0 is the newest and each later one is a second older: item 9,999 lies 9,999 s
        // before the start.
        item->setValue(QStringLiteral("timestamp"), start.addSecs(-i));
        item->setToOne(QStringLiteral("app"), app);
        // Items 0, 10, 20 and so on join the list: 1,000 of 10,000, or 20 of 200.
        if (i % 10 == 0)
            item->setToOne(QStringLiteral("list"), list);
        auto data = c.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{QStringLiteral("public.utf8-plain-text"), text.toUtf8()}});
        item->setToOne(QStringLiteral("itemData"), data);
    }
    c.save();
    return controller;
}

void BM_ExportArchive(benchmark::State& state)
{
    const int count = itemCount();
    auto store = filledStore(count);
    qint64 bytes = 0;
    for (auto _ : state) {
        auto out = libraryarchive::makeArchiveData(std::nullopt, *store->viewContext(), nullptr);
        bytes = out.data.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["items"] = count;
    state.counters["archiveBytes"] = double(bytes);
}
BENCHMARK(BM_ExportArchive)->Unit(benchmark::kMillisecond);

void BM_ImportArchive(benchmark::State& state)
{
    const int count = itemCount();
    QByteArray archive;
    {
        // The source store ends with this block, so only the archive bytes are left when timing
        // begins.
        auto source = filledStore(count);
        archive = libraryarchive::makeArchiveData(std::nullopt, *source->viewContext(), nullptr).data;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto target = newStore();
        state.ResumeTiming();
        // Decoding is timed together with applying.
        const auto report = libraryarchive::applyArchive(archivecoding::decodeArchive(archive), *target->viewContext(), nullptr);
        if (report.itemsAdded != count)
            state.SkipWithError("not every item was imported");
        state.PauseTiming();
        // Dropped by hand while the clock is stopped; left to the end of the scope, the
        // destruction would be timed.
        target.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = count;
}
BENCHMARK(BM_ImportArchive)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Set before any benchmark runs, so that info messages don't add to the timings.
    QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.Velmo.*.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
