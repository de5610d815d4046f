// The clipboard viewer's model:
// - the items rebuilt for a 3000 x 2000 PNG plus four text types; goal < 150 ms;
// - an idle poll step (the change count unchanged); goal < 50 us;
// - the hex dump of 4096 bytes; goal < 1 ms.

#include "bench/BenchSupport.h"

#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace {

QByteArray screenshotPNG(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::black);
    for (int y = 20; y < height; y += 24)
        painter.drawText(10, y, QStringLiteral("Some text of a window in a screenshot, line %1").arg(y));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void BM_RebuildItemsForAnImageAndTexts(benchmark::State& state)
{
    const QSize size = benchsupport::quick() ? QSize(300, 200) : QSize(3000, 2000);
    UniversalPasteboard snapshot;
    const QByteArray text = QByteArray("A paragraph of copied text. ").repeated(200);
    snapshot.items = {{
        {QStringLiteral("public.png"), screenshotPNG(size.width(), size.height())},
        {QStringLiteral("public.utf8-plain-text"), text},
        {QStringLiteral("public.html"), "<html><body><p>" + text + "</p></body></html>"},
        {QStringLiteral("public.rtf"), "{\\rtf1\\ansi " + text + "\\par}"},
        {QStringLiteral("dyn.mime.text/x-moz-url"), "https://example.com/"},
    }};
    for (auto _ : state) {
        const auto items = PasteboardViewerViewModel::makeItems(snapshot);
        if (items.size() != 1 || items[0].entries.size() != 5)
            state.SkipWithError("wrong items");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_RebuildItemsForAnImageAndTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdlePollStep(benchmark::State& state)
{
    platform::MemoryPasteboard board;
    board.simulateExternalChange({benchsupport::pasteboardItem(QStringLiteral("public.utf8-plain-text"), "copied")});
    PasteboardViewerViewModel model(&board);
    model.refresh();
    const int reads = model.contentReadCount();
    for (auto _ : state)
        model.pollPasteboards();
    if (model.contentReadCount() != reads)
        state.SkipWithError("an idle step read the clipboard");
}
BENCHMARK(BM_IdlePollStep)->Unit(benchmark::kMicrosecond);

void BM_HexDump4096(benchmark::State& state)
{
    QByteArray bytes(4096, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31);
    for (auto _ : state)
        benchmark::DoNotOptimize(pasteboardpreview::hexDump(bytes, 4096, 16));
}
BENCHMARK(BM_HexDump4096)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QGuiApplication>(argc, argv);
}
