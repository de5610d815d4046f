#include "Velmo/Browser/QuickPreview.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemDataSource.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

// MARK: - Size rules

QSizeF clampQuickPreviewSize(const QSizeF& size, const QSizeF& screenSize)
{
    const double maxWidth = 0.9 * screenSize.width();
    const double maxHeight = 0.9 * screenSize.height();
    const double width = std::clamp(size.width(), std::min(600.0, maxWidth), maxWidth);
    const double height = std::clamp(size.height(), std::min(400.0, maxHeight), maxHeight);
    return {std::round(width), std::round(height)};
}

QSizeF quickPreviewInitialSize(const QuickPreviewContentSize& contentSize, const std::optional<QSizeF>& storedSize,
                               const QSizeF& screenSize)
{
    if (storedSize && storedSize->width() > 0 && storedSize->height() > 0)
        return clampQuickPreviewSize(*storedSize, screenSize);
    if (contentSize.isUnknown || contentSize.width <= 0 || contentSize.height <= 0)
        return clampQuickPreviewSize({0.4 * screenSize.width(), 0.6 * screenSize.height()}, screenSize);
    const double scale = std::min({1.0, 0.5 * screenSize.width() / contentSize.width,
                                   0.8 * screenSize.height() / contentSize.height});
    return clampQuickPreviewSize({contentSize.width * scale, contentSize.height * scale}, screenSize);
}

QuickPreviewPlacement quickPreviewPlacement(const QRect& window, const QRect& card, const QSize& size, const QRect& area,
                                            int gap)
{
    int y = card.center().y() - size.height() / 2;
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - size.height()));
    if (const int left = window.left() - gap - size.width(); left >= area.left())
        return {{left, y}, true};
    if (const int right = window.right() + 1 + gap; right + size.width() <= area.right() + 1)
        return {{right, y}, false};
    // The window leaves no room: beside the card, over the window if need be.
    int x = card.left() - gap - size.width();
    const bool leading = x >= area.left();
    if (!leading) {
        x = card.right() + 1 + gap;
        x = std::max(area.left(), std::min(x, area.right() + 1 - size.width()));
    }
    return {{x, y}, leading};
}

// MARK: - Preview window

namespace {

// An image drawn aspect-fit and centred.
class PreviewImageView : public QWidget {
public:
    using QWidget::QWidget;
    void setImage(const QImage& image)
    {
        m_image = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_image.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        if (fitted.width() > m_image.width())
            fitted = m_image.size();
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.drawImage(target, m_image);
    }

private:
    QImage m_image;
};

QString previewText(const ManagedObject& item)
{
    if (const auto text = pasteitem::getPlainText(item); text && !text->isEmpty())
        return *text;
    if (const auto url = pasteitem::getURL(item))
        return url->absoluteString();
    return pasteitem::getTitle(item).value_or(QString());
}

} // namespace

QuickPreviewController::QuickPreviewController(QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("QuickPreview"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 10);
    auto* header = new QHBoxLayout;
    m_titleLabel = new QLabel(this);
    m_titleLabel->setObjectName(QStringLiteral("quickPreviewTitle"));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_copyButton = new QPushButton(localized(QStringLiteral("common.copy"), QStringLiteral("Copy")), this);
    m_copyButton->setObjectName(QStringLiteral("quickPreviewCopyButton"));
    m_copyButton->setFocusPolicy(Qt::NoFocus);
    header->addWidget(m_titleLabel, 1);
    header->addWidget(m_copyButton);
    layout->addLayout(header);

    m_stack = new QStackedWidget(this);
    m_imageView = new PreviewImageView(m_stack);
    m_imageView->setObjectName(QStringLiteral("quickPreviewImage"));
    m_textView = new QPlainTextEdit(m_stack);
    m_textView->setObjectName(QStringLiteral("quickPreviewText"));
    m_textView->setReadOnly(true);
    m_textView->setFocusPolicy(Qt::NoFocus);
    m_textView->setFrameShape(QFrame::NoFrame);
    m_stack->addWidget(m_imageView);
    m_stack->addWidget(m_textView);
    layout->addWidget(m_stack, 1);

    connect(m_copyButton, &QPushButton::clicked, this, [this] {
        if (copyHandler && m_item)
            copyHandler(m_item);
    });
}

QuickPreviewContentSize QuickPreviewController::loadPreview(const ObjectPtr& item)
{
    m_item = item;
    QuickPreviewContentSize size;
    if (!item)
        return size;
    m_titleLabel->setText(pasteitem::getTitle(*item).value_or(QString()));
    const std::optional<QImage> image = pasteitem::getImage(*item);
    if (image && !image->isNull()) {
        static_cast<PreviewImageView*>(m_imageView)->setImage(*image);
        m_stack->setCurrentWidget(m_imageView);
        // The header sits above the image.
        size = {double(image->width()), double(image->height() + 40), false};
        return size;
    }
    static_cast<PreviewImageView*>(m_imageView)->setImage({});
    // Plain text only: nothing the text names is loaded.
    const QString text = previewText(*item);
    m_textView->setPlainText(text);
    m_textView->moveCursor(QTextCursor::Start);
    m_stack->setCurrentWidget(m_textView);
    // The text's own extent (its widest of the first lines, all its lines),
    // with the header and margins around it.
    const QFontMetrics metrics(m_textView->font());
    const QStringList lines = text.split(QLatin1Char('\n'));
    int widest = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 500); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(QString(lines[i]).replace(QLatin1Char('\t'), QStringLiteral("    "))));
    const int frame = 2 * int(m_textView->document()->documentMargin()) + 20 + 2;
    size = {double(widest + frame + metrics.averageCharWidth()),
            double(lines.size() * metrics.lineSpacing() + frame + 40), false};
    return size;
}

QString QuickPreviewController::shownKind() const
{
    return m_stack->currentWidget() == m_imageView ? QStringLiteral("image") : QStringLiteral("text");
}

void QuickPreviewController::setAnchor(QWidget* view, const QRect& rect)
{
    m_anchorView = view;
    m_anchorRect = rect;
}

QSizeF QuickPreviewController::availableScreenSize() const
{
    const QScreen* screen = nullptr;
    if (m_anchorView && m_anchorView->window()->windowHandle())
        screen = m_anchorView->screen();
    if (!screen && windowHandle())
        screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || screen->availableGeometry().isEmpty())
        return fallbackScreenSize;
    return screen->availableGeometry().size();
}

void QuickPreviewController::showRelativeToAnchor(const QSize& size)
{
    resize(size);
    if (!m_anchorView) {
        show();
        return;
    }
    const QRect card(m_anchorView->mapToGlobal(m_anchorRect.topLeft()), m_anchorRect.size());
    const QScreen* screen = m_anchorView->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), fallbackScreenSize.toSize());
    const QuickPreviewPlacement placement =
        quickPreviewPlacement(m_anchorView->window()->frameGeometry(), card, size, area, anchorGap);
    m_isLeadingSide = placement.leading;
    move(placement.origin);
    if (!isVisible())
        show();
    raise();
}

void QuickPreviewController::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    // A frameless window needs its own edge: a line in the text colour, faint
    // enough to read as a frame on light and dark palettes alike.
    QPainter painter(this);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.35f);
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void QuickPreviewController::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit closed();
}

// MARK: - Browser side

QuickPreview::QuickPreview(PasteItemViewController& browser, WindowViewModel& windowViewModel, UserDefaults& settings)
    : QObject(&browser), m_browser(browser), m_windowViewModel(windowViewModel), m_settings(settings)
{
    m_selectionTimer = new QTimer(this);
    m_selectionTimer->setSingleShot(true);
    m_selectionTimer->setInterval(selectionDebounceMs);
    connect(m_selectionTimer, &QTimer::timeout, this, &QuickPreview::updateQuickPreview);

    const auto& main = mainExecutor();
    auto keep = [this](Cancellable c) { m_subscriptions.push_back(std::move(c)); };
    keep(windowViewModel.quickPreviewSelectedItems.publisher().receiveOn(main).subscribe(this, [this](Unit) {
        if (isInUse())
            showQuickPreview();
    }));
    keep(windowViewModel.closeQuickPreivew.publisher().receiveOn(main).subscribe(this, [this](Unit) {
        closeQuickPreview();
    }));
    keep(windowViewModel.didSelectOrDeselectItem.publisher().subscribe(this, [this](Unit) {
        if (m_popover)
            m_selectionTimer->start();
    }));
    keep(windowViewModel.enableAdaptiveDarkMode.publisher().dropFirst().receiveOn(main).subscribe(
        this, [this](bool) { updateQuickPreview(); }));
    // Clicks and keys of the grid change the selection without the window state.
    if (QItemSelectionModel* selection = m_browser.grid()->selectionModel()) {
        connect(selection, &QItemSelectionModel::selectionChanged, this, [this] {
            if (m_popover)
                m_selectionTimer->start();
        });
    }
}

QuickPreview::~QuickPreview()
{
    removeQuickPreviewKeyMonitor();
    delete m_popover.data();
}

bool QuickPreview::isInUse() const
{
    // The panel and the standalone window share the window state: the
    // browser on screen answers, the active one when both are.
    return m_browser.isVisible() && (!QApplication::activeWindow() || m_browser.isActiveWindow());
}

std::optional<QuickPreview::SelectedCard> QuickPreview::selectedCard() const
{
    const QList<int> rows = m_browser.selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    FirstResponderCollectionView* grid = m_browser.grid();
    if (!grid->isVisible())
        return std::nullopt;
    const QModelIndex index = m_browser.dataSource()->index(rows.first());
    const QRect row = grid->visualRect(index);
    // Only a card on screen is there to stand beside.
    if (!row.isValid() || !row.intersects(grid->viewport()->rect()))
        return std::nullopt;
    return SelectedCard{rows.first(), row};
}

void QuickPreview::load(const SelectedCard& card)
{
    ObjectPtr item;
    const ObjectID id = m_browser.dataSource()->identifier(card.row);
    if (!id.isNull() && m_browser.context()) {
        try {
            item = m_browser.context()->existingObject(id);
        } catch (const Error&) {
        }
    }
    m_popover->setAnchor(m_browser.grid()->viewport(), card.rect);
    m_popover->currentContentSize = m_popover->loadPreview(item);
    ++m_loadCount;
}

std::optional<QSizeF> QuickPreview::storedSize() const
{
    const std::optional<QString> text = m_settings.string(QStringLiteral("quickPreviewSize"));
    return text ? AppSettings::sizeFromString(*text) : std::nullopt;
}

void QuickPreview::showQuickPreview()
{
    const std::optional<SelectedCard> card = selectedCard();
    if (!card)
        return;
    if (!m_popover) {
        m_popover = new QuickPreviewController(m_browser.window());
        connect(m_popover, &QuickPreviewController::closed, this, &QuickPreview::popoverDidClose);
        QPointer<QuickPreview> self(this);
        m_popover->copyHandler = [self](const ObjectPtr& item) {
            if (!self)
                return;
            self->closeQuickPreview();
            CopyPasteAction action;
            action.action = CopyPasteAction::Action::copy;
            action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
            action.pasteItems = {item->objectID().uriString().toUtf8()};
            self->m_windowViewModel.pasteOrCopyPasteItems.send(action);
        };
        load(*card);
    } else {
        // Already open: it only moves to the card.
        m_popover->setAnchor(m_browser.grid()->viewport(), card->rect);
    }
    const QSizeF size = quickPreviewInitialSize(m_popover->currentContentSize, storedSize(),
                                                m_popover->availableScreenSize());
    m_popover->showRelativeToAnchor(size.toSize());
    installQuickPreviewKeyMonitor();
    m_windowViewModel.isDisplayingQuickPreview = true;
    qCInfo(lcPasteItemView) << "Show Quick Preview";
}

void QuickPreview::updateQuickPreview()
{
    if (!m_popover)
        return;
    const std::optional<SelectedCard> card = selectedCard();
    if (!card) {
        qCInfo(lcPasteItemView) << "Update Quick Preview, no items, close it";
        closeQuickPreview();
        return;
    }
    load(*card);
    const QSizeF size = quickPreviewInitialSize(m_popover->currentContentSize, storedSize(),
                                                m_popover->availableScreenSize());
    m_popover->showRelativeToAnchor(size.toSize());
    qCInfo(lcPasteItemView) << "Update Quick Preview for new selected item at" << card->row;
}

void QuickPreview::closeQuickPreview()
{
    if (m_popover)
        qCInfo(lcPasteItemView) << "Close Quick Preview";
    m_selectionTimer->stop();
    removeQuickPreviewKeyMonitor();
    if (QuickPreviewController* popover = m_popover.data()) {
        m_popover.clear();
        popover->disconnect(this);
        popover->hide();
        popover->deleteLater();
    }
    m_windowViewModel.isDisplayingQuickPreview = false;
}

void QuickPreview::popoverDidClose()
{
    QuickPreviewController* popover = m_popover.data();
    if (!popover)
        return;
    m_popover.clear();
    popover->disconnect(this);
    popover->deleteLater();
    m_selectionTimer->stop();
    removeQuickPreviewKeyMonitor();
    m_windowViewModel.isDisplayingQuickPreview = false;
}

void QuickPreview::installQuickPreviewKeyMonitor()
{
    if (m_keyMonitorInstalled)
        return;
    qApp->installEventFilter(this);
    m_keyMonitorInstalled = true;
}

void QuickPreview::removeQuickPreviewKeyMonitor()
{
    if (!m_keyMonitorInstalled)
        return;
    qApp->removeEventFilter(this);
    m_keyMonitorInstalled = false;
}

bool QuickPreview::eventFilter(QObject* watched, QEvent* event)
{
    // A bare Space anywhere in the application closes the open preview and
    // goes no further; with any modifier (keypad included) it passes.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && m_windowViewModel.isDisplayingQuickPreview
            && m_popover && m_popover->isVisible() && watched->isWidgetType()) {
            if (event->type() == QEvent::ShortcutOverride) {
                // Keeps Space from firing a shortcut; the key press follows.
                event->accept();
                return true;
            }
            closeQuickPreview();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// MARK: - Browser entry points

void PasteItemViewController::showQuickPreview() { m_quickPreview->showQuickPreview(); }
void PasteItemViewController::updateQuickPreview() { m_quickPreview->updateQuickPreview(); }
void PasteItemViewController::closeQuickPreview()
{
    if (m_quickPreview)
        m_quickPreview->closeQuickPreview();
}
