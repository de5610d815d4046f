#pragma once

// The X11 side of paste-back: the window a paste goes to, XTest keystrokes,
// and the alert shown when there is no XTest.

#include "Velmo/PasteBack/PasteBack.h"

#include <QObject>
#include <QPointer>

namespace platform::x11 { class Connection; }
class QWidget;

// Remembers the last active window of another process, so a paste goes to
// the window that was active before Velmo's panel took the focus; none
// when no window was active then.
class PasteTargetTracker : public QObject {
    Q_OBJECT
public:
    explicit PasteTargetTracker(platform::x11::Connection* connection, QObject* parent = nullptr);
    ~PasteTargetTracker() override;

    std::optional<PasteTarget> target();
    bool isActive(const PasteTarget& target) const;
    bool activate(const PasteTarget& target) const;

    // Velmo's panel is about to take the focus. On the way to it the window
    // manager may name no window active for a moment: until the panel is
    // active (or hidden again) that is not the user leaving every window.
    void panelWillShow();
    void panelHidden();

private:
    void noteActiveWindow();

    QPointer<platform::x11::Connection> m_connection;
    int m_handlerId = 0;
    quint32 m_window = 0;
    bool m_awaitingPanel = false;
};

// The modifiers held at the last key or mouse-button press the application
// saw: the press that asked for a request (Alt with Return, a double click,
// a quick-paste key). The request runs a little later, by when those keys
// may be let go. Installs itself as an application event filter.
class PressModifiers : public QObject {
    Q_OBJECT
public:
    explicit PressModifiers(QObject* parent = nullptr);
    ~PressModifiers() override;
    // None before the first press.
    std::optional<Qt::KeyboardModifiers> atLastPress() const { return m_modifiers; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<Qt::KeyboardModifiers> m_modifiers;
};

// True for applications whose desktop entry has the category TerminalEmulator.
bool isTerminalEmulator(const platform::RunningApplication& application);

// True for terminals, by their window class, that paste the PRIMARY
// selection with Shift+Insert and bind no key to the clipboard: xterm,
// rxvt-unicode, st and the like.
bool pastesPrimarySelection(const QString& windowClass);

// The name of what pasting needs on this system.
QString accessibilityPermissionPaneName();
// Asks what to do when pasting is not possible; true for "Copy Instead".
bool presentPermissionAlert(QWidget* parent = nullptr);

// Fills the X11 parts of an environment: the general pasteboard, the target,
// XTest, keystrokes, the alert and a timer-based scheduler.
void useDesktop(PasteBackEnvironment& environment, PasteTargetTracker& tracker);
