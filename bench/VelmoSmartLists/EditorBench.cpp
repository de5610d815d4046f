// The smart-list editor, offscreen, with 300 recorded applications whose
// desktop entries are on disk:
// - opening the editor for a smart list of five conditions (one on an
//   application, whose menu holds all 300 with their icons): from the
//   request to the window painted; goal < 100 ms;
// - saving the selected smart list (an application, a text and this week)
//   over 100,000 items (2,000 when run by CTest): from Save to the first
//   page of the new rule's items painted in the panel's browser; goal < 100 ms.

#include "bench/BenchSupport.h"
#include "bench/VelmoSmartLists/RecordedApplications.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/SmartLists/EditSmartListWindowController.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <memory>

using namespace platform;

namespace {

// Also the number SetLabel's companion counter reports, so the count recorded on disk and the one
// shown in the results stay the same.
constexpr int kApplications = 300;

int itemCount() { return benchsupport::quick() ? 2000 : 100000; }

QString appID(int i) { return benchapplications::bundleID(i); }

FilterRule rule(const QString& keyword)
{
    // All three conditions must hold. With the fixture's items, the application leaves i % 10 == 1
    // and the fruit one in three of those, so one item in 30 fits before the week narrows it:
    // "pear" first at i = 1, "apple" first at i = 21.
    return FilterRule{QStringLiteral("Bench"), ComposeType::all,
                      {PredicateType::appBundleID(appID(1)), PredicateType::containText(keyword),
                       PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::thisWeek))}};
}

struct Fixture {
    // Declared first so it is destroyed last: the list and the store let go of the database before
    // its folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    ObjectPtr list;

    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.smartlists"));
        settings->setInteger(QStringLiteral("defaultListStyle"), 1);
        auto& view = *store->viewContext();
        benchapplications::recordApplications(dir.path(), view, kApplications);
        list = pastelist::createSmartList(rule(QStringLiteral("apple")), view);
        // Saves the recorded applications too, which recordApplications leaves unsaved in this
        // context.
        view.save();

        // The newest items copied over the last three weeks, from ten
        // applications; a third mention apples, a third pears.
        const ContextPtr context = store->newBackgroundContext();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const int n = itemCount();
        // Whole seconds, rounded down: 1,814,400 / 100,000 gives 18 s between items, and 907 s
        // with 2,000 items. Item 0 is the newest, and the age grows with i.
        const qint64 spacing = 21 * 86400 / n;
        // The block uses locals of this constructor by reference, so it has to finish before the
        // constructor goes on.
        context->performAndWait([&] {
            const char* const fruit[] = {"apple", "pear", "plum"};
            for (int i = 0; i < n; ++i) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue(QStringLiteral("text"),
                               QStringLiteral("copy %1 with a %2 in it").arg(i).arg(QLatin1String(fruit[i % 3])));
                item->setValue(QStringLiteral("appBundleID"), appID(i % 10));
                item->setValue(QStringLiteral("timestamp"), now.addSecs(-qint64(i) * spacing));
            }
            context->save();
        });
        // Handles what the background save left in the event queue now, not in the first measured
        // opening.
        drain();
    }

    static void drain()
    {
        // Several passes, as handling one event may queue another; a fixed number, so that a
        // steady stream of events cannot hold the caller.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    PasteListRef ref() const { return {list->objectID().uriString().toUtf8(), PasteListType::smart}; }
};

Fixture* sharedFixture = nullptr;

Fixture& fixture()
{
    if (!sharedFixture) {
        sharedFixture = new Fixture;
        // Runs as the application object is destroyed, so the store and its contexts go while Qt
        // is still there; a static object would outlive main.
        qAddPostRoutine([] {
            delete sharedFixture;
            sharedFixture = nullptr;
        });
    }
    return *sharedFixture;
}

// Waits until the controller's window has gone, outside the measured time.
void closeEditor(EditSmartListWindowRequests& requests)
{
    // The QPointer turns null when the window is destroyed, which is what ends the loop below; a
    // plain pointer would dangle. After 5 s the wait gives up.
    QPointer<QWidget> window = requests.editSmartListWindowController()->window();
    window->close();
    QElapsedTimer timer;
    timer.start();
    while (window && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_OpenEditor(benchmark::State& state)
{
    Fixture& f = fixture();
    // Five conditions, one of them on an application.
    FilterRule five = rule(QStringLiteral("apple"));
    five.predicateTypes << PredicateType::uniformType(QStringLiteral("public.text"))
                        << PredicateType::fileExtension(QStringLiteral("pdf"));
    // The list is shared by both benchmarks and keeps this rule afterwards, so each benchmark sets
    // its own before it measures.
    pastelist::updateFilterRule(*f.list, five);
    f.store->viewContext()->save();
    WindowViewModel model(f.settings);
    EditSmartListWindowRequests requests(model, f.store->viewContext());
    for (auto _ : state) {
        requests.showEditSmartList(f.ref());
        QWidget* window = requests.editSmartListWindowController()->window();
        Fixture::drain();
        // Grabbing renders the window into a pixmap, so the painting is done within the measured
        // time even though nothing reaches a screen.
        const QPixmap pixels = window->grab();
        benchmark::DoNotOptimize(pixels.cacheKey());
        state.PauseTiming();
        closeEditor(requests);
        state.ResumeTiming();
    }
    state.counters["applications"] = kApplications;
    state.SetLabel("goal < 100 ms");
}
// Wall-clock time, so that waiting and work on other threads count, not just the main thread's
// processor time.
BENCHMARK(BM_OpenEditor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveSelectedSmartListFirstPage(benchmark::State& state)
{
    Fixture& f = fixture();
    // Every run starts from "apple", because the loop's first save is "pear": the first row must
    // change for the wait to mean anything.
    pastelist::updateFilterRule(*f.list, rule(QStringLiteral("apple")));
    f.store->viewContext()->save();
    WindowViewModel model(f.settings);
    model.selectedList = f.ref();
    PasteItemViewController::Services services;
    services.context = f.store->viewContext();
    services.settings = f.settings;
    services.newBackgroundContext = [&f] { return f.store->newBackgroundContext(); };
    // Has to come before the panel is made, since the panel gets its browser from the factory
    // installed here.
    PasteItemViewController::installAsPanelBrowser(services);
    auto panel = std::make_unique<MainContainerViewController>(model);
    panel->resize(360, 700);
    panel->show();
    Fixture::drain();
    auto* browser = dynamic_cast<PasteItemViewController*>(panel->pasteViewController()->pasteItemBrowser());
    EditSmartListWindowRequests requests(model, f.store->viewContext());
    const auto firstText = [&] {
        // An empty list gives an empty text, which contains no keyword, so the wait goes on while
        // the rows are being replaced.
        if (browser->dataSource()->rowCount() == 0)
            return QString();
        return f.store->viewContext()
            ->object(browser->dataSource()->identifier(0))
            ->value(QStringLiteral("text"))
            .toString();
    };
    bool pears = false;
    for (auto _ : state) {
        state.PauseTiming();
        // The keyword alternates (pear, apple, pear and so on), so rows left from the previous
        // save can never pass for the new result.
        pears = !pears;
        const QString keyword = pears ? QStringLiteral("pear") : QStringLiteral("apple");
        requests.showEditSmartList(f.ref());
        EditSmartListWindowController* editor = requests.editSmartListWindowController();
        Fixture::drain();
        state.ResumeTiming();

        // The measured part: the save, the events until the first row carries the new keyword, and
        // the painting of the grid.
        editor->save(rule(keyword));
        QElapsedTimer timer;
        timer.start();
        // Ends after 10 s even without the new rows; the check after the measurement tells the two
        // outcomes apart.
        while (!firstText().contains(keyword) && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const QPixmap pixels = browser->grid()->viewport()->grab();
        benchmark::DoNotOptimize(pixels.cacheKey());

        state.PauseTiming();
        if (!firstText().contains(keyword))
            state.SkipWithError("the browser did not show the saved rule's items");
        timer.restart();
        // Only the pointer's value is compared: the editor may be destroyed by now and must not be
        // used after the save. The next round needs a fresh controller.
        while (requests.editSmartListWindowController() == editor && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // A count still running would take time from the next round's measured part.
        while (browser->isCountingStore() && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The clock must be running when a round ends, as the next round, or the end of the loop,
        // stops it again.
        state.ResumeTiming();
    }
    state.counters["items"] = itemCount();
    // Read before the panel is reset below, because the browser was reached through the panel and
    // may not outlast it.
    state.counters["shown"] = browser->dataSource()->rowCount();
    state.SetLabel("goal < 100 ms");
    panel.reset();
    // The factory is shared by the whole process; clearing it keeps later panels from being built
    // with this run's services.
    PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
}
BENCHMARK(BM_SaveSelectedSmartListFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
