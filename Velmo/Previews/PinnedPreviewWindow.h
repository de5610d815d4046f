#pragma once

// Pinned previews: small windows, one per item, that show an item's quick
// preview and, while pinned, stay above other applications' windows. The
// manager owns them all. Geometry is in global, top-down coordinates.
// Main thread only.

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ObjectID.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QToolButton;
class QuickPreviewController;
namespace platform { class UserDefaults; }

// Open windows by key; the registry holds them, so an entry lives exactly
// as long as its window is open.
template <typename Key, typename Controller>
struct PinnedPreviewRegistry {
    QHash<Key, std::shared_ptr<Controller>> windows;

    Controller* controller(const Key& key) const
    {
        const auto found = windows.constFind(key);
        return found == windows.constEnd() ? nullptr : found->get();
    }
    // Only when the key has no entry yet.
    bool add(const Key& key, std::shared_ptr<Controller> controller)
    {
        if (windows.contains(key))
            return false;
        windows.insert(key, std::move(controller));
        return true;
    }
    // Only when the entry holds this very controller.
    bool remove(const Key& key, const Controller* controller)
    {
        const auto found = windows.find(key);
        if (found == windows.end() || found->get() != controller)
            return false;
        windows.erase(found);
        return true;
    }
    int count() const { return int(windows.size()); }
};

// An item's window title: its title, its link, its file's name, its first
// non-empty text line (trimmed, at most 80 characters), else "Preview".
QString pinnedPreviewTitle(const platform::ManagedObject& item);
// Where a new window of `frameSize` goes: left of `sourceFrame` when it fits
// there or that side has at least as much room, else right of it, 12 apart,
// tops level, then 24·k right and down for the k-th window (k modulo 8),
// kept inside `visibleFrame`.
QRect pinnedPreviewFrame(int cascadeIndex, const QSize& frameSize, const QRect& sourceFrame, const QRect& visibleFrame);
// The frame moved (and cut) to lie inside `visibleFrame`.
QRect clampFrame(const QRect& frame, const QRect& visibleFrame);
// The first screen whose frame holds the rectangle's centre.
QScreen* screenContaining(const std::optional<QRect>& rect);
// "pinnedPreviewSize" when both sides are above 0.
std::optional<QSize> storedPinnedPreviewSize(const platform::UserDefaults& settings);

// The window of a pinned preview: a utility window shown without taking
// the focus from other applications; Ctrl+W closes it.
class PinnedPreviewPanel : public QWidget {
    Q_OBJECT
public:
    PinnedPreviewPanel();

    // Kept above other windows (the window manager's "above" state).
    bool isKeptAbove() const { return m_keptAbove; }
    void setKeptAbove(bool above);
    // Resizes (and places the content) without counting as the user's resize.
    void resizeContent(const QSize& size);
    void setContentGeometry(const QRect& content);
    // A drag that made this window goes on as its move: once the window is
    // on screen, the window manager moves it (_NET_WM_MOVERESIZE) from where
    // the pointer was at `pointer` (global), so the pointer keeps its place on
    // the window; without that support the window follows the pointer itself
    // until the button is released. Nothing happens when the button is up by
    // then.
    void continueDragAsMove(const QPoint& pointer);
    // Once the window manager has framed the shown window, moves it so that
    // its whole frame lies in `area` (a screen's work area).
    void keepFrameInside(const QRect& area);
    // Moves under the pointer by itself even where the window manager could.
    bool followsPointerItself = false;
    bool isFollowingPointer() const { return m_following; }

signals:
    void closing();
    // The user finished resizing (300 ms without a further change).
    void userResizeEnded(const QSize& contentSize);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyWindowState();
    void startMove();
    void moveFrameInside();
    void stopFollowing();

    bool m_keptAbove = false;
    QSize m_programmaticSize;
    QTimer m_resizeSettle;
    std::optional<QPoint> m_movePointer;
    std::optional<QRect> m_keepFrameInside;
    QPoint m_moveOrigin;
    bool m_following = false;
};

class PinnedPreviewWindowController : public QObject {
    Q_OBJECT
public:
    PinnedPreviewWindowController(const platform::ObjectPtr& pasteItem, platform::UserDefaults& settings,
                                  std::function<void(const platform::ObjectPtr&)> copyHandler,
                                  std::function<void(const platform::ObjectPtr&, QWidget*)> shareHandler = {});
    ~PinnedPreviewWindowController() override;

    const platform::ObjectPtr pasteItem;
    const platform::ObjectID objectID;
    QSize preferredContentSize() const { return m_preferredContentSize; }
    // Called once when the window closes.
    std::function<void(PinnedPreviewWindowController*)> onClose;

    PinnedPreviewPanel* window() const { return m_panel; }
    QuickPreviewController* previewController() const { return m_preview; }
    QToolButton* pinButton() const { return m_pinButton; }
    bool isPinned() const { return m_isPinned; }
    void onTogglePinned();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updatePinState();
    void observeItemDeletion();
    bool shouldClose(const platform::Notification& notification) const;
    void windowWillClose();
    void layOutPinButton();

    platform::UserDefaults& m_settings;
    QPointer<PinnedPreviewPanel> m_panel;
    QuickPreviewController* m_preview = nullptr;
    QToolButton* m_pinButton = nullptr;
    QSize m_preferredContentSize;
    bool m_isPinned = true;
    platform::NotificationCenter::Observation m_deletion;
};

class PinnedPreviewWindowManager : public QObject {
    Q_OBJECT
public:
    using Registry = PinnedPreviewRegistry<platform::ObjectID, PinnedPreviewWindowController>;

    explicit PinnedPreviewWindowManager(platform::UserDefaults& settings, QObject* parent = nullptr);
    ~PinnedPreviewWindowManager() override;
    // The one the application uses, over the app-group settings.
    static PinnedPreviewWindowManager& shared();

    // Copies an item (the shell installs it at start-up); share likewise.
    std::function<void(const platform::ObjectPtr&)> copyHandler;
    std::function<void(const platform::ObjectPtr&, QWidget*)> shareHandler;
    const Registry& registry() const { return m_registry; }
    bool hasWindow(const platform::ObjectPtr& item) const;

    // Raises the item's window, or makes, places and shows a new one: over
    // `previewFrame` (the open quick preview's content) when given, else
    // beside `sourceFrame` (the browser's window).
    void showPinnedPreview(const platform::ObjectPtr& item, const std::optional<QRect>& previewFrame,
                           const std::optional<QRect>& sourceFrame);
    // A new window of the given content size, registered but neither placed
    // nor shown; nothing when the item has a window already.
    PinnedPreviewPanel* detachQuickPreview(const platform::ObjectPtr& item, const QSize& contentSize);
    // Detached windows move under the pointer by themselves even where the
    // window manager could move them (tests).
    bool detachedWindowsFollowPointerThemselves = false;

private:
    PinnedPreviewWindowController* makeController(const platform::ObjectPtr& item);
    void controllerDidClose(PinnedPreviewWindowController* controller);

    platform::UserDefaults& m_settings;
    Registry m_registry;
};
