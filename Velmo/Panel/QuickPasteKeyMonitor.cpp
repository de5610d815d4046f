/*
 * Filters the whole application's events to turn keys pressed in one window into quick-insert
 * state and requests. Each key event for that window is first checked for a repeated delivery,
 * then its modifiers are compared with the stored mask to set quickInsertMode. A fresh press with
 * the mask held is mapped to a key code; if the view model offers that code, it is sent and the
 * event stops there. Everything else passes on unchanged.
 */
#include "Velmo/Panel/QuickPasteKeyMonitor.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Keys.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/CopyPasteAction.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QWidget>

#include <tuple>

Q_LOGGING_CATEGORY(lcQuickPasteMonitor, "app.velmo.Velmo.QuickPaste")

QuickPasteKeyMonitor::QuickPasteKeyMonitor(WindowViewModel& windowViewModel, QWidget* window,
                                           std::shared_ptr<platform::UserDefaults> settings)
    : QObject(window), m_windowViewModel(windowViewModel), m_window(window), m_settings(std::move(settings))
{
    if (!m_settings)
        m_settings = AppSettings::sharedDefaultsPointer();
    qApp->installEventFilter(this);
}

QuickPasteKeyMonitor::~QuickPasteKeyMonitor()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool QuickPasteKeyMonitor::holdsChord(Qt::KeyboardModifiers modifiers, qint64 mask)
{
    // An empty mask would otherwise match every key event, since no bits are asked for and none
    // can be missing.
    if (mask <= 0)
        return false;
    // Extra modifiers do no harm: a mask of two bits is held with a third one down, but not with
    // only one of the two.
    return (ModifierFlag::fromQt(modifiers) & mask) == mask;
}

void QuickPasteKeyMonitor::setMode(bool labelsShown)
{
    const QuickInsertMode mode = labelsShown ? QuickInsertMode::insertOnly : QuickInsertMode::turnOff;
    if (m_windowViewModel.quickInsertMode() != mode)
        m_windowViewModel.quickInsertMode = mode;
}

bool QuickPasteKeyMonitor::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::WindowDeactivate)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || widget->window() != m_window->window())
        return false;
    if (type == QEvent::WindowDeactivate) {
        // The modifier's release may go to another window after this, so the labels are taken down
        // here.
        if (widget == m_window->window())
            setMode(false);
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // A key event travels from the focus widget up its parents: look once.
    const auto seen = std::make_tuple(static_cast<const QEvent*>(key), key->timestamp(), int(type), key->key());
    if (seen == m_lastEvent)
        return false;
    m_lastEvent = seen;
    // Read anew for each key event, so a changed setting applies at the next key.
    const qint64 mask = m_settings->integer(QStringLiteral("quickPaste"));
    const bool held = holdsChord(key->modifiers(), mask);
    setMode(held);
    if (type != QEvent::KeyPress || !held || key->isAutoRepeat())
        return false;
    const std::optional<platform::keys::StoredKey> stored = platform::keys::storedKeyForEvent(*key);
    const std::optional<VelmoKeyCode> code = stored ? velmoKeyCode::fromRawValue(quint16(stored->keyCode)) : std::nullopt;
    if (!code || !m_windowViewModel.availableKeyCodes.contains(*code)) {
        qCDebug(lcQuickPasteMonitor) << "Simulate paste item: no avaiable key code";
        return false;
    }
    m_windowViewModel.performQuickInsert.send(*code);
    return true;
}
