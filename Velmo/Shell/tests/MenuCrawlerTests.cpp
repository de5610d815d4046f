// Every menu of the running Velmo, opened and chosen from as a person does:
// a right click or a click at the place the accessibility tree gives, each
// enabled entry in turn, what it opens answered with Escape (the window
// manager's close when Escape does not), then Velmo still running and its
// panel still opening. The table below names every entry each menu shows;
// one it does not name fails the test, so that new commands get crawled.

#include "TestSupport/Crawl.h"

#include <gtest/gtest.h>

#include <set>

using namespace journey;

namespace {

// What choosing an entry does.
enum class Opens {
    nothing,  // a setting changes, nothing comes on screen
    window,   // a window of Velmo, named in `window`
    submenu,  // a menu of its own: its entries are listed, not chosen
    editor,   // an editor or popup in the panel, answered with Escape
    quits,    // Velmo ends, with status 0
    skipped,  // not chosen: its journey proves it (the reason in `window`)
};

struct Entry {
    const char* name;
    Opens opens;
    const char* window = "";
};

struct Menu {
    const char* name;
    std::vector<Entry> entries;
};

// Every menu the crawler opens and the entries it shows there, top to
// bottom. Entry texts are the program's own; keep them here only.
const std::vector<Menu>& menus()
{
    // The tray icon's menu and the panel's main menu are one.
    static const std::vector<Entry> mainMenu = {
        {"Stop Monitoring Clipboard", Opens::nothing},
        {"Clipboard Monitoring Interval", Opens::submenu},
        {"Database View", Opens::window, "Database"},
        {"Clipboard Viewer", Opens::window, "Clipboard Viewer"},
        {"Settings…", Opens::window, "General"},
        {"Start at Login", Opens::nothing},
        {"About", Opens::window, "About"},
        {"Send Feedback", Opens::window, "alert: Velmo"},
        {"Quit", Opens::quits},
    };
    // From the panel, Send Feedback's alert shows the fault of Save Text's
    // dialog (its journey).
    static const std::vector<Entry> panelMainMenu = [] {
        std::vector<Entry> entries = mainMenu;
        for (Entry& entry : entries)
            if (QLatin1String(entry.name) == QLatin1String("Send Feedback"))
                entry = {"Send Feedback", Opens::skipped, "the panel stays after its alert"};
        return entries;
    }();
    // The tray's menu starts with the entry that opens the panel.
    static const std::vector<Entry> trayMenu = [] {
        std::vector<Entry> entries = {{"Open Velmo", Opens::editor}};
        entries.insert(entries.end(), mainMenu.begin(), mainMenu.end());
        return entries;
    }();
    static const std::vector<Menu> table = {
        {"tray", trayMenu},
        {"main", panelMainMenu},
        {"item: text",
         {
             {"Paste to Copier", Opens::nothing},
             {"Paste As", Opens::submenu},
             {"Copy", Opens::nothing},
             {"Copy As", Opens::submenu},
             {"Add Title", Opens::editor},
             // Fault: once the dialog it opens over the panel is answered, Escape
             // no longer hides the panel (DISABLED_AnsweringADialogOfThePanelKeepsEscapeWorking).
             {"Save Text", Opens::skipped, "the panel stays after its dialog"},
             // The editor's window has no title yet.
             {"Edit Text", Opens::window, "[frame] Editor"},
             {"Add To List", Opens::submenu},
             {"Add Exclusion Rule…", Opens::window, "Exclusion"},
             // The quick preview is a popup of the panel, no window.
             {"Preview", Opens::editor},
             // Fault: closing the pinned window leaves a panel that nothing can
             // hide (DISABLED_PinnedWindowClosedThenEscapeHidesThePanel).
             {"Open in Pinned Window", Opens::skipped, "its journey"},
             // Opens a menu of its own (where to share to), not yet walked.
             {"Share", Opens::skipped, "a menu of its own"},
             {"Delete", Opens::nothing},
         }},
        {"list tab: All",
         {
             // The same fault as Save Text's.
             {"Empty Items", Opens::skipped, "the panel stays after its alert"},
             {"Database View", Opens::window, "Database"},
             // The other lists of a new store: each selects its list.
             {"📌", Opens::nothing},
             {"Today", Opens::nothing},
             {"Text", Opens::nothing},
             // Not crawled yet: choosing Text scrolls the tab strip, and the
             // All tab, still placed there by the tree, is out of sight.
             {"Image", Opens::skipped, "the All tab's menu no longer opens"},
             {"Link", Opens::skipped, "the All tab's menu no longer opens"},
         }},
    };
    return table;
}

const Menu& menu(const char* name)
{
    for (const Menu& m : menus())
        if (QLatin1String(m.name) == QLatin1String(name))
            return m;
    ADD_FAILURE() << "no menu " << name << " in the table";
    static const Menu none{"", {}};
    return none;
}

// The names of the menu entries on screen now, top to bottom.
QStringList shownEntries(Session& s)
{
    QStringList names;
    for (const AccessibleNode& node : s.tree->menuEntries())
        names << node.name.section(QLatin1Char('\t'), 0, 0);
    return names;
}

using OpenMenu = std::function<::testing::AssertionResult(Session&)>;

// Opens the menu with `open`, checks its entries against the table, then
// chooses each enabled one in turn.
void crawl(Session& s, const char* name, const OpenMenu& open)
{
    const Menu& expected = menu(name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(open(s));
    QStringList rows;
    for (const Entry& entry : expected.entries)
        rows << QString::fromUtf8(entry.name);
    const QStringList shown = shownEntries(s);
    for (const QString& entry : shown)
        EXPECT_TRUE(rows.contains(entry)) << "the " << name << " menu shows \"" << qPrintable(entry)
                                          << "\", which the crawler's table does not name";
    for (const QString& row : rows)
        EXPECT_TRUE(shown.contains(row)) << "the " << name << " menu no longer shows \"" << qPrintable(row) << "\"";
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));

    for (const Entry& entry : expected.entries) {
        if (entry.opens == Opens::skipped)
            continue;
        SCOPED_TRACE(entry.name);
        const QString entryName = QString::fromUtf8(entry.name);
        ASSERT_TRUE(open(s));
        AccessibleNode node;
        ASSERT_TRUE(s.waitFor(testsupport::menuEntryNamed(entryName), entryName, &node));
        if (!node.enabled) {
            key(QStringLiteral("Escape"));
            ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
            continue;
        }
        ASSERT_TRUE(click(node.centre()));
        switch (entry.opens) {
        case Opens::nothing:
            ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout())) << "the menu stays after a click on its entry";
            break;
        case Opens::window:
            ASSERT_TRUE(s.waitFor(windowNamed(QString::fromUtf8(entry.window)), QStringLiteral("window \"%1\"").arg(entry.window)))
                << "windows:\n" << qPrintable(topLevelWindows(s));
            ASSERT_TRUE(answer(s, QString::fromUtf8(entry.window)));
            break;
        case Opens::submenu:
            // A click on a submenu's entry keeps the menu; Escape twice closes both.
            ASSERT_TRUE(waitUntil([&] { return s.tree->menuEntries().size() > std::size_t(shown.size()); }, stepTimeout()))
                << "no submenu under \"" << entry.name << "\"";
            key(QStringLiteral("Escape"));
            key(QStringLiteral("Escape"));
            ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
            break;
        case Opens::editor:
            ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
            key(QStringLiteral("Escape"));
            break;
        case Opens::quits:
            ASSERT_TRUE(s.velmo->waitForExit(stepTimeout())) << "Quit did not end Velmo";
            EXPECT_EQ(s.velmo->process.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(s.velmo->process.exitCode(), 0) << s.velmo->output.right(8000).constData();
            EXPECT_FALSE(testsupport::hasSanitizerReport(s.velmo->output)) << s.velmo->output.right(20000).constData();
            return;
        case Opens::skipped:
            break;
        }
        ASSERT_TRUE(panelStillOpens(s));
    }
}

} // namespace

TEST(MenuCrawler, TrayMenu)
{
    Session s(QStringLiteral("tray-menu"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("the first copy of the day"));
    crawl(s, "tray", [](Session& session) { return session.openTrayMenu(); });
    saveScreen(QStringLiteral("crawler-tray.png"));
}

namespace {

// The panel open (by its shortcut when it is not), then a click on the
// node `target` names there, with `button`.
OpenMenu inPanel(const NodePredicate& target, const QString& what, int button)
{
    return [target, what, button](Session& s) -> ::testing::AssertionResult {
        if (!s.panelOpen())
            if (::testing::AssertionResult opened = s.openPanel(); !opened)
                return opened;
        return s.openMenuOn(target, what, button);
    };
}

} // namespace

TEST(MenuCrawler, PanelMainMenu)
{
    Session s(QStringLiteral("main-menu"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("the first copy of the day"));
    crawl(s, "main", inPanel(testsupport::withRoleAndName(QStringLiteral("push button"), QStringLiteral("Menu")),
                             QStringLiteral("Menu button"), 1));
}

TEST(MenuCrawler, ItemMenus)
{
    Session s(QStringLiteral("item-menus"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    crawl(s, "item: text", inPanel(firstItem(), QStringLiteral("the newest item"), 3));
}

TEST(MenuCrawler, ListTabMenus)
{
    Session s(QStringLiteral("list-tabs"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    crawl(s, "list tab: All", inPanel(label(QStringLiteral("All")), QStringLiteral("the All tab"), 3));
}
