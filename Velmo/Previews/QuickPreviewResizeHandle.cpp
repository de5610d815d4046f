/*
 * Turns a drag on a strip over the preview's edge into size proposals for the host. The press
 * stores the pointer's offset from the edge, moves propose sizes through onResize until the edge
 * is back under the pointer, and the release reports the size reached. The handle never stores a
 * size itself: it reads currentSize and measures the edge on screen afresh at each step.
 */
#include "Velmo/Previews/QuickPreviewResizeHandle.h"

#include <QMouseEvent>

#include <cmath>

QuickPreviewResizeHandle::QuickPreviewResizeHandle(bool resizesWidth, std::optional<VerticalEdge> verticalEdge,
                                                   QWidget* parent)
    : QWidget(parent), resizesWidth(resizesWidth), verticalEdge(verticalEdge)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(resizeCursor());
}

void QuickPreviewResizeHandle::setAtLeadingSide(bool leading)
{
    if (m_isAtLeadingSide == leading)
        return;
    m_isAtLeadingSide = leading;
    setCursor(resizeCursor());
}

Qt::CursorShape QuickPreviewResizeHandle::resizeCursor() const
{
    if (!resizesWidth)
        return Qt::SizeVerCursor;
    if (!verticalEdge)
        return Qt::SizeHorCursor;
    // Top-left and bottom-right lie on one diagonal, the other two on the other.
    const bool top = *verticalEdge == VerticalEdge::top;
    return top == m_isAtLeadingSide ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
}

std::optional<QPointF> QuickPreviewResizeHandle::edgeLocationOnScreen() const
{
    // The native window handle exists only once the window was created, so a preview not yet shown
    // has no edge to grab.
    if (!resizedView || !resizedView->window()->windowHandle() || !resizedView->isVisible())
        return std::nullopt;
    const QRect rect(resizedView->mapToGlobal(QPoint(0, 0)), resizedView->size());
    // QRect::right() is one less than left() + width(): a view at 100 that is 500 wide has its
    // edge at 600, not 599.
    const double x = m_isAtLeadingSide ? rect.left() : rect.left() + rect.width();
    const bool top = verticalEdge && *verticalEdge == VerticalEdge::top;
    const double y = top ? rect.top() : rect.top() + rect.height();
    return QPointF(x, y);
}

void QuickPreviewResizeHandle::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    const std::optional<QPointF> edge = edgeLocationOnScreen();
    if (!edge)
        return;
    // Without the offset the edge would jump to the pointer: pressed at 603 with the edge at 600,
    // a move to 613 aims for 610.
    m_grabOffset = event->globalPosition() - *edge;
    m_isResizing = true;
    if (onResizeBegan)
        onResizeBegan();
}

void QuickPreviewResizeHandle::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_isResizing)
        return;
    const QPointF target = event->globalPosition() - m_grabOffset;
    // The host may apply less than proposed, so the remaining distance is measured again; the
    // bound ends a chase that never gets within a pixel.
    for (int step = 0; step < maximumStepsPerEvent; ++step) {
        const std::optional<QPointF> edge = edgeLocationOnScreen();
        if (!edge || !currentSize)
            return;
        const QSizeF size = currentSize();
        const double dx = resizesWidth ? target.x() - edge->x() : 0;
        const double dy = target.y() - edge->y();
        QSizeF proposed = size;
        const double widthChange = m_isAtLeadingSide ? -dx : dx;
        if (!verticalEdge) {
            if (std::abs(dx) < 1)
                return;
            proposed.setWidth(size.width() + widthChange);
        } else {
            if (std::abs(dx) < 1 && std::abs(dy) < 1)
                return;
            if (resizesWidth)
                proposed.setWidth(size.width() + widthChange);
            // Top-down: moving the top edge up (dy < 0) makes the preview taller.
            proposed.setHeight(*verticalEdge == VerticalEdge::top ? size.height() - dy : size.height() + dy);
        }
        if (!onResize)
            return;
        // An unchanged size means the host's limits are reached, and another round would propose
        // the same again.
        if (onResize(proposed) == size)
            return;
    }
}

void QuickPreviewResizeHandle::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_isResizing)
        return;
    m_isResizing = false;
    if (currentSize && onResizeEnded)
        onResizeEnded(currentSize());
}

void QuickPreviewResizeHandle::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    // The first click of the pair was an ordinary press and release.
    m_isResizing = false;
    if (onReset)
        onReset();
}
