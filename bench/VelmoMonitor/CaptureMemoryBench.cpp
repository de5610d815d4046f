// Resident memory of a process that has made 10,000 captures of 1 KB texts
// through the monitor and the capture entry (see MonitorPipeline.h), each
// copied in an application with an icon, with the event loop run after
// each as the program does. Goal: at most 45 MB. Reported before and after
// malloc_trim, which hands back what the allocator keeps of freed memory.
// VELMO_BENCH_QUICK=1 makes 300 captures.

#include "bench/VelmoMonitor/MonitorPipeline.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return double(line.mid(6).trimmed().split(' ').first().toLongLong()) / 1024.0;
    return -1;
}

void ResidentAfterCaptures(benchmark::State& state)
{
    const int captures = benchsupport::quick() ? 300 : 10000;
    for (auto _ : state) {
        monitorpipeline::Pipeline pipeline;
        QCoreApplication::processEvents();
        state.counters["rss_opened_mb"] = residentMegabytes();
        for (int i = 0; i < captures; ++i) {
            pipeline.copy(QByteArray::number(i) + ' ' + benchsupport::englishLikeText(1024, quint32(i)));
            QCoreApplication::processEvents();
        }
        state.counters["rss_mb"] = residentMegabytes();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        state.counters["rss_trimmed_mb"] = residentMegabytes();
    }
    state.counters["captures"] = captures;
    state.counters["goal_mb"] = 45;
    state.SetLabel("goal: at most 45 MB resident");
}
BENCHMARK(ResidentAfterCaptures)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
