/*
 * Defines the shortcut slots, carries shortcuts stored under older keys into them, and routes key
 * presses to actions along two separate paths. Global slots are bound as key-down handlers on a
 * ShortcutManager, and those handlers share one GlobalShortcutActions. Menu slots are matched by
 * an application-wide event filter, which compares each key press with the Shortcut kept in a
 * QAction's data. That data is empty until updateShortcutMenuKeyEquivalents() first runs, so the
 * menu keys do nothing before then; observeShortcutConfigChanges() only schedules later refreshes.
 */
#include "Velmo/Windows/GlobalShortcuts.h"

#include "HUDKit/HUD.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Windows/StatusMenu.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMetaType>
#include <QTimer>

VELMO_LOGGING_CATEGORY(lcShortcuts, "app.velmo.Velmo.AppDelegate")

using platform::localized;

namespace {

// The header lists these slots as Ctrl combinations, so the command flag stands for Ctrl here.
// Ctrl+Shift is kShift | kCommand, which is 0x120000.
constexpr ModifierFlags kCommand = 0x100000;
constexpr ModifierFlags kShift = 0x20000;

const QString kMigrationDoneKey = QStringLiteral("shortcutrecorder-to-shortcutkit-migration-done");

// Tests the stored type instead of asking whether it converts, because a QString would convert
// too. A stored "9" is turned down, and so is the invalid QVariant that a missing key yields.
bool isNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// GlobalShortcutActions has a member of the same name, so its methods must write ::showStatus to
// reach this function and pass the member in as the hook.
void showStatus(const std::function<void(const QString&)>& hook, const QString& title)
{
    if (hook)
        hook(title);
    else
        HUD::showStatus(title, HUDStyle::Info, HUDPlacement::Card, HUDDuration(1000));
}

} // namespace

namespace shortcutslots {

// The function-local static builds a slot on the first call and returns the same object
// afterwards, so pointers to it, as in the tables below, stay valid. It also holds back the
// localized() call until a slot is first asked for, instead of running it during static
// initialization.
#define VELMO_SLOT(function, key, english, defaultsKey, shortcut, global)                                           \
    const ShortcutConfig& function()                                                                               \
    {                                                                                                              \
        static const ShortcutConfig config(localized(QStringLiteral(key), QStringLiteral(english)),               \
                                           QStringLiteral(defaultsKey), shortcut, global);                         \
        return config;                                                                                             \
    }

// The third string names the stored value: rename it and a shortcut already saved under the old
// name is no longer found. std::nullopt means the slot starts without a shortcut.
VELMO_SLOT(showInterface, "shortcuts.activate-velmo", "Activate Velmo:", "show-interface",
           Shortcut(KeyboardKey::v, kShift | kCommand), true)
VELMO_SLOT(resetState, "shortcuts.reset-states", "Reset State:", "reset-state", Shortcut(KeyboardKey::r, kCommand),
           false)
VELMO_SLOT(selectPreviousList, "shortcuts.select-previous-list", "Select Previous List:", "select-previous-list",
           Shortcut(KeyboardKey::leftBracket, kShift | kCommand), false)
VELMO_SLOT(selectNextList, "shortcuts.select-next-list", "Select Next List:", "select-next-list",
           Shortcut(KeyboardKey::rightBracket, kShift | kCommand), false)
VELMO_SLOT(quickSelectList, "shortcuts.quick-select-list", "Quick Select List:", "quick-select-list", std::nullopt,
           false)
VELMO_SLOT(emptyClipboard, "shortcuts.clear-clipboard", "Empty Clipboard:", "empty-clipboard", std::nullopt, true)
VELMO_SLOT(emptyItems, "shortcuts.empty-items", "Empty Saved Items:", "empty-items", std::nullopt, true)
VELMO_SLOT(pasteAsPlainText, "shortcuts.paste-as-plain-text", "Paste the Most Recent Item as Plain Text:",
           "paste-as-plain-text", std::nullopt, true)
VELMO_SLOT(stopMonitorPasteboard, "shortcuts.stop-monitoring-clipboard", "Stop/Resume Monitoring Clipboard:",
           "stop-monitor-pasteboard", std::nullopt, true)

#undef VELMO_SLOT

QList<ShortcutConfig> all()
{
    // Also makes the slots nobody has asked for yet, so one call is enough to define all nine. The
    // list holds copies, not the static objects themselves.
    return {showInterface(),   resetState(),     selectPreviousList(), selectNextList(),       quickSelectList(),
            emptyClipboard(),  emptyItems(),     pasteAsPlainText(),   stopMonitorPasteboard()};
}

} // namespace shortcutslots

// A valid old entry overwrites whatever its slot holds, including the default stored when the slot
// was made. A slot whose old entry is missing or malformed keeps its present shortcut. The old
// dictionaries are only read and stay in the app group.
void migrateLegacyShortcuts(platform::UserDefaults& appGroup, platform::UserDefaults& standard,
                            ShortcutManager& manager)
{
    if (standard.boolValue(kMigrationDoneKey))
        return;
    // Filling this table makes the eight slots, so their defaults are in place before the loop
    // replaces them. The stop-monitor-pasteboard slot has no entry and is left alone.
    const std::pair<const ShortcutConfig*, const char*> legacy[] = {
        {&shortcutslots::showInterface(), "shortcuts-select-interface"},
        {&shortcutslots::resetState(), "shortcuts-reset-state"},
        {&shortcutslots::selectPreviousList(), "shortcuts-select-previous-list"},
        {&shortcutslots::selectNextList(), "shortcuts-select-next-list"},
        {&shortcutslots::quickSelectList(), "shortcuts-quick-select-list"},
        {&shortcutslots::emptyClipboard(), "shortcuts-empty-clipboard"},
        {&shortcutslots::emptyItems(), "shortcuts-empty-items"},
        {&shortcutslots::pasteAsPlainText(), "shortcuts-paste-as-plain-text"},
    };
    for (const auto& [slot, key] : legacy) {
        const std::optional<QVariantMap> stored = appGroup.dictionary(QLatin1String(key));
        if (!stored)
            continue;
        // An absent key gives an invalid QVariant, so a dictionary with only one of the two values
        // is skipped as a whole.
        const QVariant keyCode = stored->value(QStringLiteral("keyCode"));
        const QVariant flags = stored->value(QStringLiteral("modifierFlags"));
        if (!isNumber(keyCode) || !isNumber(flags))
            continue;
        // Both values go through toLongLong() because any of the five types isNumber() accepts may
        // be stored. The cast to quint32 keeps the low 32 bits of the flags: a stored 1179648 is
        // 0x120000, or kShift | kCommand.
        const Shortcut shortcut(KeyboardKey(keyCode.toLongLong()), ModifierFlags(quint32(flags.toLongLong())));
        qCInfo(lcShortcuts).noquote() << "Moved the shortcut of" << slot->defaultsKey << "from an earlier version";
        manager.setShortcut(shortcut, *slot);
    }
    // Set even when nothing was found, or a later start would put old shortcuts over ones chosen
    // since. It comes after the loop, so a run cut short before this point is repeated in full.
    standard.setBool(kMigrationDoneKey, true);
}

// ---- Global actions ------------------------------------------------------------------

void GlobalShortcutActions::showInterface() const
{
    if (router)
        router->toggleFromShortcut(ShortcutManager::shared().lastHotKeyEventTime());
}

void GlobalShortcutActions::emptyClipboard() const
{
    // The general pasteboard is looked up at each call, not when the actions are registered.
    platform::Pasteboard* target = pasteboard ? pasteboard : platform::Pasteboard::general();
    try {
        target->clearContents();
    } catch (const platform::Error& error) {
        // Leaving here keeps the "Clipboard Emptied" message from appearing after a failed clear.
        qCWarning(lcShortcuts) << "Emptying the clipboard failed:" << error.localizedDescription();
        return;
    }
    ::showStatus(showStatus, localized(QStringLiteral("velmo.clipboard-is-emptied"), QStringLiteral("Clipboard Emptied")));
}

void GlobalShortcutActions::emptyItems() const
{
    // The callback is responsible for both the question and the removal; no item is touched and no
    // status is shown from here.
    if (confirmRemoveAllItems)
        confirmRemoveAllItems();
    else
        qCInfo(lcShortcuts) << "Empty saved items: skipped, not available yet";
}

void GlobalShortcutActions::pasteAsPlainText() const
{
    // Sending is all that happens here: the paste itself is up to whatever listens to the model's
    // pasteAsPlainText.
    if (windowViewModel)
        windowViewModel->pasteAsPlainText.send(platform::Unit{});
}

void GlobalShortcutActions::toggleMonitoring() const
{
    // Without the settings the message could not tell which state was reached, so the toggle is
    // skipped as well.
    if (!menuActions || !settings)
        return;
    menuActions->togglePauseAndResumeMonitoring();
    // Read after the toggle, so that the message names the resulting state. Read before it, the
    // two texts would be swapped.
    const bool stopped = settings->boolValue(rawValue(AppSettingsKey::stopMonitorPasteboard));
    ::showStatus(showStatus, stopped ? localized(QStringLiteral("velmo.stopped-monitoring-clipboard"),
                                                 QStringLiteral("Stopped Monitoring Clipboard"))
                                     : localized(QStringLiteral("velmo.resumed-monitoring-clipboard"),
                                                 QStringLiteral("Resumed Monitoring Clipboard")));
}

void registerGlobalShortcuts(ShortcutManager& manager, GlobalShortcutActions actions)
{
    // The five handlers capture the same shared_ptr, so the actions live as long as any handler
    // does. The raw pointers inside are not kept alive by this: the router, models and menu
    // actions must outlast the handlers.
    auto shared = std::make_shared<GlobalShortcutActions>(std::move(actions));
    manager.onKeyDown(shortcutslots::showInterface(), [shared] { shared->showInterface(); });
    manager.onKeyDown(shortcutslots::emptyClipboard(), [shared] { shared->emptyClipboard(); });
    manager.onKeyDown(shortcutslots::emptyItems(), [shared] { shared->emptyItems(); });
    manager.onKeyDown(shortcutslots::pasteAsPlainText(), [shared] { shared->pasteAsPlainText(); });
    manager.onKeyDown(shortcutslots::stopMonitorPasteboard(), [shared] { shared->toggleMonitoring(); });
}

void registerShowInterfaceShortcut(WindowRouter& router)
{
    // The router is captured by reference, so it must outlive this handler.
    ShortcutManager::shared().onKeyDown(shortcutslots::showInterface(), [&router] {
        router.toggleFromShortcut(ShortcutManager::shared().lastHotKeyEventTime());
    });
}

// ---- Menu key equivalents ------------------------------------------------------------

ShortcutMenuItems::ShortcutMenuItems(WindowViewModel& windowViewModel, ShortcutManager& manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
    // The lambdas below copy this pointer, so the view model must outlive the menu items.
    WindowViewModel* model = &windowViewModel;
    m_resetState = addItem(localized(QStringLiteral("menu.reset-state"), QStringLiteral("Reset State")),
                           shortcutslots::resetState(), [model] { model->resetState(); });
    m_previousList = addItem(localized(QStringLiteral("menu.show-previous-list"), QStringLiteral("Show Previous List")),
                             shortcutslots::selectPreviousList(),
                             [model] { model->selectList.send(WindowViewModel::SelectionTarget::previous); });
    m_nextList = addItem(localized(QStringLiteral("menu.show-next-list"), QStringLiteral("Show Next List")),
                         shortcutslots::selectNextList(),
                         [model] { model->selectList.send(WindowViewModel::SelectionTarget::next); });
    m_quickSelect = addItem(localized(QStringLiteral("menu.select-list-quickly"), QStringLiteral("Select List Quickly")),
                            shortcutslots::quickSelectList(), [model] { model->quickSelectList.send(platform::Unit{}); });
    // Installed on the application, the filter sees events for every object in it, whichever
    // window has the focus. That is why eventFilter() starts by discarding nearly everything.
    qApp->installEventFilter(this);
}

// The flag is cleared first: a deferred refresh holds its own copy of the shared pointer and
// checks it before calling into this object.
ShortcutMenuItems::~ShortcutMenuItems()
{
    *m_alive = false;
    // qApp is null once the application object is gone, which can happen before this destructor
    // runs.
    if (qApp)
        qApp->removeEventFilter(this);
}

QAction* ShortcutMenuItems::addItem(const QString& text, const ShortcutConfig& slot, std::function<void()> action)
{
    QAction* item = m_menu.addAction(text);
    // Lets code that is handed only the QMenu tell which slot an item belongs to.
    item->setProperty("velmoShortcutSlot", slot.defaultsKey);
    // The key is matched by the event filter; the shortcut is only shown.
    item->setShortcutContext(Qt::WidgetShortcut);
    // A click in the menu and a key matched by eventFilter() both arrive here through triggered.
    // The wrapper drops the signal's checked argument.
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

// Keeps two things in step for each item: the key sequence shown in the menu, and the Shortcut in
// its data, which is what eventFilter() compares. Changing only one would show a key that does not
// act, or the reverse.
void ShortcutMenuItems::updateShortcutMenuKeyEquivalents()
{
    const std::pair<QAction*, const ShortcutConfig*> pairs[] = {
        {m_resetState, &shortcutslots::resetState()},
        {m_previousList, &shortcutslots::selectPreviousList()},
        {m_nextList, &shortcutslots::selectNextList()},
        {m_quickSelect, &shortcutslots::quickSelectList()},
    };
    for (const auto& [item, slot] : pairs) {
        // The QPointer members turn null if an action is deleted elsewhere.
        if (!item)
            continue;
        const std::optional<Shortcut> shortcut = m_manager.shortcut(*slot);
        const QKeySequence sequence = shortcut ? shortcut->keyEquivalent() : QKeySequence();
        if (shortcut && !sequence.isEmpty()) {
            item->setShortcut(sequence);
            item->setData(QVariant::fromValue(*shortcut));
        } else {
            // Reached when the slot is cleared, and also when its shortcut has no key sequence to
            // show. Emptying the data is what stops the former key from acting.
            item->setShortcut(QKeySequence());
            item->setData(QVariant());
        }
    }
}

void ShortcutMenuItems::observeShortcutConfigChanges()
{
    // The zero timer runs from the event loop, after the code that changed the slot has returned.
    // Several changes in one turn queue several refreshes, and each reads the slots as they are by
    // then.
    m_observer = platform::NotificationCenter::defaultCenter().addObserver(
        ShortcutManager::shortcutConfigDidChange, nullptr, [this, alive = m_alive](const platform::Notification&) {
            QTimer::singleShot(0, this, [this, alive] {
                if (*alive)
                    updateShortcutMenuKeyEquivalents();
            });
        });
}

// One key press can arrive as two events. Qt first sends ShortcutOverride, and accepting it makes
// Qt deliver the key as an ordinary KeyPress; that second event is the one that triggers the item,
// so the action runs once.
bool ShortcutMenuItems::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    // Qt hands key events to a QWindow before a widget gets them. Those are let through untouched,
    // so that the matching is done at the widget.
    if (!watched->isWidgetType() || !QApplication::activeWindow())
        return false;
    // A recorder that is recording takes every key as the new shortcut.
    if (auto* recorder = qobject_cast<ShortcutRecorderView*>(QApplication::focusWidget()); recorder && recorder->isRecording())
        return false;
    // The cast is valid because both event types let through above are carried by QKeyEvent.
    const std::optional<Shortcut> pressed = Shortcut::fromEvent(*static_cast<QKeyEvent*>(event));
    if (!pressed)
        return false;
    for (QAction* item : {m_resetState.data(), m_previousList.data(), m_nextList.data(), m_quickSelect.data()}) {
        // An item without a shortcut has an empty QVariant, which fails canConvert() and so is
        // never compared. If two slots hold the same shortcut, the first enabled item in this list
        // wins.
        if (!item || !item->isEnabled() || !item->data().canConvert<Shortcut>() || item->data().value<Shortcut>() != *pressed)
            continue;
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept(); // ours: delivered as a key press, not to other shortcuts
            return true;
        }
        // Returning true afterwards keeps the key from the focused widget, so a text field does
        // not also react to it.
        item->trigger();
        return true;
    }
    return false;
}
