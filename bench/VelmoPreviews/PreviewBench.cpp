// The quick preview of items made by the capture, offscreen: content loaded
// and the preview painted, for
// - a 20 KB RTF; goal < 30 ms;
// - a 12-megapixel PNG; goal < 150 ms (its thumbnail first; the time until
//   the full image replaced it is measured apart);
// - a 5 MB PDF; goal < 200 ms;
// and one step of a resize handle's drag (applied and painted); goal < 8 ms.
// Quick runs (CTest) use small inputs.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QPixmap>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <memory>

using namespace platform;

namespace {

QByteArray rtfOfAbout(int bytes)
{
    QByteArray rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red20\\green20\\blue20;\\red200\\green30\\blue30;}\\f0\\fs24 ";
    int n = 0;
    while (rtf.size() < bytes) {
        rtf += (n % 3 == 0 ? "\\cf2\\b " : "\\cf1\\b0 ") + QByteArray("Paragraph ") + QByteArray::number(n)
            + " with some words that wrap across the preview's width.\\par ";
        ++n;
    }
    return rtf + "}";
}

// A photo-like image: smooth gradients with noise, so PNG compresses it only
// part way.
QByteArray photoPNG(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28);
            line[x] = qRgb((x * 255 / width + noise) & 0xff, (y * 255 / height + noise) & 0xff, ((x + y) / 16 + noise) & 0xff);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return bytes;
}

// Pages of text, each with a noisy picture, up to about `bytes`.
QByteArray pdfOfAbout(qint64 bytes)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QImage picture(600, 400, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int page = 0; data.size() < bytes && page < 200; ++page) {
        if (page > 0)
            writer.newPage();
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                line[x] = seed | 0xff000000u;
            }
        }
        painter.drawImage(QRect(400, 400, 4000, 2600), picture);
        for (int line = 0; line < 40; ++line)
            painter.drawText(QPointF(400, 3400 + line * 200), QStringLiteral("Page %1, line %2 of the report").arg(page).arg(line));
        buffer.seek(buffer.size());
    }
    painter.end();
    return data;
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    ObjectPtr rtf;
    ObjectPtr png;
    ObjectPtr pdf;

    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.previews"));
        settings->setBool(QStringLiteral("enableLinkPreview"), false);
        const bool quick = benchsupport::quick();
        rtf = capture(QStringLiteral("public.rtf"), rtfOfAbout(quick ? 2000 : 20000));
        png = capture(QStringLiteral("public.png"), quick ? photoPNG(400, 300) : photoPNG(4000, 3000));
        pdf = capture(QStringLiteral("com.adobe.pdf"), pdfOfAbout(quick ? 50000 : 5 * 1024 * 1024));
    }

    ObjectPtr capture(const QString& type, const QByteArray& data)
    {
        PasteboardCapture capture(*store, settings);
        capture.setSoundPlayer([] {});
        MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange({benchsupport::pasteboardItem(type, data)});
        capture.capturePasteboard(pasteboard, RunningApplication{QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), 1},
                                  false, PasteboardReadPolicy{}, std::nullopt);
        while (capture.pendingJobs() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        store->viewContext()->refreshAllObjects();
        return pasteitem::fetchLatestPasteItem(*store->viewContext());
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The item as the browser holds it when the user opens its preview: its
// content not read yet, its card's thumbnail decoded.
void forgetContent(const ObjectPtr& item)
{
    Fixture& f = fixture();
    f.store->viewContext()->refreshAllObjects();
    PasteItemImageCache::shared().removeAll();
    pasteitem::getThumbnailImage(*item);
}

// Until the preview is painted with what it shows first; with
// `untilFullImage`, until an image shown first as its thumbnail is painted
// from its full decode.
void showPreview(benchmark::State& state, const ObjectPtr& item, const char* goal, bool untilFullImage = false)
{
    Fixture& f = fixture();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* preview = new QuickPreviewController(*f.settings, QuickPreviewController::Presentation::popover, &window);
    layout->addWidget(preview);
    preview->popover = &window;
    window.resize(720, 540);
    window.show();
    QCoreApplication::processEvents();
    QPixmap target(window.size());
    bool decoded = false;
    QObject::connect(preview, &QuickPreviewController::imageDecodeFinished, preview, [&](bool ok) { decoded = ok; });
    forgetContent(item);
    for (auto _ : state) {
        decoded = false;
        preview->currentContentSize = preview->loadPreview(item);
        QCoreApplication::sendPostedEvents();
        window.render(&target);
        if (untilFullImage && preview->isDecodingImage()) {
            while (preview->isDecodingImage())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (!decoded)
                state.SkipWithError("the full image did not decode");
            window.render(&target);
        }
        state.PauseTiming();
        preview->resetViews();
        QCoreApplication::processEvents();
        forgetContent(item);
        state.ResumeTiming();
    }
    state.SetLabel(goal);
}

void BM_ShowRtf(benchmark::State& state) { showPreview(state, fixture().rtf, "goal < 30 ms"); }
BENCHMARK(BM_ShowRtf)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ShowPng12MP(benchmark::State& state) { showPreview(state, fixture().png, "goal < 150 ms"); }
BENCHMARK(BM_ShowPng12MP)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same until the full image replaced the thumbnail (no goal: the
// preview is on screen before).
void BM_ShowPng12MPFullImage(benchmark::State& state)
{
    showPreview(state, fixture().png, "thumbnail replaced by the full image", true);
}
BENCHMARK(BM_ShowPng12MPFullImage)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ShowPdf5MB(benchmark::State& state) { showPreview(state, fixture().pdf, "goal < 200 ms"); }
BENCHMARK(BM_ShowPdf5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One drag event on the side handle: the new size applied, laid out and painted.
void BM_ResizeStep(benchmark::State& state)
{
    Fixture& f = fixture();
    QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* preview = new QuickPreviewController(*f.settings, QuickPreviewController::Presentation::popover, &window);
    layout->addWidget(preview);
    preview->popover = &window;
    preview->screenAreaProvider = [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); };
    preview->loadPreview(f.rtf);
    window.setGeometry(200, 100, 700, 500);
    window.show();
    QCoreApplication::processEvents();
    QuickPreviewResizeHandle* handle = preview->resizeHandles()[2];
    auto send = [&](QEvent::Type type, QPointF global) {
        const QPointF local = handle->mapFromGlobal(global);
        QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &event);
    };
    const QPointF start = handle->mapToGlobal(QPointF(2, 100));
    send(QEvent::MouseButtonPress, start);
    QPixmap target(1400, 900);
    int step = 0;
    for (auto _ : state) {
        // Wider and narrower by turns, 10 points a step.
        send(QEvent::MouseMove, start - QPointF((step++ % 2) * 10.0, 0));
        QCoreApplication::sendPostedEvents();
        window.render(&target);
    }
    send(QEvent::MouseButtonRelease, start);
    state.SetLabel("goal < 8 ms");
}
BENCHMARK(BM_ResizeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
