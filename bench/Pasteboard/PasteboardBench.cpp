/*
 * Times both directions of the clipboard conversion: format entries read into items, and items
 * merged into formats. Both benchmarks build their input before the timed loop, so only the
 * conversion is measured, and pass the result to DoNotOptimize so the compiler keeps the call.
 */
#include "Platform/Pasteboard/ClipboardItems.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace platform;

namespace {

// Quick runs use a hundredth of the size: 10000 becomes 100, 1000 becomes 10. The floor of 1 keeps
// small sizes from reaching zero.
int scaled(int full) { return std::getenv("VELMO_BENCH_QUICK") ? std::max(1, full / 100) : full; }

// A file manager copy of many files, read back into items.
void BM_ReadUriList(benchmark::State& state)
{
    const int n = scaled(int(state.range(0)));
    QByteArray list;
    for (int i = 0; i < n; ++i)
        list += "file:///home/user/Pictures/holiday%20" + QByteArray::number(i) + ".jpg\r\n";
    const QList<clipboarditems::FormatEntry> entries = {{"text/uri-list", list}, {"UTF8_STRING", list}};
    for (auto _ : state)
        benchmark::DoNotOptimize(clipboarditems::itemsFromFormats(entries));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadUriList)->Arg(10000);

// A paste of many history items merged into one selection.
void BM_MergeItemsForWrite(benchmark::State& state)
{
    const int n = scaled(int(state.range(0)));
    QList<PasteboardItem> items;
    for (int i = 0; i < n; ++i) {
        PasteboardItem item;
        item.setString(QStringLiteral("Item number %1 with some text").arg(i), PasteboardType::UTF8PlainText);
        item.setData("<p>html</p>", PasteboardType::HTML);
        items << item;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(clipboarditems::formatsFromItems(items));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MergeItemsForWrite)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
