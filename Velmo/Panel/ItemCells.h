#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/RichText/AttributedString.h"

#include <QColor>
#include <QCache>
#include <QDateTime>
#include <QImage>
#include <QPalette>
#include <QStyledItemDelegate>

class QTextDocument;

#include <functional>
#include <memory>
#include <optional>

// The three item card layouts of the item browser, chosen by the list style.
enum class ItemCellLayout { grid, list, plainText };

namespace itemcell {

// The identifier the collection view registers a layout under
// ("GridCell", "ListCell", "PlainTextCell").
QString identifier(ItemCellLayout layout);

struct CellColors {
    QColor background;
    QColor text;
    QColor secondary;
    bool operator==(const CellColors&) const = default;
};

// The card's ordinary colours for a palette (dark when its window colour is dark).
CellColors defaultColors(const QPalette& palette);
// Colours of a card painted in `color`: black text on a light colour, white on a dark one.
CellColors colorSwatchTextColors(const QColor& color);
bool isDarkPalette(const QPalette& palette);

// The time shown on a card: the short time for today, the short date otherwise.
QString timestampText(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTime());

struct CellPaintMemo;

// What one card shows, worked out from its item.
struct CellContent {
    QString title;                       // empty: the no-title layout
    std::optional<QImage> icon;          // list layout: source application
    QString typeIcon;                    // list layout: the content's symbol, shown without a source icon
    std::optional<QImage> thumbnail;
    bool questionMark = false;           // the empty-content symbol
    QString plainText;
    std::optional<platform::richtext::AttributedString> richText;  // converted and adapted
    CellColors colors;
    QString time;
    // What painting worked out from the rest (laid-out text, scaled icons),
    // shared by the copies of a cached content; none: worked out each time.
    std::shared_ptr<CellPaintMemo> memo;
};

struct CellEnvironment {
    bool darkAppearance = false;
    bool adaptiveDarkMode = false;
    QPalette palette;
    // Rich text is cut to this many lines before it is adapted (none: uncut).
    std::optional<qsizetype> maxLines;
    QDateTime now = QDateTime::currentDateTime();
};

// Fills a card from its item, first matching content wins (colour, image,
// rich text, link in the list, plain text, the empty symbol); the plain-text
// layout shows only the image, the stored text or "?".
CellContent makeCellContent(const platform::ManagedObject& item, ItemCellLayout layout, const CellEnvironment& environment);

// The content-type symbol `resource` (an SVG from typeIcon) drawn in `tint`
// at `size` device pixels; the last ones drawn are kept.
QImage typeIconImage(const QString& resource, const QColor& tint, const QSize& size);

// Cuts a laid-out document (text width set) to the lines a card shows: at
// most `maxLines` lines, and no more than fit whole in `height` (the first
// always stays). When text remains, the last shown line ends in "…" in that
// line's format. Answers the height of the shown lines, so painting clipped
// to it shows whole lines only.
int fitDocumentToLines(QTextDocument& document, int maxLines, int height);

// How the end of inline title editing went.
enum class TitleCommit { unchanged, saved, failed, skipped };

// Stores `newText` (not trimmed; empty stored as "") as the item's title and
// saves its context, unless it equals `shownTitle` (nothing saved) or the
// item is deleted or detached (skipped). A failed save is logged and the old
// title put back.
TitleCommit commitTitle(platform::ManagedObject& item, const QString& newText, const QString& shownTitle);

} // namespace itemcell

// Paints the item cards of a list view: rounded card, title, text or
// thumbnail, time, and the accent border of a selected card. The view's
// model gives each row's item through the item provider. Contents are cached
// per item, checksum and layout; a palette change drops the cache. Main
// thread only.
class ItemCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using ItemProvider = std::function<platform::ObjectPtr(const QModelIndex&)>;

    static constexpr int kCornerRadius = 15;
    static constexpr int kSelectionBorderWidth = 2;

    ItemCellDelegate(ItemCellLayout layout, ItemProvider provider, QObject* parent = nullptr);

    ItemCellLayout layout() const { return m_layout; }
    void setLayout(ItemCellLayout layout);
    void setAdaptiveDarkMode(bool enabled);
    // The size every card gets (the browser sets it from its layout).
    void setCellSize(const QSize& size) { m_cellSize = size; }
    // Drops cached contents (after an item changed or the appearance did).
    void invalidate();

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Paints one card into `rect`; used by paint() and by drag images.
    void paintCell(QPainter* painter, const QRect& rect, const itemcell::CellContent& content, bool selected,
                   const QPalette& palette) const;
    itemcell::CellContent contentFor(const platform::ManagedObject& item, const QRect& rect, const QPalette& palette) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Inline title editing (QAbstractItemView::edit): a line edit over the title.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

signals:
    // Title editing ended: by the user (reset false, after the commit) or
    // because the editor was torn down without a commit (reset true).
    void titleEditingDidChange(const QModelIndex& index, bool reset) const;

private:
    ItemCellLayout m_layout;
    ItemProvider m_provider;
    bool m_adaptiveDarkMode = false;
    QSize m_cellSize{220, 220};
    mutable QCache<QString, itemcell::CellContent> m_cache{300};
};
