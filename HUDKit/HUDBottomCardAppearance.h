#pragma once

// What the action toast and the confirm card share: their rounded background
// and the slide-up and slide-down with which they come and go. A negative
// offset puts a card below its resting place. Main thread only.

#include <QFont>
#include <QWidget>

#include <functional>

// A rounded panel in the palette's window colour with a 0.5 px separator
// border; both follow palette changes.
class HUDCardBackground final : public QWidget {
    Q_OBJECT
public:
    explicit HUDCardBackground(qreal cornerRadius, QWidget* parent = nullptr);
    qreal cornerRadius() const { return m_radius; }
    QColor borderColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

namespace HUDBottomCardAppearance {

// The corner radius of both cards.
inline constexpr qreal cornerRadius = 16;

// `base` at `size`, a size given against a 13-point body text, in `weight`.
QFont scaledFont(QFont base, qreal size, QFont::Weight weight);

// Makes `background` the card's rounded background, filling `card`.
void styleEffectView(HUDCardBackground* background, QWidget* card);

// Shows the card at alpha 0 and `offset` below its place, then springs it up
// (damping 19, stiffness 280, mass 1) while it fades in over 0.2 s. Cancels a
// running slide-down.
void slideUp(QWidget* card, qreal offset);

// Slides the card `offset` down while it fades out over 0.18 s (ease-in);
// afterwards, unless `isPresented` answers true, hides it. Not animated:
// hides at once without asking `isPresented`.
void slideDown(QWidget* card, bool animated, qreal offset, std::function<bool()> isPresented);

// The card's current vertical displacement and opacity (tests).
qreal currentOffset(const QWidget* card);
qreal currentOpacity(const QWidget* card);

} // namespace HUDBottomCardAppearance
