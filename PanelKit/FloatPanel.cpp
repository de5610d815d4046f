#include "PanelKit/FloatPanel.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

VELMO_LOGGING_CATEGORY(lcFloatPanel, "app.velmo.Velmo.FloatPanel")

namespace {

QGridLayout* fillingLayout(QWidget* widget)
{
    if (auto* grid = qobject_cast<QGridLayout*>(widget->layout()))
        return grid;
    auto* grid = new QGridLayout(widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

} // namespace

FloatPanel::FloatPanel(QSize contentSize, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    resize(contentSize);
    // Cleared background: whatever is installed paints the panel.
    setAttribute(Qt::WA_NoSystemBackground, false);
    fillingLayout(this);
}

FloatPanel::~FloatPanel() = default;

QString FloatPanel::sizeAutosaveKey() const { return sizeAutosaveName.value_or(kFloatPanelSizeKey); }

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
}

void FloatPanel::setCornerRadius(double radius)
{
    m_cornerRadius = std::max(0.0, radius);
    updateMask();
}

void FloatPanel::updateMask()
{
    if (m_cornerRadius <= 0) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size())), m_cornerRadius, m_cornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void FloatPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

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
    QWidget::showEvent(event);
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
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, stateAtom, XCB_ATOM_ATOM, 32, 4, states);
    const uint32_t allDesktops = 0xFFFFFFFFu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    xcb_flush(c);
}

void FloatPanel::adjustOrigin(QPointF referenceOrigin, const panelkit::EdgeInsets& insets)
{
    adjustOrigin(referenceOrigin, insets, panelkit::ScreenLayout::current());
}

void FloatPanel::adjustOrigin(QPointF point, const panelkit::EdgeInsets& insets, const panelkit::ScreenLayout& layout)
{
    qCInfo(lcFloatPanel, "Adjust origin on reference origin: %fx%f", point.x(), point.y());
    const QRectF visibleFrame = panelkit::placementVisibleFrame(point, layout);
    resizeWindow(visibleFrame.height());
    const QPointF topLeft = panelkit::placedTopLeft(point, QSizeF(size()), visibleFrame, insets);
    move(int(std::lround(topLeft.x())), int(std::lround(topLeft.y())));
    saveWindowSize(visibleFrame.height());
}

void FloatPanel::adjustOriginBelowStatusItem(const QRectF& statusItemRect)
{
    adjustOrigin(QPointF(statusItemRect.left(), statusItemRect.top() + statusItemRect.height()),
                 panelkit::EdgeInsets{1, 0, 0, 20});
}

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
    if (whole == size())
        return;
    resize(whole);
    qCInfo(lcFloatPanel, "Resize window Size for %f to new height %f", screenHeight, target.height());
}

void FloatPanel::removeSavedWindowSizes() { platform::UserDefaults::standard().remove(sizeAutosaveKey()); }

void FloatPanel::saveWindowSizeIfVisible()
{
    QScreen* panelScreen = screen();
    if (!panelScreen || !isVisible())
        return;
    saveWindowSize(panelScreen->availableGeometry().height());
}
