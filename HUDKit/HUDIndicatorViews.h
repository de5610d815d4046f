#pragma once

// The HUD's content widgets: the style symbol, the progress bar, the spinner
// and the indicator label built from a HUDState.

#include "HUDKit/HUDTypes.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class HUDState;

// The symbol `name` drawn in one colour at `size` logical pixels; a null image
// for a symbol the module does not have.
QImage renderHUDSymbol(const QString& name, QSize size, const QColor& color, qreal devicePixelRatio = 1);
bool hasHUDSymbol(const QString& name);

// Plain text on one line at its full width (maxLines 0), or wrapped to at
// most `maxLines` lines with the last one cut short by an ellipsis.
class HUDText final : public QWidget {
    Q_OBJECT
public:
    explicit HUDText(QWidget* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    int maxLines() const { return m_maxLines; }
    void setMaxLines(int lines);
    void setAlignment(Qt::Alignment alignment);
    // Widest a wrapped text asks for.
    void setPreferredWidth(int width);
    // The lines drawn at `width`.
    QStringList lines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maxLines > 0; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    int m_maxLines = 0;
    int m_preferredWidth = 280;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

// A status symbol, shown at once (there is no draw-on effect here).
class HUDSymbolImage final : public QWidget {
    Q_OBJECT
public:
    HUDSymbolImage(const QString& name, HUDPlacement placement, const QColor& color, QWidget* parent = nullptr);
    QString name() const { return m_name; }
    QColor color() const { return m_color; }
    void setSymbol(const QString& name, const QColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    HUDPlacement m_placement;
    QColor m_color;
};

// A determinate bar from 0 to 1.
class HUDProgressView final : public QWidget {
    Q_OBJECT
public:
    HUDProgressView(double value, const QColor& tint, int width, QWidget* parent = nullptr);
    double value() const { return m_value; }
    void setValue(double value);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value;
    QColor m_tint;
    int m_width;
};

// An indeterminate spinner.
class HUDActivityIndicator final : public QWidget {
    Q_OBJECT
public:
    enum class Size { Regular, Large };
    HUDActivityIndicator(const QColor& tint, Size size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_tint;
    Size m_size;
    int m_phase = 0;
    QTimer m_timer;
};

// The indicator widget for `indicator` in `style`, sized for `placement`.
QWidget* makeHUDIndicatorView(const HUDIndicator& indicator, HUDStyle style, HUDPlacement placement,
                              const QPalette& palette, QWidget* parent);

// The standard HUD content: the state's indicator and title, as a row in a
// capsule or a column in a card. Follows the state: a new progress value
// moves the bar in place.
class HUDIndicatorLabel final : public QWidget {
    Q_OBJECT
public:
    explicit HUDIndicatorLabel(HUDState& state, QWidget* parent = nullptr);

    QWidget* indicatorView() const { return m_indicatorView; }
    HUDText* titleLabel() const { return m_title; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void refresh();

    HUDState& m_state;
    QPointer<QWidget> m_indicatorView;
    HUDText* m_title = nullptr;
    HUDIndicator m_shownIndicator = HUDIndicator::activity();
    HUDStyle m_shownStyle = HUDStyle::Info;
    HUDPlacement m_shownPlacement = HUDPlacement::Capsule;
    bool m_built = false;
};
