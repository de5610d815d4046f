// The clipboard viewer's model:
// - the items rebuilt for a 3000 x 2000 PNG plus four text types; goal < 150 ms;
// - an idle poll step (the change count unchanged); goal < 50 us;
// - the hex dump of 4096 bytes; goal < 1 ms.
// The window, offscreen:
// - opened on ten types with a 3000 x 2000 PNG, to its first paint; goal < 300 ms;
// - a switch to another entry; goal < 16 ms;
// - the raw bytes re-flowed after a resize of the inspector; goal < 5 ms.

#include "bench/BenchSupport.h"
#include "bench/VelmoPasteboardViewer/ScreenshotPng.h"

#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/PasteboardViewer/PasteboardViewerScreen.h"
#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include "Platform/Defaults/UserDefaults.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace {

void BM_RebuildItemsForAnImageAndTexts(benchmark::State& state)
{
    const QSize size = benchsupport::quick() ? QSize(300, 200) : QSize(3000, 2000);
    UniversalPasteboard snapshot;
    // The sentence is 28 bytes long, so 200 copies make 5,600 bytes of text.
    const QByteArray text = QByteArray("A paragraph of copied text. ").repeated(200);
    // The outer list holds the items and the inner one the types of an item: one item with five
    // types, which the check in the loop counts on.
    snapshot.items = {{
        {QStringLiteral("public.png"), screenshotPNG(size.width(), size.height())},
        {QStringLiteral("public.utf8-plain-text"), text},
        {QStringLiteral("public.html"), "<html><body><p>" + text + "</p></body></html>"},
        {QStringLiteral("public.rtf"), "{\\rtf1\\ansi " + text + "\\par}"},
        {QStringLiteral("dyn.mime.text/x-moz-url"), "https://example.com/"},
    }};
    for (auto _ : state) {
        // Called on a ready snapshot, without a model or a pasteboard, so only the rebuilding is
        // timed.
        const auto items = PasteboardViewerViewModel::makeItems(snapshot);
        // The item count is tested first, so items[0] is not touched when the list is empty.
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
    // Lets the model take in the copied text before the loop. Without it the first poll could find
    // a new change count and would not be an idle step.
    model.refresh();
    // Taken after the refresh, so the reads made by the refresh do not count against the idle
    // steps.
    const int reads = model.contentReadCount();
    for (auto _ : state)
        model.pollPasteboards();
    // Compared once after the loop, which keeps the timed body down to the poll itself.
    if (model.contentReadCount() != reads)
        state.SkipWithError("an idle step read the clipboard");
}
BENCHMARK(BM_IdlePollStep)->Unit(benchmark::kMicrosecond);

void BM_HexDump4096(benchmark::State& state)
{
    QByteArray bytes(4096, '\0');
    // The cast keeps the low eight bits: i = 9 gives 279, stored as 23. As 31 is odd, every run of
    // 256 bytes holds each value once, so the 4096 bytes hold each value 16 times.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31);
    for (auto _ : state)
        benchmark::DoNotOptimize(pasteboardpreview::hexDump(bytes, 4096, 16));
}
BENCHMARK(BM_HexDump4096)->Unit(benchmark::kMicrosecond);

// One item with ten types, not ten items. BM_OpenWindowOnTenTypes checks for exactly ten entries,
// so a type added or removed here must be matched there.
QList<platform::PasteboardItem> tenTypes()
{
    const QSize size = benchsupport::quick() ? QSize(300, 200) : QSize(3000, 2000);
    const QByteArray text = QByteArray("A paragraph of copied text. ").repeated(200);
    platform::PasteboardItem item;
    item.setData(screenshotPNG(size.width(), size.height()), QStringLiteral("public.png"));
    item.setData(text, QStringLiteral("public.utf8-plain-text"));
    item.setData("<p>" + text + "</p>", QStringLiteral("public.html"));
    item.setData("{\\rtf1\\ansi " + text + "\\par}", QStringLiteral("public.rtf"));
    item.setData("https://example.com/page", QStringLiteral("public.url"));
    item.setData(R"({"b": [1, 2, 3], "a": {"c": true}})", QStringLiteral("public.json"));
    item.setData(QByteArray(5000, '\x01'), QStringLiteral("com.example.binary"));
    item.setData("file:///home/user/a.txt", QStringLiteral("public.file-url"));
    item.setData(text.left(300), QStringLiteral("dyn.mime.text/x-moz-url-priv"));
    // Only the header looks like a PDF; there is no document behind it to render.
    item.setData("%PDF-1.4 not a real document", QStringLiteral("com.adobe.pdf"));
    return {item};
}

// The environment points to the fixture's own board, so a fixture must stay where it was made and
// outlive the screens opened on it. The benches declare it before the screen for that reason.
struct WindowFixture {
    platform::MemoryPasteboard board;
    PasteboardViewerEnvironment environment;
    WindowFixture()
    {
        board.simulateExternalChange(tenTypes());
        environment.pasteboard = &board;
        environment.settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.bench.pasteboard-viewer"));
    }
};

void BM_OpenWindowOnTenTypes(benchmark::State& state)
{
    WindowFixture f;
    for (auto _ : state) {
        // A new screen for each iteration, so that its construction is part of the time.
        PasteboardViewerScreen screen(f.environment);
        screen.show();
        // Grabbing renders the window at once, so the first paint falls inside the iteration
        // instead of waiting for the event loop.
        screen.grab();
        if (screen.model().items().size() != 1 || screen.model().items()[0].entries.size() != 10)
            state.SkipWithError("wrong items");
        // Closing is not part of the opening that is measured.
        state.PauseTiming();
        screen.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWindowOnTenTypes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwitchEntry(benchmark::State& state)
{
    WindowFixture f;
    PasteboardViewerScreen screen(f.environment);
    screen.show();
    // Read straight after show() with no events processed in between, so the model must already
    // hold its items here. The list is a copy, and its ids stay usable while the selection
    // changes.
    const auto entries = screen.model().items()[0].entries;
    int i = 0;
    for (auto _ : state) {
        // The index goes up before use: with ten entries the steps select 1, 2, up to 9, then 0,
        // so no step selects the entry of the step before.
        screen.setSelectedEntryID(entries[++i % entries.size()].id);
        screen.grab();
    }
    screen.close();
}
BENCHMARK(BM_SwitchEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReflowDumpOnResize(benchmark::State& state)
{
    PasteboardViewerInspector inspector;
    inspector.resize(320, 700);
    inspector.show();
    PasteboardViewerEntry entry;
    entry.id = QStringLiteral("item-0-entry-0-x");
    entry.type = QStringLiteral("com.example.binary");
    // The entry carries the first 512 bytes while byteCount gives 5000, as for content of which
    // only a prefix is kept.
    entry.rawBytesPrefix = QByteArray(512, 'x');
    entry.byteCount = 5000;
    inspector.setEntry(QStringLiteral("Item 1"), entry);
    // Lets the first layout and paint happen, so that the row width read below is one that was
    // really painted.
    QCoreApplication::processEvents();
    bool wide = false;
    int painted = inspector.rawBytes()->paintedBytesPerRow();
    for (auto _ : state) {
        wide = !wide;
        // The widths alternate, starting with 560. Both differ from the initial 320, so the first
        // step is a real resize too.
        inspector.resize(wide ? 560 : 260, 700);
        QCoreApplication::processEvents();
        // Each step ends once the dump is on screen at its new width.
        const int now = inspector.rawBytes()->paintedBytesPerRow();
        // Fails when the painted row width is still that of the last step, or differs from what
        // the inspector now asks for. The two widths must therefore lead to different numbers of
        // bytes per row.
        if (now == painted || now != inspector.bytesPerRow())
            state.SkipWithError("the dump was not repainted at its new width");
        painted = now;
    }
}
BENCHMARK(BM_ReflowDumpOnResize)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
