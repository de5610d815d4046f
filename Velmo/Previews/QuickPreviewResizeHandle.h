#pragma once

// An invisible strip over an edge or corner of the quick preview that
// resizes its window by dragging and restores the natural size on a
// double-click. Positions are global and top-down. Main thread only.

#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class QuickPreviewResizeHandle : public QWidget {
    Q_OBJECT
public:
    enum class VerticalEdge { top, bottom };
    // Steps one drag event may take before the edge reaches the pointer.
    static constexpr int maximumStepsPerEvent = 4;

    QuickPreviewResizeHandle(bool resizesWidth, std::optional<VerticalEdge> verticalEdge, QWidget* parent = nullptr);

    const bool resizesWidth;
    const std::optional<VerticalEdge> verticalEdge;

    // On the left edge of the preview: decides the sign of width changes
    // and the cursor.
    bool isAtLeadingSide() const { return m_isAtLeadingSide; }
    void setAtLeadingSide(bool leading);

    // The widget whose on-screen edges are dragged.
    QPointer<QWidget> resizedView;
    // Applies a proposed size and answers the size applied.
    std::function<QSizeF(const QSizeF&)> onResize;
    std::function<QSizeF()> currentSize;
    std::function<void()> onResizeBegan;
    std::function<void(const QSizeF&)> onResizeEnded;
    std::function<void()> onReset;

    bool isResizing() const { return m_isResizing; }
    // The cursor for this handle on its current side.
    Qt::CursorShape resizeCursor() const;
    // The grabbed edge on screen: x of the leading or trailing edge, y of
    // the top edge for a top handle, else of the bottom edge. Nothing
    // without a resized view on screen.
    std::optional<QPointF> edgeLocationOnScreen() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool m_isAtLeadingSide = true;
    QPointF m_grabOffset;
    bool m_isResizing = false;
};
