// LZFSE throughput and compressed size.
//  - Decode/<vector>: decoding the stored reference stream of a vector.
//  - Encode/<vector>: our encoder on the vector's original.
//  - Size/<vector>: our stream size against the reference stream (counters).
//  - Words20M: a generated text of random words (1 MB under VELMO_BENCH_QUICK).
#include "Platform/Compression/Lzfse.h"

#include <QFile>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace platform::compression;

namespace {

QByteArray readVector(const char* name, const char* ext)
{
    QFile f(QStringLiteral(VELMO_LZFSE_TESTDATA "/%1.%2").arg(QLatin1String(name), QLatin1String(ext)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool quick()
{
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK");
}

const QByteArray& wordsText()
{
    static const QByteArray text = [] {
        static const char* words[] = {"time", "person", "year", "way", "day", "thing", "man", "world", "life",
                                      "hand", "part", "child", "eye", "woman", "place", "work", "week", "case",
                                      "point", "government", "company", "number", "group", "problem", "fact",
                                      "be", "have", "do", "say", "get", "make", "go", "know", "take", "see",
                                      "come", "think", "look", "want", "give", "use", "find", "tell", "ask",
                                      "good", "new", "first", "last", "long", "great", "little", "own", "other",
                                      "old", "right", "big", "high", "different", "small", "large", "next",
                                      "early", "young", "important", "few", "public", "bad", "same", "able"};
        const qsizetype size = quick() ? (1 << 20) : 20 * 1000 * 1000;
        QRandomGenerator rng(12345);
        QByteArray out;
        out.reserve(size + 32);
        while (out.size() < size) {
            out += words[rng.bounded(int(std::size(words)))];
            out += rng.bounded(14) == 0 ? ". " : " ";
        }
        out.truncate(size);
        return out;
    }();
    return text;
}

void decodeStream(benchmark::State& state, const QByteArray& stream, qsizetype rawSize)
{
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
    if (raw.isEmpty()) {
        state.SkipWithError("vector missing");
        return;
    }
    qsizetype packed = 0;
    for (auto _ : state) {
        QByteArray out = lzfseCompress(raw);
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * raw.size());
    state.counters["ratio"] = double(packed) / double(raw.size());
}

void registerVectors()
{
    static const char* throughput[] = {"text-69k", "mixed-300k", "records"};
    for (const char* name : throughput) {
        benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), [name](benchmark::State& s) {
            const QByteArray raw = readVector(name, "raw");
            decodeStream(s, readVector(name, "lzfse"), raw.size());
        })->Unit(benchmark::kMicrosecond);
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
            qsizetype ours = 0;
            for (auto _ : s)
                ours = lzfseCompress(raw).size();
            const qsizetype allowed = std::max<qsizetype>(reference.size() / 10, 64);
            s.counters["ours"] = double(ours);
            s.counters["reference"] = double(reference.size());
            s.counters["within"] = ours <= reference.size() + allowed ? 1 : 0;
            if (ours > reference.size() + allowed)
                s.SkipWithError("compressed size above the allowance");
        })->Iterations(1);
    }
}

void Words20M_Decode(benchmark::State& state)
{
    const QByteArray& text = wordsText();
    decodeStream(state, lzfseCompress(text), text.size());
}
BENCHMARK(Words20M_Decode)->Unit(benchmark::kMillisecond);

void Words20M_Encode(benchmark::State& state)
{
    encodeInput(state, wordsText());
}
BENCHMARK(Words20M_Encode)->Unit(benchmark::kMillisecond);

void Words20M_StreamingFilter(benchmark::State& state)
{
    const QByteArray& text = wordsText();
    for (auto _ : state) {
        qsizetype total = 0;
        OutputFilter filter(FilterOperation::Compress, Algorithm::Lzfse,
                            [&](const QByteArray& block) { total += block.size(); });
        for (qsizetype at = 0; at < text.size(); at += 32768)
            filter.write(QByteArrayView(text).sliced(at, std::min<qsizetype>(32768, text.size() - at)));
        filter.write({});
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(Words20M_StreamingFilter)->Unit(benchmark::kMillisecond);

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
        if (std::strcmp(argv[i], "--fresh-memory") == 0) {
            fresh = true;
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
    registerVectors();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
