/*
 * Shows a floating preview beside the selected card of the item browser and keeps it in step with
 * the selection. Requests from the window state or the browser's entry points reach QuickPreview,
 * which finds the visible selected card, loads its item into the popover's controller and lets the
 * popover place itself. While a preview is open, an application-wide event filter watches for
 * Space and isDisplayingQuickPreview is set; closing undoes both. A preview can also be handed
 * over to a pinned window, which takes its frame before the popover goes away.
 */
#include "Velmo/Browser/QuickPreview.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemDataSource.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Browser/ItemActions.h"
#include "Velmo/Previews/PinnedPreviewWindow.h"
#include "Velmo/Previews/QuickPreviewController.h"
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
#include <QWindow>

#include <algorithm>
#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

// MARK: - Placement

QuickPreviewPlacement quickPreviewPlacement(const QRect& window, const QRect& card, const QSize& size, const QRect& area,
                                            int gap)
{
    // Centres the preview on the card: a card centred at 500 and a preview 300 high give 350.
    const int level = card.center().y() - size.height() / 2;
    // QRect's bottom and right are the last pixel inside, hence the + 1 here and below. The outer
    // max lets the top edge win when the preview is taller than the area, so its beginning stays
    // visible.
    int y = std::max(area.top(), std::min(level, area.bottom() + 1 - size.height()));
    // Beside the window, it stays within the window's height where it fits:
    // not above the panel, over what is there.
    int besideY = y;
    const int top = std::max(area.top(), window.top());
    const int bottom = std::min(area.bottom(), window.bottom());
    // For a window spanning 700 to 1079 there are 380 pixels, enough for a height of 300. A level
    // of 650 is then moved down to 700. A taller preview keeps the position clamped to the screen
    // area alone.
    if (bottom + 1 - top >= size.height())
        besideY = std::max(top, std::min(level, bottom + 1 - size.height()));
    // The left side is tried first. With the area starting at 0, a window at 500, a gap of 10 and
    // a width of 400, left is 90 and fits; a window at 300 gives -110 and the right side is tried
    // next.
    if (const int left = window.left() - gap - size.width(); left >= area.left())
        return {{left, besideY}, true};
    if (const int right = window.right() + 1 + gap; right + size.width() <= area.right() + 1)
        return {{right, besideY}, false};
    // The window leaves no room: beside the card, over the window if need be.
    int x = card.left() - gap - size.width();
    // Decided before x is changed, because the result reports the side chosen. On the right, x is
    // clamped into the area, which can push the preview back over the card.
    const bool leading = x >= area.left();
    if (!leading) {
        x = card.right() + 1 + gap;
        x = std::max(area.left(), std::min(x, area.right() + 1 - size.width()));
    }
    return {{x, y}, leading};
}

// MARK: - Preview window

QuickPreviewPopover::QuickPreviewPopover(UserDefaults& settings, QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("QuickPreviewPopover"));
    // A window with no title bar still has a name for a screen reader.
    setAccessibleName(platform::localized(QStringLiteral("preview"), QStringLiteral("Preview")));
    // Together with the window flags and the focus policy below, this leaves keyboard focus in the
    // browser, so arrow keys keep moving the selection while the preview is open.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(this);
    // Room for the edge painted below.
    layout->setContentsMargins(1, 1, 1, 1);
    m_controller = new QuickPreviewController(settings, QuickPreviewController::Presentation::popover, this);
    m_controller->popover = this;
    layout->addWidget(m_controller);
}

ObjectPtr QuickPreviewPopover::pasteItem() const { return m_controller->pasteItem(); }

void QuickPreviewPopover::setAnchor(QWidget* view, const QRect& rect)
{
    m_controller->anchorView = view;
    m_controller->anchorRect = rect;
}

QWidget* QuickPreviewPopover::anchorView() const { return m_controller->anchorView; }
QRect QuickPreviewPopover::anchorRect() const { return m_controller->anchorRect; }

QRect QuickPreviewPopover::contentFrame() const
{
    // Global coordinates of the controller alone, without the one-pixel edge: a popover of 402 by
    // 302 has a content frame of 400 by 300. Pinned windows are placed from this frame.
    return QRect(m_controller->mapToGlobal(QPoint(0, 0)), m_controller->size());
}

void QuickPreviewPopover::showRelativeToAnchor(const QSize& size)
{
    // The size is set before the position, as the placement is computed for exactly this size.
    // Without an anchor there is nothing to stand beside, and the popover appears wherever it is.
    resize(size);
    QWidget* anchor = anchorView();
    if (!anchor) {
        show();
        return;
    }
    const QRect rect = anchorRect();
    // The anchor rectangle is in the anchor view's own coordinates; placement works in global
    // ones, like the window frame and the screen area.
    const QRect card(anchor->mapToGlobal(rect.topLeft()), rect.size());
    const QScreen* screen = anchor->screen();
    const QRect area = screen ? screen->availableGeometry()
                              : QRect(QPoint(0, 0), QuickPreviewController::fallbackScreenSize.toSize());
    const QuickPreviewPlacement placement =
        quickPreviewPlacement(anchor->window()->frameGeometry(), card, size, area, anchorGap);
    m_isLeadingSide = placement.leading;
    move(placement.origin);
    // A preview that is already open is moved and raised without being hidden, so closed is not
    // emitted between two cards.
    if (!isVisible())
        show();
    raise();
    m_controller->didAppear();
}

void QuickPreviewPopover::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    // A frameless window needs its own edge: a line in the text colour, faint
    // enough to read as a frame on light and dark palettes alike.
    QPainter painter(this);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.35f);
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws the right and bottom lines just outside the given rectangle; one pixel
    // less keeps them within the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void QuickPreviewPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // Reports hides that QuickPreview did not start itself. Its own close disconnects first and so
    // doesn't hear this.
    emit closed();
}

// MARK: - Browser side



QuickPreview::QuickPreview(PasteItemViewController& browser, WindowViewModel& windowViewModel, UserDefaults& settings)
    : QObject(&browser), m_browser(browser), m_windowViewModel(windowViewModel), m_settings(settings)
{
    m_selectionTimer = new QTimer(this);
    // Each start begins the interval again, so running through many cards with a held arrow key
    // loads the preview once, after the selection rests.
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
    // This and the grid's signal below start the same timer, so a change reported by both leads to
    // one update. With no preview open, nothing is scheduled.
    keep(windowViewModel.didSelectOrDeselectItem.publisher().subscribe(this, [this](Unit) {
        if (m_popover)
            m_selectionTimer->start();
    }));
    // Loads the open preview again for the new mode; updateQuickPreview does nothing when none is
    // open.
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
    // The popover's parent is the browser's window, not this object, so it would otherwise stay
    // behind with handlers for an object that is gone.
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
    // With several cards selected, the first row returned stands for the selection. visualRect
    // answers in viewport coordinates, which is why the viewport, not the grid, becomes the
    // anchor.
    const QModelIndex index = m_browser.dataSource()->index(rows.first());
    const QRect row = grid->visualRect(index);
    // Only a card on screen is there to stand beside.
    if (!row.isValid() || !row.intersects(grid->viewport()->rect()))
        return std::nullopt;
    return SelectedCard{rows.first(), row};
}

// Needs an existing m_popover; both callers see to that. An item that can't be fetched, for
// example one deleted meanwhile, is passed on as null, so the preview doesn't keep showing the
// previous item.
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
    QuickPreviewController* controller = m_popover->controller();
    // Must be stored before the callers compute the popover's size, which starts from this value.
    controller->currentContentSize = controller->loadPreview(item);
    ++m_loadCount;
}

std::optional<QSizeF> QuickPreview::storedSize() const
{
    return storedPreviewSize(m_settings, QStringLiteral("quickPreviewSize"));
}

PinnedPreviewWindowManager& QuickPreview::pinnedPreviewManager() const
{
    return m_pinnedManager ? *m_pinnedManager : PinnedPreviewWindowManager::shared();
}

void QuickPreview::openInPinnedWindow()
{
    const QList<ObjectPtr> items = m_browser.selectedPasteItems();
    if (items.isEmpty())
        return;
    const ObjectPtr item = items.first();
    std::optional<QRect> previewFrame;
    // The preview's frame is passed on just when it shows this very item; otherwise the manager
    // gets none and has the browser's frame to go by. Both are read before closing, which clears
    // m_popover.
    if (m_popover && m_popover->isVisible() && m_popover->pasteItem()
        && m_popover->pasteItem()->objectID() == item->objectID())
        previewFrame = m_popover->contentFrame();
    const QRect sourceFrame = m_browser.window()->frameGeometry();
    closeQuickPreview();
    pinnedPreviewManager().showPinnedPreview(item, previewFrame, sourceFrame);
}

// False means nothing was detached and the preview stays open: there is no preview or item, the
// item already has a pinned window, or the manager gave no panel.
bool QuickPreview::detachQuickPreview(const ObjectPtr& item, const QPoint& pointer)
{
    if (!m_popover || !item)
        return false;
    PinnedPreviewWindowManager& manager = pinnedPreviewManager();
    if (manager.hasWindow(item))
        return false;
    const QRect content = m_popover->contentFrame();
    PinnedPreviewPanel* panel = manager.detachQuickPreview(item, content.size());
    if (!panel)
        return false;
    // The window takes the preview's place and the drag goes on as its move.
    panel->setContentGeometry(content);
    // Closing waits until the panel exists, so a refusal above costs the user nothing. The popover
    // is deleted later, not here, so the controller holding the handler that led here outlives
    // this call.
    closeQuickPreview();
    panel->show();
    panel->raise();
    panel->continueDragAsMove(pointer);
    qCInfo(lcPasteItemView) << "Quick Preview detached to a pinned window";
    return true;
}

// Without a visible selected card this does nothing, and a preview already open stays as it is.
// Handlers are set once, when the popover is created; closing drops the popover, so the next call
// builds a new one.
void QuickPreview::showQuickPreview()
{
    const std::optional<SelectedCard> card = selectedCard();
    if (!card)
        return;
    if (!m_popover) {
        m_popover = new QuickPreviewPopover(m_settings, m_browser.window());
        connect(m_popover, &QuickPreviewPopover::closed, this, &QuickPreview::popoverDidClose);
        QuickPreviewController* controller = m_popover->controller();
        // The handlers belong to the controller, so they hold a guarded pointer and do nothing
        // once this object is gone.
        QPointer<QuickPreview> self(this);
        controller->copyHandler = [self](const ObjectPtr& item) {
            if (!self)
                return;
            // Closing first is fine for the lines after it: the popover is only scheduled for
            // deletion, so this handler and its item remain valid until control returns to the
            // event loop.
            self->closeQuickPreview();
            CopyPasteAction action;
            action.action = CopyPasteAction::Action::copy;
            action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
            action.pasteItems = {item->objectID().uriString().toUtf8()};
            self->m_windowViewModel.pasteOrCopyPasteItems.send(action);
        };
        // The previewed item is the selected one: the browser's share.
        controller->shareHandler = [self](const ObjectPtr&, QWidget* button) {
            if (self && self->m_browser.itemActions())
                self->m_browser.itemActions()->onShareItem(button);
        };
        controller->openInPinnedWindowHandler = [self](const ObjectPtr&) {
            if (self)
                self->openInPinnedWindow();
        };
        controller->detachHandler = [self](const ObjectPtr& item, const QPoint& pointer) {
            // A vanished owner yields false, the same answer as a refused detach.
            return self && self->detachQuickPreview(item, pointer);
        };
        load(*card);
    } else {
        // Already open: it only moves to the card.
        m_popover->setAnchor(m_browser.grid()->viewport(), card->rect);
    }
    const QSizeF size = quickPreviewInitialSize(m_popover->controller()->currentContentSize, storedSize(),
                                                m_popover->controller()->availableScreenSize());
    m_popover->showRelativeToAnchor(size.toSize());
    // Runs on each call, but installs the filter once. The filter also checks
    // isDisplayingQuickPreview, so Space is caught only after the next line has set it.
    installQuickPreviewKeyMonitor();
    m_windowViewModel.isDisplayingQuickPreview = true;
    qCInfo(lcPasteItemView) << "Show Quick Preview";
}

void QuickPreview::updateQuickPreview()
{
    if (!m_popover)
        return;
    const std::optional<SelectedCard> card = selectedCard();
    // Also true when the selected card has been scrolled out of view, not just when the selection
    // is empty.
    if (!card) {
        qCInfo(lcPasteItemView) << "Update Quick Preview, no items, close it";
        closeQuickPreview();
        return;
    }
    load(*card);
    const QSizeF size = quickPreviewInitialSize(m_popover->controller()->currentContentSize, storedSize(),
                                                m_popover->controller()->availableScreenSize());
    m_popover->showRelativeToAnchor(size.toSize());
    qCInfo(lcPasteItemView) << "Update Quick Preview for new selected item at" << card->row;
}

void QuickPreview::closeQuickPreview()
{
    if (m_popover)
        qCInfo(lcPasteItemView) << "Close Quick Preview";
    // An update still waiting would otherwise fire into a preview opened again within the interval
    // and load it a second time.
    m_selectionTimer->stop();
    removeQuickPreviewKeyMonitor();
    if (QuickPreviewPopover* popover = m_popover.data()) {
        // Clearing the pointer and disconnecting come before hide, because hide emits closed at
        // once and popoverDidClose would then repeat this cleanup on the same popover.
        m_popover.clear();
        popover->disconnect(this);
        popover->hide();
        popover->deleteLater();
    }
    // Reset even when no popover was open, so the shared state can't stay set after a close.
    m_windowViewModel.isDisplayingQuickPreview = false;
}

// Reached when the popover was hidden by something other than closeQuickPreview. It does the same
// cleanup without hiding again.
void QuickPreview::popoverDidClose()
{
    QuickPreviewPopover* popover = m_popover.data();
    if (!popover)
        return;
    m_popover.clear();
    popover->disconnect(this);
    // This runs inside the popover's own hideEvent, so deleting it at once would destroy the
    // object that is still emitting.
    popover->deleteLater();
    m_selectionTimer->stop();
    removeQuickPreviewKeyMonitor();
    m_windowViewModel.isDisplayingQuickPreview = false;
}

void QuickPreview::installQuickPreviewKeyMonitor()
{
    if (m_keyMonitorInstalled)
        return;
    // On the application object the filter sees events for all its widgets, whichever has focus.
    // It therefore stays installed only while a preview is open.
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
        // Qt hands a key to the native window object before the focused widget; isWidgetType skips
        // that first delivery.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && m_windowViewModel.isDisplayingQuickPreview
            && m_popover && m_popover->isVisible() && watched->isWidgetType()) {
            if (event->type() == QEvent::ShortcutOverride) {
                // Keeps Space from firing a shortcut; the key press follows.
                event->accept();
                return true;
            }
            // Closing also removes this filter, so the next Space goes to its usual receiver.
            // Returning true keeps the present one from reaching the grid, where it could act a
            // second time.
            closeQuickPreview();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// MARK: - Browser entry points

void PasteItemViewController::showQuickPreview() { m_quickPreview->showQuickPreview(); }
void PasteItemViewController::updateQuickPreview() { m_quickPreview->updateQuickPreview(); }
void PasteItemViewController::openInPinnedWindow() { m_quickPreview->openInPinnedWindow(); }
void PasteItemViewController::closeQuickPreview()
{
    // With no m_quickPreview there is nothing to close, so the call is harmless then.
    if (m_quickPreview)
        m_quickPreview->closeQuickPreview();
}
