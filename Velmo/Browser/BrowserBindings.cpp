// The browser's reactions to a capture about to land and to a deep link,
// the sync status of its bottom bar, and the paste of the first item as
// plain text.

#include "Velmo/Browser/BrowserBindings.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThread>
#include <QToolButton>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

using namespace platform;

namespace {

// A function-local static is created on first use, so the source can be set at any point of
// startup. Until then it is empty and tests false.
SyncStatusSource& defaultSyncStatusSource()
{
    static SyncStatusSource source;
    return source;
}

// Gives nothing for an empty URI or a context without a coordinator. An ID does not mean that the
// item is loaded, so callers look up its row separately.
std::optional<ObjectID> objectIDOf(ManagedObjectContext& context, const QByteArray& uri)
{
    if (uri.isEmpty() || !context.persistentStoreCoordinator())
        return std::nullopt;
    return context.persistentStoreCoordinator()->managedObjectID(QString::fromUtf8(uri));
}

// A cloud with a clockwise arrow, in `tint`.
QIcon retryingIcon(const QColor& tint, int size)
{
    // Twice the pixels at a device pixel ratio of 2: a size of 16 gives 32 by 32 pixels, while the
    // drawing below still uses coordinates from 0 to 16.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPen pen(tint, std::max(1.0, s / 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // The cloud: a wide base with two bumps.
    QPainterPath cloud;
    cloud.moveTo(s * 0.25, s * 0.78);
    // arcTo takes degrees, and a negative sweep runs clockwise. This arc goes from its bottom over
    // the left side to its top, and the last one from its top over the right side to its bottom.
    // Both bottoms lie at 0.78 of the size, so closing the path draws a level base.
    cloud.arcTo(QRectF(s * 0.06, s * 0.44, s * 0.34, s * 0.34), 270, -180);
    cloud.arcTo(QRectF(s * 0.22, s * 0.18, s * 0.42, s * 0.42), 160, -150);
    cloud.arcTo(QRectF(s * 0.56, s * 0.38, s * 0.4, s * 0.4), 90, -180);
    cloud.closeSubpath();
    p.drawPath(cloud);
    // The arrow inside it.
    const QRectF ring(s * 0.38, s * 0.44, s * 0.26, s * 0.26);
    // drawArc counts in sixteenths of a degree, unlike arcTo. The arc covers 270 degrees clockwise
    // from the top and leaves the upper left quarter open.
    p.drawArc(ring, 90 * 16, -270 * 16);
    const QPointF tip(ring.center().x(), ring.top());
    p.drawLine(tip, tip + QPointF(-s * 0.08, -s * 0.06));
    p.drawLine(tip, tip + QPointF(-s * 0.08, s * 0.06));
    p.end();
    return QIcon(pixmap);
}

} // namespace

// MARK: - Paste the first item as plain text

namespace browserbindings {

ObjectPtr firstItemInDisplayOrder(const WindowViewModel& model, ManagedObjectContext& context)
{
    ObjectPtr list;
    if (const std::optional<PasteListRef>& ref = model.selectedList())
        list = pastelist::existingList(QString::fromUtf8(ref->objectIDURI), context);
    const PasteItemSearchQuery query(model.queryText());
    FetchRequest request = pasteitem::createAllItemsFetchRequest();
    request.predicate = itemsPredicate(list, query);
    // The sort matters even for a single item: with a limit of 1 and no order, the store could
    // return any match.
    request.sortDescriptors = pastelist::createItemSortDescriptors(list, query);
    request.fetchLimit = 1;
    try {
        const QList<ObjectPtr> items = context.fetch(request);
        return items.isEmpty() ? nullptr : items.first();
    } catch (const Error& error) {
        // A failed fetch looks to the caller like an empty list; the log line is what tells them
        // apart.
        qCWarning(lcPasteItemView).noquote() << "Fetching the first item failed:" << error.localizedDescription();
        return nullptr;
    }
}

CopyPasteAction plainTextPasteRequest(const QByteArray& item)
{
    CopyPasteAction action;
    action.action = CopyPasteAction::Action::paste;
    action.preferTextType = CopyPasteAction::PreferTextType::plainText(CopyPasteAction::PreferTextType::PlainTextType::raw);
    action.pasteItems = {item};
    return action;
}

bool pasteFirstItemAsPlainText(WindowViewModel& model, ManagedObjectContext& context)
{
    // Checked before the fetch, so that a history still loading is not reported as having no item.
    if (!model.coreDataIsReady()) {
        qCInfo(lcPasteItemView) << "Paste as plain text: the history is not loaded yet";
        return false;
    }
    const ObjectPtr item = firstItemInDisplayOrder(model, context);
    if (!item) {
        qCInfo(lcPasteItemView) << "Paste as plain text: no item";
        return false;
    }
    // The true returned after this means that the request was sent, not that the paste has
    // happened.
    model.pasteOrCopyPasteItems.send(plainTextPasteRequest(item->objectID().uriString().toUtf8()));
    return true;
}

} // namespace browserbindings

// MARK: - Subscriptions

void PasteItemViewController::bindCaptureAndDeepLinks()
{
    WindowViewModel& vm = m_windowViewModel;
    const auto& main = mainExecutor();
    // Moves the Cancellable into the controller, so the subscription is kept beyond this function.
    auto keep = [this](Cancellable c) { m_subscriptions.push_back(std::move(c)); };

    keep(vm.pasteItemsWillInsertNewOrUpdateExists.publisher().receiveOn(main).subscribe(
        this, [this](const QList<QByteArray>& items) { pasteItemsWillUpdate(items); }));
    // The filter drops the empty value that revealPendingDeepLinkItem() itself sets once it has
    // shown the item. The handler ignores the delivered value and reads the property again, as it
    // may have changed before the main executor ran.
    keep(vm.pendingDeepLinkItemObjectID.publisher()
             .filter([](const std::optional<QByteArray>& id) { return id.has_value(); })
             .receiveOn(main)
             .subscribe(this, [this](const std::optional<QByteArray>&) { revealPendingDeepLinkItem(); }));
    // A list switched for the link shows its item only after its snapshot is
    // applied; the selection queued by the switch comes first.
    connect(this, &PasteItemViewController::snapshotApplied, this, [this] {
        const std::optional<QByteArray>& pending = m_windowViewModel.pendingDeepLinkItemObjectID();
        if (!pending || !m_services.context)
            return;
        const std::optional<ObjectID> id = objectIDOf(*m_services.context, *pending);
        // Without the row check, an apply that still lacks the item could start another wider
        // fetch from here.
        if (id && m_dataSource->row(*id) >= 0)
            yieldOnce([this] { revealPendingDeepLinkItem(); });
    });
}

// MARK: - Imminent capture

void PasteItemViewController::pasteItemsWillUpdate(const QList<QByteArray>& items)
{
    QStringList described;
    for (const QByteArray& item : items)
        described << QString::fromUtf8(item);
    qCDebug(lcPasteItemView).noquote() << "Paste items will update:" << (QStringLiteral("[") + described.join(QStringLiteral(", ")) + QStringLiteral("]"))
                                       << "on main thread:" << (QThread::currentThread() == qApp->thread());
    // Policy 0 returns the browser to its default state before the capture lands, even when the
    // list of items is empty. Other values leave the state as it is.
    if (keepStatePolicy() == 0) {
        m_windowViewModel.resetToDefaultState();
        // A capture that lands while the browser is on screen (the panel
        // opened right after a copy) leaves it at its first item, as opening
        // it does: never with nothing selected, where Return pastes nothing.
        if (isVisible())
            yieldOnce([this] {
                // Checked when the queued work runs, since the data source and its rows may have
                // changed by then.
                if (m_dataSource && m_dataSource->rowCount() > 0)
                    selectFirstItemIfNoSelection();
            });
    }
    if (items.isEmpty() || !m_services.context || !m_dataSource)
        return;
    const std::optional<ObjectID> id = objectIDOf(*m_services.context, items.first());
    // Stays -1 when the URI does not resolve or the item has no row yet, as with a new capture;
    // there is then nothing to scroll to.
    const int row = id ? m_dataSource->row(*id) : -1;
    if (row < 0)
        return;
    // visualRect is in viewport coordinates, so it can be compared with the viewport's own
    // rectangle. A partly visible card counts as on screen.
    const QModelIndex index = m_dataSource->index(row);
    // Only an item without a card on screen is brought into view.
    if (!m_collectionView->visualRect(index).intersects(m_collectionView->viewport()->rect()))
        m_collectionView->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// MARK: - Deep link

void PasteItemViewController::revealPendingDeepLinkItem()
{
    const std::optional<QByteArray> pending = m_windowViewModel.pendingDeepLinkItemObjectID();
    if (!m_collectionView || !pending || !m_dataSource || !m_services.context)
        return;
    const std::optional<ObjectID> id = objectIDOf(*m_services.context, *pending);
    const int row = id ? m_dataSource->row(*id) : -1;
    if (row >= 0) {
        // Cleared before the selection changes, so a snapshot applied afterwards finds no pending
        // link and does not take the selection back to this item.
        m_windowViewModel.pendingDeepLinkItemObjectID = std::nullopt;
        ++m_deepLinkReveals;
        deselectAll();
        selectItemManually(row, true, true);
        if (window())
            m_collectionView->setFocus(Qt::OtherFocusReason);
        qCInfo(lcPasteItemView) << "Revealed the deep-linked item at" << row;
        return;
    }
    // Not loaded yet: load every matching item, then look again, after the
    // selection work already queued (a list switch selects its first item).
    const int loaded = m_dataSource->snapshot().numberOfItems();
    // Fetching more helps only while matching items are missing. With 50 of 200 loaded the window
    // grows; with 200 of 200 the item is not in this list, and stopping here keeps the retry from
    // looping. A limit of 0 is taken as nothing left to widen.
    if (id && m_paginator.currentLimit() != 0 && loaded < m_paginator.totalMatchingCount()) {
        QPointer<PasteItemViewController> self(this);
        // Stored before the fetch window grows, so that the apply which follows finds it. It runs
        // later, when the controller may be gone, hence the QPointer.
        m_pendingPostApplyAction = [self] {
            if (self)
                self->yieldOnce([self] { self->revealPendingDeepLinkItem(); });
        };
        expandFetchWindow(true);
    }
    // Otherwise the link stays pending until a later value or apply finds it.
}

// MARK: - Sync status

void PasteItemViewController::setDefaultSyncStatusSource(SyncStatusSource source)
{
    // Counts for controllers that start their sync status task afterwards, because the source is
    // read once, at that start.
    defaultSyncStatusSource() = std::move(source);
}

const SyncStatusSource& PasteItemViewController::syncStatusSource() const
{
    // The controller's own source wins if it has both functions. Either operand is a long-lived
    // object, so returning a reference is valid.
    return m_services.syncStatus ? m_services.syncStatus : defaultSyncStatusSource();
}

void PasteItemViewController::startSyncStatusTask()
{
    const SyncStatusSource& source = syncStatusSource();
    if (!source)
        return;
    QPointer<PasteItemViewController> self(this);
    // Following starts before the current status is read, so a change between the two steps is not
    // lost.
    m_syncStatusTask = source.follow([self](const CloudSyncStatus& status) {
        if (self)
            self->applySyncStatus(status);
    });
    applySyncStatus(source.current());
}

void PasteItemViewController::applySyncStatus(const CloudSyncStatus& status)
{
    bool spinning = false;
    // Three states: no value hides the button, true shows the retry icon and false the warning
    // sign. With sync switched off in the settings it stays empty and the spinner hidden, whatever
    // the engine reports.
    std::optional<bool> retrying;
    if (settings().boolValue(QStringLiteral("enableSync"))) {
        switch (status.kind()) {
        case CloudSyncStatus::Case::idle:
            break;
        case CloudSyncStatus::Case::syncing:
            spinning = true;
            break;
        case CloudSyncStatus::Case::waitingForRetry:
            retrying = true;
            break;
        case CloudSyncStatus::Case::failed:
            retrying = false;
            break;
        }
    }
    m_syncProgressIndicator->setVisible(spinning);
    updateSyncStatusButton(retrying);
}

void PasteItemViewController::updateSyncStatusButton(std::optional<bool> isRetrying)
{
    if (!isRetrying) {
        m_syncStatusButton->hide();
        return;
    }
    if (*isRetrying) {
        const QString text = localized(QStringLiteral("sync.retrying-automatically"),
                                       QStringLiteral("Connection issue, retrying automatically"));
        // An 11 pixel font gives an icon of max(11, 12) + 4 = 16, and a 14 pixel font one of 18,
        // which is then shown at 16 by 16.
        const int size = QFontInfo(m_itemCountLabel->font()).pixelSize();
        // One button serves both states, so each branch also clears what the other one set: the
        // text here, the icon and the tool tip below.
        m_syncStatusButton->setText(QString());
        m_syncStatusButton->setIcon(retryingIcon(palette().color(QPalette::PlaceholderText), std::max(size, 12) + 4));
        m_syncStatusButton->setIconSize(QSize(16, 16));
        m_syncStatusButton->setAccessibleDescription(text);
        m_syncStatusButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
        m_syncStatusButton->setToolTip(text);
    } else {
        m_syncStatusButton->setIcon(QIcon());
        m_syncStatusButton->setAccessibleDescription(QString());
        m_syncStatusButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_syncStatusButton->setText(QStringLiteral("\u26A0\uFE0F"));
        m_syncStatusButton->setToolTip(QString());
    }
    m_syncStatusButton->show();
}
