/*
 * Shows one item as a quick preview, in a popover or in a pinned window, with a toolbar over its
 * lower edge. loadPreview tries the item's forms in a fixed order (link, file, PDF, image, then
 * text) and returns a natural size where there is one. A set-up method clears the old view through
 * resetViews and hands its new widget to setContent, so at most one content widget exists. Large
 * images appear first as a thumbnail while a worker decodes the full picture, and a shared stop
 * flag ends that work when the preview moves on. The host supplies the popover, the anchor and the
 * action handlers. Sizes from the resize handles are clamped to the screen, applied to the popover
 * and stored when the drag ends.
 */
#include "Velmo/Previews/QuickPreviewController.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/Url.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/RichText/TextDocument.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/PasteBack/PasteItemExport.h"
#include "Velmo/PasteBack/PasteItemOpening.h"
#include "Velmo/Previews/QuickPreviewSize.h"
#include "VelmoKit/Content/RichTextDisplayAdapter.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QThreadPool>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <memory>

VELMO_LOGGING_CATEGORY(lcQuickPreview, "app.velmo.Velmo.QuickPreviewController")

using namespace platform;

namespace {

const QString quickPreviewSizeKey = QStringLiteral("quickPreviewSize");
const QString adaptiveDarkModeKey = QStringLiteral("enableAdaptiveDarkMode");

// An image drawn centred at its natural size (in points), scaled down to
// fit, never up. The image may have fewer pixels than its natural size (a
// thumbnail shown until the full decode arrives): it is stretched to it.
class PreviewImageView : public QWidget {
public:
    // The natural size is passed in and not taken from the image, because a thumbnail has fewer
    // pixels than the picture it stands for.
    PreviewImageView(QImage image, QSizeF natural, QWidget* parent)
        : QWidget(parent), m_image(std::move(image)), m_natural(natural)
    {
        setObjectName(QStringLiteral("QuickPreviewImage"));
    }

    const QImage& image() const { return m_image; }
    void setImage(QImage image)
    {
        // Dropping the scaled copy is what makes the new image appear: paintEvent rebuilds the
        // copy only when its pixel size differs, and that size is the same for thumbnail and full
        // image.
        m_image = std::move(image);
        m_scaled = QImage();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_image.isNull() || m_natural.isEmpty())
            return;
        // With a natural size of 400 by 300, a view of 1000 by 600 first gives 800 by 600, which
        // is wider than natural, so the image stays 400 by 300 at (300, 150). A view of 200 by 200
        // gives 200 by 150 at (0, 25).
        QSizeF fitted = m_natural.scaled(QSizeF(size()), Qt::KeepAspectRatio);
        if (fitted.width() > m_natural.width())
            fitted = m_natural;
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        // Scaled once per size, averaging pixels, instead of sampling the
        // source on every paint.
        const qreal ratio = devicePixelRatioF();
        // Device pixels, so the copy is sharp on a scaled screen: 400 by 300 at ratio 2 becomes
        // 800 by 600. At least one pixel each way keeps a very thin image from being scaled to
        // nothing.
        const QSize pixels = (fitted * ratio).toSize().expandedTo(QSize(1, 1));
        if (m_scaled.size() != pixels)
            m_scaled = m_image.size() == pixels ? m_image
                                                : m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_scaled);
    }

private:
    QImage m_image;
    QImage m_scaled;
    QSizeF m_natural;
};

// A device that fails its reads once told to stop, so that a decode that
// is no longer wanted ends at its next read.
template <typename Device>
class StoppableDevice : public Device {
public:
    // The flag comes first and the remaining arguments go to the device's own constructor, so the
    // same template serves QFile with a path and QBuffer with none. A null flag means the device
    // cannot be stopped.
    template <typename... Args>
    explicit StoppableDevice(std::shared_ptr<std::atomic_bool> stop, Args&&... args)
        : Device(std::forward<Args>(args)...), m_stop(std::move(stop))
    {
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // The answer -1 is a read error to QIODevice, and the image reader gives up on it. The
        // flag is atomic because the main thread sets it while a worker reads.
        return m_stop && m_stop->load() ? -1 : Device::readData(data, maxSize);
    }

private:
    std::shared_ptr<std::atomic_bool> m_stop;
};

// Stored content decoded to its image's bytes.
QuickPreviewImageSource decodedSource(const QuickPreviewImageSource& source)
{
    if (!source.stored)
        return source;
    // The result has bytes only, neither path nor stored content. When the content holds no image
    // the bytes are empty, which setUpImageView checks for.
    QuickPreviewImageSource decoded;
    decoded.bytes = pasteitem::firstImageData(pasteitemdata::decodeStoredContent(*source.stored)).value_or(QByteArray());
    return decoded;
}

// A path wins over bytes. Stored content is not looked at here, so callers pass the source through
// decodedSource first. Returns null when the device cannot be opened, for example for a file that
// has gone.
std::unique_ptr<QIODevice> openImageSource(const QuickPreviewImageSource& source, std::shared_ptr<std::atomic_bool> stop)
{
    std::unique_ptr<QIODevice> device;
    if (source.path.isEmpty()) {
        auto buffer = std::make_unique<StoppableDevice<QBuffer>>(std::move(stop));
        // The buffer keeps its own reference to the bytes, so the temporary source that
        // decodedSource returned may end while the device is still read.
        buffer->setData(source.bytes);
        device = std::move(buffer);
    } else {
        device = std::make_unique<StoppableDevice<QFile>>(std::move(stop), source.path);
    }
    if (!device->open(QIODevice::ReadOnly))
        return nullptr;
    return device;
}

void prepareReader(QImageReader& reader, int allocationLimitMB)
{
    // In Qt this limit is static: it applies to the image readers of the whole process, not to
    // this one alone.
    reader.setAllocationLimit(allocationLimitMB);
    // The orientation stored in the file is applied by read(), while size() still reports the size
    // before turning. That difference is why orientedSize exists.
    reader.setAutoTransform(true);
}

// The stored size turned as the decoded image will be.
QSize orientedSize(QImageReader& reader)
{
    // The Rotate90 bit is also part of the 270 degree turn and of the mirrored quarter turns, so
    // one test covers each case that swaps the sides. A stored size of 4000 by 3000 with a quarter
    // turn becomes 3000 by 4000.
    const QSize stored = reader.size();
    return reader.transformation() & QImageIOHandler::TransformationRotate90 ? stored.transposed() : stored;
}

} // namespace

// Reads the header without decoding pixels. A source that cannot be opened gives a header that is
// not readable. A readable one may still have an invalid pixel size when the format does not tell
// it up front, so callers check both.
QuickPreviewImageHeader readQuickPreviewImageHeader(const QuickPreviewImageSource& source, int allocationLimitMB)
{
    QuickPreviewImageHeader header;
    const std::unique_ptr<QIODevice> device = openImageSource(decodedSource(source), nullptr);
    if (!device)
        return header;
    QImageReader reader(device.get());
    prepareReader(reader, allocationLimitMB);
    header.readable = reader.canRead();
    if (header.readable)
        header.pixelSize = orientedSize(reader);
    return header;
}

// Runs on a worker thread for the delayed decode and on the main thread when there is no
// thumbnail, so it touches nothing but its arguments. Returns a null image on failure or when
// stopped. An empty bound means no limit on the size.
QImage decodeQuickPreviewImage(const QuickPreviewImageSource& source, const QSize& bound, int allocationLimitMB,
                               const std::shared_ptr<std::atomic_bool>& stop)
{
    const std::unique_ptr<QIODevice> device = openImageSource(decodedSource(source), stop);
    if (!device)
        return {};
    QImageReader reader(device.get());
    prepareReader(reader, allocationLimitMB);
    // Decoded at most at the bound, proportions kept; never enlarged.
    const QSize oriented = orientedSize(reader);
    // A square image counts as not turned even when it is, which does no harm because swapping
    // equal sides changes nothing.
    const bool turned = oriented != reader.size();
    if (oriented.isValid() && !bound.isEmpty() && (oriented.width() > bound.width() || oriented.height() > bound.height())) {
        // The reader scales before it turns, so the target size must be swapped back. Stored 4000
        // by 3000 with a quarter turn is 3000 by 4000 upright. Inside 1920 by 1080 that makes 810
        // by 1080, and the reader is given 1080 by 810.
        const QSize scaled = oriented.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        reader.setScaledSize(turned ? scaled.transposed() : scaled);
    }
    QImage image = reader.read();
    // A read cut short can leave a partly filled image, so the result is dropped once the flag is
    // set.
    if (stop && stop->load())
        return {};
    // Catches images whose size was unknown before decoding and which therefore got no scaled size
    // above.
    if (!image.isNull() && !bound.isEmpty() && (image.width() > bound.width() || image.height() > bound.height()))
        image = image.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Sizes here count device pixels. The screen's scale is taken into account once, by
    // setUpImageView, when it works out the natural size.
    image.setDevicePixelRatio(1.0);
    return image;
}

namespace {

// A page of ours: nothing it names is loaded.
class LinkPageView : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    // An invalid variant leaves the resource empty, so markup in the page cannot make the view
    // read a file or an address.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

QColor toQColor(const richtext::Color& color)
{
    // A colour that has no sRGB form becomes an invalid QColor.
    const auto c = color.srgbaComponents();
    return c ? QColor::fromRgbF(float(c->red), float(c->green), float(c->blue), float(c->alpha)) : QColor();
}

// Judged by the window colour's lightness and not by a system setting, so a palette set on the
// preview alone counts too.
bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QString escaped(const QString& text) { return text.toHtmlEscaped(); }

QString missingFileMessage()
{
    return localized(QStringLiteral("preview.file-unreadable"), QStringLiteral("The file does not exist or cannot be read."));
}

// Without a themed icon the button shows its text, so it is never blank. It takes no focus, so a
// click leaves the keyboard where it was.
QToolButton* toolbarButton(const QString& objectName, const QString& iconName, const QString& text, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(text);
    button->setAccessibleName(text);
    const QIcon icon = QIcon::fromTheme(iconName);
    if (icon.isNull()) {
        button->setText(text);
    } else {
        button->setIcon(icon);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
    return button;
}

// The strip behind the toolbar's buttons: black at 30 %.
class ToolbarStrip : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // An alpha of 77 out of 255 is the 30 %.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 77)); }
};

} // namespace

// Builds the parts that outlive the content: the toolbar, its animation and, for a popover, the
// resize handles. Content comes later through loadPreview. The settings are kept by reference and
// must outlive the controller.
QuickPreviewController::QuickPreviewController(UserDefaults& settings, Presentation presentation, QWidget* parent)
    : QWidget(parent), presentation(presentation), m_settings(settings)
{
    setObjectName(QStringLiteral("QuickPreview"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    m_lastObservedAdaptiveDarkMode = m_settings.boolValue(adaptiveDarkModeKey);

    m_toolbar = new ToolbarStrip(this);
    m_toolbar->setObjectName(QStringLiteral("QuickPreviewToolbar"));
    auto* row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(12, 4, 12, 4);
    row->addStretch(1);
    const QString pinText = localized(QStringLiteral("menu.open-in-pinned-window"), QStringLiteral("Open in Pinned Window"));
    m_pinButton = toolbarButton(QStringLiteral("QuickPreviewPinButton"), QStringLiteral("window-pin"), pinText, m_toolbar);
    // Hidden until updatePinButton finds a handler for it, so a host without pinned windows never
    // shows the button.
    m_pinButton->hide();
    m_shareButton = toolbarButton(QStringLiteral("QuickPreviewShareButton"), QStringLiteral("document-share"),
                                  localized(QStringLiteral("common.share"), QStringLiteral("Share")), m_toolbar);
    m_copyButton = toolbarButton(QStringLiteral("QuickPreviewCopyButton"), QStringLiteral("edit-copy"),
                                 localized(QStringLiteral("common.copy"), QStringLiteral("Copy")), m_toolbar);
    row->addWidget(m_pinButton);
    row->addSpacing(15);
    row->addWidget(m_shareButton);
    row->addWidget(m_copyButton);
    connect(m_copyButton, &QToolButton::clicked, this, &QuickPreviewController::copyCurrentItem);
    connect(m_shareButton, &QToolButton::clicked, this, [this] { shareCurrentItem(m_shareButton); });
    connect(m_pinButton, &QToolButton::clicked, this, &QuickPreviewController::openCurrentItemInPinnedWindow);
    // The strip's mouse events pass through eventFilter, which turns a long enough drag into a
    // detached window.
    m_toolbar->installEventFilter(this);

    // The animation finds the property by this name, so the string must change together with the
    // property declared for setToolbarBottom.
    m_toolbarAnimation = new QPropertyAnimation(this, "toolbarBottom", this);
    m_toolbarAnimation->setDuration(150);

    if (presentation == Presentation::popover) {
        using Edge = QuickPreviewResizeHandle::VerticalEdge;
        // The order matters: layOutHandles places them by index as top edge, bottom edge, side
        // edge, top corner and bottom corner. In a pinned window the entries stay null and the
        // window's own frame does the resizing.
        m_handles = {new QuickPreviewResizeHandle(false, Edge::top, this),
                     new QuickPreviewResizeHandle(false, Edge::bottom, this),
                     new QuickPreviewResizeHandle(true, std::nullopt, this),
                     new QuickPreviewResizeHandle(true, Edge::top, this),
                     new QuickPreviewResizeHandle(true, Edge::bottom, this)};
        for (QuickPreviewResizeHandle* handle : m_handles) {
            handle->resizedView = this;
            connectResizeHandle(handle);
        }
    }

    // Shown rich text follows the setting at once.
    m_settingsConnection = connect(&m_settings, &UserDefaults::didChange, this, [this](const QStringList& keys) {
        // An empty list names no key, so it is treated as a change that may concern this one.
        if (!keys.isEmpty() && !keys.contains(adaptiveDarkModeKey))
            return;
        const bool adaptive = m_settings.boolValue(adaptiveDarkModeKey);
        // The notice can arrive without the value having changed. Comparing with the last value
        // seen avoids converting the rich text again for nothing.
        if (adaptive == m_lastObservedAdaptiveDarkMode)
            return;
        m_lastObservedAdaptiveDarkMode = adaptive;
        refreshRichTextAppearance();
    });
    layOutHandles();
}

// Clearing here sets the stop flag of a running decode and separates the PDF view from its
// document in the right order. Leaving both to the deletion of child objects would do neither.
QuickPreviewController::~QuickPreviewController() { resetViews(); }

// MARK: - Content

void QuickPreviewController::setContent(QWidget* view, ContentKind kind)
{
    // The view passes to this widget as its child. Callers run resetViews first, since the
    // previous content is only overwritten here, not deleted.
    m_content = view;
    m_kind = kind;
    view->setParent(this);
    view->setGeometry(rect());
    // Changing the parent hides a widget, so it has to be shown again explicitly.
    view->show();
    // Content lies below the toolbar, the toolbar below the handles.
    view->lower();
    layOutHandles();
}

void QuickPreviewController::stopImageDecode()
{
    // The job holds its own share of the flag, so the flag stays valid after the reset below.
    // Deleting the watcher drops the connection to the finished signal, so a late result reaches
    // nobody.
    if (m_imageDecodeStop)
        m_imageDecodeStop->store(true);
    m_imageDecodeStop.reset();
    // Its result is not waited for: the decode ends at its next read.
    delete m_imageDecode;
    m_imageDecode = nullptr;
}

// Returns to the state without content and may be called repeatedly. The text, link, button and
// card pointers refer to the content or to parts of it, so they are cleared together with it and
// must not be used across this call.
void QuickPreviewController::resetViews()
{
    qCDebug(lcQuickPreview) << "Resetting current views";
    // Hovering no longer moves the toolbar until didAppear runs again and decides by the new kind
    // of content.
    m_hoverTracking = false;
    stopImageDecode();
    // The view lets go of its document first: a document closing tells its
    // view, which must still be whole then.
    if (m_pdfView)
        m_pdfView->setDocument(nullptr);
    delete m_pdfDocument;
    if (m_content)
        delete m_content;
    m_content = nullptr;
    m_textView = nullptr;
    m_imageView = nullptr;
    m_linkView = nullptr;
    m_openButton = nullptr;
    m_pdfView = nullptr;
    m_pdfDocument = nullptr;
    m_fileCard = nullptr;
    m_kind = ContentKind::none;
}

// Puts up an empty read-only text view that the caller then fills. It also serves as the preview
// of a missing item and as the place for error messages.
QTextEdit* QuickPreviewController::setUpTextView()
{
    resetViews();
    auto* view = new QTextEdit;
    view->setObjectName(QStringLiteral("QuickPreviewText"));
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFrameShape(QFrame::NoFrame);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->document()->setDocumentMargin(20);
    // A popover must not take the keyboard from the view that opened it. In a pinned window a
    // click may give the text focus, so that it can be selected and copied by keyboard.
    view->setFocusPolicy(presentation == Presentation::popover ? Qt::NoFocus : Qt::ClickFocus);
    m_textView = view;
    setContent(view, ContentKind::text);
    return view;
}

double QuickPreviewController::imageScale() const
{
    // Device pixels per point, from the override when set, else from the anchor's screen. It is a
    // divisor in setUpImageView, so zero or a negative value becomes 1.
    double scale = 1.0;
    if (backingScaleFactor)
        scale = *backingScaleFactor;
    else if (const QScreen* screen = anchorScreen())
        scale = screen->devicePixelRatio();
    return scale > 0 ? scale : 1.0;
}

// Shows the image and returns its natural size in points, or returns nothing when it cannot be
// shown. The failing exits come before resetViews, so the old view stays until the caller has
// chosen another form. The source is taken by value because it may be replaced by its decoded
// bytes.
std::optional<QSizeF> QuickPreviewController::setUpImageView(QuickPreviewImageSource source,
                                                             const std::optional<QImage>& thumbnail)
{
    const int limit = fileLimits.imageAllocationLimitMB;
    QuickPreviewImageHeader header;
    if (source.stored) {
        // The header from the start of the content, the rest decoded later;
        // content laid out otherwise, or a header further in, is decoded here.
        const std::optional<PasteItemDataStruct> first = pasteitemdata::firstEntryPrefix(*source.stored, headerBytes);
        // A first entry of another type settles that the item is no image, without decoding the
        // whole content.
        if (first && !pasteitem::isImageRepresentation(first->type))
            return std::nullopt;
        if (first) {
            QuickPreviewImageSource prefix;
            // These bytes may be cut off in the middle of the image. They are used for the header
            // only, never for decoding pixels.
            prefix.bytes = first->data;
            header = readQuickPreviewImageHeader(prefix, limit);
        }
        if (!first || !header.readable || !header.pixelSize.isValid()) {
            // From here on the source carries plain bytes, so the later decode does not unpack the
            // stored content a second time.
            source = decodedSource(source);
            if (source.bytes.isEmpty())
                return std::nullopt;
            header = readQuickPreviewImageHeader(source, limit);
        }
    } else {
        header = readQuickPreviewImageHeader(source, limit);
    }
    if (!header.readable)
        return std::nullopt;
    // Four bytes a pixel: 10000 by 8000 needs 320,000,000 bytes, about 305 MB, and would be
    // refused at a limit of 256. The first factor is widened before multiplying, so large sides
    // cannot overflow an int.
    if (header.pixelSize.isValid()
        && qint64(header.pixelSize.width()) * header.pixelSize.height() * 4 > qint64(limit) * 1024 * 1024)
        return std::nullopt;
    const double scale = imageScale();
    // The most pixels the preview can show: its screen's, in device pixels.
    const QSize bound = (availableScreenSize() * scale).toSize();
    QImage shown;
    // The thumbnail can stand in only when the header gives the real size. Otherwise the natural
    // size would be taken from the thumbnail and the preview would open too small.
    const bool full = !thumbnail || thumbnail->isNull() || !header.pixelSize.isValid();
    if (full) {
        // Nothing to show meanwhile: decoded here, at the shown size.
        shown = decodeQuickPreviewImage(source, bound, limit, nullptr);
        if (shown.isNull())
            return std::nullopt;
    } else {
        shown = *thumbnail;
    }
    const QSize pixels = header.pixelSize.isValid() ? header.pixelSize : shown.size();
    resetViews();
    qCDebug(lcQuickPreview) << "Setting up image view with size:" << pixels;
    // Pixels divided by the scale: an image of 800 by 600 pixels on a screen of scale 2 measures
    // 400 by 300 points and so shows one image pixel per device pixel.
    const QSizeF natural(pixels.width() / scale, pixels.height() / scale);
    auto* view = new PreviewImageView(shown, natural, nullptr);
    m_imageView = view;
    setContent(view, ContentKind::image);
    if (!full) {
        // The thumbnail shows at once; the full image replaces it when decoded,
        // unless the preview moved on first.
        m_imageDecodeStop = std::make_shared<std::atomic_bool>(false);
        m_imageDecode = new QFutureWatcher<QImage>(this);
        QFutureWatcher<QImage>* watcher = m_imageDecode;
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, view] {
            // Only the watcher that is still current may touch the view, so a result for an
            // earlier item is ignored.
            if (watcher != m_imageDecode)
                return;
            const QImage image = watcher->result();
            m_imageDecode = nullptr;
            // Deleted later, because this code runs inside the watcher's own signal.
            watcher->deleteLater();
            m_imageDecodeStop.reset();
            if (!image.isNull() && m_imageView == view)
                view->setImage(image);
            // Sent with false when the full decode failed. The thumbnail then simply stays.
            emit imageDecodeFinished(!image.isNull());
        });
        // The future is set after connecting, so a job that finishes at once is still noticed. The
        // job works on copies of its arguments and does not touch this object.
        watcher->setFuture(QtConcurrent::run(&platform::imageWorkPool(), decodeQuickPreviewImage, source, bound, limit, m_imageDecodeStop));
    }
    return natural;
}

QImage QuickPreviewController::shownImage() const
{
    // The cast holds because setUpImageView is the one place that sets this pointer, and it sets
    // it to a PreviewImageView. While a decode runs this returns the thumbnail.
    return m_imageView ? static_cast<PreviewImageView*>(m_imageView)->image() : QImage();
}

void QuickPreviewController::setUpLinkView(const QUrl& url, const QString& title)
{
    resetViews();
    qCDebug(lcQuickPreview) << "Setting up link view";
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("QuickPreviewLink"));
    auto* layout = new QVBoxLayout(page);
    // The space below keeps the open button and the end of the page clear of the toolbar, which
    // lies over the content.
    layout->setContentsMargins(0, 0, 0, toolbarHeight);
    m_linkView = new LinkPageView(page);
    m_linkView->setObjectName(QStringLiteral("QuickPreviewLinkPage"));
    // Links inside the page do nothing when clicked. The button below is the way out to the
    // browser.
    m_linkView->setOpenLinks(false);
    m_linkView->setOpenExternalLinks(false);
    m_linkView->setFrameShape(QFrame::NoFrame);
    m_linkView->setFocusPolicy(Qt::NoFocus);
    m_linkView->document()->setDocumentMargin(24);
    const QString address = url.toString(QUrl::FullyEncoded);
    const QString host = url.host();
    // Title and address are escaped because they come from the item and would otherwise be read as
    // markup. Both go into one arg call, which replaces in a single pass, so a percent sequence
    // such as %20 in the address is not taken for a placeholder.
    QString html = QStringLiteral("<h2>%1</h2><p>%2</p>").arg(escaped(title.isEmpty() ? address : title), escaped(address));
    if (!host.isEmpty())
        html += QStringLiteral("<p style=\"color: gray\">%1</p>").arg(escaped(host));
    m_linkView->setHtml(html);
    layout->addWidget(m_linkView, 1);
    // Only links a browser opens: http, https and mailto, on the user's click.
    const QString scheme = url.scheme().toLower();
    // An address with another scheme still gets its page, but without a button.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
        m_openButton = new QPushButton(localized(QStringLiteral("preview.open-in-browser"), QStringLiteral("Open in Browser")), page);
        m_openButton->setObjectName(QStringLiteral("QuickPreviewOpenInBrowserButton"));
        m_openButton->setFocusPolicy(Qt::NoFocus);
        // A failure is told beside the button, not only in the log.
        auto* failure = new QLabel(page);
        failure->setObjectName(QStringLiteral("QuickPreviewOpenFailure"));
        failure->setWordWrap(true);
        failure->hide();
        connect(m_openButton, &QPushButton::clicked, this, [url, failure] {
            try {
                platform::openURL(url);
                failure->hide();
            } catch (const Error& e) {
                qCWarning(lcQuickPreview).noquote() << "Open in browser failed:" << e.localizedDescription();
                failure->setText(localized(QStringLiteral("preview.open-in-browser-failed"),
                                           QStringLiteral("The browser could not be started: %1"))
                                     .arg(e.localizedDescription()));
                failure->show();
            }
        });
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(24, 0, 24, 12);
        buttons->addWidget(m_openButton);
        buttons->addWidget(failure, 1);
        buttons->addStretch(1);
        layout->addLayout(buttons);
    }
    setContent(page, ContentKind::link);
}

// Returns the first page's size in points, or nothing when the document did not load or has no
// pages. In that case the view is put up without a document.
std::optional<QSizeF> QuickPreviewController::setUpPdfView(const QByteArray& data)
{
    resetViews();
    qCDebug(lcQuickPreview) << "Setting up PDF view";
    m_pdfView = new QPdfView;
    m_pdfView->setObjectName(QStringLiteral("QuickPreviewPdf"));
    m_pdfDocument = new QPdfDocument(this);
    // As a child of the document, the buffer lives as long as the document may read pages from it.
    auto* buffer = new QBuffer(m_pdfDocument);
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    m_pdfDocument->load(buffer);
    std::optional<QSizeF> size;
    if (m_pdfDocument->status() == QPdfDocument::Status::Ready && m_pdfDocument->pageCount() > 0) {
        m_pdfView->setDocument(m_pdfDocument);
        m_pdfView->setPageMode(QPdfView::PageMode::MultiPage);
        m_pdfView->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        // The toolbar stays over the bottom: the last page scrolls up above it.
        QMargins margins = m_pdfView->documentMargins();
        margins.setBottom(margins.bottom() + toolbarHeight);
        m_pdfView->setDocumentMargins(margins);
        size = m_pdfDocument->pagePointSize(0);
    }
    setContent(m_pdfView, ContentKind::pdf);
    return size;
}

// The last resort for a file that is readable but has no viewer here, is too large for one or
// failed in it: its icon, name, kind, size, date and path.
void QuickPreviewController::showFileCard(const QString& path)
{
    resetViews();
    const QFileInfo info(path);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info);
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("QuickPreviewFileCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, toolbarHeight + 12);
    layout->addStretch(1);
    auto* icon = new QLabel(card);
    icon->setObjectName(QStringLiteral("QuickPreviewFileIcon"));
    // Falls back from the exact type's icon to the generic one. When the theme has neither, the
    // label stays empty.
    QIcon themed = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
    if (!themed.isNull())
        icon->setPixmap(themed.pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto label = [&](const QString& name, const QString& text) {
        auto* l = new QLabel(text, card);
        l->setObjectName(name);
        // Plain text, so a file name that looks like markup is shown as it is written.
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(l);
        return l;
    };
    QLabel* name = label(QStringLiteral("QuickPreviewFileName"), info.fileName());
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    label(QStringLiteral("QuickPreviewFileKind"), mime.comment());
    // Folders get no size line.
    if (info.isFile())
        label(QStringLiteral("QuickPreviewFileSize"), QLocale().formattedDataSize(info.size()));
    label(QStringLiteral("QuickPreviewFileDate"), QLocale().toString(info.lastModified(), QLocale::LongFormat));
    label(QStringLiteral("QuickPreviewFilePath"), QDir::toNativeSeparators(info.absoluteFilePath()));
    layout->addStretch(1);
    m_fileCard = card;
    setContent(card, ContentKind::fileCard);
}

void QuickPreviewController::showFile(const ManagedObject& item)
{
    // Stays empty when there was no error but also no usable file. The general message is shown
    // then.
    QString message;
    std::optional<QUrl> url;
    try {
        url = pasteitem::fileURL(item);
    } catch (const Error& e) {
        message = e.localizedDescription();
        qCCritical(lcQuickPreview).noquote() << "Create temp url failed:" << message;
    }
    const QFileInfo info(url && url->isLocalFile() ? url->toLocalFile() : QString());
    // A link that is not local becomes an empty path above and is refused here. Later code can
    // rely on a path that exists and is readable, though opening may still fail if the file
    // changes in between.
    if (!url || !url->isLocalFile() || !info.exists() || !info.isReadable()) {
        QTextEdit* view = setUpTextView();
        view->setPlainText(message.isEmpty() ? missingFileMessage() : message);
        return;
    }
    // Shown in place from where it is: nothing is copied.
    const QString path = info.absoluteFilePath();
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info);
    // The type decides the viewer, and a viewer that fails leaves the chain for the card at the
    // end. An image that cannot be decoded is therefore shown as a card, not tried as text.
    if (info.isFile() && mime.name().startsWith(QLatin1String("image/"))) {
        QuickPreviewImageSource source;
        source.path = path;
        if (setUpImageView(source, pasteitem::getThumbnailImage(item)))
            return;
    } else if (info.isFile() && mime.inherits(QStringLiteral("application/pdf")) && info.size() <= fileLimits.maximumPdfBytes) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            setUpPdfView(file.readAll());
            return;
        }
    } else if (info.isFile() && mime.inherits(QStringLiteral("text/plain")) && info.size() <= fileLimits.maximumTextBytes) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QTextEdit* view = setUpTextView();
            // The read is limited as well as the size check, so a file that has grown since then
            // still cannot fill the view beyond the limit.
            view->setPlainText(QString::fromUtf8(file.read(fileLimits.maximumTextBytes)));
            return;
        }
    }
    showFileCard(path);
}

void QuickPreviewController::applyRichText(const ManagedObject& item)
{
    // Works on the existing text view, so loadPreview uses it for the first display and
    // refreshRichTextAppearance uses it again after a change of theme or setting. Without
    // attributed text or a text view it does nothing.
    const std::optional<richtext::AttributedString> text = pasteitem::getAttributedString(item);
    if (!text || !m_textView)
        return;
    RichTextDisplayOptions options;
    options.isDarkMode = isDarkPalette(palette());
    options.isAdaptiveDarkModeEnabled = m_settings.boolValue(adaptiveDarkModeKey);
    const RichTextPresentation shown = RichTextDisplayAdapter::adapt(*text, options);
    QPalette colours = m_textView->palette();
    // The fallback comes from this widget's palette, not from the view's. On a refresh the view's
    // base colour may still be the container colour from the time before.
    colours.setColor(QPalette::Base, shown.containerBackgroundColor ? toQColor(*shown.containerBackgroundColor)
                                                                    : palette().color(QPalette::Base));
    m_textView->setPalette(colours);
    richtext::toTextDocument(shown.attributedString, m_textView->document());
    // Set again after the document was refilled. The value matches the one in setUpTextView, so a
    // refresh does not shift the text.
    m_textView->document()->setDocumentMargin(20);
}

bool QuickPreviewController::isShownAsRichText() const
{
    // Being in a text view is not enough: swatches, plain text, text files and error messages use
    // one too. The tests repeat the choices of loadPreview, so a new form added there before rich
    // text needs a test here, or a palette change would paint rich text over it.
    if (!m_item || m_kind != ContentKind::text || !m_textView)
        return false;
    const ManagedObject& item = *m_item;
    if (pasteitem::swatchColor(item) || pasteitem::getURL(item) || pasteitem::isBaseTypeConformToFileURL(item)
        || pasteitem::pdfData(item))
        return false;
    if (const auto image = pasteitem::getImage(item); image && !image->isNull())
        return false;
    return pasteitem::getAttributedString(item).has_value();
}

void QuickPreviewController::refreshRichTextAppearance()
{
    if (isShownAsRichText())
        applyRichText(*m_item);
}

// The entry point: replaces the shown content with the item's preview. The order decides for items
// that have several forms, so a link with a thumbnail still shows as a link. Returns the natural
// size for PDFs, images and text, and nothing for links, files and a null item, whose size the
// host must choose.
std::optional<QSizeF> QuickPreviewController::loadPreview(const ObjectPtr& item)
{
    m_item = item;
    // Off until didAppear is called, so a preview whose content is replaced while visible needs
    // that call again before its toolbar slides.
    m_hoverTracking = false;
    updatePinButton();
    m_shareButton->setEnabled(bool(shareHandler));
    if (!item) {
        setUpTextView();
        return std::nullopt;
    }
    const ManagedObject& object = *item;
    qCDebug(lcQuickPreview).noquote() << "Updating paste item with type:"
                                      << object.value(QStringLiteral("baseUniformType")).toString();
    if (const std::optional<Url> link = pasteitem::getURL(object)) {
        qCDebug(lcQuickPreview).noquote() << "Paste item is URL:" << link->absoluteString();
        setUpLinkView(QUrl(link->absoluteString()), pasteitem::getTitle(object).value_or(QString()));
        return std::nullopt;
    }
    if (pasteitem::isBaseTypeConformToFileURL(object)) {
        showFile(object);
        return std::nullopt;
    }
    if (const std::optional<QByteArray> pdf = pasteitem::pdfData(object))
        return setUpPdfView(*pdf);
    if (const ObjectPtr data = object.toOne(QStringLiteral("itemData"))) {
        QuickPreviewImageSource source;
        source.stored = pasteitemdata::storedContent(*data);
        // When there is no image to show, the code goes on to text, so an item with broken image
        // data still shows what text it has.
        if (const std::optional<QSizeF> natural = setUpImageView(source, pasteitem::getThumbnailImage(object)))
            return natural;
    }
    QTextEdit* view = setUpTextView();
    // The swatch comes before rich text: a colour item fills the view with its colour and writes
    // its title on top, although it may have attributed text as well.
    if (const std::optional<QColor> colour = pasteitem::swatchColor(object)) {
        QPalette colours = view->palette();
        colours.setColor(QPalette::Base, *colour);
        view->setPalette(colours);
        if (const auto title = pasteitem::colorHexAttributedString(object, *colour))
            richtext::toTextDocument(*title, view->document());
    } else if (pasteitem::getAttributedString(object)) {
        applyRichText(object);
    } else if (const std::optional<QString> text = pasteitem::getPlainText(object)) {
        view->setPlainText(*text);
    }
    return textNaturalSize(*view->document(), availableScreenSize());
}

// Returns nothing for an empty document, which leaves the size to the caller.
std::optional<QSizeF> QuickPreviewController::textNaturalSize(const QTextDocument& document, const QSizeF& screen)
{
    // As wide as the longest line (at most half the screen, where longer
    // lines wrap) and as high as the lines are at that width, with the bar
    // below the text: a few lines open a small preview, not a screenful.
    const std::unique_ptr<QTextDocument> copy(document.clone());
    // Measured on the clone, so the shown document keeps its own width. A width of -1 turns
    // wrapping off, and the ideal width is then that of the longest line.
    copy->setTextWidth(-1);
    const double ideal = copy->idealWidth();
    if (document.isEmpty() || ideal <= 0)
        return std::nullopt;
    // On a screen 1920 wide the limit is 960: a longest line of 1500 wraps at 960, while one of
    // 299.4 keeps its width and is rounded up to 300. Rounding down could wrap a line that just
    // fits.
    copy->setTextWidth(std::min(ideal, 0.5 * screen.width()));
    return QSizeF(std::ceil(copy->textWidth()), std::ceil(copy->size().height()) + 40);
}

// MARK: - Screen and sizes

QScreen* QuickPreviewController::anchorScreen() const
{
    // A window has no handle until it has been created natively, and its screen says little before
    // that. So the anchor is asked first, then the preview's own window, then the primary screen
    // is taken.
    if (anchorView && anchorView->window()->windowHandle())
        return anchorView->screen();
    if (window()->windowHandle())
        return screen();
    return QGuiApplication::primaryScreen();
}

QSizeF QuickPreviewController::availableScreenSize() const
{
    // A provider, when set, replaces the screen altogether: if it returns nothing or an empty
    // area, the fallback size is used and no screen is asked. The result is therefore never empty
    // because of a missing screen.
    std::optional<QRect> area;
    if (screenAreaProvider)
        area = screenAreaProvider();
    else if (const QScreen* screen = anchorScreen())
        area = screen->availableGeometry();
    if (!area || area->isEmpty())
        return fallbackScreenSize;
    return QSizeF(area->size());
}

std::optional<double> QuickPreviewController::availableSideWidth() const
{
    // The room in points between the anchor and the screen's edge on the preview's side, less 24
    // for the gaps. Nothing without an anchor on screen. It may be negative when the anchor
    // reaches past the area.
    if (!anchorView || !anchorView->window()->windowHandle())
        return std::nullopt;
    std::optional<QRect> area;
    if (screenAreaProvider)
        area = screenAreaProvider();
    else if (const QScreen* screen = anchorView->screen())
        area = screen->availableGeometry();
    if (!area)
        return std::nullopt;
    const QRect anchor(anchorView->mapToGlobal(anchorRect.topLeft()), anchorRect.size());
    // For an area from 0 to 1920 and an anchor from 500 to 900, a preview on the right has 1920 -
    // 900 - 24 = 996 and one on the left 500 - 24 = 476. Left plus width is used because QRect's
    // right() is one less.
    const double room = m_isPreviewAtLeadingSide ? anchor.left() - area->left()
                                                 : (area->left() + area->width()) - (anchor.left() + anchor.width());
    return std::floor(room - 24);
}

void QuickPreviewController::updateResizeHandleSide()
{
    // Needs the popover and the anchor on screen, since the side is read from their actual places.
    // Until then the side stays as it was.
    if (!popover || !popover->windowHandle() || !anchorView || !anchorView->window()->windowHandle())
        return;
    const QRect anchor(anchorView->mapToGlobal(anchorRect.topLeft()), anchorRect.size());
    const QRect frame = popover->frameGeometry();
    // Left of the anchor: the width handles go to the left edge.
    m_isPreviewAtLeadingSide = anchor.left() + anchor.width() / 2.0 > frame.left() + frame.width() / 2.0;
    // The handle must know its side too, because applyPopoverSize asks it which edge was dragged.
    for (QuickPreviewResizeHandle* handle : m_handles)
        if (handle && handle->resizesWidth)
            handle->setAtLeadingSide(m_isPreviewAtLeadingSide);
    layOutHandles();
}

void QuickPreviewController::layOutHandles()
{
    const int w = width();
    const int h = height();
    // At a bottom value of 0 the strip rests on the lower edge. At minus its height its top is at
    // h, just outside the widget, where it is clipped.
    m_toolbar->setGeometry(0, h - toolbarHeight - m_toolbarBottom, w, toolbarHeight);
    if (m_content)
        m_content->setGeometry(rect());
    if (!m_handles[0])
        return;
    // The handles drag the window's edges when there is one.
    for (QuickPreviewResizeHandle* handle : m_handles)
        handle->resizedView = popover ? popover.data() : static_cast<QWidget*>(this);
    // In a preview of 600 by 400 right of its anchor, the side strip is at x 595, from y 12 to
    // 388, and the corners start at x 588. Left of the anchor all three start at x 0.
    const int sideX = m_isPreviewAtLeadingSide ? 0 : w;
    m_handles[0]->setGeometry(0, 0, w, 5);
    m_handles[1]->setGeometry(0, h - 5, w, 5);
    m_handles[2]->setGeometry(m_isPreviewAtLeadingSide ? sideX : sideX - 5, 12, 5, std::max(0, h - 24));
    m_handles[3]->setGeometry(m_isPreviewAtLeadingSide ? sideX : sideX - 12, 0, 12, 12);
    m_handles[4]->setGeometry(m_isPreviewAtLeadingSide ? sideX : sideX - 12, h - 12, 12, 12);
    m_toolbar->raise();
    // Raised in array order, so the corners end up above the edge strips they overlap and win the
    // pointer there.
    for (QuickPreviewResizeHandle* handle : m_handles)
        handle->raise();
}

void QuickPreviewController::connectResizeHandle(QuickPreviewResizeHandle* handle)
{
    // The callbacks hold a guarded pointer and check it, so a handle that calls after the
    // controller is gone does nothing.
    QPointer<QuickPreviewController> self(this);
    handle->currentSize = [self] {
        return self && self->popover ? QSizeF(self->popover->size()) : QSizeF();
    };
    handle->onResizeBegan = [] {};
    handle->onResize = [self, handle](const QSizeF& proposed) {
        // Returns the size that was really applied, so the handle learns of the limits.
        return self ? self->applyPopoverSize(proposed, handle) : proposed;
    };
    handle->onResizeEnded = [self](const QSizeF& size) {
        if (!self)
            return;
        // The resize moved the preview's centre, which may change the side it counts as being on.
        self->updateResizeHandleSide();
        const QString text = AppSettings::stringFromSize(size);
        // Stored once at the end of the drag, not at each step.
        self->m_settings.setString(quickPreviewSizeKey, text);
        qCInfo(lcQuickPreview).noquote() << "Quick Preview resized to" << text;
    };
    handle->onReset = [self] {
        if (!self || !self->popover)
            return;
        // The stored size is removed first, and the missing value makes the initial size follow
        // from the content alone.
        self->m_settings.remove(quickPreviewSizeKey);
        const QSizeF size = quickPreviewInitialSize(self->currentContentSize, std::nullopt, self->availableScreenSize());
        QRect frame = self->popover->geometry();
        // The edge beside the anchor stays.
        if (self->m_isPreviewAtLeadingSide)
            frame.setLeft(frame.left() + frame.width() - int(size.width()));
        frame.setSize(size.toSize());
        self->popover->setGeometry(frame);
        self->updateResizeHandleSide();
        qCInfo(lcQuickPreview) << "Quick Preview size reset";
    };
}

QSizeF QuickPreviewController::applyPopoverSize(const QSizeF& proposed, const QuickPreviewResizeHandle* handle)
{
    if (!popover)
        return proposed;
    const QSizeF screen = availableScreenSize();
    // The general limits come first, then the room beside the anchor, so the second can only
    // narrow the width further.
    QSizeF size = clampQuickPreviewSize(proposed, screen);
    // A narrow room beside the anchor does not limit the width.
    if (const std::optional<double> room = availableSideWidth(); room && *room >= std::min(600.0, 0.9 * screen.width()))
        size.setWidth(std::min(size.width(), *room));
    if (QSizeF(popover->size()) != size) {
        // The old geometry is copied before it changes, since both fixed edges are worked out from
        // it.
        const QRect old = popover->geometry();
        QRect frame(old.topLeft(), size.toSize());
        // The edge opposite the dragged one stays where it is.
        if (handle->resizesWidth && handle->isAtLeadingSide())
            frame.moveLeft(old.left() + old.width() - frame.width());
        if (handle->verticalEdge == QuickPreviewResizeHandle::VerticalEdge::top)
            frame.moveTop(old.top() + old.height() - frame.height());
        popover->setGeometry(frame);
    }
    return size;
}

// MARK: - Toolbar and hover

void QuickPreviewController::setToolbarBottom(int value)
{
    // The animation calls this for each step. It only moves the strip. The value is kept so that
    // layOutHandles puts the strip in the same place when the preview is resized during the slide.
    m_toolbarBottom = value;
    m_toolbar->move(0, height() - toolbarHeight - m_toolbarBottom);
}

void QuickPreviewController::animateToolbar(int bottom)
{
    // Starts from where the strip is now, so a pointer that leaves and returns during the slide
    // reverses it without a jump.
    m_toolbarAnimation->stop();
    m_toolbarAnimation->setStartValue(m_toolbarBottom);
    m_toolbarAnimation->setEndValue(bottom);
    m_toolbarAnimation->start();
}

void QuickPreviewController::didAppear()
{
    qCDebug(lcQuickPreview) << "QuickPreviewController view did appear";
    // A file's own viewer is used with the pointer on it: no sliding there.
    if (!m_hoverTracking && m_kind != ContentKind::fileCard && m_kind != ContentKind::pdf) {
        m_hoverTracking = true;
        qCDebug(lcQuickPreview) << "Adding tracking area to view";
    }
    // Both depend on things the host may have set after loading: the pin handler, and the popover
    // and anchor, which have places only once they are on screen.
    updatePinButton();
    updateResizeHandleSide();
}

// Called on loading and again on appearing, so a handler installed between the two still brings up
// the button.
void QuickPreviewController::updatePinButton() { m_pinButton->setVisible(bool(openInPinnedWindowHandler)); }

void QuickPreviewController::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (!m_hoverTracking)
        return;
    qCDebug(lcQuickPreview) << "Mouse entered view";
    // The base class is called first, and without hover tracking the strip stays where it is.
    animateToolbar(0);
}

void QuickPreviewController::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (!m_hoverTracking)
        return;
    qCDebug(lcQuickPreview) << "Mouse exited view";
    // Slides the strip fully below the lower edge, from where the next entering brings it back.
    animateToolbar(-toolbarHeight);
}

void QuickPreviewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The content, toolbar and handles are placed by hand and not by a layout, so each resize has
    // to place them again.
    layOutHandles();
}

void QuickPreviewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window
    // returns. Only a show made by the application counts as appearing.
    if (!event->spontaneous())
        didAppear();
}

void QuickPreviewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Dark mode is judged by this widget's palette, so rich text is converted again when that
    // changes. applyRichText sets the palette of the child view only, so it does not bring the
    // event back here.
    if (event->type() == QEvent::PaletteChange)
        refreshRichTextAppearance();
}

bool QuickPreviewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_toolbar)
        return QWidget::eventFilter(watched, event);
    // A drag on the strip itself (its buttons take their own presses).
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
            m_toolbarPress = mouse->globalPosition().toPoint();
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The strip is dragged only with the left button still held after a press on it, with a
        // handler installed and with an item to detach.
        if (!m_toolbarPress || !(mouse->buttons() & Qt::LeftButton) || !detachHandler || !m_item)
            break;
        const QPoint pointer = mouse->globalPosition().toPoint();
        // The distance is the sum of both directions: 6 across and 4 down count as 10. Below the
        // limit the press is kept, so a slow drag still gets there.
        if ((pointer - *m_toolbarPress).manhattanLength() < detachDistance)
            break;
        // Cleared before the handler runs, so one drag detaches at most once.
        m_toolbarPress.reset();
        // The host may close the preview in the handler.
        const auto handler = detachHandler;
        handler(m_item, pointer);
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_toolbarPress.reset();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// MARK: - Actions

void QuickPreviewController::copyCurrentItem()
{
    qCDebug(lcQuickPreview) << "Copy action triggered";
    // The actions do nothing without an item or a handler. The item is the one from the last
    // loadPreview, whichever form it is shown in.
    if (m_item && copyHandler)
        copyHandler(m_item);
}

void QuickPreviewController::shareCurrentItem(QWidget* sender)
{
    qCDebug(lcQuickPreview) << "Share action triggered";
    // The sender goes along so that the host can tell which widget asked and place its share menu
    // by it.
    if (m_item && shareHandler)
        shareHandler(m_item, sender);
}

void QuickPreviewController::openCurrentItemInPinnedWindow()
{
    qCDebug(lcQuickPreview) << "Open in pinned window action triggered";
    // Unlike a drag on the toolbar, this passes no pointer position.
    if (m_item && openInPinnedWindowHandler)
        openInPinnedWindowHandler(m_item);
}
