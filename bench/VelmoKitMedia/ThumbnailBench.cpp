// Thumbnails of large camera-sized images, as the capture makes them.
#include "VelmoKit/Media/ImageHelpers.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>

namespace {

QSize sourceSize()
{
    // 12 million pixels for a full run, 480,000 for a quick one.
    return qEnvironmentVariableIsSet("VELMO_BENCH_QUICK") ? QSize(800, 600) : QSize(4000, 3000);
}

QByteArray encoded(const char* format)
{
    const QSize size = sourceSize();
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    // Squares of 50 pixels cover the image, 80 by 60 of them at full size. The hue comes from
    // column and row: x = 100, y = 50 gives 2 * 7 + 1 * 13 = 27. The remainder keeps it within the
    // 0 to 359 that fromHsv accepts.
    for (int y = 0; y < size.height(); y += 50)
        for (int x = 0; x < size.width(); x += 50)
            p.fillRect(x, y, 50, 50, QColor::fromHsv((x / 50 * 7 + y / 50 * 13) % 360, 200, 220));
    // The painter has to let go of the image before it is saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

void BM_Thumbnail(benchmark::State& state, const char* format)
{
    // Drawing and encoding happen here, before the timed loop.
    const QByteArray bytes = encoded(format);
    for (auto _ : state) {
        auto thumb = ImageHelpers::thumbnail(bytes, ImageHelpers::standardMaxSize);
        benchmark::DoNotOptimize(thumb);
    }
    // The rate counts encoded bytes, not pixels, so JPEG and PNG rates don't compare directly.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// For comparison: decode at full size, then scale.
void BM_FullDecodeThenScale(benchmark::State& state, const char* format)
{
    const QByteArray bytes = encoded(format);
    for (auto _ : state) {
        auto full = ImageHelpers::imageFromData(bytes);
        QImage scaled = ImageHelpers::scaleToMaxSize(*full, ImageHelpers::standardMaxSize);
        benchmark::DoNotOptimize(scaled);
    }
}

BENCHMARK_CAPTURE(BM_Thumbnail, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullDecodeThenScale, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, png, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullDecodeThenScale, png, "png")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // QGuiApplication picks its platform when constructed, so the default must be set before it. A
    // value already set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
