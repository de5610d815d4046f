// Every window of the running Velmo, crawled as a person does: opened from
// the tray menu, the panel or a key, its buttons, tool bar buttons and tabs
// found through the accessibility tree, each enabled one pressed in turn,
// what it opens answered with Escape first (the window manager's close when
// Escape does not) and then, where that is harmless, with its accepting
// button; after each, Velmo still runs and the window is still there. Its
// check boxes, radio buttons and combo boxes are changed, their effect read
// as another program reads it (the settings file, the window manager) or
// seen in the window, then set back; the menus of rows open at a right
// click. The table below names every control each window shows: one it
// does not name, one without a name (a combo box: without a label), or a
// row the window no longer shows fails the test.

#include "TestSupport/Crawl.h"
#include "TestSupport/StoreQuery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <set>

using namespace journey;

namespace {

// What pressing a control does.
enum class Does {
    nothing,  // changes what the window shows, or a setting; the window stays
    pane,     // shows another pane of the window: its title becomes `opens`, that pane's table is crawled
    dialog,   // opens the window `opens` (a table of that name is crawled there), answered with Escape,
              // then pressed again and answered with `accept` when that is given
    menu,     // opens a popup menu: its entries are listed against the table `opens`, then Escape
    rowMenu,  // as menu, at a right click on it (a row of a table or a tree, named by its text)
    closes,   // closes the window it is in
    quits,    // Velmo ends, with status 0
    skipped,  // not pressed; why in `opens`
    appears,  // shown only now and then: known when shown, neither pressed nor required
    // A check box, radio button or combo box (named by its label): changed
    // by a click (a combo by its keys), its effect read, then set back (a
    // radio button by a click on the one chosen before). The effect: the
    // value of the settings file's key `opens` changes, or ("folder:" and a
    // folder under the home) that folder's files do, or ("above") whether
    // the window manager keeps the window above others; `then` names what
    // comes into the window instead.
    setting,
};

struct Control {
    const char* role;
    const char* name;
    Does does;
    const char* opens = "";
    const char* accept = "";  // the accepting button of what it opens
    const char* then = "";    // the window that accepting opens (answered with Escape)
    const char* typed = "";   // typed into what it opens before accepting
};

struct Table {
    const char* name;
    std::vector<Control> controls;
};

const char* const kExported = "velmo-crawl-export.json";

// Every window and pane the crawler opens and the controls it shows there.
// Texts are the program's own; keep them here only.
const std::vector<Table>& tables()
{
    static const std::vector<Table> table = {
        // The settings window's tool bar, on every pane; General last, where
        // Quit Velmo ends the crawl.
        {"Settings",
         {
             {"check box", "Shortcuts", Does::pane, "Shortcuts"},
             {"check box", "Exclusion Rules", Does::pane, "Exclusion Rules"},
             {"check box", "Sync", Does::pane, "Sync"},
             {"check box", "Advanced", Does::pane, "Advanced"},
             {"check box", "Labs", Does::pane, "Labs"},
             {"check box", "About", Does::pane, "About"},
             {"check box", "General", Does::pane, "General"},
         }},
        {"Shortcuts",
         {
             {"combo box", "Quick Paste:", Does::setting, "quickPaste"},
             {"combo box", "Plain Text Mode:", Does::setting, "plainTextMode"},
         }},
        {"Exclusion Rules",
         {
             {"page tab", "By Apps", Does::nothing},
             {"push button", "Add Application…", Does::dialog, "Choose Applications"},
             {"push button", "Remove Application", Does::nothing},
             {"page tab", "By Content", Does::nothing},
             {"push button", "Add Rule…", Does::menu, "Add Rule"},
             {"push button", "Delete", Does::nothing},
             // Its result often does not come within minutes (not yet known
             // why); the result's close button is named, not waited for.
             {"push button", "Test Clipboard", Does::nothing},
             {"push button", "Close", Does::appears},
             {"page tab", "Other Rules", Does::nothing},
             {"check box", "Ignore clipboard data from other devices", Does::setting, "ignoreRemoteClipboardData"},
             {"check box", "Ignore clipboard data that password managers mark as secret", Does::setting,
              "ignoreConcealledClipboardData"},
             {"check box", "Ignore clipboard data marked as Auto Generated", Does::setting, "ignoreAutoGeneratedClipboardData"},
             {"check box", "Ignore clipboard data with blank or empty lines", Does::setting,
              "ignoreBlankOrEmptyLinesClipboardData"},
             {"check box", "When content from a spreadsheet is over 100 KB, only save as plain text", Does::setting,
              "savePlainTextForExcelContentOver100K"},
         }},
        // The By Content tab's menu of new rules: the ready-made ones add
        // themselves.
        {"Add Rule",
         {
             {"menu item", "New Custom Rule…", Does::dialog, "Add Content Rule"},
             {"menu item", "Images", Does::nothing},
             {"menu item", "Files", Does::nothing},
             {"menu item", "Temporary Files (*.tmp)", Does::nothing},
             {"menu item", "PEM Private Keys / Certificates", Does::nothing},
         }},
        {"Sync",
         {
             {"check box", "Sync clipboard history through the sync location", Does::setting, "enableSync"},
             {"push button", "Sync Now", Does::nothing},
             {"push button", "Sync maintenance", Does::menu, "Sync maintenance"},
             // The kind of location, None at first; a WebDAV server's fields.
             {"radio button", "None", Does::nothing},
             {"radio button", "WebDAV server", Does::setting, "", "", "Server URL:"},
             // The folder location's buttons, once it is chosen.
             {"radio button", "Folder on this computer", Does::nothing},
             {"push button", "Choose…", Does::dialog, "Choose the Sync Folder"},
             {"push button", "Connect", Does::nothing},
             {"push button", "Disconnect", Does::nothing},
         }},
        // The menu of the Sync pane's maintenance button.
        {"Sync maintenance",
         {
             {"menu item", "Fetch all Changes", Does::nothing},
             {"menu item", "Resync Data", Does::nothing},
             {"menu item", "Live Sync Log…", Does::dialog, "Live Sync Log"},
             {"menu item", "Repair List Relationships…", Does::dialog, "Repair List Relationships"},
             {"menu item", "Reset Sync…", Does::dialog, "Velmo"},
             {"menu item", "Reveal Database", Does::skipped, "opens the file manager"},
             {"menu item", "Reset Database", Does::dialog, "⚠️ The database will be reset ⚠️"},
         }},
        {"Advanced",
         {
             {"check box", "Paste into the Active Window", Does::setting, "pasteToActiveApp"},
             {"check box", "Move Items to the Top after Pasting", Does::setting, "moveItemsToTopAfterPasting"},
             {"combo box", "When Pasting Text:", Does::setting, "pasteTextOption"},
             {"check box", "Show Status Icon", Does::setting, "showStatusItem"},
             {"combo box", "Activation Behavior:", Does::setting, "appearPosition"},
             {"combo box", "When Shown:", Does::setting, "keepState"},
             {"check box", "Move Between Items and Lists with H, J, K and L", Does::setting, "navigationByVimKey"},
             {"combo box", "Remove History Items:", Does::setting, "removeHistoryItemsAfter"},
         }},
        {"Labs",
         {
             {"check box", "Pin Items in Windows of Their Own", Does::setting, "enableNewPinWindowFeature"},
             {"check box", "Fetch the Titles of Copied Links", Does::setting, "enableLinkPreview"},
             {"check box", "Recognize Copied Hex Colors", Does::setting, "enableHexColorAutomaticRecognition"},
             {"check box", "Save One Item When Copying Several Files", Does::setting, "enableAggregate"},
             {"check box", "Adapt Rich Text Colors to the Dark Palette", Does::setting, "enableAdaptiveDarkMode"},
         }},
        {"About",
         {
             {"push button", "Share to Friends", Does::nothing},
             {"push button", "Privacy & Diagnostics…", Does::dialog, "Privacy & Diagnostics"},
             {"push button", "Homepage", Does::skipped, "opens the web browser"},
             {"push button", "Privacy Policy", Does::skipped, "opens the web browser"},
         }},
        {"General",
         {
             // Its entry in the desktop's autostart folder.
             {"check box", "Start at Login", Does::setting, "folder:.config/autostart"},
             {"check box", "Keep Running in Background", Does::setting, "keepBackgroundRunning"},
             {"check box", "Enable Sound Effect", Does::setting, "soundEffectName"},
             {"check box", "No Sound in Do Not Disturb", Does::setting, "stopPlayingSoundInFocusMode"},
             {"push button", "Check for Updates", Does::nothing},
             {"push button", "View Release Notes", Does::dialog, "Release Notes"},
             {"push button", "Send Feedback", Does::dialog, "Velmo"},
             {"push button", "Quit Velmo", Does::quits},
         }},
        // Reached from General; the test's machine has no network.
        {"Release Notes",
         {
             {"push button", "Retry", Does::nothing},
             {"push button", "Open in Browser", Does::skipped, "opens the web browser"},
             {"push button", "Continue", Does::closes},
         }},
        {"Welcome to Velmo",
         {
             {"push button", "Continue", Does::closes},
         }},
        // The formatting bar shows with rich text.
        {"Edit Text",
         {
             {"push button", "Use Rich Text", Does::nothing},
             // The text's font, chosen from its list and chosen back.
             {"combo box", "Font", Does::setting},
             {"check box", "Bold", Does::nothing},
             {"check box", "Italic", Does::nothing},
             {"check box", "Underline", Does::nothing},
             {"push button", "Colour…", Does::dialog, "Select Color", "OK"},
             {"check box", "Align Left", Does::nothing},
             {"check box", "Centre", Does::nothing},
             {"check box", "Align Right", Does::nothing},
             {"check box", "Justify", Does::nothing},
             {"push button", "Save", Does::nothing},
             {"push button", "Use Plain Text", Does::nothing},
         }},
        {"Preview",
         {
             {"push button", "Open in Pinned Window", Does::skipped, "the pinned window's own crawl"},
             {"push button", "Share", Does::menu, "Share"},
             // Copies the item and closes the preview with the panel.
             {"push button", "Copy", Does::closes},
         }},
        // The window "Open in Pinned Window" opens, titled by its item.
        {"Pinned Preview",
         {
             {"check box", "Keep on Top", Does::setting, "above"},
             {"push button", "Share", Does::menu, "Share"},
             {"push button", "Copy", Does::nothing},
         }},
        // No program on the test's desktop takes a shared item.
        {"Share",
         {
             {"menu item", "No Applications", Does::nothing},
         }},
        {"Clipboard Viewer",
         {
             // The type of the test's copy, chosen by the right click; the
             // inspector then shows its bytes.
             {"table cell", "text/plain;charset=utf-8", Does::rowMenu, "Clipboard type"},
             {"filler", "Raw Bytes", Does::rowMenu, "Raw Bytes"},
             {"check box", "General", Does::nothing},
             {"check box", "Drag", Does::nothing},
             {"check box", "Inspector", Does::nothing},
         }},
        {"Clipboard type",
         {
             {"menu item", "Copy", Does::nothing},
         }},
        // Copy is there once something is selected.
        {"Raw Bytes",
         {
             {"menu item", "Select All", Does::nothing},
             {"menu item", "Copy", Does::nothing},
         }},
        {"Database View",
         {
             // The scope of the next search: nothing shows until one is typed.
             {"combo box", "Search In", Does::setting},
             {"push button", "Export", Does::dialog, "Export", "Save", "Export Successful", kExported},
             {"push button", "Import", Does::dialog, "Import", "Open", "Import Successful", kExported},
             // The test's copy; its menu's Delete deletes it.
             {"table cell", "a plain text copy", Does::rowMenu, "Database row"},
         }},
        {"Database row",
         {
             {"menu item", "Delete", Does::nothing},
         }},
    };
    return table;
}

const Table* table(const QString& name)
{
    for (const Table& t : tables())
        if (QString::fromUtf8(t.name) == name)
            return &t;
    return nullptr;
}

// The roles of what a person presses or sets.
bool pressable(const AccessibleNode& node)
{
    static const QStringList roles = {QStringLiteral("push button"), QStringLiteral("toggle button"),
                                      QStringLiteral("page tab"),    QStringLiteral("check box"),
                                      QStringLiteral("radio button"), QStringLiteral("combo box")};
    return roles.contains(node.role);
}

// What a person hears a control called: a combo box by its label.
QString nameOf(const AccessibleNode& node)
{
    return node.role == QLatin1String("combo box") ? node.label : node.name;
}

NodePredicate windowTitled(const QString& title)
{
    return [title](const AccessibleNode& n) {
        return n.ancestors.isEmpty() && n.windowRole != QLatin1String("popup menu") && n.name == title;
    };
}

NodePredicate control(const QString& window, const Control& c)
{
    return [window, role = QString::fromUtf8(c.role), name = QString::fromUtf8(c.name)](const AccessibleNode& n) {
        return n.window == window && !n.ancestors.isEmpty() && n.role == role && nameOf(n) == name;
    };
}

// The controls a window showed while it was crawled, checked against the
// rows of `known` as they come: one no row names fails once, and at the end
// each row of its own table that never showed fails.
struct Seen {
    QString window;
    std::vector<const Table*> known;
    std::set<QString> shown;

    static QString id(const QString& role, const QString& name) { return role + QLatin1Char('|') + name; }

    void look(Session& s)
    {
        const std::vector<AccessibleNode> all = s.tree->snapshot();
        for (const AccessibleNode& node : all) {
            if (node.window != window || node.ancestors.isEmpty() || !pressable(node))
                continue;
            const QString name = nameOf(node);
            if (!shown.insert(id(node.role, name)).second)
                continue;
            EXPECT_FALSE(name.isEmpty()) << "the window \"" << qPrintable(window) << "\" shows a " << qPrintable(node.role)
                                         << (node.role == QLatin1String("combo box") ? " without a label" : " without a name")
                                         << " at " << node.extents.x() << "," << node.extents.y();
            bool named = false;
            for (const Table* t : known)
                for (const Control& c : t->controls)
                    named = named || (QString::fromUtf8(c.role) == node.role && QString::fromUtf8(c.name) == name);
            EXPECT_TRUE(named || name.isEmpty()) << "the window \"" << qPrintable(window) << "\" shows the "
                                                 << qPrintable(node.role) << " \"" << qPrintable(name)
                                                 << "\", which the crawler's table does not name";
        }
    }

    void checkRows() const
    {
        for (const Control& c : known.back()->controls)
            EXPECT_TRUE(c.does == Does::appears || shown.count(id(QString::fromUtf8(c.role), QString::fromUtf8(c.name))))
                << "the window \"" << qPrintable(window) << "\" no longer shows the " << c.role << " \"" << c.name << "\"";
    }
};

// Closes the window `title` opened by a control: Escape, or the window
// manager's close when Escape does not.
::testing::AssertionResult dismiss(Session& s, const QString& title)
{
    if (!s.tree->find(windowTitled(title)))
        return s.alive();
    key(QStringLiteral("Escape"));
    if (s.tree->waitForNone(windowTitled(title), 5000))
        return s.alive();
    std::printf("note: Escape does not close \"%s\"\n", qPrintable(title));
    key(QStringLiteral("alt+F4"));
    if (s.tree->waitForNone(windowTitled(title), stepTimeout()))
        return s.alive();
    if (::testing::AssertionResult up = s.alive(); !up)
        return up;
    return ::testing::AssertionFailure() << "the window \"" << qPrintable(title) << "\" stays after Escape and Alt+F4; windows:\n"
                                         << qPrintable(topLevelWindows(s));
}

// Clicks `c` in `window`, at `at` when its place is known already (each
// reading of a large window's tree takes a while); a row with a right click.
::testing::AssertionResult press(Session& s, const QString& window, const Control& c, std::optional<QPoint> at = {})
{
    const int button = c.does == Does::rowMenu ? 3 : 1;
    AccessibleNode node;
    if (at)
        node.extents = QRect(*at, QSize(1, 1));
    else if (::testing::AssertionResult found = s.waitFor(control(window, c), QString::fromUtf8(c.name), &node); !found)
        return found;
    if (!waitUntil(inputFree, stepTimeout()))
        return ::testing::AssertionFailure() << "another client holds the pointer or the keyboard";
    return click(node.centre(), button) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "xdotool could not click";
}

// The settings file of the session's Velmo, read as another program reads it.
QString settingsFile(Session& s)
{
    return s.home + QStringLiteral("/.config/%1/Defaults.json").arg(QString::fromUtf8(VELMO_APP_GROUP));
}

// What the row of a setting reads as its effect now: the stored value of
// its key (empty while the key is not stored), the files of its folder, or
// whether `window` is kept above others.
QString effect(Session& s, const Control& c, const QString& window)
{
    const QString what = QString::fromUtf8(c.opens);
    if (what == QLatin1String("above")) {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        bool above = false;
        for (const QString& id : testsupport::visibleWindows(s.velmo->process.processId()))
            if (testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), id}).trimmed() == window)
                above = above || testsupport::keptAbove(connection, id.toUInt());
        xcb_disconnect(connection);
        return above ? QStringLiteral("kept above") : QString();
    }
    if (what.startsWith(QLatin1String("folder:"))) {
        QString files;
        for (const QFileInfo& entry : QDir(s.home + QLatin1Char('/') + what.mid(7)).entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(entry.filePath());
            files += entry.fileName() + QLatin1Char('\n') + QString::fromUtf8(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
        }
        return files;
    }
    QFile file(settingsFile(s));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonValue value = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("values")).toObject().value(what);
    return value.isUndefined() ? QString() : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Changes the control `node` once: a click; a combo box's list, opened by
// the click, moved by `step` (Down or Up) and chosen with Return; an
// editable combo box's text, clicked into, by `step` alone.
::testing::AssertionResult changeOnce(Session& s, const AccessibleNode& node, const QString& step)
{
    if (!waitUntil(inputFree, stepTimeout()))
        return ::testing::AssertionFailure() << "another client holds the pointer or the keyboard";
    if (!click(node.centre()))
        return ::testing::AssertionFailure() << "xdotool could not click";
    if (node.role != QLatin1String("combo box"))
        return ::testing::AssertionSuccess();
    if (s.tree->find([&](const AccessibleNode& n) {
            return n.role == QLatin1String("text") && n.window == node.window && node.extents.contains(n.extents);
        })) {
        key(step);
        return ::testing::AssertionSuccess();
    }
    // The list holds the keyboard while it shows.
    if (!waitUntil([] { return !inputFree(); }, stepTimeout()))
        return ::testing::AssertionFailure() << "the list of the combo box \"" << qPrintable(node.label) << "\" did not open";
    key(step);
    key(QStringLiteral("Return"));
    if (!waitUntil(inputFree, stepTimeout()))
        return ::testing::AssertionFailure() << "the list of the combo box \"" << qPrintable(node.label) << "\" stays open";
    return ::testing::AssertionSuccess();
}

// A setting's control changed, its effect read, then set back as it was.
// What the tree shows is read only where the effect does not tell (each
// reading of a large window's tree takes a while): a combo box's choice,
// a control without a stored effect.
::testing::AssertionResult changeAndSetBack(Session& s, const QString& window, const Control& c)
{
    const NodePredicate matches = control(window, c);
    const std::vector<AccessibleNode> all = s.tree->snapshot();
    const auto found = std::find_if(all.begin(), all.end(), matches);
    if (found == all.end())
        return ::testing::AssertionFailure() << "no " << c.role << " \"" << c.name << "\"";
    const AccessibleNode before = *found;
    const bool combo = before.role == QLatin1String("combo box");
    const bool radio = before.role == QLatin1String("radio button");
    const bool treeTells = combo || !*c.opens;
    // A radio button is set back by the one of its row chosen before.
    std::optional<AccessibleNode> chosen;
    if (radio) {
        if (before.checked)
            return ::testing::AssertionFailure() << "the radio button \"" << c.name << "\" is chosen already";
        for (const AccessibleNode& node : all)
            if (node.window == window && node.role == before.role && node.checked && node.extents.y() == before.extents.y())
                chosen = node;
        if (!chosen)
            return ::testing::AssertionFailure() << "no radio button beside \"" << c.name << "\" is chosen";
    }
    const QString stored = effect(s, c, window);
    const auto differs = [&] {
        const std::optional<AccessibleNode> now = s.tree->find(matches);
        return now && (combo ? now->name != before.name : now->checked != before.checked);
    };
    // A combo box at its last choice moves up instead.
    QString step = QStringLiteral("Down");
    if (::testing::AssertionResult changed = changeOnce(s, before, step); !changed)
        return changed;
    if (treeTells && !waitUntil(differs, combo ? 3000 : stepTimeout())) {
        if (!combo)
            return ::testing::AssertionFailure() << "the " << c.role << " \"" << c.name << "\" does not change at a click";
        step = QStringLiteral("Up");
        if (::testing::AssertionResult changed = changeOnce(s, before, step); !changed)
            return changed;
        if (!waitUntil(differs, stepTimeout()))
            return ::testing::AssertionFailure() << "the combo box \"" << c.name << "\" keeps its choice at Down and at Up";
    }
    QString changedTo = stored;
    if (*c.opens && !waitUntil([&] { return (changedTo = effect(s, c, window)) != stored; }, stepTimeout()))
        return ::testing::AssertionFailure() << "the setting \"" << c.name << "\" does not take: " << c.opens << " stays \""
                                             << qPrintable(stored) << "\"";
    saveScreen(QStringLiteral("windows-%1-%2.png").arg(window, QString::fromUtf8(c.name).remove(QLatin1Char('/'))));
    if (*c.then && !s.tree->waitFor([&](const AccessibleNode& n) { return n.window == window && n.name == QString::fromUtf8(c.then); },
                                    stepTimeout()))
        return ::testing::AssertionFailure() << "no \"" << c.then << "\" after the " << c.role << " \"" << c.name << "\" changed";
    // Set back.
    const QString opposite = step == QLatin1String("Down") ? QStringLiteral("Up") : QStringLiteral("Down");
    if (::testing::AssertionResult back = changeOnce(s, radio ? *chosen : before, opposite); !back)
        return back;
    if (treeTells && !waitUntil([&] { return !differs(); }, stepTimeout()))
        return ::testing::AssertionFailure() << "the " << c.role << " \"" << c.name << "\" is not set back";
    QString back;
    if (*c.opens && !waitUntil([&] { return (back = effect(s, c, window)) != changedTo && (stored.isEmpty() || back == stored); }, stepTimeout()))
        return ::testing::AssertionFailure() << "setting \"" << c.name << "\" back leaves " << c.opens << " at \"" << qPrintable(back)
                                             << "\" (it was \"" << qPrintable(stored) << "\")";
    return s.alive();
}

void crawlWindow(Session& s, const QString& shown, std::vector<const Table*> known, const QStringList& only = {});

// The menu that `opener` in `window` opens: shown at the opener, its
// entries against its table, then each enabled one chosen in turn (the
// menu opened again for each) and what it opens answered with Escape.
void crawlMenu(Session& s, const QString& window, const Control& opener)
{
    const Table* entries = table(QString::fromUtf8(opener.opens));
    EXPECT_TRUE(entries) << "no table \"" << opener.opens << "\"";
    if (!entries)
        return;
    const auto open = [&]() -> ::testing::AssertionResult {
        return s.waitFor(anyMenu(), QStringLiteral("menu of \"%1\"").arg(opener.name));
    };
    EXPECT_TRUE(open());
    saveScreen(QStringLiteral("windows-%1-menu.png").arg(opener.opens));
    const std::vector<AccessibleNode> shown = s.tree->menuEntries();
    // Where a person looks for it: at the button that opened it.
    const std::optional<AccessibleNode> button = s.tree->find(control(window, opener));
    const std::optional<QPoint> place = button ? std::optional<QPoint>(button->centre()) : std::nullopt;
    if (button && !shown.empty()) {
        QRect menu;
        for (const AccessibleNode& entry : shown)
            menu |= entry.extents;
        EXPECT_TRUE(menu.intersects(button->extents.adjusted(-40, -40, 40, 40)))
            << "the menu of \"" << opener.name << "\" opens at " << menu.x() << "," << menu.y() << ", away from its button at "
            << button->extents.x() << "," << button->extents.y();
    }
    for (const AccessibleNode& entry : shown) {
        const QString name = entry.name.section(QLatin1Char('\t'), 0, 0);
        EXPECT_TRUE(std::any_of(entries->controls.begin(), entries->controls.end(),
                                [&](const Control& c) { return QString::fromUtf8(c.name) == name; }))
            << "the menu \"" << opener.opens << "\" shows \"" << qPrintable(name) << "\", which the crawler's table does not name";
    }
    for (const Control& c : entries->controls)
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), testsupport::menuEntryNamed(QString::fromUtf8(c.name))))
            << "the menu \"" << opener.opens << "\" no longer shows \"" << c.name << "\"";
    key(QStringLiteral("Escape"));
    EXPECT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
    bool chosen = false;
    for (const Control& c : entries->controls) {
        const auto listed = std::find_if(shown.begin(), shown.end(), testsupport::menuEntryNamed(QString::fromUtf8(c.name)));
        // One disabled at first may be enabled by an entry chosen before it.
        if (c.does == Does::skipped || listed == shown.end() || (!listed->enabled && !chosen))
            continue;
        SCOPED_TRACE(c.name);
        if (!press(s, window, opener, place) || !open())
            return;
        AccessibleNode entry;
        if (!s.waitFor(testsupport::menuEntryNamed(QString::fromUtf8(c.name)), QString::fromUtf8(c.name), &entry))
            return;
        if (!entry.enabled) {
            key(QStringLiteral("Escape"));
            EXPECT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout()));
            continue;
        }
        click(entry.centre());
        chosen = true;
        EXPECT_TRUE(s.tree->waitForNone(anyMenu(), stepTimeout())) << "the menu stays after a click on its entry";
        if (c.does == Does::dialog) {
            const QString opens = QString::fromUtf8(c.opens);
            EXPECT_TRUE(s.waitFor(windowTitled(opens), QStringLiteral("window \"%1\"").arg(opens)))
                << "windows:\n" << qPrintable(topLevelWindows(s));
            saveScreen(QStringLiteral("windows-%1.png").arg(opens));
            EXPECT_TRUE(dismiss(s, opens));
        }
        EXPECT_TRUE(s.alive());
    }
}

// Presses `c` in `window` and answers what it opens; false when the crawl
// ends there (Velmo quit).
bool pressAndAnswer(Session& s, const QString& window, const Control& c, const std::vector<const Table*>& known, QPoint at)
{
    const QString opens = QString::fromUtf8(c.opens);
    if (c.does == Does::setting) {
        EXPECT_TRUE(changeAndSetBack(s, window, c));
        return s.velmo->running();
    }
    EXPECT_TRUE(press(s, window, c, at));
    switch (c.does) {
    case Does::nothing:
        // What it brings into the window, when `then` names it.
        if (*c.then)
            EXPECT_TRUE(s.waitFor(
                [&](const AccessibleNode& n) { return n.window == window && n.name == QString::fromUtf8(c.then); },
                QStringLiteral("\"%1\" after \"%2\"").arg(c.then, c.name)));
        break;
    case Does::pane: {
        EXPECT_TRUE(s.waitFor(windowTitled(opens), QStringLiteral("pane \"%1\"").arg(opens)));
        // The pane's own controls, beside the tool bar's.
        if (const Table* pane = table(opens))
            crawlWindow(s, opens, {known.back(), pane});
        return s.velmo->running();
    }
    case Does::dialog: {
        EXPECT_TRUE(s.waitFor(windowTitled(opens), QStringLiteral("window \"%1\"").arg(opens)))
            << "windows:\n" << qPrintable(topLevelWindows(s));
        if (const Table* inside = table(opens); inside && inside != known.back())
            crawlWindow(s, opens, {inside});
        EXPECT_TRUE(dismiss(s, opens));
        if (*c.accept) {
            EXPECT_TRUE(press(s, window, c, at));
            EXPECT_TRUE(s.waitFor(windowTitled(opens), QStringLiteral("window \"%1\"").arg(opens)));
            if (*c.typed) {
                // Into the dialog's first text field (a file dialog's name).
                AccessibleNode field;
                EXPECT_TRUE(s.waitFor([&](const AccessibleNode& n) { return n.window == opens && n.role == QLatin1String("text") && n.focused; },
                                      QStringLiteral("the focused text field"), &field));
                click(field.centre());
                key(QStringLiteral("ctrl+a"));
                type(QString::fromUtf8(c.typed));
            }
            AccessibleNode accept;
            EXPECT_TRUE(s.waitFor(
                [&](const AccessibleNode& n) {
                    return n.window == opens && n.role == QLatin1String("push button") && n.name == QString::fromUtf8(c.accept)
                        && n.enabled;
                },
                QStringLiteral("enabled button \"%1\"").arg(c.accept), &accept));
            saveScreen(QStringLiteral("windows-%1-accepting.png").arg(opens));
            click(accept.centre());
            // A click while a completion list shows only closes the list: a
            // person clicks again.
            if (!s.tree->waitForNone(windowTitled(opens), 3000))
                click(accept.centre());
            EXPECT_TRUE(s.tree->waitForNone(windowTitled(opens), stepTimeout())) << "\"" << c.accept << "\" leaves it open";
            if (*c.then) {
                const QString then = QString::fromUtf8(c.then);
                EXPECT_TRUE(s.waitFor(windowTitled(then), QStringLiteral("window \"%1\"").arg(then)))
                    << "windows:\n" << qPrintable(topLevelWindows(s));
                saveScreen(QStringLiteral("windows-%1.png").arg(then));
                EXPECT_TRUE(dismiss(s, then));
            }
        }
        break;
    }
    case Does::menu:
    case Does::rowMenu:
        crawlMenu(s, window, c);
        break;
    case Does::closes:
        EXPECT_TRUE(s.tree->waitForNone(windowTitled(window), stepTimeout())) << "\"" << c.name << "\" leaves the window open";
        return true;
    case Does::quits:
        EXPECT_TRUE(s.velmo->waitForExit(stepTimeout())) << "\"" << c.name << "\" did not end Velmo";
        EXPECT_EQ(s.velmo->process.exitCode(), 0) << s.velmo->output.right(8000).constData();
        EXPECT_FALSE(testsupport::hasSanitizerReport(s.velmo->output)) << s.velmo->output.right(20000).constData();
        return false;
    case Does::skipped:
    case Does::appears:
    case Does::setting:
        break;
    }
    EXPECT_TRUE(s.alive());
    EXPECT_TRUE(s.waitFor(windowTitled(window), QStringLiteral("window \"%1\" still open").arg(window)))
        << "\"" << c.name << "\" closed it";
    return s.velmo->running();
}

// Checks the controls of `shown` against the tables `known` (the last its
// own), then presses each of its own enabled ones in turn. A pane shown
// renames the window. With `only`, only the controls it names are pressed.
void crawlWindow(Session& s, const QString& shown, std::vector<const Table*> known, const QStringList& only)
{
    QString window = shown;
    SCOPED_TRACE(qPrintable(window));
    if (!s.waitFor(windowTitled(window), QStringLiteral("window \"%1\"").arg(window))) {
        ADD_FAILURE() << "no window \"" << qPrintable(window) << "\"; windows:\n" << qPrintable(topLevelWindows(s));
        return;
    }
    saveScreen(QStringLiteral("windows-%1.png").arg(window));
    Seen seen{window, known, {}};
    seen.look(s);
    for (const Control& c : known.back()->controls) {
        if (c.does == Does::skipped || c.does == Does::appears || !s.velmo->running() || (!only.isEmpty() && !only.contains(QString::fromUtf8(c.name))))
            continue;
        SCOPED_TRACE(c.name);
        const std::optional<AccessibleNode> node = s.tree->find(control(window, c));
        if (node)
            seen.shown.insert(Seen::id(QString::fromUtf8(c.role), QString::fromUtf8(c.name)));
        if (!node || !node->enabled)
            continue;
        if (!pressAndAnswer(s, window, c, known, node->centre()))
            break;
        if (c.does == Does::pane) {
            window = QString::fromUtf8(c.opens);
            seen.window = window;
        }
        // A setting shows nothing new, unless its row names what it shows.
        if (c.does != Does::closes && c.does != Does::pane && (c.does != Does::setting || *c.then))
            seen.look(s);
    }
    seen.checkRows();
}

// The tray menu's entry `entry` chosen.
::testing::AssertionResult fromTray(Session& s, const QString& entry)
{
    if (::testing::AssertionResult opened = s.openTrayMenu(); !opened)
        return opened;
    return s.clickOn(testsupport::menuEntryNamed(entry), entry);
}

// The window `title` crawled with its own table, then closed; Velmo runs
// and its panel opens and hides.
void crawlAndClose(Session& s, const QString& title)
{
    const Table* own = table(title);
    ASSERT_TRUE(own) << "no table \"" << qPrintable(title) << "\"";
    crawlWindow(s, title, {own});
    ASSERT_TRUE(dismiss(s, title));
    ASSERT_TRUE(panelStillOpens(s));
}

} // namespace

// The settings window from the tray: every pane from its tool bar, each
// pane's buttons; the crawl ends with General's Quit Velmo. The exclusion
// rules' pane, the slowest, is crawled beside the others.
TEST(WindowCrawler, Settings)
{
    Session s(QStringLiteral("settings-window"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_TRUE(fromTray(s, QStringLiteral("Settings…")));
    QStringList panes;
    for (const Control& c : table(QStringLiteral("Settings"))->controls)
        if (QLatin1String(c.name) != QLatin1String("Exclusion Rules"))
            panes << QString::fromUtf8(c.name);
    crawlWindow(s, QStringLiteral("General"), {table(QStringLiteral("General")), table(QStringLiteral("Settings"))}, panes);
    EXPECT_FALSE(s.velmo->running()) << "the crawl did not reach Quit Velmo";
}

TEST(WindowCrawler, SettingsExclusionRules)
{
    Session s(QStringLiteral("exclusion-pane"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_TRUE(fromTray(s, QStringLiteral("Settings…")));
    crawlWindow(s, QStringLiteral("General"), {table(QStringLiteral("General")), table(QStringLiteral("Settings"))},
                {QStringLiteral("Exclusion Rules")});
    ASSERT_TRUE(dismiss(s, QStringLiteral("Exclusion Rules")));
    ASSERT_TRUE(panelStillOpens(s));
}

// The welcome of a first start, then About from the tray.
TEST(WindowCrawler, WelcomeAndAbout)
{
    Session s(QStringLiteral("welcome-window"), {.firstStart = true});
    ASSERT_TRUE(s.start());
    crawlWindow(s, QStringLiteral("Welcome to Velmo"), {table(QStringLiteral("Welcome to Velmo"))});
    ASSERT_TRUE(panelStillOpens(s));
    // About is the settings window's last pane.
    ASSERT_TRUE(fromTray(s, QStringLiteral("About")));
    crawlWindow(s, QStringLiteral("About"), {table(QStringLiteral("Settings")), table(QStringLiteral("About"))});
    ASSERT_TRUE(dismiss(s, QStringLiteral("About")));
    ASSERT_TRUE(panelStillOpens(s));
}

// The text editor from an item's menu.
TEST(WindowCrawler, TextEditor)
{
    Session s(QStringLiteral("editor-window"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(s.openMenuOn(firstItem(), QStringLiteral("the newest item")));
    ASSERT_TRUE(s.clickOn(testsupport::menuEntryNamed(QStringLiteral("Edit Text")), QStringLiteral("Edit Text")));
    const QString editor = QStringLiteral("Edit Text");
    crawlWindow(s, editor, {table(editor)});
    // The text went back to plain after its rich save: closing asks, and
    // Escape keeps the editor.
    const NodePredicate question = [&](const AccessibleNode& n) {
        return n.ancestors.isEmpty() && n.role == QLatin1String("alert") && n.name == editor;
    };
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(s.waitFor(question, QStringLiteral("the question about unsaved text")));
    saveScreen(QStringLiteral("windows-Edit Text-closing.png"));
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(s.tree->waitForNone(question, stepTimeout()));
    ASSERT_TRUE(s.waitFor(windowTitled(editor), QStringLiteral("the editor kept")));
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(s.clickOn(button(QStringLiteral("Don't Save")), QStringLiteral("Don't Save")));
    ASSERT_TRUE(s.tree->waitForNone(windowTitled(editor), stepTimeout()));
    ASSERT_TRUE(panelStillOpens(s));
}

// The quick preview, opened with Space on the selected item.
TEST(WindowCrawler, Previews)
{
    Session s(QStringLiteral("preview-window"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a note to look at closely"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(s.clickOn(firstItem(), QStringLiteral("the newest item")));
    key(QStringLiteral("space"));
    crawlAndClose(s, QStringLiteral("Preview"));
    // Once more, pinned: the pinned window's own controls, then it is
    // closed as a person closes it.
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(s.clickOn(firstItem(), QStringLiteral("the newest item")));
    key(QStringLiteral("space"));
    ASSERT_TRUE(s.clickOn(button(QStringLiteral("Open in Pinned Window")), QStringLiteral("Open in Pinned Window")));
    const QString pinned = QStringLiteral("a note to look at closely");
    crawlWindow(s, pinned, {table(QStringLiteral("Pinned Preview"))});
    // Into the window first, which its buttons leave without the keyboard.
    AccessibleNode window;
    ASSERT_TRUE(s.waitFor(windowTitled(pinned), pinned, &window));
    ASSERT_TRUE(click(window.centre()));
    ASSERT_TRUE(dismiss(s, pinned));
    ASSERT_TRUE(panelStillOpens(s));
}

// The clipboard viewer and the database window from the tray; the database
// window's export accepted, and its import of that file.
TEST(WindowCrawler, ClipboardViewerAndDatabase)
{
    Session s(QStringLiteral("viewer-window"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain text copy"));
    ASSERT_TRUE(fromTray(s, QStringLiteral("Clipboard Viewer")));
    crawlAndClose(s, QStringLiteral("Clipboard Viewer"));
    // The type row's Copy put the type's name on the clipboard, whose bytes
    // the inspector then showed; their Copy, after Select All, put the dump there.
    const QString copied = testsupport::runProgramOutput(
        QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    EXPECT_TRUE(copied.contains(QLatin1String("74 65 78 74"))) << "the clipboard holds \"" << qPrintable(copied)
                                                               << "\", not the bytes of \"text/plain\"";
    ASSERT_TRUE(fromTray(s, QStringLiteral("Database View")));
    crawlAndClose(s, QStringLiteral("Database View"));
    EXPECT_TRUE(QFile::exists(s.home + QLatin1Char('/') + QLatin1String(kExported))) << "Export wrote no file in the home folder";
    // The row menu's Delete deleted the item in the store.
    const std::optional<QList<QStringList>> left = testsupport::query(
        velmoprocess::storeFolder(s.home) + QStringLiteral("/Velmo.sqlite"), QStringLiteral("SELECT count(*) FROM ZPASTEITEM WHERE ZTEXT = 'a plain text copy'"));
    ASSERT_TRUE(left && !left->isEmpty());
    EXPECT_EQ(left->front().front(), QStringLiteral("0")) << "Delete left the item in the store";
}
