#pragma once

// The quick-paste chord: while the panel or the standalone window is active,
// the chord plus a labelled quick-select key pastes that item.

#include "Velmo/AppCore/VelmoKeyCode.h"

#include <QObject>

#include <functional>
#include <optional>

class WindowViewModel;
namespace platform { class UserDefaults; }

class QKeyEvent;

// Every bit of `mask` is in `flags`; an empty or negative mask is never held.
bool quickPasteChordHeld(qint64 mask, qint64 flags);
// The quick-select key a key event comes from: its physical key, whatever
// the layout types on it (the key left of "2" is key1 on a French layout
// too, where it types "&"); none for other keys.
std::optional<VelmoKeyCode> quickSelectKey(const QKeyEvent& event);
// The label of a quick-select key: the character the current layout types
// on it, as shortcut texts show it ("&" on the first digit key of a French
// layout); its US character without an X11 layout.
QString quickSelectKeyLabel(VelmoKeyCode key);

class QuickPasteKeys : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> isPanelOrWindowActive;
        std::function<bool()> isTrusted;
        std::function<void()> presentPermissionAlert = [] {};
        // Records "accessibility.denied".
        std::function<void()> recordDenied = [] {};
    };
    QuickPasteKeys(WindowViewModel& windowViewModel, platform::UserDefaults& settings, Hooks hooks,
                   QObject* parent = nullptr);
    ~QuickPasteKeys() override;

    // Installs the application event filter once while on; removes it when off.
    void setMonitoring(bool on);
    bool isInstalled() const { return m_installed; }

    // True when the key triggered a quick insert.
    bool simulatePasteItem(VelmoKeyCode key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowViewModel& m_windowViewModel;
    platform::UserDefaults& m_settings;
    Hooks m_hooks;
    bool m_installed = false;
};
