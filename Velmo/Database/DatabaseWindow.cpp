/*
 * Shows the stored items of one list, or of the whole history, in a table that can be searched,
 * sorted and deleted from, and keeps at most one such window per requests object. Search text and
 * scope become a predicate on top of the list's membership; the model fetches by it, and its count
 * signal updates the title and the count label. Rows become object IDs before anything acts on
 * them, and deletions go through the store's view context, which the model follows. The window
 * deletes itself when a close is accepted, so its owner holds it through a guarded pointer.
 */
#include "Velmo/Database/DatabaseWindow.h"

#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "Velmo/Database/DatabaseItemsModel.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcDatabaseView, "app.velmo.Velmo.DatabaseView")

using namespace platform;

namespace {

// Both saveFrame() and restoreFrame() use this key; under a changed key, frames already kept are
// no longer found.
const QString frameKey = QStringLiteral("database-window");

// The fallback comes from the widget's style and is used when the icon theme has no icon of that
// name.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget)
{
    return QIcon::fromTheme(QString::fromLatin1(name), widget->style()->standardIcon(fallback));
}

} // namespace

// MARK: - Progress sheet

DatabaseProgressSheet::DatabaseProgressSheet(const QString& title, QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("databaseProgressSheet"));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setFixedSize(300, 100);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setAlignment(Qt::AlignCenter);
    m_bar = new QProgressBar(this);
    // A thousand steps, the same factor setProgress() multiplies by; the two must change together.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("progressText"));
    m_text->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    layout->addWidget(m_bar);
    layout->addWidget(m_text);
}

// Clamps before scaling, so a fraction out of range cannot leave the bar's range: 0.25 gives 250,
// 1.7 gives 1000 and -0.1 gives 0. The conversion cuts off rather than rounds, so 0.9996 shows 999
// and the bar fills only at 1.
void DatabaseProgressSheet::setProgress(double fraction, const QString& text)
{
    m_bar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
    m_text->setText(text);
}

QString DatabaseProgressSheet::text() const
{
    return m_text->text();
}

int DatabaseProgressSheet::value() const
{
    return m_bar->value();
}

// Works with the empty reject() of the class, which takes the Escape key: neither way hides the
// sheet, so close() has no effect on it and the code that shows it must hide or delete it.
void DatabaseProgressSheet::closeEvent(QCloseEvent* event)
{
    // Closed by its window only, when the work is over.
    event->ignore();
}

// MARK: - Window

DatabaseWindow::DatabaseWindow(DatabaseEnvironment environment, const ObjectPtr& pasteList, QWidget* parent)
    : QMainWindow(parent)
    , m_environment(std::move(environment))
{
    setObjectName(QStringLiteral("DatabaseView"));
    setAttribute(Qt::WA_DeleteOnClose);
    interface::closeWithCtrlW(this);
    // A list of another type leaves m_pasteList null, and the window then has the plain title and
    // the predicate for no list.
    if (pasteList && pastelist::getPasteListType(*pasteList) == PasteListType::normal)
        m_pasteList = pasteList;

    // Without a store the context is null; the window is still built in full, but the first fetch
    // below is skipped.
    ContextPtr context = m_environment.store ? m_environment.store->viewContext() : nullptr;
    m_model = new DatabaseItemsModel(context, this);
    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("databaseTable"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->verticalHeader()->hide();
    // Rows of one line: no measuring of each row's text.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->horizontalHeader()->setSectionsClickable(true);
    m_table->horizontalHeader()->setSortIndicatorShown(true);
    // Must agree with the order the model starts in, newest first. It is set before the signal is
    // connected below, so it does not cause a sort.
    m_table->horizontalHeader()->setSortIndicator(DatabaseItemsModel::timestampColumn, Qt::DescendingOrder);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(DatabaseItemsModel::recordIDColumn, 300);
    m_table->setColumnWidth(DatabaseItemsModel::textColumn, 300);
    m_table->setColumnWidth(DatabaseItemsModel::timestampColumn, 170);
    m_table->setColumnWidth(DatabaseItemsModel::textLengthColumn, 90);
    // The header has already moved its indicator when this runs. For a column that cannot be
    // sorted, the indicator is put back to the model's own column and order; with signals left on,
    // that would enter this handler again and call sort() for an order already in place.
    connect(m_table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        if (!DatabaseItemsModel::isSortable(column)) {
            // Record ID keeps the order shown.
            QSignalBlocker block(m_table->horizontalHeader());
            m_table->horizontalHeader()->setSortIndicator(m_model->sortColumn(), m_model->sortOrder());
            return;
        }
        m_model->sort(column, order);
    });
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position is in the viewport's coordinates, as both indexAt() and the mapping to the
    // screen expect. popup() returns at once, so the menu has to outlive this handler and deletes
    // itself on closing; an empty one is never shown, never closes, and is deleted by hand.
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = makeContextMenu(rowsForContextMenu(position), m_table);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        if (menu->isEmpty())
            delete menu;
        else
            menu->popup(m_table->viewport()->mapToGlobal(position));
    });
    auto* deleteAction = new QAction(this);
    deleteAction->setShortcuts({QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    // The keys act only while the table has the focus, so Backspace in the search field still
    // edits the text.
    deleteAction->setShortcutContext(Qt::WidgetShortcut);
    connect(deleteAction, &QAction::triggered, this, [this] {
        // All IDs are gathered before the first deletion, because row numbers may mean other items
        // once rows go.
        QList<ObjectID> ids;
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            ids << m_model->objectID(index.row());
        if (!ids.isEmpty())
            deleteItems(ids);
    });
    // The shortcut works only once the action belongs to a widget, and this is the widget whose
    // focus it checks.
    m_table->addAction(deleteAction);
    setCentralWidget(m_table);

    QToolBar* toolbar = addToolBar(QStringLiteral("database"));
    toolbar->setObjectName(QStringLiteral("databaseToolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_importAction = toolbar->addAction(themeIcon("document-import", QStyle::SP_DialogOpenButton, this),
                                        localized(QStringLiteral("common.import"), QStringLiteral("Import")));
    m_importAction->setObjectName(QStringLiteral("importAction"));
    connect(m_importAction, &QAction::triggered, this, &DatabaseWindow::importArchive);
    m_exportAction = toolbar->addAction(themeIcon("document-export", QStyle::SP_DialogSaveButton, this),
                                        localized(QStringLiteral("common.export"), QStringLiteral("Export")));
    m_exportAction->setObjectName(QStringLiteral("exportAction"));
    connect(m_exportAction, &QAction::triggered, this, &DatabaseWindow::exportArchive);
    // Takes up the free width and so pushes the scope box and the search field to the far end of
    // the toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    m_scopeBox = new QComboBox(toolbar);
    m_scopeBox->setObjectName(QStringLiteral("searchScope"));
    // The text first: a word typed into the search finds the items that hold it.
    for (SearchScope scope : {SearchScope::text, SearchScope::recordID})
        m_scopeBox->addItem(rawValue(scope), int(scope));
    toolbar->addWidget(m_scopeBox);
    interface::labelForScreenReaders(m_scopeBox, localized(QStringLiteral("database.search-scope"), QStringLiteral("Search In")));
    m_searchField = new QLineEdit(toolbar);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setPlaceholderText(localized(QStringLiteral("Search items"), QStringLiteral("Search items")));
    m_searchField->setAccessibleName(m_searchField->placeholderText());
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setFixedWidth(240);
    toolbar->addWidget(m_searchField);
    connect(m_searchField, &QLineEdit::textChanged, this, &DatabaseWindow::updateSearchPredicate);
    // Connected after the box is filled: adding the first entry to an empty box changes its
    // current index and would start a search during construction.
    connect(m_scopeBox, &QComboBox::currentIndexChanged, this, &DatabaseWindow::updateSearchPredicate);

    m_countLabel = new QLabel(this);
    m_countLabel->setObjectName(QStringLiteral("itemCount"));
    statusBar()->addWidget(m_countLabel);
    statusBar()->setSizeGripEnabled(true);
    connect(m_model, &DatabaseItemsModel::countChanged, this, &DatabaseWindow::updateTitles);

    if (context) {
        try {
            m_model->setPredicate(pastelist::membershipPredicate(m_pasteList));
        } catch (const Error& e) {
            qCWarning(lcDatabaseView, "Failed to fetch items: %s", qUtf8Printable(e.localizedDescription()));
        }
    }
    // Without a store nothing is fetched and no count signal comes, so the title and the label get
    // their first text here.
    updateTitles();
    // Comes before restoreFrame(), which centers the window by its current size when no kept frame
    // applies.
    resize(defaultSize);
    restoreFrame();
}

// The flag is shared, so a copy of the pointer can still be read after the window is gone and then
// says false.
DatabaseWindow::~DatabaseWindow()
{
    *m_alive = false;
}

// These strings are not localized, because searchScope() reads the same ones back; a change to one
// must be made in both.
QString DatabaseWindow::rawValue(SearchScope scope)
{
    return scope == SearchScope::text ? QStringLiteral("Text") : QStringLiteral("Record ID");
}

// Compares exactly: "Text" gives the text scope, while "text" or a translated label gives none.
std::optional<DatabaseWindow::SearchScope> DatabaseWindow::searchScope(const QString& rawValue)
{
    if (rawValue == QLatin1String("Record ID"))
        return SearchScope::recordID;
    if (rawValue == QLatin1String("Text"))
        return SearchScope::text;
    return std::nullopt;
}

// With the English formats, a list named Work gives "Database View - Work"; no list, or one
// without a name, gives "Database View" alone.
QString DatabaseWindow::title() const
{
    const QString base = localized(QStringLiteral("menu.database-view"), QStringLiteral("Database View"));
    const QString name = m_pasteList ? m_pasteList->value(QStringLiteral("name")).toString() : QString();
    if (name.isEmpty())
        return base;
    return formatLocalized(localized(QStringLiteral("database-view.window-title-format"), QStringLiteral("%@ - %@")),
                           {base, name});
}

// Counts the model's rows, so during a search it tells the number of matches, not the size of the
// list.
QString DatabaseWindow::subtitle() const
{
    return platform::localizedCount(QStringLiteral("label.%d-items"), QStringLiteral("%lld item"), QStringLiteral("%lld items"),
                                    m_model->rowCount());
}

void DatabaseWindow::updateTitles()
{
    setWindowTitle(title());
    m_countLabel->setText(subtitle());
}

// Each search starts again from the list's membership, never from the previous predicate, so
// erasing letters widens the result and a search stays within the list. With the text scope,
// "cafe" also finds "Café". deleteItems() calls this too, to fetch the rows anew under the current
// search.
void DatabaseWindow::updateSearchPredicate()
{
    const Predicate base = pastelist::membershipPredicate(m_pasteList);
    const QString text = m_searchField->text();
    Predicate predicate = base;
    if (!text.isEmpty()) {
        // The scope is read from the number stored with the entry, not from its position, so the
        // entries can be reordered freely.
        const auto scope = SearchScope(m_scopeBox->currentData().toInt());
        // The text is a bound value: "%" and "_" match themselves.
        predicate = Predicate::andPredicate(
            {base, Predicate::comparison(scope == SearchScope::text ? QStringLiteral("text") : QStringLiteral("recordID"),
                                         Predicate::Operator::Contains, text,
                                         Predicate::CaseInsensitive | Predicate::DiacriticInsensitive)});
    }
    // This runs as a slot, and an exception must not pass through Qt's signal delivery; a failed
    // fetch is logged instead.
    try {
        m_model->setPredicate(predicate);
    } catch (const Error& e) {
        qCWarning(lcDatabaseView, "Failed to search items: %s", qUtf8Printable(e.localizedDescription()));
    }
}

// A click inside the selection stands for the whole selection, one outside it for the clicked row
// alone. With rows 2 to 4 selected, a click on row 3 gives three IDs and a click on row 7 gives
// one; a click below the last row gives none.
QList<ObjectID> DatabaseWindow::rowsForContextMenu(const QPoint& position) const
{
    const QModelIndex clicked = m_table->indexAt(position);
    if (!clicked.isValid())
        return {};
    QList<ObjectID> ids;
    if (m_table->selectionModel()->isRowSelected(clicked.row())) {
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            ids << m_model->objectID(index.row());
    } else {
        ids << m_model->objectID(clicked.row());
    }
    return ids;
}

// The action keeps its own copy of the IDs, so it deletes the items the menu was opened for even
// if rows move while it is open.
QMenu* DatabaseWindow::makeContextMenu(const QList<ObjectID>& ids, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("databaseContextMenu"));
    if (ids.isEmpty())
        return menu;
    QAction* remove = menu->addAction(localized(QStringLiteral("common.delete"), QStringLiteral("Delete")));
    connect(remove, &QAction::triggered, this, [this, ids] { deleteItems(ids); });
    return menu;
}

// Returns false without a store or after a failed save. IDs that are not shown or no longer exist
// are passed over and are no failure: of three IDs, one not shown and one gone, a single item is
// deleted and saved.
bool DatabaseWindow::deleteItems(const QList<ObjectID>& ids)
{
    if (!m_environment.store)
        return false;
    ContextPtr context = m_environment.store->viewContext();
    const QList<ObjectID>& shown = m_model->objectIDs();
    // A set copied before the first deletion: each lookup avoids a walk through what may be
    // 100,000 rows, and the check does not depend on the model's list staying the same during the
    // loop.
    const QSet<ObjectID> current(shown.begin(), shown.end());
    int deleted = 0;
    for (const ObjectID& id : ids) {
        if (!current.contains(id))
            continue;
        try {
            context->deleteObject(context->existingObject(id));
            ++deleted;
        } catch (const Error&) {
            // Gone already.
        }
    }
    // No deletion was made, so there is nothing to save and no reason for an alert.
    if (deleted == 0)
        return true;
    // On failure the order matters: the rollback comes before the new fetch, which would otherwise
    // run with the deletions still pending.
    try {
        context->save();
        return true;
    } catch (const Error& e) {
        qCWarning(lcDatabaseView, "Failed to delete items: %s", qUtf8Printable(e.localizedDescription()));
        // Nothing stays pending for a later save elsewhere to apply.
        context->rollback();
        // The rows deleted in memory come back.
        updateSearchPredicate();
        showAlert(localized(QStringLiteral("database-view.delete-failed"), QStringLiteral("Delete Failed")),
                  e.localizedDescription());
        return false;
    }
}

void DatabaseWindow::showAlert(const QString& title, const QString& message)
{
    // One alert at a time: a new message replaces the one still open.
    if (m_alert)
        m_alert->close();
    // The title heads the text too: a window manager may cut a short box's title.
    m_alert = new QMessageBox(QMessageBox::NoIcon, title, title, QMessageBox::NoButton, this);
    m_alert->setObjectName(QStringLiteral("databaseAlert"));
    m_alert->setTextFormat(Qt::PlainText);
    // Has to come before the lookup below, since the message box creates that label only when it
    // is given an informative text; with an empty message the lookup finds nothing.
    m_alert->setInformativeText(message);
    // Messages may quote a file's content or name: never read as markup.
    if (auto* informative = m_alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    m_alert->setStyleSheet(QStringLiteral("QLabel { min-width: 260px; }"));
    m_alert->addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->setWindowModality(Qt::WindowModal);
    // Returns at once, unlike exec(), so deleteItems() has already returned while the user still
    // reads the alert.
    m_alert->open();
}

void DatabaseWindow::closeEvent(QCloseEvent* event)
{
    // An export or import ends with its alert, in this window.
    if (m_transferring) {
        event->ignore();
        return;
    }
    // Saved while the window is still shown with its final geometry.
    saveFrame();
    QMainWindow::closeEvent(event);
    // The window still exists here, as deletion on close follows after this handler, so receivers
    // may use it.
    if (event->isAccepted())
        emit closing();
}

void DatabaseWindow::saveFrame() const
{
    if (m_environment.settings)
        m_environment.settings->setData(frameKey, saveGeometry());
}

void DatabaseWindow::restoreFrame()
{
    if (m_environment.settings) {
        // Data that restoreGeometry() does not accept counts as no frame, and the window is
        // centered instead.
        if (const auto frame = m_environment.settings->data(frameKey); frame && restoreGeometry(*frame))
            return;
    }
    // Opens on the screen the user is pointing at; the primary one stands in when the cursor is on
    // no screen.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        // Centers within the area free of panels: 1024 × 600 in an area of 1920 × 1040 at the
        // origin puts the top left corner at (448, 220).
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

// MARK: - Requests

DatabaseWindowRequests::DatabaseWindowRequests(DatabaseEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
{
}

// The window has no parent, so nothing else deletes it along with this object. If it was closed
// and deleted before, the pointer is null and this does nothing.
DatabaseWindowRequests::~DatabaseWindowRequests()
{
    delete m_window;
}

void DatabaseWindowRequests::showDatabaseWindow(const std::optional<PasteListRef>& list)
{
    // The pointer clears itself when a closed window is deleted, so the next request builds a new
    // one. The list is looked up only then; without a list or a store the window shows the whole
    // history.
    if (!m_window) {
        ObjectPtr pasteList;
        if (list && m_environment.store)
            pasteList = pastelist::existingList(QString::fromUtf8(list->objectIDURI), *m_environment.store->viewContext());
        m_window = new DatabaseWindow(m_environment, pasteList);
    }
    m_window->show();
    // Showing a window that is already visible does not bring it forward; raising and activating
    // it do.
    m_window->raise();
    m_window->activateWindow();
}
