#pragma once

// The quick preview of one history item: its content shown in this process
// (a page for a link, the file itself for a file, a PDF, an image, a colour
// swatch, rich or plain text; nothing is fetched, nothing is handed to
// another program), a toolbar (copy, share, pin) that slides in while the
// pointer is over it, and, in the popover presentation, five resize handles.
// Hosts own the window around it and call it in a fixed order. Main thread.

#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/Previews/QuickPreviewResizeHandle.h"
#include "VelmoKit/Store/ContentBlob.h"

#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

template <typename T> class QFutureWatcher;
class QImage;
class QLabel;
class QPdfDocument;
class QPdfView;
class QPropertyAnimation;
class QPushButton;
class QTextBrowser;
class QTextDocument;
class QTextEdit;
class QToolButton;
namespace platform { class UserDefaults; }

// Limits of showing a file in place.
struct QuickPreviewFileLimits {
    qint64 maximumTextBytes = 1024 * 1024;
    qint64 maximumPdfBytes = 256LL * 1024 * 1024;
    // QImageReader's allocation limit.
    int imageAllocationLimitMB = 256;
};

// An image to show: encoded bytes, a file's path, or an item's stored
// content (its first image representation), decoded where it is read.
struct QuickPreviewImageSource {
    QByteArray bytes;
    QString path;
    std::optional<pasteitemdata::StoredContent> stored;
};
struct QuickPreviewImageHeader {
    bool readable = false;
    // As decoded (orientation applied); invalid when the header has none.
    QSize pixelSize;
};
// What the header says, nothing decoded.
QuickPreviewImageHeader readQuickPreviewImageHeader(const QuickPreviewImageSource& source, int allocationLimitMB);
// The image scaled down (while decoding where the format can) to fit
// `bound`, orientation applied; a null image when it does not decode or when
// `stop` was set meanwhile (the decode then ends at its next read). Any thread.
QImage decodeQuickPreviewImage(const QuickPreviewImageSource& source, const QSize& bound, int allocationLimitMB,
                               const std::shared_ptr<std::atomic_bool>& stop);

class QuickPreviewController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int toolbarBottom READ toolbarBottom WRITE setToolbarBottom)
public:
    enum class Presentation { popover, window };
    // What the preview shows now.
    enum class ContentKind { none, text, image, link, pdf, fileCard };

    static constexpr int toolbarHeight = 40;
    static constexpr QSizeF fallbackScreenSize{1440, 900};
    // How much of an item's image is read for its header while the preview
    // opens.
    static constexpr qsizetype headerBytes = 256 * 1024;
    // Drag distance on the toolbar that detaches the preview.
    static constexpr int detachDistance = 10;

    QuickPreviewController(platform::UserDefaults& settings, Presentation presentation, QWidget* parent = nullptr);
    ~QuickPreviewController() override;

    const Presentation presentation;

    // Shows the item and answers the content's natural size: nothing for a
    // link, a file or a PDF that does not read.
    std::optional<QSizeF> loadPreview(const platform::ObjectPtr& item);
    // The natural size of a text preview on a screen of `screen`: the
    // document's longest line (at most half the screen wide) and its height
    // at that width, with the bar below; nothing for an empty document.
    static std::optional<QSizeF> textNaturalSize(const QTextDocument& document, const QSizeF& screen);
    // Removes the content and the hover tracking.
    void resetViews();
    platform::ObjectPtr pasteItem() const { return m_item; }
    std::optional<QSizeF> currentContentSize;

    // Popover host: the window the handles resize, and the card it stands
    // beside (a widget and a rectangle in it).
    QPointer<QWidget> popover;
    QPointer<QWidget> anchorView;
    QRect anchorRect;

    // Copy: the window host's action (pinned windows), else the browser's.
    std::function<void(const platform::ObjectPtr&)> copyHandler;
    // Share, from the share button; the button is disabled without it.
    std::function<void(const platform::ObjectPtr&, QWidget* sender)> shareHandler;
    // Shows the pin button while set.
    std::function<void(const platform::ObjectPtr&)> openInPinnedWindowHandler;
    // A drag of the toolbar past `detachDistance`, with the pointer's global
    // position then: the host may turn the preview into a pinned window that
    // the drag goes on to move; true when it did (the preview may be gone).
    std::function<bool(const platform::ObjectPtr&, const QPoint& pointer)> detachHandler;

    // The available size of the anchor's screen, else of the preview's or
    // the primary screen, else 1440 x 900.
    QSizeF availableScreenSize() const;
    // The screen area the preview measures against (tests give fake screens).
    std::function<std::optional<QRect>()> screenAreaProvider;
    // Room beside the anchor on the side the preview stands; nothing
    // without an anchor on screen.
    std::optional<double> availableSideWidth() const;
    bool isPreviewAtLeadingSide() const { return m_isPreviewAtLeadingSide; }
    // Moves the width handles to the edge away from the anchor.
    void updateResizeHandleSide();
    // The host put the preview on screen (again): hover tracking comes back.
    void didAppear();
    // The pixels per point of the anchor's screen (else the primary one's);
    // set, it replaces that.
    std::optional<double> backingScaleFactor;

    // Views for hosts and tests.
    ContentKind contentKind() const { return m_kind; }
    QTextEdit* textView() const { return m_textView; }
    QWidget* imageView() const { return m_imageView; }
    QTextBrowser* linkView() const { return m_linkView; }
    QPushButton* openInBrowserButton() const { return m_openButton; }
    QPdfView* pdfView() const { return m_pdfView; }
    QWidget* fileCardView() const { return m_fileCard; }
    QWidget* toolbar() const { return m_toolbar; }
    QToolButton* copyButton() const { return m_copyButton; }
    QToolButton* shareButton() const { return m_shareButton; }
    QToolButton* pinButton() const { return m_pinButton; }
    const std::array<QuickPreviewResizeHandle*, 5>& resizeHandles() const { return m_handles; }
    bool hasHoverTracking() const { return m_hoverTracking; }
    // The image the image view shows now (a thumbnail until the full decode).
    QImage shownImage() const;
    bool isDecodingImage() const { return m_imageDecode != nullptr; }
    QuickPreviewFileLimits fileLimits;

    // The toolbar's distance above its shown place: 0 shown, -40 hidden.
    int toolbarBottom() const { return m_toolbarBottom; }
    void setToolbarBottom(int value);

    void copyCurrentItem();
    void shareCurrentItem(QWidget* sender);
    void openCurrentItemInPinnedWindow();

signals:
    // The full image of an image preview shown at first as its thumbnail
    // was decoded (and shown) or failed to.
    void imageDecodeFinished(bool decoded);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setContent(QWidget* view, ContentKind kind);
    QTextEdit* setUpTextView();
    // Nothing when the source does not read as an image within the limits.
    std::optional<QSizeF> setUpImageView(QuickPreviewImageSource source, const std::optional<QImage>& thumbnail);
    void stopImageDecode();
    double imageScale() const;
    void setUpLinkView(const QUrl& url, const QString& title);
    std::optional<QSizeF> setUpPdfView(const QByteArray& data);
    void showFile(const platform::ManagedObject& item);
    void showFileCard(const QString& path);
    void applyRichText(const platform::ManagedObject& item);
    void refreshRichTextAppearance();
    bool isShownAsRichText() const;
    void animateToolbar(int bottom);
    void layOutHandles();
    void connectResizeHandle(QuickPreviewResizeHandle* handle);
    QSizeF applyPopoverSize(const QSizeF& size, const QuickPreviewResizeHandle* handle);
    QScreen* anchorScreen() const;
    void updatePinButton();

    platform::UserDefaults& m_settings;
    platform::ObjectPtr m_item;
    ContentKind m_kind = ContentKind::none;
    QWidget* m_content = nullptr;
    QTextEdit* m_textView = nullptr;
    QWidget* m_imageView = nullptr;
    QTextBrowser* m_linkView = nullptr;
    QPushButton* m_openButton = nullptr;
    QPdfView* m_pdfView = nullptr;
    QPdfDocument* m_pdfDocument = nullptr;
    QWidget* m_fileCard = nullptr;
    QFutureWatcher<QImage>* m_imageDecode = nullptr;
    std::shared_ptr<std::atomic_bool> m_imageDecodeStop;
    QWidget* m_toolbar = nullptr;
    QToolButton* m_copyButton = nullptr;
    QToolButton* m_shareButton = nullptr;
    QToolButton* m_pinButton = nullptr;
    QPropertyAnimation* m_toolbarAnimation = nullptr;
    int m_toolbarBottom = 0;
    bool m_hoverTracking = false;
    bool m_isPreviewAtLeadingSide = true;
    std::array<QuickPreviewResizeHandle*, 5> m_handles{};
    bool m_lastObservedAdaptiveDarkMode = true;
    std::optional<QPoint> m_toolbarPress;
    QMetaObject::Connection m_settingsConnection;
};
