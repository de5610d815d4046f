/*
 * Moves and fades the bottom cards and paints their background. The motion lives in a
 * HUDTransformEffect on the card, whose offset and opacity the animations change while the layout
 * position stays as it is. A slide-up runs a spring for the offset beside a timed fade for the
 * opacity; a slide-down runs one animation for both and hides the card afterwards. Running
 * animations are children of the card, found again by object name, and a new slide deletes them
 * before it starts its own.
 */
#include "HUDKit/HUDBottomCardAppearance.h"

#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDSpring.h"

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

namespace {

// These are object names: removeAllAnimations finds running animations by them, so an animation
// under any other name would not be cancelled.
const char* const slideUpKey = "hudSlideUp";
const char* const slideDownKey = "hudSlideDown";
const char* const fadeKey = "hudFade";

// Drives the card's offset with the card spring until it rests.
class SpringSlide final : public QObject {
public:
    // As a child of the card the slide is deleted with it, and it needs no other owner, since it
    // deletes itself once at rest.
    SpringSlide(QWidget* card, HUDTransformEffect* effect, qreal from)
        : QObject(card)
        , m_effect(effect)
        , m_spring(HUDSpring::withStiffness(280, 19, 1))
    {
        setObjectName(QLatin1String(slideUpKey));
        m_spring.setValue(from);
        m_spring.animateTo(0);
        m_timer.setInterval(16);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { step(); });
        m_clock.start();
        m_timer.start();
        // Puts the card at its starting offset now and not at the first tick 16 ms later.
        apply();
    }

private:
    void step()
    {
        // The spring follows the time really passed, not the nominal interval, but by at most 0.05
        // s a step: after a stall of 300 ms it moves on by 50 ms and does not jump.
        m_spring.advance(std::clamp(m_clock.restart() / 1000.0, 0.0, 0.05));
        if (m_spring.isAtRest(0.05))
            m_spring.setValue(0);
        apply();
        // The call comes from the timer, a member of this object, so the deletion waits until the
        // event loop runs again.
        if (m_spring.value() == 0 && m_spring.isAtRest())
            deleteLater();
    }
    // Passes the present opacity back unchanged, because the fade works on the same effect at the
    // same time.
    void apply() { m_effect->setTransform(m_spring.value(), 1, m_effect->opacity()); }

    HUDTransformEffect* m_effect;
    HUDSpring m_spring;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// Returns the card's transform effect and installs one when there is none or one of another kind,
// which setGraphicsEffect then deletes.
HUDTransformEffect* effectOf(QWidget* card)
{
    auto* effect = qobject_cast<HUDTransformEffect*>(card->graphicsEffect());
    if (!effect) {
        effect = new HUDTransformEffect(card);
        card->setGraphicsEffect(effect);
    }
    return effect;
}

void removeAllAnimations(QWidget* card)
{
    for (const char* key : {slideUpKey, slideDownKey, fadeKey}) {
        const auto running = card->findChildren<QObject*>(QLatin1String(key), Qt::FindDirectChildrenOnly);
        // Deleted at once, so no further step can overwrite the values the caller sets next. An
        // animation destroyed while running does not emit finished, so the hiding at the end of a
        // cancelled slide-down is not set off.
        for (QObject* animation : running)
            delete animation;
    }
}

// Animates `apply` from 0 to 1 over `ms` on `curve`; runs `done` at the end.
QVariantAnimation* animate(QWidget* card, const char* key, int ms, QEasingCurve::Type curve,
                           std::function<void(qreal)> apply, std::function<void()> done = {})
{
    auto* animation = new QVariantAnimation(card);
    animation->setObjectName(QLatin1String(key));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(ms);
    animation->setEasingCurve(curve);
    QObject::connect(animation, &QVariantAnimation::valueChanged, card,
                     [apply](const QVariant& v) { apply(v.toReal()); });
    QObject::connect(animation, &QVariantAnimation::finished, card, [done] {
        if (done)
            done();
    });
    // The animation deletes itself when it stops, so the returned pointer must not be kept beyond
    // that.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

} // namespace

HUDCardBackground::HUDCardBackground(qreal cornerRadius, QWidget* parent)
    : QWidget(parent)
    , m_radius(cornerRadius)
{
    setObjectName(QStringLiteral("hudCardBackground"));
}

QColor HUDCardBackground::borderColor() const
{
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.18f);
    return c;
}

void HUDCardBackground::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the 0.5 pen width on each side keeps the whole stroke inside the widget: at a width of
    // 200 the path runs from 0.25 to 199.75 and the line from 0 to 200.
    const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath path;
    path.addRoundedRect(r, m_radius, m_radius);
    p.fillPath(path, palette().color(QPalette::Window));
    // Read at paint time, so a palette change re-colours the border.
    p.setPen(QPen(borderColor(), 0.5));
    p.drawPath(path);
}

namespace HUDBottomCardAppearance {

QFont scaledFont(QFont base, qreal size, QFont::Weight weight)
{
    // A 10-point base at size 12.5 gives 10 * 12.5 / 13, about 9.6 points. The base must be sized
    // in points, since a font set in pixels reports -1 here.
    base.setPointSizeF(base.pointSizeF() * size / 13);
    base.setWeight(weight);
    return base;
}

void styleEffectView(HUDCardBackground* background, QWidget* card)
{
    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(background);
}

void slideUp(QWidget* card, qreal offset)
{
    HUDTransformEffect* effect = effectOf(card);
    card->show();
    removeAllAnimations(card);
    // The effect counts downwards, so the sign is turned: an offset of -18 starts the card 18
    // below its place, fully transparent.
    effect->setTransform(-offset, 1, 0);
    new SpringSlide(card, effect, -offset);
    // Reads the offset afresh at every step and changes the opacity alone, leaving the movement to
    // the spring.
    animate(card, fadeKey, 200, QEasingCurve::OutQuad,
            [effect](qreal t) { effect->setTransform(effect->offset(), 1, t); });
}

void slideDown(QWidget* card, bool animated, qreal offset, std::function<bool()> isPresented)
{
    HUDTransformEffect* effect = effectOf(card);
    removeAllAnimations(card);
    if (!animated) {
        effect->setTransform(0, 1, 0);
        card->hide();
        return;
    }
    // Starting from the present values keeps a card caught in the middle of its slide-up from
    // jumping.
    const qreal startOpacity = effect->opacity();
    const qreal startOffset = effect->offset();
    QPointer<QWidget> guard(card);
    animate(card, slideDownKey, 180, QEasingCurve::InQuad, [effect, startOffset, startOpacity, offset](qreal t) {
        // With an offset of -12 and a start at 4, halfway gives 4 + (12 - 4) * 0.5 = 8 and half
        // the starting opacity; the end is 12 and 0.
        effect->setTransform(startOffset + (-offset - startOffset) * t, 1, startOpacity * (1 - t));
    }, [guard, effect, isPresented] {
        // Next turn, as the fade's completion.
        QTimer::singleShot(0, guard, [guard, effect, isPresented] {
            // Asked at the end and not at the start, so a card presented again in the meantime is
            // not hidden.
            if (!guard || (isPresented && isPresented()))
                return;
            removeAllAnimations(guard);
            guard->hide();
            effect->setTransform(0, 1, 0);
        });
    });
}

qreal currentOffset(const QWidget* card)
{
    auto* effect = qobject_cast<HUDTransformEffect*>(card->graphicsEffect());
    // A card without the effect counts as being in its place; currentOpacity likewise takes it as
    // fully opaque.
    return effect ? effect->offset() : 0;
}

qreal currentOpacity(const QWidget* card)
{
    auto* effect = qobject_cast<HUDTransformEffect*>(card->graphicsEffect());
    return effect ? effect->opacity() : 1;
}

} // namespace HUDBottomCardAppearance
