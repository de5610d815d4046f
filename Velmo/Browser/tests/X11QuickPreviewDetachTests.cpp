// Turning the quick preview into a pinned window by dragging its toolbar,
// with the pointer driven through the X server and openbox moving windows.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Velmo/Browser/QuickPreview.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "TestSupport/X11TestSupport.h"

#include <QSet>
#include <QWindow>

#include <xcb/xcb.h>

using namespace browsertest;

namespace {

bool xdo(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

bool pointerTo(QPoint at, bool sync = true)
{
    QStringList args{QStringLiteral("mousemove")};
    if (sync)
        args << QStringLiteral("--sync");
    return xdo(args << QString::number(at.x()) << QString::number(at.y()));
}

// The root position of a window's top-left corner, from the X server.
QPoint rootPosition(xcb_window_t window)
{
    xcb_connection_t* c = platform::x11::Connection::shared()->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    const QPoint at = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-100000, -100000);
    free(reply);
    return at;
}

// The windows the window manager manages for this process.
QSet<xcb_window_t> managedWindowsOfThisProcess()
{
    platform::x11::Connection* connection = platform::x11::Connection::shared();
    xcb_connection_t* c = connection->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    QSet<xcb_window_t> ours;
    auto* list = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, connection->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (!list)
        return ours;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
    for (int i = 0; i < xcb_get_property_value_length(list) / 4; ++i) {
        auto* pid = xcb_get_property_reply(
            c, xcb_get_property(c, 0, ids[i], connection->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (pid && xcb_get_property_value_length(pid) == 4
            && *static_cast<const uint32_t*>(xcb_get_property_value(pid)) == uint32_t(QCoreApplication::applicationPid()))
            ours.insert(ids[i]);
        free(pid);
    }
    free(list);
    return ours;
}

class X11QuickPreviewDetach : public BrowserFixture {
protected:
    void dragTheToolbar(bool windowFollowsPointerItself);
};

TEST_F(X11QuickPreviewDetach, DraggingTheToolbarLeavesOnePinnedWindowWhereThePreviewWasThatFollowsThePointer)
{
    dragTheToolbar(false);
}

// Where a window manager cannot move windows for a program.
TEST_F(X11QuickPreviewDetach, WithoutTheWindowManagersMoveTheWindowFollowsThePointerItself)
{
    dragTheToolbar(true);
}

void X11QuickPreviewDetach::dragTheToolbar(bool windowFollowsPointerItself)
{
    PinnedPreviewWindowManager manager(*settings);
    manager.detachedWindowsFollowPointerThemselves = windowFollowsPointerItself;
    // A preview whose window, frame and all, fits on the screen.
    settings->setString(QStringLiteral("quickPreviewSize"), QStringLiteral("{600, 400}"));
    insertItems(2);
    showBrowser({360, 600});
    browser->window()->move(700, 40);
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->window()->windowHandle()->isExposed(); }, 10000));
    browser->selectItemManually(0, false, false);
    QuickPreview& preview = *browser->quickPreview();
    preview.setPinnedPreviewManager(&manager);
    browser->showQuickPreview();
    ASSERT_TRUE(preview.isOpen());
    QuickPreviewPopover* popover = preview.popover();
    ASSERT_TRUE(testsupport::waitUntil([&] { return popover->windowHandle() && popover->windowHandle()->isExposed(); }, 10000));
    drain();
    const QRect content = popover->contentFrame();
    QWidget* toolbar = popover->controller()->toolbar();
    ASSERT_TRUE(testsupport::waitUntil([&] { return toolbar->isVisible() && toolbar->y() + toolbar->height() <= popover->controller()->height(); }));
    const QPoint grab = toolbar->mapToGlobal(QPoint(30, toolbar->height() / 2));

    ASSERT_TRUE(pointerTo(grab));
    ASSERT_TRUE(xdo({QStringLiteral("mousedown"), QStringLiteral("1")}));
    // One move past the detach distance: the pointer's place on the preview
    // then is its place on the window from there on.
    const QPoint detached = grab + QPoint(20, 0);
    ASSERT_TRUE(pointerTo(detached));
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.registry().count() == 1; }, 10000));
    EXPECT_FALSE(preview.isOpen());
    PinnedPreviewPanel* panel = manager.registry().controller(browser->dataSource()->identifier(0))->window();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, 10000));
    const auto id = xcb_window_t(panel->winId());
    // Its content exactly where the preview's was.
    EXPECT_TRUE(testsupport::waitUntil([&] { return rootPosition(id) == content.topLeft(); }, 10000))
        << "at " << rootPosition(id).x() << "," << rootPosition(id).y();
    EXPECT_EQ(panel->size(), content.size());

    // The drag goes on: the window moves with the pointer once the window
    // manager (or the window) has taken the pointer over; each move after
    // that places it.
    const QPoint end = detached + QPoint(120, 160);
    const QPoint expected = content.topLeft() + (end - detached);
    bool followed = false;
    for (int attempt = 0; attempt < 10 && !followed; ++attempt) {
        ASSERT_TRUE(pointerTo(end + QPoint(0, attempt % 2)));
        followed = testsupport::waitUntil([&] { return rootPosition(id) == expected + QPoint(0, attempt % 2); }, 2000);
        if (followed && attempt % 2) {
            ASSERT_TRUE(pointerTo(end));
            followed = testsupport::waitUntil([&] { return rootPosition(id) == expected; }, 10000);
        }
    }
    EXPECT_TRUE(followed) << "at " << rootPosition(id).x() << "," << rootPosition(id).y() << ", expected "
                          << expected.x() << "," << expected.y();
    ASSERT_TRUE(xdo({QStringLiteral("mouseup"), QStringLiteral("1")}));

    // The move has ended where the drag did: the pointer moving on leaves it.
    ASSERT_TRUE(pointerTo(end + QPoint(40, 40)));
    drain();
    EXPECT_EQ(rootPosition(id), expected);
    EXPECT_TRUE(testsupport::waitUntil([&] { return panel->geometry().topLeft() == expected; }, 10000));
    // Exactly one pinned window, beside the browser's own.
    EXPECT_EQ(manager.registry().count(), 1);
    const QSet<xcb_window_t> windows{xcb_window_t(browser->window()->winId()), id};
    EXPECT_TRUE(testsupport::waitUntil([&] { return managedWindowsOfThisProcess() == windows; }, 10000))
        << managedWindowsOfThisProcess().size() << " windows";
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isFollowingPointer());

    // Closed, it leaves the screen (and the next test).
    panel->close();
    EXPECT_EQ(manager.registry().count(), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return managedWindowsOfThisProcess() == QSet<xcb_window_t>{xcb_window_t(browser->window()->winId())};
    }, 10000));
}

} // namespace
