/*
 * Lays out the panel's content: a header with buttons, search field and optional list bar, above
 * an area that holds one item browser. User actions mostly write to or send on the shared
 * WindowViewModel, and bindViewModel turns changes of that state into header updates and browser
 * calls. The browser comes from a factory and is replaced when the selected list needs another
 * cell style. Default factories are read during construction, so they must be installed before a
 * controller is made.
 */
#include "Velmo/Panel/PasteViewController.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/QuickPasteKeyMonitor.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Panel/SmallPanelViews.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QStyle>
#include <QToolButton>

#include "Velmo/Panel/SymbolButton.h"
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcPasteView, "app.velmo.Velmo.PasteView")

using platform::Unit;

RecordingItemBrowser::RecordingItemBrowser(ItemCellLayout style, QWidget* parent) : QWidget(parent), m_style(style)
{
    // The browser stands in as its own collection view, so it must accept focus for
    // focusCollectionView to work on it.
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(itemcell::identifier(style));
}

void RecordingItemBrowser::updateFetchedResults() { calls << QStringLiteral("updateFetchedResults"); }
void RecordingItemBrowser::refreshFetchedResults(const std::optional<PasteListRef>& list, bool scrollToTop)
{
    // A call without a list that scrolls up is recorded as "refreshFetchedResults none top".
    calls << QStringLiteral("refreshFetchedResults %1 %2")
                 .arg(list ? QString::fromUtf8(list->objectIDURI) : QStringLiteral("none"), scrollToTop ? "top" : "stay");
}
void RecordingItemBrowser::resetItemsToTop() { calls << QStringLiteral("resetItemsToTop"); }
void RecordingItemBrowser::toggleQuickInsertMode(QuickInsertMode mode, bool animated)
{
    // The flag is written as 1 or 0.
    calls << QStringLiteral("toggleQuickInsertMode %1 %2").arg(int(mode)).arg(animated);
}
void RecordingItemBrowser::performQuickInsert(VelmoKeyCode keyCode)
{
    calls << QStringLiteral("performQuickInsert %1").arg(int(keyCode));
}
void RecordingItemBrowser::endTitleEditing() { calls << QStringLiteral("endTitleEditing"); }

namespace {

// Velmo's own symbol for each header image.
QString headerSymbol(const QString& imageName)
{
    if (imageName == QLatin1String("PinButton"))
        return QStringLiteral("pin");
    if (imageName == QLatin1String("PinnedButton"))
        return QStringLiteral("pinned");
    if (imageName == QLatin1String("StandaloneWindow"))
        return QStringLiteral("window");
    // Every other name ends up here, including the "SettingsButton" used for the preferences
    // button.
    return QStringLiteral("menu");
}

QString headerToolTip(const QString& imageName)
{
    if (imageName == QLatin1String("PinButton"))
        return platform::localized(QStringLiteral("tooltip.pin"), QStringLiteral("Keep the Panel Open"));
    if (imageName == QLatin1String("PinnedButton"))
        return platform::localized(QStringLiteral("tooltip.unpin"), QStringLiteral("Let the Panel Hide Again"));
    if (imageName == QLatin1String("StandaloneWindow"))
        return platform::localized(QStringLiteral("tooltip.open-in-window"), QStringLiteral("Open in a Window"));
    return platform::localized(QStringLiteral("tooltip.menu"), QStringLiteral("Menu"));
}

void setButtonImage(QToolButton* button, const QString& imageName)
{
    // The cast is unchecked, so the button must be a SymbolButton, as those from headerButton are.
    static_cast<SymbolButton*>(button)->setSymbol(headerSymbol(imageName));
    button->setToolTip(headerToolTip(imageName));
    // A symbol has no text: screen readers name the button by this.
    button->setAccessibleName(headerToolTip(imageName));
    // A dynamic property, which lets the current image name be read back from the button.
    button->setProperty("imageName", imageName);
}

QToolButton* headerButton(QWidget* parent, const QString& name, const QString& imageName)
{
    auto* button = new SymbolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    // Clicking a header button leaves keyboard focus where it was, in the grid or the search
    // field.
    button->setFocusPolicy(Qt::NoFocus);
    setButtonImage(button, imageName);
    return button;
}

} // namespace

namespace {
// The static inside the function is constructed on the first call, so the setter may run during
// static initialisation without depending on the order of other globals. The two functions below
// work the same way.
PasteItemBrowserFactory& defaultBrowserFactory()
{
    static PasteItemBrowserFactory factory;
    return factory;
}
PasteViewController::ListStyleResolver& defaultListStyleResolver()
{
    static PasteViewController::ListStyleResolver resolver;
    return resolver;
}
PasteViewController::ListBarFactory& defaultListBarFactory()
{
    static PasteViewController::ListBarFactory factory;
    return factory;
}
} // namespace

// Takes effect for controllers constructed afterwards; existing ones keep the list bar they have.
void PasteViewController::setDefaultListBarFactory(ListBarFactory factory)
{
    defaultListBarFactory() = std::move(factory);
}

// Each controller copies both functions when it is constructed, so a later call does not change
// the browsers of existing controllers.
void PasteViewController::setDefaultBrowserFactory(PasteItemBrowserFactory factory, ListStyleResolver listStyle)
{
    defaultBrowserFactory() = std::move(factory);
    defaultListStyleResolver() = std::move(listStyle);
}

// Unknown values, 0 among them, give plainText, so every stored number maps to a usable style.
ItemCellLayout PasteViewController::cellStyle(qint64 listStyle)
{
    switch (listStyle) {
    case 1:
        return ItemCellLayout::list;
    case 2:
        return ItemCellLayout::grid;
    default:
        return ItemCellLayout::plainText;
    }
}

PasteViewController::PasteViewController(WindowViewModel& windowViewModel, QWidget* parent,
                                         PasteItemBrowserFactory browserFactory, ListStyleResolver listStyle)
    : QWidget(parent), m_windowViewModel(windowViewModel), m_browserFactory(std::move(browserFactory)),
      m_listStyle(std::move(listStyle))
{
    // The order of preference is the constructor argument, then the installed default, then the
    // fallback below. The browser factory and the style resolver are chosen separately, so a
    // caller may pass just one of them.
    if (!m_browserFactory)
        m_browserFactory = defaultBrowserFactory();
    if (!m_listStyle)
        m_listStyle = defaultListStyleResolver();
    if (!m_browserFactory) {
        m_browserFactory = [](WindowViewModel&, ItemCellLayout style, QWidget* parent) -> PasteItemBrowser* {
            return new RecordingItemBrowser(style, parent);
        };
    }
    if (!m_listStyle) {
        // The fallback ignores the list and reads the setting at each call, so a changed setting
        // counts from the next list change on.
        m_listStyle = [](const std::optional<PasteListRef>&) {
            return cellStyle(AppSettings::sharedDefaults().integer(QStringLiteral("defaultListStyle")));
        };
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_header = new MovableVisualEffectContainerView(this);
    m_header->setObjectName(QStringLiteral("headerView"));
    m_header->setFixedHeight(kHeaderHeight);
    layout->addWidget(m_header);

    // Buttons and search field sit in the header's upper part; the 49 px
    // below them belong to the list bar.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(15, 0, 15, 0);
    row->setSpacing(15);
    auto* headerLayout = new QVBoxLayout(m_header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    // Read before the spacing is set to 0, because afterwards the default would be lost. The
    // controls layout takes it over, while header and list bar meet without a gap.
    const int controlSpacing = headerLayout->spacing();
    headerLayout->setSpacing(0);
    auto* controls = new QVBoxLayout;
    controls->setSpacing(controlSpacing);
    // The stretch pushes the row of controls down, to just above the list bar.
    controls->addStretch(1);
    controls->addLayout(row);
    controls->addSpacing(3);
    headerLayout->addLayout(controls, 1);
    // An empty std::function tests false, and calling one would throw. A factory that returns null
    // is treated like a missing one by the next check.
    if (const ListBarFactory& makeListBar = defaultListBarFactory())
        m_listBar = makeListBar(m_windowViewModel, m_header);
    // Both branches take up 49 px, so the controls sit at the same height with or without a list
    // bar.
    if (m_listBar) {
        m_listBar->setFixedHeight(49);
        headerLayout->addWidget(m_listBar);
    } else {
        headerLayout->addSpacing(49);
    }

    auto* stack = new QHBoxLayout;
    stack->setSpacing(0);
    m_pinButton = headerButton(m_header, QStringLiteral("pinButton"), QStringLiteral("PinButton"));
    // Pin and window button share one place in the row. The pin starts hidden, and bindViewModel
    // then decides which of the two is visible.
    m_pinButton->hide();
    m_windowButton = headerButton(m_header, QStringLiteral("windowButton"), QStringLiteral("StandaloneWindow"));
    stack->addWidget(m_pinButton);
    stack->addWidget(m_windowButton);
    row->addLayout(stack);

    m_searchField = new SearchField(m_header);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->windowViewModel = &m_windowViewModel;
    m_searchField->copySelectedItem = [this] {
        // The grid's own copy key, with what it does for the selection.
        if (!m_browser)
            return;
        // sendEvent delivers before it returns, so the event can live on the stack; postEvent
        // would take ownership and need a heap object.
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
        QCoreApplication::sendEvent(m_browser->collectionView(), &copy);
    };
    m_searchField->setPlaceholderText(platform::localized(QStringLiteral("search.type-to-search"), QStringLiteral("Type to Search…")));
    row->addWidget(m_searchField, 1);

    // Whether this button is enabled is decided once, below, so mainMenuBuilder has to be set
    // before the controller is constructed.
    m_preferencesButton = headerButton(m_header, QStringLiteral("preferencesButton"), QStringLiteral("SettingsButton"));
    m_preferencesButton->setFixedSize(26, 26);
    row->addWidget(m_preferencesButton);

    connect(m_pinButton, &QToolButton::clicked, this, &PasteViewController::onPin);
    connect(m_windowButton, &QToolButton::clicked, this, &PasteViewController::onStandaloneWindow);
    // Without the application's menu the button has nothing to show.
    m_preferencesButton->setEnabled(bool(m_windowViewModel.mainMenuBuilder));
    connect(m_preferencesButton, &QToolButton::clicked, this, &PasteViewController::onPreferencesButtonClicked);
    // textChanged also fires for changes made by code, unlike textEdited, so clearing the field
    // passes through onSearchText as well.
    connect(m_searchField, &QLineEdit::textChanged, this, &PasteViewController::onSearchText);

    m_browserArea = new QWidget(this);
    m_browserArea->setObjectName(QStringLiteral("browserArea"));
    m_browserArea->setAutoFillBackground(true);
    m_browserArea->setBackgroundRole(QPalette::Base);
    auto* browserLayout = new QVBoxLayout(m_browserArea);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_browserArea, 1);

    // Quick-paste keys while this window is active.
    new QuickPasteKeyMonitor(m_windowViewModel, this);

    qCInfo(lcPasteView) << "PasteViewController view did load";
    // The first browser must be embedded here, before binding: the selectedList subscription drops
    // its first value and would not build one for the initial list.
    embedPasteItemViewController(m_listStyle(m_windowViewModel.selectedList()));
    bindViewModel();
}

PasteViewController::~PasteViewController() { qCDebug(lcPasteView) << "PasteViewController deinit"; }

void PasteViewController::embedPasteItemViewController(ItemCellLayout style)
{
    m_browser = m_browserFactory(m_windowViewModel, style, m_browserArea);
    // Adding the view to the layout makes it a child of m_browserArea, which then owns it;
    // m_browser is a plain pointer to it.
    m_browserArea->layout()->addWidget(m_browser->view());
    // A child added to a parent that is already visible stays hidden until it is shown, which
    // matters when a rebuild happens in an open panel.
    m_browser->view()->show();
}

void PasteViewController::rebuildPasteItemViewController()
{
    if (m_browser) {
        // Title editing has to end while the old browser is still the current one and alive.
        m_browser->endTitleEditing();
        QWidget* old = m_browser->view();
        m_browser = nullptr;
        // Hiding takes the old view out of the layout at once, so it does not share the area with
        // its successor. deleteLater then removes it from the event loop, after calls still
        // running in it have returned.
        old->hide();
        old->deleteLater();
    }
    embedPasteItemViewController(m_listStyle(m_windowViewModel.selectedList()));
}

void PasteViewController::focusCollectionView()
{
    // A request made while the window is hidden is dropped, not remembered; showEvent asks again
    // when the view appears.
    if (!window() || !window()->isVisible() || !m_browser)
        return;
    m_browser->collectionView()->setFocus(Qt::OtherFocusReason);
}

void PasteViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    focusCollectionView();
}

void PasteViewController::focusWithText(const QString& text)
{
    m_searchField->initialText = text;
    if (window() && window()->isVisible()) {
        m_searchField->setFocus(Qt::OtherFocusReason);
        // Puts the cursor at the end, so further typing continues the text instead of going in
        // front of it.
        m_searchField->setCursorPosition(m_searchField->text().size());
    }
    // The state is written even when the window is hidden and focus could not be set, so search
    // mode and the query still follow the request.
    m_windowViewModel.searchTextFieldFocused = true;
    m_windowViewModel.queryText = text;
}

void PasteViewController::bindViewModel()
{
    qCInfo(lcPasteView) << "PasteViewController bind view model";
    WindowViewModel& vm = m_windowViewModel;
    const auto& main = platform::mainExecutor();
    // Each subscription's handle is moved into m_subscriptions, which keeps it beyond this
    // function.
    auto keep = [this](platform::Cancellable c) { m_subscriptions.push_back(std::move(c)); };

    keep(vm.isStandaloneWindow.publisher().receiveOn(main).subscribe(this, [this](bool standalone) {
        m_header->setFixedHeight(standalone ? kStandaloneHeaderHeight : kHeaderHeight);
    }));
    keep(vm.isPinned.publisher().receiveOn(main).subscribe(this, [this](bool pinned) {
        setButtonImage(m_pinButton, pinned ? QStringLiteral("PinnedButton") : QStringLiteral("PinButton"));
    }));
    // Exactly one of the two buttons is visible: the pin when the window is standalone or the new
    // pin feature is on, otherwise the window button. A panel with the feature off therefore
    // offers only to open a window.
    keep(platform::combineLatest(vm.isStandaloneWindow.publisher(), vm.enableNewPinFeature.publisher())
             .receiveOn(main)
             .subscribe(this, [this](const std::tuple<bool, bool>& state) {
                 const bool pinShown = std::get<0>(state) || std::get<1>(state);
                 m_pinButton->setVisible(pinShown);
                 m_windowButton->setVisible(!pinShown);
             }));
    keep(vm.quickInsertMode.publisher().receiveOn(main).subscribe(this, [this](QuickInsertMode mode) {
        // m_browser is null for a moment during a rebuild, hence the check here and in the
        // subscriptions below.
        if (m_browser)
            m_browser->toggleQuickInsertMode(mode, true);
    }));
    // Unlike most subscriptions here, this one does not pass through the main executor, so the key
    // is not queued there before it reaches the browser.
    keep(vm.performQuickInsert.publisher().subscribe(this, [this](VelmoKeyCode key) {
        if (m_browser)
            m_browser->performQuickInsert(key);
    }));
    // Selecting the same list again does nothing. The first value is dropped because the
    // constructor has already embedded a browser for it.
    keep(vm.selectedList.publisher().removeDuplicates().dropFirst().receiveOn(main).subscribe(
        this, [this](const std::optional<PasteListRef>& list) {
            qCDebug(lcPasteView) << "PasteViewController selected list changed to"
                                 << (list ? QString::fromUtf8(list->objectIDURI) : QString());
            const ItemCellLayout style = m_listStyle(list);
            // With an unchanged style the browser stays and only refetches, scrolled to the top.
            // Another style needs a new browser, which rebuildPasteItemViewController makes for
            // the list selected at that moment.
            if (m_browser && style == m_browser->cellStyle())
                m_browser->refreshFetchedResults(list, true);
            else
                rebuildPasteItemViewController();
            // Comes after the switch because a rebuild creates a new collection view, which does
            // not have focus yet.
            focusCollectionView();
        }));
    keep(vm.resetItemsToTop.publisher().receiveOn(main).subscribe(this, [this](Unit) {
        qCDebug(lcPasteView) << "PasteViewController reset items to top";
        if (m_browser)
            m_browser->resetItemsToTop();
        focusCollectionView();
    }));
    // Duplicates are removed after the text has become a query, so two texts that yield equal
    // queries cause no second fetch. The browser is not handed the query; it reads it from the
    // window state.
    keep(vm.queryText.publisher()
             .map([](const QString& text) { return PasteItemSearchQuery(text); })
             .removeDuplicates()
             .dropFirst()
             .receiveOn(main)
             .subscribe(this, [this](const PasteItemSearchQuery& query) {
                 qCDebug(lcPasteView) << "PasteViewController query changed:" << query.displayText();
                 if (m_browser)
                     m_browser->updateFetchedResults();
             }));
    keep(vm.focusSearchField.publisher().receiveOn(main).subscribe(this, [this](const QString& text) { focusWithText(text); }));
    keep(vm.loseSearchFieldFocus.publisher().receiveOn(main).subscribe(this, [this](Unit) { focusCollectionView(); }));
    // clear() emits textChanged only if the field had text. The explicit assignment also resets a
    // queryText that was set while the field was empty.
    keep(vm.quitSearchMode.publisher().receiveOn(main).subscribe(this, [this](Unit) {
        m_searchField->clear();
        m_windowViewModel.queryText = QString();
        focusCollectionView();
    }));
    keep(vm.loseTitleFieldFocus.publisher().receiveOn(main).subscribe(this, [this](Unit) { focusCollectionView(); }));
    // Search mode lasts while the field has focus or any text remains: with "cat" entered it stays
    // on after focus moves to the grid, and it ends once the text is empty too.
    keep(platform::combineLatest(vm.searchTextFieldFocused.publisher(), vm.queryText.publisher())
             .subscribe(this, [this](const std::tuple<bool, QString>& state) {
                 m_windowViewModel.inSearchMode = std::get<0>(state) || !std::get<1>(state).isEmpty();
             }));
}

void PasteViewController::onPin() { m_windowViewModel.toggleAlwaysOnTop.send(Unit{}); }
void PasteViewController::onSearchText()
{
    // The check avoids writing back a text the state already holds, which would publish it again
    // for no change.
    if (m_windowViewModel.queryText() != m_searchField->text())
        m_windowViewModel.queryText = m_searchField->text();
}
void PasteViewController::onStandaloneWindow() { m_windowViewModel.showWindow.send(WindowViewModel::WindowType::standaloneWindow()); }
QMenu* PasteViewController::mainMenu() const { return m_mainMenu; }

void PasteViewController::onPreferencesButtonClicked()
{
    QMenu* menu = m_windowViewModel.makeMainMenu(this);
    // Without a menu nothing changes, and one that is already open stays open.
    if (!menu)
        return;
    if (m_mainMenu)
        m_mainMenu->close();
    // A new menu is made for each click, so each deletes itself on closing instead of piling up as
    // a child of this widget.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_mainMenu = menu;
    // Opens at the button's lower left corner, 26 px below its top. popup returns at once, unlike
    // exec, so the menu outlives this call.
    menu->popup(m_preferencesButton->mapToGlobal(QPoint(0, m_preferencesButton->height())));
}
void PasteViewController::performFindPanelAction()
{
    // For the shortcut reason QLineEdit by default selects its text, so typing replaces the old
    // search; focusWithText uses another reason and places the cursor at the end.
    m_searchField->setFocus(Qt::ShortcutFocusReason);
    m_windowViewModel.searchTextFieldFocused = true;
}
// Reads the current value and writes its opposite, so two calls restore the first state.
void PasteViewController::onToggleStatusBar() { m_windowViewModel.hideStatusBar = !m_windowViewModel.hideStatusBar(); }
void PasteViewController::onResetState() { m_windowViewModel.resetState(); }
// The list commands only send a request. When the selection changes as a result, it reaches the
// browser through the selectedList subscription.
void PasteViewController::onSelectFirstList() { m_windowViewModel.selectList.send(WindowViewModel::SelectionTarget::first); }
void PasteViewController::onSelectLastList() { m_windowViewModel.selectList.send(WindowViewModel::SelectionTarget::last); }
void PasteViewController::onQuickSelectList() { m_windowViewModel.quickSelectList.send(Unit{}); }
// Scrolling is sent through the window state too, not called on m_browser, and bindViewModel does
// not subscribe to scrollList.
void PasteViewController::onScrollToTop() { m_windowViewModel.scrollList.send(WindowViewModel::ScrollDirection::top); }
void PasteViewController::onScrollToBottom() { m_windowViewModel.scrollList.send(WindowViewModel::ScrollDirection::bottom); }
void PasteViewController::onSelectPreviousList() { m_windowViewModel.selectList.send(WindowViewModel::SelectionTarget::previous); }
void PasteViewController::onSelectNextList() { m_windowViewModel.selectList.send(WindowViewModel::SelectionTarget::next); }
