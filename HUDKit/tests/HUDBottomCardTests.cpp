/*
 * Tests the toast and the confirm card that slide in at the bottom of a window, the slide itself,
 * the colours taken from the palette, and two spring settings. The fixtures give a test a freshly
 * shown window with the view as its child, and drive it with synthetic mouse and key events. The
 * toast's display time runs on a manual clock that tests step to the millisecond, while slides are
 * waited for in real time. A view that slides out stops being presented at once but is hidden only
 * when the slide has ended, so the two are checked separately.
 */
#include "HUDKit/HUDActionToastView.h"
#include "HUDKit/HUDBottomCardAppearance.h"
#include "HUDKit/HUDConfirmCardView.h"
#include "HUDKit/HUDIndicatorViews.h"
#include "HUDKit/HUDSpring.h"

#include "HUDTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

namespace {

// A host window with the card placed near its bottom, as the item browser does.
struct Host {
    QWidget window;
    Host()
    {
        window.resize(640, 420);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The pointer rests away from where cards appear.
        QTest::mouseMove(&window, awayPoint());
    }
    QPoint awayPoint() const { return QPoint(window.width() - 5, 5); }
    void place(QWidget* card)
    {
        // The size must be settled first because the position is computed from it: a 300 by 60
        // card in the 640 by 420 window lands at (170, 320), centred and 40 above the lower edge.
        card->adjustSize();
        card->move((window.width() - card->width()) / 2, window.height() - card->height() - 40);
    }
};

class ActionToastTest : public ::testing::Test {
protected:
    // Declared first, the clock is in place before the toast is built and is destroyed after the
    // window that owns the toast.
    ManualHUDClock clock;
    Host host;
    HUDActionToastView* toast = new HUDActionToastView(&host.window);

    void showToast(HUDDuration duration = 5s)
    {
        toast->show("Deleted 3 items", "Undo Ctrl+Z", duration, "Close");
        host.place(toast);
    }
    // geometry() is in the parent's coordinates, and the parent is the window itself, so the
    // centre needs no mapping.
    void hover() { QTest::mouseMove(&host.window, toast->geometry().center()); }
    void leave() { QTest::mouseMove(&host.window, host.awayPoint()); }
};

TEST_F(ActionToastTest, DismissesItselfAfterItsDuration)
{
    showToast(5s);
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(toast->messageLabel()->text(), "Deleted 3 items");
    // The limit is tested from both sides: 4999 ms keeps the toast up, and the next millisecond
    // starts its exit.
    clock.advance(4999ms);
    EXPECT_TRUE(toast->isPresented());
    clock.advance(1ms);
    EXPECT_FALSE(toast->isPresented());
    EXPECT_TRUE(testsupport::waitUntil([&] { return toast->isHidden(); }));
}

TEST_F(ActionToastTest, HoverStopsTheTimerAndLeavingRestartsItAtTwoAndAHalfSeconds)
{
    showToast(5s);
    hover();
    ASSERT_TRUE(toast->isHovered());
    // Time under the pointer does not count. After these 60 s, leaving grants a fresh 2500 ms,
    // neither the original 5 s nor what was left of it.
    clock.advance(60s);
    EXPECT_TRUE(toast->isPresented());
    leave();
    ASSERT_FALSE(toast->isHovered());
    clock.advance(2499ms);
    EXPECT_TRUE(toast->isPresented());
    clock.advance(1ms);
    EXPECT_FALSE(toast->isPresented());
}

TEST_F(ActionToastTest, ShowWhileHoveredSchedulesNoDismissal)
{
    showToast(1s);
    hover();
    // The pointer is already over the toast at this second show, so the show itself has to take
    // the hover into account and schedule nothing.
    showToast(1s);
    EXPECT_FALSE(toast->hasPendingDismissal());
    clock.advance(30s);
    EXPECT_TRUE(toast->isPresented());
}

TEST_F(ActionToastTest, DismissClearsTheHoverFlag)
{
    showToast(1s);
    hover();
    // The toast vanishes under the pointer here. A hover flag left set would keep the next show
    // from scheduling its dismissal.
    toast->dismiss(false);
    EXPECT_FALSE(toast->isHovered());
    // The pointer moves off first, so that the next show is not hovered for real.
    leave();
    showToast(1s);
    EXPECT_TRUE(toast->hasPendingDismissal());
}

TEST_F(ActionToastTest, ActionCallsOnActionOnceAndCloseCallsNothing)
{
    int actions = 0;
    toast->onAction = [&] {
        // The slide-down has already begun.
        EXPECT_FALSE(toast->isPresented());
        ++actions;
    };
    showToast();
    QTest::mouseClick(toast->actionButton(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);

    // Close also ends the presentation, but the count staying at 1 shows that it does not run the
    // action.
    showToast();
    QTest::mouseClick(toast->closeButton(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(toast->isPresented());
}

TEST_F(ActionToastTest, DismissWithoutAnimationHidesAtOnce)
{
    toast->dismiss(false); // hidden and never shown: nothing happens
    EXPECT_TRUE(toast->isHidden());
    showToast();
    toast->dismiss(false);
    EXPECT_TRUE(toast->isHidden());
    EXPECT_FALSE(toast->isPresented());
}

TEST_F(ActionToastTest, ReleasedToastIsNeverDismissedByItsTimer)
{
    showToast(1s);
    // Deleting a child widget takes it off its parent's list, so the window does not delete it
    // again. The clock then runs past the 1 s at which the dismissal was due.
    delete toast;
    toast = nullptr;
    clock.advance(5s); // must not touch the released toast
    SUCCEED();
}

TEST_F(ActionToastTest, IdentifiersAreObjectNames)
{
    toast->setActionButtonIdentifier("undoDeleteToastUndoButton");
    toast->setCloseButtonIdentifier("undoDeleteToastCloseButton");
    EXPECT_EQ(host.window.findChild<QPushButton*>("undoDeleteToastUndoButton"), toast->actionButton());
    EXPECT_EQ(host.window.findChild<QToolButton*>("undoDeleteToastCloseButton"), toast->closeButton());
    toast->setActionButtonIdentifier({});
    EXPECT_TRUE(toast->actionButtonIdentifier().isEmpty());
}

class ConfirmCardTest : public ::testing::Test {
protected:
    Host host;
    HUDConfirmCardView* card = new HUDConfirmCardView(&host.window);
    int confirms = 0;
    int cancels = 0;

    void SetUp() override
    {
        card->onConfirm = [this] { ++confirms; };
        card->onCancel = [this] { ++cancels; };
        // activateWindow() only asks the window system, so the activation has to be awaited. If
        // this assertion fails, the test body is skipped.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host.window));
    }
    void showCard(const std::optional<QString>& message = QString("Deleting these items also removes them."),
                  bool destructive = true)
    {
        card->show("Delete 12 Clipboard Items?", message, "Delete 12 Items", "Cancel", HUDStyle::Warning, destructive);
        host.place(card);
    }
};

TEST_F(ConfirmCardTest, EscapeCancelsAndReturnConfirmsOncePerPress)
{
    showCard();
    // The key goes to the window and not to the card, which must pick it up from there while it is
    // presented.
    QTest::keyClick(&host.window, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(confirms, 0);
    EXPECT_FALSE(card->isPresented());

    // This show may come while the first exit is still running. The counters are not reset, so the
    // later expectations include the first round.
    showCard();
    QTest::keyClick(&host.window, Qt::Key_Return);
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return card->isHidden(); }));
    // Hidden: the keys are the window's again.
    QTest::keyClick(&host.window, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

TEST_F(ConfirmCardTest, ButtonsAndDismiss)
{
    showCard();
    QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(confirms, 1);
    showCard();
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    showCard();
    // A dismissal by code is not an answer from the user, so neither counter moves.
    card->dismiss(false);
    EXPECT_TRUE(card->isHidden());
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(cancels, 1);
}

TEST_F(ConfirmCardTest, EmptyMessageHidesItsLine)
{
    showCard(QString("A message that takes a line of its own."));
    const int withMessage = card->sizeHint().height();
    EXPECT_TRUE(card->messageLabel()->isVisible());
    // A missing message and a null string must behave alike: the label is hidden and emptied, and
    // the card becomes shorter than the height measured with a message.
    for (const std::optional<QString>& none : {std::optional<QString>(), std::optional<QString>(QString())}) {
        showCard(none);
        EXPECT_FALSE(card->messageLabel()->isVisible());
        EXPECT_TRUE(card->messageLabel()->text().isEmpty());
        EXPECT_LT(card->sizeHint().height(), withMessage);
    }
    EXPECT_LE(card->width(), 360);
}

TEST_F(ConfirmCardTest, DestructiveConfirmIsRedOtherwiseAccent)
{
    struct Row {
        bool destructive;
        QColor expected;
    } rows[] = {{true, HUDColors::systemRed()}, {false, host.window.palette().color(QPalette::Highlight)}};
    for (const Row& row : rows) {
        showCard(QString("m"), row.destructive);
        EXPECT_EQ(card->confirmButton()->property("hasDestructiveAction").toBool(), row.destructive);
        const QImage image = card->confirmButton()->grab().toImage();
        const QColor pixel = image.pixelColor(QPoint(4, image.height() / 2) * image.devicePixelRatio());
        EXPECT_EQ(pixel.rgb(), row.expected.rgb()) << row.destructive;
    }
}

TEST_F(ConfirmCardTest, IconFollowsTheStyle)
{
    struct Row {
        HUDStyle style;
        QString symbol;
        QColor tint;
    } rows[] = {
        {HUDStyle::Info, "checkmark", host.window.palette().color(QPalette::WindowText)},
        {HUDStyle::Warning, "exclamationmark.triangle.fill", HUDColors::systemOrange()},
        {HUDStyle::Error, "xmark", HUDColors::systemRed()},
    };
    for (const Row& row : rows) {
        // The same card is shown again for the next style without a dismissal in between, so
        // symbol and tint must change on a card that is already up.
        card->show("t", std::nullopt, "OK", "Cancel", row.style, false);
        EXPECT_EQ(card->iconView()->name(), row.symbol);
        EXPECT_EQ(card->iconView()->color(), row.tint);
    }
}

TEST_F(ConfirmCardTest, ShowWhileUpReplaysTheEntrance)
{
    showCard();
    // The first entrance must be over, or a low opacity read below could be left from it instead
    // of coming from the second show.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return HUDBottomCardAppearance::currentOpacity(card) == 1 && HUDBottomCardAppearance::currentOffset(card) == 0;
    }));
    showCard();
    // Read before the event loop runs again, so these are the values from which the entrance
    // starts.
    EXPECT_EQ(HUDBottomCardAppearance::currentOpacity(card), 0);
    EXPECT_EQ(HUDBottomCardAppearance::currentOffset(card), 24);
}

TEST(BottomCardAppearanceTest, SlideDownWithoutAnimationNeverAsks)
{
    QWidget card;
    int asked = 0;
    HUDBottomCardAppearance::slideUp(&card, -24);
    // The callback tells the exit whether the card has been presented again meanwhile. Without
    // animation there is no such interval, so the card hides within the call and the count stays
    // 0.
    HUDBottomCardAppearance::slideDown(&card, false, -16, [&] {
        ++asked;
        return true;
    });
    EXPECT_TRUE(card.isHidden());
    EXPECT_EQ(asked, 0);
}

TEST(BottomCardAppearanceTest, PresentedAgainWhileLeavingStaysVisible)
{
    QWidget card;
    // Captured by reference, so the exit sees the value at the moment it asks and not the one from
    // when it began.
    bool presented = false;
    HUDBottomCardAppearance::slideUp(&card, -24);
    HUDBottomCardAppearance::slideDown(&card, true, -16, [&] { return presented; });
    presented = true;
    HUDBottomCardAppearance::slideUp(&card, -24);
    // Until the entrance has finished and anything left of the exit has run.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The pattern is matched against object names, not class names. An empty result means that
        // no child so named is left on the card.
        return card.findChildren<QObject*>(QRegularExpression("^hud")).isEmpty();
    }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(card.isVisible());
    EXPECT_EQ(HUDBottomCardAppearance::currentOpacity(&card), 1);

    // With the flag false the same exit goes through: the card is hidden, its offset is back at 0
    // and its opacity stays at 0.
    presented = false;
    HUDBottomCardAppearance::slideDown(&card, true, -16, [&] { return presented; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.isHidden(); }));
    EXPECT_EQ(HUDBottomCardAppearance::currentOffset(&card), 0);
    EXPECT_EQ(HUDBottomCardAppearance::currentOpacity(&card), 0);
}

} // namespace

namespace {

TEST(BottomCardAppearanceTest, CardsFollowThePalette)
{
    QWidget host;
    host.resize(400, 300);
    // The toast stands on the stack after its parent, so it is destroyed first and detaches
    // itself; the host never deletes it.
    HUDActionToastView toast(&host);
    toast.show("Deleted", "Undo", 5s, "Close");
    auto* background = toast.findChild<HUDCardBackground*>();
    ASSERT_TRUE(background);
    struct Row {
        QColor window, text;
    } rows[] = {{QColor(236, 236, 236), Qt::black}, {QColor(40, 40, 40), QColor(240, 240, 240)}};
    for (const Row& row : rows) {
        QPalette palette;
        palette.setColor(QPalette::Window, row.window);
        palette.setColor(QPalette::WindowText, row.text);
        // Child widgets inherit the palette, so setting it on the host reaches the background that
        // already exists. Both rows recolour the same toast.
        host.setPalette(palette);
        const QImage image = background->grab().toImage();
        // The grabbed image is in device pixels, so the point is scaled: at ratio 2, x 6 is read
        // at 12.
        EXPECT_EQ(image.pixelColor(QPoint(6, background->height() / 2) * image.devicePixelRatio()), row.window);
        EXPECT_EQ(background->borderColor().rgb(), row.text.rgb()) << "the border is re-coloured";
    }
}

TEST(HUDSpringTest, ComesToRestAtItsTarget)
{
    struct Row {
        const char* name;
        HUDSpring spring;
        double maxSettling;
    } rows[] = {
        {"HUD spring", HUDSpring::hud(), 1.0},
        {"card spring", HUDSpring::withStiffness(280, 19, 1), 1.0},
    };
    for (Row& row : rows) {
        const double settling = row.spring.settlingDuration(-24, 0);
        EXPECT_GT(settling, 0.1) << row.name;
        EXPECT_LT(settling, row.maxSettling) << row.name;
        row.spring.setValue(-24);
        row.spring.animateTo(0);
        // 0.05 is below the 0.1 that settling takes at the least, so the spring must still be
        // moving.
        row.spring.advance(0.05);
        EXPECT_FALSE(row.spring.isAtRest()) << row.name;
        // One single step of 2.0, twice the longest settling allowed. The spring must end on the
        // target itself, not merely near it.
        row.spring.advance(row.maxSettling * 2);
        EXPECT_TRUE(row.spring.isAtRest()) << row.name;
        EXPECT_DOUBLE_EQ(row.spring.value(), 0) << row.name;
    }
}

} // namespace
