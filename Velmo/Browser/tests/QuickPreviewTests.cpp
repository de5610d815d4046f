/*
 * Drives a browser widget with clicks and key presses and checks the popover that previews the
 * selected card: when it opens, closes, moves, reloads or turns into a pinned window. Most tests
 * insert text items, click a row and open the preview, then read the result back from the popover
 * and from the display flag on the window view model. A change of selection reaches the popover
 * with a delay, so those tests wait on its load counter, its content or its open state. The
 * placement test needs no widgets and works on plain rectangles.
 */
#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Velmo/Browser/QuickPreview.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Previews/QuickPreviewController.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QBuffer>
#include <QLineEdit>
#include <QTextEdit>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include <QMouseEvent>
#include <QVBoxLayout>

using namespace browsertest;

namespace {

// The buffer writes straight into `bytes`, so the encoded file is complete there when save
// returns. RGB32 has no alpha, so the fill is opaque and a test can look for the plain colour in a
// grab.
QByteArray pngOf(const QColor& color, QSize size = {40, 30})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class QuickPreviewBrowser : public BrowserFixture {
protected:
    void TearDown() override
    {
        // Deleting null does nothing, so tests without a second window need no special case. A
        // line edit inside the window is its child and goes with it.
        delete m_otherWindow;
        BrowserFixture::TearDown();
    }

    // A shown browser over `count` text items with the first one clicked.
    void showWithItems(int count)
    {
        // Row n shows the text "item n" after this, and the tests below rely on that to tell which
        // card is previewed.
        insertItems(count);
        showBrowser({360, 600});
        // An ASSERT returns from the function it stands in, so it compiles here only because this
        // helper returns void.
        ASSERT_EQ(browser->dataSource()->rowCount(), count);
        clickRow(0);
        ASSERT_EQ(browser->selectedRows(), QList<int>{0});
    }

    void clickRow(int row)
    {
        auto* grid = browser->grid();
        // visualRect answers in viewport coordinates, which is why the click goes to the viewport
        // and not to the grid. The row has to be in view, or the point falls outside the widget.
        const QRect rect = grid->visualRect(browser->dataSource()->index(row));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }

    void pressSpace(QWidget* target, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(target, Qt::Key_Space, modifiers);
        // Queued work gets its turn here, so callers can check the outcome of the key right away.
        drain();
    }

    QuickPreview& preview() { return *browser->quickPreview(); }

    // Gives an empty string when there is no popover or it holds no item, so a comparison with an
    // expected text fails instead of crashing the test.
    QString previewedText() const
    {
        auto* popover = browser->quickPreview()->popover();
        return popover && popover->pasteItem() ? popover->pasteItem()->value(QStringLiteral("text")).toString() : QString();
    }

    // Owned by the fixture rather than by the test: TearDown deletes it even when an ASSERT leaves
    // the test early.
    QWidget* m_otherWindow = nullptr;
};

TEST_F(QuickPreviewBrowser, SpaceInTheGridOpensAndCloses)
{
    showWithItems(3);
    auto* grid = browser->grid();
    grid->setFocus();

    pressSpace(grid);
    ASSERT_TRUE(preview().isOpen());
    EXPECT_TRUE(windowViewModel->isDisplayingQuickPreview);
    EXPECT_TRUE(preview().popover()->isVisible());
    // The monitor has to come and go with the preview. One left behind after closing could still
    // take a Space meant for another widget, so its absence is checked after the second key press.
    EXPECT_TRUE(preview().hasKeyMonitor());
    EXPECT_EQ(previewedText(), QStringLiteral("item 0"));
    // The preview never takes the focus.
    EXPECT_TRUE(preview().popover()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(preview().popover()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

    pressSpace(grid);
    EXPECT_FALSE(preview().isOpen());
    EXPECT_FALSE(windowViewModel->isDisplayingQuickPreview);
    EXPECT_FALSE(preview().hasKeyMonitor());

    // And again: Space toggles.
    pressSpace(grid);
    EXPECT_TRUE(preview().isOpen());
}

TEST_F(QuickPreviewBrowser, BareSpaceClosesWhereverTheFocusIsModifiedSpacePasses)
{
    showWithItems(2);
    auto* window = new QWidget;
    // Handed to the fixture before the first assertion, so the window is freed however the test
    // ends.
    m_otherWindow = window;
    auto* field = new QLineEdit(window);
    window->show();
    field->setFocus();

    // Opened by a direct call because the focus has to stay in the other window's field; Space in
    // the grid would need the focus there.
    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    // Space with a modifier is passed on.
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
                                            Qt::KeyboardModifiers(Qt::KeypadModifier)}) {
        field->clear();
        pressSpace(field, modifiers);
        EXPECT_TRUE(preview().isOpen()) << int(modifiers);
    }
    // The loop checks just that the preview stays open. Here the text is compared as well,
    // starting from an empty field, so the single space can come only from this key press.
    field->clear();
    QTest::keyClick(field, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(field->text(), QStringLiteral(" ")) << "Shift+Space reached the field";
    field->clear();

    pressSpace(field);
    EXPECT_FALSE(preview().isOpen());
    EXPECT_EQ(field->text(), QString()) << "the Space was swallowed";
    // With the preview closed Space types again.
    pressSpace(field);
    EXPECT_EQ(field->text(), QStringLiteral(" "));
}

TEST_F(QuickPreviewBrowser, OpeningWithoutSelectionDoesNothing)
{
    insertItems(2);
    showBrowser();
    // Showing the browser may select a card by itself, so the selection is cleared before the
    // request is sent.
    browser->grid()->selectionModel()->clearSelection();
    // Sent as a view model signal instead of a direct call, so this covers the route by which
    // other parts of the window ask for a preview.
    windowViewModel->quickPreviewSelectedItems.send(WindowViewModel::Unit{});
    drain();
    EXPECT_FALSE(preview().isOpen());
    EXPECT_FALSE(windowViewModel->isDisplayingQuickPreview);
}

TEST_F(QuickPreviewBrowser, ClickingAnotherCardMovesAndReloadsThePreview)
{
    showWithItems(4);
    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    const QRect firstAnchor = preview().popover()->anchorRect();
    // Read before the click, because the test looks for exactly one more load: a counter at 1
    // after opening has to reach 2.
    const int loads = preview().loadCount();

    clickRow(2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return preview().loadCount() == loads + 1; }));
    EXPECT_EQ(previewedText(), QStringLiteral("item 2"));
    EXPECT_NE(preview().popover()->anchorRect(), firstAnchor);
    EXPECT_TRUE(preview().popover()->isVisible());
}

TEST_F(QuickPreviewBrowser, SelectionChangesWithinATenthOfASecondUpdateOnce)
{
    showWithItems(5);
    browser->showQuickPreview();
    const int loads = preview().loadCount();
    // Three clears and three selections follow each other at once. They must fold into one load,
    // and it must be for the last row, so the text is "item 3" and not "item 1".
    for (int row : {1, 2, 3}) {
        browser->grid()->selectionModel()->clearSelection();
        browser->selectItemManually(row, false, true);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return preview().loadCount() == loads + 1; }));
    // The wait above ends as soon as the counter reaches loads + 1. Draining and comparing again
    // catches a second load that arrives late.
    drain();
    EXPECT_EQ(preview().loadCount(), loads + 1);
    EXPECT_EQ(previewedText(), QStringLiteral("item 3"));
}

TEST_F(QuickPreviewBrowser, SelectingACardOffScreenClosesThePreview)
{
    // Forty cards do not fit into a browser 600 pixels high, so row 39 lies below the visible
    // part.
    showWithItems(40);
    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    // Selected without moving the current item, so nothing scrolls: the card is not on screen.
    browser->grid()->selectionModel()->select(browser->dataSource()->index(39), QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(browser->selectedRows(), QList<int>{39});
    // The popover reacts to the selection with a delay, so the closing is waited for and not
    // expected at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !preview().isOpen(); }));
    EXPECT_FALSE(windowViewModel->isDisplayingQuickPreview);
}

TEST_F(QuickPreviewBrowser, ClosesWhenTheBrowserHidesOrTheListChanges)
{
    showWithItems(3);
    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    // The preview must be closed by the time this call returns; the check follows without a drain.
    // The same holds for hide() below.
    browser->refreshFetchedResults(std::nullopt, true);
    EXPECT_FALSE(preview().isOpen());
    // Lets what is left of the refresh run first, so that it cannot disturb the preview opened
    // next.
    drain();

    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    browser->hide();
    EXPECT_FALSE(preview().isOpen());
    EXPECT_FALSE(windowViewModel->isDisplayingQuickPreview);
}

TEST_F(QuickPreviewBrowser, AnImageItemIsShownScaledATextItemAsReadOnlyText)
{
    auto& context = *store->viewContext();
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.png"));
    item->setValue(QStringLiteral("secondaryUniformType"), QStringLiteral("public.png"));
    item->setValue(QStringLiteral("checksum"), QStringLiteral("red"));
    // A day ahead of the text item inserted below, so the image sorts first: row 0 is the image
    // and row 1 is "item 0".
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().addDays(1));
    auto data = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::savePasteboardData(*data, {{QStringLiteral("public.png"), pngOf(Qt::red, {800, 200})}});
    item->setToOne(QStringLiteral("itemData"), data);
    context.save();
    insertItems(1);
    showBrowser();
    ASSERT_EQ(browser->dataSource()->rowCount(), 2);
    clickRow(0);

    browser->showQuickPreview();
    ASSERT_TRUE(preview().isOpen());
    QuickPreviewPopover* popover = preview().popover();
    QuickPreviewController* controller = popover->controller();
    EXPECT_EQ(controller->contentKind(), QuickPreviewController::ContentKind::image);
    // An ASSERT, since the optional is dereferenced on the next line.
    ASSERT_TRUE(controller->currentContentSize);
    EXPECT_EQ(controller->currentContentSize->width(), 800);
    // 800 wide on an 800-wide screen: half the screen width.
    const QSizeF screen = controller->availableScreenSize();
    // For a screen 800 wide this gives max(min(600, 720), 400) = 600. Half the screen takes over
    // above 1200: at 1600 it is max(600, 800) = 800. On a narrow screen the 0.9 factor counts: at
    // 500 it is max(450, 250) = 450.
    EXPECT_EQ(popover->width(), qRound(std::max(std::min(600.0, 0.9 * screen.width()), 0.5 * screen.width())));
    const QImage shot = popover->grab().toImage();
    // The centre is sampled because the image is much wider than high, 800 by 200, and may leave
    // bare space above and below. Limits instead of an exact red leave room for scaling.
    const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_GT(middle.red(), 200) << "the image is drawn";
    EXPECT_LT(middle.green(), 60);

    clickRow(1);
    // The controller pointer taken for the image is still used here: the open popover swaps its
    // content and keeps its controller.
    ASSERT_TRUE(testsupport::waitUntil([&] { return controller->contentKind() == QuickPreviewController::ContentKind::text; }));
    EXPECT_TRUE(controller->textView()->isReadOnly());
    EXPECT_EQ(controller->textView()->toPlainText(), QStringLiteral("item 0"));
    // Text opens as large as its lines: a short one, the smallest preview.
    ASSERT_TRUE(controller->currentContentSize);
    // The expected size comes from the sizing function with the controller's own inputs. Pinning
    // it to 600 by 400 on the next line keeps the test from merely comparing that function with
    // itself.
    const QSize expected = quickPreviewInitialSize(controller->currentContentSize, std::nullopt, screen).toSize();
    EXPECT_EQ(expected, QSize(600, 400));
    ASSERT_TRUE(testsupport::waitUntil([&] { return popover->size() == expected; }));
    // It has an edge: the outermost pixels differ from its background.
    const QImage framed = popover->grab().toImage();
    const QColor background = popover->palette().color(QPalette::Base);
    // Taken at half height on the left and half width at the bottom, away from the corners, so
    // each pixel belongs to one edge.
    EXPECT_NE(framed.pixelColor(0, framed.height() / 2).rgb(), background.rgb());
    EXPECT_NE(framed.pixelColor(framed.width() / 2, framed.height() - 1).rgb(), background.rgb());
}

TEST(QuickPreviewPlace, StandsBesideTheWindowElseTheCardAlwaysOnScreen)
{
    const QRect area(0, 0, 1920, 1080);
    const QSize size(600, 400);
    struct Case { const char* name; QRect window; QRect card; QPoint origin; bool leading; };
    // The gap is 8. Left of a window at x = 1000 the origin is 1000 - 8 - 600 = 392; with the
    // window at 100 that would be negative, so the right side is used: 100 + 400 + 8 = 508.
    // Vertically the preview is centred on the card: QRect::center of a card at 500 and 80 high is
    // 539, and 539 - 200 = 339. That is then held within the panel: a card at 60 would give -106
    // and gets the panel's top, 24; one at 740 would give 574 and gets 824 - 400 = 424.
    const Case cases[] = {
        {"room on the left of the window", {1000, 100, 400, 800}, {1020, 500, 360, 80}, {392, 339}, true},
        {"no room left: right of the window", {100, 100, 400, 800}, {120, 500, 360, 80}, {508, 339}, false},
        {"kept inside the area vertically", {100, 0, 400, 1080}, {120, 1000, 360, 80}, {508, 680}, false},
        {"a card at the panel's top: level with the panel, not above it", {1000, 24, 360, 800}, {1010, 60, 340, 70},
         {392, 24}, true},
        {"a card at the panel's bottom: within the panel", {1000, 24, 360, 800}, {1010, 740, 340, 70}, {392, 424}, true},
        {"a panel lower than the preview: inside the area", {1000, 700, 360, 300}, {1010, 720, 340, 70}, {392, 554}, true},
        {"the window fills the screen: beside the card", {0, 0, 1920, 1080}, {700, 300, 360, 80}, {92, 139}, true},
        {"nor room by the card: on screen over it", {0, 0, 1920, 1080}, {20, 300, 1880, 80}, {1320, 139}, false},
    };
    // The last two rows have a window that fills the screen, so the card takes its place: 700 - 8
    // - 600 = 92. A card 1880 wide leaves room on neither side, and the preview is pushed against
    // the right edge at 1920 - 600 = 1320, over the card.
    for (const Case& c : cases) {
        const QuickPreviewPlacement placed = quickPreviewPlacement(c.window, c.card, size, area, 8);
        EXPECT_EQ(placed.origin, c.origin) << c.name;
        EXPECT_EQ(placed.leading, c.leading) << c.name;
        const QRect shown(placed.origin, size);
        EXPECT_TRUE(area.contains(shown)) << c.name;
        // Windows 1920 wide leave no free place beside them, so overlap is ruled out for the
        // narrower ones alone.
        if (c.window.width() < 1000)
            EXPECT_FALSE(shown.intersects(c.window)) << c.name;
    }
}

TEST_F(QuickPreviewBrowser, StandsBesideTheCardOnScreen)
{
    showWithItems(2);
    // Puts the cards at the left edge, where a preview several hundred pixels wide cannot stand to
    // their left.
    browser->window()->move(0, 0);
    browser->showQuickPreview();
    QuickPreviewPopover* popover = preview().popover();
    const QRect screen = popover->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(popover->geometry())) << "kept on screen";
    // No room left of a card at the screen's left edge.
    EXPECT_FALSE(popover->isLeadingSide());
}

TEST_F(QuickPreviewBrowser, CopyButtonClosesThePreviewAndCopiesItsItem)
{
    showWithItems(3);
    // Row 1 and not row 0, which showWithItems has already clicked, so copying the wrong item
    // would show.
    clickRow(1);
    browser->showQuickPreview();
    std::vector<CopyPasteAction> sent;
    // Kept in a local so it lasts through the click. It writes into `sent`, which is declared
    // earlier and therefore destroyed later.
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { sent.push_back(action); });
    QTest::mouseClick(preview().popover()->controller()->copyButton(), Qt::LeftButton);
    drain();
    EXPECT_FALSE(preview().isOpen());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, CopyPasteAction::Action::copy);
    EXPECT_EQ(sent[0].preferTextType, CopyPasteAction::PreferTextType::userDefaults());
    ASSERT_EQ(sent[0].pasteItems.size(), 1);
    // The action carries the item's object ID as the UTF-8 bytes of its URI, not the item itself.
    EXPECT_EQ(sent[0].pasteItems[0], browser->dataSource()->identifier(1).uriString().toUtf8());
}

// The preview's ways to a pinned window: its pin button, the menu command,
// and a drag of its toolbar.
class QuickPreviewPinning : public QuickPreviewBrowser {
protected:
    void SetUp() override
    {
        QuickPreviewBrowser::SetUp();
        manager = std::make_unique<PinnedPreviewWindowManager>(*settings);
    }
    void TearDown() override
    {
        // The base fixture is taken down while the manager still exists, because open() gave the
        // preview a raw pointer to it. Resetting the manager first would leave that pointer
        // dangling.
        QuickPreviewBrowser::TearDown();
        manager.reset();
        drain();
    }
    void open(int row)
    {
        clickRow(row);
        // Set before the preview is shown, so that it can already offer pinning when it appears.
        preview().setPinnedPreviewManager(manager.get());
        browser->showQuickPreview();
        ASSERT_TRUE(preview().isOpen());
    }
    // Looks the row up through its current identifier and gives null when that item has no pinned
    // window, which callers assert on before using the panel.
    PinnedPreviewPanel* windowOf(int row) const
    {
        auto* controller = manager->registry().controller(browser->dataSource()->identifier(row));
        return controller ? controller->window() : nullptr;
    }
    static void mouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButtons buttons)
    {
        const QPointF global = target->mapToGlobal(QPointF(local));
        // Qt's convention for mouse events: a move names no button of its own and reports the held
        // ones in `buttons`, while press and release name the left button. The release is sent
        // with no buttons held.
        QMouseEvent event(type, QPointF(local), QPointF(local), global,
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    // Drags the toolbar strip (away from its buttons) by `distance` to the left.
    void dragToolbar(int distance)
    {
        QWidget* toolbar = preview().popover()->controller()->toolbar();
        // Four pixels from the left edge, so a drag to the left soon has negative x. The moves
        // still arrive, since mouse() sends them straight to the toolbar.
        const QPoint start(4, toolbar->height() / 2);
        mouse(toolbar, QEvent::MouseButtonPress, start, Qt::LeftButton);
        // Moves one pixel at a time, as the threshold is what is being tested. The loop stops when
        // the preview closes, because its toolbar may not outlive it; the release below is skipped
        // for the same reason.
        for (int moved = 1; moved <= distance && preview().isOpen(); ++moved)
            mouse(toolbar, QEvent::MouseMove, start - QPoint(moved, 0), Qt::LeftButton);
        if (preview().isOpen())
            mouse(toolbar, QEvent::MouseButtonRelease, start - QPoint(distance, 0), Qt::NoButton);
        drain();
    }

    std::unique_ptr<PinnedPreviewWindowManager> manager;
};

TEST_F(QuickPreviewPinning, ThePinButtonOpensAWindowOverThePreview)
{
    showWithItems(3);
    open(1);
    QuickPreviewController* controller = preview().popover()->controller();
    ASSERT_TRUE(controller->pinButton()->isVisibleTo(preview().popover()));
    EXPECT_EQ(controller->pinButton()->objectName(), QStringLiteral("QuickPreviewPinButton"));
    EXPECT_TRUE(controller->shareButton()->isEnabled());
    // Read before the click, which closes the popover.
    const QRect content = preview().popover()->contentFrame();
    QTest::mouseClick(controller->pinButton(), Qt::LeftButton);
    drain();
    EXPECT_FALSE(preview().isOpen());
    PinnedPreviewPanel* panel = windowOf(1);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    // Its content where the preview's was, with its frame pushed inside the screen.
    const QMargins margins = panel->windowHandle()->frameMargins();
    const QRect screen = panel->screen()->availableGeometry();
    // geometry() leaves out the window frame, so the margins are added before clamping and taken
    // off again. Content at y = 0 under a 20 pixel title bar would have its frame at -20; pushed
    // down to 0, the content ends at y = 20.
    EXPECT_EQ(panel->geometry(), clampFrame(content.marginsAdded(margins), screen).marginsRemoved(margins));
    EXPECT_EQ(panel->size(), content.size());
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("item 1"));

    // The menu command on the same item raises that window, no second one.
    clickRow(1);
    EXPECT_TRUE(browser->performCommand(QStringLiteral("onOpenInPinnedWindow")));
    EXPECT_EQ(manager->registry().count(), 1);
}

TEST_F(QuickPreviewPinning, ATenPixelToolbarDragDetachesThePreviewOnce)
{
    showWithItems(3);
    open(0);
    const QRect content = preview().popover()->contentFrame();
    dragToolbar(9);
    EXPECT_TRUE(preview().isOpen()) << "nine pixels are not a drag";
    EXPECT_EQ(manager->registry().count(), 0);

    // A new press starts the distance afresh: the nine pixels from before do not count towards
    // these twelve.
    dragToolbar(12);
    EXPECT_FALSE(preview().isOpen());
    PinnedPreviewPanel* panel = windowOf(0);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    // Where the preview was (the offscreen platform keeps a frame at the
    // screen's edge on it; X11 placement is tested under a window manager).
    const QMargins margins = panel->windowHandle()->frameMargins();
    EXPECT_EQ(panel->size(), content.size());
    // The size must match exactly, but the position may be off by the frame: at most the left and
    // top margins added together.
    EXPECT_LE((panel->geometry().topLeft() - content.topLeft()).manhattanLength(), margins.left() + margins.top());
    EXPECT_EQ(manager->registry().count(), 1);

    // The item has its window: its preview no longer detaches.
    open(0);
    // The same drag that detached the preview above must now leave it open and the window count at
    // one.
    dragToolbar(12);
    EXPECT_TRUE(preview().isOpen());
    EXPECT_EQ(manager->registry().count(), 1);
}

TEST_F(QuickPreviewBrowser, TheMenuPreviewCommandOpensIt)
{
    showWithItems(2);
    EXPECT_TRUE(browser->performCommand(QStringLiteral("onPreviewItem")));
    // Checked without a drain, so the command has to open the preview before it returns.
    EXPECT_TRUE(preview().isOpen());
}

} // namespace
