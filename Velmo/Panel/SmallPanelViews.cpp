/*
 * Provides small building blocks of the panel: labels, a tab background and a header that drags
 * its window. One application-wide AppearanceObserver turns palette changes into a signal, and the
 * list title and list background recompute their colour on it as well as on setSelected. Both read
 * the application's palette and touch the widget only when the colour really changes. The header
 * hands a drag to the window system, and follows the mouse itself when that is refused.
 */
#include "Velmo/Panel/SmallPanelViews.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

// Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
bool isDarkAppearance(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

bool isDarkAppearance() { return isDarkAppearance(QApplication::palette()); }

AppearanceObserver& AppearanceObserver::shared()
{
    // Must first be called once the application object exists: it becomes the parent, and without
    // it no event filter is installed, then or later.
    static AppearanceObserver* observer = new AppearanceObserver;
    return *observer;
}

AppearanceObserver::AppearanceObserver() : QObject(QCoreApplication::instance())
{
    // Qt tells only the application object that its palette changed.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool AppearanceObserver::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance())
        emit appearanceChanged();
    // Only listens: the event still reaches the application.
    return false;
}

ContentLabel::ContentLabel(QWidget* parent) : ContentLabel(QString(), parent) {}

ContentLabel::ContentLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setFocusPolicy(Qt::NoFocus);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
    // Otherwise QLabel guesses the format and could render text that looks like HTML.
    setTextFormat(Qt::PlainText);
}

ListTitleLabel::ListTitleLabel(QWidget* parent) : QLabel(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setTextFormat(Qt::PlainText);
    connect(&AppearanceObserver::shared(), &AppearanceObserver::appearanceChanged, this, &ListTitleLabel::updateTextColor);
    // A virtual call from the constructor runs this class's version, even when a subclass
    // overrides it; later signals reach the override.
    updateTextColor();
}

void ListTitleLabel::setSelected(bool selected)
{
    m_isSelected = selected;
    updateTextColor();
}

void ListTitleLabel::updateTextColor()
{
    // The application's appearance, not the label's own palette.
    const QPalette app = QApplication::palette();
    QColor color;
    if (isDarkAppearance(app))
        color = app.color(QPalette::WindowText);
    else
        color = m_isSelected ? app.color(QPalette::Highlight) : QColor(Qt::darkGray);
    QPalette p = palette();
    if (p.color(QPalette::WindowText) == color)
        return;
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}



ListContentView::ListContentView(QWidget* parent) : QWidget(parent)
{
    connect(&AppearanceObserver::shared(), &AppearanceObserver::appearanceChanged, this,
            &ListContentView::updateBackgroundColor);
    updateBackgroundColor();
}

void ListContentView::setSelected(bool selected)
{
    m_isSelected = selected;
    updateBackgroundColor();
}

void ListContentView::updateBackgroundColor()
{
    QColor color = Qt::transparent;
    if (m_isSelected) {
        color = QApplication::palette().color(QPalette::Highlight);
        color.setAlphaF(0.2f);
    }
    if (color != m_backgroundColor) {
        m_backgroundColor = color;
        update();
    }
}

void ListContentView::paintEvent(QPaintEvent*)
{
    if (m_backgroundColor.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_backgroundColor);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void ListContentView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = contextMenuProvider ? contextMenuProvider(event) : nullptr;
    if (!menu) {
        // The base class ignores the event, so it goes on to the parent widget.
        QWidget::contextMenuEvent(event);
        return;
    }
    menu->popup(event->globalPos());
    event->accept();
}



MovableVisualEffectContainerView::MovableVisualEffectContainerView(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

void MovableVisualEffectContainerView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    QWidget* top = window();
    QWindow* handle = top->windowHandle();
    // The window manager moves the window; without its help we move it ourselves.
    if (handle && handle->startSystemMove())
        return;
    // Distance from the window's corner to the pointer: a press at (500, 300) with the window at
    // (400, 250) keeps (100, 50), and moving to (520, 310) then puts the window at (420, 260).
    m_dragOffset = event->globalPosition().toPoint() - top->pos();
}

void MovableVisualEffectContainerView::mouseMoveEvent(QMouseEvent* event)
{
    // After a system move has started no offset is stored, so moves are left to the base class.
    if (!m_dragOffset || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    window()->move(event->globalPosition().toPoint() - *m_dragOffset);
    event->accept();
}

void MovableVisualEffectContainerView::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}
