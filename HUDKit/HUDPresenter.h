#pragma once

// Puts HUDState::shared() on screen in one frameless tool window that floats
// above every window on every desktop and never takes the keyboard. Main
// thread only.

#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDTypes.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

class HUDContainer;
class HUDState;

// The panel's content: the state's container, padded 24 (0 when blocking);
// a blocking HUD fills the screen, dims it and swallows clicks. Without
// compositing the window is cut to the chrome's shape and a blocking HUD
// swallows clicks by holding the pointer instead.
class HUDPanelRoot final : public QWidget {
    Q_OBJECT
public:
    // `afterDismissal` runs once the model's transition that follows an exit
    // has ended.
    HUDPanelRoot(HUDState& state, std::function<void()> afterDismissal, QWidget* parent = nullptr);

    HUDContainer* container() const { return m_container; }
    // The region of the chrome, in root coordinates (for a window mask).
    QRegion chromeRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void sync();

    HUDState& m_state;
    std::function<void()> m_afterDismissal;
    QPointer<HUDContainer> m_container;
    quint64 m_containerTrigger = 0;
    bool m_containerBlocking = false;
};

class HUDPresenter final : public QObject {
    Q_OBJECT
public:
    static HUDPresenter& shared();

    // Brings the panel in line with HUDState::shared(): hides it when idle,
    // else sizes, places and shows it (and once more on the next turn, when
    // the content has been measured).
    void update();

    // Null until the first HUD.
    QWidget* panel() const { return m_panel; }
    HUDPanelRoot* root() const { return m_root; }

private:
    HUDPresenter() = default;
    void ensurePanel();
    void layoutPanel();
    void hidePanel();
    void holdPointerIfBlocking();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> m_panel;
    QPointer<HUDPanelRoot> m_root;
};
