// Item cards: configure and paint a grid card of a 20 KB RTF item; repaint
// the 60 plain-text rows a tall panel shows.

#include "bench/BenchSupport.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "Velmo/Panel/ItemCells.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

namespace {

// A store with the app's own model in a temporary folder. Members are destroyed in reverse order:
// the context first, then the container, and the folder last, once nothing uses the file.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<platform::PersistentContainer> container;
    platform::ContextPtr context;
    Store()
    {
        container = std::make_unique<platform::PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                                     dir.filePath(QStringLiteral("Velmo.sqlite")));
        container->loadPersistentStores();
        context = container->viewContext();
    }
    // Returns an unsaved item, so the caller adds its contents and saves the context. The number
    // becomes the checksum, so different numbers keep the items apart.
    platform::ObjectPtr item(int n)
    {
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue("timestamp", QDateTime::currentDateTimeUtc());
        o->setValue("checksum", QString::number(n));
        return o;
    }
};

// About 20 KB of RTF: paragraphs with bold, coloured and highlighted runs.
QByteArray rtf20k()
{
    // The colour table opens with an empty entry 0, the default colour. Entry 1 is therefore
    // yellow, used by the highlight, and entry 2 is the red of the coloured words.
    QByteArray rtf("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}{\\colortbl;\\red255\\green255\\blue0;\\red200\\green0\\blue0;}\\f0\\fs24 ");
    // The size is checked before each paragraph, so the last one carries the text a little past
    // 20,000 bytes. The brace added on return closes the group opened at the start.
    for (int i = 0; rtf.size() < 20000; ++i)
        rtf += "Paragraph " + QByteArray::number(i) + " with {\\b bold}, {\\cf2 red} and {\\highlight1 marked} words in it.\\par ";
    return rtf + "}";
}

void BM_ConfigureAndPaintRtfGridCard(benchmark::State& state)
{
    Store store;
    auto item = store.item(1);
    const QByteArray rtf = rtf20k();
    item->setValue("rtfData", rtf);
    item->setValue("text", QString("plain"));
    store.context->save();
    ItemCellDelegate delegate(ItemCellLayout::grid, nullptr);
    QImage canvas(230, 230, QImage::Format_ARGB32_Premultiplied);
    const QPalette palette;
    for (auto _ : state) {
        delegate.invalidate();  // configure afresh every time
        // The painter is opened and ended within the iteration, so the drawing is complete before
        // the pixels are handed to DoNotOptimize.
        QPainter painter(&canvas);
        delegate.paintCell(&painter, canvas.rect(), delegate.contentFor(*item, canvas.rect(), palette), false, palette);
        painter.end();
        benchmark::DoNotOptimize(canvas.constBits());
    }
    state.SetLabel(QStringLiteral("goal < 2 ms, RTF %1 bytes").arg(rtf.size()).toStdString());
}
BENCHMARK(BM_ConfigureAndPaintRtfGridCard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepaintSixtyPlainRows(benchmark::State& state)
{
    Store store;
    QList<platform::ObjectPtr> items;
    for (int i = 0; i < 60; ++i) {
        auto o = store.item(i);
        // The line break gives each row a second line of text. Every third row also gets a title,
        // which makes 20 of the 60.
        o->setValue("text", QStringLiteral("Row %1: some copied text that is long enough to be cut at the end of the row\nsecond line").arg(i));
        if (i % 3 == 0)
            o->setValue("title", QStringLiteral("Title %1").arg(i));
        items << o;
    }
    store.context->save();
    ItemCellDelegate delegate(ItemCellLayout::plainText, nullptr);
    const QSize row(760, 56);
    // Sixty rows of 56 pixels make a canvas 3,360 pixels high, so each row is painted in full.
    QImage canvas(row.width(), row.height() * 60, QImage::Format_ARGB32_Premultiplied);
    const QPalette palette;
    // Unlike in the card benchmark, the delegate is not invalidated between passes, because this
    // one is about repainting rows it has already seen.
    for (auto _ : state) {
        QPainter painter(&canvas);
        for (int i = 0; i < items.size(); ++i) {
            // Rows are stacked without gaps: row 2 starts at 112.
            const QRect rect(QPoint(0, i * row.height()), row);
            delegate.paintCell(&painter, rect, delegate.contentFor(*items[i], rect, palette), i == 0, palette);
        }
        painter.end();
        benchmark::DoNotOptimize(canvas.constBits());
    }
    state.SetLabel("goal < 16 ms");
}
BENCHMARK(BM_RepaintSixtyPlainRows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runGuiBenchmarks<QApplication>(argc, argv);
}
