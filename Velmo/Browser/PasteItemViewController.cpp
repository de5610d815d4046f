/*
 * Presents the items of the selected list as cards in a scrolling view above a bottom bar, and
 * keeps them in step with the store, the search text and the window state. A fetch request is
 * built from the selected list and the query text with the paginator's limit, and runs either at
 * once or first as an ID read on a background context. The feed it fills supplies the snapshots
 * shown by the data source. A generation number and shared cancel flags let a newer fetch retire a
 * background read already under way. Construction makes the bottom bar, then the grid, then the
 * first fetch, because each step uses what the one before made. Showing the widget opens the gate
 * for snapshot updates and refetches when the feed may be out of date; hiding it closes the gate.
 */
#include "Velmo/Browser/PasteItemViewController.h"

#include "HUDKit/HUDIndicatorViews.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "Velmo/Browser/ItemActions.h"
#include "Velmo/Browser/ItemDeletion.h"
#include "Velmo/Browser/ItemDragAndDrop.h"
#include "Velmo/Browser/PasteItemCellDelegate.h"
#include "Velmo/Browser/QuickPreview.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/SymbolButton.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SmallPanelViews.h"
#include "Velmo/Telemetry/InterfaceOpenProfiler.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

Q_LOGGING_CATEGORY(lcPasteItemView, "app.velmo.Velmo.PasteItemView")

using namespace platform;

namespace {

// A null list gives an empty name, so log lines can pass selectedList() without a check.
QString listName(const ObjectPtr& list)
{
    return list ? list->value(QStringLiteral("name")).toString() : QString();
}

// Dereferences the list, so callers test for null first. A raw value that matches no known type is
// read as a normal list.
PasteListType listTypeOf(const ObjectPtr& list)
{
    return pasteListTypeFromRawValue(list->value(QStringLiteral("listType")).toLongLong()).value_or(PasteListType::normal);
}

// Grid leaves the switch and shares the final return, so a style outside the enum also gets the
// grid symbol. layoutSymbolName and layoutTitle follow the same pattern and must change together
// with this one.
QString layoutSymbol(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList:
        return QStringLiteral("layout-plain");
    case PasteListStyle::richList:
        return QStringLiteral("layout-rich");
    case PasteListStyle::grid:
        break;
    }
    return QStringLiteral("layout-grid");
}

QString layoutSymbolName(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList:
        return QStringLiteral("list.dash");
    case PasteListStyle::richList:
        return QStringLiteral("text.badge.star");
    case PasteListStyle::grid:
        break;
    }
    return QStringLiteral("square.grid.2x2");
}

QString layoutTitle(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList:
        return localized(QStringLiteral("paste-item.plain-list"), QStringLiteral("Plain List"));
    case PasteListStyle::richList:
        return localized(QStringLiteral("paste-item.rich-list"), QStringLiteral("Rich List"));
    case PasteListStyle::grid:
        break;
    }
    return localized(QStringLiteral("paste-item.grid-view"), QStringLiteral("Grid View"));
}

// Finds the layout for a list reference without needing a browser. With no reference, or no
// context to look it up in, the list stays null and listStyle falls through to the default style.
PasteViewController::ListStyleResolver makeListStyleResolver(const PasteItemViewController::Services& services)
{
    return [context = services.context, settings = services.settings](const std::optional<PasteListRef>& ref) {
        ObjectPtr list;
        if (ref && context)
            list = pastelist::existingList(QString::fromUtf8(ref->objectIDURI), *context);
        // The settings may be unset here: the constructor's fallback fills in a browser's own copy
        // of the services, not the copy captured by this closure.
        const auto& defaults = settings ? *settings : AppSettings::sharedDefaults();
        return PasteItemViewController::cellLayout(PasteItemViewController::listStyle(list, defaults));
    };
}

} // namespace

// MARK: - Creation

PasteItemViewController::PasteItemViewController(WindowViewModel& windowViewModel, Services services, QWidget* parent)
    : QWidget(parent), m_windowViewModel(windowViewModel), m_services(std::move(services))
{
    // settings() dereferences this pointer unchecked, so it has to be filled before the first call
    // to it below.
    if (!m_services.settings)
        m_services.settings = AppSettings::sharedDefaultsPointer();
    setObjectName(QStringLiteral("PasteItemViewController"));
    QElapsedTimer timer;
    timer.start();
    const std::shared_ptr<InterfaceOpenSession> openSession = interfaceOpenSession();
    // Without an active session the start is 0 and is not read again, since the use at the end is
    // guarded by the same pointer.
    const quint64 loadStart = openSession ? openSession->nowNs() : 0;
    qCInfo(lcPasteItemView) << "PasteItemViewController view did load";
    loadView();
    // The style is settled before the grid is set up, because the cell delegate is created with
    // it.
    m_cellStyle = listStyle(selectedList(), settings());
    setUpCollectionView();
    startSyncStatusTask();
    if (m_services.context) {
        try {
            m_normalListResults =
                std::make_unique<FetchedResultsFeed>(m_services.context, pastelist::createNormalListFetchRequest());
            m_normalListResults->performFetch();
            for (int i = 0; i < m_normalListResults->count(); ++i)
                m_normalListObjects << m_normalListResults->object(i);
            // Attached after the first fetch has been copied into m_normalListObjects. From then
            // on listsDidChange rebuilds that copy, so it needs m_normalListResults to stay alive
            // as long as the handler can run.
            m_normalListResults->setHandler([this](const FetchedResultsFeed::Snapshot&) { listsDidChange(); });
        } catch (const Error&) {
            // The lists stay unknown; nothing depends on them being there.
            m_normalListResults.reset();
        }
    }
    if (openSession)
        openSession->viewDidLoadMs = openSession->millisecondsSince(loadStart);
    qCDebug(lcPasteItemView) << "View did load in" << timer.elapsed() << "ms";
}

PasteItemViewController::~PasteItemViewController()
{
    // The filters on this widget and its grid go while it is whole: closing
    // the window in ~QWidget still sends them focus and hide events.
    delete m_itemDragAndDrop;
    m_itemDragAndDrop = nullptr;
    delete m_itemDeletion;
    m_itemDeletion = nullptr;
    // Store saves and view model events are cut off before the feeds are released, so none of them
    // can start a fetch in a half-destroyed browser.
    m_refreshCoordinator.stopObservingStoreSaves();
    m_subscriptions.clear();
    // The feeds go before the views their handlers touch.
    m_fetchedResults.reset();
    m_normalListResults.reset();
    qCDebug(lcPasteItemView) << "PasteItemViewController deinit";
}

// The closure keeps its own copy of the services for the browsers it creates later. The layout
// argument is ignored, as the constructor works out the style from the selected list.
PasteItemBrowserFactory PasteItemViewController::factory(Services services)
{
    return [services](WindowViewModel& windowViewModel, ItemCellLayout, QWidget* parent) -> PasteItemBrowser* {
        return new PasteItemViewController(windowViewModel, services, parent);
    };
}

// The factory and the style resolver are installed as a pair, so the layout the panel is told for
// a list follows the same listStyle rule as the browser that shows it.
void PasteItemViewController::installAsPanelBrowser(Services services)
{
    PasteViewController::setDefaultBrowserFactory(factory(services), makeListStyleResolver(services));
}

// A list other than the All list uses its own stored style; the All list and a null list use the
// setting. The fallbacks differ: an unknown number such as 7 gives a plain list when stored on a
// list, but a rich list when it comes from the settings.
PasteListStyle PasteItemViewController::listStyle(const ObjectPtr& list, const UserDefaults& settings)
{
    if (list && listTypeOf(list) != PasteListType::defaultAll) {
        switch (list->value(QStringLiteral("listStyle")).toInt()) {
        case 2:
            return PasteListStyle::grid;
        case 1:
            return PasteListStyle::richList;
        default:
            return PasteListStyle::plainList;
        }
    }
    switch (settings.integer(QStringLiteral("defaultListStyle"))) {
    case 0:
        return PasteListStyle::plainList;
    case 2:
        return PasteListStyle::grid;
    default:
        return PasteListStyle::richList;
    }
}

ItemCellLayout PasteItemViewController::cellLayout(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList:
        return ItemCellLayout::plainText;
    case PasteListStyle::richList:
        return ItemCellLayout::list;
    case PasteListStyle::grid:
        break;
    }
    return ItemCellLayout::grid;
}

UserDefaults& PasteItemViewController::settings() const { return *m_services.settings; }

QWidget* PasteItemViewController::collectionView() { return m_collectionView; }

// Values other than 1 and 2 count as 0, so a stored 3 or -1 cannot reach the callers.
int PasteItemViewController::keepStatePolicy() const
{
    const qint64 value = settings().integer(QStringLiteral("keepState"));
    return value == 1 || value == 2 ? int(value) : 0;
}

// The list is looked up anew on each call, so a changed selection is picked up without any
// bookkeeping. Null means no selection, no context or a reference that does not resolve, and
// callers have to handle it.
ObjectPtr PasteItemViewController::selectedList() const
{
    const std::optional<PasteListRef>& ref = m_windowViewModel.selectedList();
    if (!ref || !m_services.context)
        return nullptr;
    return pastelist::existingList(QString::fromUtf8(ref->objectIDURI), *m_services.context);
}

std::optional<FetchRequest> PasteItemViewController::currentFetchRequest() const
{
    if (!m_fetchedResults)
        return std::nullopt;
    return m_fetchedResults->fetchRequest();
}

// Counts what the feed has loaded. The fetch limit can hold this below the number of matches in
// the store, which the paginator keeps as its total.
int PasteItemViewController::itemCount() const { return m_fetchedResults ? m_fetchedResults->count() : 0; }

std::shared_ptr<InterfaceOpenSession> PasteItemViewController::interfaceOpenSession() const
{
    InterfaceOpenProfiler& profiler
        = m_services.interfaceOpenProfiler ? *m_services.interfaceOpenProfiler : InterfaceOpenProfiler::shared();
    return profiler.activeSessionPointer();
}

// The queued connection makes fn run on a later pass of the event loop even when called on this
// thread, so the work in progress finishes first.
void PasteItemViewController::yieldOnce(std::function<void()> fn)
{
    // Queued on this object: dropped when the browser is gone.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// MARK: - Views

void PasteItemViewController::loadView()
{
    // Builds the bottom bar alone; the grid follows in setUpCollectionView. The widgets are placed
    // by updateLayoutGeometry, so they have no useful position yet.
    setAutoFillBackground(false);
    m_bottomBar = new MovableVisualEffectContainerView(this);
    m_bottomBar->setObjectName(QStringLiteral("bottomBarContainerView"));
    m_bottomBar->setAutoFillBackground(true);
    m_bottomBar->setBackgroundRole(QPalette::Window);

    m_layoutButton = new SymbolButton(m_bottomBar);
    m_layoutButton->setObjectName(QStringLiteral("layoutButton"));
    m_layoutButton->setAutoRaise(true);
    // Without a focus policy a click on the button leaves the keyboard focus in the grid, where
    // arrow keys and Return are handled.
    m_layoutButton->setFocusPolicy(Qt::NoFocus);
    m_layoutButton->setIconSize(QSize(16, 16));
    connect(m_layoutButton, &QToolButton::clicked, this, &PasteItemViewController::onChangeLayout);

    m_itemCountLabel = new QLabel(m_bottomBar);
    m_itemCountLabel->setObjectName(QStringLiteral("itemCountLabel"));
    m_itemCountLabel->setAlignment(Qt::AlignCenter);
    QFont small = m_itemCountLabel->font();
    // The label follows the default font size: a 10 pt font becomes 8.5 pt.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_itemCountLabel->setFont(small);
    m_itemCountLabel->setForegroundRole(QPalette::PlaceholderText);

    m_syncStatusButton = new QToolButton(m_bottomBar);
    m_syncStatusButton->setObjectName(QStringLiteral("syncStatusButton"));
    m_syncStatusButton->setText(QStringLiteral("\u26A0\uFE0F"));
    m_syncStatusButton->setAutoRaise(true);
    m_syncStatusButton->setFocusPolicy(Qt::NoFocus);
    m_syncStatusButton->hide();
    // A click opens the sync pane (the item actions' onClickSyncError).

    m_syncProgressIndicator = new HUDActivityIndicator(palette().color(QPalette::PlaceholderText),
                                                       HUDActivityIndicator::Size::Regular, m_bottomBar);
    m_syncProgressIndicator->setObjectName(QStringLiteral("syncProgressIndicator"));
    m_syncProgressIndicator->hide();
}

void PasteItemViewController::setUpCollectionView()
{
    m_collectionView = new FirstResponderCollectionView(this);
    m_collectionView->setObjectName(QStringLiteral("PasteItemCollectionView"));
    m_collectionView->setAccessibleName(QStringLiteral("PasteItemCollectionView"));
    m_collectionView->keyDelegate = &m_windowViewModel;
    // List mode with left-to-right flow and wrapping puts the cards in rows, as many to a row as
    // their width allows. The Adjust mode lays them out again when the view is resized.
    m_collectionView->setViewMode(QListView::ListMode);
    m_collectionView->setFlow(QListView::LeftToRight);
    m_collectionView->setWrapping(true);
    m_collectionView->setResizeMode(QListView::Adjust);
    m_collectionView->setMovement(QListView::Static);
    // Qt then measures one item and uses that size for the rest. The delegate must therefore give
    // the same size for each row, or cards would overlap or leave gaps.
    m_collectionView->setUniformItemSizes(true);
    m_collectionView->setSpacing(0);
    m_collectionView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_collectionView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_collectionView->setFrameShape(QFrame::NoFrame);
    m_collectionView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_collectionView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_collectionView->setMouseTracking(false);
    m_collectionView->viewport()->setAutoFillBackground(false);
    m_collectionView->setAutoFillBackground(false);
    m_collectionView->installEventFilter(this);
    // The viewport is watched as well as the grid, since it changes size on its own when the
    // scroll bar appears or goes.
    m_collectionView->viewport()->installEventFilter(this);
    // The grid was created after the bar and would otherwise be stacked above it.
    m_bottomBar->raise();

    connect(m_collectionView->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { yieldOnce([this] { loadMoreIfNeededForScroll(); }); });

    m_contentInset = computeContentInset();
    m_hideStatusBar = m_windowViewModel.hideStatusBar();
    setStatusBarHidden(m_hideStatusBar, false);
    updateContentInsets();

    m_dataSource = new PasteItemDataSource(this);
    // Turns a row into its item, for the delegate and for the accessible text alike. Null means
    // that the row has nothing to show, and both have to accept it.
    const ItemCellDelegate::ItemProvider itemAt = [this](const QModelIndex& index) -> ObjectPtr {
        if (!m_services.context)
            return nullptr;
        const ObjectID id = m_dataSource->identifier(index.row());
        if (id.isNull())
            return nullptr;
        // A row may outlive its item while an update waits (hidden panel,
        // title editing): such a card is left blank.
        if (ObjectPtr item = m_services.context->registeredObject(id))
            return item->isDeleted() || !item->managedObjectContext() ? nullptr : item;
        // An item not yet registered in the context is looked up by its ID. It may be gone from
        // the store by now, and the error must not escape into painting, so it becomes a blank
        // card.
        try {
            return m_services.context->existingObject(id);
        } catch (const Error&) {
            return nullptr;
        }
    };
    m_cellDelegate = new PasteItemCellDelegate(cellLayout(m_cellStyle), itemAt, m_collectionView);
    m_cellDelegate->setQuickInsertLabelProvider([this](int row) { return quickInsertLabel(row); });
    // A card is read as its title, else its text; an image without either by its kind.
    m_dataSource->setAccessibleText([this, itemAt](int row) -> QString {
        const ObjectPtr item = itemAt(m_dataSource->index(row));
        if (!item)
            return {};
        // simplified() strips surrounding white space, so a title of three spaces counts as empty
        // and the text is tried next. The result is cut to 200 UTF-16 units to keep long clippings
        // from being read out in full.
        for (const char* key : {"title", "text"})
            if (const QString text = item->value(QLatin1String(key)).toString().simplified(); !text.isEmpty())
                return text.left(200);
        if (item->value(QStringLiteral("baseUniformType")).toString() == QLatin1String("public.image"))
            return localized(QStringLiteral("content-type.image"), QStringLiteral("Image"));
        return {};
    });
    m_cellDelegate->setAdaptiveDarkMode(m_windowViewModel.enableAdaptiveDarkMode());
    m_collectionView->setItemDelegate(m_cellDelegate);
    m_collectionView->setModel(m_dataSource);
    // Needs the delegate and the model in place, because it hands the layout to the delegate and
    // lays out the view.
    applyCellLayout(m_cellStyle);

    // The selection model comes from setModel, so these connections are made after it. Setting
    // another model later would give the view a new selection model and leave them on the old one.
    connect(m_collectionView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &PasteItemViewController::didChangeSelection);
    connect(m_collectionView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Keyboard moves of the grid itself load the next page near the end.
                if (current.isValid() && m_collectionView->hasFocus()
                    && m_paginator.shouldLoadMore(current.row(), m_dataSource->rowCount()))
                    expandFetchWindow(false);
            });
    connect(m_collectionView, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        const ObjectID id = m_dataSource->identifier(index.row());
        if (id.isNull())
            return;
        CopyPasteAction action;
        action.action = CopyPasteAction::Action::paste;
        action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
        // The action carries the URI of the object ID as UTF-8 bytes, not the object. The Return
        // handler in bindViewModel sends the same form, with one entry for each selected item.
        action.pasteItems = {id.uriString().toUtf8()};
        m_windowViewModel.pasteOrCopyPasteItems.send(action);
    });
    m_collectionView->onSpaceAction = [this] {
        if (m_windowViewModel.isDisplayingQuickPreview)
            m_windowViewModel.closeQuickPreivew.send(WindowViewModel::Unit{});
        else
            m_windowViewModel.quickPreviewSelectedItems.send(WindowViewModel::Unit{});
    };
    m_collectionView->onKeyEquivalent = [this](const QKeySequence& key) { return performKeyEquivalent(key); };
    m_collectionView->onSelectionJump = [this](gridkeys::Action::Kind jump) {
        switch (jump) {
        case gridkeys::Action::Kind::selectFirst:
            selectFirstItem();
            break;
        case gridkeys::Action::Kind::selectLast:
            selectLastLoadedItemLoadingMore();
            break;
        case gridkeys::Action::Kind::pageUp:
            selectItemPageAway(false);
            break;
        case gridkeys::Action::Kind::pageDown:
            selectItemPageAway(true);
            break;
        default:
            break;
        }
    };
    m_itemDeletion = new ItemDeletion(*this, m_windowViewModel, m_services.context);
    m_collectionView->onDeleteAction = [this] { m_itemDeletion->onDeleteSelectedItems(); };
    m_itemDragAndDrop = new ItemDragAndDrop(*this, m_windowViewModel, m_services.context);
    m_itemActions = new ItemActions(*this, m_windowViewModel, m_services.context);
    m_quickPreview = new QuickPreview(*this, m_windowViewModel, settings());

    // The first fetch comes before the bindings, so that requests such as selecting an item meet a
    // grid that has already been given its first snapshot.
    makeDataSource();
    bindViewModel();
    bindCaptureAndDeepLinks();
}

void PasteItemViewController::bindViewModel()
{
    qCInfo(lcPasteItemView) << "PasteItemViewController bind view model";
    WindowViewModel& vm = m_windowViewModel;
    const auto& main = mainExecutor();
    // Subscriptions live until the destructor clears them, or they would end as soon as the
    // returned handle went out of scope.
    auto keep = [this](Cancellable c) { m_subscriptions.push_back(std::move(c)); };

    // History items dropped on a list tab join that list.
    keep(vm.addItemsToList.publisher().receiveOn(main).subscribe(this, [this](const WindowViewModel::AddItemsToList& request) {
        if (!m_services.context)
            return;
        // A list reference that no longer resolves is ignored, and the dropped items join nothing.
        if (const ObjectPtr list = pastelist::existingList(QString::fromUtf8(request.list.objectIDURI), *m_services.context))
            addItems(request.itemIDs, list);
    }));
    // The state publishers drop their first value, since setup has read the current state
    // directly. The request publishers, such as selectItem and hitEnterButton, drop nothing,
    // because each of their values is something to carry out.
    keep(vm.storeFailureFolder.publisher().dropFirst().receiveOn(main).subscribe(this, [this](const QString&) {
        updateEmptyView(itemCount() == 0);
    }));
    keep(vm.isStandaloneWindow.publisher().dropFirst().receiveOn(main).subscribe(this, [this](bool) {
        m_contentInset = computeContentInset();
        updateContentInsets();
    }));
    keep(vm.hideStatusBar.publisher().dropFirst().receiveOn(main).subscribe(this, [this](bool hidden) {
        // The flag has to change before the inset is computed, as computeContentInset takes its
        // bottom margin from it.
        setStatusBarHidden(hidden, true);
        m_contentInset = computeContentInset();
        updateContentInsets();
    }));
    keep(vm.enableAdaptiveDarkMode.publisher().dropFirst().receiveOn(main).subscribe(this, [this](bool enabled) {
        m_cellDelegate->setAdaptiveDarkMode(enabled);
        // The delegate draws the cards, so the mode shows once the viewport is painted again.
        m_collectionView->viewport()->update();
    }));
    keep(vm.selectItem.publisher().receiveOn(main).subscribe(this, [this](WindowViewModel::SelectionTarget target) {
        using Target = WindowViewModel::SelectionTarget;
        switch (target) {
        case Target::first:
            selectFirstItem();
            break;
        case Target::last:
            selectLastItem();
            break;
        case Target::previous:
            selectPreviousItem();
            break;
        case Target::next:
            selectNextItem();
            break;
        case Target::empty:
            // A capture's reset queued while the panel was hidden can land
            // after it opened: on screen it leaves the first item selected,
            // as opening does, never nothing, where Return pastes nothing.
            if (isVisible() && m_dataSource->rowCount() > 0)
                selectFirstItem();
            else
                deselectAll();
            break;
        }
    }));
    keep(vm.scrollList.publisher().receiveOn(main).subscribe(
        this, [this](WindowViewModel::ScrollDirection direction) { scrollList(direction); }));
    keep(vm.hitEnterButton.publisher().receiveOn(main).subscribe(this, [this](WindowViewModel::Unit) {
        // The panel and the standalone window share the window state: the
        // browser of the window in use answers.
        if (!isVisible() || (QApplication::activeWindow() && !isActiveWindow()))
            return;
        const QList<ObjectPtr> items = selectedPasteItems();
        // Return with nothing selected sends no action at all, rather than one with an empty item
        // list.
        if (items.isEmpty())
            return;
        CopyPasteAction action;
        action.action = CopyPasteAction::Action::paste;
        action.preferTextType = CopyPasteAction::PreferTextType::userDefaults();
        for (const ObjectPtr& item : items)
            action.pasteItems << item->objectID().uriString().toUtf8();
        m_windowViewModel.pasteOrCopyPasteItems.send(action);
    }));
}

// A panel with its status bar gets left 15, top 100, right 15, bottom 40. A standalone window with
// the bar hidden gets 15, 120, 15, 10. The top and bottom values position the empty view; the grid
// itself takes only the side margins from here.
QMargins PasteItemViewController::computeContentInset() const
{
    const bool standalone = m_windowViewModel.isStandaloneWindow();
    const int top = standalone ? 120 : 100;
    const int bottom = m_hideStatusBar ? 10 : 40;
    // A scroll bar that takes room of its own stands beside the items, not
    // over them: the cards keep the same 15 px from it as from the left edge.
    const int right = 15;
    return QMargins(15, top, right, bottom);
}

void PasteItemViewController::updateContentInsets()
{
    // The panel content's header (top inset - 10 high) sits above the
    // browser, so the scroll view's top content inset is already taken.
    if (m_collectionView)
        m_collectionView->setContentMargins(QMargins(m_contentInset.left(), 0, m_contentInset.right(), 10));
    updateLayoutGeometry();
}

// Places each child by hand and can be called at any time after a change of size, label text,
// style or bar state. Before the grid exists it does nothing.
void PasteItemViewController::updateLayoutGeometry()
{
    if (!m_collectionView)
        return;
    const int barOffset = m_hideStatusBar ? 0 : kBottomBarHeight;
    m_collectionView->setGeometry(0, 0, width(), std::max(0, height() - barOffset));
    // With the bar hidden the two bar heights cancel and y equals height(), just below the visible
    // edge. The grid then takes the full height.
    m_bottomBar->setGeometry(0, height() - kBottomBarHeight + (m_hideStatusBar ? kBottomBarHeight : 0), width(),
                             kBottomBarHeight);
    m_bottomBar->setVisible(!m_hideStatusBar);
    const int barHeight = kBottomBarHeight;
    m_layoutButton->setGeometry(20, (barHeight - 24) / 2, 24, 24);
    const QSize label = m_itemCountLabel->sizeHint();
    // The label is centred by its size hint, so a new text needs another pass through here. The
    // sync button and the spinner are placed from the label's geometry and must come after it.
    m_itemCountLabel->setGeometry((width() - label.width()) / 2, (barHeight - label.height()) / 2, label.width(),
                                  label.height());
    // The button is 24 px wide with a gap of 8 px to the label: a label starting at x = 200 puts
    // it at 168.
    m_syncStatusButton->setGeometry(m_itemCountLabel->geometry().left() - 8 - 24, (barHeight - 24) / 2, 24, 24);
    const QSize spinner = m_syncProgressIndicator->sizeHint();
    m_syncProgressIndicator->setGeometry(m_itemCountLabel->geometry().right() + 8, (barHeight - spinner.height()) / 2,
                                         spinner.width(), spinner.height());
    if (m_emptyView) {
        // This comes to 10 whatever the inset: 100 - 90 in the panel, 120 - 110 in a standalone
        // window. The rest of the inset is the header's height above the browser.
        const int top = m_contentInset.top() - (m_contentInset.top() - 10);
        m_emptyView->setGeometry(0, top, width(), std::max(0, height() - top - m_contentInset.bottom()));
    }
    if (m_cellDelegate) {
        const int width = itemAreaWidth();
        // A new layout can show or hide the scroll bar and so resize the viewport, which leads
        // back here through eventFilter. Acting on a changed width alone lets that cycle end.
        if (m_cellDelegate->areaWidth() != width) {
            m_cellDelegate->setAreaWidth(width);
            m_collectionView->doItemsLayout();
        }
    }
}

int PasteItemViewController::itemAreaWidth() const
{
    // List cards fill the width beside the scroll bar, whether it shows or
    // not: their rows are as high either way. Grid cards are as high as
    // half their width, so they keep the size they have with the bar
    // shown; else the bar could come and go with every layout.
    const QScrollBar* bar = m_collectionView->verticalScrollBar();
    int width = m_collectionView->viewport()->width();
    // With a 400 px viewport and a 15 px bar that is not showing, grid cards get 385, the width
    // the viewport would have with the bar shown. Transient bars float over the content and take
    // no room, so nothing is subtracted for them. isVisibleTo answers for the bar's own state even
    // while the window is hidden.
    if (cellStyle() == ItemCellLayout::grid && !bar->isVisibleTo(m_collectionView)
        && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, m_collectionView))
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
    return std::max(width, 0);
}

void PasteItemViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateLayoutGeometry();
}

bool PasteItemViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (m_collectionView && watched == m_collectionView->viewport() && event->type() == QEvent::Resize)
        updateLayoutGeometry();
    // Mouse requests reach the viewport, the Menu key reaches the grid.
    if (m_collectionView && event->type() == QEvent::ContextMenu
        && (watched == m_collectionView->viewport() || watched == m_collectionView)) {
        showContextMenu(static_cast<QContextMenuEvent*>(event));
        // The event is consumed, so the view does not handle the same request again.
        return true;
    }
    if (watched == m_collectionView) {
        if (event->type() == QEvent::Resize)
            updateLayoutGeometry();
        // A new style can change the scroll bar's width or make it transient. The relayout asks
        // for both again in itemAreaWidth.
        if (event->type() == QEvent::StyleChange) {
            m_contentInset = computeContentInset();
            updateContentInsets();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Also writes the choice to the settings. The second argument is ignored and the bar changes at
// once. m_contentInset is left alone, so a caller that needs the new bottom inset recomputes it
// afterwards.
void PasteItemViewController::setStatusBarHidden(bool hidden, bool)
{
    settings().setBool(QStringLiteral("hideStatusBar"), hidden);
    m_hideStatusBar = hidden;
    updateLayoutGeometry();
}

// MARK: - Life cycle

void PasteItemViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They do not count as the browser appearing, so they cause no refetch.
    if (event->spontaneous())
        return;
    viewWillAppear();
    viewDidAppear();
}

void PasteItemViewController::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Minimising the window arrives as a spontaneous hide and leaves the update gate as it was.
    if (event->spontaneous())
        return;
    viewWillDisappear();
}

void PasteItemViewController::viewWillAppear()
{
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    const quint64 start = session ? session->nowNs() : 0;
    if (const SyncStatusSource& source = syncStatusSource())
        applySyncStatus(source.current());
    // The first appearance skips this, because the constructor has already requested the items.
    if (m_viewHasAppearedBefore) {
        bool reloaded = false;
        timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::reconcileMs,
                              [&] { reloaded = reconcileCollectionViewIfDesynced(); });
        // The refetch can be left out when the grid did not have to be reloaded, a fetch has
        // succeeded before, no store save is unhandled and the paginator does not ask to shrink
        // its window.
        bool skip = !reloaded && m_hasPerformedInitialFetch && m_fetchedResults
            && !m_refreshCoordinator.hasUnhandledStoreSaves() && !m_paginator.needsCompaction();
        if (skip) {
            // Even with no new saves, the query or the list may have changed while the browser was
            // hidden. Comparing the feed's request with the one wanted now catches that. A request
            // without sort descriptors is not accepted as current.
            const FetchRequest& request = m_fetchedResults->fetchRequest();
            const QList<SortDescriptor> sorts = wantedSortDescriptors();
            skip = request.predicate == wantedPredicate() && !request.sortDescriptors.isEmpty()
                && request.sortDescriptors == sorts;
        }
        if (session)
            session->appearRefetchSkipped = skip;
        if (!skip) {
            timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::appearRefetchMs,
                                  [this] { requestPasteItems(FetchReason::appearance, nullptr); });
        }
    }
    m_viewHasAppearedBefore = true;
    if (session) {
        // These are the figures known at this moment; a refetch started above may still be reading
        // in the background.
        session->totalItemCount = m_paginator.totalMatchingCount();
        session->fetchLimit = m_paginator.currentLimit();
        session->viewWillAppearMs = session->millisecondsSince(start);
    }
}

void PasteItemViewController::viewDidAppear()
{
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    const quint64 start = session ? session->nowNs() : 0;
    // The geometry is settled before the gate opens, so a waiting snapshot is applied to a grid of
    // its final size.
    timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::appearLayoutMs, [this] { updateLayoutGeometry(); });
    // isVisibleForUpdates() reads this flag, so it is set before the deferred snapshot is tried.
    m_isCollectionViewReadyForSnapshotUpdates = true;
    const bool applied = applyDeferredSnapshotIfNeeded();
    // Copies came while hidden: the store is counted now, in the background.
    if (m_isStoreCountDeferred && m_fetchedResults && m_paginator.currentLimit() != 0) {
        // Raising the number first marks counts begun earlier as out of date. A limit of 0 means
        // no limit, where the feed holds all matches and needs no separate count.
        ++m_countGeneration;
        startStoreCount();
    }
    if (session)
        session->deferredSnapshotApplied = applied;
    if (!applied) {
        selectFirstItemIfNoSelection();
        toggleQuickInsertMode(m_windowViewModel.quickInsertMode(), false);
    }
    if (session) {
        session->totalItemCount = m_paginator.totalMatchingCount();
        session->fetchLimit = m_paginator.currentLimit();
        session->viewDidAppearMs = session->millisecondsSince(start);
    }
}

void PasteItemViewController::viewWillDisappear()
{
    // From here isVisibleForUpdates() is false, and updates wait until viewDidAppear opens the
    // gate again.
    m_isCollectionViewReadyForSnapshotUpdates = false;
    closeQuickPreview();
}

// Needs both the gate and a grid on screen. During viewWillAppear the gate is still shut after a
// hide, so a refetch made there does not count as a visible update.
bool PasteItemViewController::isVisibleForUpdates() const
{
    return m_isCollectionViewReadyForSnapshotUpdates && m_collectionView && m_collectionView->isVisible();
}

bool PasteItemViewController::isEditingTitle() const
{
    return m_collectionView && m_collectionView->isEditingItem();
}

void PasteItemViewController::endTitleEditing()
{
    if (isEditingTitle()) {
        // Taken before the focus moves, since the editor is looked up by this index afterwards and
        // a focus change may lead to another current item.
        const QModelIndex current = m_collectionView->currentIndex();
        // Losing the focus is the usual way for an item editor to commit and close, so it is tried
        // first. The forced close below is for an editor that stays open.
        m_collectionView->setFocus(Qt::OtherFocusReason);
        if (isEditingTitle()) {
            // closeEditor is a protected slot of the item view, so it is called by name. The
            // direct connection makes it run before this method returns, so a list switch does not
            // go on with an open editor.
            if (QWidget* editor = m_collectionView->indexWidget(current))
                QMetaObject::invokeMethod(m_collectionView, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget*, editor),
                                          Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
        }
    }
    if (m_windowViewModel.titleTextFieldFocused())
        m_windowViewModel.titleTextFieldFocused = false;
}

// MARK: - Fetching

Predicate PasteItemViewController::wantedPredicate() const
{
    // With no list selected the search still narrows (the All list's rule).
    return itemsPredicate(selectedList(), PasteItemSearchQuery(m_windowViewModel.queryText()));
}

// Computed from the current list and query on each call. Comparing the result with the feed's own
// request is how listsDidChange and viewWillAppear find a feed in the wrong order.
QList<SortDescriptor> PasteItemViewController::wantedSortDescriptors() const
{
    return pastelist::createItemSortDescriptors(selectedList(), PasteItemSearchQuery(m_windowViewModel.queryText()));
}

void PasteItemViewController::makeDataSource()
{
    const std::shared_ptr<InterfaceOpenSession> session = interfaceOpenSession();
    const quint64 start = session ? session->nowNs() : 0;
    if (!m_services.context)
        return;
    // Observation starts before the first fetch, so a save that lands while it runs is still
    // noticed.
    m_refreshCoordinator.startObservingStoreSaves(m_services.context);
    timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::initialFetchMs, [this] {
        resetFetchWindow();
        fetchPasteItems();
    });
    // The first snapshot is applied by hand below, so the handler is attached after the fetch.
    // With this flag set, later feeds get their handler before they fetch.
    m_isFeedDelegateSet = true;
    if (m_fetchedResults)
        m_fetchedResults->setHandler([this](const FetchedResultsFeed::Snapshot& s) { controllerDidChangeContent(s); });

    // A first fetch sent to the background leaves no feed yet. The grid then starts from an empty
    // snapshot.
    const ItemSnapshot snapshot(m_fetchedResults ? m_fetchedResults->fetchedObjectIDs() : QList<ObjectID>{});
    const int fetched = snapshot.numberOfItems();
    // With a limit of 50, 30 fetched items are the whole result and the total is 30. With 50
    // fetched there may be more, so the store is counted; a count of 420 gives 420, and no answer
    // yet gives 50. The maximum keeps the total from falling below what is loaded.
    int total = fetched;
    // A full first page: the store is counted, in the background when it can be.
    if (m_paginator.currentLimit() != 0 && fetched >= m_paginator.currentLimit() && m_fetchedResults)
        total = std::max(countStoreForDeliveredSnapshot().value_or(fetched), fetched);
    m_paginator.setTotalMatchingCount(total);
    if (session) {
        session->snapshotItemCount = fetched;
        session->totalItemCount = total;
        session->fetchLimit = m_paginator.currentLimit();
    }
    // A search on its way shows its own count and empty state when it is back.
    if (!isSearchingInBackground())
        updateItemCountLabel(total);
    if (session) {
        // The token pairs this start with its end. The completion may run later, so it holds the
        // session itself rather than relying on this method's variable.
        const int token = session->beginSnapshotApply();
        timeInterfaceOpenStep(session.get(), &InterfaceOpenSession::initialApplyMs, [&] {
            m_dataSource->apply(snapshot, [session, token] { session->endSnapshotApply(token); });
        });
    } else {
        m_dataSource->apply(snapshot);
    }
    // Comes after the snapshot, because an item can be selected and scrolled to once it has a row.
    revealPendingDeepLinkItem();
    if (session)
        session->makeDataSourceMs = session->millisecondsSince(start);
}

void PasteItemViewController::fetchPasteItems() { requestPasteItems(FetchReason::request, nullptr); }

// Runs then straight after a direct fetch, or after the results of a background read are
// installed. It is dropped when that read is superseded or brings no IDs, so nothing that must
// happen in any case belongs in it.
void PasteItemViewController::requestPasteItems(FetchReason reason, std::function<void()> then)
{
    if (!m_services.context)
        return;
    if (readsInBackground(reason)) {
        startBackgroundSearch(reason, std::move(then));
        return;
    }
    fetchPasteItemsNow(reason);
    if (then)
        then();
}

// Replaces the feed with one for the current list, query and limit. found holds IDs already read
// in the background, and foundAtVersion the store version noted when that read began; without them
// the feed runs the query itself on this thread.
void PasteItemViewController::fetchPasteItemsNow(FetchReason reason, const std::optional<QList<ObjectID>>& found,
                                                 std::optional<quint64> foundAtVersion)
{
    if (!m_services.context)
        return;
    // A direct fetch overtakes any read still running. With found given, that read is the one
    // being delivered, and its caller has already released the flag.
    if (!found)
        cancelBackgroundSearch();
    QElapsedTimer timer;
    timer.start();
    FetchRequest request = pasteitem::createAllItemsFetchRequest();
    request.predicate = wantedPredicate();
    request.sortDescriptors = wantedSortDescriptors();
    request.fetchLimit = m_paginator.currentLimit();
    request.includesPropertyValues = false;

    // Noted before the query runs. If a read began at version 7 and a save made it 8 meanwhile, 7
    // is marked as handled and the save at 8 still counts as new.
    const quint64 version = foundAtVersion.value_or(m_refreshCoordinator.storeSaveTracker().currentVersion());
    // A count still on its way is for the old fetch.
    ++m_countGeneration;
    if (m_countCancel)
        *std::exchange(m_countCancel, nullptr) = true;
    m_isPerformingFetch = true;
    // The snapshot the new feed delivers is judged by what the fetch is for.
    const bool appearance = reason == FetchReason::appearance;
    const bool expansion = reason == FetchReason::windowExpansion;
    // The flags are added to, not overwritten, so a fetch started from within another fetch's
    // handler does not clear the outer one's. done() lowers just those this call's reason raised,
    // and has to run on both ways out.
    m_isPerformingAppearRefetch = m_isPerformingAppearRefetch || appearance;
    m_isPerformingWindowExpansionFetch = m_isPerformingWindowExpansionFetch || expansion;
    const auto done = [&] {
        m_isPerformingFetch = false;
        if (appearance)
            m_isPerformingAppearRefetch = false;
        if (expansion)
            m_isPerformingWindowExpansionFetch = false;
    };
    // Declared outside the try block, so the old feed outlives the attempt and can be put back.
    std::unique_ptr<FetchedResultsFeed> previous;
    // Cleared up front, so that after a successful fetch the empty view stops showing an earlier
    // error.
    m_fetchFailure.clear();
    try {
        auto feed = std::make_unique<FetchedResultsFeed>(m_services.context, request);
        // The handler goes on before performFetch, since the fetch itself delivers the snapshot
        // that fills the grid.
        if (m_isFeedDelegateSet)
            feed->setHandler([this](const FetchedResultsFeed::Snapshot& s) { controllerDidChangeContent(s); });
        // The new feed answers the delegate call its fetch makes.
        previous = std::exchange(m_fetchedResults, std::move(feed));
        if (found)
            m_fetchedResults->performFetch(*found);
        else
            m_fetchedResults->performFetch();
    } catch (const Error& error) {
        qCWarning(lcPasteItemView).noquote() << "Fetch paste items error:" << error.localizedDescription();
        // The store cannot run the query (a smart list's rule of too many
        // conditions, say): no item is shown, and the empty view says why.
        m_fetchFailure = error.localizedDescription();
        try {
            // The same request with a predicate that matches nothing gives an empty feed in the
            // right order. Its predicate differs from the wanted one, so the next appearance does
            // not skip the refetch and tries the real query again.
            FetchRequest none = request;
            none.predicate = Predicate::falsePredicate();
            auto feed = std::make_unique<FetchedResultsFeed>(m_services.context, none);
            if (m_isFeedDelegateSet)
                feed->setHandler([this](const FetchedResultsFeed::Snapshot& s) { controllerDidChangeContent(s); });
            m_fetchedResults = std::move(feed);
            m_fetchedResults->performFetch();
        } catch (const Error&) {
            // If even the empty query fails, the old feed returns. previous is null when the
            // failure came before the exchange, and then there is nothing to put back.
            if (previous)
                m_fetchedResults = std::move(previous);
        }
        done();
        updateItemCountLabel(0);
        // Leaves without markHandled and without raising m_fetchCount: the saves stay unhandled
        // and the fetch does not count as done.
        return;
    }
    done();
    // startBackgroundSearch compares this number before and after its completion, to see whether
    // the completion fetched again.
    ++m_fetchCount;
    m_hasPerformedInitialFetch = true;
    m_paginator.didFetch();
    m_refreshCoordinator.markHandled(version);
    qCDebug(lcPasteItemView) << "Fetch paste items time:" << double(timer.nsecsElapsed()) / 1e9
                             << ", limit:" << m_paginator.currentLimit();
}

void PasteItemViewController::resetFetchWindow()
{
    // A pending action was meant for the grown window that is now given up, so it is dropped along
    // with the wait for it.
    m_pendingPostApplyAction = nullptr;
    m_isAwaitingExpandedWindowApply = false;
    m_paginator.reset();
}

void PasteItemViewController::updateFetchedResults()
{
    qCDebug(lcPasteItemView) << "Update fetched result for query:" << m_windowViewModel.queryText()
                             << ", previous selected?" << m_windowViewModel.hasSelectedItems();
    resetFetchWindow();
    // The reveal counter is copied when the request is made. If it differs once the results are
    // in, a deep link was revealed in between and its selection stands. The extra turn lets the
    // fetch finish its own work before the first item is selected.
    requestPasteItems(FetchReason::search, [this, reveals = m_deepLinkReveals] {
        yieldOnce([this, reveals] {
            // A deep-linked item revealed meanwhile, or still on its way, is the
            // selection, not the first item.
            if (reveals != m_deepLinkReveals || m_windowViewModel.pendingDeepLinkItemObjectID())
                return;
            selectFirstItem();
        });
    });
}

// Tells whether the current search has to go through the items without the help of the search
// index. An empty query, or a browser without a background context, gives false.
bool PasteItemViewController::searchReadsEveryItem() const
{
    if (!m_services.context || !m_services.newBackgroundContext || PasteItemSearchQuery(m_windowViewModel.queryText()).isEmpty())
        return false;
    const PersistentStoreCoordinator* coordinator = m_services.context->persistentStoreCoordinator();
    const EntityDescription* entity = coordinator ? coordinator->model().entityNamed(PasteItem::entityName) : nullptr;
    if (!entity)
        return false;
    // A wait of 0 ms only asks whether the index is ready. The search reads every item when it is
    // not, or when the predicate cannot be put as an index query.
    return !coordinator->waitForSearchIndex(std::chrono::milliseconds(0)) || !detail::searchIndexQuery(wantedPredicate(), *entity);
}

// With a background context available, fetches go there for each reason except a plain request,
// which does so just when the search cannot use the index. Without one, all of them run directly.
bool PasteItemViewController::readsInBackground(FetchReason reason) const
{
    if (!m_services.context || !m_services.newBackgroundContext)
        return false;
    switch (reason) {
    case FetchReason::search:
    case FetchReason::listSwitch:
    case FetchReason::appearance:
    case FetchReason::windowExpansion:
    case FetchReason::windowReset:
        return true;
    case FetchReason::request:
        break;
    }
    return searchReadsEveryItem();
}

void PasteItemViewController::cancelBackgroundSearch()
{
    if (m_searchCancel) {
        *std::exchange(m_searchCancel, nullptr) = true;
        // The fetch that takes over reads the grown window as well.
        if (m_backgroundFetchReason == FetchReason::windowExpansion)
            m_isAwaitingExpandedWindowApply = false;
    }
    // The flag stops a read that is still running. One that has finished and is queued on the main
    // executor is past stopping, and is dropped when it finds this number changed.
    ++m_searchGeneration;
}

void PasteItemViewController::startBackgroundSearch(FetchReason reason, std::function<void()> then)
{
    // Also raises the search generation, so it has to come before the number is copied for this
    // read.
    cancelBackgroundSearch();
    // A count of the results about to be replaced would hold the reader.
    ++m_countGeneration;
    if (m_countCancel)
        *std::exchange(m_countCancel, nullptr) = true;
    const quint64 generation = m_searchGeneration;
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_searchCancel = cancel;
    m_backgroundFetchReason = reason;
    // Everything the read needs is copied here, on the calling thread. The posted block must not
    // touch the browser's members; it merely carries self along, to be used back on the main
    // executor.
    const Predicate predicate = wantedPredicate();
    const QList<SortDescriptor> sorts = wantedSortDescriptors();
    const int limit = m_paginator.currentLimit();
    const quint64 version = m_refreshCoordinator.storeSaveTracker().currentVersion();
    const ContextPtr background = m_services.newBackgroundContext();
    QPointer<PasteItemViewController> self(this);
    qCDebug(lcPasteItemView) << "Search in the background for:" << m_windowViewModel.queryText() << ", limit:" << limit;
    background->executor()->post([background, predicate, sorts, limit, version, generation, cancel, self, reason,
                                  then = std::move(then), didRead = m_services.didReadInBackground]() mutable {
        // No value means that there is no answer to show, as after an error. An empty list is a
        // proper result with no matches and is installed like any other.
        std::optional<QList<ObjectID>> found;
        bool failed = false;
        try {
            const PersistentStoreCoordinator* coordinator = background->persistentStoreCoordinator();
            if (const EntityDescription* entity = coordinator->model().entityNamed(PasteItem::entityName))
                found = coordinator->fetchIDsConcurrently(*entity, predicate, sorts, limit, cancel);
        } catch (const Error& error) {
            qCWarning(lcPasteItemView).noquote() << "Fetch paste items error:" << error.localizedDescription();
            failed = true;
        }
        if (didRead)
            didRead();
        mainExecutor()->post([self, generation, found, failed, version, reason, then = std::move(then)] {
            // The browser may have been destroyed, or a newer search or direct fetch may have
            // taken over, while this result was waiting. Either way it is discarded along with its
            // completion.
            if (!self || generation != self->m_searchGeneration)
                return;
            // The read is over, so its flag is released before the results are installed.
            self->m_searchCancel.reset();
            // A query the store cannot run fails as fast here: the browser shows why.
            if (!found && failed)
                self->fetchPasteItemsNow(reason);
            if (!found)
                return;
            // A save since the read began may have reached the old feed only.
            const bool savedSince = self->m_refreshCoordinator.storeSaveTracker().currentVersion() != version;
            // Passing the version from the start of the read keeps saves made since then
            // unhandled.
            self->fetchPasteItemsNow(reason, found, version);
            const int fetches = self->m_fetchCount;
            if (then)
                then();
            // self is tested again because the completion may have destroyed the browser. If a
            // save came during the read, say version 8 after a start at 7, the IDs may lack it and
            // one more read follows, unless the completion has already fetched or started a
            // search.
            if (self && savedSince && fetches == self->m_fetchCount && !self->isSearchingInBackground())
                self->startBackgroundSearch(FetchReason::request, nullptr);
        });
    });
}

// The list argument is ignored: the request is built from the view model's selection, which must
// therefore have changed before this call. The preview and the title editor are closed first,
// while their item is still in the grid.
void PasteItemViewController::refreshFetchedResults(const std::optional<PasteListRef>&, bool scrollToTop)
{
    qCDebug(lcPasteItemView) << "Refresh fetched result for list:" << listName(selectedList())
                             << ", scroll to top?" << scrollToTop;
    closeQuickPreview();
    endTitleEditing();
    resetFetchWindow();
    deselectAll();
    requestPasteItems(FetchReason::listSwitch, [this, scrollToTop, reveals = m_deepLinkReveals] {
        yieldOnce([this, scrollToTop, reveals] {
            // A deep link revealed meanwhile keeps its item selected and in view.
            if (reveals != m_deepLinkReveals)
                return;
            if (scrollToTop)
                this->scrollToTop();
            // With no row to select, no selection change would follow, so the window state is
            // updated and the event sent by hand.
            if (m_dataSource->rowCount() == 0) {
                m_windowViewModel.hasSelectedItems = false;
                m_windowViewModel.didSelectOrDeselectItem.send(WindowViewModel::Unit{});
            } else {
                selectFirstItem();
            }
        });
    });
}

void PasteItemViewController::listsDidChange()
{
    // The copy is rebuilt in full rather than patched, so additions, removals and moves need no
    // separate handling.
    m_normalListObjects.clear();
    for (int i = 0; i < m_normalListResults->count(); ++i)
        m_normalListObjects << m_normalListResults->object(i);
    // A missing feed or an empty set of sort descriptors counts as out of date, so it leads to a
    // fetch.
    auto sortIsCurrent = [this] {
        return m_fetchedResults && !m_fetchedResults->fetchRequest().sortDescriptors.isEmpty()
            && m_fetchedResults->fetchRequest().sortDescriptors == wantedSortDescriptors();
    };
    if (sortIsCurrent())
        return;
    // Several list changes in one turn fetch once.
    yieldOnce([sortIsCurrent, this] {
        // Checked again on the later turn, since an earlier queued check may already have fetched
        // in the new order.
        if (!sortIsCurrent())
            fetchPasteItems();
    });
}

// MARK: - Count and empty state

void PasteItemViewController::updateItemCountLabel(int count)
{
    const QString text = platform::localizedCount(QStringLiteral("label.%d-items"), QStringLiteral("%lld item"),
                                                  QStringLiteral("%lld items"), count);
    // The label is centred by its own width, so the bar is laid out again when the text changes
    // and left alone otherwise.
    if (m_itemCountLabel->text() != text) {
        m_itemCountLabel->setText(text);
        updateLayoutGeometry();
    }
    // Runs even when the text is unchanged: the count may be 0 both before and after, while the
    // reason for it has gone from an empty list to a search without matches.
    updateEmptyView(count == 0);
}

// The order decides which reason wins when several hold: a store that failed, then a query that
// failed, then a search without matches, then the type of the list. A failed fetch during a search
// therefore shows the error, not the search text.
PasteItemEmptyView::Kind PasteItemViewController::currentEmptyViewKind() const
{
    if (const QString folder = m_windowViewModel.storeFailureFolder(); !folder.isEmpty())
        return PasteItemEmptyView::Kind::storeFailed(folder);
    if (!m_fetchFailure.isEmpty()) {
        const ObjectPtr list = selectedList();
        // For a smart list the failure is put down to its rule; with any other list, or none, it
        // is reported as a failed query.
        return list && listTypeOf(list) == PasteListType::smart ? PasteItemEmptyView::Kind::ruleFailed(m_fetchFailure)
                                                                : PasteItemEmptyView::Kind::queryFailed(m_fetchFailure);
    }
    const PasteItemSearchQuery query(m_windowViewModel.queryText());
    if (!query.isEmpty())
        return PasteItemEmptyView::Kind::search(query.displayText());
    const ObjectPtr list = selectedList();
    if (!list)
        return PasteItemEmptyView::Kind::all();
    switch (listTypeOf(list)) {
    case PasteListType::defaultAll:
        return PasteItemEmptyView::Kind::all();
    case PasteListType::normal:
        return PasteItemEmptyView::Kind::normalList();
    case PasteListType::smart:
        return PasteItemEmptyView::Kind::smartList();
    }
    return PasteItemEmptyView::Kind::all();
}

void PasteItemViewController::updateEmptyView(bool isEmpty)
{
    if (!isEmpty) {
        if (m_emptyView)
            m_emptyView->hide();
        return;
    }
    const PasteItemEmptyView::Kind kind = currentEmptyViewKind();
    if (!m_emptyView) {
        // Made the first time it is needed and then reused with a new kind.
        m_emptyView = new PasteItemEmptyView(kind, this);
        m_emptyView->setObjectName(QStringLiteral("emptyView"));
        // A new child is stacked on top of its siblings, so without this it would cover the bottom
        // bar.
        m_emptyView->stackUnder(m_bottomBar);
    } else {
        m_emptyView->setKind(kind);
    }
    // The view is placed before it is shown, so it does not appear first at its default size.
    updateLayoutGeometry();
    m_emptyView->show();
}

// MARK: - Layouts

void PasteItemViewController::applyCellLayout(PasteListStyle style)
{
    qCDebug(lcPasteItemView) << "Change to cell layout:" << int(style);
    m_cellStyle = style;
    // The cast holds because loadView creates this button as a SymbolButton.
    static_cast<SymbolButton*>(m_layoutButton)->setSymbol(layoutSymbol(style));
    m_layoutButton->setToolTip(formatLocalized(localized(QStringLiteral("tooltip.layout-%@"), QStringLiteral("Layout: %@")),
                                               {layoutTitle(style)}));
    m_layoutButton->setProperty("symbolName", layoutSymbolName(style));
    m_cellDelegate->setLayout(cellLayout(style));
    // Comes after the style is set, because itemAreaWidth reserves room for the scroll bar in the
    // grid style alone.
    m_cellDelegate->setAreaWidth(itemAreaWidth());
    m_collectionView->doItemsLayout();
    m_collectionView->viewport()->update();
    saveCellLayout();
}

// The All list has its style in the settings and other lists have it on their own object; with no
// list selected nothing is stored. The number written is the enum's own value, so the enum must
// stay in line with the numbers listStyle reads back.
void PasteItemViewController::saveCellLayout()
{
    const ObjectPtr list = selectedList();
    if (!list)
        return;
    if (listTypeOf(list) == PasteListType::defaultAll) {
        qCDebug(lcPasteItemView) << "Save new default cell layout" << int(m_cellStyle) << "for list All";
        settings().setInteger(QStringLiteral("defaultListStyle"), qint16(m_cellStyle));
        return;
    }
    const QVariant old = list->value(QStringLiteral("listStyle"));
    // An unchanged style ends here, so setting up the browser does not cause a store save for such
    // a list.
    if (old.toInt() == int(m_cellStyle))
        return;
    qCDebug(lcPasteItemView) << "Save new cell layout" << int(m_cellStyle) << "for list:" << listName(list);
    list->setValue(QStringLiteral("listStyle"), qint16(m_cellStyle));
    try {
        m_services.context->save();
    } catch (const Error& error) {
        // The open browser keeps the layout; the list keeps its stored one.
        qCWarning(lcPasteItemView).noquote() << "Failed to save the cell layout of list" << listName(list) << ":"
                                             << error.localizedDescription();
        // Without this the object would stay changed in the context, and a later save for another
        // reason would carry the new style along.
        list->setValue(QStringLiteral("listStyle"), old);
    }
}

void PasteItemViewController::onChangeLayout()
{
    qCDebug(lcPasteItemView) << "Change cell layout from" << int(m_cellStyle);
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu cannot be deleted here. It removes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (PasteListStyle style : {PasteListStyle::plainList, PasteListStyle::richList, PasteListStyle::grid}) {
        QAction* action = menu->addAction(layoutTitle(style));
        connect(action, &QAction::triggered, this, [this, style] { changeLayout(style); });
    }
    // Opens upwards, as the button sits at the bottom of the window: with the button's top at y =
    // 700 and a menu 90 px high, the menu starts at 610.
    menu->popup(m_layoutButton->mapToGlobal(QPoint(0, 0)) - QPoint(0, menu->sizeHint().height()));
}

void PasteItemViewController::changeLayout(PasteListStyle style)
{
    applyCellLayout(style);
    m_dataSource->reloadData();
    qCDebug(lcPasteItemView) << "Reload all cells for layout changes completed";
    scrollToTop();
    // Keeps an existing selection, although the view has gone back to the top.
    selectFirstItemIfNoSelection();
}

// MARK: - Loading more

void PasteItemViewController::loadMoreIfNeededForScroll()
{
    // While a grown window is still to be applied, the scroll position refers to the old rows and
    // would ask for yet another page.
    if (!isVisibleForUpdates() || m_isAwaitingExpandedWindowApply)
        return;
    const QScrollBar* bar = m_collectionView->verticalScrollBar();
    const int visibleHeight = m_collectionView->viewport()->height();
    // The bar's maximum is the content height less the visible height. With a maximum of 2400 and
    // a viewport of 600 the content is 3000 high; at value 2000 the visible bottom is 2600, which
    // leaves 400 to compare with the threshold.
    const int contentHeight = bar->maximum() + visibleHeight;
    const int visibleBottom = bar->value() + visibleHeight;
    const int loaded = m_dataSource->rowCount();
    if (!m_paginator.hasMoreItems(loaded) || contentHeight <= 0 || visibleHeight <= 0)
        return;
    if (contentHeight - visibleBottom <= m_paginator.scrollLoadThreshold(visibleHeight))
        expandFetchWindow(false);
}

// loadAll goes ahead even while another expansion is under way, because one more page would not be
// enough for it.
void PasteItemViewController::expandFetchWindow(bool loadAll)
{
    // A grown window of results still on their way would be read again.
    if ((m_isAwaitingExpandedWindowApply || isSearchingInBackground()) && !loadAll)
        return;
    const int loaded = m_dataSource->snapshot().numberOfItems();
    const bool grown = loadAll ? m_paginator.expandToAll(loaded) : m_paginator.expandWindow(loaded);
    if (grown) {
        m_isAwaitingExpandedWindowApply = true;
        // The identifier is copied before the fetch, so didFetchExpandedWindow can tell whether
        // the fetch brought a new snapshot update.
        requestPasteItems(FetchReason::windowExpansion,
                          [this, before = m_latestSnapshotUpdateIdentifier] { didFetchExpandedWindow(before); });
        return;
    }
    // Nothing more to load: the waiting action can run on the rows already there, as no later
    // snapshot would set it off.
    runPendingPostApplyAction();
}

void PasteItemViewController::didFetchExpandedWindow(quint64 updateBefore)
{
    // If the identifier went from 12 to 13 and that update is deferred, the new rows are not in
    // the grid yet. The flag and the action then stay in place for when the update is applied.
    if (m_latestSnapshotUpdateIdentifier != updateBefore && m_deferredSnapshotUpdate)
        return;
    m_isAwaitingExpandedWindowApply = false;
    runPendingPostApplyAction();
}

void PasteItemViewController::runPendingPostApplyAction()
{
    if (m_pendingPostApplyAction) {
        // The member is emptied before the call, so an action that sets a new pending one does not
        // have it wiped, and one that leads back here does not run twice.
        auto action = std::exchange(m_pendingPostApplyAction, nullptr);
        action();
    }
}
