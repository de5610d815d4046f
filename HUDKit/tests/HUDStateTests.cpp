/*
 * Drives a HUDState through requests, dismissals and the pause between two HUDs, and checks which
 * request is showing, which ones wait and when listeners are told. Time stands still unless a test
 * advances the manual clock, so the 200 ms gap opened by finishDismissal can be examined from both
 * sides. Statuses queue behind a status, while activity and progress take over at once and empty
 * the queue. Two table tests at the top cover the plain value types, HUDIndicator and HUDStyle.
 */
#include "HUDKit/HUDState.h"

#include "HUDTestSupport.h"

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace {

class HUDStateTest : public ::testing::Test {
protected:
    // Declared before the state, so the manual clock is installed before HUDState is constructed
    // and removed only after it is destroyed. Keep this order.
    ManualHUDClock clock;
    HUDState state;

    void status(const QString& title, HUDDuration duration = 1s)
    {
        state.showStatus(title, HUDStyle::Info, HUDPlacement::Card, duration);
    }
};

TEST(HUDIndicatorTest, EqualityByCaseAndPayload)
{
    // NaN never equals itself, so the last row expects two NaN progress values to differ.
    // ProgressIsClamped relies on this.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        HUDIndicator a, b;
        bool equal;
    } rows[] = {
        {HUDIndicator::progress(0.5), HUDIndicator::progress(0.5), true},
        {HUDIndicator::progress(0.5), HUDIndicator::progress(0.6), false},
        {HUDIndicator::symbol("xmark"), HUDIndicator::activity(), false},
        {HUDIndicator::symbol("xmark"), HUDIndicator::symbol("xmark"), true},
        {HUDIndicator::symbol("xmark"), HUDIndicator::symbol("checkmark"), false},
        {HUDIndicator::activity(), HUDIndicator::activity(), true},
        {HUDIndicator::progress(nan), HUDIndicator::progress(nan), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.a == row.b, row.equal);
}

TEST(HUDStyleTest, SymbolsAndColoursByStyle)
{
    // Fixed window colours keep the expected values independent of the desktop theme. The Error
    // row expects white although the palette's text is black.
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    struct Row {
        HUDStyle style;
        QString symbol;
        QColor foreground, icon;
        bool tinted;
    } rows[] = {
        {HUDStyle::Info, "checkmark", Qt::black, Qt::black, false},
        {HUDStyle::Warning, "exclamationmark.triangle.fill", Qt::black, HUDColors::systemOrange(), false},
        {HUDStyle::Error, "xmark", Qt::white, Qt::white, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(symbolName(row.style), row.symbol);
        EXPECT_EQ(foregroundColor(row.style, light), row.foreground);
        EXPECT_EQ(iconColor(row.style, light), row.icon);
        EXPECT_EQ(tintColor(row.style).has_value(), row.tinted);
    }
    EXPECT_EQ(*tintColor(HUDStyle::Error), QColor(255, 0, 0));
}

TEST_F(HUDStateTest, StartsIdleWithDefaults)
{
    EXPECT_FALSE(state.isPresented());
    EXPECT_EQ(state.showTrigger(), 0u);
    EXPECT_EQ(state.indicator(), HUDIndicator::symbol("checkmark"));
    EXPECT_EQ(state.placement(), HUDPlacement::Capsule);
    EXPECT_EQ(state.duration(), HUDDuration(2s));
}

TEST_F(HUDStateTest, StatusBehindStatusAppearsAfterTheGap)
{
    status("first", 1s);
    ASSERT_TRUE(state.isPresented());
    const quint64 firstTrigger = state.showTrigger();
    status("second", 3s);
    EXPECT_EQ(state.title(), "first");
    // The second status waits instead of replacing the first, whose title is still the current
    // one.
    ASSERT_EQ(state.pending().size(), 1);

    state.finishDismissal();
    EXPECT_FALSE(state.isPresented());
    EXPECT_TRUE(state.isTransitioning());
    // 199 ms and then 1 ms pin the gap at exactly 200 ms: nothing shows just before the limit, and
    // the next status shows on reaching it.
    clock.advance(199ms);
    EXPECT_FALSE(state.isPresented());
    clock.advance(1ms);
    EXPECT_TRUE(state.isPresented());
    EXPECT_FALSE(state.isTransitioning());
    EXPECT_EQ(state.title(), "second");
    EXPECT_EQ(state.duration(), HUDDuration(3s));
    EXPECT_GT(state.showTrigger(), firstTrigger);
    EXPECT_TRUE(state.pending().isEmpty());
}

TEST_F(HUDStateTest, StatusReplacesActivityAtOnce)
{
    state.showActivity("working", HUDPlacement::Card, false);
    // Something waits behind the spinner only if queued during a transition.
    state.finishDismissal();
    // The clock has not moved since finishDismissal, so the gap is still open and this status has
    // to wait.
    status("queued");
    ASSERT_EQ(state.pending().size(), 1);
    state.showActivity("working", HUDPlacement::Card, false);
    EXPECT_TRUE(state.pending().isEmpty());
    const quint64 generation = state.presentationGeneration();

    status("done");
    EXPECT_TRUE(state.isPresented());
    EXPECT_EQ(state.title(), "done");
    EXPECT_EQ(state.indicator(), HUDIndicator::symbol("checkmark"));
    // Replacing the spinner is one new presentation, so the generation moves by exactly one.
    EXPECT_EQ(state.presentationGeneration(), generation + 1);
    EXPECT_TRUE(state.pending().isEmpty());
    // The spinner's old transition must not present anything later.
    clock.advance(1s);
    EXPECT_EQ(state.title(), "done");
}

TEST_F(HUDStateTest, StatusDuringTheGapWaitsForItsEnd)
{
    status("first");
    // The gap opens even though nothing is waiting, which is why the next request is queued and
    // not shown at once.
    state.finishDismissal();
    status("during gap");
    EXPECT_FALSE(state.isPresented());
    EXPECT_EQ(state.pending().size(), 1);
    clock.advance(200ms);
    EXPECT_TRUE(state.isPresented());
    EXPECT_EQ(state.title(), "during gap");
}

TEST_F(HUDStateTest, DismissDuringTheGapShowsNothing)
{
    status("first");
    status("second");
    state.finishDismissal();
    // Must cancel the running gap and also drop "second". The full second that follows would
    // expose a timer left alive.
    state.dismiss();
    EXPECT_FALSE(state.isTransitioning());
    clock.advance(1s);
    EXPECT_FALSE(state.isPresented());
    EXPECT_FALSE(state.isTransitioning());
    EXPECT_TRUE(state.pending().isEmpty());
}

TEST_F(HUDStateTest, OverlappingFinishDismissalsPresentOnce)
{
    status("first");
    status("second");
    status("third");
    state.finishDismissal();
    // A second call inside the same gap must not take another entry. With "second" and "third"
    // waiting, only "second" may leave the queue; if each call took one, nothing would be pending
    // at the end.
    state.finishDismissal();
    clock.advance(200ms);
    EXPECT_EQ(state.title(), "second");
    EXPECT_EQ(state.pending().size(), 1);
}

TEST_F(HUDStateTest, ProgressIsClamped)
{
    struct Row {
        double given, stored;
    } rows[] = {{-0.5, 0}, {1.7, 1}, {0.25, 0.25}};
    for (const Row& row : rows) {
        state.showProgress("copying", row.given, HUDPlacement::Card, false);
        EXPECT_EQ(state.indicator(), HUDIndicator::progress(row.stored)) << row.given;
    }
    state.showProgress("copying", std::nan(""), HUDPlacement::Card, false);
    // Unequal to itself only if the stored value is still NaN; had clamping turned it into 0 or 1,
    // the two sides would match.
    EXPECT_FALSE(state.indicator() == state.indicator());
}

TEST_F(HUDStateTest, ProgressUpdatesInPlace)
{
    state.showProgress("copying", 0.3, HUDPlacement::Card, false);
    const quint64 trigger = state.showTrigger();
    const quint64 generation = state.presentationGeneration();
    state.showProgress("still copying", 0.6, HUDPlacement::Card, false);
    EXPECT_TRUE(state.isPresented());
    // An update while progress is already showing changes title and value only. An unchanged
    // trigger and generation mean that it does not count as a new presentation.
    EXPECT_EQ(state.showTrigger(), trigger);
    EXPECT_EQ(state.presentationGeneration(), generation);
    EXPECT_EQ(state.indicator(), HUDIndicator::progress(0.6));
    EXPECT_EQ(state.title(), "still copying");
    EXPECT_EQ(state.duration(), std::nullopt);
}

TEST_F(HUDStateTest, ProgressReplacesStatusAndDropsTheQueue)
{
    status("first");
    status("second");
    const quint64 generation = state.presentationGeneration();
    state.showProgress("copying", 0.1, HUDPlacement::Capsule, true);
    EXPECT_EQ(state.presentationGeneration(), generation + 1);
    EXPECT_TRUE(state.pending().isEmpty());
    EXPECT_TRUE(state.blocksInteraction());
    EXPECT_EQ(state.systemImage(), "");
}

TEST_F(HUDStateTest, IdenticalRequestsStillChangeTheTrigger)
{
    QSignalSpy changed(&state, &HUDState::changed);
    status("same");
    const quint64 first = state.showTrigger();
    state.finishDismissal();
    clock.advance(200ms);
    // Forgets the signals of the first showing, so the count below belongs to the second request
    // alone.
    changed.clear();
    status("same");
    // The title and the other arguments are the same as before, so the trigger is what tells the
    // two requests apart.
    EXPECT_EQ(state.showTrigger(), first + 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(HUDStateTest, DismissKeepsTheLastRequestFields)
{
    state.showActivity("working", HUDPlacement::Card, true);
    // Clears the presented and blocking flags but leaves title, indicator and placement as the
    // last request set them.
    state.dismiss();
    EXPECT_FALSE(state.isPresented());
    EXPECT_FALSE(state.blocksInteraction());
    EXPECT_EQ(state.title(), "working");
    EXPECT_EQ(state.indicator(), HUDIndicator::activity());
    EXPECT_EQ(state.placement(), HUDPlacement::Card);
}

TEST_F(HUDStateTest, FinishDismissalLeavesTheBlockingFlag)
{
    state.showActivity("working", HUDPlacement::Card, true);
    state.finishDismissal();
    clock.advance(200ms);
    EXPECT_FALSE(state.isPresented());
    // Unlike dismiss, finishDismissal keeps the blocking flag, even once the gap is over. Here it
    // is the next status that clears it.
    EXPECT_TRUE(state.blocksInteraction());
    status("next");
    EXPECT_FALSE(state.blocksInteraction());
}

TEST_F(HUDStateTest, UnchangedWritesDoNotNotify)
{
    QSignalSpy changed(&state, &HUDState::changed);
    state.dismiss(); // the generation changes, nothing a view draws
    // Taken as a baseline because the first dismiss may notify or not; the test only demands that
    // writing the same value again adds nothing.
    const int afterDismiss = changed.count();
    state.setPresented(false);
    EXPECT_EQ(changed.count(), afterDismiss);
}

} // namespace
