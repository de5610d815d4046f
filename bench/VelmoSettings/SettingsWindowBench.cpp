// The settings window, offscreen:
// - a window made and first shown on Shortcuts, from the request to the
//   window painted; goal < 150 ms;
// - a switch between two panes already made (Shortcuts, Labs), painted;
//   goal < 30 ms;
// - the size of a history folder of 10,000 files in 100 subfolders, as the
//   Advanced pane computes it off the GUI thread; goal < 200 ms;
// - the live sync log sheet opened on the 500 entries the engine retains,
//   from the opening to the sheet painted with its last row in view;
//   goal < 50 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Settings/AdvancedViewController.h"
#include "Velmo/Settings/PreferencesWindowController.h"
#include "Velmo/Settings/SyncLiveLogView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent>

namespace {

using Tab = WindowViewModel::PreferenceTab;

std::shared_ptr<platform::UserDefaults> settings()
{
    static auto suite = [] {
        auto s = platform::UserDefaults::suite(QStringLiteral("app.velmo.bench.settings"));
        AppSettings::registerDefaults(*s);
        return s;
    }();
    return suite;
}

void BM_FirstShowOnShortcuts(benchmark::State& state)
{
    WindowViewModel model(settings());
    for (auto _ : state) {
        PreferencesWindowRequests requests(model, PreferencesEnvironment{settings(), [] { return QString(); }});
        requests.showPreferences(Tab{Tab::Kind::shortcuts});
        const QPixmap pixels = requests.preferencesWindowController()->window()->grab();
        benchmark::DoNotOptimize(pixels);
        state.PauseTiming();
        requests.preferencesWindowController()->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.SetLabel("goal < 150 ms");
}
BENCHMARK(BM_FirstShowOnShortcuts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaneSwitch(benchmark::State& state)
{
    WindowViewModel model(settings());
    PreferencesWindowRequests requests(model, PreferencesEnvironment{settings(), [] { return QString(); }});
    requests.showPreferences(Tab{Tab::Kind::shortcuts});
    PreferencesWindowController* controller = requests.preferencesWindowController();
    controller->showLabs();
    bool labs = false;
    for (auto _ : state) {
        labs ? controller->showLabs() : controller->showShortcuts();
        labs = !labs;
        const QPixmap pixels = controller->window()->grab();
        benchmark::DoNotOptimize(pixels);
    }
    state.SetLabel("goal < 30 ms");
}
BENCHMARK(BM_PaneSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderSize(benchmark::State& state)
{
    const int files = benchsupport::quick() ? 1000 : 10000;
    QTemporaryDir dir;
    for (int d = 0; d < 100; ++d) {
        const QString sub = dir.filePath(QStringLiteral("d%1").arg(d));
        QDir().mkpath(sub);
        for (int f = 0; f < files / 100; ++f) {
            QFile file(sub + QStringLiteral("/f%1").arg(f));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(100 + f, 'x'));
        }
    }
    for (auto _ : state) {
        // Off the GUI thread, as the pane asks for it.
        const qint64 size = QtConcurrent::run([&dir] { return directorySize(dir.path()); }).result();
        if (size <= 0)
            state.SkipWithError("no size");
        benchmark::DoNotOptimize(size);
    }
    state.counters["files"] = files;
    state.SetLabel("goal < 200 ms");
}
BENCHMARK(BM_FolderSize)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

void BM_LiveLogOf500Entries(benchmark::State& state)
{
    platform::BroadcastStream<SyncLogEntry> log(platform::ReplayPolicy::All);
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < 500; ++i)
        log.send({QUuid::createUuid(), start.addSecs(i),
                  i % 50 == 49 ? SyncLogEntry::Level::error : SyncLogEntry::Level::info,
                  QStringLiteral("Uploaded batch %1 of 500: 12 records, 3 assets").arg(i + 1), std::nullopt});
    SyncLiveLogSource source;
    source.logUpdates = [&log] { return log.subscribe(); };
    for (auto _ : state) {
        SyncLiveLogDialog sheet(source, [] {});
        sheet.show();
        while (sheet.viewModel()->lines().size() < 500 || sheet.isScrollPending())
            QCoreApplication::processEvents();
        const QPixmap pixels = sheet.grab();
        benchmark::DoNotOptimize(pixels);
        if (sheet.viewModel()->lines().size() != 500)
            state.SkipWithError("not every entry was shown");
        state.PauseTiming();
        sheet.hide();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.SetLabel("goal < 50 ms");
}
BENCHMARK(BM_LiveLogOf500Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
