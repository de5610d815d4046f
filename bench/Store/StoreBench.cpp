/*
 * Measures storing and reading an item's content through pasteitemdata, refusing an oversized
 * compressed value, and hashing. The three content benchmarks each build a Fixture, which loads a
 * container and inserts one data object, and then work on that object repeatedly; the checksum
 * needs only bytes. Preparation stays outside the timed loops. VELMO_BENCH_QUICK shrinks the
 * content and the runs of the oversized case.
 */
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRandomGenerator>

using namespace platform;
namespace compression = platform::compression;

namespace {

// 1 MB of content that compresses like a mix of text and image bytes.
QList<PasteItemDataStruct> content(qsizetype size)
{
    // Half the size is repeated text and the rest random bytes that hardly compress. For 64 KiB,
    // 596 lines of 55 bytes give 32,780 bytes, cut to 32,768.
    QByteArray text;
    const QByteArray line = "The quick brown fox jumps over the lazy dog 0123456789\n";
    while (text.size() < size / 2)
        text += line;
    text.truncate(size / 2);
    QByteArray noise(size - size / 2, '\0');
    // The fixed seed gives the same bytes in each run, so results stay comparable.
    QRandomGenerator rng(42);
    for (auto& c : noise)
        c = char(rng.bounded(256));
    return {{"public.utf8-plain-text", text}, {"public.tiff", noise}};
}

bool quick()
{
    // Only the variable's presence counts: even a value of 0 selects the quick sizes.
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK");
}

qsizetype blobSize()
{
    return quick() ? 64 * 1024 : 1024 * 1024;
}

struct Fixture {
    PersistentContainer container{QStringLiteral("Velmo"), velmoModel(), QStringLiteral("/dev/null")};
    // Declared after the container, so it is released before it.
    ObjectPtr data;
    Fixture()
    {
        // Keeps log output out of the timings, including critical messages. The rules apply to the
        // whole process.
        QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.Velmo.PasteItemData.info=false\napp.velmo.Velmo.PasteItemData.critical=false"));
        container.loadPersistentStores();
        data = container.viewContext()->insertNewObject(PasteItemData::entityName);
    }
};

void BM_StoreContentBlob(benchmark::State& state)
{
    Fixture f;
    const auto array = content(blobSize());
    for (auto _ : state)
        pasteitemdata::savePasteboardData(*f.data, array);
    // Counts the content's size before compression, not what is stored.
    state.SetBytesProcessed(state.iterations() * blobSize());
}
BENCHMARK(BM_StoreContentBlob)->Unit(benchmark::kMillisecond);

void BM_ReadContentBlob(benchmark::State& state)
{
    Fixture f;
    pasteitemdata::savePasteboardData(*f.data, content(blobSize()));
    for (auto _ : state)
        benchmark::DoNotOptimize(pasteitemdata::getPasteItemDataArray(*f.data));
    state.SetBytesProcessed(state.iterations() * blobSize());
}
BENCHMARK(BM_ReadContentBlob)->Unit(benchmark::kMillisecond);

// A stored value that decodes to 256 MiB of zeros from about 150 KB, just
// under the cap on what content may decode to: refused, as a read of the
// item (paste, drag, preview, the duplicate check) makes it. Goal: 10 ms.
void BM_ReadDecompressionBomb256MiB(benchmark::State& state)
{
    Fixture f;
    // Each block decodes to 1 MiB. Its last four bytes, the LZFSE end marker, are cut off so that
    // decoding continues into the next copy; a single marker then closes all 256.
    const QByteArray block = compression::lzfseCompress(QByteArray(1 << 20, '\0')).chopped(4);
    QByteArray bomb;
    for (int i = 0; i < 256; ++i)
        bomb += block;
    bomb += "bvx$";
    f.data->setValue(QStringLiteral("data"), bomb);
    // The value is set directly, so the flag must be set too for the read to treat it as
    // compressed.
    f.data->setValue(QStringLiteral("compressed"), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(pasteitemdata::getPasteItemDataArray(*f.data));
    state.counters["stored_kb"] = double(bomb.size()) / 1024.0;
    state.counters["goal_ms"] = 10;
}
BENCHMARK(BM_ReadDecompressionBomb256MiB)->Unit(benchmark::kMillisecond)->Iterations(quick() ? 1 : 5);

void BM_Checksum(benchmark::State& state)
{
    const QByteArray bytes = content(blobSize()).front().data;
    for (auto _ : state)
        benchmark::DoNotOptimize(Checksum::getSHA1Hash(bytes));
    // Only the text half is hashed, 512 KiB of a 1 MiB blob, so the rate uses its own size.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_Checksum)->Unit(benchmark::kMicrosecond);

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
