#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <tuple>

class QWidget;
class WindowViewModel;
namespace platform { class UserDefaults; }

// The quick-paste keys of one window (the panel or the standalone window),
// seen before any widget of it: holding every modifier of the "quickPaste"
// mask shows the browser's quick-insert labels (window state
// quickInsertMode insertOnly), letting one go hides them (turnOff), and a
// labelled key pressed with them is sent on performQuickInsert and consumed.
// Main thread only.
class QuickPasteKeyMonitor : public QObject {
    Q_OBJECT
public:
    // Watches key events for `window`'s widgets; settings: the app-group
    // suite when null.
    QuickPasteKeyMonitor(WindowViewModel& windowViewModel, QWidget* window,
                         std::shared_ptr<platform::UserDefaults> settings = nullptr);
    ~QuickPasteKeyMonitor() override;

    // Whether `modifiers` hold every bit of the stored mask (an empty or
    // negative mask is never held).
    static bool holdsChord(Qt::KeyboardModifiers modifiers, qint64 mask);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setMode(bool labelsShown);

    WindowViewModel& m_windowViewModel;
    QPointer<QWidget> m_window;
    std::shared_ptr<platform::UserDefaults> m_settings;
    // The key event last looked at (address, time, type, key).
    std::tuple<const QEvent*, quint64, int, int> m_lastEvent{nullptr, 0, 0, 0};
};
