/*
 * Keeps a table of global shortcuts and brings key presses to their closures by one of two paths.
 * Normally an entry holds a system grab, and a press comes back through the back end to fire().
 * While a menu is open the grabs are released, and an application-wide event filter compares key
 * events with the same table instead. Suspending releases grabs but keeps the entries, so
 * updateSuspensionState() can grab them again. The capture class puts an entry of its own into the
 * table and delivers its result through the event loop.
 */
#include "ShortcutKit/CarbonShortcutManager.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/HotKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QThread>

VELMO_LOGGING_CATEGORY(lcRegistry, "ShortcutKit.CarbonShortcutManager")
VELMO_LOGGING_CATEGORY(lcCapture, "ShortcutKit.InterceptedShortcutCapture")

namespace {

class X11HotKeyBackend : public HotKeyBackend {
public:
    X11HotKeyBackend()
    {
        // Grabbed keys reach the root window of the shared connection; the
        // actions run queued, after every handler has seen the event.
        m_connection = platform::x11::Connection::shared();
        if (m_connection->isOpen())
            m_handlerId = m_connection->addEventHandler([this](const xcb_generic_event_t* event) {
                // The top bit of response_type marks events made with SendEvent; masking it lets
                // those count like real ones.
                const uint8_t type = event->response_type & 0x7f;
                if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
                    return;
                auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                if (key->event == m_connection->root())
                    m_lastEventTime = key->time;
            });
    }
    // The handler captures this, so it must be removed before the object goes. The QPointer turns
    // null if the connection was destroyed first, and id 0 means no handler was added.
    ~X11HotKeyBackend() override
    {
        if (m_connection && m_handlerId)
            m_connection->removeEventHandler(m_handlerId);
    }
    uint32_t lastEventTime() const override { return m_lastEventTime; }
    std::optional<int> grab(const Shortcut& shortcut, std::function<void()> onPress, QString* error) override
    {
        try {
            return platform::GlobalHotKeys::shared()->registerHotKey(shortcut.carbonKeyCode, shortcut.carbonModifiers,
                                                                     std::move(onPress));
        } catch (const platform::Error& e) {
            if (error)
                *error = QStringLiteral("%1 (%2)").arg(e.localizedDescription()).arg(e.code());
            return std::nullopt;
        }
    }
    void release(int grabId) override { platform::GlobalHotKeys::shared()->unregisterHotKey(grabId); }

private:
    QPointer<platform::x11::Connection> m_connection;
    int m_handlerId = 0;
    uint32_t m_lastEventTime = 0;
};

// Posts the work to the application object's event loop and returns at once, so it does not run
// inside the caller's stack.
void runLater(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

} // namespace

std::unique_ptr<HotKeyBackend> makeX11HotKeyBackend() { return std::make_unique<X11HotKeyBackend>(); }

// ---- RunLoopLocalEventMonitor ------------------------------------------

RunLoopLocalEventMonitor::RunLoopLocalEventMonitor(Callback callback, QObject* parent)
    : QObject(parent)
    , m_callback(std::move(callback))
{
}

RunLoopLocalEventMonitor::~RunLoopLocalEventMonitor() { stop(); }

// Starting twice has no effect. Without an application object m_running stays false, so a later
// call can still install the filter. Qt requires a filter to live in the same thread as the object
// it watches.
void RunLoopLocalEventMonitor::start()
{
    if (m_running || !QCoreApplication::instance())
        return;
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    QCoreApplication::instance()->installEventFilter(this);
    m_running = true;
}

void RunLoopLocalEventMonitor::stop()
{
    if (!m_running)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    m_running = false;
}

bool RunLoopLocalEventMonitor::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
        return m_callback && m_callback(event);
    default:
        return false;
    }
}

// ---- CarbonShortcutManager ----------------------------------------------

CarbonShortcutManager& CarbonShortcutManager::shared()
{
    static CarbonShortcutManager* instance = new CarbonShortcutManager(makeX11HotKeyBackend());
    return *instance;
}

CarbonShortcutManager::CarbonShortcutManager(std::unique_ptr<HotKeyBackend> backend, QObject* parent)
    : QObject(parent)
    , m_backend(std::move(backend))
{
    m_keyEventMonitor = new RunLoopLocalEventMonitor([this](QEvent* e) { return handleLocalEvent(e); }, this);
}

CarbonShortcutManager::~CarbonShortcutManager()
{
    for (auto& [id, hotKey] : m_hotKeys)
        release(hotKey);
}

// Grab ids belong to the back end that issued them, so the old one must release them before it is
// replaced. The update then tries to grab each entry that is not suspended through the new one.
void CarbonShortcutManager::setBackend(std::unique_ptr<HotKeyBackend> backend)
{
    for (auto& [id, hotKey] : m_hotKeys)
        release(hotKey);
    m_backend = std::move(backend);
    updateSuspensionState();
}

uint32_t CarbonShortcutManager::nextTokenId()
{
    m_lastHotKeyId += 1; // wraps at 2^32
    return m_lastHotKeyId;
}

// An open menu outranks everything, even ignoresSuspension. With a suspension count of 1, an entry
// that ignores suspension keeps its grab while the menu is closed and loses it when the menu
// opens.
bool CarbonShortcutManager::isSuspended(const HotKey& hotKey) const
{
    return m_menuOpen || (!hotKey.ignoresSuspension && (!m_enabled || m_suspensionCount != 0));
}

// The same test without the menu, for handleLocalEvent(), which has to pick entries while an open
// menu makes isSuspended() true for all of them.
bool CarbonShortcutManager::isEligible(const HotKey& hotKey) const
{
    return hotKey.ignoresSuspension || (m_enabled && m_suspensionCount == 0);
}

bool CarbonShortcutManager::grab(HotKey& hotKey)
{
    QString error = QStringLiteral("no hot-key back end");
    std::optional<int> id;
    if (m_backend) {
        // The closure carries the id, not a reference: the entry is moved into the table after the
        // grab, and fire() looks it up there or does nothing if it has gone.
        const uint32_t tokenId = hotKey.token.id;
        id = m_backend->grab(hotKey.shortcut, [this, tokenId] { fire(tokenId); }, &error);
    }
    if (!id) {
        qCWarning(lcRegistry, "Could not register the global shortcut %s: %s", qPrintable(hotKey.shortcut.description()),
                  qPrintable(error));
        return false;
    }
    hotKey.systemGrab = id;
    return true;
}

void CarbonShortcutManager::release(HotKey& hotKey)
{
    if (!hotKey.systemGrab)
        return;
    if (m_backend)
        m_backend->release(*hotKey.systemGrab);
    hotKey.systemGrab.reset();
}

// While suspended, the entry is stored without a grab and a token is returned; a refusal then
// shows only in the log when the grab is tried later. Otherwise a refused grab returns nothing and
// stores nothing.
std::optional<HotKeyToken> CarbonShortcutManager::registerHotKey(const Shortcut& shortcut, bool ignoresSuspension,
                                                                 KeyDown onKeyDown)
{
    HotKey hotKey{HotKeyToken{nextTokenId()}, shortcut, ignoresSuspension, std::move(onKeyDown), std::nullopt};
    if (!isSuspended(hotKey) && !grab(hotKey))
        return std::nullopt;
    const HotKeyToken token = hotKey.token;
    store(std::move(hotKey));
    return token;
}

void CarbonShortcutManager::store(HotKey hotKey)
{
    const uint32_t id = hotKey.token.id;
    m_hotKeys.insert_or_assign(id, std::move(hotKey));
}

void CarbonShortcutManager::remove(uint32_t id)
{
    auto it = m_hotKeys.find(id);
    if (it == m_hotKeys.end())
        return;
    release(it->second);
    m_hotKeys.erase(it);
}

void CarbonShortcutManager::unregisterHotKey(HotKeyToken token) { remove(token.id); }

// Calls nest: after two suspend() and one resume() the count is 1 and the grabs stay released.
// Only the steps from 0 to 1 and from 1 to 0 trigger an update.
void CarbonShortcutManager::suspend()
{
    if (m_suspensionCount++ == 0)
        updateSuspensionState();
}

void CarbonShortcutManager::resume()
{
    if (m_suspensionCount <= 0)
        return;
    if (--m_suspensionCount == 0)
        updateSuspensionState();
}

void CarbonShortcutManager::setMenuOpen(bool open)
{
    if (m_menuOpen == open)
        return;
    m_menuOpen = open;
    updateSuspensionState();
}

void CarbonShortcutManager::setClientsEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    updateSuspensionState();
}

// Compares what each entry should hold with what it does hold, so a repeated call leaves matching
// entries alone. When a menu opens, the grabs are released before the filter starts.
void CarbonShortcutManager::updateSuspensionState()
{
    for (auto& [id, hotKey] : m_hotKeys) {
        const bool suspended = isSuspended(hotKey);
        if (suspended && hotKey.systemGrab)
            release(hotKey);
        else if (!suspended && !hotKey.systemGrab)
            grab(hotKey); // a refusal is logged; the next update tries again
    }
    if (m_menuOpen)
        m_keyEventMonitor->start();
    else
        m_keyEventMonitor->stop();
}

bool CarbonShortcutManager::isRegisteredWithSystem(HotKeyToken token) const
{
    auto it = m_hotKeys.find(token.id);
    return it != m_hotKeys.end() && it->second.systemGrab.has_value();
}

void CarbonShortcutManager::fire(uint32_t id)
{
    auto it = m_hotKeys.find(id);
    if (it == m_hotKeys.end())
        return;
    // Copies: the closure may unregister its own hot key.
    const KeyDown onKeyDown = it->second.onKeyDown;
    const Shortcut shortcut = it->second.shortcut;
    if (onKeyDown)
        onKeyDown(shortcut);
}

bool CarbonShortcutManager::handleLocalEvent(QEvent* event)
{
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    const auto pressed = Shortcut::fromEvent(*keyEvent);
    if (!pressed)
        return false;
    const HotKey* match = nullptr;
    for (const auto& [id, hotKey] : m_hotKeys) {
        if (hotKey.shortcut == *pressed && isEligible(hotKey)) {
            match = &hotKey;
            break;
        }
    }
    if (!match)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Claim the key so no menu action takes it; the press comes next.
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress || keyEvent->isAutoRepeat())
        return false; // releases and repeats go on to the menu
    // The closure may erase the entry, so match must not be used after this call.
    fire(match->token.id);
    return true;
}

// ---- InterceptedShortcutCapture ----------------------------------------

InterceptedShortcutCapture::InterceptedShortcutCapture(CarbonShortcutManager& registry)
    : m_registry(&registry)
{
}

InterceptedShortcutCapture::~InterceptedShortcutCapture() { stop(); }

// Records one fixed shortcut by adding an entry straight to the table, after removing this
// object's earlier one. The entry ignores suspension, so it works while other shortcuts are
// suspended. Nothing is stored if the grab is refused.
void InterceptedShortcutCapture::start(std::function<void(const Shortcut&)> onCapture)
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    stop();
    if (!m_registry)
        return;
    CarbonShortcutManager& registry = *m_registry;
    // Shared because fire() copies the closure and the queued call copies the pointer again; that
    // call holds its own reference, so the callback stays alive even if stop() removes the entry
    // first.
    auto callback = std::make_shared<std::function<void(const Shortcut&)>>(std::move(onCapture));
    CarbonShortcutManager::HotKey hotKey{HotKeyToken{registry.nextTokenId()}, interceptedShortcut(), true,
                                         [callback](const Shortcut& shortcut) {
                                             qCDebug(lcCapture, "Captured intercepted shortcut: %s",
                                                     qPrintable(shortcut.description()));
                                             runLater([callback, shortcut] {
                                                 if (*callback)
                                                     (*callback)(shortcut);
                                             });
                                         },
                                         std::nullopt};
    // With a menu open the entry goes in without a grab: handleLocalEvent() can match it at once,
    // and updateSuspensionState() tries the grab when the menu closes.
    if (!registry.isMenuOpen() && !registry.grab(hotKey)) {
        qCWarning(lcCapture, "Ctrl+Escape is held by another program; it cannot be recorded");
        return;
    }
    const HotKeyToken token = hotKey.token;
    registry.store(std::move(hotKey));
    m_tokens = {token};
}

// Removing by id tolerates entries already gone, and the list is cleared even when there is no
// registry.
void InterceptedShortcutCapture::stop()
{
    if (m_registry)
        for (const HotKeyToken& token : std::as_const(m_tokens))
            m_registry->remove(token.id);
    m_tokens.clear();
}
