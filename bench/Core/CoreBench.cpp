// Text helpers on the sizes the capture path sees: a 64 KiB text searched by a
// regular expression, folding, URL parsing and JSON writing.
#include "Platform/Core/Json.h"
#include "Platform/Core/Regex.h"
#include "Platform/Core/Text.h"
#include "Platform/Core/Url.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Counts UTF-16 units, not bytes: 65,536 normally and 4,096 when the variable is set, even to an
// empty value.
qsizetype textSize()
{
    return std::getenv("VELMO_BENCH_QUICK") ? 4096 : 64 * 1024;
}

QString sampleText()
{
    QString text;
    // Whole phrases are added until the size is reached or passed, then the excess is cut, so the
    // length is exact.
    while (text.size() < textSize())
        text += QStringLiteral("Lorem ipsum dolor sit amet, Café STRASSE 12345 ");
    text.truncate(textSize());
    return text;
}

void BM_RegexNoMatch(benchmark::State& state)
{
    // The pattern needs a hyphen and the sample has none, so every search fails only after going
    // through the whole text.
    const platform::text::RegularExpression re(QStringLiteral("\\b[a-z]{2}-[A-Za-z0-9]{20,}\\b"));
    const QString text = sampleText();
    for (auto _ : state)
        benchmark::DoNotOptimize(re.firstMatch(text).status);
    // A QString holds two bytes per unit, so 65,536 units count as 131,072 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_RegexNoMatch)->Unit(benchmark::kMicrosecond);

void BM_RegexCompile(benchmark::State& state)
{
    // The pattern is built anew in each iteration, because here the construction is what is
    // measured.
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::text::RegularExpression::make(QStringLiteral("id=(\\d+)")));
}
BENCHMARK(BM_RegexCompile);

void BM_Fold(benchmark::State& state)
{
    const QString text = sampleText();
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::text::fold(text));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_Fold)->Unit(benchmark::kMicrosecond);

void BM_UrlParse(benchmark::State& state)
{
    const QString text = QStringLiteral("https://example.com:8443/api/release_manager/whats_new/app.velmo.Velmo/de/?platform=macos#2-4-0");
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::Url::parse(text));
}
BENCHMARK(BM_UrlParse);

void BM_JsonWriteSorted(benchmark::State& state)
{
    // Filled once before the loop, so only the writing is timed. Each of the 100 members holds an
    // integer and a fractional number, which covers both number forms.
    platform::json::Sorted object;
    for (int i = 0; i < 100; ++i)
        object["key" + std::to_string(i)] = {{"hitCount", i}, {"lastHitDate", 724000000.5 + i}};
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::json::write(object));
}
BENCHMARK(BM_JsonWriteSorted)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
