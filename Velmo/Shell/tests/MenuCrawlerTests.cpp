// Every menu of the running Velmo, opened and chosen from as a person does:
// a right click or a click at the place the accessibility tree gives, each
// enabled entry in turn, what it opens answered with Escape (the window
// manager's close when Escape does not), then Velmo still running and its
// panel still opening. The table below names every entry each menu shows;
// one it does not name fails the test, so that new commands get crawled.

#include "TestSupport/Journey.h"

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
    static const std::vector<Entry> panelMainMenu = mainMenu;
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
             {"Save Text", Opens::window, "Save As"},
             // The editor's window has no title yet.
             {"Edit Text", Opens::window, "[frame] Editor"},
             {"Add To List", Opens::submenu},
             {"Add Exclusion Rule…", Opens::window, "Exclusion"},
             // The quick preview is a popup of the panel, no window.
             {"Preview", Opens::editor},
             // Its journey: PinnedWindowClosedThenEscapeHidesThePanel.
             {"Open in Pinned Window", Opens::skipped, "its journey"},
             // Opens a menu of its own (where to share to), not yet walked.
             {"Share", Opens::skipped, "a menu of its own"},
             {"Delete", Opens::nothing},
         }},
        {"list tab: All",
         {
             {"Empty Items", Opens::window, "All items will be removed"},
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

QString topLevelWindows(Session& s)
{
    QString text;
    for (const AccessibleNode& node : s.tree->snapshot())
        if (node.ancestors.isEmpty())
            text += QStringLiteral("  [%1] \"%2\"\n").arg(node.role, node.name);
    return text;
}

// A window of Velmo by (part of) its name; "[role] tool bar" names an
// untitled window by its role and the name of its tool bar, "alert: title"
// an alert by its whole title.
NodePredicate windowNamed(const QString& name)
{
    if (name.startsWith(QLatin1String("alert: "))) {
        const QString title = name.mid(7);
        return [title](const AccessibleNode& node) {
            return node.ancestors.isEmpty() && node.role == QLatin1String("alert") && node.name == title;
        };
    }
    if (name.startsWith(QLatin1Char('['))) {
        const QString role = name.mid(1, name.indexOf(QLatin1Char(']')) - 1);
        const QString toolBar = name.mid(name.indexOf(QLatin1Char(']')) + 2);
        return [role, toolBar](const AccessibleNode& node) {
            return node.windowRole == role && node.role == QLatin1String("tool bar") && node.name == toolBar;
        };
    }
    return [name](const AccessibleNode& node) {
        return node.ancestors.isEmpty() && node.windowRole != QLatin1String("popup menu") && node.name.contains(name);
    };
}

// Closes what an entry opened as a person would: Escape first, the window
// manager's close (Alt+F4 in openbox) when Escape does not.
::testing::AssertionResult answer(Session& s, const QString& window)
{
    key(QStringLiteral("Escape"));
    if (s.tree->waitForNone(windowNamed(window), 5000))
        return s.alive();
    key(QStringLiteral("alt+F4"));
    if (s.tree->waitForNone(windowNamed(window), stepTimeout()))
        return s.alive();
    if (::testing::AssertionResult up = s.alive(); !up)
        return up;
    return ::testing::AssertionFailure() << "the window \"" << qPrintable(window)
                                         << "\" stays after Escape and Alt+F4; windows:\n" << qPrintable(topLevelWindows(s));
}

NodePredicate searchField()
{
    return [](const AccessibleNode& n) {
        return n.role == QLatin1String("text") && n.window.isEmpty() && !n.ancestors.isEmpty();
    };
}

// After each entry: Velmo runs, and its panel opens and hides again.
::testing::AssertionResult panelStillOpens(Session& s)
{
    // Hidden first when an entry left it open: Escape, and when the panel
    // had lost the keyboard to what the entry opened, a click into its
    // search field and Escape again.
    if (s.panelOpen()) {
        key(QStringLiteral("Escape"));
        if (!s.tree->waitForNone(Session::panelShown(), 5000)) {
            if (::testing::AssertionResult clicked = s.clickOn(searchField(), QStringLiteral("search field")); !clicked)
                return clicked;
            key(QStringLiteral("Escape"));
            if (!s.tree->waitForNone(Session::panelShown(), stepTimeout()))
                return ::testing::AssertionFailure() << "Escape does not hide the panel";
        }
    }
    if (::testing::AssertionResult opened = s.openPanel(); !opened)
        return opened;
    key(QStringLiteral("Escape"));
    if (!s.tree->waitForNone(Session::panelShown(), stepTimeout()))
        return ::testing::AssertionFailure() << "Escape does not hide the panel";
    return s.alive();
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
