// The About pane in the settings window: debug mode when Alt is held as the
// pane is chosen, kept when it comes back without Alt, one view at a time,
// following the pane's size.

#include "TestSupport/TestSupport.h"
#include "Velmo/Settings/AboutViewController.h"
#include "Velmo/Settings/PreferencesWindowController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

using Pane = PreferencesWindowController::Pane;
using Tab = WindowViewModel::PreferenceTab;
using settingstest::freshSuite;

namespace {

// Runs the settings window against fresh settings suites and a store at /dev/null. Member order
// matters: the context comes from the store, so it is declared after it, and requests is declared
// last so that it is destroyed before the settings, context and model it was built from.
class AboutPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferencesEnvironment environment{settings, [this] { return folder.path(); }};
        environment.about.context = context;
        // A fixed version makes the name label predictable: the first test expects "Velmo 2.4".
        environment.about.shortVersion = [] { return std::optional<QString>(QStringLiteral("2.4")); };
        requests = std::make_unique<PreferencesWindowRequests>(model, environment);
    }
    void choose(PreferencesWindowController* controller, Pane pane, Qt::KeyboardModifiers modifiers = {})
    {
        // Clicks the button the toolbar made for the pane's action, so the choice takes the path
        // of a real click, with the modifiers carried by the mouse events.
        QWidget* button = controller->toolbar()->widgetForAction(controller->toolbarItem(pane));
        QTest::mouseClick(button, Qt::LeftButton, modifiers);
        // The held key is let go again.
        QTest::mouseMove(button);
    }
    AboutViewController* pane(PreferencesWindowController* controller)
    {
        // Null when the About pane has no view or one of another class, so a test asserts the
        // result before relying on it.
        return qobject_cast<AboutViewController*>(controller->paneView(Pane::about));
    }

    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings = freshSuite();
    // No store loaded: the list stays empty.
    PersistenceController store{QStringLiteral("AboutPane"), QStringLiteral("/dev/null")};
    platform::ContextPtr context = store.viewContext();
    WindowViewModel model{freshSuite()};
    std::unique_ptr<PreferencesWindowRequests> requests;
};

} // namespace

// Visits the pane four times: plain, with Alt, plain, with Alt. The guarded pointers turn null
// when a view is destroyed, which is how a replaced view is told from a hidden one.
TEST_F(AboutPaneTest, AltAsThePaneIsChosenShowsTheDebugViewUntilTheWindowCloses)
{
    requests->showPreferences(Tab{Tab::Kind::about});
    PreferencesWindowController* controller = requests->preferencesWindowController();
    ASSERT_TRUE(pane(controller));
    QPointer<AboutView> normal = pane(controller)->aboutView();
    ASSERT_TRUE(normal);
    EXPECT_FALSE(normal->debugMode());
    EXPECT_EQ(normal->nameLabel()->text(), QStringLiteral("Velmo 2.4"));
    EXPECT_TRUE(normal->isVisible());

    // The pane is left before each new visit, so that clicking About is a change of pane again.
    choose(controller, Pane::general);
    choose(controller, Pane::about, Qt::AltModifier);
    QPointer<AboutView> debug = pane(controller)->aboutView();
    ASSERT_TRUE(debug);
    EXPECT_TRUE(debug->debugMode());
    EXPECT_TRUE(debug->statisticsList()->isVisible());
    EXPECT_FALSE(normal) << "replaced, not stacked";

    choose(controller, Pane::general);
    choose(controller, Pane::about);
    EXPECT_EQ(pane(controller)->aboutView(), debug) << "kept without Alt";

    choose(controller, Pane::general);
    choose(controller, Pane::about, Qt::AltModifier);
    // If the earlier debug view has been deleted, debug is null here and differs from any live
    // view.
    EXPECT_NE(pane(controller)->aboutView(), debug) << "a fresh one with Alt";
    EXPECT_TRUE(pane(controller)->aboutView()->debugMode());
    // Counts the views in the pane's whole object tree, so a replaced view left behind, even a
    // hidden one, would fail this.
    EXPECT_EQ(pane(controller)->findChildren<AboutView*>().size(), 1);
    EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("About"));
}

TEST_F(AboutPaneTest, TheViewFollowsThePanesSize)
{
    // The controller is used on its own, without the window or its toolbar, so the sizes come from
    // the pane alone.
    AboutViewController about({.context = context});
    about.show();
    EXPECT_EQ(about.size(), QSize(770, 320));
    EXPECT_EQ(about.aboutView()->geometry(), about.rect());
    about.resize(900, 400);
    // A visible widget gets its resize event within resize(), so the view's new geometry can be
    // read without running the event loop.
    EXPECT_EQ(about.aboutView()->geometry(), QRect(0, 0, 900, 400));
}
