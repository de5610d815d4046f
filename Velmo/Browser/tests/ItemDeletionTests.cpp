/*
 * Tests deleting clipboard items from a shown browser, from the key press or menu command through
 * the confirmation card, the save, the undo stack and the toast. Most tests fill the store with
 * addItems, open a list with showList, pick rows with selectRows and send keys with pressOnGrid.
 * They then compare three views of the result: rows on screen, items in the store and the state of
 * the card or toast. Rows arrive with a delay, so a test waits for the row count before it checks
 * the rest. The store, browser and manual HUD clock belong to the fixture, while HUD messages are
 * shared state.
 */
#include "Velmo/Browser/tests/BrowserFixture.h"

#include "HUDKit/HUD.h"
#include "HUDKit/HUDActionToastView.h"
#include "HUDKit/HUDBottomCardAppearance.h"
#include "HUDKit/HUDConfirmCardView.h"
#include "HUDKit/HUDState.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Error.h"
#include "Velmo/Browser/ItemDeletion.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUndoStack>

using namespace browsertest;
using namespace std::chrono_literals;
using platform::ObjectPtr;

namespace {

const QString kText = QStringLiteral("public.utf8-plain-text");

// Deleting from a shown browser, with HUD timers on a manual clock.
class BrowserDeletion : public BrowserFixture {
protected:
    // The HUD outlives a single test, so a message left by an earlier one is dismissed here;
    // otherwise lastHUDTitle could report it. The dismissal comes after the clock is installed, so
    // it already runs on manual time.
    void SetUp() override
    {
        BrowserFixture::SetUp();
        setHUDClock(&clock);
        HUD::dismiss();
    }
    // The order matters: the browser side goes down while the manual clock is still installed, and
    // the clock is taken out last. The HUD holds a pointer to a member of this fixture, which
    // would dangle after the test if it were not reset to null.
    void TearDown() override
    {
        BrowserFixture::TearDown();
        HUD::dismiss();
        setHUDClock(nullptr);
    }
    // The slide-up is over.
    static bool settledIn(QWidget* card)
    {
        // Both conditions are needed: a card can be opaque while still sliding, or in place while
        // still fading. Pixels grabbed before both hold would not show the final picture.
        return testsupport::waitUntil([&] {
            return HUDBottomCardAppearance::currentOpacity(card) == 1 && HUDBottomCardAppearance::currentOffset(card) == 0;
        });
    }
    // The HUD message shown last (it may wait behind another one).
    static QString lastHUDTitle()
    {
        // A message sent while another is on screen goes into the pending queue, so the newest is
        // the back of that queue. With an empty queue the shown title is the newest.
        const auto pending = HUDState::shared().pending();
        return pending.isEmpty() ? HUDState::shared().title() : pending.back().title;
    }

    // `count` text items with content, saved in the view context; newest last.
    QList<ObjectPtr> addItems(int count, const QString& prefix = QStringLiteral("item"), const ObjectPtr& list = nullptr)
    {
        auto& context = *store->viewContext();
        QList<ObjectPtr> items;
        for (int i = 0; i < count; ++i) {
            // Text and checksum both come from prefix and index: the defaults give "item 0" with
            // checksum "sum-item 0". Numbering restarts at 0 on each call, so a second call in one
            // test needs another prefix to keep checksums distinct.
            const QString text = QStringLiteral("%1 %2").arg(prefix).arg(i);
            auto item = context.insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), text);
            item->setValue(QStringLiteral("baseUniformType"), kText);
            item->setValue(QStringLiteral("checksum"), QStringLiteral("sum-") + text);
            // Advances the shared time and stores it in one step. Timestamps are therefore one
            // second apart and keep rising across calls, which gives the items a definite age
            // order.
            item->setValue(QStringLiteral("timestamp"), m_time = m_time.addSecs(1));
            auto data = context.insertNewObject(PasteItemData::entityName);
            // The content lives in a separate object linked through itemData. The undo test reads
            // it back from there to prove that more than the item's own fields was restored.
            pasteitemdata::saveStringData(*data, text.toUtf8());
            item->setToOne(QStringLiteral("itemData"), data);
            if (list)
                item->setToOne(QStringLiteral("list"), list);
            items << item;
        }
        // One save for the whole batch, after the items are complete with content and list.
        context.save();
        return items;
    }

    // Shows `list` (none: no list) with `query` in the browser.
    void showList(const ObjectPtr& list, const QString& query = QString())
    {
        // List and query go into the view model before the browser is created or refreshed, so the
        // fetch that follows uses both. The default query is empty, so a later call without one
        // also ends an earlier search.
        windowViewModel->selectedList = list ? std::optional(refOf(list)) : std::nullopt;
        windowViewModel->queryText = query;
        if (!browser) {
            // The first call builds the browser and waits until its window is active, because the
            // key presses sent later depend on keyboard focus. Later calls keep the same browser,
            // and with it the same ItemDeletion and undo stack.
            showBrowser();
            browser->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(browser.get()));
        } else {
            // An existing browser is only asked to fetch again, which is how the tests imitate a
            // user switching lists.
            browser->refreshFetchedResults(windowViewModel->selectedList(), true);
        }
        drain();
    }

    // Replaces the selection with `count` rows starting at `from`: selectRows(1, 10) selects rows
    // 1 to 10 and leaves row 0 out. It works on the selection model directly, without mouse
    // events.
    void selectRows(int from, int count)
    {
        auto* selection = browser->grid()->selectionModel();
        selection->clearSelection();
        for (int row = from; row < from + count; ++row)
            selection->select(browser->dataSource()->index(row), QItemSelectionModel::Select);
    }

    // Focus is set on each call because a click on the card or toast, or another widget, may have
    // taken it. The drain afterwards lets work queued by the key handler run before the caller
    // checks anything.
    void pressOnGrid(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        browser->grid()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(browser->grid(), Qt::Key(key), modifiers);
        drain();
    }

    // Counts items in the store whatever list or search is shown, whereas shownRows counts what
    // the browser displays. The two differ when another list is open or an item is merely hidden.
    int storedItems() { return store->viewContext()->count(PasteItem::fetchRequest()); }
    int shownRows() { return browser->dataSource()->rowCount(); }
    bool waitForRows(int n) { return testsupport::waitUntil([&] { return shownRows() == n; }); }
    QList<ObjectPtr> itemsWithChecksum(const QString& checksum)
    {
        return pasteitem::fetchPasteItemsByChecksum(checksum, *store->viewContext());
    }
    // Dereferences the browser, as undoStack does, so showList must have run first.
    ItemDeletion& deletion() { return *browser->itemDeletion(); }
    // The stack is looked up by window rather than taken from the ItemDeletion object.
    QUndoStack& undoStack() { return *ItemDeletion::undoStack(browser->window()); }
    void failSaves()
    {
        // Replaces the save step of ItemDeletion with one that throws, and stays in force for the
        // rest of the test. The helpers save through the context directly, so test data must not
        // be expected to fail this way.
        deletion().setSaveFunction([](platform::ManagedObjectContext&) {
            throw platform::Error(QStringLiteral("NSCocoaErrorDomain"), 134030, QStringLiteral("disk full"));
        });
    }

    // Time stands still unless a test calls advance, so a toast cannot run out while a slow test
    // waits for rows.
    platform::ManualClock clock;

private:
    // Starting point for addItems; a fixed value keeps the timestamps the same on each run.
    QDateTime m_time = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
};

} // namespace

// Checks the rule on plain numbers, without a browser. The browser tests below then cover only a
// few of these cases through real key presses.
TEST(ItemDeletionPolicy, AsksForLargeBatchesAndForBatchesThatEmptyTheList)
{
    struct Case {
        int count, shown, matching;
        bool asks;
    };
    // Ten or more ask whatever else is shown. From two to nine ask when the count equals the shown
    // or the matching number: {2, 200, 2} takes all matches, {3, 3, 600} all shown rows. One or
    // none does not ask, even if that is the whole list, and {2, 0, 0} has no list to empty.
    const Case cases[] = {
        {9, 50, 50, false},  {10, 50, 50, true}, {2, 2, 2, true},   {2, 3, 3, false},
        {1, 1, 1, false},    {0, 0, 0, false},   {2, 200, 2, true}, {3, 3, 600, true},
        {2, 0, 0, false},    {30, 40, 40, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(itemdeletion::needsConfirmation(c.count, c.shown, c.matching, {}), c.asks)
            << c.count << " of " << c.shown << " shown, " << c.matching << " matching";
}

// Walks both sides of the limit in one browser: 50 rows, nine deleted at once leaves 41, ten
// deleted after confirming leaves 31.
TEST_F(BrowserDeletion, NineItemsGoAtOnceTenAskOnTheCardAndConfirmDeletesThem)
{
    addItems(50);
    showList(nullptr);
    ASSERT_EQ(shownRows(), 50);

    selectRows(0, 9);
    pressOnGrid(Qt::Key_Delete);
    // The card may not exist yet, so a null pointer counts as not shown.
    EXPECT_TRUE(!deletion().batchDeleteConfirmationView() || !deletion().batchDeleteConfirmationView()->isPresented());
    ASSERT_TRUE(waitForRows(41));
    EXPECT_EQ(storedItems(), 41);

    selectRows(0, 10);
    // Backspace is used here and Delete above, so both keys are covered.
    pressOnGrid(Qt::Key_Backspace);
    HUDConfirmCardView* card = deletion().batchDeleteConfirmationView();
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->isPresented());
    EXPECT_EQ(card->titleLabel()->text(), "Delete 10 Clipboard Items?");
    EXPECT_EQ(card->confirmButton()->text(), "Delete 10 Items");
    EXPECT_EQ(card->cancelButton()->text(), "Cancel");
    EXPECT_EQ(card->confirmButton()->objectName(), "batchDeleteConfirmButton");
    EXPECT_EQ(card->cancelButton()->objectName(), "batchDeleteCancelButton");
    EXPECT_TRUE(browser->rect().contains(card->geometry())) << "the card sits inside the browser";
    // The items wait here between the key press and the answer. The value is empty again once the
    // card is confirmed, cancelled or dismissed.
    ASSERT_TRUE(deletion().pendingBatchDeleteItems());
    EXPECT_EQ(deletion().pendingBatchDeleteItems()->size(), 10);
    EXPECT_EQ(storedItems(), 41) << "nothing goes before the confirmation";
    EXPECT_FALSE(deletion().undoDeleteToastView()->isPresented()) << "the card replaces the toast";

    QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForRows(31));
    EXPECT_EQ(storedItems(), 31);
    EXPECT_FALSE(deletion().pendingBatchDeleteItems());
    EXPECT_EQ(deletion().undoDeleteToastView()->messageLabel()->text(), "Deleted 10 items");
    // Rows 0 to 9 are gone, so the item that followed them has moved up to row 0.
    EXPECT_EQ(browser->selectedRows(), QList<int>{0}) << "the selection moved to the next item";
}

TEST_F(BrowserDeletion, AllShownItemsAskButOneItemNever)
{
    addItems(3);
    showList(nullptr);
    selectRows(0, 2);
    pressOnGrid(Qt::Key_Delete);
    // A null pointer, not just a hidden card, is expected: nothing has asked yet in this test, and
    // the card is created on first need.
    EXPECT_FALSE(deletion().batchDeleteConfirmationView()) << "2 of 3 go at once";
    ASSERT_TRUE(waitForRows(1));

    // The new prefix avoids a second "sum-item 0". The list now holds two items, so selecting both
    // would empty it.
    addItems(1, QStringLiteral("more"));
    ASSERT_TRUE(waitForRows(2));
    selectRows(0, 2);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(deletion().batchDeleteConfirmationView());
    EXPECT_TRUE(deletion().batchDeleteConfirmationView()->isPresented()) << "2 of 2 ask";
    EXPECT_EQ(deletion().batchDeleteConfirmationView()->titleLabel()->text(), "Delete 2 Clipboard Items?");
    QTest::mouseClick(deletion().batchDeleteConfirmationView()->cancelButton(), Qt::LeftButton);

    // The cancelled card left both items in place, so this is one of two. The card object exists
    // by now, which is why only its presented state is checked.
    selectRows(0, 1);
    pressOnGrid(Qt::Key_Delete);
    EXPECT_FALSE(deletion().batchDeleteConfirmationView()->isPresented()) << "a single item never asks";
    ASSERT_TRUE(waitForRows(1));
}

TEST_F(BrowserDeletion, CancelDeletesNothingAndKeepsTheSelection)
{
    addItems(12);
    showList(nullptr);
    // Ten of twelve asks because of the size alone. Rows 0 and 11 stay unselected, so a selection
    // that was reset or extended would show up in the comparison below.
    selectRows(1, 10);
    pressOnGrid(Qt::Key_Delete);
    HUDConfirmCardView* card = deletion().batchDeleteConfirmationView();
    ASSERT_TRUE(card && card->isPresented());

    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    drain();
    EXPECT_FALSE(card->isPresented());
    EXPECT_FALSE(deletion().pendingBatchDeleteItems());
    EXPECT_EQ(storedItems(), 12);
    EXPECT_EQ(shownRows(), 12);
    QList<int> expected;
    for (int row = 1; row <= 10; ++row)
        expected << row;
    EXPECT_EQ(browser->selectedRows(), expected);
    // The undo entry belongs to a finished delete; a cancelled one must not leave an entry that
    // undoes nothing.
    EXPECT_EQ(undoStack().count(), 0);
}

// Three events that make the pending selection stale each have to close the card and drop the
// waiting items. The card is raised afresh before each of them.
TEST_F(BrowserDeletion, SwitchingListsACaptureOrHidingDismissesTheCardWithoutDeleting)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    addItems(10);
    showList(nullptr);
    selectRows(0, 10);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(deletion().batchDeleteConfirmationView()->isPresented());

    // Work holds no items, so the ten in the store are out of view; the store count shows that
    // they were not deleted.
    showList(work);
    EXPECT_FALSE(deletion().batchDeleteConfirmationView()->isPresented());
    EXPECT_FALSE(deletion().pendingBatchDeleteItems());
    EXPECT_EQ(storedItems(), 10);

    // A completed capture.
    showList(nullptr);
    selectRows(0, 10);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(deletion().batchDeleteConfirmationView()->isPresented());
    // Sends the signal by hand without adding an item, so the dismissal comes from the signal
    // itself and not from a changed row count.
    windowViewModel->pasteItemsDidUpdate.send(WindowViewModel::Unit{});
    drain();
    EXPECT_FALSE(deletion().batchDeleteConfirmationView()->isPresented());
    EXPECT_FALSE(deletion().pendingBatchDeleteItems());

    selectRows(0, 10);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(deletion().batchDeleteConfirmationView()->isPresented());
    browser->hide();
    drain();
    EXPECT_FALSE(deletion().batchDeleteConfirmationView()->isPresented());
    EXPECT_FALSE(deletion().pendingBatchDeleteItems());
    EXPECT_EQ(storedItems(), 10);
}

// Covers the one case here where Delete does not remove the object: an item that belongs to a
// list, deleted in All without a search. It only gets the removedFromAll flag, and undo and redo
// flip that flag on the same object.
TEST_F(BrowserDeletion, InAllAListItemIsOnlyHiddenAndUndoShowsTheSameItemAgain)
{
    const auto all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const ObjectPtr filed = addItems(1, QStringLiteral("filed"), work).front();
    addItems(2, QStringLiteral("loose"));
    showList(all);
    ASSERT_EQ(shownRows(), 3);
    // The row is looked up by object ID, so the test does not depend on how the browser sorts the
    // three items.
    const int filedRow = browser->dataSource()->row(filed->objectID());
    ASSERT_GE(filedRow, 0);

    selectRows(filedRow, 1);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(2));
    EXPECT_FALSE(filed->isDeleted()) << "it stays in its list";
    EXPECT_TRUE(filed->value(QStringLiteral("removedFromAll")).toBool());
    EXPECT_EQ(filed->toOne(QStringLiteral("list")), work);
    EXPECT_EQ(deletion().undoDeleteToastView()->messageLabel()->text(), "Deleted 1 item");

    pressOnGrid(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitForRows(3));
    EXPECT_FALSE(filed->value(QStringLiteral("removedFromAll")).toBool());
    const QList<ObjectPtr> same = itemsWithChecksum(QStringLiteral("sum-filed 0"));
    ASSERT_EQ(same.size(), 1) << "the hidden item comes back, no copy of it";
    EXPECT_EQ(same.front(), filed);
    EXPECT_FALSE(deletion().undoDeleteToastView()->isPresented()) << "an undo takes the toast away";

    pressOnGrid(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitForRows(2));
    EXPECT_TRUE(filed->value(QStringLiteral("removedFromAll")).toBool()) << "redo hides it again";
    EXPECT_FALSE(filed->isDeleted());
    EXPECT_TRUE(deletion().undoDeleteToastView()->isPresented());
}

// The counterpart of the hiding case: with a search active in All, or inside the item's own list,
// the item leaves the store.
TEST_F(BrowserDeletion, InAllWithASearchOrInAnotherListTheItemIsDeleted)
{
    const auto all = makeList(PasteListType::defaultAll, QStringLiteral("All"));
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<ObjectPtr> filed = addItems(2, QStringLiteral("filed"), work);

    showList(all, QStringLiteral("filed 0"));
    ASSERT_EQ(shownRows(), 1);
    selectRows(0, 1);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(0));
    EXPECT_TRUE(filed[0]->isDeleted() || itemsWithChecksum(QStringLiteral("sum-filed 0")).isEmpty());
    EXPECT_TRUE(itemsWithChecksum(QStringLiteral("sum-filed 0")).isEmpty());

    // The call without a query also clears the search, so the remaining item, "filed 1", is the
    // single row.
    showList(work);
    ASSERT_EQ(shownRows(), 1);
    selectRows(0, 1);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(0));
    EXPECT_TRUE(itemsWithChecksum(QStringLiteral("sum-filed 1")).isEmpty());
}

// Undoing a real delete has to build new objects, so each item gets different fields set
// beforehand and all are compared afterwards. The steps then alternate on one stack: delete, undo
// by key, redo, undo by button, redo.
TEST_F(BrowserDeletion, UndoBringsBackContentListTitleAndFlagsAndRedoDeletesAgain)
{
    const auto work = makeList(PasteListType::normal, QStringLiteral("Work"));
    const QList<ObjectPtr> items = addItems(3, QStringLiteral("kept"), work);
    items[0]->setValue(QStringLiteral("title"), QStringLiteral("Address"));
    items[1]->setValue(QStringLiteral("colorHex"), 0xFF8800);
    items[1]->setValue(QStringLiteral("copyCount"), 7);
    items[2]->setValue(QStringLiteral("removedFromAll"), true);
    items[2]->setValue(QStringLiteral("sortOrder"), 42);
    // Saved before the delete, so the fields are stored values and not unsaved edits. Two items
    // outside the list follow; they must survive throughout, which is why the store count swings
    // between 2 and 5.
    store->viewContext()->save();
    addItems(2, QStringLiteral("other"));
    showList(work);
    ASSERT_EQ(shownRows(), 3);

    selectRows(0, 3);
    deletion().onDeleteSelectedItems();  // the menu command
    ASSERT_TRUE(deletion().batchDeleteConfirmationView()->isPresented()) << "all shown items ask";
    QTest::mouseClick(deletion().batchDeleteConfirmationView()->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForRows(0));
    EXPECT_EQ(storedItems(), 2);
    HUDActionToastView* toast = deletion().undoDeleteToastView();
    ASSERT_TRUE(toast->isPresented());
    EXPECT_EQ(toast->messageLabel()->text(), "Deleted 3 items");
    EXPECT_EQ(toast->actionButton()->text(), "Undo Ctrl+Z");
    EXPECT_EQ(toast->actionButton()->objectName(), "undoDeleteToastUndoButton");
    EXPECT_EQ(undoStack().count(), 1);
    EXPECT_EQ(undoStack().undoText(), "Delete");

    pressOnGrid(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(storedItems(), 5);
    for (int i = 0; i < 3; ++i) {
        // The old pointers refer to deleted objects, so the restored ones are found by checksum.
        // Exactly one match also rules out a duplicate.
        const QList<ObjectPtr> found = itemsWithChecksum(QStringLiteral("sum-kept %1").arg(i));
        ASSERT_EQ(found.size(), 1) << i;
        const ObjectPtr& item = found.front();
        EXPECT_NE(item, items[i]) << "a new object";
        EXPECT_EQ(item->value(QStringLiteral("text")).toString(), QStringLiteral("kept %1").arg(i));
        EXPECT_EQ(item->toOne(QStringLiteral("list")), work) << i;
        ASSERT_TRUE(item->toOne(QStringLiteral("itemData"))) << i;
        const auto content = pasteitemdata::getPasteItemDataArray(*item->toOne(QStringLiteral("itemData")));
        ASSERT_FALSE(content.isEmpty()) << i;
        EXPECT_EQ(content.front().data, QStringLiteral("kept %1").arg(i).toUtf8()) << i;
    }
    const ObjectPtr titled = itemsWithChecksum(QStringLiteral("sum-kept 0")).front();
    const ObjectPtr coloured = itemsWithChecksum(QStringLiteral("sum-kept 1")).front();
    const ObjectPtr hidden = itemsWithChecksum(QStringLiteral("sum-kept 2")).front();
    EXPECT_EQ(titled->value(QStringLiteral("title")).toString(), "Address");
    EXPECT_EQ(coloured->value(QStringLiteral("colorHex")).toInt(), 0xFF8800);
    EXPECT_EQ(coloured->value(QStringLiteral("copyCount")).toInt(), 7);
    EXPECT_TRUE(hidden->value(QStringLiteral("removedFromAll")).toBool());
    EXPECT_EQ(hidden->value(QStringLiteral("sortOrder")).toLongLong(), 42);
    // The flag was set on the third item only; this catches a restore that applies one item's
    // values to the others.
    EXPECT_FALSE(titled->value(QStringLiteral("removedFromAll")).toBool());

    pressOnGrid(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitForRows(0));
    EXPECT_EQ(storedItems(), 2);
    // Redo has to delete the objects that undo created. `titled` is one of those, not one of the
    // originals in `items`.
    EXPECT_TRUE(titled->isDeleted());
    EXPECT_TRUE(toast->isPresented()) << "redo offers undo again";
    EXPECT_EQ(toast->messageLabel()->text(), "Deleted 3 items");

    // The toast's own Undo button.
    QTest::mouseClick(toast->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(storedItems(), 5);

    // With the pointer away from it, the toast of the next delete stays 5 s.
    QTest::mouseMove(browser.get(), QPoint(5, 5));
    pressOnGrid(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitForRows(0));
    ASSERT_TRUE(toast->isPresented());
    // The two steps add up to exactly 5000 ms: still shown at 4999 ms, gone one millisecond later.
    clock.advance(4999ms);
    drain();
    EXPECT_TRUE(toast->isPresented());
    clock.advance(1ms);
    drain();
    EXPECT_FALSE(toast->isPresented()) << "the toast leaves after 5 s";
}

TEST_F(BrowserDeletion, UndoSkipsAnItemCopiedAgainMeanwhile)
{
    addItems(2);
    showList(nullptr);
    selectRows(0, 1);
    // Read before the delete, while the object is still valid. Taking it from the selection also
    // avoids assuming which item is in row 0.
    const QString checksum = browser->selectedPasteItems().front()->value(QStringLiteral("checksum")).toString();
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(1));

    // The same content captured again.
    auto& context = *store->viewContext();
    // Only the checksum ties this item to the deleted one; it has no text, content or list. Undo
    // must therefore recognise the repeat by checksum.
    auto again = context.insertNewObject(PasteItem::entityName);
    again->setValue(QStringLiteral("baseUniformType"), kText);
    again->setValue(QStringLiteral("checksum"), checksum);
    again->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    context.save();
    ASSERT_TRUE(waitForRows(2));

    undoStack().undo();
    drain();
    EXPECT_EQ(itemsWithChecksum(checksum).size(), 1);
    EXPECT_EQ(itemsWithChecksum(checksum).front(), again);
    // The item that was not deleted plus the new copy. A restore that ignored the copy would give
    // 3.
    EXPECT_EQ(storedItems(), 2);
}

TEST_F(BrowserDeletion, AFailedSaveLeavesTheItemsWithoutToastOrUndoAndSaysSo)
{
    addItems(5);
    showList(nullptr);
    failSaves();
    // Three of five stay below both limits, so no card appears and the key press goes straight to
    // the failing save.
    selectRows(0, 3);
    pressOnGrid(Qt::Key_Delete);
    drain();
    EXPECT_EQ(storedItems(), 5);
    EXPECT_EQ(shownRows(), 5);
    // Without a rollback the deletions would stay pending in the context, and the next successful
    // save would carry them out.
    EXPECT_FALSE(store->viewContext()->hasChanges()) << "the delete was rolled back";
    EXPECT_TRUE(!deletion().undoDeleteToastView() || !deletion().undoDeleteToastView()->isPresented());
    EXPECT_EQ(undoStack().count(), 0);
    EXPECT_EQ(lastHUDTitle(), "The items could not be deleted.");
    EXPECT_EQ(HUDState::shared().style(), HUDStyle::Error);
}

TEST_F(BrowserDeletion, AFailedUndoRestoresNothingAndDropsTheUndo)
{
    addItems(5);
    showList(nullptr);
    selectRows(0, 2);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(3));
    ASSERT_EQ(undoStack().count(), 1);

    // Saves start to fail only after the delete has gone through, so the undo is the first to hit
    // the error.
    failSaves();
    pressOnGrid(Qt::Key_Z, Qt::ControlModifier);
    // Three items remain: the two re-created ones must not stay behind in the context when their
    // save fails.
    EXPECT_EQ(storedItems(), 3);
    EXPECT_FALSE(store->viewContext()->hasChanges());
    EXPECT_EQ(undoStack().count(), 0) << "nothing left to undo or redo";
    EXPECT_EQ(lastHUDTitle(), "The deleted items could not be restored.");
}

TEST_F(BrowserDeletion, UndoKeysInTheSearchFieldDoNotReachTheItems)
{
    addItems(3);
    showList(nullptr);
    selectRows(0, 1);
    pressOnGrid(Qt::Key_Delete);
    ASSERT_TRUE(waitForRows(2));

    // The field is a child of the browser, so it shares its window and undo stack, and a key it
    // ignored would travel up to the browser. As a local it is destroyed before the fixture's
    // browser.
    QLineEdit field(browser.get());
    field.show();
    field.setFocus(Qt::OtherFocusReason);
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
    drain();
    EXPECT_EQ(storedItems(), 2);
    // The delete can still be undone, so the key did not use up the entry.
    EXPECT_TRUE(undoStack().canUndo());
}

TEST_F(BrowserDeletion, CardAndToastSitCentredAboveTheBottomBar)
{
    addItems(12);
    showList(nullptr);
    selectRows(0, 10);
    pressOnGrid(Qt::Key_Delete);
    HUDConfirmCardView* card = deletion().batchDeleteConfirmationView();
    ASSERT_TRUE(card && card->isPresented());
    const QRect bar = browser->bottomBarContainerView()->geometry();
    // Works on browser coordinates for both views: fully above the bar, inside the left and right
    // edges, and centred. The tolerance of 1 covers the rounding when an odd width is halved.
    auto checkPlacement = [&](QWidget* view, const char* what) {
        const QRect r = view->geometry();
        EXPECT_LE(r.bottom(), bar.top()) << what;
        EXPECT_GE(r.left(), 0) << what;
        EXPECT_LE(r.right(), browser->width()) << what;
        EXPECT_NEAR(r.center().x(), browser->width() / 2, 1) << what;
        EXPECT_TRUE(view->isVisible()) << what;
    };
    checkPlacement(card, "card");
    // The red check below needs final colours; during the fade they would be mixed with what lies
    // behind the card.
    ASSERT_TRUE(settledIn(card));
    const QImage withCard = browser->grab().toImage();
    // Saves the picture for viewing by hand, only when the variable is set; its value is the start
    // of the file name.
    if (qEnvironmentVariableIsSet("VELMO_DELETE_GRAB"))
        withCard.save(qEnvironmentVariable("VELMO_DELETE_GRAB") + "-card.png");
    // The destructive confirm button is drawn red.
    const QRect button(card->confirmButton()->mapTo(browser.get(), QPoint(0, 0)), card->confirmButton()->size());
    int red = 0;
    for (int y = button.top(); y <= button.bottom(); ++y)
        for (int x = button.left(); x <= button.right(); ++x) {
            const QColor c = withCard.pixelColor(x, y);
            // Adds 1 for a pixel with strong red and weak green and blue, and 0 otherwise.
            red += c.red() > 180 && c.green() < 120 && c.blue() < 120;
        }
    // A third is enough, since the label and the edges are not red: a button of 90 by 30 has 2700
    // pixels and needs more than 900.
    EXPECT_GT(red, button.width() * button.height() / 3) << "red pixels of the confirm button";

    QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForRows(2));
    checkPlacement(deletion().undoDeleteToastView(), "toast");
    ASSERT_TRUE(settledIn(deletion().undoDeleteToastView()));
    // Resizing the browser keeps the toast in place.
    browser->resize(500, 500);
    drain();
    // Read again because the resize moves the bar; the earlier rectangle no longer applies.
    const QRect movedBar = browser->bottomBarContainerView()->geometry();
    EXPECT_LE(deletion().undoDeleteToastView()->geometry().bottom(), movedBar.top());
    // 250 is half of the new width of 500, again with one pixel for rounding.
    EXPECT_NEAR(deletion().undoDeleteToastView()->geometry().center().x(), 250, 1);
    if (qEnvironmentVariableIsSet("VELMO_DELETE_GRAB"))
        browser->grab().save(qEnvironmentVariable("VELMO_DELETE_GRAB") + "-toast.png");
}
