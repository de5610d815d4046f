// The clipboard viewer on a real X server while another program copies a
// 30 MB text and a 6000 x 4000 PNG: the longest time its window's thread
// did not turn (goal < 50 ms), from the copy until both previews are built,
// and the growth of resident memory (counter "rss_growth_mb", goal < 100).
// Quick runs (CTest) use a 3 MB text and a 600 x 400 PNG.

#include "bench/BenchSupport.h"
#include "bench/VelmoPasteboardViewer/ScreenshotPng.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "TestSupport/X11SelectionOwner.h"
#include "Velmo/PasteboardViewer/PasteboardViewerScreen.h"
#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <unistd.h>

namespace {

// The second field of statm is the number of resident pages: 25,600 pages of 4,096 bytes give 100
// MB. Returns 0 when the file cannot be opened or has too few fields.
double residentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

void BM_LongestStallWhileALargeTextAndImageAreCopied(benchmark::State& state)
{
    const bool quick = benchsupport::quick();
    // The line is 56 bytes long, so the full run's 551,882 copies make 30,905,392 bytes, a little
    // under 30 MB of 1024 x 1024.
    const QByteArray text = QByteArray("A line of a long log that another program copied whole.\n")
                                .repeated(quick ? 3 * 1024 * 1024 / 57 : 30 * 1024 * 1024 / 57);
    const QByteArray png = quick ? screenshotPNG(600, 400) : screenshotPNG(6000, 4000);
    PasteboardViewerEnvironment environment;
    environment.settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.bench.pasteboard-viewer-x11"));
    double growth = 0;
    for (auto _ : state) {
        PasteboardViewerScreen screen(environment);
        screen.show();
        QCoreApplication::processEvents();
        // Taken once the window is up, so its own memory is not counted as growth.
        const double before = residentMB();
        qint64 longest = 0;
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticks;
        ticks.setInterval(2);
        // The timer fires on the window's thread, so a blocked thread delays the tick and the gap
        // shows the stall. A 40 ms block gives a gap of about 40 to 42 ms.
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        ticks.start();
        {
            // Read before the owner exists, so its copy cannot slip in unnoticed.
            const qint64 seen = platform::Pasteboard::general()->changeCount();
            // The owner lives until the end of this block, so it can serve the data for as long as
            // the viewer reads.
            testsupport::TestSelectionOwner owner({{"UTF8_STRING", text, true, true}, {"image/png", png, true, true}});
            QElapsedTimer deadline;
            deadline.start();
            const auto shown = [&] {
                const auto& items = screen.model().items();
                return !screen.model().isReading() && !items.isEmpty() && items[0].entries.size() >= 2;
            };
            while (platform::Pasteboard::general()->changeCount() == seen && deadline.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Asks for the new content directly, so the result does not hang on when the viewer
            // next polls.
            screen.model().refresh();
            // The deadline is not restarted: the 60 seconds include the wait for the change count.
            while (!shown() && deadline.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!shown())
                state.SkipWithError("the viewer did not show the copy");
            growth = std::max(growth, residentMB() - before);
        }
        ticks.stop();
        // The reported time is the longest gap, not the length of the iteration: 40,000,000 ns
        // become 0.04 s.
        state.SetIterationTime(double(longest) / 1e9);
        screen.close();
    }
    state.counters["rss_growth_mb"] = growth;
    state.SetLabel("goal < 50 ms, rss_growth_mb < 100");
}
// The count is fixed because the library would otherwise repeat the costly copy until these short
// manual times added up to its minimum.
BENCHMARK(BM_LongestStallWhileALargeTextAndImageAreCopied)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
