// The browser's window-state reactions that are not selection or fetching:
// a capture about to land, deep links, the sync status of the bottom bar,
// and the paste of the first item as plain text.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Velmo/Browser/BrowserBindings.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Windows/URLRoutes.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace browsertest;
using platform::ObjectID;

namespace {

using BrowserPlainTextPaste = BrowserFixture;
using BrowserImminentCapture = BrowserFixture;
using BrowserDeepLink = BrowserFixture;
using BrowserSyncStatus = BrowserFixture;

// Window state and paste requests carry object IDs as UTF-8 URI bytes, so expected values are
// compared in that form.
QByteArray uriOf(const ObjectID& id) { return id.uriString().toUtf8(); }

CloudSyncStatus failedStatus()
{
    return CloudSyncStatus::failed(CloudSyncFailure::now(platform::Error(QStringLiteral("test"), 1, QStringLiteral("down"))));
}

// isHidden reads the widget's own flag, so this also works for a browser that was made but not
// shown, where isVisible would be false for each child.
bool shown(const QWidget* widget) { return !widget->isHidden(); }

// Whether the card of `row` has any part on screen.
bool hasCardOnScreen(PasteItemViewController& browser, int row)
{
    // visualRect is in viewport coordinates, hence the comparison with the viewport's own
    // rectangle. An empty rectangle intersects nothing and counts as off screen.
    const QRect rect = browser.grid()->visualRect(browser.dataSource()->index(row));
    return rect.intersects(browser.grid()->viewport()->rect());
}

// Sets the default sync source for one test.
struct DefaultSyncSource {
    explicit DefaultSyncSource(SyncStatusSource source) { PasteItemViewController::setDefaultSyncStatusSource(std::move(source)); }
    // The source is static state of the controller. Clearing it in the destructor also covers a
    // test that returns early from a failed ASSERT, so closures over that test's locals are not
    // left behind.
    ~DefaultSyncSource() { PasteItemViewController::setDefaultSyncStatusSource({}); }
};

} // namespace

// MARK: - Paste the first item as plain text

TEST_F(BrowserPlainTextPaste, SendsTheFirstShownItemAsRawPlainTextWhateverIsSelected)
{
    const platform::ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const platform::ObjectPtr empty = makeList(PasteListType::normal, QStringLiteral("Empty"));
    // Later inserts are newer and each returned list starts with its newest item, so "alpha" leads
    // the All list and "beta" comes first only through a search.
    const QList<ObjectID> inWork = insertItems(2, QStringLiteral("work"), work);
    const QList<ObjectID> older = insertItems(3, QStringLiteral("beta"));
    const QList<ObjectID> newest = insertItems(3, QStringLiteral("alpha"));
    windowViewModel->coreDataIsReady = true;
    showBrowser();
    // Selects the third row, while the table below expects the first item of what is shown. A
    // paste that followed the selection would therefore fail.
    browser->selectItemManually(2, false, true);

    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    // The browser leaves the shortcut to the app's one subscriber.
    windowViewModel->pasteAsPlainText.send(WindowViewModel::Unit{});
    // Gives queued deliveries a chance to run, so that the empty list below shows the browser did
    // not answer rather than that it had not answered yet.
    drain();
    EXPECT_TRUE(requests.isEmpty());

    struct Row {
        const char* what;
        std::optional<platform::ObjectPtr> list;
        QString search;
        bool ready;
        std::optional<ObjectID> expected;
    };
    // A row without a list leaves selectedList unset, and a row without an expected item must both
    // return false and send nothing.
    const std::vector<Row> rows{
        {"the All list: the newest", std::nullopt, {}, true, newest[0]},
        {"a search: its newest match", std::nullopt, QStringLiteral("beta"), true, older[0]},
        {"a user list: its first item", work, {}, true, inWork[0]},
        {"an empty list: nothing", empty, {}, true, std::nullopt},
        {"a search without matches: nothing", std::nullopt, QStringLiteral("nowhere"), true, std::nullopt},
        {"before the store is ready: nothing", std::nullopt, {}, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        requests.clear();
        // The window state is shared by all rows, so each round sets list, search and readiness
        // anew; otherwise the search "beta" would still narrow the rows after it.
        windowViewModel->selectedList = row.list ? std::optional<PasteListRef>(refOf(*row.list)) : std::nullopt;
        windowViewModel->queryText = row.search;
        windowViewModel->coreDataIsReady = row.ready;
        // The function works from the window state and the context, without the browser. Its
        // request is checked with no drain in between, so it has to be sent before the call
        // returns.
        const bool sent = browserbindings::pasteFirstItemAsPlainText(*windowViewModel, *store->viewContext());
        EXPECT_EQ(sent, row.expected.has_value());
        if (!row.expected) {
            EXPECT_TRUE(requests.isEmpty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].action, CopyPasteAction::Action::paste);
        EXPECT_EQ(requests[0].preferTextType,
                  CopyPasteAction::PreferTextType::plainText(CopyPasteAction::PreferTextType::PlainTextType::raw));
        // One URI is expected even where more items match: the search "beta" finds three and sends
        // older[0] alone.
        EXPECT_EQ(requests[0].pasteItems, QList<QByteArray>{uriOf(*row.expected)});
    }
}

// MARK: - Imminent capture

TEST_F(BrowserImminentCapture, ResetsTheWindowStateOnlyWithKeepStateZero)
{
    insertItems(3);
    // Each keepState value gets its own browser, made after the setting is written.
    for (int keepState : {0, 1, 2}) {
        SCOPED_TRACE(keepState);
        settings->setInteger(QStringLiteral("keepState"), keepState);
        showBrowser();
        int resets = 0;
        // The reset is recognised by its request to select the first item; requests for other
        // targets add zero to the count.
        auto subscription = windowViewModel->selectList.publisher().sink([&](WindowViewModel::SelectionTarget target) {
            resets += target == WindowViewModel::SelectionTarget::first;
        });
        windowViewModel->pasteItemsWillInsertNewOrUpdateExists.send({});
        EXPECT_EQ(resets, 0) << "delivered on a later turn";
        drain();
        EXPECT_EQ(resets, keepState == 0 ? 1 : 0);
        // Removes this round's browser so that it cannot answer the notice sent in the next round.
        browser.reset();
    }
}

// The panel opened right after a copy: the capture's reset lands while the
// browser is on screen and must leave an item to paste with Return.
TEST_F(BrowserImminentCapture, AResetWhileOnScreenLeavesTheFirstItemSelected)
{
    settings->setInteger(QStringLiteral("keepState"), 0);
    insertItems(5);
    showBrowser();
    // Moves the selection to row 4 of rows 0 to 4 first. If it stayed on row 0, the final check
    // would pass even if the reset did nothing.
    browser->selectLastItem();
    drain();
    ASSERT_EQ(browser->selectedRows(), QList<int>{4});
    windowViewModel->pasteItemsWillInsertNewOrUpdateExists.send({});
    drain();
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});
}

// The copy came while the panel was hidden and the panel opened before the
// capture's reset was delivered.
TEST_F(BrowserImminentCapture, AResetQueuedWhileHiddenAndDeliveredOnScreenLeavesTheFirstItemSelected)
{
    settings->setInteger(QStringLiteral("keepState"), 0);
    insertItems(5);
    showBrowser();
    browser->hide();
    // What the capture's notice does while the panel is hidden; the browser
    // gets the reset on a later turn.
    windowViewModel->resetToDefaultState();
    browser->show();
    // There is no drain since the reset was requested, so the queued reset arrives after this
    // selection and could still undo it.
    browser->selectFirstItem();
    drain();
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});
}

TEST_F(BrowserImminentCapture, BringsTheFirstItemIntoViewOnlyWhenItHasNoCard)
{
    // With keepState 2 the notice causes no reset, as the test above shows, so a change of the
    // scroll position comes from bringing the item into view.
    settings->setInteger(QStringLiteral("keepState"), 2);
    // Sixty items make the grid taller than its viewport; the ASSERT on row 40 below confirms that
    // it starts off screen.
    insertItems(60);
    showBrowser();
    QScrollBar* bar = browser->grid()->verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);
    ASSERT_FALSE(hasCardOnScreen(*browser, 40));

    // The refreshed item is far down: it is scrolled to the middle.
    windowViewModel->pasteItemsWillInsertNewOrUpdateExists.send(
        {uriOf(browser->dataSource()->identifier(40)), uriOf(browser->dataSource()->identifier(1))});
    // The notice names row 40 first and row 1 second. Row 1 is near the top, so ending up at row
    // 40 shows that the first entry decides.
    drain();
    EXPECT_TRUE(hasCardOnScreen(*browser, 40));
    const QRect card = browser->grid()->visualRect(browser->dataSource()->index(40));
    // One card height of tolerance allows for a scroll that does not centre the card to the pixel.
    EXPECT_NEAR(card.center().y(), browser->grid()->viewport()->height() / 2, card.height());

    // An item with a card on screen, or one not shown, moves nothing.
    const int scrolled = bar->value();
    // The three cases are the neighbour of the centred card, which is already visible, a URI that
    // matches no item of this store, and a notice without items.
    for (const QList<QByteArray>& items :
         {QList<QByteArray>{uriOf(browser->dataSource()->identifier(41))},
          QList<QByteArray>{"x-coredata://00000000-0000-0000-0000-000000000000/PasteItem/p1"}, QList<QByteArray>{}}) {
        windowViewModel->pasteItemsWillInsertNewOrUpdateExists.send(items);
        drain();
        EXPECT_EQ(bar->value(), scrolled);
    }
}

// MARK: - Deep links

TEST_F(BrowserDeepLink, SelectsAndFocusesTheLinkedItemAndClearsTheLink)
{
    // Items come back newest first, the order in which the browser shows them, so ids[6] is
    // expected at row 6.
    const QList<ObjectID> ids = insertItems(10);
    showBrowser();
    // A widget has keyboard focus only in an active window, so the focus check at the end depends
    // on this call.
    browser->activateWindow();
    ASSERT_EQ(browser->selectedRows(), QList<int>{0});
    // Assigning the property is all the test does; the browser has to notice the change, select
    // the row and clear the link itself.
    windowViewModel->pendingDeepLinkItemObjectID = uriOf(ids[6]);
    drain();
    EXPECT_EQ(browser->selectedRows(), QList<int>{6});
    EXPECT_FALSE(windowViewModel->pendingDeepLinkItemObjectID().has_value());
    EXPECT_TRUE(windowViewModel->hasSelectedItems());
    EXPECT_TRUE(browser->grid()->hasFocus());
}

TEST_F(BrowserDeepLink, ALinkPendingBeforeTheBrowserIsRevealedWhenItLoads)
{
    const QList<ObjectID> ids = insertItems(10);
    // The link is set before any browser exists, so watching for later changes is not enough: the
    // browser must also look at the current value when it loads.
    windowViewModel->pendingDeepLinkItemObjectID = uriOf(ids[4]);
    showBrowser();
    drain();
    EXPECT_EQ(browser->selectedRows(), QList<int>{4});
    EXPECT_FALSE(windowViewModel->pendingDeepLinkItemObjectID().has_value());
}

TEST_F(BrowserDeepLink, AnItemBeyondTheFetchWindowLoadsEverythingAndIsSelectedOnceApplied)
{
    // 450 items exceed the first fetch of 200 rows, so the item at row 420 cannot be found without
    // loading more.
    const QList<ObjectID> ids = insertItems(450);
    showBrowser();
    ASSERT_EQ(browser->dataSource()->rowCount(), 200);
    windowViewModel->pendingDeepLinkItemObjectID = uriOf(ids[420]);
    // Waits for the selection itself, since it can only come once the larger result has been
    // applied to the grid.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->selectedRows() == QList<int>{420}; }));
    EXPECT_EQ(browser->dataSource()->rowCount(), 450);
    // A limit of 0 means no limit, which agrees with the 450 rows now loaded.
    EXPECT_EQ(browser->currentFetchRequest()->fetchLimit, 0);
    EXPECT_TRUE(hasCardOnScreen(*browser, 420));
    EXPECT_FALSE(windowViewModel->pendingDeepLinkItemObjectID().has_value());
}

TEST_F(BrowserDeepLink, AnItemOutsideTheListStaysPendingUntilItsListIsShown)
{
    const platform::ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const platform::ObjectPtr all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    insertItems(3, QStringLiteral("work"), work);
    const QList<ObjectID> elsewhere = insertItems(3, QStringLiteral("elsewhere"));
    // Chosen before the browser is shown, so that it starts with the three items of "Work" and the
    // linked item is not among them.
    windowViewModel->selectedList = refOf(work);
    showBrowser();
    ASSERT_EQ(browser->dataSource()->rowCount(), 3);
    ASSERT_EQ(browser->selectedRows(), QList<int>{0});

    windowViewModel->pendingDeepLinkItemObjectID = uriOf(elsewhere[1]);
    drain();
    // The link is kept, not dropped, because a later list change may still bring its item in.
    EXPECT_EQ(windowViewModel->pendingDeepLinkItemObjectID(), uriOf(elsewhere[1]));
    EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "nothing changes";
    // Three rows are well below the limit of 200, so a wider fetch could not turn up the item.
    // With 450 items, in the test above, the limit is lifted instead.
    EXPECT_EQ(browser->currentFetchRequest()->fetchLimit, 200) << "every matching item is loaded already";

    // The link's list is shown (as the panel content does on a list change):
    // the item is selected after the list's own first selection.
    windowViewModel->selectedList = refOf(all);
    browser->refreshFetchedResults(refOf(all), true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !windowViewModel->pendingDeepLinkItemObjectID().has_value(); }));
    // The link is cleared by now; one more drain lets a late selection of the list's first row
    // show up as a failure.
    drain();
    ASSERT_EQ(browser->selectedRows().size(), 1);
    // Compared by identifier because rows shifted with the list: All holds six items, those of
    // both inserts.
    EXPECT_EQ(browser->dataSource()->identifier(browser->selectedRows()[0]), elsewhere[1]);
}

TEST_F(BrowserDeepLink, ALinkFromTheShellSwitchesThePanelToItsListAndSelectsTheItem)
{
    const platform::ObjectPtr all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    const platform::ObjectPtr work = makeList(PasteListType::normal, QStringLiteral("Work"));
    insertItems(3, QStringLiteral("work"), work);
    const QList<ObjectID> elsewhere = insertItems(5, QStringLiteral("elsewhere"));
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    // Makes the panels created below build their browser from these services. This is static
    // state, so the end of the test takes it back.
    PasteItemViewController::installAsPanelBrowser(services);
    // The panel is up, or hidden and shown by the route right after the link.
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden panel" : "visible panel");
        windowViewModel->selectedList = refOf(work);
        // A new container for each round starts on "Work" again, with its three rows, whatever the
        // round before left selected.
        MainContainerViewController container(*windowViewModel);
        container.resize(360, 600);
        container.show();
        drain();
        auto* embedded = dynamic_cast<PasteItemViewController*>(container.pasteViewController()->pasteItemBrowser());
        ASSERT_TRUE(embedded);
        ASSERT_EQ(embedded->dataSource()->rowCount(), 3);
        if (hidden)
            container.hide();

        // What the item route does for an item of another list.
        windowViewModel->selectedList = refOf(all);
        // The list is both stored in the window state and announced as a command, and the link is
        // set last, when the switch of list is already under way.
        windowViewModel->selectPasteList.send(refOf(all));
        windowViewModel->pendingDeepLinkItemObjectID = uriOf(elsewhere[3]);
        // Shown with no drain after the link was set, so the list change, the link and the
        // appearance of the browser are handled together.
        if (hidden)
            container.show();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !windowViewModel->pendingDeepLinkItemObjectID().has_value(); }));
        drain();
        // All lists the three items of "Work" and the five others.
        EXPECT_EQ(embedded->dataSource()->rowCount(), 8);
        ASSERT_EQ(embedded->selectedRows().size(), 1);
        EXPECT_EQ(embedded->dataSource()->identifier(embedded->selectedRows()[0]), elsewhere[3]);
    }
    // Clears the factory so that later tests do not get browsers built on this test's store
    // context.
    PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
}

// A link that arrives while a search is remembered once selected the
// search's first item after selecting the linked one: Return pasted the
// wrong item.
TEST_F(BrowserDeepLink, ALinkClearsARememberedSearchAndSelectsExactlyItsItem)
{
    const platform::ObjectPtr all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    // Newest first: "banana split", then apple 1 … apple 5.
    const QList<ObjectID> apples = insertItems(5, QStringLiteral("apple"));
    const QList<ObjectID> bananas = insertItems(1, QStringLiteral("banana split"));
    auto& context = *store->viewContext();
    // The link finds its item by checksum, so each item needs a distinct one. The last part of its
    // URI serves: a URI ending in "/PasteItem/p4" gives "p4".
    for (const ObjectID& id : apples + bananas)
        context.existingObject(id)->setValue(QStringLiteral("checksum"), id.uriString().section(u'/', -1));
    context.save();
    // The fourth apple is first in neither search: "banana" leads to the banana item and "apple"
    // to apples[0]. A stray selection of the first match therefore cannot pass for the linked
    // item.
    const ObjectID linked = apples[3];
    const QString link = QStringLiteral("velmo://item?checksum=") + linked.uriString().section(u'/', -1);

    windowViewModel->coreDataIsReady = true;
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    PasteItemViewController::installAsPanelBrowser(services);
    struct Case {
        const char* what;
        QString search;
        bool panelHidden;
    };
    const Case cases[] = {
        {"the search matches another item", QStringLiteral("banana"), true},
        {"the search matches the item and newer ones", QStringLiteral("apple"), true},
        {"the search matches another item, panel up", QStringLiteral("banana"), false},
        {"the search matches the item and newer ones, panel up", QStringLiteral("apple"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        windowViewModel->selectedList = refOf(all);
        // Router and routes are built anew for each case, so no panel, search text or selection
        // carries over.
        WindowRouter router(*windowViewModel, settings);
        URLRoutes routes({.store = store.get(),
                          .windowViewModel = windowViewModel.get(),
                          .router = &router,
                          .scheme = QStringLiteral("velmo"),
                          .showStatus = [](const QString&) {}});
        router.showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("test"), false);
        drain();
        auto* content = router.floatPanel()->findChild<PasteViewController*>();
        ASSERT_TRUE(content);
        auto* embedded = dynamic_cast<PasteItemViewController*>(content->pasteItemBrowser());
        ASSERT_TRUE(embedded);
        // Typed into the search field; it narrows the list.
        content->searchField()->setFocus();
        content->searchField()->setText(c.search);
        // Waits until the search has narrowed the six items to one banana or five apples, so that
        // the link really arrives during a search in effect.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return embedded->dataSource()->rowCount() == (c.search == QLatin1String("banana") ? 1 : 5);
        }));
        if (c.panelHidden)
            router.orderOutFloatPanel();
        drain();
        // This precondition matters most for the hidden cases: if hiding the panel dropped the
        // search, the link would have nothing to clear.
        ASSERT_TRUE(windowViewModel->inSearchMode()) << "the search is remembered";

        // Records each value of the link, because it may be set and cleared again before the test
        // looks. Subscribing has to come before the route is opened; a cleared link is recorded as
        // an empty array.
        QList<QByteArray> links;
        auto pending = windowViewModel->pendingDeepLinkItemObjectID.publisher().sink(
            [&](const std::optional<QByteArray>& id) { links << id.value_or(QByteArray()); });
        routes.openPasteItemDeepLink(QUrl(link));
        ASSERT_TRUE(links.contains(uriOf(linked))) << "the route found the item";
        ASSERT_TRUE(testsupport::waitUntil([&] { return !windowViewModel->pendingDeepLinkItemObjectID().has_value(); }));
        // The linked item may be selected first and replaced on a later turn, so several more
        // turns run before the selection is checked.
        for (int i = 0; i < 5; ++i)
            drain();
        EXPECT_TRUE(content->searchField()->text().isEmpty());
        EXPECT_TRUE(windowViewModel->queryText().isEmpty());
        // Six rows, five apples and one banana, show that the list itself is no longer narrowed,
        // not just that the search field is empty.
        EXPECT_EQ(embedded->dataSource()->rowCount(), 6);
        ASSERT_EQ(embedded->selectedRows().size(), 1);
        EXPECT_EQ(embedded->dataSource()->identifier(embedded->selectedRows()[0]), linked);

        // Return pastes exactly the linked item.
        QList<CopyPasteAction> requests;
        auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
            [&](const CopyPasteAction& action) { requests << action; });
        // Return goes to whichever widget has focus, so the grid must have it before the key press
        // stands for what a user would do.
        ASSERT_TRUE(testsupport::waitUntil([&] { return embedded->grid()->hasFocus(); }));
        QTest::keyClick(embedded->grid(), Qt::Key_Return);
        drain();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].pasteItems, QList<QByteArray>{uriOf(linked)});
        // Takes the panel off screen before this case's router goes out of scope.
        router.orderOutFloatPanel();
    }
    PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
}

// MARK: - Sync status

TEST_F(BrowserSyncStatus, TheSpinnerAndTheButtonFollowTheStatusWhileSyncIsOn)
{
    showBrowser();
    QToolButton* button = browser->syncStatusButton();
    QWidget* spinner = browser->syncProgressIndicator();
    enum class Button { hidden, retrying, failed };
    struct Row {
        bool enableSync;
        CloudSyncStatus status;
        bool spinning;
        Button button;
    };
    // The order matters because one browser goes through all rows. Failed comes right after
    // retrying and must replace its look, idle after failed must hide the button again, and the
    // last three rows repeat the visible states with sync off.
    const std::vector<Row> rows{
        {true, CloudSyncStatus::idle(), false, Button::hidden},
        {true, CloudSyncStatus::syncing(), true, Button::hidden},
        {true, CloudSyncStatus::waitingForRetry(), false, Button::retrying},
        {true, failedStatus(), false, Button::failed},
        {true, CloudSyncStatus::idle(), false, Button::hidden},
        {false, CloudSyncStatus::syncing(), false, Button::hidden},
        {false, failedStatus(), false, Button::hidden},
        {false, CloudSyncStatus::waitingForRetry(), false, Button::hidden},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "enableSync " << row.enableSync << ", status " << int(row.status.kind()));
        // The setting is written before the status is applied, since the same status has to give a
        // different result with sync on and off.
        settings->setBool(QStringLiteral("enableSync"), row.enableSync);
        browser->applySyncStatus(row.status);
        EXPECT_EQ(shown(spinner), row.spinning);
        EXPECT_EQ(shown(button), row.button != Button::hidden);
        if (row.button == Button::retrying) {
            // The two looks exclude each other: retrying is an icon without text, failed is text
            // without an icon. Whatever one sets, the other has to clear.
            EXPECT_EQ(button->text(), QString());
            EXPECT_FALSE(button->icon().isNull());
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
            EXPECT_EQ(button->toolTip(), QStringLiteral("Connection issue, retrying automatically"));
            // A button with only an icon has no text to read out, so the tooltip's wording is also
            // given to assistive tools.
            EXPECT_EQ(button->accessibleDescription(), button->toolTip());
        } else if (row.button == Button::failed) {
            EXPECT_EQ(button->text(), QStringLiteral("\u26A0\uFE0F"));
            EXPECT_TRUE(button->icon().isNull());
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextOnly);
            // The retrying row ran just before, so this fails if its tooltip is left in place.
            EXPECT_EQ(button->toolTip(), QString());
        }
    }
}

TEST_F(BrowserSyncStatus, TheRetryingSymbolAndTheSpinnerAreDrawnBesideTheCount)
{
    // Gives the count label something to show, as the checks below measure against its position
    // and pixels.
    insertItems(3);
    settings->setBool(QStringLiteral("enableSync"), true);
    showBrowser();
    QWidget* bar = browser->bottomBarContainerView();
    // The baseline for both comparisons, taken before any status is applied.
    const QImage idle = bar->grab().toImage();
    // How many pixels of `rect` differ from the idle bar.
    auto changed = [&](const QImage& image, const QRect& rect) {
        // Rectangles are in the bar's coordinates and read straight as image pixels, which agree
        // at a device pixel ratio of 1. QRect's bottom and right are inclusive, hence the <= in
        // both loops.
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                n += image.pixel(x, y) != idle.pixel(x, y);
        return n;
    };
    const QRect label = browser->itemCountLabel()->geometry();

    browser->applySyncStatus(CloudSyncStatus::waitingForRetry());
    // Read after the status is applied, so that it is the button's place while it is shown.
    const QRect button = browser->syncStatusButton()->geometry();
    EXPECT_LT(button.right(), label.left()) << "left of the count";
    const QImage retrying = bar->grab().toImage();
    // A threshold of ten pixels asks for a real drawing; a button that takes up space but paints
    // nothing would give about zero.
    EXPECT_GT(changed(retrying, button), 10) << "the symbol is drawn";
    // No changed pixel at all means that showing the symbol neither moves nor redraws the count
    // differently.
    EXPECT_EQ(changed(retrying, label), 0);

    browser->applySyncStatus(CloudSyncStatus::syncing());
    const QRect spinner = browser->syncProgressIndicator()->geometry();
    EXPECT_GT(spinner.left(), label.right()) << "right of the count";
    const QImage syncing = bar->grab().toImage();
    EXPECT_GT(changed(syncing, spinner), 10) << "the spinner is drawn";
    // Looks at the place the button had while retrying; a match with the idle image means nothing
    // of the symbol remains there.
    EXPECT_EQ(changed(syncing, button), 0) << "the symbol is gone";
}

TEST_F(BrowserSyncStatus, FollowsTheSourceFromLoadUntilTheBrowserIsGoneAndRefreshesOnAppear)
{
    settings->setBool(QStringLiteral("enableSync"), true);
    // The source reads this variable by reference on each call, so changing it later changes the
    // current status without sending an update.
    CloudSyncStatus current = failedStatus();
    platform::Subject<CloudSyncStatus> updates;
    // Declared after the variables its closures refer to, so it is destroyed, and the default
    // source cleared, before they go.
    DefaultSyncSource source({[&] { return current; },
                              [&](std::function<void(const CloudSyncStatus&)> fn) {
                                  return updates.publisher().sink(std::move(fn));
                              }});
    // Made but not shown: the failure must already be on the button from loading alone.
    makeBrowser();
    EXPECT_EQ(browser->syncStatusButton()->text(), QStringLiteral("\u26A0\uFE0F")) << "the status at load";
    EXPECT_TRUE(shown(browser->syncStatusButton()));

    // No drain follows, so the update has to reach the button during the send.
    updates.send(CloudSyncStatus::waitingForRetry());
    EXPECT_EQ(browser->syncStatusButton()->toolButtonStyle(), Qt::ToolButtonIconOnly);
    updates.send(CloudSyncStatus::idle());
    EXPECT_FALSE(shown(browser->syncStatusButton()));

    // Appearing reads the status now, also when no update came.
    current = CloudSyncStatus::syncing();
    // The last update sent was idle, so a visible spinner can only come from reading the source
    // again.
    showBrowser();
    EXPECT_TRUE(shown(browser->syncProgressIndicator()));

    // Loading and appearing together leave one subscription; a second one made on appearing would
    // be counted here.
    ASSERT_EQ(updates.subscriberCount(), 1);
    browser.reset();
    EXPECT_EQ(updates.subscriberCount(), 0);
    // Sends once more with the browser destroyed, to show that the update touches nothing that is
    // gone.
    updates.send(failedStatus());
}

TEST_F(BrowserSyncStatus, TheFailureButtonOpensTheSyncPane)
{
    settings->setBool(QStringLiteral("enableSync"), true);
    showBrowser();
    // Puts the button into its failure look, which also makes it visible for the click.
    browser->applySyncStatus(failedStatus());
    std::vector<WindowViewModel::WindowType> requests;
    auto subscription = windowViewModel->showWindow.publisher().sink(
        [&](const WindowViewModel::WindowType& type) { requests.push_back(type); });
    QTest::mouseClick(browser->syncStatusButton(), Qt::LeftButton);
    // Checked right after the click, so the request is sent during it. The size is asserted before
    // requests[0] is read, because indexing an empty vector is undefined.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(requests[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::sync);
}
