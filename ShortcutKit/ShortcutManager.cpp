/*
 * Keeps each shortcut slot in the user defaults, the matching hot keys in CarbonShortcutManager,
 * and the actions to run when one is pressed. A slot's stored value is the source of truth: it is
 * read again on each key press and before each release, so old values must be read before they are
 * overwritten. One combination has at most one registration here, even when several slots share
 * it, and a press fans out to the slots that hold it. Changes are announced through the
 * notification center, which leads back to configChanged(). An application event filter tracks
 * open menus for the registry.
 */
#include "ShortcutKit/ShortcutManager.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/DefaultsValue.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QMenu>

VELMO_LOGGING_CATEGORY(lcManager, "ShortcutKit.ShortcutManager")

namespace {

QString describe(const std::optional<Shortcut>& shortcut)
{
    return shortcut ? shortcut->description() : QStringLiteral("nil");
}

// The type is tested first because an absent entry also converts to false, and that means "use the
// default", not "disabled".
bool isBoolFalse(const QVariant& value) { return value.typeId() == QMetaType::Bool && !value.toBool(); }

} // namespace

ShortcutManager& ShortcutManager::shared()
{
    // Created on the first call and never deleted, so the reference stays valid during program
    // exit and the destructor does not run for this instance.
    static ShortcutManager* instance =
        new ShortcutManager(platform::UserDefaults::standard(), CarbonShortcutManager::shared());
    return *instance;
}

ShortcutManager::ShortcutManager(platform::UserDefaults& defaults, CarbonShortcutManager& registry, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_registry(&registry)
{
    // Comes before any slot is read, because shortcut() looks at the new keys alone.
    migrateLegacyStorage();
    // Without an application object there is nothing to install the filter on, and a manager built
    // that early does not follow menus through eventFilter().
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    // The observer's closure checks this guarded pointer, so a notification that arrives after the
    // manager is gone does nothing.
    QPointer<ShortcutManager> self(this);
    m_shortcutConfigObserver = platform::NotificationCenter::defaultCenter().addObserver(
        shortcutConfigDidChange, nullptr,
        [self](const platform::Notification& n) {
            if (self)
                self->configChanged(n);
        },
        platform::NotificationCenter::Delivery::MainThread);
}

// Gives the tokens back, as the registry would otherwise keep the hot keys registered for a
// manager that no longer answers.
ShortcutManager::~ShortcutManager()
{
    for (auto it = m_registeredHotKeys.cbegin(); it != m_registeredHotKeys.cend(); ++it)
        if (m_registry)
            m_registry->unregisterHotKey(it.value());
}

// The dash is added here, while legacyKey() joins prefix and key directly; the migration relies on
// the same difference when it builds the new names.
QString ShortcutManager::slotKey(const ShortcutConfig& config) const
{
    return userDefaultsPrefix + QLatin1Char('-') + config.defaultsKey;
}

QString ShortcutManager::legacyKey(const ShortcutConfig& config) const
{
    return legacyUserDefaultsPrefix + config.defaultsKey;
}

// ---- migration ------------------------------------------------------------

void ShortcutManager::migrateLegacyStorage()
{
    // The flag makes this a one-time job; once it is set, later starts return here.
    if (m_defaults.boolValue(migrationFlagKey))
        return;
    // Both loops walk this copy, so writing and removing entries in m_defaults does not disturb
    // the iteration. The second loop therefore sees the values from before the first one ran.
    const QVariantMap snapshot = m_defaults.dictionaryRepresentation();
    const QString newPrefix = userDefaultsPrefix + QLatin1Char('-');
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const QString& key = it.key();
        if (!key.startsWith(legacyUserDefaultsPrefix))
            continue;
        const QString newKey = newPrefix + key.mid(legacyUserDefaultsPrefix.size());
        const QVariant& value = it.value();
        bool keepLegacy = false;
        // An existing new entry wins even when it is a stored false, so a shortcut the user
        // switched off does not come back from the old one; the old entry is just removed below.
        if (m_defaults.object(newKey).isValid()) {
            // The new key wins.
        } else if (value.typeId() == QMetaType::QByteArray) {
            try {
                const Shortcut shortcut = Shortcut::fromJson(value.toByteArray());
                m_defaults.set(newKey, shortcut.dictionaryRepresentation());
                qCDebug(lcManager, "Migrated legacy JSON for key: %s -> %s", qPrintable(key), qPrintable(newKey));
            } catch (const platform::Error& e) {
                // Kept, so the user's shortcut is not lost to a decoding fault.
                qCWarning(lcManager, "Migration failed decoding JSON for key: %s: %s", qPrintable(key),
                          qPrintable(e.localizedDescription()));
                // A kept old entry still counts in hasStoredShortcut(), so storeDefaultIfNeeded()
                // does not write a default for that slot.
                keepLegacy = true;
            }
        } else if (isBoolFalse(value)) {
            m_defaults.setBool(newKey, false);
            qCDebug(lcManager, "Migrated legacy disabled for key: %s -> %s", qPrintable(key), qPrintable(newKey));
        } else if (value.typeId() == QMetaType::QVariantMap) {
            const auto shortcut = Shortcut::fromDictionary(value.toMap());
            // A dictionary that cannot be read is copied over as it is; shortcut() then falls back
            // to the config's default.
            m_defaults.set(newKey, shortcut ? QVariant(shortcut->dictionaryRepresentation()) : value);
            qCDebug(lcManager, "Migrated legacy dictionary for key: %s -> %s", qPrintable(key), qPrintable(newKey));
        }
        // Values of a type not handled above, such as a stored true, are not carried over but are
        // removed here.
        if (!keepLegacy)
            m_defaults.remove(key);
    }
    // Entries already under the new prefix may still hold JSON bytes and are rewritten in place.
    // One that fails to decode stays as it was, and shortcut() tries it again when the slot is
    // read.
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it.key().startsWith(newPrefix) || it.value().typeId() != QMetaType::QByteArray)
            continue;
        try {
            const Shortcut shortcut = Shortcut::fromJson(it.value().toByteArray());
            m_defaults.set(it.key(), shortcut.dictionaryRepresentation());
            qCDebug(lcManager, "Upgraded JSON to dict for key: %s", qPrintable(it.key()));
        } catch (const platform::Error& e) {
            qCWarning(lcManager, "Failed to upgrade JSON to dict for key: %s: %s", qPrintable(it.key()),
                      qPrintable(e.localizedDescription()));
        }
    }
    // Set last, so a run that was cut short starts over next time. Repeating is harmless, since
    // entries already moved are found under their new key and win.
    m_defaults.setBool(migrationFlagKey, true);
}

// ---- slots ------------------------------------------------------------------

std::optional<Shortcut> ShortcutManager::shortcut(const ShortcutConfig& config)
{
    // Three outcomes: a stored false gives nothing, a readable entry gives its shortcut, and an
    // absent or unreadable entry gives the config's default.
    const QString key = slotKey(config);
    const QVariant value = m_defaults.object(key);
    if (isBoolFalse(value))
        return std::nullopt;
    if (value.typeId() == QMetaType::QVariantMap) {
        if (auto shortcut = Shortcut::fromDictionary(value.toMap()))
            return shortcut;
    } else if (value.typeId() == QMetaType::QByteArray) {
        try {
            const Shortcut shortcut = Shortcut::fromJson(value.toByteArray());
            // Reading upgrades JSON bytes to the dictionary form, so this getter can write to the
            // defaults. It posts no change notification.
            m_defaults.set(key, shortcut.dictionaryRepresentation());
            return shortcut;
        } catch (const platform::Error& e) {
            qCWarning(lcManager, "Get shortcut (legacy JSON) for config: %s error: %s", qPrintable(config.name),
                      qPrintable(e.localizedDescription()));
        }
    }
    return config.defaultShortcut;
}

bool ShortcutManager::hasStoredShortcut(const ShortcutConfig& config) const
{
    // A stored false is a valid value and counts as stored, which keeps a slot the user cleared
    // from getting its default again at the next start.
    return m_defaults.object(slotKey(config)).isValid() || m_defaults.object(legacyKey(config)).isValid();
}

void ShortcutManager::storeDefaultIfNeeded(const ShortcutConfig& config)
{
    if (config.defaultShortcut && !hasStoredShortcut(config))
        setShortcut(config.defaultShortcut, config);
}

void ShortcutManager::setShortcut(const std::optional<Shortcut>& shortcut, const ShortcutConfig& config)
{
    qCDebug(lcManager, "Setting shortcut %s for config: %s", qPrintable(describe(shortcut)),
            qPrintable(config.defaultsKey));
    // Clearing depends on the default. With one, an explicit false must be stored, or the slot
    // would read as its default again; without one, removing the entry already reads as nothing.
    if (shortcut)
        save(*shortcut, config);
    else if (!config.defaultShortcut)
        reset(config);
    else
        clear(config);
}

void ShortcutManager::save(const Shortcut& shortcut, const ShortcutConfig& config)
{
    qCDebug(lcManager, "Saving shortcut to UserDefaults: %s for config: %s", qPrintable(shortcut.description()),
            qPrintable(config.defaultsKey));
    // The old combination is read and released before the write below, after which storage no
    // longer knows it. A slot going from Ctrl+1 to Ctrl+2 would otherwise leave Ctrl+1 grabbed.
    // For a slot with nothing stored, the old value is its default.
    if (config.isGlobal)
        if (const auto old = this->shortcut(config))
            releaseUnlessShared(*old, config);
    m_defaults.set(slotKey(config), shortcut.dictionaryRepresentation());
    if (config.isGlobal)
        registerHotKey(shortcut);
    // Posted after the registration, so configChanged() finds the combination in
    // m_registeredHotKeys when the registry accepted it, and has nothing left to do.
    postChange(config);
}

void ShortcutManager::clear(const ShortcutConfig& config)
{
    // Read before false is stored, for the release below. A slot that already has no shortcut
    // returns early, without a write or a notification.
    const auto old = shortcut(config);
    if (!old)
        return;
    m_defaults.setBool(slotKey(config), false);
    if (config.isGlobal)
        releaseUnlessShared(*old, config);
    postChange(config);
}

void ShortcutManager::reset(const ShortcutConfig& config)
{
    const auto old = shortcut(config);
    if (!old)
        return;
    // With the entry gone, the slot reads as its default again. If it has one and has handlers,
    // the notification below makes configChanged() register that default, even though the line in
    // between may just have released the same combination.
    m_defaults.remove(slotKey(config));
    m_defaults.remove(legacyKey(config));
    if (config.isGlobal)
        releaseUnlessShared(*old, config);
    postChange(config);
}

void ShortcutManager::restoreDefaults(const QList<ShortcutConfig>& configs)
{
    // A config without a default passes nothing on, which takes the reset path in setShortcut()
    // and removes its entry.
    for (const auto& config : configs)
        setShortcut(config.defaultShortcut, config);
}

void ShortcutManager::postChange(const ShortcutConfig& config)
{
    qCDebug(lcManager, "UserDefaults changed for shortcut config: %s", qPrintable(config.defaultsKey));
    platform::NotificationCenter::defaultCenter().post(shortcutConfigDidChange, nullptr,
                                                       {{QStringLiteral("config"), QVariant::fromValue(config)}});
}

void ShortcutManager::configChanged(const platform::Notification& notification)
{
    const QVariant value = notification.userInfo.value(QStringLiteral("config"));
    // An exact type check, because value<ShortcutConfig>() on something else would give a
    // default-constructed config rather than an error.
    if (value.metaType() != QMetaType::fromType<ShortcutConfig>())
        return;
    const auto config = value.value<ShortcutConfig>();
    // Slots without an action here need no hot key from this path, so their changes are ignored.
    if (!handlers(config))
        return;
    qCDebug(lcManager, "Shortcut config changed for %s, updating handlers", qPrintable(config.name));
    qCDebug(lcManager, "Updating handlers for config: %s", qPrintable(config.name));
    const auto current = config.isGlobal ? shortcut(config) : std::nullopt;
    if (!current) {
        qCDebug(lcManager, "No shortcut found for config: %s", qPrintable(config.name));
        return;
    }
    if (m_registeredHotKeys.contains(*current)) {
        qCDebug(lcManager, "Shortcut already registered for config: %s", qPrintable(config.name));
        return;
    }
    qCDebug(lcManager, "Registering new shortcut for config: %s", qPrintable(config.name));
    registerHotKey(*current);
}

// ---- actions and hot keys ---------------------------------------------------

QList<ShortcutManager::Action>* ShortcutManager::handlers(const ShortcutConfig& config)
{
    // Configs match on all their fields, so the same defaultsKey with another name or default is a
    // separate entry. The returned pointer goes into m_shortcutHandlers and holds until that list
    // is changed.
    for (auto& [c, actions] : m_shortcutHandlers)
        if (c == config)
            return &actions;
    return nullptr;
}

void ShortcutManager::onKeyDown(const ShortcutConfig& config, Action action)
{
    // The action is dropped here, not kept for later: non-global slots never enter
    // m_shortcutHandlers.
    if (!config.isGlobal) {
        qCDebug(lcManager, "Config is not global, skipping registration: %s", qPrintable(config.name));
        return;
    }
    QList<Action>* list = handlers(config);
    if (!list) {
        m_shortcutHandlers.append({config, {}});
        // Fetched again after the append, as handlers() had returned null and the new entry now
        // sits at the end.
        list = &m_shortcutHandlers.last().second;
    }
    // Each action runs after the key event has been handled.
    list->append([action = std::move(action)] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), action, Qt::QueuedConnection);
    });
    // A second action for the same slot gets here as well; registerHotKey() sees that the
    // combination is taken care of and returns.
    if (const auto current = shortcut(config))
        registerHotKey(*current);
}

void ShortcutManager::removeHandlers(const ShortcutConfig& config)
{
    qCDebug(lcManager, "Unregistering shortcut config: %s", qPrintable(config.name));
    for (qsizetype i = 0; i < m_shortcutHandlers.size(); ++i) {
        if (m_shortcutHandlers[i].first == config) {
            m_shortcutHandlers.removeAt(i);
            // onKeyDown() keeps one entry per config, so the search can stop at the first match.
            break;
        }
    }
    if (const auto current = shortcut(config))
        releaseUnlessShared(*current, config);
}

// Releases a hot key unless another slot with handlers still uses the combination. If A and B both
// hold Ctrl+1, clearing A leaves it grabbed for B. The slot itself is skipped because save() calls
// this while the old value is still stored.
void ShortcutManager::releaseUnlessShared(const Shortcut& shortcut, const ShortcutConfig& config)
{
    for (const auto& [other, actions] : m_shortcutHandlers)
        if (!(other == config) && this->shortcut(other) == shortcut)
            return;
    unregisterHotKey(shortcut);
}

std::optional<ShortcutConfig> ShortcutManager::config(const Shortcut& shortcut,
                                                      const std::optional<ShortcutConfig>& except)
{
    // Looks through slots that have handlers, in the order they were added, and returns the first
    // match. Passing a slot as the exception keeps it from being reported as a conflict with
    // itself.
    for (const auto& [config, actions] : m_shortcutHandlers) {
        if (except && config == *except)
            continue;
        const auto current = this->shortcut(config);
        if (current && current->carbonKeyCode == shortcut.carbonKeyCode
            && current->carbonModifiers == shortcut.carbonModifiers)
            return config;
    }
    return std::nullopt;
}

void ShortcutManager::registerHotKey(const Shortcut& shortcut)
{
    // One registration per combination is enough, since handleKeyDown() finds every slot that
    // holds it.
    if (m_registeredHotKeys.contains(shortcut)) {
        qCDebug(lcManager, "Shortcut already registered: %s", qPrintable(shortcut.description()));
        return;
    }
    qCDebug(lcManager, "Registering shortcut: %s", qPrintable(shortcut.description()));
    // Affects the log alone. save() registers a global shortcut even before an action exists for
    // it, and a press then finds nothing to run.
    bool handled = false;
    for (const auto& [config, actions] : m_shortcutHandlers)
        if (this->shortcut(config) == shortcut)
            handled = true;
    if (!handled)
        qCDebug(lcManager, "Registering a shortcut no action uses yet: %s", qPrintable(shortcut.description()));
    if (!m_registry)
        return;
    // The closure holds a guarded pointer because the registry may outlive this manager. The false
    // passed with it makes this an ordinary hot key, released while the registry is suspended.
    QPointer<ShortcutManager> self(this);
    const auto token = m_registry->registerHotKey(shortcut, false, [self](const Shortcut& pressed) {
        if (self)
            self->handleKeyDown(pressed);
    });
    // A refused combination stays out of the map, so a later call with the same shortcut asks the
    // registry again.
    if (token)
        m_registeredHotKeys.insert(shortcut, *token);
    else
        m_registeredHotKeys.remove(shortcut);
}

void ShortcutManager::unregisterHotKey(const Shortcut& shortcut)
{
    const auto it = m_registeredHotKeys.constFind(shortcut);
    if (it == m_registeredHotKeys.cend()) {
        qCDebug(lcManager, "Shortcut not registered, can't unregister: %s", qPrintable(shortcut.description()));
        return;
    }
    // Copied out first, because erasing the entry invalidates the iterator.
    const HotKeyToken token = it.value();
    m_registeredHotKeys.erase(it);
    qCDebug(lcManager, "Unregistering shortcut: %s", qPrintable(shortcut.description()));
    if (m_registry)
        m_registry->unregisterHotKey(token);
}

void ShortcutManager::handleKeyDown(const Shortcut& shortcut)
{
    qCDebug(lcManager, "Handling keyDown for shortcut: %s", qPrintable(shortcut.description()));
    // Matching goes by what the slots hold now, not at registration. The actions are collected
    // before the first one runs, so the loop over m_shortcutHandlers is over by then.
    QList<Action> toRun;
    for (const auto& [config, actions] : m_shortcutHandlers)
        if (this->shortcut(config) == shortcut)
            toRun += actions;
    for (const auto& action : toRun)
        action();
}

void ShortcutManager::pauseAllHandlers()
{
    qCDebug(lcManager, "Pause all handlers");
    // A copy of the keys, because unregisterHotKey() erases from the map during the loop. Handlers
    // and stored shortcuts stay, which is what resumeAllHandlers() rebuilds from.
    const auto shortcuts = m_registeredHotKeys.keys();
    for (const auto& shortcut : shortcuts)
        unregisterHotKey(shortcut);
}

void ShortcutManager::resumeAllHandlers()
{
    qCDebug(lcManager, "Resume all handlers");
    // Read from storage, so a shortcut changed during the pause comes back with its new value.
    // Slots sharing a combination put it in the list twice, and registerHotKey() skips the second.
    QList<Shortcut> current;
    for (const auto& [config, actions] : m_shortcutHandlers)
        if (const auto s = shortcut(config))
            current << *s;
    for (const auto& s : current)
        registerHotKey(s);
}

void ShortcutManager::setEnabled(bool enabled)
{
    // The registry hears of real changes alone; a repeated call with the same value ends here.
    if (m_isEnabled == enabled)
        return;
    m_isEnabled = enabled;
    if (m_registry)
        m_registry->setClientsEnabled(enabled);
}

void ShortcutManager::setMenuOpen(bool open)
{
    if (m_isMenuOpen == open)
        return;
    m_isMenuOpen = open;
    if (m_registry)
        m_registry->setMenuOpen(open);
}

bool ShortcutManager::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application, this sees the events of its objects, hence the early type
    // test. It returns false throughout, so menus still get their events.
    const auto type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide) && qobject_cast<QMenu*>(watched)) {
        // A set is kept rather than a flag because submenus overlap: opening A then B gives two
        // entries, hiding B leaves A, and the registry is told the menu is closed when A goes too.
        if (type == QEvent::Show && !m_openMenus.contains(watched)) {
            m_openMenus.insert(watched);
            // Covers a menu destroyed while still in the set, which would otherwise leave the
            // registry in menu mode. By then the object is partly torn down, so the pointer serves
            // as a key and is not dereferenced.
            connect(watched, &QObject::destroyed, this, [this](QObject* gone) {
                m_openMenus.remove(gone);
                setMenuOpen(!m_openMenus.isEmpty());
            });
        } else if (type == QEvent::Hide && m_openMenus.remove(watched)) {
            // Without this, each reopening of the same menu would add another connection.
            disconnect(watched, &QObject::destroyed, this, nullptr);
        }
        setMenuOpen(!m_openMenus.isEmpty());
    }
    return false;
}

// ---- ShortcutRegistration ---------------------------------------------------

std::unique_ptr<ShortcutRegistration> ShortcutRegistration::registerShortcut(const Shortcut& shortcut,
                                                                             std::function<void()> action)
{
    // Goes straight to the shared registry, so this hot key has no slot, is not stored and is
    // unknown to ShortcutManager's lookups. It lasts as long as the returned object; a refused
    // combination gives null.
    const auto token = CarbonShortcutManager::shared().registerHotKey(
        shortcut, false, [action = std::move(action)](const Shortcut&) {
            // Queued on the application object, so the action runs from the event loop after the
            // key event has been handled.
            QMetaObject::invokeMethod(QCoreApplication::instance(), action, Qt::QueuedConnection);
        });
    if (!token)
        return nullptr;
    return std::unique_ptr<ShortcutRegistration>(new ShortcutRegistration(shortcut, *token));
}

ShortcutRegistration::~ShortcutRegistration() { unregister(); }

void ShortcutRegistration::unregister()
{
    // Makes a second call harmless: an explicit unregister() followed by the destructor gives the
    // token back once.
    if (!m_registered)
        return;
    m_registered = false;
    CarbonShortcutManager::shared().unregisterHotKey(token);
}
