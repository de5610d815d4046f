/*
 * Builds the toast card and decides when it comes and goes. show() fills in the texts, starts the
 * dismissal timer and has the card slide up; the timer, the close button and the action button all
 * end in dismiss(), which slides it down. The pointer suspends the timer on entering and starts a
 * new one on leaving. m_isPresented turns false as soon as a dismissal begins, while the widget
 * stays visible until the slide is over, so the two are tested separately.
 */
#include "HUDKit/HUDActionToastView.h"

#include "HUDKit/HUDBottomCardAppearance.h"
#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDTimer.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

HUDActionToastView::HUDActionToastView(QWidget* parent)
    : QWidget(parent)
    , m_background(new HUDCardBackground(HUDBottomCardAppearance::cornerRadius))
    , m_message(new QLabel)
    , m_action(new QPushButton)
    , m_close(new QToolButton)
{
    setObjectName(QStringLiteral("hudActionToast"));
    setAttribute(Qt::WA_Hover);
    // Qt shows children together with their parent unless they were hidden explicitly, so without
    // this the empty toast would appear with its host.
    QWidget::hide();
    HUDBottomCardAppearance::styleEffectView(m_background, this);
    auto* effect = new HUDTransformEffect(this);
    // The shadow's outline uses the same corner radius as the background, so the two shapes match.
    effect->setShadow(HUDShadow{0.16, 10, 2, [](const QRectF& r) {
                                    QPainterPath p;
                                    p.addRoundedRect(r, HUDBottomCardAppearance::cornerRadius, HUDBottomCardAppearance::cornerRadius);
                                    return p;
                                }});
    effect->setTransform(0, 1, 0);
    // The widget takes ownership of the effect. show() casts graphicsEffect() to this type without
    // a check, so no other kind may be installed.
    setGraphicsEffect(effect);

    m_message->setFont(HUDBottomCardAppearance::scaledFont(font(), 12.5, QFont::Medium));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred); // gives way first
    m_message->setMinimumWidth(40);

    m_action->setFlat(true);
    m_action->setFont(HUDBottomCardAppearance::scaledFont(font(), 12.5, QFont::DemiBold));
    m_action->setCursor(Qt::PointingHandCursor);
    m_action->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_action, &QPushButton::clicked, this, &HUDActionToastView::handleAction);

    m_close->setAutoRaise(true);
    m_close->setFixedSize(16, 16);
    m_close->setIconSize(QSize(10, 10));
    connect(m_close, &QToolButton::clicked, this, &HUDActionToastView::handleClose);
    applyColours();

    // The row belongs to the background, not to the toast; adding the label and buttons, created
    // without a parent, makes them children of the background.
    auto* row = new QHBoxLayout(m_background);
    row->setContentsMargins(14, 7, 10, 7);
    row->setSpacing(10);
    row->addWidget(m_message, 1, Qt::AlignVCenter);
    row->addWidget(m_action, 0, Qt::AlignVCenter);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
}

// The waiting callback captures this, so it is cancelled before the object goes.
HUDActionToastView::~HUDActionToastView() { cancelDismiss(); }

QString HUDActionToastView::actionButtonIdentifier() const { return m_action->objectName(); }
void HUDActionToastView::setActionButtonIdentifier(const QString& identifier) { m_action->setObjectName(identifier); }
QString HUDActionToastView::closeButtonIdentifier() const { return m_close->objectName(); }
void HUDActionToastView::setCloseButtonIdentifier(const QString& identifier) { m_close->setObjectName(identifier); }

// The close icon is rendered to pixels in a fixed colour and so has to be drawn anew when the
// palette changes. Setting the button's palette sends the change event to the button and not to
// the toast, so changeEvent does not call itself through here.
void HUDActionToastView::applyColours()
{
    QPalette p = m_action->palette();
    p.setColor(QPalette::ButtonText, palette().color(QPalette::Highlight));
    m_action->setPalette(p);
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.55f);
    const QImage xmark = renderHUDSymbol(QStringLiteral("xmark"), QSize(10, 10), secondary, devicePixelRatioF());
    m_close->setIcon(QIcon(QPixmap::fromImage(xmark)));
}

void HUDActionToastView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void HUDActionToastView::show(const QString& message, const QString& actionTitle, HUDDuration duration,
                              const QString& closeLabel)
{
    m_isPresented = true;
    m_message->setText(message);
    m_action->setText(actionTitle);
    m_close->setAccessibleName(closeLabel);
    m_close->setToolTip(closeLabel);
    cancelDismiss();
    // Under the pointer no timer starts and the given duration is not kept; leaveEvent then
    // schedules with hoverExitDelay instead.
    if (!m_isHovered)
        scheduleDismiss(duration);
    // Measure with the new texts now, not on the next layout pass.
    m_background->layout()->activate();
    // The inner layout goes first, because this one takes its size from the background and
    // adjustSize() takes the toast's from this one.
    layout()->activate();
    adjustSize();
    constexpr qreal slideUpOffset = -18;
    if (isHidden())
        HUDBottomCardAppearance::slideUp(this, slideUpOffset);
    else
        static_cast<HUDTransformEffect*>(graphicsEffect())->setTransform(0, 1, 1);
}

void HUDActionToastView::dismiss(bool animated)
{
    cancelDismiss();
    // Left set, this would keep the next show() from scheduling its dismissal.
    m_isHovered = false;
    // Returns only when there is nothing left to hide. A toast still sliding down is not presented
    // but visible, so dismiss(false) can cut its slide short.
    if (!m_isPresented && isHidden())
        return;
    m_isPresented = false;
    constexpr qreal slideDownOffset = -12;
    // The question is asked after this method has returned, when the toast may already be deleted;
    // the QPointer then makes the answer false.
    QPointer<HUDActionToastView> self(this);
    HUDBottomCardAppearance::slideDown(this, animated, slideDownOffset, [self] { return self && self->m_isPresented; });
}

void HUDActionToastView::cancelDismiss()
{
    if (m_hasDismissTask)
        m_dismissTask.cancel();
    m_hasDismissTask = false;
}

void HUDActionToastView::scheduleDismiss(HUDDuration after)
{
    // Replaces an earlier timer, so at most one dismissal is pending. When it fires, dismiss()
    // clears the flag through cancelDismiss().
    cancelDismiss();
    m_dismissTask = hudAfter(after, this, [this] { dismiss(true); });
    m_hasDismissTask = true;
}

void HUDActionToastView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    m_isHovered = true;
    cancelDismiss();
}

void HUDActionToastView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    m_isHovered = false;
    // After a click on a button the pointer leaves a toast that is already going; that must not
    // start another timer.
    if (m_isPresented)
        scheduleDismiss(hoverExitDelay);
}

void HUDActionToastView::handleAction()
{
    // Dismissing first means that onAction runs with isPresented() already false and the timer
    // cancelled.
    dismiss(true);
    if (onAction)
        onAction();
}

void HUDActionToastView::handleClose() { dismiss(true); }
