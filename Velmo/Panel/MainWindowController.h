#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <memory>
#include <optional>

class MainContainerViewController;
namespace platform { class UserDefaults; }

// Owns the standalone window: a normal decorated window that shows a main
// container. When the window closes its frame (the window's geometry,
// without the window manager's decorations) is stored under
// "detachedWindowRect". Main thread only.
class MainWindowController : public QObject {
    Q_OBJECT
public:
    // Stores into `defaults` (the app-group settings when null).
    explicit MainWindowController(std::shared_ptr<platform::UserDefaults> defaults = nullptr, QObject* parent = nullptr);
    ~MainWindowController() override;

    // The window, built on first use.
    QWidget* window();
    bool isWindowLoaded() const { return m_window != nullptr; }
    // Installs the container as the window's content; the window owns it.
    void setContentViewController(MainContainerViewController* container);
    MainContainerViewController* contentViewController() const { return m_container; }

    // Writes the window's frame under "detachedWindowRect"; removes the key
    // when there is no window. Runs on every close of the window.
    void windowWillClose();

    // The frame a new standalone window takes: the stored one when it is a
    // finite, non-empty rectangle, else the panel's frame moved 20 down and
    // 20 taller (its bottom edge 40 lower).
    static QRectF initialFrame(const std::optional<QRectF>& stored, const QRectF& panelFrame);
    // Sets the window to initialFrame of the stored rectangle and `panelFrame`.
    void restoreFrame(const QRectF& panelFrame);

signals:
    // Sent when the window is about to close (after the frame was stored).
    void windowClosing();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadWindow();

    std::shared_ptr<platform::UserDefaults> m_defaults;
    QPointer<QWidget> m_window;
    QPointer<MainContainerViewController> m_container;
};
