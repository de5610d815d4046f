/*
 * Drags clipboard items out of the browser's grid and handles drops onto it, which either reorder
 * the selected list or pass other data to a capture callback. An event filter on the grid's
 * viewport drives both: a press followed by enough movement becomes startDrag, which builds
 * picture and data and blocks until the drag ends. Meanwhile the dragged ids and the mime data
 * object are remembered, and a drop counts as a reorder only if it brings that same object back.
 * Drag feedback and the drop itself use the same check, validateItemDrop. A reorder works on a
 * fresh fetch of the list, saves it and then reloads the browser.
 */
#include "Velmo/Browser/ItemDragAndDrop.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Paths.h"
#include "Platform/Desktop/DragSource.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/PasteBack/PasteItemPasteboard.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QUrl>
#include <QDrag>
#include <QDropEvent>
#include <QLoggingCategory>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>

#include <utility>
#include <QPainter>
#include <QStyle>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

namespace {

bool isImageItem(const ManagedObject& item)
{
    const std::optional<UniformType> base = pasteitem::getBaseUTType(item);
    return base && base->conformsTo(QStringLiteral("public.image"));
}

// The first dropped pasteboard item carries the browser's item type.
bool carriesItems(const QMimeData* data)
{
    if (!data)
        return false;
    const std::unique_ptr<Pasteboard> dropped = Pasteboard::fromMimeData(data);
    const QList<PasteboardItem> items = dropped ? dropped->items() : QList<PasteboardItem>();
    // Looking at the first item is enough for the browser's own drags, as beginDrag writes this
    // type on every item.
    return !items.isEmpty() && items.front().types().contains(ItemDragAndDrop::itemType);
}

// A function-local static is built on first use, so the default can be set at any point during
// startup.
ItemDragAndDrop::DropCapture& defaultDropCapture()
{
    static ItemDragAndDrop::DropCapture capture;
    return capture;
}

} // namespace

// Reaches objects constructed afterwards; existing ones keep the copy their constructor took.
void ItemDragAndDrop::setDefaultDropCapture(DropCapture capture) { defaultDropCapture() = std::move(capture); }

ItemDragAndDrop::ItemDragAndDrop(PasteItemViewController& browser, WindowViewModel& windowViewModel,
                                 ContextPtr context)
    : QObject(&browser)
    , m_browser(browser)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
    , m_dropCapture(defaultDropCapture())
{
    // Drops of other programs are attributed to the window their drag came
    // from, which only a filter present before the drag enters can see.
    platform::DragSource::shared();
    if (FirstResponderCollectionView* grid = m_browser.grid()) {
        grid->setAcceptDrops(true);
        grid->viewport()->setAcceptDrops(true);
        // A scroll area gets its mouse and drag events on the viewport, so a filter on the grid
        // itself would miss them.
        grid->viewport()->installEventFilter(this);
    }
}

// Resolves the stored URI anew on each call. Null when no list is selected, there is no context or
// the lookup finds nothing; callers then refuse to reorder.
ObjectPtr ItemDragAndDrop::selectedList() const
{
    const std::optional<PasteListRef>& ref = m_windowViewModel.selectedList();
    if (!ref || !m_context)
        return nullptr;
    return pastelist::existingList(QString::fromUtf8(ref->objectIDURI), *m_context);
}

// Depends on the search text as well as the list, so the answer can change while a drag is under
// way.
bool ItemDragAndDrop::canReorderManually() const
{
    const ObjectPtr list = selectedList();
    return list && pastelist::allowsManualReorder(*list, PasteItemSearchQuery(m_windowViewModel.queryText()));
}

// Builds the data of a drag and remembers what is dragged until endDrag. A row that cannot be
// resolved is left out, and the others still go.
QMimeData* ItemDragAndDrop::beginDrag(QList<int> rows, Qt::KeyboardModifiers modifiers)
{
    // Rows come in selection order; sorting makes the items arrive at the target in display order.
    std::sort(rows.begin(), rows.end());
    const ItemSnapshot& snapshot = m_browser.dataSource()->snapshot();
    bool plainText = false;
    if (const std::optional<qint64> flags = m_windowViewModel.plainTextModifierFlags()) {
        // Stored masks keep the original flags: Command = Ctrl, Option = Alt, Control = Super.
        const Qt::KeyboardModifiers wanted =
            keys::qtModifiersForCarbon(keys::carbonModifiersForCocoa(*flags));
        // Without the first test a setting of no modifiers would match every drag, as masking with
        // nothing equals nothing. Further keys do no harm: if Shift is wanted, Ctrl+Shift matches
        // too.
        plainText = wanted != Qt::NoModifier && (modifiers & wanted) == wanted;
    }
    QList<ObjectID> ids;
    QList<PasteboardItem> items;
    for (int row : rows) {
        if (row < 0 || row >= snapshot.numberOfItems() || !m_context)
            continue;
        const ObjectID id = snapshot.itemIdentifiers().at(row);
        ObjectPtr item;
        try {
            item = m_context->existingObject(id);
        } catch (const Error&) {
            continue;  // gone: left out of the drag
        }
        // The snapshot may name objects of another entity, which have no clipboard content to
        // write.
        if (!item || item->entity().name() != PasteItem::entityName)
            continue;
        PasteboardItem written;
        // Images ignore the plain text modifier and keep their full data.
        if (!isImageItem(*item) && plainText) {
            pasteitem::WriteOptions options;
            options.resolvedPlainText = true;
            written = pasteitem::plainTextPasteboardItem(*item, options);
        } else {
            written = pasteitem::pasteboardItem(*item);
        }
        if (isImageItem(*item)) {
            // Offers the image as a file as well, for targets that take files. If writing fails,
            // the item is still dragged with its other data.
            if (const std::optional<QString> path = writeImageFile(*item))
                written.setData(QUrl::fromLocalFile(*path).toEncoded(), PasteboardType::FileURL);
        }
        // Marks the item as the browser's own, which carriesItems looks for when the drag comes
        // back over a grid.
        written.setData(uriData(id), itemType);
        items << written;
        ids << id;
    }
    // Ids and written items run in parallel, because both are appended only for items that made it
    // this far.
    m_draggingIDs = ids;
    QMimeData* data = Pasteboard::mimeDataForItems(items);
    // validateItemDrop compares against this object to recognise our own drag.
    m_dragData = data;
    return data;
}

// Collects icon names from specific to general and returns the first one the theme has: the MIME
// type's icon, its generic icon, the icon of a broad kind, then plain text.
QIcon ItemDragAndDrop::iconForType(const QString& typeIdentifier)
{
    const std::optional<UniformType> type = UniformType::fromIdentifier(typeIdentifier);
    QStringList names;
    if (type) {
        if (const QString mime = type->preferredMimeType(); !mime.isEmpty()) {
            // Cuts off parameters before the lookup, so "text/plain;charset=utf-8" is looked up as
            // "text/plain".
            const QMimeType known = QMimeDatabase().mimeTypeForName(mime.section(QLatin1Char(';'), 0, 0).trimmed());
            if (known.isValid())
                names << known.iconName() << known.genericIconName();
        }
        struct Kind {
            const char* type;
            const char* icon;
        };
        // The first match wins. HTML conforms to text as well, so its entry must stay ahead of
        // public.text.
        static const Kind kinds[] = {
            {"public.image", "image-x-generic"},  {"public.audio", "audio-x-generic"},
            {"public.movie", "video-x-generic"},  {"public.html", "text-html"},
            {"public.url", "text-html"},          {"public.text", "text-x-generic"},
        };
        for (const Kind& kind : kinds) {
            if (type->conformsTo(QString::fromLatin1(kind.type))) {
                names << QString::fromLatin1(kind.icon);
                break;
            }
        }
    }
    names << QStringLiteral("text-x-generic");
    for (const QString& name : std::as_const(names)) {
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull())
            return icon;
    }
    // Reached when the icon theme has none of the names, or when there is no theme.
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

// Draws up to three overlapping icons and, for more than one item, a badge with the full count.
// Rows are filtered as in beginDrag, so the badge matches the number of items dragged.
ItemDragAndDrop::DragImage ItemDragAndDrop::dragImage(QList<int> rows) const
{
    std::sort(rows.begin(), rows.end());
    const ItemSnapshot& snapshot = m_browser.dataSource()->snapshot();
    QList<std::optional<QString>> types;
    for (int row : std::as_const(rows)) {
        if (row < 0 || row >= snapshot.numberOfItems() || !m_context)
            continue;
        ObjectPtr item;
        try {
            item = m_context->existingObject(snapshot.itemIdentifiers().at(row));
        } catch (const Error&) {
            continue;
        }
        if (!item || item->entity().name() != PasteItem::entityName)
            continue;
        const std::optional<UniformType> base = pasteitem::getBaseUTType(*item);
        // An item without a content type keeps its place in the list, so it is counted in the
        // badge though no icon is drawn for it.
        types << (base ? std::optional(base->identifier()) : std::nullopt);
    }
    constexpr int offset = 6;
    constexpr int badge = 20;
    // With five items three icons are drawn, the stack is the icon size plus 12, and the badge
    // adds 10 in both directions. A single item needs just the icon size.
    const int shown = int(std::min<qsizetype>(types.size(), 3));
    const int stack = dragIconSize + offset * std::max(0, shown - 1);
    const bool counted = types.size() > 1;
    const QSize size(stack + (counted ? badge / 2 : 0), stack + (counted ? badge / 2 : 0));
    const qreal ratio = m_browser.devicePixelRatioF();
    // Allocated in device pixels; with the ratio set, all drawing below uses logical coordinates
    // and stays sharp on scaled screens.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Back to front: the first item ends on top, at the origin.
    const int top = counted ? badge / 2 : 0;
    for (int i = shown - 1; i >= 0; --i) {
        if (!types[i])
            continue; // an item without a content type has no image
        const QRect frame(i * offset, top + i * offset, dragIconSize, dragIconSize);
        iconForType(*types[i]).paint(&painter, frame);
    }
    if (counted) {
        // Sits in the top right corner, half outside the stack, in the 10 pixels kept free for it
        // above and to the right.
        const QRect circle(size.width() - badge, 0, badge, badge);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE5, 0x39, 0x35));
        painter.drawEllipse(circle);
        QFont font = painter.font();
        // Three digits do not fit the circle at the larger size.
        font.setPixelSize(types.size() > 99 ? 8 : 11);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, QString::number(types.size()));
    }
    painter.end();
    // Holds the picture at the middle of the front icon, which the badge space pushes down when
    // several items are dragged.
    return {pixmap, QPoint(dragIconSize / 2, top + dragIconSize / 2)};
}

QString ItemDragAndDrop::imageFolder() const
{
    return m_imageFolder.isEmpty() ? paths::temporaryDirectory() : m_imageFolder;
}

// Writes the item's first stored image to a new file and returns its path. Returns nothing if
// there is no content, no image entry, undecodable data or a failed write.
std::optional<QString> ItemDragAndDrop::writeImageFile(const ManagedObject& item) const
{
    const ObjectPtr content = item.toOne(QStringLiteral("itemData"));
    if (!content)
        return std::nullopt;
    std::optional<PasteItemDataStruct> stored;
    for (const PasteItemDataStruct& entry : pasteitemdata::getPasteItemDataArray(*content)) {
        const std::optional<UniformType> type = UniformType::fromIdentifier(entry.type);
        if (type && type->conformsTo(QStringLiteral("public.image"))) {
            stored = entry;
            break;
        }
    }
    if (!stored)
        return std::nullopt;
    // JPEG items stay JPEG; every other image (TIFF among them) becomes PNG.
    const bool jpeg = item.value(QStringLiteral("secondaryUniformType")).toString() == QStringLiteral("public.jpeg");
    const QString wanted = jpeg ? QStringLiteral("public.jpeg") : QStringLiteral("public.png");
    QByteArray bytes;
    // Data already in the wanted format is written byte for byte. Anything else is decoded and
    // encoded again, so a stored TIFF becomes a PNG.
    if (stored->type == wanted) {
        bytes = stored->data;
    } else {
        const QImage image = QImage::fromData(stored->data);
        if (image.isNull())
            return std::nullopt;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, jpeg ? "JPEG" : "PNG"))
            return std::nullopt;
    }
    const QDir folder(imageFolder());
    // Creates the folder itself with any missing parents, and succeeds if it is already there.
    if (!folder.mkpath(QStringLiteral(".")))
        return std::nullopt;
    // Dots stand between the time parts because Windows does not allow colons in file names.
    const QString stem = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
    const QString extension = jpeg ? QStringLiteral(".jpeg") : QStringLiteral(".png");
    // Several images dragged in one second each keep their own file.
    QString path = folder.filePath(stem + extension);
    // The first file has the bare stem; the next ones get " 2", " 3" and so on before the
    // extension.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.filePath(QStringLiteral("%1 %2%3").arg(stem).arg(n).arg(extension));
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure leaves no
    // half-written image under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qCWarning(lcPasteItemView) << "Failed to write dragged image to" << path << ":" << file.errorString();
        return std::nullopt;
    }
    return path;
}

// Once this has run, data carrying the item type is no longer taken for our own drag.
void ItemDragAndDrop::endDrag()
{
    m_draggingIDs.reset();
    m_dragData.clear();
}

// Data without the item type is copied if a capture callback is set. Data with it is moved,
// provided the list can be reordered by hand and the drag is our own. Everything else is ignored.
Qt::DropAction ItemDragAndDrop::validateItemDrop(const QMimeData* data) const
{
    if (!data)
        return Qt::IgnoreAction;
    if (!carriesItems(data))
        return m_dropCapture ? Qt::CopyAction : Qt::IgnoreAction;
    if (!canReorderManually())
        return Qt::IgnoreAction;
    // Compares the object and not its content, so items dragged from another browser are refused
    // even if they look the same.
    const bool ours = m_draggingIDs && m_dragData && data == m_dragData.data();
    return ours ? Qt::MoveAction : Qt::IgnoreAction;
}

bool ItemDragAndDrop::acceptItemDrop(const QMimeData* data, int row)
{
    // Validates again, since list or search may have changed since the last move event.
    switch (validateItemDrop(data)) {
    case Qt::MoveAction:
        return moveDraggedItems(row);
    case Qt::CopyAction:
        // Copy is returned only when a capture callback is set, so the call needs no check of its
        // own.
        return m_dropCapture(*data);
    default:
        return false;
    }
}

// Moves the dragged items into the gap before the given row; a row outside the shown ones means
// the end of the list. False means the reorder was refused or could not be saved.
bool ItemDragAndDrop::moveDraggedItems(int row)
{
    const ObjectPtr list = selectedList();
    if (!list || !m_draggingIDs || !m_context)
        return false;
    // The gap is found among the rows the drop was aimed at, before more load.
    const QList<ObjectID> shown = m_browser.dataSource()->snapshot().itemIdentifiers();
    // Loading more can change the snapshot. The ids in shown are a copy and still describe the
    // rows the user aimed at.
    if (m_browser.paginator().hasMoreItems(m_browser.dataSource()->snapshot().numberOfItems()))
        m_browser.expandFetchWindow(true);
    std::optional<FetchRequest> request = m_browser.currentFetchRequest();
    if (!request)
        return false;
    // The reorder needs the positions of the whole list and not just of the loaded part, so the
    // limit is taken off.
    request->fetchLimit = 0;
    QList<ObjectPtr> displayed;
    try {
        displayed = m_context->fetch(*request);
    } catch (const Error& error) {
        qCWarning(lcPasteItemView) << "Failed to fetch items to reorder:" << error.localizedDescription();
        return false;
    }
    const QList<int> moving = pastelist::displayIndexes(*m_draggingIDs, displayed);
    // Applies to a drop on empty space, for which dropRow returns the row count.
    int gap = int(displayed.size());
    if (row >= 0 && row < shown.size()) {
        // Translates the row through its item: if the item at shown row 4 is at index 6 in the
        // fresh fetch, the gap is 6. If that item has gone, the row number itself is used, capped
        // at the end.
        const QList<int> found = pastelist::displayIndexes({shown.at(row)}, displayed);
        gap = found.isEmpty() ? std::min(row, int(displayed.size())) : found.front();
    }
    // None of the dragged items is in this list any more.
    if (moving.isEmpty())
        return false;
    if (!pastelist::applyManualReorder(*list, displayed, moving, gap))
        return false;
    try {
        if (m_save)
            m_save(*m_context);
        else
            m_context->save();
    } catch (const Error& error) {
        qCCritical(lcPasteItemView) << "Failed to save item reorder:" << error.localizedDescription();
        // Takes back the new order in memory, so that a later save does not write it.
        m_context->rollback();
        return false;
    }
    // Runs after the save, so the grid reloads the stored order.
    m_browser.fetchPasteItems();
    return true;
}

// Returns a gap and not a card: 0 is before the first card, the row count is after the last one or
// on empty space.
int ItemDragAndDrop::dropRow(const QPoint& position) const
{
    FirstResponderCollectionView* grid = m_browser.grid();
    const QModelIndex index = grid->indexAt(position);
    if (!index.isValid())
        return m_browser.dataSource()->rowCount();
    const QRect rect = grid->visualRect(index);
    // Cards side by side split left and right; stacked ones top and bottom.
    const bool sideBySide = rect.width() * 3 < grid->viewport()->width() * 2;
    // In a viewport 600 wide, cards 290 wide count as side by side (870 is below 1200), and cards
    // 580 wide count as stacked (1740 is not).
    const bool after = sideBySide ? position.x() > rect.center().x() : position.y() > rect.center().y();
    // On the card at row 4, the first half gives gap 4 and the second half gap 5.
    return index.row() + (after ? 1 : 0);
}

void ItemDragAndDrop::startDrag()
{
    FirstResponderCollectionView* grid = m_browser.grid();
    QList<int> rows = m_browser.selectedRows();
    if (rows.isEmpty())
        return;
    auto* drag = new QDrag(grid);
    const DragImage image = dragImage(rows);
    drag->setPixmap(image.pixmap);
    drag->setHotSpot(image.hotSpot);
    // The modifiers held as the drag starts decide about plain text; pressing them later has no
    // effect on the data.
    drag->setMimeData(beginDrag(rows, QApplication::keyboardModifiers()));
    // Blocks in its own event loop until the drag is over, so a drop on our grid is handled inside
    // this call. Copy is the default action for other targets; move is allowed for our own
    // reorder.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    // Must follow exec(), because the drop still needs the ids and the data object.
    endDrag();
}

bool ItemDragAndDrop::eventFilter(QObject* watched, QEvent* event)
{
    FirstResponderCollectionView* grid = m_browser.grid();
    if (!grid || watched != grid->viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A new press with whichever button discards what an earlier, unfinished one left behind.
        m_pressPosition.reset();
        m_deferredClick = QPersistentModelIndex();
        const QModelIndex pressed = grid->indexAt(mouse->position().toPoint());
        if (mouse->button() == Qt::LeftButton && pressed.isValid())
            m_pressPosition = mouse->position().toPoint();
        // The view would reduce a multiple selection to the pressed card at once, and only that
        // card could be dragged. The press is held back until release or drag shows what was
        // meant; presses with modifiers go through to the view.
        if (mouse->button() == Qt::LeftButton && pressed.isValid() && mouse->modifiers() == Qt::NoModifier
            && grid->selectionModel() && grid->selectionModel()->isSelected(pressed)
            && grid->selectionModel()->selectedIndexes().size() > 1) {
            m_deferredClick = pressed;
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        m_pressPosition.reset();
        // No drag came of the press: a click on that card alone.
        const QPersistentModelIndex clicked = std::exchange(m_deferredClick, QPersistentModelIndex());
        // The index is persistent, so it is invalid if the card was removed between press and
        // release.
        if (clicked.isValid() && grid->selectionModel()) {
            grid->selectionModel()->setCurrentIndex(clicked, QItemSelectionModel::ClearAndSelect);
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Small movements below the platform's drag distance still count as part of a click.
        if (m_pressPosition && (mouse->buttons() & Qt::LeftButton)
            && (mouse->position().toPoint() - *m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
            // Cleared before startDrag, which runs a nested event loop; a leftover press could
            // start a second drag or select a card afterwards.
            m_pressPosition.reset();
            m_deferredClick = QPersistentModelIndex();
            startDrag();
            return true;
        }
        // The view would select by dragging over cards meanwhile.
        if (m_deferredClick.isValid())
            return true;
        break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const Qt::DropAction action = validateItemDrop(drag->mimeData());
        if (action == Qt::IgnoreAction) {
            drag->ignore();
        } else {
            // Sets the action explicitly, since the drag proposes copy by default and a reorder
            // has to be answered with move.
            drag->setDropAction(action);
            drag->accept();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // Read before the drop is carried out, because the reorder reloads the browser and the
        // answer could differ afterwards.
        const Qt::DropAction action = validateItemDrop(drop->mimeData());
        const bool accepted = acceptItemDrop(drop->mimeData(), dropRow(drop->position().toPoint()));
        if (accepted) {
            drop->setDropAction(action);
            drop->accept();
        } else {
            drop->ignore();
        }
        // Handled in either case, so the view's own drop code does not run as well.
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
