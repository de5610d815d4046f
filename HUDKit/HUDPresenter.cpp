/*
 * Shows the shared HUDState in one floating panel window and provides the HUD:: functions that
 * change it. Each showing function updates the state first and then calls the presenter's
 * update(), which creates, sizes, shows or hides the panel. Inside the panel, the root widget
 * listens to the state and swaps its container for each presentation. When a container is
 * dismissed, the root finishes the dismissal on the state and then calls update() again, so the
 * panel either goes on to what is pending or hides. Without compositing, the panel is cut to the
 * HUD's outline by a mask, and a blocking HUD holds the pointer.
 */
#include "HUDKit/HUDPresenter.h"

#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDGeometry.h"
#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDState.h"
#include "HUDKit/HUDTimer.h"
#include "HUDKit/HUDWindowSystem.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

// Free space around a non-blocking HUD; the margins are dropped for a blocking one, whose panel
// covers the whole screen.
constexpr int containerPadding = 24;

// `after` is taken by value so that it lives in the coroutine across the wait; it runs once the
// state has finished, so it sees the result. The state must outlive the wait.
QCoro::Task<void> finishThen(HUDState* state, std::function<void()> after)
{
    co_await state->finishDismissal();
    if (after)
        after();
}

QScreen* hudScreen()
{
    // Falls back to the first screen, or null when there are none, in which case layoutPanel()
    // gives up.
    if (QScreen* primary = QGuiApplication::primaryScreen())
        return primary;
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

} // namespace

// --- root -------------------------------------------------------------------------

HUDPanelRoot::HUDPanelRoot(HUDState& state, std::function<void()> afterDismissal, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_afterDismissal(std::move(afterDismissal))
{
    setObjectName(QStringLiteral("hudPanelRoot"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(containerPadding, containerPadding, containerPadding, containerPadding);
    box->setSizeConstraint(QLayout::SetDefaultConstraint);
    connect(&state, &HUDState::changed, this, &HUDPanelRoot::sync);
    sync();
}

void HUDPanelRoot::sync()
{
    const bool blocking = m_state.blocksInteraction();
    if (!m_state.isPresented()) {
        delete m_container;
        update();
        return;
    }
    // The blocking flag is compared too, because it decides the margins: a change of it within the
    // same presentation also needs a new container.
    if (m_container && m_containerTrigger == m_state.showTrigger() && m_containerBlocking == blocking)
        return;
    // Every presentation gets a fresh container that plays its entrance; the
    // one it replaces goes at once.
    delete m_container;
    m_containerTrigger = m_state.showTrigger();
    m_containerBlocking = blocking;
    HUDContainer::Options options;
    options.bounceTrigger = m_state.showTrigger();
    options.style = m_state.style();
    options.placement = m_state.placement();
    options.duration = m_state.duration();
    // Clicking dismisses a HUD that has a duration; activity or progress without one stays until
    // it is ended through the state.
    options.allowsTapToDismiss = m_state.duration().has_value();
    m_container = new HUDContainer(new HUDIndicatorLabel(m_state), options, this);
    connect(m_container, &HUDContainer::dismissed, this, [this] {
        // Next turn: the container is still emitting.
        QMetaObject::invokeMethod(
            this, [this] { finishThen(&m_state, m_afterDismissal); }, Qt::QueuedConnection);
    });
    const int padding = blocking ? 0 : containerPadding;
    layout()->setContentsMargins(padding, padding, padding, padding);
    static_cast<QBoxLayout*>(layout())->addWidget(m_container, 0, Qt::AlignCenter);
    m_container->show();
    update();
}

// The container's outline in this widget's coordinates. The root fills the panel without margins,
// so the region also fits as the panel's mask. Empty when there is no container.
QRegion HUDPanelRoot::chromeRegion() const
{
    if (!m_container)
        return {};
    const QPainterPath path = m_container->chrome().shape(QRectF(m_container->geometry()));
    return QRegion(path.toFillPolygon().toPolygon());
}

void HUDPanelRoot::paintEvent(QPaintEvent*)
{
    if (!m_state.blocksInteraction())
        return;
    // Dims the screen behind a blocking HUD with 20% black (51 of 255). Without compositing the
    // fill could not be see-through and would cover the screen, so it is left out.
    if (m_state.isPresented() && hudCompositingAvailable()) {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 51));
    }
}

void HUDPanelRoot::mousePressEvent(QMouseEvent* event)
{
    // A blocking HUD swallows clicks.
    event->accept();
}

// --- presenter ----------------------------------------------------------------------

HUDPresenter& HUDPresenter::shared()
{
    // Allocated once and not deleted, so no destructor runs at exit after the application object
    // is gone.
    static HUDPresenter* presenter = new HUDPresenter;
    return *presenter;
}

void HUDPresenter::update()
{
    const HUDState& state = HUDState::shared();
    // The panel stays up between HUDs while more are pending, and is hidden once nothing is shown
    // or waiting.
    if (!state.isPresented() && state.pending().isEmpty()) {
        hidePanel();
        return;
    }
    ensurePanel();
    layoutPanel();
    // Lays out once more on the next turn, when size changes from new content have been processed.
    // The state is checked again because the HUD may have ended by then, and layoutPanel() would
    // bring the panel back.
    QTimer::singleShot(0, this, [this] {
        const HUDState& state = HUDState::shared();
        if (state.isPresented() || !state.pending().isEmpty())
            layoutPanel();
    });
}

void HUDPresenter::ensurePanel()
{
    if (m_panel)
        return;
    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                           | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    panel->setObjectName(QStringLiteral("hudPanel"));
    // Named apart from Velmo's windows and alerts, which take the application's name.
    panel->setWindowTitle(QStringLiteral("Velmo notification"));
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    panel->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    // Translucency has to be set before the native window is created by winId() below.
    if (hudCompositingAvailable())
        panel->setAttribute(Qt::WA_TranslucentBackground);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(0, 0, 0, 0);
    // Runs after each finished dismissal and leads back into update().
    m_root = new HUDPanelRoot(HUDState::shared(), [] { HUDPresenter::shared().update(); }, panel);
    box->addWidget(m_root);
    panel->resize(200, 80);
    // Forces the native window into being while the panel is still hidden; windowHandle() is null
    // before that, and the event filter needs it.
    panel->winId();
    hudPrepareFloatingWindow(panel);
    panel->windowHandle()->installEventFilter(this);
    m_panel = panel;
}

void HUDPresenter::layoutPanel()
{
    if (!m_panel || !m_root)
        return;
    QScreen* screen = hudScreen();
    if (!screen)
        return;
    const HUDState& state = HUDState::shared();
    const bool compositing = hudCompositingAvailable();
    QRect frame;
    if (state.blocksInteraction()) {
        frame = screen->geometry();
    } else {
        // Brings the layout up to date first, so the size hints belong to the current container
        // and not the one before.
        m_root->layout()->activate();
        const QSizeF content = hudContentSize(m_root->sizeHint(), m_root->minimumSizeHint(), state.placement());
        const HUDScreenFrames frames{screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()};
        // Qt places windows on whole logical pixels.
        frame = hudPanelFrame(state.placement(), content, frames).toAlignedRect();
    }
    if (m_panel->geometry() != frame)
        m_panel->setGeometry(frame);
    // The mask comes from the container's geometry, so both layouts must run after the resize, the
    // panel's first because it sizes the root. With no container the region is empty and the mask
    // is left as it was.
    if (!compositing) {
        m_panel->layout()->activate();
        m_root->layout()->activate();
        if (const QRegion chrome = m_root->chromeRegion(); !chrome.isEmpty())
            m_panel->setMask(chrome);
    }
    if (!m_panel->isVisible()) {
        m_panel->show();
        hudRequestFloatingState(m_panel);
    }
    m_panel->raise();
    holdPointerIfBlocking();
}

void HUDPresenter::holdPointerIfBlocking()
{
    if (!m_panel || !m_root)
        return;
    // A shaped window lets clicks through around the chrome: holding the
    // pointer keeps them with a blocking HUD. The X server grants the hold only
    // once the window is on screen, so it is asked for again when exposed.
    const HUDState& state = HUDState::shared();
    const bool hold = state.blocksInteraction() && state.isPresented() && !hudCompositingAvailable()
                      && m_panel->isVisible();
    const bool holding = QWidget::mouseGrabber() == m_root;
    // A current hold is dropped first in every case, so the same call serves to end a hold and to
    // ask for it anew.
    if (holding)
        m_root->releaseMouse();
    if (hold && m_panel->windowHandle() && m_panel->windowHandle()->isExposed())
        m_root->grabMouse();
}

bool HUDPresenter::eventFilter(QObject* watched, QEvent* event)
{
    // Asks on the next turn, after the window has handled its own expose event.
    if (m_panel && watched == m_panel->windowHandle() && event->type() == QEvent::Expose)
        QTimer::singleShot(0, this, [this] { holdPointerIfBlocking(); });
    return QObject::eventFilter(watched, event);
}

void HUDPresenter::hidePanel()
{
    if (!m_panel)
        return;
    // The pointer is given back before the window goes. The panel is hidden, not deleted, so
    // ensurePanel() finds it again for the next HUD.
    if (m_root && QWidget::mouseGrabber() == m_root)
        m_root->releaseMouse();
    m_panel->hide();
}

// --- entry points ---------------------------------------------------------------------

#include "HUDKit/HUD.h"

namespace HUD {

void showStatus(const QString& title, HUDStyle style, HUDPlacement placement, HUDDuration duration)
{
    // The state has to change first: update() decides from it whether the panel is needed and how
    // large it is.
    HUDState::shared().showStatus(title, style, placement, duration);
    HUDPresenter::shared().update();
}

void showStatus(const QString& title, const QString& symbol, HUDStyle style, HUDPlacement placement, HUDDuration duration)
{
    HUDState::shared().showStatus(title, symbol, style, placement, duration);
    HUDPresenter::shared().update();
}

void showActivity(const QString& title, HUDPlacement placement, bool blocksInteraction)
{
    HUDState::shared().showActivity(title, placement, blocksInteraction);
    HUDPresenter::shared().update();
}

void showProgress(const QString& title, double value, HUDPlacement placement, bool blocksInteraction)
{
    HUDState::shared().showProgress(title, value, placement, blocksInteraction);
    HUDPresenter::shared().update();
}

void dismiss()
{
    HUDState::shared().dismiss();
    HUDPresenter::shared().update();
}

void dismissStatus(const QString& title)
{
    const HUDState& state = HUDState::shared();
    // Compares the HUD on screen and requires a symbol, so a spinner or progress bar with the same
    // title is left running.
    if (state.isPresented() && state.indicator().isSymbol() && state.title() == title)
        dismiss();
}

// Posted calls, such as the one that ends a presentation, are delivered here directly and do not
// depend on a running event loop.
void shutdown()
{
    dismiss();
    hudCancelTimers();
    QCoreApplication::sendPostedEvents();
}

} // namespace HUD
