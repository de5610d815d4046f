/*
 * Builds a card with an icon, two texts and two buttons, and moves it between presented and
 * dismissed. show() stores the style and the destructive flag, fills the texts, colours button and
 * icon through applyConfirmStyle(), measures the card and starts the entrance. A button or its key
 * ends in a handler that dismisses the card first and then calls the owner's callback.
 * m_isPresented ties this together: palette changes, dismiss() and the callback given to the exit
 * animation consult it, and the two shortcuts are switched along with it.
 */
#include "HUDKit/HUDConfirmCardView.h"

#include "HUDKit/HUDBottomCardAppearance.h"
#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDIndicatorViews.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>

namespace {

QColor iconTint(HUDStyle style, const QPalette& palette)
{
    switch (style) {
    case HUDStyle::Info:
        return palette.color(QPalette::WindowText);
    case HUDStyle::Warning:
        return HUDColors::systemOrange();
    case HUDStyle::Error:
        return HUDColors::systemRed();
    }
    return {};
}

} // namespace

HUDConfirmCardView::HUDConfirmCardView(QWidget* parent)
    : QWidget(parent)
    , m_background(new HUDCardBackground(HUDBottomCardAppearance::cornerRadius))
    , m_title(new QLabel)
    , m_message(new HUDText)
    , m_cancel(new QPushButton)
    , m_confirm(new QPushButton)
{
    setObjectName(QStringLiteral("hudConfirmCard"));
    // Hidden explicitly, since a child widget would otherwise appear along with its parent.
    QWidget::hide();
    setMaximumWidth(360);
    HUDBottomCardAppearance::styleEffectView(m_background, this);
    auto* effect = new HUDTransformEffect(this);
    effect->setShadow(HUDShadow{0.2, 14, 4, [](const QRectF& r) {
                                    QPainterPath p;
                                    p.addRoundedRect(r, HUDBottomCardAppearance::cornerRadius, HUDBottomCardAppearance::cornerRadius);
                                    return p;
                                }});
    effect->setTransform(0, 1, 0);
    setGraphicsEffect(effect);

    m_icon = new HUDSymbolImage(QString(), HUDPlacement::Capsule, QColor());
    m_icon->setFixedSize(20, 20);
    m_title->setFont(HUDBottomCardAppearance::scaledFont(font(), 13, QFont::DemiBold));
    // Without this QLabel would guess the format and render a title that looks like markup as rich
    // text.
    m_title->setTextFormat(Qt::PlainText);
    m_message->setFont(HUDBottomCardAppearance::scaledFont(font(), 11.5, QFont::Normal));
    m_message->setMaxLines(2);
    // 302: the card's 360 less its 14 + 14 side margins and the icon's 20 plus 10 of spacing.
    m_message->setPreferredWidth(360 - 28 - 30);
    QPalette secondary = m_message->palette();
    QColor text = secondary.color(QPalette::WindowText);
    text.setAlphaF(0.6f);
    secondary.setColor(QPalette::WindowText, text);
    m_message->setPalette(secondary);

    // The card's keys while it is shown (a button's own shortcut would click
    // it only after its press animation).
    m_cancelKey = new QShortcut(QKeySequence(Qt::Key_Escape), this, this, &HUDConfirmCardView::handleCancel);
    m_confirmKey = new QShortcut(QKeySequence(Qt::Key_Return), this, this, &HUDConfirmCardView::handleConfirm);
    m_cancelKey->setEnabled(false);
    m_confirmKey->setEnabled(false);
    connect(m_cancel, &QPushButton::clicked, this, &HUDConfirmCardView::handleCancel);
    connect(m_confirm, &QPushButton::clicked, this, &HUDConfirmCardView::handleConfirm);

    auto* text_ = new QVBoxLayout;
    text_->setSpacing(2);
    text_->addWidget(m_title);
    text_->addWidget(m_message);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(m_icon, 0, Qt::AlignTop);
    header->addLayout(text_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    auto* outer = new QVBoxLayout(m_background);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    // Nesting the rows in a layout installed on m_background makes that widget the parent of the
    // labels, icon and buttons, which were created without one.
    outer->addLayout(header);
    outer->addLayout(buttons);
}

QString HUDConfirmCardView::cancelButtonIdentifier() const { return m_cancel->objectName(); }
void HUDConfirmCardView::setCancelButtonIdentifier(const QString& identifier) { m_cancel->setObjectName(identifier); }
QString HUDConfirmCardView::confirmButtonIdentifier() const { return m_confirm->objectName(); }
void HUDConfirmCardView::setConfirmButtonIdentifier(const QString& identifier) { m_confirm->setObjectName(identifier); }

QColor HUDConfirmCardView::confirmColor() const
{
    return m_isDestructive ? HUDColors::systemRed() : palette().color(QPalette::Highlight);
}

// Expects m_style and m_isDestructive to be set already. The pressed shade divides the colour's
// brightness by 1.2, so a value of 180 becomes 150.
void HUDConfirmCardView::applyConfirmStyle()
{
    const QColor c = confirmColor();
    m_confirm->setProperty("hasDestructiveAction", m_isDestructive);
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                            " border-radius: 6px; padding: 4px 14px; }"
                                            " QPushButton:pressed { background-color: %2; }")
                                 .arg(c.name(), c.darker(120).name()));
    m_icon->setSymbol(symbolName(m_style), iconTint(m_style, palette()));
}

void HUDConfirmCardView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The button's style sheet and the icon hold fixed colours that do not follow the palette, so
    // they are made again here. A dismissed card can skip this because show() restyles it.
    if (event->type() == QEvent::PaletteChange && m_isPresented)
        applyConfirmStyle();
}

void HUDConfirmCardView::show(const QString& title, const std::optional<QString>& message, const QString& confirmTitle,
                              const QString& cancelTitle, HUDStyle style, bool isDestructive)
{
    m_isPresented = true;
    m_cancelKey->setEnabled(true);
    m_confirmKey->setEnabled(true);
    m_title->setText(title);
    const bool hasMessage = message && !message->isEmpty();
    m_message->setText(hasMessage ? *message : QString());
    // A hidden label also drops out of the layout, spacing included, so no gap stays under the
    // title.
    m_message->setVisible(hasMessage);
    m_cancel->setText(cancelTitle);
    m_confirm->setText(confirmTitle);
    m_isDestructive = isDestructive;
    m_style = style;
    applyConfirmStyle();
    // Measure with the new texts now, not on the next layout pass.
    m_background->layout()->activate();
    layout()->activate();
    adjustSize();
    constexpr qreal slideUpOffset = -24;
    HUDBottomCardAppearance::slideUp(this, slideUpOffset);
}

void HUDConfirmCardView::dismiss(bool animated)
{
    // Both tests are needed: a card still sliding out is no longer presented but not yet hidden,
    // and a further dismiss(false) must still reach slideDown().
    if (!m_isPresented && isHidden())
        return;
    m_isPresented = false;
    m_cancelKey->setEnabled(false);
    m_confirmKey->setEnabled(false);
    constexpr qreal slideDownOffset = -16;
    // The callback may be called after the card is gone, so it holds a guarded pointer. It reports
    // true when show() has been called again since the exit began.
    QPointer<HUDConfirmCardView> self(this);
    HUDBottomCardAppearance::slideDown(this, animated, slideDownOffset, [self] { return self && self->m_isPresented; });
}

void HUDConfirmCardView::handleConfirm()
{
    // Dismissing first means the callback finds isPresented() false, and a show() it makes is not
    // undone by the dismissal.
    dismiss(true);
    if (onConfirm)
        onConfirm();
}

void HUDConfirmCardView::handleCancel()
{
    dismiss(true);
    if (onCancel)
        onCancel();
}
