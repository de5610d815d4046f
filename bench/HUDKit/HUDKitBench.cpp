// The cost of a HUD on the main thread: presenting a status message (model,
// a fresh container, measuring and placing the panel, its second layout pass)
// and moving a progress bar in place. Goals: a presentation under 5 ms, a
// progress update under 0.5 ms, so a copy command's confirmation never
// delays the app.

#include "HUDKit/HUD.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

void BM_PresentStatus(benchmark::State& state)
{
    HUD::showStatus(QStringLiteral("warm-up"));
    settle();
    HUD::dismiss();
    for (auto _ : state) {
        HUD::showStatus(QStringLiteral("Copied 3 Items"), HUDStyle::Info, HUDPlacement::Card);
        settle();
        HUD::dismiss();
    }
    state.SetLabel("goal: < 5 ms");
}
BENCHMARK(BM_PresentStatus)->Unit(benchmark::kMillisecond);

void BM_ProgressInPlace(benchmark::State& state)
{
    HUD::showProgress(QStringLiteral("Importing"), 0);
    settle();
    double value = 0;
    for (auto _ : state) {
        value = value >= 1 ? 0 : value + 0.01;
        HUD::showProgress(QStringLiteral("Importing"), value);
        settle();
    }
    HUD::dismiss();
    state.SetLabel("goal: < 0.5 ms");
}
BENCHMARK(BM_ProgressInPlace)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
