/*
 * Attaches HUDs to an ordinary host widget as children that are placed again whenever the host is
 * resized or shown. The flag overlay and the state overlay both wrap their content in a
 * HUDContainer and listen for its dismissal, which flips the flag back or is handed to the
 * HUDState. The status overlay uses its own capsule widget, and a spring-driven motion slides and
 * fades that capsule through its graphics effect. Containers and capsules are built per
 * presentation and held in QPointers, so the reposition methods do nothing while there is none.
 */
#include "HUDKit/HUDOverlays.h"

#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDSpring.h"
#include "HUDKit/HUDState.h"

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace {

// Moves an effect's offset and opacity to targets with the HUD spring, then
// runs `done` and deletes itself. A newer motion on the same widget replaces it.
class SpringMotion final : public QObject {
public:
    // Parented to the widget, so the motion dies with it. It starts from the effect's current
    // offset and opacity, so a motion that replaces another midway carries on from where the
    // widget stands.
    SpringMotion(QWidget* widget, HUDTransformEffect* effect, qreal offsetTo, qreal opacityTo,
                 std::function<void()> done = {})
        : QObject(widget)
        , m_effect(effect)
        , m_done(std::move(done))
    {
        for (QObject* other : widget->children())
            if (other != this && other->objectName() == QLatin1String("hudMotion"))
                delete other;
        // The name is what a later motion on the same widget searches for. A motion replaced that
        // way is deleted without its `done` being run.
        setObjectName(QStringLiteral("hudMotion"));
        m_offset.setValue(effect->offset());
        m_offset.animateTo(offsetTo);
        m_opacity.setValue(effect->opacity());
        m_opacity.animateTo(opacityTo);
        m_timer.setInterval(16);
        connect(&m_timer, &QTimer::timeout, this, [this] { step(); });
        m_clock.start();
        m_timer.start();
    }

private:
    void step()
    {
        // The step follows real elapsed time, capped at 50 ms: a normal 16 ms tick advances the
        // springs by 0.016 s, while a 300 ms stall advances them by 0.05 s instead of making a
        // visible jump.
        const double dt = std::clamp(m_clock.restart() / 1000.0, 0.0, 0.05);
        m_offset.advance(dt);
        m_opacity.advance(dt);
        // Both springs must have settled before the motion ends; the values are then set exactly
        // to their targets, so no small remainder stays in the final transform.
        const bool rest = m_offset.isAtRest(0.05) && m_opacity.isAtRest();
        if (rest) {
            m_offset.setValue(m_offset.target());
            m_opacity.setValue(m_opacity.target());
        }
        // The opacity is held within 0 to 1, whatever value the spring gives, while the offset is
        // passed on as it is.
        m_effect->setTransform(m_offset.value(), 1, std::clamp(m_opacity.value(), 0.0, 1.0));
        if (rest) {
            m_timer.stop();
            // The timer is stopped first so no further step can run. Deletion is deferred, so this
            // object still exists while `done` runs, even when `done` schedules the widget itself
            // for deletion.
            auto done = std::move(m_done);
            deleteLater();
            if (done)
                done();
        }
    }

    // Not owned: the effect belongs to the widget it is set on, which is also this motion's
    // parent.
    HUDTransformEffect* m_effect;
    std::function<void()> m_done;
    HUDSpring m_offset = HUDSpring::hud();
    HUDSpring m_opacity = HUDSpring::hud();
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// The state is passed by pointer into the coroutine, so it has to outlive the wait.
QCoro::Task<void> finishDismissal(HUDState* state) { co_await state->finishDismissal(); }

} // namespace

// --- base ----------------------------------------------------------------------------

HUDOverlayBase::HUDOverlayBase(QWidget* host)
    : QObject(host)
    , m_host(host)
{
    host->installEventFilter(this);
}

bool HUDOverlayBase::eventFilter(QObject* watched, QEvent* event)
{
    // Show is handled as well as Resize because Qt holds back resize events for a hidden widget.
    // The event is not consumed, so the host still handles it.
    if (watched == m_host && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        reposition();
    return QObject::eventFilter(watched, event);
}

// The width is cut to the host's, the height is not. With a host 400 wide, a 200 wide child lands
// at x 100; with a host 150 wide it gets x 0 and width 150.
void HUDOverlayBase::placeTop(QWidget* child, int top) const
{
    const QSize size = child->sizeHint().expandedTo(child->minimumSizeHint());
    const int width = std::min(size.width(), m_host->width());
    child->setGeometry((m_host->width() - width) / 2, top, width, size.height());
    child->raise();
}

void HUDOverlayBase::placeCentre(QWidget* child) const
{
    QSize size = child->sizeHint().expandedTo(child->minimumSizeHint());
    // Wrapped text needs a height that matches the width actually given, so the hint's height is
    // replaced for such children.
    if (child->hasHeightForWidth())
        size.setHeight(child->heightForWidth(size.width()));
    child->setGeometry((m_host->width() - size.width()) / 2, (m_host->height() - size.height()) / 2, size.width(),
                       size.height());
    child->raise();
}

// --- presented-flag overlay ------------------------------------------------------

HUDOverlay::HUDOverlay(QWidget* host, QWidget* content)
    : HUDOverlayBase(host)
    , m_content(content)
{
    m_content->setParent(host);
    m_content->hide();
}

HUDOverlay::~HUDOverlay() = default;

void HUDOverlay::setPresented(bool presented)
{
    // Setting the current value again does nothing, so one presentation gives one signal on the
    // way in and one on the way out.
    if (presented == m_presented)
        return;
    m_presented = presented;
    if (presented) {
        m_container = new HUDContainer(m_content, HUDContainer::Options{0, HUDStyle::Info, HUDPlacement::Capsule,
                                                                        HUDDuration(2000), true},
                                       host());
        // The content was hidden explicitly, and Qt keeps such a child hidden when its parent is
        // shown. It is shown before reposition() so that it can count in the container's size.
        m_content->show();
        connect(m_container, &HUDContainer::dismissed, this, [this] { setPresented(false); });
        reposition();
        m_container->show();
    } else if (m_container) {
        // Keep the content for the next presentation.
        m_content->hide();
        // The content must leave the container first, since Qt deletes a widget's children with
        // it. The container is deleted later because this branch can run from its own dismissed
        // signal.
        m_content->setParent(host());
        m_container->deleteLater();
        m_container = nullptr;
    }
    Q_EMIT presentedChanged(presented);
}

void HUDOverlay::reposition()
{
    if (m_container)
        placeTop(m_container, 0);
}

// --- state overlay -------------------------------------------------------------------

HUDStateOverlay::HUDStateOverlay(QWidget* host, HUDState& state, int capsuleTopInset)
    : HUDOverlayBase(host)
    , m_state(state)
    , m_capsuleTopInset(capsuleTopInset)
{
    // The direct sync() picks up a state that is already presenting when the overlay is created.
    connect(&state, &HUDState::changed, this, &HUDStateOverlay::sync);
    sync();
}

void HUDStateOverlay::sync()
{
    if (!m_state.isPresented()) {
        delete m_container;
        return;
    }
    // An unchanged trigger means the same presentation: the container stays, and the label inside
    // follows the state by itself. A new trigger replaces the container at once.
    if (m_container && m_trigger == m_state.showTrigger())
        return;
    delete m_container;
    m_trigger = m_state.showTrigger();
    // A click dismisses a HUD that has a duration; one without a duration stays until the state
    // ends it.
    HUDContainer::Options options{m_state.showTrigger(), m_state.style(), m_state.placement(), m_state.duration(),
                                  m_state.duration().has_value()};
    m_container = new HUDContainer(new HUDIndicatorLabel(m_state), options, host());
    connect(m_container, &HUDContainer::dismissed, this, [this] {
        // Queued, because finishing can change the state, and sync() would then delete the
        // container while it is still emitting. With `this` as context, the call is dropped if the
        // overlay is gone.
        QMetaObject::invokeMethod(this, [this] { finishDismissal(&m_state); }, Qt::QueuedConnection);
    });
    reposition();
    m_container->show();
}

void HUDStateOverlay::reposition()
{
    if (!m_container)
        return;
    if (m_container->options().placement == HUDPlacement::Capsule)
        placeTop(m_container, m_capsuleTopInset);
    else
        placeCentre(m_container);
}

// --- status capsule -----------------------------------------------------------------

HUDStatusCapsule::HUDStatusCapsule(const HUDStatus& status, std::function<void()> action, QWidget* parent)
    : QWidget(parent)
    , m_status(status)
    , m_action(std::move(action))
    , m_title(new HUDText)
    , m_subtitle(new HUDText)
{
    setObjectName(QStringLiteral("hudStatusCapsule"));
    setMinimumHeight(44);
    QFont titleFont = QApplication::font();
    // Sizes scale with the application font: at 13 points the title gets 11 and the subtitle 10.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 11 / 13); // subheadline
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    QFont captionFont = QApplication::font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 10 / 13);
    m_subtitle->setFont(captionFont);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->addWidget(m_title);
    text->addWidget(m_subtitle);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 7, 18, 7);
    row->setSpacing(12);
    row->addLayout(text);
    // Has to come last: it fills the labels and adds the indicator to the row layout made above.
    applyStatus();
}

void HUDStatusCapsule::setStatus(const HUDStatus& status)
{
    // An equal status returns early, which keeps a running spinner from being rebuilt and starting
    // over.
    if (status == m_status)
        return;
    m_status = status;
    applyStatus();
}

void HUDStatusCapsule::applyStatus()
{
    QPalette p = palette();
    // Taken from the application palette, not the widget's own, whose text colour an earlier call
    // has already overwritten. The subtitle gets the same colour at 70% opacity.
    QColor foreground = foregroundColor(m_status.style, QApplication::palette());
    p.setColor(QPalette::WindowText, foreground);
    setPalette(p);
    QPalette secondary = p;
    foreground.setAlphaF(0.7f);
    secondary.setColor(QPalette::WindowText, foreground);
    m_subtitle->setPalette(secondary);
    m_title->setText(m_status.title);
    const bool hasSubtitle = m_status.subtitle && !m_status.subtitle->isEmpty();
    m_subtitle->setText(hasSubtitle ? *m_status.subtitle : QString());
    m_subtitle->setVisible(hasSubtitle);
    rebuildIndicator();
    setProperty("updatesFrequently", updatesFrequently());
    updateGeometry();
    update();
}

void HUDStatusCapsule::rebuildIndicator()
{
    // Deleting the widget also takes it out of the layout and clears the QPointer, so a status
    // without an indicator leaves the text alone in the row.
    delete m_indicator;
    if (!m_status.indicator)
        return;
    m_indicator = makeHUDIndicatorView(*m_status.indicator, m_status.style, HUDPlacement::Capsule,
                                       QApplication::palette(), this);
    static_cast<QBoxLayout*>(layout())->addWidget(m_indicator, 0, Qt::AlignVCenter);
}

bool HUDStatusCapsule::updatesFrequently() const
{
    return m_status.indicator && m_status.indicator->kind() == HUDIndicator::Kind::Activity;
}

void HUDStatusCapsule::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    HUDContainerChrome{isDarkPalette(QApplication::palette()), m_status.style, HUDPlacement::Capsule, true}
        .paintBackground(p, rect());
}

// Accepting the press keeps it from reaching the host and makes Qt send the matching release here.
void HUDStatusCapsule::mousePressEvent(QMouseEvent* event) { event->accept(); }

void HUDStatusCapsule::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_action || event->button() != Qt::LeftButton)
        return;
    const HUDContainerChrome chrome{false, m_status.style, HUDPlacement::Capsule, true};
    // The release has to fall inside the capsule's outline, so the corners of the widget's
    // rectangle outside the curve do not trigger the action.
    if (chrome.shape(rect()).contains(event->position()))
        m_action();
}

// --- status overlay -----------------------------------------------------------------

HUDStatusOverlay::HUDStatusOverlay(QWidget* host)
    : HUDOverlayBase(host)
{
}

void HUDStatusOverlay::setAction(std::function<void()> action)
{
    // Kept here as well as in the capsule, so capsules created later receive it too.
    m_action = std::move(action);
    if (m_capsule)
        m_capsule->setAction(m_action);
}

void HUDStatusOverlay::setStatus(const std::optional<HUDStatus>& status)
{
    // Read before the new status is stored, since it tells a change in place from an entrance, and
    // an exit from a repeated clear.
    const bool wasSet = m_status.has_value();
    m_status = status;
    if (status && m_capsule && wasSet) {
        // A new status changes the capsule in place.
        m_capsule->setStatus(*status);
        reposition();
        return;
    }
    if (status) {
        if (m_capsule)
            m_capsule->deleteLater();
        m_capsule = new HUDStatusCapsule(*status, m_action, host());
        auto* effect = new HUDTransformEffect(m_capsule);
        const HUDContainerChrome chrome{isDarkPalette(QApplication::palette()), status->style, HUDPlacement::Capsule, true};
        effect->setShadow(chrome.shadow());
        m_capsule->setGraphicsEffect(effect);
        reposition();
        // Needs the height set by reposition(). A capsule 44 high rests at y 8, so an offset of
        // -52 puts its bottom edge on the host's top edge. Set before show(), so the first paint
        // is already off screen and transparent.
        effect->setTransform(-(m_capsule->height() + 8), 1, 0);
        m_capsule->show();
        new SpringMotion(m_capsule, effect, 0, 1);
        return;
    }
    if (!m_capsule || !wasSet)
        return;
    HUDStatusCapsule* leaving = m_capsule;
    // Let go at once: reposition() and setAction() no longer touch the leaving capsule, and a new
    // status can bring in another while this one slides out.
    m_capsule = nullptr;
    auto* effect = static_cast<HUDTransformEffect*>(leaving->graphicsEffect());
    new SpringMotion(leaving, effect, -(leaving->height() + 8), 0, [leaving] { leaving->deleteLater(); });
}

void HUDStatusOverlay::reposition()
{
    if (!m_capsule)
        return;
    const QSize hint = m_capsule->sizeHint();
    // Leaves at least 16 pixels on each side: in a host 300 wide the capsule is at most 268 wide
    // and starts at x 16.
    const int width = std::min(hint.width(), host()->width() - 32);
    m_capsule->setGeometry((host()->width() - width) / 2, 8, width, std::max(hint.height(), 44));
    m_capsule->raise();
}
