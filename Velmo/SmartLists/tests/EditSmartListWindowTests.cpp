// The smart-list editor's window over a store on disk, offscreen: creating
// and editing smart lists as a person does, the selection and the item
// browser after a save, the window's requests, and a store that cannot be
// written.

#include "TestSupport/ImmutableFile.h"
#include "Velmo/Browser/tests/BrowserFixture.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/SmartLists/EditSmartListView.h"
#include "Velmo/SmartLists/EditSmartListWindowController.h"
#include "Velmo/SmartLists/SmartListPredicateRowView.h"
#include "Velmo/SmartLists/tests/SmartListViewTestSupport.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace smartlistviewtest;
using WindowType = WindowViewModel::WindowType;

namespace {

// Drives the smart-list editor's window over a real store: lists are made in the view context, the
// editor is opened through the requests object or the router, and real key and mouse events work
// its widgets. Results are then checked in three places: the store, the view context and the
// window requests sent on windowViewModel. Stored names are read through a background context of
// their own, so a change that is only pending in the view context does not pass for a saved one.
// Windows are deleted and panels refilled after the triggering call returns, so those checks wait
// on the event loop.
class EditSmartListWindowTest : public browsertest::BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        // The base fixture has to be set up first: the requests object is built over its
        // windowViewModel and its store's view context.
        requests = std::make_unique<EditSmartListWindowRequests>(*windowViewModel, store->viewContext());
        // The sink writes into this fixture, so its subscription is held in a member and dropped
        // in TearDown before the fixture goes.
        recording = windowViewModel->showWindow.publisher().sink(
            [this](const WindowType& request) { sent << request; });
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse. Recording ends first, then the requests object goes while the
        // windowViewModel and the context it was built over still exist. The drain comes before
        // the base TearDown, so what it runs still finds the store.
        recording = {};
        requests.reset();
        browsertest::drain();
        BrowserFixture::TearDown();
    }

    // A saved smart list of the view context.
    platform::ObjectPtr makeSmartList(const FilterRule& rule, qint16 sortWeight = 0)
    {
        // The weight is set before the save, so one save writes both the list and its weight. The
        // save is needed at once because storedListNames reads through another context, which sees
        // only saved lists.
        auto list = pastelist::createSmartList(rule, *store->viewContext());
        list->setValue(QStringLiteral("sortWeight"), sortWeight);
        store->viewContext()->save();
        return list;
    }

    // Opens the editor for `list` (none: a new one) and waits until it is up.
    EditSmartListWindowController* open(const platform::ObjectPtr& list = nullptr)
    {
        // An absent reference asks for a new list. A missing controller fails the expectation
        // below, where the && keeps window() from being called on null, but it is still returned,
        // so callers assert on the result before using it. Waiting for the active window matters
        // because the focus checks depend on it.
        requests->showEditSmartList(list ? std::optional(refOf(list)) : std::nullopt);
        EditSmartListWindowController* controller = requests->editSmartListWindowController();
        EXPECT_TRUE(controller && QTest::qWaitForWindowActive(controller->window()));
        return controller;
    }

    // Names as saved, in ascending sortWeight. A new context is made for each call, so nothing
    // cached or pending in the view context shows up here.
    QStringList storedListNames()
    {
        QStringList names;
        const platform::ContextPtr reader = store->newBackgroundContext();
        // The block has run by the time performAndWait returns, which is why it can fill the local
        // list by reference.
        reader->performAndWait([&] {
            platform::FetchRequest request(PasteList::entityName);
            request.sortDescriptors = {{QStringLiteral("sortWeight"), true}};
            for (const auto& list : reader->fetch(request))
                names << list->value(QStringLiteral("name")).toString();
        });
        return names;
    }

    // The window is only compared by address and never dereferenced, so a test may still ask after
    // the window has been deleted.
    int closeRequestsFor(QWidget* window) const
    {
        int count = 0;
        // The condition is added as 0 or 1, so requests of another kind or for another window
        // leave the count alone.
        for (const WindowType& request : sent)
            count += request.kind == WindowType::Kind::close && request.window == window;
        return count;
    }

    std::unique_ptr<EditSmartListWindowRequests> requests;
    // Recording lasts as long as this object is held; assigning an empty one ends it.
    platform::Cancellable recording;
    // Window requests in the order they were sent since SetUp, not only those that close a window.
    QList<WindowType> sent;
};


// Tries to save twice with Return, first without a name and then with one. The first attempt must
// change neither the window nor the store; the second stores one list, asks for its selection and
// closes the window.
TEST_F(EditSmartListWindowTest, ANewSmartListIsStoredWhenNamedAndTheListBarAskedToSelectIt)
{
    QList<PasteListRef> toSelect;
    const platform::Cancellable watching =
        windowViewModel->selectPasteList.publisher().sink([&](const PasteListRef& list) { toSelect << list; });
    // A normal list is selected so that the end of the test can show that saving does not move the
    // selection by itself.
    const auto normal = makeList(PasteListType::normal, QStringLiteral("Work"));
    makeSmartList(FilterRule{QStringLiteral("Images"), ComposeType::all, {kToday}}, 3);
    windowViewModel->selectedList = refOf(normal);

    EditSmartListWindowController* controller = open();
    ASSERT_TRUE(controller);
    EditSmartListWindow* window = controller->window();
    EditSmartListView* view = controller->view();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Edit Smart List"));
    EXPECT_EQ(window->size(), QSize(640, 340));
    EXPECT_TRUE(view->nameField()->hasFocus());
    ASSERT_EQ(view->rowViews().size(), 1);
    EXPECT_EQ(view->rowViews()[0]->kindMenu()->currentText(), QStringLiteral("Creation Date"));
    EXPECT_EQ(view->rowViews()[0]->dateMenu()->currentText(), QStringLiteral("is today"));
    EXPECT_FALSE(view->saveButton()->isEnabled());

    // Return does nothing without a name.
    QTest::keyClick(view->nameField(), Qt::Key_Return);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(storedListNames(), QStringList({"Work", "Images"}));

    QTest::keyClicks(view->nameField(), QStringLiteral("Recent"));
    EXPECT_TRUE(view->saveButton()->isEnabled());
    // Turns null when the window is deleted. The raw pointer stays useful afterwards only as an
    // address to compare.
    QPointer<EditSmartListWindow> watched(window);
    QTest::keyClick(view->nameField(), Qt::Key_Return);

    EXPECT_EQ(storedListNames(), QStringList({"Work", "Images", "Recent"}));
    const auto stored = pastelist::fetchListByName(QStringLiteral("Recent"), *store->viewContext());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("listType")).toInt(), 1);
    EXPECT_EQ(stored->value(QStringLiteral("listStyle")).toInt(), 1);
    // One above the highest weight in the store: Images was made with 3, so the new list gets 4
    // and sorts last.
    EXPECT_EQ(stored->value(QStringLiteral("sortWeight")).toInt(), 4);
    // The rule is read back from the stored list, so this covers the default row, creation date is
    // today, which was never touched.
    EXPECT_EQ(pastelist::getFilterRule(*stored), (FilterRule{QStringLiteral("Recent"), ComposeType::all, {kToday}}));
    // The list bar puts it in sight and chooses it (none here: the selection stays).
    EXPECT_EQ(toSelect, QList<PasteListRef>{refOf(stored)});
    EXPECT_EQ(windowViewModel->selectedList(), refOf(normal));
    // After the close the window may be hidden and still waiting for deletion, or already gone;
    // both pass here. The wait at the end insists on the deletion.
    EXPECT_FALSE(watched && watched->isVisible());
    EXPECT_EQ(closeRequestsFor(window), 1);
    // The controller and its window go once the close is over.
    EXPECT_EQ(requests->editSmartListWindowController(), nullptr);
    EXPECT_TRUE(testsupport::waitUntil([&] { return watched.isNull(); }));
}

// A name is typed before Escape, so there is an edit to lose: neither the store nor the view
// context may keep anything of it.
TEST_F(EditSmartListWindowTest, EscapeCancelsWithoutStoring)
{
    EditSmartListWindowController* controller = open();
    ASSERT_TRUE(controller);
    EditSmartListWindow* window = controller->window();
    // Escape goes through the editor's Cancel.
    int cancels = 0;
    auto& model = controller->view()->viewModel();
    // The capture copies the old handler before the assignment replaces it, so the wrapper can
    // count the call and still pass it on. Without close() the window would stay open and the
    // checks below would fail.
    model.onCancel = [&cancels, close = model.onCancel] {
        ++cancels;
        close();
    };
    QTest::keyClicks(controller->view()->nameField(), QStringLiteral("Draft"));
    QTest::keyClick(controller->view()->nameField(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closeRequestsFor(window), 1);
    EXPECT_TRUE(storedListNames().isEmpty());
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

// The selected list keeps its reference when its rule changes, so the save has to publish the
// selection anew for the browser to load the new matches. The keyword goes from alpha to beta,
// which swaps the items shown.
TEST_F(EditSmartListWindowTest, SavingTheSelectedListRefreshesTheBrowser)
{
    // Different counts, three and two, tell the rules' results apart: three texts mean the browser
    // still shows the old rule.
    insertItems(3, QStringLiteral("alpha"));
    insertItems(2, QStringLiteral("beta"));
    const auto list = makeSmartList(FilterRule{QStringLiteral("Greek"), ComposeType::all,
                                               {PredicateType::containText(QStringLiteral("alpha"))}});
    windowViewModel->selectedList = refOf(list);
    // The panel's content with the item browser, as the program makes it.
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    // The browser factory is set for the whole process, so it has to be cleared again for later
    // tests.
    PasteItemViewController::installAsPanelBrowser(services);
    // Clears the factory on each way out, including the early return of a failed ASSERT. It is
    // declared before the panel and so destroyed after it: the factory stays in place for the
    // panel's whole life.
    struct Uninstall {
        ~Uninstall() { PasteViewController::setDefaultBrowserFactory(nullptr, nullptr); }
    } uninstall;
    MainContainerViewController panel(*windowViewModel);
    panel.resize(360, 600);
    panel.show();
    auto* shown = dynamic_cast<PasteItemViewController*>(panel.pasteViewController()->pasteItemBrowser());
    ASSERT_TRUE(shown);
    // The data source holds only identifiers, so each one is resolved to its object in the view
    // context to read the text. The order is the one on screen.
    const auto texts = [&] {
        QStringList result;
        for (const auto& id : shown->dataSource()->snapshot().itemIdentifiers())
            result << store->viewContext()->object(id)->value(QStringLiteral("text")).toString();
        return result;
    };
    // Waits for the first fill. Without it the save could come before the old result had ever been
    // shown, and the later check would not prove a refresh.
    ASSERT_TRUE(testsupport::waitUntil([&] { return texts().size() == 3; }));

    EditSmartListWindowController* controller = open(list);
    ASSERT_TRUE(controller);
    EditSmartListView* view = controller->view();
    EXPECT_EQ(view->nameField()->text(), QStringLiteral("Greek"));
    EXPECT_FALSE(view->nameField()->hasFocus());
    QLineEdit* keywords = view->rowViews()[0]->keywordsField();
    // Typed keys replace a selection. Without this the keyword would keep its old text and the new
    // letters would be added to it.
    keywords->selectAll();
    QTest::keyClicks(keywords, QStringLiteral("beta"));
    view->nameField()->selectAll();
    QTest::keyClicks(view->nameField(), QStringLiteral("Betas"));

    QList<std::optional<PasteListRef>> seen;
    // Stays false while the sink is being set up, so a value delivered on subscribing is not taken
    // for one the save caused.
    bool subscribed = false;
    const platform::Cancellable watching = windowViewModel->selectedList.publisher().sink(
        [&](const std::optional<PasteListRef>& selected) {
            if (subscribed)
                seen << selected;
        });
    subscribed = true;
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);

    // None comes first and the same list after it. The step through none makes this a change,
    // although the selection ends where it began.
    EXPECT_EQ(seen, (QList<std::optional<PasteListRef>>{std::nullopt, refOf(list)}));
    EXPECT_EQ(list->value(QStringLiteral("name")).toString(), QStringLiteral("Betas"));
    EXPECT_EQ(storedListNames(), QStringList({"Betas"}));
    // The browser refills after the click returns, hence the wait. On a timeout the texts shown
    // last are printed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return texts() == QStringList({"beta 0", "beta 1"}); }))
        << texts().join(", ").toStdString();
}

// The counterpart of the refresh above: when the edited list is not the selected one, the save
// must publish no selection at all, not even the same value again.
TEST_F(EditSmartListWindowTest, SavingAnotherListLeavesTheSelection)
{
    const auto selected = makeList(PasteListType::normal, QStringLiteral("Work"));
    const auto list = makeSmartList(FilterRule{QStringLiteral("Text"), ComposeType::all, {kToday}});
    windowViewModel->selectedList = refOf(selected);
    int publications = 0;
    bool subscribed = false;
    // Adds 0 until the flag is set and 1 for each publication afterwards.
    const platform::Cancellable watching =
        windowViewModel->selectedList.publisher().sink([&](const auto&) { publications += subscribed; });
    subscribed = true;

    EditSmartListWindowController* controller = open(list);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(choose(controller->view()->composeMenu(), QStringLiteral("any")));
    QTest::mouseClick(controller->view()->saveButton(), Qt::LeftButton);
    EXPECT_EQ(pastelist::getFilterRule(*list)->composeType, ComposeType::any);
    EXPECT_EQ(publications, 0);
    EXPECT_EQ(windowViewModel->selectedList(), refOf(selected));
}

// One controller serves one request after another until its window closes; the next request then
// gets a new one.
TEST_F(EditSmartListWindowTest, RequestsRefillTheWindowAndCloseReleasesIt)
{
    const auto first = makeSmartList(FilterRule{QStringLiteral("First"), ComposeType::all, {kToday}});
    const auto second = makeSmartList(FilterRule{QStringLiteral("Second"), ComposeType::any, {kToday}});
    const auto normal = makeList(PasteListType::normal, QStringLiteral("Plain"));

    EditSmartListWindowController* controller = open(first);
    ASSERT_TRUE(controller);
    EditSmartListWindow* window = controller->window();
    EditSmartListView* firstView = controller->view();
    // This text is never saved. The list is opened again at the end and must show its stored name,
    // First.
    QTest::keyClicks(firstView->nameField(), QStringLiteral(" unsaved"));

    // Never smaller than its smallest content.
    window->resize(100, 100);
    // A size of 100 by 100 was asked for; the minimum of the content holds the window at 600 by
    // 290 or more.
    EXPECT_GE(window->width(), 600);
    EXPECT_GE(window->height(), 290);

    // Another list replaces the content and the window comes back centred.
    window->move(0, 0);
    QPointer<EditSmartListView> dropped(firstView);
    requests->showEditSmartList(refOf(second));
    EXPECT_EQ(requests->editSmartListWindowController(), controller);
    // The old view is gone as soon as the request returns, with no wait, so firstView must not be
    // used from here on. The view has to be fetched from the controller again.
    EXPECT_TRUE(dropped.isNull());
    EXPECT_EQ(controller->view()->nameField()->text(), QStringLiteral("Second"));
    EXPECT_EQ(controller->view()->composeMenu()->currentText(), QStringLiteral("any"));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so rounding can shift each axis by one. The Manhattan length adds
    // both axes, which gives the allowance of 2.
    EXPECT_LE((window->frameGeometry().center() - available.center()).manhattanLength(), 2);

    // Not for a list that is no smart list.
    requests->showEditSmartList(refOf(normal));
    EXPECT_EQ(controller->view()->nameField()->text(), QStringLiteral("Second"));

    // Closed by the window manager: the close request, then a new controller.
    QPointer<EditSmartListWindow> watched(window);
    // Goes through neither Cancel nor Save, yet it has to send the close request just the same,
    // and only once.
    window->close();
    EXPECT_EQ(closeRequestsFor(window), 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return watched.isNull(); }));
    EditSmartListWindowController* reopened = open(first);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->view()->nameField()->text(), QStringLiteral("First"));
    EXPECT_TRUE(storedListNames().contains(QStringLiteral("First")));
}

// Until install is called the router cannot show this kind of window; afterwards a request sent on
// windowViewModel is enough to open the editor.
TEST_F(EditSmartListWindowTest, TheRouterOpensTheEditorOnceItIsRegistered)
{
    WindowRouter router(*windowViewModel, settings);
    // Declared after the router and so destroyed before it: the sink never calls a router that is
    // gone.
    const platform::Cancellable routing =
        windowViewModel->showWindow.publisher().sink([&](const WindowType& request) { router.handleWindowRequest(request); });
    EXPECT_FALSE(router.canShow(WindowType::Kind::editSmartList));
    requests->install(router);
    EXPECT_TRUE(router.canShow(WindowType::Kind::editSmartList));
    windowViewModel->showWindow.send(WindowType::editSmartList(std::nullopt));
    ASSERT_TRUE(requests->editSmartListWindowController());
    EXPECT_TRUE(QTest::qWaitForWindowActive(requests->editSmartListWindowController()->window()));
}

// Makes the store unwritable for exactly one Save, then saves again. The failed attempt must leave
// the list and the context as they were but keep the text and choices in the editor, so that the
// second click can succeed with them.
TEST_F(EditSmartListWindowTest, AFailedSaveTakesItsChangesBackAndKeepsTheEdits)
{
    ASSERT_EQ(::geteuid(), 0u) << "making the store immutable needs root (as in CI)";
    const auto existing = makeSmartList(FilterRule{QStringLiteral("Old"), ComposeType::all, {kToday}});
    // Kept as raw bytes, so the rollback is checked against exactly what was stored and not
    // against a rule decoded from it.
    const QByteArray oldRule = existing->value(QStringLiteral("filterRuleData")).toByteArray();
    const QString path = store->container().storePath();
    // SQLite in write-ahead mode writes commits to the -wal file first, so locking the main file
    // alone would not make the save fail.
    const QStringList files{path, path + QStringLiteral("-wal")};

    // The new list comes first and is deleted at the end of its round. The editing round renames
    // Old, so it has to be the last one.
    for (const bool editing : {false, true}) {
        SCOPED_TRACE(editing ? "editing a list" : "a new list");
        EditSmartListWindowController* controller = open(editing ? existing : nullptr);
        ASSERT_TRUE(controller);
        EditSmartListView* view = controller->view();
        view->nameField()->selectAll();
        QTest::keyClicks(view->nameField(), QStringLiteral("New Name"));
        ASSERT_TRUE(choose(view->rowViews()[0]->dateMenu(), QStringLiteral("is this week")));

        // Locked only once the editor is open and filled in, and unlocked right after the click,
        // so that nothing but the save meets the lock.
        for (const QString& file : files)
            ASSERT_TRUE(testsupport::setImmutable(file, true)) << qPrintable(file);
        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        for (const QString& file : files)
            ASSERT_TRUE(testsupport::setImmutable(file, false)) << qPrintable(file);

        ASSERT_TRUE(controller->errorBox());
        EXPECT_TRUE(controller->errorBox()->isVisible());
        EXPECT_EQ(controller->errorBox()->text(), QStringLiteral("The smart list could not be saved."));
        EXPECT_FALSE(controller->errorBox()->informativeText().isEmpty());
        EXPECT_TRUE(controller->window()->isVisible());
        EXPECT_EQ(closeRequestsFor(controller->window()), 0);
        EXPECT_EQ(view->nameField()->text(), QStringLiteral("New Name"));
        // Neither the store nor the view context keeps any of it.
        EXPECT_EQ(storedListNames(), QStringList({"Old"}));
        EXPECT_FALSE(store->viewContext()->hasChanges());
        EXPECT_EQ(existing->value(QStringLiteral("name")).toString(), QStringLiteral("Old"));
        EXPECT_EQ(existing->value(QStringLiteral("filterRuleData")).toByteArray(), oldRule);
        EXPECT_FALSE(pastelist::fetchListByName(QStringLiteral("New Name"), *store->viewContext()));

        // Writable again: the same Save succeeds, once.
        controller->errorBox()->close();
        // The second Save deletes the window, so it is watched from before the click.
        QPointer<EditSmartListWindow> window(controller->window());
        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        // Editing renames the one list; a new list is added beside Old. A second entry called New
        // Name would show that the failed attempt had left something behind.
        EXPECT_EQ(storedListNames(), editing ? QStringList({"New Name"}) : QStringList({"Old", "New Name"}));
        EXPECT_FALSE(window && window->isVisible());
        const auto saved = pastelist::fetchListByName(QStringLiteral("New Name"), *store->viewContext());
        ASSERT_TRUE(saved);
        // This week was chosen before the failed save and not again, so finding it here shows that
        // the retry used the kept edits.
        EXPECT_EQ(pastelist::getFilterRule(*saved)->predicateTypes,
                  QList<PredicateType>{PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::thisWeek))});
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
        // Brings the store back to Old alone, which the next round's check of the stored names
        // expects.
        if (!editing) {
            store->viewContext()->deleteObject(saved);
            store->viewContext()->save();
        }
    }
}

} // namespace

// Saving once threw out of the event loop when the edited list had been
// deleted meanwhile: the rollback wrote to the deleted object.
TEST_F(EditSmartListWindowTest, SavingAListDeletedMeanwhileOffersANewListOrDiscarding)
{
    // Both rounds end with an empty store: the first deletes the list it saved, and in the second
    // nothing is stored after the deletion. Each can therefore make its own Old and compare the
    // complete list of names.
    for (const bool saveAsNew : {true, false}) {
        SCOPED_TRACE(saveAsNew ? "save as new" : "discard");
        const auto existing = makeSmartList(FilterRule{QStringLiteral("Old"), ComposeType::all, {kToday}});
        EditSmartListWindowController* controller = open(existing);
        ASSERT_TRUE(controller);
        EditSmartListView* view = controller->view();
        view->nameField()->selectAll();
        QTest::keyClicks(view->nameField(), QStringLiteral("Kept Rule"));
        ASSERT_TRUE(choose(view->rowViews()[0]->dateMenu(), QStringLiteral("is this week")));

        // Another context (sync, say) deletes the list.
        const platform::ContextPtr other = store->newBackgroundContext();
        other->performAndWait([&] {
            // Objects belong to one context, so the list is looked up here by its identifier
            // instead of being passed in.
            other->deleteObject(other->existingObject(existing->objectID()));
            other->save();
        });
        // The deletion reaches the view context later. An object without a context is the sign
        // that it has arrived; a click before that would test an ordinary save.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !existing->managedObjectContext(); }));

        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        QMessageBox* box = controller->errorBox();
        ASSERT_TRUE(box);
        EXPECT_TRUE(testsupport::waitUntil([&] { return box->isVisible(); }));
        EXPECT_EQ(box->text(), QStringLiteral("This smart list was deleted."));
        EXPECT_TRUE(controller->window()->isVisible()) << "the edits are still there";
        EXPECT_EQ(storedListNames(), QStringList());

        QPointer<EditSmartListWindow> window(controller->window());
        // Found by object name, so the check does not depend on the wording of the buttons.
        auto* button = box->findChild<QPushButton*>(saveAsNew ? QStringLiteral("saveAsNewButton") : QStringLiteral("discardButton"));
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); })) << "the window closes";
        if (saveAsNew) {
            EXPECT_EQ(storedListNames(), QStringList({"Kept Rule"}));
            const auto saved = pastelist::fetchListByName(QStringLiteral("Kept Rule"), *store->viewContext());
            ASSERT_TRUE(saved);
            // The deleted list cannot be written to, so this is a newly created one. It has to be
            // a smart list again and carry the edited rule, not the stored one.
            EXPECT_EQ(pastelist::getPasteListType(*saved), PasteListType::smart);
            EXPECT_EQ(pastelist::getFilterRule(*saved)->predicateTypes,
                      QList<PredicateType>{PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::thisWeek))});
            store->viewContext()->deleteObject(saved);
            store->viewContext()->save();
        } else {
            EXPECT_EQ(storedListNames(), QStringList());
        }
        // Whichever button was chosen, no pending trace of the deleted list may be left for a
        // later save to pick up.
        EXPECT_FALSE(store->viewContext()->hasChanges());
    }
}
