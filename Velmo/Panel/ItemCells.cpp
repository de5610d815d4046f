/*
 * Draws the item cards and runs their in-place title editing. For painting, paint fetches the item
 * through the provider, contentFor looks up or builds its CellContent with makeCellContent, and
 * paintCell draws it. Two layers keep results: the delegate's cache holds contents by item and
 * look, and a cached content carries a CellPaintMemo with what depends on size, font and pixel
 * ratio. Editing passes through createEditor, setEditorData, setModelData and destroyEditor; flags
 * on the editor widget make the text load once and the end be reported once, and commitTitle
 * writes the title to the item.
 */
#include "Velmo/Panel/ItemCells.h"

#include "Platform/Core/Error.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/RichText/TextDocument.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "Velmo/Panel/ItemCellMetrics.h"
#include "VelmoKit/Content/RichTextDisplayAdapter.h"
#include "VelmoKit/Media/AttributedStringHelpers.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Media/SRGBAColor.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

Q_LOGGING_CATEGORY(lcItemCell, "app.velmo.Velmo.ItemCell")

static void initPanelIconResources() { Q_INIT_RESOURCE(VelmoPanelIcons); }

using namespace platform;

namespace itemcell {

QString identifier(ItemCellLayout layout)
{
    switch (layout) {
    case ItemCellLayout::grid:
        return QStringLiteral("GridCell");
    case ItemCellLayout::list:
        return QStringLiteral("ListCell");
    case ItemCellLayout::plainText:
        return QStringLiteral("PlainTextCell");
    }
    return {};
}

bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

CellColors defaultColors(const QPalette& palette)
{
    const bool dark = isDarkPalette(palette);
    CellColors colors;
    colors.background = dark ? QColor(0x2E, 0x2F, 0x33) : interface::namedColor(QStringLiteral("ItemContentBackgroundColor"));
    colors.text = palette.color(QPalette::WindowText);
    colors.secondary = colors.text;
    colors.secondary.setAlphaF(0.5);
    return colors;
}

CellColors colorSwatchTextColors(const QColor& color)
{
    // The text has to contrast with the card's own colour, not with the palette: black and dark
    // grey on a light card, white and light grey on a dark one.
    const bool light = ColorHelpers::isLight(color, 0.5);
    return {color, light ? QColor(Qt::black) : QColor(Qt::white), light ? QColor(0x55, 0x55, 0x55) : QColor(0xC8, 0xC8, 0xC8)};
}

QString timestampText(const QDateTime& date, const QDateTime& now)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    // Both dates are turned to local time before their days are compared: 23:30 UTC is already
    // 01:30 of the next day in UTC+2, and is shown as a time throughout that next day.
    if (local.date() == now.toLocalTime().date())
        return locale.toString(local.time(), QLocale::ShortFormat);
    return locale.toString(local.date(), QLocale::ShortFormat);
}

namespace {

QColor toQColor(const richtext::Color& color)
{
    const auto c = color.srgbaComponents();
    return c ? QColor::fromRgbF(float(c->red), float(c->green), float(c->blue), float(c->alpha)) : QColor();
}

} // namespace

CellContent makeCellContent(const ManagedObject& item, ItemCellLayout layout, const CellEnvironment& environment)
{
    // The first kind that yields something decides the card, so the order of the tests is the
    // priority: swatch, thumbnail, rich text, address (list only), plain text, empty. The
    // plain-text layout goes straight from thumbnail to text and sets no symbol.
    CellContent content;
    content.colors = defaultColors(environment.palette);
    content.title = pasteitem::getTitle(item).value_or(QString());

    if (layout == ItemCellLayout::plainText) {
        if (auto image = pasteitem::getThumbnailImage(item); image && !image->isNull())
            content.thumbnail = std::move(image);
        else if (auto text = pasteitem::getPlainText(item))
            content.plainText = *text;
        else if (pasteitem::isContentEmpty(item))
            content.plainText = QStringLiteral("?");
    } else {
        if (layout == ItemCellLayout::list) {
            if (const ObjectPtr app = item.toOne(QStringLiteral("app")))
                content.icon = PasteItemImageCache::shared().appIconImage(*app);
        }
        auto symbol = [&content](const char* name) {
            content.typeIcon = QStringLiteral(":/VelmoPanel/icons/type-%1.svg").arg(QLatin1String(name));
        };
        symbol("text");
        if (const auto color = pasteitem::swatchColor(item)) {
            symbol("color");
            if (auto hex = pasteitem::colorHexAttributedString(item, *color))
                content.richText = std::move(*hex);
            content.colors = colorSwatchTextColors(*color);
        } else if (auto image = pasteitem::getThumbnailImage(item); image && !image->isNull()) {
            symbol("image");
            content.thumbnail = std::move(image);
        } else if (auto rich = pasteitem::getAttributedString(item)) {
            symbol("richtext");
            const auto cut = TextHelpers::convertForCellDisplay(*rich, environment.maxLines);
            RichTextDisplayOptions options;
            options.isDarkMode = environment.darkAppearance;
            options.isAdaptiveDarkModeEnabled = environment.adaptiveDarkMode;
            options.removeParagraphStyle = true;
            auto shown = RichTextDisplayAdapter::adapt(cut, options);
            // Text with a background of its own colours the whole card, and the card's other text
            // is picked to contrast with it.
            if (shown.containerBackgroundColor) {
                const QColor background = toQColor(*shown.containerBackgroundColor);
                if (background.isValid())
                    content.colors = colorSwatchTextColors(background);
            }
            content.richText = std::move(shown.attributedString);
            // Cards share one base font: rich text keeps its weight, slant
            // and colours but not its own family and size.
            const QFont base;
            content.richText->modifyAttributes({0, content.richText->length()}, [&base](richtext::Attributes& a) {
                richtext::Font font = a.font.value_or(richtext::Font{});
                font.family.clear();
                // pointSizeF() is -1 for a font set in pixels; the run's own size is kept then.
                if (base.pointSizeF() > 0)
                    font.pointSize = base.pointSizeF();
                a.font = font;
            });
        } else if (auto url = layout == ItemCellLayout::list ? pasteitem::getURL(item) : std::nullopt) {
            symbol(url->isFileUrl() ? "file" : "link");
            // An address card shows only the stored title, in place of what getTitle() gave above;
            // without one the title stays empty and paintCell centres the address.
            content.title = item.value(QStringLiteral("title")).toString();
            content.plainText = url->isFileUrl() ? url->path() : url->absoluteString();
        } else if (auto text = pasteitem::getPlainText(item)) {
            content.plainText = *text;
        } else if (pasteitem::isContentEmpty(item)) {
            content.questionMark = true;
        }
        // A file or a link shown through its text still gets its own symbol.
        if (layout == ItemCellLayout::list && content.typeIcon.endsWith(QLatin1String("text.svg"))) {
            if (!item.value(QStringLiteral("fileUrlData")).toByteArray().isEmpty())
                symbol("file");
            else if (const auto url = pasteitem::getURL(item))
                symbol(url->isFileUrl() ? "file" : "link");
        }
    }
    const QVariant timestamp = item.value(QStringLiteral("timestamp"));
    if (timestamp.isValid() && !timestamp.isNull())
        content.time = timestampText(timestamp.toDateTime(), environment.now);
    return content;
}

namespace {

struct ShownLine {
    QTextBlock block;
    int index = -1;   // in its block's layout
    qreal bottom = 0; // in the document
};

// The last line to show, and whether any text follows it.
std::pair<ShownLine, bool> lastShownLine(const QTextDocument& document, int maxLines, qreal height)
{
    // An invalid block in the result means the document has no laid-out line.
    ShownLine last;
    int count = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout)
            continue;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // A line's y is relative to its block, and the block's position is relative to the
            // document.
            const qreal bottom = layout->position().y() + line.y() + line.height();
            // The first line is taken even if it is taller than the card, so that some text is
            // shown. With line bottoms at 20, 40 and 60, a height of 50 stops at the second line,
            // as does a limit of 2.
            if (count > 0 && (count == maxLines || bottom > height))
                return {last, true};
            last = {block, i, bottom};
            ++count;
        }
    }
    return {last, false};
}

} // namespace

QImage typeIconImage(const QString& resource, const QColor& tint, const QSize& size)
{
    // Runs once, before the first symbol is read. The function it calls sits outside the namespace
    // because Q_INIT_RESOURCE can't be used inside one.
    static const bool loaded = (initPanelIconResources(), true);
    Q_UNUSED(loaded);
    // Each card and button paints its symbol again on every show.
    static QMutex mutex;
    static QCache<QString, QImage> drawn(64);
    const QString key = resource + QLatin1Char('|') + QString::number(quint64(tint.rgba64()), 16) + QLatin1Char('|')
        + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
    {
        // The pointer from the cache is only good while the lock is held, since an insert may
        // evict the image; so a copy is returned from inside the block.
        const QMutexLocker locker(&mutex);
        if (const QImage* image = drawn.object(key))
            return *image;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Drawn without the lock. Two threads may draw the same symbol at once, and the later insert
    // simply replaces the earlier.
    QSvgRenderer renderer(resource);
    if (!renderer.isValid())
        return {};
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // SourceIn keeps the alpha of what was drawn and swaps its colour for the tint, so the file's
    // own colours don't matter.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    const QMutexLocker locker(&mutex);
    drawn.insert(key, new QImage(image));
    return image;
}

// Cuts the laid-out document after its last fitting line, ends it with an ellipsis and returns the
// height it takes, or 0 without any line. The text width has to be set before, as it decides the
// line breaks and where the ellipsis fits.
int fitDocumentToLines(QTextDocument& document, int maxLines, int height)
{
    document.size(); // lays the text out
    auto [last, more] = lastShownLine(document, std::max(maxLines, 1), height);
    if (!last.block.isValid())
        return 0;
    if (more) {
        const QString ellipsis = QStringLiteral("…");
        QTextLayout* layout = last.block.layout();
        const QTextLine line = layout->lineAt(last.index);
        const int blockStart = last.block.position();
        const int lineStart = line.textStart();
        const int lineEnd = lineStart + line.textLength();
        QTextCursor at(&document);
        at.setPosition(blockStart + lineEnd);
        const QTextCharFormat charFormat = at.charFormat();
        const qreal ellipsisWidth = QFontMetricsF(charFormat.font()).horizontalAdvance(ellipsis);
        // Where the ellipsis still fits on the line (block positions).
        int cut = lineEnd;
        if (line.naturalTextWidth() + ellipsisWidth > document.textWidth())
            cut = line.xToCursor(std::max<qreal>(0, document.textWidth() - ellipsisWidth));
        const QString text = last.block.text();
        while (true) {
            int end = cut;
            // Blanks before the ellipsis are dropped, but the cut stays within this line. `text`
            // keeps the original characters, which undo() brings back before the next round.
            while (end > lineStart && text.at(end - 1).isSpace())
                --end;
            QTextCursor cursor(&document);
            // One edit block makes the removal and the ellipsis a single undo step, so one undo()
            // below takes back both. The removal reaches to the end of the document, so later
            // paragraphs go too.
            cursor.beginEditBlock();
            cursor.setPosition(blockStart + end);
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            cursor.insertText(ellipsis, charFormat);
            cursor.endEditBlock();
            document.size();
            // Done once no further line follows in the block, or when there is nothing left of the
            // line to give up.
            if (layout->lineCount() <= last.index + 1 || cut <= lineStart)
                break;
            // The ellipsis wrapped: one character less.
            document.undo();
            document.size();
            // Steps back by a whole cursor position, so a surrogate pair or a combined character
            // isn't split.
            cut = layout->previousCursorPosition(cut);
        }
    }
    const QTextLayout* layout = last.block.layout();
    const QTextLine shown = layout->lineAt(std::min(last.index, layout->lineCount() - 1));
    return int(std::ceil(layout->position().y() + shown.y() + shown.height()));
}

TitleCommit commitTitle(ManagedObject& item, const QString& newText, const QString& shownTitle)
{
    // Compared with the title as shown, so closing an untouched editor writes nothing, even where
    // the shown title isn't the stored value.
    if (newText == shownTitle)
        return TitleCommit::unchanged;
    ManagedObjectContext* context = item.managedObjectContext();
    if (!context || item.isDeleted())
        return TitleCommit::skipped;
    const QVariant old = item.value(QStringLiteral("title"));
    item.setValue(QStringLiteral("title"), newText.isNull() ? QString(QLatin1String("")) : newText);
    try {
        context->save();
    } catch (const Error& error) {
        qCWarning(lcItemCell) << "Failed to save item title:" << error.localizedDescription();
        // Puts the old value back, so the item in memory doesn't keep a title that was not stored.
        item.setValue(QStringLiteral("title"), old);
        return TitleCommit::failed;
    }
    return TitleCommit::saved;
}

// What paintCell worked out for a card at one size, font and pixel ratio.
struct CellPaintMemo {
    QString geometry;
    std::optional<QString> title;
    // An unset optional means not worked out yet. A set but null icon means that there is nothing
    // to draw, so it isn't tried again.
    std::optional<QImage> icon;
    std::optional<int> plainTextHeight;
    // Starts at -1, which no real count equals, so the first paint lays the lines out.
    int drawnLineCount = -1;
    QStringList drawnLines;
    std::unique_ptr<QTextDocument> document;
    int documentHeight = 0;
};

} // namespace itemcell

using namespace itemcell;

namespace {

constexpr int kTitleTop = 10;
constexpr int kTimeTrailing = 20;
constexpr int kIconSize = 32;

int maxTextLines(ItemCellLayout layout, const QRect& rect)
{
    return layout == ItemCellLayout::grid ? gridTextLineLimit(rect.height()) : 2;
}

int textLeading(ItemCellLayout layout)
{
    switch (layout) {
    case ItemCellLayout::grid:
        return 15;
    case ItemCellLayout::list:
        // Left margin, icon and gap: 20 + 32 + 15 puts the text at 67.
        return 20 + kIconSize + 15;
    case ItemCellLayout::plainText:
        return 20;
    }
    return 20;
}

// The lines of plain text laid out in `width`, at most `maxLines`, as they
// are shown: the last one elided when text remains, one of blanks empty.
QStringList plainTextLines(const QString& text, const QFont& font, int width, int maxLines)
{
    const QFontMetrics metrics(font);
    QString flat = text;
    // Code keeps its indentation: tabs become four spaces, leading blanks stay.
    flat.replace(QLatin1Char('\t'), QStringLiteral("    "));
    QStringList paragraphs = flat.split(QLatin1Char('\n'));
    // A word longer than the line (a path, a link) breaks anywhere rather
    // than running past the card's edge.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QStringList shownLines;
    // Each paragraph gets a layout of its own, and maxLines counts across them; an empty paragraph
    // uses up a line too.
    for (qsizetype p = 0; p < paragraphs.size() && shownLines.size() < maxLines; ++p) {
        QTextLayout layout(paragraphs[p], font);
        layout.setTextOption(option);
        layout.beginLayout();
        while (shownLines.size() < maxLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            const bool last = shownLines.size() + 1 == maxLines;
            const bool more = line.textStart() + line.textLength() < paragraphs[p].size() || p + 1 < paragraphs.size();
            // With more to come, the last line takes the whole rest of the paragraph (-1), so
            // elidedText can fill the width up to the edge instead of stopping at the word break.
            QString shown = paragraphs[p].mid(line.textStart(), last && more ? -1 : line.textLength());
            // Adding an ellipsis marks the cut even when this paragraph fits and only later ones
            // are missing: "a", "b" and "c" on separate lines with a limit of 2 give "a" and "b…".
            if (last && more) {
                while (!shown.isEmpty() && shown.back().isSpace())
                    shown.chop(1);
                // The rest of the paragraph is cut with one ellipsis at the edge.
                shown = metrics.elidedText(shown + QStringLiteral("…"), Qt::ElideRight, width);
            }
            shownLines << (shown.trimmed().isEmpty() ? QString() : shown);
        }
        layout.endLayout();
    }
    return shownLines;
}

void drawPlainLines(QPainter* painter, const QRect& rect, const QStringList& lines, const QFont& font)
{
    const QFontMetrics metrics(font);
    int y = 0;
    for (const QString& line : lines) {
        painter->drawText(QPoint(rect.left(), rect.top() + y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
}

} // namespace

ItemCellDelegate::ItemCellDelegate(ItemCellLayout layout, ItemProvider provider, QObject* parent)
    : QStyledItemDelegate(parent), m_layout(layout), m_provider(std::move(provider))
{
    if (auto* view = qobject_cast<QAbstractItemView*>(parent))
        view->installEventFilter(this);
}

void ItemCellDelegate::setLayout(ItemCellLayout layout)
{
    m_layout = layout;
    invalidate();
}

void ItemCellDelegate::setAdaptiveDarkMode(bool enabled)
{
    if (m_adaptiveDarkMode == enabled)
        return;
    m_adaptiveDarkMode = enabled;
    // The setting isn't part of the key in contentFor, so cached contents would keep the old
    // colours without this.
    invalidate();
}

void ItemCellDelegate::invalidate() { m_cache.clear(); }

bool ItemCellDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // Rich text and card colours follow the light/dark switch.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // The cache key knows only dark or light and the text colour, so other palette changes
        // need the contents rebuilt.
        invalidate();
        if (auto* view = qobject_cast<QAbstractItemView*>(watched))
            view->viewport()->update();
    }
    // The view itself is watched, not an editor: leave its events alone.
    if (qobject_cast<QAbstractItemView*>(watched))
        return false;
    return QStyledItemDelegate::eventFilter(watched, event);
}

QSize ItemCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return m_cellSize; }

CellContent ItemCellDelegate::contentFor(const ManagedObject& item, const QRect& rect, const QPalette& palette) const
{
    CellEnvironment environment;
    environment.palette = palette;
    environment.darkAppearance = isDarkPalette(palette);
    environment.adaptiveDarkMode = m_adaptiveDarkMode;
    environment.maxLines = maxTextLines(m_layout, rect);
    // An edited item misses its old entry because checksum and title are in the key. The line
    // limit stands in for the size: grid cards 140 and 145 high both get 6 lines and share an
    // entry.
    const QString key = item.objectID().uriString() + QLatin1Char('|') + item.value(QStringLiteral("checksum")).toString()
        + QLatin1Char('|') + item.value(QStringLiteral("title")).toString() + QLatin1Char('|') + QString::number(int(m_layout))
        + QLatin1Char('|') + QString::number(environment.darkAppearance) + QLatin1Char('|') + QString::number(*environment.maxLines)
        + QLatin1Char('|') + palette.color(QPalette::WindowText).name();
    if (const CellContent* cached = m_cache.object(key))
        return *cached;
    CellContent content = makeCellContent(item, m_layout, environment);
    // Set before the content is copied into the cache: the copies share one memo, so what
    // paintCell works out on the returned copy is found again through the cached one.
    content.memo = std::make_shared<CellPaintMemo>();
    m_cache.insert(key, new CellContent(content));
    return content;
}

void ItemCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ObjectPtr item = m_provider ? m_provider(index) : nullptr;
    if (!item)
        return;
    const QPalette& palette = option.widget ? option.widget->palette() : option.palette;
    paintCell(painter, option.rect, contentFor(*item, option.rect, palette), option.state.testFlag(QStyle::State_Selected),
              palette);
}

void ItemCellDelegate::paintCell(QPainter* painter, const QRect& rect, const CellContent& content, bool selected,
                                 const QPalette& palette) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipRect(rect);
    const QRectF card = QRectF(rect).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(card, kCornerRadius, kCornerRadius);
    painter->fillPath(path, content.colors.background);
    if (selected) {
        QPen pen(palette.color(QPalette::Active, QPalette::Highlight), kSelectionBorderWidth);
        painter->setPen(pen);
        painter->drawPath(path);
    }

    const QFont base;
    const qreal ratio = painter->device()->devicePixelRatioF();
    // Worked out once per card and size: shown again, a card is only drawn.
    CellPaintMemo scratch;
    // Content that didn't come from contentFor may have no memo; its results then last for this
    // call only.
    CellPaintMemo* memo = content.memo ? content.memo.get() : &scratch;
    // Colours needn't be in this key: they are fixed in the content that owns the memo.
    const QString geometry = QStringLiteral("%1x%2@%3|%4").arg(rect.width()).arg(rect.height()).arg(ratio).arg(base.key());
    if (memo->geometry != geometry) {
        *memo = CellPaintMemo{};
        memo->geometry = geometry;
    }
    QFont timeFont = base;
    timeFont.setPointSizeF(base.pointSizeF() * 0.85);
    QFont titleFont = base;
    titleFont.setBold(true);

    // Time, top right.
    const QFontMetrics timeMetrics(timeFont);
    const int timeWidth = content.time.isEmpty() ? 0 : timeMetrics.horizontalAdvance(content.time);
    // A 300 px card at 0 has right() 299; a time 40 wide then starts at 239. The title ends 20 px
    // before that, at 219, so in the list layout it has 219 - 67 = 152 px.
    const int timeLeft = rect.right() - kTimeTrailing - timeWidth;
    if (!content.time.isEmpty()) {
        painter->setFont(timeFont);
        painter->setPen(content.colors.secondary);
        painter->drawText(QRect(timeLeft, rect.top() + kTitleTop, timeWidth, timeMetrics.height()),
                          Qt::AlignRight | Qt::AlignTop, content.time);
    }

    // Title, left of the time.
    const bool hasTitle = !content.title.isEmpty();
    const int leading = rect.left() + textLeading(m_layout);
    const QFontMetrics titleMetrics(titleFont);
    // The grid keeps the title line even when empty, so text never runs under the time.
    const int titleBottom = rect.top() + kTitleTop + (hasTitle || m_layout == ItemCellLayout::grid ? titleMetrics.height() : 0);
    if (hasTitle) {
        const int right = (content.time.isEmpty() ? rect.right() : timeLeft) - 20;
        painter->setFont(titleFont);
        painter->setPen(content.colors.text);
        if (!memo->title)
            memo->title = titleMetrics.elidedText(content.title, Qt::ElideRight, std::max(0, right - leading));
        painter->drawText(QRect(leading, rect.top() + kTitleTop, std::max(0, right - leading), titleMetrics.height()),
                          Qt::AlignLeft | Qt::AlignTop, *memo->title);
    }

    // Source icon (list), else the content's symbol.
    if (m_layout == ItemCellLayout::list) {
        const QRect iconRect(rect.left() + 20, rect.center().y() - kIconSize / 2, kIconSize, kIconSize);
        if (!memo->icon) {
            if (content.icon && !content.icon->isNull()) {
                // Scaled to device pixels and drawn into the logical rectangle, so the icon stays
                // sharp: 32 px at a ratio of 2 is a 64 px image.
                memo->icon = content.icon->scaled(iconRect.size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            } else if (!content.typeIcon.isEmpty()) {
                QColor tint = content.colors.text;
                tint.setAlphaF(0.6f);
                memo->icon = typeIconImage(content.typeIcon, tint, iconRect.size() * ratio);
            } else {
                memo->icon = QImage();
            }
        }
        if (!memo->icon->isNull())
            painter->drawImage(iconRect, *memo->icon);
    }

    // Thumbnail or the empty symbol, centred with 20 px around.
    const int titleOffset = hasTitle ? 3 : 0;
    QRect imageArea = rect.adjusted(20, 20, -20, -20);
    if (m_layout == ItemCellLayout::list)
        imageArea.setLeft(std::max(imageArea.left(), rect.left() + 20 + kIconSize + 20));
    if (content.thumbnail) {
        QSize size = content.thumbnail->size();
        // Shrinks but never enlarges. A 300 × 140 grid card leaves 260 × 100, so an image of 520 ×
        // 100 becomes 260 × 50.
        if (size.width() > imageArea.width() || size.height() > imageArea.height())
            size.scale(imageArea.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(), size);
        target.moveCenter(QPoint(rect.center().x(), rect.center().y() + titleOffset));
        painter->drawImage(target, *content.thumbnail);
    } else if (content.questionMark) {
        QFont symbol = base;
        symbol.setPointSize(20);
        painter->setFont(symbol);
        painter->setPen(content.colors.secondary);
        painter->drawText(rect.translated(0, titleOffset), Qt::AlignCenter, QStringLiteral("?"));
    }

    // Text.
    const int lines = maxTextLines(m_layout, rect);
    QRect textRect(leading, 0, rect.right() - 20 - leading, 0);
    const QFontMetrics textMetrics(base);
    if (content.richText || !content.plainText.isEmpty()) {
        const QTextDocument* document = nullptr;
        int textHeight = 0;
        // The room below the title; centred without one.
        const int room = m_layout == ItemCellLayout::grid ? rect.bottom() - 20 - (titleBottom + 10)
            : hasTitle                                    ? rect.bottom() - (titleBottom + 5)
                                                          : rect.height();
        if (content.richText) {
            // Rich text keeps its own line heights: it is cut by its laid-out
            // lines, never through one.
            if (!memo->document) {
                memo->document = std::make_unique<richtext::ResourceFreeTextDocument>();
                QTextDocument* made = memo->document.get();
                richtext::toTextDocument(*content.richText, made);
                // The margin, wrap mode, font and width have to be set before fitDocumentToLines,
                // which measures lines laid out with them.
                made->setDocumentMargin(0);
                QTextOption option = made->defaultTextOption();
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                made->setDefaultTextOption(option);
                made->setDefaultFont(base);
                made->setTextWidth(textRect.width());
                memo->documentHeight = fitDocumentToLines(*made, lines, room);
            }
            document = memo->document.get();
            textHeight = memo->documentHeight;
        } else {
            if (!memo->plainTextHeight)
                memo->plainTextHeight = int(plainTextLines(content.plainText, base, textRect.width(), lines).size())
                    * textMetrics.lineSpacing();
            textHeight = *memo->plainTextHeight;
        }
        // These edges follow the same offsets as `room` above; the two have to change together, or
        // a document would be cut for a different height than it is drawn in.
        if (m_layout == ItemCellLayout::grid) {
            textRect.setTop(titleBottom + 10);
            textRect.setBottom(rect.bottom() - 20);
        } else if (hasTitle) {
            textRect.setTop(titleBottom + 5);
            textRect.setBottom(rect.bottom());
        } else {
            // In a row 60 px high from 0, center().y() is 29, so 34 px of text start at 12.
            const int height = document ? textHeight : std::min(textHeight, lines * textMetrics.lineSpacing());
            textRect.setTop(rect.center().y() - height / 2);
            textRect.setHeight(height);
        }
        if (document)
            textRect.setHeight(std::min(textRect.height(), textHeight));
        painter->setPen(content.colors.text);
        painter->setFont(base);
        if (document) {
            painter->save();
            // setClipRect() replaces the card's clip instead of narrowing it, so the card is
            // intersected in by hand.
            const QRect clip = textRect.intersected(rect);
            painter->setClipRect(clip);
            painter->translate(textRect.topLeft());
            QAbstractTextDocumentLayout::PaintContext context;
            // A document takes its default text colour from this palette, not from the painter's
            // pen.
            context.palette.setColor(QPalette::Text, content.colors.text);
            context.clip = QRectF(0, 0, clip.width(), clip.height());
            document->documentLayout()->draw(painter, context);
            painter->restore();
        } else {
            // Whole lines that fit, at least one. A grid card 140 high allows 6 lines, but with a
            // title line of 16 px the text gets 84 px, which at a spacing of 17 holds 4.
            const int fit = std::max(1, std::min(lines, textRect.height() / std::max(1, textMetrics.lineSpacing())));
            if (memo->drawnLineCount != fit) {
                memo->drawnLines = plainTextLines(content.plainText, base, textRect.width(), fit);
                memo->drawnLineCount = fit;
            }
            drawPlainLines(painter, textRect, memo->drawnLines, base);
        }
    }
    painter->restore();
}

namespace {

// The in-place title editor. Return, Enter and Escape end this editor and
// nothing else: a line edit passes them on to its parent, the item grid,
// where Return would paste the item.
class TitleEditor : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // The base class goes first, because it may mark the key as ignored, and an ignored key
        // moves on to the parent.
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape)
            event->accept();
    }
};

QRect titleRect(ItemCellLayout layout, const QRect& rect)
{
    QFont font;
    font.setBold(true);
    const int left = rect.left() + textLeading(layout);
    // Lies over the painted title with 2 px more above and below, leaves 100 px free at the right
    // and keeps at least 40. A list card 300 wide gives 300 - 67 - 100 = 133 px.
    return QRect(left, rect.top() + kTitleTop - 2, std::max(40, rect.width() - textLeading(layout) - 100),
                 QFontMetrics(font).height() + 4);
}

} // namespace

QWidget* ItemCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    if (!m_provider || !m_provider(index))
        return nullptr;
    auto* editor = new TitleEditor(parent);
    editor->setObjectName(QStringLiteral("editableTitleLabel"));
    QFont font = editor->font();
    font.setBold(true);
    editor->setFont(font);
    return editor;
}

void ItemCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    const ObjectPtr item = m_provider ? m_provider(index) : nullptr;
    // The view calls this again when the model reports changed data, and a second load would wipe
    // out what the user has typed.
    if (line && item && !line->property("started").toBool()) {
        line->setText(pasteitem::getTitle(*item).value_or(QString()));
        line->setProperty("started", true);
    }
}

void ItemCellDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    const ObjectPtr item = m_provider ? m_provider(index) : nullptr;
    // A commit can arrive more than once, for instance by Return and then by loss of focus; only
    // the first one counts.
    if (!line || line->property("ended").toBool())
        return;
    line->setProperty("ended", true);
    // Sent before the save and even when the item is gone, since the editing has ended either way.
    // False means the text was committed; destroyEditor sends true for an editor closed without a
    // commit.
    emit titleEditingDidChange(index, false);
    if (item) {
        commitTitle(*item, line->text(), pasteitem::getTitle(*item).value_or(QString()));
        m_cache.clear();
    }
}

void ItemCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    editor->setGeometry(titleRect(m_layout, option.rect));
}

void ItemCellDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    // Checked before the base class call, which disposes of the editor. An editor that went
    // through setModelData has reported its end already, so this covers Escape and other closings
    // without a commit.
    if (!editor->property("ended").toBool())
        emit titleEditingDidChange(index, true);
    QStyledItemDelegate::destroyEditor(editor, index);
}
