// The second half of a user's day with the real Velmo: items edited and
// pasted into another program, the clipboard viewer on a large copy, the
// settings a person changes, the database window's archive and a start
// after the session ended with text in the editor. Only X input at the
// places Velmo's accessibility tree gives; outcomes read as another
// program reads them (a field's text, the clipboard, the store read-only).

#include "TestSupport/Journey.h"
#include "TestSupport/LineEditProcess.h"
#include "TestSupport/StoreQuery.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace journey;

namespace dayjourney {

// `entry` of the tray icon's menu.
::testing::AssertionResult chooseInTray(Session& s, const QString& entry)
{
    if (::testing::AssertionResult opened = s.openTrayMenu(); !opened)
        return opened;
    return s.clickOn(testsupport::menuEntryNamed(entry), entry);
}

NodePredicate inWindow(const QString& window, const QString& role, const QString& name)
{
    return [=](const AccessibleNode& n) { return n.window == window && n.role == role && n.name == name; };
}

// The editor's window (untitled) and its parts.
NodePredicate editorText()
{
    return [](const AccessibleNode& n) {
        return n.windowRole == QLatin1String("frame") && n.window.isEmpty() && n.role == QLatin1String("text")
            && n.ancestors.size() == 1;
    };
}
NodePredicate editorSave(bool enabled)
{
    return [enabled](const AccessibleNode& n) {
        return n.windowRole == QLatin1String("frame") && n.window.isEmpty() && n.role == QLatin1String("push button")
            && n.name == QLatin1String("Save") && n.enabled == enabled;
    };
}

// A top-level window named `title`.
NodePredicate window(const QString& title)
{
    return [title](const AccessibleNode& n) { return n.ancestors.isEmpty() && n.name == title; };
}

// Any node whose name holds `text`.
NodePredicate naming(const QString& text)
{
    return [text](const AccessibleNode& n) { return n.name.contains(text); };
}

// The panel's search field (above its list), clicked into and emptied: it
// keeps its text from the panel's last showing.
::testing::AssertionResult clearSearch(Session& s)
{
    std::optional<AccessibleNode> field;
    waitUntil([&] {
        const std::vector<AccessibleNode> nodes = s.tree->snapshot();
        const auto list = std::find_if(nodes.begin(), nodes.end(), Session::panelShown());
        if (list == nodes.end())
            return false;
        for (const AccessibleNode& n : nodes)
            if (n.role == QLatin1String("text") && n.extents.bottom() < list->extents.top()
                && n.extents.left() >= list->extents.left() && n.extents.right() <= list->extents.right())
                field = n;
        return field.has_value();
    }, stepTimeout());
    if (!field)
        return ::testing::AssertionFailure() << "no search field above the panel's list";
    if (!click(field->centre()))
        return ::testing::AssertionFailure() << "xdotool could not click";
    key(QStringLiteral("ctrl+a"));
    key(QStringLiteral("BackSpace"));
    return ::testing::AssertionSuccess();
}

// The panel opened and its search narrowed to `words`: one item shows.
::testing::AssertionResult search(Session& s, const QString& words)
{
    if (::testing::AssertionResult opened = s.openPanel(); !opened)
        return opened;
    if (::testing::AssertionResult cleared = clearSearch(s); !cleared)
        return cleared;
    type(words);
    if (!waitUntil([&] {
            int items = 0;
            for (const AccessibleNode& n : s.tree->snapshot())
                items += firstItem()(n) ? 1 : 0;
            return items == 1;
        }, stepTimeout())) {
        saveScreen(QStringLiteral("journey-search-failed.png"));
        return ::testing::AssertionFailure() << "the search for " << qPrintable(words) << " does not narrow the list to one item:\n"
                                             << qPrintable(AccessibilityTree::describe(s.tree->snapshot()));
    }
    return ::testing::AssertionSuccess();
}

// The item found by `words` opened in the editor, `typed` at the end of its
// text and saved with the editor's Save button; the editor closed.
void editAndSave(Session& s, const QString& words, const QString& typed, const QString& screenshot)
{
    ASSERT_TRUE(search(s, words));
    ASSERT_TRUE(chooseFromMenuOf(s, firstItem(), QStringLiteral("the item found"), QStringLiteral("Edit Text")));
    AccessibleNode text;
    ASSERT_TRUE(s.waitFor(editorText(), QStringLiteral("the editor's text"), &text));
    ASSERT_TRUE(click(text.centre()));
    key(QStringLiteral("ctrl+End"));
    type(typed);
    AccessibleNode save;
    ASSERT_TRUE(s.waitFor(editorSave(true), QStringLiteral("an enabled Save button"), &save));
    saveScreen(screenshot);
    ASSERT_TRUE(click(save.centre()));
    ASSERT_TRUE(s.waitFor(editorSave(false), QStringLiteral("Save disabled once saved")));
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(s.tree->waitForNone(editorText(), stepTimeout())) << "the saved editor does not close";
    ASSERT_TRUE(s.alive());
}

// The item found by `words` pasted with Return into `field`; true once the
// field holds `expected`.
::testing::AssertionResult pasteInto(Session& s, testsupport::LineEditProcess& field, const QString& words,
                                     const QByteArray& expected)
{
    if (::testing::AssertionResult found = search(s, words); !found)
        return found;
    key(QStringLiteral("Return"));
    if (!waitUntil([&] { return !field.texts().isEmpty() && field.texts().last() == expected; }, stepTimeout()))
        return ::testing::AssertionFailure() << "the field holds \"" << (field.texts().isEmpty() ? QByteArray() : field.texts().last()).constData()
                                             << "\", not \"" << expected.constData() << "\"";
    return s.alive();
}

QString storePath(const QString& home) { return velmoprocess::storeFolder(home) + QStringLiteral("/Velmo.sqlite"); }

// The texts of the stored items, sorted; none while the store cannot be read.
QStringList storedTexts(const QString& home)
{
    QStringList texts;
    if (const auto rows = testsupport::query(storePath(home), QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM ORDER BY ZTEXT")))
        for (const QStringList& row : *rows)
            texts << row.value(0);
    return texts;
}

// What another program reads from the clipboard as `target`.
QByteArray clipboard(const QString& target)
{
    return testsupport::runProgramOutput(QStringLiteral("xclip"),
                                         {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), target})
        .toUtf8();
}

} // namespace dayjourney

using namespace dayjourney;

// A plain field in another process.
TEST(DayJourneyHelper, DISABLED_LineEdit)
{
    testsupport::LineEditProcess::runLineEdit(QRect(900, 560, 420, 60));
}

// A plain item and an HTML item edited in the editor and saved: each pastes
// its edited text into a plain field of another program, and the rich one
// still offers its formatting to programs that read HTML.
TEST(DayJourney, EditedPlainAndRichItemsPasteIntoAPlainField)
{
    Session s(QStringLiteral("edit-paste"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a plain note"));
    ASSERT_TRUE(s.copy("<b>bold</b> words", QStringLiteral("text/html")));
    editAndSave(s, QStringLiteral("plain note"), QStringLiteral(" edited"), QStringLiteral("journey-edit-plain.png"));
    editAndSave(s, QStringLiteral("bold words"), QStringLiteral(" edited"), QStringLiteral("journey-edit-rich.png"));

    testsupport::LineEditProcess field(QStringLiteral("DayJourneyHelper.DISABLED_LineEdit"));
    ASSERT_NE(field.waitForWindow(), 0u);
    ASSERT_TRUE(pasteInto(s, field, QStringLiteral("plain note"), "a plain note edited"));
    ASSERT_TRUE(pasteInto(s, field, QStringLiteral("bold words"), "a plain note editedbold words edited"));
    saveScreen(QStringLiteral("journey-edited-pasted.png"));
    EXPECT_EQ(clipboard(QStringLiteral("UTF8_STRING")), QByteArray("bold words edited"));
    const QByteArray html = clipboard(QStringLiteral("text/html"));
    EXPECT_TRUE(html.contains("bold words edited") || (html.contains("bold") && html.contains("words edited"))) << html.constData();
    EXPECT_TRUE(html.contains("font-weight") || html.contains("<b>")) << "the bold is gone: " << html.constData();
}

// The session ends (SIGTERM, as at logout) while the editor holds typed
// text; Velmo started again in the same home starts clean (no report of an
// unexpected end) and the typed text is an item beside the original, shown
// by the panel's search.
TEST(DayJourney, AfterTheSessionEndedWithTypedTextTheNextStartIsCleanAndHasTheText)
{
    const QString home = testsupport::freshHome(QStringLiteral("restart-draft"));
    {
        Session s(QStringLiteral("restart-draft"), {.home = home});
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.copy("words as copied"));
        ASSERT_TRUE(s.openPanel());
        ASSERT_TRUE(chooseFromMenuOf(s, firstItem(), QStringLiteral("the newest item"), QStringLiteral("Edit Text")));
        AccessibleNode text;
        ASSERT_TRUE(s.waitFor(editorText(), QStringLiteral("the editor's text"), &text));
        ASSERT_TRUE(click(text.centre()));
        key(QStringLiteral("ctrl+End"));
        type(QStringLiteral(" and a draft"));
        ASSERT_TRUE(s.waitFor(editorSave(true), QStringLiteral("an enabled Save button")));
        s.velmo->signal(SIGTERM);
        ASSERT_TRUE(s.velmo->waitForExit(stepTimeout())) << "Velmo did not end";
        EXPECT_EQ(s.velmo->process.exitCode(), 0) << s.velmo->output.right(4000).constData();
    }
    EXPECT_EQ(storedTexts(home).join(u'|').toStdString(), "words as copied|words as copied and a draft");

    // After an unclean end Velmo would suggest keeping it running.
    Session again(QStringLiteral("restart-draft"),
                  {.home = home, .environment = {{QStringLiteral("suppressKeepBackgroundRunningSuggestion"), QStringLiteral("false")}}});
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.openPanel());
    saveScreen(QStringLiteral("journey-restarted.png"));
    // Nothing stands in front: no alert, no question about the last session.
    for (const AccessibleNode& n : again.tree->snapshot())
        EXPECT_FALSE(n.ancestors.isEmpty() && !Session::panelShown()(n) && !n.name.isEmpty())
            << "a window at start: " << qPrintable(n.role) << " " << qPrintable(n.name);
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(again.tree->waitForNone(Session::panelShown(), stepTimeout()));
    EXPECT_TRUE(search(again, QStringLiteral("a draft"))) << "the panel does not find the typed text";
    saveScreen(QStringLiteral("journey-draft-after-restart.png"));
    EXPECT_TRUE(again.alive());
}

// The whole history exported from the database window through its own
// file dialog, typed into as a person does, and imported by a Velmo in a
// fresh home the same way: every item arrives, once.
TEST(DayJourney, AnArchiveExportedFromTheDatabaseWindowIsImportedElsewhereOnce)
{
    const QString archive = testsupport::freshHome(QStringLiteral("archive-folder")) + QStringLiteral("/history.json");
    const auto transfer = [&](Session& s, const QString& command, const QString& dialog, const QString& done) {
        ASSERT_TRUE(chooseInTray(s, QStringLiteral("Database View")));
        ASSERT_TRUE(s.clickOn(inWindow(QStringLiteral("Database View"), QStringLiteral("push button"), command), command));
        // Qt's own file dialog: its file name field has the focus.
        ASSERT_TRUE(s.waitFor([&](const AccessibleNode& n) { return n.window == dialog && n.role == QLatin1String("text") && n.focused; },
                              QStringLiteral("the file dialog's name field")));
        saveScreen(QStringLiteral("journey-database-%1.png").arg(command.toLower()));
        key(QStringLiteral("ctrl+a"));
        type(archive);
        key(QStringLiteral("Return"));
        AccessibleNode ok;
        ASSERT_TRUE(s.waitFor(naming(done), done));
        ASSERT_TRUE(s.waitFor(button(QStringLiteral("OK")), QStringLiteral("the alert's OK"), &ok));
        ASSERT_TRUE(click(ok.centre()));
        ASSERT_TRUE(s.tree->waitForNone(naming(done), stepTimeout()));
        key(QStringLiteral("ctrl+w"));
        ASSERT_TRUE(s.tree->waitForNone(window(QStringLiteral("Database View")), stepTimeout()));
        ASSERT_TRUE(s.alive());
    };
    const QStringList texts{QStringLiteral("first of the day"), QStringLiteral("second of the day"), QStringLiteral("third of the day")};
    {
        Session a(QStringLiteral("archive-a"));
        ASSERT_TRUE(a.start());
        for (const QString& text : texts)
            ASSERT_TRUE(a.copy(text.toUtf8()));
        ASSERT_NO_FATAL_FAILURE(transfer(a, QStringLiteral("Export"), QStringLiteral("Export"), QStringLiteral("3 items exported.")));
    }
    ASSERT_TRUE(QFile::exists(archive));
    EXPECT_EQ(QFile::permissions(archive) & 0x0077, 0) << "the archive is readable by others";

    Session c(QStringLiteral("archive-c"));
    ASSERT_TRUE(c.start());
    ASSERT_NO_FATAL_FAILURE(transfer(c, QStringLiteral("Import"), QStringLiteral("Import"), QStringLiteral("3 items imported.")));
    EXPECT_EQ(storedTexts(c.home).join(u'|').toStdString(), texts.join(u'|').toStdString());
}

// The clipboard viewer while another X client copies a 30 MB text and a
// person goes on typing in it: the window shows the copy by its size, its
// text view takes Ctrl+A and Ctrl+C (what another program reads from the
// clipboard then is the shown head, and the viewer counts that change) and
// Ctrl+W closes it.
TEST(DayJourney, TheClipboardViewerAnswersKeysWhileAnotherProgramCopiesThirtyMegabytes)
{
    Session s(QStringLiteral("viewer-large"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a small note"));
    ASSERT_TRUE(chooseInTray(s, QStringLiteral("Clipboard Viewer")));
    const QString viewer = QStringLiteral("Clipboard Viewer");
    const NodePredicate preview = [&](const AccessibleNode& n) { return n.window == viewer && n.role == QLatin1String("text"); };
    AccessibleNode text;
    ASSERT_TRUE(s.waitFor(preview, QStringLiteral("the viewer's text view"), &text));
    // Near its top left corner, clear of the copying window in the screen's middle.
    const QPoint intoText = text.extents.topLeft() + QPoint(30, 30);

    ASSERT_TRUE(s.copier->activate(stepTimeout()));
    const QByteArray large(30 * 1024 * 1024, 'x');
    ASSERT_TRUE(testsupport::copyWithXclip(s.home + QStringLiteral("/large"), large));
    // Typed into at once, while the copy is read.
    ASSERT_TRUE(click(intoText));
    for (const char* keys : {"Down", "Up", "ctrl+a", "End", "Home"})
        key(QString::fromLatin1(keys));
    ASSERT_TRUE(s.waitFor([&](const AccessibleNode& n) { return n.window == viewer && n.name == QLatin1String("31.5 MB"); },
                          QStringLiteral("the large copy's size in the viewer")));
    AccessibleNode status;
    ASSERT_TRUE(s.waitFor([&](const AccessibleNode& n) { return n.window == viewer && n.role == QLatin1String("status bar"); },
                          QStringLiteral("the viewer's status"), &status));
    saveScreen(QStringLiteral("journey-viewer-large.png"));

    ASSERT_TRUE(click(intoText));
    key(QStringLiteral("ctrl+a"));
    key(QStringLiteral("ctrl+c"));
    QByteArray copied;
    EXPECT_TRUE(waitUntil([&] {
        copied = clipboard(QStringLiteral("UTF8_STRING"));
        return !copied.isEmpty() && copied.size() < large.size() && copied == QByteArray(copied.size(), 'x');
    }, stepTimeout())) << "the clipboard holds " << copied.size() << " bytes";
    EXPECT_TRUE(s.tree->waitForNone([&](const AccessibleNode& n) { return n.window == viewer && n.role == QLatin1String("status bar") && n.name == status.name; },
                                    stepTimeout()))
        << "the viewer does not show the new copy (" << qPrintable(status.name) << ")";
    saveScreen(QStringLiteral("journey-viewer-copied.png"));

    key(QStringLiteral("ctrl+w"));
    EXPECT_TRUE(s.tree->waitForNone(window(viewer), stepTimeout())) << "Ctrl+W does not close the viewer";
    EXPECT_TRUE(s.alive());
}

// Settings changed as a person changes them: a shortcut recorded by
// pressing its keys opens the panel over another program; a content rule
// added from an item's menu keeps the next copy holding its keyword out of
// the store; a folder typed into the Sync pane is connected and its status
// shown.
TEST(DayJourney, SettingsChangedInTheirWindowsTakeEffect)
{
    Session s(QStringLiteral("settings"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a line before the rule"));
    const auto pane = [&](const char* name) {
        return s.clickOn([name](const AccessibleNode& n) {
            return n.role == QLatin1String("check box") && n.name == QLatin1String(name) && n.ancestors.size() == 2;
        }, QString::fromLatin1(name));
    };

    ASSERT_TRUE(chooseInTray(s, QStringLiteral("Settings…")));
    ASSERT_TRUE(pane("Shortcuts"));
    ASSERT_TRUE(s.clickOn([](const AccessibleNode& n) { return n.window == QLatin1String("Shortcuts") && n.name == QLatin1String("Activate Velmo:") && n.role != QLatin1String("label"); },
                          QStringLiteral("the recorder of Activate Velmo")));
    key(QStringLiteral("ctrl+alt+b"));
    saveScreen(QStringLiteral("journey-shortcut-recorded.png"));
    key(QStringLiteral("ctrl+w"));
    ASSERT_TRUE(s.tree->waitForNone(window(QStringLiteral("Shortcuts")), stepTimeout()));
    ASSERT_TRUE(s.copier->activate(stepTimeout()));
    key(QStringLiteral("ctrl+alt+b"));
    ASSERT_TRUE(s.waitFor(Session::panelShown(), QStringLiteral("the panel opened by the recorded shortcut")));

    ASSERT_TRUE(chooseFromMenuOf(s, firstItem(), QStringLiteral("the newest item"), QStringLiteral("Add Exclusion Rule…")));
    const QString rule = QStringLiteral("Add Exclusion Rule");
    const auto ticked = [&](const QString& name) {
        const std::optional<AccessibleNode> box = s.tree->find(inWindow(rule, QStringLiteral("check box"), name));
        return box && box->checked;
    };
    AccessibleNode keyword;
    ASSERT_TRUE(s.waitFor(inWindow(rule, QStringLiteral("text"), QString()), QStringLiteral("the keyword field"), &keyword));
    if (!ticked(QStringLiteral("Exclude Text Containing")))
        ASSERT_TRUE(s.clickOn(inWindow(rule, QStringLiteral("check box"), QStringLiteral("Exclude Text Containing")), QStringLiteral("text box")));
    if (ticked(QStringLiteral("Exclude Source App (Copier)")))
        ASSERT_TRUE(s.clickOn(inWindow(rule, QStringLiteral("check box"), QStringLiteral("Exclude Source App (Copier)")), QStringLiteral("app box")));
    ASSERT_TRUE(click(keyword.centre()));
    key(QStringLiteral("ctrl+a"));
    type(QStringLiteral("keep-out"));
    ASSERT_TRUE(waitUntil([&] { return ticked(QStringLiteral("Exclude Text Containing")) && !ticked(QStringLiteral("Exclude Source App (Copier)")); }, stepTimeout()));
    saveScreen(QStringLiteral("journey-exclusion-rule.png"));
    ASSERT_TRUE(s.clickOn(inWindow(rule, QStringLiteral("push button"), QStringLiteral("Add Rule")), QStringLiteral("Add Rule")));
    ASSERT_TRUE(s.tree->waitForNone(window(rule), stepTimeout()));
    // The skipped copy, then one that is kept: once that one is stored the
    // first was seen too.
    ASSERT_TRUE(s.copier->activate(stepTimeout()));
    ASSERT_TRUE(testsupport::copyWithXclip(s.home + QStringLiteral("/skipped"), "a line to keep-out of the history"));
    ASSERT_TRUE(s.copy("a line after the rule"));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(s.home).contains(QStringLiteral("a line after the rule")); }, stepTimeout()));
    EXPECT_EQ(storedTexts(s.home).join(u'|').toStdString(), "a line after the rule|a line before the rule");

    const QString folder = s.home + QStringLiteral("/Sync Folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(chooseInTray(s, QStringLiteral("Settings…")));
    ASSERT_TRUE(pane("Sync"));
    const QString sync = QStringLiteral("Sync");
    ASSERT_TRUE(s.clickOn(inWindow(sync, QStringLiteral("radio button"), QStringLiteral("Folder on this computer")), QStringLiteral("the folder choice")));
    AccessibleNode path;
    ASSERT_TRUE(s.waitFor([&](const AccessibleNode& n) { return n.window == sync && n.role == QLatin1String("text") && n.enabled; },
                          QStringLiteral("the folder field"), &path));
    ASSERT_TRUE(click(path.centre()));
    key(QStringLiteral("ctrl+a"));
    type(folder);
    ASSERT_TRUE(s.clickOn([&](const AccessibleNode& n) { return n.window == sync && n.name == QLatin1String("Connect") && n.enabled; }, QStringLiteral("Connect")));
    ASSERT_TRUE(s.waitFor(naming(QStringLiteral("Syncing through the folder %1.").arg(folder)), QStringLiteral("the folder's status")));
    EXPECT_TRUE(s.waitFor([&](const AccessibleNode& n) {
        return n.window == sync && n.name.startsWith(QLatin1String("Last Synced:")) && !n.name.endsWith(QLatin1String("Never"));
    }, QStringLiteral("the time of the first sync")));
    saveScreen(QStringLiteral("journey-sync-connected.png"));
    EXPECT_TRUE(waitUntil([&] { return !QDir(folder).isEmpty(); }, stepTimeout())) << "nothing was written to the folder";
    EXPECT_TRUE(s.alive());
}
