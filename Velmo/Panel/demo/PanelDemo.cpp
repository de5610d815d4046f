// Shows the panel content with a few items of a temporary store in grid
// cards (or "list"/"plain" as the first argument), for looking at by eye.
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/ItemCells.h"
#include "Velmo/Panel/PasteViewController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QBuffer>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QStandardItemModel>
#include <QTemporaryDir>

using namespace platform;

namespace {

// One widget plays both parts the controller needs: PasteItemBrowser for its calls and QListView
// for the display, so view() and collectionView() both return this object. The model's rows are
// blank; a row number is the sole link between the model and m_items.
class DemoBrowser : public QListView, public PasteItemBrowser {
public:
    DemoBrowser(ItemCellLayout style, QList<ObjectPtr> items, QWidget* parent) : QListView(parent), m_style(style), m_items(std::move(items))
    {
        // The delegate finds an object by its row number, so the model needs as many rows as
        // m_items, in the same order.
        for (qsizetype i = 0; i < m_items.size(); ++i)
            m_model.appendRow(new QStandardItem());
        setModel(&m_model);
        setFrameShape(QFrame::NoFrame);
        setUniformItemSizes(true);
        setSpacing(6);
        if (style == ItemCellLayout::grid) {
            setViewMode(QListView::IconMode);
            setFlow(QListView::LeftToRight);
            setWrapping(false);
            setMovement(QListView::Static);
        }
        // value() gives a null ObjectPtr for a row outside the list, where at() would assert. The
        // view is passed as parent because setItemDelegate() takes no ownership.
        auto* delegate = new ItemCellDelegate(style, [this](const QModelIndex& i) { return m_items.value(i.row()); }, this);
        delegate->setCellSize(style == ItemCellLayout::grid ? QSize(230, 230) : QSize(760, style == ItemCellLayout::list ? 72 : 56));
        setItemDelegate(delegate);
        // Row 1 is the second item. This has to follow setModel(), which creates the selection
        // model; with fewer than two items the index is invalid and no row becomes current.
        setCurrentIndex(m_model.index(1, 0));
    }
    QWidget* view() override { return this; }
    QWidget* collectionView() override { return this; }
    ItemCellLayout cellStyle() const override { return m_style; }
    // The items are fixed at construction, so a request to fetch again has nothing to do.
    void updateFetchedResults() override {}
    void refreshFetchedResults(const std::optional<PasteListRef>&, bool) override {}
    void resetItemsToTop() override {}
    void toggleQuickInsertMode(QuickInsertMode, bool) override {}
    void performQuickInsert(VelmoKeyCode) override {}
    void endTitleEditing() override {}

private:
    ItemCellLayout m_style;
    QList<ObjectPtr> m_items;
    QStandardItemModel m_model;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString arg = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Any other argument, and no argument at all, gives the grid.
    const ItemCellLayout style = arg == "list" ? ItemCellLayout::list : arg == "plain" ? ItemCellLayout::plainText : ItemCellLayout::grid;

    // Declared before the container, so the folder is removed after the container has been
    // destroyed.
    QTemporaryDir dir;
    PersistentContainer container(QStringLiteral("Velmo"), velmoModel(), dir.filePath(QStringLiteral("Velmo.sqlite")));
    container.loadPersistentStores();
    auto context = container.viewContext();
    int n = 0;
    // The timestamp reads n before the checksum line raises it: the first item is 0 seconds old
    // with checksum "1", the third 1200 seconds old with checksum "3". Items made later are
    // therefore older, ten minutes apart.
    auto item = [&](const QString& type) {
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue("baseUniformType", type);
        o->setValue("timestamp", QDateTime::currentDateTimeUtc().addSecs(-600 * n));
        o->setValue("checksum", QString::number(++n));
        return o;
    };
    QList<ObjectPtr> items;
    auto colour = item("public.text");
    colour->setValue("secondaryUniformType", QString("com.apple.cocoa.pasteboard.color"));
    colour->setValue("text", QString("#1a2B3c"));
    colour->setValue("colorHex", qint64(0x1A2B3C));
    items << colour;
    auto text = item("public.utf8-plain-text");
    text->setValue("text", QString("Meeting notes for Thursday:\n- budget review\n- hiring plan\n- launch checklist and the long tail of small things"));
    items << text;
    auto rtf = item("public.rtf");
    rtf->setValue("title", QString("Quarterly figures"));
    rtf->setValue("text", QString("Revenue grew 12% and margins held."));
    // The colour table starts with an empty entry 0, so \highlight1 and \cb1 mean yellow and \cf2
    // the red. \fs36 counts half points, which makes 18-point text.
    rtf->setValue("rtfData", QByteArray("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}{\\colortbl;\\red255\\green255\\blue0;\\red200\\green0\\blue0;}"
                                        "\\f0\\fs36 {\\highlight1\\cb1 Revenue grew} {\\cf2\\b 12%} and margins held.}"));
    items << rtf;
    auto image = item("public.png");
    QImage png(160, 100, QImage::Format_ARGB32);
    png.fill(QColor(0x30, 0x80, 0xD0));
    {
        // The inner block destroys the painter, which ends painting on png before the image is
        // saved below.
        QPainter p(&png);
        p.setBrush(QColor(0xF0, 0xC0, 0x30));
        p.drawEllipse(QRect(50, 20, 60, 60));
    }
    QByteArray pngData;
    QBuffer buffer(&pngData);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");
    image->setValue("thumbnailImage", pngData);
    items << image;
    auto link = item("public.url");
    link->setValue("title", QString("Example Domain"));
    link->setValue("text", QString("https://example.com/page"));
    link->setValue("urlData", QByteArray("https://example.com/page"));
    items << link;
    auto file = item("public.file-url");
    file->setValue("title", QString("report.pdf"));
    file->setValue("fileUrlData", QByteArray("bookmark"));
    items << file;
    // An item with a base type but no text, title or data, for the card without content.
    items << item("public.data");
    context->save();

    WindowViewModel state(UserDefaults::suite(QStringLiteral("app.velmo.panel-demo")));
    // The first callback makes the browser and gives it the parent that will delete it. The second
    // ignores the list it is asked about and answers with the style from the command line. Both
    // capture locals of main by reference; these were declared before content and so outlive it.
    PasteViewController content(
        state, nullptr,
        [&](WindowViewModel&, ItemCellLayout s, QWidget* parent) -> PasteItemBrowser* { return new DemoBrowser(s, items, parent); },
        [&](const std::optional<PasteListRef>&) { return style; });
    content.setWindowTitle(QStringLiteral("Velmo panel demo"));
    // The list window is a little wider than the 760-pixel rows; the grid window is a low strip,
    // as its cells do not wrap.
    content.resize(style == ItemCellLayout::grid ? 1220 : 800, style == ItemCellLayout::grid ? 360 : 560);
    content.move(20, 20);
    content.show();
    // VELMO_DEMO_SHOT=<file>: save a grab of the whole screen once shown, then quit.
    const QString shot = qEnvironmentVariable("VELMO_DEMO_SHOT");
    if (!shot.isEmpty()) {
        // The grab copies what is on the screen, so it waits 1.5 seconds for the window to appear
        // and paint. The timer needs the event loop started below.
        QTimer::singleShot(1500, &app, [&] {
            QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
            app.quit();
        });
    }
    return app.exec();
}
