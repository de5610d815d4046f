/*
 * Drives a real DatabaseWindow over a SQLite store in a temporary directory and checks what
 * reaches the table, the store and the exported files. The fixture fills the store before each
 * test; a window is then put over it, the tests act through its widgets, actions and methods, and
 * they read back the model, the alert or a freshly opened store. The file dialogs are replaced by
 * callbacks that return exportPath and importPath, so a test sets these before it starts a
 * transfer. Background saves and transfers finish through the event loop, hence the waits.
 */
#include "Platform/Core/Error.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Database/DatabaseItemsModel.h"
#include "Velmo/Database/DatabaseWindow.h"
#include "VelmoKit/Archive/LibraryArchive.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QApplication>
#include <QTest>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

using namespace platform;

namespace {

// A store on disk with All, Work (normal), Today (smart) and an unnamed
// normal list, two applications, an exclusion rule, six items and a
// content rule.
class DatabaseWindowTest : public ::testing::Test {
public:
    // The row counts and orders expected below depend on this data. The items are one hour apart,
    // "item 10" the oldest and "a_b" the newest, so a list with the newest first starts with
    // "a_b".
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        store = openStore(m_dir.filePath(QStringLiteral("Velmo.sqlite")));
        rules = makeRules();
        auto& c = context();
        // The second argument is the list type: -1 for All, 0 for a normal list and 1 for a smart
        // one. The third is the sort weight.
        makeList(QStringLiteral("All"), -1, -1);
        work = makeList(QStringLiteral("Work"), 0, 0);
        today = makeList(QStringLiteral("Today"), 1, 1);
        unnamed = makeList(QString(), 0, 2);
        editor = c.insertNewObject(Application::entityName);
        editor->setValue("bundleID", "org.example.Editor");
        editor->setValue("name", "Editor");
        auto terminal = c.insertNewObject(Application::entityName);
        terminal->setValue("bundleID", "org.example.Terminal");
        auto rule = c.insertNewObject(ExcludeRule::entityName);
        rule->setValue("enabled", true);
        // The excluded application is also the source of "nospace", so a library export has to
        // carry both applications and the rule.
        rule->setToOne("app", terminal);
        makeItem("c1", "item 10", 1, work, "REC-alpha", editor);
        makeItem("c2", "Item 2", 2, work, "REC-beta");
        makeItem("c3", QStringLiteral("Caf\u00e9 au lait"), 3, nullptr, "REC-gamma");
        makeItem("c4", "100% sure", 4, unnamed);
        makeItem("c5", "nospace", 5, nullptr, "rec_delta", terminal);
        noRecordID = makeItem("c6", "a_b", 6, nullptr);
        c.save();
        // The store gives saved items a record ID; this one has none.
        noRecordID->setValue("recordID", QVariant());
        c.save();
        ContentExcludeRule content;
        content.id = QUuid::createUuid();
        // None of the six texts contains this pattern, so the rule matters only where rules are
        // counted, exported or imported.
        content.pattern = QStringLiteral("secret");
        rules->addRule(content);
    }

    void TearDown() override
    {
        // The window works on a plain pointer to the store, so it has to go first.
        window.reset();
        store.reset();
    }

    // Waits until the container is set up, so the store can be used on return. Opening a path a
    // second time gives an independent view of what was really written to the file.
    static std::unique_ptr<PersistenceController> openStore(const QString& path)
    {
        auto s = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), path);
        s->setupContainerAndWait();
        return s;
    }

    std::unique_ptr<ContentExcludeRuleStore> makeRules()
    {
        // The process ID and the counter give each rule store a defaults suite of its own, so
        // rules from another test, or from a test process running at the same time, do not show up
        // in the counts.
        static int n = 0;
        return std::make_unique<ContentExcludeRuleStore>(
            UserDefaults::suite(QStringLiteral("app.velmo.tests.database.%1.%2").arg(QCoreApplication::applicationPid()).arg(++n)),
            m_dir.path());
    }

    ManagedObjectContext& context() { return *store->viewContext(); }

    ObjectPtr makeList(const QString& name, int type, int weight)
    {
        auto l = context().insertNewObject(PasteList::entityName);
        // A null name is stored as no value at all, not as an empty string; this is how the
        // unnamed list is made.
        l->setValue("name", name.isNull() ? QVariant() : QVariant(name));
        l->setValue("listType", type);
        l->setValue("listStyle", 1);
        l->setValue("sortWeight", weight);
        return l;
    }

    // hoursAfter counts from midnight UTC on 1 January 2025, so 3 becomes 10800 seconds and a
    // timestamp of 03:00. Without a recordID the item is left to get one from the store when it is
    // saved. Nothing is saved here; that is up to the caller.
    ObjectPtr makeItem(const QString& checksum, const QString& text, int hoursAfter, const ObjectPtr& list,
                       const QString& recordID = {}, const ObjectPtr& app = nullptr)
    {
        auto i = context().insertNewObject(PasteItem::entityName);
        i->setValue("baseUniformType", "public.utf8-plain-text");
        i->setValue("checksum", checksum);
        i->setValue("text", text);
        i->setValue("timestamp", QDateTime(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc()).addSecs(hoursAfter * 3600));
        if (!recordID.isEmpty())
            i->setValue("recordID", recordID);
        auto d = context().insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*d, {{"public.utf8-plain-text", text.toUtf8()}});
        i->setToOne("itemData", d);
        i->setToOne("list", list);
        i->setToOne("app", app);
        return i;
    }

    // Without an argument the window gets the fixture's store. The rules are the fixture's in
    // either case, so a test that imports into another store has to replace them itself.
    DatabaseEnvironment environment(PersistenceController* s = nullptr)
    {
        DatabaseEnvironment e;
        e.store = s ? s : store.get();
        e.contentRules = rules.get();
        // The callbacks read the paths when they are called, so a test may set or change them
        // after the window is open. An empty path stands for a cancelled dialog.
        e.chooseExportFile = [this](QWidget*, const QString& proposed) {
            proposedName = proposed;
            return exportPath;
        };
        e.chooseImportFile = [this](QWidget*) { return importPath; };
        return e;
    }

    // Each call replaces the window before it, so pointers taken from the earlier one, such as its
    // table or alert, must not be used afterwards.
    DatabaseWindow* open(const ObjectPtr& list = nullptr, PersistenceController* s = nullptr)
    {
        window.reset(new DatabaseWindow(environment(s), list));
        // The unique_ptr owns the window; if closing it deleted it as well, it would be destroyed
        // twice.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        return window.get();
    }

    // Reads the model from top to bottom, so the result shows the sort order and the search filter
    // as well as the cell texts.
    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < window->model()->rowCount(); ++r)
            out << window->model()->index(r, c).data().toString();
        return out;
    }
    QStringList texts() const { return column(DatabaseItemsModel::textColumn); }

    // The scope is set before the text. QLineEdit reports a change only if the text differs, so
    // when the same text is searched in another scope, the change of scope alone has to refresh
    // the rows.
    void search(const QString& text, DatabaseWindow::SearchScope scope)
    {
        window->scopeBox()->setCurrentIndex(window->scopeBox()->findText(DatabaseWindow::rawValue(scope)));
        window->searchField()->setText(text);
    }

    // Every later statement of `sql`'s kind fails, as in a store turned read-only.
    void refuse(const char* trigger)
    {
        // A second, plain SQLite connection puts the trigger into the database file. It becomes
        // part of the schema, so it also applies to the statements of the store that already has
        // the file open.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_dir.filePath(QStringLiteral("Velmo.sqlite")).toUtf8().constData(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, trigger, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        // SQLite allocated the message, so SQLite has to free it; a null pointer is accepted.
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Runs an export or import started by `start` to its alert.
    QMessageBox* transfer(const std::function<void()>& start)
    {
        // The spy is connected before the start because the signal can come during the call
        // itself, as when the import dialog is cancelled.
        QSignalSpy finished(window.get(), &DatabaseWindow::transferFinished);
        start();
        // QSignalSpy::wait sees only signals that come after it is called, so the count is tested
        // first; otherwise a transfer that had already finished would use up the 20 seconds and
        // fail.
        EXPECT_TRUE(finished.count() > 0 || finished.wait(20000));
        // Null if the transfer ended without an alert, so callers test the result before they read
        // it.
        return window->alert();
    }

    int count(PersistenceController& s, const QString& entity) { return s.viewContext()->count(FetchRequest(entity)); }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<DatabaseWindow> window;
    ObjectPtr work, today, unnamed, editor, noRecordID;
    QString exportPath, importPath, proposedName;

private:
    // Declared last and therefore destroyed first among the members. TearDown has closed the
    // window and the store by then, so the database file is no longer in use when the directory is
    // removed.
    QTemporaryDir m_dir;
};

TEST_F(DatabaseWindowTest, TitleRowsAndCountFollowTheList)
{
    struct Row {
        const char* name;
        // A pointer to a fixture member lets a row name its list; this->*row.list reads it when
        // the window is opened.
        ObjectPtr DatabaseWindowTest::*list;
        const char* title;
        int rows;
    };
    // The unnamed list separates the title from the filter: its window shows just its own item
    // although the title has no list name to add. The smart list does the reverse and does not
    // narrow the rows.
    const Row rows[] = {
        {"a normal list", &DatabaseWindowTest::work, "Database View - Work", 2},
        {"a smart list shows every item", &DatabaseWindowTest::today, "Database View", 6},
        {"an unnamed normal list shows its items", &DatabaseWindowTest::unnamed, "Database View", 1},
    };
    for (const Row& row : rows) {
        open(this->*row.list);
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8(row.title)) << row.name;
        EXPECT_EQ(window->model()->rowCount(), row.rows) << row.name;
        EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("itemCount"))->text(),
                  (row.rows == 1 ? QStringLiteral("%1 item") : QStringLiteral("%1 items")).arg(row.rows))
            << row.name;
    }
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Database View"));
    EXPECT_EQ(window->model()->rowCount(), 6);
    EXPECT_EQ(window->size(), DatabaseWindow::defaultSize);
    // Newest first, as the store orders by time.
    EXPECT_EQ(texts().first(), QStringLiteral("a_b"));
    QStringList headers;
    for (int c = 0; c < window->model()->columnCount(); ++c)
        headers << window->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(headers, (QStringList{"Record ID", "Text", "Timestamp", "Text Length", "List"}));
    EXPECT_EQ(column(DatabaseItemsModel::listColumn).count(QStringLiteral("Work")), 2);
    // The last row is the oldest item, whose text has four letters, a space and two digits, so its
    // length is 7.
    EXPECT_EQ(column(DatabaseItemsModel::textLengthColumn).last(), QStringLiteral("7"));  // "item 10"
}

TEST_F(DatabaseWindowTest, LiveChangesReachTheTable)
{
    open();
    // The insert goes through a context of its own, not the one the fixture uses, so the row can
    // appear only if the window follows saves made elsewhere.
    const ContextPtr background = store->newBackgroundContext();
    background->performAndWait([&] {
        auto i = background->insertNewObject(PasteItem::entityName);
        i->setValue("checksum", "bg1");
        i->setValue("text", "from sync");
        // The current time is later than the fixture's first hours of 2025, so the new item has to
        // come out on top.
        i->setValue("timestamp", QDateTime::currentDateTimeUtc());
        background->save();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->model()->rowCount() == 7; }));
    EXPECT_EQ(texts().first(), QStringLiteral("from sync"));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("itemCount"))->text(), QStringLiteral("7 items"));

    // Sorted by text, a text changed elsewhere moves its row; a renamed list shows its new name.
    window->table()->horizontalHeader()->setSortIndicator(DatabaseItemsModel::textColumn, Qt::AscendingOrder);
    EXPECT_EQ(texts().last(), QStringLiteral("nospace"));
    // In text order "a_b" is the second row, after "100% sure"; as "zebra" it has to move to the
    // end. Renaming the list changes no item, yet both rows that show its name have to be updated.
    background->performAndWait([&] {
        FetchRequest r(PasteItem::entityName);
        r.predicate = Predicate::parse(QStringLiteral("text == %@"), {QStringLiteral("a_b")});
        background->fetch(r).first()->setValue("text", "zebra");
        FetchRequest l(PasteList::entityName);
        l.predicate = Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("Work")});
        background->fetch(l).first()->setValue("name", "Office");
        background->save();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return texts().last() == QStringLiteral("zebra"); }));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return column(DatabaseItemsModel::listColumn).count(QStringLiteral("Office")) == 2; }));
}

TEST_F(DatabaseWindowTest, RightClickAndDeleteKeyDelete)
{
    open();
    QTableView* table = window->table();
    // On empty space below the rows: no menu.
    emit table->customContextMenuRequested(QPoint(10, table->viewport()->height() - 5));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // On a row that is not selected: that row only.
    table->selectRow(0);
    // The second row is "nospace" while "a_b" is selected. The center of the cell is given in
    // viewport coordinates, which is what the signal carries.
    const QRect second = table->visualRect(window->model()->index(1, 1));
    emit table->customContextMenuRequested(second.center());
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    menu->actions().first()->trigger();
    // Triggering the action from code does not close the popup, so it is closed by hand before the
    // keyboard part.
    menu->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->model()->rowCount() == 5; }));
    EXPECT_EQ(texts().first(), QStringLiteral("a_b")) << "the selected row stays";

    // The Delete key deletes the selection.
    window->activateWindow();
    // The key is sent only when the window is active and the table has the focus, since a popup
    // was open just before.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->model()->rowCount() == 4; }));
    EXPECT_FALSE(texts().contains(QStringLiteral("a_b")));
    // Six items less one by the menu and one by the key. The store is counted as well as the
    // table, so hiding the rows would not be enough.
    EXPECT_EQ(count(*store, PasteItem::entityName), 4);
}

TEST_F(DatabaseWindowTest, ColumnsSortButRecordIDDoesNot)
{
    open();
    QHeaderView* header = window->table()->horizontalHeader();
    const QStringList newestFirst = texts();
    // Choosing this column must leave the rows alone and send the indicator back to the timestamp
    // column, so the header does not claim an order that the table lacks.
    header->setSortIndicator(DatabaseItemsModel::recordIDColumn, Qt::AscendingOrder);
    EXPECT_EQ(texts(), newestFirst) << "Record ID is not sortable";
    EXPECT_EQ(header->sortIndicatorSection(), int(DatabaseItemsModel::timestampColumn));

    struct Row {
        int column;
        Qt::SortOrder order;
        QStringList expected;
    };
    // The expected orders come from the fixture. By length they are 3, 6, 7, 7, 9 and 12;
    // "nospace" and "item 10" both have 7, and "nospace" comes first because it is newer. Since
    // ties stay newest first in both directions, the descending list order is not the ascending
    // one reversed.
    const Row rows[] = {
        // The locale's order, case ignored, numbers as numbers.
        {DatabaseItemsModel::textColumn, Qt::AscendingOrder,
         {"100% sure", "a_b", QStringLiteral("Caf\u00e9 au lait"), "Item 2", "item 10", "nospace"}},
        {DatabaseItemsModel::textColumn, Qt::DescendingOrder,
         {"nospace", "item 10", "Item 2", QStringLiteral("Caf\u00e9 au lait"), "a_b", "100% sure"}},
        {DatabaseItemsModel::timestampColumn, Qt::AscendingOrder,
         {"item 10", "Item 2", QStringLiteral("Caf\u00e9 au lait"), "100% sure", "nospace", "a_b"}},
        // Ties keep the newest first.
        {DatabaseItemsModel::textLengthColumn, Qt::AscendingOrder,
         {"a_b", "Item 2", "nospace", "item 10", "100% sure", QStringLiteral("Caf\u00e9 au lait")}},
        {DatabaseItemsModel::listColumn, Qt::DescendingOrder,
         {"Item 2", "item 10", "a_b", "nospace", "100% sure", QStringLiteral("Caf\u00e9 au lait")}},
        // No list and an unnamed one alike.
        {DatabaseItemsModel::listColumn, Qt::AscendingOrder,
         {"a_b", "nospace", "100% sure", QStringLiteral("Caf\u00e9 au lait"), "Item 2", "item 10"}},
    };
    for (const Row& row : rows) {
        header->setSortIndicator(row.column, row.order);
        EXPECT_EQ(texts(), row.expected) << "column " << row.column << " order " << int(row.order);
    }
}

TEST_F(DatabaseWindowTest, SortKeepsTheSelection)
{
    open();
    window->table()->selectRow(0);
    // The object ID is noted because the row number changes: "a_b" is row 0 by time and row 1 by
    // text. A selection kept by row number would end up on "100% sure".
    const ObjectID selected = window->model()->objectID(0);
    window->table()->horizontalHeader()->setSortIndicator(DatabaseItemsModel::textColumn, Qt::AscendingOrder);
    const QModelIndexList rows = window->table()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(window->model()->objectID(rows.first().row()), selected);
}

TEST_F(DatabaseWindowTest, SearchIsScopedAndLiteral)
{
    using Scope = DatabaseWindow::SearchScope;
    struct Row {
        const char* name;
        Scope scope;
        QString text;
        QStringList expected;  // newest first
    };
    // The percent sign and the underscore are wildcards in an SQL LIKE pattern. Taken as such they
    // would match every item here, so a single expected row proves that they are searched for as
    // plain characters.
    const Row rows[] = {
        {"accents and case ignored", Scope::text, "CAFE", {QStringLiteral("Caf\u00e9 au lait")}},
        {"a single space", Scope::text, " ", {"100% sure", QStringLiteral("Caf\u00e9 au lait"), "Item 2", "item 10"}},
        {"a percent sign is itself", Scope::text, "%", {"100% sure"}},
        {"an underscore is itself", Scope::text, "_", {"a_b"}},
        {"record IDs, case ignored", Scope::recordID, "rEc-", {QStringLiteral("Caf\u00e9 au lait"), "Item 2", "item 10"}},
        {"record ID underscore", Scope::recordID, "_", {"nospace"}},
        {"nothing matches", Scope::text, "zzz", {}},
    };
    open();
    // Typed into a new window's search, a word finds the items whose text holds it.
    EXPECT_EQ(window->scopeBox()->currentText(), DatabaseWindow::rawValue(Scope::text));
    // The scope box is left alone here, so this checks the scope that a new window starts with.
    window->searchField()->setText(QStringLiteral("cafe"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Caf\u00e9 au lait")});
    for (const Row& row : rows) {
        search(row.text, row.scope);
        EXPECT_EQ(texts(), row.expected) << row.name;
        EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("itemCount"))->text(),
                  (row.expected.size() == 1 ? QStringLiteral("%1 item") : QStringLiteral("%1 items")).arg(row.expected.size()))
            << row.name;
    }
    // An item without a record ID shows none and is never found by it.
    search(QString(), Scope::recordID);
    EXPECT_EQ(column(DatabaseItemsModel::recordIDColumn).first(), QString());
    // The first three items have IDs with a hyphen, and the one the store gave to "100% sure" has
    // one too. The ID of "nospace" has only an underscore, and "a_b" has none.
    search(QStringLiteral("-"), Scope::recordID);
    EXPECT_EQ(texts(), (QStringList{"100% sure", QStringLiteral("Caf\u00e9 au lait"), "Item 2", "item 10"}));
    // Emptying the text, then changing the scope, gives the whole list again.
    window->searchField()->clear();
    search(QString(), Scope::text);
    EXPECT_EQ(window->model()->rowCount(), 6);

    // In a list's window the search stays inside the list.
    open(work);
    search(QStringLiteral("item"), Scope::text);
    EXPECT_EQ(texts(), (QStringList{"Item 2", "item 10"}));
    // Scope names are matched exactly: "Text" is known, while "text" gives no scope instead of a
    // default.
    EXPECT_EQ(DatabaseWindow::searchScope(QStringLiteral("Text")), Scope::text);
    EXPECT_EQ(DatabaseWindow::searchScope(QStringLiteral("text")), std::nullopt);
}

TEST_F(DatabaseWindowTest, DeleteRemovesShownItemsFromTheStore)
{
    open();
    // Without a parent the menu belongs to the caller, hence the unique_ptr.
    std::unique_ptr<QMenu> empty(window->makeContextMenu({}, nullptr));
    EXPECT_TRUE(empty->actions().isEmpty()) << "no entries on empty space";

    // Both IDs are taken before the search, since afterwards "nospace" no longer has a row to ask.
    const ObjectID first = window->model()->objectID(0);   // a_b
    const ObjectID second = window->model()->objectID(1);  // nospace
    search(QStringLiteral("a_b"), DatabaseWindow::SearchScope::text);
    ASSERT_EQ(window->model()->rowCount(), 1);
    // The menu is given both items although only the first is shown, as if the second had been
    // filtered out after it was selected.
    std::unique_ptr<QMenu> menu(window->makeContextMenu({first, second}, nullptr));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("Delete"));
    menu->actions().first()->trigger();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->model()->rowCount() == 0; }));
    EXPECT_FALSE(context().hasChanges());
    // The hidden row was skipped; the store kept it.
    auto reopened = openStore(path(QStringLiteral("Velmo.sqlite")));
    EXPECT_EQ(count(*reopened, PasteItem::entityName), 5);
    FetchRequest hidden(PasteItem::entityName);
    hidden.predicate = Predicate::parse(QStringLiteral("text == %@"), {QStringLiteral("nospace")});
    EXPECT_EQ(reopened->viewContext()->count(hidden), 1);
}

TEST_F(DatabaseWindowTest, FailedDeleteIsToldAndTakenBack)
{
    open();
    // The trigger aborts deletes from the item table only, so the window loads and reads as usual
    // and the failure comes when the deletion is saved.
    refuse("CREATE TRIGGER readOnlyItems BEFORE DELETE ON ZPASTEITEM "
           "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
    window->table()->selectRow(0);
    window->table()->selectionModel()->select(window->model()->index(1, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Noted before the attempt, because afterwards both the rows and their order have to be the
    // same again.
    const QStringList before = texts();
    QList<ObjectID> ids{window->model()->objectID(0), window->model()->objectID(1)};
    EXPECT_FALSE(window->deleteItems(ids));
    ASSERT_TRUE(window->alert());
    EXPECT_EQ(window->alert()->windowTitle(), QStringLiteral("Delete Failed"));
    EXPECT_FALSE(window->alert()->informativeText().isEmpty());
    // A deletion left pending in the context would be carried out by the next successful save,
    // long after the user was told that it had failed.
    EXPECT_FALSE(context().hasChanges()) << "nothing left for a later save";
    // The rows may come back through the event loop, so the table is given time to settle.
    ASSERT_TRUE(testsupport::waitUntil([&] { return texts() == before; }));
}

TEST_F(DatabaseWindowTest, ExportOfAListAndOfTheLibrary)
{
    struct Row {
        const char* name;
        ObjectPtr DatabaseWindowTest::*list;
        int lists, items, applications;
        bool contentRules;
    };
    // The Work archive holds one list, its two items and only the Editor, which "item 10" came
    // from. The library archive holds three of the four lists made in SetUp, all six items and
    // both applications.
    const Row rows[] = {
        {"a normal list", &DatabaseWindowTest::work, 1, 2, 1, false},
        {"a smart list exports the library", &DatabaseWindowTest::today, 3, 6, 2, true},
        {"no list", nullptr, 3, 6, 2, true},
    };
    for (const Row& row : rows) {
        open(row.list ? this->*row.list : nullptr);
        exportPath = path(QStringLiteral("export.json"));
        // All the rows use the same path, so the file is removed first; otherwise one left by the
        // row before could pass for a new export.
        QFile::remove(exportPath);
        QMessageBox* alert = transfer([&] { window->exportAction()->trigger(); });
        ASSERT_TRUE(alert) << row.name;
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Export Successful")) << row.name;
        EXPECT_EQ(alert->informativeText(), QStringLiteral("%1 items exported.").arg(row.items)) << row.name;
        EXPECT_TRUE(proposedName.startsWith(QStringLiteral("Velmo-Export-"))) << row.name;
        QFile file(exportPath);
        // The history is readable by its user only.
        EXPECT_EQ(QFile::permissions(exportPath) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            << row.name;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << row.name;
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        EXPECT_EQ(root.value("lists").toArray().size(), row.lists) << row.name;
        EXPECT_EQ(root.value("items").toArray().size(), row.items) << row.name;
        EXPECT_EQ(root.value("applications").toArray().size(), row.applications) << row.name;
        // The two kinds of rule differ in a list's archive: excludeRules is present but empty,
        // while contentExcludeRules is missing altogether.
        EXPECT_EQ(root.value("excludeRules").toArray().size(), row.contentRules ? 1 : 0) << row.name;
        EXPECT_TRUE(root.contains("excludeRules")) << row.name;
        EXPECT_EQ(root.contains("contentExcludeRules"), row.contentRules) << row.name;
        EXPECT_EQ(window->progressSheet(), nullptr) << row.name;
    }

    // A cancelled save panel writes nothing and tells nothing.
    exportPath.clear();
    // The alert of the last row has to be really gone, or alert() could return it again and look
    // like an answer to the cancelled export. A deferred delete may stay queued outside a running
    // event loop, so it is carried out here.
    window->alert()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QMessageBox* none = transfer([&] { window->exportArchive(); });
    EXPECT_EQ(none, nullptr);
}

TEST_F(DatabaseWindowTest, ExportFailuresAreNotSuccesses)
{
    open();
    // The folder does not exist, so the archive itself is made and only opening the file for
    // writing fails.
    exportPath = path(QStringLiteral("no-such-folder/export.json"));
    QMessageBox* alert = transfer([&] { window->exportArchive(); });
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Export Failed"));
    EXPECT_FALSE(QFile::exists(exportPath));
}

TEST_F(DatabaseWindowTest, FrameIsKeptBetweenOpenings)
{
    DatabaseEnvironment e = environment();
    e.settings = UserDefaults::suite(QStringLiteral("app.velmo.tests.database.frame.%1").arg(QCoreApplication::applicationPid()));
    // Removes a frame left under the same name, so that the first window opens at the default
    // size.
    e.settings->remove(QStringLiteral("database-window"));
    {
        // Not held by the fixture, since this window keeps its delete-on-close behavior; the
        // pointer must not be used after close().
        auto* w = new DatabaseWindow(e, nullptr);
        w->show();
        EXPECT_EQ(w->size(), DatabaseWindow::defaultSize);
        w->resize(800, 500);
        EXPECT_TRUE(w->close());  // deletes itself
    }
    EXPECT_TRUE(e.settings->data(QStringLiteral("database-window")).has_value());
    // Shares nothing with the first window but the settings, so the size of 800 by 500 can only
    // have come from there.
    DatabaseWindow again(e, nullptr);
    EXPECT_EQ(again.size(), QSize(800, 500));
}

TEST_F(DatabaseWindowTest, ProposedExportName)
{
    DatabaseEnvironment e = environment();
    // The 59 seconds are dropped and not rounded up: the name ends in 15-04, not 15-05.
    e.now = [] { return QDateTime(QDate(2025, 1, 5), QTime(15, 4, 59)); };
    DatabaseWindow w(e, nullptr);
    EXPECT_EQ(w.exportFileName(), QStringLiteral("Velmo-Export-2025-01-05-15-04.json"));
}

TEST_F(DatabaseWindowTest, ImportRoundTrips)
{
    open();
    exportPath = path(QStringLiteral("library.json"));
    ASSERT_TRUE(transfer([&] { window->exportArchive(); }));
    window->alert()->close();

    // Into the same store: nothing new.
    importPath = exportPath;
    // All six items are in the store already, so the import succeeds and reports zero; duplicates
    // are no error.
    QMessageBox* again = transfer([&] { window->importAction()->trigger(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->windowTitle(), QStringLiteral("Import Successful"));
    EXPECT_EQ(again->informativeText(), QStringLiteral("0 items imported."));
    EXPECT_EQ(count(*store, PasteItem::entityName), 6);

    // Into an empty store: every item, shown in the table as it arrives.
    auto empty = openStore(path(QStringLiteral("Empty.sqlite")));
    // The new store gets rules of its own. With the fixture's, which already hold the exported
    // rule, the count at the end would prove nothing.
    auto emptyRules = makeRules();
    window.reset();
    DatabaseEnvironment e = environment(empty.get());
    e.contentRules = emptyRules.get();
    // Built by hand because open() would make a new environment with the fixture's rules.
    window.reset(new DatabaseWindow(e, nullptr));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    EXPECT_EQ(window->model()->rowCount(), 0);
    QStringList progress;
    bool closed = false;
    QTimer watch;
    // With an interval of zero the timer fires whenever the event loop has nothing else to do, so
    // it samples the sheet while transfer() waits. The lambda uses local variables by reference;
    // the timer is declared after them and so is destroyed before them.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* sheet = window->progressSheet()) {
            if (!progress.contains(sheet->text()))
                progress << sheet->text();
            EXPECT_EQ(sheet->size(), QSize(300, 100));
            // Neither the close button nor Escape ends it.
            QTest::keyClick(sheet, Qt::Key_Escape);
            // The flag stays set once any sample sees the sheet or the window accept a close, so
            // one success at any moment of the import fails the test.
            closed = closed || sheet->close() || !sheet->isVisible();
            // Nor does closing the window.
            closed = closed || window->close();
        }
    });
    watch.start(0);
    QMessageBox* imported = transfer([&] { window->importArchive(); });
    watch.stop();
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->windowTitle(), QStringLiteral("Import Successful"));
    EXPECT_EQ(imported->informativeText(), QStringLiteral("6 items imported."));
    EXPECT_EQ(count(*empty, PasteItem::entityName), 6);
    EXPECT_EQ(count(*empty, PasteList::entityName), 3);
    EXPECT_EQ(emptyRules->rules().size(), 1);
    // The items are in the store by now, but the table may take them over a little later.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->model()->rowCount() == 6; }));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_FALSE(closed);
    // Only the form is checked, one to three digits and a percent sign, since the values sampled
    // depend on timing.
    for (const QString& p : progress)
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{1,3}%$")).match(p).hasMatch()) << p.toStdString();
    // The window points to the store and the rules that are local to this test. They are destroyed
    // on return, before TearDown runs, so the window has to go now.
    window.reset();
}

TEST_F(DatabaseWindowTest, DamagedArchiveChangesNothing)
{
    open();
    importPath = path(QStringLiteral("damaged.json"));
    QFile damaged(importPath);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // This is well-formed JSON that the decoder still refuses. It brings an application and a
    // content rule, so a partial import would show as three applications or two rules in the
    // counts below.
    damaged.write(R"({"lists":[],"applications":[{"bundleID":"x","icon":"","name":"","path":""}],"items":[],)"
                  R"("contentExcludeRules":[{"kind":"textContains","pattern":"new","enabled":true,"isCaseSensitive":false}]})");
    damaged.close();
    QMessageBox* alert = transfer([&] { window->importArchive(); });
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Import Failed"));
    // The expected text is taken from the decoder itself, so the alert has to pass on its message
    // unchanged. The check that it is not empty keeps two empty strings from passing as equal.
    QString decoderMessage;
    try {
        libraryarchive::readArchive(importPath);
    } catch (const Error& e) {
        decoderMessage = e.localizedDescription();
    }
    EXPECT_FALSE(decoderMessage.isEmpty());
    EXPECT_EQ(alert->informativeText(), decoderMessage);
    EXPECT_EQ(count(*store, Application::entityName), 2);
    EXPECT_EQ(rules->rules().size(), 1);
    EXPECT_EQ(window->progressSheet(), nullptr);

    // Not an archive at all.
    damaged.open(QIODevice::WriteOnly | QIODevice::Truncate);
    damaged.write("just some notes\n");
    damaged.close();
    alert = transfer([&] { window->importArchive(); });
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Import Failed"));
}

TEST_F(DatabaseWindowTest, FailedImportSaveChangesNothing)
{
    // An archive of another library, with a content rule of its own.
    auto other = openStore(path(QStringLiteral("Other.sqlite")));
    // Separate rules keep the "token" rule out of the fixture's, so it could get there only
    // through the import.
    auto otherRules = makeRules();
    {
        auto i = other->viewContext()->insertNewObject(PasteItem::entityName);
        i->setValue("baseUniformType", "public.utf8-plain-text");
        i->setValue("checksum", "other1");
        i->setValue("text", "elsewhere");
        i->setValue("timestamp", QDateTime::currentDateTimeUtc());
        other->viewContext()->save();
        ContentExcludeRule content;
        content.id = QUuid::createUuid();
        content.pattern = QStringLiteral("token");
        otherRules->addRule(content);
    }
    importPath = path(QStringLiteral("other.json"));
    {
        // The inner scope closes the file, so everything is written out before the window reads
        // it.
        QFile f(importPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // This overload returns the archive directly from a context, so no window or export is
        // needed to make the file.
        f.write(libraryarchive::makeArchiveData(std::nullopt, *other->viewContext(), otherRules.get()).data);
    }
    open();
    // The trigger is added after the archive is made and refuses only new items, so reading the
    // archive works and the failure comes at the save.
    refuse("CREATE TRIGGER readOnlyInserts BEFORE INSERT ON ZPASTEITEM "
           "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
    QMessageBox* alert = transfer([&] { window->importArchive(); });
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Import Failed"));
    EXPECT_EQ(count(*store, PasteItem::entityName), 6);
    // Content rules are kept outside the database, so undoing the failed save could not take one
    // back. The count stays at one only if the rule was not left behind by the failed import.
    EXPECT_EQ(rules->rules().size(), 1) << "the archive's content rule was not added";
}

} // namespace
