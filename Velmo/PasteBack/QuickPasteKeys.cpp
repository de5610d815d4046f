/*
 * Turns a held modifier chord plus a quick-select key into a quick insert. While monitoring is on,
 * the application event filter reads the chord mask from the settings, updates the window model's
 * quickInsertMode on modifier keys, and maps other presses to a key for simulatePasteItem. That
 * method sends the key through performQuickInsert, and its result tells the filter whether to
 * swallow the event.
 */
#include "Velmo/PasteBack/QuickPasteKeys.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcQuickPaste, "app.velmo.Velmo.AppDelegate")

bool quickPasteChordHeld(qint64 mask, qint64 flags)
{
    // Without the first test a mask of 0 would match any flags, since (flags & 0) == 0. With mask
    // 0x180000, flags 0x1A0000 match and 0x100000 do not.
    return mask > 0 && (flags & mask) == mask;
}

std::optional<VelmoKeyCode> quickSelectKey(const QKeyEvent& event)
{
    const std::optional<platform::keys::StoredKey> stored = platform::keys::storedKeyForEvent(event);
    // Checked before the cast to quint16, which would wrap 0x10001 to 1 and pick another key.
    if (!stored || stored->keyCode < 0 || stored->keyCode > 0xFFFF)
        return std::nullopt;
    return velmoKeyCode::fromRawValue(quint16(stored->keyCode));
}

QString quickSelectKeyLabel(VelmoKeyCode key)
{
    const std::optional<QString> text = platform::keys::layoutCharacter(velmoKeyCode::rawValue(key));
    // Counts code points, so a character stored as a surrogate pair passes here and is returned
    // below without title-casing.
    if (!text || text->toUcs4().size() != 1)
        return velmoKeyCode::keyString(key);
    return text->size() == 1 ? QString(text->at(0).toTitleCase()) : *text;
}

QuickPasteKeys::QuickPasteKeys(WindowViewModel& windowViewModel, platform::UserDefaults& settings, Hooks hooks,
                               QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
{
}

QuickPasteKeys::~QuickPasteKeys()
{
    setMonitoring(false);
}

void QuickPasteKeys::setMonitoring(bool on)
{
    if (on == m_installed || !QCoreApplication::instance())
        return;
    if (on)
        QCoreApplication::instance()->installEventFilter(this);
    else
        QCoreApplication::instance()->removeEventFilter(this);
    m_installed = on;
}

bool QuickPasteKeys::simulatePasteItem(VelmoKeyCode key)
{
    if (!m_windowViewModel.availableKeyCodes.contains(key)) {
        qCInfo(lcQuickPaste) << "Simulate paste item: no available key code";
        return false;
    }
    // Asked after the availability check, so a key with no item behind it raises no alert.
    if (!m_hooks.isTrusted()) {
        qCWarning(lcQuickPaste) << "Simulate paste item: XTest missing";
        m_hooks.recordDenied();
        m_hooks.presentPermissionAlert();
        return false;
    }
    m_windowViewModel.performQuickInsert.send(key);
    return true;
}

bool QuickPasteKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    // Events reach the filter once per receiver in the chain: take the window's.
    if (!watched->isWindowType())
        return false;
    if (!m_hooks.isPanelOrWindowActive())
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const qint64 mask = m_settings.integer(rawValue(AppSettingsKey::quickPaste));
    // Qt's modifiers() already counts the modifier key being pressed or released, so the mode
    // follows the chord on that same event.
    const bool held = quickPasteChordHeld(mask, ModifierFlag::fromQt(key->modifiers()));
    switch (key->key()) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        m_windowViewModel.quickInsertMode.set(held ? QuickInsertMode::insertOnly : QuickInsertMode::turnOff);
        return false;
    default:
        break;
    }
    if (event->type() != QEvent::KeyPress || !held)
        return false;
    const std::optional<VelmoKeyCode> code = quickSelectKey(*key);
    if (!code) {
        qCInfo(lcQuickPaste) << "Simulate paste item: no available key code";
        return false;
    }
    return simulatePasteItem(*code);
}
