/*
 * Exercises dragging paste items out of the browser and dropping them back in: reordering, content
 * taken from other programs, and the picture shown under the pointer. The tests fill a store, show
 * a list, then call the drag code directly, except one that sends Qt events to the grid. A reorder
 * runs as beginDrag, accept and endDrag in that order, because the browser recognises its own data
 * only between the first and the last. Lists show the newest item first, so row 0 is the last item
 * added. The final test checks, without a browser, which program a drop is credited to.
 */
#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Core/Error.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/Browser/DroppedContentCapture.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QTest>

using namespace browsertest;
using platform::ObjectPtr;

namespace {

// Holds the store helpers and the drag helpers shared by the tests below. A test adds items, calls
// showList and only then uses dnd(), since that needs a browser.
class BrowserDragAndDrop : public BrowserFixture {
protected:
    // `count` items filed in `list` (none: unfiled), saved; newest last.
    QList<ObjectPtr> addItems(int count, const ObjectPtr& list, const QString& prefix = QStringLiteral("item"))
    {
        auto& context = *store->viewContext();
        QList<ObjectPtr> items;
        for (int i = 0; i < count; ++i) {
            const QString text = QStringLiteral("%1 %2").arg(prefix).arg(i);
            auto item = context.insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), text);
            item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.utf8-plain-text"));
            item->setValue(QStringLiteral("checksum"), QStringLiteral("sum-") + text);
            // Advances the clock and stores the new time in one step. The clock belongs to the
            // fixture, so a second call in the same test makes items newer than the first call's.
            item->setValue(QStringLiteral("timestamp"), m_time = m_time.addSecs(1));
            auto data = context.insertNewObject(PasteItemData::entityName);
            pasteitemdata::saveStringData(*data, text.toUtf8());
            item->setToOne(QStringLiteral("itemData"), data);
            // With a null list the relation stays unset and the item is unfiled.
            if (list)
                item->setToOne(QStringLiteral("list"), list);
            items << item;
        }
        context.save();
        return items;
    }

    // Selects a list, or none when it is null, and sets the search text. The first call builds the
    // browser and later calls refetch in the existing one, so a test that wants a new browser must
    // reset it first.
    void showList(const ObjectPtr& list, const QString& query = QString())
    {
        windowViewModel->selectedList = list ? std::optional(refOf(list)) : std::nullopt;
        windowViewModel->queryText = query;
        if (!browser)
            showBrowser();
        else
            browser->refreshFetchedResults(windowViewModel->selectedList(), true);
        // Lets queued work finish, so that a test can read the rows straight after this call.
        drain();
    }

    // Dereferences the browser, so showList must have run. Don't keep the reference across
    // browser.reset(): it belongs to the old browser.
    ItemDragAndDrop& dnd() { return *browser->itemDragAndDrop(); }

    // Drags `rows` and drops them before row `before`; whether the drop was taken.
    bool reorder(const QList<int>& rows, int before)
    {
        // The caller owns the data that beginDrag returns. It stays alive past endDrag here and is
        // freed when the function returns.
        std::unique_ptr<QMimeData> data(dnd().beginDrag(rows, Qt::NoModifier));
        // `before` names a gap in the order as it was before the move: with four rows, 0 is above
        // the first and 4 is below the last.
        const bool moved = dnd().acceptItemDrop(data.get(), before);
        dnd().endDrag();
        drain();
        return moved;
    }

    // Reads the items back from the drag data. Data that gives no pasteboard yields an empty list,
    // so a test fails on its size check rather than on a null pointer.
    static QList<platform::PasteboardItem> dropped(const QMimeData* data)
    {
        auto pasteboard = platform::Pasteboard::fromMimeData(data);
        return pasteboard ? pasteboard->items() : QList<platform::PasteboardItem>();
    }

private:
    QDateTime m_time = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
};

} // namespace

// Runs through the kinds of list with one browser. The same list appears with and without a query,
// which shows that the search alone turns reordering off.
TEST_F(BrowserDragAndDrop, ReorderIsOfferedOnlyInANormalListWithoutSearch)
{
    const auto all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    const auto smart = makeList(PasteListType::smart, QStringLiteral("Smart"));
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    addItems(3, work);
    struct Case {
        const char* name;
        ObjectPtr list;
        QString query;
        Qt::DropAction action;
    };
    const Case cases[] = {
        {"all", all, "", Qt::IgnoreAction},
        {"smart", smart, "", Qt::IgnoreAction},
        {"normal with search", work, "item", Qt::IgnoreAction},
        {"normal", work, "", Qt::MoveAction},
    };
    for (const Case& c : cases) {
        showList(c.list, c.query);
        // A drag can start in each case; what differs is whether the drop is offered.
        std::unique_ptr<QMimeData> data(dnd().beginDrag({0}, Qt::NoModifier));
        EXPECT_EQ(dnd().validateItemDrop(data.get()), c.action) << c.name;
        // A refused offer must also be refused on a direct accept, so accept can't rely on
        // validate having been called. The allowed case is not dropped here; its moves are tested
        // below.
        if (c.action == Qt::IgnoreAction) {
            EXPECT_FALSE(dnd().acceptItemDrop(data.get(), 2)) << c.name;
        }
        dnd().endDrag();
    }
}

TEST_F(BrowserDragAndDrop, ItemDataFromAnyOtherDragIsRefused)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<ObjectPtr> items = addItems(3, work);
    showList(work);

    // The same data, but not made by this browser's drag.
    platform::PasteboardItem forged;
    // The URI is that of a real item in the shown list, so the refusal can't come from an unknown
    // identifier.
    forged.setData(uriData(items[0]->objectID()), ItemDragAndDrop::itemType);
    std::unique_ptr<QMimeData> other(platform::Pasteboard::mimeDataForItems({forged}));
    EXPECT_EQ(dnd().validateItemDrop(other.get()), Qt::IgnoreAction);
    EXPECT_FALSE(dnd().acceptItemDrop(other.get(), 3));

    // Even while this browser's own drag is under way.
    std::unique_ptr<QMimeData> ours(dnd().beginDrag({0}, Qt::NoModifier));
    // An active drag alone is not enough: the data must be the very data that drag made. Both
    // checks run during the same drag to show the difference.
    EXPECT_EQ(dnd().validateItemDrop(other.get()), Qt::IgnoreAction);
    EXPECT_EQ(dnd().validateItemDrop(ours.get()), Qt::MoveAction);
    dnd().endDrag();
    // The data object still exists here, so the refusal comes from endDrag and not from the data
    // being gone.
    EXPECT_EQ(dnd().validateItemDrop(ours.get()), Qt::IgnoreAction) << "the drag is over";
    EXPECT_EQ(shownTexts(), QStringList({"item 2", "item 1", "item 0"}));
}

// Each move starts from the order the previous one left, so the row numbers must be read against
// the last expected list.
TEST_F(BrowserDragAndDrop, DropsMoveItemsIntoTheGap)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    addItems(4, work);
    showList(work);
    ASSERT_EQ(shownTexts(), QStringList({"item 3", "item 2", "item 1", "item 0"}));

    // Row 0 is item 3, and gap 4 lies below the last of four rows.
    ASSERT_TRUE(reorder({0}, 4));
    EXPECT_EQ(shownTexts(), QStringList({"item 2", "item 1", "item 0", "item 3"})) << "after the last";
    // Row 2 now holds item 0, which goes to the top.
    ASSERT_TRUE(reorder({2}, 0));
    EXPECT_EQ(shownTexts(), QStringList({"item 0", "item 2", "item 1", "item 3"})) << "before the first";
    // Rows 0 and 3 hold item 0 and item 3. Gap 2 lies between item 2 and item 1, and the pair
    // lands there in its own order, giving 2, 0, 3, 1.
    ASSERT_TRUE(reorder({0, 3}, 2));
    EXPECT_EQ(shownTexts(), QStringList({"item 2", "item 0", "item 3", "item 1"})) << "two into the middle";
    // Gap 2 is directly below row 1, so the item would land where it already is. That counts as a
    // drop not taken.
    EXPECT_FALSE(reorder({1}, 2)) << "a drop in its own place changes nothing";

    // The order is stored: a new browser shows it.
    browser.reset();
    showList(work);
    EXPECT_EQ(shownTexts(), QStringList({"item 2", "item 0", "item 3", "item 1"}));
}

TEST_F(BrowserDragAndDrop, ADropAtTheEndOfAPartlyLoadedListLoadsAllThenMovesToTheEnd)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    insertItems(600, QStringLiteral("item"), work);
    showList(work);
    // Only the first 200 of the 600 items are loaded, which makes row 200 the end of what is
    // loaded but not of the list.
    ASSERT_EQ(browser->dataSource()->rowCount(), 200);
    const QString first = shownTexts().front();

    // Gap 200 must be read as the end of the whole list. Taken literally, it would leave the item
    // in the middle once the other 400 rows arrive.
    ASSERT_TRUE(reorder({0}, 200));
    // Waits for the remaining rows, because the last row means the end of the list only when all
    // 600 are present.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 600; }));
    EXPECT_EQ(shownTexts().back(), first);
    EXPECT_NE(shownTexts().front(), first);
}

TEST_F(BrowserDragAndDrop, AFailedSaveKeepsTheOrder)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    addItems(3, work);
    showList(work);
    // Replaces the save step with one that throws, so the move is attempted in full and fails only
    // when it is stored.
    dnd().setSaveFunction([](platform::ManagedObjectContext&) {
        throw platform::Error(QStringLiteral("NSCocoaErrorDomain"), 134030, QStringLiteral("disk full"));
    });
    EXPECT_FALSE(reorder({0}, 3));
    // The failed move must leave no unsaved change in the context, or the next unrelated save
    // would write it.
    EXPECT_FALSE(store->viewContext()->hasChanges());
    EXPECT_EQ(shownTexts(), QStringList({"item 2", "item 1", "item 0"}));
}

TEST_F(BrowserDragAndDrop, EachDraggedItemTravelsWithItsOwnURIAndPlainTextWithTheModifier)
{
    // Option (the stored default mask) is Alt here.
    settings->setInteger(QStringLiteral("plainTextMode"), 1 << 19);
    auto& context = *store->viewContext();
    const QList<ObjectPtr> items = addItems(3, nullptr);
    // The middle item by age, which is also row 1 of the three shown.
    const ObjectPtr rich = items[1];
    rich->setValue(QStringLiteral("rtfData"), QByteArray("{\\rtf1 item 1}"));
    pasteitemdata::savePasteboardData(*rich->toOne(QStringLiteral("itemData")),
                                      {{QStringLiteral("public.rtf"), QByteArray("{\\rtf1 item 1}")},
                                       {QStringLiteral("public.utf8-plain-text"), QByteArray("item 1")}});
    context.save();
    showList(nullptr);

    // The rows are passed as 2, 0, 1 on purpose: the items must come out in display order,
    // whatever order they were picked in.
    std::unique_ptr<QMimeData> data(dnd().beginDrag({2, 0, 1}, Qt::NoModifier));
    QList<platform::PasteboardItem> out = dropped(data.get());
    ASSERT_EQ(out.size(), 3);
    // Compares position by position, so a URI attached to a neighbouring item would fail here.
    for (int row = 0; row < 3; ++row) {
        const platform::ObjectID id = browser->dataSource()->identifier(row);
        EXPECT_EQ(out[row].data(ItemDragAndDrop::itemType).value_or(QByteArray()), uriData(id)) << row;
    }
    EXPECT_TRUE(out[1].types().contains("public.rtf")) << "every stored type";
    // The identifiers kept for a reorder follow the same display order as the data.
    EXPECT_EQ(*dnd().draggingReorderObjectIDs(),
              QList<platform::ObjectID>({browser->dataSource()->identifier(0), browser->dataSource()->identifier(1),
                                         browser->dataSource()->identifier(2)}));
    dnd().endDrag();

    // Alt matches the mask set above, so the same item now loses its rich type.
    data.reset(dnd().beginDrag({1}, Qt::AltModifier));
    out = dropped(data.get());
    dnd().endDrag();
    ASSERT_EQ(out.size(), 1);
    EXPECT_FALSE(out[0].types().contains("public.rtf")) << "plain text only";
    EXPECT_EQ(out[0].data("public.utf8-plain-text").value_or(QByteArray()), "item 1");
    // The item type survives the plain text conversion; only the content types are reduced.
    EXPECT_TRUE(out[0].types().contains(ItemDragAndDrop::itemType));
}

TEST_F(BrowserDragAndDrop, ADropEventOnTheGridReordersThroughTheView)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    addItems(3, work);
    showList(work);
    // A scroll area takes drag events through its viewport, and visualRect gives positions in the
    // viewport's coordinates, so the two fit together.
    QWidget* viewport = browser->grid()->viewport();
    const QRect last = browser->grid()->visualRect(browser->dataSource()->index(2));

    std::unique_ptr<QMimeData> data(dnd().beginDrag({0}, Qt::NoModifier));
    // A point just inside the bottom edge of the last row. It must be read as the gap below that
    // row, not the one above it.
    const QPoint below(last.center().x(), last.bottom() - 2);
    // The events go out in the order of a real drag: enter, then move, then drop.
    QDragEnterEvent enter(below, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(below, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(move.isAccepted());
    // Both copy and move are offered, and the view has to pick move for its own items.
    EXPECT_EQ(move.dropAction(), Qt::MoveAction);
    QDropEvent drop(QPointF(below), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
    EXPECT_TRUE(drop.isAccepted());
    dnd().endDrag();
    drain();
    // Item 2 went from the top to the bottom, as reorder({0}, 3) would have done.
    EXPECT_EQ(shownTexts(), QStringList({"item 1", "item 0", "item 2"}));
}

// Stores one image per format and one unreadable one, drags all four together and checks the files
// that the drag data points to.
TEST_F(BrowserDragAndDrop, ImageItemsTravelWithAFileNamedByTheTimeJpegStaysJpegOthersBecomePng)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Makes a small valid image in the given format. Qt writes TIFF through an image plugin;
    // without it the save fails and the check here reports it.
    auto encoded = [](const char* format) {
        QImage image(6, 4, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, format));
        return bytes;
    };
    struct Case {
        QString type;
        QByteArray stored;
        QString extension;
        QByteArray magic;
    };
    // The leading bytes show the real encoding, so a file that was merely renamed would not pass.
    // The TIFF entry expects PNG bytes as well as the PNG extension.
    const Case cases[] = {
        {"public.png", encoded("PNG"), ".png", "\x89PNG"},
        {"public.jpeg", encoded("JPEG"), ".jpeg", "\xFF\xD8"},
        {"public.tiff", encoded("TIFF"), ".png", "\x89PNG"},
    };
    auto& context = *store->viewContext();
    for (const Case& c : cases) {
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("baseUniformType"), c.type);
        // This type is used further down to find the case that belongs to a row.
        item->setValue(QStringLiteral("secondaryUniformType"), c.type);
        item->setValue(QStringLiteral("checksum"), QStringLiteral("sum-") + c.type);
        item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        auto data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{c.type, c.stored}});
        item->setToOne(QStringLiteral("itemData"), data);
    }
    // An image that cannot be read drags without a file.
    auto broken = context.insertNewObject(PasteItem::entityName);
    broken->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.png"));
    broken->setValue(QStringLiteral("checksum"), QStringLiteral("sum-broken"));
    broken->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().addDays(-1));
    auto brokenData = context.insertNewObject(PasteItemData::entityName);
    // The stored bytes are not an image under any type, so there is nothing to write to a file.
    pasteitemdata::savePasteboardData(*brokenData, {{QStringLiteral("public.tiff"), QByteArray("not an image")}});
    broken->setToOne(QStringLiteral("itemData"), brokenData);
    context.save();
    showList(nullptr);
    // Must follow showList, which creates the browser, and come before the drag, which writes the
    // files.
    dnd().setImageFolder(folder.path());
    ASSERT_EQ(browser->dataSource()->rowCount(), 4);

    QList<int> rows;
    for (int row = 0; row < 4; ++row)
        rows << row;
    std::unique_ptr<QMimeData> data(dnd().beginDrag(rows, Qt::NoModifier));
    const QList<platform::PasteboardItem> out = dropped(data.get());
    // The files are opened after this call, so they have to outlast the drag itself.
    dnd().endDrag();
    ASSERT_EQ(out.size(), 4);
    // The name has a resolution of one second, and these images are made almost at once. The
    // optional number keeps them apart, as in "2026-03-01 08.00.00 2.png".
    const QRegularExpression name(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d( \\d+)?\\.(png|jpeg)$"));
    QSet<QString> paths;
    for (int row = 0; row < 4; ++row) {
        const ObjectPtr item = store->viewContext()->object(browser->dataSource()->identifier(row));
        const QString type = item->value(QStringLiteral("secondaryUniformType")).toString();
        const std::optional<QByteArray> url = out[row].data(platform::PasteboardType::FileURL);
        // Found by object and not by row number, so the test doesn't depend on where the item
        // sorts.
        if (item == broken) {
            EXPECT_FALSE(url) << "no file for an unreadable image";
            continue;
        }
        ASSERT_TRUE(url) << type.toStdString();
        const QString path = QUrl::fromEncoded(*url).toLocalFile();
        paths << path;
        const QFileInfo info(path);
        EXPECT_EQ(info.absolutePath(), QDir(folder.path()).absolutePath());
        EXPECT_TRUE(name.match(info.fileName()).hasMatch()) << info.fileName().toStdString();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        for (const Case& c : cases) {
            if (c.type != type)
                continue;
            EXPECT_TRUE(info.fileName().endsWith(c.extension)) << type.toStdString();
            EXPECT_TRUE(bytes.startsWith(c.magic)) << type.toStdString();
            EXPECT_FALSE(QImage::fromData(bytes).isNull()) << type.toStdString();
        }
        EXPECT_TRUE(out[row].types().contains(ItemDragAndDrop::itemType));
    }
    // Three readable images must give three paths; fewer would mean that one file replaced
    // another.
    EXPECT_EQ(paths.size(), 3) << "each image has its own file";
}

// Walks one dropped text through changing conditions: no source, Velmo as source, another program,
// no capture at all, and the default capture.
TEST_F(BrowserDragAndDrop, TextDroppedByAnotherProgramBecomesANewItemOfThatProgramWithoutSound)
{
    PasteboardCapture capture(*store, settings);
    int sounds = 0;
    capture.setSoundPlayer([&] { ++sounds; });
    showList(nullptr);
    // The capture below holds this by reference, so assigning to it changes the source seen by the
    // next drop.
    std::optional<platform::RunningApplication> active;
    dnd().setDropCapture([&](const QMimeData& data) {
        return droppedcontent::capture(capture, data, droppedcontent::sourceApplication(active));
    });
    QMimeData text;
    text.setText(QStringLiteral("dropped words"));

    // Without a source application, or with Velmo itself active, nothing is stored.
    EXPECT_EQ(dnd().validateItemDrop(&text), Qt::CopyAction);
    // The copy is offered first and refused only on the drop, because the source program is looked
    // up when the capture runs.
    EXPECT_FALSE(dnd().acceptItemDrop(&text, 0));
    active = platform::RunningApplication{QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                          QCoreApplication::applicationPid()};
    EXPECT_FALSE(dnd().acceptItemDrop(&text, 0));
    // No job was queued, so the refusals happened before any storing began.
    EXPECT_EQ(capture.pendingJobs(), 0);

    active = platform::RunningApplication{QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), 4242};
    EXPECT_TRUE(dnd().acceptItemDrop(&text, 0));
    // The capture finishes later than the accept, so the new row has to be waited for.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 1; }));
    const ObjectPtr item = store->viewContext()->object(browser->dataSource()->identifier(0));
    EXPECT_EQ(item->value(QStringLiteral("text")).toString(), "dropped words");
    ASSERT_TRUE(item->toOne(QStringLiteral("app")));
    EXPECT_EQ(item->toOne(QStringLiteral("app"))->value(QStringLiteral("bundleID")).toString(), "org.example.Editor");
    EXPECT_EQ(sounds, 0);

    // Without a drop capture, content of other programs is refused.
    dnd().setDropCapture(nullptr);
    EXPECT_EQ(dnd().validateItemDrop(&text), Qt::IgnoreAction);
    EXPECT_FALSE(dnd().acceptItemDrop(&text, 0));

    // A browser made later starts with the application's default capture.
    int captured = 0;
    // The default is read when a browser is made, so it must be set before showList builds the
    // next one.
    ItemDragAndDrop::setDefaultDropCapture([&](const QMimeData&) { return ++captured > 0; });
    browser.reset();
    showList(nullptr);
    // The default is shared by the whole process and refers to a local variable, so it must be
    // cleared before the test ends. The browser just made keeps its own copy, which the next drop
    // uses.
    ItemDragAndDrop::setDefaultDropCapture(nullptr);
    EXPECT_TRUE(dnd().acceptItemDrop(&text, 0));
    EXPECT_EQ(captured, 1);
}

namespace {

// A small icon theme of plain colours, so a test sees which icon was drawn.
class ColourIconTheme {
public:
    // Remembers the current search paths and theme name first, then writes a complete theme into a
    // temporary folder and switches Qt to it.
    explicit ColourIconTheme(const QList<std::pair<QString, QColor>>& icons)
        : m_paths(QIcon::themeSearchPaths())
        , m_name(QIcon::themeName())
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("velmo-test/32x32/mimetypes"));
        QFile index(m_dir.filePath(QStringLiteral("velmo-test/index.theme")));
        EXPECT_TRUE(index.open(QIODevice::WriteOnly));
        // Qt finds the icons through this index, so the directory named in it must match the one
        // created above.
        index.write("[Icon Theme]\nName=velmo-test\nDirectories=32x32/mimetypes\n\n"
                    "[32x32/mimetypes]\nSize=32\nContext=MimeTypes\nType=Fixed\n");
        // Closing writes out the buffered text before Qt reads the index.
        index.close();
        for (const auto& [name, colour] : icons) {
            QImage image(32, 32, QImage::Format_ARGB32);
            image.fill(colour);
            EXPECT_TRUE(image.save(m_dir.filePath(QStringLiteral("velmo-test/32x32/mimetypes/%1.png").arg(name))));
        }
        // The temporary folder replaces the old search paths instead of joining them, so themes
        // installed there can't supply an icon.
        QIcon::setThemeSearchPaths({m_dir.path()});
        QIcon::setThemeName(QStringLiteral("velmo-test"));
    }
    ~ColourIconTheme()
    {
        // Both settings apply to the whole process and would otherwise leak into later tests. This
        // body runs before m_dir is destroyed, so Qt stops using the folder before it is removed.
        QIcon::setThemeSearchPaths(m_paths);
        QIcon::setThemeName(m_name);
    }

private:
    QTemporaryDir m_dir;
    QStringList m_paths;
    QString m_name;
};

} // namespace

TEST_F(BrowserDragAndDrop, TheDragImageShowsTheIconOfEachItemsContentTypeStackedWithTheCount)
{
    const QColor plainText(0xFF, 0x98, 0x00), genericText(Qt::red), image(Qt::blue);
    // Must stay alive as long as drag images are drawn, because its destructor puts the old theme
    // back.
    ColourIconTheme theme({{QStringLiteral("text-plain"), plainText},
                           {QStringLiteral("text-x-generic"), genericText},
                           {QStringLiteral("image-x-generic"), image}});
    const QList<ObjectPtr> items = addItems(5, nullptr);
    // Base types, oldest first: plain text keeps its own MIME icon; an
    // image and a text without one take their kind's; no type, no image.
    const std::optional<QString> types[] = {QStringLiteral("public.utf8-plain-text"), QStringLiteral("public.image"),
                                            QStringLiteral("public.text"), std::nullopt,
                                            QStringLiteral("public.utf8-plain-text")};
    // A missing type is stored as a null value. It is items[3], which shows as row 1, hence the
    // invalid colour at index 1 below.
    for (int i = 0; i < 5; ++i)
        items[i]->setValue(QStringLiteral("baseUniformType"), types[i] ? QVariant(*types[i]) : QVariant());
    store->viewContext()->save();
    showList(nullptr);
    // Rows show the newest first: row r is items[4 - r].
    const QColor rowColour[] = {plainText, QColor(), genericText, image, plainText};
    auto at = [](const ItemDragAndDrop::DragImage& drag, int x, int y) {
        return drag.pixmap.toImage().pixelColor(x, y);
    };

    struct Single {
        int row;
        QColor colour; // invalid: nothing drawn
    };
    // A single item gives a bare 32 px icon held at its centre, without a badge. The item without
    // an icon still gives a full-size pixmap, but a transparent one.
    for (const Single& c : {Single{0, plainText}, Single{3, image}, Single{2, genericText}, Single{1, QColor()}}) {
        const ItemDragAndDrop::DragImage drag = dnd().dragImage({c.row});
        EXPECT_EQ(drag.pixmap.size(), QSize(32, 32)) << c.row;
        EXPECT_EQ(drag.hotSpot, QPoint(16, 16)) << c.row;
        if (c.colour.isValid()) {
            EXPECT_EQ(at(drag, 16, 16), c.colour) << c.row;
        } else {
            EXPECT_EQ(at(drag, 16, 16).alpha(), 0) << c.row;
        }
    }

    // Three items: the first on top at the origin, each next one 6 px down
    // and right behind it, a badge with the count above the top right.
    const QColor badge(0xE5, 0x39, 0x35);
    // Rows count in display order, whatever order they were picked in.
    const ItemDragAndDrop::DragImage three = dnd().dragImage({4, 0, 3});
    // Three icons of 32 px, each shifted by 6, span 32 + 2 * 6 = 44 px. The other 10 px leave room
    // for the badge, which is why the hot spot is at 10 + 16 = 26 down.
    EXPECT_EQ(three.pixmap.size(), QSize(54, 54));
    EXPECT_EQ(three.hotSpot, QPoint(16, 26));
    EXPECT_EQ(at(three, 16, 26), rowColour[0]) << "first on top";
    // The first icon ends at x = 31 and the third starts at y = 22, so this point lies on the
    // second alone. Below, y = 50 is past the second icon's end at 47 and so shows only the third.
    EXPECT_EQ(at(three, 35, 18), rowColour[3]) << "second behind it";
    EXPECT_EQ(at(three, 42, 50), rowColour[4]) << "third at the back";
    EXPECT_EQ(at(three, 37, 10), badge);
    EXPECT_EQ(at(three, 2, 2).alpha(), 0);

    // More than three: three icons, the badge counts them all.
    const ItemDragAndDrop::DragImage five = dnd().dragImage({0, 1, 2, 3, 4});
    EXPECT_EQ(five.pixmap.size(), QSize(54, 54));
    // An item without an icon keeps its place in the stack: its slot stays empty, and row 2 is
    // still drawn third instead of moving up.
    EXPECT_EQ(at(five, 35, 18).alpha(), 0) << "row 1 has no icon";
    EXPECT_EQ(at(five, 42, 50), rowColour[2]);
    EXPECT_EQ(at(five, 37, 10), badge);
    // This point lies on the number in the badge, so 3 and 5 must give different pixels.
    EXPECT_NE(at(three, 44, 10), at(five, 44, 10)) << "the count differs";
    // Lets a person look at the picture: it is saved to the path in this variable, and nothing is
    // written when it is unset.
    if (qEnvironmentVariableIsSet("VELMO_SAVE_DRAG_IMAGE"))
        five.pixmap.save(qEnvironmentVariable("VELMO_SAVE_DRAG_IMAGE"));
}

// A table test of the choice between the program the drag names and the active one.
TEST(DroppedContentSource, TheDragsSourceWinsOverTheActiveApplicationAndVelmoIsNever)
{
    using platform::RunningApplication;
    const RunningApplication source{QStringLiteral("org.example.Source"), QStringLiteral("Source"), 101, {}, {}, {}};
    const RunningApplication active{QStringLiteral("org.example.Active"), QStringLiteral("Active"), 202, {}, {}, {}};
    const RunningApplication velmo{QStringLiteral("app.velmo.Velmo"), QStringLiteral("Velmo"),
                                   QCoreApplication::applicationPid(), {}, {}, {}};
    struct Case {
        const char* name;
        std::optional<RunningApplication> dragSource;
        std::optional<RunningApplication> active;
        std::optional<RunningApplication> expected;
    };
    // An empty application counts as no source, so the active one is used. Velmo as the source
    // gives no result at all, even with another program active: falling back would credit that
    // program with Velmo's own content.
    const Case cases[] = {
        {"the drag's source", source, active, source},
        {"no source named: the active one", std::nullopt, active, active},
        {"a source naming nothing: the active one", RunningApplication{}, active, active},
        {"a drag of Velmo's own", velmo, active, std::nullopt},
        {"Velmo active, no source", std::nullopt, velmo, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(droppedcontent::sourceApplication(c.dragSource, c.active), c.expected) << c.name;
}
