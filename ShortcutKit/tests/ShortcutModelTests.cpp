/*
 * Checks the shortcut value, a key code with a modifier mask, in the forms it is converted to and
 * from. Tables of inputs run through the constructors and the dictionary, JSON and key-event
 * readers, and the results are compared with literal codes and masks. The literals share one
 * mapping: Command is 0x100 and reads as Ctrl, Shift is 0x200, Option is 0x800 and reads as Alt,
 * Control is 0x1000 and reads as Super. The tests share no state.
 */
#include "Platform/Core/Error.h"
#include "Platform/Desktop/Keys.h"
#include "ShortcutKit/Shortcut.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

namespace cocoa = platform::keys::CocoaModifier;

TEST(ShortcutModel, KeyAndModifierFlagsKeepOnlyTheFiveModifierBits)
{
    // The mask is the sum of the mapped flags: Control and Option give 0x1000 + 0x800 = 0x1800.
    // Flags outside the five are dropped without an error, so the last row leaves 0.
    const struct {
        KeyboardKey key;
        ModifierFlags flags;
        qint64 code;
        qint64 mask;
    } rows[] = {
        {KeyboardKey::v, cocoa::Shift | cocoa::Command, 9, 0x300},
        {KeyboardKey::r, cocoa::Command | 0x10000 /* caps lock */ | 0x200000 /* keypad */, 15, 0x100},
        {KeyboardKey::f5, cocoa::Function, 96, 0x20000},
        {KeyboardKey::leftBracket, cocoa::Control | cocoa::Option, 33, 0x1800},
        {KeyboardKey::a, 0x400000 /* help */ | 0xff /* device bits */, 0, 0},
    };
    for (const auto& row : rows) {
        const Shortcut s(row.key, row.flags);
        EXPECT_EQ(s.carbonKeyCode, row.code);
        EXPECT_EQ(s.carbonModifiers, row.mask) << row.code;
    }
    // The Carbon form is normalised too; the raw form is not.
    EXPECT_EQ(Shortcut(9, 0x300 | 0x400).carbonModifiers, 0x300);
    // raw() skips the normalising of the constructor, so the expected values in the tables below
    // are compared exactly as written.
    EXPECT_EQ(Shortcut::raw(9, 0x400).carbonModifiers, 0x400);
    EXPECT_EQ(Shortcut(9).carbonModifiers, 0);
    EXPECT_EQ(Shortcut(KeyboardKey::v, cocoa::Command).modifierFlags(), cocoa::Command);
}

TEST(ShortcutModel, StoredDictionaryForm)
{
    using M = QVariantMap;
    // Without a usable readable form, both codes must be present, be numbers and fit their width.
    // Cutting them down would turn bad entries into plausible shortcuts: 65536 cut to 16 bits is
    // 0, the code of A, and the mask 0x100000100 cut to 32 bits is plain 0x100.
    const struct {
        const char* name;
        M dictionary;
        std::optional<Shortcut> expected;
    } rows[] = {
        {"integers", M{{"carbonKeyCode", 9}, {"carbonModifiers", 0x300}}, Shortcut::raw(9, 0x300)},
        {"caps lock dropped", M{{"carbonKeyCode", 9}, {"carbonModifiers", 0x400}}, Shortcut::raw(9, 0)},
        {"number objects", M{{"carbonKeyCode", 9.0}, {"carbonModifiers", qint64(0x100)}}, Shortcut::raw(9, 0x100)},
        {"no key code", M{{"carbonModifiers", 0x100}}, std::nullopt},
        {"no modifiers", M{{"carbonKeyCode", 9}}, std::nullopt},
        {"text", M{{"carbonKeyCode", "9"}, {"carbonModifiers", 0}}, std::nullopt},
        {"key code beyond 16 bits", M{{"carbonKeyCode", 65536}, {"carbonModifiers", 0}}, std::nullopt},
        {"negative key code", M{{"carbonKeyCode", -1}, {"carbonModifiers", 0}}, std::nullopt},
        {"mask beyond 32 bits", M{{"carbonKeyCode", 9}, {"carbonModifiers", qint64(1) << 32 | 0x100}}, std::nullopt},
        {"largest key code", M{{"carbonKeyCode", 65535}, {"carbonModifiers", 0}}, Shortcut::raw(65535, 0)},
        // The readable form wins (a person edited the file); one that names
        // no key leaves the codes to be read.
        {"keys alone", M{{"keys", "Ctrl+Alt+K"}}, Shortcut::raw(40, 0x900)},
        {"keys edited over codes", M{{"keys", "Super+F5"}, {"carbonKeyCode", 9}, {"carbonModifiers", 0x300}},
         Shortcut::raw(96, 0x1000)},
        {"keys in any case and spacing", M{{"keys", " ctrl+shift+v "}}, Shortcut::raw(9, 0x300)},
        {"keys naming no key", M{{"keys", "Ctrl+Nothing"}, {"carbonKeyCode", 9}, {"carbonModifiers", 0x300}},
         Shortcut::raw(9, 0x300)},
        {"keys of two chords", M{{"keys", "Ctrl+K, Ctrl+V"}}, std::nullopt},
        {"keys not text", M{{"keys", 5}, {"carbonKeyCode", 9}, {"carbonModifiers", 0x100}}, Shortcut::raw(9, 0x100)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Shortcut::fromDictionary(row.dictionary), row.expected) << row.name;

    const QVariantMap stored = Shortcut::raw(9, 0x300).dictionaryRepresentation();
    EXPECT_EQ(stored.size(), 3);
    EXPECT_EQ(stored.value("keys").toString(), QStringLiteral("Ctrl+Shift+V"));
    EXPECT_EQ(stored.value("carbonKeyCode").toLongLong(), 9);
    EXPECT_EQ(stored.value("carbonModifiers").toLongLong(), 0x300);
    // Every key of the table with every modifier reads back as itself.
    for (qint64 code = 0; code < 128; ++code) {
        // The last mask is the four modifiers that have a readable form, together: 0x100 + 0x200 +
        // 0x800 + 0x1000 = 0x1b00.
        for (const qint64 mask : {0x100, 0x300, 0x800, 0x1000, 0x1b00}) {
            const Shortcut s = Shortcut::raw(code, mask);
            // Codes without text are skipped, since the dictionary built here has no codes to fall
            // back on.
            if (const QString keys = s.keySequenceText(); !keys.isEmpty())
                EXPECT_EQ(Shortcut::fromDictionary({{"keys", keys}}), s) << keys.toStdString();
        }
    }
    // Fn has no readable form; the codes alone are stored.
    EXPECT_FALSE(Shortcut::raw(9, 0x20100).dictionaryRepresentation().contains("keys"));
}

TEST(ShortcutModel, KeyedJsonFormKeepsTheMaskAsEncoded)
{
    // 1024 is 0x400, the caps lock bit. The dictionary reader drops it and this one keeps it, so
    // the two cannot share a normalising step.
    EXPECT_EQ(Shortcut::fromJson(R"({"carbonKeyCode":9,"carbonModifiers":1024})"), Shortcut::raw(9, 0x400));
    EXPECT_EQ(Shortcut::fromJson(Shortcut::raw(40, 0x900).toJson()), Shortcut::raw(40, 0x900));
    // Bad JSON throws, where the dictionary reader returns nothing, so callers handle failure
    // differently. The limit is the same: 70000 is above the largest key code, 65535.
    for (const char* bad : {R"({"carbonKeyCode":9})", R"({"carbonModifiers":0})", R"({"carbonKeyCode":"9","carbonModifiers":0})",
                            R"({"carbonKeyCode":70000,"carbonModifiers":0})", "[1,2]", "not json"})
        EXPECT_THROW(Shortcut::fromJson(bad), platform::Error) << bad;
}

TEST(ShortcutModel, EqualCodesWithOtherMasksAreDifferentKeys)
{
    QHash<Shortcut, int> table;
    table.insert(Shortcut(9, 0x100), 1);
    table.insert(Shortcut(9, 0x300), 2);
    // Equal to the first key, so this replaces the value 1 with 3 and adds no entry. Hash and
    // equality have to agree on code and mask for that.
    table.insert(Shortcut(9, 0x100), 3);
    EXPECT_EQ(table.size(), 2);
    EXPECT_EQ(table.value(Shortcut(9, 0x100)), 3);
    EXPECT_NE(Shortcut(9, 0x100), Shortcut(9, 0x300));

    const auto base = ShortcutConfig::value("Show", "show", Shortcut(9, 0x300), true);
    auto noDefault = base;
    noDefault.defaultShortcut.reset();
    auto local = base;
    local.isGlobal = false;
    // Four values go in and the second base is a duplicate, so three remain: the default shortcut
    // and the global flag both count in a config's equality.
    QSet<ShortcutConfig> configs{base, noDefault, local, base};
    EXPECT_EQ(configs.size(), 3);
}

TEST(ShortcutModel, ModifierTextUsesLinuxNamesInQtOrder)
{
    EXPECT_EQ(modifierGlyphs(0), QString());
    EXPECT_EQ(modifierGlyphs(cocoa::Shift | cocoa::Command), "Ctrl+Shift+");
    // The trailing plus lets a key name be appended directly, as in Alt+Space below.
    EXPECT_EQ(modifierGlyphs(cocoa::Control | cocoa::Option | cocoa::Shift | cocoa::Command),
              "Super+Ctrl+Alt+Shift+");
    EXPECT_EQ(modifierGlyphs(cocoa::Function), "Fn+");
    // Special keys need no layout.
    EXPECT_EQ(Shortcut(KeyboardKey::f5, 0).description(), "F5");
    EXPECT_EQ(Shortcut(KeyboardKey::space, cocoa::Option).description(), "Alt+Space");
    EXPECT_EQ(Shortcut(KeyboardKey::keypad5, cocoa::Control).description(), "Super+Num+5");
    EXPECT_EQ(Shortcut(KeyboardKey::returnKey, cocoa::Command).description(), "Ctrl+Return");
}

TEST(ShortcutModel, KeyEquivalentsOfSpecialKeys)
{
    EXPECT_EQ(Shortcut(KeyboardKey::returnKey, 0).keyEquivalent(), QKeySequence(Qt::Key_Return));
    EXPECT_EQ(Shortcut(KeyboardKey::f1, cocoa::Command).keyEquivalent(), QKeySequence(Qt::CTRL | Qt::Key_F1));
    EXPECT_TRUE(Shortcut(KeyboardKey::keypad1, 0).keyEquivalent().isEmpty());
    EXPECT_TRUE(Shortcut(KeyboardKey::f1, cocoa::Function).keyEquivalent().isEmpty());
}

TEST(ShortcutModel, KeyEventsBecomeShortcutsWithoutLockStates)
{
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<Shortcut> expected;
    } rows[] = {
        {Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, Shortcut::raw(9, 0x300)},
        {Qt::Key_F5, Qt::ControlModifier, Shortcut::raw(96, 0x100)},
        {Qt::Key_5, Qt::KeypadModifier | Qt::AltModifier, Shortcut::raw(23, 0x800)},
        {Qt::Key_K, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, Shortcut::raw(40, 0x1900)},
        {Qt::Key_Shift, Qt::ShiftModifier, std::nullopt},
    };
    for (const auto& row : rows) {
        // An event built this way carries no native scan code, so the result comes from the Qt key
        // and modifiers. The keypad flag adds nothing: Key_5 with Alt gives code 23 and mask
        // 0x800.
        QKeyEvent event(QEvent::KeyPress, row.key, row.modifiers);
        EXPECT_EQ(Shortcut::fromEvent(event), row.expected) << row.key;
    }
}
