// The clipboard panel's share of its first show: create it, place it near
// the pointer and paint it once (empty content).

#include "bench/BenchSupport.h"

#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/PasteFloatPanel.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <memory>

namespace {

void BM_CreatePlacePaintPanel(benchmark::State& state)
{
    WindowViewModel model;
    const panelkit::ScreenLayout layout{{{QRectF(0, 0, 1920, 1080), QRectF(0, 30, 1920, 1050)}}, 0};
    QImage canvas(360, 1050, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        std::unique_ptr<PasteFloatPanel> panel(PasteFloatPanel::makeFloatPanel(model));
        panel->adjustOrigin(QPointF(800, 300), panelkit::EdgeInsets{20, 20, 20, 20}, layout);
        panel->show();
        QPainter painter(&canvas);
        panel->render(&painter);
        painter.end();
        benchmark::DoNotOptimize(canvas.constBits());
    }
    state.SetLabel("goal < 30 ms");
}
BENCHMARK(BM_CreatePlacePaintPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
