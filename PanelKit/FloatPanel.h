#pragma once

#include "PanelKit/FloatPanelPlacement.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QGridLayout;

// A frameless floating window that stays above ordinary windows, is left out
// of task bars and pagers, shows on every desktop and can take focus. It hosts
// one content view over an optional opaque background, can be resized by its
// edges, remembers its size per screen height in the standard defaults, and
// places its top-left corner near a point on the screen holding that point.
// Main thread only.
class FloatPanel : public QWidget {
    Q_OBJECT
public:
    enum class EffectType { none, visual, glass };

    // The size-memory key used unless sizeAutosaveName is set.
    static inline const QString kFloatPanelSizeKey = QStringLiteral("float-panel-size");

    explicit FloatPanel(QSize contentSize = QSize(360, 640), QWidget* parent = nullptr);
    ~FloatPanel() override;

    std::optional<QString> sizeAutosaveName;

    QWidget* effectContainerView() const { return m_effectContainerView; }
    QWidget* subContentView() const { return m_subContentView; }

    // Installs `view` to fill the panel, over an opaque background for
    // `visual` and `glass` (the same here). Owners call it once.
    void setSubContentView(QWidget* view, EffectType effectType);
    // Adds an opaque background filling the panel; it becomes effectContainerView.
    void addVisualEffectView();
    void addGlassEffectView() { addVisualEffectView(); }

    // Whether the user can resize the panel by its edges and corners.
    void setResizable(bool resizable);
    bool isResizable() const { return !m_resizeHandles.isEmpty(); }

    // Radius of the window's rounded corners (a window mask); 0: square.
    void setCornerRadius(double radius);
    double cornerRadius() const { return m_cornerRadius; }

    // Places the top-left corner near `referenceOrigin` (global coordinates)
    // with `insets`, resizing for that screen's height first and saving the
    // size afterwards. The second form takes the screens to use.
    void adjustOrigin(QPointF referenceOrigin, const panelkit::EdgeInsets& insets);
    void adjustOrigin(QPointF referenceOrigin, const panelkit::EdgeInsets& insets, const panelkit::ScreenLayout& layout);
    // Places the panel below a status item whose global rectangle is given:
    // top edge one pixel below it, 20 pixels from the screen's right edge.
    void adjustOriginBelowStatusItem(const QRectF& statusItemRect);

    std::optional<QSizeF> savedWindowSize(double screenHeight) const;
    void saveWindowSize(double screenHeight);
    void resizeWindow(double screenHeight);
    void removeSavedWindowSizes();
    // Saves the size for the height of the visible frame of the screen the
    // panel is on, when it is visible.
    void saveWindowSizeIfVisible();

signals:
    // The panel became or stopped being the active (focused) window.
    void didBecomeKey();
    void didResignKey();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QString sizeAutosaveKey() const;
    void insertSubContentView(QWidget* view, QWidget* container);
    void updateMask();
    void applyX11WindowStates();
    void layoutResizeHandles();
    void adoptServerPosition();
    void confirmX11WindowStates();

    QPointer<QWidget> m_effectContainerView;
    QPointer<QWidget> m_subContentView;
    double m_cornerRadius = 0;
    QList<QWidget*> m_resizeHandles;
    QPoint m_positionAtShow;
    bool m_awaitingFirstExpose = false;
};
