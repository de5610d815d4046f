// The list bar in the real panel under Xvfb with openbox: the panel opened by
// its hot key, items made by the real capture of another program's copies,
// tabs clicked and keys typed through the X server.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "ShortcutKit/ShortcutManager.h"
#include "TestSupport/LineEditProcess.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Browser/PasteItemDataSource.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Lists/PasteListCell.h"
#include "Velmo/Lists/PasteListViewController.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <utility>

using platform::ObjectPtr;
using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

// Runs the tool as a separate process, so moves, clicks and keys reach Velmo as real X events
// rather than as calls into its widgets. The result says whether the program ran well, not that
// Velmo has reacted yet, which is why callers follow it with waitUntil.
bool xdotool(const QStringList& arguments) { return runProgram(QStringLiteral("xdotool"), arguments); }

bool movePointer(QPoint at)
{
    // With --sync the tool returns only after the pointer has moved, so a press or release sent
    // next happens at the new place.
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
}

// Steps a pointer gesture from inside the drag's own event loop: `turn` runs
// every few milliseconds, one at a time, and a gesture that has not ended
// after 15 s is handed to `giveUp` once, so that the drag's loop returns.
class GestureDriver {
public:
    // Starts ticking at once. The callbacks work on locals of the test, so a driver must be
    // declared after those locals: it is then destroyed first, also when an ASSERT leaves the test
    // early.
    GestureDriver(std::function<void()> turn, std::function<void()> giveUp)
        : m_turn(std::move(turn)), m_giveUp(std::move(giveUp))
    {
        m_elapsed.start();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // A turn starts other programs and may let events through while it waits. A tick that
            // arrives meanwhile is dropped, so a step is never entered twice.
            if (m_busy)
                return;
            m_busy = true;
            // The limit counts from construction, not from the last step. The tests wait 20 s for
            // the end of a gesture, which leaves about 5 s for a drag that was given up at 15 s to
            // finish.
            if (!m_gaveUp && m_elapsed.elapsed() > 15000) {
                m_gaveUp = true;
                m_giveUp();
            }
            // Turns go on after giving up, because it is a turn that notices the end of the
            // released drag and sets the last step.
            m_turn();
            m_busy = false;
        });
        m_timer.start();
    }

private:
    std::function<void()> m_turn, m_giveUp;
    QElapsedTimer m_elapsed;
    // The timer's callback uses the members above. Members are destroyed in reverse order, so the
    // timer goes before the functions it calls.
    QTimer m_timer;
    bool m_busy = false, m_gaveUp = false;
};

bool clickOn(const QWidget* widget)
{
    // xdotool takes screen coordinates, so the widget must already be laid out and showing when
    // its centre is mapped.
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}) && xdotool({"click", "1"});
}

// Holds one running Velmo, wired in the test process over a store in a temporary folder, with a
// second process as the other active program. SetUp calls start() and then creates the lists;
// start() alone creates none. A test can therefore call stop() and start() to restart over the
// same data, and what it finds afterwards comes from the store.
class X11ListBar : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.x11lists"));
        AppSettings::registerDefaults(*settings);
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        // The panel covers x from 60 to 420, while the helper's window begins at x 900, so neither
        // hides the other. The rectangle goes into the shared defaults, not into the suite used
        // for the other settings.
        AppSettings::setRect(AppSettings::sharedDefaults(), QRectF(60, 60, 360, 600), rawValue(AppSettingsKey::floatWindowRect));
        // Another program's window is active while it copies.
        target = std::make_unique<testsupport::LineEditProcess>(QStringLiteral("ListBarHelper.DISABLED_LineEdit"));
        targetWindow = target->waitForWindow();
        // An ASSERT that fails here ends SetUp before start(), but TearDown still runs, so stop()
        // has to cope with parts that were never made.
        ASSERT_NE(targetWindow, 0u);
        ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), targetWindow, 5000));
        start();

        auto& context = *store->viewContext();
        // Creates a list in the view context; nothing reaches the store until the save below.
        auto makeList = [&](const QString& name, int type, int weight) {
            auto list = context.insertNewObject(PasteList::entityName);
            list->setValue(QStringLiteral("name"), name);
            list->setValue(QStringLiteral("listType"), qint16(type));
            list->setValue(QStringLiteral("listStyle"), qint16(1));
            list->setValue(QStringLiteral("sortWeight"), qint16(weight));
            return list;
        };
        // The weights -1, 0 and 1 give the order All, Work, Notes. The tests rely on it when they
        // take tabs by index: 0 is All, 1 is Work, 2 is Notes.
        all = makeList(QStringLiteral("All"), -1, -1);
        work = makeList(QStringLiteral("Work"), 0, 0);
        makeList(QStringLiteral("Notes"), 0, 1);
        // Saving makes the lists visible to the background contexts that the tests use for reading
        // and changing the store.
        context.save();
        model->followsDefaultList = true;
        // The selection names a list by its object URI in UTF-8, the same form the click test
        // compares with.
        model->selectedList = PasteListRef{all->objectID().uriString().toUtf8(), PasteListType::defaultAll};
    }
    void TearDown() override
    {
        // Velmo's parts go first, while the other program's window still exists.
        stop();
        target.reset();
    }

    // Velmo's parts as the program wires them, over the store in `folder`.
    void start()
    {
        // The path depends only on the folder, so a second start() in one test opens the same
        // database.
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        model = std::make_unique<WindowViewModel>(settings);
        // Set only after the container has been set up, since the line above waits for that.
        model->coreDataIsReady = true;
        // Each part is handed references to earlier ones: the router to the model, the capture to
        // the store and the model, the monitor to the capture. stop() takes them down in the
        // opposite order.
        router = std::make_unique<WindowRouter>(*model, settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setWindowViewModel(model.get());
        monitor = std::make_unique<PasteboardMonitor>(*platform::Pasteboard::general(), *capture, settings);
        monitor->observeFrontmostApplication(platform::FrontmostApplicationObserver::shared());
        // From here on, copies made by other programs are picked up, which copyElsewhere() depends
        // on.
        monitor->setCheckPasteboardTimerRunning(true);
        PasteItemViewController::Services browserServices;
        browserServices.context = store->viewContext();
        browserServices.settings = settings;
        PasteItemViewController::installAsPanelBrowser(browserServices);
        // Both factories are process-wide and hold this store's view context, so they must be
        // installed again after each restart.
        PasteListViewController::installAsPanelListBar({store->viewContext(), settings, nullptr, nullptr, nullptr, nullptr});
    }
    void stop()
    {
        // The shortcut manager outlives the fixture's parts. Its handler was registered with this
        // router, so it is removed before the router is destroyed.
        ShortcutManager::shared().removeHandlers(shortcutslots::showInterface());
        // Cleared while the store still exists, so no later panel is built with the context of a
        // closed store.
        PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
        PasteViewController::setDefaultListBarFactory(nullptr);
        // The monitor is null when SetUp failed before start().
        if (monitor)
            monitor->setCheckPasteboardTimerRunning(false);
        monitor.reset();
        capture.reset();
        router.reset();
        model.reset();
        // The handles to the lists are dropped before the store they belong to. They stay null
        // after a restart, as start() does not fill them again.
        all.reset();
        work.reset();
        store.reset();
    }

    // The shortcut opens the panel with its list bar.
    void openPanel()
    {
        // Registering here, after start(), ties the hot key to the current router; stop() has
        // removed the earlier handler.
        registerShowInterfaceShortcut(*router);
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
        ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }, 10000));
        ASSERT_TRUE(listBar());
        // Tabs may appear later than the panel does, so callers can index tabs() only after this
        // wait.
        ASSERT_TRUE(waitUntil([&] { return !listBar()->tabs().isEmpty(); }));
    }

    // The names of the lists as the bar shows them.
    QStringList tabNames() const
    {
        QStringList names;
        for (PasteListCell* cell : listBar()->tabs())
            names << cell->name();
        return names;
    }

    // The texts of a list's items, read as stored.
    QStringList textsOf(const ObjectPtr& list)
    {
        // A new context for each call reads what was saved, not what the view context happens to
        // hold. performAndWait blocks until the block is done, so filling a local by reference is
        // sound.
        QStringList texts;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            for (const ObjectPtr& item : context->existingObject(list->objectID())->toMany(QStringLiteral("items")))
                texts << item->value(QStringLiteral("text")).toString();
        });
        return texts;
    }

    // The texts of all items in the store, whatever list they belong to, read through a new
    // context for each call.
    QStringList storedTexts()
    {
        QStringList texts;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            for (const ObjectPtr& item : context->fetch(platform::FetchRequest(PasteItem::entityName)))
                texts << item->value(QStringLiteral("text")).toString();
        });
        return texts;
    }

    // Puts a text on the clipboard from outside Velmo and returns once the monitor has stored it.
    // Waiting keeps a second copy from replacing the first before it was captured. The text sits
    // in single quotes in a shell command, so it must not contain one itself, and it should be new
    // to the store, or the wait ends at once.
    void copyElsewhere(const QString& text)
    {
        ASSERT_TRUE(runProgram(QStringLiteral("bash"), {"-c", QStringLiteral("printf %s '%1' | xclip -selection clipboard -i").arg(text)}));
        ASSERT_TRUE(waitUntil([&] { return storedTexts().contains(text); }, 20000)) << qPrintable(text);
    }

    // Null until the router has made its panel. The two getters below pass that null on, so they
    // can be polled while the panel is still opening.
    PasteViewController* content() const
    {
        return router->floatPanel() ? router->floatPanel()->findChild<PasteViewController*>() : nullptr;
    }
    PasteItemViewController* browser() const
    {
        return content() ? dynamic_cast<PasteItemViewController*>(content()->pasteItemBrowser()) : nullptr;
    }
    PasteListViewController* listBar() const
    {
        return content() ? qobject_cast<PasteListViewController*>(content()->listBar()) : nullptr;
    }

    // Declared first and so destroyed last, after everything that uses the database in it.
    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    ObjectPtr all, work;
    std::unique_ptr<testsupport::LineEditProcess> target;
    // Kept after SetUp so that the restart test can make the other program active again. 0 means
    // no window was found.
    quint32 targetWindow = 0;
};

} // namespace

// Run as another process by the test below.
TEST(ListBarHelper, DISABLED_LineEdit)
{
    // The DISABLED_ prefix keeps this out of normal runs. SetUp starts it by its full name, so the
    // two spellings must match.
    testsupport::LineEditProcess::runLineEdit(QRect(900, 500, 300, 60));
}

TEST_F(X11ListBar, AClickedTabSwitchesTheBrowsersListAndTypingStillSearches)
{
    copyElsewhere(QStringLiteral("alpha report"));
    copyElsewhere(QStringLiteral("beta budget"));
    // "beta budget" joins Work.
    const platform::ContextPtr context = store->newBackgroundContext();
    // The item is moved in the store directly, so this test does not depend on dragging. All then
    // shows two rows and Work one, which is how the row counts below tell the lists apart.
    context->performAndWait([&] {
        platform::FetchRequest request(PasteItem::entityName);
        request.predicate = platform::Predicate::parse(QStringLiteral("text == 'beta budget'"));
        const auto items = context->fetch(request);
        ASSERT_EQ(items.size(), 1);
        items.front()->setToOne(QStringLiteral("list"), context->existingObject(work->objectID()));
        context->save();
    });

    // The same opening as openPanel(), followed by waits for the selected tab, the rows and the
    // focus, so that the click starts from a known state.
    registerShowInterfaceShortcut(*router);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
    ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }, 10000));
    ASSERT_TRUE(listBar());
    ASSERT_TRUE(waitUntil([&] { return listBar()->selectedIndex() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return browser() && browser()->dataSource()->rowCount() == 2; }));
    // The grid must have the keyboard before the click, or the later check could not show that it
    // kept it.
    ASSERT_TRUE(waitUntil([&] { return browser()->grid()->hasFocus(); }));

    ASSERT_TRUE(clickOn(listBar()->tabs().at(1)));
    ASSERT_TRUE(waitUntil([&] { return listBar()->selectedIndex() == 1; }));
    EXPECT_EQ(model->selectedList()->objectIDURI, work->objectID().uriString().toUtf8());
    ASSERT_TRUE(waitUntil([&] { return browser() && browser()->dataSource()->rowCount() == 1; }));
    // A click on a tab must not take the keyboard focus, or typing would no longer reach the grid.
    EXPECT_FALSE(qobject_cast<PasteListCell*>(QApplication::focusWidget()));

    // Typing goes to the search field, as before the click: the grid kept
    // the keyboard and hands the first letter on.
    ASSERT_TRUE(waitUntil([&] { return browser()->grid()->hasFocus(); }));
    // One letter goes first, on its own, and the rest follows once the search field has the focus.
    // The full text "bud" then proves that the "b" typed into the grid was handed on and not lost.
    ASSERT_TRUE(xdotool({"type", "b"}));
    ASSERT_TRUE(waitUntil([&] { return content()->searchField()->hasFocus(); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "ud"}));
    ASSERT_TRUE(waitUntil([&] { return content()->searchField()->text() == QStringLiteral("bud"); }))
        << content()->searchField()->text().toStdString();
    EXPECT_TRUE(router->floatPanel()->isVisible());
}

TEST_F(X11ListBar, ACardDraggedFromThePinnedPanelOntoATabJoinsThatListAndALeftTabLosesItsFrame)
{
    copyElsewhere(QStringLiteral("alpha report"));
    openPanel();
    // Pinned before the drag begins; the last check expects the panel to be still visible after
    // the drop.
    model->isPinned = true;
    ASSERT_TRUE(waitUntil([&] { return browser() && browser()->dataSource()->rowCount() == 1; }));
    ItemDragAndDrop* items = browser()->itemDragAndDrop();
    ASSERT_TRUE(items);
    QWidget* viewport = browser()->grid()->viewport();
    // visualRect() is relative to the viewport, not to the grid's frame, so the viewport does the
    // mapping. The positions are taken before the drag, while nothing moves.
    const QPoint card = viewport->mapToGlobal(browser()->grid()->visualRect(browser()->dataSource()->index(0)).center());
    PasteListCell* workTab = listBar()->tabs().at(1);
    ASSERT_EQ(workTab->name(), QStringLiteral("Work"));
    const QPoint onWork = workTab->mapToGlobal(workTab->rect().center());

    // The drag runs in a loop of its own inside this process: the rest of the
    // gesture is made from there, each step once the last one showed. The
    // card goes onto Work, back over the items (the strip is left), onto
    // Work again and is dropped there.
    enum class Step { starting, onWork, leaving, backOnWork, dropping, done };
    // stuckAt stays at done unless the gesture is given up. If the frame never showed, for
    // example, step is onWork after 15 s: stuckAt becomes onWork, step becomes dropping, the drag
    // ends, and the test fails naming step 1.
    Step step = Step::starting, stuckAt = Step::done;
    bool framedOnce = false, frameLeftWithTheStrip = false;
    const auto giveUp = [&] {
        // In these steps the button has already been released, and a second release would be
        // wrong.
        if (step == Step::dropping || step == Step::done)
            return;
        stuckAt = std::exchange(step, Step::dropping);
        // Back over the card first, so that the forced release does not drop it on a tab.
        EXPECT_TRUE(movePointer(card));
        EXPECT_TRUE(xdotool({"mouseup", "1"}));
    };
    const auto turn = [&] {
        switch (step) {
        case Step::starting:
            // The dragged IDs are set only while a drag is under way, so they mark its start here
            // and its end in the dropping step.
            if (items->draggingReorderObjectIDs()) {
                step = Step::onWork;
                EXPECT_TRUE(movePointer(onWork));
            }
            break;
        case Step::onWork:
            if (workTab->isDropHighlighted()) {
                framedOnce = true;
                step = Step::leaving;
                // 20 pixels below the card's centre is over the items, which takes the drag out of
                // the tab strip.
                EXPECT_TRUE(movePointer(card + QPoint(0, 20)));
            }
            break;
        case Step::leaving:
            if (!workTab->isDropHighlighted()) {
                frameLeftWithTheStrip = true;
                step = Step::backOnWork;
                EXPECT_TRUE(movePointer(onWork + QPoint(2, 0)));
            }
            break;
        // The release waits for the frame to show a second time, so the drop happens only when
        // Work has accepted the card again.
        case Step::backOnWork:
            if (workTab->isDropHighlighted()) {
                step = Step::dropping;
                EXPECT_TRUE(xdotool({"mouseup", "1"}));
            }
            break;
        case Step::dropping:
            if (!items->draggingReorderObjectIDs())
                step = Step::done;
            break;
        case Step::done:
            break;
        }
    };
    // Must exist before the button goes down: once the drag's own loop runs, only the timer can
    // move the gesture on.
    GestureDriver driver(turn, giveUp);

    ASSERT_TRUE(movePointer(card));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    // Moving 30 pixels with the button held turns the press into a drag; from here the turns take
    // over.
    ASSERT_TRUE(movePointer(card + QPoint(30, 0)));
    // Reaching done shows only that the drag ended, also after giving up, so the next line checks
    // how it ended.
    ASSERT_TRUE(waitUntil([&] { return step == Step::done; }, 20000)) << int(step);
    ASSERT_EQ(stuckAt, Step::done) << "the gesture stopped at step " << int(stuckAt);
    EXPECT_TRUE(framedOnce);
    EXPECT_TRUE(frameLeftWithTheStrip) << "leaving the strip clears the frame";
    // The store is polled because the change may be saved after the drop. The comparison is with
    // the whole list, so an extra item in Work would fail too.
    ASSERT_TRUE(waitUntil([&] { return textsOf(work) == QStringList{QStringLiteral("alpha report")}; }, 10000))
        << textsOf(work).join(u',').toStdString();
    EXPECT_FALSE(workTab->isDropHighlighted());
    EXPECT_TRUE(router->floatPanel()->isVisible()) << "the pinned panel stays";
}

TEST_F(X11ListBar, ATabDraggedToTheFrontStaysThereAfterARestart)
{
    openPanel();
    ASSERT_EQ(tabNames(), (QStringList{"All", "Work", "Notes"}));
    PasteListCell* notesTab = listBar()->tabs().at(2);
    const QPoint grip = notesTab->mapToGlobal(notesTab->rect().center());
    // Left of the first tab's middle: the gap before every tab.
    PasteListCell* first = listBar()->tabs().at(0);
    const QPoint front = first->mapToGlobal(QPoint(2, first->height() / 2));

    enum class Step { starting, moving, dropping, done };
    Step step = Step::starting, stuckAt = Step::done;
    const auto giveUp = [&] {
        // Only in the first two steps is the button still held; later ones have released it.
        if (step != Step::starting && step != Step::moving)
            return;
        stuckAt = std::exchange(step, Step::dropping);
        EXPECT_TRUE(xdotool({"mouseup", "1"}));
    };
    const auto turn = [&] {
        if (step == Step::starting && listBar()->isReordering()) {
            step = Step::moving;
            // The target lies 2 pixels inside the left edge of All, well before its middle.
            EXPECT_TRUE(movePointer(front));
        } else if (step == Step::moving && listBar()->tabs().front() == notesTab) {
            // The bar already shows the new order during the drag, so the release waits until
            // Notes is in front.
            step = Step::dropping;
            EXPECT_TRUE(xdotool({"mouseup", "1"}));
        } else if (step == Step::dropping && !listBar()->isReordering()) {
            step = Step::done;
        }
    };
    GestureDriver driver(turn, giveUp);

    ASSERT_TRUE(movePointer(grip));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    // Leftwards, towards the front, and far enough for the press to become a reorder.
    ASSERT_TRUE(movePointer(grip + QPoint(-20, 0)));
    ASSERT_TRUE(waitUntil([&] { return step == Step::done; }, 20000)) << int(step);
    ASSERT_EQ(stuckAt, Step::done) << "the gesture stopped at step " << int(stuckAt);
    EXPECT_EQ(tabNames(), (QStringList{"Notes", "All", "Work"}));

    // Velmo starts again over the same store.
    router->floatPanel()->hide();
    // From here on the earlier tab pointers and list handles must not be used; the check goes by
    // names read afresh from the new bar.
    stop();
    start();
    // As in SetUp, the other program is active before the hot key is pressed.
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), targetWindow, 5000));
    openPanel();
    // start() creates no lists and sets no order, so this order can only come from what was saved
    // before the restart.
    EXPECT_EQ(tabNames(), (QStringList{"Notes", "All", "Work"}));
}
