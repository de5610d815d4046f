// The item browser's context menu, as a right click asks for it: the facts
// of the clicked item and the selection read from the store (200 items, one
// or three selected, ten lists) and the menu with its submenus built. For
// file items that includes resolving the file and naming the application
// that opens it (the desktop's applications are scanned once, then cached).
// Goal: under 10 ms.

#include "bench/BenchSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FileBookmark.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>

#include <memory>

using namespace platform;

namespace {

// Builds a store and a live browser over it, then times only the making and destroying of the
// menu. The three benchmarks go through runContextMenu and differ in how many rows they select and
// in whether the items are text or files. Order matters in the set-up: desktop entries and items
// are written first, the store is saved, the browser is shown and its pending events are run, and
// only then are rows selected. The library may call a benchmark function several times while it
// looks for an iteration count, so each call makes its own directory and store.
void drain()
{
    // One pass can queue work for the next, so several are made; eight is a fixed bound, not a
    // wait for some condition.
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

void writeFile(const QString& path, const QByteArray& content)
{
    // Opening a file for writing creates the file but not its parent directories, so those come
    // first; mkpath also succeeds when they exist already.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

void runContextMenu(benchmark::State& state, int selected, bool files = false)
{
    // Declared before the store and the browser, so it is destroyed after them and the database
    // file does not vanish under an open store.
    QTemporaryDir dir;
    if (files) {
        // The user's default for text files; the system's applications too.
        writeFile(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/bench-editor.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Bench Editor\nExec=bench-editor %F\nMimeType=text/plain;\n");
        // The default is tied to the entry by file name, so bench-editor.desktop has to read the
        // same here and in the path written above.
        writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"),
                  "[Default Applications]\ntext/plain=bench-editor.desktop\n");
    }
    PersistenceController store(QStringLiteral("Velmo"), dir.filePath(QStringLiteral("Velmo.sqlite")));
    store.setupContainerAndWait();
    ManagedObjectContext& context = *store.viewContext();
    const QDateTime base(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < 10; ++i) {
        auto list = context.insertNewObject(PasteList::entityName);
        list->setValue(QStringLiteral("name"), QStringLiteral("List %1").arg(i));
        list->setValue(QStringLiteral("listType"), qint16(PasteListType::normal));
    }
    // For file items the text is the path, and the file is written before its bookmark is made, so
    // the bookmark is taken from a file that exists.
    for (int i = 0; i < 200; ++i) {
        auto item = context.insertNewObject(PasteItem::entityName);
        if (files) {
            const QString path = dir.filePath(QStringLiteral("file %1.txt").arg(i));
            writeFile(path, "text");
            item->setValue(QStringLiteral("text"), path);
            item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.file-url"));
            item->setValue(QStringLiteral("fileUrlData"), FileBookmark::create(path));
        } else {
            item->setValue(QStringLiteral("text"), QStringLiteral("- line %1\n- another line").arg(i));
            item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
        }
        // One second apart gives each item its own timestamp: item 0 has 09:00:00, item 199 has
        // 09:03:19.
        item->setValue(QStringLiteral("timestamp"), base.addSecs(i));
    }
    context.save();

    // The suite is named after the selection count alone, so the one-text and the one-file
    // benchmark use the same one.
    auto settings = UserDefaults::suite(QStringLiteral("app.velmo.bench.contextmenu.%1").arg(selected));
    WindowViewModel model(settings);
    PasteItemViewController::Services services;
    services.context = store.viewContext();
    services.settings = settings;
    // A fixed answer, so the menu does not depend on which application happens to be in front on
    // the machine.
    services.pasteTarget = []() -> std::optional<PasteItemViewController::PasteTargetApplication> {
        return PasteItemViewController::PasteTargetApplication{1, QStringLiteral("Editor")};
    };
    PasteItemViewController browser(model, services);
    browser.resize(360, 700);
    browser.show();
    drain();
    // Gives row 0 for one selected item and rows 0, 2 and 4 for three, so the selection has gaps
    // and includes row 0 in both cases.
    for (int row = 0; row < selected; ++row)
        browser.selectItemManually(row * 2, false, false);

    for (auto _ : state) {
        // The caller owns the menu. It is deleted at the end of the round, so its destruction
        // counts in the measured time.
        std::unique_ptr<QMenu> menu(browser.contextMenu(0, Qt::NoModifier));
        // SkipWithError only marks the run as failed; the break is what leaves the loop before the
        // null menu is used below.
        if (!menu) {
            state.SkipWithError("no menu");
            break;
        }
        benchmark::DoNotOptimize(menu->actions().size());
    }
    state.SetLabel("goal: < 10 ms");
}

void BM_ContextMenuOneTextItem(benchmark::State& state) { runContextMenu(state, 1); }
void BM_ContextMenuThreeItems(benchmark::State& state) { runContextMenu(state, 3); }
void BM_ContextMenuOneFileItem(benchmark::State& state) { runContextMenu(state, 1, true); }

BENCHMARK(BM_ContextMenuOneTextItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextMenuThreeItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextMenuOneFileItem)->Unit(benchmark::kMillisecond);

} // namespace

// Widgets and menus need a full QApplication, hence the template argument.
int main(int argc, char** argv) { return benchsupport::runGuiBenchmarks<QApplication>(argc, argv); }
