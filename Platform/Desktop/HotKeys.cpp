/*
 * Turns grabbed key presses into handler calls, and calls into synthetic key presses, both over an
 * X11 connection. Registering resolves a stored key code to an X11 keycode, grabs it on the root
 * window and files the handler under an id; the connection's event callback then matches key
 * events against that map. A layout change walks the same map and moves the grabs. The sending
 * side keeps no state between calls and plays its events through XTest.
 */
#include "Platform/Desktop/HotKeys.h"

#include "Platform/Core/Logging.h"
#include "Platform/Desktop/Keys.h"

#include <QCoreApplication>

#include <cstdlib>
#include <optional>

#include <xcb/xtest.h>

VELMO_LOGGING_CATEGORY(lcHotKeys, "app.velmo.Desktop.HotKeys")

namespace platform {

GlobalHotKeys* GlobalHotKeys::shared()
{
    static QPointer<GlobalHotKeys> instance;
    if (!instance)
        instance = new GlobalHotKeys(x11::Connection::shared(), QCoreApplication::instance());
    return instance;
}

GlobalHotKeys::GlobalHotKeys(x11::Connection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (!m_connection || !m_connection->isOpen())
        return;
    // The shared keyboard is only borrowed; one made for another connection is a child and dies
    // with this object. Without an open connection the constructor has already returned, and
    // m_handlerId stays 0, which the destructor takes as nothing to remove.
    m_keyboard = m_connection == x11::Connection::shared() ? x11::Keyboard::shared()
                                                           : new x11::Keyboard(m_connection, this);
    m_handlerId = m_connection->addEventHandler([this](const xcb_generic_event_t* e) { handleEvent(e); });
    connect(m_keyboard, &x11::Keyboard::layoutChanged, this, &GlobalHotKeys::keymapChanged);
}

GlobalHotKeys::~GlobalHotKeys()
{
    if (m_connection && m_connection->isOpen()) {
        for (const auto& [id, key] : m_keys)
            ungrab(key);
        xcb_flush(m_connection->xcb());
    }
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

// X matches a grab against the exact modifier state, lock bits included, so each lock state needs
// its own grab. With a NumLock mask of 0x10 the result is 0, 0x02, 0x10 and 0x12; without a
// NumLock mask it is 0 and 0x02.
QList<uint16_t> GlobalHotKeys::lockVariants()
{
    const uint16_t num = m_keyboard ? m_keyboard->numLockMask() : 0;
    QList<uint16_t> variants{0, keys::X11Lock};
    if (num) {
        variants << num << uint16_t(num | keys::X11Lock);
    }
    return variants;
}

// Releases the variants recorded at grab time, not those of the current NumLock mask, which may
// have changed since. An empty list sends nothing. The caller flushes.
void GlobalHotKeys::ungrab(const HotKey& key)
{
    for (uint16_t variant : key.variants)
        xcb_ungrab_key(m_connection->xcb(), key.keycode, m_connection->root(), uint16_t(key.modifiers | variant));
}

// Sends the requests for the variants together, then collects their results. It is all or nothing:
// on success key.variants lists what is held, on failure it is empty, and the other methods read
// an empty list as "not grabbed".
bool GlobalHotKeys::grab(HotKey& key)
{
    xcb_connection_t* c = m_connection->xcb();
    key.variants = lockVariants();
    QList<xcb_void_cookie_t> cookies;
    for (uint16_t variant : key.variants)
        cookies << xcb_grab_key_checked(c, 1, m_connection->root(), uint16_t(key.modifiers | variant), key.keycode,
                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    bool taken = false;
    for (const auto& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            // BadAccess: another client holds it; any other error fails too.
            free(error);
            taken = true;
        }
    }
    if (taken) {
        // Some variants may have succeeded before one failed. ungrab() reads key.variants, so the
        // list is cleared only afterwards.
        ungrab(key);
        xcb_flush(c);
        key.variants.clear();
    }
    return !taken;
}

// A key that has no keycode now, or whose new combination is held elsewhere, stays registered with
// empty variants. As lockVariants() returns at least two entries, such a key fails the comparison
// below and is tried again at the next change.
void GlobalHotKeys::keymapChanged()
{
    if (!m_connection || !m_connection->isOpen())
        return;
    for (auto& [id, key] : m_keys) {
        const auto keycode = keys::keycodeForKeyCode(m_keyboard, key.keyCode);
        if (keycode == key.keycode && key.variants == lockVariants())
            continue;
        ungrab(key);
        key.variants.clear();
        if (!keycode)
            continue;
        key.keycode = *keycode;
        if (!grab(key))
            qCWarning(lcHotKeys) << "Key" << key.keyCode << "moved to a combination another program holds";
    }
    xcb_flush(m_connection->xcb());
}

int GlobalHotKeys::registerHotKey(qint64 keyCode, qint64 carbonModifiers, Handler handler)
{
    if (!m_connection || !m_connection->isOpen())
        throw m_connection ? m_connection->unavailableError()
                           : Error(x11::ErrorDomain, x11::NoDisplay, QStringLiteral("Velmo needs an X11 session"));
    const auto modifiers = keys::x11ModifiersForCarbon(carbonModifiers);
    if (!modifiers)
        throw Error(DesktopErrorDomain, DesktopError::Unsupported,
                    QStringLiteral("The Fn key cannot be part of a global shortcut here"));
    const auto keycode = keys::keycodeForKeyCode(m_keyboard, keyCode);
    if (!keycode)
        throw Error(DesktopErrorDomain, DesktopError::NoSuchKey,
                    QStringLiteral("Key code %1 has no key on this keyboard").arg(keyCode));

    HotKey key;
    key.keyCode = keyCode;
    key.keycode = *keycode;
    key.modifiers = *modifiers;
    key.handler = std::move(handler);
    // Another registration of ours on the same combination shares its grab.
    for (const auto& [other, k] : m_keys) {
        if (k.keycode == key.keycode && k.modifiers == key.modifiers && !k.variants.isEmpty()) {
            key.variants = k.variants;
            const int id = m_nextId++;
            m_keys.emplace(id, std::move(key));
            return id;
        }
    }
    if (!grab(key)) {
        qCWarning(lcHotKeys) << "Key" << keyCode << "with modifiers" << carbonModifiers << "is held by another program";
        throw Error(DesktopErrorDomain, DesktopError::HotKeyTaken,
                    QStringLiteral("Another program already uses this key combination"));
    }
    const int id = m_nextId++;
    m_keys.emplace(id, std::move(key));
    return id;
}

void GlobalHotKeys::unregisterHotKey(int id)
{
    auto it = m_keys.find(id);
    if (it == m_keys.end())
        return;
    // Copied and erased first, so that the search below cannot find the entry itself and ungrab()
    // still has its keycode and variants.
    const HotKey key = it->second;
    m_keys.erase(it);
    if (!m_connection || !m_connection->isOpen())
        return;
    // Another registration of the same combination keeps the grab.
    for (const auto& [other, k] : m_keys)
        if (k.keycode == key.keycode && k.modifiers == key.modifiers && !k.variants.isEmpty())
            return;
    ungrab(key);
    xcb_flush(m_connection->xcb());
}

void GlobalHotKeys::handleEvent(const xcb_generic_event_t* event)
{
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return;
    auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->root != m_connection->root())
        return;
    const uint16_t relevant = keys::X11Shift | keys::X11Control | keys::X11Mod1 | keys::X11Mod4;
    // Drops the lock bits that the grab variants let through. With NumLock on 0x10, Ctrl arrives
    // as 0x14 and becomes 0x04, the value stored for Ctrl alone.
    const uint16_t state = key->state & relevant;
    // Copies of the handlers are collected here and run after the loops, because a handler may
    // register or unregister keys and so change m_keys.
    QList<Handler> toRun;
    for (auto& [id, hk] : m_keys) {
        if (hk.keycode != key->detail || hk.modifiers != state)
            continue;
        if (type == XCB_KEY_RELEASE) {
            hk.down = false;
            hk.lastRelease = key->time;
            continue;
        }
        // Auto-repeat sends release and press with one time stamp.
        const bool repeat = hk.down || (hk.lastRelease != 0 && hk.lastRelease == key->time);
        // An auto-repeat release at time 5000 clears down and stores 5000, so the press that
        // follows at 5000 counts as a repeat; a press at 5080 would be a new one.
        hk.down = true;
        if (!repeat)
            toRun << hk.handler;
    }
    // Letting go of Ctrl before V makes the V release arrive without the Ctrl bit, so the loop
    // above misses it; if down stayed set, the next press would pass for a repeat.
    if (type == XCB_KEY_RELEASE) {
        // A release whose modifiers changed still ends the press.
        for (auto& [id, hk] : m_keys)
            if (hk.keycode == key->detail)
                hk.down = false;
    }
    for (const auto& handler : toRun)
        if (handler)
            handler();
}

bool SyntheticKeyboard::isTrusted()
{
    x11::Connection* c = x11::Connection::shared();
    return c->isOpen() && c->hasXTest();
}

namespace {

void requireTrusted()
{
    x11::Connection* c = x11::Connection::shared();
    if (!c->isOpen())
        throw c->unavailableError();
    if (!c->hasXTest())
        throw Error(DesktopErrorDomain, DesktopError::NotTrusted,
                    QStringLiteral("The X server does not allow synthetic key events (no XTest extension)"));
}

} // namespace

// The order of events matters: the user's held modifiers go up first, since a held Shift would
// turn Ctrl+V into Ctrl+Shift+V, and they are pressed again last. The key lookup that can throw
// comes before the first event, so a missing key leaves nothing half pressed.
void SyntheticKeyboard::postKey(x11::Connection* connection, uint32_t keysym, const QList<uint32_t>& modifierKeysyms)
{
    if (!connection || !connection->isOpen())
        throw Error(x11::ErrorDomain, x11::NoDisplay, QStringLiteral("Velmo needs an X11 session"));
    // The shared connection's mapping is kept and followed; another
    // connection's is read now.
    std::optional<x11::Keyboard> own;
    x11::Keyboard& keyboard = connection == x11::Connection::shared() && x11::Keyboard::shared() ? *x11::Keyboard::shared()
                                                                                               : own.emplace(connection);
    auto keycode = keyboard.keycodeForKeysym(keysym);
    if (!keycode)
        // A layout without the character (Cyrillic has no "v"): its US key.
        if (const auto code = keys::keyCodeForKeysym(keysym))
            keycode = keys::keycodeForKeyCode(&keyboard, *code);
    if (!keycode)
        throw Error(DesktopErrorDomain, DesktopError::NoSuchKey, QStringLiteral("The keyboard has no key for this"));
    QList<uint8_t> mods;
    for (uint32_t m : modifierKeysyms)
        if (auto code = keyboard.keycodeForKeysym(m))
            mods << *code;

    xcb_connection_t* c = connection->xcb();
    // Modifier keys the user still holds.
    QList<uint8_t> held;
    // The reply holds one bit per keycode: keycode 37 is bit 5 of byte 4. Without a reply, held
    // stays empty and the user's modifiers are left as they are.
    auto cookie = xcb_query_keymap(c);
    if (auto* reply = xcb_query_keymap_reply(c, cookie, nullptr)) {
        const auto modifierCodes = keyboard.modifierKeycodes();
        for (int m = 0; m < modifierCodes.size(); ++m) {
            if (m == 1)
                continue; // Caps Lock is a state, not a held key
            for (uint8_t code : modifierCodes[m])
                if ((reply->keys[code / 8] >> (code % 8)) & 1)
                    if (!held.contains(code))
                        held << code;
        }
        free(reply);
    }
    const xcb_window_t root = connection->root();
    auto fake = [&](uint8_t type, uint8_t code) { xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0); };
    for (uint8_t code : held)
        fake(XCB_KEY_RELEASE, code);
    for (uint8_t code : mods)
        fake(XCB_KEY_PRESS, code);
    fake(XCB_KEY_PRESS, *keycode);
    fake(XCB_KEY_RELEASE, *keycode);
    for (auto it = mods.crbegin(); it != mods.crend(); ++it)
        fake(XCB_KEY_RELEASE, *it);
    for (uint8_t code : held)
        fake(XCB_KEY_PRESS, code);
    connection->sync();
}

void SyntheticKeyboard::postPaste()
{
    requireTrusted();
    postKey(x11::Connection::shared(), 'v', {0xffe3 /* Control_L */});
}

void SyntheticKeyboard::postReturn()
{
    requireTrusted();
    postKey(x11::Connection::shared(), 0xff0d, {});
}

} // namespace platform
