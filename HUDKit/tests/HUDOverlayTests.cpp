/*
 * Tests HUDs that live inside a host window: one shown by a flag, one driven by a state object,
 * and a status capsule with the overlay that slides it in and out. The first two run on a manual
 * clock, in which a display time is followed by a 100 ms exit and, for the state, a 200 ms gap.
 * The capsule tests use no such clock and wait for the slide in real time. Overlays are declared
 * after the window and state they use, so they are destroyed before them.
 */
#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDOverlays.h"
#include "HUDKit/HUDState.h"

#include "HUDTestSupport.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

namespace {

struct HostWindow {
    QWidget window;
    HostWindow()
    {
        window.resize(500, 360);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

TEST(HUDOverlayTest, PresentedFlagShowsATopCapsuleThatLeavesAfterTwoSeconds)
{
    ManualHUDClock clock;
    HostWindow host;
    // The label is made once for both rounds, so it must outlast the container of the first
    // presentation.
    HUDOverlay overlay(&host.window, new QLabel("Saved"));
    QSignalSpy changed(&overlay, &HUDOverlay::presentedChanged);

    for (int round = 0; round < 2; ++round) {
        overlay.setPresented(true);
        ASSERT_TRUE(overlay.container());
        EXPECT_TRUE(overlay.container()->isVisible());
        EXPECT_EQ(overlay.container()->y(), 0);
        EXPECT_EQ(overlay.container()->height(), 44);
        EXPECT_TRUE(overlay.container()->findChild<QLabel*>()) << "the content is shown in every presentation";
        // The first step ends the display time and the second the exit, so the flag is down after
        // 2100 ms in total.
        clock.advance(2000ms);
        clock.advance(100ms);
        EXPECT_FALSE(overlay.isPresented());
    }
    // Two rounds, with one change to presented and one back in both.
    EXPECT_EQ(changed.count(), 4);
}

TEST(HUDStateOverlayTest, PlacementAndTheStatesDismissal)
{
    ManualHUDClock clock;
    HostWindow host;
    HUDState state;
    // The 10 is the distance from the window's top at which the capsule appears below.
    HUDStateOverlay overlay(&host.window, state, 10);

    state.showStatus("Copied", HUDStyle::Info, HUDPlacement::Capsule, 1s);
    ASSERT_TRUE(overlay.container());
    EXPECT_EQ(overlay.container()->y(), 10);

    state.showActivity("Working", HUDPlacement::Card, false);
    HUDContainer* spinner = overlay.container();
    ASSERT_TRUE(spinner);
    // A card is centred in the window, unlike the capsule. The tolerance of 1 absorbs integer
    // rounding, as QRect::center() of an even height falls half a pixel short.
    EXPECT_NEAR(spinner->geometry().center().y(), host.window.height() / 2, 1);
    QTest::mouseClick(spinner, Qt::LeftButton);
    clock.advance(10s);
    EXPECT_TRUE(state.isPresented()) << "a spinner cannot be clicked away";

    // The status takes the spinner's place without waiting and then runs its own full second.
    state.showStatus("Done", HUDStyle::Info, HUDPlacement::Card, 1s);
    clock.advance(1s);
    clock.advance(100ms);
    EXPECT_FALSE(state.isPresented());
    EXPECT_TRUE(state.isTransitioning());
    // The message is gone after 1100 ms, but the state stays in transition for the 200 ms gap that
    // keeps two messages apart.
    clock.advance(200ms);
    EXPECT_FALSE(state.isTransitioning());
    EXPECT_FALSE(overlay.container());
}

TEST(HUDStatusCapsuleTest, TextsIndicatorAndColours)
{
    HostWindow host;
    HUDStatusCapsule capsule(HUDStatus{"Syncing", QString(), HUDStyle::Info, HUDIndicator::activity()}, {}, &host.window);
    capsule.show();
    EXPECT_FALSE(capsule.subtitleText()->isVisible()) << "an empty subtitle shows one line";
    EXPECT_TRUE(capsule.updatesFrequently());
    EXPECT_TRUE(qobject_cast<HUDActivityIndicator*>(capsule.indicatorView()));

    capsule.setStatus(HUDStatus{"Importing", QString("3 of 10"), HUDStyle::Warning, HUDIndicator::progress(0.3)});
    EXPECT_TRUE(capsule.subtitleText()->isVisible());
    EXPECT_FALSE(capsule.updatesFrequently());
    EXPECT_TRUE(qobject_cast<HUDProgressView*>(capsule.indicatorView()));

    capsule.setStatus(HUDStatus{"Failed", std::nullopt, HUDStyle::Error, HUDIndicator::symbol("xmark")});
    // The new status changes the content, so the capsule is fitted to it before the grab.
    capsule.resize(capsule.sizeHint());
    auto* symbol = qobject_cast<HUDSymbolImage*>(capsule.indicatorView());
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->color(), QColor(Qt::white));
    EXPECT_EQ(capsule.palette().color(QPalette::WindowText), QColor(Qt::white));
    const QImage image = capsule.grab().toImage();
    // Three pixels below the top edge at mid width the point lies on the fill. It is scaled
    // because the image is in device pixels.
    EXPECT_EQ(image.pixelColor(QPoint(capsule.width() / 2, 3) * image.devicePixelRatio()), QColor(255, 0, 0));
}

TEST(HUDStatusOverlayTest, SetReplaceAndClear)
{
    HostWindow host;
    HUDStatusOverlay overlay(&host.window);
    int taps = 0;

    overlay.setStatus(HUDStatus{"One", std::nullopt, HUDStyle::Info, std::nullopt});
    HUDStatusCapsule* capsule = overlay.capsule();
    ASSERT_TRUE(capsule);
    EXPECT_EQ(capsule->y(), 8);
    QTest::mouseClick(capsule, Qt::LeftButton, {}, capsule->rect().center());
    EXPECT_EQ(taps, 0) << "without an action a click does nothing";

    overlay.setAction([&] { ++taps; });
    overlay.setStatus(HUDStatus{"Two", std::nullopt, HUDStyle::Info, std::nullopt});
    EXPECT_EQ(overlay.capsule(), capsule) << "a new status changes the capsule in place";
    EXPECT_EQ(capsule->titleText()->text(), "Two");
    QTest::mouseClick(capsule, Qt::LeftButton, {}, capsule->rect().center());
    EXPECT_EQ(taps, 1);

    // The capsule is deleted once it has slid out, so the raw pointer would dangle; QPointer turns
    // null instead. The overlay gives up its own reference at once, before the slide ends.
    QPointer<HUDStatusCapsule> leaving(capsule);
    overlay.setStatus(std::nullopt);
    EXPECT_FALSE(overlay.capsule());
    EXPECT_TRUE(testsupport::waitUntil([&] { return leaving.isNull(); })) << "the capsule slides out and goes";
}

} // namespace
