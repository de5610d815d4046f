/*
 * Drives a PasteViewController with real Qt events and checks what it passes on to a browser that
 * only records its calls. Tests write to the WindowViewModel (selected list, query text, flags) or
 * send one of its commands, let the event loop deliver the change, then read the browser's log,
 * the header's widgets or the focus. Most effects arrive through the loop, so an expectation
 * placed before drain() would still see the former state; search mode and quick insert are the
 * exceptions checked without it. The recorded calls pile up, so tests clear them before the step
 * they measure.
 */
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Panel/SmallPanelViews.h"
#include "Velmo/Panel/tests/PanelTestSupport.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolButton>

namespace {

// Spins the main loop until queued deliveries are through.
void drain()
{
    // One pass may not be enough, because handling one event can queue the next, as when a state
    // change leads to a new browser and that to a focus change.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

PasteListRef listRef(const char* uri) { return {QByteArray(uri), PasteListType::normal}; }

// A panel content whose lists have styles by URI, with recording browsers.
struct Content {
    // The order of these members matters. The controller takes a reference to the state, and its
    // callbacks use styles and built through this, so all three must be constructed before it and
    // outlive it.
    WindowViewModel state{paneltests::freshSuite()};
    QMap<QByteArray, ItemCellLayout> styles;
    int built = 0;
    PasteViewController controller{
        state, nullptr,
        [this](WindowViewModel&, ItemCellLayout style, QWidget* parent) -> PasteItemBrowser* {
            ++built;
            return new RecordingItemBrowser(style, parent);
        },
        [this](const std::optional<PasteListRef>& list) {
            // No list at all and a URI without an entry both give the list style, so tests that
            // leave styles empty get a list browser.
            return list ? styles.value(list->objectIDURI, ItemCellLayout::list) : ItemCellLayout::list;
        }};

    // Null while the controller has no browser. Tests that dereference the result drain first, so
    // that the first browser is there.
    RecordingItemBrowser* browser() const { return dynamic_cast<RecordingItemBrowser*>(controller.pasteItemBrowser()); }
};

TEST(PasteViewController, SameStyleListRefetchesAnotherStyleBuildsANewBrowser)
{
    Content c;
    c.styles = {{"x-coredata://s/PasteList/p1", ItemCellLayout::list}, {"x-coredata://s/PasteList/p2", ItemCellLayout::grid}};
    drain();
    ASSERT_EQ(c.built, 1);
    RecordingItemBrowser* first = c.browser();
    first->calls.clear();

    // p1 has the same style as the initial state without a list, so the browser is kept and only
    // told to fetch again from the top.
    c.state.selectedList = listRef("x-coredata://s/PasteList/p1");
    drain();
    EXPECT_EQ(c.browser(), first);
    EXPECT_EQ(first->calls, QStringList{"refreshFetchedResults x-coredata://s/PasteList/p1 top"});

    // This is a new PasteListRef with equal contents, so the selection is compared by value and
    // the log stays at one entry.
    c.state.selectedList = listRef("x-coredata://s/PasteList/p1");
    drain();
    EXPECT_EQ(first->calls.size(), 1) << "selecting the selected list again does nothing";

    // The pointer is guarded because the replaced browser is deleted some time after the switch,
    // not during it. The raw pointer first must not be used from here on.
    QPointer<QWidget> old = first;
    c.state.selectedList = listRef("x-coredata://s/PasteList/p2");
    drain();
    EXPECT_EQ(c.built, 2);
    ASSERT_NE(c.browser(), nullptr);
    EXPECT_EQ(c.browser()->cellStyle(), ItemCellLayout::grid);
    // The new browser is made for the new list already, so it gets no refresh command on top.
    EXPECT_TRUE(c.browser()->calls.isEmpty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return old.isNull(); })) << "the old browser goes away";
}

TEST(PasteViewController, OneQueryChangePerNewSetOfTerms)
{
    Content c;
    drain();
    c.browser()->calls.clear();
    // Spaces at the end or doubled between words leave the terms as they were, so no fetch
    // follows. The order of the words does count: "42 inv" after "inv 42" fetches again. Emptying
    // the text is a change once, and the second empty text is none.
    const struct {
        const char* text;
        bool refetch;
    } steps[] = {
        {"inv", true}, {"inv ", false}, {"inv 42", true}, {"inv  42", false}, {"42 inv", true}, {"", true}, {"", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        c.state.queryText = QString::fromUtf8(s.text);
        drain();
        EXPECT_EQ(c.browser()->calls.size(), s.refetch ? 1 : 0);
        c.browser()->calls.clear();
    }
}

TEST(PasteViewController, SearchModeFollowsFocusAndText)
{
    Content c;
    // Focus or text alone is enough for search mode; it ends only when both are gone, as in the
    // third row.
    const struct {
        bool focused;
        const char* text;
        bool inSearchMode;
    } rows[] = {
        {true, "", true}, {false, "abc", true}, {false, "", false}, {true, "abc", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // There is no drain in this loop on purpose: the mode has to be right as soon as either
        // assignment returns.
        c.state.searchTextFieldFocused = r.focused;
        c.state.queryText = QString::fromUtf8(r.text);
        EXPECT_EQ(c.state.inSearchMode(), r.inSearchMode) << "recomputed at once";
    }
}

TEST(PasteViewController, HeaderButtonsAndHeightFollowTheWindowKind)
{
    Content c;
    // The height depends on the standalone flag alone: 110 with it, 90 without. The pin shows when
    // either flag is set, and the window button only when neither is, so exactly one of the two is
    // visible in each row.
    const struct {
        bool standalone, newPin;
        int height;
        bool pinShown, windowShown;
    } rows[] = {
        {false, false, 90, false, true},
        {true, false, 110, true, false},
        {false, true, 90, true, false},
        {true, true, 110, true, false},
    };
    c.controller.resize(600, 400);
    // isVisible() is false for a child of a hidden window, so the button checks need the
    // controller shown.
    c.controller.show();
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.standalone << r.newPin);
        c.state.isStandaloneWindow = r.standalone;
        c.state.enableNewPinFeature = r.newPin;
        drain();
        EXPECT_EQ(c.controller.headerView()->height(), r.height);
        EXPECT_EQ(c.controller.pinButton()->isVisible(), r.pinShown);
        EXPECT_EQ(c.controller.windowButton()->isVisible(), r.windowShown);
    }
    c.state.isPinned = true;
    drain();
    EXPECT_EQ(c.controller.pinButton()->property("imageName").toString(), "PinnedButton");

    int toggles = 0, windows = 0;
    // Holds both subscriptions until the end of the test. It is declared after the counters so
    // that it goes before them.
    std::vector<platform::Cancellable> bag;
    bag.push_back(c.state.toggleAlwaysOnTop.publisher().sink([&](auto) { ++toggles; }));
    bag.push_back(c.state.showWindow.publisher().sink([&](const WindowViewModel::WindowType& t) {
        // The comparison adds 0 or 1, so a request for another kind of window would leave the
        // count at 0.
        windows += t.kind == WindowViewModel::WindowType::Kind::standaloneWindow;
    }));
    QTest::mouseClick(c.controller.pinButton(), Qt::LeftButton);
    // The last row left both flags on, which the pin click above needed. The window button can be
    // clicked only after both are off again.
    c.state.isStandaloneWindow = false;
    c.state.enableNewPinFeature = false;
    drain();
    QTest::mouseClick(c.controller.windowButton(), Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(windows, 1);
}

TEST(PasteViewController, BrowserCommandsReachTheBrowser)
{
    Content c;
    drain();
    c.browser()->calls.clear();
    // The mode change is delivered through the loop but the key command directly. That is why the
    // log below has performQuickInsert ahead of toggleQuickInsertMode, although the mode was set
    // first.
    c.state.quickInsertMode = QuickInsertMode(1);
    c.state.performQuickInsert.send(VelmoKeyCode::keyA);
    EXPECT_EQ(c.browser()->calls, QStringList{"performQuickInsert 0"}) << "quick insert runs at once";
    c.state.resetItemsToTop.send(platform::Unit{});
    drain();
    EXPECT_EQ(c.browser()->calls,
              (QStringList{"performQuickInsert 0", "toggleQuickInsertMode 1 1", "resetItemsToTop"}));
}

TEST(PasteViewController, TypingInTheGridMovesTextToTheSearchFieldAndQuittingClearsIt)
{
    Content c;
    c.controller.resize(600, 400);
    c.controller.show();
    // A widget reports focus only while its window is the active one, so the focus checks must
    // wait for this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&c.controller));
    drain();
    EXPECT_TRUE(c.browser()->hasFocus()) << "the item grid has focus when the content shows";

    // The letter typed in the grid must not get lost: it lands in the field with the cursor behind
    // it, so the next letter typed follows it.
    c.state.focusSearchField.send(QStringLiteral("a"));
    drain();
    EXPECT_TRUE(c.controller.searchField()->hasFocus());
    EXPECT_EQ(c.controller.searchField()->text(), "a");
    EXPECT_EQ(c.controller.searchField()->cursorPosition(), 1);
    EXPECT_EQ(c.state.queryText(), "a");
    EXPECT_TRUE(c.state.inSearchMode());

    // Quitting clears the text and moves the focus to the browser. Both are needed, as either one
    // left over would keep search mode on.
    c.state.quitSearchMode.send(platform::Unit{});
    drain();
    EXPECT_EQ(c.controller.searchField()->text(), "");
    EXPECT_EQ(c.state.queryText(), "");
    EXPECT_TRUE(c.browser()->hasFocus());
    EXPECT_FALSE(c.state.inSearchMode());
}

} // namespace

namespace {

TEST(PasteViewController, TheSettingsButtonPopsUpTheMainMenuBelowItself)
{
    {
        Content without;
        EXPECT_FALSE(without.controller.preferencesButton()->isEnabled()) << "no menu, no button to press";
    }
    // Content builds state and controller together, which leaves no moment to set the menu builder
    // in between. This test therefore makes its own pair and sets the builder before the
    // controller sees the state.
    WindowViewModel state(paneltests::freshSuite());
    int built = 0;
    state.mainMenuBuilder = [&](QWidget* parent) {
        ++built;
        auto* menu = new QMenu(parent);
        menu->addAction(QStringLiteral("Stop Monitoring Clipboard"));
        return menu;
    };
    PasteViewController controller(state, nullptr, [](WindowViewModel&, ItemCellLayout style, QWidget* parent) -> PasteItemBrowser* {
        return new RecordingItemBrowser(style, parent);
    });
    controller.resize(360, 600);
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller));
    QToolButton* button = controller.preferencesButton();
    ASSERT_TRUE(button->isEnabled());
    // The click returns while the menu is still open. A menu run in a loop of its own would hold
    // the test here until it closed.
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<QMenu> menu = controller.mainMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(testsupport::waitUntil([&] { return menu->isVisible(); }));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(menu->actions().value(0)->text(), QStringLiteral("Stop Monitoring Clipboard"));
    const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
    EXPECT_EQ(menu->geometry().topLeft(), below);
    menu->close();
    // Closing only schedules the deletion. Sending the deferred deletes by hand carries it out
    // now, and the guarded pointer turns null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(menu) << "a closed menu goes";
}

} // namespace

// The header's buttons say what they do and show Velmo's own symbols, which
// stand out from the header in a light and in a dark palette.
TEST(PasteViewController, HeaderButtonsHaveTooltipsAndSymbolsThatReadInBothPalettes)
{
    // The lightness of the window is 240 here and 32 in the dark palette, with button text at 0
    // and 238. Symbols drawn in the text colour thus differ by 240 and 206, both well over the 150
    // asked for below.
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    light.setColor(QPalette::Button, QColor(0xF0, 0xF0, 0xF0));
    light.setColor(QPalette::ButtonText, Qt::black);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Button, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    Content c;
    c.controller.resize(600, 400);
    c.controller.show();
    drain();
    for (const QPalette& palette : {light, dark}) {
        // The buttons inherit the controller's palette. The drain lets them react to the change
        // before their icons are read.
        c.controller.setPalette(palette);
        drain();
        const QColor background = palette.color(QPalette::Window);
        for (QToolButton* button : {c.controller.windowButton(), c.controller.preferencesButton()}) {
            SCOPED_TRACE(button->objectName().toStdString());
            EXPECT_FALSE(button->toolTip().isEmpty());
            const QImage symbol = button->icon().pixmap(QSize(16, 16), 1.0).toImage();
            ASSERT_FALSE(symbol.isNull());
            // The most opaque stroke pixel, laid over the header.
            QColor ink = background;
            // Starting at 0 skips fully transparent pixels. An icon with nothing drawn keeps ink
            // at the background colour and fails both checks below.
            int strongest = 0;
            for (int y = 0; y < symbol.height(); ++y)
                for (int x = 0; x < symbol.width(); ++x)
                    if (const QColor p = symbol.pixelColor(x, y); p.alpha() > strongest) {
                        strongest = p.alpha();
                        ink = p;
                    }
            EXPECT_GT(strongest, 200) << "a solid stroke";
            // Lightness takes no account of alpha, so a faint pixel could pass this check alone;
            // the bound on strongest above rules that out.
            EXPECT_GT(std::abs(ink.lightness() - background.lightness()), 150);
        }
    }
    c.state.isPinned = true;
    drain();
    EXPECT_FALSE(c.controller.pinButton()->toolTip().isEmpty());
}
