// Display adaptation of rich text as cards and previews call it: a card-sized
// clip and a long document with many coloured runs, in each appearance.
#include "VelmoKit/Content/RichTextDisplayAdapter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace platform::richtext;

// `runs` runs of about 40 characters: black text on a white page with a red
// word, a yellow highlight and an underlined link every few runs.
AttributedString makeText(int runs)
{
    AttributedString text;
    Attributes page;
    page.foreground = Color::srgb(0, 0, 0);
    page.background = Color::srgb(1, 1, 1);
    page.font = Font{QStringLiteral("Helvetica"), 13};
    for (int i = 0; i < runs; ++i) {
        Attributes a = page;
        switch (i % 4) {
        case 1: a.foreground = Color::srgb(0.8, 0.1, 0.1); break;
        case 2: a.background = Color::srgb(1, 1, 0); break;
        case 3:
            a.underline = LineStyle::Single;
            a.underlineColor = Color::srgb(0.3, 0.3, 0.9);
            a.foreground = Color::srgb(0.2, 0.2, 0.8);
            break;
        default: break;
        }
        text.append(QStringLiteral("Run %1 of some copied words, and more.\n").arg(i), a);
    }
    return text;
}

bool quick() { return std::getenv("VELMO_BENCH_QUICK") != nullptr; }

void adaptBench(benchmark::State& state, const AttributedString& text, RichTextDisplayOptions options)
{
    for (auto _ : state) {
        auto out = RichTextDisplayAdapter::adapt(text, options);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * text.length() * 2);
}

void BM_CardLight(benchmark::State& s) { adaptBench(s, makeText(12), {false, false, true}); }
void BM_CardClassicDark(benchmark::State& s) { adaptBench(s, makeText(12), {true, false, true}); }
void BM_CardAdaptiveDark(benchmark::State& s) { adaptBench(s, makeText(12), {true, true, true}); }
// state.range(0) runs of about 40 characters each.
void BM_DocumentLight(benchmark::State& s) { adaptBench(s, makeText(int(s.range(0))), {false, false, false}); }
void BM_DocumentAdaptiveDark(benchmark::State& s) { adaptBench(s, makeText(int(s.range(0))), {true, true, false}); }

} // namespace

BENCHMARK(BM_CardLight);
BENCHMARK(BM_CardClassicDark);
BENCHMARK(BM_CardAdaptiveDark);
BENCHMARK(BM_DocumentLight)->Arg(400)->Arg(quick() ? 400 : 20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentAdaptiveDark)->Arg(400)->Arg(quick() ? 400 : 20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
