// LZFSE throughput and compressed size.
//  - Decode/<vector>: decoding the stored reference stream of a vector.
//  - Encode/<vector>: our encoder on the vector's original.
//  - Size/<vector>: our stream size against the reference stream (counters).
//  - English20M_*: English-like text (see bench/EnglishText.h), 20 MB (1 MB
//    under VELMO_BENCH_QUICK). Goals: encode at least 50 MB/s (a copy at the
//    256 MiB capture cap within about 5 s), decode at least 200 MB/s.
//  - SmallFilter/<size>: one item's content through the streaming filter,
//    as every capture compresses it. Goal: under 20 us for 200 bytes.
#include "Platform/Compression/Lzfse.h"
#include "bench/EnglishText.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace platform::compression;

namespace {

// Gives an empty array both when the file can't be opened and when it holds no bytes, so a caller
// that tests isEmpty() can't tell the two apart.
QByteArray readVector(const char* name, const char* ext)
{
    QFile f(QStringLiteral(VELMO_LZFSE_TESTDATA "/%1.%2").arg(QLatin1String(name), QLatin1String(ext)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The variable only has to exist: an empty value or "0" also selects the quick sizes.
bool quick()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK");
}

const QByteArray& englishText()
{
    // Built on the first call and kept for the whole run, so the English20M benchmarks share one
    // text. They fetch it before their timed loops, so building it isn't measured.
    static const QByteArray text = benchsupport::englishLikeText(quick() ? (1 << 20) : 20 * 1000 * 1000, 12345);
    return text;
}

// rawSize is the size of the decoded text, not of the stream, so the reported rate counts bytes
// produced. Callers pass it in because the stream alone doesn't tell it here.
void decodeStream(benchmark::State& state, const QByteArray& stream, qsizetype rawSize)
{
    // An empty stream means that the caller had no input. The benchmark is then reported with an
    // error instead of a meaningless time.
    if (stream.isEmpty()) {
        state.SkipWithError("vector missing");
        return;
    }
    for (auto _ : state) {
        QByteArray out = lzfseDecompress(stream);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * rawSize);
}

void encodeInput(benchmark::State& state, const QByteArray& raw)
{
    // This early return also keeps the ratio below from dividing by zero.
    if (raw.isEmpty()) {
        state.SkipWithError("vector missing");
        return;
    }
    // Declared outside the loop so that the size from the last iteration is still there for the
    // ratio.
    qsizetype packed = 0;
    for (auto _ : state) {
        QByteArray out = lzfseCompress(raw);
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * raw.size());
    // Packed size over original size, so smaller is better: 1,000 bytes packed into 250 give 0.25.
    state.counters["ratio"] = double(packed) / double(raw.size());
}

// Registers at run time because the benchmark names are put together from the vector names. The
// lambdas run only later, so each copies the name pointer. It points to a string literal and stays
// valid after this function returns.
void registerVectors()
{
    static const char* throughput[] = {"text-69k", "mixed-300k", "records"};
    for (const char* name : throughput) {
        benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), [name](benchmark::State& s) {
            // The files are read when the benchmark runs, not when it is registered, and before
            // the timed loop starts.
            const QByteArray raw = readVector(name, "raw");
            decodeStream(s, readVector(name, "lzfse"), raw.size());
        })->Unit(benchmark::kMicrosecond);
        // Decodes what our own encoder makes of the same original, for comparison with
        // Decode/<vector>. A missing original is passed on as an empty stream, so that
        // decodeStream reports it instead of timing the stream of an empty input.
        benchmark::RegisterBenchmark((std::string("DecodeOurs/") + name).c_str(), [name](benchmark::State& s) {
            const QByteArray raw = readVector(name, "raw");
            decodeStream(s, raw.isEmpty() ? QByteArray() : lzfseCompress(raw), raw.size());
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("Encode/") + name).c_str(), [name](benchmark::State& s) {
            encodeInput(s, readVector(name, "raw"));
        })->Unit(benchmark::kMicrosecond);
    }
    static const char* all[] = {"empty", "abc", "seven", "hello-short", "text-3000", "text-5000", "text-69k",
                                "records", "random-20k", "mixed-300k", "zeros-1m"};
    for (const char* name : all) {
        benchmark::RegisterBenchmark((std::string("Size/") + name).c_str(), [name](benchmark::State& s) {
            const QByteArray raw = readVector(name, "raw");
            const QByteArray reference = readVector(name, "lzfse");
            if (reference.isEmpty()) {
                s.SkipWithError("vector missing");
                return;
            }
            // Filled by the loop and judged after it. One iteration is enough, as this benchmark
            // is about the size and not the time.
            qsizetype ours = 0;
            for (auto _ : s)
                ours = lzfseCompress(raw).size();
            // The allowance is a tenth of the reference but at least 64 bytes, so tiny streams
            // aren't failed over a few bytes. A 200-byte reference allows 264 bytes, a 50,000-byte
            // one 55,000. The two rules meet at 640 bytes.
            const qsizetype allowed = std::max<qsizetype>(reference.size() / 10, 64);
            s.counters["ours"] = double(ours);
            s.counters["reference"] = double(reference.size());
            s.counters["within"] = ours <= reference.size() + allowed ? 1 : 0;
            // A stream exactly at the limit still passes. The counters are set before this check.
            if (ours > reference.size() + allowed)
                s.SkipWithError("compressed size above the allowance");
        })->Iterations(1);
    }
}

void English20M_Decode(benchmark::State& state)
{
    const QByteArray& text = englishText();
    // The text is compressed once, as an argument and so before the timed loop: only decoding is
    // measured.
    decodeStream(state, lzfseCompress(text), text.size());
    // The goal is only shown beside the result. Missing it doesn't fail the benchmark.
    state.counters["goal_MB_per_s"] = 200;
    state.SetLabel("goal: at least 200 MB/s");
}
BENCHMARK(English20M_Decode)->Unit(benchmark::kMillisecond);

void English20M_Encode(benchmark::State& state)
{
    encodeInput(state, englishText());
    state.counters["goal_MB_per_s"] = 50;
    state.SetLabel("goal: at least 50 MB/s");
}
BENCHMARK(English20M_Encode)->Unit(benchmark::kMillisecond);

void English20M_StreamingFilter(benchmark::State& state)
{
    const QByteArray& text = englishText();
    for (auto _ : state) {
        qsizetype total = 0;
        // A filter serves one stream, so each iteration makes its own and the time includes
        // setting it up. The callback adds to total, which is declared first and so outlives the
        // filter.
        OutputFilter filter(FilterOperation::Compress, Algorithm::Lzfse,
                            [&](const QByteArray& block) { total += block.size(); });
        // The last chunk is usually shorter, and sliced() must not reach past the end. 20,000,000
        // bytes make 610 full chunks and one of 11,520; the quick text makes exactly 32 chunks.
        for (qsizetype at = 0; at < text.size(); at += 32768)
            filter.write(QByteArrayView(text).sliced(at, std::min<qsizetype>(32768, text.size() - at)));
        // Ends the stream. It has to come after the last chunk and before total is read, as the
        // filter may still hand out blocks here.
        filter.write({});
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
    state.counters["goal_MB_per_s"] = 50;
    state.SetLabel("goal: at least 50 MB/s");
}
BENCHMARK(English20M_StreamingFilter)->Unit(benchmark::kMillisecond);

// One small item's content compressed through the filter, as capture does.
void SmallFilter(benchmark::State& state)
{
    const QByteArray text = benchsupport::englishLikeText(state.range(0), 99);
    qsizetype packed = 0;
    for (auto _ : state) {
        // The output buffer and the filter are made anew inside the timed loop on purpose: for 200
        // bytes, their setup is part of the cost of one item.
        QByteArray out;
        OutputFilter filter(FilterOperation::Compress, Algorithm::Lzfse,
                            [&](const QByteArray& block) { out += block; });
        filter.write(text);
        filter.write({});
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = double(packed) / double(text.size());
    // The goal applies to the 200-byte case; 1,024 and 8,192 bytes are measured without one.
    if (state.range(0) == 200) {
        state.counters["goal_us"] = 20;
        state.SetLabel("goal: under 20 us");
    }
}
BENCHMARK(SmallFilter)->Arg(200)->Arg(1024)->Arg(8192)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
#if defined(__GLIBC__)
    // Keep freed buffers in the process: otherwise every iteration maps fresh
    // pages for its multi-megabyte output, and on some virtual machines the
    // first touch of a page costs more than the codec itself. Pass
    // --fresh-memory to measure with the allocator's defaults.
    bool fresh = false;
    for (int i = 1; i < argc; ++i) {
        // The flag is taken out of argv here because the benchmark library doesn't know it and
        // ReportUnrecognizedArguments would end the run. Only its first occurrence is removed.
        if (std::strcmp(argv[i], "--fresh-memory") == 0) {
            fresh = true;
            // Moves the later arguments down by one. With {bench, --fresh-memory, --x}, slot 1
            // becomes --x and argc drops from 3 to 2.
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (!fresh) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
#endif
    // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
    registerVectors();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
