/*
 * Shows paste items in preview windows of their own, at most one for an item. The manager makes a
 * controller for an item, registers it and places its window; the controller fills a panel with
 * the preview and a pin button and watches for the item's deletion; the panel talks to the X11
 * window manager about staying on top, moving and its frame. Closing runs the other way: the panel
 * signals, the controller clears its views, and the manager drops it from the registry, which
 * deletes it later. Steps that need a window on screen are kept until it is exposed.
 */
#include "Velmo/Previews/PinnedPreviewWindow.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Url.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/PasteBack/PasteItemOpening.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "Velmo/Previews/QuickPreviewSize.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

VELMO_LOGGING_CATEGORY(lcPinnedManager, "app.velmo.Velmo.PinnedPreviewWindowManager")
VELMO_LOGGING_CATEGORY(lcPinnedController, "app.velmo.Velmo.PinnedPreviewWindowController")

using namespace platform;

namespace {

// Written when the user has finished resizing a pinned window and read when the next one is
// placed.
const QString pinnedPreviewSizeKey = QStringLiteral("pinnedPreviewSize");
constexpr QSize minimumContentSize(320, 200);
// A resize by the user counts as finished when no further change of size has come for this long.
constexpr int resizeSettleMs = 300;

// Besides line feed and carriage return these are vertical tab, form feed, next line and Unicode's
// line and paragraph separators. A CR LF pair counts as two breaks with an empty line between
// them, which the title search skips.
bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// The second loop stops at the start, so a line of nothing but white space gives an empty string
// and not a negative length.
QString trimmedLine(const QString& line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && line[start].isSpace())
        ++start;
    while (end > start && line[end - 1].isSpace())
        --end;
    return line.mid(start, end - start);
}

// A push pin, leaning: its body narrowing to a wide collar, then the needle;
// filled while pinned, outlined otherwise, for desktops whose icon theme has
// none.
QIcon pinIcon(bool filled, const QColor& colour)
{
    QPixmap pixmap(QSize(32, 32));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Puts the origin in the middle, so the shape turns about the centre. Its farthest corner (5,
    // -13) is about 13.9 from there, and with half the pen's width it stays inside the 16
    // available at any angle.
    painter.translate(16, 16);
    painter.rotate(45);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(filled ? QBrush(colour) : QBrush(Qt::NoBrush));
    // The body: a cap on top, narrower in the middle.
    QPainterPath body;
    body.moveTo(-5, -13);
    body.lineTo(5, -13);
    body.lineTo(3.5, -11);
    body.lineTo(3.5, -5);
    body.lineTo(7, -2);
    body.lineTo(-7, -2);
    body.lineTo(-3.5, -5);
    body.lineTo(-3.5, -11);
    body.closeSubpath();
    painter.drawPath(body);
    painter.drawLine(QPointF(0, -2), QPointF(0, 13));
    // Painting has to be finished before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

// Asks the server and waits for the answer. The zero lets the server create a name it does not
// know yet; a failed request gives XCB_ATOM_NONE. The reply belongs to the caller, and freeing a
// null one does nothing.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return result;
}

} // namespace

// MARK: - Free functions

QString pinnedPreviewTitle(const ManagedObject& item)
{
    // The sources are tried in order: the item's title, its URL, its file name, the first line of
    // its text with something in it, and at last a fixed word. An empty title counts as none.
    if (const auto title = pasteitem::getTitle(item); title && !title->isEmpty())
        return *title;
    if (const auto url = pasteitem::getURL(item))
        return url->absoluteString();
    if (pasteitem::isBaseTypeConformToFileURL(item)) {
        // Finding the file can throw. The title then comes from the text or the fixed word, so the
        // error does not reach the caller.
        try {
            if (const auto file = pasteitem::fileURL(item); file && !file->fileName().isEmpty())
                return file->fileName();
        } catch (const Error&) {
        }
    }
    if (const auto text = pasteitem::getPlainText(item)) {
        QString line;
        // Ends the line gathered so far. A blank one is cleared and the search goes on; otherwise
        // the trimmed line, cut to 80 characters, is put back for the caller to return. For a
        // blank line followed by "  Hello  " the title is "Hello".
        const auto take = [&]() -> bool {
            const QString trimmed = trimmedLine(line);
            line.clear();
            if (trimmed.isEmpty())
                return false;
            line = trimmed.left(80);
            return true;
        };
        for (const QChar c : *text) {
            if (isLineBreak(c)) {
                if (take())
                    return line;
                continue;
            }
            line += c;
        }
        // The last line has no break after it, so it is looked at here.
        if (take())
            return line;
    }
    return localized(QStringLiteral("preview"), QStringLiteral("Preview"));
}

// Shrinks the frame to the visible size first and then shifts it, so the right and bottom limits
// cannot fall before the left and top ones. In an area from 0 to 1000, a frame at 900 that is 300
// wide moves to 1000 - 300 = 700.
QRect clampFrame(const QRect& frame, const QRect& visibleFrame)
{
    const int width = std::min(frame.width(), visibleFrame.width());
    const int height = std::min(frame.height(), visibleFrame.height());
    const int x = std::min(std::max(frame.x(), visibleFrame.x()), visibleFrame.x() + visibleFrame.width() - width);
    const int y = std::min(std::max(frame.y(), visibleFrame.y()), visibleFrame.y() + visibleFrame.height() - height);
    return {x, y, width, height};
}

QRect pinnedPreviewFrame(int cascadeIndex, const QSize& frameSize, const QRect& sourceFrame, const QRect& visibleFrame)
{
    constexpr int gap = 12;
    const int w = std::min(visibleFrame.width(), frameSize.width());
    const int h = std::min(visibleFrame.height(), frameSize.height());
    const int sourceRight = sourceFrame.x() + sourceFrame.width();
    const int spaceLeft = sourceFrame.x() - visibleFrame.x() - gap;
    const int spaceRight = visibleFrame.x() + visibleFrame.width() - sourceRight - gap;
    // The left side is taken if the window fits there or if it has at least as much room as the
    // right. With the area starting at 0, a source at 800 and a width of 600, the room is 800 - 12
    // = 788, so the window goes to 800 - 12 - 600 = 188.
    const int x = spaceLeft >= w || spaceLeft >= spaceRight ? sourceFrame.x() - gap - w : sourceRight + gap;
    // Top-down: the tops are level.
    const int y = sourceFrame.y();
    // Windows opened one after another step down and to the right by 24 pixels, and the ninth
    // starts again at the first place. A negative index counts as 0.
    const int k = (cascadeIndex > 0 ? cascadeIndex : 0) % 8;
    // Clamped last, so neither the chosen side nor the steps can carry the window out of the
    // visible area.
    return clampFrame(QRect(x + 24 * k, y + 24 * k, w, h), visibleFrame);
}

// The centre decides, so a rectangle that lies across two screens belongs to one of them. Null
// means no rectangle or a centre outside the screens, and callers then turn to the primary screen.
QScreen* screenContaining(const std::optional<QRect>& rect)
{
    if (!rect)
        return nullptr;
    const QPointF centre(rect->x() + rect->width() / 2.0, rect->y() + rect->height() / 2.0);
    for (QScreen* screen : QGuiApplication::screens())
        if (QRectF(screen->geometry()).contains(centre))
            return screen;
    return nullptr;
}

std::optional<QSize> storedPinnedPreviewSize(const UserDefaults& settings)
{
    const std::optional<QSizeF> size = storedPreviewSize(settings, pinnedPreviewSizeKey);
    return size ? std::optional<QSize>(size->toSize()) : std::nullopt;
}

// MARK: - Panel

PinnedPreviewPanel::PinnedPreviewPanel() : QWidget(nullptr, Qt::Tool)
{
    setObjectName(QStringLiteral("PinnedPreviewPanel"));
    // Other applications keep the focus when it opens; a click focuses it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMinimumSize(minimumContentSize);
    // Each resize starts this timer again, so dragging an edge ends in one signal with the last
    // size, and not in one for each step.
    m_resizeSettle.setSingleShot(true);
    m_resizeSettle.setInterval(resizeSettleMs);
    connect(&m_resizeSettle, &QTimer::timeout, this, [this] { emit userResizeEnded(size()); });
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    close->setContext(Qt::WindowShortcut);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void PinnedPreviewPanel::resizeContent(const QSize& size)
{
    // Noted before the resize, because resizeEvent compares with it to tell this change from one
    // by the user. The minimum is applied here as the widget applies it: a request for 200 x 100
    // arrives as 320 x 200.
    m_programmaticSize = size.expandedTo(minimumContentSize);
    resize(size);
}

void PinnedPreviewPanel::setContentGeometry(const QRect& content)
{
    m_programmaticSize = content.size().expandedTo(minimumContentSize);
    setGeometry(content);
}

// The wish is remembered even when there is no window on screen to apply it to; showEvent applies
// it then.
void PinnedPreviewPanel::setKeptAbove(bool above)
{
    m_keptAbove = above;
    applyWindowState();
}

// Does nothing off X11 or while the panel is hidden. The request goes to the root window, where
// the window manager listens, and not to the panel itself.
void PinnedPreviewPanel::applyWindowState()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !windowHandle() || !isVisible())
        return;
    // The window manager owns the state of a mapped window: ask it.
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(winId());
    message.type = atom(c, "_NET_WM_STATE");
    constexpr uint32_t remove = 0, add = 1, fromApplication = 1;
    // The third value stays 0 from the initialisation, which means that a single state is changed.
    message.data.data32[0] = m_keptAbove ? add : remove;
    message.data.data32[1] = atom(c, "_NET_WM_STATE_ABOVE");
    message.data.data32[3] = fromApplication;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

namespace {

// A global position in the X server's pixels.
QPoint nativePosition(const QWidget* widget, const QPoint& global)
{
    const QScreen* screen = widget->screen();
    if (!screen)
        return global;
    // Only the distance from the screen's corner is scaled. On a screen at (1920, 0) with ratio 2,
    // the point (2020, 50) is (100, 50) from the corner and becomes (2120, 100).
    const QPoint origin = screen->geometry().topLeft();
    return origin + (global - origin) * screen->devicePixelRatio();
}

// Looks the atom up in the list that the window manager keeps on the root window. The value's
// length is in bytes, hence the division by 4. Without a reply the answer is no.
bool windowManagerSupports(xcb_connection_t* c, xcb_window_t root, xcb_atom_t wanted)
{
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096),
                                         nullptr);
    bool found = false;
    if (reply) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4 && !found; ++i)
            found = atoms[i] == wanted;
        free(reply);
    }
    return found;
}

// The window manager's frame around `window` (_NET_FRAME_EXTENTS), in
// logical pixels, once it has set it.
std::optional<QMargins> frameExtents(xcb_connection_t* c, xcb_window_t window, qreal ratio)
{
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    std::optional<QMargins> margins;
    // Four values of 32 bits make 16 bytes. A missing or shorter property gives no margins, so the
    // caller can fall back on others.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply)); // left, right, top, bottom
        const auto logical = [ratio](uint32_t value) { return int(std::lround(value / (ratio > 0 ? ratio : 1))); };
        // QMargins takes left, top, right, bottom, while the property has left, right, top,
        // bottom, so the middle two change places. At ratio 2 the values 2, 2, 60, 2 become the
        // margins 1, 30, 1, 1.
        margins = QMargins(logical(v[0]), logical(v[2]), logical(v[1]), logical(v[3]));
    }
    free(reply);
    return margins;
}

} // namespace

// Takes over a drag that is already under way, with the button held at this global position. If
// the window is not exposed yet, the position is kept and eventFilter starts the move later.
void PinnedPreviewPanel::continueDragAsMove(const QPoint& pointer)
{
    m_movePointer = pointer;
    // Called for its effect: it creates the native window, without which there is no handle to ask
    // or to watch.
    winId();
    QWindow* window = windowHandle();
    if (window && window->isExposed()) {
        startMove();
        return;
    }
    // The window manager moves only a window it shows.
    if (window)
        window->installEventFilter(this);
}

// The area is kept like the pointer above, and both may be waiting at once. The one event filter
// serves the two of them.
void PinnedPreviewPanel::keepFrameInside(const QRect& area)
{
    m_keepFrameInside = area;
    winId();
    QWindow* window = windowHandle();
    if (window && window->isExposed()) {
        moveFrameInside();
        return;
    }
    // The frame is known once the window manager shows the window.
    if (window)
        window->installEventFilter(this);
}

// Takes the stored area out first, so a request is dealt with once, even if the panel turns out to
// be hidden.
void PinnedPreviewPanel::moveFrameInside()
{
    const std::optional<QRect> area = std::exchange(m_keepFrameInside, std::nullopt);
    if (!area || !isVisible())
        return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // What the window manager has set on the window comes first; Qt's own idea of the frame is
    // used when there is no such value.
    std::optional<QMargins> margins;
    if (x11 && x11->connection())
        margins = frameExtents(x11->connection(), xcb_window_t(winId()), devicePixelRatioF());
    if (!margins && windowHandle())
        margins = windowHandle()->frameMargins();
    // The panel's geometry leaves the frame out, so the margins are added for the comparison and
    // taken off again before the content is placed.
    const QRect frame = geometry().marginsAdded(margins.value_or(QMargins()));
    const QRect inside = clampFrame(frame, *area);
    if (inside == frame)
        return;
    qCInfo(lcPinnedManager) << "Pinned preview's frame moved inside the work area:" << frame << "->" << inside;
    // Goes through the setter that notes the size, so a window shrunk to fit the work area is not
    // stored as the user's choice.
    setContentGeometry(inside.marginsRemoved(margins.value_or(QMargins())));
}

// Waits for the window's first exposure when a move or a placing has been asked for, then carries
// out both.
bool PinnedPreviewPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()
        && (m_movePointer || m_keepFrameInside)) {
        // Taken off at once, so later exposures do not run the steps again.
        windowHandle()->removeEventFilter(this);
        // After the exposure is handled: the window is on screen then.
        QTimer::singleShot(0, this, [this] {
            // The frame is corrected before the move starts, as the window manager may have taken
            // the pointer over afterwards and the two would pull at the window together.
            moveFrameInside();
            if (m_movePointer)
                startMove();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void PinnedPreviewPanel::startMove()
{
    // The stored position doubles as the sign of a waiting move, so it is cleared before any early
    // return.
    const std::optional<QPoint> pointer = std::exchange(m_movePointer, std::nullopt);
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!pointer || !x11 || !x11->connection() || !isVisible())
        return;
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A drag released meanwhile has ended: the window stays where it is.
    auto* state = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const bool pressed = state && (state->mask & XCB_BUTTON_MASK_1);
    free(state);
    if (!pressed)
        return;
    const xcb_atom_t moveResize = atom(c, "_NET_WM_MOVERESIZE");
    // Two ways to move: the window manager does it if it offers to, otherwise the panel follows
    // the pointer itself. In the second case the position is put back, as mouseMoveEvent measures
    // from it, and the mouse is grabbed so that moves outside the panel arrive too.
    if (followsPointerItself || !windowManagerSupports(c, root, moveResize)) {
        m_following = true;
        m_moveOrigin = pos();
        m_movePointer = pointer;
        grabMouse();
        return;
    }
    // The message needs the server's pixels, while Qt gave a position in logical ones.
    const QPoint at = nativePosition(this, *pointer);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(winId());
    message.type = moveResize;
    constexpr uint32_t move = 8, leftButton = 1, fromApplication = 1;
    message.data.data32[0] = uint32_t(at.x());
    message.data.data32[1] = uint32_t(at.y());
    message.data.data32[2] = move;
    message.data.data32[3] = leftButton;
    message.data.data32[4] = fromApplication;
    // The window manager takes the pointer over: ours lets go of it first.
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

void PinnedPreviewPanel::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_following)
        return QWidget::mouseMoveEvent(event);
    // The button is up although no release has come here, so following ends without another move.
    if (!(event->buttons() & Qt::LeftButton)) {
        stopFollowing();
        return;
    }
    // Reckoned from the start and not from the last step, so nothing adds up: a panel at (100,
    // 100) whose pointer went from (500, 300) to (520, 290) goes to (120, 90).
    move(m_moveOrigin + (event->globalPosition().toPoint() - m_movePointer.value_or(QPoint())));
}

void PinnedPreviewPanel::mouseReleaseEvent(QMouseEvent* event)
{
    // The last position is applied before following ends, because stopFollowing clears the
    // starting point used in the sum.
    if (m_following && event->button() == Qt::LeftButton) {
        move(m_moveOrigin + (event->globalPosition().toPoint() - m_movePointer.value_or(QPoint())));
        stopFollowing();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// The counterpart of the grab in startMove; without it the panel would go on receiving the mouse
// events meant for other widgets.
void PinnedPreviewPanel::stopFollowing()
{
    m_following = false;
    m_movePointer.reset();
    releaseMouse();
}

// The state is sent on each show, since a request made while the panel was hidden sent nothing.
void PinnedPreviewPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // After the map request has gone out.
    QTimer::singleShot(0, this, [this] { applyWindowState(); });
}

// The base class goes first, so it is known whether the close was accepted. A refused close leaves
// the timer and the controller alone.
void PinnedPreviewPanel::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        if (m_following)
            stopFollowing();
        // A size still settling is dropped, so none is stored after the window has closed.
        m_resizeSettle.stop();
        emit closing();
    }
}

void PinnedPreviewPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!isVisible() || size() == m_programmaticSize)
        return;
    // Forgets the size set by the program, so a user who later drags the window back to just that
    // size is noticed as well. An empty QSize is -1 by -1 and equals no real size.
    m_programmaticSize = QSize();
    m_resizeSettle.start();
}

// MARK: - Window controller

PinnedPreviewWindowController::PinnedPreviewWindowController(const ObjectPtr& item, UserDefaults& settings,
                                                             std::function<void(const ObjectPtr&)> copyHandler,
                                                             std::function<void(const ObjectPtr&, QWidget*)> shareHandler)
    : pasteItem(item), objectID(item ? item->objectID() : ObjectID()), m_settings(settings)
{
    // Made without a parent, so the controller has to delete it. The preview and the pin button
    // are the panel's children and go with it.
    m_panel = new PinnedPreviewPanel;
    m_preview = new QuickPreviewController(settings, QuickPreviewController::Presentation::window, m_panel);
    m_preview->copyHandler = std::move(copyHandler);
    m_preview->shareHandler = std::move(shareHandler);
    m_preview->currentContentSize = m_preview->loadPreview(item);
    const std::optional<QSizeF> stored = storedPreviewSize(settings, QStringLiteral("quickPreviewSize"));
    // This starts from the size stored for the quick preview. The one stored for pinned windows is
    // looked up by the manager, which prefers it when it places the window.
    m_preferredContentSize =
        quickPreviewInitialSize(m_preview->currentContentSize, stored, m_preview->availableScreenSize()).toSize();

    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_preview);
    m_panel->setWindowTitle(item ? pinnedPreviewTitle(*item) : localized(QStringLiteral("preview"), QStringLiteral("Preview")));
    m_panel->resizeContent(m_preferredContentSize);

    // The keep-on-top toggle, top-trailing over the content.
    m_pinButton = new QToolButton(m_panel);
    m_pinButton->setObjectName(QStringLiteral("PinnedPreviewKeepOnTopButton"));
    m_pinButton->setCheckable(true);
    m_pinButton->setAutoRaise(true);
    m_pinButton->setFocusPolicy(Qt::NoFocus);
    m_pinButton->setFixedSize(28, 24);
    // Connected to clicked and not to toggled, because updatePinState sets the check mark itself
    // and that must not flip the state again.
    connect(m_pinButton, &QToolButton::clicked, this, &PinnedPreviewWindowController::onTogglePinned);
    m_panel->installEventFilter(this);
    connect(m_panel, &PinnedPreviewPanel::closing, this, &PinnedPreviewWindowController::windowWillClose);
    connect(m_panel, &PinnedPreviewPanel::userResizeEnded, this, [this](const QSize& size) {
        const QString text = AppSettings::stringFromSize(QSizeF(size));
        m_settings.setString(pinnedPreviewSizeKey, text);
        qCInfo(lcPinnedController).noquote() << "Pinned preview resized to" << text;
    });
    layOutPinButton();
    updatePinState();
    observeItemDeletion();
}

// The deletion watch goes first. The filter is taken off before the panel is deleted, so events
// during its destruction do not reach a controller that is itself being destroyed.
PinnedPreviewWindowController::~PinnedPreviewWindowController()
{
    m_deletion.reset();
    if (PinnedPreviewPanel* panel = m_panel.data()) {
        panel->removeEventFilter(this);
        delete panel;
    }
}

// Keeps the button 4 pixels from the top and right edges: in a panel 320 wide, a button of 28
// stands at 288. It is raised so that the preview, which fills the panel, does not cover it.
void PinnedPreviewWindowController::layOutPinButton()
{
    if (!m_panel)
        return;
    m_pinButton->move(m_panel->width() - m_pinButton->width() - 4, 4);
    m_pinButton->raise();
}

// The result is the base class's, so the panel still handles the resize itself.
bool PinnedPreviewWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Compared as an object: a panel being destroyed is no panel any more.
    if (event->type() == QEvent::Resize && watched == static_cast<QObject*>(m_panel.data()))
        layOutPinButton();
    return QObject::eventFilter(watched, event);
}

// The controller's own flag is the one that counts; the button's check mark is set from it
// afterwards.
void PinnedPreviewWindowController::onTogglePinned()
{
    m_isPinned = !m_isPinned;
    updatePinState();
}

// Brings the icon, the check mark and the window's place in the stack into line with the flag, so
// a change of the flag needs a call to this.
void PinnedPreviewWindowController::updatePinState()
{
    const QString text = localized(QStringLiteral("preview.keep-on-top"), QStringLiteral("Keep on Top"));
    // Pinned in the accent colour, unpinned in the secondary text colour.
    const QPalette colours = m_pinButton->palette();
    const QColor secondary = colours.color(QPalette::PlaceholderText);
    m_pinButton->setIcon(pinIcon(m_isPinned, m_isPinned ? colours.color(QPalette::Highlight) : secondary));
    m_pinButton->setIconSize(QSize(16, 16));
    m_pinButton->setToolTip(text);
    m_pinButton->setAccessibleName(text);
    m_pinButton->setChecked(m_isPinned);
    if (m_panel)
        m_panel->setKeptAbove(m_isPinned);
    qCInfo(lcPinnedController) << "Pinned preview keep on top:" << m_isPinned;
}

// An item outside a context cannot be watched, so its window stays until it is closed by other
// means.
void PinnedPreviewWindowController::observeItemDeletion()
{
    ManagedObjectContext* context = pasteItem ? pasteItem->managedObjectContext() : nullptr;
    if (!context)
        return;
    // A guarded pointer, since both the notification and the delayed close below can come after
    // the controller has gone.
    QPointer<PinnedPreviewWindowController> self(this);
    m_deletion = NotificationCenter::defaultCenter().addObserver(
        ObjectStoreNotification::ObjectsDidChange, context,
        [self](const Notification& notification) {
            if (!self || !self->shouldClose(notification))
                return;
            qCInfo(lcPinnedController) << "Pinned preview item was deleted, close the window";
            // Not inside the context's own notification.
            QTimer::singleShot(0, self.data(), [self] {
                if (self && self->m_panel)
                    self->m_panel->close();
            });
        },
        NotificationCenter::Delivery::MainThread);
}

bool PinnedPreviewWindowController::shouldClose(const Notification& notification) const
{
    // Looked at first, because an item already deleted or without a context needs no search
    // through the notification.
    if (!pasteItem || pasteItem->isDeleted() || !pasteItem->managedObjectContext())
        return true;
    if (notification.userInfo.value(ObjectStoreNotification::InvalidatedAllObjectsKey).toBool())
        return true;
    const QVariant deleted = notification.userInfo.value(ObjectStoreNotification::DeletedObjectsKey);
    // Compared by id, as the object in the list need not be the same instance as the one shown
    // here.
    for (const ObjectPtr& object : deleted.value<QList<ObjectPtr>>())
        if (object && object->objectID() == objectID)
            return true;
    // A change can also be reported by ids alone. A key that is absent gives an empty list in
    // either search, and so no match.
    const QVariant deletedIDs = notification.userInfo.value(ObjectStoreNotification::DeletedObjectIDsKey);
    return deletedIDs.value<QList<ObjectID>>().contains(objectID);
}

void PinnedPreviewWindowController::windowWillClose()
{
    m_deletion.reset();
    m_preview->resetViews();
    // The handler is moved out before the call, so a second closing signal does not report the
    // window again, and the function stays alive while it runs.
    if (auto close = std::exchange(onClose, nullptr))
        close(this);
}

// MARK: - Manager

PinnedPreviewWindowManager::PinnedPreviewWindowManager(UserDefaults& settings, QObject* parent)
    : QObject(parent), m_settings(settings)
{
}

PinnedPreviewWindowManager::~PinnedPreviewWindowManager() = default;

// Made at the first call as a child of the application object, which deletes it. The application
// must therefore exist by then.
PinnedPreviewWindowManager& PinnedPreviewWindowManager::shared()
{
    static auto* manager = new PinnedPreviewWindowManager(AppSettings::sharedDefaults(), qApp);
    return *manager;
}

bool PinnedPreviewWindowManager::hasWindow(const ObjectPtr& item) const
{
    return item && m_registry.controller(item->objectID());
}

// Needs an item, and one without a registered controller; both callers check this. The handlers
// are looked up when they are used, so replacing one on the manager also reaches windows that are
// open.
PinnedPreviewWindowController* PinnedPreviewWindowManager::makeController(const ObjectPtr& item)
{
    QPointer<PinnedPreviewWindowManager> self(this);
    auto copy = [self](const ObjectPtr& copied) {
        if (self && self->copyHandler)
            self->copyHandler(copied);
    };
    std::function<void(const ObjectPtr&, QWidget*)> share;
    // Whether sharing is offered is settled here: a window made while the manager has no share
    // handler gets none later.
    if (shareHandler)
        share = [self](const ObjectPtr& shared, QWidget* sender) {
            if (self && self->shareHandler)
                self->shareHandler(shared, sender);
        };
    // The registry's reference is the window's life; it goes after the close returns.
    std::shared_ptr<PinnedPreviewWindowController> controller(
        new PinnedPreviewWindowController(item, m_settings, copy, share),
        [](PinnedPreviewWindowController* c) { c->deleteLater(); });
    // Without this the registry would keep the controller after its window had closed, and the
    // item would count as pinned.
    controller->onClose = [self](PinnedPreviewWindowController* closed) {
        if (self)
            self->controllerDidClose(closed);
    };
    m_registry.add(item->objectID(), controller);
    return controller.get();
}

// Runs inside the panel's closing signal. Removing the entry may drop the last reference, but the
// deletion is put off, so the controller is still there for the calls below it on the stack.
void PinnedPreviewWindowManager::controllerDidClose(PinnedPreviewWindowController* controller)
{
    m_registry.remove(controller->objectID, controller);
    qCInfo(lcPinnedManager) << "Pinned preview closed, total:" << m_registry.count();
}

// An item that has a window gets that one raised. A new window goes where the quick preview was if
// its frame is given, and otherwise beside the source, at the stored size if there is one.
void PinnedPreviewWindowManager::showPinnedPreview(const ObjectPtr& item, const std::optional<QRect>& previewFrame,
                                                   const std::optional<QRect>& sourceFrame)
{
    if (!item)
        return;
    if (PinnedPreviewWindowController* existing = m_registry.controller(item->objectID())) {
        qCInfo(lcPinnedManager) << "Pinned preview already exists, bring it to front";
        if (PinnedPreviewPanel* panel = existing->window()) {
            panel->show();
            panel->raise();
        }
        return;
    }
    PinnedPreviewWindowController* controller = makeController(item);
    PinnedPreviewPanel* panel = controller->window();
    if (!panel)
        return;
    // The window manager's frame around the content, as far as known yet.
    panel->winId();
    const QMargins margins = panel->windowHandle() ? panel->windowHandle()->frameMargins() : QMargins();
    std::optional<QRect> keepInside;
    if (!previewFrame) {
        const QSize content = storedPinnedPreviewSize(m_settings).value_or(controller->preferredContentSize());
        const QSize frameSize = content.grownBy(margins);
        QRect visible;
        if (QScreen* screen = screenContaining(sourceFrame))
            visible = screen->availableGeometry();
        else if (QScreen* primary = QGuiApplication::primaryScreen())
            visible = primary->availableGeometry();
        else
            visible = QRect(panel->pos(), frameSize);
        // Without a source an empty rectangle at the top centre stands in. In an area 1920 wide it
        // lies at 960 with 948 free on both sides, so a window 600 wide goes to the left, to 348.
        const QRect source = sourceFrame.value_or(QRect(visible.x() + visible.width() / 2, visible.y(), 0, 0));
        // The new controller is registered already, so one is taken off: the first window has
        // index 0 and is not shifted.
        const QRect frame = pinnedPreviewFrame(m_registry.count() - 1, frameSize, source, visible);
        // The frame was placed with its margins; the content gets what is left without them.
        panel->resizeContent(frame.size().shrunkBy(margins));
        panel->move(frame.topLeft());
        keepInside = visible;
    } else {
        // The content lands where the quick preview's content was.
        QRect frame = previewFrame->marginsAdded(margins);
        QScreen* screen = screenContaining(previewFrame);
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        // With no screen to be found the frame stays as given, and nothing is corrected after the
        // show.
        if (screen) {
            keepInside = screen->availableGeometry();
            frame = clampFrame(frame, *keepInside);
        }
        panel->setContentGeometry(frame.marginsRemoved(margins));
    }
    panel->show();
    panel->raise();
    // The frame's real size is known only once the window manager has framed
    // the window: it is moved inside the work area then.
    if (keepInside)
        panel->keepFrameInside(*keepInside);
    qCInfo(lcPinnedManager) << "Show pinned preview, total:" << m_registry.count();
}

// Gives the caller a panel of the wanted size, neither placed nor shown. Null means that there is
// no item or that it is pinned already, so here the existing window is not raised.
PinnedPreviewPanel* PinnedPreviewWindowManager::detachQuickPreview(const ObjectPtr& item, const QSize& contentSize)
{
    if (!item || m_registry.controller(item->objectID()))
        return nullptr;
    PinnedPreviewWindowController* controller = makeController(item);
    PinnedPreviewPanel* panel = controller->window();
    if (panel) {
        panel->resizeContent(contentSize);
        // Has to be set before the caller hands the drag on, because startMove reads it to choose
        // between the two ways of moving.
        panel->followsPointerItself = detachedWindowsFollowPointerThemselves;
    }
    qCInfo(lcPinnedManager) << "Detach Quick Preview to pinned preview, total:" << m_registry.count();
    return panel;
}
