/*
 * Draws a named SVG symbol as a button icon in the palette's button text colour, and redraws it
 * when the palette or style changes. Setting the icon size alone does not redraw, so set it before
 * the symbol.
 */
#include "Velmo/Panel/SymbolButton.h"

#include "Velmo/Panel/ItemCells.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>

SymbolButton::SymbolButton(QWidget* parent)
    : QToolButton(parent)
{
}

QImage SymbolButton::render(const QString& name, const QColor& tint, const QSize& size)
{
    return itemcell::typeIconImage(QStringLiteral(":/VelmoPanel/icons/%1.svg").arg(name), tint, size);
}

void SymbolButton::setSymbol(const QString& name)
{
    m_symbol = name;
    refresh();
}

void SymbolButton::changeEvent(QEvent* event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        refresh();
}

void SymbolButton::refresh()
{
    // Palette and style changes can arrive before a symbol is set.
    if (m_symbol.isEmpty())
        return;
    QIcon icon;
    const QSize logical = iconSize().isValid() ? iconSize() : QSize(16, 16);
    // Sharp at one and two device pixels per point.
    for (const int scale : {1, 2}) {
        const QColor normal = palette().color(QPalette::Active, QPalette::ButtonText);
        QColor disabled = normal;
        disabled.setAlphaF(0.35f);
        QPixmap on = QPixmap::fromImage(render(m_symbol, normal, logical * scale));
        QPixmap off = QPixmap::fromImage(render(m_symbol, disabled, logical * scale));
        // A 16 by 16 icon at scale 2 is drawn with 32 by 32 pixels; the ratio keeps its logical
        // size at 16.
        on.setDevicePixelRatio(scale);
        off.setDevicePixelRatio(scale);
        icon.addPixmap(on, QIcon::Normal);
        icon.addPixmap(off, QIcon::Disabled);
    }
    setIcon(icon);
}
