/*
 * Checks how large a quick preview opens and how its resize handles change the popover around it.
 * The first part feeds a table of content, stored and screen sizes to quickPreviewInitialSize. The
 * second places a real popover beside an anchor window on a made-up screen, sends mouse events to
 * the handles and compares the popover's geometry and the stored size. Positions in those tests
 * build on one another, since each drag starts from where the last one ended.
 */
#include "Velmo/Previews/tests/PreviewsTestSupport.h"

#include "Velmo/Previews/QuickPreviewController.h"
#include "Velmo/Previews/QuickPreviewSize.h"

#include <QMouseEvent>
#include <QVBoxLayout>

using namespace previewtest;

namespace {

TEST(QuickPreviewSize, FirstSizeFollowsStoredSizeContentAndScreen)
{
    struct Case {
        const char* name;
        std::optional<QSizeF> content;
        std::optional<QSizeF> stored;
        QSizeF screen;
        QSizeF expected;
    };
    const QSizeF screen(1440, 900);
    // On 1440 x 900 the numbers are: 40 % of the width is 576, 60 % of the height 540, half the
    // width 720 and 90 % of the width 1296. Content of 4000 x 3000 is scaled by 720 / 4000 = 540 /
    // 3000 = 0.18. On 500 x 400 the 90 % limit, 450 x 360, lies below the usual minimum of 600 x
    // 400 and takes its place.
    const Case cases[] = {
        {"nothing known: 576 raised to 600, 540", std::nullopt, std::nullopt, screen, {600, 540}},
        {"small content grows to the minimum", QSizeF(300, 200), std::nullopt, screen, {600, 400}},
        {"large content scaled by 0.18", QSizeF(4000, 3000), std::nullopt, screen, {720, 540}},
        {"stored size clamped", QSizeF(300, 200), QSizeF(2000, 100), screen, {1296, 400}},
        {"stored {0, 0} ignored", QSizeF(4000, 3000), QSizeF(0, 0), screen, {720, 540}},
        {"stored negative side ignored", std::nullopt, QSizeF(700, -1), screen, {600, 540}},
        {"zero content counts as none", QSizeF(0, 300), std::nullopt, screen, {600, 540}},
        {"tiny screen: 90 % is also the minimum", QSizeF(100, 100), std::nullopt, {500, 400}, {450, 360}},
        {"tiny screen, stored size", std::nullopt, QSizeF(2000, 2000), {500, 400}, {450, 360}},
        {"half rounds away from zero", QSizeF(600.5, 500), std::nullopt, screen, {601, 500}},
        {"below half rounds down", QSizeF(600.4, 500), std::nullopt, screen, {600, 500}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quickPreviewInitialSize(c.content, c.stored, c.screen), c.expected) << c.name;
}

// A popover window holding a preview beside an anchor window, on a fake
// 1440 x 900 screen.
class QuickPreviewHandles : public PreviewFixture {
protected:
    void SetUp() override
    {
        PreviewFixture::SetUp();
        anchorWindow = std::make_unique<QWidget>();
        anchorWindow->setGeometry(900, 100, 300, 600);
        anchorWindow->show();
        popover = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(popover.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The popover is the parent and so owns the preview; the plain pointer is valid until the
        // popover is destroyed.
        preview = new QuickPreviewController(*settings, QuickPreviewController::Presentation::popover, popover.get());
        layout->addWidget(preview);
        preview->popover = popover.get();
        preview->anchorView = anchorWindow.get();
        // Relative to the anchor view, so on screen the rectangle starts at x 900 + 10 = 910, the
        // edge the room beside it is measured from.
        preview->anchorRect = QRect(10, 200, 280, 80);
        // Reads the member at each call, so a test can change the screen halfway through by
        // assigning screenArea.
        preview->screenAreaProvider = [this] { return screenArea; };
        preview->currentContentSize = preview->loadPreview(captured({{QStringLiteral("public.utf8-plain-text"), "handles"}}));
        // Left of the anchor: x 900 - 8 - 600.
        popover->setGeometry(292, 150, 600, 400);
        popover->show();
        drainEvents();
        // Called once the popover is placed and shown, as the side of the anchor it lies on
        // follows from its position.
        preview->didAppear();
    }
    void TearDown() override
    {
        // The popover goes first, because the preview in it points at the anchor window; the base
        // fixture, whose settings the preview uses, goes last.
        popover.reset();
        anchorWindow.reset();
        PreviewFixture::TearDown();
    }

    // As the tests use them: 0 is the top edge, 1 the bottom edge, 2 the side away from the
    // anchor, 3 the top and 4 the bottom corner on that side.
    QuickPreviewResizeHandle* handle(int index) const { return preview->resizeHandles()[size_t(index)]; }

    // A move names no button of its own and only reports those held, as Qt does for real moves.
    // The cast to QObject is needed because event() is protected in QWidget but public in QObject.
    static void send(QWidget* target, QEvent::Type type, QPointF global, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        const QPointF local = target->mapFromGlobal(global);
        QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          buttons, Qt::NoModifier);
        // Straight to the handle: delivery through the application rounds
        // positions to whole pixels, and fractions are what some cases need.
        static_cast<QObject*>(target)->event(&event);
    }
    // Presses a handle at its centre, moves by `by` and releases.
    void drag(QuickPreviewResizeHandle* h, QPointF by)
    {
        // Worked out once in global coordinates: the handle moves along as the popover is resized,
        // so a position taken from it later would no longer be the starting point.
        const QPointF start = h->mapToGlobal(QPointF(h->width() / 2.0, h->height() / 2.0));
        send(h, QEvent::MouseButtonPress, start);
        send(h, QEvent::MouseMove, start + by);
        send(h, QEvent::MouseButtonRelease, start + by, Qt::NoButton);
    }
    // Text such as "{600, 400}", or empty when no size is stored.
    std::optional<QString> stored() const { return settings->string(QStringLiteral("quickPreviewSize")); }

    // The made-up screen the preview is told about; the windows themselves are still placed on the
    // real one.
    QRect screenArea{0, 0, 1440, 900};
    std::unique_ptr<QWidget> anchorWindow;
    std::unique_ptr<QWidget> popover;
    QuickPreviewController* preview = nullptr;
};

TEST_F(QuickPreviewHandles, PressAndReleaseStoresTheSizeDoubleClickForgetsIt)
{
    // The steps below count on the preview lying left of the anchor, which makes its left edge the
    // movable one.
    ASSERT_TRUE(preview->isPreviewAtLeadingSide());
    // A press and release without movement still stores the current size.
    drag(handle(1), {0, 0});
    EXPECT_EQ(stored(), QStringLiteral("{600, 400}"));

    // The bottom edge follows the pointer down by 50.
    drag(handle(1), {0, 50});
    EXPECT_EQ(popover->size(), QSize(600, 450));
    EXPECT_EQ(popover->y(), 150) << "the top stays";
    EXPECT_EQ(stored(), QStringLiteral("{600, 450}"));
    // The top edge up by 30: taller, the bottom stays.
    drag(handle(0), {0, -30});
    // The top goes from 150 to 120 and the height from 450 to 480, so the bottom stays at 600.
    EXPECT_EQ(popover->geometry(), QRect(292, 120, 600, 480));
    // The leading corner out by 40 and down by 20: the right edge stays.
    drag(handle(4), {-40, 20});
    // x goes from 292 to 252 and the width from 600 to 640, which keeps the right edge at 892. The
    // height grows from 480 to 500.
    EXPECT_EQ(popover->geometry(), QRect(252, 120, 640, 500));

    const QPointF middle = handle(2)->mapToGlobal(QPointF(2, 20));
    send(handle(2), QEvent::MouseButtonDblClick, middle);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(popover->size(), QSize(600, 400)) << "the smallest size, for a short text";
    EXPECT_EQ(popover->x() + popover->width(), 892) << "the edge by the anchor stays";
}

TEST_F(QuickPreviewHandles, LessThanAPointChangesNothing)
{
    // Each axis stays below one point in both drags, so neither may shift the popover or add up
    // with the other.
    drag(handle(2), {-0.5, 0});
    drag(handle(1), {0.4, 0.5});
    EXPECT_EQ(popover->geometry(), QRect(292, 150, 600, 400));
}

TEST_F(QuickPreviewHandles, TheRoomBesideTheAnchorLimitsTheWidthOnlyWhenItIsWide)
{
    // Room left of the anchor: 910 - 0 - 24 = 886 ≥ 600.
    ASSERT_EQ(preview->availableSideWidth(), 886.0);
    // Asks for 600 + 600 = 1200 and is held at the 886 available.
    drag(handle(2), {-600, 0});
    EXPECT_EQ(popover->width(), 886);

    // A narrower room (a screen starting at x 500: 386) does not limit it.
    screenArea = QRect(500, 0, 1440, 900);
    // 910 - 500 - 24 = 386 is less than the minimum width of 600, so it cannot serve as a limit.
    ASSERT_EQ(preview->availableSideWidth(), 386.0);
    drag(handle(2), {-300, 0});
    // 886 + 300 = 1186, past the room beside the anchor but within 90 % of the screen's width,
    // 1296.
    EXPECT_EQ(popover->width(), 1186);
}

TEST_F(QuickPreviewHandles, WidthHandlesFollowTheFarSideAndMirrorTheirCursors)
{
    EXPECT_EQ(handle(2)->geometry().left(), 0);
    EXPECT_EQ(handle(2)->cursor().shape(), Qt::SizeHorCursor);
    EXPECT_EQ(handle(3)->cursor().shape(), Qt::SizeFDiagCursor) << "top-left";
    EXPECT_EQ(handle(4)->cursor().shape(), Qt::SizeBDiagCursor) << "bottom-left";

    // The preview flips to the right of the anchor.
    popover->move(1210, 150);
    drainEvents();
    // The anchor window ends at x 1200, so at 1210 the preview lies to its right. The side is
    // worked out anew by this call.
    preview->updateResizeHandleSide();
    EXPECT_FALSE(preview->isPreviewAtLeadingSide());
    // QRect::right() is the last column inside the rectangle, hence the width less one.
    EXPECT_EQ(handle(2)->geometry().right(), preview->width() - 1);
    EXPECT_EQ(handle(3)->cursor().shape(), Qt::SizeBDiagCursor) << "top-right";
    EXPECT_EQ(handle(4)->cursor().shape(), Qt::SizeFDiagCursor) << "bottom-right";
    // Dragging the right edge right widens it, the left edge stays.
    drag(handle(2), {40, 0});
    EXPECT_EQ(popover->geometry(), QRect(1210, 150, 640, 400));
}

TEST_F(QuickPreviewHandles, TheWindowPresentationHasNoHandles)
{
    QuickPreviewController window(*settings, QuickPreviewController::Presentation::window);
    for (QuickPreviewResizeHandle* h : window.resizeHandles())
        EXPECT_EQ(h, nullptr);
    // isVisibleTo() tells whether the button would be visible if the window were shown, so the
    // test need not show it.
    EXPECT_FALSE(window.pinButton()->isVisibleTo(&window));
}

} // namespace
