// The status menu and the status item, offscreen: titles, check marks and
// what choosing an item stores or sends.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/StatusItem.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QSignalSpy>
#include <QToolButton>

namespace {

// Walks the menu depth first and returns the first action whose text equals the title, or null. An
// action's own text is compared before its submenu is entered, so a submenu can be found by its
// title. The match covers the whole text: an entry reading "Open Velmo", a tab and a key name is
// not found as "Open Velmo".
QAction* actionTitled(QMenu& menu, const QString& title)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == title)
            return action;
        if (action->menu())
            if (QAction* inner = actionTitled(*action->menu(), title))
                return inner;
    }
    return nullptr;
}

// Turns the top level into a list with "-" for each separator, so that one comparison covers order
// and grouping. Entries inside submenus are left out.
QStringList titles(const QMenu& menu)
{
    QStringList result;
    for (const QAction* action : menu.actions())
        result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}

// Needs a filled menu, since the interval entry and its submenu are used unchecked. It returns a
// list rather than one title, so that no check mark, or two, shows up as a mismatch.
QStringList checkedIntervals(QMenu& menu)
{
    QStringList result;
    QAction* interval = actionTitled(menu, QStringLiteral("Clipboard Monitoring Interval"));
    for (const QAction* action : interval->menu()->actions())
        if (action->isChecked())
            result << action->text();
    return result;
}

// Gives each test a model and actions over one settings store. Members are destroyed in reverse
// order: the menu goes first, then the actions, and then the model the actions were built on.
class StatusMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = platform::UserDefaults::suite(QStringLiteral("status-menu-tests"));
        ASSERT_TRUE(settings);
        // Both keys are removed before the model and the actions are built, so values stored by an
        // earlier test do not become the starting state of this one.
        settings->remove(rawValue(AppSettingsKey::monitorPasteboardInterval));
        settings->remove(rawValue(AppSettingsKey::stopMonitorPasteboard));
        model = std::make_unique<WindowViewModel>(settings);
        actions = std::make_unique<MenuActions>(*model, settings);
    }
    // The menu shows the state at the time of this call. A test that changes a callback, the model
    // or the settings has to fill again before it looks at titles, check marks or enabled entries.
    void fill(bool alternate = false) { fillMainMenu(menu, *actions, *model, *settings, alternate); }

    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<MenuActions> actions;
    QMenu menu;
};

} // namespace

TEST_F(StatusMenu, ItemsInOrder)
{
    fill();
    EXPECT_EQ(titles(menu), (QStringList{"Stop Monitoring Clipboard", "Clipboard Monitoring Interval", "-",
                                         "Database View", "Clipboard Viewer", "-", "Settings…", "Start at Login", "-",
                                         "About", "Send Feedback", "-", "Quit"}));
    menu.clear();
    fill(true);
    // Index 3 counts the separator: stop is 0, interval 1, "-" 2. The alternate entry takes the
    // place of Database View instead of being added next to it, as the null lookup below confirms.
    EXPECT_EQ(titles(menu)[3], QStringLiteral("Change Database Folder"));
    EXPECT_EQ(actionTitled(menu, QStringLiteral("Database View")), nullptr);
}

// Without callbacks the entry is present but disabled. With them, its check mark comes from
// isStartAtLoginEnabled as the menu is filled.
TEST_F(StatusMenu, StartAtLoginFollowsTheAutostartEntry)
{
    fill();
    QAction* item = actionTitled(menu, QStringLiteral("Start at Login"));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled()) << "nothing to toggle";

    // These locals stand in for the autostart entry. The lambdas hold them by reference, so one
    // trigger turns enabled from false to true and the next fill reads true.
    bool enabled = false;
    int toggles = 0;
    actions->isStartAtLoginEnabled = [&] { return enabled; };
    actions->toggleStartAtLogin = [&] {
        ++toggles;
        enabled = !enabled;
    };
    menu.clear();
    fill();
    item = actionTitled(menu, QStringLiteral("Start at Login"));
    // Asserted before the trigger because Qt does not activate a disabled action: a disabled entry
    // would otherwise show up only as a wrong toggle count.
    ASSERT_TRUE(item->isEnabled());
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_EQ(toggles, 1);
    menu.clear();
    fill();
    EXPECT_TRUE(actionTitled(menu, QStringLiteral("Start at Login"))->isChecked()) << "the menu is made anew from the entry";
}

TEST_F(StatusMenu, SendFeedbackOpensTheMailOnceOrIsDisabledWithoutIt)
{
    fill();
    QAction* item = actionTitled(menu, QStringLiteral("Send Feedback"));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled()) << "no mail to open";

    int mails = 0;
    // Setting the callback is what enables the entry, but only from the next fill on. The entry
    // already in the menu keeps its disabled state.
    actions->sendFeedback = [&] { ++mails; };
    menu.clear();
    fill();
    item = actionTitled(menu, QStringLiteral("Send Feedback"));
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    EXPECT_EQ(mails, 1);
}

// Goes through both directions, paused to running and back, and checks the model and the stored
// value after each, since one trigger has to change both.
TEST_F(StatusMenu, PauseItemResumesStoresAndFlipsItsTitle)
{
    model->stopMonitorPasteboard = true;
    fill();
    QAction* resume = actionTitled(menu, QStringLiteral("Resume Monitoring Clipboard"));
    ASSERT_NE(resume, nullptr);
    resume->trigger();
    EXPECT_FALSE(model->stopMonitorPasteboard());
    // SetUp removed this key, so a valid object proves that resuming stored an explicit false. The
    // check below could not by itself tell that from a key with no value.
    ASSERT_TRUE(settings->object(rawValue(AppSettingsKey::stopMonitorPasteboard)).isValid());
    EXPECT_FALSE(settings->boolValue(rawValue(AppSettingsKey::stopMonitorPasteboard)));
    // The title is chosen while filling, so the menu is filled again to turn Resume into Stop.
    fill();
    ASSERT_NE(actionTitled(menu, QStringLiteral("Stop Monitoring Clipboard")), nullptr);
    actionTitled(menu, QStringLiteral("Stop Monitoring Clipboard"))->trigger();
    EXPECT_TRUE(model->stopMonitorPasteboard());
    EXPECT_TRUE(settings->boolValue(rawValue(AppSettingsKey::stopMonitorPasteboard)));
}

TEST_F(StatusMenu, IntervalChoicesStoreTheirValueAndCheckOnlyAnExactMatch)
{
    fill();
    // No interval is stored at this point, so the check mark shows the default of 0.5 seconds.
    EXPECT_EQ(checkedIntervals(menu), QStringList{"Frequent (0.5 Seconds)"});

    actionTitled(menu, QStringLiteral("Normal (1 Second)"))->trigger();
    EXPECT_EQ(settings->doubleValue(rawValue(AppSettingsKey::monitorPasteboardInterval)), 1.0);
    fill();
    EXPECT_EQ(checkedIntervals(menu), QStringList{"Normal (1 Second)"});

    // Tags 0, 1 and 2 select 0.1, 0.5 and 1.0 seconds. Tags outside that range, here 3 and -1,
    // fall back to 0.5. The order of the rows makes tag 3 follow a stored 1.0, so the fallback has
    // to write its value and not just leave the old one.
    const struct {
        int tag;
        double stored;
    } tags[] = {{0, 0.1}, {1, 0.5}, {2, 1.0}, {3, 0.5}, {-1, 0.5}};
    for (const auto& row : tags) {
        actions->setMonitorPasteboardInterval(row.tag);
        EXPECT_EQ(settings->doubleValue(rawValue(AppSettingsKey::monitorPasteboardInterval)), row.stored) << row.tag;
    }

    // Written straight to the store, past the actions, so the check mark must come from the stored
    // value. 0.3 equals none of the choices and leaves all of them unchecked; the nearest one is
    // not picked.
    settings->setDouble(rawValue(AppSettingsKey::monitorPasteboardInterval), 0.3);
    fill();
    EXPECT_TRUE(checkedIntervals(menu).isEmpty());
    settings->setDouble(rawValue(AppSettingsKey::monitorPasteboardInterval), 0.1);
    fill();
    EXPECT_EQ(checkedIntervals(menu), QStringList{"Very Frequent (0.1 Seconds)"});
}

TEST_F(StatusMenu, WindowItemsSendRequestsOrAreDisabledWithoutAWindow)
{
    QList<WindowViewModel::WindowType> requests;
    auto sub = model->showWindow.publisher().sink([&](const WindowViewModel::WindowType& t) { requests << t; });
    // The predicate receives a window's name. It refuses just the clipboard viewer, so the test
    // sees one disabled window entry beside enabled ones.
    actions->canShow = [](const QString& window) { return window != QLatin1String("pasteboardViewer"); };
    fill();
    actionTitled(menu, QStringLiteral("Settings…"))->trigger();
    actionTitled(menu, QStringLiteral("About"))->trigger();
    ASSERT_EQ(requests.size(), 2);
    // Settings and About lead to the same window and differ in the tab they ask for: general for
    // the first, about for the second.
    EXPECT_EQ(requests[0].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(requests[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::general);
    EXPECT_EQ(requests[1].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::about);
    EXPECT_FALSE(actionTitled(menu, QStringLiteral("Clipboard Viewer"))->isEnabled());
    EXPECT_TRUE(actionTitled(menu, QStringLiteral("Database View"))->isEnabled());

    // The spy records only signals emitted after it is connected, so it is made before Quit is
    // triggered.
    QSignalSpy quit(actions.get(), &MenuActions::quitRequested);
    actionTitled(menu, QStringLiteral("Quit"))->trigger();
    EXPECT_EQ(quit.size(), 1);
}

// Settings... and About (a pane of it) are off until the settings window is
// registered.
TEST_F(StatusMenu, SettingsFollowsTheSettingsWindow)
{
    WindowRouter router(*model, settings);
    // The router has no window registered yet, so the predicate made from it turns off all four
    // window entries checked below.
    actions->canShow = menuWindowsShownBy(router);
    fill();
    for (const char* title : {"Settings…", "About", "Database View", "Clipboard Viewer"})
        EXPECT_FALSE(actionTitled(menu, QString::fromUtf8(title))->isEnabled()) << title;
    menu.clear();
    fill(true);
    // Changing the folder does not depend on a registered window, so this entry is on while the
    // others are off.
    EXPECT_TRUE(actionTitled(menu, QStringLiteral("Change Database Folder"))->isEnabled());
    // Once the database window is installed, its item is on.
    actions->canShow = menuWindowsShownBy(router, true);
    menu.clear();
    fill();
    EXPECT_TRUE(actionTitled(menu, QStringLiteral("Database View"))->isEnabled());
    EXPECT_FALSE(actionTitled(menu, QStringLiteral("Clipboard Viewer"))->isEnabled());
    // Back to the predicate without the extra argument, so that what follows depends on the
    // router's registrations alone.
    actions->canShow = menuWindowsShownBy(router);
    menu.clear();
    fill(true);

    // Completes the path from menu to window: a trigger publishes on the model's showWindow, this
    // sink passes the request to the router, and the router calls the handler registered for its
    // kind.
    auto routed = model->showWindow.publisher().sink(
        [&router](const WindowViewModel::WindowType& request) { router.handleWindowRequest(request); });
    QList<WindowViewModel::WindowType> shown;
    // canShow is not replaced after this registration, yet both entries come on with the next
    // fill. The predicate therefore has to ask the router each time and not keep an answer from
    // when it was made.
    router.registerWindow(WindowViewModel::WindowType::Kind::preferences,
                          [&](const WindowViewModel::WindowType& request) { shown << request; });
    menu.clear();
    fill();
    EXPECT_TRUE(actionTitled(menu, QString::fromUtf8("Settings…"))->isEnabled());
    EXPECT_TRUE(actionTitled(menu, QStringLiteral("About"))->isEnabled());
    actionTitled(menu, QString::fromUtf8("Settings…"))->trigger();
    actionTitled(menu, QStringLiteral("About"))->trigger();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::general);
    EXPECT_EQ(shown[1].preferenceTab.kind, WindowViewModel::PreferenceTab::Kind::about);

    // The clipboard viewer's item follows its window the same way.
    router.registerWindow(WindowViewModel::WindowType::Kind::pasteboardViewer,
                          [&](const WindowViewModel::WindowType& request) { shown << request; });
    menu.clear();
    fill();
    ASSERT_TRUE(actionTitled(menu, QStringLiteral("Clipboard Viewer"))->isEnabled());
    actionTitled(menu, QStringLiteral("Clipboard Viewer"))->trigger();
    // The list still holds the two settings requests, so the viewer's request is the third, at
    // index 2.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[2].kind, WindowViewModel::WindowType::Kind::pasteboardViewer);
}

// The panel's settings button pops up this same menu.
TEST_F(StatusMenu, ThePanelsSettingsButtonShowsIt)
{
    WindowRouter router(*model, settings);
    actions->canShow = menuWindowsShownBy(router);
    // Installed before the controller is built, whose settings button is then expected to be
    // enabled from the start.
    installMainMenu(*model, *actions, settings);
    PasteViewController content(*model);
    content.resize(360, 600);
    content.show();
    ASSERT_TRUE(content.preferencesButton()->isEnabled());
    content.preferencesButton()->click();
    QMenu* shown = content.mainMenu();
    ASSERT_TRUE(shown);
    // The popup may become visible only after events have run, so the test waits for it instead of
    // checking straight after the click.
    ASSERT_TRUE(testsupport::waitUntil([&] { return shown->isVisible(); }));
    // The fixture's own menu is filled from the same state to serve as the expected list. This has
    // to come before the trigger below, which pauses monitoring and so changes the first title.
    fill();
    EXPECT_EQ(titles(*shown), titles(menu));
    EXPECT_FALSE(actionTitled(*shown, QStringLiteral("Settings…"))->isEnabled());
    actionTitled(*shown, QStringLiteral("Stop Monitoring Clipboard"))->trigger();
    EXPECT_TRUE(model->stopMonitorPasteboard());
    shown->close();
}

namespace {

// Adds a router and a status item to the menu fixture. Tests that need another starting state
// build a second StatusItem on the same model, router and actions.
class StatusItemTest : public StatusMenu {
protected:
    void SetUp() override
    {
        // The base goes first, because the router and the item are built from its settings, model
        // and actions. The icon name is then removed before the item exists, so it starts with
        // Velmo's own icon.
        StatusMenu::SetUp();
        settings->remove(rawValue(AppSettingsKey::statusIconName));
        router = std::make_unique<WindowRouter>(*model, settings);
        item = std::make_unique<StatusItem>(*model, *router, *actions, nullptr, settings);
    }
    void TearDown() override
    {
        // The item was built on the router, so it is released first. Both are gone before the base
        // fixture's model and actions are destroyed.
        item.reset();
        router.reset();
    }
    // The icon shown as in a tray (the test platform has none).
    static void showInTray(StatusItem& statusItem) { const_cast<QSystemTrayIcon&>(statusItem.trayIcon()).show(); }
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<StatusItem> item;
};

// Mean saturation of the opaque pixels: the dimmed icon is grey.
double saturation(const QIcon& icon)
{
    const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Skips transparent and soft edge pixels, so that only solid parts of the icon count.
            // A pure red pixel adds 1 to the sum and a grey one adds 0.
            if (c.alpha() > 200) {
                sum += c.hsvSaturationF();
                ++count;
            }
        }
    // Returns -1 for an icon without opaque pixels, which avoids dividing by zero and lies outside
    // the range of 0 to 1 that a real mean has.
    return count ? sum / count : -1;
}

} // namespace

TEST_F(StatusItemTest, ShowsVelmosIconDimmedWhilePausedAndTheSaveFailure)
{
    EXPECT_EQ(item->state(), StatusItem::State::monitoring);
    EXPECT_GT(saturation(item->icon()), 0.3);
    EXPECT_TRUE(item->toolTip().startsWith(QStringLiteral("Velmo\n"))) << item->toolTip().toStdString();

    model->stopMonitorPasteboard = true;
    // Rebuilt by hand, so that the Resume title is there at once without waiting for events.
    item->rebuildMenu();
    ASSERT_NE(actionTitled(item->menu(), QStringLiteral("Resume Monitoring Clipboard")), nullptr);
    actionTitled(item->menu(), QStringLiteral("Resume Monitoring Clipboard"))->trigger();
    EXPECT_FALSE(model->stopMonitorPasteboard());

    model->stopMonitorPasteboard = true;
    // A new item built while the model is already paused must take the paused state and the grey
    // icon in its constructor.
    StatusItem paused2(*model, *router, *actions, nullptr, settings);
    EXPECT_EQ(paused2.state(), StatusItem::State::paused);
    EXPECT_LT(saturation(paused2.icon()), 0.05);

    // The model is still paused here, yet the state becomes saveFailing: the failure is shown
    // ahead of the pause, and its message replaces the whole tooltip.
    item->showSaveFailure(QStringLiteral("Copies are not being saved"));
    EXPECT_EQ(item->state(), StatusItem::State::saveFailing);
    EXPECT_EQ(item->toolTip(), QStringLiteral("Copies are not being saved"));
}

// Nothing in the tray told the shortcut that opens Velmo.
TEST_F(StatusItemTest, TheTooltipAndTheFirstEntryNameTheShortcutAndFollowItsChanges)
{
    ShortcutManager& manager = ShortcutManager::shared();
    const ShortcutConfig& slot = shortcutslots::showInterface();
    // The manager is shared by the whole process, so the present shortcut is kept here and put
    // back after the rows.
    const std::optional<Shortcut> original = manager.shortcut(slot);
    // Offscreen the layout names no letters: the key's text is the shortcut's own.
    const Shortcut ctrlAltH(KeyboardKey::h, 0x100000 | 0x80000);
    const Shortcut ctrlShiftV(KeyboardKey::v, 0x100000 | 0x20000);
    // Each row sets a shortcut and gives the tooltip and first entry expected from it. Without a
    // shortcut the tooltip loses its second line and the entry loses the tab and the key name. Qt
    // menus show text after a tab in the shortcut column.
    const struct {
        std::optional<Shortcut> shortcut;
        QString tip;
        QString entry;
    } rows[] = {
        {ctrlAltH, "Velmo\nOpen with " + ctrlAltH.description(), "Open Velmo\t" + ctrlAltH.description()},
        {ctrlShiftV, "Velmo\nOpen with " + ctrlShiftV.description(), "Open Velmo\t" + ctrlShiftV.description()},
        {std::nullopt, "Velmo", "Open Velmo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry.toStdString());
        manager.setShortcut(row.shortcut, slot);
        // The change reaches the item through events, so the tooltip is waited for. The first
        // entry is then read without another wait and must already match.
        EXPECT_TRUE(testsupport::waitUntil([&] { return item->toolTip() == row.tip; })) << item->toolTip().toStdString();
        ASSERT_FALSE(item->menu().actions().isEmpty());
        EXPECT_EQ(item->menu().actions().first()->text(), row.entry);
    }
    EXPECT_TRUE(ctrlAltH.description().startsWith(QStringLiteral("Ctrl+Alt+")));
    manager.setShortcut(original, slot);
    // The entry opens the panel.
    item->menu().actions().first()->trigger();
    EXPECT_TRUE(router->isFloatPanelVisible());
    router->orderOutFloatPanel();
}

// The icon's turn after a copy was not built.
TEST_F(StatusItemTest, ACopyTurnsTheIconOnceAndItEndsUpright)
{
    // Images are brought to one format before they are compared, because QImage's equality also
    // takes the format into account.
    const QImage upright = item->icon().pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage half = StatusItem::rotatedIcon(item->icon(), 180).pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32);
    // Turned half-way, the top-left of the image is the bottom-right mirrored.
    EXPECT_NE(upright, half);
    // A half turn of a 64 pixel image moves (x, y) to (63 - x, 63 - y), so (10, 40) is compared
    // with (53, 23). The tolerance of 40 in alpha allows for smoothing at the edges.
    for (const QPoint at : {QPoint(10, 40), QPoint(32, 12), QPoint(50, 50)})
        EXPECT_NEAR(half.pixelColor(at).alpha(), upright.pixelColor(63 - at.x(), 63 - at.y()).alpha(), 40) << at.x();

    // In no tray, nobody sees it turn: it does not.
    ASSERT_FALSE(item->isInstalled());
    item->spin();
    EXPECT_FALSE(item->isSpinning());

    showInTray(*item);
    // Each new icon has its own cache key, so the set counts the different icons seen during the
    // turn.
    QSet<qint64> frames;
    item->spin();
    EXPECT_TRUE(item->isSpinning());
    // The condition collects as well as waits: every poll notes the current icon before asking
    // whether the turn is over.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        frames.insert(item->icon().cacheKey());
        return !item->isSpinning();
    }, 10000));
    // Polling can miss frames, so the test asks for a small minimum and not for the exact number
    // drawn.
    EXPECT_GE(frames.size(), 3) << "frames seen while it turned";
    EXPECT_EQ(item->icon().pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32), upright) << "upright again";

    // Paused, the dimmed icon stays still.
    model->stopMonitorPasteboard = true;
    StatusItem paused(*model, *router, *actions, nullptr, settings);
    // Shown in the tray like the item above, so that the pause is the one thing left to keep it
    // from turning.
    showInTray(paused);
    paused.spin();
    EXPECT_FALSE(paused.isSpinning());
}

// The turn's frames are drawn once, and again for another icon or a changed file.
TEST_F(StatusItemTest, TheTurnTurnsTheIconSetAtTheTimeOfTheCopy)
{
    // spin() does nothing for an icon that is in no tray, so without this there would be no frames
    // to look at.
    showInTray(*item);
    // The process id in the name keeps test runs at the same time from writing to each other's
    // file.
    const QString path = QDir::temp().filePath(QStringLiteral("status-icon-turn-%1.png").arg(QCoreApplication::applicationPid()));
    // Writes a plain square and then sets its modification time, in that order because saving
    // would set the time anew. A failed ASSERT in here leaves only the lambda, not the test.
    const auto writeIcon = [&](const QColor& colour, const QDateTime& modified) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(path));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    // The centre of every turned frame of one turn, which turning leaves in place.
    const auto turnCentres = [&] {
        QSet<QRgb> centres;
        // The key of the resting icon is taken before the turn, so that polls which still see that
        // icon are not counted as frames.
        const qint64 before = item->icon().cacheKey();
        item->spin();
        EXPECT_TRUE(testsupport::waitUntil([&] {
            // The mask drops alpha, so that only the colour is compared. Frames of one icon
            // therefore give a single value however many were seen.
            if (item->isSpinning() && item->icon().cacheKey() != before)
                centres.insert(item->icon().pixmap(QSize(64, 64)).toImage().pixel(32, 32) & 0xffffff);
            return !item->isSpinning();
        }, 10000));
        return centres;
    };
    const QRgb red = QColor(Qt::red).rgb() & 0xffffff, green = QColor(Qt::green).rgb() & 0xffffff;
    // The set must not be empty, since an empty one contains neither red nor green and would pass
    // without a single frame seen.
    const auto isVelmos = [&](const QSet<QRgb>& centres) { return !centres.isEmpty() && !centres.contains(red) && !centres.contains(green); };
    EXPECT_TRUE(isVelmos(turnCentres()));

    const QDateTime earlier = QDateTime::currentDateTimeUtc().addSecs(-60);
    writeIcon(Qt::red, earlier);
    settings->setString(rawValue(AppSettingsKey::statusIconName), path);
    EXPECT_EQ(turnCentres(), QSet<QRgb>{red});
    // The same file, drawn anew.
    writeIcon(Qt::green, earlier.addSecs(30));
    EXPECT_EQ(turnCentres(), QSet<QRgb>{green});
    settings->setString(rawValue(AppSettingsKey::statusIconName), QString());
    EXPECT_TRUE(isVelmos(turnCentres()));
    QFile::remove(path);
}

TEST_F(StatusItemTest, CustomIconOnlyFromALocalImageFile)
{
    const QString path = QDir::temp().filePath(QStringLiteral("status-icon.png"));
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(path));
    // The reference is the same pixel of Velmo's own icon. A row that falls back has to show this
    // colour at (14, 40), and a custom one the red of the file.
    const QColor velmoBlue = StatusItem::velmoIcon(false).pixmap(QSize(64, 64)).toImage().pixelColor(14, 40);

    // A plain path and a file URL to an existing image are taken. A web address, a missing file
    // and an empty name each lead back to Velmo's icon.
    const struct {
        QString value;
        bool custom;
    } rows[] = {{path, true},
                {QUrl::fromLocalFile(path).toString(), true},
                {QStringLiteral("http://127.0.0.1:9/icon.png"), false},
                {path + QStringLiteral(".missing"), false},
                {QString(), false}};
    for (const auto& row : rows) {
        settings->setString(rawValue(AppSettingsKey::statusIconName), row.value);
        const QColor shown = StatusItem::statusIcon(*settings).pixmap(QSize(64, 64)).toImage().pixelColor(14, 40);
        if (row.custom)
            EXPECT_EQ(shown, QColor(Qt::red)) << row.value.toStdString();
        else
            EXPECT_EQ(shown, velmoBlue) << row.value.toStdString();
    }
}

TEST_F(StatusItemTest, LeftClickTogglesThePanel)
{
    item->activated(QSystemTrayIcon::Trigger);
    ASSERT_NE(router->floatPanel(), nullptr);
    EXPECT_TRUE(router->floatPanel()->isVisible());
    // Context is the reason Qt reports when the tray icon's context menu is requested. It must
    // leave the open panel as it is; only Trigger toggles it.
    item->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(router->floatPanel()->isVisible());
    item->activated(QSystemTrayIcon::Trigger);
    // Hiding may take a while, so the test waits for it. The opacity must then be back at 1.0, or
    // the panel would be see-through the next time it is shown.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !router->floatPanel()->isVisible(); }));
    EXPECT_EQ(router->floatPanel()->windowOpacity(), 1.0);
}
