/*
 * Answers keyboard questions from two separate pictures of the X server's keyboard. load() fetches
 * the core table, a flat list of keysyms plus the modifier rows, for the keysym, level and
 * modifier lookups; a MappingNotify only marks it stale, and the next lookup fetches it again.
 * ensureXkb() sets up the XKB keymap and state at the first key name or layout query, and XKB
 * events keep them current from then on. One event handler on the connection feeds both, and
 * layoutChanged() comes from the XKB side alone, through the event loop.
 */
#include "Platform/Desktop/X11Keyboard.h"

#include <QCoreApplication>

// xcb's XKB header names a member "explicit".
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace platform::x11 {

Keyboard* Keyboard::shared()
{
    // The keyboard is a child of the connection and dies with it; the QPointer then turns null and
    // the next call builds a new one. Without an open connection nothing is stored, so a later
    // call asks again.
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
            // The top bit marks events another client sent with SendEvent; the mask lets them
            // match too. Type 0 is an X error, so an m_xkbFirstEvent still at 0 must not be
            // compared.
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_MAPPING_NOTIFY)
                m_loaded = false;
            else if (m_xkbFirstEvent != 0 && type == m_xkbFirstEvent)
                handleXkbEvent(e);
        });
}

Keyboard::~Keyboard()
{
    // The handler captures this, so it has to go before the object does. When the connection is
    // deleting its children, the QPointer is already null and the removal is skipped.
    if (m_connection && m_handlerId)
        m_connection->removeEventHandler(m_handlerId);
    // The unref calls accept null, so a keyboard that never loaded XKB needs no special case.
    xkb_state_unref(m_state);
    xkb_keymap_unref(m_keymap);
    xkb_context_unref(m_context);
}

bool Keyboard::ensureXkb()
{
    if (m_keymap)
        return true;
    if (m_xkbTried || !m_connection || !m_connection->isOpen())
        return false;
    // Set before the first step that can fail, so a server without XKB is asked once and not at
    // every query. A connection that is not open yet does not use up the attempt.
    m_xkbTried = true;
    xcb_connection_t* c = m_connection->xcb();
    // The server assigns the extension's first event code at run time; the event handler needs it
    // to recognise XKB events.
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &m_xkbFirstEvent,
                                     nullptr))
        return false;
    m_deviceId = xkb_x11_get_core_keyboard_device_id(c);
    m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (m_deviceId < 0 || !m_context)
        return false;

    // Keymap changes (setxkbmap) and layout group switches.
    const uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP
                              | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS
                              | XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    const uint16_t groupParts = XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH
                                | XCB_XKB_STATE_PART_GROUP_LOCK | XCB_XKB_STATE_PART_GROUP_STATE;
    xcb_xkb_select_events_details_t details = {};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    // Only group changes are asked for, not every modifier press. The modifiers in m_state are
    // therefore as old as the last such event, and just the group is read from it.
    details.affectState = groupParts;
    details.stateDetails = groupParts;
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY
                            | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    // Select before the first read: a keymap change between the two then still brings an event.
    xcb_xkb_select_events_aux(c, xcb_xkb_device_spec_t(m_deviceId), events, 0, 0, mapParts, mapParts, &details);
    reloadXkb();
    return m_keymap != nullptr;
}

void Keyboard::reloadXkb()
{
    xcb_connection_t* c = m_connection->xcb();
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(m_context, c, m_deviceId, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return; // keep the previous one
    xkb_state* state = xkb_x11_state_new_from_device(keymap, c, m_deviceId);
    if (!state) {
        xkb_keymap_unref(keymap);
        return;
    }
    // Replace the pair only once both new objects exist, so m_state always belongs to m_keymap and
    // a failed reload leaves the old pair usable.
    xkb_state_unref(m_state);
    xkb_keymap_unref(m_keymap);
    m_keymap = keymap;
    m_state = state;
}

void Keyboard::handleXkbEvent(const xcb_generic_event_t* event)
{
    // The two pointers are set together, so this check covers m_state as well.
    if (!m_keymap)
        return;
    // Every XKB event starts with the same header.
    const auto* any = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(event);
    if (any->deviceID != m_deviceId)
        return;
    switch (any->xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY:
        reloadXkb();
        scheduleLayoutChanged();
        break;
    case XCB_XKB_STATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
        // An event need not change the effective group: when a latched group 1 becomes a locked
        // group 1, it is 1 before and after, and no signal is due.
        const xkb_layout_index_t before = xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE);
        xkb_state_update_mask(m_state, e->baseMods, e->latchedMods, e->lockedMods, xkb_layout_index_t(e->baseGroup),
                              xkb_layout_index_t(e->latchedGroup), xkb_layout_index_t(e->lockedGroup));
        if (xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE) != before)
            scheduleLayoutChanged();
        break;
    }
    default:
        break;
    }
}

void Keyboard::scheduleLayoutChanged()
{
    // One signal for the burst of events a keymap change sends, after them.
    if (m_changeScheduled)
        return;
    m_changeScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a change noticed while a slot runs can schedule
            // another one.
            m_changeScheduled = false;
            emit layoutChanged();
        },
        Qt::QueuedConnection);
}

std::optional<uint8_t> Keyboard::keycodeForKeyName(const QByteArray& name)
{
    if (!ensureXkb())
        return std::nullopt;
    const xkb_keycode_t code = xkb_keymap_key_by_name(m_keymap, name.constData());
    // Core keycodes have eight bits; the cast would turn 300 into 44, another key.
    if (code == XKB_KEYCODE_INVALID || code > 255)
        return std::nullopt;
    return uint8_t(code);
}

QByteArray Keyboard::keyNameForKeycode(uint8_t keycode)
{
    if (!ensureXkb())
        return {};
    const char* name = xkb_keymap_key_get_name(m_keymap, keycode);
    // The name belongs to the keymap, which a reload may free, so the caller gets a copy.
    return name ? QByteArray(name) : QByteArray();
}

uint32_t Keyboard::layoutKeysym(uint8_t keycode)
{
    if (!ensureXkb())
        return 0;
    auto keysymIn = [&](xkb_keycode_t key, xkb_layout_index_t group) -> uint32_t {
        const xkb_keysym_t* syms = nullptr;
        // Level 0 is the unshifted one. A key with several keysyms there counts as none, since one
        // number cannot stand for them.
        const int n = xkb_keymap_key_get_syms_by_level(m_keymap, key, group, 0, &syms);
        return n == 1 ? syms[0] : 0;
    };
    // A group types Latin letters when the key right of Caps Lock gives one.
    const xkb_keycode_t probe = xkb_keymap_key_by_name(m_keymap, "AC01");
    auto latin = [&](xkb_layout_index_t group) {
        const uint32_t sym = probe == XKB_KEYCODE_INVALID ? 0 : keysymIn(probe, group);
        return sym >= 'a' && sym <= 'z';
    };
    // With layouts "us,ru" and Russian active, current is 1 and its probe key gives a Cyrillic
    // letter; group 0 gives "a", so key texts come from group 0.
    const xkb_layout_index_t current = xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_layout_index_t group = current;
    if (!latin(current)) {
        const xkb_layout_index_t count = xkb_keymap_num_layouts(m_keymap);
        for (xkb_layout_index_t g = 0; g < count; ++g)
            if (latin(g)) {
                group = g;
                break;
            }
    }
    // Keys with fewer groups than the keymap wrap round (xkbcommon's default).
    const xkb_layout_index_t keyGroups = xkb_keymap_num_layouts_for_key(m_keymap, keycode);
    // Also keeps the modulo below from dividing by zero. A key with one group, asked for group 1,
    // uses 1 % 1 = 0.
    if (keyGroups == 0)
        return 0;
    return keysymIn(keycode, group % keyGroups);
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
        // The keysyms lie inside the reply, so copy them before it is freed.
        m_keysyms = QList<uint32_t>(syms, syms + n);
        free(reply);
    }
    auto mcookie = xcb_get_modifier_mapping(c);
    if (auto* reply = xcb_get_modifier_mapping_reply(c, mcookie, nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int per = reply->keycodes_per_modifier;
        // Row m stands for modifier bit m, so an empty row is appended too; numLockMask() takes
        // the position as the bit number. Keycode 0 marks an unused place.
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
    // The search finishes one level for all keycodes before the next, so a plain key wins over a
    // shifted one with a lower keycode. With 7 keysyms per keycode and a minimum of 8, a match at
    // index 210 is keycode 8 + 210 / 7 = 38.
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
    // One row of m_perKeycode keysyms per keycode: keycode 38 at level 1, with a minimum of 8 and
    // 7 per row, is index 30 * 7 + 1 = 211.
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
    // 0xff7f is the Num_Lock keysym. If its keycode is found in row 4 (Mod2), the result is 1 << 4
    // = 16.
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
