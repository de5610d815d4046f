/*
 * Builds the clipboard viewer window: a sidebar of items and their types, a preview of the
 * selected type, and an inspector with metadata and a hex dump. The model's signals rebuild the
 * sidebar, and showSelection then hands the selected entry to both panes and moves the list's
 * highlight to match. The selection is kept as an entry ID, so it can outlive a rebuild of the
 * rows, and m_rebuilding mutes the list's signals while code changes it. Polling starts when the
 * window is shown or activated and stops when it is hidden or closed. The hex dump is a text view
 * of its own, with cursor, selection and drag.
 */
#include "Velmo/PasteboardViewer/PasteboardViewerScreen.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FileManager.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/InterfaceUtilities.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLocale>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyleHints>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QPointer>
#include <QDBusConnection>
#include <QToolButton>
#include <QTreeView>
#include <QVarLengthArray>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using platform::localized;

namespace {

constexpr double pollInterval = 0.25;
// Data roles of the sidebar rows. Entry rows carry an ID and a subtitle; header rows carry a
// subtitle and headerRole but no ID, and that missing ID is how the selection and context menu
// handlers know to ignore them.
constexpr int entryIDRole = Qt::UserRole + 1;
constexpr int subtitleRole = Qt::UserRole + 2;
constexpr int headerRole = Qt::UserRole + 3;

// The key is read as Latin-1 and the English text as UTF-8, so characters outside Latin-1 may
// stand in the English text but not in the key.
QString text(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

QFont fixedFont(double pointSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(pointSize);
    return font;
}

// A placeholder: a theme icon, a title and an optional description, centred.
QWidget* makePlaceholder(const QString& iconName, const QString& title, const QString& description,
                         QLabel** iconOut = nullptr, QLabel** titleOut = nullptr, QLabel** descriptionOut = nullptr)
{
    // The widget has no parent yet: the caller must put it into a stack or layout, which takes
    // ownership. The labels handed out through the optional pointers belong to this widget and
    // live as long as it does.
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->addStretch();
    auto* icon = new QLabel;
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(QIcon::fromTheme(iconName).pixmap(48, 48));
    auto* titleLabel = new QLabel(title);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    titleLabel->setFont(bold);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    auto* descriptionLabel = new QLabel(description);
    descriptionLabel->setAlignment(Qt::AlignCenter);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setForegroundRole(QPalette::PlaceholderText);
    // An empty description still gets its label, merely hidden, so a caller that asked for the
    // pointer can fill it later. It must then show the label itself, as rebuildSidebar does.
    descriptionLabel->setVisible(!description.isEmpty());
    layout->addWidget(icon);
    layout->addWidget(titleLabel);
    layout->addWidget(descriptionLabel);
    layout->addStretch();
    if (iconOut)
        *iconOut = icon;
    if (titleOut)
        *titleOut = titleLabel;
    if (descriptionOut)
        *descriptionOut = descriptionLabel;
    return widget;
}

// Sidebar rows: the type in bold over its subtitle (two lines at most); item
// headers: the title over a smaller one-line summary.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Works in two layers: the style draws the row's background and selection, then the two texts
    // are painted over it. The margins, gaps and font scale used here must match sizeHint, or text
    // would overlap the next row or leave a hole.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString first = opt.text;
        const QString second = index.data(subtitleRole).toString();
        // The title is already saved in `first`; with the text left in place the style would draw
        // it a second time under ours.
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const bool header = index.data(headerRole).toBool();
        const QRect rect = opt.rect.adjusted(6, 4, -6, -4);
        QFont top = opt.font;
        top.setBold(true);
        QFont bottom = opt.font;
        if (header)
            bottom.setPointSizeF(bottom.pointSizeF() * 0.85);
        const QFontMetrics topMetrics(top);
        const QFontMetrics bottomMetrics(bottom);
        const bool selected = opt.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(top);
        painter->drawText(QRect(rect.left(), rect.top(), rect.width(), topMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          topMetrics.elidedText(first, Qt::ElideMiddle, rect.width()));
        painter->setFont(bottom);
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        // The rectangle of an entry row is two lines high even when sizeHint counted one, in which
        // case the subtitle just fills its first line. A longer subtitle wraps and is clipped
        // after the second line, while a header's summary is elided.
        const int lines = header ? 1 : 2;
        const QRect below(rect.left(), rect.top() + topMetrics.height() + (header ? 2 : 4), rect.width(),
                          bottomMetrics.height() * lines);
        if (header)
            painter->drawText(below, Qt::AlignLeft | Qt::AlignTop, bottomMetrics.elidedText(second, Qt::ElideRight, rect.width()));
        else
            painter->drawText(below, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, second);
        painter->restore();
    }

    // Adds up what paint uses: 4 px above and 4 below (the 8), the bold line, a gap of 2 or 4, and
    // one or two lines of subtitle. Entry rows therefore differ in height, which is why the
    // sidebar turns uniform row heights off.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool header = index.data(headerRole).toBool();
        QFont top = option.font;
        top.setBold(true);
        QFont bottom = option.font;
        if (header)
            bottom.setPointSizeF(bottom.pointSizeF() * 0.85);
        const QFontMetrics bottomMetrics(bottom);
        int lines = 1;
        if (!header) {
            // The 12 is the 6 px margin on either side in paint. A rectangle 252 wide wraps the
            // subtitle at 240; with no width known yet 240 is assumed, and a row 90 wide is
            // measured at 100 rather than 78.
            const int width = std::max(100, option.rect.width() > 0 ? option.rect.width() - 12 : 240);
            const QRect bound = bottomMetrics.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap,
                                                           index.data(subtitleRole).toString());
            // Whatever is taller than one line counts as two, so a subtitle that would wrap to
            // five lines still gets a row of two.
            lines = bound.height() > bottomMetrics.height() ? 2 : 1;
        }
        return {200, 8 + QFontMetrics(top).height() + (header ? 2 : 4) + lines * bottomMetrics.height()};
    }
};

} // namespace

// MARK: - Rules

namespace pasteboardviewer {

// Keeps the current selection while its ID still occurs in some item. Otherwise it falls back to
// the first entry of the first item. The result is empty when there are no items, and also when
// the first item has no entries, even if a later one has some.
std::optional<QString> upkeepSelection(const QList<PasteboardViewerItem>& items, const std::optional<QString>& current)
{
    if (items.isEmpty())
        return std::nullopt;
    if (current)
        for (const auto& item : items)
            for (const auto& entry : item.entries)
                if (entry.id == *current)
                    return current;
    if (items.first().entries.isEmpty())
        return std::nullopt;
    return items.first().entries.first().id;
}

// Finds how many bytes fit a row of this width. A row of n bytes takes 4n + 7 characters, so 7
// come off, the rest is divided by 4, and the count is rounded down to a multiple of 4. At 600 px
// and 7 px a character: 85 characters, 78 left, 19 bytes, rounded to 16. The result lies between 4
// and 32. PasteboardViewerHexDumpView::sizeHint uses the same formula the other way round.
int rawBytesPerRow(double width, double characterWidth)
{
    // Written as negations so that NaN is caught along with zero and negative values. 8 bytes
    // stand in until a real width is known, as in the hex dump's constructor.
    if (!(width > 0) || !(characterWidth > 0))
        return 8;
    const int characters = int(width / characterWidth);
    const int m = characters - 7;
    // Fewer than 32 characters cannot hold 8 bytes, so the row drops to 4, the least there is. It
    // stays at 4 however narrow the view gets.
    if (m < 32)
        return 4;
    return std::min(32, (m / 4) / 4 * 4);
}

// The one rule for what a URL may do: web and mail addresses go to the URL opener, local files are
// shown in the file manager rather than opened, and other schemes are refused, as is a file URL
// without a path. Both the Open button's state and open() ask this function, so they agree.
URLOpening urlOpening(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        return URLOpening::browser;
    if (url.isLocalFile() && !url.toLocalFile().isEmpty())
        return URLOpening::fileManager;
    return URLOpening::refused;
}

} // namespace pasteboardviewer

// MARK: - Drop overlay

class PasteboardViewerDropOverlay : public QWidget {
public:
    // Hidden until setDropTargeted shows it. It lies over the panes, so it lets mouse events
    // through to them.
    explicit PasteboardViewerDropOverlay(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("dropOverlay"));
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = palette().color(QPalette::Highlight);
        // A 2-px line drawn inside a rectangle inset 4 from every edge.
        painter.setPen(QPen(accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(5, 5, -5, -5), 10, 10);

        QFont font = this->font();
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        const QString label = text("pasteboard-viewer.drop-prompt", "Drop to inspect dragged content");
        const QFontMetrics metrics(font);
        const QSize iconSize(metrics.height(), metrics.height());
        const int contentWidth = iconSize.width() + 6 + metrics.horizontalAdvance(label);
        // The 28 is 14 px of padding on the left and right and the 16 is 8 px above and below; the
        // origin further down starts at the same 14 and 8. Change them together or the label sits
        // off centre.
        const QSizeF capsule(contentWidth + 28, metrics.height() + 16);
        const QRectF capsuleRect((width() - capsule.width()) / 2, height() - 16 - capsule.height(), capsule.width(),
                                 capsule.height());
        QColor fill = palette().color(QPalette::Window);
        fill.setAlphaF(0.85);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(capsuleRect, capsule.height() / 2, capsule.height() / 2);
        const QIcon icon = QIcon::fromTheme(QStringLiteral("input-mouse"));
        const QPointF origin(capsuleRect.left() + 14, capsuleRect.top() + 8);
        icon.paint(&painter, QRect(origin.toPoint(), iconSize));
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QRectF(origin.x() + iconSize.width() + 6, origin.y(), metrics.horizontalAdvance(label) + 1,
                                metrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, label);
    }
};

// MARK: - Detail

void PasteboardViewerImageView::setImage(std::shared_ptr<const QImage> image)
{
    // The image is shared with the entry's preview, not copied. A null pointer is allowed:
    // imageRect is then empty and nothing is painted.
    m_image = std::move(image);
    update();
}

// The largest rectangle of the image's proportions that fits the view, centred. It enlarges as
// well as shrinks: an image of 100 × 50 in a view of 400 × 400 becomes 400 × 200, placed at (0,
// 100).
QRect PasteboardViewerImageView::imageRect() const
{
    if (!m_image || m_image->isNull())
        return {};
    const QSize fitted = m_image->size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void PasteboardViewerImageView::paintEvent(QPaintEvent*)
{
    if (!m_image || m_image->isNull())
        return;
    QPainter painter(this);
    // Small images keep their pixels sharp when enlarged.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, m_image->width() > 16 || m_image->height() > 16);
    painter.drawImage(imageRect(), *m_image);
}

// Adds the stack's pages in a fixed order: 0 placeholder, 1 text, 2 URL, 3 image. setEntry picks
// pages by these numbers and counts on the PDF view, added when first needed, becoming page 4. A
// page inserted here shifts them.
PasteboardViewerDetailView::PasteboardViewerDetailView(std::function<void(const QUrl&)> openURL,
                                                       std::function<void(const QString&)> revealFile, QWidget* parent)
    : QWidget(parent)
    , m_openURL(std::move(openURL))
    , m_revealFile(std::move(revealFile))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget;
    layout->addWidget(m_stack);

    m_stack->addWidget(makePlaceholder(QStringLiteral("edit-paste"), text("pasteboard-viewer.select-type-title", "Select a type"),
                                       text("pasteboard-viewer.select-type-subtitle", "Choose a type to preview its content.")));

    auto* textPage = new QWidget;
    auto* textLayout = new QVBoxLayout(textPage);
    textLayout->setSpacing(12);
    m_textTitle = new QLabel;
    m_textTitle->setTextFormat(Qt::PlainText);
    QFont headline = m_textTitle->font();
    headline.setBold(true);
    m_textTitle->setFont(headline);
    m_textView = new QPlainTextEdit;
    m_textView->setReadOnly(true);
    // With drops turned off here, a drag over the text goes on to the window, whose handlers
    // inspect it.
    m_textView->setAcceptDrops(false);
    m_textView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_textView->setFrameShape(QFrame::NoFrame);
    textLayout->addWidget(m_textTitle);
    textLayout->addWidget(m_textView, 1);
    m_stack->addWidget(textPage);

    auto* urlPage = new QWidget;
    auto* urlLayout = new QVBoxLayout(urlPage);
    urlLayout->setSpacing(12);
    m_urlLabel = new QLabel;
    // QLabel by default guesses whether its text is markup. Plain text shows a URL from the
    // clipboard character by character, even if it contains tags.
    m_urlLabel->setTextFormat(Qt::PlainText);
    m_urlLabel->setFont(fixedFont(13));
    m_urlLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_urlLabel->setWordWrap(false);
    auto* urlScroll = new QScrollArea;
    urlScroll->setWidget(m_urlLabel);
    // The scroll area leaves the label at its own size so that a long URL scrolls sideways.
    // Nothing else resizes the label, so setEntry must call adjustSize after each new text.
    urlScroll->setWidgetResizable(false);
    urlScroll->setFrameShape(QFrame::NoFrame);
    urlScroll->setMaximumHeight(QFontMetrics(fixedFont(13)).height() * 2 + 24);
    m_openButton = new QPushButton(text("common.open", "Open"));
    connect(m_openButton, &QPushButton::clicked, this, &PasteboardViewerDetailView::open);
    m_openMessage = new QLabel;
    m_openMessage->setTextFormat(Qt::PlainText);
    m_openMessage->setWordWrap(true);
    m_openMessage->setForegroundRole(QPalette::PlaceholderText);
    urlLayout->addWidget(urlScroll);
    urlLayout->addWidget(m_openButton, 0, Qt::AlignLeft);
    urlLayout->addWidget(m_openMessage);
    urlLayout->addStretch();
    m_stack->addWidget(urlPage);

    m_imageView = new PasteboardViewerImageView;
    auto* imagePage = new QWidget;
    auto* imageLayout = new QVBoxLayout(imagePage);
    imageLayout->addWidget(m_imageView);
    m_stack->addWidget(imagePage);

    // The PDF view is made when a PDF is first shown: Qt's view starts a
    // render thread of its own.
    m_pdfDocument = new QPdfDocument(this);
}

// Fills the page for the entry's kind first and then brings it to the front. No entry means the
// placeholder.
void PasteboardViewerDetailView::setEntry(const std::optional<PasteboardViewerEntry>& entry)
{
    using Kind = PasteboardViewerPreview::Kind;
    // Leaving a PDF, even for another PDF: the document reads from the buffer, so it has to be
    // closed before the buffer is freed.
    if (m_page == Page::pdf) {
        m_pdfDocument->close();
        m_pdfBuffer.reset();
    }
    if (!entry) {
        m_page = Page::placeholder;
        m_stack->setCurrentIndex(0);
        return;
    }
    const PasteboardViewerPreview& preview = entry->preview;
    switch (preview.kind) {
    case Kind::text:
    case Kind::binary: {
        // Text and hex dumps share a page and differ in the title and in the font size, 12 points
        // for a dump and 13 for text.
        const bool binary = preview.kind == Kind::binary;
        QString title = binary ? text("pasteboard-viewer.raw-bytes", "Raw Bytes") : preview.label;
        // Both byte counts are 0 unless the preview sets them, so an uncut preview keeps its plain
        // title. The note goes after the format's name, or after the dash alone when the label is
        // empty.
        if (preview.isCut())
            title += QStringLiteral(" \u2014 ")
                + platform::formatLocalized(text("pasteboard-viewer.text-preview-truncated", "Showing the first %@ of %@."),
                                            {pasteboardpreview::byteCountText(preview.shownBytes),
                                             pasteboardpreview::byteCountText(preview.totalBytes)});
        m_textTitle->setText(title);
        m_textTitle->setVisible(!title.isEmpty());
        m_textView->setFont(fixedFont(binary ? 12 : 13));
        m_textView->setPlainText(preview.value);
        m_page = Page::text;
        m_stack->setCurrentIndex(1);
        return;
    }
    case Kind::url: {
        // The parsed URL is kept because open() works from it when the button is clicked, not from
        // the label's text.
        m_url = QUrl(preview.value);
        m_urlLabel->setText(preview.value);
        m_urlLabel->adjustSize();
        m_openMessage->clear();
        const auto opening = pasteboardviewer::urlOpening(m_url);
        m_openButton->setEnabled(opening != pasteboardviewer::URLOpening::refused);
        m_openButton->setToolTip(opening == pasteboardviewer::URLOpening::refused
                                     ? text("pasteboard-viewer.open-refused",
                                            "Only web and mail addresses open from here; other kinds of links could start programs.")
                                     : QString());
        m_page = Page::url;
        m_stack->setCurrentIndex(2);
        return;
    }
    case Kind::image:
        m_imageView->setImage(preview.image);
        m_page = Page::image;
        m_stack->setCurrentIndex(3);
        return;
    case Kind::pdf:
        // Made once and then kept: later PDFs reuse the view and the document and change just the
        // buffer. Being the fifth page added, it has index 4.
        if (!m_pdfView) {
            m_pdfView = new QPdfView;
            m_pdfView->setDocument(m_pdfDocument);
            m_pdfView->setPageMode(QPdfView::PageMode::MultiPage);
            m_pdfView->setZoomMode(QPdfView::ZoomMode::FitToWidth);
            m_stack->addWidget(m_pdfView);
        }
        // Order matters: QBuffer takes new data only while closed, and the document needs a device
        // that is open for reading. The buffer is a member because the document goes on reading
        // from it after load returns. It holds its own reference to the bytes, so the entry may go
        // away.
        m_pdfBuffer = std::make_unique<QBuffer>();
        m_pdfBuffer->setData(preview.pdfData);
        m_pdfBuffer->open(QIODevice::ReadOnly);
        m_pdfDocument->load(m_pdfBuffer.get());
        m_page = Page::pdf;
        m_stack->setCurrentIndex(4);
        return;
    }
}

// Classifies the URL again instead of relying on the button being disabled, so a call from
// elsewhere obeys the same rule. The functions given to the constructor, when set, replace the
// platform's calls.
void PasteboardViewerDetailView::open()
{
    switch (pasteboardviewer::urlOpening(m_url)) {
    case pasteboardviewer::URLOpening::browser:
        // A failed opening is reported under the button as the error's description; a successful
        // one clears what an earlier failure left there.
        try {
            if (m_openURL)
                m_openURL(m_url);
            else
                platform::openURL(m_url);
            m_openMessage->clear();
        } catch (const platform::Error& error) {
            m_openMessage->setText(error.localizedDescription());
        }
        return;
    case pasteboardviewer::URLOpening::fileManager:
        m_openMessage->clear();
        if (m_revealFile) {
            m_revealFile(m_url.toLocalFile());
        } else {
            // The callback can come after this view has been destroyed. QPointer turns null with
            // the label, so a late failure is dropped instead of writing to freed memory.
            QPointer<QLabel> message(m_openMessage);
            platform::revealInFileManager({m_url.toLocalFile()}, QDBusConnection::sessionBus(), {},
                                          [message](const QString& reason) {
                                              if (message)
                                                  message->setText(
                                                      text("pasteboard-viewer.file-manager-failed",
                                                           "The file manager could not show the file: %@")
                                                          .replace(QStringLiteral("%@"), reason));
                                          });
        }
        return;
    case pasteboardviewer::URLOpening::refused:
        return;
    }
}

// MARK: - Hex dump

PasteboardViewerHexDumpView::PasteboardViewerHexDumpView(QWidget* parent)
    : QWidget(parent)
{
    // The width hint is ignored, so a long row does not force the pane wide: the view takes the
    // width it gets and derives its height from that through heightForWidth.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    measureFont();
    // Even without bytes this leaves one row, the "No data" line, because splitting a string gives
    // at least one part. selectAll and the key handling's last-row lookups build on m_rows having
    // a row.
    reflow(pasteboardviewer::rawBytesPerRow(0, m_characterWidth));
}

// Takes the cell size from the font and decides whether rows can be drawn as bare glyphs. Width
// and line height are kept at 1 or more because other methods divide by them. The function leaves
// early, with m_drawsGlyphs false, as soon as the font fails a test; drawRow then falls back to
// drawText.
void PasteboardViewerHexDumpView::measureFont()
{
    const QFontMetrics metrics(font());
    m_characterWidth = std::max(1.0, QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0')));
    m_lineHeight = std::max(1, metrics.lineSpacing());
    m_ascent = metrics.ascent();

    m_rawFont = QRawFont::fromFont(font());
    m_drawsGlyphs = false;
    if (!m_rawFont.isValid())
        return;
    QString printable;
    // The table covers space to tilde, 95 characters, and is indexed by code minus 0x20: "A"
    // (0x41) is at 33. drawRow uses the same offset.
    for (char c = 0x20; c <= 0x7E; ++c)
        printable += QLatin1Char(c);
    const QList<quint32> glyphs = m_rawFont.glyphIndexesForString(printable);
    if (glyphs.size() != qsizetype(m_glyphs.size()))
        return;
    const QList<QPointF> advances = m_rawFont.advancesForGlyphIndexes(glyphs);
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        const bool space = i == 0;
        // Glyph 0 means the font lacks the character; for the space that does not matter because
        // it is not drawn. The width must equal the cell's to within 0.01 px, or glyphs placed on
        // the grid would drift from where the selection and mouse positions assume them.
        if ((!space && glyphs[i] == 0) || std::abs(advances.value(i).x() - m_characterWidth) > 0.01)
            return;
        m_glyphs[size_t(i)] = glyphs[i];
    }
    m_drawsGlyphs = true;
}

// Draws one row at its place in the view with the painter's current pen. paintEvent calls it twice
// for a selected row, in two colours.
void PasteboardViewerHexDumpView::drawRow(QPainter& painter, int row) const
{
    const QString& line = m_rows[row];
    const double baseline = row * m_lineHeight + m_ascent;
    // The glyph table holds printable ASCII, so a row with another character, such as an accented
    // letter in a translated line, has to go through drawText. This test also keeps the table
    // lookup below within bounds.
    const bool printable = std::all_of(line.begin(), line.end(), [](QChar c) { return c >= u' ' && c <= u'~'; });
    if (!m_drawsGlyphs || !printable) {
        painter.drawText(QPointF(0, baseline), line);
        return;
    }
    // One glyph a cell, spaces left out: no shaping, no layout.
    QVarLengthArray<quint32, 160> glyphs;
    // 160 cells fit without a heap allocation: the widest row of bytes, 32 of them, has 4 × 32 + 7
    // = 135 characters. Longer lines still work but allocate.
    QVarLengthArray<QPointF, 160> positions;
    for (qsizetype column = 0; column < line.size(); ++column) {
        const char16_t c = line[column].unicode();
        if (c == u' ')
            continue;
        glyphs.append(m_glyphs[c - u' ']);
        positions.append(QPointF(column * m_characterWidth, baseline));
    }
    if (glyphs.isEmpty())
        return;
    // setRawData does not copy: the run points into the two arrays, which must stay alive and
    // unchanged until drawGlyphRun has returned.
    QGlyphRun run;
    run.setRawFont(m_rawFont);
    run.setRawData(glyphs.constData(), positions.constData(), int(glyphs.size()));
    painter.drawGlyphRun(QPointF(), run);
}

// Replaces the dump. The rows are laid out for the present width, and the layout is told because
// another number of bytes can mean another height.
void PasteboardViewerHexDumpView::setBytes(const QByteArray& bytes, qsizetype limit)
{
    m_bytes = bytes;
    m_limit = limit;
    reflow(pasteboardviewer::rawBytesPerRow(width(), m_characterWidth));
    updateGeometry();
}

// Rebuilds the rows for this row length. Cursor and anchor are row and column numbers and would
// point at other bytes in the new rows, so the selection is dropped. Callers therefore avoid it
// when the length stays the same.
void PasteboardViewerHexDumpView::reflow(int bytesPerRow)
{
    m_bytesPerRow = bytesPerRow;
    const QString dump = pasteboardpreview::hexDump(m_bytes, m_limit, m_bytesPerRow);
    m_rows = dump.split(QLatin1Char('\n'));
    setAccessibleDescription(dump);
    m_anchor = m_cursor = {};
    update();
}

// Counts the rows hexDump would give without building them, as layouts may ask for many widths.
// The two must agree or the view's height is wrong. 20 bytes at 16 a row round up to 2 rows; a cut
// dump of 4096 bytes has 256 rows plus 2 for the header line and the empty line. No bytes count as
// the one "No data" row.
int PasteboardViewerHexDumpView::rowCount(int bytesPerRow) const
{
    const qsizetype count = std::min<qsizetype>(m_bytes.size(), std::max<qsizetype>(0, m_limit));
    if (count == 0)
        return 1;
    const int truncation = m_bytes.size() > m_limit ? 2 : 0;
    return int((count + bytesPerRow - 1) / bytesPerRow) + truncation;
}

// Answers for a width the view may never get, so it computes everything from the argument and
// leaves the rows as they are.
int PasteboardViewerHexDumpView::heightForWidth(int width) const
{
    return rowCount(pasteboardviewer::rawBytesPerRow(width, m_characterWidth)) * m_lineHeight;
}

// The width of the present row length, 4n + 7 characters: 71 for 16 bytes. Rounding up matters,
// since rawBytesPerRow rounds down and would otherwise lose a character and answer with a shorter
// row.
QSize PasteboardViewerHexDumpView::sizeHint() const
{
    const int width = int(std::ceil((4 * m_bytesPerRow + 7) * m_characterWidth));
    return {width, heightForWidth(width)};
}

QSize PasteboardViewerHexDumpView::minimumSizeHint() const
{
    return {0, m_lineHeight};
}

void PasteboardViewerHexDumpView::changeEvent(QEvent* event)
{
    // The measurements come first because the row length depends on the new character width. The
    // inspector's setFont after construction takes this path too.
    if (event->type() == QEvent::FontChange) {
        measureFont();
        reflow(pasteboardviewer::rawBytesPerRow(width(), m_characterWidth));
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void PasteboardViewerHexDumpView::resizeEvent(QResizeEvent* event)
{
    // The height for each width is already known to the layout: only the
    // rows change.
    const int perRow = pasteboardviewer::rawBytesPerRow(width(), m_characterWidth);
    // Skipping the rebuild while the row length is unchanged also keeps the selection through
    // small changes of width.
    if (perRow != m_bytesPerRow)
        reflow(perRow);
    QWidget::resizeEvent(event);
}

// Draws just the rows the exposed rectangle touches. A selected stretch is painted on top: the
// highlight covers the normal text, then the same row is drawn again in the highlight's text
// colour, clipped to the selected cells.
void PasteboardViewerHexDumpView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect exposed = event->rect();
    const int first = std::max(0, exposed.top() / m_lineHeight);
    const int last = std::min(int(m_rows.size()) - 1, exposed.bottom() / m_lineHeight);
    const auto [start, end] = std::minmax(m_anchor, m_cursor);
    const QColor textColor = palette().color(foregroundRole());
    const QColor highlight = palette().color(QPalette::Highlight);
    const QColor highlightedText = palette().color(QPalette::HighlightedText);
    painter.setPen(textColor);
    for (int row = first; row <= last; ++row) {
        drawRow(painter, row);
        if (start == end || row < start.row || row > end.row)
            continue;
        // A selected line break shows as one more selected cell.
        const int from = row == start.row ? start.column : 0;
        // `to` is one past the last selected column. If the selection continues on the next row, a
        // row of 71 characters is filled up to 72, the extra cell standing for the line break.
        const int to = row == end.row ? end.column : int(m_rows[row].size()) + 1;
        const QRectF selected(from * m_characterWidth, row * m_lineHeight, (to - from) * m_characterWidth, m_lineHeight);
        painter.fillRect(selected, highlight);
        painter.save();
        painter.setClipRect(selected);
        painter.setPen(highlightedText);
        drawRow(painter, row);
        painter.restore();
    }
    // The cursor is a bar 1 px wide at the left edge of its column, shown while the view has the
    // focus.
    if (hasFocus() && !m_rows.isEmpty()) {
        const double x = m_cursor.column * m_characterWidth;
        painter.fillRect(QRectF(x, m_cursor.row * m_lineHeight, 1, m_lineHeight), textColor);
    }
    m_paintedBytesPerRow = m_bytesPerRow;
}

// Maps a point to the nearest boundary between characters, not to the cell under it: with cells of
// 7 px, x = 17 gives column 2 and x = 18 gives 3. A column may equal the row's length, meaning
// after its last character. Points above the dump give its start and points below it its end, so
// dragging outside selects up to there.
PasteboardViewerHexDumpView::Position PasteboardViewerHexDumpView::positionAt(QPointF point) const
{
    if (m_rows.isEmpty())
        return {};
    if (point.y() < 0)
        return {0, 0};
    const int row = int(point.y() / m_lineHeight);
    if (row >= m_rows.size())
        return {int(m_rows.size()) - 1, int(m_rows.last().size())};
    const int column = int(std::lround(point.x() / m_characterWidth));
    return {row, std::clamp(column, 0, int(m_rows[row].size()))};
}

// The selection runs from the smaller position up to but not including the larger, whichever of
// the two is the anchor. From row 0, column 5 to row 2, column 3 it joins row 0 from column 5, the
// whole of row 1 and the first 3 characters of row 2.
QString PasteboardViewerHexDumpView::selectedText() const
{
    const auto [start, end] = std::minmax(m_anchor, m_cursor);
    if (start == end)
        return {};
    if (start.row == end.row)
        return m_rows[start.row].mid(start.column, end.column - start.column);
    QStringList lines{m_rows[start.row].mid(start.column)};
    for (int row = start.row + 1; row < end.row; ++row)
        lines << m_rows[row];
    lines << m_rows[end.row].left(end.column);
    return lines.join(QLatin1Char('\n'));
}

void PasteboardViewerHexDumpView::selectAll()
{
    m_anchor = {};
    m_cursor = {int(m_rows.size()) - 1, int(m_rows.last().size())};
    update();
}

void PasteboardViewerHexDumpView::copy() const
{
    // With nothing selected the clipboard keeps what it has instead of being overwritten with an
    // empty text.
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

// Places the cursor. Extending leaves the anchor where it was, so the selection stretches between
// the two; otherwise both move together and the selection is gone.
void PasteboardViewerHexDumpView::moveCursor(Position position, bool extend)
{
    m_cursor = position;
    if (!extend)
        m_anchor = position;
    update();
    // Keep the cursor in sight when the dump scrolls.
    for (QWidget* parent = parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent)) {
            // ensureVisible wants coordinates of the scrolled widget, not of this view, which can
            // lie several levels inside it. The point is the middle of the row, with a margin of
            // one line height, so the whole row comes into sight.
            const QPoint point = mapTo(area->widget(), QPoint(int(m_cursor.column * m_characterWidth),
                                                             m_cursor.row * m_lineHeight + m_lineHeight / 2));
            area->ensureVisible(point.x(), point.y(), 0, m_lineHeight);
            break;
        }
    }
}

// A press has three outcomes: a third click selects the row, a press inside the selection waits to
// see whether it becomes a drag, and any other press starts a selection. The flag left by a double
// click is cleared by the next press whatever that turns out to be, so it counts once.
void PasteboardViewerHexDumpView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const Position position = positionAt(event->position());
    // A third click soon after a double click, where it was: the whole row.
    const bool tripleClick = std::exchange(m_afterDoubleClick, false)
        && event->timestamp() - m_doubleClickTimestamp < ulong(QGuiApplication::styleHints()->mouseDoubleClickInterval())
        && (event->position().toPoint() - m_doubleClickPoint).manhattanLength() < QApplication::startDragDistance();
    if (tripleClick) {
        // The cursor goes to the start of the next row so that the line break is part of the
        // selection. The last row has no break and ends at its own length.
        m_anchor = {position.row, 0};
        m_cursor = position.row + 1 < m_rows.size() ? Position{position.row + 1, 0}
                                                      : Position{position.row, int(m_rows[position.row].size())};
        m_mayDrag = m_selecting = false;
        update();
        return;
    }
    // std::minmax returns references to m_anchor and m_cursor themselves. The bounds must be used
    // before moveCursor, further down, changes those members.
    const auto [start, end] = std::minmax(m_anchor, m_cursor);
    m_pressPoint = event->position().toPoint();
    // Inside the selection nothing moves yet, because the selection has to survive until a drag
    // can start. With Shift held the press extends the selection instead. The end is exclusive, so
    // a press right at it starts a new selection.
    m_mayDrag = hasSelection() && !(event->modifiers() & Qt::ShiftModifier) && start <= position && position < end;
    m_selecting = !m_mayDrag;
    if (m_selecting)
        moveCursor(position, event->modifiers() & Qt::ShiftModifier);
}

// Either turns a waiting press into a drag or extends the selection to the pointer. Movements
// shorter than the system's drag distance are ignored, so an unsteady click does not start a drag.
void PasteboardViewerHexDumpView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    if (m_mayDrag) {
        if ((event->position().toPoint() - m_pressPoint).manhattanLength() < QApplication::startDragDistance())
            return;
        // Cleared before exec, which does not return until the drag is over; a stale flag would
        // make the next move start another drag. The drag owns its mime data, and Qt disposes of
        // the drag object.
        m_mayDrag = false;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setText(selectedText());
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction);
        return;
    }
    if (m_selecting)
        moveCursor(positionAt(event->position()), true);
}

// Ends the gesture. A press in the selection that did not become a drag now acts as a plain click:
// the cursor goes there and the selection is cleared.
void PasteboardViewerHexDumpView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    if (m_mayDrag)  // a click in the selection without a drag
        moveCursor(positionAt(event->position()), false);
    m_mayDrag = false;
    m_selecting = false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Where the desktop has a separate mouse selection, the selected text is offered there for
    // pasting with the middle button. The ordinary clipboard, the one normally shown in this
    // window, is not touched.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

// Half a cell is taken off the pointer's x because positionAt rounds to the nearest boundary. With
// cells of 7 px, x = 20 would round to column 3; 16.5 gives 2, the cell from 14 to 21 that was
// really hit.
void PasteboardViewerHexDumpView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_rows.isEmpty())
        return QWidget::mouseDoubleClickEvent(event);
    // The run of characters between spaces: a byte, an offset, the text column.
    // The character cell under the pointer.
    const Position position = positionAt(event->position() - QPointF(m_characterWidth / 2, 0));
    const QString& line = m_rows[position.row];
    // A click right of the text takes the row's last character. An empty row, such as the one
    // under the header of a cut dump, gives -1 and selects nothing.
    int from = std::min(position.column, int(line.size()) - 1);
    if (from < 0 || line[from].isSpace())
        return;
    int to = from;
    while (from > 0 && !line[from - 1].isSpace())
        --from;
    while (to < line.size() && !line[to].isSpace())
        ++to;
    m_anchor = {position.row, from};
    m_cursor = {position.row, to};
    // Moving the mouse with the second click still held must not change the selected word. The
    // time and place noted below let the next press recognize a triple click.
    m_selecting = false;
    m_afterDoubleClick = true;
    m_doubleClickTimestamp = event->timestamp();
    m_doubleClickPoint = event->position().toPoint();
    update();
}

bool PasteboardViewerHexDumpView::event(QEvent* event)
{
    // Copy and selection keys stay with the dump while it has the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            // Accepting this event makes Qt deliver the keys as an ordinary key press, which
            // keyPressEvent handles, instead of triggering a shortcut of the window.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

// Works out the new position from a copy of the cursor and hands it to moveCursor once at the end,
// where Shift decides between extending and moving. Keys not handled here go to the base class so
// that the window still gets them.
void PasteboardViewerHexDumpView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy)
        return copy();
    if (event == QKeySequence::SelectAll)
        return selectAll();
    if (m_rows.isEmpty())
        return QWidget::keyPressEvent(event);
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    const bool wholeDump = event->modifiers() & Qt::ControlModifier;
    const int rows = int(m_rows.size());
    const auto lineLength = [this](int row) { return int(m_rows[row].size()); };
    Position position = m_cursor;
    switch (event->key()) {
    // Left at the start of a row goes to the end of the row above, and Right at the end of a row
    // to the start of the one below. At either end of the dump the cursor stays put.
    case Qt::Key_Left:
        if (position.column > 0)
            --position.column;
        else if (position.row > 0)
            position = {position.row - 1, lineLength(position.row - 1)};
        break;
    case Qt::Key_Right:
        if (position.column < lineLength(position.row))
            ++position.column;
        else if (position.row + 1 < rows)
            position = {position.row + 1, 0};
        break;
    // The column is limited to the length of the new row. The earlier column is not remembered:
    // going from column 60 to a row of 40 characters and on to a longer one leaves the cursor at
    // 40.
    case Qt::Key_Up:
        if (position.row > 0)
            position = {position.row - 1, std::min(position.column, lineLength(position.row - 1))};
        break;
    case Qt::Key_Down:
        if (position.row + 1 < rows)
            position = {position.row + 1, std::min(position.column, lineLength(position.row + 1))};
        break;
    case Qt::Key_Home:
        position = wholeDump ? Position{} : Position{position.row, 0};
        break;
    case Qt::Key_End:
        position = wholeDump ? Position{rows - 1, lineLength(rows - 1)} : Position{position.row, lineLength(position.row)};
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    moveCursor(position, extend);
}

void PasteboardViewerHexDumpView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copyAction = menu.addAction(::text("common.copy", "Copy"), this, &PasteboardViewerHexDumpView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    menu.addSeparator();
    QAction* selectAllAction = menu.addAction(::text("common.select-all", "Select All"), this,
                                              &PasteboardViewerHexDumpView::selectAll);
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

// paintEvent shows the cursor bar depending on the focus, so gaining it and losing it both need a
// repaint.
void PasteboardViewerHexDumpView::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void PasteboardViewerHexDumpView::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

// MARK: - Inspector

PasteboardViewerInspector::PasteboardViewerInspector(QWidget* parent)
    : QWidget(parent)
{
    // Two pages: 0 is the placeholder and 1 the scrolled details. showsPlaceholder and setEntry
    // rely on these numbers.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget;
    outer->addWidget(m_stack);
    m_stack->addWidget(makePlaceholder(QStringLiteral("edit-paste"), text("pasteboard-viewer.select-type-title", "Select a type"), {}));

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page is as wide as the view and cannot scroll sideways, so a narrower inspector makes
    // the hex dump choose fewer bytes a row rather than run off the edge.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    auto* metadata = new QGroupBox(text("pasteboard-viewer.metadata", "Metadata"));
    auto* form = new QFormLayout(metadata);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    // Clipboard content is shown as plain text, never taken for markup.
    const auto value = [] {
        auto* label = new QLabel;
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    m_type = value();
    m_item = value();
    m_description = value();
    m_size = value();
    form->addRow(text("common.type", "Type"), m_type);
    form->addRow(text("pasteboard-viewer.item", "Item"), m_item);
    m_descriptionTitle = new QLabel(text("pasteboard-viewer.description", "Description"));
    form->addRow(m_descriptionTitle, m_description);
    form->addRow(text("pasteboard-viewer.size", "Size"), m_size);
    layout->addWidget(metadata);

    auto* raw = new QGroupBox(text("pasteboard-viewer.raw-bytes", "Raw Bytes"));
    auto* rawLayout = new QVBoxLayout(raw);
    m_rawBytes = new PasteboardViewerHexDumpView;
    m_rawBytes->setFont(fixedFont(11));
    m_rawBytes->setAccessibleName(raw->title());
    m_footer = new QLabel;
    m_footer->setWordWrap(true);
    m_footer->setForegroundRole(QPalette::PlaceholderText);
    rawLayout->addWidget(m_rawBytes);
    rawLayout->addWidget(m_footer);
    layout->addWidget(raw);
    layout->addStretch();
    scroll->setWidget(page);
    m_stack->addWidget(scroll);
}

bool PasteboardViewerInspector::showsPlaceholder() const
{
    return m_stack->currentIndex() == 0;
}

// Shows the details when both the item's title and the entry are given, and the placeholder when
// either is missing.
void PasteboardViewerInspector::setEntry(const std::optional<QString>& itemTitle,
                                         const std::optional<PasteboardViewerEntry>& entry)
{
    if (!itemTitle || !entry) {
        m_stack->setCurrentIndex(0);
        return;
    }
    m_type->setText(pasteboardpreview::shownTypeName(entry->type));
    m_item->setText(*itemTitle);
    // A description that is missing or just repeats the identifier would add nothing, so the row's
    // label and value are hidden together.
    const bool describes = entry->typeDescription && *entry->typeDescription != entry->type;
    m_description->setText(entry->typeDescription.value_or(QString()));
    m_description->setVisible(describes);
    m_descriptionTitle->setVisible(describes);
    m_size->setText(entry->dataSize);
    m_rawBytes->setBytes(entry->rawBytesPrefix, PasteboardViewerEntry::rawBytesLimit);
    // The test uses the size of the whole data, not of the prefix the entry keeps for the dump.
    m_footer->setVisible(entry->byteCount > PasteboardViewerEntry::rawBytesLimit);
    // The full size chooses between singular and plural and fills %lld. The limit then goes into
    // %1, formatted by the user's locale.
    m_footer->setText(platform::localizedCount(QStringLiteral("pasteboard-viewer.binary-preview-truncated"),
                                               QStringLiteral("Showing the first %1 of %lld byte."),
                                               QStringLiteral("Showing the first %1 of %lld bytes."), entry->byteCount)
                          .arg(QLocale().toString(qint64(PasteboardViewerEntry::rawBytesLimit))));
    m_stack->setCurrentIndex(1);
}

// MARK: - Screen

PasteboardViewerScreen::PasteboardViewerScreen(PasteboardViewerEnvironment environment, QWidget* parent)
    : QMainWindow(parent)
    , m_environment(std::move(environment))
    , m_model(m_environment.pasteboard, m_environment.clock)
{
    // Missing parts of the environment are replaced before use: copyType, restoreFrame and
    // saveFrame dereference these pointers without a check.
    if (!m_environment.pasteboard)
        m_environment.pasteboard = platform::Pasteboard::general();
    if (!m_environment.settings)
        m_environment.settings = AppSettings::sharedDefaultsPointer();
    setObjectName(QStringLiteral("PasteboardViewer"));
    setWindowTitle(text("menu.clipboard-viewer", "Clipboard Viewer"));
    setAcceptDrops(true);
    resize(1200, 720);
    interface::closeWithCtrlW(this);

    // Sidebar.
    m_sidebarStack = new QStackedWidget;
    m_emptyState = makePlaceholder(QStringLiteral("edit-paste"), {}, {}, &m_emptyIcon, &m_emptyTitle, &m_emptyDescription);
    m_sidebarStack->addWidget(m_emptyState);
    m_sidebar = new QTreeView;
    m_sidebar->setHeaderHidden(true);
    m_sidebar->setRootIsDecorated(false);
    m_sidebar->setItemsExpandable(false);
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_sidebar->setItemDelegate(new RowDelegate(m_sidebar));
    m_sidebar->setUniformRowHeights(false);
    m_sidebar->setContextMenuPolicy(Qt::CustomContextMenu);
    m_sidebarModel = new QStandardItemModel(this);
    m_sidebar->setModel(m_sidebarModel);
    m_sidebarStack->addWidget(m_sidebar);
    m_sidebarStack->setMinimumWidth(240);
    // Connected after setModel, because that call gives the view a new selection model and a
    // connection to the old one would stay silent. Changes made by rebuildSidebar and
    // showSelection are skipped through m_rebuilding.
    connect(m_sidebar->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (m_rebuilding || !index.isValid())
            return;
        const QVariant id = index.data(entryIDRole);
        if (id.isValid())
            setSelectedEntryID(id.toString());
    });
    connect(m_sidebar, &QTreeView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_sidebar->indexAt(at);
        if (!index.isValid() || !index.data(entryIDRole).isValid())
            return;
        // Copy here takes the type's name as the row shows it, not the data of that type.
        const QString type = index.data(Qt::DisplayRole).toString();
        QMenu menu;
        connect(menu.addAction(text("common.copy", "Copy")), &QAction::triggered, this, [this, type] { copyType(type); });
        menu.exec(m_sidebar->viewport()->mapToGlobal(at));
    });

    // Detail and inspector.
    m_detail = new PasteboardViewerDetailView(m_environment.openURL, m_environment.revealFile);
    m_inspector = new PasteboardViewerInspector;
    m_inspector->setMinimumWidth(240);
    m_inspector->setMaximumWidth(560);

    m_splitter = new QSplitter(Qt::Horizontal);
    m_splitter->addWidget(m_sidebarStack);
    m_splitter->addWidget(m_detail);
    m_splitter->addWidget(m_inspector);
    // The sidebar and the inspector cannot be dragged shut. The middle pane has the stretch
    // factor, so it absorbs changes of the window's width; the starting widths are 280, 600 and
    // 320.
    m_splitter->setCollapsible(0, false);
    m_splitter->setCollapsible(2, false);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({280, 1200 - 280 - 320, 320});
    setCentralWidget(m_splitter);
    // A child of the window, not of the splitter (which would take it for a pane).
    m_overlay = new PasteboardViewerDropOverlay(this);

    // Toolbar: the source switch in the middle, the inspector toggle.
    auto* toolbar = addToolBar(text("pasteboard-viewer.source", "Clipboard"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    // No menu to hide the toolbar: nothing would bring it back.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    const auto spacer = [] {
        auto* s = new QWidget;
        s->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return s;
    };
    toolbar->addWidget(spacer());
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const auto source : pasteboardviewer::allSources) {
        auto* button = new QToolButton;
        button->setText(pasteboardviewer::title(source));
        button->setCheckable(true);
        button->setChecked(source == m_model.selectedSource());
        group->addButton(button);
        toolbar->addWidget(button);
        // Uses clicked, not toggled: when the model's signal sets the buttons' checked state from
        // code, no new request goes back to the model.
        connect(button, &QToolButton::clicked, this, [this, source] { m_model.setSelectedSource(source); });
        (source == PasteboardViewerSource::general ? m_generalButton : m_dragButton) = button;
    }
    toolbar->addWidget(spacer());
    m_inspectorAction = toolbar->addAction(QIcon::fromTheme(QStringLiteral("view-right-new"),
                                                            QIcon::fromTheme(QStringLiteral("view-split-left-right"))),
                                           text("pasteboard-viewer.inspector", "Inspector"));
    m_inspectorAction->setCheckable(true);
    m_inspectorAction->setChecked(true);
    connect(m_inspectorAction, &QAction::toggled, this, &PasteboardViewerScreen::setShowsInspector);

    connect(&m_model, &PasteboardViewerViewModel::itemsChanged, this, &PasteboardViewerScreen::itemsDidChange);
    connect(&m_model, &PasteboardViewerViewModel::changeCountChanged, this, &PasteboardViewerScreen::updateStatus);
    // The rebuild is needed even if both sources are empty, since the icon and wording of the
    // empty state depend on the source.
    connect(&m_model, &PasteboardViewerViewModel::selectedSourceChanged, this, [this](PasteboardViewerSource source) {
        m_generalButton->setChecked(source == PasteboardViewerSource::general);
        m_dragButton->setChecked(source == PasteboardViewerSource::drag);
        rebuildSidebar();
    });
    // The first fill is made by hand, because the signals connected above report later changes and
    // not the state the model already has. The frame comes last and replaces the size set at the
    // top if one was saved.
    rebuildSidebar();
    updateStatus();
    restoreFrame();
}

PasteboardViewerScreen::~PasteboardViewerScreen() = default;

QAbstractButton* PasteboardViewerScreen::sourceButton(PasteboardViewerSource source) const
{
    return source == PasteboardViewerSource::general ? m_generalButton : m_dragButton;
}

QWidget* PasteboardViewerScreen::dropOverlay() const
{
    return m_overlay;
}

QString PasteboardViewerScreen::statusText() const
{
    return statusBar()->currentMessage();
}

// The way in for a selection from the list or from outside. An unchanged ID ends here, so the
// preview is not rebuilt and the hex dump keeps its own selection.
void PasteboardViewerScreen::setSelectedEntryID(const std::optional<QString>& id)
{
    if (id == m_selectedEntryID)
        return;
    m_selectedEntryID = id;
    showSelection();
}

// The toolbar action and this method call each other. The comparison ends the loop: once the
// action already has the wanted state it is left alone.
void PasteboardViewerScreen::setShowsInspector(bool shows)
{
    m_showsInspector = shows;
    m_inspector->setVisible(shows);
    if (m_inspectorAction->isChecked() != shows)
        m_inspectorAction->setChecked(shows);
}

void PasteboardViewerScreen::itemsDidChange()
{
    // The selection is settled before the rebuild, because rebuildSidebar ends by showing whatever
    // m_selectedEntryID holds.
    m_selectedEntryID = pasteboardviewer::upkeepSelection(m_model.items(), m_selectedEntryID);
    rebuildSidebar();
    updateStatus();
}

// Makes the rows anew from the model, or shows the empty state, and then restores the selection by
// its ID. The new rows have new indexes, so no QModelIndex may be kept across this call.
void PasteboardViewerScreen::rebuildSidebar()
{
    // Set before the model is cleared: removing rows can change the current index, and the handler
    // would take that for a choice by the user.
    m_rebuilding = true;
    const auto& items = m_model.items();
    m_sidebarModel->clear();
    if (items.isEmpty()) {
        const bool general = m_model.selectedSource() == PasteboardViewerSource::general;
        m_emptyIcon->setPixmap(QIcon::fromTheme(general ? QStringLiteral("edit-paste") : QStringLiteral("input-mouse"))
                                   .pixmap(48, 48));
        m_emptyTitle->setText(general ? text("pasteboard-viewer.empty-title", "Clipboard is empty")
                                      : text("pasteboard-viewer.drag-empty-title", "No dragged content"));
        m_emptyDescription->setText(
            general ? text("pasteboard-viewer.empty-subtitle", "Copy something, then reload this viewer.")
                    : text("pasteboard-viewer.drag-empty-subtitle", "Drag something or drop it here to inspect its types."));
        m_emptyDescription->setVisible(!m_emptyDescription->text().isEmpty());
        m_sidebarStack->setCurrentWidget(m_emptyState);
    } else {
        const auto row = [](const PasteboardViewerEntry& entry) {
            auto* item = new QStandardItem(pasteboardpreview::shownTypeName(entry.type));
            item->setData(entry.id, entryIDRole);
            item->setData(entry.sidebarSubtitle(), subtitleRole);
            item->setToolTip(entry.sidebarSubtitle());
            return item;
        };
        QStandardItem* root = m_sidebarModel->invisibleRootItem();
        for (const auto& item : items) {
            QStandardItem* parent = root;
            // A single item lists its types at the top level. With two items of three types each
            // there are two headers with three children apiece.
            if (items.size() > 1) {
                auto* header = new QStandardItem(item.title);
                header->setData(item.summary, subtitleRole);
                header->setData(true, headerRole);
                // Enabled but not selectable, so clicking a header cannot highlight it as if it
                // were an entry.
                header->setFlags(Qt::ItemIsEnabled);
                root->appendRow(header);
                parent = header;
            }
            for (const auto& entry : item.entries)
                parent->appendRow(row(entry));
        }
        // Expanding by the user is turned off, so without this the types under the headers could
        // not be reached.
        m_sidebar->expandAll();
        m_sidebarStack->setCurrentWidget(m_sidebar);
    }
    // Released before showSelection, which sets and clears the same flag itself. The flag does not
    // count, so the two must not be nested.
    m_rebuilding = false;
    showSelection();
}

// Brings the detail pane, the inspector and the list in line with m_selectedEntryID. If the model
// finds no entry for it, both panes get nothing and show their placeholders.
void PasteboardViewerScreen::showSelection()
{
    const auto selection = m_model.selection(m_selectedEntryID);
    m_detail->setEntry(selection ? std::optional(selection->second) : std::nullopt);
    m_inspector->setEntry(selection ? std::optional(selection->first.title) : std::nullopt,
                          selection ? std::optional(selection->second) : std::nullopt);
    // The list's selection follows.
    m_rebuilding = true;
    QModelIndex found;
    if (m_selectedEntryID) {
        // The search has to be recursive because entries lie under headers when there are several
        // items. It stops at the first match.
        const QModelIndexList matches = m_sidebarModel->match(m_sidebarModel->index(0, 0), entryIDRole, *m_selectedEntryID, 1,
                                                              Qt::MatchExactly | Qt::MatchRecursive);
        if (!matches.isEmpty())
            found = matches.first();
    }
    if (found.isValid())
        m_sidebar->selectionModel()->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect);
    else
        m_sidebar->selectionModel()->clearSelection();
    m_rebuilding = false;
}

// The number of items picks the singular or plural and fills %lld, and the change count goes into
// %1: two items at change 17 read "2 items • change #17" in English.
void PasteboardViewerScreen::updateStatus()
{
    statusBar()->showMessage(platform::localizedCount(QStringLiteral("pasteboard-viewer.sidebar-summary"),
                                                      QStringLiteral("%lld item \u2022 change #%1"),
                                                      QStringLiteral("%lld items \u2022 change #%1"), m_model.items().size())
                                 .arg(m_model.changeCount()));
}

void PasteboardViewerScreen::copyType(const QString& type)
{
    try {
        m_environment.pasteboard->setString(type);
    } catch (const platform::Error&) {
        // Nothing to copy to: the menu command has no other outcome.
    }
}

bool PasteboardViewerScreen::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
        // Shown: read now and poll, replacing a poll already running.
        m_model.refresh();
        m_model.startMonitoring(pollInterval);
        break;
    case QEvent::WindowActivate:
        // Covers a window that becomes active while polling is stopped. With polling already
        // running, an activation does nothing extra.
        if (!m_model.isMonitoring()) {
            m_model.refresh();
            m_model.startMonitoring(pollInterval);
        }
        break;
    case QEvent::Hide:
        m_model.stopMonitoring();
        break;
    case QEvent::Resize:
    case QEvent::LayoutRequest:
        // These events can arrive before the constructor has made the overlay. The splitter is
        // made first, so once the overlay exists the splitter does too. Both are children of the
        // window and share its coordinates.
        if (m_overlay)
            m_overlay->setGeometry(m_splitter->geometry());
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

// Saves the frame as the window closes, so the next window opens in the same place.
void PasteboardViewerScreen::closeEvent(QCloseEvent* event)
{
    m_model.stopMonitoring();
    saveFrame();
    QMainWindow::closeEvent(event);
}

// The overlay is placed before it is shown, so it does not flash at an old size, and raised
// because it has to lie above the splitter, its sibling.
void PasteboardViewerScreen::setDropTargeted(bool targeted)
{
    m_isDropTargeted = targeted;
    m_overlay->setGeometry(m_splitter->geometry());
    m_overlay->setVisible(targeted);
    if (targeted)
        m_overlay->raise();
}

// Accepts every drag, as Qt sends the later move and drop events to a widget that accepted the
// enter. The content is captured here, before any drop, and during the event because the mime data
// belongs to the drag. The copy action tells the source that its data is not being moved away.
void PasteboardViewerScreen::dragEnterEvent(QDragEnterEvent* event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setDropTargeted(true);
    m_model.captureDragPasteboard(event->mimeData());
}

void PasteboardViewerScreen::dragMoveEvent(QDragMoveEvent* event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void PasteboardViewerScreen::dragLeaveEvent(QDragLeaveEvent* event)
{
    setDropTargeted(false);
    event->accept();
}

// The overlay goes away whether or not the model can use the content. If it cannot, the event is
// ignored and the source learns that the drop was not taken.
void PasteboardViewerScreen::dropEvent(QDropEvent* event)
{
    setDropTargeted(false);
    if (m_model.handleDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// Uses the saved frame if it has a positive size. Otherwise the window is centred on the screen
// with the mouse pointer, or on the primary one, keeping the size set in the constructor: 1200 ×
// 720 on a free area of 1920 × 1080 goes to (360, 180).
void PasteboardViewerScreen::restoreFrame()
{
    if (const auto frame = AppSettings::rect(*m_environment.settings, frameKey);
        frame && frame->width() > 0 && frame->height() > 0) {
        setGeometry(frame->toRect());
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void PasteboardViewerScreen::saveFrame()
{
    // geometry() leaves out the window's border and title bar, and so does setGeometry in
    // restoreFrame. Mixing in frameGeometry would shift the window at each opening.
    AppSettings::setRect(*m_environment.settings, QRectF(geometry()), frameKey);
}
