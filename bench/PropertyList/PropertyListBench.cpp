// Content blobs through the property-list layer, and type conformance checks.
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/UniformTypes/ClipboardTypes.h"
#include "Platform/UniformTypes/UniformType.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace plist = platform::plist;

namespace {

// Only the variable's presence counts: setting it to an empty value also turns quick mode on.
bool quick() { return std::getenv("VELMO_BENCH_QUICK") != nullptr; }

// A typical rich copy: plain text, RTF, HTML and an image of `imageBytes`.
plist::Value contentBlob(qsizetype imageBytes)
{
    auto entry = [](const char* type, const QByteArray& data) {
        return plist::Value(plist::Dictionary{{QStringLiteral("type"), plist::Value(type)},
                                              {QStringLiteral("data"), plist::Value(data)}});
    };
    return plist::Value(plist::Array{
        entry("public.utf8-plain-text", QByteArray(2000, 'a')),
        entry("public.rtf", QByteArray(6000, 'r')),
        entry("public.html", QByteArray(8000, 'h')),
        entry("public.png", QByteArray(imageBytes, '\x7f')),
    });
}

void encodeBlob(benchmark::State& state)
{
    // Quick mode ignores the argument, so the three registered sizes then all measure the same
    // 1024-byte image.
    const plist::Value blob = contentBlob(quick() ? 1024 : state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::encode(blob));
    // Counts image bytes only. The 16,000 bytes of text, RTF and HTML are left out, which weighs
    // heavily at 1 KiB and hardly at 16 MiB.
    state.SetBytesProcessed(state.iterations() * (quick() ? 1024 : state.range(0)));
}
BENCHMARK(encodeBlob)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void decodeBlob(benchmark::State& state)
{
    // Encoded once, outside the loop, so encoding costs nothing in the decode time. The rate below
    // uses the encoded size, unlike encodeBlob's, so the two differ most for small images.
    const QByteArray bytes = plist::encode(contentBlob(quick() ? 1024 : state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::decode(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(decodeBlob)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void checkStructure(benchmark::State& state)
{
    // Many tiny dictionaries instead of one large payload: 5000 entries of 16 data bytes each make
    // the containers, not the data, the bulk of the work.
    plist::Array many;
    for (int i = 0; i < (quick() ? 10 : 5000); ++i)
        many.push_back(plist::Value(plist::Dictionary{{QStringLiteral("type"), plist::Value("public.png")},
                                                      {QStringLiteral("data"), plist::Value(QByteArray(16, 'x'))}}));
    // The array is moved into the value, so `many` must not be read after this line.
    const QByteArray bytes = plist::encode(plist::Value(std::move(many)));
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::checkBinaryStructure(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(checkStructure);

void conformance(benchmark::State& state)
{
    const QStringList types = {QStringLiteral("public.png"), QStringLiteral("public.utf8-plain-text"),
                               QStringLiteral("public.file-url"), QStringLiteral("dyn.mime.application/x-foo")};
    // One iteration checks all four types against text, so the reported time is for four checks,
    // not one.
    for (auto _ : state)
        for (const QString& t : types)
            benchmark::DoNotOptimize(platform::typeConforms(t, platform::uti::text));
}
BENCHMARK(conformance);

void offeredFormats(benchmark::State& state)
{
    // TIMESTAMP, TARGETS and MULTIPLE are X11 selection protocol targets that carry no clipboard
    // content; they stand beside several spellings of plain text, as a real offer mixes them. One
    // iteration maps the whole list.
    const QStringList formats = {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS", "UTF8_STRING", "COMPOUND_TEXT",
                                 "TEXT", "STRING", "text/plain;charset=utf-8", "text/plain", "text/html",
                                 "text/_moz_htmlcontext", "chromium/x-source-url"};
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::clipboard::typesForOfferedFormats(formats));
}
BENCHMARK(offeredFormats);

} // namespace

BENCHMARK_MAIN();
