/*
 * Checks pinned preview windows against a running X11 window manager: stacking, focus, closing by
 * keyboard and the place of the frame. The windows are made through PinnedPreviewWindowManager,
 * while the results are read from properties on the X server, so what is tested is what the window
 * manager did and not what Qt believes. It answers in its own time, so expected states are polled
 * for. Key presses and activations come from xdotool, as they would from a user.
 */
#include "Velmo/Previews/tests/PreviewsTestSupport.h"

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

using namespace previewtest;
using testsupport::waitUntil;

namespace {

bool xdotool(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

// Reads a list of windows from the first screen's root window. A request that fails or a property
// that is not set gives an empty list, so callers that poll simply try again.
QList<xcb_window_t> windowList(const char* property)
{
    platform::x11::Connection* connection = platform::x11::Connection::shared();
    xcb_connection_t* c = connection->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    QList<xcb_window_t> windows;
    // Offset and length count 32-bit units, so this fetches up to 1024 windows. With no place
    // given for an error, a failed request just returns null.
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, connection->atom(property), XCB_ATOM_WINDOW, 0, 1024),
                                         nullptr);
    if (reply) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        // The length is in bytes and an id takes four: 12 bytes are 3 windows.
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            windows << ids[i];
        // The caller owns an xcb reply and releases it with free(); the ids have been copied by
        // now.
        free(reply);
    }
    return windows;
}

bool keptAbove(xcb_window_t window)
{
    return testsupport::keptAbove(platform::x11::Connection::shared()->xcb(), window);
}

// Whether `upper` lies above `lower` in the window manager's stacking order.
bool stackedAbove(xcb_window_t upper, xcb_window_t lower)
{
    const QList<xcb_window_t> stacking = windowList("_NET_CLIENT_LIST_STACKING");
    const qsizetype u = stacking.indexOf(upper);
    const qsizetype l = stacking.indexOf(lower);
    // The stacking list runs from bottom to top, so a later index is higher up. A window not in
    // the list has index -1 and makes the answer false in either role.
    return u >= 0 && l >= 0 && u > l;
}

xcb_window_t activeWindow() { return platform::activeWindow(platform::x11::Connection::shared()); }

class X11PinnedPreview : public PreviewFixture {
protected:
    void SetUp() override
    {
        PreviewFixture::SetUp();
        manager = std::make_unique<PinnedPreviewWindowManager>(*settings);
    }
    void TearDown() override
    {
        // The manager works with the fixture's settings, so it goes before them, and the events
        // its closing windows leave behind are handled in between.
        manager.reset();
        drainEvents();
        PreviewFixture::TearDown();
    }
    std::unique_ptr<PinnedPreviewWindowManager> manager;
};

TEST_F(X11PinnedPreview, PinnedFloatsWithoutTakingFocusUnpinnedIsCoveredCtrlWCloses)
{
    testsupport::ForeignWindow editor("Editor", 4242);
    // The other window has to be active beforehand, or its keeping the focus would prove nothing.
    ASSERT_TRUE(editor.activate());
    const platform::ObjectPtr item = captured({{QStringLiteral("public.utf8-plain-text"), "kept in view"}});

    // Over the other program's window.
    manager->showPinnedPreview(item, QRect(60, 60, 420, 300), std::nullopt);
    PinnedPreviewWindowController* controller = manager->registry().controller(item->objectID());
    ASSERT_TRUE(controller);
    PinnedPreviewPanel* panel = controller->window();
    const auto id = xcb_window_t(panel->winId());
    // Only once the window is in this list has the window manager taken charge of it, and only
    // then do its state and stacking mean anything.
    ASSERT_TRUE(waitUntil([&] { return windowList("_NET_CLIENT_LIST").contains(id); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return keptAbove(id); }, 10000));
    // The other program keeps the focus, and pinned windows stay above it.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    // That something does not happen cannot be waited for, so a few rounds of events first give a
    // focus change the chance to show.
    EXPECT_EQ(activeWindow(), editor.window);
    ASSERT_TRUE(editor.activate());
    EXPECT_TRUE(waitUntil([&] { return stackedAbove(id, editor.window); }, 10000));

    // Unpinned: an ordinary window, the active program's window covers it.
    controller->onTogglePinned();
    // The id from before is still used after this, so unpinning has to change the existing window
    // and not replace it.
    ASSERT_TRUE(waitUntil([&] { return !keptAbove(id); }, 10000));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(editor.window)}));
    EXPECT_TRUE(waitUntil([&] { return stackedAbove(editor.window, id); }, 10000));

    // Focused by the user, Ctrl+W closes it; Ctrl+Shift+W first passes.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(id)}));
    // Both the window manager and Qt must regard the window as active before keys are sent;
    // otherwise they could go to the editor or find no shortcut to trigger.
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == id && panel->isActiveWindow(); }, 10000));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+w"}));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // Checked after some rounds of events, so a close set off by the wrong combination would have
    // taken effect.
    EXPECT_TRUE(manager->hasWindow(item));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+w"}));
    EXPECT_TRUE(waitUntil([&] { return !manager->hasWindow(item); }, 10000));
}

// The window manager's frame of `window` in root coordinates: its own
// place less the frame extents it set; empty before it has framed it.
QRect frameOnScreen(xcb_window_t window)
{
    platform::x11::Connection* connection = platform::x11::Connection::shared();
    xcb_connection_t* c = connection->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Four 32-bit values are asked for, the number a complete property holds.
    auto* extents = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, connection->atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    // A window's own geometry is relative to its parent, which is the frame once the window
    // manager has put it in one. Translating its origin gives the place on the root window.
    auto* place = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    QRect frame;
    // 16 bytes are the four extents; a property not set yet has length 0 and leaves the frame
    // empty.
    if (extents && xcb_get_property_value_length(extents) >= 16 && geometry && place) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(extents)); // left, right, top, bottom
        // QMargins takes left, top, right, bottom, hence the order 0, 2, 1, 3. A 420 x 300 window
        // at (100, 100) with extents 1, 1, 24, 1 has the frame (99, 76), 422 x 325.
        frame = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height)
                    .marginsAdded(QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3])));
    }
    // free() accepts null, so this covers replies that failed as well.
    free(extents);
    free(geometry);
    free(place);
    return frame;
}

// A pinned window that takes the place of a preview at the screen's edges
// keeps its title bar and its whole frame on screen.
TEST_F(X11PinnedPreview, APinnedWindowAtTheScreensEdgesHasItsWholeFrameOnScreen)
{
    // Leaves out panels and docks. The rectangle is compared directly with X11 pixels, which fits
    // a device pixel ratio of 1.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // right() is the last column inside the screen, so a 420 wide window that ends there starts at
    // right() - 419; the height works the same way with 299.
    const struct {
        const char* where;
        QRect preview;
    } rows[] = {
        {"top left corner", QRect(screen.left(), screen.top(), 420, 300)},
        {"bottom right corner", QRect(screen.right() - 419, screen.bottom() - 299, 420, 300)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        const platform::ObjectPtr item = captured({{QStringLiteral("public.utf8-plain-text"), row.where}});
        manager->showPinnedPreview(item, row.preview, std::nullopt);
        PinnedPreviewWindowController* controller = manager->registry().controller(item->objectID());
        ASSERT_TRUE(controller);
        const auto id = xcb_window_t(controller->window()->winId());
        ASSERT_TRUE(waitUntil([&] { return windowList("_NET_CLIENT_LIST").contains(id); }, 10000));
        ASSERT_TRUE(waitUntil([&] { return !frameOnScreen(id).isEmpty(); }, 10000));
        // Polled, because the window may still be moved after it was first framed.
        EXPECT_TRUE(waitUntil([&] { return screen.contains(frameOnScreen(id)); }, 10000))
            << "frame " << frameOnScreen(id).y() << "," << frameOnScreen(id).x() << " on " << screen.width() << "x"
            << screen.height();
        const QRect frame = frameOnScreen(id);
        EXPECT_GT(frame.height(), controller->window()->height()) << "the title bar counts";
        // A screenshot is saved only when the variable names a folder; the first row gives
        // pinned-at-top-left-corner.png.
        if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                dir + QStringLiteral("/pinned-at-%1.png").arg(QString::fromLatin1(row.where).replace(u' ', u'-')));
        // Closed before the next row, so that only one pinned window is on screen at a time.
        controller->window()->close();
        ASSERT_TRUE(waitUntil([&] { return !manager->hasWindow(item); }, 10000));
    }
}

} // namespace
