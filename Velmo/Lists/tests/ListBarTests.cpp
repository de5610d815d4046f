// The list bar as a person uses it: tabs clicked, keys and menus, with lists
// of a store on disk changed here and in the background.

#include "Velmo/Lists/tests/ListBarTestSupport.h"

#include "Platform/Core/Error.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <climits>

using liststest::drain;
using liststest::ListBarFixture;
using platform::FetchedResultsFeed;
using platform::ObjectPtr;
using testsupport::waitUntil;
using Change = FetchedResultsFeed::Change;

namespace {

// The menu's entries: titles, "-" for separators, "(off)" after disabled ones.
QStringList entries(const QMenu* menu)
{
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return out;
}

// Finds an entry by its exact title, nullptr if there is none. Triggering the result runs the
// entry's action with no pointer involved.
QAction* entry(const QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// A plain colour sampled inside the tab, beside its name.
QColor tabBackground(PasteListViewController* bar, int index)
{
    // The whole bar is drawn, not the cell alone, so that whatever is painted behind the cell is
    // in the picture.
    const QImage image = bar->grab().toImage();
    PasteListCell* cell = bar->tabs().at(index);
    // 5 px from the tab's left edge lies before the name, whose ink a test below expects to start
    // at least 8 px in.
    const QPoint at = cell->mapTo(bar, QPoint(5, cell->height() / 2));
    // Widget coordinates become image pixels: at a ratio of 2 the point (5, 20) is read at (10,
    // 40).
    return image.pixelColor(at * image.devicePixelRatio());
}

} // namespace

class ListBar : public ListBarFixture {
protected:
    // The bar with twenty more lists than fit: its strip's scroll bar.
    QScrollBar* showLongStrip()
    {
        // Weights 3 to 22 put these after Notes (2), at places 4 to 23.
        for (int i = 0; i < 20; ++i)
            makeList(PasteListType::normal, QStringLiteral("Another list %1").arg(i), 3 + i);
        // Saved before the bar is made, so the bar starts with all 24 tabs and no change record is
        // involved.
        store->viewContext()->save();
        showBar();
        return bar->scrollView()->horizontalScrollBar();
    }
};

TEST_F(ListBar, ShowsEveryListInOrderAndAClickChoosesOneWithoutTakingFocus)
{
    showBar(480);
    EXPECT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Notes"}));
    EXPECT_EQ(bar->collectionView()->objectName(), QStringLiteral("PasteListCollectionView"));
    // A field has the keyboard focus only in an active window, so the window must be active before
    // the focus check means anything.
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    searchField->setFocus();
    ASSERT_TRUE(waitUntil([&] { return searchField->hasFocus(); }));
    // Set beforehand, so that finding it false below shows that the click ended the following.
    windowViewModel->followsDefaultList = true;

    QTest::mouseClick(bar->tabs().at(1), Qt::LeftButton);
    drain();
    ASSERT_TRUE(windowViewModel->selectedList().has_value());
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(work));
    EXPECT_EQ(storedURI(), work->objectID().uriString());
    EXPECT_FALSE(windowViewModel->followsDefaultList);
    EXPECT_EQ(bar->selectedIndex(), 1);
    EXPECT_TRUE(searchField->hasFocus()) << "a tab click leaves focus where it was";

    const QColor window = tabBackground(bar, 0);
    EXPECT_NE(tabBackground(bar, 1), window) << "the highlight is behind Work";
    EXPECT_EQ(tabBackground(bar, 2), window);
    EXPECT_EQ(tabBackground(bar, 3), window);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    // A worked case: a window red of 240 and a highlight red of 48 give 192 + 9.6 = 201.6, and
    // values from 199 to 204 pass.
    const QColor behind = tabBackground(bar, 1);
    // The highlight at alpha 0.2 over the window colour.
    EXPECT_NEAR(behind.red(), window.red() * 0.8 + highlight.red() * 0.2, 3);
    EXPECT_NEAR(behind.blue(), window.blue() * 0.8 + highlight.blue() * 0.2, 3);
}

// The columns in `area` of `image` whose pixels differ from `background`.
std::pair<int, int> inkColumns(const QImage& image, const QRect& area, const QColor& background)
{
    // With no ink at all, left stays greater than right; the caller below checks for that before
    // it uses the span.
    int left = INT_MAX, right = INT_MIN;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are added up, so faint glyph edges do not count: on
            // white, a grey of 230 gives 75 and is passed over, a grey of 220 gives 105 and is
            // ink.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                    + std::abs(c.blue() - background.blue()) > 90) {
                left = std::min(left, x);
                right = std::max(right, x);
                // One such pixel settles the column; left and right depend on x alone.
                break;
            }
        }
    }
    return {left, right};
}

// How wide `text` is in ink, drawn alone in `font`.
int inkWidth(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    // 10 px of room at each side keep ink that reaches past the text's advance inside the picture.
    QImage image(metrics.horizontalAdvance(text) + 20, metrics.height() + 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(10, metrics.ascent() + 2), text);
    // Painting has to be finished before the image is read.
    painter.end();
    const auto [left, right] = inkColumns(image, image.rect(), Qt::white);
    // Both end columns count: ink from column 12 to column 40 is 29 px wide.
    return right - left + 1;
}

TEST_F(ListBar, EveryTabIsAsWideAsItsNameAfterListsArriveWhileThePanelIsHidden)
{
    showBar(360);
    // The panel hides; lists arrive meanwhile (first start, sync); it shows again.
    host->hide();
    // The hidden bar still hears of the store's changes, since inBackground() runs the event loop.
    // The tabs are thus added while the window is not shown, and their widths must be right once
    // it is.
    inBackground([](platform::ManagedObjectContext& context) {
        // The new lists get weights 3 to 6, which puts them after Notes and lets the end of the
        // test find them again by weight.
        int weight = 3;
        for (const char* name : {"Images", "Link", "Pictures", "Receipts"}) {
            auto list = context.insertNewObject(PasteList::entityName);
            list->setValue(QStringLiteral("name"), QString::fromLatin1(name));
            list->setValue(QStringLiteral("listType"), qint16(0));
            list->setValue(QStringLiteral("sortWeight"), qint16(weight++));
        }
    });
    host->show();
    drain();
    ASSERT_EQ(tabNames(), (QStringList{"All", "Work", "Today", "Notes", "Images", "Link", "Pictures", "Receipts"}));

    QScrollBar* scroll = bar->scrollView()->horizontalScrollBar();
    EXPECT_GT(scroll->maximum(), 0) << "the strip is wider than its view and scrolls";
    // One less than the first possible x, so a first tab at 0 passes the overlap check.
    int previousRight = -1;
    for (PasteListCell* cell : bar->tabs()) {
        SCOPED_TRACE(cell->name().toStdString());
        const int advance = QFontMetrics(cell->nameLabel()->font()).horizontalAdvance(cell->name());
        // Of the 24 px beyond the text, 16 are needed for the 8 px kept clear at each side below.
        // A name 40 px long needs a tab of at least 64 px.
        EXPECT_GE(cell->width(), advance + 24);
        EXPECT_GT(cell->x(), previousRight) << "tabs do not overlap";
        previousRight = cell->geometry().right();
        EXPECT_LE(previousRight, bar->collectionView()->width());

        // The name reads in full: scrolled into view, its ink spans as wide
        // as the name drawn alone and keeps clear of the tab's edges.
        scroll->setValue(std::clamp(cell->x() - 15, scroll->minimum(), scroll->maximum()));
        // The strip now starts 15 px before the tab, or at an end of the scroll range for the
        // outer tabs; the event loop gets its turns before the picture is taken.
        drain();
        const QImage image = bar->grab().toImage();
        // The checks below use widget coordinates as image pixels, which holds only at a ratio of
        // 1.
        ASSERT_EQ(image.devicePixelRatio(), 1.0);
        const QRect tab(cell->mapTo(bar, QPoint(0, 0)), cell->size());
        ASSERT_TRUE(bar->scrollView()->geometry().contains(tab)) << "the tab is scrolled into view";
        // 3 px inside the tab is clear of the name as long as the ink starts where the check below
        // wants it.
        const QColor background = image.pixelColor(tab.left() + 3, tab.center().y());
        // The tab's outermost pixels are left out, so that its edge or a neighbour is not taken
        // for part of the name.
        const auto [left, right] = inkColumns(image, tab.adjusted(1, 4, -1, -4), background);
        ASSERT_LE(left, right) << "the name shows";
        EXPECT_GE(left, tab.left() + 8) << "the first letter lies inside the tab";
        EXPECT_LE(right, tab.right() - 8) << "the last letter lies inside the tab";
        // A cut name has less ink than the same name drawn alone in the same font. The 2 px allow
        // for glyph edges that fall differently on the pixels.
        EXPECT_NEAR(right - left + 1, inkWidth(cell->name(), cell->nameLabel()->font()), 2);
    }

    // The lists go again: the strip narrows to the view, nothing to scroll.
    inBackground([](platform::ManagedObjectContext& context) {
        platform::FetchRequest request(PasteList::entityName);
        // Matches just the four lists added above; the fixture's own weights end at 2.
        request.predicate = platform::Predicate::parse(QStringLiteral("sortWeight >= 3"));
        for (const ObjectPtr& list : context.fetch(request))
            context.deleteObject(list);
    });
    ASSERT_EQ(tabNames().size(), 4);
    EXPECT_EQ(scroll->maximum(), 0);
    EXPECT_EQ(bar->collectionView()->width(), bar->scrollView()->viewport()->width());
}

TEST_F(ListBar, KeyboardMovesWrapAndAnEmptyBarMovesNothing)
{
    showBar();
    using Target = WindowViewModel::SelectionTarget;
    struct Step {
        Target target;
        int expected;
    };
    // Each step starts where the one before ended, so their order matters: previous from 0 wraps
    // to 3, next from 3 wraps to 0, and empty leaves the selection at 0, from where previous wraps
    // to 3 again.
    const Step steps[] = {{Target::first, 0}, {Target::previous, 3}, {Target::next, 0},  {Target::next, 1},
                          {Target::last, 3},  {Target::next, 0},     {Target::empty, 0}, {Target::previous, 3}};
    const QList<ObjectPtr> lists{all, work, today, notes};
    for (const Step& step : steps) {
        // The target is acted on within send(), so the results are read without a turn of the
        // event loop.
        windowViewModel->selectList.send(step.target);
        EXPECT_EQ(bar->selectedIndex(), step.expected) << int(step.target);
        EXPECT_EQ(*windowViewModel->selectedList(), refOf(lists[step.expected]));
        EXPECT_EQ(storedURI(), lists[step.expected]->objectID().uriString());
    }

    // One list: previous and next re-select it.
    inBackground([&](platform::ManagedObjectContext& context) {
        // Each list is looked up again by its objectID, because the fixture's objects belong to
        // another context.
        for (const auto& list : {work, today, notes})
            context.deleteObject(context.existingObject(list->objectID()));
    });
    // The steps ended on Notes, which is now deleted, so the bar also has to move the selection to
    // All, the one list left.
    ASSERT_TRUE(waitUntil([&] { return bar->tabs().size() == 1 && bar->selectedIndex() == 0; }));
    for (Target target : {Target::previous, Target::next, Target::last}) {
        windowViewModel->selectList.send(target);
        EXPECT_EQ(bar->selectedIndex(), 0);
        EXPECT_EQ(*windowViewModel->selectedList(), refOf(all));
    }

    // No lists: nothing moves.
    inBackground([&](platform::ManagedObjectContext& context) { context.deleteObject(context.existingObject(all->objectID())); });
    ASSERT_TRUE(waitUntil([&] { return bar->tabs().isEmpty(); }));
    // With the last list gone the selection is cleared, and does not go on naming a deleted list.
    EXPECT_FALSE(windowViewModel->selectedList().has_value());
    for (Target target : {Target::first, Target::previous, Target::next, Target::last}) {
        windowViewModel->selectList.send(target);
        EXPECT_FALSE(bar->selectedIndex().has_value());
        EXPECT_FALSE(windowViewModel->selectedList().has_value());
    }
}

TEST_F(ListBar, StartUpSelectionNeitherScrollsNorStoresAgain)
{
    // Many lists so that Notes would need scrolling to be centred.
    for (int i = 0; i < 20; ++i)
        makeList(PasteListType::normal, QStringLiteral("Extra list %1").arg(i), 3 + i);
    // Weight 40 is the highest, so this list comes after the fixture's four and the twenty extra
    // ones, at place 24.
    auto last = makeList(PasteListType::normal, QStringLiteral("Last"), 40);
    store->viewContext()->save();
    // Storing is off only for this assignment. The key therefore starts out absent, and the empty
    // URI at the end shows that the bar, made with storing on again, did not write it.
    windowViewModel->shouldPersistSelectedList = false;
    windowViewModel->selectedList = refOf(last);
    windowViewModel->shouldPersistSelectedList = true;
    showBar();
    EXPECT_EQ(bar->selectedIndex(), 24);
    // The last of 25 tabs is selected, yet the strip still stands at its start.
    EXPECT_EQ(bar->scrollView()->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(storedURI(), QString());
}

TEST_F(ListBar, StoreChangesArriveAsRecordsAndRepairTheSelection)
{
    showBar(600);
    // Both spies are made after the bar's start-up, so their counts hold only what the changes
    // below cause.
    QSignalSpy applied(bar, &PasteListViewController::itemChangesApplied);
    QSignalSpy reloaded(bar, &PasteListViewController::reloaded);
    windowViewModel->onSelectPasteList.send({3, refOf(notes)});
    // The cells' addresses are kept to tell tabs updated in place from tabs made anew with the
    // same names.
    const QList<PasteListCell*> cells = bar->tabs();

    // A background rename: one update in place.
    inBackground([&](platform::ManagedObjectContext& context) {
        context.existingObject(work->objectID())->setValue(QStringLiteral("name"), QStringLiteral("Office"));
    });
    ASSERT_TRUE(waitUntil([&] { return applied.count() == 1; }));
    // An update gives the tab's place in the first index and leaves the second at -1; an insert,
    // in a later test, does it the other way round.
    EXPECT_EQ(applied.at(0).at(0).value<QList<Change>>(), (QList<Change>{{Change::Type::update, 1, -1}}));
    EXPECT_EQ(tabNames(), (QStringList{"All", "Office", "Today", "Notes"}));
    EXPECT_EQ(bar->tabs(), cells) << "no tab is made anew";
    EXPECT_EQ(reloaded.count(), 0);
    EXPECT_EQ(bar->selectedIndex(), 3);

    // A move reloads once and keeps the selected tab.
    inBackground([&](platform::ManagedObjectContext& context) {
        // Lower than All's -1, so Notes moves from the last place to the first and the selected
        // index has to go from 3 to 0.
        context.existingObject(notes->objectID())->setValue(QStringLiteral("sortWeight"), qint16(-16000));
    });
    ASSERT_TRUE(waitUntil([&] { return reloaded.count() == 1; }));
    EXPECT_EQ(tabNames(), (QStringList{"Notes", "All", "Office", "Today"}));
    ASSERT_TRUE(waitUntil([&] { return bar->selectedIndex() == 0; }));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(notes));
    // Still one: setting the selected index right after the move causes no second reload.
    EXPECT_EQ(reloaded.count(), 1);

    // Deleting the selected list selects the first one, removes the key,
    // then stores the first list after the re-selection turn.
    windowViewModel->onSelectPasteList.send({2, refOf(work)});
    // After the move the order is Notes, All, Office, Today, so place 2 is the renamed Work list.
    // Its URI has to be stored now for its removal to show below.
    ASSERT_EQ(storedURI(), work->objectID().uriString());
    std::optional<QString> keyAfterRepair;
    // dropFirst() leaves out the value the publisher starts with, so the closure runs only for
    // changes of the selection.
    auto watch = windowViewModel->selectedList.publisher().dropFirst().sink([&](const std::optional<PasteListRef>&) {
        // Only the first change is recorded, since the key is written again soon after. "(none)"
        // marks an absent key, which storedURI() could not tell from an empty one.
        if (!keyAfterRepair)
            keyAfterRepair = settings->string(rawValue(AppSettingsKey::lastSelectedListURI)).value_or(QStringLiteral("(none)"));
    });
    inBackground([&](platform::ManagedObjectContext& context) { context.deleteObject(context.existingObject(work->objectID())); });
    ASSERT_TRUE(waitUntil([&] { return bar->selectedIndex() == 0; }));
    EXPECT_EQ(keyAfterRepair, QStringLiteral("(none)"));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(notes));
    EXPECT_EQ(storedURI(), notes->objectID().uriString());
    // Falling back to the first list is not the same as following the default list, so the flag
    // stays off.
    EXPECT_FALSE(windowViewModel->followsDefaultList);
}

TEST_F(ListBar, FollowingTheDefaultListMovesTheSelectionToTheFrontList)
{
    windowViewModel->followsDefaultList = true;
    // The selection is assigned directly and not stored. A choice sent through onSelectPasteList,
    // as further down, would end the following.
    windowViewModel->shouldPersistSelectedList = false;
    windowViewModel->selectedList = refOf(all);
    windowViewModel->shouldPersistSelectedList = true;
    showBar();
    ASSERT_EQ(bar->selectedIndex(), 0);
    inBackground([&](platform::ManagedObjectContext& context) {
        context.existingObject(notes->objectID())->setValue(QStringLiteral("sortWeight"), qint16(-16000));
    });
    // The selected index is 0 before and after the move, so it cannot show by itself that the
    // change has arrived; the front tab's name does.
    ASSERT_TRUE(waitUntil([&] { return tabNames().front() == QStringLiteral("Notes") && bar->selectedIndex() == 0; }));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(notes));

    // Not following: the selection stays on its list wherever it goes.
    windowViewModel->onSelectPasteList.send({2, refOf(work)});
    inBackground([&](platform::ManagedObjectContext& context) {
        // One less than the weight Notes has by now, so Work goes in front of it.
        context.existingObject(work->objectID())->setValue(QStringLiteral("sortWeight"), qint16(-16001));
    });
    ASSERT_TRUE(waitUntil([&] { return tabNames().front() == QStringLiteral("Work") && bar->selectedIndex() == 0; }));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(work));
}

TEST_F(ListBar, AnInsertedListIsAddedInPlace)
{
    showBar(600);
    windowViewModel->onSelectPasteList.send({2, refOf(today)});
    QSignalSpy applied(bar, &PasteListViewController::itemChangesApplied);
    QSignalSpy reloaded(bar, &PasteListViewController::reloaded);
    const QList<PasteListCell*> cells = bar->tabs();
    auto front = makeList(PasteListType::normal, QStringLiteral("Front"), -16000);
    // Saved in the view context itself, unlike the changes above that come from a background
    // context.
    store->viewContext()->save();
    drain();
    // The insert, then the values the save gave the new list.
    ASSERT_GE(applied.count(), 1);
    // Only the first batch of records is compared, because the save may add updates of the new
    // list after it.
    EXPECT_EQ(applied.at(0).at(0).value<QList<Change>>(), (QList<Change>{{Change::Type::insert, -1, 0}}));
    EXPECT_EQ(reloaded.count(), 0);
    EXPECT_EQ(tabNames(), (QStringList{"Front", "All", "Work", "Today", "Notes"}));
    // The four old tabs are the same widgets, moved one place to the right.
    EXPECT_EQ(bar->tabs().mid(1), cells);
    // Today was at place 2; the new tab in front makes it 3 while the selected list stays the
    // same.
    EXPECT_EQ(bar->selectedIndex(), 3);
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(today));
}

TEST_F(ListBar, QuickSelectAndListChoicesByPositionOrIdentity)
{
    showBar();
    windowViewModel->quickSelectList.send(platform::Unit{});
    QMenu* menu = bar->quickSelectMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu), (QStringList{"All", "Work", "Today", "Notes"}));
    // The menu is expected 15 px into the bar at half its height. Menu positions are in screen
    // coordinates, so the point is mapped there.
    const QPoint anchor = bar->mapToGlobal(QPoint(15, bar->height() / 2));
    EXPECT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    EXPECT_LE((menu->pos() - anchor).manhattanLength(), 2);
    entry(menu, "Today")->trigger();
    EXPECT_EQ(bar->selectedIndex(), 2);
    EXPECT_EQ(storedURI(), today->objectID().uriString());
    menu->close();
    drain();

    // An entry names its list: after a move it still chooses it.
    windowViewModel->quickSelectList.send(platform::Unit{});
    // A QPointer turns null when its object is deleted, which lets the checks below notice a menu
    // that went too early.
    QPointer<QMenu> second = bar->quickSelectMenu();
    drain();
    ASSERT_TRUE(second) << "open after a turn";
    inBackground([&](platform::ManagedObjectContext& context) {
        context.existingObject(notes->objectID())->setValue(QStringLiteral("sortWeight"), qint16(-16000));
    });
    ASSERT_TRUE(waitUntil([&] { return tabNames().front() == QStringLiteral("Notes"); }));
    ASSERT_TRUE(second) << "open after a store change";
    // Notes was the fourth entry when the menu was built. The order is now Notes, All, Work,
    // Today, so choosing by the old place 3 would select Today.
    entry(second, "Notes")->trigger();
    EXPECT_EQ(bar->selectedIndex(), 0);
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(notes));
    second->close();

    // An index past the tabs still chooses the list; no tab is selected.
    windowViewModel->onSelectPasteList.send({9, refOf(work)});
    // There are four tabs and no place 9: the reference decides which list is chosen, the index
    // only which tab is marked.
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(work));
    EXPECT_FALSE(bar->selectedIndex().has_value());
    EXPECT_EQ(storedURI(), work->objectID().uriString());

    // A deep link to a deleted list changes nothing.
    windowViewModel->onSelectPasteList.send({1, refOf(all)});
    // Taken while the list still exists, as a link made earlier would hold it.
    const PasteListRef gone = refOf(today);
    inBackground([&](platform::ManagedObjectContext& context) { context.deleteObject(context.existingObject(today->objectID())); });
    windowViewModel->selectPasteList.send(gone);
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(all));
    EXPECT_EQ(bar->selectedIndex(), 1);
    // A link to a list that exists does select it, so the unchanged selection above is not just a
    // link that goes unheard. The place, 2, is found from the list.
    windowViewModel->selectPasteList.send(refOf(work));
    EXPECT_EQ(*windowViewModel->selectedList(), refOf(work));
    EXPECT_EQ(bar->selectedIndex(), 2);
}

TEST_F(ListBar, TabMenusFollowTheListKindAndTheModifiers)
{
    // With this sort type Work's menu offers "Sort by Time", which the menu of Notes lacks.
    work->setValue(QStringLiteral("sortType"), qint16(1));
    store->viewContext()->save();
    showBar();
    // A reload hands the tabs' closures on.
    inBackground([&](platform::ManagedObjectContext& context) {
        // Weights 5 and 6 change the order of Notes and Today, so the menus below come from tabs
        // that have been through a move.
        context.existingObject(notes->objectID())->setValue(QStringLiteral("sortWeight"), qint16(5));
        context.existingObject(today->objectID())->setValue(QStringLiteral("sortWeight"), qint16(6));
    });
    ASSERT_EQ(tabNames(), (QStringList{"All", "Work", "Notes", "Today"}));
    struct Row {
        const char* name;
        int tab;
        Qt::KeyboardModifiers modifiers;
        QStringList expected;
    };
    // The modifiers are handed in, so no key has to be held. Among these rows only All's menu
    // lists the other lists, and only with Alt does it offer "Delete List"; "Import Content" shows
    // in the rows with Shift or Alt on the other kinds.
    const Row rows[] = {
        {"All", 0, Qt::NoModifier, {"Empty Items (off)", "-", "Database View (off)", "-", "Work", "Notes", "Today"}},
        {"All with Alt", 0, Qt::AltModifier,
         {"Empty Items (off)", "Delete List", "-", "Database View (off)", "-", "Work", "Notes", "Today"}},
        {"normal by time", 2, Qt::NoModifier, {"Edit List", "Delete List", "-", "Database View (off)"}},
        {"manual with Shift", 1, Qt::ShiftModifier,
         {"Edit List", "Delete List", "-", "Sort by Time", "-", "Import Content", "-", "Database View (off)"}},
        {"smart with Alt", 3, Qt::AltModifier,
         {"Edit List", "Delete List", "-", "Import Content", "-", "Database View (off)"}},
    };
    for (const Row& row : rows) {
        // The menu is never shown here, so the test deletes it itself.
        std::unique_ptr<QMenu> menu(bar->tabs().at(row.tab)->makeContextMenu(row.modifiers));
        EXPECT_EQ(entries(menu.get()), row.expected) << row.name;
    }

    // All's first other list sends its position among all lists: 1.
    std::optional<std::pair<int, PasteListRef>> sent;
    auto watch = windowViewModel->onSelectPasteList.publisher().sink(
        [&](const std::pair<int, PasteListRef>& choice) { sent = choice; });
    std::unique_ptr<QMenu> menu(bar->tabs().at(0)->makeContextMenu(Qt::NoModifier));
    entry(menu.get(), "Work")->trigger();
    drain();
    ASSERT_TRUE(sent);
    // Work is the first list named in All's menu, but All counts as place 0.
    EXPECT_EQ(sent->first, 1);
    EXPECT_EQ(sent->second, refOf(work));
    EXPECT_EQ(bar->selectedIndex(), 1);

    // An entry whose list went meanwhile chooses nothing.
    sent.reset();
    // Built while Notes still exists, so the entry is there to be triggered after the list has
    // gone.
    menu.reset(bar->tabs().at(0)->makeContextMenu(Qt::NoModifier));
    inBackground([&](platform::ManagedObjectContext& context) { context.deleteObject(context.existingObject(notes->objectID())); });
    entry(menu.get(), "Notes")->trigger();
    // The event loop gets its turns first, so a choice sent late would still be caught.
    drain();
    EXPECT_FALSE(sent);
}

TEST_F(ListBar, ATabIsFramedWhileItsMenuIsOpen)
{
    showBar();
    PasteListCell* cell = bar->tabs().at(2);
    // The middle of the tab's topmost pixel row, where the frame is drawn and no letter reaches.
    const QPoint edge = cell->mapTo(bar, QPoint(cell->width() / 2, 0));
    const QColor before = bar->grab().toImage().pixelColor(edge);
    QMenu* menu = cell->makeContextMenu(Qt::NoModifier);
    menu->popup(cell->mapToGlobal(QPoint(0, cell->height())));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // The frame shown for an open menu is the one used for a drop.
    EXPECT_TRUE(cell->isDropHighlighted());
    const QColor framed = bar->grab().toImage().pixelColor(edge);
    EXPECT_EQ(framed.rgb(), QApplication::palette().color(QPalette::Highlight).rgb());
    EXPECT_NE(framed, before);
    menu->close();
    // The frame may go a little after the menu closes, so this waits; the colour must then be
    // exactly the earlier one.
    ASSERT_TRUE(waitUntil([&] { return !cell->isDropHighlighted(); }));
    EXPECT_EQ(bar->grab().toImage().pixelColor(edge), before);
}

TEST_F(ListBar, AFailedSortByTimeIsTakenBackAndShown)
{
    work->setValue(QStringLiteral("sortType"), qint16(1));
    store->viewContext()->save();
    showBar();
    // Only now, because the triggers would also refuse the save above that gives Work its sort
    // type.
    makeListsReadOnly();
    PasteListCell* cell = bar->tabs().at(1);
    std::unique_ptr<QMenu> menu(cell->makeContextMenu(Qt::NoModifier));
    entry(menu.get(), "Sort by Time")->trigger();
    drain();
    // The view context must have its old value back and, by the next check, no pending change, or
    // a later save of something else would write the refused one.
    EXPECT_EQ(work->value(QStringLiteral("sortType")).toInt(), 1);
    EXPECT_FALSE(store->viewContext()->hasChanges());
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The alert is found by its object name among the window's descendants, and need not be
        // there yet at the first look.
        alert = host->findChild<QMessageBox*>(QStringLiteral("listErrorAlert"));
        return alert && alert->isVisible();
    }));
    EXPECT_FALSE(alert->informativeText().isEmpty());
    alert->close();
    // Nothing is left waiting for a later save to write.
    const ObjectPtr stored = store->newBackgroundContext()->existingObject(work->objectID());
    // Read through a new context, so the view context's own copy of the list does not answer.
    EXPECT_EQ(stored->value(QStringLiteral("sortType")).toInt(), 1);
}

TEST_F(ListBar, AWheelNotchScrollsTheStripSideways)
{
    QScrollBar* scroll = showLongStrip();
    ASSERT_GT(scroll->maximum(), 200);
    auto wheelBy = [&](int angle) {
        QWidget* viewport = bar->scrollView()->viewport();
        const QPointF at(10, 10);
        // Qt gives wheel angles in eighths of a degree, 120 for a usual notch. The pixel delta is
        // left empty and the angle is vertical, so the strip has to turn it into a sideways move.
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    };
    auto wheel = [&](int notches) { wheelBy(120 * notches); };
    scroll->setValue(100);
    wheel(1);
    // A notch is worth 10 px, and turning the wheel up goes left: 100 becomes 90, and two notches
    // down then make it 110.
    EXPECT_EQ(scroll->value(), 90);
    wheel(-2);
    EXPECT_EQ(scroll->value(), 110);
    scroll->setValue(5);
    wheel(1);
    // Only 5 px were left, so the 10 px step ends at the start of the range.
    EXPECT_EQ(scroll->value(), 0);
    scroll->setValue(scroll->maximum() - 5);
    wheel(-1);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    // A fine-grained wheel: eight eighths of a notch go as far as one notch;
    // each alone, cut to whole pixels, once went 1 px or none.
    scroll->setValue(100);
    // An angle of 15 is worth 1.25 px, so the fractions have to be carried over from event to
    // event: eight of them make 10 px, from 100 to 110.
    for (int i = 0; i < 8; ++i)
        wheelBy(-15);
    EXPECT_EQ(scroll->value(), 110);
    for (int i = 0; i < 16; ++i)
        wheelBy(15);
    // Sixteen times 15 is 240, two notches back: 110 becomes 90 with no fraction left over.
    EXPECT_EQ(scroll->value(), 90);
}

// Tabs past the strip's ends were cut with no sign that more followed, and a
// drag never scrolled the strip.
TEST_F(ListBar, TheStripShowsWhereItGoesOnAndADragHeldAtAnEdgeScrollsIt)
{
    QScrollBar* scroll = showLongStrip();
    ASSERT_GT(scroll->maximum(), 200);
    QWidget* viewport = bar->scrollView()->viewport();
    const QColor header = bar->palette().color(QPalette::Window);
    // The last pixel column before an edge, as drawn.
    auto edgeColour = [&](bool right) {
        // The turns let the fades follow the scroll position before the bar is drawn.
        drain();
        const QImage image = bar->grab().toImage();
        // Column 0, or the last one at width - 1, at half height, mapped from the viewport into
        // the picture of the bar.
        const QPoint at = viewport->mapTo(bar, QPoint(right ? viewport->width() - 1 : 0, viewport->height() / 2));
        return image.pixelColor(at);
    };
    scroll->setValue(0);
    EXPECT_FALSE(bar->leftFade()->isVisible());
    EXPECT_TRUE(bar->rightFade()->isVisible());
    EXPECT_EQ(edgeColour(true), header) << "the cut tab fades into the header";
    // Halfway there are tabs beyond both ends, so both fades have to show.
    scroll->setValue(scroll->maximum() / 2);
    drain();
    EXPECT_TRUE(bar->leftFade()->isVisible());
    EXPECT_TRUE(bar->rightFade()->isVisible());
    EXPECT_EQ(edgeColour(false), header);
    scroll->setValue(scroll->maximum());
    drain();
    EXPECT_TRUE(bar->leftFade()->isVisible());
    EXPECT_FALSE(bar->rightFade()->isVisible());

    // A drag held over the strip's right end: the strip moves on, and stops
    // when the drag leaves.
    scroll->setValue(0);
    // No real drag is run; the bar is told the position a drag would have. It wants strip
    // coordinates, which shift against the viewport as the strip scrolls, so the point is mapped
    // anew at each call.
    auto moveTo = [&](QPoint inViewport) { bar->autoScrollForDrag(bar->collectionView()->mapFrom(viewport, inViewport)); };
    moveTo(QPoint(viewport->width() / 2, viewport->height() / 2));
    EXPECT_EQ(bar->autoScrollDirection(), 0) << "the middle scrolls nothing";
    moveTo(QPoint(viewport->width() - 4, viewport->height() / 2));
    EXPECT_EQ(bar->autoScrollDirection(), 1);
    // The strip moves on by itself after the single call, so the test waits for it to get
    // somewhere.
    ASSERT_TRUE(waitUntil([&] { return scroll->value() > 40; }));
    bar->dragLeft();
    EXPECT_EQ(bar->autoScrollDirection(), 0);
    const int stopped = scroll->value();
    drain();
    // The position holds over further turns of the event loop: leaving ends the scrolling at once.
    EXPECT_EQ(scroll->value(), stopped);
    // At the left end, held there: back to the start, then it stops by itself.
    moveTo(QPoint(3, viewport->height() / 2));
    EXPECT_EQ(bar->autoScrollDirection(), -1);
    // The strip starts from beyond 40 px, runs back to 0 and sets the direction to 0 there,
    // without dragLeft() being called.
    ASSERT_TRUE(waitUntil([&] { return scroll->value() == 0 && bar->autoScrollDirection() == 0; }));
}

// Without an emoji font the default list's pin would be an empty box: the tab
// shows a symbol common fonts have; the list keeps its stored name.
TEST(PasteListCellName, ThePinFallsBackToASymbolWithoutAnEmojiFont)
{
    // Whether an emoji font exists is a column of its own, so the outcome does not depend on the
    // fonts of the machine. The third row shows that the pin is replaced inside a longer name as
    // well.
    const struct {
        const char* name;
        QString stored;
        bool emojiFont;
        QString shown;
    } rows[] = {
        {"pin with an emoji font", QStringLiteral("\U0001F4CC"), true, QStringLiteral("\U0001F4CC")},
        {"pin without one", QStringLiteral("\U0001F4CC"), false, QStringLiteral("\u2691")},
        {"pin inside a name", QStringLiteral("Work \U0001F4CC"), false, QStringLiteral("Work \u2691")},
        {"plain name", QStringLiteral("Work"), false, QStringLiteral("Work")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PasteListCell::shownName(row.stored, row.emojiFont), row.shown) << row.name;

    PasteListCell cell(nullptr);
    cell.setName(QStringLiteral("\U0001F4CC"));
    // name() gives back the stored name whatever the tab shows, so the substitute symbol does not
    // reach code that reads the name from the cell.
    EXPECT_EQ(cell.name(), QStringLiteral("\U0001F4CC"));
}
