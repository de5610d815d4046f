/*
 * Checks the translation between stored key codes, X11 keysyms, Qt keys and the modifier sets of
 * Carbon, Cocoa, Qt and X11. The first two tests call the lookup functions directly, in both
 * directions where a mapping can be reversed. The last one builds QKeyEvents by hand and follows
 * them through storedKeyForEvent, which rests on the same tables.
 */
#include "Platform/Desktop/Keys.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

using namespace platform::keys;

TEST(Keys, TableMapsStoredCodesToKeysymsAndBack)
{
    const struct {
        qint64 code;
        uint32_t keysym;
    } rows[] = {{9, 'v'}, {0, 'a'}, {29, '0'}, {36, 0xff0d}, {53, 0xff1b}, {122, 0xffbe}, {90, 0xffbe + 19},
                {82, 0xffb0}, {33, '['}, {49, ' '}, {126, 0xff52}};
    // Both directions run over the same rows, so a keysym that led back to a different code would
    // show. The row for code 90 expects 0xffbe + 19, the twentieth function key counted from F1.
    for (const auto& row : rows) {
        EXPECT_EQ(keysymForKeyCode(row.code), row.keysym) << row.code;
        EXPECT_EQ(keyCodeForKeysym(row.keysym), row.code) << row.code;
    }
    EXPECT_EQ(keyCodeForKeysym('V'), 9);       // upper case letters
    EXPECT_EQ(keyCodeForKeysym('!'), 18);      // shifted digit row
    EXPECT_FALSE(keysymForKeyCode(63));        // Fn
    EXPECT_FALSE(keysymForKeyCode(200));
}

TEST(Keys, ModifierMapping)
{
    // Command <-> Ctrl, Option <-> Alt, Control <-> Super, Shift <-> Shift.
    EXPECT_EQ(x11ModifiersForCarbon(CarbonModifier::Command | CarbonModifier::Shift), X11Control | X11Shift);
    EXPECT_EQ(x11ModifiersForCarbon(CarbonModifier::Option), X11Mod1);
    EXPECT_EQ(x11ModifiersForCarbon(CarbonModifier::Control), X11Mod4);
    EXPECT_FALSE(x11ModifiersForCarbon(CarbonModifier::Function));
    // Lock and bit 4 have no Carbon counterpart and drop out, so a lock key that is on does not
    // change the result: Control alone is left and becomes Command.
    EXPECT_EQ(carbonModifiersForX11(X11Control | X11Lock | (1u << 4)), CarbonModifier::Command);
    EXPECT_EQ(carbonModifiersForQt(Qt::ControlModifier | Qt::MetaModifier | Qt::KeypadModifier),
              CarbonModifier::Command | CarbonModifier::Control);
    EXPECT_EQ(qtModifiersForCarbon(CarbonModifier::Option | CarbonModifier::Shift), Qt::AltModifier | Qt::ShiftModifier);
    const qint64 all = CarbonModifier::Command | CarbonModifier::Shift | CarbonModifier::Option
                       | CarbonModifier::Control | CarbonModifier::Function;
    // Going out to Cocoa flags and back must lose nothing, Function included, although X11 has no
    // equivalent for it.
    EXPECT_EQ(carbonModifiersForCocoa(cocoaFlagsForCarbon(all)), all);
    EXPECT_EQ(carbonModifiersForCocoa(0x10000 /* caps lock */), 0);
}

TEST(Keys, QtKeyEventsBecomeStoredKeys)
{
    // With the keysym the X11 platform reports.
    QKeyEvent shiftV(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, 55, 'V', 0, QStringLiteral("V"));
    EXPECT_EQ(storedKeyForEvent(shiftV), (StoredKey{9, CarbonModifier::Command | CarbonModifier::Shift}));
    // Without native codes, from the Qt key.
    QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::AltModifier);
    EXPECT_EQ(storedKeyForEvent(f5), (StoredKey{96, CarbonModifier::Option}));
    QKeyEvent lone(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    // A modifier pressed alone is not a storable key, so there is no result.
    EXPECT_FALSE(storedKeyForEvent(lone));
    EXPECT_EQ(qtKeyForKeyCode(9), int(Qt::Key_V));
}
