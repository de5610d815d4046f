/*
 * Paints the floating HUD frame and runs it from entrance to exit. HUDContainer holds springs for
 * offset, scale and opacity: the animation methods give them targets and start the frame timer,
 * and frame() advances them and hands their values to HUDTransformEffect, which draws the widget
 * moved, scaled and faded over its shadow. The first show starts the entrance and the dismissal
 * timer, a new bounce trigger restarts that timer, and its end or a tap leads to animateOut().
 * HUDContainerChrome is a plain value, built anew from options, palette and m_animated when
 * colours or the shape are needed.
 */
#include "HUDKit/HUDContainer.h"

#include "HUDKit/HUDTimer.h"
#include "HUDKit/HUDWindowSystem.h"

#include <QApplication>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr qreal capsuleHiddenOffset = -120;
constexpr qreal enteringScale = 0.92;
constexpr HUDDuration removalDelay{100};
constexpr HUDDuration bounceSettleDelay{100};

} // namespace

// --- chrome ------------------------------------------------------------------------

QColor HUDContainerChrome::fillColor() const
{
    if (auto tint = tintColor(style))
        return *tint;
    if (dark)
        return QColor::fromRgbF(0.12f, 0.12f, 0.12f, translucent ? 0.95f : 1.0f);
    return QColor(Qt::white);
}

QColor HUDContainerChrome::borderColor() const
{
    if (tintColor(style))
        return QColor(150, 0, 0);
    if (!translucent)
        return dark ? QColor(140, 140, 140) : QColor(118, 118, 118);
    return dark ? QColor(255, 255, 255, 56) : QColor(0, 0, 0, 40);
}

QColor HUDContainerChrome::textColor(const QPalette& palette) const
{
    if (tintColor(style))
        return foregroundColor(style, palette);
    // A dark frame under a light palette would get that palette's dark text, so it takes a light
    // grey of its own.
    if (dark && !isDarkPalette(palette))
        return QColor(242, 242, 242);
    return palette.color(QPalette::WindowText);
}

QPainterPath HUDContainerChrome::shape(const QRectF& rect) const
{
    QPainterPath path;
    // A 200 x 44 capsule gets a radius of 22, a full half circle at each end; a 180 x 160 card
    // gets 28, and a 100 x 40 card only 20, half its shorter side.
    const qreal radius = placement == HUDPlacement::Capsule ? rect.height() / 2
                                                             : std::min<qreal>(28, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, radius, radius);
    return path;
}

HUDShadow HUDContainerChrome::shadow() const
{
    // The shape is called after this value, a temporary in setAnimated(), is gone, so the lambda
    // keeps a copy and not a pointer to it.
    HUDContainerChrome chrome = *this;
    return HUDShadow{dark ? 0.6 : 0.16, 12, 5, [chrome](const QRectF& r) { return chrome.shape(r); }};
}

void HUDShadow::paint(QPainter& painter, const QRectF& rect) const
{
    // Layers of growing, fading shapes.
    constexpr int layers = 8;
    painter.save();
    painter.setPen(Qt::NoPen);
    // Runs from the widest, faintest layer inwards. With radius 12 the outline grows by 8 at i = 8
    // and shrinks by 2.5 at i = 1; with opacity 0.16 the alphas go from 0.005 to 0.04 and build up
    // to about 0.17 where all eight overlap.
    for (int i = layers; i >= 1; --i) {
        const qreal grow = radius * i / layers - radius / 3;
        QColor c(0, 0, 0);
        c.setAlphaF(float(opacity * 2.0 / layers * (1.0 - qreal(i - 1) / layers)));
        painter.setBrush(c);
        painter.drawPath(shape(rect.adjusted(-grow, -grow, grow, grow).translated(0, dy)));
    }
    painter.restore();
}

void HUDContainerChrome::paintBackground(QPainter& painter, const QRectF& rect) const
{
    painter.save();
    painter.setPen(Qt::NoPen);
    if (!translucent) {
        // Every pixel the mask keeps at the edge is border: no pale fringe of
        // half-covered pixels, and the steps of the cut read as a line.
        painter.setBrush(borderColor());
        painter.drawPolygon(shape(rect).toFillPolygon().toPolygon());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(fillColor());
        painter.drawPath(shape(rect.adjusted(1.5, 1.5, -1.5, -1.5)));
    } else {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(fillColor());
        painter.drawPath(shape(rect));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(borderColor(), 1));
        painter.drawPath(shape(rect.adjusted(0.5, 0.5, -0.5, -0.5)));
    }
    painter.restore();
}

// --- transform effect ------------------------------------------------------------

HUDTransformEffect::HUDTransformEffect(QObject* parent)
    : QGraphicsEffect(parent)
{
}

void HUDTransformEffect::setTransform(qreal offset, qreal scale, qreal opacity)
{
    if (offset == m_offset && scale == m_scale && opacity == m_opacity)
        return;
    m_offset = offset;
    m_scale = scale;
    m_opacity = opacity;
    updateBoundingRect();
    update();
}

void HUDTransformEffect::setShadow(std::optional<HUDShadow> shadow)
{
    m_shadow = std::move(shadow);
    updateBoundingRect();
    update();
}

// Covers the widget both at rest and at its offset, at a scale of at least 1.1, the capsule's
// bounce target, plus the shadow. A 200 x 44 source at the origin with offset -120, shadow radius
// 12 and dy 5 gives x from -24 to 224 and y from -136.2 to 65.2.
QRectF HUDTransformEffect::boundingRectFor(const QRectF& rect) const
{
    const qreal s = std::max<qreal>(m_scale, 1.1);
    const QPointF c = rect.center();
    const QRectF scaled(c.x() - rect.width() * s / 2, c.y() - rect.height() * s / 2, rect.width() * s, rect.height() * s);
    const qreal shadow = m_shadow ? m_shadow->radius + 2 : 0;
    const qreal shadowDown = m_shadow ? std::max<qreal>(m_shadow->dy, 0) : 0;
    return scaled.united(scaled.translated(0, m_offset)).adjusted(-shadow, -shadow, shadow, shadow + shadowDown);
}

void HUDTransformEffect::draw(QPainter* painter)
{
    if (m_opacity <= 0)
        return;
    if (!m_shadow && m_offset == 0 && m_scale == 1 && m_opacity >= 1) {
        drawSource(painter);
        return;
    }
    QPoint origin;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &origin, QGraphicsEffect::NoPad);
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::Antialiasing);
    // The last call acts first on the coordinates: the centre moves to the origin, the scaling
    // happens there, the centre moves back, and the offset is added unscaled.
    painter->translate(0, m_offset);
    painter->translate(source.center());
    painter->scale(m_scale, m_scale);
    painter->translate(-source.center());
    painter->setOpacity(painter->opacity() * std::min<qreal>(m_opacity, 1));
    if (m_shadow)
        m_shadow->paint(*painter, source);
    painter->drawPixmap(origin, pixmap);
    painter->restore();
}

// --- container ---------------------------------------------------------------------

HUDContainer::HUDContainer(QWidget* content, const Options& options, QWidget* parent)
    : QWidget(parent)
    , m_options(options)
    , m_content(content)
    , m_effect(new HUDTransformEffect(this))
{
    setObjectName(QStringLiteral("hudContainer"));
    content->setParent(this);
    auto* box = new QVBoxLayout(this);
    box->setSpacing(0);
    box->addWidget(content, 0, Qt::AlignCenter);
    QFont f = QApplication::font();
    if (options.placement == HUDPlacement::Card) {
        box->setContentsMargins(28, 26, 28, 26);
        // Title-3 medium.
        f.setPointSizeF(f.pointSizeF() * 15 / 13);
        f.setWeight(QFont::Medium);
        setMinimumWidth(168);
        setMaximumWidth(280);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    } else {
        box->setContentsMargins(16, 0, 16, 0);
        setFixedHeight(44);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    setFont(f);
    applyPalette();

    m_offset.setValue(options.placement == HUDPlacement::Capsule ? capsuleHiddenOffset : 0);
    m_scale.setValue(enteringScale);
    m_opacity.setValue(0);
    setAnimated(hudCompositingAvailable());
    setGraphicsEffect(m_effect);
    applyTransform();

    m_frames.setInterval(16);
    m_frames.setTimerType(Qt::PreciseTimer);
    connect(&m_frames, &QTimer::timeout, this, &HUDContainer::frame);
}

HUDContainer::~HUDContainer() { cancelDismiss(); }

HUDContainerChrome HUDContainer::chrome() const
{
    return HUDContainerChrome{isDarkPalette(QApplication::palette()) || !m_animated, m_options.style,
                              m_options.placement, m_animated};
}

void HUDContainer::setAnimated(bool animated)
{
    // Stored first because chrome() reads it: turning animation off also makes the frame dark and
    // opaque, and removes its shadow.
    m_animated = animated;
    m_effect->setShadow(animated ? std::optional<HUDShadow>(chrome().shadow()) : std::nullopt);
    applyPalette();
    update();
}

// Writes the frame's text colour into the widget's own palette, from which the content inherits.
// The colour is worked out from the application's palette, since this widget's own already holds
// the last result.
void HUDContainer::applyPalette()
{
    QPalette p = palette();
    const QColor text = chrome().textColor(QApplication::palette());
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    setPalette(p);
}

bool HUDContainer::event(QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange) {
        applyPalette();
        m_effect->setShadow(m_animated ? std::optional<HUDShadow>(chrome().shadow()) : std::nullopt);
        update();
    }
    return QWidget::event(event);
}

void HUDContainer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    chrome().paintBackground(p, rect());
}

void HUDContainer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_appeared) {
        m_appeared = true;
        animateIn();
    }
}

void HUDContainer::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    cancelDismiss();
}

void HUDContainer::setBounceTrigger(quint64 trigger)
{
    if (trigger == m_options.bounceTrigger)
        return;
    m_options.bounceTrigger = trigger;
    // Going from trigger 3 to 4 bounces once, and setting 4 again does nothing. Before the first
    // show or during the exit the new value is just kept.
    if (m_appeared && !m_leaving) {
        bounce();
        scheduleDismiss();
    }
}

void HUDContainer::animateIn()
{
    if (m_symbolSettled) {
        m_symbolSettled = false;
        Q_EMIT symbolSettledChanged(false);
    }
    const bool card = m_options.placement == HUDPlacement::Card;
    if (!m_animated) {
        m_offset.setValue(0);
        m_scale.setValue(1);
        m_opacity.setValue(1);
        applyTransform();
        // No frames run without animation, so frame() cannot report the settling and it is done
        // here.
        m_symbolSettled = true;
        Q_EMIT symbolSettledChanged(true);
        scheduleDismiss();
        return;
    }
    if (card) {
        m_opacity.animateTo(1);
        m_scale.animateTo(1);
    } else {
        m_opacity.setValue(1);
        m_scale.setValue(1);
        m_offset.animateTo(0);
    }
    m_entering = true;
    startFrames();
    // The time counts from the start of the entrance, so a duration of 2000 ms includes it.
    scheduleDismiss();
}

void HUDContainer::bounce()
{
    if (!m_animated)
        return;
    m_scale.animateTo(m_options.placement == HUDPlacement::Capsule ? 1.1 : 1.04);
    startFrames();
    // The scale turns back after 100 ms whether or not it has reached its peak. Frames are started
    // again because the timer may have stopped by then.
    hudAfter(bounceSettleDelay, this, [this] {
        m_scale.animateTo(1);
        startFrames();
    });
}

void HUDContainer::cancelDismiss()
{
    if (m_hasDismissTask)
        m_dismissTask.cancel();
    m_hasDismissTask = false;
}

void HUDContainer::scheduleDismiss()
{
    // The old timer goes first even when there is no duration, so at most one dismissal is
    // pending.
    cancelDismiss();
    if (!m_options.duration)
        return;
    m_dismissTask = hudAfter(*m_options.duration, this, [this] { animateOut(); });
    m_hasDismissTask = true;
}

void HUDContainer::animateOut()
{
    cancelDismiss();
    m_leaving = true;
    // Cleared so that coming to rest at the end of the exit is not reported as a finished
    // entrance.
    m_entering = false;
    if (m_animated) {
        if (m_options.placement == HUDPlacement::Card) {
            m_opacity.animateTo(0);
            m_scale.animateTo(enteringScale);
        } else {
            m_offset.animateTo(capsuleHiddenOffset);
        }
        startFrames();
    }
    // A fixed 100 ms, not the springs' rest, decides when the host is told, so this also works
    // with animation off, when no frames run.
    hudAfter(removalDelay, this, [this] { Q_EMIT dismissed(); });
}

void HUDContainer::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void HUDContainer::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (tap && m_options.allowsTapToDismiss)
        animateOut();
}

void HUDContainer::startFrames()
{
    if (m_frames.isActive())
        return;
    // Restarted so that the first step does not count the idle time since the last animation.
    m_clock.start();
    m_frames.start();
}

void HUDContainer::frame()
{
    // Seconds since the last frame, at most 0.05: after a stall of 300 ms the springs move on by
    // 50 ms instead of leaping.
    const double dt = std::clamp(m_clock.restart() / 1000.0, 0.0, 0.05);
    m_offset.advance(dt);
    m_scale.advance(dt);
    m_opacity.advance(dt);
    applyTransform();
    if (m_offset.isAtRest(0.05) && m_scale.isAtRest() && m_opacity.isAtRest()) {
        // Once close enough to rest, the values are snapped to their targets, so no residue such
        // as a scale of 0.999 stays in the effect.
        m_offset.setValue(m_offset.target());
        m_scale.setValue(m_scale.target());
        m_opacity.setValue(m_opacity.target());
        applyTransform();
        // Stopped before the signal, so that a slot starting a new animation finds the timer idle
        // and can restart it.
        m_frames.stop();
        if (m_entering) {
            m_entering = false;
            m_symbolSettled = true;
            Q_EMIT symbolSettledChanged(true);
        }
    }
}

void HUDContainer::applyTransform()
{
    m_effect->setTransform(m_options.placement == HUDPlacement::Capsule ? m_offset.value() : 0, m_scale.value(),
                           m_opacity.value());
}
