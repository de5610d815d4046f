#include "Platform/Desktop/HotKeys.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Desktop/X11Keyboard.h"

#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QKeyEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace platform;

namespace {

bool setLayout(const QString& layout)
{
    QSignalSpy changed(x11::Keyboard::shared(), &x11::Keyboard::layoutChanged);
    if (!testsupport::runProgram(QStringLiteral("setxkbmap"), {layout}))
        return false;
    return !changed.isEmpty() || changed.wait(10000);
}

// A key event as Qt's X11 platform makes it: the keycode of the physical
// key, the keysym and text the layout gives it.
std::optional<keys::StoredKey> eventOnKey(const QByteArray& keyName, Qt::KeyboardModifiers modifiers)
{
    x11::Keyboard* keyboard = x11::Keyboard::shared();
    const auto keycode = keyboard->keycodeForKeyName(keyName);
    if (!keycode)
        return std::nullopt;
    const uint32_t keysym = keyboard->layoutKeysym(*keycode);
    const QString text = keys::keysymText(keysym);
    QKeyEvent event(QEvent::KeyPress, text.isEmpty() ? 0 : int(text.at(0).toUpper().unicode()), modifiers, *keycode,
                    keysym, 0, text);
    return keys::storedKeyForEvent(event);
}

} // namespace

TEST(X11KeyboardLayouts, KeysArePhysicalWhateverTheLayout)
{
    keys::layoutCharacter(0); // starts following keymap changes
    struct Row {
        const char* layout;
        qint64 code;
        const char* character; // what the key at `code` types
    };
    const Row rows[] = {
        {"us", 16, "y"}, {"us", 9, "v"},  {"de", 16, "z"}, {"de", 6, "y"},
        {"de", 27, "ß"}, {"ru", 9, "м"},  {"ru", 40, "л"}, {"us", 16, "y"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(setLayout(QString::fromLatin1(row.layout)) || keys::layoutCharacter(16) == QStringLiteral("y"))
            << row.layout;
        EXPECT_EQ(keys::layoutCharacter(row.code), QString::fromUtf8(row.character)) << row.layout << " " << row.code;
        // An event on that key is stored as the same code, whatever it typed.
        EXPECT_EQ(eventOnKey(keys::keyNameForKeyCode(row.code), Qt::ControlModifier),
                  (keys::StoredKey{row.code, keys::CarbonModifier::Command}))
            << row.layout << " " << row.code;
    }
}

TEST(X11KeyboardLayouts, GrabsStayOnTheirPhysicalKeys)
{
    keys::layoutCharacter(0);
    ASSERT_TRUE(setLayout(QStringLiteral("ru")));
    int fired = 0;
    GlobalHotKeys* hotKeys = GlobalHotKeys::shared();
    // On a Cyrillic layout no key types "v": the grab is on the V key all the same.
    const int id = hotKeys->registerHotKey(9, keys::CarbonModifier::Command | keys::CarbonModifier::Shift, [&] { ++fired; });
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+shift+Cyrillic_em")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return fired == 1; }, 10000));
    ASSERT_TRUE(setLayout(QStringLiteral("us")));
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+shift+v")}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return fired == 2; }, 10000));
    hotKeys->unregisterHotKey(id);
}
