/*
 * Lays out and paints the cards of the item grid. The stored area width sets the row size, which
 * includes the gap, and cardRect cuts the visible card out of that row. Painting and placing the
 * editor both hand the base class an option whose rectangle is that card, so the two line up.
 * Since the sizes derive from the stored width, setAreaWidth has to run whenever the item area
 * changes width.
 */
#include "Velmo/Browser/PasteItemCellDelegate.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr int kGap = 10;
constexpr int kListRowHeight = 80;
} // namespace

PasteItemCellDelegate::PasteItemCellDelegate(ItemCellLayout layout, ItemProvider provider, QObject* parent)
    : ItemCellDelegate(layout, std::move(provider), parent)
{
}

void PasteItemCellDelegate::setAreaWidth(int width)
{
    // The floor of 22 keeps the narrowest grid card wider than zero: a row of (22 - 1) / 2 = 10
    // leaves (20 - 10) / 2 = 5 for the card.
    m_areaWidth = std::max(width, 2 * kGap + 2);
    // One pixel left over, so a row never wraps early.
    setCellSize(rowSize());
}

QSize PasteItemCellDelegate::rowSize() const
{
    if (layout() == ItemCellLayout::grid) {
        const int width = (m_areaWidth - 1) / 2;
        return {width, m_areaWidth / 2 + kGap};
    }
    return {m_areaWidth - 1, kListRowHeight + kGap};
}

QRect PasteItemCellDelegate::cardRect(const QRect& rowRect) const
{
    // Cards stay inside their rows, so repainting a row repaints all of its card.
    QRect card = rowRect.adjusted(0, kGap, 0, 0);
    if (layout() == ItemCellLayout::grid) {
        const int rowWidth = rowSize().width();
        const bool leftColumn = rowRect.left() < rowWidth / 2;
        // Two cards share what the gap leaves of two rows. At area width 320 a row is 159 wide and
        // a card (318 - 10) / 2 = 154: the left one covers 0 to 153, the right one starts at 159 +
        // 159 - 154 = 164.
        const int cardWidth = (2 * rowWidth - kGap) / 2;
        card.setLeft(leftColumn ? rowRect.left() : rowRect.left() + rowWidth - cardWidth);
        card.setWidth(cardWidth);
        card.setHeight(m_areaWidth / 2);
    } else {
        card.setWidth(rowRect.width());
        card.setHeight(kListRowHeight);
    }
    return card;
}

QSize PasteItemCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return rowSize(); }

void PasteItemCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem card = option;
    card.rect = cardRect(option.rect);
    painter->save();
    painter->setClipRect(card.rect.adjusted(-1, -1, 1, 1));
    ItemCellDelegate::paint(painter, card, index);
    painter->restore();

    // The label is drawn after the card's painter state is restored, so it lies over the card and
    // outside its clip.
    const QString label = m_quickInsertLabel ? m_quickInsertLabel(index.row()) : QString();
    if (label.isEmpty())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QFont font = option.widget ? option.widget->font() : QFont();
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(label) + 12;
    const int height = metrics.height() + 4;
    const QRect badge(card.rect.right() - 10 - width, card.rect.bottom() - 8 - height, width, height);
    const QPalette& palette = option.widget ? option.widget->palette() : option.palette;
    QPainterPath path;
    path.addRoundedRect(QRectF(badge), 5, 5);
    QColor fill = palette.color(QPalette::Highlight);
    fill.setAlphaF(0.85f);
    painter->fillPath(path, fill);
    painter->setPen(palette.color(QPalette::HighlightedText));
    painter->setFont(font);
    painter->drawText(badge, Qt::AlignCenter, label);
    painter->restore();
}

void PasteItemCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                 const QModelIndex& index) const
{
    QStyleOptionViewItem card = option;
    card.rect = cardRect(option.rect);
    ItemCellDelegate::updateEditorGeometry(editor, card, index);
}
