#include "Velmo/PasteBack/QuickPasteKeys.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcQuickPaste, "app.velmo.Velmo.AppDelegate")

bool quickPasteChordHeld(qint64 mask, qint64 flags)
{
    return mask > 0 && (flags & mask) == mask;
}

std::optional<VelmoKeyCode> quickSelectKey(int qtKey)
{
    const QString label = QKeySequence(qtKey).toString().toLower();
    for (VelmoKeyCode key : velmoKeyCode::allCases()) {
        if (velmoKeyCode::keyString(key) == label)
            return key;
    }
    return std::nullopt;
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

bool QuickPasteKeys::simulatePasteItem(int qtKey)
{
    const std::optional<VelmoKeyCode> key = quickSelectKey(qtKey);
    if (!key || !m_windowViewModel.availableKeyCodes.contains(*key)) {
        qCInfo(lcQuickPaste) << "Simulate paste item: no available key code";
        return false;
    }
    if (!m_hooks.isTrusted()) {
        qCWarning(lcQuickPaste) << "Simulate paste item: XTest missing";
        m_hooks.recordDenied();
        m_hooks.presentPermissionAlert();
        return false;
    }
    m_windowViewModel.performQuickInsert.send(*key);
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
    return simulatePasteItem(key->key());
}
