/*
 * Checks the item context menu at two levels. The plain tests fill an itemmenu::Description by
 * hand, build a QMenu from it and compare its visible entries, keys and reported commands with
 * expected lists, with no browser involved. The BrowserCommands tests insert items, show a
 * PasteItemViewController, set a selection and then right-click, press keys, trigger menu actions
 * or run commands by selector. Their results are read from the selection, the shown menu, the data
 * source or the CopyPasteAction values published by the window's view model. The helpers at the
 * top turn a menu into a list of strings, so that a failed comparison shows the whole menu.
 */
#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Velmo/Browser/ItemContextMenu.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

using namespace browsertest;
using itemmenu::Command;

namespace {

using BrowserCommands = BrowserFixture;

// The visible entries of a menu: titles (without the key column), "-" for
// separators, "Title>" for submenus, "[x]" for checked items, "(off)" for
// disabled ones.
QStringList entries(const QMenu* menu)
{
    QStringList out;
    // A missing menu gives an empty list, so a case that expects no submenu can simply compare
    // with {}.
    if (!menu)
        return out;
    for (const QAction* action : menu->actions()) {
        // Hidden actions are skipped before the separator check, so a hidden separator leaves no
        // "-" either.
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            out << QStringLiteral("-");
            continue;
        }
        // Qt shows the part of an action's text after a tab as the key column. Only the part
        // before the tab is kept, so a text of "Copy", a tab and a key name gives "Copy".
        QString entry = action->text().section(QLatin1Char('\t'), 0, 0);
        // The marks are appended in a fixed order: ">", then "[x]", then "(off)". Expected strings
        // must use the same order; a disabled Share without a submenu reads "Share(off)".
        if (action->menu())
            entry += QLatin1Char('>');
        if (action->isChecked())
            entry += QStringLiteral("[x]");
        if (!action->isEnabled())
            entry += QStringLiteral("(off)");
        out << entry;
    }
    return out;
}

const QMenu* submenu(const QMenu* menu, const QString& objectName)
{
    // Only direct children are searched, so a submenu nested deeper is not found. A null menu or
    // an unknown name gives nullptr, which entries() turns into an empty list.
    return menu ? menu->findChild<QMenu*>(objectName, Qt::FindDirectChildrenOnly) : nullptr;
}

QAction* actionNamed(const QMenu* menu, const QString& selector)
{
    // findChildren descends through all nested submenus but leaves out the menu itself, which is
    // why its own actions get a second loop. If a selector occurs at both levels, the one in the
    // submenu is returned.
    for (QMenu* m : menu->findChildren<QMenu*>()) {
        for (QAction* a : m->actions())
            if (a->objectName() == selector && a->isVisible())
                return a;
    }
    for (QAction* a : menu->actions())
        if (a->objectName() == selector && a->isVisible())
            return a;
    return nullptr;
}

// Every command available, so disabled marks in the table come only from the item.
QSet<Command> allCommands()
{
    QSet<Command> all;
    // Walks the enum by its integer values, so it relies on pasteToFrontmostApp being the lowest
    // and share the highest. A command numbered outside that range would be left out of the set
    // and could then appear as "(off)" in the expected lists.
    for (int c = int(Command::pasteToFrontmostApp); c <= int(Command::share); ++c)
        all.insert(Command(c));
    return all;
}

itemmenu::Description textItem()
{
    // The base description for the menu tests: one text item in no list and without a title.
    // selectionCount, itemListIndex and the other members not set here keep their defaults, and
    // tests change just what they are about.
    itemmenu::Description d;
    // The name ends up in the first entry, here "Paste to Editor". An empty optional removes the
    // paste section, while an empty string still gives "Paste to Unknown".
    d.pasteTargetName = QStringLiteral("Editor");
    d.isTextOrURL = true;
    d.hasDeepLink = true;
    d.hasShareRepresentation = true;
    d.listNames = {QStringLiteral("Work"), QStringLiteral("Home")};
    d.available = allCommands();
    return d;
}

const QStringList kThreeBullets = {QStringLiteral("Plain Text with Dash Bullet"), QStringLiteral("Plain Text with Star Bullet"),
                                   QStringLiteral("Plain Text with Number Bullet")};

} // namespace

TEST(ItemContextMenu, MenuShapeFollowsTheSelectionTheTargetAndTheSettings)
{
    // One row of the table: change edits a fresh textItem(), and the three lists are what the top
    // level and the two submenus must then show. An empty pasteAs or copyAs stands for a submenu
    // that is not there.
    struct Case {
        const char* name;
        std::function<void(itemmenu::Description&)> change;
        QStringList top;
        QStringList pasteAs;
        QStringList copyAs;
    };
    // The full menu for the unchanged textItem(). Other rows derive from it by position: mid(2)
    // drops the two paste entries, mid(1) just the first one, and cutting off the last entry
    // removes Share. Adding or moving an entry here therefore changes what those rows expect.
    const QStringList textTop = {"Paste to Editor", "Paste As>", "Copy", "Copy As>", "-", "Add Title", "Save Text",
                                 "Edit Text", "Add To List>", "Add Exclusion Rule…", "-", "Delete", "-", "Preview", "Open in Pinned Window", "Share"};
    const QStringList textPasteAs = QStringList{"Plain Text", "-"} + kThreeBullets;
    // Copy As has the Paste As entries plus a link section of its own, so the two lists differ by
    // the last separator and "Velmo Link".
    const QStringList textCopyAs = QStringList{"Plain Text", "-"} + kThreeBullets + QStringList{"-", "Velmo Link"};
    const std::vector<Case> cases = {
        {"one text item", [](auto&) {}, textTop, textPasteAs, textCopyAs},
        {"one link: Markdown in both submenus, text commands kept",
         [](auto& d) {
             d.isURL = true;
             // The open command gets a section of its own, and its title is taken from the
             // description word for word.
             d.openMenuTitle = QStringLiteral("Open with Browser");
         },
         {"Paste to Editor", "Paste As>", "Copy", "Copy As>", "-", "Open with Browser", "-", "Add Title", "Save Text",
          "Edit Text", "Add To List>", "Add Exclusion Rule…", "-", "Delete", "-", "Preview", "Open in Pinned Window", "Share"},
         QStringList{"Plain Text", "Markdown", "-"} + kThreeBullets,
         QStringList{"Plain Text", "Markdown", "-"} + kThreeBullets + QStringList{"-", "Velmo Link"}},
        {"one image without text: image commands, three bullets, no text commands",
         [](auto& d) {
             d.isTextOrURL = false;
             // With isTextOrURL off and hasImage on, "Save Text" and "Edit Text" go and the image
             // pair appears in a separate section above "Add Title".
             d.hasImage = true;
         },
         {"Paste to Editor", "Paste As>", "Copy", "Copy As>", "-", "Save Image", "Edit Image", "-", "Add Title",
          "Add To List>", "Add Exclusion Rule…", "-", "Delete", "-", "Preview", "Open in Pinned Window", "Share"},
         textPasteAs, textCopyAs},
        {"two files: plain and Full Path, Copy As only Full Path, no Preview or Share",
         [](auto& d) {
             // With two items the count enters the titles and the single-item commands such as Add
             // Title, Preview and Share drop out. Copy As stays because of hasFilePaths; the next
             // row has the same count without it and loses the submenu.
             d.selectionCount = 2;
             d.hasFilePaths = true;
             d.isTextOrURL = false;
         },
         {"Paste 2 Items to Editor", "Paste As>", "Copy 2 Items", "Copy As>", "-", "Add To List>", "-", "Delete 2 Items"},
         {"Plain Text", "Full Path"}, {"Full Path"}},
        {"two items that are not both files: no Copy As",
         [](auto& d) { d.selectionCount = 2; },
         {"Paste 2 Items to Editor", "Paste As>", "Copy 2 Items", "-", "Add To List>", "-", "Delete 2 Items"},
         {"Plain Text"}, {}},
        {"no paste target (Velmo itself or pasteToActiveApp off): starts with Copy",
         [](auto& d) { d.pasteTargetName.reset(); },
         textTop.mid(2), {}, textCopyAs},
        {"a target without a name",
         [](auto& d) { d.pasteTargetName = QString(); },
         QStringList{"Paste to Unknown"} + textTop.mid(1), textPasteAs, textCopyAs},
        {"pasteTextOption 1: Original Text in both submenus",
         [](auto& d) { d.originalTextOption = true; },
         textTop, QStringList{"Original Text", "-"} + kThreeBullets,
         QStringList{"Original Text", "-"} + kThreeBullets + QStringList{"-", "Velmo Link"}},
        {"Alt held: Export Original Data in place of Share",
         [](auto& d) { d.optionHeld = true; },
         textTop.mid(0, textTop.size() - 1) + QStringList{"Export Original Data"}, textPasteAs, textCopyAs},
        {"text with list markers: only the without-bullet form",
         [](auto& d) { d.hasListMarkers = true; },
         textTop, {"Plain Text", "-", "Plain Text without Bullet"},
         {"Plain Text", "-", "Plain Text without Bullet", "-", "Velmo Link"}},
        {"a titled item in a list, no link, nothing to share",
         [](auto& d) {
             d.hasTitle = true;
             // Without a deep link or a share representation the entries stay in the menu but are
             // disabled, even though textItem() lists their commands as available. Missing data is
             // thus shown as "(off)" and not by hiding the entry.
             d.hasDeepLink = false;
             d.hasShareRepresentation = false;
             // Being in a list must leave the top level as it is; the check mark belongs to the
             // Add To List submenu.
             d.itemListIndex = 1;
         },
         {"Paste to Editor", "Paste As>", "Copy", "Copy As>", "-", "Edit Title", "Save Text", "Edit Text",
          "Add To List>", "Add Exclusion Rule…", "-", "Delete", "-", "Preview", "Open in Pinned Window", "Share(off)"},
         textPasteAs, QStringList{"Plain Text", "-"} + kThreeBullets + QStringList{"-", "Velmo Link(off)"}},
        {"three items: the count text in every title",
         [](auto& d) { d.selectionCount = 3; },
         {"Paste 3 Items to Editor", "Paste As>", "Copy 3 Items", "-", "Add To List>", "-", "Delete 3 Items"},
         {"Plain Text"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new description for each row, so that one row's change cannot carry over into the
        // next.
        itemmenu::Description d = textItem();
        c.change(d);
        // The caller owns the menu that buildMenu returns, and its submenus go with it. The empty
        // handler is enough because nothing is triggered here.
        std::unique_ptr<QMenu> menu(itemmenu::buildMenu(d, {}));
        EXPECT_EQ(entries(menu.get()), c.top);
        EXPECT_EQ(entries(submenu(menu.get(), "pasteAsMenu")), c.pasteAs);
        EXPECT_EQ(entries(submenu(menu.get(), "copyAsMenu")), c.copyAs);
    }
}

TEST(ItemContextMenu, AddToListChecksTheItemsListOnlyForOneItem)
{
    itemmenu::Description d = textItem();
    // The index counts from 0 in listNames, so 1 means "Home" and not "Work" or "None".
    d.itemListIndex = 1;
    std::unique_ptr<QMenu> one(itemmenu::buildMenu(d, {}));
    EXPECT_EQ(entries(submenu(one.get(), "addToListMenu")), (QStringList{"None", "-", "Work", "Home[x]"}));

    // itemListIndex is still 1, so the missing check mark comes from the selection count alone.
    d.selectionCount = 2;
    std::unique_ptr<QMenu> two(itemmenu::buildMenu(d, {}));
    EXPECT_EQ(entries(submenu(two.get(), "addToListMenu")), (QStringList{"None", "-", "Work", "Home"}));

    // The index now points past the end of the empty name list. The submenu must still be built,
    // with just "None" in it.
    d.listNames.clear();
    std::unique_ptr<QMenu> none(itemmenu::buildMenu(d, {}));
    EXPECT_EQ(entries(submenu(none.get(), "addToListMenu")), (QStringList{"None"})) << "no separator without lists";
}

TEST(ItemContextMenu, ActionsCarrySelectorsKeysAndIdentifiersAndReportTheirCommand)
{
    itemmenu::Description d = textItem();
    // Collects what the menu's handler reports: the command and the list index that came with it.
    QList<std::pair<Command, int>> chosen;
    std::unique_ptr<QMenu> menu(
        itemmenu::buildMenu(d, [&](Command command, int listIndex) { chosen << std::make_pair(command, listIndex); }));

    struct Key {
        const char* selector;
        QKeySequence key;
    };
    // The last row expects an empty key sequence, which covers an entry that has no key of its
    // own.
    for (const Key& k : {Key{"onPasteItemsToFrontmostApp", QKeySequence(Qt::Key_Return)},
                         Key{"onPasteItemsToFrontmostAppAsPlainText", QKeySequence(Qt::AltModifier | Qt::Key_Return)},
                         Key{"copy", QKeySequence(Qt::ControlModifier | Qt::Key_C)},
                         Key{"onEditItemTitle", QKeySequence(Qt::ControlModifier | Qt::Key_T)},
                         Key{"onDeleteSelectedItems", QKeySequence(Qt::Key_Delete)},
                         Key{"onPreviewItem", QKeySequence(Qt::Key_Space)},
                         Key{"onCopyItemsAsPlainText", QKeySequence()}}) {
        SCOPED_TRACE(k.selector);
        QAction* action = actionNamed(menu.get(), QString::fromLatin1(k.selector));
        ASSERT_TRUE(action);
        // The key is read through keyEquivalent because QAction::shortcut() stays empty. A
        // shortcut set on the action would register the key with Qt, whereas here it is merely
        // displayed.
        EXPECT_EQ(itemmenu::keyEquivalent(action), k.key);
        EXPECT_TRUE(action->shortcut().isEmpty()) << "shown, not registered: the open menu keeps Return and Space";
    }
    EXPECT_EQ(actionNamed(menu.get(), "onEditItemTitle")->property("identifier").toString(), "EditItemTitleMenuItem");
    // This search does not filter by visibility as actionNamed does, so visibility is checked on
    // its own below.
    const QList<QAction*> all = menu->findChildren<QAction*>();
    const auto pinned = std::find_if(all.begin(), all.end(), [](QAction* a) { return a->objectName() == "onOpenInPinnedWindow"; });
    ASSERT_NE(pinned, all.end());
    EXPECT_TRUE((*pinned)->isVisible());
    EXPECT_EQ((*pinned)->property("identifier").toString(), "OpenInPinnedWindowMenuItem");

    actionNamed(menu.get(), "onCopyAsPlainTextWithStarBullet")->trigger();
    // The last entry is "Home", the second of the two lists, so the handler must receive addToList
    // with index 1. "None" and the separator are not counted.
    submenu(menu.get(), "addToListMenu")->actions().last()->trigger();
    // Stops the test here if an action did not report, since the lines below index into the list.
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(chosen[0].first, Command::copyAsPlainTextWithStarBullet);
    EXPECT_EQ(chosen[1], std::make_pair(Command::addToList, 1));

    // Maps a command to the copy or paste action and the text form it asks for. Commands that are
    // neither, such as share, give an empty result.
    const auto request = itemmenu::copyPasteRequest(Command::copyAsPlainTextWithStarBullet);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, CopyPasteAction::Action::copy);
    EXPECT_EQ(request->second,
              CopyPasteAction::PreferTextType::plainText(CopyPasteAction::PreferTextType::PlainTextType::withStarBullet));
    EXPECT_FALSE(itemmenu::copyPasteRequest(Command::share));
}

TEST(ItemContextMenu, CommandsNotAvailableAreDisabled)
{
    itemmenu::Description d = textItem();
    // textItem() has a deep link and something to share, so here the entries are disabled by the
    // available set alone. As actionNamed finds visible actions only, the checks also need the
    // disabled entries to stay in the menu.
    d.available = {Command::copy, Command::deleteSelectedItems};
    std::unique_ptr<QMenu> menu(itemmenu::buildMenu(d, {}));
    EXPECT_TRUE(actionNamed(menu.get(), "copy")->isEnabled());
    EXPECT_TRUE(actionNamed(menu.get(), "onDeleteSelectedItems")->isEnabled());
    EXPECT_FALSE(actionNamed(menu.get(), "onEditItemTitle")->isEnabled());
    EXPECT_FALSE(actionNamed(menu.get(), "onShareItem")->isEnabled());
    EXPECT_FALSE(actionNamed(menu.get(), "onCopyDeepLink")->isEnabled());
}

TEST(ItemContextMenu, MainMenuEnablesCommandsForOneItemAndOnlyCopyForSeveral)
{
    // One call of validateMainMenuItem. In the selection's braces the rows give, in order, the
    // item count, whether it is an image, the open title for a link, the open title for a file,
    // and whether the item has a title.
    struct Case {
        const char* name;
        const char* selector;
        itemmenu::MainMenuSelection selection;
        bool enabled;
        std::optional<QString> title;
    };
    // An empty optional means the returned state must carry no title at all, which differs from
    // carrying an empty one.
    const std::optional<QString> keep;
    const QString file = QStringLiteral("Open File with Files");
    const QString link = QStringLiteral("Open with Browser");
    // The open rows show the order of choice: the file title wins over the link title, the link
    // title is used alone, and with neither the title falls back to "Open" and the entry is
    // disabled.
    const std::vector<Case> cases = {
        {"nothing selected: copy off", "copy", {0}, false, keep},
        {"nothing selected: paste off", "paste", {0}, false, keep},
        {"two selected: copy on", "copy", {2}, true, keep},
        {"two selected: paste off", "paste", {2}, false, keep},
        {"two selected: delete off", "onDeleteSelectedItems", {2}, false, keep},
        {"two selected: edit title off", "onEditItemTitle", {2}, false, keep},
        {"one selected: paste on", "paste", {1}, true, keep},
        {"open: the file's title first", "onOpenItemWithApp", {1, false, link, file}, true, file},
        {"open: the link's title", "onOpenItemWithApp", {1, false, link, std::nullopt}, true, link},
        {"open: neither gives Open, disabled", "onOpenItemWithApp", {1}, false, QStringLiteral("Open")},
        {"edit an image", "onEditItem", {1, true}, true, QStringLiteral("Edit Image")},
        {"edit a text", "onEditItem", {1, false}, true, QStringLiteral("Edit Text")},
        {"titled item", "onEditItemTitle", {1, false, std::nullopt, std::nullopt, true}, true, QStringLiteral("Edit Title")},
        {"untitled item", "onEditItemTitle", {1}, true, QStringLiteral("Add Title")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const itemmenu::MainMenuItemState state = itemmenu::validateMainMenuItem(QString::fromLatin1(c.selector), c.selection);
        EXPECT_EQ(state.enabled, c.enabled);
        EXPECT_EQ(state.title, c.title);
    }
}

namespace {

void rightClick(PasteItemViewController& browser, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // visualRect gives viewport coordinates, so the event goes to the viewport and not to the grid
    // itself.
    QWidget* viewport = browser.grid()->viewport();
    const QPoint pos = browser.grid()->visualRect(browser.dataSource()->index(row)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos), modifiers);
    // sendEvent delivers the event before it returns, so the caller can check the selection and
    // the shown menu at once. The modifiers travel inside the event and need no pressed keys.
    QCoreApplication::sendEvent(viewport, &event);
}

QByteArray uriOf(PasteItemViewController& browser, int row)
{
    // Gives a row's item in the form that CopyPasteAction::pasteItems holds, so the two can be
    // compared directly.
    return browser.dataSource()->identifier(row).uriString().toUtf8();
}

} // namespace

TEST_F(BrowserCommands, RightClickMovesASingleSelectionAndKeepsSeveral)
{
    insertItems(6);
    showBrowser();
    // With these arguments selectItemManually adds to the selection instead of replacing it, so
    // tests clear first to start from a known state.
    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(0, false, false);
    rightClick(*browser, 3);
    EXPECT_EQ(browser->selectedRows(), QList<int>{3});
    ASSERT_TRUE(browser->shownContextMenu());
    EXPECT_EQ(entries(browser->shownContextMenu()).value(0), "Copy") << "no paste target given";

    // Row 3 is still selected from the first click, so adding 1 and 4 makes three items. The click
    // then lands on row 5, outside the selection, and must neither add that row nor drop the
    // others.
    browser->selectItemManually(1, false, false);
    browser->selectItemManually(4, false, false);
    rightClick(*browser, 5, Qt::AltModifier);
    EXPECT_EQ(browser->selectedRows(), (QList<int>{1, 3, 4}));
    const QStringList top = entries(browser->shownContextMenu());
    EXPECT_TRUE(top.contains("Copy 3 Items")) << top.join(", ").toStdString();
    EXPECT_TRUE(top.contains("Delete 3 Items"));

    browser->grid()->selectionModel()->clearSelection();
    rightClick(*browser, 2);
    EXPECT_EQ(browser->selectedRows(), QList<int>{2}) << "nothing selected: the clicked item is";
    browser->shownContextMenu()->close();
}

TEST_F(BrowserCommands, PasteSectionNamesAnotherProcessOnlyWithPasteToActiveAppOn)
{
    insertItems(2);
    // The fixture's browser is dropped and a new one is built by hand, because the paste target is
    // passed in with the services at construction.
    browser.reset();
    PasteItemViewController::Services services;
    services.context = store->viewContext();
    services.settings = settings;
    qint64 pid = 4242;
    // pid is captured by reference, so assigning to it later changes the reported process without
    // building another browser.
    services.pasteTarget = [&pid]() -> std::optional<PasteItemViewController::PasteTargetApplication> {
        return PasteItemViewController::PasteTargetApplication{pid, QStringLiteral("Editor")};
    };
    browser = std::make_unique<PasteItemViewController>(*windowViewModel, services);
    browser->resize(360, 600);
    browser->show();
    drain();
    browser->selectItemManually(0, false, false);

    // contextMenu builds the menu without showing it and hands it to the caller, who must delete
    // it.
    std::unique_ptr<QMenu> menu(browser->contextMenu(0, Qt::NoModifier));
    EXPECT_EQ(entries(menu.get()).mid(0, 2), (QStringList{"Paste to Editor", "Paste As>"}));
    EXPECT_TRUE(actionNamed(menu.get(), "onEditItemTitle")->isEnabled()) << "item commands are carried out";

    // The same browser is used on, so the setting has to be read again each time a menu is built.
    settings->setBool(QStringLiteral("pasteToActiveApp"), false);
    menu.reset(browser->contextMenu(0, Qt::NoModifier));
    EXPECT_EQ(entries(menu.get()).value(0), "Copy");

    settings->setBool(QStringLiteral("pasteToActiveApp"), true);
    // The target still has the name "Editor"; the process id alone must be enough to remove the
    // paste section.
    pid = QCoreApplication::applicationPid();
    menu.reset(browser->contextMenu(0, Qt::NoModifier));
    EXPECT_EQ(entries(menu.get()).value(0), "Copy") << "Velmo itself is no target";
}

TEST_F(BrowserCommands, TheDefaultPasteTargetServesBrowsersWithoutTheirOwn)
{
    insertItems(2);
    showBrowser();
    browser->selectItemManually(0, false, false);
    // Set after the browser was created, so the default must be looked up when the menu is built
    // and not at construction.
    PasteItemViewController::setDefaultPasteTarget([]() -> std::optional<PasteItemViewController::PasteTargetApplication> {
        return PasteItemViewController::PasteTargetApplication{1, QStringLiteral("Terminal")};
    });
    std::unique_ptr<QMenu> menu(browser->contextMenu(0, Qt::NoModifier));
    // The default is shared by all browsers, so it is cleared as soon as the menu exists. That
    // menu keeps its title, while the next one built starts with "Copy".
    PasteItemViewController::setDefaultPasteTarget({});
    EXPECT_EQ(entries(menu.get()).value(0), "Paste to Terminal");
    menu.reset(browser->contextMenu(0, Qt::NoModifier));
    EXPECT_EQ(entries(menu.get()).value(0), "Copy");
}

TEST_F(BrowserCommands, MenuCommandsSendTheSelectionInDisplayOrder)
{
    insertItems(12);
    showBrowser();
    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    browser->grid()->selectionModel()->clearSelection();
    // Selected out of order on purpose: the request must list rows 2, 5 and 9, in display order
    // and not in the order of selection.
    for (int row : {5, 2, 9})
        browser->selectItemManually(row, false, false);

    std::unique_ptr<QMenu> menu(browser->contextMenu(5, Qt::NoModifier));
    actionNamed(menu.get(), "copy")->trigger();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].action, CopyPasteAction::Action::copy);
    EXPECT_EQ(requests[0].preferTextType, CopyPasteAction::PreferTextType::userDefaults());
    EXPECT_EQ(requests[0].pasteItems, (QList<QByteArray>{uriOf(*browser, 2), uriOf(*browser, 5), uriOf(*browser, 9)}));

    // The menu acts on the selection as it is when an item is chosen.
    browser->grid()->selectionModel()->clearSelection();
    // Again selected backwards, this time sent through pasteSelectedItems, to show that the direct
    // call sorts the rows as the menu does.
    browser->selectItemManually(7, false, false);
    browser->selectItemManually(1, false, false);
    browser->pasteSelectedItems(CopyPasteAction::PreferTextType::fullFilePath());
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].action, CopyPasteAction::Action::paste);
    EXPECT_EQ(requests[1].preferTextType, CopyPasteAction::PreferTextType::fullFilePath());
    EXPECT_EQ(requests[1].pasteItems, (QList<QByteArray>{uriOf(*browser, 1), uriOf(*browser, 7)}));

    browser->grid()->selectionModel()->clearSelection();
    // The menu was built while three items were selected and its action is still enabled, so the
    // empty selection has to be noticed when the command runs.
    actionNamed(menu.get(), "copy")->trigger();
    browser->copySelectedItems(CopyPasteAction::PreferTextType::userDefaults());
    EXPECT_EQ(requests.size(), 2) << "an empty selection sends nothing";
}

TEST_F(BrowserCommands, EnterKeysSendNothingForAnEmptySelection)
{
    insertItems(3);
    showBrowser();
    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    browser->activateWindow();
    browser->grid()->setFocus();
    // Focus may arrive some time after setFocus, as the window system has to activate the window
    // first. Without focus, the silence expected below could have the wrong cause.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->grid()->hasFocus(); }));

    browser->grid()->selectionModel()->clearSelection();
    QTest::keyClick(browser->grid(), Qt::Key_Return);
    QTest::keyClick(browser->grid(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(browser->grid(), Qt::Key_Return, Qt::AltModifier);
    // Lets pending events run first, so that a request sent late would still be seen by the check.
    drain();
    EXPECT_TRUE(requests.isEmpty());

    // The counterpart to the silence above: it shows that the key does reach the grid and that the
    // empty selection was what held the request back.
    browser->selectItemManually(1, false, false);
    QTest::keyClick(browser->grid(), Qt::Key_Return);
    drain();
    ASSERT_EQ(requests.size(), 1) << "the same key with a selection pastes";
    EXPECT_EQ(requests[0].pasteItems, QList<QByteArray>{uriOf(*browser, 1)});
}

TEST_F(BrowserCommands, DeleteFromTheMenuDeletesTheSelection)
{
    insertItems(3);
    showBrowser();
    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(1, false, false);
    // Taken before the deletion, because afterwards row 1 holds a different item.
    const platform::ObjectID doomed = browser->dataSource()->identifier(1);
    std::unique_ptr<QMenu> menu(browser->contextMenu(1, Qt::NoModifier));
    actionNamed(menu.get(), "onDeleteSelectedItems")->trigger();
    // The row count may change only after trigger() has returned, so the test waits. The
    // identifier check below then proves that the right item went and not just any one.
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->dataSource()->rowCount() == 2; }));
    EXPECT_FALSE(browser->dataSource()->snapshot().itemIdentifiers().contains(doomed));
}

TEST_F(BrowserCommands, MainMenuCommandsFollowTheSelection)
{
    insertItems(4);
    showBrowser();
    QList<CopyPasteAction> requests;
    auto subscription = windowViewModel->pasteOrCopyPasteItems.publisher().sink(
        [&](const CopyPasteAction& action) { requests << action; });
    browser->grid()->selectionModel()->clearSelection();
    EXPECT_FALSE(browser->validateMainMenuItem("copy").enabled);
    // The result is true although nothing is sent, so it does not tell whether the command had any
    // effect.
    EXPECT_TRUE(browser->performCommand("copy"));
    EXPECT_TRUE(requests.isEmpty()) << "nothing selected, nothing sent";

    browser->selectItemManually(3, false, false);
    browser->selectItemManually(0, false, false);
    EXPECT_TRUE(browser->validateMainMenuItem("copy").enabled);
    for (const char* selector : {"paste", "onDeleteSelectedItems", "onEditItemTitle", "onCopyItemsAsPlainText"})
        EXPECT_FALSE(browser->validateMainMenuItem(selector).enabled) << selector;
    // performCommand still carries out a command that validateMainMenuItem has just reported as
    // disabled for two items. Enabling and performing are separate, so a caller that wants the
    // limit must check it first.
    EXPECT_TRUE(browser->performCommand("onCopyItemsAsPlainText"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].preferTextType,
              CopyPasteAction::PreferTextType::plainText(CopyPasteAction::PreferTextType::PlainTextType::raw));
    // Rows were selected as 3, then 0, and are sent in display order here as well.
    EXPECT_EQ(requests[0].pasteItems, (QList<QByteArray>{uriOf(*browser, 0), uriOf(*browser, 3)}));

    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(2, false, false);
    EXPECT_TRUE(browser->validateMainMenuItem("paste").enabled);
    EXPECT_TRUE(browser->validateMainMenuItem("onDeleteSelectedItems").enabled);
    const auto title = browser->validateMainMenuItem("onEditItemTitle");
    EXPECT_TRUE(title.enabled);
    EXPECT_EQ(title.title, QStringLiteral("Add Title"));
    EXPECT_TRUE(browser->validateMainMenuItem("onOpenInPinnedWindow").enabled);
    EXPECT_TRUE(browser->performCommand("paste"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].action, CopyPasteAction::Action::paste);
    EXPECT_EQ(requests[1].pasteItems, QList<QByteArray>{uriOf(*browser, 2)});
}

TEST_F(BrowserCommands, TheMenuKeyOpensTheMenuOfTheSelection)
{
    insertItems(5);
    showBrowser();
    browser->grid()->selectionModel()->clearSelection();
    {
        // A menu key event, sent to the grid itself. The point is arbitrary: the selection must
        // decide what opens, and with none there is no menu.
        QContextMenuEvent none(QContextMenuEvent::Keyboard, QPoint(1, 1));
        QCoreApplication::sendEvent(browser->grid(), &none);
        EXPECT_FALSE(browser->shownContextMenu()) << "nothing selected, no menu";
    }
    browser->selectItemManually(1, false, false);
    browser->selectItemManually(3, false, false);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1));
    QCoreApplication::sendEvent(browser->grid(), &event);
    ASSERT_TRUE(browser->shownContextMenu());
    EXPECT_TRUE(entries(browser->shownContextMenu()).contains("Copy 2 Items"));
    // The position in the event must not move the selection to whatever lies at that point, as a
    // right click on an item could.
    EXPECT_EQ(browser->selectedRows(), (QList<int>{1, 3}));
    browser->shownContextMenu()->close();
}
