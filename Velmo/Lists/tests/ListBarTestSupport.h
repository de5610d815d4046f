/*
 * Gives the list bar's tests a real store on disk, settings of their own and a window with a
 * search field above the bar. SetUp() opens the store, builds the window state and saves four
 * lists, but makes no bar: a test calls showBar() itself, so it can first change lists or the
 * selection. Changes then reach the bar through the view context or through inBackground(), and
 * drain() gives the event loop the turns they need. bar and searchField are unset until showBar()
 * has run.
 */
#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Lists/PasteListCell.h"
#include "Velmo/Lists/PasteListViewController.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

namespace liststest {

inline void drain()
{
    // Handling one event may post another, so a single pass is not enough. Nothing here waits for
    // a timer that is not yet due; such outcomes need waitUntil().
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

// A store on disk with All (-1), Work (0), Today (smart, 1) and Notes (2),
// the window state on a settings suite of its own, and a list bar.
class ListBarFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), storePath());
        store->setupContainerAndWait();
        // Counts the tests of this process, so a selected list stored by one test is not read by
        // the next.
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.lists.%1").arg(++n));
        windowViewModel = std::make_unique<WindowViewModel>(settings);
        // The weights give the tab order All, Work, Today, Notes; the tests rely on these places,
        // 0 to 3.
        all = makeList(PasteListType::defaultAll, QStringLiteral("All"), -1);
        work = makeList(PasteListType::normal, QStringLiteral("Work"), 0);
        today = makeList(PasteListType::smart, QStringLiteral("Today"), 1);
        notes = makeList(PasteListType::normal, QStringLiteral("Notes"), 2);
        store->viewContext()->save();
    }
    void TearDown() override
    {
        // The bar holds a reference to the window state and uses the store's context, so the
        // window goes first and the store last.
        host.reset();
        windowViewModel.reset();
        store.reset();
    }

    QString storePath() const { return m_dir.filePath(QStringLiteral("Velmo.sqlite")); }

    // Inserts into the view context without saving; the caller saves. The weight is stored as 16
    // bits, and a lower one stands further left.
    platform::ObjectPtr makeList(PasteListType type, const QString& name, int weight)
    {
        auto list = store->viewContext()->insertNewObject(PasteList::entityName);
        list->setValue(QStringLiteral("name"), name);
        list->setValue(QStringLiteral("listType"), qint16(type));
        list->setValue(QStringLiteral("listStyle"), qint16(1));
        list->setValue(QStringLiteral("sortWeight"), qint16(weight));
        return list;
    }

    static PasteListRef refOf(const platform::ObjectPtr& list)
    {
        return {list->objectID().uriString().toUtf8(), PasteListType(list->value(QStringLiteral("listType")).toInt())};
    }

    PasteListViewController::Services services()
    {
        PasteListViewController::Services s;
        s.context = store->viewContext();
        s.settings = settings;
        // The closures read the fixture when called, so chosenFile may be set after showBar().
        s.newBackgroundContext = [this] { return store->newBackgroundContext(); };
        s.chooseImportFile = [this](QWidget*) { return chosenFile; };
        return s;
    }

    // The bar under a search field in a window, after its start-up turn.
    PasteListViewController* showBar(int width = 360)
    {
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        searchField = new QLineEdit(host.get());
        layout->addWidget(searchField);
        bar = new PasteListViewController(*windowViewModel, services(), host.get());
        bar->setFixedHeight(49);
        layout->addWidget(bar);
        // Exactly the bar's 49 px plus the field: a field 24 px high gives a window of 73 px.
        host->resize(width, 49 + searchField->sizeHint().height());
        host->show();
        drain();
        return bar;
    }

    QStringList tabNames() const
    {
        QStringList names;
        for (PasteListCell* cell : bar->tabs())
            names << cell->name();
        return names;
    }

    QString storedURI() const
    {
        // A removed key and an empty value both read as an empty string here.
        return settings->string(rawValue(AppSettingsKey::lastSelectedListURI)).value_or(QString());
    }

    // A change saved by a context of its own, as sync saves it.
    void inBackground(const std::function<void(platform::ManagedObjectContext&)>& change)
    {
        // The change has to look its objects up in the context it is given; the fixture's own
        // objects belong to the view context.
        const platform::ContextPtr context = store->newBackgroundContext();
        context->performAndWait([&] {
            change(*context);
            context->save();
        });
        drain();
    }

    // Refuses every later change of stored lists: the store's list rows are read-only.
    void makeListsReadOnly()
    {
        // The triggers go into the database file through a second connection and so bind the
        // store's connection too. Save whatever a test needs before calling this.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db,
                                    "CREATE TRIGGER readOnlyListUpdates BEFORE UPDATE ON ZPASTELIST "
                                    "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;"
                                    "CREATE TRIGGER readOnlyListDeletes BEFORE DELETE ON ZPASTELIST "
                                    "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;"
                                    "CREATE TRIGGER readOnlyListInserts BEFORE INSERT ON ZPASTELIST "
                                    "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;",
                                    nullptr, nullptr, &message);
        // Not an ASSERT, so the message is freed and the connection closed even when this fails.
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> windowViewModel;
    std::unique_ptr<QWidget> host;
    QLineEdit* searchField = nullptr;
    PasteListViewController* bar = nullptr;
    platform::ObjectPtr all, work, today, notes;
    QString chosenFile;  // what the import's file dialog answers

private:
    // TearDown() has let go of the store before this folder is removed.
    QTemporaryDir m_dir;
};

} // namespace liststest
