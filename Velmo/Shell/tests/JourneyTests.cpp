// Moments of a user's day with the real Velmo, each its own test: copies
// made by another program, the panel, lists, editors and the tray, reached
// only by X input at the places Velmo's accessibility tree gives, outcomes
// read as a person or another program would.
//
// DISABLED_ journeys show faults being mended on other branches; enable
// each with its mend.

#include "TestSupport/Journey.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace journey;

namespace {

// The text of every file of Velmo's store, read only (the database and its
// write-ahead log).
QByteArray storeBytes(const QString& home)
{
    QByteArray bytes;
    const QDir folder(velmoprocess::storeFolder(home));
    for (const QString& name : folder.entryList({QStringLiteral("*.sqlite*")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    return bytes;
}

// The pinned window titled `title` closed as a person closes a window (the
// window manager's Alt+F4); then the panel opens and Escape hides it.
void closePinnedWindowThenEscape(Session& s, const QString& title)
{
    const NodePredicate window = [title](const AccessibleNode& n) { return n.ancestors.isEmpty() && n.name == title; };
    AccessibleNode pinned;
    ASSERT_TRUE(s.waitFor(window, QStringLiteral("pinned window"), &pinned));
    saveScreen(QStringLiteral("journey-pinned.png"));
    ASSERT_TRUE(click(pinned.centre()));
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(s.tree->waitForNone(window, stepTimeout()));
    ASSERT_TRUE(s.alive());
    if (!s.panelOpen())
        ASSERT_TRUE(s.openPanel());
    key(QStringLiteral("Escape"));
    EXPECT_TRUE(s.tree->waitForNone(Session::panelShown(), stepTimeout())) << "Escape does not hide the panel";
    EXPECT_TRUE(s.alive());
}

// The pointer onto the tray icon from beside it, as a pointer comes, until
// its tooltip holds `text`.
::testing::AssertionResult hoverTrayIcon(Session& s, const QString& text, AccessibleNode* tip)
{
    const std::optional<QRect> icon = s.trayIcon();
    if (!icon)
        return ::testing::AssertionFailure() << "no tray icon";
    if (!moveTo(icon->center() + QPoint(-icon->width(), 8)) || !moveTo(icon->center()))
        return ::testing::AssertionFailure() << "xdotool could not move the pointer";
    return s.waitFor([text](const AccessibleNode& n) { return n.name.contains(text); },
                     QStringLiteral("the tray icon's tooltip with \"%1\"").arg(text), tip);
}

} // namespace

// An item opened in a pinned window from its menu, that window closed: the
// panel opens and Escape hides it. The click into the pinned window reached
// Velmo before the window manager named that window active: the panel's
// deactivation was set aside for good, the panel stayed without the
// keyboard and Escape went nowhere (one run in three).
TEST(Journey, PinnedWindowClosedThenEscapeHidesThePanel)
{
    Session s(QStringLiteral("pinned"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a note to keep in sight"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(chooseFromMenuOf(s, firstItem(), QStringLiteral("the newest item"), QStringLiteral("Open in Pinned Window")));
    // The window is titled with the item's text.
    closePinnedWindowThenEscape(s, QStringLiteral("a note to keep in sight"));
}

// The quick preview pinned to a window of its own, that window closed: the
// panel opens and Escape hides it (the fault of the item menu's route above,
// now and then).
TEST(Journey, PreviewPinnedThenClosedThenEscapeHidesThePanel)
{
    Session s(QStringLiteral("preview-pinned"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("a note to look at closely"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(s.clickOn(firstItem(), QStringLiteral("the newest item")));
    key(QStringLiteral("space"));
    AccessibleNode pin;
    ASSERT_TRUE(s.waitFor([](const AccessibleNode& n) { return n.role == QLatin1String("push button") && n.name.contains(QLatin1String("Pin")); },
                          QStringLiteral("the preview's pin button"), &pin));
    saveScreen(QStringLiteral("journey-preview.png"));
    ASSERT_TRUE(click(pin.centre()));
    closePinnedWindowThenEscape(s, QStringLiteral("a note to look at closely"));
}

// A dialog opened from the panel and answered with Escape: the panel is
// there with the keyboard, and Escape hides it. Faults: after the alert of
// Empty Items the keyboard came back in the search field, where Escape only
// ends a search; after the save dialog and the alert of Send Feedback the
// window manager gave it to no window (the panel is a tool window).
TEST(Journey, AnsweringADialogOfThePanelKeepsEscapeWorking)
{
    struct Case {
        NodePredicate target;
        const char* what;
        int button;
        const char* entry;
        const char* dialog; // (part of) the dialog's name
    };
    const std::vector<Case> cases = {
        {label(QStringLiteral("All")), "the All tab", 3, "Empty Items", "All items will be removed"},
        {firstItem(), "the newest item", 3, "Save Text", "Save As"},
        {button(QStringLiteral("Menu")), "Menu button", 1, "Send Feedback", "Velmo"},
    };
    Session s(QStringLiteral("panel-alert"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("an item to keep"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_TRUE(s.openPanel());
        ASSERT_TRUE(s.openMenuOn(c.target, QString::fromUtf8(c.what), c.button));
        ASSERT_TRUE(s.clickOn(testsupport::menuEntryNamed(QString::fromUtf8(c.entry)), QString::fromUtf8(c.entry)));
        const QString name = QString::fromUtf8(c.dialog);
        const NodePredicate dialog = [name](const AccessibleNode& n) {
            return n.ancestors.isEmpty() && (n.role == QLatin1String("alert") || n.role == QLatin1String("dialog"))
                && n.name.contains(name);
        };
        ASSERT_TRUE(s.waitFor(dialog, QStringLiteral("the dialog")));
        key(QStringLiteral("Escape"));
        ASSERT_TRUE(s.tree->waitForNone(dialog, stepTimeout()));
        ASSERT_TRUE(s.panelOpen());
        key(QStringLiteral("Escape"));
        EXPECT_TRUE(s.tree->waitForNone(Session::panelShown(), stepTimeout())) << "Escape does not hide the panel";
        ASSERT_TRUE(s.alive());
    }
}

// Quit from the tray while the editor holds typed text: Velmo asks, Save
// keeps the text in the store.
TEST(Journey, QuitFromTheTrayKeepsTheEditorsTypedText)
{
    Session s(QStringLiteral("quit-editing"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("the draft as copied"));
    ASSERT_TRUE(waitUntil([&] { return storeBytes(s.home).contains("the draft as copied"); }, stepTimeout()))
        << "the store is read as text";
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(chooseFromMenuOf(s, firstItem(), QStringLiteral("the newest item"), QStringLiteral("Edit Text")));
    AccessibleNode field;
    ASSERT_TRUE(s.waitFor([](const AccessibleNode& n) { return n.windowRole == QLatin1String("frame") && n.role == QLatin1String("text"); },
                          QStringLiteral("editor's text"), &field));
    ASSERT_TRUE(click(field.centre()));
    key(QStringLiteral("ctrl+End"));
    type(QStringLiteral(" and words typed later"));
    ASSERT_TRUE(s.waitFor([](const AccessibleNode& n) { return n.windowRole == QLatin1String("frame") && n.name == QLatin1String("Save") && n.enabled; },
                          QStringLiteral("enabled Save button")));
    saveScreen(QStringLiteral("journey-editing.png"));
    ASSERT_TRUE(s.openTrayMenu());
    ASSERT_TRUE(s.clickOn(testsupport::menuEntryNamed(QStringLiteral("Quit")), QStringLiteral("Quit")));
    // Velmo asks first: the text is saved.
    ASSERT_TRUE(waitUntil([&] { return !s.velmo->running() || s.tree->find(button(QStringLiteral("Save"))); }, stepTimeout()));
    if (s.velmo->running()) {
        if (std::optional<AccessibleNode> save = s.tree->find([](const AccessibleNode& n) {
                return n.role == QLatin1String("push button") && n.name == QLatin1String("Save") && n.windowRole != QLatin1String("frame");
            }))
            click(save->centre());
    }
    ASSERT_TRUE(s.velmo->waitForExit(stepTimeout())) << "Velmo did not end";
    EXPECT_EQ(s.velmo->process.exitCode(), 0);
    EXPECT_TRUE(storeBytes(s.home).contains("the draft as copied and words typed later")) << "the typed text is lost";
}

// Delete List chosen from a list tab's own menu: the entry ran while the
// menu's own mouse handler was still running and deleted the tab that owned
// the menu (a crash, status 11).
TEST(Journey, DeleteListFromTheTabsMenu)
{
    Session s(QStringLiteral("delete-list"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("an item for the list"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(s.openMenuOn(button(QStringLiteral("+")), QStringLiteral("new list button"), 1));
    ASSERT_TRUE(s.clickOn(testsupport::menuEntryNamed(QStringLiteral("Create Normal List")), QStringLiteral("Create Normal List")));
    ASSERT_TRUE(s.waitFor([](const AccessibleNode& n) { return n.role == QLatin1String("text") && n.focused; },
                          QStringLiteral("the new list's name field")));
    key(QStringLiteral("ctrl+a"));
    type(QStringLiteral("Work"));
    key(QStringLiteral("Return"));
    ASSERT_TRUE(s.waitFor(label(QStringLiteral("Work")), QStringLiteral("tab \"Work\"")));
    // The new tab comes last, past the strip's end: the wheel over the
    // strip brings it before the "+" button.
    ASSERT_TRUE(s.bringTabIntoSight(QStringLiteral("Work")));
    saveScreen(QStringLiteral("journey-list-created.png"));
    ASSERT_TRUE(chooseFromMenuOf(s, label(QStringLiteral("Work")), QStringLiteral("tab \"Work\""), QStringLiteral("Delete List")));
    // A question may come first: it is answered with its accepting button.
    waitUntil([&] { return !s.velmo->running() || s.tree->find(button(QStringLiteral("Delete"))) || !s.tree->find(label(QStringLiteral("Work"))); },
              stepTimeout());
    if (std::optional<AccessibleNode> accept = s.tree->find(button(QStringLiteral("Delete"))))
        click(accept->centre());
    ASSERT_TRUE(s.alive());
    EXPECT_TRUE(s.tree->waitForNone(label(QStringLiteral("Work")), stepTimeout())) << "the tab stays";
    ASSERT_TRUE(s.alive());
}

// Hovering the tray icon tells how to open Velmo: its tooltip names the
// shortcut as it is set.
TEST(Journey, TheTrayIconsTooltipNamesTheShortcut)
{
    Session s(QStringLiteral("tray-tooltip"));
    ASSERT_TRUE(s.start());
    AccessibleNode tip;
    ASSERT_TRUE(hoverTrayIcon(s, QStringLiteral("Open with"), &tip));
    saveScreen(QStringLiteral("journey-tray-tooltip.png"));
    EXPECT_EQ(tip.name.toStdString(), "Velmo\nOpen with Ctrl+Shift+V");
    ASSERT_TRUE(s.alive());
}

// A new shortcut recorded in the Shortcuts pane as a person records it: an
// editing key is refused with the reason, the new keys are taken, and the
// tray's tooltip and its first entry name them at once.
TEST(Journey, ARecordedShortcutIsNamedByTheTray)
{
    Session s(QStringLiteral("recorded-shortcut"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.openTrayMenu());
    ASSERT_TRUE(s.clickOn(testsupport::menuEntryNamed(QStringLiteral("Settings…")), QStringLiteral("Settings…")));
    ASSERT_TRUE(s.clickOn([](const AccessibleNode& n) {
        return n.role == QLatin1String("check box") && n.name == QLatin1String("Shortcuts") && n.ancestors.size() == 2;
    }, QStringLiteral("the Shortcuts pane")));
    const NodePredicate recorder = [](const AccessibleNode& n) {
        return n.window == QLatin1String("Shortcuts") && n.name == QLatin1String("Activate Velmo:") && n.role != QLatin1String("label");
    };
    ASSERT_TRUE(s.clickOn(recorder, QStringLiteral("the recorder of Activate Velmo")));
    key(QStringLiteral("ctrl+c"));
    const NodePredicate refusal = [](const AccessibleNode& n) {
        return n.ancestors.isEmpty() && n.role == QLatin1String("alert");
    };
    AccessibleNode alert;
    ASSERT_TRUE(s.waitFor(refusal, QStringLiteral("the refusal of Ctrl+C"), &alert));
    ASSERT_TRUE(s.waitFor([](const AccessibleNode& n) {
        return n.windowRole == QLatin1String("alert") && n.name.contains(QLatin1String("needs it for editing"));
    }, QStringLiteral("the refusal's reason")));
    saveScreen(QStringLiteral("journey-shortcut-refused.png"));
    key(QStringLiteral("Return"));
    ASSERT_TRUE(s.tree->waitForNone(refusal, stepTimeout()));
    ASSERT_TRUE(s.clickOn(recorder, QStringLiteral("the recorder of Activate Velmo")));
    key(QStringLiteral("ctrl+alt+h"));
    saveScreen(QStringLiteral("journey-shortcut-recorded.png"));
    key(QStringLiteral("ctrl+w"));
    ASSERT_TRUE(s.tree->waitForNone([](const AccessibleNode& n) { return n.window == QLatin1String("Shortcuts"); }, stepTimeout()));

    AccessibleNode tip;
    ASSERT_TRUE(hoverTrayIcon(s, QStringLiteral("Open with Ctrl+Alt+H"), &tip));
    EXPECT_EQ(tip.name.toStdString(), "Velmo\nOpen with Ctrl+Alt+H");
    ASSERT_TRUE(s.openTrayMenu());
    AccessibleNode open;
    ASSERT_TRUE(s.waitFor(testsupport::menuEntryNamed(QStringLiteral("Open Velmo")), QStringLiteral("Open Velmo"), &open));
    saveScreen(QStringLiteral("journey-shortcut-in-tray.png"));
    EXPECT_TRUE(open.name.contains(QLatin1String("Ctrl+Alt+H")))
        << qPrintable(open.name);
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(s.alive());
}
