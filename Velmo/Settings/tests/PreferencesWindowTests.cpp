// The settings window: the pane each request opens, the toolbar, pane sizes,
// panes made once per window, and a pane whose content grows.

#include "TestSupport/Clipping.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/ExclusionRules/ExclusionRulesViewController.h"
#include "Velmo/Settings/LabsViewController.h"
#include "Velmo/Settings/PreferencesWindowController.h"
#include "Velmo/Settings/ShortcutsViewController.h"
#include "Velmo/Settings/SyncViewController.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using Pane = PreferencesWindowController::Pane;
using Tab = WindowViewModel::PreferenceTab;
using settingstest::freshSuite;
using settingstest::key;
using testsupport::waitUntil;

namespace {

// Gives each test its own settings, temporary folder, model and requests object, so windows and
// stored values do not carry over from one test to the next.
class PreferencesWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = freshSuite();
        requests = std::make_unique<PreferencesWindowRequests>(
            model, PreferencesEnvironment{settings, [this] { return folder.path(); }});
    }
    // Goes through a request, as the application does, and returns the controller then in charge.
    // After the window is closed that pointer must not be used again; call open() once more.
    PreferencesWindowController* open(Tab tab)
    {
        requests->showPreferences(tab);
        return requests->preferencesWindowController();
    }
    Tab tab(Tab::Kind kind) { return Tab{kind, false}; }

    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    WindowViewModel model{freshSuite()};
    // Declared last and so destroyed first, while the model and the folder its environment asks
    // for still exist.
    std::unique_ptr<PreferencesWindowRequests> requests;
};

} // namespace

TEST_F(PreferencesWindowTest, EachRequestOpensTheWindowOnItsPane)
{
    // Both forms of the exclusion rules request lead to the same pane. Which tab they select
    // inside it is checked in the last test.
    const struct {
        Tab tab;
        Pane pane;
        const char* title;
    } cases[] = {
        {Tab{Tab::Kind::general}, Pane::general, "General"},
        {Tab{Tab::Kind::shortcuts}, Pane::shortcuts, "Shortcuts"},
        {Tab::exclusionRules(false), Pane::exclusionRules, "Exclusion Rules"},
        {Tab::exclusionRules(true), Pane::exclusionRules, "Exclusion Rules"},
        {Tab{Tab::Kind::sync}, Pane::sync, "Sync"},
        {Tab{Tab::Kind::about}, Pane::about, "About"},
    };
    // All requests go to the same window, so each pass after the first also tests the switch away
    // from the pane before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        PreferencesWindowController* controller = open(c.tab);
        ASSERT_TRUE(controller);
        EXPECT_TRUE(controller->window()->isVisible());
        EXPECT_EQ(controller->window()->objectName(), "Settings");
        EXPECT_EQ(controller->window()->windowTitle(), c.title);
        EXPECT_EQ(controller->shownPane(), c.pane);
        EXPECT_TRUE(controller->toolbarItem(c.pane)->isChecked());
        EXPECT_EQ(controller->window()->centralWidget(), controller->paneView(c.pane));
        // Adding up the flags catches an item left checked from the previous pane, which the check
        // on the requested item alone would miss.
        int checked = 0;
        for (QAction* item : controller->toolbar()->actions())
            checked += item->isChecked();
        EXPECT_EQ(checked, 1);
    }
    // One window for every request.
    int windows = 0;
    // The list includes hidden windows, so a second settings window would be counted even if it
    // were never shown.
    for (QWidget* w : QApplication::topLevelWidgets())
        windows += w->objectName() == "Settings";
    EXPECT_EQ(windows, 1);
}

TEST_F(PreferencesWindowTest, TheToolbarHoldsSevenPanesAndReachesAdvancedAndLabs)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::general));
    QStringList labels, identifiers;
    for (QAction* item : controller->toolbar()->actions()) {
        labels << item->text();
        identifiers << item->objectName();
        // The symbols are made for the panes; an item without one would leave only its text in the
        // toolbar.
        EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString();
    }
    EXPECT_EQ(labels, QStringList({"General", "Shortcuts", "Exclusion Rules", "Sync", "Advanced", "Labs", "About"}));
    EXPECT_EQ(identifiers, QStringList({"general", "shortcuts", "excludeRules", "sync", "advanced", "labs", "about"}));
    // No request names Advanced or Labs; the toolbar does.
    for (Tab::Kind kind : {Tab::Kind::exclusionRules, Tab::Kind::general, Tab::Kind::shortcuts, Tab::Kind::sync,
                           Tab::Kind::about}) {
        const Pane pane = PreferencesWindowController::pane(Tab{kind});
        EXPECT_NE(pane, Pane::advanced);
        EXPECT_NE(pane, Pane::labs);
    }
    // Finds the button the toolbar made for the action, so the click takes the same way as a
    // person's. The Advanced item further down is triggered directly and must have the same
    // effect.
    auto* button = qobject_cast<QToolButton*>(controller->toolbar()->widgetForAction(controller->toolbarItem(Pane::labs)));
    ASSERT_TRUE(button);
    button->click();
    EXPECT_EQ(controller->shownPane(), Pane::labs);
    EXPECT_EQ(controller->window()->windowTitle(), "Labs");
    EXPECT_TRUE(qobject_cast<LabsViewController*>(controller->window()->centralWidget()));
    controller->toolbarItem(Pane::advanced)->trigger();
    EXPECT_EQ(controller->window()->windowTitle(), "Advanced");
    // Switching by the action has to release the item checked before, as switching by a click
    // does.
    EXPECT_FALSE(controller->toolbarItem(Pane::labs)->isChecked());
}

TEST_F(PreferencesWindowTest, PanesAreMadeOnceAndSizeTheWindow)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::shortcuts));
    QWidget* shortcuts = controller->paneView(Pane::shortcuts);
    const QSize shortcutsSize = controller->window()->size();
    // A pane is made when it is first shown. Asking for one that has not been shown gives null and
    // does not create it.
    EXPECT_EQ(controller->paneView(Pane::labs), nullptr);

    // The shown pane again: the same view, the same size.
    controller->toolbarItem(Pane::shortcuts)->trigger();
    EXPECT_EQ(controller->paneView(Pane::shortcuts), shortcuts);
    EXPECT_EQ(controller->window()->size(), shortcutsSize);

    controller->showLabs();
    QWidget* labs = controller->paneView(Pane::labs);
    ASSERT_TRUE(labs);
    // Guards the size checks that follow: if both panes were equally high, a window that never
    // resized would pass them.
    EXPECT_NE(controller->window()->height(), shortcutsSize.height());
    // The window is as high as the toolbar and the pane.
    EXPECT_EQ(controller->window()->height(), controller->toolbar()->sizeHint().height() + labs->height());
    EXPECT_FALSE(shortcuts->isVisible());

    controller->showShortcuts();
    EXPECT_EQ(controller->paneView(Pane::shortcuts), shortcuts);
    // The hidden pane is kept for the next visit, so what it holds survives a switch to another
    // pane and back.
    EXPECT_EQ(controller->paneView(Pane::labs), labs);
    // The window also shrinks or grows back, so a pane's size does not depend on which one was
    // shown before it.
    EXPECT_EQ(controller->window()->size(), shortcutsSize);
}

// Each pane's own symbol, in the text colour of the palette: a light one
// and a dark one, where a theme's red or stop-sign icons meant the wrong thing.
TEST_F(PreferencesWindowTest, PaneSymbolsAreDrawnInTheTextColourOfThePalette)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::general));
    // Starts from the window's own palette and replaces only the two roles that matter here,
    // background and button text.
    QPalette dark = controller->window()->palette();
    dark.setColor(QPalette::Window, QColor(0x24, 0x24, 0x24));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    QPalette light = dark;
    light.setColor(QPalette::Window, QColor(0xf6, 0xf5, 0xf4));
    light.setColor(QPalette::ButtonText, QColor(0x1e, 0x1e, 0x1e));
    for (const QPalette& palette : {dark, light}) {
        // Set on the open window, so the symbols have to follow a theme change and not only the
        // palette the window was made with.
        controller->window()->setPalette(palette);
        QSet<QByteArray> shapes;
        for (const Pane pane : {Pane::general, Pane::shortcuts, Pane::exclusionRules, Pane::sync, Pane::advanced,
                                Pane::labs, Pane::about}) {
            // A ratio of 1.0 fixes the image at 24 by 24 pixels on any screen. ARGB32 is not
            // premultiplied, so the colour of a pixel can be compared directly with the palette's.
            const QImage image = controller->toolbarItem(pane)->icon().pixmap(QSize(24, 24), 1.0).toImage().convertToFormat(
                QImage::Format_ARGB32);
            int drawn = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Smoothed edges are partly transparent and their colour may be rounded, so
                    // only nearly opaque pixels are compared.
                    if (c.alpha() < 250)
                        continue;
                    ++drawn;
                    EXPECT_EQ(c.rgb(), palette.color(QPalette::ButtonText).rgb()) << int(pane) << " at " << x << "," << y;
                }
            }
            // An empty icon would pass the colour check, having no pixel to compare. This makes
            // sure something was drawn.
            EXPECT_GT(drawn, 20) << int(pane);
            // The bytes are copied, so they stay valid after the image is gone. Equal images
            // collapse to one entry in the set, which makes the count below the number of
            // different symbols.
            shapes.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
        }
        EXPECT_EQ(shapes.size(), 7) << "one symbol per pane";
    }
}

TEST_F(PreferencesWindowTest, EveryPaneHasTheWindowsOneWidth)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::general));
    const int width = controller->window()->width();
    // General comes last because it is already shown at the start; this way it too is reached by a
    // real switch.
    for (const Pane pane : {Pane::shortcuts, Pane::exclusionRules, Pane::sync, Pane::advanced, Pane::labs, Pane::about,
                            Pane::general}) {
        auto* button = qobject_cast<QToolButton*>(controller->toolbar()->widgetForAction(controller->toolbarItem(pane)));
        ASSERT_TRUE(button);
        button->click();
        // Stops here if the click did not switch, since the width check would then pass on the
        // previous pane.
        ASSERT_EQ(controller->shownPane(), pane);
        EXPECT_EQ(controller->window()->width(), width) << controller->window()->windowTitle().toStdString();
    }
}

TEST_F(PreferencesWindowTest, ClosingLetsTheWindowGoAndTheNextOneMakesNewPanes)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::general));
    controller->showLabs();
    auto* labs = qobject_cast<LabsViewController*>(controller->paneView(Pane::labs));
    ASSERT_TRUE(labs);
    EXPECT_FALSE(labs->aggregateFilesButton()->isChecked());
    // Changed behind the open window: the open pane does not follow.
    settings->setBool(key(AppSettingsKey::enableAggregate), true);
    // Lets any queued update arrive first, so that the unchanged box is not merely one that had no
    // time to change.
    QApplication::processEvents();
    EXPECT_FALSE(labs->aggregateFilesButton()->isChecked());

    QList<WindowViewModel::WindowType> sent;
    // The list is declared before the subscription that writes to it, so it is destroyed after it.
    auto subscription = model.showWindow.publisher().sink([&](const WindowViewModel::WindowType& r) { sent << r; });
    // QPointer turns null when its object is destroyed, so deletion can be observed without
    // touching a dangling pointer.
    QPointer<QWidget> window = controller->window();
    QPointer<QWidget> oldPane = labs;
    window->close();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].kind, WindowViewModel::WindowType::Kind::close);
    EXPECT_EQ(sent[0].window, window);
    // The window and its pane need not be gone when close() returns, so the test waits while
    // events are handled.
    EXPECT_TRUE(waitUntil([&] { return !window && !oldPane; }));
    EXPECT_EQ(requests->preferencesWindowController(), nullptr);

    controller = open(tab(Tab::Kind::general));
    controller->showLabs();
    // The old pane was deleted, so the pointer has to be fetched again from the new window. The
    // new pane reads the value stored while the first window was open.
    labs = qobject_cast<LabsViewController*>(controller->paneView(Pane::labs));
    ASSERT_TRUE(labs);
    EXPECT_TRUE(labs->aggregateFilesButton()->isChecked());
}

TEST_F(PreferencesWindowTest, TheShownPaneIsPainted)
{
    PreferencesWindowController* controller = open(tab(Tab::Kind::shortcuts));
    const QImage image = controller->window()->grab().toImage();
    // A grab is measured in device pixels: at a ratio of 2, a window 600 wide gives an image 1200
    // wide.
    ASSERT_EQ(image.size(), controller->window()->size() * image.devicePixelRatio());
    // The toolbar's checked item is drawn apart from its neighbours, and the
    // pane below holds text: the image is far from one colour.
    QSet<QRgb> colours;
    // Every third pixel in both directions, about a ninth of the image, is enough to tell a
    // painted pane from a blank one.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20);
    const QRect checked = controller->toolbar()->actionGeometry(controller->toolbarItem(Pane::shortcuts));
    const QRect unchecked = controller->toolbar()->actionGeometry(controller->toolbarItem(Pane::general));
    const QImage toolbar = controller->toolbar()->grab().toImage();
    // Compares the same spot near the corner of both items, so the difference comes from how the
    // checked item is drawn.
    EXPECT_NE(toolbar.pixel(checked.left() + 3, checked.top() + 3), toolbar.pixel(unchecked.left() + 3, unchecked.top() + 3));
}

// An error line shown in the Sync pane makes the window taller, not the pane clipped.
TEST_F(PreferencesWindowTest, TheSyncPaneGrowsWithItsErrorLine)
{
    auto location = freshSuite();
    // Keeps the password typed below in memory, away from the real keyring.
    auto secrets = platform::cloud::SecretStore::makeInMemory();
    PreferencesEnvironment environment{settings, [this] { return folder.path(); }};
    environment.makeSyncPane = [&] {
        SyncPaneEnvironment sync;
        sync.settings = settings;
        sync.locationDefaults = location.get();
        sync.secrets = secrets.get();
        sync.keyringAvailable = [] { return true; };
        // Answers as a server that cannot be reached, without using the network. The message is
        // long on purpose of the test: the error line must need noticeable height.
        sync.checkWebDav = [](const QUrl&, const QString&, const QString&) {
            return WebDavFolderCheck{WebDavFolderCheck::Outcome::refused,
                                     QStringLiteral("Velmo could not reach the server (Connection refused). Check the "
                                                    "address and the network, then connect again.")};
        };
        return new SyncViewController(sync);
    };
    // Replaces the object made in SetUp, because the environment is handed over at construction.
    // This has to happen before the first open().
    requests = std::make_unique<PreferencesWindowRequests>(model, environment);
    PreferencesWindowController* controller = open(tab(Tab::Kind::sync));
    QWidget* window = controller->window();
    auto* pane = qobject_cast<SyncViewController*>(controller->paneView(Pane::sync));
    ASSERT_TRUE(pane);
    const int before = window->height();
    pane->locationButton(SyncViewController::LocationKind::webDav)->click();
    QTest::keyClicks(pane->urlField(), QStringLiteral("https://dav.example.org/velmo/"));
    QTest::keyClicks(pane->passwordField(), QStringLiteral("secret"));
    pane->connectButton()->click();
    // isVisibleTo asks whether the label would show along with its pane, so it does not depend on
    // the state of the window.
    ASSERT_TRUE(waitUntil([&] { return pane->locationProblemLabel()->isVisibleTo(pane); }));
    // The window may grow only after the label has appeared, so the two are waited for separately.
    ASSERT_TRUE(waitUntil([&] { return window->height() > before; })) << before;
    QCoreApplication::processEvents();
    // A taller window is not enough: one that grew by less than the message needs would still cut
    // off its text.
    testsupport::expectNoLabelClipped(window);
    // Saves a picture for looking at, and nothing is checked on it. Unless the variable names
    // another folder, it goes to the temporary one and disappears with it.
    window->grab().save(qEnvironmentVariable("VELMO_GRAB_FOLDER", folder.path()) + QStringLiteral("/sync-pane-error.png"));
}

TEST_F(PreferencesWindowTest, ExclusionRulesRequestSelectsTheByContentTabEachTime)
{
    // The first pass opens the window, the second meets one already open with another tab
    // selected.
    for (int i = 0; i < 2; ++i) {
        PreferencesWindowController* controller = open(Tab::exclusionRules(true));
        auto* pane = qobject_cast<ExclusionRulesViewController*>(controller->paneView(Pane::exclusionRules));
        ASSERT_TRUE(pane);
        ASSERT_EQ(pane->tabView()->count(), 3);
        EXPECT_EQ(pane->tabView()->currentIndex(), 1);
        EXPECT_EQ(pane->tabView()->currentWidget(), pane->byContentTab());
        // Moves away from the tab just checked; otherwise the second pass would succeed even if
        // the request selected nothing.
        pane->tabView()->setCurrentIndex(2);
    }
    PreferencesWindowController* controller = open(Tab::exclusionRules(false));
    auto* pane = qobject_cast<ExclusionRulesViewController*>(controller->paneView(Pane::exclusionRules));
    // The plain request leaves the tab alone. The loop ended on index 2, so it is still 2 here,
    // neither 1 from the last request nor 0.
    EXPECT_EQ(pane->tabView()->currentIndex(), 2);
}
