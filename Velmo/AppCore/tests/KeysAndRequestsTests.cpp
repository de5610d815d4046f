/*
 * Pins down the values behind quick-select keys and copy or paste requests: key codes and labels,
 * enum numbers, and the byte and text forms of the text types. The largest table then decides
 * whether a paste is plain text, from two settings and the modifier keys held. Its cases each get
 * their own settings suite, so no stored value carries over to the next one.
 */
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/AppCore/QuickInsertMode.h"
#include "Velmo/AppCore/VelmoKeyCode.h"

#include <gtest/gtest.h>

#include <QSet>

TEST(VelmoKeyCode, tableOfCodesAndLabels)
{
    struct Row {
        VelmoKeyCode key;
        quint16 code;
        const char* label;
    };
    // The rows follow the declaration order, since the loop compares them with allCases() by
    // position. The codes are not in that order: key5 is 23 and key6 is 22.
    const std::vector<Row> rows{
        {VelmoKeyCode::key1, 18, "1"}, {VelmoKeyCode::key2, 19, "2"}, {VelmoKeyCode::key3, 20, "3"},
        {VelmoKeyCode::key4, 21, "4"}, {VelmoKeyCode::key5, 23, "5"}, {VelmoKeyCode::key6, 22, "6"},
        {VelmoKeyCode::key7, 26, "7"}, {VelmoKeyCode::key8, 28, "8"}, {VelmoKeyCode::key9, 25, "9"},
        {VelmoKeyCode::key0, 29, "0"}, {VelmoKeyCode::keyQ, 12, "Q"}, {VelmoKeyCode::keyW, 13, "w"},
        {VelmoKeyCode::keyE, 14, "E"}, {VelmoKeyCode::keyR, 15, "R"}, {VelmoKeyCode::keyT, 17, "T"},
        {VelmoKeyCode::keyY, 16, "Y"}, {VelmoKeyCode::keyU, 32, "U"}, {VelmoKeyCode::keyI, 34, "I"},
        {VelmoKeyCode::keyO, 31, "O"}, {VelmoKeyCode::keyP, 35, "P"}, {VelmoKeyCode::keyA, 0, "A"},
        {VelmoKeyCode::keyS, 1, "S"},  {VelmoKeyCode::keyD, 2, "D"},  {VelmoKeyCode::keyF, 3, "F"},
        {VelmoKeyCode::keyG, 5, "G"},  {VelmoKeyCode::keyH, 4, "H"},  {VelmoKeyCode::keyJ, 38, "J"},
        {VelmoKeyCode::keyK, 40, "K"}, {VelmoKeyCode::keyL, 37, "L"}, {VelmoKeyCode::keyZ, 6, "Z"},
        {VelmoKeyCode::keyX, 7, "X"},  {VelmoKeyCode::keyC, 8, "C"},  {VelmoKeyCode::keyV, 9, "V"},
        {VelmoKeyCode::keyB, 11, "B"}, {VelmoKeyCode::keyN, 45, "N"}, {VelmoKeyCode::keyM, 46, "M"},
    };
    const auto& all = velmoKeyCode::allCases();
    // Must stop the test on a mismatch, because the loop below indexes allCases() up to the number
    // of rows.
    ASSERT_EQ(all.size(), qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(all[qsizetype(i)], rows[i].key);
        EXPECT_EQ(velmoKeyCode::rawValue(rows[i].key), rows[i].code);
        EXPECT_EQ(velmoKeyCode::keyString(rows[i].key), QString(rows[i].label));
        EXPECT_EQ(velmoKeyCode::fromRawValue(rows[i].code), rows[i].key);
    }
    // A set drops duplicates, so 36 entries mean that no key is listed twice.
    EXPECT_EQ(QSet<VelmoKeyCode>(all.begin(), all.end()).size(), 36);
}

TEST(VelmoKeyCode, codesWithoutACase)
{
    // Takes gaps between the codes, such as 10 between keyV (9) and keyB (11), then 47 just above
    // the highest code, 46, and the largest quint16.
    for (quint16 code : {10, 24, 27, 30, 33, 36, 39, 41, 42, 43, 44, 47, 100, 65535})
        EXPECT_FALSE(velmoKeyCode::fromRawValue(code)) << code;
    EXPECT_EQ(velmoKeyCode::fromRawValue(46), VelmoKeyCode::keyM);
}

TEST(VelmoKeyCode, onlyTheDigitKeysAreAvailable)
{
    const QList<VelmoKeyCode> expected{VelmoKeyCode::key1, VelmoKeyCode::key2, VelmoKeyCode::key3, VelmoKeyCode::key4,
                                       VelmoKeyCode::key5, VelmoKeyCode::key6, VelmoKeyCode::key7, VelmoKeyCode::key8,
                                       VelmoKeyCode::key9, VelmoKeyCode::key0};
    // List equality includes the order: key0 comes last, after key9.
    EXPECT_EQ(velmoKeyCode::availableKeyCodes(), expected);
}

TEST(QuickInsertMode, casesInOrder)
{
    EXPECT_EQ(int(QuickInsertMode::insertOnly), 0);
    EXPECT_EQ(int(QuickInsertMode::turnOff), 1);
}

TEST(CopyPasteAction, plainTextTypesAndDescriptions)
{
    using PT = CopyPasteAction::PreferTextType;
    using Style = PT::PlainTextType;
    EXPECT_EQ(plainTextType("markdownForURL"), Style::markdownForURL);
    EXPECT_EQ(plainTextType("raw"), Style::raw);
    // Names must match whole and in case: "markdown" is only the start of "markdownForURL", and
    // "Raw" differs from "raw" by its capital.
    EXPECT_FALSE(plainTextType("markdown"));
    EXPECT_FALSE(plainTextType("Raw"));

    struct Case {
        PT type;
        quint8 byte;
        const char* description;
    };
    // The six plain text styles take bytes 0 to 5 and the three other types 6 to 8, which makes 9
    // the first byte without a type.
    const std::vector<Case> cases{
        {PT::plainText(Style::raw), 0, "raw"},
        {PT::plainText(Style::withDashBullet), 1, "withDashBullet"},
        {PT::plainText(Style::withStarBullet), 2, "withStarBullet"},
        {PT::plainText(Style::withNumberedBullet), 3, "withNumberedBullet"},
        {PT::plainText(Style::withoutBullet), 4, "withoutBullet"},
        {PT::plainText(Style::markdownForURL), 5, "markdownForURL"},
        {PT::userDefaults(), 6, "userDefaults"},
        {PT::originText(), 7, "originText"},
        {PT::fullFilePath(), 8, "fullFilePath"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type.byteValue(), c.byte);
        EXPECT_EQ(c.type.description(), c.description);
        // Goes back from the byte to the type, so a byte that two types shared would fail here.
        EXPECT_EQ(PT::fromByteValue(c.byte), c.type);
    }
    EXPECT_FALSE(PT::fromByteValue(9));
    EXPECT_EQ(int(CopyPasteAction::Action::copy), 0);
    EXPECT_EQ(int(CopyPasteAction::Action::paste), 1);
}

// With pasteTextOption 1 the text is plain unless the chord is held; with 0, 2 or nothing stored
// it is plain only while the chord is held. The chord counts as held when all bits of
// plainTextMode are among the modifiers, extra ones allowed. Without a current event it is not
// held.
TEST(CopyPasteAction, plainTextDecisionTable)
{
    using MF = std::optional<qint64>;
    struct Case {
        const char* name;
        QVariant pasteTextOption;  // invalid: not stored
        QVariant plainTextMode;    // invalid: the registered Option
        MF modifiers;              // nothing: no current event
        bool plain;
    };
    const qint64 option = ModifierFlag::option;
    const qint64 shift = ModifierFlag::shift;
    const qint64 command = ModifierFlag::command;
    // The last rows cover masks that a simple bit test would get wrong: every modifier set
    // contains the empty mask 0, and -1 matches modifiers of -1 exactly, yet neither may count as
    // held.
    const std::vector<Case> cases{
        {"option 1, not held", qint64(1), {}, MF(0), true},
        {"option 1, held", qint64(1), {}, MF(option), false},
        {"option 0, not held", qint64(0), {}, MF(0), false},
        {"option 0, held", qint64(0), {}, MF(option), true},
        {"unset, held with more", {}, {}, MF(option | shift), true},
        {"option 2 counts as other", qint64(2), {}, MF(option), true},
        {"option 1, no event", qint64(1), {}, std::nullopt, true},
        {"option 0, no event", qint64(0), {}, std::nullopt, false},
        {"two-key chord, one held", qint64(0), option | command, MF(option), false},
        {"two-key chord, both held", qint64(0), option | command, MF(option | command), true},
        {"empty mask is never held", qint64(0), qint64(0), MF(0), false},
        {"empty mask, no event", qint64(0), qint64(0), std::nullopt, false},
        {"negative mask is no chord", qint64(0), qint64(-1), MF(-1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Static, so the number keeps rising through the loop and each case gets a new suite name.
        static int n = 0;
        auto suite = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.request.%1").arg(++n));
        ASSERT_TRUE(suite);
        // Supplies the Option mask for the cases that store no plainTextMode.
        AppSettings::registerDefaults(*suite);
        if (c.pasteTextOption.isValid())
            suite->set("pasteTextOption", c.pasteTextOption);
        // A stored 0 is a valid QVariant, so the empty mask is written, while {} leaves the
        // registered value in force.
        if (c.plainTextMode.isValid())
            suite->set("plainTextMode", c.plainTextMode);
        EXPECT_EQ(CopyPasteAction::resolvedPlainTextType(*suite, c.modifiers), c.plain);
    }
}

TEST(CopyPasteAction, modifierFlagsFromQt)
{
    // Qt's Control stands for command and its Meta for control, the pairing Qt itself uses on
    // macOS.
    EXPECT_EQ(ModifierFlag::fromQt(Qt::ControlModifier), ModifierFlag::command);
    EXPECT_EQ(ModifierFlag::fromQt(Qt::AltModifier), ModifierFlag::option);
    EXPECT_EQ(ModifierFlag::fromQt(Qt::MetaModifier), ModifierFlag::control);
    EXPECT_EQ(ModifierFlag::fromQt(Qt::ShiftModifier | Qt::AltModifier), ModifierFlag::shift | ModifierFlag::option);
    // A Qt modifier without a counterpart adds no bit.
    EXPECT_EQ(ModifierFlag::fromQt(Qt::KeypadModifier), 0);
}
