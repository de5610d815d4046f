/*
 * Drives a PasteItemViewController over a store filled with test items and checks what its grid,
 * count label and selection show. A typical test inserts items, shows the browser, changes the
 * query, the list or the scroll position, and lets the main loop run before it compares rows.
 * fetchCount() is the main measure: a step that must not read the store again leaves it unchanged.
 * Where reads happen in the background, a gate holds them, so a test can look at the browser in
 * between. Expected limits follow from pages of 200 items.
 */
#include "Velmo/Browser/tests/BrowserFixture.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"

#include "Velmo/Browser/PasteItemCellDelegate.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

using namespace browsertest;
using platform::ObjectID;

namespace {

using BrowserFetching = BrowserFixture;
using BrowserLayout = BrowserFixture;
using BrowserLifeCycle = BrowserFixture;
using BrowserSnapshots = BrowserFixture;
using BrowserSelection = BrowserFixture;

// Gives the limit of the request in use: 200 for the first page, 0 once everything is loaded
// without a limit, and -1 when there is no request, a value that no expected limit has.
int limitOf(const PasteItemViewController& b) { return b.currentFetchRequest() ? b.currentFetchRequest()->fetchLimit : -1; }

} // namespace

// The window grows by pages of 200 while the label keeps the full count. With 450 items the limits
// are 200, 400 and 600. The last one is above the total, so 450 rows are loaded and scrolling on
// must not fetch again.
TEST_F(BrowserFetching, CountsAllMatchingItemsAndGrowsTheWindowWhileScrolling)
{
    insertItems(450);
    showBrowser();
    EXPECT_EQ(browser->itemCountLabel()->text(), "450 items") << "the count is known from the start";
    EXPECT_EQ(browser->dataSource()->rowCount(), 200);
    EXPECT_EQ(limitOf(*browser), 200);

    QScrollBar* bar = browser->grid()->verticalScrollBar();
    for (int expected : {400, 600}) {
        bar->setValue(bar->maximum());
        // The limit is awaited and not the row count, since the last step ends at 450 rows and not
        // at 600.
        ASSERT_TRUE(testsupport::waitUntil([&] { return limitOf(*browser) == expected; })) << expected;
        drain();
        EXPECT_EQ(browser->itemCountLabel()->text(), "450 items");
    }
    EXPECT_EQ(browser->dataSource()->rowCount(), 450);
    // Taken after the last page came in, so an additional fetch at the bottom would show up.
    const int fetches = browser->fetchCount();
    bar->setValue(bar->maximum());
    drain();
    EXPECT_EQ(browser->fetchCount(), fetches) << "everything is loaded";
}

// A page that is exactly full could look as if more followed. The known total of 200 settles it:
// the bar reaches the end, yet the fetch count stays 1 and the limit 200.
TEST_F(BrowserFetching, AFullFirstPageOfExactlyTheMatchingItemsAsksForNoMore)
{
    insertItems(200);
    showBrowser();
    EXPECT_EQ(browser->paginator().totalMatchingCount(), 200);
    QScrollBar* bar = browser->grid()->verticalScrollBar();
    bar->setValue(bar->maximum());
    drain();
    EXPECT_EQ(browser->fetchCount(), 1);
    EXPECT_EQ(limitOf(*browser), 200);
}

// The batch inserted last is the newest, and within a batch number 0 comes first, hence the pear
// rows before the apple rows. The query is upper case and the texts are lower case, so the match
// must ignore case.
TEST_F(BrowserFetching, SearchNarrowsAndShowsTheMatchingItemsNewestFirst)
{
    insertItems(3, QStringLiteral("apple"));
    insertItems(2, QStringLiteral("pear"));
    showBrowser();
    EXPECT_EQ(shownTexts(), (QStringList{"pear 0", "pear 1", "apple 0", "apple 1", "apple 2"}));

    windowViewModel->queryText = QStringLiteral("APP");
    browser->updateFetchedResults();
    drain();
    EXPECT_EQ(shownTexts(), (QStringList{"apple 0", "apple 1", "apple 2"})) << "no selected list: search still narrows";
    EXPECT_EQ(browser->itemCountLabel()->text(), "3 items");
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});
}

TEST_F(BrowserFetching, ABackgroundCountKeepsTheLabelAndFollowsTheStore)
{
    // Set before the browser is made, as its first count is already part of the test.
    countsInBackground = true;
    insertItems(250);
    showBrowser();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->itemCountLabel()->text() == "250 items"; }))
        << "the first count is made at once, in the background";

    insertItems(2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->itemCountLabel()->text() == "252 items"; }));
    EXPECT_EQ(browser->paginator().totalMatchingCount(), 252);
    // The two copies enter at the top of a full window, so the loaded rows stay at 200 while the
    // total goes to 252.
    EXPECT_EQ(browser->dataSource()->rowCount(), 200);

    // A search of fewer matches than a page needs no count.
    windowViewModel->queryText = QStringLiteral("item 24");
    browser->updateFetchedResults();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->isSearchingInBackground() && !browser->isCountingStore(); }));
    drain();
    // With fewer matches than a page holds, the loaded rows are the matches, so the label must
    // agree with the row count.
    EXPECT_EQ(browser->itemCountLabel()->text(), QStringLiteral("%1 items").arg(browser->dataSource()->rowCount()));
}

// One and two characters are shorter than the store's search index serves:
// they are searched off the main thread, as every typed term is, and a
// keystroke that follows wins.
TEST_F(BrowserFetching, ShortTermsAreSearchedInTheBackgroundAndTheNextKeystrokeWins)
{
    countsInBackground = true;
    // insertItems() returns the ids newest first, the order the browser shows, so the list can be
    // compared with the snapshot as it is.
    const QList<platform::ObjectID> alphas = insertItems(30, QStringLiteral("alpha"));
    insertItems(30, QStringLiteral("beta"));
    showBrowser();
    const int fetches = browser->fetchCount();

    windowViewModel->queryText = QStringLiteral("b");
    browser->updateFetchedResults();
    EXPECT_EQ(browser->fetchCount(), fetches) << "nothing is read on the main thread";
    EXPECT_TRUE(browser->isSearchingInBackground());
    // The second query is set before the loop runs again, so the read for "b" is still on its way
    // when "AL" replaces it.
    windowViewModel->queryText = QStringLiteral("AL");
    browser->updateFetchedResults();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->isSearchingInBackground(); }));
    drain();
    EXPECT_EQ(browser->fetchCount(), fetches + 1) << "the results of \"b\" are never shown";
    EXPECT_EQ(browser->dataSource()->snapshot().itemIdentifiers(), alphas);
    EXPECT_EQ(browser->itemCountLabel()->text(), "30 items");
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});

    // Three characters are found through the index, off the main thread too.
    windowViewModel->queryText = QStringLiteral("bet");
    browser->updateFetchedResults();
    EXPECT_TRUE(browser->isSearchingInBackground());
    // Still unchanged right after the call, so the longer term is not read at once either.
    EXPECT_EQ(browser->fetchCount(), fetches + 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->isSearchingInBackground(); }));
    drain();
    EXPECT_EQ(browser->fetchCount(), fetches + 2);
    EXPECT_EQ(browser->dataSource()->rowCount(), 30);
}

// A search with more matches than a page is counted through the index, and
// the count replaces the page's own as soon as it is back.
TEST_F(BrowserFetching, TheCountOfALargeSearchIsShownWhenItIsKnown)
{
    countsInBackground = true;
    insertItems(260, QStringLiteral("gamma"));
    insertItems(40, QStringLiteral("delta"));
    showBrowser();
    windowViewModel->queryText = QStringLiteral("GAMMA");
    browser->updateFetchedResults();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->itemCountLabel()->text() == "260 items"; }))
        << qPrintable(browser->itemCountLabel()->text());
    EXPECT_EQ(browser->dataSource()->rowCount(), 200);
    // Two letters match the same 260 items as the whole word, since "delta" has no "ga" in it. The
    // count must come out the same for a term the index does not serve.
    windowViewModel->queryText = QStringLiteral("ga");
    browser->updateFetchedResults();
    // The rows and their count come back separately, so both have to be finished before the label
    // is final.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->isSearchingInBackground() && !browser->isCountingStore(); }));
    drain();
    EXPECT_EQ(browser->itemCountLabel()->text(), "260 items");
}

// A short term ("al", shorter than the search index serves) matching more
// than a page in the All list and in a user list; the browser reads in the
// background. What each fetch shows is compared with the same request
// fetched on the main thread.
class BrowserBackgroundFetching : public BrowserFixture {
protected:
    // Fills the store so that the expected totals can be added up: 150 + 250 + 130 = 530 items
    // contain "alpha", 100 contain "beta", 250 are in the Work list, and there are 630 in all. The
    // batch inserted last makes an alpha item the newest one.
    void SetUp() override
    {
        BrowserFixture::SetUp();
        countsInBackground = true;
        work = makeList(PasteListType::normal, QStringLiteral("Work"));
        insertItems(150, QStringLiteral("alpha"));
        insertItems(100, QStringLiteral("beta"));
        insertItems(250, QStringLiteral("alpha work"), work);
        insertItems(130, QStringLiteral("alpha"));
    }

    // Sets the term and asks for the results, as typing would, then waits for them. A test that
    // wants to look at the browser in between does the first two steps itself and calls settle()
    // later.
    void search(const QString& term)
    {
        windowViewModel->queryText = term;
        browser->updateFetchedResults();
        settle();
    }

    // Runs the main loop until no search or count is on its way.
    void settle()
    {
        // Both have to be idle, since the rows of a search and the count of its matches are
        // separate work. drain() then handles what the finished work still left for the main loop.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !browser->isSearchingInBackground() && !browser->isCountingStore(); }));
        drain();
    }

    // The browser's background reads wait from now on until the gate opens.
    void holdBackgroundReads() { gate = std::make_shared<BackgroundGate>(); }
    // held counts the reads that have arrived at the gate since it was made and does not fall when
    // the gate opens. A test therefore passes the number of reads it has caused so far, not the
    // number it has just added.
    bool waitForHeldReads(int n)
    {
        return testsupport::waitUntil([&] { return gate->held.load() >= n; });
    }

    // The browser's current request, up to `limit` items, fetched on the main thread.
    QList<ObjectID> fetchedOnMainThread(int limit) const
    {
        // A copy of the request, so the browser's own limit stays as it is. A limit of 0 fetches
        // all matches. The result is the reference with which the rows read in the background are
        // compared.
        platform::FetchRequest request = *browser->currentFetchRequest();
        request.fetchLimit = limit;
        QList<ObjectID> ids;
        for (const platform::ObjectPtr& item : store->viewContext()->fetch(request))
            ids << item->objectID();
        return ids;
    }

    // Comparing ids instead of texts checks which items are shown and their order at once.
    QList<ObjectID> shownIDs() const { return browser->dataSource()->snapshot().itemIdentifiers(); }

    // Reaching the end of the bar is what makes the browser grow its window, as long as there are
    // more items to load.
    void scrollToEnd()
    {
        QScrollBar* bar = browser->grid()->verticalScrollBar();
        bar->setValue(bar->maximum());
    }

    platform::ObjectPtr work;
};

// With a term the index does not serve, one it serves, and none.
TEST_F(BrowserBackgroundFetching, ScrollingToTheEndGrowsTheWindowOffTheMainThreadWithTheSameRows)
{
    // 530 is the number of alpha items and 630 the number of all items from SetUp(). Both are
    // above two pages, so the window has to grow to 400 and then at least once more.
    const struct {
        QString term;
        int total;
    } cases[] = {{QStringLiteral("al"), 530}, {QStringLiteral("alpha"), 530}, {QString(), 630}};
    showBrowser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.toStdString());
        // Drops the previous round's gate, so the search that prepares this one runs freely and
        // the next gate counts from 0.
        gate.reset();
        search(c.term);
        ASSERT_EQ(fetchedOnMainThread(0).size(), c.total);
        ASSERT_EQ(browser->dataSource()->rowCount(), 200);
        EXPECT_EQ(browser->itemCountLabel()->text(), QStringLiteral("%1 items").arg(c.total));

        holdBackgroundReads();
        // The gate is closed from here on, so an increase before gate->open() would mean a read
        // that did not wait in the background.
        const int fetches = browser->fetchCount();
        scrollToEnd();
        ASSERT_TRUE(waitForHeldReads(1)) << "the grown window is read in the background";
        // The main loop runs (it answered the wait) while the read is held.
        EXPECT_TRUE(browser->isSearchingInBackground());
        EXPECT_EQ(browser->fetchCount(), fetches) << "nothing is read on the main thread";
        EXPECT_EQ(browser->dataSource()->rowCount(), 200);
        // Asks for more a second time while the first read waits. The limit must stay at 400 and
        // not go to 600, and no second read may arrive at the gate.
        browser->loadMoreIfNeededForScroll();
        drain();
        EXPECT_EQ(browser->paginator().currentLimit(), 400) << "the window grows once while its read waits";
        EXPECT_EQ(gate->held.load(), 1);

        gate->open();
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 400; }));
        settle();
        EXPECT_EQ(browser->fetchCount(), fetches + 1);
        EXPECT_EQ(shownIDs(), fetchedOnMainThread(400));
        EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "growing the window keeps the selection";

        // The scroll is repeated inside the wait because each growth adds one page. From 400, a
        // total of 530 needs the limit 600, while 630 needs 600 and then 800.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            scrollToEnd();
            return browser->dataSource()->rowCount() == c.total;
        }));
        settle();
        EXPECT_EQ(shownIDs(), fetchedOnMainThread(0));
        EXPECT_EQ(browser->itemCountLabel()->text(), QStringLiteral("%1 items").arg(c.total));

        // Back at the top (the panel opened again) the window is read again, also off the main thread.
        holdBackgroundReads();
        // Counted anew, as the number of fetches made while growing depends on the total.
        const int fetchesBeforeReset = browser->fetchCount();
        browser->resetItemsToTop();
        EXPECT_TRUE(browser->isSearchingInBackground());
        ASSERT_TRUE(waitForHeldReads(1));
        EXPECT_EQ(browser->fetchCount(), fetchesBeforeReset) << "nothing is read on the main thread";
        EXPECT_EQ(browser->dataSource()->rowCount(), c.total) << "the rows stay until the first page is read";
        gate->open();
        // The window shrinks from the full total to its first page, so here the row count falls to
        // 200.
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 200; }));
        settle();
        EXPECT_EQ(shownIDs(), fetchedOnMainThread(200));
        EXPECT_EQ(browser->selectedRows(), QList<int>{0});
    }
}

// Every typed search reads off the main thread: a term the index does not
// serve, one it serves (at a million items a common one takes hundreds of
// milliseconds), and the term cleared. The rows shown stay until the newest
// keystroke's results are back; the older keystroke's are never shown.
TEST_F(BrowserBackgroundFetching, TypedSearchesReadOffTheMainThreadAndTheNewestKeystrokeWins)
{
    // Each case gives the last query typed, its number of matches and the text the first row
    // starts with. For the cleared query that is an alpha item, since that batch was inserted
    // last.
    const struct {
        QString term;
        int total;
        QString first;
    } cases[] = {{QStringLiteral("be"), 100, QStringLiteral("beta")},
                 {QStringLiteral("beta"), 100, QStringLiteral("beta")},
                 {QString(), 630, QStringLiteral("alpha")}};
    showBrowser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.toStdString());
        gate.reset();
        // Starts each round with the 250 items of Work, so rows left standing and rows replaced
        // can be told apart.
        search(QStringLiteral("work"));
        ASSERT_EQ(browser->itemCountLabel()->text(), "250 items");
        const QList<ObjectID> before = shownIDs();

        holdBackgroundReads();
        const int fetches = browser->fetchCount();
        // Two requests go out without a pause. Both reads end up at the closed gate, and the first
        // must already be outdated when they are let through.
        for (const QString& term : {QStringLiteral("alpha w"), c.term}) {
            windowViewModel->queryText = term;
            browser->updateFetchedResults();
        }
        ASSERT_TRUE(waitForHeldReads(2)) << "both keystrokes' reads wait in the background";
        // A zero timer fires only from the event loop, so the flag proves that the held reads do
        // not block the main thread.
        bool turned = false;
        QTimer::singleShot(0, browser.get(), [&] { turned = true; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return turned; })) << "the main loop runs while the reads wait";
        EXPECT_TRUE(browser->isSearchingInBackground());
        EXPECT_EQ(browser->fetchCount(), fetches) << "nothing is read on the main thread";
        EXPECT_EQ(shownIDs(), before);
        EXPECT_EQ(browser->itemCountLabel()->text(), "250 items");
        // Return meanwhile pastes the selected item shown, as before the index served any term.
        QList<CopyPasteAction> requests;
        auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
            [&](const CopyPasteAction& action) { requests << action; });
        QTest::keyClick(browser->grid(), Qt::Key_Return);
        drain();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].pasteItems, QList<QByteArray>{before.front().uriString().toUtf8()});

        QList<int> shownCounts;
        // Records the row count at each applied snapshot. It is disconnected before the round
        // ends, since the lambda refers to a list that lives only in this round while the browser
        // lives on.
        const QMetaObject::Connection applied = QObject::connect(browser.get(), &PasteItemViewController::snapshotApplied,
                                                                 browser.get(), [&] { shownCounts << browser->dataSource()->rowCount(); });
        gate->open();
        settle();
        QObject::disconnect(applied);
        EXPECT_EQ(browser->fetchCount(), fetches + 1) << "the older keystroke's results are never fetched";
        // One entry proves a single apply. Its size is capped at a page: 100 for the beta cases,
        // and 200 for the 630 items of the cleared query.
        EXPECT_EQ(shownCounts, QList<int>{std::min(c.total, 200)}) << "only the newest results are shown";
        EXPECT_EQ(shownIDs(), fetchedOnMainThread(200)) << "the same results in the same order";
        EXPECT_TRUE(shownTexts().front().startsWith(c.first)) << qPrintable(shownTexts().front());
        EXPECT_EQ(browser->itemCountLabel()->text(), QStringLiteral("%1 items").arg(c.total));
        EXPECT_EQ(browser->selectedRows(), QList<int>{0});
    }
}

// With a term the index does not serve, and none.
TEST_F(BrowserBackgroundFetching, SwitchingListsReadsOffTheMainThread)
{
    // The Work list holds 250 items and all of them contain "al", so both cases expect the same
    // total.
    const struct {
        QString term;
        int inWork;
    } cases[] = {{QStringLiteral("al"), 250}, {QString(), 250}};
    showBrowser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.toStdString());
        gate.reset();
        // The previous round ended in Work, so the All list is chosen again before the rows to
        // compare are taken.
        windowViewModel->selectedList = std::nullopt;
        browser->refreshFetchedResults(std::nullopt, true);
        search(c.term);
        const QList<ObjectID> all = shownIDs();

        holdBackgroundReads();
        const int fetches = browser->fetchCount();
        windowViewModel->selectedList = refOf(work);
        browser->refreshFetchedResults(windowViewModel->selectedList(), true);
        ASSERT_TRUE(waitForHeldReads(1));
        EXPECT_EQ(browser->fetchCount(), fetches);
        EXPECT_EQ(shownIDs(), all) << "the list shown stays until the other is read";

        gate->open();
        settle();
        EXPECT_EQ(browser->fetchCount(), fetches + 1);
        EXPECT_EQ(shownIDs(), fetchedOnMainThread(200));
        // Texts of the Work batch begin with "alpha work". The first row of the All list is a
        // plain alpha item, so the check would fail if that list were still shown.
        EXPECT_TRUE(shownTexts().front().startsWith("alpha work"));
        EXPECT_EQ(browser->itemCountLabel()->text(), QStringLiteral("%1 items").arg(c.inWork));
        EXPECT_EQ(browser->selectedRows(), QList<int>{0});
    }
}

// The query changes while the browser is hidden and without a request for new results, so it is
// show() that has to notice the difference. "al" has 530 matches and "be" has 100, so old and new
// rows cannot be confused.
TEST_F(BrowserBackgroundFetching, ShowingAgainRefetchesAShortTermOffTheMainThread)
{
    showBrowser();
    search(QStringLiteral("al"));
    browser->hide();
    windowViewModel->queryText = QStringLiteral("be");
    holdBackgroundReads();
    const int fetches = browser->fetchCount();
    browser->show();
    ASSERT_TRUE(waitForHeldReads(1)) << "the refetch on appearing waits in the background";
    EXPECT_TRUE(browser->isSearchingInBackground());
    EXPECT_EQ(browser->fetchCount(), fetches);

    gate->open();
    settle();
    EXPECT_EQ(browser->fetchCount(), fetches + 1);
    EXPECT_EQ(shownIDs(), fetchedOnMainThread(200));
    EXPECT_EQ(browser->dataSource()->rowCount(), 100);
    EXPECT_TRUE(shownTexts().front().startsWith("beta"));
    EXPECT_EQ(browser->itemCountLabel()->text(), "100 items");
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});
}

// Two reads are held at once: the All list growing to 400, then the first page of Work. Both are
// let through together, but only the newer one may reach the grid.
TEST_F(BrowserBackgroundFetching, ANewerRequestSupersedesAGrowingWindowWhoseResultsAreNeverShown)
{
    showBrowser();
    search(QStringLiteral("al"));
    holdBackgroundReads();
    scrollToEnd();
    ASSERT_TRUE(waitForHeldReads(1));
    const int fetches = browser->fetchCount();
    windowViewModel->selectedList = refOf(work);
    browser->refreshFetchedResults(windowViewModel->selectedList(), true);
    ASSERT_TRUE(waitForHeldReads(2));

    QList<int> shownCounts;
    QObject::connect(browser.get(), &PasteItemViewController::snapshotApplied, browser.get(),
            [&] { shownCounts << browser->dataSource()->rowCount(); });
    gate->open();
    settle();
    EXPECT_EQ(browser->fetchCount(), fetches + 1) << "the grown window of the All list is never fetched";
    // A single entry of 200 rules out the 400 rows of the outdated window, whether before or after
    // the new page.
    EXPECT_EQ(shownCounts, QList<int>{200}) << "only the list's first page is shown";
    EXPECT_EQ(shownIDs(), fetchedOnMainThread(200));

    // The new list's window grows in turn.
    scrollToEnd();
    // Work has 250 items, so one more page completes it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 250; }));
    settle();
    EXPECT_EQ(shownIDs(), fetchedOnMainThread(0));
}

// A copy saved after a background read began reaches the old feed only: the
// results of the read are followed by another, so the copy stays shown.
TEST_F(BrowserBackgroundFetching, ACopySavedWhileAReadIsOnItsWayStaysShown)
{
    // Unlike gate, this one holds the results after the read is done, so a copy can be saved in
    // the gap between reading and showing.
    resultGate = std::make_shared<BackgroundGate>();
    showBrowser();
    settle();
    windowViewModel->selectedList = refOf(work);
    browser->refreshFetchedResults(windowViewModel->selectedList(), true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return resultGate->held.load() == 1; })) << "the list was read";
    // The rows already read lack this item. It belongs to Work, the list being opened, so it must
    // end up at the top there.
    const QList<ObjectID> copied = insertItems(1, QStringLiteral("alpha copied"), work);
    drain();
    resultGate->open();
    settle();
    // The held results may be shown first without the copy, so the test waits for the read that
    // follows to bring it up.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->identifier(0) == copied.front(); }))
        << qPrintable(shownTexts().value(0));
    settle();
    EXPECT_EQ(shownIDs(), fetchedOnMainThread(200));
    // The 250 items of Work and the one just copied.
    EXPECT_EQ(browser->itemCountLabel()->text(), "251 items");
}

// The first page and the first count take different ways. The 200 rows are there although the gate
// is closed, while the count waits behind it until the gate is opened.
TEST_F(BrowserBackgroundFetching, TheFirstCountOfANewBrowserIsMadeOffTheMainThread)
{
    holdBackgroundReads();
    showBrowser();
    EXPECT_EQ(browser->dataSource()->rowCount(), 200);
    ASSERT_TRUE(waitForHeldReads(1));
    EXPECT_TRUE(browser->isCountingStore());
    EXPECT_EQ(browser->itemCountLabel()->text(), "200 items") << "the page's own count until the store's is back";
    gate->open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->itemCountLabel()->text() == "630 items"; }))
        << qPrintable(browser->itemCountLabel()->text());
}

// Each copy while the browser is hidden would count the whole store (a
// second of reading at a million items); the count waits for the showing.
TEST_F(BrowserBackgroundFetching, CopiesWhileHiddenAreCountedOnceWhenShown)
{
    showBrowser();
    settle();
    ASSERT_EQ(browser->itemCountLabel()->text(), "630 items");
    browser->hide();
    holdBackgroundReads();
    // The loop is drained after each copy, so three separate updates arrive while the browser is
    // hidden. Each must leave a deferred snapshot and start no count.
    for (int i = 0; i < 3; ++i) {
        insertItems(1, QStringLiteral("gamma %1").arg(i));
        drain();
        ASSERT_TRUE(browser->deferredSnapshotUpdate());
        EXPECT_FALSE(browser->isCountingStore()) << "copy " << i;
    }
    EXPECT_EQ(gate->held.load(), 0) << "nothing was read in the background while hidden";

    browser->show();
    EXPECT_TRUE(browser->isCountingStore());
    ASSERT_TRUE(waitForHeldReads(1));
    gate->open();
    settle();
    // held also counts reads that have passed the gate, so 1 after everything has settled rules
    // out a second count.
    EXPECT_EQ(gate->held.load(), 1) << "one count for the three copies";
    // The 630 items from SetUp() and the three copies.
    EXPECT_EQ(browser->itemCountLabel()->text(), "633 items");
    EXPECT_TRUE(shownTexts().front().startsWith("gamma 2"));

    // Shown, each copy is counted at once.
    insertItems(1, QStringLiteral("delta"));
    drain();
    settle();
    EXPECT_EQ(browser->itemCountLabel()->text(), "634 items");
}

// The store holds no items during the table, so the kind of empty view depends on the selected
// list and the query alone. A query outranks the list: the search case has the normal list
// selected and still expects the search kind.
TEST_F(BrowserFetching, EmptyStatesFollowTheListAndTheSearch)
{
    const auto normal = makeList(PasteListType::normal, QStringLiteral("Work"));
    const auto smart = makeList(PasteListType::smart, QStringLiteral("Smart"));
    const auto all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    showBrowser();
    ASSERT_TRUE(browser->emptyView());
    EXPECT_TRUE(browser->emptyView()->isVisible());
    // Kept to check at the end that the same view is still in use.
    PasteItemEmptyView* emptyView = browser->emptyView();

    struct Case {
        const char* name;
        platform::ObjectPtr list;
        // The search case types two spaces and expects one in the view, so a run of spaces is
        // shortened on the way there.
        QString query;
        PasteItemEmptyView::Kind kind;
    };
    const Case cases[] = {
        {"no list", nullptr, "", PasteItemEmptyView::Kind::all()},
        {"all", all, "", PasteItemEmptyView::Kind::all()},
        {"normal list", normal, "", PasteItemEmptyView::Kind::normalList()},
        {"smart list", smart, "", PasteItemEmptyView::Kind::smartList()},
        {"search", normal, "a  b", PasteItemEmptyView::Kind::search("a b")},
    };
    for (const Case& c : cases) {
        // A null list stands for no selection and becomes nullopt; refOf() is called for real
        // lists only.
        windowViewModel->selectedList = c.list ? std::optional(refOf(c.list)) : std::nullopt;
        windowViewModel->queryText = c.query;
        browser->refreshFetchedResults(windowViewModel->selectedList(), true);
        drain();
        EXPECT_EQ(browser->emptyView()->kind(), c.kind) << c.name;
        EXPECT_EQ(browser->itemCountLabel()->text(), "0 items") << c.name;
    }

    // Items arriving hide the same view; it is not made again.
    windowViewModel->selectedList = std::nullopt;
    windowViewModel->queryText = QString();
    browser->refreshFetchedResults(std::nullopt, true);
    insertItems(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 1; }));
    EXPECT_FALSE(browser->emptyView()->isVisible());
    EXPECT_EQ(browser->emptyView(), emptyView);
}

// Setting the folder is enough to replace the ordinary empty text; no new results are asked for.
// The failure also outranks a query, which would otherwise bring up the search kind.
TEST_F(BrowserFetching, AHistoryThatCouldNotBeOpenedSaysSoWithItsFolder)
{
    showBrowser();
    ASSERT_TRUE(browser->emptyView());
    EXPECT_EQ(browser->emptyView()->kind(), PasteItemEmptyView::Kind::all());

    const QString folder = QStringLiteral("/home/ann/.local/share/history/Documents");
    windowViewModel->storeFailureFolder = folder;
    drain();
    EXPECT_TRUE(browser->emptyView()->isVisible());
    EXPECT_EQ(browser->emptyView()->kind(), PasteItemEmptyView::Kind::storeFailed(folder));
    EXPECT_EQ(browser->emptyView()->titleText(), QStringLiteral("History Could Not Be Opened"));
    EXPECT_TRUE(browser->emptyView()->descriptionText().contains(folder)) << qPrintable(browser->emptyView()->descriptionText());
    EXPECT_FALSE(browser->emptyView()->titleText().contains(QStringLiteral("No Clips Yet")));
    // The picture is written only when the variable names a folder, so a normal run leaves no
    // file.
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        browser->grab().save(dir + QStringLiteral("/history-could-not-be-opened.png"));

    // It says so in a list and while searching too.
    windowViewModel->queryText = QStringLiteral("a");
    browser->refreshFetchedResults(std::nullopt, true);
    drain();
    EXPECT_EQ(browser->emptyView()->kind(), PasteItemEmptyView::Kind::storeFailed(folder));
}

TEST_F(BrowserLayout, ListRowsAre80HighAnd10ApartGridRowsHoldTwoHalfAsHighAsWide)
{
    insertItems(6);
    showBrowser({360, 600});
    // visualRect() gives the whole cell with its gaps, and cardRect() takes the painted card out
    // of it. The sizes checked below are those of the card.
    auto cardOf = [&](int row) {
        auto* delegate = static_cast<PasteItemCellDelegate*>(browser->grid()->itemDelegate());
        return delegate->cardRect(browser->grid()->visualRect(browser->dataSource()->index(row)));
    };
    auto* delegate = static_cast<PasteItemCellDelegate*>(browser->grid()->itemDelegate());
    const int width = delegate->areaWidth();
    EXPECT_GE(browser->grid()->viewport()->width(), width);
    EXPECT_EQ(browser->contentInset().left(), 15);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cardOf(row).height(), 80) << row;
        // One pixel of the area may stay unused, hence the - 1.
        EXPECT_GE(cardOf(row).width(), width - 1) << row;
        EXPECT_EQ(cardOf(row).left(), 0) << row;
    }
    EXPECT_EQ(cardOf(0).top(), 10);
    // bottom() is the last pixel inside the rectangle, so the gap is one less than the difference:
    // card 0 runs from 10 to 89, card 1 starts at 100, and 100 - 89 - 1 = 10.
    EXPECT_EQ(cardOf(1).top() - cardOf(0).bottom() - 1, 10);

    // The card is painted where the geometry says: its colour inside, none in the gap.
    const QImage image = browser->grid()->viewport()->grab().toImage();
    const QColor cardColor = image.pixelColor(cardOf(0).center());
    // Five pixels below the card lies in the middle of the gap of 10.
    const QColor gapColor = image.pixelColor(QPoint(cardOf(0).center().x(), cardOf(0).bottom() + 5));
    EXPECT_NE(cardColor, gapColor);
    // 40 is half the height of 80, so this is the same spot within the second card as the centre
    // of the first.
    EXPECT_EQ(image.pixelColor(QPoint(cardOf(1).center().x(), cardOf(1).top() + 40)), cardColor);

    browser->changeLayout(PasteListStyle::grid);
    drain();
    EXPECT_EQ(browser->cellStyle(), ItemCellLayout::grid);
    EXPECT_EQ(cardOf(0).top(), cardOf(1).top()) << "two per row";
    EXPECT_LT(cardOf(0).right(), cardOf(1).left());
    // right() is inclusive like bottom(), so 1 is taken off here as well.
    EXPECT_EQ(cardOf(1).left() - cardOf(0).right() - 1, 10);
    EXPECT_GT(cardOf(2).top(), cardOf(0).bottom());
    EXPECT_EQ(cardOf(0).height(), delegate->areaWidth() / 2) << "the row is half as high as wide";
    EXPECT_EQ(cardOf(2).top() - cardOf(0).bottom() - 1, 10);
}

// The cards keep the same margin on the left and on the right, where the
// right one ends at the scroll bar when it shows, else at the edge.
TEST_F(BrowserLayout, ListCardsHaveEvenMarginsWithAndWithoutTheScrollBar)
{
    // A row takes 90 with its gap: 3 rows need 270 and fit into the grid, while 30 need 2700 and
    // bring up the scroll bar.
    for (const int count : {3, 30}) {
        SCOPED_TRACE(count);
        // The old browser goes before the store changes, so the next showBrowser() starts afresh
        // with the new number of rows.
        browser.reset();
        // Tops the store up to the wanted number: 3 in the first round, then 30 - 3 = 27 in the
        // second.
        insertItems(count - int(store->viewContext()->fetch(platform::FetchRequest(PasteItem::entityName)).size()));
        showBrowser({360, 600});
        QScrollBar* bar = browser->grid()->verticalScrollBar();
        ASSERT_EQ(bar->isVisible(), count == 30);
        auto* delegate = static_cast<PasteItemCellDelegate*>(browser->grid()->itemDelegate());
        const QRect card = delegate->cardRect(browser->grid()->visualRect(browser->dataSource()->index(0)));
        // Moved from viewport to browser coordinates, so both margins and the scroll bar are
        // measured from the same origin.
        const QRect shown(browser->grid()->viewport()->mapTo(browser.get(), card.topLeft()), card.size());
        const int end = bar->isVisible() ? bar->mapTo(browser.get(), QPoint(0, 0)).x() : browser->width();
        EXPECT_EQ(shown.left(), 15);
        // The row leaves one pixel over, so that it never wraps early.
        EXPECT_NEAR(end - (shown.right() + 1), shown.left(), 1) << "right margin";

        // Painted so: the card's colour inside both edges, the window's beside them.
        const QImage image = browser->grab().toImage();
        // At half the card's height the samples keep away from its corners. Three pixels inside
        // either edge must be card, and three pixels outside must not.
        const int y = shown.center().y();
        const QColor cardColor = image.pixelColor(shown.center().x(), y);
        EXPECT_EQ(image.pixelColor(shown.left() + 3, y), cardColor);
        EXPECT_EQ(image.pixelColor(shown.right() - 3, y), cardColor);
        EXPECT_NE(image.pixelColor(shown.left() - 3, y), cardColor);
        EXPECT_NE(image.pixelColor(shown.right() + 3, y), cardColor);
    }
}

// The layout of the All list goes into the settings and that of a user list into the list object.
// The stored numbers seen here are 0 for the plain list and 2 for the grid.
TEST_F(BrowserLayout, ChangingTheLayoutRemembersItPerList)
{
    const auto all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"), 1);
    windowViewModel->selectedList = refOf(all);
    showBrowser();
    EXPECT_EQ(browser->pasteListStyle(), PasteListStyle::richList);
    browser->changeLayout(PasteListStyle::grid);
    EXPECT_EQ(settings->integer("defaultListStyle"), 2) << "the All list's layout is the default";

    windowViewModel->selectedList = refOf(work);
    // No refresh comes in between: the layout goes to the list selected at this moment, not to the
    // one the browser was shown with.
    browser->changeLayout(PasteListStyle::plainList);
    EXPECT_EQ(work->value("listStyle").toInt(), 0);
    EXPECT_FALSE(store->viewContext()->hasChanges()) << "a user list's layout is saved";
    EXPECT_EQ(settings->integer("defaultListStyle"), 2);

    // Choosing the current layout again writes nothing.
    int saves = 0;
    // Watches the view context, where a list's layout is written, so an unneeded save would be
    // counted.
    auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        platform::ObjectStoreNotification::DidSave, store->viewContext().get(), [&](const platform::Notification&) { ++saves; });
    browser->changeLayout(PasteListStyle::plainList);
    EXPECT_EQ(saves, 0);

    // A new browser for the list takes its stored layout; a stored default of 3 reads as the rich list.
    EXPECT_EQ(PasteItemViewController::listStyle(work, *settings), PasteListStyle::plainList);
    settings->setInteger("defaultListStyle", 3);
    EXPECT_EQ(PasteItemViewController::listStyle(all, *settings), PasteListStyle::richList);
    // The same 3 in a user list reads as the plain list, while as the default it reads as the rich
    // list. What it falls back to depends on where the number is stored.
    work->setValue("listStyle", qint16(3));
    EXPECT_EQ(PasteItemViewController::listStyle(work, *settings), PasteListStyle::plainList);
}

// The view is 600 high and the bar 30: it starts at 570, and the grid ends at pixel 569. Hiding
// the bar lowers the bottom inset from 40 to 10, by the same 30. A standalone window has a top
// inset of 120 against 100, so 20 more.
TEST_F(BrowserLayout, InsetsFollowTheWindowKindAndTheBottomBar)
{
    showBrowser({360, 600});
    EXPECT_EQ(browser->contentInset().top(), 100);
    EXPECT_EQ(browser->contentInset().bottom(), 40);
    EXPECT_EQ(browser->bottomBarContainerView()->geometry().top(), 570);
    EXPECT_EQ(browser->grid()->geometry().bottom(), 569);

    windowViewModel->isStandaloneWindow = true;
    windowViewModel->hideStatusBar = true;
    drain();
    EXPECT_EQ(browser->contentInset().top(), 120);
    EXPECT_EQ(browser->contentInset().bottom(), 10);
    EXPECT_GE(browser->bottomBarContainerView()->geometry().top(), 600) << "the bar lies below the view";
    EXPECT_EQ(browser->grid()->geometry().bottom(), 599);
    // The change of window state is carried over into the settings as well.
    EXPECT_TRUE(settings->boolValue("hideStatusBar"));

    windowViewModel->hideStatusBar = false;
    drain();
    EXPECT_EQ(browser->bottomBarContainerView()->geometry().top(), 570);
    EXPECT_EQ(browser->contentInset().bottom(), 40);
}

// While an opening is timed the browser writes its steps and counts into
// it and brackets its applies, which end, so the opening waits for none.
TEST_F(BrowserLifeCycle, AnOpeningBeingTimedGetsTheBrowsersStepsAndCounts)
{
    // The second function receives a delay and a callback and drops both, so nothing the profiler
    // wants to run later is run, and the test alone decides when an opening ends.
    InterfaceOpenProfiler profiler(monotonicNanoseconds, [](std::chrono::milliseconds, std::function<void()>) {});
    interfaceOpenProfiler = &profiler;
    insertItems(5);

    // The first opening makes the browser.
    // Active only for the synchronous part, as the openers have it.
    const auto first = profiler.beginOpening();
    // Made within the opening, so the steps that build the view are timed as well.
    makeBrowser();
    browser->show();
    profiler.endOpening(first, browser.get(), {QStringLiteral("float-panel"), QStringLiteral("global-shortcut"), true, 1});
    // Lets applies that are still open complete, so their durations are there to check.
    drain();
    // A step that was never measured has no value and fails here. 0 is allowed for one too short
    // to measure.
    for (const auto& [name, value] :
         {std::pair{"viewDidLoadMs", first->viewDidLoadMs}, {"makeDataSourceMs", first->makeDataSourceMs},
          {"initialFetchMs", first->initialFetchMs}, {"initialApplyMs", first->initialApplyMs},
          {"viewWillAppearMs", first->viewWillAppearMs}, {"viewDidAppearMs", first->viewDidAppearMs},
          {"appearLayoutMs", first->appearLayoutMs}, {"applyCompletionDurationMs", first->applyCompletionDurationMs}})
        EXPECT_TRUE(value && *value >= 0.0) << name;
    EXPECT_EQ(first->snapshotItemCount, 5);
    EXPECT_EQ(first->totalItemCount, 5);
    EXPECT_EQ(first->fetchLimit, browser->paginator().currentLimit());
    EXPECT_EQ(first->deferredSnapshotApplied, false);
    EXPECT_FALSE(first->reconcileMs) << "no reconcile on the first appearance";
    EXPECT_FALSE(first->appearRefetchSkipped);
    // One apply took a token, and the empty list of started applies shows that it also ended.
    EXPECT_EQ(first->nextApplyToken, 1);
    EXPECT_TRUE(first->pendingApplyStartNs.empty());

    // A copy while hidden waits for the next opening; the first one is over.
    const auto changedBefore = first->didChangeSnapshotMs;
    browser->hide();
    insertItems(1);
    drain();
    ASSERT_TRUE(browser->deferredSnapshotUpdate());
    EXPECT_EQ(first->didChangeSnapshotMs, changedBefore) << "no opening was being timed";

    const auto second = profiler.beginOpening();
    // The browser is reused, so this opening has no loading step. The reconcile still sees 5 rows
    // on both sides, and the deferred snapshot brings 6, so the comparison comes before the new
    // rows are applied. No refetch takes place.
    browser->show();
    profiler.endOpening(second, browser.get(), {QStringLiteral("float-panel"), QStringLiteral("status-item"), false, 0});
    drain();
    EXPECT_FALSE(second->viewDidLoadMs);
    EXPECT_TRUE(second->reconcileMs);
    EXPECT_EQ(second->reconcileVisibleCount, 5);
    EXPECT_EQ(second->reconcileSnapshotCount, 5);
    EXPECT_EQ(second->reconcileReloaded, false);
    EXPECT_EQ(second->appearRefetchSkipped, true);
    EXPECT_FALSE(second->appearRefetchMs);
    EXPECT_EQ(second->deferredSnapshotApplied, true);
    EXPECT_EQ(second->deferredItemCount, 6);
    EXPECT_TRUE(second->applyDeferredMs);
    EXPECT_TRUE(second->applyCompletionDurationMs);
    EXPECT_EQ(second->nextApplyToken, 1);
    EXPECT_TRUE(second->pendingApplyStartNs.empty());
    EXPECT_EQ(browser->dataSource()->rowCount(), 6);
}

// The steps hide the browser, change one thing or nothing, and show it again. No fetch is needed
// for no change or for new items that the feed has deferred. A background save of lists, another
// query or a grid that differs from its snapshot each costs one.
TEST_F(BrowserLifeCycle, ShowingAgainRefetchesOnlyWhenSomethingChanged)
{
    insertItems(5);
    showBrowser();
    ASSERT_EQ(browser->fetchCount(), 1);

    browser->hide();
    browser->show();
    drain();
    EXPECT_EQ(browser->fetchCount(), 1) << "nothing changed";

    // New items reach the feed, which defers them while hidden: applied on show, no fetch.
    browser->hide();
    insertItems(1);
    drain();
    browser->show();
    drain();
    EXPECT_EQ(browser->fetchCount(), 1);
    EXPECT_EQ(browser->dataSource()->rowCount(), 6);

    // A background save of lists only reaches the store-save tracker.
    browser->hide();
    const platform::ContextPtr background = store->newBackgroundContext();
    // performAndWait() returns after the block has run, so the list is saved before the browser is
    // shown again.
    background->performAndWait([&] {
        auto list = background->insertNewObject(PasteList::entityName);
        list->setValue("name", QStringLiteral("Later"));
        background->save();
    });
    drain();
    // One less than the current count: with 1 fetch so far this is 0, and before + 2 expects the
    // second fetch. The later steps add one each.
    const int before = browser->fetchCount() - 1;
    browser->show();
    drain();
    EXPECT_EQ(browser->fetchCount(), before + 2) << "a background save touched lists";

    browser->hide();
    windowViewModel->queryText = QStringLiteral("item 3");
    browser->show();
    drain();
    EXPECT_EQ(browser->fetchCount(), before + 3) << "another query";

    browser->hide();
    // Empties the snapshot without telling the grid, which therefore still goes by its old rows.
    browser->dataSource()->replaceSnapshotWithoutNotifying(ItemSnapshot());
    browser->show();
    drain();
    EXPECT_EQ(browser->fetchCount(), before + 4) << "the grid was out of step";
}

TEST_F(BrowserSnapshots, AnInsertWhileHiddenIsAppliedOnceOnShowAndTheKeepStateDecidesTheSelection)
{
    // Goes through three values of keepState. The rounds share one store, so the rows shown at
    // their start are 3, 7 and 11, and the checks compare with that number instead of a constant.
    for (int keepState : {0, 1, 2}) {
        SCOPED_TRACE(keepState);
        settings->setInteger("keepState", keepState);
        insertItems(3);
        showBrowser();
        const int shown = browser->dataSource()->rowCount();
        browser->selectNextItem();
        ASSERT_EQ(browser->selectedRows(), QList<int>{1});
        // Remembered by id, as the new item at the top moves this one from row 1 to row 2.
        const ObjectID selected = browser->dataSource()->identifier(1);

        browser->hide();
        insertItems(1);
        drain();
        ASSERT_TRUE(browser->deferredSnapshotUpdate()) << "deferred while hidden";
        EXPECT_EQ(browser->dataSource()->rowCount(), shown);

        int applies = 0;
        QObject::connect(browser.get(), &PasteItemViewController::snapshotApplied, [&] { ++applies; });
        browser->show();
        drain();
        EXPECT_EQ(applies, 1);
        EXPECT_EQ(browser->dataSource()->rowCount(), shown + 1);
        // Of the three values only 2 keeps the selected item; with 0 and 1 the selection goes back
        // to the first row.
        if (keepState == 2)
            EXPECT_EQ(browser->dataSource()->identifier(browser->selectedRows().value(0)), selected);
        else
            EXPECT_EQ(browser->selectedRows(), QList<int>{0});
        // Ends the connection above along with the browser, before the counter it refers to goes
        // away, and lets the next round start with a new browser.
        browser.reset();
    }
}

// Two change reports without a turn of the event loop between them must be joined into one update
// of the grid.
TEST_F(BrowserSnapshots, TwoChangesInOneTurnEndInOneApply)
{
    insertItems(3);
    showBrowser();
    int applies = 0;
    QObject::connect(browser.get(), &PasteItemViewController::snapshotApplied, [&] { ++applies; });
    auto& context = *store->viewContext();
    for (int i = 0; i < 2; ++i) {
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", QStringLiteral("new %1").arg(i));
        item->setValue("timestamp", QDateTime(QDate(2030, 1, 1), QTime(0, i), Qt::UTC));
        // Reports each insertion by itself. Without this call both could arrive as a single
        // change, and the test would prove nothing about joining them.
        context.processPendingChanges();
    }
    context.save();
    drain();
    EXPECT_EQ(applies, 1);
    // The second item is a minute later than the first, so it stands on top.
    EXPECT_EQ(shownTexts().mid(0, 2), (QStringList{"new 1", "new 0"}));
}

// A hidden browser keeps its latest state for the next showing. Once that state equals what is
// shown there is nothing to apply, so the pending update itself has to go.
TEST_F(BrowserSnapshots, AChangeUndoneWhileHiddenDropsThePendingUpdate)
{
    insertItems(3);
    showBrowser();
    browser->hide();
    auto& context = *store->viewContext();
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setValue("text", QStringLiteral("short-lived"));
    item->setValue("timestamp", QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
    context.processPendingChanges();
    ASSERT_TRUE(browser->deferredSnapshotUpdate());
    context.deleteObject(item);
    // Reports the deletion at once and without a save, so the check can follow directly.
    context.processPendingChanges();
    EXPECT_FALSE(browser->deferredSnapshotUpdate()) << "the content is back to what is shown";
    browser->show();
    drain();
    EXPECT_EQ(browser->dataSource()->rowCount(), 3);
}

TEST_F(BrowserSnapshots, ARowWhoseItemWasDeletedElsewherePaintsWhileItsUpdateWaits)
{
    const QList<ObjectID> ids = insertItems(3);
    showBrowser();
    browser->hide();
    const platform::ContextPtr background = store->newBackgroundContext();
    // Deletes through another context, so the item is gone from the store while the hidden browser
    // still lists its row.
    background->performAndWait([&] {
        background->deleteObject(background->existingObject(ids[0]));
        background->save();
    });
    drain();
    ASSERT_TRUE(browser->deferredSnapshotUpdate());
    EXPECT_EQ(browser->dataSource()->identifier(0), ids[0]) << "still shown until the panel opens";
    // grab() paints the browser although it is hidden, which draws the row of the deleted item as
    // well.
    const QImage image = browser->grab().toImage();
    EXPECT_FALSE(image.isNull());
    browser->show();
    drain();
    EXPECT_EQ(browser->dataSource()->rowCount(), 2);
}

// An update could take away the row being edited, so while the title editor is open it is kept
// back just as it is for a hidden browser.
TEST_F(BrowserSnapshots, TitleEditingDefersUpdatesEvenWhileVisible)
{
    insertItems(3);
    showBrowser();
    browser->grid()->setEditTriggers(QAbstractItemView::AllEditTriggers);
    browser->grid()->edit(browser->dataSource()->index(0));
    ASSERT_TRUE(browser->isEditingTitle());
    insertItems(1);
    drain();
    EXPECT_TRUE(browser->deferredSnapshotUpdate());
    EXPECT_EQ(browser->dataSource()->rowCount(), 3);
    browser->endTitleEditing();
    EXPECT_FALSE(browser->isEditingTitle());
}

// A renamed list leaves its items in order and costs no fetch, while a new sortType changes the
// request itself. The request for a list sorted by hand has two sort descriptors.
TEST_F(BrowserSnapshots, AListChangeRefetchesOnlyWhenItChangesTheItemOrder)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    insertItems(3, QStringLiteral("item"), work);
    windowViewModel->selectedList = refOf(work);
    showBrowser();
    ASSERT_EQ(browser->dataSource()->rowCount(), 3);
    const int fetches = browser->fetchCount();

    work->setValue("name", QStringLiteral("Renamed"));
    store->viewContext()->save();
    drain();
    EXPECT_EQ(browser->fetchCount(), fetches) << "the order stays";

    work->setValue("sortType", qint16(1));
    store->viewContext()->save();
    drain();
    EXPECT_EQ(browser->fetchCount(), fetches + 1) << "sorted by hand now";
    ASSERT_TRUE(browser->currentFetchRequest());
    EXPECT_EQ(browser->currentFetchRequest()->sortDescriptors.size(), 2);
}

// The snapshot is replaced without telling the grid, which leaves 12 rows against 15 items. The
// first call finds the difference, reloads the grid, writes one diagnostic and returns true. The
// second finds both equal and returns false.
TEST_F(BrowserSnapshots, AGridOutOfStepIsReloadedAndJournaled)
{
    insertItems(12);
    showBrowser();
    browser->hide();
    QList<ObjectID> fifteen = browser->dataSource()->snapshot().itemIdentifiers();
    fifteen += insertItems(3);
    browser->dataSource()->replaceSnapshotWithoutNotifying(ItemSnapshot(fifteen));
    EXPECT_TRUE(browser->reconcileCollectionViewIfDesynced());
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].name, "interface.recovery");
    EXPECT_EQ(diagnostics[0].level, DiagnosticLevel::error);
    EXPECT_EQ(diagnostics[0].outcome, DiagnosticOutcome::recovered);
    // The counts are those from before the reload, so the entry shows how far the two were apart.
    EXPECT_EQ(diagnostics[0].metadata.value("visibleItemCount"), DiagnosticValue(12));
    EXPECT_EQ(diagnostics[0].metadata.value("snapshotItemCount"), DiagnosticValue(15));
    EXPECT_EQ(browser->grid()->model()->rowCount(), 15);
    EXPECT_FALSE(browser->reconcileCollectionViewIfDesynced());
}

// The next page is asked for when the selection comes within 20 rows of the loaded end: with 200
// rows loaded, 179 does nothing and 180 raises the limit to 400.
TEST_F(BrowserSelection, UpAndDownMoveOneItemAndLoadTheNextPageNearTheEnd)
{
    insertItems(500);
    showBrowser();
    ASSERT_EQ(browser->selectedRows(), QList<int>{0}) << "the first item is selected on show";

    browser->selectPreviousItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "Up at the top does nothing";
    browser->selectNextItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{1});

    // Several selected: Up collapses to the item above the first.
    browser->selectItemManually(3, false, false);
    // Manual selection adds to what is selected, so the rows are now 1, 3 and 7. The first of them
    // is 1, and Up goes to 0.
    browser->selectItemManually(7, false, false);
    browser->selectPreviousItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});

    // Cleared first, since the next call would only add to the selection.
    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(177, false, false);
    browser->selectNextItem();  // onto 178
    browser->selectNextItem();  // onto 179
    drain();
    EXPECT_EQ(limitOf(*browser), 200) << "179 is not near enough";
    browser->selectNextItem();  // onto 180
    drain();
    EXPECT_EQ(limitOf(*browser), 400) << "180 loads the next page";
    EXPECT_EQ(browser->selectedRows(), QList<int>{180});

    // Through the window state, as the search field sends it.
    windowViewModel->selectItem.send(WindowViewModel::SelectionTarget::previous);
    drain();
    EXPECT_EQ(browser->selectedRows(), QList<int>{179});
}

TEST_F(BrowserSelection, DownAtTheEndOfTheWindowKeepsTheSelectionAndLoadsTheNextPage)
{
    insertItems(500);
    showBrowser();
    browser->grid()->selectionModel()->clearSelection();
    browser->selectPreviousItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "Up with nothing selected takes the first item";

    // Loads all 500 items, so the reset below really has a window to shrink back to 200.
    browser->selectLastItem();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->selectedRows() == QList<int>{499}; }));
    browser->resetItemsToTop();
    drain();
    ASSERT_EQ(limitOf(*browser), 200);
    browser->grid()->selectionModel()->clearSelection();
    // 199 is the last row of a window of 200, so Down has no row to go to yet. It keeps the
    // selection and asks for the next page, and the second Down finds row 200.
    browser->selectItemManually(199, false, false);
    browser->selectNextItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{199}) << "the last loaded item stays selected";
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 400; }));
    browser->selectNextItem();
    EXPECT_EQ(browser->selectedRows(), QList<int>{200}) << "the next Down moves into the new page";

    // The grid's own arrow keys load the next page near the end as well.
    browser->grid()->setFocus();
    browser->grid()->selectionModel()->clearSelection();
    // 379 is one row before the threshold of 400 - 20 = 380, so a single key press crosses it. The
    // next limit is above the total, and all 500 rows are loaded.
    browser->selectItemManually(379, false, false);
    browser->grid()->setFocus();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->grid()->hasFocus(); }));
    QTest::keyClick(browser->grid(), Qt::Key_Down);
    EXPECT_EQ(browser->selectedRows(), QList<int>{380});
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 500; }));
}

// Home, End and the page keys once only scrolled, so a following Return or
// Delete acted on an item out of sight.
TEST_F(BrowserSelection, HomeEndAndPageKeysMoveTheSelectionAndKeepItInView)
{
    insertItems(450);
    for (const ItemCellLayout layout : {ItemCellLayout::list, ItemCellLayout::grid}) {
        SCOPED_TRACE(itemcell::identifier(layout).toStdString());
        // The stored default decides the layout a new browser takes, so it is set before the
        // browser is made.
        settings->setInteger(QStringLiteral("defaultListStyle"), layout == ItemCellLayout::grid ? 2 : 1);
        browser.reset();
        showBrowser({360, 600});
        browser->activateWindow();
        browser->grid()->setFocus();
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->grid()->hasFocus(); }));
        ASSERT_EQ(browser->cellStyle(), layout);
        QWidget* viewport = browser->grid()->viewport();
        // Here the whole cell with its gap, not just the card, has to lie within the viewport.
        const auto cardOf = [&](int row) { return browser->grid()->visualRect(browser->dataSource()->index(row)); };
        const auto wholeInView = [&](int row) { return viewport->rect().contains(cardOf(row)); };
        // Drained after each key, as scrolling and loading may go on after the key event has been
        // handled.
        const auto press = [&](Qt::Key key) {
            QTest::keyClick(browser->grid(), key);
            drain();
        };

        // A page: from the top, the first card not wholly in view.
        ASSERT_EQ(browser->selectedRows(), QList<int>{0});
        // Measured rather than fixed, because the number of cells that fit depends on the layout.
        // With 4 whole cells in view page would be 4, and two page steps would lead to 4 and 8.
        int page = 0;
        while (wholeInView(page))
            ++page;
        ASSERT_GT(page, 1);

        press(Qt::Key_PageDown);
        EXPECT_EQ(browser->selectedRows(), QList<int>{page});
        EXPECT_TRUE(wholeInView(page));
        press(Qt::Key_PageDown);
        EXPECT_EQ(browser->selectedRows(), QList<int>{2 * page});
        EXPECT_TRUE(wholeInView(2 * page));
        press(Qt::Key_PageUp);
        EXPECT_EQ(browser->selectedRows(), QList<int>{page});
        EXPECT_TRUE(wholeInView(page));

        // End: the last loaded item, and the next page is asked for as a
        // Down there would.
        ASSERT_EQ(limitOf(*browser), 200);
        // End goes to the end of what is loaded, not of the history: 199, then 399 and, once all
        // 450 rows are there, 449. The first two presses also ask for the next page.
        press(Qt::Key_End);
        EXPECT_EQ(browser->selectedRows(), QList<int>{199});
        EXPECT_TRUE(wholeInView(199));
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 400; }));
        EXPECT_EQ(limitOf(*browser), 400);
        press(Qt::Key_End);
        EXPECT_EQ(browser->selectedRows(), QList<int>{399});
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 450; }));
        press(Qt::Key_End);
        EXPECT_EQ(browser->selectedRows(), QList<int>{449});
        EXPECT_TRUE(wholeInView(449));
        press(Qt::Key_PageDown);
        EXPECT_EQ(browser->selectedRows(), QList<int>{449}) << "nothing below the last item";

        press(Qt::Key_Home);
        EXPECT_EQ(browser->selectedRows(), QList<int>{0});
        EXPECT_TRUE(wholeInView(0));
        press(Qt::Key_PageUp);
        EXPECT_EQ(browser->selectedRows(), QList<int>{0});

        // A multiple selection moves from its last item down, its first up.
        browser->selectItemManually(3, false, false);
        press(Qt::Key_PageDown);
        // Rows 0 and 3 are selected, and Page Down counts from the last one, 3.
        EXPECT_EQ(browser->selectedRows(), QList<int>{3 + page});
        browser->grid()->selectionModel()->clearSelection();
        press(Qt::Key_PageDown);
        EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "with nothing selected, the first item";
        EXPECT_TRUE(windowViewModel->hasSelectedItems());
    }
}

// Row 3 is selected before row 1, yet the request lists row 1 first: items go by their place in
// the grid and not by the order in which they were chosen. Return arrives through the window state
// here and not as a key in the grid.
TEST_F(BrowserSelection, ReturnPastesTheSelectedItemsInDisplayOrder)
{
    insertItems(5);
    showBrowser();
    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(3, false, false);
    browser->selectItemManually(1, false, false);
    windowViewModel->hitEnterButton.send(WindowViewModel::Unit{});
    drain();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].action, CopyPasteAction::Action::paste);
    EXPECT_EQ(requests[0].pasteItems, (QList<QByteArray>{browser->dataSource()->identifier(1).uriString().toUtf8(),
                                                         browser->dataSource()->identifier(3).uriString().toUtf8()}));
}

// The last item is not loaded yet when it is asked for. The limit is lifted first and the
// selection follows once the rows are applied, so the test waits for row 4999 and does not rely on
// the return of the call.
TEST_F(BrowserSelection, SelectLastLoadsEverythingAndSelectsTheLastOnceApplied)
{
    insertItems(5000);
    showBrowser();
    ASSERT_EQ(browser->dataSource()->rowCount(), 200);
    browser->selectLastItem();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->selectedRows() == QList<int>{4999}; }));
    EXPECT_EQ(browser->dataSource()->rowCount(), 5000);
    // 0 means no limit, so all 5000 items are in one window.
    EXPECT_EQ(limitOf(*browser), 0);

    browser->resetItemsToTop();
    drain();
    EXPECT_EQ(limitOf(*browser), 200) << "back at the top the window is compacted";
    EXPECT_EQ(browser->selectedRows(), QList<int>{0});
}

// The cases name the rows about to be deleted and the row to select in their place, both numbered
// as before the delete. Deleting 5 and 4 gives 6, the row below them. At the end of the list the
// row above is taken: 9 gives 8, and 2 to 4 of 5 give 1.
TEST_F(BrowserSelection, TheItemToSelectBeforeADelete)
{
    struct Case {
        const char* name;
        int count;
        QList<int> deleted;
        // nullopt expects an empty selection.
        std::optional<int> selected;
    };
    const Case cases[] = {
        {"the single last item", 10, {9}, 8},
        {"one in the middle", 10, {4}, 5},
        {"the only item", 1, {0}, std::nullopt},
        {"4 and 5 of 10", 10, {5, 4}, 6},
        {"1 to 9 of 10", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
        {"0, 2 and 4 of 5", 5, {0, 2, 4}, 1},
        {"2 to 4 of 5", 5, {2, 3, 4}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The browser goes before the store it reads from is replaced.
        browser.reset();
        // A new store for each case makes the rows run from 0 to count - 1 without leftovers.
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), QStringLiteral("/dev/null"));
        store->setupContainerAndWait();
        insertItems(c.count);
        showBrowser();
        browser->grid()->selectionModel()->clearSelection();
        // Moves the selection only. The items stay in the store, so the row numbers can be
        // compared directly.
        browser->selectItemAfterDeleting(c.deleted);
        EXPECT_EQ(browser->selectedRows(), c.selected ? QList<int>{*c.selected} : QList<int>{});
    }
}

// Of the 14 visible rows ten get a label, one for each digit key, with 0 for the tenth. A labelled
// key pastes its own row whatever is selected, and then the mode ends.
TEST_F(BrowserSelection, QuickInsertLabelsTheFirstTenVisibleItemsAndPastesTheLabelledOne)
{
    insertItems(30);
    // 14 rows of 90 fit in a grid 1260 high (1290 with the bottom bar).
    showBrowser({360, 1260 + 30 + 10});
    windowViewModel->quickInsertMode = QuickInsertMode::insertOnly;
    browser->toggleQuickInsertMode(QuickInsertMode::insertOnly, false);
    // With ten visible rows or fewer, the test could not show that the labels stop after the
    // tenth.
    ASSERT_EQ(browser->visibleRowsInReadingOrder().size(), 14);
    QStringList labels;
    for (int row = 0; row < 14; ++row)
        labels << browser->quickInsertLabel(row);
    EXPECT_EQ(labels, (QStringList{"Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4", "Ctrl+5", "Ctrl+6", "Ctrl+7", "Ctrl+8",
                                   "Ctrl+9", "Ctrl+0", "", "", "", ""}));
    EXPECT_EQ(windowViewModel->availableKeyCodes.size(), 10);

    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    // Row 5 is selected on purpose: key 3 must paste row 2, the third visible one, and not the
    // selection.
    browser->selectItemManually(5, false, false);
    browser->performQuickInsert(VelmoKeyCode::key3);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].action, CopyPasteAction::Action::paste);
    EXPECT_EQ(requests[0].preferTextType, CopyPasteAction::PreferTextType::userDefaults());
    EXPECT_EQ(requests[0].pasteItems, QList<QByteArray>{browser->dataSource()->identifier(2).uriString().toUtf8()});
    EXPECT_EQ(windowViewModel->quickInsertMode(), QuickInsertMode::turnOff);

    browser->performQuickInsert(VelmoKeyCode::keyQ);
    EXPECT_EQ(requests.size(), 1) << "a key without an item does nothing";

    // Another modifier names itself; turning off hides every label.
    settings->setInteger("quickPaste", 0x80000);
    // The paste above ended the mode, so it is started again for the labels to take up the changed
    // setting.
    browser->toggleQuickInsertMode(QuickInsertMode::insertOnly, false);
    EXPECT_EQ(browser->quickInsertLabel(0), "Alt+1");
    browser->toggleQuickInsertMode(QuickInsertMode::turnOff, true);
    EXPECT_EQ(browser->quickInsertLabel(0), "");
    EXPECT_EQ(PasteItemViewController::quickInsertModifierText(0x40000), "Super+");
    EXPECT_EQ(PasteItemViewController::quickInsertModifierText(0x20000), "Shift+");
    // 0x120000 is 0x100000 and 0x20000 together. Of the two modifiers, Ctrl and Shift, the label
    // names Ctrl.
    EXPECT_EQ(PasteItemViewController::quickInsertModifierText(0x120000), "Ctrl+");
}

// Runs the browser inside the panel's own content, so the query and the keys have to find their
// way through the container. The test calls no method of the browser to start a search or to turn
// on the labels.
TEST_F(BrowserSelection, ThePanelContentEmbedsTheBrowserAndForwardsSearchAndQuickInsert)
{
    insertItems(3, QStringLiteral("alpha"));
    insertItems(2, QStringLiteral("beta"));
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    // Installed before the container is made, which gets its browser from what is registered here.
    PasteItemViewController::installAsPanelBrowser(services);
    {
        MainContainerViewController container(*windowViewModel);
        container.resize(360, 600);
        container.show();
        drain();
        // The cast proves that the container took the installed browser and not some other one.
        auto* embedded = dynamic_cast<PasteItemViewController*>(container.pasteViewController()->pasteItemBrowser());
        ASSERT_TRUE(embedded);
        EXPECT_EQ(embedded->dataSource()->rowCount(), 5);
        // Only the window state is changed; the new rows show that the query was passed on to the
        // browser.
        windowViewModel->queryText = QStringLiteral("alp");
        drain();
        EXPECT_EQ(embedded->dataSource()->rowCount(), 3);
        EXPECT_EQ(embedded->itemCountLabel()->text(), "3 items");

        // Holding the quick-paste modifier labels the items; a labelled key pastes its item.
        AppSettings::sharedDefaults().setInteger("quickPaste", 0x100000);
        QList<CopyPasteAction> requests;
        auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
            [&](const CopyPasteAction& action) { requests << action; });
        container.activateWindow();
        embedded->grid()->setFocus();
        QApplication::setActiveWindow(&container);
        drain();
        // Falls back to the grid when no widget has the focus, so the keys reach the panel either
        // way.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : embedded->grid();
        // Pressed as the X server reports it, with the state before the press: Qt's
        // key event then holds Ctrl. (QTest given ControlModifier too would follow it
        // with a second press that reads as Ctrl let go.)
        QTest::keyPress(focus, Qt::Key_Control);
        drain();
        EXPECT_EQ(windowViewModel->quickInsertMode(), QuickInsertMode::insertOnly);
        EXPECT_EQ(embedded->quickInsertLabel(1), "Ctrl+2");
        // Sent as a key press with Ctrl held, not as a direct call. Key 2 belongs to row 1, the
        // second one shown.
        QTest::keyPress(focus, Qt::Key_2, Qt::ControlModifier);
        drain();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].pasteItems,
                  QList<QByteArray>{embedded->dataSource()->identifier(1).uriString().toUtf8()});
        EXPECT_EQ(windowViewModel->quickInsertMode(), QuickInsertMode::turnOff);
        EXPECT_EQ(embedded->quickInsertLabel(1), "") << "the labels go once the item is pasted";
    }
    // Taken back after the container is gone. The services come from this test's store, and a
    // later panel must not build its browser from them.
    PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
}
