// The release-notes window, offscreen: made and shown with a note of four
// highlights, from the presentation to the window painted; goal < 50 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/InfoScreens/ReleaseNotesPresentation.h"

#include <QApplication>
#include <QPixmap>

namespace {

// Builds a fixed note once and then, in each round, has one presenter show it, draws the window
// into a pixmap and closes it. Showing and drawing are timed; closing and deleting are not. The
// presenter is kept across rounds, so a closed window has to be gone before the next presentation.
ReleaseNoteContent fourHighlights()
{
    ReleaseNoteContent c;
    c.id = QStringLiteral("2.4");
    c.title = QStringLiteral("What's New in Velmo 2.4");
    c.subtitle = QStringLiteral("Lists that sort themselves");
    c.language = QStringLiteral("en");
    const QStringList symbols{QStringLiteral("star.fill"), QStringLiteral("bolt.fill"), QStringLiteral("keyboard"),
                              QStringLiteral("photo")};
    // The counter picks both the symbol and the tint, so it must not run past the four symbols
    // listed above.
    for (int i = 0; i < 4; ++i)
        c.highlights.push_back({symbols[i], ReleaseNoteTint(i), QStringLiteral("Highlight %1").arg(i),
                                QStringLiteral("A sentence or two about what this change does for the people who copy all day.")});
    c.sections = {{ReleaseNoteSectionKind::new_, {QStringLiteral("One"), QStringLiteral("Two")}},
                  {ReleaseNoteSectionKind::fixed, {QStringLiteral("Three")}}};
    return c;
}

void BM_ReleaseNotesWindowShown(benchmark::State& state)
{
    auto settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.bench.release-notes"));
    WindowViewModel model(settings);
    ReleaseNotesPresenter::Services services;
    // Only a pointer is handed over; the model is declared before the presenter and so outlives
    // it.
    services.windowViewModel = &model;
    services.settings = settings;
    services.version = ReleaseNotesVersion(QStringLiteral("2.4"), QStringLiteral("240"));
    services.appIcon = QApplication::windowIcon();
    services.environment = ReleaseNotesBrowserEnvironment::production();
    ReleaseNotesPresenter presenter(services);
    const ReleaseNoteContent content = fourHighlights();
    for (auto _ : state) {
        presenter.presentReleaseNotes(content);
        // grab() renders the window at once, without waiting for a paint event from the event
        // loop.
        const QPixmap pixels = presenter.windowController()->window()->grab();
        benchmark::DoNotOptimize(pixels);
        state.PauseTiming();
        presenter.windowController()->close();
        // No event loop runs between rounds, so objects marked for later deletion are deleted here
        // by hand; otherwise they could pile up and slow the following rounds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Restarted before the round ends, so that the next presentation is timed from its first
        // step.
        state.ResumeTiming();
    }
    state.SetLabel("goal < 50 ms");
}
BENCHMARK(BM_ReleaseNotesWindowShown)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The window and its pixmap need a GUI application, and widgets need QApplication in
    // particular.
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
