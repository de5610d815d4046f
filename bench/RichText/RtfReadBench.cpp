// Reading and writing RTF of the size rich clipboard copies reach.
#include "Platform/RichText/Rtf.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace platform::richtext;

// A word-processor-like document of about `bytes` bytes: font and colour
// tables, styled runs, \'hh and \uN characters, fields, skipped pictures.
QByteArray makeDocument(qsizetype bytes)
{
    // The colour table opens with an empty entry, index 0, so \cf2 below means the red 200, 30, 40
    // and \highlight3 the yellow. Font 1 has its own Cyrillic charset, which governs the \'hh
    // bytes in its runs instead of code page 1252.
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
                     "{\\f1\\froman\\fcharset204 Times New Roman Cyr;}}\n"
                     "{\\colortbl;\\red0\\green0\\blue0;\\red200\\green30\\blue40;\\red255\\green255\\blue0;}\n"
                     "{\\*\\generator Bench;}{\\stylesheet{\\s0 Normal;}}\n";
    int i = 0;
    // Size is checked before each paragraph, so the result runs slightly over `bytes`.
    while (rtf.size() < bytes) {
        // Indents cycle through five steps: paragraph 7 gets 7 % 5 * 360 = 720.
        rtf += "\\pard\\ql\\li" + QByteArray::number(i % 5 * 360) + "\\sa120 {\\f0\\fs22 Paragraph "
            + QByteArray::number(i) + " with }{\\b\\cf2 bold red} text, caf\\'e9 \\u8364? and "
            "{\\i\\highlight3 highlighted words}, {\\f1 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}.\\tab "
            "{\\field{\\*\\fldinst{HYPERLINK \"https://example.com/" + QByteArray::number(i)
            + "\"}}{\\fldrslt{\\ul\\cf2 a link}}} and some plain text to fill the line.\\par\n";
        // Paragraph 0 qualifies too, so even a short document contains a picture.
        if (i % 50 == 0)
            rtf += "{\\*\\shppict{\\pict\\pngblip " + QByteArray(512, 'a') + "}}\n";
        ++i;
    }
    // Closes the group opened by {\rtf1.
    rtf += "}";
    return rtf;
}

qsizetype documentSize()
{
    return std::getenv("VELMO_BENCH_QUICK") ? 64 * 1024 : 1024 * 1024;
}

void BM_ReadRtf(benchmark::State& state)
{
    const QByteArray rtf = makeDocument(documentSize());
    for (auto _ : state) {
        // The string is built and destroyed inside the loop, so its destruction is timed too.
        AttributedString s = readRtf(rtf);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * rtf.size());
}
BENCHMARK(BM_ReadRtf)->Unit(benchmark::kMillisecond);

void BM_WriteRtf(benchmark::State& state)
{
    // Parsed once beforehand, so only writing is timed.
    const AttributedString s = readRtf(makeDocument(documentSize()));
    for (auto _ : state) {
        QByteArray out = writeRtf(s);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteRtf)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
