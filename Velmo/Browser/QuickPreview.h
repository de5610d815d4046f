#pragma once

// The browser's quick preview: a frameless window beside the selected card
// that holds the item's QuickPreviewController, opened and closed by Space
// and the preview command, following the selection; and the way from it to
// pinned windows. Main thread only.

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/Previews/QuickPreviewSize.h"

#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QSizeF>

#include <functional>
#include <optional>
#include <vector>

class PasteItemViewController;
class PinnedPreviewWindowManager;
class QuickPreviewController;
class QTimer;
class WindowViewModel;
namespace platform { class UserDefaults; }

// Where the preview of `size` stands: beside the window that holds the card
// (left of it, else right of it), at the card's height, inside `area` and,
// where it fits, within the window's top and bottom; when
// neither side of the window has room, beside the card itself, kept on
// screen. `leading` is true when it stands left.
struct QuickPreviewPlacement {
    QPoint origin;
    bool leading = true;
};
QuickPreviewPlacement quickPreviewPlacement(const QRect& window, const QRect& card, const QSize& size, const QRect& area,
                                            int gap);

// The window around the quick preview: frameless, beside the card, never
// focused, so keys stay with the browser. The preview fills it.
class QuickPreviewPopover : public QFrame {
    Q_OBJECT
public:
    // Space between the card and the preview.
    static constexpr int anchorGap = 8;

    QuickPreviewPopover(platform::UserDefaults& settings, QWidget* parent = nullptr);

    QuickPreviewController* controller() const { return m_controller; }
    platform::ObjectPtr pasteItem() const;

    // The card the preview stands beside: a widget and a rectangle in it.
    void setAnchor(QWidget* view, const QRect& rect);
    QWidget* anchorView() const;
    QRect anchorRect() const;
    // Left of the anchor; right of it when the left has no room.
    void showRelativeToAnchor(const QSize& size);
    // True when the preview stands left of its card.
    bool isLeadingSide() const { return m_isLeadingSide; }
    // The preview's content on screen.
    QRect contentFrame() const;

signals:
    // The window was closed or hidden other than through the browser.
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QuickPreviewController* m_controller = nullptr;
    bool m_isLeadingSide = true;
};

// The browser's side of the preview: opening it for the selected card,
// moving it along when the selection changes, closing it (Space anywhere in
// the application, the close command, the browser hiding). Subscribes to
// the window state's preview commands itself.
class QuickPreview : public QObject {
    Q_OBJECT
public:
    // How long selection changes settle before the preview follows them.
    static constexpr int selectionDebounceMs = 100;

    QuickPreview(PasteItemViewController& browser, WindowViewModel& windowViewModel, platform::UserDefaults& settings);
    ~QuickPreview() override;

    // Opens the preview for the selected card, or moves an open one to it.
    void showQuickPreview();
    // An open preview shows the newly selected card's item, or closes
    // without a selected card on screen.
    void updateQuickPreview();
    void closeQuickPreview();
    // Opens the first selected item in a pinned window, over the preview
    // when it shows that item.
    void openInPinnedWindow();
    // The preview becomes a pinned window in its place, which the toolbar
    // drag that reached `pointer` (global) goes on to move; false when the
    // item has one already.
    bool detachQuickPreview(const platform::ObjectPtr& item, const QPoint& pointer);
    // The shared manager unless set (tests).
    void setPinnedPreviewManager(PinnedPreviewWindowManager* manager) { m_pinnedManager = manager; }
    PinnedPreviewWindowManager& pinnedPreviewManager() const;

    bool isOpen() const { return !m_popover.isNull(); }
    QuickPreviewPopover* popover() const { return m_popover; }
    bool hasKeyMonitor() const { return m_keyMonitorInstalled; }
    // Content loads since creation (for tests).
    int loadCount() const { return m_loadCount; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct SelectedCard {
        int row = -1;
        QRect rect; // in the grid's viewport
    };
    std::optional<SelectedCard> selectedCard() const;
    void load(const SelectedCard& card);
    void installQuickPreviewKeyMonitor();
    void removeQuickPreviewKeyMonitor();
    void popoverDidClose();
    // The last size the user gave the preview ("quickPreviewSize").
    std::optional<QSizeF> storedSize() const;
    bool isInUse() const;

    PasteItemViewController& m_browser;
    WindowViewModel& m_windowViewModel;
    platform::UserDefaults& m_settings;
    // Owned by the browser's window, which may go first.
    QPointer<QuickPreviewPopover> m_popover;
    PinnedPreviewWindowManager* m_pinnedManager = nullptr;
    bool m_keyMonitorInstalled = false;
    QTimer* m_selectionTimer = nullptr;
    int m_loadCount = 0;
    std::vector<platform::Cancellable> m_subscriptions;
};
