// Turning the quick preview into a pinned window by dragging its toolbar,
// with the pointer driven through the X server.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Velmo/Browser/QuickPreview.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "TestSupport/X11TestSupport.h"

#include <QWindow>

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

class X11QuickPreviewDetach : public BrowserFixture {};

TEST_F(X11QuickPreviewDetach, DraggingTheToolbarLeavesOnePinnedWindowWhereThePreviewWas)
{
    PinnedPreviewWindowManager manager(*settings);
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
    const QPoint grab = toolbar->mapToGlobal(QPoint(6, toolbar->height() / 2));

    ASSERT_TRUE(pointerTo(grab));
    ASSERT_TRUE(xdo({QStringLiteral("mousedown"), QStringLiteral("1")}));
    // The move that detaches may find the preview gone: its outcome is not asked.
    for (int step = 1; step <= 4 && manager.registry().count() == 0; ++step) {
        pointerTo(grab - QPoint(5 * step, 0), false);
        testsupport::waitUntil([&] { return manager.registry().count() == 1; }, 1000);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.registry().count() == 1; }, 10000));
    ASSERT_TRUE(xdo({QStringLiteral("mouseup"), QStringLiteral("1")}));

    EXPECT_TRUE(testsupport::waitUntil([&] { return !preview.isOpen(); }));
    ASSERT_EQ(manager.registry().count(), 1);
    PinnedPreviewPanel* panel = manager.registry().controller(browser->dataSource()->identifier(0))->window();
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, 10000));
    drain();
    EXPECT_EQ(panel->size(), content.size());
    // Its content exactly where the preview's was.
    EXPECT_EQ(panel->geometry(), content);
    EXPECT_TRUE(panel->isVisible());
}

} // namespace
