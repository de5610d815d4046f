#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Desktop/X11Keyboard.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>

namespace platform {

inline const QString DesktopErrorDomain = QStringLiteral("app.velmo.Desktop");
namespace DesktopError {
enum : qint64 {
    HotKeyTaken = 1,       // another program holds the key combination
    NoSuchKey = 2,         // the key code has no key on this keyboard
    Unsupported = 3,       // Fn, or a scheme we do not open
    NotTrusted = 4,        // no X11 display with XTest
    LaunchFailed = 5,
    Unavailable = 6,
    BadBookmark = 7,
    TooLong = 8,           // a link too long to hand to the running instance
};
}

// System-wide hot keys: key grabs on the root window, one for each Lock and
// NumLock combination so the key works whatever their state. Presses are
// delivered to the handler once per press (auto-repeat is ignored). A key
// code is a physical key: the grab stays on it across layout switches, and
// is moved if a new keymap puts that key (or NumLock) on another code.
class GlobalHotKeys : public QObject {
    Q_OBJECT
public:
    static GlobalHotKeys* shared();
    explicit GlobalHotKeys(x11::Connection* connection, QObject* parent = nullptr);
    ~GlobalHotKeys() override;

    using Handler = std::function<void()>;
    // Grabs the stored key code with the Carbon modifier mask. Throws Error
    // when there is no display, the key does not exist, the mask holds Fn, or
    // another program already holds the combination (nothing stays grabbed).
    int registerHotKey(qint64 keyCode, qint64 carbonModifiers, Handler handler);
    // Releases it; an unknown id is ignored.
    void unregisterHotKey(int id);

private:
    struct HotKey {
        qint64 keyCode = 0;
        uint8_t keycode = 0;
        uint16_t modifiers = 0;
        QList<uint16_t> variants; // the lock variants grabbed
        Handler handler;
        uint32_t lastRelease = 0;
        bool down = false;
    };
    QList<uint16_t> lockVariants();
    void ungrab(const HotKey& key);
    bool grab(HotKey& key);
    void keymapChanged();
    void handleEvent(const xcb_generic_event_t* event);

    QPointer<x11::Connection> m_connection;
    QPointer<x11::Keyboard> m_keyboard;
    int m_handlerId = 0;
    int m_nextId = 1;
    std::map<int, HotKey> m_keys;
};

// Synthetic key presses through XTest. "Trusted" means an X11 display with
// XTest, the condition for pasting into other programs.
class SyntheticKeyboard {
public:
    static bool isTrusted();
    // Ctrl+V to the focused window, with the key for "v" taken from the
    // current layout. Modifiers the user still holds are released for the
    // event and pressed again after it. Throws Error when not trusted.
    static void postPaste();
    // Return to the focused window, the same way.
    static void postReturn();
    // Presses and releases a keysym with the given X11 modifier keysyms held.
    static void postKey(x11::Connection* connection, uint32_t keysym, const QList<uint32_t>& modifierKeysyms);
};

} // namespace platform
