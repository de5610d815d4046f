// The clipboard panel on a real X server with a window manager (openbox):
// where it maps, its window states, focus, dragging and restoring.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/FloatPanelPositioning.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstring>

#include <memory>

using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

// The panel's window colour in these tests, which lets a pixel of a screenshot be recognised as
// the panel's.
const QColor kHeaderColor(10, 120, 200);

// Our own connection for asking the server what it shows.
class X11Probe {
public:
    // Connects to the default display and takes the root window of its first screen. The
    // connection must be declared before the root, whose initialiser reads from it.
    X11Probe() : c(xcb_connect(nullptr, nullptr)), root(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {}
    ~X11Probe() { xcb_disconnect(c); }

    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    // Reads a property made of 32-bit values, which includes atoms and window ids. A missing
    // property, another type or a failed request gives an empty list. The reply's length is in
    // bytes, hence the division by 4.
    QList<uint32_t> cardinals(xcb_window_t window, const char* property, xcb_atom_t type)
    {
        QList<uint32_t> values;
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(property), type, 0, 1024), nullptr);
        if (r && r->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i)
                values << data[i];
        }
        free(r);
        return values;
    }
    // The window's position and size on the screen.
    QRect rootGeometry(xcb_window_t window)
    {
        // The geometry's own position is relative to the parent, which can be a frame put around
        // the window by the window manager. Translating the window's origin to the root gives the
        // place on the screen. If either request fails, the result is a null rectangle.
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        QRect rect;
        if (g && t)
            rect = QRect(t->dst_x, t->dst_y, g->width, g->height);
        free(g);
        free(t);
        return rect;
    }
    bool isViewable(xcb_window_t window)
    {
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        // Viewable means that the window and all its ancestors are mapped. A window whose frame is
        // unmapped, as on another desktop, is therefore not viewable even if it is mapped itself.
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return viewable;
    }
    xcb_window_t activeWindow()
    {
        const QList<uint32_t> v = cardinals(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        // 0 stands for no active window, as no real window has that id.
        return v.isEmpty() ? 0 : v[0];
    }

    xcb_connection_t* c;
    xcb_window_t root;
};

bool xdotool(const QStringList& args) { return runProgram(QStringLiteral("xdotool"), args); }

// Counts the mouse presses the application has received.
class PressCounter : public QObject {
public:
    // A filter on the application object sees the events of all its objects, so the counter
    // needn't know which widget is pressed.
    PressCounter() { QCoreApplication::instance()->installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The same press passes through the native window object first, which is not counted. A
        // widget that ignores the press hands it to its parent and it counts again, so the number
        // only tells whether a press has arrived.
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType())
            ++presses;
        return false;
    }
};

// Presses the left button where the pointer is and waits until the
// application has handled the press (and so asked the window manager to
// move or resize), then drags in ten steps and releases.
bool dragBy(int dx, int dy)
{
    // Installed before the button goes down, so the press can't be missed.
    PressCounter counter;
    const QPoint start = QCursor::pos();
    if (!xdotool({"mousedown", "1"}) || !waitUntil([&] { return counter.presses > 0; }))
        return false;
    QCoreApplication::processEvents();
    // Each target is worked out from the start and not from the step before, so rounding doesn't
    // add up and step 10 lands exactly on the full distance. For 150 the steps are 15, 30 and so
    // on up to 150.
    for (int step = 1; step <= 10; ++step) {
        if (!xdotool({"mousemove", "--sync", QString::number(start.x() + dx * step / 10),
                      QString::number(start.y() + dy * step / 10)}))
            return false;
    }
    return xdotool({"mouseup", "1"});
}


// Gives each test a new panel with its model, and a probe that asks the X server directly. Qt's
// idea of a window can run ahead of or behind the server's, so tests wait on the probe and check
// Qt's values separately.
class X11Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These settings outlive a test, so a size or frame stored by an earlier one would
        // otherwise decide where this panel opens.
        platform::UserDefaults::standard().remove(FloatPanel::kFloatPanelSizeKey);
        AppSettings::sharedDefaults().remove(rawValue(AppSettingsKey::floatWindowRect));
        model = std::make_unique<WindowViewModel>();
        panel.reset(PasteFloatPanel::makeFloatPanel(*model));
        QPalette p = panel->palette();
        p.setColor(QPalette::Window, kHeaderColor);
        panel->setPalette(p);
    }
    void TearDown() override
    {
        // The panel was made with a reference to the model, so it has to go first.
        panel.reset();
        model.reset();
    }

    xcb_window_t panelWindow() { return xcb_window_t(panel->winId()); }
    bool waitForPanelAt(QRect expected)
    {
        // Both conditions are tested together on every try, because a window can be mapped first
        // and put in its final place afterwards.
        return waitUntil([&] { return probe.isViewable(panelWindow()) && probe.rootGeometry(panelWindow()) == expected; });
    }

    X11Probe probe;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<PasteFloatPanel> panel;
};

} // namespace

TEST_F(X11Panel, OpensAtTheCursorAboveAFocusedWindowOnEveryDesktop)
{
    // The coordinates below are worked out for this platform and screen size, so the test stops
    // here on any other.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1600, 1000));
    testsupport::ForeignWindow foreign("Foreign", 4242);
    ASSERT_TRUE(xdotool({"windowmove", "--sync", QString::number(foreign.window), "350", "150"}));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(foreign.window)}));
    ASSERT_TRUE(waitUntil([&] { return probe.activeWindow() == foreign.window; }));

    ASSERT_TRUE(xdotool({"mousemove", "--sync", "300", "100"}));
    // The placement goes by the pointer, so Qt has to know of the move before the panel is placed.
    ASSERT_TRUE(waitUntil([] { return QCursor::pos() == QPoint(300, 100); }));
    FloatPanelPositioning::placeFloatPanel(panel.get(), PasteFloatPanel::AppearPosition::cursor, nullptr);
    panel->show();
    // The panel opens 20 to the right of and below the pointer: (300, 100) gives (320, 120). Its
    // 800 rows end at 920, inside the screen's 1000, so nothing is shifted.
    ASSERT_TRUE(waitForPanelAt(QRect(320, 120, 360, 800))) << probe.rootGeometry(panelWindow()).x() << ","
                                                          << probe.rootGeometry(panelWindow()).y();
    // Qt learns of the final geometry from events, which may come later than the server's answer.
    EXPECT_TRUE(waitUntil([&] { return panel->geometry() == QRect(320, 120, 360, 800); }))
        << panel->geometry().x() << "," << panel->geometry().y();

    // Above the focused window, outside task bar and pager, on every desktop.
    const QList<uint32_t> stacking = probe.cardinals(probe.root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    ASSERT_TRUE(stacking.contains(panelWindow()));
    ASSERT_TRUE(stacking.contains(foreign.window));
    // This list runs from the bottom window to the top one, so the greater index is the one above.
    EXPECT_GT(stacking.indexOf(panelWindow()), stacking.indexOf(foreign.window));
    const QList<uint32_t> states = probe.cardinals(panelWindow(), "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(states.contains(probe.atom(state))) << state;
    // Openbox keeps "sticky" as the desktop number of all desktops.
    EXPECT_EQ(probe.cardinals(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), QList<uint32_t>{0xFFFFFFFFu});

    // What the screen shows where the panel overlaps the foreign window is the panel.
    ASSERT_TRUE(waitUntil([&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // The point is 80 to the right and 40 below the panel's corner, in its header, and also to
        // the right of and below the foreign window's corner. The loop repeats the shot because
        // painting may lag behind mapping.
        return shot.pixelColor(400, 160) == kHeaderColor;
    }));
    if (qEnvironmentVariableIsSet("VELMO_SCREENSHOT_DIR"))
        QGuiApplication::primaryScreen()->grabWindow(0).save(qEnvironmentVariable("VELMO_SCREENSHOT_DIR") +
                                                              QStringLiteral("/panel-at-cursor.png"));

    // On another desktop the foreign window has to disappear while the panel stays. Waiting for
    // the first makes the check of the second mean something, since the switch has then taken
    // effect.
    ASSERT_TRUE(xdotool({"set_desktop", "1"}));
    ASSERT_TRUE(waitUntil([&] { return probe.cardinals(probe.root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL) == QList<uint32_t>{1}; }));
    EXPECT_TRUE(waitUntil([&] { return !probe.isViewable(foreign.window); }));
    EXPECT_TRUE(probe.isViewable(panelWindow()));
    ASSERT_TRUE(xdotool({"set_desktop", "0"}));
    ASSERT_TRUE(waitUntil([&] { return probe.isViewable(foreign.window); }));

    // It can take the focus from the foreign window.
    panel->activateWindow();
    // The window manager and Qt must agree, as each learns of the activation on its own.
    EXPECT_TRUE(waitUntil([&] { return probe.activeWindow() == panelWindow() && QApplication::activeWindow() == panel.get(); }));
}

TEST_F(X11Panel, DraggingTheHeaderMovesThePanel)
{
    panel->move(200, 100);
    panel->show();
    ASSERT_TRUE(waitForPanelAt(QRect(QPoint(200, 100), panel->size())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    // Half way down the header, counted from the panel's top at 100.
    const int headerY = 100 + PasteViewController::kHeaderHeight / 2;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "380", QString::number(headerY)}));
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == QPoint(380, headerY); }));
    // Moves the panel from (200, 100) to (350, 180); the size must stay as it was.
    ASSERT_TRUE(dragBy(150, 80));
    EXPECT_TRUE(waitForPanelAt(QRect(QPoint(350, 180), panel->size()))) << probe.rootGeometry(panelWindow()).x() << ","
                                                                       << probe.rootGeometry(panelWindow()).y();
    EXPECT_TRUE(waitUntil([&] { return panel->pos() == QPoint(350, 180); }));
}

TEST_F(X11Panel, RestorePanelRectPutsItExactlyAtTheSavedFrame)
{
    panel->move(50, 50);
    panel->show();
    ASSERT_TRUE(waitForPanelAt(QRect(QPoint(50, 50), panel->size())));
    // None of these numbers would come out of a default position, so finding the panel there shows
    // that the saved frame was used.
    AppSettings::setRect(QRectF(611, 133, 401, 517), rawValue(AppSettingsKey::floatWindowRect));
    FloatPanelPositioning::placeFloatPanel(panel.get(), PasteFloatPanel::AppearPosition::lastPosition, nullptr);
    EXPECT_TRUE(waitForPanelAt(QRect(611, 133, 401, 517)));
    EXPECT_EQ(panel->geometry(), QRect(611, 133, 401, 517));

    // The frame the delegate records on resign-key reads back the same.
    FloatPanelPositioning::recordFloatWindowRect(panel.get());
    // The stored text has the same form that restoring reads, so a recorded frame can be restored
    // later without loss.
    EXPECT_EQ(AppSettings::sharedDefaults().string(rawValue(AppSettingsKey::floatWindowRect)),
              QStringLiteral("{{611, 133}, {401, 517}}"));

    // Off every screen now: the status item is unknown here, so the safe position.
    AppSettings::setRect(QRectF(5000, 133, 401, 517), rawValue(AppSettingsKey::floatWindowRect));
    // The panel keeps its current 401 x 517 and is centred: (1600 - 401) / 2 = 599.5 and (1000 -
    // 517) / 2 = 241.5, both rounded up to give (600, 242).
    FloatPanelPositioning::placeFloatPanel(panel.get(), PasteFloatPanel::AppearPosition::lastPosition, nullptr);
    EXPECT_TRUE(waitForPanelAt(QRect(600, 242, 401, 517)));
}

TEST_F(X11Panel, ItsCornerResizesItAndItKeepsItsStatesWhenShownAgain)
{
    // The bottom right corner is at (560, 700), so the pointer position used below is 8 in from
    // both edges.
    panel->setGeometry(200, 100, 360, 600);
    panel->show();
    ASSERT_TRUE(waitForPanelAt(QRect(200, 100, 360, 600)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    // Inside the corner handle and inside the rounded corner.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "552", "692"}));
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == QPoint(552, 692); }));
    // The top left corner stays in place and the size grows by the drag: 360 + 40 = 400 and 600 +
    // 50 = 650.
    ASSERT_TRUE(dragBy(40, 50));
    EXPECT_TRUE(waitForPanelAt(QRect(200, 100, 400, 650))) << probe.rootGeometry(panelWindow()).width() << "x"
                                                          << probe.rootGeometry(panelWindow()).height();

    // Hidden and shown again (the window manager drops the states of a hidden window).
    panel->hide();
    // Showing the panel before the server has unmapped it would not test a second mapping, so the
    // test waits for this first.
    ASSERT_TRUE(waitUntil([&] { return !probe.isViewable(panelWindow()); }));
    panel->show();
    ASSERT_TRUE(waitUntil([&] { return probe.isViewable(panelWindow()); }));
    // The window can be viewable before the manager has put its states back, so they are waited
    // for instead of read once.
    ASSERT_TRUE(waitUntil([&] {
        const QList<uint32_t> states = probe.cardinals(panelWindow(), "_NET_WM_STATE", XCB_ATOM_ATOM);
        return states.contains(probe.atom("_NET_WM_STATE_SKIP_TASKBAR")) && states.contains(probe.atom("_NET_WM_STATE_ABOVE"));
    }));
    // The window manager takes the desktop from a message of its own, after the states.
    EXPECT_TRUE(waitUntil([&] {
        return probe.cardinals(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == QList<uint32_t>{0xFFFFFFFFu};
    })) << probe.cardinals(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL).value(0);
}
