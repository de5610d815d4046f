// The HUD on a real X server with a window manager: it floats above the
// application in use on every desktop and never takes its keyboard.

#include "HUDKit/HUD.h"
#include "HUDKit/HUDPresenter.h"
#include "HUDKit/HUDState.h"

#include "HUDTestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <xcb/xcb.h>

#include <vector>

namespace {

xcb_connection_t* connection() { return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection(); }

xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

xcb_atom_t atom(const char* name)
{
    auto* r = xcb_intern_atom_reply(connection(), xcb_intern_atom(connection(), 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

std::vector<uint32_t> property32(xcb_window_t window, const char* name)
{
    auto* r = xcb_get_property_reply(connection(),
                                     xcb_get_property(connection(), 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                     nullptr);
    std::vector<uint32_t> values;
    if (r && r->format == 32) {
        auto* data = static_cast<uint32_t*>(xcb_get_property_value(r));
        values.assign(data, data + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
}

bool contains(const std::vector<uint32_t>& values, uint32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

xcb_window_t activeWindow()
{
    const auto v = property32(root(), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v.front();
}

bool viewable(xcb_window_t window)
{
    auto* r = xcb_get_window_attributes_reply(connection(), xcb_get_window_attributes(connection(), window), nullptr);
    const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    free(r);
    return v;
}

QString atomNames(const std::vector<uint32_t>& atoms)
{
    QStringList names;
    for (uint32_t a : atoms) {
        auto* r = xcb_get_atom_name_reply(connection(), xcb_get_atom_name(connection(), a), nullptr);
        names << (r ? QString::fromLatin1(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : QString());
        free(r);
    }
    return names.join(QLatin1Char(' '));
}

bool xdotool(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

// The probe window, a client of another process.
class Probe {
public:
    Probe()
    {
        process.start(QStringLiteral(VELMO_FOCUS_PROBE), {});
        EXPECT_TRUE(process.waitForStarted(5000));
        // A generous bound: a loaded machine can take long to start a Qt program.
        EXPECT_TRUE(testsupport::waitUntil([this] {
            read();
            return window != 0;
        }, 30000)) << process.readAllStandardError().constData();
    }
    ~Probe()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    void read()
    {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("window "))
                window = line.mid(7).toUInt();
            else if (line.startsWith("key "))
                ++keys;
            else if (line.startsWith("button "))
                ++buttons;
        }
    }

    QProcess process;
    xcb_window_t window = 0;
    int keys = 0;
    int buttons = 0;
};

TEST(X11HUDTest, StatusFloatsAboveTheActiveWindowOnEveryDesktopWithoutTakingItsKeyboard)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ManualHUDClock clock; // the HUD stays until the test is done with it
    Probe probe;
    ASSERT_NE(probe.window, 0u);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(probe.window)}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return activeWindow() == probe.window; }));

    HUD::showStatus("Copied", HUDStyle::Info, HUDPlacement::Card, std::chrono::seconds(30));
    QWidget* panel = HUDPresenter::shared().panel();
    ASSERT_TRUE(panel);
    const xcb_window_t hud = xcb_window_t(panel->winId());
    // Managed by the window manager (it publishes the allowed actions): above
    // and on every desktop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !property32(hud, "_NET_WM_ALLOWED_ACTIONS").empty(); }));
    EXPECT_TRUE(contains(property32(hud, "_NET_WM_STATE"), atom("_NET_WM_STATE_ABOVE")))
        << atomNames(property32(hud, "_NET_WM_STATE")).toStdString();
    EXPECT_TRUE(contains(property32(hud, "_NET_WM_DESKTOP"), 0xFFFFFFFF));
    EXPECT_TRUE(contains(property32(hud, "_NET_WM_WINDOW_TYPE"), atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return viewable(hud); }));

    // Stacked above the probe.
    const auto stacking = property32(root(), "_NET_CLIENT_LIST_STACKING");
    const auto probeAt = std::find(stacking.begin(), stacking.end(), probe.window);
    const auto hudAt = std::find(stacking.begin(), stacking.end(), hud);
    ASSERT_NE(probeAt, stacking.end());
    ASSERT_NE(hudAt, stacking.end());
    EXPECT_GT(hudAt, probeAt);

    // The keyboard stays with the application in use: the HUD tells the
    // window manager it takes no input, and the probe stays active.
    const auto hints = property32(hud, "WM_HINTS");
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & 1) << "no input hint";
    EXPECT_EQ(hints[1], 0u);
    EXPECT_EQ(activeWindow(), probe.window);
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "hud"}));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        probe.read();
        return probe.keys >= 3;
    })) << "typed keys did not reach the focused window";
    EXPECT_EQ(activeWindow(), probe.window);

    // On another desktop the HUD is still there; the probe is not.
    ASSERT_TRUE(xdotool({"set_desktop", "1"}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !viewable(probe.window); }));
    EXPECT_TRUE(viewable(hud));
    ASSERT_TRUE(xdotool({"set_desktop", "0"}));

    HUD::dismiss();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !viewable(hud); }));
}

TEST(X11HUDTest, BlockingHUDSwallowsClicksUntilDismissed)
{
    ManualHUDClock clock;
    Probe probe;
    ASSERT_NE(probe.window, 0u);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(probe.window)}));

    HUD::showActivity("Preparing", HUDPlacement::Card, true);
    QWidget* panel = HUDPresenter::shared().panel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return viewable(xcb_window_t(panel->winId())); }));
    EXPECT_EQ(panel->geometry(), QGuiApplication::primaryScreen()->geometry());
    // No compositor here: the HUD holds the pointer once it is on screen.
    ASSERT_TRUE(testsupport::waitUntil([] { return QWidget::mouseGrabber() == HUDPresenter::shared().root(); }));
    const QStringList clickProbe = {"mousemove", "--window", QString::number(probe.window), "20", "20", "click", "1"};
    ASSERT_TRUE(xdotool(clickProbe)); // swallowed by the HUD
    HUD::dismiss();
    ASSERT_TRUE(xdotool(clickProbe)); // reaches the probe
    ASSERT_TRUE(testsupport::waitUntil([&] {
        probe.read();
        return probe.buttons >= 1;
    }));
    // Events arrive in order: a first click that got through would be counted by now.
    EXPECT_EQ(probe.buttons, 1);
}

} // namespace
