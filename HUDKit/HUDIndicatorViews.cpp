/*
 * Draws what a HUD shows inside its frame: recoloured SVG symbols, wrapped and elided text, a
 * progress bar and a spinner. makeHUDIndicatorView() chooses one of the three indicator widgets by
 * kind, and HUDIndicatorLabel sets it above or beside a HUDText title. The label listens to a
 * HUDState, whose changed signal leads to refresh(); that updates the existing widgets where it
 * can and otherwise calls rebuild(), as a palette change does too. The label records the
 * indicator, style and placement it was built from, so that refresh() can tell the two cases
 * apart.
 */
#include "HUDKit/HUDIndicatorViews.h"

#include "HUDKit/HUDState.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextLayout>

#include <cmath>

// Kept outside the namespace below because Q_INIT_RESOURCE may not be used inside one.
static void initHUDResources() { Q_INIT_RESOURCE(HUDKit); }

namespace {

QString symbolPath(const QString& name)
{
    // Runs once, before the first path is used: resources in a statically linked library may
    // otherwise never be registered, and no symbol would be found.
    static const bool loaded = (initHUDResources(), true);
    Q_UNUSED(loaded);
    return QStringLiteral(":/HUDKit/symbols/") + name + QStringLiteral(".svg");
}

// The semibold body size of a capsule symbol; a card symbol is 44.
int symbolSide(HUDPlacement placement, const QFont& font)
{
    if (placement == HUDPlacement::Card)
        return 44;
    // QFontInfo gives real pixels even for a font set in points. A 13 pixel font gives 16.25, so
    // 16; a 10 pixel one gives 13 and is raised to 14.
    return std::max(14, int(std::lround(QFontInfo(font).pixelSize() * 1.25)));
}

} // namespace

bool hasHUDSymbol(const QString& name) { return !name.isEmpty() && QFile::exists(symbolPath(name)); }

QImage renderHUDSymbol(const QString& name, QSize size, const QColor& color, qreal devicePixelRatio)
{
    // A null image stands for an unknown name, an empty size or, below, a file that does not load;
    // callers must check for it, as HUDSymbolImage does.
    if (!hasHUDSymbol(name) || size.isEmpty())
        return {};
    QSvgRenderer renderer(symbolPath(name));
    if (!renderer.isValid())
        return {};
    // Allocated in device pixels but painted in logical ones: 20 x 20 at ratio 2 makes a 40 x 40
    // image.
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage is uninitialised, and the recolouring below would take leftover alpha for part
    // of the shape.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    // Recolour: keep the shape's coverage, take the colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
    return image;
}

// --- HUDText -----------------------------------------------------------------------

HUDText::HUDText(QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setSizePolicy(policy);
}

void HUDText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void HUDText::setMaxLines(int lines)
{
    m_maxLines = lines;
    QSizePolicy policy = sizePolicy();
    // Only wrapped text has a height that depends on its width; with 0 or fewer lines the text
    // stays on one line and is not elided.
    policy.setHeightForWidth(lines > 0);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void HUDText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void HUDText::setPreferredWidth(int width)
{
    m_preferredWidth = width;
    updateGeometry();
}

QStringList HUDText::lines(int width) const
{
    const QFontMetrics metrics(font());
    if (m_maxLines <= 0)
        return {m_text};
    QStringList out;
    QTextLayout layout(m_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With m_maxLines at 3 this is reached once two lines are stored: everything from the
        // third line's start is joined into one line, runs of white space reduced to single
        // spaces, and elided to the width.
        if (out.size() == m_maxLines - 1) {
            // The last line takes the rest of the text, cut short.
            const QString rest = m_text.mid(line.textStart()).simplified();
            out << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        out << m_text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

int HUDText::heightForWidth(int width) const
{
    if (m_text.isEmpty())
        return 0;
    return int(lines(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize HUDText::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int natural = metrics.horizontalAdvance(m_text) + 1;
    if (m_maxLines <= 0)
        return QSize(natural, metrics.height());
    // With a preferred width of 224, a natural width of 500 is held to 224 and the height is that
    // of the lines wrapped there; a natural width of 100 stays 100.
    const int width = std::min(natural, m_preferredWidth);
    return QSize(width, heightForWidth(width));
}

QSize HUDText::minimumSizeHint() const
{
    if (m_maxLines <= 0)
        return sizeHint();
    // Lets a layout squeeze wrapped text down to 40 wide and one line high, while the single-line
    // case above keeps its full size.
    return QSize(std::min(sizeHint().width(), 40), QFontMetrics(font()).height());
}

void HUDText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    const QStringList shown = lines(width());
    // Centres the block: two lines of 16 in a height of 48 start at 8. Text taller than the widget
    // gets a negative start and is cut at both ends.
    int y = (height() - int(shown.size()) * metrics.lineSpacing()) / 2;
    for (const QString& line : shown) {
        p.drawText(QRect(0, y, width(), metrics.lineSpacing()), int(m_alignment | Qt::AlignVCenter), line);
        y += metrics.lineSpacing();
    }
}

// --- HUDSymbolImage --------------------------------------------------------------

HUDSymbolImage::HUDSymbolImage(const QString& name, HUDPlacement placement, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , m_name(name)
    , m_placement(placement)
    , m_color(color)
{
    setObjectName(QStringLiteral("hudSymbol"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HUDSymbolImage::setSymbol(const QString& name, const QColor& color)
{
    m_name = name;
    m_color = color;
    updateGeometry();
    update();
}

QSize HUDSymbolImage::sizeHint() const
{
    if (!hasHUDSymbol(m_name))
        return QSize(0, 0);
    const int side = symbolSide(m_placement, font());
    return QSize(side, side);
}

void HUDSymbolImage::paintEvent(QPaintEvent*)
{
    const int side = std::min(width(), height());
    // Rendered afresh on each paint, so a new colour, size or screen ratio leaves no stale image
    // behind.
    const QImage image = renderHUDSymbol(m_name, QSize(side, side), m_color, devicePixelRatioF());
    if (image.isNull())
        return;
    QPainter p(this);
    p.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), image);
}

// --- HUDProgressView -------------------------------------------------------------

HUDProgressView::HUDProgressView(double value, const QColor& tint, int width, QWidget* parent)
    : QWidget(parent)
    , m_value(value)
    , m_tint(tint)
    , m_width(width)
{
    setObjectName(QStringLiteral("hudProgress"));
    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HUDProgressView::setValue(double value)
{
    if (value == m_value)
        return;
    m_value = value;
    update();
}

QSize HUDProgressView::sizeHint() const { return QSize(m_width, 6); }

void HUDProgressView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, (height() - 4) / 2.0, width(), 4);
    QColor background = m_tint;
    background.setAlphaF(0.2);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(track, 2, 2);
    // m_value is kept as given and limited only here; NaN counts as 0, which draws the track
    // alone.
    const double v = std::isnan(m_value) ? 0 : std::clamp(m_value, 0.0, 1.0);
    if (v > 0) {
        p.setBrush(m_tint);
        // At least 4 wide, room for both rounded ends of radius 2: on a track 44 wide, 0.05 would
        // give 2.2 and becomes 4, while 0.5 gives 22.
        p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(std::max(track.width() * v, 4.0), track.height())), 2, 2);
    }
}

// --- HUDActivityIndicator -------------------------------------------------------

HUDActivityIndicator::HUDActivityIndicator(const QColor& tint, Size size, QWidget* parent)
    : QWidget(parent)
    , m_tint(tint)
    , m_size(size)
{
    setObjectName(QStringLiteral("hudActivity"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % 12;
        update();
    });
}

QSize HUDActivityIndicator::sizeHint() const { return m_size == Size::Large ? QSize(32, 32) : QSize(18, 18); }

void HUDActivityIndicator::showEvent(QShowEvent*) { m_timer.start(); }

void HUDActivityIndicator::hideEvent(QHideEvent*) { m_timer.stop(); }

void HUDActivityIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    QPen pen(m_tint, side / 9, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < 12; ++i) {
        QColor c = m_tint;
        // Adding 12 keeps the remainder from going negative. At phase 3, spoke 3 is faintest at
        // 0.15 and spoke 2, at 11 / 11, is fully opaque, so the bright end moves clockwise as the
        // phase grows.
        c.setAlphaF(0.15 + 0.85 * ((i - m_phase + 12) % 12) / 11.0);
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(i * 30.0);
        p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
        p.restore();
    }
}

// The colours are taken from the palette once, at creation, which is why the label builds a new
// view when its palette changes. The final return is met only by a kind outside the three.
QWidget* makeHUDIndicatorView(const HUDIndicator& indicator, HUDStyle style, HUDPlacement placement,
                              const QPalette& palette, QWidget* parent)
{
    const bool card = placement == HUDPlacement::Card;
    switch (indicator.kind()) {
    case HUDIndicator::Kind::Symbol:
        return new HUDSymbolImage(indicator.symbolName(), placement, iconColor(style, palette), parent);
    case HUDIndicator::Kind::Progress:
        return new HUDProgressView(indicator.progressValue(), foregroundColor(style, palette), card ? 44 : 18, parent);
    case HUDIndicator::Kind::Activity:
        return new HUDActivityIndicator(foregroundColor(style, palette),
                                        card ? HUDActivityIndicator::Size::Large : HUDActivityIndicator::Size::Regular,
                                        parent);
    }
    return nullptr;
}

// --- HUDIndicatorLabel ----------------------------------------------------------

HUDIndicatorLabel::HUDIndicatorLabel(HUDState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
{
    setObjectName(QStringLiteral("hudIndicatorLabel"));
    m_title = new HUDText(this);
    m_title->setObjectName(QStringLiteral("hudTitle"));
    // The state is kept by reference and read again on a palette change, so it must outlive the
    // label.
    connect(&state, &HUDState::changed, this, &HUDIndicatorLabel::refresh);
    rebuild();
}

void HUDIndicatorLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_built)
        rebuild();
}

// Takes the cheapest way that fits: with kind, style and placement unchanged, progress going from
// 0.3 to 0.4 moves the same bar, and an equal indicator touches just the title; anything else
// rebuilds.
void HUDIndicatorLabel::refresh()
{
    const HUDIndicator indicator = m_state.indicator();
    const bool sameShape = indicator.kind() == m_shownIndicator.kind() && m_state.style() == m_shownStyle
                           && m_state.placement() == m_shownPlacement;
    if (sameShape && indicator.kind() == HUDIndicator::Kind::Progress) {
        if (auto* bar = qobject_cast<HUDProgressView*>(m_indicatorView.data()))
            bar->setValue(indicator.progressValue());
        m_shownIndicator = indicator;
        m_title->setText(m_state.title());
        m_title->setVisible(!m_state.title().isEmpty());
        return;
    }
    if (sameShape && indicator == m_shownIndicator) {
        m_title->setText(m_state.title());
        m_title->setVisible(!m_state.title().isEmpty());
        return;
    }
    rebuild();
}

void HUDIndicatorLabel::rebuild()
{
    m_built = true;
    // Qt refuses a second layout on a widget, so the old one goes first. Deleting it leaves its
    // widgets alive, which is why m_title survives and the indicator is deleted separately.
    delete layout();
    delete m_indicatorView;
    m_shownIndicator = m_state.indicator();
    m_shownStyle = m_state.style();
    m_shownPlacement = m_state.placement();
    const bool card = m_shownPlacement == HUDPlacement::Card;

    m_indicatorView = makeHUDIndicatorView(m_shownIndicator, m_shownStyle, m_shownPlacement, palette(), this);
    if (card) {
        QFont symbolFont = font();
        symbolFont.setPixelSize(44);
        symbolFont.setWeight(QFont::DemiBold);
        m_indicatorView->setFont(symbolFont);
    }
    m_title->setText(m_state.title());
    m_title->setVisible(!m_state.title().isEmpty());
    // A card wraps to three centred lines within its 280 (less 2 x 28 of
    // padding); a capsule keeps one line at full width.
    m_title->setMaxLines(card ? 3 : 0);
    m_title->setPreferredWidth(280 - 56);
    m_title->setAlignment(Qt::AlignHCenter);

    QBoxLayout* box = card ? static_cast<QBoxLayout*>(new QVBoxLayout(this)) : new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(card ? 14 : 6);
    if (card) {
        box->addWidget(m_indicatorView, 0, Qt::AlignHCenter);
        box->addWidget(m_title, 0, Qt::AlignHCenter);
    } else {
        box->addWidget(m_indicatorView, 0, Qt::AlignVCenter);
        box->addWidget(m_title, 0, Qt::AlignVCenter);
    }
    // A child created after its parent became visible starts hidden.
    m_indicatorView->show();
}
