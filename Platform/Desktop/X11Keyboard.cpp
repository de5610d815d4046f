#include "Platform/Desktop/X11Keyboard.h"

#include <QCoreApplication>

#include <cstdlib>

namespace platform::x11 {

Keyboard* Keyboard::shared()
{
    static QPointer<Keyboard> instance;
    if (!instance) {
        Connection* c = Connection::shared();
        if (!c->isOpen())
            return nullptr;
        instance = new Keyboard(c, c);
    }
    return instance;
}

Keyboard::Keyboard(Connection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    if (m_connection)
        m_handlerId = m_connection->addEventHandler([this](const xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY)
                m_loaded = false;
        });
}

Keyboard::~Keyboard()
{
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
}

void Keyboard::load()
{
    if (m_loaded || !m_connection || !m_connection->isOpen())
        return;
    xcb_connection_t* c = m_connection->xcb();
    const xcb_setup_t* setup = xcb_get_setup(c);
    m_minKeycode = setup->min_keycode;
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    m_keysyms.clear();
    m_modifiers.clear();
    auto cookie = xcb_get_keyboard_mapping(c, setup->min_keycode, count);
    if (auto* reply = xcb_get_keyboard_mapping_reply(c, cookie, nullptr)) {
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int n = xcb_get_keyboard_mapping_keysyms_length(reply);
        m_keysyms = QList<uint32_t>(syms, syms + n);
        free(reply);
    }
    auto mcookie = xcb_get_modifier_mapping(c);
    if (auto* reply = xcb_get_modifier_mapping_reply(c, mcookie, nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int per = reply->keycodes_per_modifier;
        for (int m = 0; m < 8; ++m) {
            QList<uint8_t> list;
            for (int i = 0; i < per; ++i)
                if (codes[m * per + i] != 0)
                    list << codes[m * per + i];
            m_modifiers << list;
        }
        free(reply);
    }
    m_loaded = true;
}

std::optional<uint8_t> Keyboard::keycodeForKeysym(uint32_t keysym)
{
    load();
    if (m_perKeycode <= 0)
        return std::nullopt;
    // Prefer the plain level, then any level.
    for (int level = 0; level < m_perKeycode; ++level)
        for (qsizetype i = 0; i + level < m_keysyms.size(); i += m_perKeycode)
            if (m_keysyms[i + level] == keysym)
                return uint8_t(m_minKeycode + i / m_perKeycode);
    return std::nullopt;
}

uint32_t Keyboard::keysymForKeycode(uint8_t keycode, int level)
{
    load();
    if (m_perKeycode <= 0 || keycode < m_minKeycode || level >= m_perKeycode)
        return 0;
    const qsizetype index = qsizetype(keycode - m_minKeycode) * m_perKeycode + level;
    return index < m_keysyms.size() ? m_keysyms[index] : 0;
}

QList<QList<uint8_t>> Keyboard::modifierKeycodes()
{
    load();
    return m_modifiers;
}

uint16_t Keyboard::numLockMask()
{
    const auto numLock = keycodeForKeysym(0xff7f);
    if (!numLock)
        return 0;
    const auto mods = modifierKeycodes();
    for (int m = 0; m < mods.size(); ++m)
        if (mods[m].contains(*numLock))
            return uint16_t(1u << m);
    return 0;
}

} // namespace platform::x11
