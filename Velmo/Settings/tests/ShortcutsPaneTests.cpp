// The Shortcuts pane: the nine recorders, the two modifier choices and what
// they store.

#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "Velmo/AppCore/PasteModifierKey.h"
#include "Velmo/Settings/ShortcutsViewController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"
#include "Velmo/Windows/GlobalShortcuts.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QTest>

using settingstest::freshSuite;
using settingstest::key;

TEST(PasteModifierKeys, SymbolIndexNamesOneKeyOrNone)
{
    // Index 4 means that no single key matches. 0x60000 is 0x40000 and 0x20000 together, and
    // 0x120000 is 0x100000 with 0x20000; both hold two modifiers and so give 4, as do 0 and -1,
    // which has every bit set.
    const struct {
        qint64 stored;
        int index;
    } cases[] = {{0x100000, 0}, {0x80000, 1}, {0x40000, 2}, {0x20000, 3},
                 {0, 4},        {0x60000, 4}, {0x120000, 4}, {-1, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(modifierSymbolIndex(c.stored), c.index) << std::hex << c.stored;
    // Pins the key each enumerator stands for here: command is shown as Ctrl and control as Super.
    const QStringList titles = {title(PasteModifierKey::command), title(PasteModifierKey::option),
                                title(PasteModifierKey::control), title(PasteModifierKey::shift)};
    EXPECT_EQ(titles, QStringList({"Hold Ctrl Key", "Hold Alt Key", "Hold Super Key", "Hold Shift Key"}));
    // Goes from enumerator to stored value and back. For 2 the stored value is 0x40000, which must
    // give index 2 again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(modifierSymbolIndex(storedValue(PasteModifierKey(i))), i);
}

TEST(ShortcutsPane, NineRecordersOnTheSlotsWithTheirDefaults)
{
    ShortcutManager& manager = ShortcutManager::shared();
    // The recorders show what the shared manager holds, so the defaults are stored before the pane
    // is built. Slots that already hold a value are meant to keep it.
    for (const ShortcutConfig& slot : shortcutslots::all())
        manager.storeDefaultIfNeeded(slot);
    ShortcutsViewController pane(freshSuite());
    ASSERT_EQ(pane.recorders().size(), 9);
    const QList<ShortcutConfig> configs = shortcutslots::all();
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(configs[i].defaultsKey.toStdString());
        EXPECT_EQ(pane.recorders()[i]->shortcut(), configs[i].defaultShortcut);
        EXPECT_EQ(pane.recorders()[i]->size(), QSize(180, 25));
        // The first four slots have a default shortcut; the other five start empty.
        EXPECT_EQ(pane.recorders()[i]->shortcut().has_value(), i < 4);
    }
    // Labels beside their recorders, right-aligned; then the two modifier rows.
    auto* grid = pane.findChild<QGridLayout*>();
    ASSERT_TRUE(grid);
    // Nine recorder rows and two modifier rows make eleven, so the pop-ups sit in rows 9 and 10.
    EXPECT_EQ(grid->rowCount(), 11);
    auto* first = qobject_cast<QLabel*>(grid->itemAtPosition(0, 0)->widget());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), "Activate Velmo:");
    EXPECT_TRUE(grid->itemAtPosition(0, 0)->alignment() & Qt::AlignRight);
    EXPECT_EQ(grid->itemAtPosition(9, 1)->widget(), pane.quickPastePopUp());
    EXPECT_EQ(grid->itemAtPosition(10, 1)->widget(), pane.plainTextPopUp());
    EXPECT_EQ(qobject_cast<QLabel*>(grid->itemAtPosition(10, 0)->widget())->text(), "Plain Text Mode:");
}

TEST(ShortcutsPane, AClearedSlotStaysCleared)
{
    ShortcutManager& manager = ShortcutManager::shared();
    const ShortcutConfig& slot = shortcutslots::resetState();
    // The manager is shared by the whole process, so the value is kept here and put back at the
    // end; the test of the defaults would otherwise depend on the order in which tests run.
    const std::optional<Shortcut> before = manager.shortcut(slot);
    manager.setShortcut(std::nullopt, slot);
    // A later start makes the slot again: its default is not stored back.
    const ShortcutConfig again(slot.name, slot.defaultsKey, slot.defaultShortcut, slot.isGlobal);
    EXPECT_FALSE(manager.shortcut(again).has_value());
    ShortcutsViewController pane(freshSuite());
    EXPECT_FALSE(pane.recorders()[1]->shortcut().has_value());
    manager.setShortcut(before, slot);
}

TEST(ShortcutsPane, StoredModifiersShowTheirKey)
{
    // A value that names no single key falls back to the setting's own default: 0x60000 shows Ctrl
    // for quick paste and 0x120000 shows Alt for plain text. Zero does the same for both.
    const struct {
        QVariant quickPaste;
        QVariant plainText;
        const char* quickPasteTitle;
        const char* plainTextTitle;
    } cases[] = {
        {{}, {}, "Hold Ctrl Key", "Hold Alt Key"},  // registered defaults
        {qint64(0x60000), qint64(0x100000), "Hold Ctrl Key", "Hold Ctrl Key"},
        {qint64(0), qint64(0), "Hold Ctrl Key", "Hold Alt Key"},
        {qint64(0x20000), qint64(0x40000), "Hold Shift Key", "Hold Super Key"},
        {qint64(0x80000), qint64(0x120000), "Hold Alt Key", "Hold Alt Key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quickPasteTitle);
        auto settings = freshSuite();
        settings->set(key(AppSettingsKey::quickPaste), c.quickPaste);
        settings->set(key(AppSettingsKey::plainTextMode), c.plainText);
        // Taken after the test's own writes and before the pane is made, so a fallback title
        // written back as a value would show up as a difference.
        const QVariantMap before = settings->persistentDomain();
        ShortcutsViewController pane(settings);
        EXPECT_EQ(pane.quickPastePopUp()->currentText(), c.quickPasteTitle);
        EXPECT_EQ(pane.plainTextPopUp()->currentText(), c.plainTextTitle);
        EXPECT_EQ(pane.quickPastePopUp()->count(), 4);
        // Nothing is written until the user chooses.
        EXPECT_EQ(settings->persistentDomain(), before);
    }
}

TEST(ShortcutsPane, AChosenModifierIsStoredAtOnceAndOneKeyMayServeBoth)
{
    auto settings = freshSuite();
    ShortcutsViewController pane(settings);
    pane.show();
    // Down twice from Ctrl: Super.
    pane.quickPastePopUp()->setFocus();
    // The list runs Ctrl, Alt, Super, Shift. Two steps from Ctrl reach Super, stored as 0x40000.
    QTest::keyClick(pane.quickPastePopUp(), Qt::Key_Down);
    QTest::keyClick(pane.quickPastePopUp(), Qt::Key_Down);
    EXPECT_EQ(pane.quickPastePopUp()->currentText(), "Hold Super Key");
    EXPECT_EQ(settings->integer(key(AppSettingsKey::quickPaste)), 0x40000);
    // From Alt down once: Super in both.
    QTest::keyClick(pane.plainTextPopUp(), Qt::Key_Down);
    // Both settings now hold 0x40000: choosing a key already in use neither is refused nor moves
    // the other setting.
    EXPECT_EQ(settings->integer(key(AppSettingsKey::plainTextMode)), 0x40000);
    EXPECT_EQ(settings->integer(key(AppSettingsKey::quickPaste)), 0x40000);
    // One more step goes from Super to Shift, 0x20000.
    QTest::keyClick(pane.plainTextPopUp(), Qt::Key_Down);
    EXPECT_EQ(settings->integer(key(AppSettingsKey::plainTextMode)), 0x20000);
}
