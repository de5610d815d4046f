#include "Velmo/Windows/WindowRouter.h"

#include "HUDKit/HUDWindowSystem.h"
#include "PanelKit/X11Atom.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/Workspace.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Panel/FloatPanelPositioning.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QHash>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScopedValueRollback>
#include <QTimer>
#include <QWindow>
#include <QGuiApplication>

#include <algorithm>
#include <utility>

#include <xcb/xcb.h>

VELMO_LOGGING_CATEGORY(lcWindows, "app.velmo.Velmo.AppDelegate")

namespace {

const char* kindName(WindowViewModel::WindowType::Kind kind)
{
    using Kind = WindowViewModel::WindowType::Kind;
    switch (kind) {
    case Kind::close: return "close";
    case Kind::preferences: return "preferences";
    case Kind::editSmartList: return "editSmartList";
    case Kind::editText: return "editText";
    case Kind::createTextClip: return "createTextClip";
    case Kind::addExclusionRule: return "addExclusionRule";
    case Kind::standaloneWindow: return "standaloneWindow";
    case Kind::welcome: return "welcome";
    case Kind::pasteboardViewer: return "pasteboardViewer";
    }
    return "unknown";
}

// An alert or other dialog of ours, which the always-on-top panel must not cover.
bool isDialogOverPanel(QObject* object, const QWidget* panel)
{
    auto* dialog = qobject_cast<QDialog*>(object);
    return dialog && dialog != panel && dialog->isWindow();
}

// Puts the shown dialog in the panel's always-on-top layer, above the panel
// (the window manager raises it there).
void keepAbovePanel(QWidget* dialog)
{
    if (QWindow* window = dialog->windowHandle(); window && !(window->flags() & Qt::WindowStaysOnTopHint))
        window->setFlags(window->flags() | Qt::WindowStaysOnTopHint);
    dialog->raise();
}

} // namespace

// Calls `shown` with every object that is shown and `hidden` with every one
// hidden (an application-wide filter).
class DialogsAbovePanel : public QObject {
public:
    DialogsAbovePanel(std::function<void(QObject*)> shown, std::function<void(QObject*)> hidden, QObject* parent)
        : QObject(parent), m_shown(std::move(shown)), m_hidden(std::move(hidden))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            m_shown(watched);
        else if (event->type() == QEvent::Hide)
            m_hidden(watched);
        return false;
    }

private:
    std::function<void(QObject*)> m_shown;
    std::function<void(QObject*)> m_hidden;
};

namespace {

void bringForward(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    // Hidden while focused, the window stays Qt's focus window, so the focus
    // coming back brings no activation: make it the active window again.
    if (QGuiApplication::focusWindow() && QGuiApplication::focusWindow() == window->windowHandle()
        && QApplication::activeWindow() != window)
        QApplication::setActiveWindow(window);
}

// The window the window manager reads `window`'s user time from: its
// _NET_WM_USER_TIME_WINDOW, else none.
xcb_window_t userTimeWindow(xcb_connection_t* c, xcb_window_t window)
{
    xcb_window_t found = XCB_NONE;
    if (auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, internAtom(c, "_NET_WM_USER_TIME_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr)) {
        if (xcb_get_property_value_length(reply) >= 4)
            found = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        free(reply);
    }
    return found;
}

// Asks the window manager for the focus with the time of the user's input:
// Qt would use the time of the last event it saw, older than the input when
// that came through another connection (a hot key), and the window manager
// refuses such an activation as focus stealing. Sent on Qt's connection so it
// follows Qt's own map request. `timeTarget` carries the user time (the
// window itself or its user-time window), `previouslyActive` is the window
// active before.
void activateWithUserTime(QWidget* window, uint32_t time, xcb_window_t timeTarget, uint32_t previouslyActive)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || time == 0)
        return;
    xcb_connection_t* c = x11->connection();
    const auto w = xcb_window_t(window->winId());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, timeTarget == XCB_NONE ? w : timeTarget,
                        internAtom(c, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1, &time);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = internAtom(c, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 1; // an application
    message.data.data32[1] = time;
    message.data.data32[2] = previouslyActive;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool isXcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

} // namespace

WindowRouter::WindowRouter(WindowViewModel& windowViewModel, std::shared_ptr<platform::UserDefaults> settings,
                           QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_profiler(&InterfaceOpenProfiler::shared())
{
    m_windowViewModel.canShowWindow = [this](Kind kind) { return canShow(kind); };
    m_focusWatch = new QTimer(this);
    m_focusWatch->setInterval(20);
    connect(m_focusWatch, &QTimer::timeout, this, [this] {
        // Given up after 3 s: a refused activation leaves the panel shown,
        // and a later click elsewhere must still hide it.
        if (!m_awaitingFocus || !isFloatPanelVisible() || panelHoldsXFocus() || ++m_focusChecks >= 150) {
            m_awaitingFocus = false;
            m_focusWatch->stop();
        }
    });
    m_dialogWatch = new DialogsAbovePanel([this](QObject* watched) { dialogShown(watched); },
                                          [this](QObject* watched) { dialogHidden(watched); }, this);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(m_dialogWatch);
}

WindowRouter::~WindowRouter()
{
    m_windowViewModel.canShowWindow = nullptr;
    if (m_activeWindowWatch)
        platform::x11::Connection::shared()->removeEventHandler(m_activeWindowWatch);
    // Our filters would see the panel's own teardown events.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(m_dialogWatch);
    if (m_floatPanel)
        m_floatPanel->removeEventFilter(this);
    delete m_floatPanel;
}

void WindowRouter::setInterfaceOpenProfiler(InterfaceOpenProfiler* profiler)
{
    m_profiler = profiler ? profiler : &InterfaceOpenProfiler::shared();
}

bool WindowRouter::isFloatPanelVisible() const
{
    return m_floatPanel && m_floatPanel->isVisible();
}

void WindowRouter::makeFloatPanel()
{
    m_floatPanel = PasteFloatPanel::makeFloatPanel(m_windowViewModel);
    if (!m_floatPanel)
        return;
    connect(m_floatPanel, &FloatPanel::didResignKey, this, &WindowRouter::floatPanelDidResignKey);
    connect(m_floatPanel, &FloatPanel::didBecomeKey, this, &WindowRouter::floatPanelDidBecomeKey);
    m_floatPanel->installEventFilter(this);
    if (isXcb() && !m_activeWindowWatch) {
        // Queued: the handler runs inside the connection's event handling.
        m_activeWindowWatch = platform::watchActiveWindow(platform::x11::Connection::shared(), [this] {
            if (m_deactivationDeferred)
                QMetaObject::invokeMethod(this, &WindowRouter::confirmDeferredDeactivation, Qt::QueuedConnection);
        });
    }
}

void WindowRouter::prepareFloatPanel(std::function<void()> done)
{
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    auto finished = [finish] {
        if (*finish)
            (*finish)();
    };
    // The font database and the default font's engine: the largest part of
    // the first panel's making, and needed by every window of the app.
    QTimer::singleShot(0, this, [this, finished] {
        QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("Velmo"));
        QTimer::singleShot(0, this, [this, finished] {
            if (!m_floatPanel)
                makeFloatPanel();
            if (!m_floatPanel || m_floatPanel->isVisible()) {
                finished();
                return;
            }
            QTimer::singleShot(0, this, [this, finished] {
                // A show that came first did all of this.
                if (!m_floatPanel || m_floatPanel->isVisible()) {
                    finished();
                    return;
                }
                m_floatPanel->winId();
                // The atoms a show sends, asked for now rather than while the
                // window manager takes the panel in.
                if (xcb_connection_t* c = isXcb() ? qtConnection() : nullptr)
                    internAtoms(c, {"_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                    "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_STICKY", "_NET_WM_DESKTOP",
                                    "_NET_WM_USER_TIME", "_NET_WM_USER_TIME_WINDOW", "_NET_ACTIVE_WINDOW"});
                // The pointer's cursor is read from the cursor theme's files.
                if (QWindow* window = m_floatPanel->windowHandle())
                    window->setCursor(m_floatPanel->cursor());
                // Painted as the first show will: the panel's own size, the
                // window's device pixel ratio.
                const qreal ratio = m_floatPanel->devicePixelRatioF();
                QImage image(m_floatPanel->size() * ratio, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(ratio);
                m_floatPanel->render(&image);
                finished();
            });
        });
    });
}

void WindowRouter::showFloatPanel(PasteFloatPanel::AppearPosition position, const QString& trigger,
                                  bool allowsStateReset)
{
    const std::shared_ptr<InterfaceOpenSession> session = m_profiler->beginOpening();
    InterfaceOpenSession* timing = session.get();
    const bool created = !m_floatPanel;
    if (created)
        timeInterfaceOpenStep(timing, &InterfaceOpenSession::panelCreateMs, [this] { makeFloatPanel(); });
    const InterfaceOpenProfiler::Opening opening{QStringLiteral("float-panel"), trigger, created, int(position)};
    if (!m_floatPanel) {
        m_profiler->endOpening(session, nullptr, opening);
        return;
    }
    emit floatPanelWillShow();
    if (m_fade)
        m_fade->stop();
    m_floatPanel->setWindowOpacity(1.0);
    timeInterfaceOpenStep(timing, &InterfaceOpenSession::panelPositionMs, [&] {
        FloatPanelPositioning::placeFloatPanel(m_floatPanel, position, m_statusItem);
    });
    if (allowsStateReset && PasteFloatPanel::keepState(*m_settings) == 1)
        timeInterfaceOpenStep(timing, &InterfaceOpenSession::resetStateMs, [this] { m_windowViewModel.resetState(); });
    m_awaitingFocus = isXcb();
    m_focusChecks = 0;
    if (m_awaitingFocus)
        m_focusWatch->start();
    timeInterfaceOpenStep(timing, &InterfaceOpenSession::orderFrontMs, [this] {
        const uint32_t time = std::exchange(m_activationTime, 0);
        xcb_connection_t* c = time != 0 && isXcb() ? qtConnection() : nullptr;
        // Asked before the map: after it, the window manager taking the panel
        // in holds the server back.
        const auto panel = c ? xcb_window_t(m_floatPanel->winId()) : XCB_NONE;
        xcb_window_t timeTarget = c ? userTimeWindow(c, panel) : XCB_NONE;
        const uint32_t previouslyActive = c ? platform::activeWindow(platform::x11::Connection::shared()) : 0;
        const bool firstShow = !m_floatPanelShownBefore;
        m_floatPanelShownBefore = true;
        bringForward(m_floatPanel);
        if (c) {
            // Qt makes its user-time window at the first show, where the
            // window manager reads one.
            if (timeTarget == XCB_NONE && firstShow)
                timeTarget = userTimeWindow(c, panel);
            activateWithUserTime(m_floatPanel, time, timeTarget, previouslyActive);
        }
    });
    m_activationTime = 0;
    // A dialog that is open stays above the panel shown after it.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && isDialogOverPanel(widget, m_floatPanel))
            keepAbovePanel(widget);
    m_profiler->endOpening(session, m_floatPanel, opening);
    emit floatPanelShown(trigger);
}

void WindowRouter::orderOutFloatPanel()
{
    orderOut(true);
}

void WindowRouter::orderOut(bool returnFocus)
{
    // Hiding the active panel deactivates it, and the resign-key handling
    // would hide it again from inside hide().
    if (m_orderingOut)
        return;
    const QScopedValueRollback<bool> orderingOut(m_orderingOut, true);
    if (m_fade)
        m_fade->stop();
    if (!m_floatPanel)
        return;
    const bool wasVisible = m_floatPanel->isVisible();
    m_deactivationDeferred = false;
    // After a click elsewhere the focus is already where the user put it.
    const bool hadFocus = wasVisible && panelHasFocus();
    m_floatPanel->hide();
    m_floatPanel->setWindowOpacity(1.0);
    if (hadFocus && returnFocus && m_returnFocus)
        m_returnFocus();
    if (wasVisible)
        emit floatPanelHidden();
}

void WindowRouter::hideFloatPanel(bool animated)
{
    hide(animated, true);
}

void WindowRouter::hide(bool animated, bool returnFocus)
{
    if (m_windowViewModel.isPinned() || !m_floatPanel || !m_floatPanel->isVisible())
        return;
    if (!animated || !hudCompositingAvailable()) {
        orderOut(returnFocus);
        return;
    }
    if (m_fade)
        return;
    m_fade = new QPropertyAnimation(m_floatPanel, "windowOpacity", this);
    m_fade->setDuration(250);
    m_fade->setStartValue(m_floatPanel->windowOpacity());
    m_fade->setEndValue(0.0);
    // A stopped fade (a show came first) leaves the panel where the show put it.
    connect(m_fade, &QPropertyAnimation::finished, this, [this, returnFocus] { orderOut(returnFocus); });
    m_fade->start(QAbstractAnimation::DeleteWhenStopped);
}

bool WindowRouter::panelHasFocus() const
{
    if (!m_floatPanel)
        return false;
    // Qt's view lags behind the window manager's (a panel hidden while
    // focused stays Qt's active window).
    if (isXcb())
        return platform::activeWindow(platform::x11::Connection::shared()) == quint32(m_floatPanel->winId());
    return m_floatPanel->isActiveWindow();
}

bool WindowRouter::panelHoldsXFocus() const
{
    if (!m_floatPanel || !m_floatPanel->isVisible())
        return false;
    auto* connection = platform::x11::Connection::shared();
    if (!connection->isOpen())
        return false;
    const auto panel = quint32(m_floatPanel->winId());
    xcb_connection_t* c = connection->xcb();
    // Both asked at once: one wait for the server, which may be held by the
    // window manager while it takes the panel in.
    const xcb_atom_t activeAtom = connection->atom("_NET_ACTIVE_WINDOW");
    const auto focusCookie = xcb_get_input_focus(c);
    const auto activeCookie = xcb_get_property(c, 0, connection->root(), activeAtom, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, focusCookie, nullptr);
    const bool focused = focus && focus->focus == panel;
    free(focus);
    bool active = false;
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, activeCookie, nullptr)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            active = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply)) == panel;
        free(reply);
    }
    return focused || active;
}

void WindowRouter::floatPanelDidBecomeKey()
{
    qCDebug(lcWindows) << "Window did become key";
    m_deactivationDeferred = false;
    // Confirmed on the next turn of the event loop: asking the server here
    // would hold back the end of the turn that painted the panel until the
    // window manager, busy taking the panel in, lets go of the server.
    if (m_awaitingFocus) {
        QTimer::singleShot(0, this, [this] {
            if (m_awaitingFocus && panelHoldsXFocus())
                m_awaitingFocus = false;
        });
    }
}

void WindowRouter::floatPanelDidResignKey()
{
    qCDebug(lcWindows) << "Window did resign key";
    m_deactivationDeferred = false;
    if (!m_floatPanel || !m_floatPanel->isVisible())
        return;
    FloatPanelPositioning::recordFloatWindowRect(m_floatPanel, *m_settings);
    if (isXcb()) {
        // Qt reports deactivations that are none (events of an earlier hide,
        // the focus still on its way to the panel): only a focus the window
        // manager gave the panel and then moved elsewhere counts. The window
        // manager names the new active window only after the focus has moved
        // (a click into another window of ours comes to Qt first): looked at
        // again when it does.
        if (m_awaitingFocus && panelHoldsXFocus())
            m_awaitingFocus = false;
        if (m_awaitingFocus || panelHoldsXFocus()) {
            qCDebug(lcWindows) << "Deactivation without a focus change ignored";
            m_deactivationDeferred = true;
            return;
        }
    }
    // A prompt or alert of the panel's own keeps it open.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && isPanelDialog(modal)) {
        qCDebug(lcWindows) << "Deactivation by the panel's own dialog ignored";
        return;
    }
    // The focus went where the user put it.
    hide(true, false);
}

void WindowRouter::confirmDeferredDeactivation()
{
    if (!m_deactivationDeferred || !m_floatPanel || !m_floatPanel->isVisible())
        return;
    if (QApplication::activeWindow() == m_floatPanel) {
        m_deactivationDeferred = false;
        return;
    }
    floatPanelDidResignKey();
}

bool WindowRouter::isPanelDialog(const QWidget* dialog) const
{
    if (!m_floatPanel || !dialog)
        return false;
    if (dialog->parentWidget() && dialog->parentWidget()->window() == m_floatPanel)
        return true;
    return std::any_of(m_panelDialogs.cbegin(), m_panelDialogs.cend(),
                       [dialog](const QPointer<QWidget>& d) { return d == dialog; });
}

void WindowRouter::dialogShown(QObject* object)
{
    if (!isFloatPanelVisible() || !isDialogOverPanel(object, m_floatPanel))
        return;
    auto* dialog = static_cast<QWidget*>(object);
    // One without a parent opened from the active panel (an alert of the
    // main menu's) is the panel's too; not one that came while the panel's
    // focus was still on its way.
    if (QApplication::activeWindow() == m_floatPanel && !m_awaitingFocus && !isPanelDialog(dialog))
        m_panelDialogs.append(dialog);
    // Dialogs shown while the panel is up (alerts above all) stay above it,
    // once mapped: the window manager takes the new state then.
    QPointer<QWidget> shown(dialog);
    QTimer::singleShot(0, this, [shown] {
        if (shown && shown->isVisible())
            keepAbovePanel(shown);
    });
}

void WindowRouter::dialogHidden(QObject* object)
{
    if (!m_floatPanel || !isDialogOverPanel(object, m_floatPanel))
        return;
    auto* dialog = static_cast<QWidget*>(object);
    const bool ours = isPanelDialog(dialog);
    m_panelDialogs.removeIf([dialog](const QPointer<QWidget>& d) { return !d || d == dialog; });
    if (!m_floatPanel->isVisible())
        return;
    // Answered, it hands the keyboard back to the panel: the window manager
    // gives it to no window of ours (the panel is a tool window), and Qt
    // then puts it back where it was in the panel. A dialog that had lost
    // the keyboard to another window leaves it there.
    if (!ours || !dialog->windowHandle() || QGuiApplication::focusWindow() != dialog->windowHandle())
        return;
    qCDebug(lcWindows) << "The panel's dialog closed, the panel takes the keyboard";
    m_floatPanel->activateWindow();
    if (isXcb())
        platform::activateWindow(platform::x11::Connection::shared(), quint32(m_floatPanel->winId()), 0);
}

bool WindowRouter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_floatPanel && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        if (handleCancelKey(QApplication::focusWidget(), m_windowViewModel, [this] { hideFloatPanel(false); }))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void WindowRouter::statusItemClicked()
{
    if (m_mainWindowController) {
        QWidget* window = m_mainWindowController->window();
        if (window->isVisible())
            window->hide();
        else
            bringStandaloneWindowToFront(QStringLiteral("status-item"), false);
        return;
    }
    if (!isFloatPanelVisible()) {
        auto position = PasteFloatPanel::appearPosition(*m_settings);
        if (position == PasteFloatPanel::AppearPosition::cursor)
            position = PasteFloatPanel::AppearPosition::statusItem;
        showFloatPanel(position, QStringLiteral("status-item"), true);
        return;
    }
    hideFloatPanel(true);
}

void WindowRouter::toggleFromShortcut(uint32_t eventTime)
{
    const auto position = PasteFloatPanel::appearPosition(*m_settings);
    if (m_mainWindowController) {
        bringStandaloneWindowToFront(QStringLiteral("global-shortcut"),
                                     position == PasteFloatPanel::AppearPosition::cursor);
        return;
    }
    const bool focused = isXcb() ? panelHoldsXFocus() : m_floatPanel && m_floatPanel->isActiveWindow();
    if (isFloatPanelVisible() && focused) {
        hideFloatPanel(true);
        return;
    }
    m_activationTime = eventTime;
    showFloatPanel(position, QStringLiteral("global-shortcut"), true);
}

bool WindowRouter::canShow(Kind kind) const
{
    return kind == Kind::close || kind == Kind::standaloneWindow || m_factories.contains(int(kind));
}

void WindowRouter::toggleAlwaysOnTop()
{
    const bool pinned = !m_windowViewModel.isPinned();
    m_windowViewModel.isPinned = pinned;
    if (m_windowViewModel.enableNewPinFeature()) {
        // The panel floats above other windows pinned or not; pinned, a
        // click elsewhere no longer hides it.
        qCInfo(lcWindows) << "Panel pinned:" << pinned;
        return;
    }
    if (!m_mainWindowController || !m_mainWindowController->isWindowLoaded())
        return;
    QWidget* window = m_mainWindowController->window();
    qCInfo(lcWindows) << "Standalone window kept above others:" << pinned;
    window->winId();
    // On the native window: the widget would be hidden and shown again.
    window->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, pinned);
}

void WindowRouter::handleWindowRequest(const WindowViewModel::WindowType& request)
{
    // A closing window hands the focus back; any other request shows a window of ours.
    if (!m_windowViewModel.isPinned())
        orderOut(request.kind == Kind::close);
    if (request.kind != Kind::standaloneWindow && request.kind != Kind::close) {
        if (const auto factory = m_factories.value(int(request.kind))) {
            factory(request);
            return;
        }
    }
    switch (request.kind) {
    case Kind::close:
        if (request.window && m_mainWindowController && m_mainWindowController->isWindowLoaded()
            && m_mainWindowController->window() == request.window)
            request.window->close();
        if (const auto factory = m_factories.value(int(Kind::close)))
            factory(request);
        m_windowViewModel.accessoryModePublisher.set(platform::Unit{});
        return;
    case Kind::preferences:
        // No settings window yet: the panel is the way in without a tray.
        showFloatPanel(PasteFloatPanel::appearPosition(*m_settings), QStringLiteral("window-request"), false);
        return;
    case Kind::standaloneWindow:
        showStandaloneWindow(QStringLiteral("window-request"));
        return;
    default:
        qCInfo(lcWindows) << "No window for the request" << kindName(request.kind) << "yet";
        return;
    }
}

void WindowRouter::showStandaloneWindow(const QString& trigger)
{
    const std::shared_ptr<InterfaceOpenSession> session = m_profiler->beginOpening();
    InterfaceOpenSession* timing = session.get();
    m_windowViewModel.isStandaloneWindow = true;
    std::optional<QRectF> panelFrame;
    if (m_floatPanel)
        panelFrame = QRectF(m_floatPanel->geometry());
    const bool created = !m_mainWindowController;
    if (created) {
        timeInterfaceOpenStep(timing, &InterfaceOpenSession::panelCreateMs, [this] {
            m_mainWindowController = std::make_unique<MainWindowController>(m_settings);
            m_mainWindowController->setContentViewController(new MainContainerViewController(m_windowViewModel));
            connect(m_mainWindowController.get(), &MainWindowController::windowClosing, this,
                    &WindowRouter::standaloneWindowWillClose, Qt::QueuedConnection);
        });
    }
    if (panelFrame)
        timeInterfaceOpenStep(timing, &InterfaceOpenSession::panelPositionMs,
                              [&] { m_mainWindowController->restoreFrame(*panelFrame); });
    QWidget* window = m_mainWindowController->window();
    timeInterfaceOpenStep(timing, &InterfaceOpenSession::orderFrontMs, [window] { bringForward(window); });
    // The standalone window's position value.
    m_profiler->endOpening(session, window, {QStringLiteral("standalone-window"), trigger, created, 3});
}

void WindowRouter::bringStandaloneWindowToFront(const QString& trigger, bool movesToCursor)
{
    const std::shared_ptr<InterfaceOpenSession> session = m_profiler->beginOpening();
    InterfaceOpenSession* timing = session.get();
    QWidget* window = m_mainWindowController ? m_mainWindowController->window() : nullptr;
    if (window) {
        if (movesToCursor)
            timeInterfaceOpenStep(timing, &InterfaceOpenSession::panelPositionMs,
                                  [window] { window->move(QCursor::pos()); });
        timeInterfaceOpenStep(timing, &InterfaceOpenSession::orderFrontMs, [window] { bringForward(window); });
    }
    m_profiler->endOpening(session, window, {QStringLiteral("standalone-window"), trigger, false, std::nullopt});
}

void WindowRouter::standaloneWindowWillClose()
{
    m_windowViewModel.accessoryModePublisher.set(platform::Unit{});
    // The controller takes its window with it.
    if (m_mainWindowController)
        m_mainWindowController.release()->deleteLater();
    m_windowViewModel.isStandaloneWindow = false;
    // The window's pin goes with it; the panel's own pin shows only with
    // the new pin feature, and then the state stays where it can be undone.
    if (!m_windowViewModel.enableNewPinFeature())
        m_windowViewModel.isPinned = false;
}
