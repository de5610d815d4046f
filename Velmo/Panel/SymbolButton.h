#pragma once

// A tool button showing one of Velmo's own line symbols (an SVG of
// Velmo/Panel/icons), drawn in the button's text colour and drawn again when
// the palette changes, so it reads on light and dark palettes alike.

#include <QToolButton>

class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    explicit SymbolButton(QWidget* parent = nullptr);

    // `name` is a file of Velmo/Panel/icons without ".svg" ("pin", "layout-grid").
    void setSymbol(const QString& name);
    QString symbol() const { return m_symbol; }

    // The symbol `name` drawn in `tint` at `size` device pixels (null for an unknown name).
    static QImage render(const QString& name, const QColor& tint, const QSize& size);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    QString m_symbol;
};
