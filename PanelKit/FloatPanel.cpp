/*
 * Builds a frameless tool window that stays on top, stacks its content in a single grid cell, and
 * can be resized from strips along its edges. Placement runs through adjustOrigin, which restores
 * the size saved for the screen's height, moves the panel and saves the size again. Showing it on
 * X11 takes two stages: window states are written as properties before the window is mapped, then
 * requested again at the first expose, when the position is checked too. Without an X11 connection
 * those steps return early.
 */
#include "PanelKit/FloatPanel.h"
#include "PanelKit/X11Atom.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHash>
#include <QMouseEvent>
#include <QWindow>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>

VELMO_LOGGING_CATEGORY(lcFloatPanel, "app.velmo.Velmo.FloatPanel")

namespace {

// Returns the widget's grid, creating it without margins or spacing on first use. The widget must
// have no layout or a grid already, since Qt installs only one layout per widget.
QGridLayout* fillingLayout(QWidget* widget)
{
    if (auto* grid = qobject_cast<QGridLayout*>(widget->layout()))
        return grid;
    auto* grid = new QGridLayout(widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}


// A thin invisible strip along an edge (or a corner square) that resizes its
// window: the window manager does it where it can, else the strip itself.
class ResizeHandle : public QWidget {
public:
    ResizeHandle(Qt::Edges edges, QWidget* parent) : QWidget(parent), m_edges(edges)
    {
        setAttribute(Qt::WA_NoSystemBackground);
        // A strip touches one side and gets a straight cursor; a corner sets both flags and gets
        // the diagonal one that matches its direction.
        const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
        if (horizontal && vertical)
            setCursor((edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge))
                          ? Qt::SizeFDiagCursor
                          : Qt::SizeBDiagCursor);
        else
            setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    }
    Qt::Edges edges() const { return m_edges; }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        QWindow* handle = window()->windowHandle();
        // When the system takes over the resize, m_start stays empty and mouseMoveEvent does
        // nothing. The code below prepares the fallback, in which the strip resizes the window
        // itself.
        if (handle && handle->startSystemResize(m_edges))
            return;
        // Kept in global coordinates because the strip moves along with the window while it is
        // being resized.
        m_start = event->globalPosition().toPoint();
        m_startGeometry = window()->geometry();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!m_start || !(event->buttons() & Qt::LeftButton))
            return;
        // Measured from the press and applied to the starting geometry, not added up move by move,
        // so a drag past the minimum size is undone exactly when the pointer comes back.
        const QPoint delta = event->globalPosition().toPoint() - *m_start;
        const QSize minimum = window()->minimumSize();
        QRect g = m_startGeometry;
        // QRect::right() is left + width - 1, hence the +1 here and the -1 for the opposite side.
        // With left 100, width 300 and minimum width 200, right is 399, so left stops at 399 + 1 -
        // 200 = 200, which leaves a width of 200. The right edge does not move.
        if (m_edges & Qt::LeftEdge)
            g.setLeft(std::min(g.left() + delta.x(), g.right() + 1 - minimum.width()));
        if (m_edges & Qt::RightEdge)
            g.setRight(std::max(g.right() + delta.x(), g.left() + minimum.width() - 1));
        if (m_edges & Qt::TopEdge)
            g.setTop(std::min(g.top() + delta.y(), g.bottom() + 1 - minimum.height()));
        if (m_edges & Qt::BottomEdge)
            g.setBottom(std::max(g.bottom() + delta.y(), g.top() + minimum.height() - 1));
        window()->setGeometry(g);
    }
    void mouseReleaseEvent(QMouseEvent*) override { m_start.reset(); }

private:
    Qt::Edges m_edges;
    std::optional<QPoint> m_start;
    QRect m_startGeometry;
};

} // namespace

namespace {

// Atom numbers belong to one X server, so the cache is emptied when a different connection is
// passed in. Nothing locks the two statics: keep calls on one thread.
QHash<QByteArray, xcb_atom_t>& atomCache(xcb_connection_t* c)
{
    static xcb_connection_t* cachedFor = nullptr;
    static QHash<QByteArray, xcb_atom_t> cache;
    if (cachedFor != c) {
        cache.clear();
        cachedFor = c;
    }
    return cache;
}

} // namespace

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    QHash<QByteArray, xcb_atom_t>& cache = atomCache(c);
    const QByteArray key(name);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    // The 0 asks the server to create the atom if it does not exist yet. Waiting for the reply
    // costs a round trip, which the cache saves on later calls.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    // A failed request is not remembered, so the next call for that name asks again.
    if (atom != XCB_ATOM_NONE)
        cache.insert(key, atom);
    return atom;
}

// Fills the cache for several names at once. All requests go out before the first reply is
// awaited, so the names share roughly one round trip instead of needing one each.
void internAtoms(xcb_connection_t* c, std::initializer_list<const char*> names)
{
    QHash<QByteArray, xcb_atom_t>& cache = atomCache(c);
    QList<std::pair<QByteArray, xcb_intern_atom_cookie_t>> asked;
    for (const char* name : names)
        if (!cache.contains(QByteArray(name)))
            asked.append({QByteArray(name), xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name)});
    // Each reply is collected and freed, even when it brings no usable atom. A name listed twice
    // is asked for twice and simply stores the same atom again.
    for (const auto& [name, cookie] : asked) {
        auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        if (reply && reply->atom != XCB_ATOM_NONE)
            cache.insert(name, reply->atom);
        free(reply);
    }
}

FloatPanel::FloatPanel(QSize contentSize, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    resize(contentSize);
    fillingLayout(this);
}

FloatPanel::~FloatPanel() = default;

// Panels without a name of their own share the default key, and with it their saved sizes.
QString FloatPanel::sizeAutosaveKey() const { return sizeAutosaveName.value_or(kFloatPanelSizeKey); }

// With an effect, the view goes into the background widget, which fills the panel; without one, it
// goes straight into the panel's own cell.
void FloatPanel::setSubContentView(QWidget* view, EffectType effectType)
{
    m_subContentView = view;
    QWidget* container = this;
    if (effectType != EffectType::none) {
        addVisualEffectView();
        container = m_effectContainerView;
    }
    insertSubContentView(view, container);
}

void FloatPanel::insertSubContentView(QWidget* view, QWidget* container)
{
    // Every view added to a container shares its one cell, so each fills it.
    fillingLayout(container)->addWidget(view, 0, 0);
    // A newly added child lies above its siblings and would cover the resize strips, so they are
    // raised again.
    layoutResizeHandles();
}

void FloatPanel::addVisualEffectView()
{
    // No blur without a compositor: the opaque window colour of the palette.
    auto* background = new QWidget(this);
    background->setObjectName(QStringLiteral("FloatPanelEffectView"));
    background->setAutoFillBackground(true);
    background->setBackgroundRole(QPalette::Window);
    fillingLayout(this)->addWidget(background, 0, 0);
    m_effectContainerView = background;
    layoutResizeHandles();
}

void FloatPanel::setResizable(bool resizable)
{
    // Stops a repeated call from adding a second set of handles.
    if (resizable == isResizable())
        return;
    if (!resizable) {
        qDeleteAll(m_resizeHandles);
        // The handles are already deleted here; clearing the list keeps layoutResizeHandles from
        // touching them at the next resize.
        m_resizeHandles.clear();
        return;
    }
    for (Qt::Edges edges : {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
                            Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
                            Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge})
        m_resizeHandles.append(new ResizeHandle(edges, this));
    layoutResizeHandles();
}

// Places the strips between the corner squares so that they do not overlap. For a 300x200 panel,
// the right strip sits at x 295, y 12 and measures 5x176, and the bottom right square starts at
// (288, 188). The cast relies on setResizable having put only ResizeHandle objects in the list.
void FloatPanel::layoutResizeHandles()
{
    constexpr int thickness = 5, corner = 12;
    const int w = width(), h = height();
    for (QWidget* widget : std::as_const(m_resizeHandles)) {
        const Qt::Edges edges = static_cast<ResizeHandle*>(widget)->edges();
        const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
        QRect r;
        if (horizontal && vertical)
            r = QRect((edges & Qt::LeftEdge) ? 0 : w - corner, (edges & Qt::TopEdge) ? 0 : h - corner, corner, corner);
        else if (horizontal)
            r = QRect((edges & Qt::LeftEdge) ? 0 : w - thickness, corner, thickness, h - 2 * corner);
        else
            r = QRect(corner, (edges & Qt::TopEdge) ? 0 : h - thickness, w - 2 * corner, thickness);
        widget->setGeometry(r);
        widget->raise();
    }
}

void FloatPanel::setCornerRadius(double radius)
{
    m_cornerRadius = std::max(0.0, radius);
    updateMask();
}

void FloatPanel::updateMask()
{
    // A radius of zero removes the mask, giving back the full rectangle.
    if (m_cornerRadius <= 0) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size())), m_cornerRadius, m_cornerRadius);
    // A mask either shows a pixel or cuts it off, so the rounded corners have no soft edge. It is
    // built from the current size and has to be renewed after each resize.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void FloatPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
    layoutResizeHandles();
}

// Turns window activation changes into the panel's signals, then still hands the event to QWidget
// for its normal handling.
bool FloatPanel::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate)
        emit didBecomeKey();
    else if (event->type() == QEvent::WindowDeactivate)
        emit didResignKey();
    return QWidget::event(event);
}

void FloatPanel::showEvent(QShowEvent* event)
{
    // Sent before the window is mapped: the window manager reads the states at map.
    applyX11WindowStates();
    // Remembered so that adoptServerPosition can later tell whether the server put the window
    // where it was placed.
    m_positionAtShow = pos();
    m_awaitingFirstExpose = true;
    if (QWindow* handle = windowHandle()) {
        // Removed before it is installed, so showing the panel repeatedly leaves one filter. Doing
        // this at every show also covers a window handle that Qt has created anew.
        handle->removeEventFilter(this);
        handle->installEventFilter(this);
    }
    QWidget::showEvent(event);
}

bool FloatPanel::eventFilter(QObject* watched, QEvent* event)
{
    // Expose events can come many times while the panel is visible; the flag lets only the first
    // one after a show through. The event itself is passed on, not consumed.
    if (watched == windowHandle() && event->type() == QEvent::Expose && m_awaitingFirstExpose && isVisible()) {
        m_awaitingFirstExpose = false;
        confirmX11WindowStates();
        adoptServerPosition();
    }
    return QWidget::eventFilter(watched, event);
}

// Window managers may map the window where it was placed while Qt takes the
// position inside their frame, (0, 0), for its own (a race between
// reparenting and moving the frame). Then Qt is told the real position; a
// move made since the show is left alone.
void FloatPanel::adoptServerPosition()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Asks where the panel's own (0, 0) lies on the root window, which is its true place on screen
    // whatever frame it was put into. This waits for the server's answer.
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, xcb_window_t(winId()), root, 0, 0), nullptr);
    if (!reply)
        return;
    const QPoint onServer(reply->dst_x, reply->dst_y);
    free(reply);
    // All three conditions must hold. Placed at (400, 300), with Qt now reporting (0, 0) and the
    // server (400, 300), the panel is moved to (400, 300). If the server reports another place, or
    // the panel was meant to be at (0, 0), nothing is changed.
    if (pos() == QPoint(0, 0) && onServer == m_positionAtShow && onServer != QPoint(0, 0)) {
        qCInfo(lcFloatPanel) << "Panel is at" << onServer << "on the screen, not at" << pos();
        move(onServer);
    }
}

void FloatPanel::applyX11WindowStates()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* c = x11->connection();
    const auto window = xcb_window_t(winId());
    const xcb_atom_t stateAtom = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t states[] = {internAtom(c, "_NET_WM_STATE_ABOVE"), internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 internAtom(c, "_NET_WM_STATE_SKIP_PAGER"), internAtom(c, "_NET_WM_STATE_STICKY")};
    // Replaces the whole state list, so a state left out of the array is lost. The 4 must match
    // the number of entries in states.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, stateAtom, XCB_ATOM_ATOM, 32, 4, states);
    // In the window manager protocol this value stands for all desktops instead of a desktop
    // number.
    const uint32_t allDesktops = 0xFFFFFFFFu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    // XCB buffers its requests; flushing sends them now instead of with some later request.
    xcb_flush(c);
}

// The window manager may still have been forgetting the states of the last
// time the panel was hidden when it read them at map: asked again, it applies
// them to the managed window.
void FloatPanel::confirmX11WindowStates()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Once a window is managed, its states are changed by asking the window manager. The message
    // names the panel but is sent to the root window, with the event masks through which the
    // window manager receives such requests.
    auto send = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_window_t(winId());
        message.type = type;
        std::copy(data.begin(), data.end(), message.data.data32);
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    };
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    constexpr uint32_t add = 1, fromApplication = 1;
    // One state message carries at most two states, so the four need two messages.
    send(state, {add, internAtom(c, "_NET_WM_STATE_ABOVE"), internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"), fromApplication, 0});
    send(state, {add, internAtom(c, "_NET_WM_STATE_SKIP_PAGER"), internAtom(c, "_NET_WM_STATE_STICKY"), fromApplication, 0});
    send(internAtom(c, "_NET_WM_DESKTOP"), {0xFFFFFFFFu, fromApplication, 0, 0, 0});
    xcb_flush(c);
}

void FloatPanel::adjustOrigin(QPointF referenceOrigin, const panelkit::EdgeInsets& insets)
{
    adjustOrigin(referenceOrigin, insets, panelkit::ScreenLayout::current());
}

// The order matters: the panel is resized first because its place depends on its size, and the
// size is saved last, under the height of the visible frame that was used.
void FloatPanel::adjustOrigin(QPointF point, const panelkit::EdgeInsets& insets, const panelkit::ScreenLayout& layout)
{
    qCInfo(lcFloatPanel, "Adjust origin on reference origin: %fx%f", point.x(), point.y());
    const QRectF visibleFrame = panelkit::placementVisibleFrame(point, layout);
    resizeWindow(visibleFrame.height());
    const QPointF topLeft = panelkit::placedTopLeft(point, QSizeF(size()), visibleFrame, insets);
    // Rounded to the nearest pixel, where a plain cast would cut off the fraction: 99.6 becomes
    // 100, not 99.
    move(int(std::lround(topLeft.x())), int(std::lround(topLeft.y())));
    saveWindowSize(visibleFrame.height());
}

void FloatPanel::adjustOriginBelowStatusItem(const QRectF& statusItemRect)
{
    // The reference point is the item's lower left corner: an item at left 1200, top 0 with height
    // 24 gives (1200, 24).
    adjustOrigin(QPointF(statusItemRect.left(), statusItemRect.top() + statusItemRect.height()),
                 panelkit::EdgeInsets{1, 0, 0, 20});
}

// Empty when nothing is found for this key and height; resizeWindow then passes that on to
// resizedSize, which also gets the current size.
std::optional<QSizeF> FloatPanel::savedWindowSize(double screenHeight) const
{
    std::optional<QSizeF> size = panelkit::savedSize(platform::UserDefaults::standard(), sizeAutosaveKey(), screenHeight);
    if (size)
        qCInfo(lcFloatPanel, "Default Window Size for %f is %fx%f", screenHeight, size->width(), size->height());
    return size;
}

void FloatPanel::saveWindowSize(double screenHeight)
{
    panelkit::saveSize(platform::UserDefaults::standard(), sizeAutosaveKey(), screenHeight, QSizeF(size()));
    qCInfo(lcFloatPanel, "Save Window Size for %f is %dx%d", screenHeight, width(), height());
}

void FloatPanel::resizeWindow(double screenHeight)
{
    const QSizeF target = panelkit::resizedSize(QSizeF(size()), savedWindowSize(screenHeight), screenHeight);
    const QSize whole(int(std::lround(target.width())), int(std::lround(target.height())));
    // Compared after rounding, so a target that differs by a fraction of a pixel causes neither a
    // resize nor a log line.
    if (whole == size())
        return;
    resize(whole);
    qCInfo(lcFloatPanel, "Resize window Size for %f to new height %f", screenHeight, target.height());
}

// Drops the entry under this panel's key, which also affects other panels using the same key.
void FloatPanel::removeSavedWindowSizes() { platform::UserDefaults::standard().remove(sizeAutosaveKey()); }

void FloatPanel::saveWindowSizeIfVisible()
{
    QScreen* panelScreen = screen();
    // A hidden panel, or one without a screen, leaves the stored sizes as they are.
    if (!panelScreen || !isVisible())
        return;
    saveWindowSize(panelScreen->availableGeometry().height());
}
