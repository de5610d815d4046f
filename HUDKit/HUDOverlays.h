#pragma once

// HUDs inside an ordinary window instead of the floating panel: helpers that
// attach a HUD container or a status capsule to any widget. Part of the
// library's interface; the application shows its HUDs through HUD::*.
// Main thread only.

#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDTypes.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class HUDState;
class HUDText;

// Positions an overlay child over its host and keeps it there on resize.
class HUDOverlayBase : public QObject {
    Q_OBJECT
public:
    explicit HUDOverlayBase(QWidget* host);
    QWidget* host() const { return m_host; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    virtual void reposition() = 0;
    // Top-centre at `top`, or centred in the host.
    void placeTop(QWidget* child, int top) const;
    void placeCentre(QWidget* child) const;

private:
    QPointer<QWidget> m_host;
};

// A capsule HUD with arbitrary content over the top of `host`, driven by a
// presented flag: info style, 2 s, a click dismisses it. When it has left the
// flag reads false again.
class HUDOverlay final : public HUDOverlayBase {
    Q_OBJECT
public:
    // Takes ownership of `content`, shown in every presentation.
    HUDOverlay(QWidget* host, QWidget* content);
    ~HUDOverlay() override;

    bool isPresented() const { return m_presented; }
    void setPresented(bool presented);
    HUDContainer* container() const { return m_container; }

Q_SIGNALS:
    void presentedChanged(bool presented);

protected:
    void reposition() override;

private:
    QWidget* m_content;
    QPointer<HUDContainer> m_container;
    bool m_presented = false;
};

// The HUD of a HUDState over `host`: a capsule at the top (below
// `capsuleTopInset`) or a card in the centre, handing the end of each
// presentation back to the state. The blocking flag plays no part here.
class HUDStateOverlay final : public HUDOverlayBase {
    Q_OBJECT
public:
    HUDStateOverlay(QWidget* host, HUDState& state, int capsuleTopInset = 0);
    HUDContainer* container() const { return m_container; }

protected:
    void reposition() override;

private:
    void sync();

    HUDState& m_state;
    int m_capsuleTopInset;
    QPointer<HUDContainer> m_container;
    quint64 m_trigger = 0;
};

// A status line for a capsule.
struct HUDStatus {
    QString title;
    std::optional<QString> subtitle; // shown when present and not empty
    HUDStyle style = HUDStyle::Info;
    std::optional<HUDIndicator> indicator;

    friend bool operator==(const HUDStatus& a, const HUDStatus& b)
    {
        return a.title == b.title && a.subtitle == b.subtitle && a.style == b.style && a.indicator == b.indicator;
    }
};

// A capsule with a status: title, optional subtitle and indicator after the
// text, in the HUD chrome; optionally a button.
class HUDStatusCapsule final : public QWidget {
    Q_OBJECT
public:
    explicit HUDStatusCapsule(const HUDStatus& status, std::function<void()> action = {}, QWidget* parent = nullptr);

    HUDStatus status() const { return m_status; }
    void setStatus(const HUDStatus& status);
    void setAction(std::function<void()> action) { m_action = std::move(action); }
    HUDText* titleText() const { return m_title; }
    HUDText* subtitleText() const { return m_subtitle; }
    QWidget* indicatorView() const { return m_indicator; }
    // True for a spinner: assistive technology should expect frequent updates.
    bool updatesFrequently() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void rebuildIndicator();
    void applyStatus();

    HUDStatus m_status;
    std::function<void()> m_action;
    HUDText* m_title;
    HUDText* m_subtitle;
    QPointer<QWidget> m_indicator;
};

// A status capsule over the top of `host` while a status is set: it slides
// in from the top edge with a fade, changes in place, and slides out when
// the status is cleared.
class HUDStatusOverlay final : public HUDOverlayBase {
    Q_OBJECT
public:
    explicit HUDStatusOverlay(QWidget* host);
    std::optional<HUDStatus> status() const { return m_status; }
    void setStatus(const std::optional<HUDStatus>& status);
    // Called when the capsule is clicked; none: clicks do nothing.
    void setAction(std::function<void()> action);
    HUDStatusCapsule* capsule() const { return m_capsule; }

protected:
    void reposition() override;

private:
    std::optional<HUDStatus> m_status;
    std::function<void()> m_action;
    QPointer<HUDStatusCapsule> m_capsule;
};
