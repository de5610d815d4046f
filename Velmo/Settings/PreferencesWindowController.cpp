/*
 * Runs the settings window from a request to open it until it is thrown away. The request handler
 * makes a controller on demand, has it show the wanted pane and then the window; the controller
 * builds its toolbar from one table, makes panes lazily and swaps them in and out as the window's
 * central widget. An event filter on the window and its panes refits the size, redraws the symbols
 * and corrects the centring. Closing travels outwards: the window emits a signal, the controller
 * turns it into a close request, and the handler lets the controller go.
 */
#include "Velmo/Settings/PreferencesWindowController.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "Velmo/ExclusionRules/ExclusionRulesViewController.h"
#include "Velmo/Settings/AboutViewController.h"
#include "Velmo/Settings/AdvancedViewController.h"
#include "Velmo/Settings/GeneralViewController.h"
#include "Velmo/Settings/LabsViewController.h"
#include "Velmo/Panel/ItemCells.h"
#include "Velmo/Settings/ShortcutsViewController.h"
#include "Velmo/Settings/SyncViewController.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <algorithm>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcPreferencesWindow, "app.velmo.Velmo.PreferencesWindow")

using platform::localized;

// Q_INIT_RESOURCE cannot be used inside a namespace, so this wrapper stands outside the unnamed
// one below, and paneSymbol calls it before the first symbol is read.
static void initSettingsIconResources() { Q_INIT_RESOURCE(VelmoSettingsIcons); }

namespace {

using Pane = PreferencesWindowController::Pane;

// One toolbar entry and its pane. Each Pane value needs a row in the table: toolbar items are made
// from the rows, and showPane uses the item it looks up without a null check.
struct PaneRow {
    Pane pane;
    const char* identifier;
    const char* labelKey;
    const char* label;
    // Velmo's own symbol (Velmo/Settings/icons), drawn in the palette's text colour.
    const char* symbol;
};

// In the toolbar's order.
const PaneRow kPanes[] = {
    {Pane::general, "general", "settings.general", "General", "pane-general"},
    {Pane::shortcuts, "shortcuts", "settings.shortcuts", "Shortcuts", "pane-shortcuts"},
    {Pane::exclusionRules, "excludeRules", "settings.exclusion-rules", "Exclusion Rules", "pane-exclusion-rules"},
    {Pane::sync, "sync", "settings.sync", "Sync", "pane-sync"},
    {Pane::advanced, "advanced", "settings.advanced", "Advanced", "pane-advanced"},
    {Pane::labs, "labs", "settings.labs", "Labs", "pane-labs"},
    {Pane::about, "about", "settings.about", "About", "pane-about"},
};

// The pane's symbol in the text colour of the palette (dimmed when the
// toolbar is disabled), sharp at one and two device pixels per point.
QIcon paneSymbol(const PaneRow& r, const QPalette& palette)
{
    static const bool loaded = (initSettingsIconResources(), true);
    Q_UNUSED(loaded);
    const QString resource = QStringLiteral(":/VelmoSettings/icons/%1.svg").arg(QLatin1String(r.symbol));
    QIcon icon;
    // Draws the symbol at 24x24 and at 48x48 pixels. The larger image is marked with a device
    // pixel ratio of 2, so both count as 24x24 points and QIcon can pick the one that fits the
    // screen.
    for (const int scale : {1, 2}) {
        for (const auto& [group, mode] : {std::pair{QPalette::Active, QIcon::Normal}, std::pair{QPalette::Disabled, QIcon::Disabled}}) {
            QImage image = itemcell::typeIconImage(resource, palette.color(group, QPalette::ButtonText), QSize(24, 24) * scale);
            image.setDevicePixelRatio(scale);
            icon.addPixmap(QPixmap::fromImage(image), mode);
        }
    }
    return icon;
}

// Linear search by pane. A value with no row gets the first one, General, so the returned
// reference is valid either way.
const PaneRow& row(Pane pane)
{
    for (const PaneRow& r : kPanes) {
        if (r.pane == pane)
            return r;
    }
    return kPanes[0];
}

} // namespace

PreferencesWindow::PreferencesWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Settings"));
    // QMainWindow's own context menu would offer to hide the toolbar, which is the way from one
    // pane to another here.
    setContextMenuPolicy(Qt::PreventContextMenu);
}

void PreferencesWindow::closeEvent(QCloseEvent* event)
{
    // The base class runs first because the event may be refused; `closing` is emitted for an
    // accepted close, since its receiver goes on to discard the window.
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        emit closing();
}

const QList<Pane>& PreferencesWindowController::allPanes()
{
    // Built on the first call and kept for the life of the program, so the reference handed out
    // stays valid.
    static const QList<Pane> panes = [] {
        QList<Pane> list;
        for (const PaneRow& r : kPanes)
            list << r.pane;
        return list;
    }();
    return panes;
}

QString PreferencesWindowController::identifier(Pane pane)
{
    return QString::fromLatin1(row(pane).identifier);
}

QString PreferencesWindowController::label(Pane pane)
{
    return localized(QString::fromLatin1(row(pane).labelKey), QString::fromLatin1(row(pane).label));
}

// Maps a request's tab to a pane. No case leads to Advanced or Labs; the toolbar or the
// controller's own show methods reach those. A kind outside the cases falls back to General.
Pane PreferencesWindowController::pane(const WindowViewModel::PreferenceTab& tab)
{
    using Kind = WindowViewModel::PreferenceTab::Kind;
    switch (tab.kind) {
    case Kind::exclusionRules: return Pane::exclusionRules;
    case Kind::general: return Pane::general;
    case Kind::shortcuts: return Pane::shortcuts;
    case Kind::sync: return Pane::sync;
    case Kind::about: return Pane::about;
    }
    return Pane::general;
}

PreferencesWindowController::PreferencesWindowController(WindowViewModel& windowViewModel,
                                                         PreferencesEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_environment(std::move(environment))
{
    // The defaults are filled in before anything else because showGeneral, at the end of this
    // constructor, already makes a pane from them.
    if (!m_environment.settings)
        m_environment.settings = AppSettings::sharedDefaultsPointer();
    if (!m_environment.storeFolder)
        m_environment.storeFolder = [] { return AppGroupPersistentContainer::defaultDirectoryURL(); };

    m_window = new PreferencesWindow;
    interface::closeWithCtrlW(m_window);
    m_toolbar = new QToolBar(m_window);
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->setIconSize(QSize(24, 24));
    m_toolbar->toggleViewAction()->setVisible(false);
    m_window->addToolBar(Qt::TopToolBarArea, m_toolbar);
    auto* group = new QActionGroup(m_toolbar);
    group->setExclusive(true);
    for (const PaneRow& r : kPanes) {
        QAction* item = m_toolbar->addAction(paneSymbol(r, m_window->palette()), label(r.pane));
        item->setObjectName(QString::fromLatin1(r.identifier));
        item->setCheckable(true);
        group->addAction(item);
        m_items.insert(int(r.pane), item);
        connect(item, &QAction::triggered, this, [this, pane = r.pane] { showPane(pane); });
    }
    // Installed once m_items holds an item for each row: the PaletteChange branch of eventFilter
    // sets an icon on each of them without checking for null.
    m_window->installEventFilter(this);
    connect(m_window, &PreferencesWindow::closing, this,
            [this] { m_windowViewModel.showWindow.send(WindowViewModel::WindowType::close(m_window)); });
    // Gives the window a pane and a size from the start. showPane also sets the title to the
    // pane's label, so the general title comes after it and lasts until the next showPane.
    showGeneral();
    m_window->setWindowTitle(localized(QStringLiteral("settings.title"), QStringLiteral("Settings")));
}

PreferencesWindowController::~PreferencesWindowController()
{
    qCDebug(lcPreferencesWindow) << "PreferencesWindowController deinit";
    // The window has no parent, so it is deleted here; the panes are its children and go with it,
    // whether shown or hidden.
    delete m_window;
}

void PreferencesWindowController::showExclusionRules(bool selectContentTab)
{
    // Comes before the cast, because paneView is null until showPane has made the pane.
    showPane(Pane::exclusionRules);
    auto* pane = qobject_cast<ExclusionRulesViewController*>(paneView(Pane::exclusionRules));
    if (selectContentTab && pane)
        pane->selectContentTab();
}

void PreferencesWindowController::show(const WindowViewModel::PreferenceTab& tab)
{
    using Kind = WindowViewModel::PreferenceTab::Kind;
    switch (tab.kind) {
    case Kind::general: showGeneral(); return;
    case Kind::shortcuts: showShortcuts(); return;
    case Kind::exclusionRules: showExclusionRules(tab.selectContentTab); return;
    case Kind::sync: showSync(); return;
    case Kind::about: showAbout(); return;
    }
}

// The one path by which panes change, used by the toolbar and the show methods alike. Checking the
// item unchecks the previous one through the exclusive group; setChecked does not emit
// `triggered`, so the toolbar handler does not call back into this method. The lookup gives null
// for a pane not made yet or already destroyed, and both cases make a new one.
void PreferencesWindowController::showPane(Pane pane)
{
    QAction* item = toolbarItem(pane);
    item->setChecked(true);
    m_window->setWindowTitle(item->text());
    QWidget* view = m_panes.value(int(pane));
    if (!view) {
        view = makePane(pane);
        m_panes.insert(int(pane), view);
    }
    m_shownPane = pane;
    installPaneView(view);
}

QWidget* PreferencesWindowController::makePane(Pane pane)
{
    QWidget* view = nullptr;
    switch (pane) {
    case Pane::general: view = new GeneralViewController(m_environment.settings, m_environment.general); break;
    case Pane::shortcuts: view = new ShortcutsViewController(m_environment.settings); break;
    case Pane::advanced: view = new AdvancedViewController(m_environment.settings, m_environment.storeFolder); break;
    case Pane::labs: view = new LabsViewController(m_environment.settings); break;
    case Pane::exclusionRules:
        view = new ExclusionRulesViewController({.context = m_environment.about.context,
                                                 .settings = m_environment.settings});
        view->setMinimumWidth(660);
        view->setFixedHeight(500);
        break;
    case Pane::sync: view = m_environment.makeSyncPane ? m_environment.makeSyncPane() : new SyncViewController({}); break;
    case Pane::about: {
        // A copy, so the fallback context goes to this pane alone and m_environment keeps what it
        // was given.
        AboutViewServices about = m_environment.about;
        if (!about.context)
            about.context = PersistenceController::shared().viewContext();
        view = new AboutViewController(about);
        break;
    }
    }
    view->setObjectName(identifier(pane) + QStringLiteral("Pane"));
    // Kept while the window lives, out of it while another pane is shown.
    view->setParent(m_window);
    view->hide();
    return view;
}

// Makes the view the central widget without losing the one before. setCentralWidget would delete
// the old pane, so it is taken out first; that leaves it without a parent, and giving it back to
// the window keeps it owned and ready to be shown again.
void PreferencesWindowController::installPaneView(QWidget* view)
{
    if (QWidget* previous = m_window->centralWidget(); previous != view) {
        if (previous) {
            m_window->takeCentralWidget();
            previous->hide();
            previous->setParent(m_window);
        }
        m_window->setCentralWidget(view);
    }
    view->show();
    // A pane whose content grows (an error line shown) asks for a new layout: the window follows.
    view->removeEventFilter(this);
    view->installEventFilter(this);
    fitWindowToPane(view);
}

void PreferencesWindowController::fitWindowToPane(QWidget* view)
{
    // Brings the pane to its present content size before it is measured. With a pane of 600x400
    // and a toolbar hint of 500x60, the window becomes 770x460; a pane 800 wide would make it
    // 800x460.
    view->adjustSize();
    // One width for every pane (the widest's, About's), so the
    // window does not jump sideways at a pane switch; the height follows the
    // pane, the top-left corner staying where it is.
    constexpr int paneWidth = 770;
    const QSize pane = view->size().expandedTo(view->sizeHint());
    const QSize toolbar = m_toolbar->sizeHint();
    const QSize size(std::max({paneWidth, pane.width(), toolbar.width()}), pane.height() + toolbar.height());
    // Skipped when nothing changes, so a fit caused by a layout request does not go on to cause
    // further resizing. The minimum size is compared too, because the size may match before it has
    // been fixed.
    if (m_window->size() != size || m_window->minimumSize() != size)
        m_window->setFixedSize(size);
}

void PreferencesWindowController::showWindow()
{
    m_window->ensurePolished();
    // A frame counts as known when the visible window's frame rectangle differs from its content
    // rectangle. Before that both are equal, so centring leaves out the title bar and the flag
    // asks eventFilter for a second pass.
    const bool framed = m_window->isVisible() && m_window->frameGeometry() != m_window->geometry();
    m_centreWhenFramed = !framed;
    centreOnScreen();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void PreferencesWindowController::centreOnScreen()
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Centres the frame, not the content. On a 1920x1080 area, a 770x600 window without a frame
    // goes to (575, 240); once a 30 pixel title bar is known, the frame is 770x630 and goes to
    // (575, 225).
    QRect frame = m_window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    m_window->move(frame.topLeft());
}

bool PreferencesWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Hidden panes keep this filter, so the comparison with the central widget leaves their layout
    // requests out. The pane may be replaced or deleted before the timer fires, hence the QPointer
    // and the second comparison.
    if (event->type() == QEvent::LayoutRequest && watched == m_window->centralWidget()) {
        // After the pane's own layout has run.
        QTimer::singleShot(0, this, [this, view = QPointer<QWidget>(static_cast<QWidget*>(watched))] {
            if (view && view == m_window->centralWidget())
                fitWindowToPane(view);
        });
    }
    // The symbols are images painted in a fixed colour, so a new palette needs new ones.
    if (watched == m_window && event->type() == QEvent::PaletteChange) {
        for (const PaneRow& r : kPanes)
            m_items.value(int(r.pane))->setIcon(paneSymbol(r, m_window->palette()));
    }
    if (watched == m_window && m_centreWhenFramed && (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        && m_window->isVisible() && m_window->frameGeometry() != m_window->geometry()) {
        // Cleared before centring, because the move sends another Move event through this same
        // filter.
        m_centreWhenFramed = false;
        centreOnScreen();
    }
    return QObject::eventFilter(watched, event);
}

PreferencesWindowRequests::PreferencesWindowRequests(WindowViewModel& windowViewModel,
                                                     PreferencesEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_environment(std::move(environment))
{
    // Listens for close requests for as long as this object holds the subscription. Requests for
    // other windows are passed over by comparing the pointer. Releasing the controller empties
    // m_controller at once, so a repeated close request is ignored and a new settings request can
    // build a new controller before the old one is deleted.
    m_closeRequests = m_windowViewModel.showWindow.publisher().sink([this](const WindowViewModel::WindowType& request) {
        if (request.kind != WindowViewModel::WindowType::Kind::close || !m_controller || !request.window
            || request.window != m_controller->window())
            return;
        // The request comes from inside the window's close: the controller,
        // its window and its panes go once that is over.
        m_controller.release()->deleteLater();
    });
}

PreferencesWindowRequests::~PreferencesWindowRequests() = default;

void PreferencesWindowRequests::install(WindowRouter& router)
{
    // The handler captures this object, which therefore has to outlive the router's use of it.
    router.registerWindow(WindowViewModel::WindowType::Kind::preferences,
                          [this](const WindowViewModel::WindowType& request) { showPreferences(request.preferenceTab); });
}

void PreferencesWindowRequests::closeForQuit()
{
    if (!m_controller)
        return;
    // Hiding sends no close event, so no close request is made and the sink above does not compete
    // for the controller.
    m_controller->window()->hide();
    // Level 1 is the application's own event loop; 2 or more means a nested one is running, such
    // as a dialog's exec. Deleting the window at once would then destroy objects still in use
    // further up the call stack. Both branches leave m_controller null.
    if (QThread::currentThread()->loopLevel() > 1)
        m_controller.release()->deleteLater();
    else
        m_controller.reset();
}

void PreferencesWindowRequests::showPreferences(const WindowViewModel::PreferenceTab& tab)
{
    // The controller gets a copy of the environment, so changes made through environment() reach
    // the next controller, not the open one.
    if (!m_controller)
        m_controller = std::make_unique<PreferencesWindowController>(m_windowViewModel, m_environment);
    // The pane first: the window is centred at the pane's size.
    m_controller->show(tab);
    m_controller->showWindow();
}
