// Every menu of the running Velmo, opened and chosen from as a person does:
// a right click or a click at the place the accessibility tree gives, each
// enabled entry in turn, what it opens answered with Escape (the window
// manager's close when Escape does not) and then, where it has one, with
// its accepting button, then Velmo still running and its panel still
// opening. The table below names every entry each menu shows;
// one it does not name fails the test, so that new commands get crawled.

#include "TestSupport/Crawl.h"
#include "TestSupport/FakeFileManager.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QUrl>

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
    // A window answered once more, with this button of its own after
    // `typed` replaced the text of its focused field; empty: Escape only.
    const char* accept = "";
    const char* typed = "";
    // Choosing it (accepting, when it has a button) removes what the menu
    // was opened on: crawled last, and then that is gone.
    bool removesOwner = false;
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
    // A text item's menu; a rich text, a link and a colour show the same.
    static const std::vector<Entry> textItem = {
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
        {"Delete", Opens::nothing, "", "", "", true},
    };
    // An image's: its own Save and Edit in place of the text's.
    static const std::vector<Entry> imageItem = [] {
        std::vector<Entry> entries;
        for (const Entry& entry : textItem) {
            if (QLatin1String(entry.name) == QLatin1String("Add Title")) {
                // Saved under a new name in the folder it offers (the home).
                entries.push_back({"Save Image", Opens::window, "dialog: Save As", "Save", "crawled-image.png"});
                entries.push_back({"Edit Image", Opens::window, "Edit Image"});
            }
            if (QLatin1String(entry.name) != QLatin1String("Save Text") && QLatin1String(entry.name) != QLatin1String("Edit Text"))
                entries.push_back(entry);
        }
        return entries;
    }();
    // A file list's: the file manager's entry first in its section.
    static const std::vector<Entry> fileItem = [] {
        std::vector<Entry> entries;
        for (const Entry& entry : textItem) {
            if (QLatin1String(entry.name) == QLatin1String("Add Title"))
                // Asks the file manager on the session bus (the test plays it).
                entries.push_back({"Show in File Manager", Opens::nothing});
            entries.push_back(entry);
        }
        return entries;
    }();
    static const std::vector<Menu> table = {
        {"tray", trayMenu},
        {"main", panelMainMenu},
        {"item: text", textItem},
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
        // The strip's "+" button: accepting makes the lists the tab menus'
        // crawls open.
        {"new list",
         {
             {"Create Text Clip", Opens::window, "Create Text Clip", "Save", "a clip typed in Velmo"},
             {"Create Normal List", Opens::window, "dialog: Velmo", "Save", "Work"},
             {"Create Smart List", Opens::window, "Edit Smart List", "Save", "Recent"},
         }},
        {"list tab: normal",
         {
             // Accepted with the name unchanged.
             {"Edit List", Opens::window, "dialog: Velmo", "Save"},
             {"Delete List", Opens::window, "alert: Velmo", "Delete", "", true},
             {"Database View", Opens::window, "Database"},
         }},
        // With Shift held (as with Alt): the import joins the normal entries.
        {"list tab: normal, Shift held",
         {
             {"Edit List", Opens::skipped, "crawled without Shift"},
             {"Delete List", Opens::skipped, "crawled without Shift"},
             // The lines of a text file in the home, each an item of the list.
             {"Import Content", Opens::window, "dialog: Import Content", "Open", "~/lines-to-import.txt"},
             {"Database View", Opens::skipped, "crawled without Shift"},
         }},
        {"list tab: All, Shift held",
         {
             {"Empty Items", Opens::skipped, "crawled without Shift"},
             // Only answered with Cancel here.
             {"Delete List", Opens::window, "alert: Velmo"},
             {"Database View", Opens::skipped, "crawled without Shift"},
             {"📌", Opens::skipped, "crawled without Shift"},
             {"Today", Opens::skipped, "crawled without Shift"},
             {"Text", Opens::skipped, "crawled without Shift"},
             {"Image", Opens::skipped, "crawled without Shift"},
             {"Link", Opens::skipped, "crawled without Shift"},
         }},
        {"list tab: smart",
         {
             {"Edit List", Opens::window, "Edit Smart List", "Save"},
             {"Delete List", Opens::window, "alert: Velmo", "Delete", "", true},
             {"Database View", Opens::window, "Database"},
         }},
        {"item: rich text", textItem},
        {"item: image", imageItem},
        {"item: file list", fileItem},
        {"item: link", textItem},
        {"item: colour", textItem},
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

// The window `entry` opened answered with its accepting button, after the
// text of its focused field was replaced by `entry.typed`; a window that
// stays after it is closed as `answer` closes it.
::testing::AssertionResult accept(Session& s, const Entry& entry)
{
    const QString window = QString::fromUtf8(entry.window);
    AccessibleNode opened;
    if (::testing::AssertionResult came = s.waitFor(windowNamed(window), QStringLiteral("window \"%1\"").arg(window), &opened); !came)
        return came;
    if (*entry.typed) {
        key(QStringLiteral("ctrl+a"));
        type(QString::fromUtf8(entry.typed));
    }
    const QString name = QString::fromUtf8(entry.accept);
    const NodePredicate acceptButton = [name, title = opened.name](const AccessibleNode& n) {
        return n.role == QLatin1String("push button") && n.name == name && n.window == title && n.windowRole != QLatin1String("popup menu");
    };
    AccessibleNode node;
    if (::testing::AssertionResult found = s.waitFor(acceptButton, QStringLiteral("button \"%1\"").arg(name), &node); !found)
        return found;
    if (!waitUntil([&] { return s.tree->find([&](const AccessibleNode& n) { return acceptButton(n) && n.enabled; }).has_value(); },
                   stepTimeout()))
        return ::testing::AssertionFailure() << "the button \"" << entry.accept << "\" of \"" << entry.window << "\" stays disabled";
    // A first click may only close the popup of the field's completion,
    // as it does for a person, who clicks again.
    for (int clicks = 0; clicks < 3; ++clicks) {
        if (!click(node.centre()))
            return ::testing::AssertionFailure() << "xdotool could not click";
        if (s.tree->waitForNone(windowNamed(window), 5000))
            return s.alive();
        if (!s.tree->find(acceptButton))
            break;
    }
    // A window that stays after its button (an editor's) is closed.
    return answer(s, window);
}

// The menu opened with `open`, `entry` chosen in it by a click, and what it
// opens answered: with Escape (or the window manager's close), or with its
// accepting button when `accepting`. False in `*disabled` when the entry
// was disabled and so not chosen.
void choose(Session& s, const OpenMenu& open, const Entry& entry, std::size_t shownCount, bool accepting, bool* disabled = nullptr)
{
    SCOPED_TRACE(entry.name);
    const QString entryName = QString::fromUtf8(entry.name);
    ASSERT_TRUE(open(s));
    AccessibleNode node;
    ASSERT_TRUE(s.waitFor(testsupport::menuEntryNamed(entryName), entryName, &node));
    if (disabled)
        *disabled = !node.enabled;
    if (!node.enabled) {
        key(QStringLiteral("Escape"));
        ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
        return;
    }
    ASSERT_TRUE(click(node.centre()));
    switch (entry.opens) {
    case Opens::nothing:
        ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout())) << "the menu stays after a click on its entry";
        break;
    case Opens::window:
        ASSERT_TRUE(s.waitFor(windowNamed(QString::fromUtf8(entry.window)), QStringLiteral("window \"%1\"").arg(entry.window)))
            << "windows:\n" << qPrintable(topLevelWindows(s));
        if (accepting)
            ASSERT_TRUE(accept(s, entry));
        else
            ASSERT_TRUE(answer(s, QString::fromUtf8(entry.window)));
        break;
    case Opens::submenu:
        // A click on a submenu's entry keeps the menu; Escape twice closes both.
        ASSERT_TRUE(waitUntil([&] { return s.tree->menuEntries().size() > shownCount; }, stepTimeout()))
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
}

// Under memcheck, for time, only the entries that remove what their menu
// is on are chosen.
bool crawlsRemovingOnly() { return qEnvironmentVariableIsSet("VELMO_CRAWL_REMOVING_ONLY"); }

// A file name of the menu's name, for its screen shot.
QString shotName(const char* menu)
{
    QString name = QString::fromUtf8(menu).toLower();
    name.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    return QStringLiteral("crawler-%1.png").arg(name);
}

// Opens the menu with `open`, checks its entries against the table, then
// chooses each enabled one in turn, answering what it opens with Escape;
// then once more each that has an accepting button, accepting, the one
// that removes `owner` (what the menu was opened on) last.
void crawl(Session& s, const char* name, const OpenMenu& open, const NodePredicate& owner = {})
{
    const Menu& expected = menu(name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(open(s));
    QStringList rows;
    for (const Entry& entry : expected.entries)
        rows << QString::fromUtf8(entry.name);
    const QStringList shown = shownEntries(s);
    saveScreen(shotName(name));
    if (owner)
        ASSERT_TRUE(s.tree->find(owner)) << "what the " << name << " menu was opened on is not in the tree";
    for (const QString& entry : shown)
        EXPECT_TRUE(rows.contains(entry)) << "the " << name << " menu shows \"" << qPrintable(entry)
                                          << "\", which the crawler's table does not name";
    for (const QString& row : rows)
        EXPECT_TRUE(shown.contains(row)) << "the " << name << " menu no longer shows \"" << qPrintable(row) << "\"";
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));

    const bool removingOnly = crawlsRemovingOnly();
    std::vector<const Entry*> accepted;
    std::vector<const Entry*> removing;
    for (const Entry& entry : expected.entries) {
        if (entry.opens == Opens::skipped || (removingOnly && !entry.removesOwner))
            continue;
        if (entry.removesOwner && !*entry.accept) {
            removing.push_back(&entry);
            continue;
        }
        bool disabled = false;
        choose(s, open, entry, std::size_t(shown.size()), false, &disabled);
        if (::testing::Test::HasFatalFailure() || entry.opens == Opens::quits)
            return;
        ASSERT_TRUE(panelStillOpens(s)) << entry.name;
        if (*entry.accept && !disabled)
            (entry.removesOwner ? removing : accepted).push_back(&entry);
    }
    accepted.insert(accepted.end(), removing.begin(), removing.end());
    for (const Entry* entry : accepted) {
        const bool accepting = *entry->accept;
        SCOPED_TRACE(QStringLiteral("%1, accepted with %2").arg(entry->name, entry->accept).toStdString());
        choose(s, open, *entry, std::size_t(shown.size()), accepting);
        if (::testing::Test::HasFatalFailure())
            return;
        if (entry->removesOwner) {
            ASSERT_TRUE(owner) << "the table says what " << entry->name << " removes: the crawl needs it";
            EXPECT_TRUE(s.tree->waitForNone(owner, stepTimeout())) << entry->name << " left what the menu was opened on";
        }
        ASSERT_TRUE(panelStillOpens(s)) << entry->name << (accepting ? ", accepted" : "");
        if (entry->removesOwner)
            return;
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

namespace {

OpenMenu newListMenu() { return inPanel(button(QStringLiteral("+")), QStringLiteral("the strip's + button"), 1); }

// A list made as a person makes it: the "+" menu's entry chosen, the name
// typed, saved.
void makeList(Session& s, const char* entryName)
{
    for (const Entry& entry : menu("new list").entries)
        if (QLatin1String(entry.name) == QLatin1String(entryName))
            return choose(s, newListMenu(), entry, 0, true);
    FAIL() << "no entry " << entryName << " in the new list menu's row";
}

// The menu of the list tab named `name`, brought into the strip's sight,
// opened with Shift held when `shiftHeld`.
OpenMenu onTab(const QString& name, bool shiftHeld = false)
{
    return [name, shiftHeld](Session& s) -> ::testing::AssertionResult {
        if (!s.panelOpen())
            if (::testing::AssertionResult opened = s.openPanel(); !opened)
                return opened;
        if (::testing::AssertionResult shown = s.bringTabIntoSight(name); !shown)
            return shown;
        if (shiftHeld)
            xdotool({QStringLiteral("keydown"), QStringLiteral("shift")});
        ::testing::AssertionResult opened = s.openMenuOn(label(name), QStringLiteral("the tab \"%1\"").arg(name), 3);
        if (shiftHeld)
            xdotool({QStringLiteral("keyup"), QStringLiteral("shift")});
        return opened;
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
    crawl(s, "item: text", inPanel(firstItem(), QStringLiteral("the newest item"), 3), firstItem());
}

TEST(MenuCrawler, ListTabMenus)
{
    Session s(QStringLiteral("list-tabs"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    crawl(s, "list tab: All", inPanel(label(QStringLiteral("All")), QStringLiteral("the All tab"), 3));
    crawl(s, "list tab: All, Shift held", onTab(QStringLiteral("All"), true));
}


TEST(MenuCrawler, NewListMenu)
{
    Session s(QStringLiteral("new-list-menu"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    crawl(s, "new list", newListMenu());
    // What was accepted is there.
    ASSERT_TRUE(s.openPanel());
    EXPECT_TRUE(s.bringTabIntoSight(QStringLiteral("Work")));
    EXPECT_TRUE(s.bringTabIntoSight(QStringLiteral("Recent")));
}

// "Delete List" accepted deletes the tab whose menu it was chosen from.
TEST(MenuCrawler, NormalListTabMenu)
{
    Session s(QStringLiteral("normal-list-tab"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_NO_FATAL_FAILURE(makeList(s, "Create Normal List"));
    if (!crawlsRemovingOnly()) {
        QFile lines(s.home + QStringLiteral("/lines-to-import.txt"));
        ASSERT_TRUE(lines.open(QIODevice::WriteOnly));
        lines.write("a first imported line\na second imported line\n");
        lines.close();
        crawl(s, "list tab: normal, Shift held", onTab(QStringLiteral("Work"), true));
        // The import made an item of each line in the list.
        ASSERT_TRUE(s.openPanel());
        ASSERT_TRUE(s.bringTabIntoSight(QStringLiteral("Work")));
        ASSERT_TRUE(s.clickOn(label(QStringLiteral("Work")), QStringLiteral("the tab \"Work\"")));
        EXPECT_TRUE(s.waitFor(label(QStringLiteral("2 items")), QStringLiteral("the two imported lines")));
        key(QStringLiteral("Escape"));
        ASSERT_TRUE(s.tree->waitForNone(Session::panelShown(), stepTimeout()));
    }
    crawl(s, "list tab: normal", onTab(QStringLiteral("Work")), label(QStringLiteral("Work")));
}

TEST(MenuCrawler, SmartListTabMenu)
{
    Session s(QStringLiteral("smart-list-tab"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_NO_FATAL_FAILURE(makeList(s, "Create Smart List"));
    crawl(s, "list tab: smart", onTab(QStringLiteral("Recent")), label(QStringLiteral("Recent")));
}

namespace {

// A copy of one content kind, made by another program with its type.
struct Kind {
    const char* menu;
    QByteArray data;
    const char* target;
};

QByteArray png()
{
    QImage image(96, 64, QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x66, 0xcc));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The menu of the newest item, copied as `kind` (that many items, one per
// file of a file list); its Delete leaves one fewer.
void crawlItemMenu(const char* home, const Kind& kind, const Options& options = {}, int items = 1)
{
    Session s(QString::fromUtf8(home), options);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy(kind.data, QString::fromUtf8(kind.target)));
    const QString count = items == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(items);
    crawl(s, kind.menu, inPanel(firstItem(), QStringLiteral("the newest item"), 3),
          [count](const AccessibleNode& n) { return n.role == QLatin1String("label") && n.name == count; });
}

} // namespace

TEST(MenuCrawler, RichTextItemMenu)
{
    crawlItemMenu("rich-item", {"item: rich text", "<p>Some <b>bold</b> and <i>slanted</i> words</p>", "text/html"});
}

TEST(MenuCrawler, ImageItemMenu) { crawlItemMenu("image-item", {"item: image", png(), "image/png"}); }

TEST(MenuCrawler, FileListItemMenu)
{
    const QString files = testsupport::homePath() + QStringLiteral("/crawled-files");
    QDir().mkpath(files);
    QByteArray uris;
    for (const char* name : {"notes.txt", "plan.txt"}) {
        QFile file(files + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a file to copy\n");
        uris += QUrl::fromLocalFile(file.fileName()).toEncoded() + "\r\n";
    }
    // The file manager of the session, asked to show the newest file.
    testsupport::FakeFileManager fileManager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    crawlItemMenu("files-item", {"item: file list", uris, "text/uri-list"}, {}, 2);
    EXPECT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }, stepTimeout()));
    ASSERT_FALSE(fileManager.shown.isEmpty()) << "the file manager was not asked";
    EXPECT_EQ(fileManager.shown.front(), QStringList{QUrl::fromLocalFile(files + QStringLiteral("/plan.txt")).toString()});
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
}

TEST(MenuCrawler, LinkItemMenu) { crawlItemMenu("link-item", {"item: link", "https://example.org/velmo/notes", "UTF8_STRING"}); }

TEST(MenuCrawler, ColourItemMenu)
{
    Options options;
    // The setting, by its stored key, through Velmo's environment.
    options.environment = {{QStringLiteral("enableHexColorAutomaticRecognition"), QStringLiteral("true")}};
    crawlItemMenu("colour-item", {"item: colour", "#3366CC", "UTF8_STRING"}, options);
}
