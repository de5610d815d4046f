// The reading half of a capture: filters and the full read on the main
// thread, then the content of a new item (classification, rich text,
// thumbnail, compressed representations) as the background context does it.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Capture/NewItemContent.h"
#include "Velmo/Capture/UniversalPasteboard.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Media/ImageHelpers.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QUuid>

namespace {

using benchsupport::pasteboardItem;
using benchsupport::noisePNG;
using benchsupport::quick;

// Holds what a capture needs: settings, filters with one exclude rule, a store and an in-memory
// pasteboard. A benchmark puts its content on the pasteboard once, then calls capture() per
// iteration, which reads that same content again and rolls back the items it made. The thumbnail
// benchmark needs none of this, and the one for representations uses only the store.
struct Fixture {
    // The order of the members is also their lifetime: filters hold a plain pointer to the rules,
    // and the rules were given the path of dir. Destruction runs in reverse, so each goes before
    // what it relies on.
    QTemporaryDir dir;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<CaptureFilters> filters;
    std::unique_ptr<PersistenceController> store;
    platform::MemoryPasteboard pasteboard;

    Fixture()
    {
        // A new identifier per fixture keeps settings left by an earlier run out of the
        // measurement.
        settings = platform::UserDefaults::suite(QStringLiteral("capture-bench-") + QUuid::createUuid().toString(QUuid::Id128));
        AppSettings::registerDefaults(*settings);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, dir.path());
        // Gives the text filter a real expression to run. None of the benchmark texts contains the
        // word, so the rule costs time but does not stop the capture.
        ContentExcludeRule rule(QUuid::createUuid(), ContentExcludeRuleKind::textRegex, QStringLiteral("\\bpassword\\b"),
                                std::nullopt, true, false, std::nullopt, QDateTime::currentDateTimeUtc(),
                                QDateTime::currentDateTimeUtc(), dir.path());
        rules->addRule(rule);
        filters = std::make_unique<CaptureFilters>(settings, rules.get());
        // No benchmark here saves the context, so the store needs no lasting file; what is written
        // to /dev/null is discarded.
        store = std::make_unique<PersistenceController>(QStringLiteral("CaptureBench"), QStringLiteral("/dev/null"));
        store->setupContainerAndWait();
    }

    // Filters, read, and the new item, as one capture does them.
    void capture()
    {
        const PasteboardReadPolicy policy = PasteboardReadPolicy::make(pasteboard, QStringLiteral("org.example.Bench"));
        // A skipped capture would leave nothing to measure, so the whole process ends instead of
        // reporting a meaningless time.
        if (filters->skipReason(pasteboard, policy))
            std::abort();
        const UniversalPasteboard board = UniversalPasteboard::readForCapture(pasteboard, policy);
        platform::ManagedObjectContext& context = *store->viewContext();
        // One new object for each item on the pasteboard, all from a single read.
        for (qsizetype i = 0; i < board.items.size(); ++i)
            benchmark::DoNotOptimize(createNewPasteItem(nullptr, i, QStringLiteral("00000000"), context, board,
                                                        NewItemOptions::fromSettings(*settings)));
        // Drops the objects just inserted, so the context does not grow from one iteration to the
        // next. Its cost is part of the measured time.
        context.rollback();
    }
};

void BM_ReadText1KB(benchmark::State& state)
{
    Fixture f;
    const QByteArray text = QByteArray(1024, 'a');
    f.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.utf8-plain-text"), text)});
    for (auto _ : state)
        f.capture();
}
BENCHMARK(BM_ReadText1KB)->Unit(benchmark::kMicrosecond);

void BM_ReadHTML16KB(benchmark::State& state)
{
    Fixture f;
    QByteArray html = "<html><body>";
    // Whole paragraphs are added until the size reaches 16,384 bytes, so the result ends less than
    // one paragraph above that, plus the closing tags.
    while (html.size() < 16 * 1024)
        html += "<p>Some <b>bold</b> and <i>italic</i> text with a <a href=\"https://example.com\">link</a>.</p>";
    html += "</body></html>";
    platform::PasteboardItem copy = pasteboardItem(QStringLiteral("public.html"), html);
    // The same item offers a second, plain representation, so the read has two types to deal with.
    copy.setData("Some bold and italic text", QStringLiteral("public.utf8-plain-text"));
    f.pasteboard.simulateExternalChange({copy});
    for (auto _ : state)
        f.capture();
}
BENCHMARK(BM_ReadHTML16KB)->Unit(benchmark::kMillisecond);

void BM_ReadPNG4MB(benchmark::State& state)
{
    Fixture f;
    const QByteArray png = noisePNG(quick() ? 256 : 1024, 7, true);
    f.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.png"), png)});
    for (auto _ : state)
        f.capture();
    // Reports the real size of the generated image, which is much smaller in a quick run.
    state.counters["pngBytes"] = double(png.size());
}
// Wall-clock time also covers work done on other threads. The fixed count spares the library its
// trial runs. quick() is evaluated here during static initialisation, before main, so it cannot
// depend on anything main sets up.
BENCHMARK(BM_ReadPNG4MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 1 : 10);

// The parts of the PNG capture: the thumbnail, and the stored representations.
void BM_PNG4MBThumbnail(benchmark::State& state)
{
    const QByteArray png = noisePNG(quick() ? 256 : 1024, 7, true);
    for (auto _ : state) {
        // Scaling and turning the result into PNG data are timed together, since a capture needs
        // both.
        const auto thumbnail = ImageHelpers::thumbnail(png, QSizeF(512, 512));
        benchmark::DoNotOptimize(ImageHelpers::pngData(*thumbnail));
    }
}
BENCHMARK(BM_PNG4MBThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 1 : 10);

void BM_PNG4MBRepresentations(benchmark::State& state)
{
    Fixture f;
    const QByteArray png = noisePNG(quick() ? 256 : 1024, 7, true);
    platform::ManagedObjectContext& context = *f.store->viewContext();
    for (auto _ : state) {
        auto content = context.insertNewObject(PasteItemData::entityName);
        // Stores one representation under its type, without the reading and classification that
        // capture() adds.
        pasteitemdata::savePasteboardData(*content, {{QStringLiteral("public.png"), png}});
        // Discards the object so that each iteration starts from an empty context.
        context.rollback();
    }
}
BENCHMARK(BM_PNG4MBRepresentations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 1 : 10);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
