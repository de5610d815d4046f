// From a paste request to the keystroke, and writing a large image item, with
// a pasteboard in memory and a key poster that only counts.

#include "../BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/PasteBack/PasteBack.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

using platform::ObjectPtr;

namespace {

// Members are built in declaration order, so the store and the settings exist before the
// constructor sets up the container and registers the defaults. item() needs the view context and
// so works only on a finished fixture.
struct Fixture {
    PersistenceController controller{QStringLiteral("PasteBackBench"), QStringLiteral("/dev/null")};
    std::shared_ptr<platform::UserDefaults> settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.bench.pasteback"));
    Fixture()
    {
        controller.setupContainerAndWait();
        AppSettings::registerDefaults(*settings);
    }
    // Makes one item whose data holds a single type, and links the two objects through "itemData".
    // With no text the "text" attribute stays unset, as for the image item.
    ObjectPtr item(const QString& base, const QString& type, const QByteArray& bytes, const QString& text = {})
    {
        auto& context = *controller.viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("baseUniformType"), base);
        if (!text.isEmpty())
            item->setValue(QStringLiteral("text"), text);
        ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{type, bytes}});
        item->setToOne(QStringLiteral("itemData"), data);
        return item;
    }
};

void BM_PasteRequestToKeystroke(benchmark::State& state)
{
    Fixture fixture;
    const QString text(1024, QLatin1Char('a'));
    const ObjectPtr item = fixture.item(QStringLiteral("public.utf8-plain-text"), QStringLiteral("public.utf8-plain-text"),
                                        text.toUtf8(), text);
    platform::MemoryPasteboard pasteboard;
    int keystrokes = 0;
    PasteBackEnvironment env;
    env.pasteboard = &pasteboard;
    // The resolver ignores the identifiers it is given, so the request's "x" need not name a
    // stored item.
    env.resolveItems = [&](const QList<QByteArray>&) { return QList<ObjectPtr>{item}; };
    // These callbacks answer at once with fixed values, so the time holds no wait for a real
    // application.
    env.isTrusted = [] { return true; };
    env.pasteTarget = [] { return PasteTarget{1, {.bundleIdentifier = QStringLiteral("org.example.editor")}, false}; };
    env.activate = [](const PasteTarget&) { return true; };
    env.isActive = [](const PasteTarget&) { return true; };
    env.postPaste = [&](const PasteTarget&) { ++keystrokes; };
    env.markPasteboardHandled = [](qint64) {};
    // The callbacks refer to item and keystrokes, and env points to pasteboard. All are declared
    // before back and so outlive it.
    PasteBack back(env, *fixture.settings);
    const CopyPasteAction request{CopyPasteAction::Action::paste, CopyPasteAction::PreferTextType::userDefaults(), {"x"}};
    for (auto _ : state)
        back.handleCopyPasteAction(request);
    // Guards against timing a request that ends before the key poster; one keystroke in the whole
    // run is enough to pass.
    if (keystrokes == 0)
        state.SkipWithError("no keystroke");
    state.SetLabel("goal: < 20 ms");
}
BENCHMARK(BM_PasteRequestToKeystroke)->Unit(benchmark::kMillisecond);

void BM_WriteImageItem(benchmark::State& state)
{
    Fixture fixture;
    const int side = benchsupport::quick() ? 256 : 1060; // about 4 MB of PNG at full size
    // Made before the loop, so the encoding is not timed.
    const QByteArray png = benchsupport::noisePNG(side, 7, true);
    const ObjectPtr item = fixture.item(QStringLiteral("public.png"), QStringLiteral("public.png"), png);
    platform::MemoryPasteboard pasteboard;
    // The pasteboard is shared by all iterations, so each write after the first meets what the
    // previous one left.
    for (auto _ : state)
        writeRequestToPasteboard(pasteboard, {item}, CopyPasteAction::PreferTextType::userDefaults(), {}, {}, {});
    // Decimal megabytes with one digit: 4,100,000 bytes read as "4.1 MB".
    state.SetLabel(QStringLiteral("goal: < 100 ms (%1 MB)").arg(png.size() / 1e6, 0, 'f', 1).toStdString());
}
BENCHMARK(BM_WriteImageItem)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks(argc, argv);
}
