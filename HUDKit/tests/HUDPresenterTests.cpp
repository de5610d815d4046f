/*
 * Tests the application-wide HUD from the calls on HUD down to its pixels. A call changes the
 * shared state, the presenter shows that state in its panel, and the container inside plays
 * entrance, display time and exit; the tests read all three. Display times, the 100 ms exit and
 * the 200 ms gap are stepped on a manual clock, while animated entrances are waited for in real
 * time. State and panel are shared between tests, so the fixture clears them before and after.
 * Container and label tests build their own objects, and the shutdown test uses a child process.
 */
#include "HUDKit/HUD.h"
#include "HUDKit/HUDContainer.h"
#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDPresenter.h"
#include "HUDKit/HUDState.h"
#include "HUDKit/HUDTimer.h"
#include "HUDKit/HUDWindowSystem.h"

#include "HUDTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstdlib>

namespace {

class HUDPresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared state and panel outlive a single test, so whatever an earlier one left up is
        // dismissed before the body starts.
        HUD::dismiss();
        ManualHUDClock::settle();
    }
    void TearDown() override
    {
        HUD::dismiss();
        // The palette belongs to the whole application. Left changed, it would recolour the
        // widgets of later tests.
        QApplication::setPalette(QPalette());
        ManualHUDClock::settle();
    }

    static HUDState& state() { return HUDState::shared(); }
    // Looked up at each call because messages replace the container, and because it is null after
    // a dismissal. Pointers kept across a change of message may be stale.
    static HUDContainer* container() { return HUDPresenter::shared().root()->container(); }
    static QWidget* panel() { return HUDPresenter::shared().panel(); }

    // Lets the on-screen container finish its exit and the 0.2 s gap pass.
    void playExit()
    {
        // Two steps for two waits in a row: the container's exit has to end before the gap begins.
        clock.advance(100ms);
        clock.advance(200ms);
    }

    // As a member the clock exists before SetUp and until after TearDown, so the dismissals there
    // also happen under manual time.
    ManualHUDClock clock;
};

TEST_F(HUDPresenterTest, StatusMessagesShowInOrderEachForItsDuration)
{
    HUD::showStatus("one", HUDStyle::Info, HUDPlacement::Card, 1s);
    HUD::showStatus("two", HUDStyle::Info, HUDPlacement::Card, 2s);
    HUD::showStatus("three", HUDStyle::Info, HUDPlacement::Card, 1s);
    ManualHUDClock::settle();
    ASSERT_TRUE(panel()->isVisible());

    struct Step {
        const char* title;
        HUDDuration duration;
    } steps[] = {{"one", 1s}, {"two", 2s}, {"three", 1s}};
    for (const Step& step : steps) {
        ASSERT_TRUE(state().isPresented());
        EXPECT_EQ(state().title(), step.title);
        auto* label = container()->findChild<HUDText*>("hudTitle");
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), step.title);
        // The duration counts from the message's own appearance, not from the call that queued it.
        // For "two" this checks that it still stands at 1999 ms and leaves at 2000 ms.
        clock.advance(step.duration - 1ms);
        EXPECT_FALSE(container()->isLeaving()) << step.title;
        clock.advance(1ms);
        EXPECT_TRUE(container()->isLeaving()) << step.title;
        // Moves on to the next message in the queue. A message of 1 s thus takes 1300 ms before
        // its successor is up.
        playExit();
    }
    EXPECT_FALSE(state().isPresented());
    EXPECT_FALSE(panel()->isVisible());
}

TEST_F(HUDPresenterTest, ClickDismissesStatusButNotSpinner)
{
    HUD::showActivity("working", HUDPlacement::Card, false);
    ManualHUDClock::settle();
    // The click must have no effect. The exit time and the 10 s that follow would bring out a
    // dismissal that was merely delayed.
    QTest::mouseClick(container(), Qt::LeftButton);
    playExit();
    clock.advance(10s);
    EXPECT_TRUE(state().isPresented());
    EXPECT_EQ(state().indicator(), HUDIndicator::activity());

    // A spinner has no end of its own, so the status must replace it rather than queue behind it.
    HUD::showStatus("copied", HUDStyle::Info, HUDPlacement::Card, 10s);
    ManualHUDClock::settle();
    EXPECT_EQ(state().title(), "copied");
    QTest::mouseClick(container(), Qt::LeftButton);
    clock.advance(100ms);
    // The state is cleared when the 100 ms exit ends, but the panel is hidden only after the 200
    // ms gap.
    EXPECT_FALSE(state().isPresented());
    clock.advance(200ms);
    EXPECT_FALSE(panel()->isVisible());
}

TEST_F(HUDPresenterTest, DismissingAStatusByItsTitleHidesOnlyThatOneAtOnce)
{
    HUD::showStatus("hint", HUDStyle::Info, HUDPlacement::Card, 10s);
    ManualHUDClock::settle();
    // An empty title, the beginning of the title and a longer title that contains it: just the
    // exact title may match.
    for (const char* other : {"", "hin", "another hint"}) {
        HUD::dismissStatus(other);
        EXPECT_TRUE(state().isPresented()) << other;
        EXPECT_TRUE(panel()->isVisible()) << other;
    }
    // The clock is not advanced after this, so both exit and gap must be skipped.
    HUD::dismissStatus("hint");
    EXPECT_FALSE(state().isPresented());
    EXPECT_FALSE(panel()->isVisible());

    // A spinner of the same title is no status message.
    HUD::showActivity("hint", HUDPlacement::Card, false);
    ManualHUDClock::settle();
    HUD::dismissStatus("hint");
    EXPECT_TRUE(state().isPresented());
    EXPECT_TRUE(panel()->isVisible());
}

TEST_F(HUDPresenterTest, BlockingActivityCoversTheScreenAndDismissHidesAtOnce)
{
    HUD::showActivity("working", HUDPlacement::Card, true);
    ManualHUDClock::settle();
    ASSERT_TRUE(panel()->isVisible());
    // Blocking takes the screen's full geometry, panels and docks included, and not merely the
    // available area.
    EXPECT_EQ(panel()->geometry(), QGuiApplication::primaryScreen()->geometry());

    // No time passes between this call and the checks, so the container is removed without playing
    // its exit.
    HUD::dismiss();
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_FALSE(container());
}

TEST_F(HUDPresenterTest, ProgressMovesItsBarInOneContainer)
{
    HUD::showProgress("importing", 0.3);
    ManualHUDClock::settle();
    HUDContainer* first = container();
    ASSERT_TRUE(first);
    HUD::showStatus("queued"); // replaces progress at once
    HUD::showProgress("importing", 0.3);
    // Progress was replaced by a status and the status by progress, so the pointer from above may
    // be stale and is read afresh.
    first = container();
    // Only the value differs from the call before. The container must stay the same object and
    // just move its bar, since a new one would play its entrance at each step of progress.
    HUD::showProgress("importing", 0.6);
    ManualHUDClock::settle();
    EXPECT_EQ(container(), first);
    auto* bar = container()->findChild<HUDProgressView*>();
    ASSERT_TRUE(bar);
    EXPECT_DOUBLE_EQ(bar->value(), 0.6);
}

TEST_F(HUDPresenterTest, CardSitsInTheUpperThirdOfTheAvailableArea)
{
    HUD::showStatus("copied");
    ManualHUDClock::settle();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = panel()->geometry();
    EXPECT_NEAR(frame.center().x(), available.center().x(), 1);
    // The gap above is half the gap below, which leaves a third of the free height on top: 675
    // free gives 225 above and 450 below. The tolerance of 2 covers rounding to whole pixels.
    EXPECT_NEAR(frame.top() - available.top(), (available.bottom() - frame.bottom()) / 2, 2);
    EXPECT_GE(frame.width(), 168 + 48);
    EXPECT_LE(frame.width(), 280 + 48);
}

// The chrome's colour at the left middle of the container, and the share of
// white pixels in its symbol.
struct Grab {
    QColor chrome;
    double whiteSymbolShare = 0;
};

Grab grabContainer()
{
    HUDContainer* c = HUDPresenter::shared().root()->container();
    // A grab during the entrance would catch faded colours. EXPECT is used because ASSERT returns
    // without a value and so cannot stand in a function that returns one.
    EXPECT_TRUE(testsupport::waitUntil([c] { return c->symbolSettled(); }));
    const QImage image = HUDPresenter::shared().panel()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // The point lies 14 inside the container's left edge at mid height. It is mapped to the panel
    // because the panel is what gets grabbed.
    const QPoint inChrome = c->mapTo(HUDPresenter::shared().panel(), QPoint(14, c->height() / 2));
    Grab g;
    g.chrome = image.pixelColor(inChrome * ratio);
    // A container without a symbol leaves the share at 0.
    if (auto* symbol = c->findChild<HUDSymbolImage*>()) {
        const QRect r(symbol->mapTo(HUDPresenter::shared().panel(), QPoint(0, 0)), symbol->size());
        int white = 0;
        // Samples one device pixel for each logical pixel, so at ratio 2 the count still matches
        // the logical area it is divided by.
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                white += image.pixelColor(QPoint(x, y) * ratio) == QColor(Qt::white);
        g.whiteSymbolShare = double(white) / (r.width() * r.height());
    }
    return g;
}

QPalette hudPalette(bool dark)
{
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(40, 40, 40) : QColor(236, 236, 236));
    palette.setColor(QPalette::WindowText, dark ? QColor(240, 240, 240) : QColor(Qt::black));
    return palette;
}

TEST_F(HUDPresenterTest, ChromeColoursByStyleAndAppearance)
{
    const QPalette light = hudPalette(false);
    const QPalette dark = hudPalette(true);

    QApplication::setPalette(light);
    HUD::showStatus("light", HUDStyle::Info, HUDPlacement::Card, 5s);
    // The chrome is pure white although the palette's window colour is 236 grey, so it is chosen
    // by appearance and not copied from the palette.
    EXPECT_EQ(grabContainer().chrome, QColor(Qt::white));
    HUD::dismiss();

    QApplication::setPalette(dark);
    HUD::showStatus("dark", HUDStyle::Info, HUDPlacement::Card, 5s);
    const QColor grey = grabContainer().chrome;
    // The tolerance admits channel values from 29 to 33 of 255. The equal channels checked next
    // rule out a tint.
    EXPECT_NEAR(grey.redF(), 0.12, 0.01);
    EXPECT_EQ(grey.red(), grey.green());
    EXPECT_EQ(grey.red(), grey.blue());
    HUD::dismiss();

    HUD::showStatus("error", HUDStyle::Error, HUDPlacement::Card, 5s);
    const Grab error = grabContainer();
    EXPECT_EQ(error.chrome, QColor(255, 0, 0));
    // The symbol's strokes fill a small part of its square, so one pixel in twenty being white is
    // enough to prove that it is drawn in white on the red.
    EXPECT_GT(error.whiteSymbolShare, 0.05);
}

TEST_F(HUDPresenterTest, WithoutCompositingTheWindowIsCutToTheChrome)
{
    // The override makes the HUD behave as if no compositor ran, whatever the desktop of the test
    // has. It is set before the show so that the panel is built that way.
    setHUDCompositingOverride(false);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(dark);
    HUD::showStatus("copied", HUDStyle::Info, HUDPlacement::Card, 5s);
    ManualHUDClock::settle();
    const QRegion mask = panel()->mask();
    // Mapped to the panel's coordinates, which the mask uses as well.
    const QRect chrome(container()->mapTo(panel(), QPoint(0, 0)), container()->size());
    EXPECT_TRUE(mask.contains(chrome.center()));
    EXPECT_FALSE(mask.contains(QPoint(1, 1))) << "the padding around the card is cut away";
    EXPECT_FALSE(mask.contains(chrome.topLeft())) << "the rounded corner is cut away";
    // Nothing fades or moves: the card is there at once, opaque.
    EXPECT_TRUE(container()->symbolSettled());
    EXPECT_EQ(container()->opacity(), 1);
    EXPECT_EQ(container()->chrome().fillColor().alpha(), 255) << "dark grey, opaque";
    // Clears the override, which would otherwise stay in force for the tests that follow.
    setHUDCompositingOverride(std::nullopt);
}

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b)
{
    // Undoes the gamma curve of each channel and adds them up by weight, giving 0 for black and 1
    // for white.
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double x = lum(a), y = lum(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21, and two equal colours give 1.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Without a compositor the X server shows the panel only inside its mask and
// the window beneath everywhere else: the HUD is composed that way over a white
// and over a black window, and its edge and its text must stand out on both,
// whichever palette the application has.
TEST_F(HUDPresenterTest, WithoutCompositingTheCardReadsOverWhiteAndBlackWindows)
{
    setHUDCompositingOverride(false);
    const QPalette light = hudPalette(false);
    const QPalette dark = hudPalette(true);
    for (const QPalette& palette : {light, dark}) {
        QApplication::setPalette(palette);
        HUD::showStatus("Copied", HUDStyle::Info, HUDPlacement::Card, 5s);
        ManualHUDClock::settle();
        ASSERT_TRUE(container());
        // The conversion drops the alpha channel, so the pixels read below are opaque, as
        // contrast() needs.
        const QImage shot = panel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const qreal ratio = shot.devicePixelRatio();
        const QRegion mask = panel()->mask();
        const QRect chrome(container()->mapTo(panel(), QPoint(0, 0)), container()->size());
        const int y = chrome.center().y();
        // The first kept pixel on the left edge, and the fill a little inside.
        int edge = chrome.left();
        // The mask cuts the chrome's edge, so the first visible pixel need not be at its left. The
        // second condition ends the search if the mask misses this row altogether.
        while (!mask.contains(QPoint(edge, y)) && edge < chrome.right())
            ++edge;
        const QColor border = shot.pixelColor(QPoint(edge, y) * ratio);
        // Eight pixels further in, the sample is past the border and on the plain fill.
        const QColor fill = shot.pixelColor(QPoint(edge + 8, y) * ratio);
        // The title's darkest-against-fill pixel.
        auto* title = container()->findChild<QWidget*>(QStringLiteral("hudTitle"));
        ASSERT_TRUE(title);
        const QRect titleRect(title->mapTo(panel(), QPoint(0, 0)), title->size());
        // Takes the strongest contrast in the title's rectangle, because it also holds fill and
        // blended glyph edges. A title drawn in the fill's colour would end at 1.
        double textContrast = 0;
        for (int ty = titleRect.top(); ty <= titleRect.bottom(); ++ty)
            for (int tx = titleRect.left(); tx <= titleRect.right(); ++tx)
                textContrast = std::max(textContrast, contrast(shot.pixelColor(QPoint(tx, ty) * ratio), fill));
        EXPECT_GE(textContrast, 7.0) << "title on the fill";
        for (const QColor window : {QColor(Qt::white), QColor(Qt::black)}) {
            // Border or fill may mark the edge, whichever stands out more. A white fill has
            // contrast 1 over a white window, so there the border must reach 3.
            const double edgeContrast = std::max(contrast(border, window), contrast(fill, window));
            EXPECT_GE(edgeContrast, 3.0) << "edge over " << window.name().toStdString();
            // A colour's contrast with white times its contrast with black is 21. A border with
            // 2.5 over both therefore lies between 2.5 and 8.4 against either, which makes it a
            // middle tone.
            EXPECT_GE(contrast(border, window), 2.5) << "border over " << window.name().toStdString();
        }
        // The card must go before the next palette is set, so that the second round measures a
        // newly shown one.
        HUD::dismiss();
        ManualHUDClock::settle();
    }
    setHUDCompositingOverride(std::nullopt);
}

TEST_F(HUDPresenterTest, TheChromeHasABorderAndItsTextFollowsTheFill)
{
    // The chrome's darkness and the palette's lightness vary separately. A dark fill under a light
    // palette, as in the third row, shows that the text colour cannot simply be the palette's.
    struct Row { bool dark; HUDStyle style; bool translucent; bool lightPalette; };
    const Row rows[] = {{false, HUDStyle::Info, true, true},  {true, HUDStyle::Info, true, false},
                        {true, HUDStyle::Info, false, true},  {true, HUDStyle::Info, false, false},
                        {false, HUDStyle::Error, true, true}, {true, HUDStyle::Warning, false, true}};
    for (const Row& row : rows) {
        QPalette palette;
        palette.setColor(QPalette::Window, row.lightPalette ? QColor(236, 236, 236) : QColor(40, 40, 40));
        palette.setColor(QPalette::WindowText, row.lightPalette ? QColor(Qt::black) : QColor(240, 240, 240));
        const HUDContainerChrome chrome{row.dark, row.style, HUDPlacement::Card, row.translucent};
        QColor fill = chrome.fillColor();
        // contrast() ignores alpha, so the fill is judged as if it were opaque.
        fill.setAlpha(255);
        // White on the error red reaches the large-text ratio; the HUD's text is large.
        const double needed = row.style == HUDStyle::Error ? 3.0 : 4.5;
        EXPECT_GE(contrast(chrome.textColor(palette), fill), needed) << row.dark << int(row.style) << row.translucent;
        EXPECT_NE(chrome.borderColor(), chrome.fillColor());
        QImage image(120, 60, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        // Painted on a transparent image with no window involved, so the pixel read afterwards
        // comes from the chrome alone.
        chrome.paintBackground(p, QRectF(0, 0, 120, 60));
        p.end();
        // The left edge at mid height carries the border, not the fill.
        EXPECT_NE(image.pixelColor(0, 30).rgb(), fill.rgb()) << row.dark << int(row.style) << row.translucent;
    }
}

TEST(HUDContainerTest, BounceRestartsTheFullDuration)
{
    ManualHUDClock clock;
    HUDContainer container(new QLabel("hi"), HUDContainer::Options{0, HUDStyle::Info, HUDPlacement::Capsule, 2s, true});
    QSignalSpy dismissed(&container, &HUDContainer::dismissed);
    container.show();
    clock.advance(1500ms);
    // The bounce comes at 1500 ms, so the end moves from 2000 to 3500 ms. The checks at 3400 and
    // 3500 ms tell a restarted timer from the old one and from one that merely got the remainder.
    container.setBounceTrigger(1);
    clock.advance(1900ms);
    EXPECT_FALSE(container.isLeaving());
    clock.advance(100ms);
    EXPECT_TRUE(container.isLeaving());
    // Leaving starts the exit, but the signal is sent only when the 100 ms are over, at 3600 ms.
    EXPECT_EQ(dismissed.count(), 0);
    clock.advance(100ms);
    EXPECT_EQ(dismissed.count(), 1);
}

TEST(HUDContainerTest, WithoutDurationStaysAndTapDismissesOnlyWhenAllowed)
{
    ManualHUDClock clock;
    HUDContainer fixed(new QLabel("busy"), HUDContainer::Options{0, HUDStyle::Info, HUDPlacement::Card, std::nullopt, false});
    QSignalSpy dismissed(&fixed, &HUDContainer::dismissed);
    fixed.show();
    // Taps are not allowed and no duration is set, so neither this click nor the minute that
    // follows may end it.
    QTest::mouseClick(&fixed, Qt::LeftButton);
    clock.advance(60s);
    EXPECT_EQ(dismissed.count(), 0);

    HUDContainer tappable(new QLabel("tap"), HUDContainer::Options{0, HUDStyle::Info, HUDPlacement::Card, std::nullopt, true});
    QSignalSpy tapped(&tappable, &HUDContainer::dismissed);
    tappable.show();
    QTest::mouseClick(&tappable, Qt::LeftButton);
    // The tap starts the same 100 ms exit as a timeout, so the signal is still due one millisecond
    // from here.
    clock.advance(99ms);
    EXPECT_EQ(tapped.count(), 0);
    clock.advance(1ms);
    EXPECT_EQ(tapped.count(), 1);
}

TEST(HUDContainerTest, RemovedBeforeItsTimerNeverReportsDismissal)
{
    ManualHUDClock clock;
    auto* container = new HUDContainer(new QLabel("x"), HUDContainer::Options{});
    QSignalSpy dismissed(container, &HUDContainer::dismissed);
    container->show();
    clock.advance(1s);
    // The container goes away in the middle of its display. The 5 s that follow give a timer left
    // behind the time to fire, which must not reach the freed object.
    delete container;
    clock.advance(5s);
    EXPECT_EQ(dismissed.count(), 0);
}

TEST(HUDContainerTest, SettlesOnlyWhenTheEntranceHasComeToRest)
{
    HUDContainer container(new QLabel("x"), HUDContainer::Options{0, HUDStyle::Info, HUDPlacement::Card, std::nullopt, true});
    // Animation is switched on before the show, so that the entrance itself is animated. No manual
    // clock is used here, as the motion is awaited in real time.
    container.setAnimated(true);
    container.show();
    EXPECT_FALSE(container.symbolSettled());
    EXPECT_LT(container.opacity(), 1);
    // Settled has to mean finished: opacity and scale are then at 1, not just close to it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return container.symbolSettled(); }));
    EXPECT_DOUBLE_EQ(container.opacity(), 1);
    EXPECT_DOUBLE_EQ(container.scale(), 1);
}

TEST(HUDIndicatorLabelTest, LayoutByPlacement)
{
    ManualHUDClock clock;
    HUDState state;
    state.showStatus("", HUDStyle::Warning, HUDPlacement::Capsule, 2s);
    // The label is built from the state and follows its later changes, so the rest of the test
    // alters the state and reads the same label.
    HUDIndicatorLabel label(state);
    label.show();
    EXPECT_FALSE(label.titleLabel()->isVisible()) << "an empty title shows the indicator alone";
    auto* symbol = qobject_cast<HUDSymbolImage*>(label.indicatorView());
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->color(), HUDColors::systemOrange());

    const QString longTitle(120, QLatin1Char('w'));
    state.showActivity(longTitle, HUDPlacement::Capsule, false);
    EXPECT_EQ(label.titleLabel()->maxLines(), 0) << "a capsule widens instead of wrapping";
    // The text's own advance is the least width for one unwrapped line, and indicator and margins
    // add to it.
    EXPECT_GT(label.sizeHint().width(), QFontMetrics(label.titleLabel()->font()).horizontalAdvance(longTitle));

    const QString words = QString("word ").repeated(80).trimmed();
    state.showActivity(words, HUDPlacement::Card, false);
    // The 80 words, 399 characters, do not fit three lines of 200, so a card cuts the text after
    // the third and ends it with an ellipsis.
    const QStringList lines = label.titleLabel()->lines(200);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    // Three is an upper limit: with enough width the same text stays on one line.
    EXPECT_EQ(label.titleLabel()->lines(100000).size(), 1);
}

} // namespace

// Runs in a child process: shutdown ends the HUD's timers for good. A frame
// left suspended at exit is a leak the sanitised run reports (exit code 23).
TEST(HUDShutdownTest, EndsEveryWaitingTimerAndTheGapBetweenMessages)
{
    // In this style the child starts the test program again and runs just this test, instead of
    // going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if three things hold. The shutdown came within the 200 ms gap,
    // 1100 ms after "one" appeared; it completed the waiting sleep and left no pending timer; and
    // afterwards nothing fired, neither the callback set before, nor the one set after, nor the
    // message "two".
    EXPECT_EXIT(
        {
            ManualHUDClock clock;
            HUD::showStatus("one", HUDStyle::Info, HUDPlacement::Card, 1s);
            HUD::showStatus("two", HUDStyle::Info, HUDPlacement::Card, 1s);
            ManualHUDClock::settle();
            // "one" has left and the gap before "two" is running.
            clock.advance(1s);
            clock.advance(100ms);
            const bool inGap = HUDState::shared().isTransitioning();
            bool fired = false;
            hudAfter(1s, nullptr, [&fired] { fired = true; });
            QCoro::Task<void> sleep = hudSleep(1s);
            HUD::shutdown();
            const bool ended = sleep.isReady() && clock.clock.pendingTimers() == 0;
            clock.advance(5s);
            bool later = false;
            hudAfter(1ms, nullptr, [&later] { later = true; });
            clock.advance(1s);
            const bool quiet = !fired && !later && !HUDState::shared().isPresented();
            std::exit(inGap && ended && quiet ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
