#pragma once

// The browser's quick preview: a frameless window beside the selected card
// that shows the item at a useful size (its image scaled, else its text,
// read-only), opened and closed by Space and the preview command, following
// the selection. Main thread only.

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QSizeF>

#include <functional>
#include <optional>
#include <vector>

class PasteItemViewController;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class WindowViewModel;
namespace platform { class UserDefaults; }

// The size an item's preview reports: unknown for content without a natural size.
struct QuickPreviewContentSize {
    double width = 0;
    double height = 0;
    bool isUnknown = true;
};

// Width between min(600, 90 % of the screen) and 90 % of the screen, height
// between min(400, 90 %) and 90 %, each rounded to whole numbers.
QSizeF clampQuickPreviewSize(const QSizeF& size, const QSizeF& screenSize);
// The stored size when both sides are positive; else 40 % × 60 % of the
// screen for unknown content; else the content scaled down to at most half
// the screen width and 80 % of its height; always clamped.
QSizeF quickPreviewInitialSize(const QuickPreviewContentSize& contentSize, const std::optional<QSizeF>& storedSize,
                               const QSizeF& screenSize);

// Where the preview of `size` stands: beside the window that holds the card
// (left of it, else right of it), at the card's height, inside `area`; when
// neither side of the window has room, beside the card itself, kept on
// screen. `leading` is true when it stands left.
struct QuickPreviewPlacement {
    QPoint origin;
    bool leading = true;
};
QuickPreviewPlacement quickPreviewPlacement(const QRect& window, const QRect& card, const QSize& size, const QRect& area,
                                            int gap);

// The preview window. Never takes focus, so keys stay with the browser.
class QuickPreviewController : public QFrame {
    Q_OBJECT
public:
    static constexpr QSizeF fallbackScreenSize{1440, 900};
    // Space between the card and the preview.
    static constexpr int anchorGap = 8;

    explicit QuickPreviewController(QWidget* parent = nullptr);

    // Shows the item (image or text, nothing loaded from elsewhere) and
    // answers its content size.
    QuickPreviewContentSize loadPreview(const platform::ObjectPtr& item);
    platform::ObjectPtr pasteItem() const { return m_item; }
    QuickPreviewContentSize currentContentSize;

    // The card the preview stands beside: a widget and a rectangle in it.
    void setAnchor(QWidget* view, const QRect& rect);
    QWidget* anchorView() const { return m_anchorView; }
    QRect anchorRect() const { return m_anchorRect; }
    // The available size of the anchor's screen, else of the preview's or
    // the primary screen, else 1440 by 900.
    QSizeF availableScreenSize() const;
    // Left of the anchor; right of it when the left has no room.
    void showRelativeToAnchor(const QSize& size);
    // True when the preview stands left of its card.
    bool isLeadingSide() const { return m_isLeadingSide; }

    // Called with the previewed item when its Copy button is pressed.
    std::function<void(const platform::ObjectPtr&)> copyHandler;
    QPushButton* copyButton() const { return m_copyButton; }
    // "image" or "text": what the preview shows now.
    QString shownKind() const;
    QPlainTextEdit* textView() const { return m_textView; }

signals:
    // The window was closed or hidden other than through the browser.
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    platform::ObjectPtr m_item;
    QPointer<QWidget> m_anchorView;
    QRect m_anchorRect;
    bool m_isLeadingSide = true;
    QLabel* m_titleLabel = nullptr;
    QPushButton* m_copyButton = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_imageView = nullptr;
    QPlainTextEdit* m_textView = nullptr;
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

    bool isOpen() const { return !m_popover.isNull(); }
    QuickPreviewController* popover() const { return m_popover; }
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
    QPointer<QuickPreviewController> m_popover;
    bool m_keyMonitorInstalled = false;
    QTimer* m_selectionTimer = nullptr;
    int m_loadCount = 0;
    std::vector<platform::Cancellable> m_subscriptions;
};
