#pragma once

// The frame of every floating HUD: its chrome (capsule or card; white, dark
// grey or red), its entrance, bounce and exit driven by the HUD spring, its
// timed dismissal and tap-to-dismiss. The container never hides itself: after
// its exit it emits dismissed() and its host removes it.

#include "HUDKit/HUDSpring.h"
#include "HUDKit/HUDTypes.h"
#include "Platform/Concurrency/Cancellation.h"

#include <QElapsedTimer>
#include <QGraphicsEffect>
#include <QPointer>
#include <QTimer>
#include <QPainterPath>
#include <QWidget>

#include <functional>

#include <optional>

// A soft shadow under `shape`, `dy` below it and about `radius` wide.
struct HUDShadow {
    qreal opacity = 0.16;
    qreal radius = 12;
    qreal dy = 5;
    std::function<QPainterPath(const QRectF&)> shape;

    void paint(QPainter& painter, const QRectF& rect) const;
};

// Paints the HUD background for `shape` (the container's rectangle): pure red
// for errors, else white (light) or 0.12 grey at 0.95 (dark); with a soft
// shadow when `translucent`, fully opaque when not. A border sets it off from
// whatever window lies beneath: a faint line when translucent, a mid grey
// that stands out on white and on black when not (the window is then cut to
// the shape by a one-bit mask, and the border lies on the cut edge).
struct HUDContainerChrome {
    bool dark = false;
    HUDStyle style = HUDStyle::Info;
    HUDPlacement placement = HUDPlacement::Capsule;
    bool translucent = true;

    QColor fillColor() const;
    QColor borderColor() const;
    // Text and symbols on the fill, given the application's palette.
    QColor textColor(const QPalette& palette) const;
    QPainterPath shape(const QRectF& rect) const;
    HUDShadow shadow() const;
    void paintBackground(QPainter& painter, const QRectF& rect) const;
};

// Draws its widget offset (down is positive), scaled about the centre and
// faded, with an optional shadow beneath.
class HUDTransformEffect final : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit HUDTransformEffect(QObject* parent = nullptr);
    void setTransform(qreal offset, qreal scale, qreal opacity);
    void setShadow(std::optional<HUDShadow> shadow);
    qreal offset() const { return m_offset; }
    qreal opacity() const { return m_opacity; }
    QRectF boundingRectFor(const QRectF& sourceRect) const override;

protected:
    void draw(QPainter* painter) override;

private:
    qreal m_offset = 0;
    qreal m_scale = 1;
    qreal m_opacity = 1;
    std::optional<HUDShadow> m_shadow;
};

class HUDContainer final : public QWidget {
    Q_OBJECT
public:
    struct Options {
        quint64 bounceTrigger = 0;
        HUDStyle style = HUDStyle::Info;
        HUDPlacement placement = HUDPlacement::Capsule;
        std::optional<HUDDuration> duration = HUDDuration(2000); // none: until removed
        bool allowsTapToDismiss = true;
    };

    // Takes ownership of `content`.
    HUDContainer(QWidget* content, const Options& options, QWidget* parent = nullptr);
    ~HUDContainer() override;

    const Options& options() const { return m_options; }
    QWidget* content() const { return m_content; }
    // A change while shown plays the bounce and restarts the dismissal timer.
    void setBounceTrigger(quint64 trigger);

    // True once the entrance has fully come to rest.
    bool symbolSettled() const { return m_symbolSettled; }
    bool isLeaving() const { return m_leaving; }
    qreal offset() const { return m_offset.value(); }
    qreal scale() const { return m_scale.value(); }
    qreal opacity() const { return m_opacity.value(); }

    // Animations off: the container shows and leaves without motion (used
    // where windows cannot be translucent). Without translucency the chrome is
    // the dark material whatever the palette, so it reads on any window.
    void setAnimated(bool animated);
    HUDContainerChrome chrome() const;

    // Plays the exit; dismissed() follows 0.1 s later.
    void animateOut();

Q_SIGNALS:
    // The exit has run: the host should remove the container.
    void dismissed();
    void symbolSettledChanged(bool settled);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void applyPalette();
    void animateIn();
    void bounce();
    void scheduleDismiss();
    void cancelDismiss();
    void startFrames();
    void frame();
    void applyTransform();

    Options m_options;
    QWidget* m_content;
    HUDTransformEffect* m_effect;
    HUDSpring m_offset = HUDSpring::hud();
    HUDSpring m_scale = HUDSpring::hud();
    HUDSpring m_opacity = HUDSpring::hud();
    QTimer m_frames;
    QElapsedTimer m_clock;
    platform::CancellationToken m_dismissTask;
    bool m_hasDismissTask = false;
    bool m_symbolSettled = false;
    bool m_entering = false;
    bool m_appeared = false;
    bool m_leaving = false;
    bool m_animated = true;
    bool m_pressed = false;
};
