#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;
class QContextMenuEvent;

// Whether a palette is a dark appearance (its window colour is dark).
bool isDarkAppearance(const QPalette& palette);
// The application's appearance: its palette.
bool isDarkAppearance();

// Announces changes of the application's palette (light and dark appearance).
class AppearanceObserver : public QObject {
    Q_OBJECT
public:
    static AppearanceObserver& shared();

signals:
    void appearanceChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppearanceObserver();
};

// Read-only text of the cards and list tabs: never takes focus or a text
// selection, draws no background. Its colour is set by its user.
class ContentLabel : public QLabel {
    Q_OBJECT
public:
    explicit ContentLabel(QWidget* parent = nullptr);
    explicit ContentLabel(const QString& text, QWidget* parent = nullptr);
};

// The name of a list tab. Mouse events pass through to the tab beneath it.
class ListTitleLabel : public QLabel {
    Q_OBJECT
public:
    explicit ListTitleLabel(QWidget* parent = nullptr);

    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    // Light appearance: the highlight colour when selected, else dark grey;
    // dark appearance: the window text colour either way.
    virtual void updateTextColor();

private:
    bool m_isSelected = false;
};

// The background of a list tab: a rounded rectangle (radius 8) in the
// highlight colour at alpha 0.2 when selected, nothing otherwise.
class ListContentView : public QWidget {
    Q_OBJECT
public:
    explicit ListContentView(QWidget* parent = nullptr);

    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    // The menu for a context-menu event; none shows no menu.
    std::function<QMenu*(QContextMenuEvent*)> contextMenuProvider;

    virtual void updateBackgroundColor();
    QColor backgroundColor() const { return m_backgroundColor; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool m_isSelected = false;
    QColor m_backgroundColor = Qt::transparent;
};

// A header background in the window colour by which the user drags its window.
class MovableVisualEffectContainerView : public QWidget {
    Q_OBJECT
public:
    explicit MovableVisualEffectContainerView(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Where a manual drag started (window managers without system moves).
    std::optional<QPoint> m_dragOffset;
};

// No glass material on this system: the same header background.
using MovableGlassEffectContainerView = MovableVisualEffectContainerView;
