// The nine shortcut slots (on the X server, for its keyboard layout): the
// move of older stored shortcuts, the global
// actions and the menu items' key equivalents, on a manager with a fake
// hot-key system.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "ShortcutKit/tests/FakeHotKeyBackend.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/Windows/tests/X11WindowsTestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/StatusMenu.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <QWidget>

using platform::UserDefaults;
using windowstest::readClipboardWithXclip;
using windowstest::xdotool;

namespace {

// Each modifier is a single bit, so a combination is built with |. The command bit stands for the
// Ctrl key here and the option bit for Alt: kShift | kCommand with v reads "Ctrl+Shift+V", and
// ctrl+alt+e typed on the X server matches kCommand | kOption with e. kControl is a separate bit,
// so don't use it when a test means the Ctrl key.
constexpr ModifierFlags kCommand = 0x100000;
constexpr ModifierFlags kOption = 0x80000;
constexpr ModifierFlags kControl = 0x40000;
constexpr ModifierFlags kShift = 0x20000;

// A shortcut manager on its own two settings suites and a fake hot-key system, with each slot's
// default already stored, as on a launch. The member order matters: registry is built from system,
// and manager from standard and registry, so they must be declared in that order. Destruction runs
// backwards, so the manager goes before what it was built on.
struct Fixture {
    Fixture()
    {
        // Counts the fixtures made in this process, so each gets suite names of its own and starts
        // without what an earlier one stored. The loops below rely on it, since they make one
        // fixture per row.
        static int n = 0;
        ++n;
        appGroup = UserDefaults::suite(QStringLiteral("app.velmo.tests.shortcuts.group.%1").arg(n));
        AppSettings::registerDefaults(*appGroup);
        standard = UserDefaults::suite(QStringLiteral("app.velmo.tests.shortcuts.standard.%1").arg(n));
        manager = std::make_unique<ShortcutManager>(*standard, registry);
        // Defaults are stored before any test body runs, so a migration test starts with
        // show-interface already holding Ctrl+Shift+V, and a moved shortcut has to replace it.
        for (const ShortcutConfig& slot : shortcutslots::all())
            manager->storeDefaultIfNeeded(slot);
    }
    QStringList storedKeys() const { return standard->persistentDomain().keys(); }

    std::shared_ptr<UserDefaults> appGroup;
    std::shared_ptr<UserDefaults> standard;
    // Shared between the test and the fake backend inside registry: the test presses keys and
    // looks up grabs on the same state that the backend works on.
    std::shared_ptr<FakeHotKeyBackend::State> system = std::make_shared<FakeHotKeyBackend::State>();
    CarbonShortcutManager registry{std::make_unique<FakeHotKeyBackend>(system)};
    std::unique_ptr<ShortcutManager> manager;
};

// Builds a shortcut in the older stored form, a dictionary of key code and modifier flags. Both
// parameters are QVariant so that a row can pass other number types, or text where a number
// belongs.
QVariantMap legacy(const QVariant& keyCode, const QVariant& flags)
{
    return {{QStringLiteral("keyCode"), keyCode}, {QStringLiteral("modifierFlags"), flags}};
}

} // namespace

TEST(GlobalShortcuts, TheNineSlotsInOrder)
{
    // The keys are compared as ordered lists, so adding, removing or moving a slot fails here.
    // These strings are also the names under which shortcuts are stored, and renaming one would
    // leave a user's stored shortcut behind under the old key.
    QStringList keys;
    QStringList globals;
    for (const ShortcutConfig& slot : shortcutslots::all()) {
        keys << slot.defaultsKey;
        // Only slots marked global get a system-wide hot key; the other four act through menu
        // items alone.
        if (slot.isGlobal)
            globals << slot.defaultsKey;
    }
    EXPECT_EQ(keys, (QStringList{"show-interface", "reset-state", "select-previous-list", "select-next-list",
                                 "quick-select-list", "empty-clipboard", "empty-items", "paste-as-plain-text",
                                 "stop-monitor-pasteboard"}));
    EXPECT_EQ(globals, (QStringList{"show-interface", "empty-clipboard", "empty-items", "paste-as-plain-text",
                                    "stop-monitor-pasteboard"}));
    EXPECT_EQ(shortcutslots::showInterface().defaultShortcut->description(), QStringLiteral("Ctrl+Shift+V"));
    EXPECT_EQ(shortcutslots::resetState().defaultShortcut->description(), QStringLiteral("Ctrl+R"));
    EXPECT_EQ(shortcutslots::showInterface().name, QStringLiteral("Activate Velmo:"));
}

TEST(GlobalShortcuts, LegacyShortcutsMoveOnce)
{
    // Equal to the default of show-interface. In the table it therefore means that nothing was
    // moved into that slot.
    const Shortcut ctrlShiftV(KeyboardKey::v, kShift | kCommand);
    struct Row {
        const char* what;
        QVariantMap stored; // app-group suite
        bool flagAlreadySet;
        std::optional<Shortcut> showInterface;
        std::optional<Shortcut> emptyClipboard;
    };
    // Key code 9 is v and 14 is e, as the expected shortcuts show. The third row passes a qint64
    // and a double to prove that any such number type is read, while the text "9" is refused. Each
    // malformed row must leave the default in place rather than clear the slot.
    const std::vector<Row> rows{
        {"no legacy data", {}, false, ctrlShiftV, std::nullopt},
        {"Option-Command-V", {{"shortcuts-select-interface", legacy(9, kOption | kCommand)}}, false,
         Shortcut(KeyboardKey::v, kOption | kCommand), std::nullopt},
        {"a global slot without default", {{"shortcuts-empty-clipboard", legacy(qint64(14), double(kControl | kShift))}},
         false, ctrlShiftV, Shortcut(KeyboardKey::e, kControl | kShift)},
        {"key code as text is skipped", {{"shortcuts-select-interface", legacy("9", kCommand)}}, false, ctrlShiftV,
         std::nullopt},
        {"missing flags are skipped", {{"shortcuts-select-interface", QVariantMap{{"keyCode", 9}}}}, false,
         ctrlShiftV, std::nullopt},
        {"not a dictionary", {{"shortcuts-select-interface", 9}}, false, ctrlShiftV, std::nullopt},
        {"a second launch ignores legacy data", {{"shortcuts-select-interface", legacy(9, kOption | kCommand)}}, true,
         ctrlShiftV, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new fixture for each row, so the migration flag written by one row can't make the next
        // row skip its migration.
        Fixture f;
        for (auto it = row.stored.cbegin(); it != row.stored.cend(); ++it)
            f.appGroup->set(it.key(), it.value());
        if (row.flagAlreadySet)
            f.standard->setBool(QStringLiteral("shortcutrecorder-to-shortcutkit-migration-done"), true);
        // Taken after the flag may have been set, so in the second-launch row the list already
        // contains the flag.
        const QStringList before = f.storedKeys();
        const QVariantMap groupBefore = f.appGroup->persistentDomain();

        migrateLegacyShortcuts(*f.appGroup, *f.standard, *f.manager);

        EXPECT_EQ(f.manager->shortcut(shortcutslots::showInterface()), row.showInterface);
        EXPECT_EQ(f.manager->shortcut(shortcutslots::emptyClipboard()), row.emptyClipboard);
        // Holds for every row, also when there was nothing to move or the data was malformed: one
        // pass settles the matter and later launches skip it.
        EXPECT_TRUE(f.standard->boolValue(QStringLiteral("shortcutrecorder-to-shortcutkit-migration-done")));
        EXPECT_EQ(f.appGroup->persistentDomain(), groupBefore) << "legacy data is neither removed nor written";
        // Picks the rows in which no shortcut moved. There the stored keys may grow by the flag
        // alone: with no legacy data, after is before plus the flag; on a second launch the flag
        // is already in before, so the two lists are equal.
        if (row.showInterface == ctrlShiftV && !row.emptyClipboard) {
            QStringList expected = before;
            if (!expected.contains(QStringLiteral("shortcutrecorder-to-shortcutkit-migration-done")))
                expected << QStringLiteral("shortcutrecorder-to-shortcutkit-migration-done");
            QStringList after = f.storedKeys();
            // Both lists are sorted because only the set of keys matters, not the order in which
            // the settings return them.
            std::sort(expected.begin(), expected.end());
            std::sort(after.begin(), after.end());
            EXPECT_EQ(after, expected) << "only the flag is written";
        }
    }
}

TEST(GlobalShortcuts, TheOptionCommandLegacyShortcutReadsCtrlAlt)
{
    Fixture f;
    f.appGroup->set(QStringLiteral("shortcuts-select-interface"), legacy(9, kOption | kCommand));
    migrateLegacyShortcuts(*f.appGroup, *f.standard, *f.manager);
    // The description is what a user reads, so the command bit has to come out as Ctrl and the
    // option bit as Alt, in that order.
    EXPECT_EQ(f.manager->shortcut(shortcutslots::showInterface())->description(), QStringLiteral("Ctrl+Alt+V"));
}

TEST(GlobalShortcuts, GlobalActionsRunFromTheirHotKeys)
{
    Fixture f;
    WindowViewModel model(f.appGroup);
    MenuActions menuActions(model, f.appGroup);
    platform::MemoryPasteboard pasteboard;
    QStringList statuses;
    int plainTextRequests = 0;
    int removeAllRequests = 0;
    auto plain = model.pasteAsPlainText.publisher().sink([&](const platform::Unit&) { ++plainTextRequests; });

    // Four different keys under the same modifiers, so that each press below can reach one action
    // only.
    const Shortcut emptyClipboard(KeyboardKey::e, kCommand | kOption);
    const Shortcut emptyItems(KeyboardKey::d, kCommand | kOption);
    const Shortcut plainText(KeyboardKey::p, kCommand | kOption);
    const Shortcut stopResume(KeyboardKey::m, kCommand | kOption);
    f.manager->setShortcut(emptyClipboard, shortcutslots::emptyClipboard());
    f.manager->setShortcut(emptyItems, shortcutslots::emptyItems());
    f.manager->setShortcut(plainText, shortcutslots::pasteAsPlainText());
    f.manager->setShortcut(stopResume, shortcutslots::stopMonitorPasteboard());
    // Quick select is not a global slot. It gets a shortcut here just so the check below can show
    // that having one is not enough to be grabbed.
    f.manager->setShortcut(Shortcut(KeyboardKey::q, kCommand | kOption), shortcutslots::quickSelectList());
    // The router can be null because this test never presses the show-interface hot key; it only
    // checks that the key is grabbed.
    registerGlobalShortcuts(*f.manager, {.router = nullptr,
                                         .windowViewModel = &model,
                                         .menuActions = &menuActions,
                                         .settings = f.appGroup,
                                         .pasteboard = &pasteboard,
                                         .showStatus = [&](const QString& text) { statuses << text; },
                                         .confirmRemoveAllItems = [&] { ++removeAllRequests; }});
    EXPECT_FALSE(isGrabbed(*f.system, Shortcut(KeyboardKey::q, kCommand | kOption))) << "menu-only slot";
    // Ctrl+R is the stored default of reset-state. Grabbing it would take the key from every other
    // program.
    EXPECT_FALSE(isGrabbed(*f.system, Shortcut(KeyboardKey::r, kCommand))) << "menu-only slot";
    EXPECT_TRUE(isGrabbed(*f.system, Shortcut(KeyboardKey::v, kShift | kCommand)));

    // Stop, then resume: each stored and told.
    const QString key = rawValue(AppSettingsKey::stopMonitorPasteboard);
    ASSERT_EQ(pressGrabbed(*f.system, stopResume), 1);
    // An ASSERT, because last() on an empty list is not allowed. Each wait names the running total
    // of messages, so the steps of this test depend on their order.
    ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 1; }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Stopped Monitoring Clipboard"));
    EXPECT_EQ(f.appGroup->object(key), QVariant(true));
    EXPECT_TRUE(model.stopMonitorPasteboard());
    pressGrabbed(*f.system, stopResume);
    ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Resumed Monitoring Clipboard"));
    // Resuming stores an explicit false. Removing the key would fail here, since an absent value
    // does not equal QVariant(false).
    EXPECT_EQ(f.appGroup->object(key), QVariant(false));
    EXPECT_FALSE(model.stopMonitorPasteboard());

    // Empty the clipboard, also when it is already empty.
    platform::PasteboardItem item;
    item.setString(QStringLiteral("secret"), QStringLiteral("public.utf8-plain-text"));
    pasteboard.writeItems({item});
    // The first pass empties a clipboard holding one item and brings the messages to 3; the second
    // finds it already empty and brings them to 4. The change count must rise both times, so
    // emptying an empty clipboard still counts as a change.
    for (int i = 0; i < 2; ++i) {
        const qint64 before = pasteboard.changeCount();
        pressGrabbed(*f.system, emptyClipboard);
        ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 3 + i; }));
        EXPECT_EQ(statuses.last(), QStringLiteral("Clipboard Emptied"));
        EXPECT_TRUE(pasteboard.items().isEmpty());
        EXPECT_GT(pasteboard.changeCount(), before);
    }

    pressGrabbed(*f.system, plainText);
    EXPECT_TRUE(testsupport::waitUntil([&] { return plainTextRequests == 1; }));
    pressGrabbed(*f.system, emptyItems);
    EXPECT_TRUE(testsupport::waitUntil([&] { return removeAllRequests == 1; }));
    // Two messages from stop and resume and two from emptying make 4. The plain-text and
    // remove-all actions only pass their request on and report nothing themselves.
    EXPECT_EQ(statuses.size(), 4) << "no other message";
}

TEST(GlobalShortcuts, MenuItemsFollowTheRecordedShortcuts)
{
    Fixture f;
    WindowViewModel model(f.appGroup);
    ShortcutMenuItems items(model, *f.manager);
    // The first call fills in the shortcuts stored now; the second makes the items follow later
    // changes, which the rest of the test relies on.
    items.updateShortcutMenuKeyEquivalents();
    items.observeShortcutConfigChanges();

    // An item carries its Shortcut in data() as well as a Qt key sequence in shortcut(). An item
    // without a recorded shortcut has no Shortcut in data(), which is read here as nullopt.
    auto shortcutOf = [](QAction* item) {
        return item->data().canConvert<Shortcut>() ? std::optional<Shortcut>(item->data().value<Shortcut>())
                                                   : std::nullopt;
    };
    EXPECT_EQ(shortcutOf(items.resetStateMenuItem()), Shortcut(KeyboardKey::r, kCommand));
    EXPECT_EQ(shortcutOf(items.showPreviousListMenuItem()), Shortcut(KeyboardKey::leftBracket, kShift | kCommand));
    EXPECT_EQ(shortcutOf(items.showNextListMenuItem()), Shortcut(KeyboardKey::rightBracket, kShift | kCommand));
    EXPECT_EQ(shortcutOf(items.selectListQuicklyMenuItem()), std::nullopt);
    EXPECT_EQ(items.resetStateMenuItem()->shortcut(), Shortcut(KeyboardKey::r, kCommand).keyEquivalent());
    // Needed beside the comparison above, which would also pass if both key sequences were empty.
    EXPECT_FALSE(items.resetStateMenuItem()->shortcut().isEmpty());
    EXPECT_TRUE(items.selectListQuicklyMenuItem()->shortcut().isEmpty());

    // Cleared in the settings: gone on the next turn.
    f.manager->setShortcut(std::nullopt, shortcutslots::resetState());
    // Polls because the items are updated on a later turn of the event loop, not inside
    // setShortcut.
    EXPECT_TRUE(testsupport::waitUntil([&] { return items.resetStateMenuItem()->shortcut().isEmpty(); }));
    EXPECT_EQ(shortcutOf(items.resetStateMenuItem()), std::nullopt);

    // Recorded for the menu-only quick-select slot: shown, but no hot key.
    const Shortcut ctrlAltP(KeyboardKey::p, kControl | kOption);
    f.manager->setShortcut(ctrlAltP, shortcutslots::quickSelectList());
    EXPECT_TRUE(testsupport::waitUntil([&] { return shortcutOf(items.selectListQuicklyMenuItem()) == ctrlAltP; }));
    EXPECT_FALSE(isGrabbed(*f.system, ctrlAltP));

    // The items act on the window state.
    QList<WindowViewModel::SelectionTarget> selections;
    int quickSelects = 0;
    auto a = model.selectList.publisher().sink([&](WindowViewModel::SelectionTarget t) { selections << t; });
    auto b = model.quickSelectList.publisher().sink([&](const platform::Unit&) { ++quickSelects; });
    // trigger() runs the action directly, without a key press, so this part tests what the items
    // do and not how keys reach them.
    items.showPreviousListMenuItem()->trigger();
    items.showNextListMenuItem()->trigger();
    items.selectListQuicklyMenuItem()->trigger();
    EXPECT_EQ(selections, (QList<WindowViewModel::SelectionTarget>{WindowViewModel::SelectionTarget::previous,
                                                                    WindowViewModel::SelectionTarget::next}));
    EXPECT_EQ(quickSelects, 1);
}

TEST(GlobalShortcutsOnX11, MenuKeysActOnlyWhileAWindowOfVelmoIsActive)
{
    // Uses the shared settings and shared manager, not a Fixture, because real key presses are
    // sent through the X server here.
    auto settings = AppSettings::sharedDefaultsPointer();
    WindowViewModel model(settings);
    ShortcutMenuItems items(model, ShortcutManager::shared());
    items.updateShortcutMenuKeyEquivalents();
    QStringList seen;
    auto a = model.selectList.publisher().sink([&](WindowViewModel::SelectionTarget t) {
        using T = WindowViewModel::SelectionTarget;
        seen << (t == T::next ? "next" : t == T::previous ? "previous" : t == T::first ? "first" : "other");
    });
    auto b = model.resetItemsToTop.publisher().sink([&](const platform::Unit&) { seen << "reset"; });

    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    // xdotool sends the keys to whichever window has the focus, so typing before the window is
    // active would lose them.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
    for (const char* key : {"ctrl+shift+bracketright", "ctrl+shift+bracketleft", "ctrl+r"})
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
    // Reset State goes back to the first list and the top.
    EXPECT_TRUE(testsupport::waitUntil([&] { return seen.size() == 4; })) << seen.join(',').toStdString();
    EXPECT_EQ(seen, (QStringList{"next", "previous", "first", "reset"}));

    // Another program's window is active: its keys are its own.
    testsupport::ForeignWindow foreign("Foreign", 4343);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(foreign.window)}));
    // The --sync above waits for the window manager; this waits until Qt has heard of the change
    // too.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window.isActiveWindow(); }));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+r"}));
    // A key Velmo does see afterwards proves the first one was not missed in transit.
    window.activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+bracketright"}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return seen.size() == 5; }));
    // Had the Ctrl+R typed into the foreign window acted, "first" would stand at index 4 ahead of
    // "next", and this comparison would fail.
    EXPECT_EQ(seen.mid(4), QStringList{"next"});

    // A recorder that is recording gets the key as its new shortcut.
    std::optional<Shortcut> recorded;
    // The window is the recorder's parent and deletes it. Being inside the active window also puts
    // the recorder where the Ctrl+R typed below competes with the Reset State menu item, which has
    // the same shortcut.
    auto* recorder = new ShortcutRecorderView(std::nullopt, {}, [&](const std::optional<Shortcut>& s) { recorded = s; },
                                              &window);
    recorder->show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->isVisible(); }));
    QTest::mouseClick(recorder, Qt::LeftButton); // a click starts recording
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->isRecording(); }));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+r"}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return recorded.has_value(); }));
    EXPECT_EQ(recorded, Shortcut(KeyboardKey::r, kCommand));
    // Still the 5 entries from before; a Reset State would have added two more.
    EXPECT_EQ(seen.size(), 5) << "the menu item did not act";
}

TEST(GlobalShortcutsOnX11, HotKeysEmptyTheClipboardAndPauseMonitoring)
{
    // The shared manager outlives this test, so the handlers and shortcuts set here have to be
    // taken back at the end.
    ShortcutManager& manager = ShortcutManager::shared();
    auto settings = AppSettings::sharedDefaultsPointer();
    WindowViewModel model(settings);
    MenuActions menuActions(model, settings);
    QStringList statuses;
    const Shortcut emptyClipboard(KeyboardKey::e, kCommand | kOption);
    const Shortcut stopResume(KeyboardKey::m, kCommand | kOption);
    manager.setShortcut(emptyClipboard, shortcutslots::emptyClipboard());
    manager.setShortcut(stopResume, shortcutslots::stopMonitorPasteboard());
    // No pasteboard is passed, unlike in the test with the fake hot-key system: the effect is
    // checked on the X clipboard itself, through xclip.
    registerGlobalShortcuts(manager, {.router = nullptr,
                                      .windowViewModel = &model,
                                      .menuActions = &menuActions,
                                      .settings = settings,
                                      .showStatus = [&](const QString& text) { statuses << text; }});
    // Checked before any typing, so a key that could not be grabbed fails here and not as a
    // timeout further down.
    ASSERT_TRUE(manager.hasRegisteredHotKey(emptyClipboard));

    // printf adds no newline, so the clipboard text equals "secret" exactly.
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("bash"), {"-c", "printf secret | xclip -selection clipboard -i"}));
    // xclip takes the selection from its background process.
    ASSERT_TRUE(testsupport::waitUntil([&] { return readClipboardWithXclip() == QStringLiteral("secret"); }, 10000));
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+e"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 1; }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Clipboard Emptied"));
    EXPECT_EQ(readClipboardWithXclip(), QString());

    const QString key = rawValue(AppSettingsKey::stopMonitorPasteboard);
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+m"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Stopped Monitoring Clipboard"));
    EXPECT_TRUE(settings->boolValue(key));
    // The second press also puts the shared setting back to false, so monitoring isn't left
    // stopped for whatever uses these settings next.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+m"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Resumed Monitoring Clipboard"));
    EXPECT_FALSE(settings->boolValue(key));

    // The handlers hold references to this test's model, menu actions and status list. They have
    // to go before those locals do, or a later hot key would call into destroyed objects.
    for (const ShortcutConfig& slot : shortcutslots::all())
        manager.removeHandlers(slot);
    // Clears both stored shortcuts, so a later user of the shared manager doesn't find Ctrl+Alt+E
    // and Ctrl+Alt+M still set.
    manager.setShortcut(std::nullopt, shortcutslots::emptyClipboard());
    manager.setShortcut(std::nullopt, shortcutslots::stopMonitorPasteboard());
}
