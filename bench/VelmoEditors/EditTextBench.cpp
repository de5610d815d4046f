// The text editor, offscreen, over a store on disk:
// - opening it on a rich item of about 1 MB of RTF: from the request to the
//   text shown; goal < 200 ms;
// - saving that item after one typed character; goal < 150 ms;
// - one keystroke in 100 KB of plain text (the Save button follows it);
//   goal < 16 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Editors/EditTextWindowController.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>

#include <memory>

using namespace platform;
namespace richtext = platform::richtext;

namespace {

// About `bytes` of RTF: sentences in turn plain, bold and in another size.
richtext::AttributedString richText(qsizetype bytes)
{
    richtext::AttributedString text;
    richtext::Attributes plain;
    plain.font = richtext::Font{QStringLiteral("DejaVu Sans"), 12};
    // Copied only after plain has its font: the changes below reach into the font of the copy,
    // which must be there.
    richtext::Attributes bold = plain;
    bold.font->bold = true;
    richtext::Attributes large = plain;
    large.font->pointSize = 16;
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog. ");
    // The limit counts characters, not bytes of RTF; the remaining third is left for markup. For
    // 1,000,000 the loop stops at the first length from 666,666 up.
    for (int i = 0; text.length() < bytes * 2 / 3; ++i) {
        // Neighbouring sentences differ in format, so each one starts a new run. After ten
        // sentences of 45 characters comes a newline, which makes paragraphs of 451 characters.
        text.append(sentence, i % 3 == 0 ? plain : i % 3 == 1 ? bold : large);
        if (i % 10 == 9)
            text.append(QStringLiteral("\n"), plain);
    }
    return text;
}

// One store with a rich and a plain item, shared by the benchmarks. Changes saved by one of them
// are there for those that run later.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<WindowViewModel> windowViewModel;
    ObjectPtr rich;
    ObjectPtr plain;

    Fixture()
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        windowViewModel = std::make_unique<WindowViewModel>(
            UserDefaults::suite(QStringLiteral("app.velmo.bench.editors")));
        auto& context = *store->viewContext();
        // Rich and plain items are made alike and differ only in the content passed in. The
        // itemData object is linked before the text is saved, so the item is complete by then.
        const auto make = [&](const TextContent& content) {
            auto item = context.insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
            item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.text"));
            item->setToOne(QStringLiteral("itemData"), context.insertNewObject(PasteItemData::entityName));
            pasteitem::saveTextContent(*item, content);
            return item;
        };
        rich = make(richText(benchsupport::quick() ? 100'000 : 1'000'000));
        QString lines;
        // Adds whole lines of 51 characters: a full run stops at 1,961 lines, or 100,011
        // characters.
        while (lines.size() < (benchsupport::quick() ? 10'000 : 100'000))
            lines += QStringLiteral("A line of plain text, as a log or a note holds it.\n");
        plain = make(lines);
        context.save();
    }
};

Fixture& fixture()
{
    // Created on first use, when the application is already running, and kept for the later
    // benchmarks.
    static Fixture f;
    return f;
}

void BM_OpenRichItem(benchmark::State& state)
{
    Fixture& f = fixture();
    // richText only aims at a size, so the number of bytes actually stored is reported beside the
    // time.
    state.counters["rtfBytes"] = double(f.rich->value(QStringLiteral("rtfData")).toByteArray().size());
    for (auto _ : state) {
        // A new object per round, so no editor from the round before can be reused. Making and
        // destroying it are included in the time.
        EditTextWindowRequests requests(*f.windowViewModel, f.store->viewContext());
        requests.showEditText(uriData(f.rich->objectID()));
        // Opened as plain text, the item would skip the formatting work this benchmark is about.
        if (!requests.editTextWindowController()->isRichText())
            state.SkipWithError("not opened rich");
    }
}
BENCHMARK(BM_OpenRichItem)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveRichItem(benchmark::State& state)
{
    Fixture& f = fixture();
    EditTextWindowRequests requests(*f.windowViewModel, f.store->viewContext());
    requests.showEditText(uriData(f.rich->objectID()));
    EditTextWindowController* editor = requests.editTextWindowController();
    for (auto _ : state) {
        // Each save needs a fresh change to write; typing it is not part of the measured time. The
        // item therefore grows by one character per round.
        state.PauseTiming();
        editor->textView()->moveCursor(QTextCursor::End);
        editor->textView()->insertPlainText(QStringLiteral("!"));
        state.ResumeTiming();
        if (!editor->save())
            state.SkipWithError("not saved");
    }
}
BENCHMARK(BM_SaveRichItem)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeystrokeInPlainText(benchmark::State& state)
{
    Fixture& f = fixture();
    EditTextWindowRequests requests(*f.windowViewModel, f.store->viewContext());
    requests.showEditText(uriData(f.plain->objectID()));
    EditTextWindowController* editor = requests.editTextWindowController();
    // Once is enough: typing leaves the cursor behind the new character, so later keys also land
    // at the end.
    editor->textView()->moveCursor(QTextCursor::End);
    for (auto _ : state) {
        // The key event is delivered before the call returns, so the time covers the edit and
        // whatever reacts to it directly, and the Save action can be checked straight away.
        QTest::keyClick(editor->textView(), Qt::Key_A);
        if (!editor->saveAction()->isEnabled())
            state.SkipWithError("Save did not follow the typing");
    }
}
BENCHMARK(BM_KeystrokeInPlainText)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The editor is a widget, which a plain core application cannot carry.
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
