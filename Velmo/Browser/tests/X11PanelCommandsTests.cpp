// The panel's keys and header buttons as the app wires them, under Xvfb
// with openbox: items made by the real capture of another program's copies,
// the window of another process as the paste target, keys and clicks sent
// through the X server.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/LineEditProcess.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/MainContainerViewController.h"
#include "Velmo/Panel/MainWindowController.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Windows/PasteBackConnection.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"
#include "Velmo/Windows/tests/X11WindowsTestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>


using platform::ObjectPtr;
using testsupport::runProgram;
using testsupport::LineEditProcess;
using testsupport::waitUntil;
using windowstest::readClipboardWithXclip;

namespace {

using windowstest::xdotool;

// A click through the X server at the middle of a widget.
bool clickOn(const QWidget* widget)
{
    // Screen coordinates come from where Qt believes the widget is, so a window that was just
    // mapped has to be at rest first; `settled` waits for that. The click is sent only if the
    // pointer move succeeded.
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())})
        && xdotool({"click", "1"});
}

// A click through the X server at the middle of another client's window.
bool clickOnWindow(quint32 window)
{
    // There is no QWidget for another client's window, so size and place are asked of the X
    // server. Geometry gives a position relative to the parent, which may be a window manager's
    // frame, so the window's own (0, 0) is translated to the root instead. A 300x60 window with
    // its origin at (900, 500) is clicked at (1050, 530).
    xcb_connection_t* c = platform::x11::Connection::shared()->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    const bool known = geometry && origin;
    const QPoint at = known ? QPoint(origin->dst_x + geometry->width / 2, origin->dst_y + geometry->height / 2) : QPoint();
    // xcb replies are allocated with malloc and belong to the caller. Either may be null here, for
    // instance when the window is gone, and free accepts that.
    free(geometry);
    free(origin);
    return known && xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())})
        && xdotool({"click", "1"});
}

// The top-level `window` is mapped and has stayed where Qt places its
// widgets for a few looks: a window manager may still move a window it has
// just mapped, and a click computed before that lands beside its target.
bool settled(const QWidget* window)
{
    xcb_connection_t* c = platform::x11::Connection::shared()->xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto id = xcb_window_t(window->winId());
    // (-1, -1) also stands for a failed translation, so the first look normally just records a
    // position and counts nothing.
    QPoint last(-1, -1);
    int looks = 0;
    return waitUntil([&] {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr);
        const QPoint at = origin ? QPoint(origin->dst_x, origin->dst_y) : QPoint(-1, -1);
        free(origin);
        // A look counts only if the window is viewable, has not moved since the previous look and
        // lies where Qt maps its corner. Any miss starts again from zero. Seen at (0, 0) and then
        // four times at (10, 30), with Qt agreeing, the count runs 0, 0, 1, 2, 3, so the third
        // match is the fourth look at the same place.
        looks = viewable && at == last && at == window->mapToGlobal(QPoint(0, 0)) ? looks + 1 : 0;
        last = at;
        return looks >= 3;
    }, 10000);
}

// Each test gets its own settings suite and its own store in a temporary folder, with capture,
// monitor, router and paste-back connected around them. When a test body starts, the target
// process is running, its window is active and the paste-back tracker knows it. `requests` keeps
// the copy and paste actions sent through the model, which lets a test count them.
class X11PanelCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The counter gives each test in this process a suite of its own, "….1", "….2" and so on,
        // so a setting changed by one test is not what the next one starts with.
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.panelcommands.%1").arg(++n));
        AppSettings::registerDefaults(*settings);
        // The panel opens where it was last: on screen, away from the target.
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        // This rectangle goes to the shared defaults, not to the test's own suite. It covers x
        // from 60 to 420, while the target window asks for x from 900 to 1200, so a click meant
        // for one cannot land on the other.
        AppSettings::setRect(AppSettings::sharedDefaults(), QRectF(60, 60, 360, 600),
                             rawValue(AppSettingsKey::floatWindowRect));
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        // Setup of the container finishes before the model is told that the data is ready and
        // before the capture can store anything.
        store->setupContainerAndWait();
        model = std::make_unique<WindowViewModel>(settings);
        model->coreDataIsReady = true;
        router = std::make_unique<WindowRouter>(*model, settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setWindowViewModel(model.get());
        monitor = std::make_unique<PasteboardMonitor>(*platform::Pasteboard::general(), *capture, settings);
        monitor->observeFrontmostApplication(platform::FrontmostApplicationObserver::shared());
        monitor->setCheckPasteboardTimerRunning(true);
        // The services are plain pointers into the fixture's unique_ptrs. The connection owns none
        // of them and has to be destroyed before them, which is the order TearDown keeps.
        connection = std::make_unique<PasteBackConnection>(PasteBackConnection::Services{
            .store = store.get(),
            .monitor = monitor.get(),
            .router = router.get(),
            .windowViewModel = model.get(),
            .settings = settings,
            .showStatus = [this](const QString& text) { statuses << text; },
        });
        // As the app's delegate subscribes them.
        subscriptions.push_back(model->pasteOrCopyPasteItems.publisher().sink([this](const CopyPasteAction& action) {
            // Recorded before it is handled, so the list shows what was asked for, whatever the
            // connection then makes of it.
            requests << action;
            connection->handleCopyPasteAction(action);
        }));
        // This is the path by which `model->showWindow.send` in the tests below reaches the
        // router.
        subscriptions.push_back(model->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) { router->handleWindowRequest(request); }));
        subscriptions.push_back(model->toggleAlwaysOnTop.publisher().sink([this](const platform::Unit&) {
            router->toggleAlwaysOnTop();
        }));
        menuActions = std::make_unique<MenuActions>(*model, settings);
        menuActions->canShow = menuWindowsShownBy(*router);
        installMainMenu(*model, *menuActions, settings);
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        PasteItemViewController::installAsPanelBrowser(services);
        // The target is looked up when the browser asks, not now, as no target exists yet at this
        // point. The callback is static and captures the fixture, so TearDown has to replace it.
        PasteItemViewController::setDefaultPasteTarget(
            [this]() -> std::optional<PasteItemViewController::PasteTargetApplication> {
                if (const std::optional<PasteTarget> target = connection->targetTracker().target())
                    return PasteItemViewController::PasteTargetApplication{target->application.pid, target->application.name};
                return std::nullopt;
            });

        target = std::make_unique<LineEditProcess>(QStringLiteral("PanelCommandsHelper.DISABLED_LineEdit"));
        // The target must be up and active before a test copies or opens anything: copies are made
        // with it in front, and a paste goes to the application the tracker last settled on.
        targetWindow = target->waitForWindow();
        ASSERT_NE(targetWindow, 0u);
        ASSERT_TRUE(activateTarget());
    }
    void TearDown() override
    {
        // Both hooks are static and would outlive this fixture, still referring to its connection
        // and its store's context. They are cleared while those objects exist.
        PasteItemViewController::setDefaultPasteTarget({});
        PasteViewController::setDefaultBrowserFactory(nullptr, nullptr);
        // From here each object goes before the ones it refers to: the subscribers first, then the
        // connection with its pointers to monitor, router, model and store. The timer is stopped
        // before the monitor goes, the monitor before the capture it refers to, and the store
        // after everything that reads from it.
        subscriptions.clear();
        menuActions.reset();
        connection.reset();
        monitor->setCheckPasteboardTimerRunning(false);
        monitor.reset();
        capture.reset();
        router.reset();
        model.reset();
        store.reset();
        target.reset();
    }

    // Activation by the X server is not enough. The tracker learns of it from events handled a
    // little later, and until its pid matches the helper process a paste could have no target or a
    // different one.
    bool activateTarget()
    {
        return platform::activateWindow(platform::x11::Connection::shared(), targetWindow, 5000)
            && waitUntil([&] {
                   auto t = connection->targetTracker().target();
                   return t && t->application.pid == target->process.processId();
               });
    }

    // The texts of the stored items, read in a context of their own.
    QStringList storedTexts()
    {
        // A new context for each call reads what was saved, not objects the view context already
        // holds. `performAndWait` returns after the block has run, so filling a local by reference
        // works. The order is newest first: copies of "oldest", "middle", "newest" come back as
        // newest, middle, oldest.
        QStringList texts;
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            platform::FetchRequest request(PasteItem::entityName);
            request.sortDescriptors = {platform::SortDescriptor{QStringLiteral("timestamp"), false}};
            for (const ObjectPtr& item : context->fetch(request))
                texts << item->value(QStringLiteral("text")).toString();
        });
        return texts;
    }

    // Another program copies `text` while the target window is active; the
    // capture stores it.
    void copyElsewhere(const QString& text)
    {
        // The wait below is for a higher count, not for presence, so an equal text stored earlier
        // cannot end it at once. With one "a" already stored, it takes a second "a" to go on.
        const qsizetype before = storedTexts().count(text);
        // Created before the copy is made, so a capture that finishes quickly is still counted.
        QSignalSpy captured(capture.get(), &PasteboardCapture::captureFinished);
        // The text ends up between single quotes in a shell command, so callers must pass none
        // containing a single quote. `printf %s` adds no newline, which keeps the stored text
        // equal to `text`. xclip stays in the background to serve the selection after bash has
        // returned.
        ASSERT_TRUE(runProgram(QStringLiteral("bash"), {"-c", QStringLiteral("printf %s '%1' | xclip -selection clipboard -i").arg(text)}));
        ASSERT_TRUE(waitUntil([&] { return storedTexts().count(text) > before; }, 20000)) << qPrintable(text);
        // The capture has told the window state, as it does before a person
        // gets to open the panel.
        ASSERT_TRUE(waitUntil([&] { return captured.count() > 0; }));
        // Several rounds, because handling one queued event may queue another, and what follows
        // from the capture should be done before the test opens the panel.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    // The monitor has settled what is on the clipboard now.
    bool clipboardSettled()
    {
        // Each look asks for a check itself instead of waiting for the timer. The clipboard counts
        // as settled when no read is under way and the last handled change is the current one.
        // Before that, the absence of a new item would prove nothing, as it might still be on its
        // way.
        return waitUntil([&] {
            monitor->checkPasteboard(std::nullopt);
            return !monitor->isReading()
                && monitor->pasteboardMonitor().handledChangeCount == platform::Pasteboard::general()->changeCount();
        });
    }

    // Ctrl+C typed: `text` reaches the clipboard as one copy request, the
    // store keeps what it held and the target gets nothing.
    void pressCtrlCAndExpectOnlyACopyOf(const QString& text)
    {
        // The whole list is compared afterwards, so a changed order or a replaced text would show
        // as well as an added item.
        const QStringList stored = storedTexts();
        ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
        // xclip reads as a separate client, so this passes only if the text is really offered to
        // other programs. The clipboard must hold something other than `text` beforehand, or the
        // wait would end without the key having done anything.
        ASSERT_TRUE(waitUntil([&] { return readClipboardWithXclip() == text; }, 10000))
            << readClipboardWithXclip().toStdString();
        ASSERT_TRUE(clipboardSettled());
        EXPECT_EQ(storedTexts(), stored) << "no new item";
        // Exactly one since the test began, so a caller must not have copied or pasted from the
        // panel before. It is an ASSERT because the next line reads element 0.
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].action, CopyPasteAction::Action::copy);
        EXPECT_TRUE(target->texts().isEmpty()) << "a copy pastes nothing";
    }

    PasteFloatPanel* showPanel()
    {
        router->showFloatPanel(PasteFloatPanel::AppearPosition::lastPosition, QStringLiteral("test"), false);
        PasteFloatPanel* panel = router->floatPanel();
        const auto id = quint32(panel->winId());
        // These are EXPECTs because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one. Both waits matter: xdotool's keys go to whichever
        // window has the focus, and inside the panel they must reach the grid.
        EXPECT_TRUE(waitUntil([&] { return platform::activeWindow(platform::x11::Connection::shared()) == id; }, 10000));
        EXPECT_TRUE(waitUntil([&] { return browser() && browser()->grid()->hasFocus(); }));
        return panel;
    }
    PasteViewController* content() const
    {
        // Looked up afresh on each call, so callers hold no pointer to a panel the router has
        // since replaced. The result is null as long as there is no panel.
        return router->floatPanel() ? router->floatPanel()->findChild<PasteViewController*>() : nullptr;
    }
    PasteItemViewController* browser() const
    {
        // Null as well when the panel's browser is of another type than the one SetUp installs, so
        // waits check `browser()` before using it.
        return content() ? dynamic_cast<PasteItemViewController*>(content()->pasteItemBrowser()) : nullptr;
    }
    bool panelMapped() const
    {
        PasteFloatPanel* panel = router->floatPanel();
        if (!panel || !panel->isVisible())
            return false;
        // Qt's `isVisible` tells only what this program asked for. The server is asked too, since
        // a window is viewable there only when it and its ancestors are mapped.
        xcb_connection_t* c = platform::x11::Connection::shared()->xcb();
        auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(panel->winId())), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return viewable;
    }

    // Declared first and therefore destroyed last, so the folder with the store's file outlives
    // every member that might use it.
    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    std::unique_ptr<PasteBackConnection> connection;
    std::unique_ptr<MenuActions> menuActions;
    std::vector<platform::Cancellable> subscriptions;
    std::unique_ptr<LineEditProcess> target;
    // Zero means that the helper never reported a window; SetUp stops the test in that case.
    quint32 targetWindow = 0;
    QList<CopyPasteAction> requests;
    QStringList statuses;
};

} // namespace

// Run as another process by the tests below.
TEST(PanelCommandsHelper, DISABLED_LineEdit)
{
    // Disabled, so an ordinary run skips it; SetUp starts it by its full test name. The rectangle
    // keeps the window to the right of the panel's saved place.
    LineEditProcess::runLineEdit(QRect(900, 500, 300, 60));
}

// Ctrl+C once put the item's internal identifier on the clipboard, and the
// monitor recorded that as a new item.
TEST_F(X11PanelCommands, CtrlCCopiesTheSelectedItemAndRecordsNothingNew)
{
    // The later copy becomes row 0, so Down moves to row 1, the older text. Copying that one
    // matters: the clipboard still holds the newer text, so finding the older one there can only
    // come from Ctrl+C.
    copyElsewhere(QStringLiteral("the older copy"));
    copyElsewhere(QStringLiteral("the newer copy"));
    showPanel();
    ASSERT_TRUE(waitUntil([&] { return browser()->dataSource()->rowCount() == 2; }));
    ASSERT_TRUE(xdotool({"key", "Down"}));
    // Keys arrive through the X server with a delay. Ctrl+C sent before the selection has moved
    // would copy row 0.
    ASSERT_TRUE(waitUntil([&] { return browser()->selectedRows() == QList<int>{1}; }));

    pressCtrlCAndExpectOnlyACopyOf(QStringLiteral("the older copy"));
}

// Ctrl+C right after a search copied nothing: the search field had the key
// and no selected text.
TEST_F(X11PanelCommands, CtrlCInTheSearchFieldWithoutASelectionCopiesTheSelectedItem)
{
    copyElsewhere(QStringLiteral("the older copy"));
    copyElsewhere(QStringLiteral("the newer copy"));
    showPanel();
    ASSERT_TRUE(waitUntil([&] { return browser()->dataSource()->rowCount() == 2; }));
    // The grid has the focus at this point, so the typed letters also have to find their way into
    // the search field.
    ASSERT_TRUE(xdotool({"type", "older"}));
    auto* field = content()->findChild<QLineEdit*>(QStringLiteral("searchField"));
    ASSERT_TRUE(field);
    // All four conditions are needed. Row 0 is selected before the search too, but it is then "the
    // newer copy"; only once the list is down to one row does row 0 mean "the older copy".
    ASSERT_TRUE(waitUntil([&] {
        return field->hasFocus() && field->text() == QStringLiteral("older") && browser()->dataSource()->rowCount() == 1
            && browser()->selectedRows() == QList<int>{0};
    }, 10000)) << field->text().toStdString();

    pressCtrlCAndExpectOnlyACopyOf(QStringLiteral("the older copy"));
}

// Return in the title editor once pasted the item into the target too.
TEST_F(X11PanelCommands, ReturnInTheTitleEditorSavesTheTitleAndPastesNothing)
{
    copyElsewhere(QStringLiteral("meeting notes"));
    PasteFloatPanel* panel = showPanel();
    ASSERT_TRUE(waitUntil([&] { return browser()->dataSource()->rowCount() == 1; }));
    ASSERT_TRUE(xdotool({"key", "ctrl+t"}));
    ASSERT_TRUE(waitUntil([&] { return browser()->isEditingTitle(); }));
    // The editor being open does not mean it has the keyboard yet. Letters typed before a line
    // edit has the focus would go to the grid.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "Agenda"}));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget())->text() == QLatin1String("Agenda"); }));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return !browser()->isEditingTitle(); }));
    // Read from the store through a new context, so the title must have been saved and not just
    // shown. With no item the title stays null, which is not "Agenda", and the wait goes on.
    ASSERT_TRUE(waitUntil([&] {
        const platform::ContextPtr context = store->newBackgroundContext();
        QString title;
        context->performAndWait([&] {
            const auto items = context->fetch(platform::FetchRequest(PasteItem::entityName));
            title = items.isEmpty() ? QString() : items.first()->value(QStringLiteral("title")).toString();
        });
        return title == QLatin1String("Agenda");
    }));
    // Had Return reached the grid, the panel would have pasted and closed, as it does at the end
    // of this test.
    EXPECT_TRUE(panelMapped()) << "still open";
    // The next Ctrl+T is meant for the grid, so the focus must be back there first.
    ASSERT_TRUE(waitUntil([&] { return browser()->grid()->hasFocus(); }));

    // Escape in the editor gives up the edit; the panel stays.
    ASSERT_TRUE(xdotool({"key", "ctrl+t"}));
    ASSERT_TRUE(waitUntil([&] { return browser()->isEditingTitle(); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "Lost"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !browser()->isEditingTitle(); }));
    ASSERT_TRUE(waitUntil([&] { return browser()->grid()->hasFocus(); }));
    EXPECT_TRUE(panelMapped());

    // Return in the grid now pastes, once: the editor's keys pasted nothing.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return !target->texts().isEmpty(); }, 10000)) << target->output.constData();
    // The helper reports each change of its text, so a second paste would add another entry to
    // this list.
    EXPECT_EQ(target->texts(), QList<QByteArray>{"meeting notes"});
    // Counted over the whole test, so this also covers the Return and Escape pressed in the
    // editor.
    EXPECT_EQ(requests.size(), 1);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(storedTexts(), QStringList{"meeting notes"});
}

// End once only scrolled: the following Delete removed the item still
// selected at the top.
TEST_F(X11PanelCommands, EndThenDeleteDeletesTheLastItem)
{
    // Copied oldest first, which makes the rows newest 0, middle 1, oldest 2.
    for (const char* text : {"oldest", "middle", "newest"})
        copyElsewhere(QString::fromLatin1(text));
    showPanel();
    ASSERT_TRUE(waitUntil([&] { return browser()->dataSource()->rowCount() == 3; }));
    // Fixes the starting point: the selection has to travel from row 0 to row 2, so End is what
    // moved it.
    ASSERT_EQ(browser()->selectedRows(), QList<int>{0});
    ASSERT_TRUE(xdotool({"key", "End"}));
    ASSERT_TRUE(waitUntil([&] { return browser()->selectedRows() == QList<int>{2}; }));
    ASSERT_TRUE(xdotool({"key", "Delete"}));
    ASSERT_TRUE(waitUntil([&] { return storedTexts().size() == 2; }));
    EXPECT_EQ(storedTexts(), (QStringList{"newest", "middle"}));
    // With row 2 gone, the rows are newest 0 and middle 1, and the selection falls back to the new
    // last row.
    EXPECT_TRUE(waitUntil([&] { return browser()->selectedRows() == QList<int>{1}; })) << "the item before it";

    // Home must bring the selection up from row 1, so the Delete that follows removes "newest" and
    // leaves "middle".
    ASSERT_TRUE(xdotool({"key", "Home"}));
    ASSERT_TRUE(waitUntil([&] { return browser()->selectedRows() == QList<int>{0}; }));
    ASSERT_TRUE(xdotool({"key", "Delete"}));
    ASSERT_TRUE(waitUntil([&] { return storedTexts().size() == 1; }));
    EXPECT_EQ(storedTexts(), QStringList{"middle"});
}

// The pin button did nothing.
TEST_F(X11PanelCommands, ThePinKeepsThePanelOnScreenAfterAClickElsewhere)
{
    // The panel shows a pin button only with this feature on. The standalone window's test below
    // leaves it off.
    model->enableNewPinFeature = true;
    PasteFloatPanel* panel = showPanel();
    QToolButton* pin = content()->pinButton();
    ASSERT_TRUE(waitUntil([&] { return pin->isVisible(); }));
    // Listens from before the click, so the moment the panel loses the keyboard is not missed.
    QSignalSpy resigned(panel, &FloatPanel::didResignKey);

    ASSERT_TRUE(clickOn(pin));
    ASSERT_TRUE(waitUntil([&] { return model->isPinned(); }));
    EXPECT_EQ(pin->property("imageName").toString(), QStringLiteral("PinnedButton"));
    // A click in the other program's window.
    ASSERT_TRUE(clickOnWindow(targetWindow));
    // A panel that has not yet noticed the click would still be on screen and pass for pinned. The
    // test therefore waits until the server has the target active and the panel has signalled its
    // loss, then runs the events that a delayed hide would need.
    ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(platform::x11::Connection::shared()) == targetWindow; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return resigned.count() > 0; }));
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(panelMapped()) << "pinned, it stays";

    // Unpinned, the next click elsewhere hides it.
    ASSERT_TRUE(clickOn(pin));
    ASSERT_TRUE(waitUntil([&] { return !model->isPinned(); }));
    resigned.clear();
    // The same click as before with only the pin changed, so the different outcome is due to the
    // pin.
    ASSERT_TRUE(clickOnWindow(targetWindow));
    EXPECT_TRUE(waitUntil([&] { return !panel->isVisible(); }, 10000));
}

bool keptAbove(xcb_window_t window)
{
    return testsupport::keptAbove(platform::x11::Connection::shared()->xcb(), window);
}

// Without the new pin behaviour the standalone window has the pin: it keeps
// that window above the others while pinned.
TEST_F(X11PanelCommands, ThePinOfTheStandaloneWindowKeepsItAboveOthers)
{
    // Delivered through the subscription made in SetUp. The next line expects the controller at
    // once, so the request must be handled within `send`.
    model->showWindow.send(WindowViewModel::WindowType::standaloneWindow());
    ASSERT_TRUE(router->mainWindowController());
    QWidget* window = router->mainWindowController()->window();
    const auto id = quint32(window->winId());
    ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(platform::x11::Connection::shared()) == id; }, 10000));
    auto* standalone = window->findChild<PasteViewController*>();
    ASSERT_TRUE(standalone);
    QToolButton* pin = standalone->pinButton();
    ASSERT_TRUE(waitUntil([&] { return pin->isVisible(); }));
    // `clickOn` works out its point once, and a window still being placed would have moved away
    // from it.
    ASSERT_TRUE(settled(window));
    // The starting state, without which the wait after the click could succeed for a window that
    // was above all along.
    EXPECT_FALSE(keptAbove(id));

    ASSERT_TRUE(clickOn(pin));
    ASSERT_TRUE(waitUntil([&] { return model->isPinned(); }));
    EXPECT_TRUE(waitUntil([&] { return keptAbove(id); }, 10000));
    ASSERT_TRUE(clickOn(pin));
    ASSERT_TRUE(waitUntil([&] { return !model->isPinned(); }));
    EXPECT_TRUE(waitUntil([&] { return !keptAbove(id); }, 10000));
    // Ending the pin changes the stacking and must not close the window.
    EXPECT_TRUE(window->isVisible());
}

// A pin left on locked the panel on screen once the pin button that could
// undo it was gone: with the pinned standalone window, or with the new pin
// feature turned off while pinned.
TEST_F(X11PanelCommands, APinEndsWithTheWindowOrTheFeatureThatShowedIt)
{
    {
        SCOPED_TRACE("the pinned standalone window closed");
        model->showWindow.send(WindowViewModel::WindowType::standaloneWindow());
        ASSERT_TRUE(router->mainWindowController());
        QWidget* window = router->mainWindowController()->window();
        const auto id = quint32(window->winId());
        ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(platform::x11::Connection::shared()) == id; }, 10000));
        QToolButton* pin = window->findChild<PasteViewController*>()->pinButton();
        ASSERT_TRUE(waitUntil([&] { return pin->isVisible(); }));
        ASSERT_TRUE(clickOn(pin));
        ASSERT_TRUE(waitUntil([&] { return model->isPinned(); }));
        // Closed as a person closes a window: the window manager's Alt+F4.
        ASSERT_TRUE(xdotool({"key", "alt+F4"}));
        // The controller is gone after this, so `window` and `pin` must not be used any more; the
        // block keeps them from the code below.
        ASSERT_TRUE(waitUntil([&] { return !router->mainWindowController(); }, 10000));
    }
    PasteFloatPanel* panel = showPanel();
    // No pin button here, so a pin left over from the closed window could not be undone from the
    // panel. Escape hiding the panel shows that none was left.
    EXPECT_FALSE(content()->pinButton()->isVisible());
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(waitUntil([&] { return !panel->isVisible(); }, 10000)) << "Escape hides the panel";
    // Brings back the state SetUp left, with the target in front, before the panel is opened a
    // second time.
    ASSERT_TRUE(activateTarget());

    {
        SCOPED_TRACE("the new pin feature turned off while pinned");
        // Changed through the settings suite, not on the model, so the model has to pick up the
        // change by itself, which the next line waits for.
        settings->setBool(rawValue(AppSettingsKey::enableNewPinWindowFeature), true);
        ASSERT_TRUE(waitUntil([&] { return model->enableNewPinFeature(); }));
        panel = showPanel();
        QToolButton* pin = content()->pinButton();
        ASSERT_TRUE(waitUntil([&] { return pin->isVisible(); }));
        ASSERT_TRUE(clickOn(pin));
        ASSERT_TRUE(waitUntil([&] { return model->isPinned(); }));
        settings->setBool(rawValue(AppSettingsKey::enableNewPinWindowFeature), false);
        ASSERT_TRUE(waitUntil([&] { return !pin->isVisible(); }));
        // Escape goes to whichever window is active, so the panel must still be the one when the
        // key is sent.
        ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(platform::x11::Connection::shared()) == quint32(panel->winId()); }));
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(waitUntil([&] { return !panel->isVisible(); }, 10000)) << "Escape hides the panel";
    }
}

// The settings button did nothing.
TEST_F(X11PanelCommands, TheSettingsButtonShowsTheMainMenuOverThePanel)
{
    PasteFloatPanel* panel = showPanel();
    ASSERT_TRUE(clickOn(content()->preferencesButton()));
    // `mainMenu()` may be null until the menu has been opened, hence the check before `isVisible`.
    ASSERT_TRUE(waitUntil([&] { return content()->mainMenu() && content()->mainMenu()->isVisible(); }));
    QMenu* menu = content()->mainMenu();
    QStringList titles;
    // Disabled entries get a suffix, so a single comparison covers wording, order and state: a
    // disabled "About" is listed as "About (off)". Separators are left out.
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            titles << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    EXPECT_EQ(titles, (QStringList{"Stop Monitoring Clipboard", "Clipboard Monitoring Interval", "Database View (off)",
                                   "Clipboard Viewer (off)", "Settings… (off)", "Start at Login (off)", "About (off)",
                                   "Send Feedback (off)", "Quit"}));
    EXPECT_TRUE(panelMapped()) << "the menu does not send the panel away";

    // Chosen with the pointer.
    QAction* pause = menu->actions().first();
    // `actionGeometry` is relative to the menu, so the point is mapped to the screen before the
    // pointer goes there. The first entry is "Stop Monitoring Clipboard", as the list above
    // expects.
    const QPoint at = menu->mapToGlobal(menu->actionGeometry(pause).center());
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    // The choice has to show in the model and, on the next line, in the stored setting.
    ASSERT_TRUE(waitUntil([&] { return model->stopMonitorPasteboard(); }));
    EXPECT_TRUE(settings->boolValue(rawValue(AppSettingsKey::stopMonitorPasteboard)));
    EXPECT_TRUE(panel->isVisible());
}
