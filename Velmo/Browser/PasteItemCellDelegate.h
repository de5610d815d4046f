#pragma once

#include "Velmo/Panel/ItemCells.h"

#include <functional>

// Paints the browser's cards inside the rows of its grid: each row keeps a
// gap of 10 above its card, and the two columns of the grid layout 10
// between them. Draws the quick-insert label of a labelled row at the
// card's lower right. Main thread only.
class PasteItemCellDelegate : public ItemCellDelegate {
    Q_OBJECT
public:
    using QuickInsertLabelProvider = std::function<QString(int row)>;

    PasteItemCellDelegate(ItemCellLayout layout, ItemProvider provider, QObject* parent = nullptr);

    void setQuickInsertLabelProvider(QuickInsertLabelProvider provider) { m_quickInsertLabel = std::move(provider); }
    // The width of the item area (the grid's viewport); sets the row size.
    void setAreaWidth(int width);
    int areaWidth() const { return m_areaWidth; }
    QSize rowSize() const;

    // The card inside a row's rectangle.
    QRect cardRect(const QRect& rowRect) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QuickInsertLabelProvider m_quickInsertLabel;
    int m_areaWidth = 320;
};
