/*
 * Shows the store's lists as a sideways-scrolling row of tabs and keeps the tabs, the feed of
 * fetched lists and the view model's selected list in step. Outside a tab drag, index i means the
 * same list in m_cells, in the layout and in the feed. Clicks and selection requests end in
 * selectItemManually, which marks a tab and, if told to notify, writes its list to the view model
 * through chooseList. Store changes enter at controllerDidChangeContent, which settles the
 * selected list first and then patches or reloads the tabs.
 */
#include "Velmo/Lists/PasteListViewController.h"

#include "Platform/Core/Error.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Lists/ListBarSupport.h"
#include "Velmo/Lists/PasteListCell.h"
#include "Velmo/Panel/PasteViewController.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLoggingCategory>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

Q_LOGGING_CATEGORY(lcPasteListView, "app.velmo.Velmo.PasteListView")

using platform::FetchedResultsFeed;
using platform::ObjectPtr;
using Change = FetchedResultsFeed::Change;

// MARK: - HorizontalClipView

HorizontalClipView::HorizontalClipView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
}

void HorizontalClipView::wheelEvent(QWheelEvent* event)
{
    // A mouse wheel notch: no pixel delta, no scroll phase. Shift+wheel is
    // already sideways in Qt.
    const int notches = event->angleDelta().y();
    // Touchpad input, sideways-only input and a missing strip go to the base class; what passes
    // here is a plain vertical wheel step.
    if (!event->pixelDelta().isNull() || event->phase() != Qt::NoScrollPhase || notches == 0
        || (event->modifiers() & Qt::ShiftModifier) || !widget()) {
        QScrollArea::wheelEvent(event);
        return;
    }
    // 10 px a notch; a fine-grained wheel sends parts of a notch, which add
    // up rather than being cut to whole pixels each.
    QScrollBar* bar = horizontalScrollBar();
    // Qt reports 120 units for a full notch, negative when turned towards the user, so the minus
    // sign makes that turn scroll right. Events of -15 units each give 1.25 px: the first moves 1
    // px and leaves 0.25, and the fourth moves 2 px because the parts have added up to a whole
    // one.
    const double step = m_wheelRemainder - 10.0 * notches / 120.0;
    // The cast cuts towards zero, so the remainder keeps the sign of the movement in both
    // directions.
    const int pixels = int(step);
    m_wheelRemainder = step - pixels;
    const int value = bar->value() + pixels;
    // At either end the leftover part is dropped; otherwise it would count against the first step
    // back.
    if (value <= bar->minimum() || value >= bar->maximum())
        m_wheelRemainder = 0;
    bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
    event->accept();
}

// MARK: - StripEdgeFade

StripEdgeFade::StripEdgeFade(Qt::Edge edge, QWidget* parent) : QWidget(parent), m_edge(edge)
{
    // The fade lies over the tabs, so presses must fall through to the tab beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(edge == Qt::LeftEdge ? QStringLiteral("leftFade") : QStringLiteral("rightFade"));
}

void StripEdgeFade::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor solid = palette().color(QPalette::Window);
    QColor clear = solid;
    // Same colour at zero alpha, so just the opacity changes across the gradient and not the hue.
    clear.setAlpha(0);
    QLinearGradient gradient(0, 0, kWidth, 0);
    gradient.setColorAt(0, m_edge == Qt::LeftEdge ? solid : clear);
    gradient.setColorAt(1, m_edge == Qt::LeftEdge ? clear : solid);
    painter.fillRect(rect(), gradient);
}

// MARK: - Creation

PasteListViewController::PasteListViewController(WindowViewModel& windowViewModel, Services services, QWidget* parent)
    : QWidget(parent), m_windowViewModel(windowViewModel), m_services(std::move(services))
{
    // followDefaultList dereferences the settings without a check, so a null service is replaced
    // here, before anything can call it.
    if (!m_services.settings)
        m_services.settings = AppSettings::sharedDefaultsPointer();
    setObjectName(QStringLiteral("PasteListViewController"));
    setFocusPolicy(Qt::NoFocus);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 20, 0);
    root->setSpacing(8);
    m_scrollView = new HorizontalClipView(this);
    m_scrollView->setObjectName(QStringLiteral("HorizontalClipView"));
    m_collectionView = new QWidget;
    m_collectionView->setObjectName(QStringLiteral("PasteListCollectionView"));
    m_collectionView->setFocusPolicy(Qt::NoFocus);
    m_collectionView->setAutoFillBackground(false);
    m_collectionLayout = new QHBoxLayout(m_collectionView);
    m_collectionLayout->setContentsMargins(15, 0, 15, 0);
    m_collectionLayout->setSpacing(3);
    // The strip is never narrower than its tabs: the scroll view only hears
    // of new tabs while it is visible, and a strip left at the view's width
    // would squeeze every tab below its name.
    m_collectionLayout->setSizeConstraint(QLayout::SetMinimumSize);
    // The stretch stays the last layout item and holds the tabs to the left. With n tabs it sits
    // at layout index n, so inserting a tab at its m_cells index always lands before it.
    m_collectionLayout->addStretch(1);
    m_scrollView->setWidget(m_collectionView);
    m_collectionView->setAcceptDrops(true);
    m_collectionView->installEventFilter(this);
    root->addWidget(m_scrollView, 1);
    m_leftFade = new StripEdgeFade(Qt::LeftEdge, m_scrollView);
    m_rightFade = new StripEdgeFade(Qt::RightEdge, m_scrollView);
    m_scrollView->installEventFilter(this);
    // Scrolling changes the value, and added, removed or renamed tabs change the range; either one
    // can decide whether an edge is cut, so both signals are needed.
    connect(m_scrollView->horizontalScrollBar(), &QScrollBar::valueChanged, this, &PasteListViewController::updateEdgeFades);
    connect(m_scrollView->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &PasteListViewController::updateEdgeFades);
    m_autoScrollTimer = new QTimer(this);
    m_autoScrollTimer->setInterval(30);
    // Moves 8 px per tick of 30 ms, about 270 px a second. The bar clamps the value itself, so an
    // unchanged value after the step means the end is reached and the timer can stop.
    connect(m_autoScrollTimer, &QTimer::timeout, this, [this] {
        QScrollBar* bar = m_scrollView->horizontalScrollBar();
        const int before = bar->value();
        bar->setValue(before + 8 * m_autoScrollDirection);
        if (bar->value() == before)
            stopAutoScroll();
    });

    m_addButton = new QToolButton(this);
    m_addButton->setObjectName(QStringLiteral("addListButton"));
    m_addButton->setAutoRaise(true);
    m_addButton->setFocusPolicy(Qt::NoFocus);
    m_addButton->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
    if (m_addButton->icon().isNull())
        m_addButton->setText(QStringLiteral("+"));
    m_addButton->setToolTip(platform::localized(QStringLiteral("menu.create-new-list"), QStringLiteral("New List")));
    connect(m_addButton, &QToolButton::clicked, this, &PasteListViewController::onAddNewList);
    root->addWidget(m_addButton, 0, Qt::AlignVCenter);

    qCInfo(lcPasteListView) << "PasteListViewController view did load";
    if (m_services.context) {
        try {
            m_fetchedResultsController =
                std::make_unique<FetchedResultsFeed>(m_services.context, pastelist::listFetchRequest());
            m_fetchedResultsController->performFetch();
            // Set after the first fetch; the tabs for that first result come from the reloadData
            // call below, and the handler deals with later batches.
            m_fetchedResultsController->setChangeHandler(
                [this](const QList<Change>& changes) { controllerDidChangeContent(changes); });
        } catch (const platform::Error& error) {
            qCWarning(lcPasteListView).noquote() << "The lists could not be fetched:" << error.localizedDescription();
            // Without a feed indexOf finds no list, so the lookups by URI quietly do nothing
            // instead of touching a half-prepared feed.
            m_fetchedResultsController.reset();
        }
    }
    reloadData();
    // After the first layout, as the panel shows.
    QTimer::singleShot(0, this, [this] { selectSelectedList(); });
    // Subscribed last, when the tabs that the handlers select already exist.
    bindViewModel();
}

// The subscriptions and the feed's handler capture this bar, so they are dropped here, before the
// members they use are destroyed. The shared flag goes false first, for holders of a copy that
// outlives the bar.
PasteListViewController::~PasteListViewController()
{
    *m_alive = false;
    m_anyCancellable.clear();
    m_fetchedResultsController.reset();
    qCDebug(lcPasteListView) << "PasteListViewController deinit";
}

// Places both fades over the viewport's edges and shows the one on a side where tabs are hidden.
// When everything fits, minimum, value and maximum are equal and neither shows.
void PasteListViewController::updateEdgeFades()
{
    const QRect area = m_scrollView->viewport()->geometry();
    m_leftFade->setGeometry(area.left(), area.top(), StripEdgeFade::kWidth, area.height());
    // QRect::right() is the last column inside the rectangle, hence the + 1: a viewport from 0
    // with width 400 has right() 399, and the fade covers 376 to 399.
    m_rightFade->setGeometry(area.right() + 1 - StripEdgeFade::kWidth, area.top(), StripEdgeFade::kWidth, area.height());
    const QScrollBar* bar = m_scrollView->horizontalScrollBar();
    m_leftFade->setVisible(bar->value() > bar->minimum());
    m_rightFade->setVisible(bar->value() < bar->maximum());
    m_leftFade->raise();
    m_rightFade->raise();
}

// Turns a drag position in strip coordinates into a scroll direction. In a viewport 400 px wide, x
// below 24 scrolls left and x from 376 on scrolls right, provided the bar can still move that way;
// anything else stops the scrolling.
void PasteListViewController::autoScrollForDrag(QPoint position)
{
    // Within a fade's width of an edge that the strip goes on past.
    const int x = m_collectionView->mapTo(m_scrollView->viewport(), position).x();
    const QScrollBar* bar = m_scrollView->horizontalScrollBar();
    int direction = 0;
    if (x < StripEdgeFade::kWidth && bar->value() > bar->minimum())
        direction = -1;
    else if (x >= m_scrollView->viewport()->width() - StripEdgeFade::kWidth && bar->value() < bar->maximum())
        direction = 1;
    if (direction == 0) {
        stopAutoScroll();
        return;
    }
    m_autoScrollDirection = direction;
    // Starting a running QTimer restarts its interval. Drag moves arriving faster than every 30 ms
    // would then hold the tick off for good, so a running timer just takes the new direction.
    if (!m_autoScrollTimer->isActive())
        m_autoScrollTimer->start();
}

void PasteListViewController::stopAutoScroll()
{
    m_autoScrollDirection = 0;
    m_autoScrollTimer->stop();
}

void PasteListViewController::installAsPanelListBar(Services services)
{
    // The factory keeps its own copy of the services and hands a copy to each bar it makes. The
    // parent widget owns the bar.
    PasteViewController::setDefaultListBarFactory([services](WindowViewModel& model, QWidget* parent) -> QWidget* {
        return new PasteListViewController(model, services, parent);
    });
}

// Connects the view model's requests to the tab selection. Each subscription is stored in
// m_anyCancellable, whose clearing in the destructor ends them all.
void PasteListViewController::bindViewModel()
{
    qCInfo(lcPasteListView) << "PasteListViewController bind view model";
    WindowViewModel& vm = m_windowViewModel;
    auto keep = [this](platform::Cancellable c) { m_anyCancellable.push_back(std::move(c)); };
    keep(vm.selectList.publisher().subscribe(this, [this](WindowViewModel::SelectionTarget target) {
        switch (target) {
        case WindowViewModel::SelectionTarget::first:
            deselectAll();
            selectItemManually(0, true, true);
            break;
        case WindowViewModel::SelectionTarget::last:
            selectLastList();
            break;
        case WindowViewModel::SelectionTarget::previous:
            selectPreviousList();
            break;
        case WindowViewModel::SelectionTarget::next:
            selectNextList();
            break;
        case WindowViewModel::SelectionTarget::empty:
            break;
        }
    }));
    keep(vm.quickSelectList.publisher().subscribe(this, [this](platform::Unit) { showQuickSelectMenu(); }));
    keep(vm.onSelectPasteList.publisher().subscribe(this, [this](const std::pair<int, PasteListRef>& choice) {
        // The list named in the request is made the selected one at once; the tab selection that
        // follows notifies too and chooses the list shown at that index.
        chooseList(choice.second);
        deselectAll();
        selectItemManually(choice.first, true, true);
    }));
    keep(vm.selectPasteList.publisher().subscribe(this, [this](const PasteListRef& list) {
        // This request carries no index, so the list is looked up in the feed; an unknown list
        // leaves the selection as it was.
        const std::optional<int> index = indexOf(list.objectIDURI);
        if (!index)
            return;
        chooseList(list);
        deselectAll();
        selectItemManually(*index, true, true);
    }));
}

// MARK: - Lists and tabs

QList<ObjectPtr> PasteListViewController::displayedLists() const
{
    // During a tab drag the order being tried out lives in the reorder state, not yet in the
    // store, and the tabs follow that order.
    if (m_listReorderState)
        return m_listReorderState->pasteLists;
    return fetchedLists();
}

// The selection is held as a tab pointer rather than an index, so it stays with its tab when
// others are inserted or removed before it. The index is worked out on demand, and there is none
// when no tab is selected.
std::optional<int> PasteListViewController::selectedIndex() const
{
    const qsizetype i = m_selectedCell ? m_cells.indexOf(m_selectedCell.data()) : -1;
    if (i < 0)
        return std::nullopt;
    return int(i);
}

// The position in the feed, not in the order of a running drag. Lists are compared by the UTF-8
// bytes of their URI; no match or no feed gives nullopt.
std::optional<int> PasteListViewController::indexOf(const QByteArray& uri) const
{
    if (!m_fetchedResultsController)
        return std::nullopt;
    const QList<platform::ObjectID> ids = m_fetchedResultsController->fetchedObjectIDs();
    for (int i = 0; i < ids.size(); ++i) {
        if (ids[i].uriString().toUtf8() == uri)
            return i;
    }
    return std::nullopt;
}

PasteListCell* PasteListViewController::makeCell()
{
    auto* cell = new PasteListCell(m_collectionView);
    connect(cell, &PasteListCell::clicked, this, [this](PasteListCell* clicked) {
        // Looked up at the time of the click, because the tab's index changes as lists come and
        // go.
        const qsizetype index = m_cells.indexOf(clicked);
        if (index < 0)
            return;
        // A press selects where the tab is: the strip does not move under the pointer.
        deselectAll();
        selectItemManually(int(index), false, true);
    });
    connect(cell, &PasteListCell::dragStarted, this, &PasteListViewController::startListDrag);
    return cell;
}

// Fills a new or reused tab for one list. Everything that depends on the list is set again,
// including closures reset to null, since a reused tab would otherwise keep acting on the list it
// showed before.
void PasteListViewController::configure(PasteListCell* cell, const ObjectPtr& list)
{
    cell->windowViewModel = &m_windowViewModel;
    cell->pasteList = list;
    cell->setName(list ? list->value(QStringLiteral("name")).toString() : QString());
    // Relies on m_selectedCell being up to date, which is why reloadData clears it before
    // configuring.
    cell->setSelected(cell == m_selectedCell);
    // Each closure holds the bar weakly and the list strongly.
    auto weakCall = [this](void (PasteListViewController::*op)(const ObjectPtr&), const ObjectPtr& list) {
        return [self = QPointer<PasteListViewController>(this), op, list] {
            if (self)
                (self->*op)(list);
        };
    };
    cell->onEditListSelected = weakCall(&PasteListViewController::editList, list);
    cell->onDeleteListSelected = weakCall(&PasteListViewController::confirmDeleteList, list);
    cell->onImportContentSelected = nullptr;
    if (m_services.newBackgroundContext)
        cell->onImportContentSelected = weakCall(&PasteListViewController::importContent, list);
    cell->onDatabaseViewSelected = nullptr;
    // Asked when the tab is configured, not when its menu opens; a changed answer shows after the
    // next configure.
    if (m_services.canOpenDatabaseView && m_services.canOpenDatabaseView()) {
        cell->onDatabaseViewSelected = [self = QPointer<PasteListViewController>(this), list] {
            if (self && list)
                self->m_windowViewModel.onOpenDatabaseView.send(listbar::refOf(list));
        };
    }
    cell->onEmptyItemsSelected = nullptr;
    if (m_services.confirmRemoveAllItems) {
        cell->onEmptyItemsSelected = [self = QPointer<PasteListViewController>(this)] {
            if (!self)
                return;
            const listbar::PanelFocusReturn focus(self);
            self->m_services.confirmRemoveAllItems(self->window());
        };
    }
}

// The caller has already taken the tab out of m_cells. Outside a drag it is deleted at once, and
// Qt removes it from its layout.
void PasteListViewController::discardCell(PasteListCell* cell)
{
    // A tab drag runs inside the dragged tab's mouse event: no tab goes
    // before that event is over.
    if (!m_dragRunning) {
        delete cell;
        return;
    }
    // Taken out of the layout even though the tab lives on, so layout indexes keep matching
    // m_cells for later insertions.
    m_collectionLayout->removeWidget(cell);
    cell->hide();
    m_discardedCells << cell;
}

// Brings tab geometry and the scroll range up to date at once instead of at the next pass of the
// event loop. scrollToCenter depends on this, as it reads both straight afterwards.
void PasteListViewController::relayout()
{
    m_collectionLayout->activate();
    m_collectionView->updateGeometry();
    // The scroll view fits the strip to the tabs (narrower too) and sets its
    // range, also while the panel is hidden.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(m_scrollView, &request);
}

// Matches the number of tabs to the number of lists and configures all of them: with five tabs and
// three lists the last two go and the first three are refilled. No tab is selected afterwards, so
// callers must see to the selection themselves.
void PasteListViewController::reloadData()
{
    // Every tab shows its list anew; tabs are reused, as a collection view does.
    if (m_selectedCell)
        m_selectedCell->setSelected(false);
    // A reused tab may get a different list, so keeping the pointer would mark the wrong one.
    m_selectedCell = nullptr;
    const QList<ObjectPtr> lists = displayedLists();
    while (m_cells.size() > lists.size())
        discardCell(m_cells.takeLast());
    while (m_cells.size() < lists.size()) {
        PasteListCell* cell = makeCell();
        // The index equals the current number of tabs, which is the place just before the trailing
        // stretch.
        m_collectionLayout->insertWidget(int(m_cells.size()), cell, 0, Qt::AlignVCenter);
        m_cells << cell;
    }
    for (int i = 0; i < lists.size(); ++i)
        configure(m_cells[i], lists[i]);
    relayout();
}

// MARK: - Selection

void PasteListViewController::chooseList(const PasteListRef& list)
{
    // An explicit choice ends the following of the first list, so later changes at the front no
    // longer move the selection.
    m_windowViewModel.followsDefaultList = false;
    // Raised before the assignment, so that whatever reacts to the new list during it already
    // finds the flag set.
    m_windowViewModel.shouldPersistSelectedList = true;
    m_windowViewModel.selectedList = list;
    m_windowViewModel.shouldPersistSelectedList = true;
}

// Selects a list as the default rather than as a choice. The stored URI is removed and the persist
// flag is down just across the assignment, then raised again for later choices. A null list, as
// when none are left, clears the selection.
void PasteListViewController::followDefaultList(const ObjectPtr& list)
{
    m_windowViewModel.followsDefaultList = true;
    m_services.settings->remove(rawValue(AppSettingsKey::lastSelectedListURI));
    m_windowViewModel.shouldPersistSelectedList = false;
    m_windowViewModel.selectedList = list ? std::optional<PasteListRef>(listbar::refOf(list)) : std::nullopt;
    m_windowViewModel.shouldPersistSelectedList = true;
}

void PasteListViewController::deselectAll()
{
    if (m_selectedCell)
        m_selectedCell->setSelected(false);
    m_selectedCell = nullptr;
}

// Marks the tab at `index`, optionally centres it, and with `notify` also makes its list the
// selected one. Callers that merely show what the view model already holds pass false. An index
// outside the tabs is ignored, including the -1 that selectLastList computes for an empty bar.
void PasteListViewController::selectItemManually(int index, bool scroll, bool notify)
{
    if (m_cells.isEmpty() || index < 0 || index >= m_cells.size())
        return;
    if (m_selectedCell)
        m_selectedCell->setSelected(false);
    m_selectedCell = m_cells[index];
    m_selectedCell->setSelected(true);
    if (scroll)
        scrollToCenter(m_selectedCell);
    qCDebug(lcPasteListView) << "selectItemManually at indexPath" << 0 << index;
    if (notify)
        didSelect(index);
}

void PasteListViewController::scrollToCenter(PasteListCell* cell)
{
    // A tab inserted just now has no final geometry, and the bar's range may still be the old one,
    // so both are settled first.
    relayout();
    QScrollBar* bar = m_scrollView->horizontalScrollBar();
    // With a viewport 300 px wide, a tab centred at 500 asks for 350, while one centred at 60 asks
    // for -90 and is clamped to the bar's minimum.
    const int middle = cell->geometry().center().x() - m_scrollView->viewport()->width() / 2;
    bar->setValue(std::clamp(middle, bar->minimum(), bar->maximum()));
}

void PasteListViewController::didSelect(int index)
{
    // Read through displayedLists, so that during a drag the index refers to the order the tabs
    // show.
    const QList<ObjectPtr> lists = displayedLists();
    if (index < 0 || index >= lists.size() || !lists[index])
        return;
    chooseList(listbar::refOf(lists[index]));
}

void PasteListViewController::selectLastList()
{
    deselectAll();
    selectItemManually(int(m_cells.size()) - 1, true, true);
}

void PasteListViewController::selectPreviousList()
{
    // Read before deselectAll, which clears the tab the index comes from. With no selected tab
    // there is no neighbour, and nothing happens.
    const std::optional<int> current = selectedIndex();
    if (!current)
        return;
    deselectAll();
    const int count = int(m_cells.size());
    // Wraps around: with four tabs, index 2 goes to 1 and index 0 goes to 3.
    selectItemManually(*current > 0 ? *current - 1 : count - 1, true, true);
}

void PasteListViewController::selectNextList()
{
    const std::optional<int> current = selectedIndex();
    if (!current)
        return;
    deselectAll();
    const int count = int(m_cells.size());
    // Wraps the other way: with four tabs, index 3 goes to 0.
    selectItemManually(*current == count - 1 ? 0 : *current + 1, true, true);
}

// Marks the tab of the list the view model already holds, without scrolling and without writing
// the list back. A tab that is already selected is left alone.
void PasteListViewController::selectSelectedList()
{
    const std::optional<PasteListRef>& list = m_windowViewModel.selectedList();
    if (!list || selectedIndex())
        return;
    qCInfo(lcPasteListView) << "PasteListViewController select the selected list";
    if (const std::optional<int> index = indexOf(list->objectIDURI))
        selectItemManually(*index, false, false);
}

void PasteListViewController::reselectSelectedListIfNeeded()
{
    const std::optional<PasteListRef>& list = m_windowViewModel.selectedList();
    if (!list || selectedIndex())
        return;
    if (!indexOf(list->objectIDURI))
        return;
    // Deferred to the event loop, so the URI is copied into the closure and looked up again when
    // it runs: the index found now may be out of date by then. With the bar as context object, the
    // call is dropped if the bar is gone.
    QTimer::singleShot(0, this, [this, uri = list->objectIDURI] {
        if (const std::optional<int> index = indexOf(uri))
            selectItemManually(*index, false, true);
    });
}

void PasteListViewController::showQuickSelectMenu()
{
    if (!window() || !isVisible())
        return;
    // A menu still open from an earlier request is closed first; it deletes itself on close, and
    // the QPointer then reads null.
    if (m_quickSelectMenu)
        m_quickSelectMenu->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("quickSelectMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QList<ObjectPtr> lists = displayedLists();
    for (int i = 0; i < lists.size(); ++i) {
        QAction* action = menu->addAction(listbar::menuTitle(lists[i]));
        action->setData(i);
        // The entry names its list: after a change the list is found where it is now.
        connect(action, &QAction::triggered, this, [this, uri = listbar::uriOf(lists[i])] {
            const std::optional<int> index = indexOf(uri);
            if (!index)
                return;
            // indexOf returns an index only when the feed exists, so the feed can be used here
            // without another check.
            const ObjectPtr list = m_fetchedResultsController->object(*index);
            if (list)
                m_windowViewModel.onSelectPasteList.send({*index, listbar::refOf(list)});
        });
    }
    m_quickSelectMenu = menu;
    // popup returns at once, so the work happens in the triggered handlers, possibly after further
    // store changes.
    menu->popup(mapToGlobal(QPoint(15, height() / 2)));
}


// MARK: - Store changes

void PasteListViewController::controllerDidChangeContent(const QList<Change>& changes)
{
    qCDebug(lcPasteListView) << "Paste list controller did change content";
    const QList<ObjectPtr> lists = displayedLists();
    // A copy, not a reference, because followDefaultList below assigns a new selected list.
    const std::optional<PasteListRef> selected = m_windowViewModel.selectedList();
    // The selection is settled before the tabs are touched, so that the reselection at the end
    // looks for a list that still exists.
    if (selected && !indexOf(selected->objectIDURI)) {
        // The selected list is gone (here or through sync).
        followDefaultList(lists.isEmpty() ? nullptr : lists.front());
    } else if (m_windowViewModel.followsDefaultList && !lists.isEmpty()
               && (!selected || listbar::uriOf(lists.front()) != selected->objectIDURI)) {
        // While the default is followed, the selection goes with the first place: if A was first
        // and B is inserted before it, B becomes the selected list. An explicit choice is not
        // moved this way.
        followDefaultList(lists.front());
    }
    if (m_listReorderState) {
        // A drop that was saved ends here; any other change abandons the drag.
        if (m_listReorderState->accepted)
            finishListReorder(true);
        else
            cancelListReorder();
        return;
    }
    // applyItemChanges has no handling for moves, so a single one in the batch makes the whole
    // batch a reload.
    const bool anyMove = std::any_of(changes.begin(), changes.end(),
                                     [](const Change& c) { return c.type == Change::Type::move; });
    if (anyMove) {
        reloadData();
        emit reloaded();
        // The reload left no tab selected; this finds the selected list's tab at its new position.
        reselectSelectedListIfNeeded();
        return;
    }
    applyItemChanges(changes);
    emit itemChangesApplied(changes);
    reselectSelectedListIfNeeded();
}

// Patches the tabs in two passes: first removals and insertions, then filling in the lists, since
// the feed already has its final order. Old indexes are applied to the shrinking m_cells, so
// removals must come before insertions and highest first: to remove 1 and 3 of four tabs, 3 has to
// go first, as after removing 1 there is no index 3.
void PasteListViewController::applyItemChanges(const QList<Change>& changes)
{
    // Updates name their tab by its position before the batch, which m_cells no longer reflects
    // once a tab has been removed or inserted.
    const QList<PasteListCell*> before = m_cells;
    QList<PasteListCell*> updated;
    for (const Change& change : changes) {
        switch (change.type) {
        case Change::Type::remove: {
            PasteListCell* cell = m_cells.takeAt(change.oldIndex);
            // Cleared by hand, because discardCell may keep the tab alive during a drag and the
            // QPointer would then not reset itself.
            if (cell == m_selectedCell)
                m_selectedCell = nullptr;
            discardCell(cell);
            break;
        }
        case Change::Type::insert: {
            PasteListCell* cell = makeCell();
            m_cells.insert(change.newIndex, cell);
            m_collectionLayout->insertWidget(change.newIndex, cell, 0, Qt::AlignVCenter);
            // Left empty for now: its list is fetched by final index, which later insertions can
            // still shift.
            updated << cell;
            break;
        }
        case Change::Type::move:
            break;  // batches with moves are reloaded
        case Change::Type::update:
            // value() gives null for an index out of range, and the lookup below then finds no tab
            // and skips it.
            updated << before.value(change.oldIndex);
            break;
        }
    }
    for (PasteListCell* cell : std::as_const(updated)) {
        // A tab that is no longer in m_cells gives -1 and is passed over; the pointer is compared
        // here, not dereferenced.
        const qsizetype index = m_cells.indexOf(cell);
        if (index >= 0)
            configure(cell, m_fetchedResultsController->object(int(index)));
    }
    relayout();
}
