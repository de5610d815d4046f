// From a pasteboard change being seen to its item saved, without the timer:
// one check of the monitor (filters, read, capture entry, the source
// application and its icon) and the background store work, until the
// capture is delivered back on the main thread.

#include "bench/Store/StorePath.h"
#include "bench/VelmoMonitor/MonitorPipeline.h"

#include "VelmoKit/Store/ContentBlob.h"

#include <benchmark/benchmark.h>

#include <QDirIterator>
#include <QFile>

using namespace platform;

namespace {

using benchsupport::pasteboardItem;
using benchsupport::noisePNG;
using benchsupport::quick;
using monitorpipeline::Pipeline;

// A 1 KB text copied in an application with a 256x256 icon, with the given
// number of items already stored. Goal: under 3 ms.
void BM_CaptureText1KB(benchmark::State& state)
{
    Pipeline p;
    const qint64 stored = quick() ? state.range(0) / 100 : state.range(0);
    for (qint64 done = 0; done < stored; done += 5000) {
        QList<QByteArray> texts;
        for (qint64 i = done; i < std::min<qint64>(stored, done + 5000); ++i)
            texts << "stored " + QByteArray::number(i) + ' ' + benchsupport::englishLikeText(200, quint32(i));
        storepath::insertTexts(*p.store, texts);
    }
    const QByteArray filler(1000, 'a');
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray text = QByteArray::number(++n).rightJustified(24, '0') + filler;
        p.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.utf8-plain-text"), text.left(1024))});
        state.ResumeTiming();
        p.settle();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["stored_items"] = double(stored);
    state.counters["goal_ms"] = 3;
}
BENCHMARK(BM_CaptureText1KB)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePNG4MB(benchmark::State& state)
{
    Pipeline p;
    // About 4 MB of PNG (random pixels do not compress); small when quick.
    const int side = quick() ? 128 : 1024;
    quint32 seed = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray png = noisePNG(side, ++seed, false, 0);
        bytes += png.size();
        p.pasteboard.simulateExternalChange({pasteboardItem(QStringLiteral("public.png"), png)});
        state.ResumeTiming();
        p.settle();
    }
    state.SetBytesProcessed(bytes);
    state.counters["pngBytes"] = double(bytes) / double(std::max<qint64>(1, state.iterations()));
}
BENCHMARK(BM_CapturePNG4MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 2 : 12);

// Resident bytes at their peak since the last reset.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

qint64 folderBytes(const QString& path)
{
    qint64 total = 0;
    QDirIterator files(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        total += files.fileInfo().size();
    }
    return total;
}

// A very large text copied once: the peak memory above the copy itself and
// the store's size on disk right after the save, both against the copy's
// size. Goal: memory within twice the copy, disk within its compressed size
// plus the write-ahead log's bound. 100 MB (4 MB when quick).
void BM_CaptureVeryLargeText(benchmark::State& state)
{
    const qsizetype size = quick() ? (4 << 20) : 100'000'000;
    QByteArray text;
    text.reserve(size);
    for (quint32 seed = 0; text.size() < size; ++seed)
        text += benchsupport::englishLikeText(64 * 1024, seed) + '\n';
    text.truncate(size);
    for (auto _ : state) {
        Pipeline p;
        const qint64 storeBefore = folderBytes(p.dir.path());
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const qint64 before = peakResidentBytes();
        p.copy(text);
        state.counters["peak_over_copy"] = double(peakResidentBytes() - before) / double(size);
        state.counters["disk_over_copy"] = double(folderBytes(p.dir.path()) - storeBefore) / double(size);
        state.counters["compressed_over_copy"] =
            double(Compressor::process(platform::compression::FilterOperation::Compress, text,
                                       platform::compression::Algorithm::Lzfse)
                       .size())
            / double(size);
    }
    state.counters["copy_mb"] = double(size) / 1e6;
    state.counters["goal_peak_over_copy"] = 2;
}
BENCHMARK(BM_CaptureVeryLargeText)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
