/*
 * Gives the store tests a temporary SQLite store, ways to fill, read and break it, and a way to
 * run a coroutine to its end. The fixture opens an empty store before each test; objects are made
 * in the view context and reach the file when that context is saved. The reading helpers use new
 * background contexts and therefore see saved data only. run() turns a thrown platform::Error into
 * a return value, so that a failing operation can be checked like any other result.
 */
#pragma once

#include "Platform/Core/Error.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>


// Takes the task by value, so it lives in this coroutine's frame until it is done. The error is a
// reference and must outlive the coroutine; run() ensures this by waiting. Only platform::Error is
// caught, and any other exception still leaves the task.
inline QCoro::Task<void> catching(QCoro::Task<void> task, std::optional<platform::Error>& error)
{
    try {
        co_await task;
    } catch (const platform::Error& e) {
        error = e;
    }
}

// Runs the task to its end; its error, if any. (waitFor does not return
// when the task throws.)
inline std::optional<platform::Error> run(QCoro::Task<void> task)
{
    std::optional<platform::Error> error;
    QCoro::waitFor(catching(std::move(task), error));
    return error;
}

class StoreOperationsTest : public ::testing::Test {
protected:
    // Declared before store and so destroyed after it: the store is closed before its folder is
    // deleted.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;

    QString m_storePath;

    void SetUp() override { openStore(QStringLiteral("main")); }

    // A new empty store in its own folder.
    void openStore(const QString& folder)
    {
        // A failing ASSERT returns from openStore() only; the calling test carries on.
        ASSERT_TRUE(dir.isValid());
        // Lets go of the previous store before the next one is created. References obtained from
        // view() are not valid beyond this point.
        store.reset();
        ASSERT_TRUE(QDir().mkpath(dir.filePath(folder)));
        m_storePath = dir.filePath(folder + QStringLiteral("/Velmo.sqlite"));
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), m_storePath);
        store->setupContainerAndWait();
    }

    QString storePath() const { return m_storePath; }
    platform::ManagedObjectContext& view() { return *store->viewContext(); }

    // The new object is not saved; the caller does that with view().save(). A null list leaves the
    // item in no list.
    platform::ObjectPtr item(const QString& text, const platform::ObjectPtr& list = nullptr, bool removedFromAll = false)
    {
        auto o = view().insertNewObject(PasteItem::entityName);
        o->setValue(QStringLiteral("text"), text);
        o->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        o->setToOne(QStringLiteral("list"), list);
        o->setValue(QStringLiteral("removedFromAll"), removedFromAll);
        return o;
    }
    platform::ObjectPtr list(const QString& name)
    {
        auto l = view().insertNewObject(PasteList::entityName);
        l->setValue(QStringLiteral("name"), name);
        l->setValue(QStringLiteral("listType"), 0);
        return l;
    }
    // What the store holds now, read through a fresh context.
    int count(const QString& entity)
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] { return context->count(platform::FetchRequest(entity)); });
    }
    // Keyed by text, so two items with the same text would show up as one entry.
    QMap<QString, QString> itemStates()
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            QMap<QString, QString> states;
            for (const auto& o : context->fetch(PasteItem::fetchRequest()))
                states[o->value(QStringLiteral("text")).toString()] =
                    o->value(QStringLiteral("removedFromAll")).toBool() ? QStringLiteral("removed") : QStringLiteral("in All");
            return states;
        });
    }
    // A real SQLite failure: a trigger that aborts every `operation` on the entity's table.
    void failEvery(const char* operation, const QString& entity)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(storePath()).constData(), &db), SQLITE_OK);
        const QString table = velmoModel()->entityNamed(entity)->tableName();
        const QString sql = QStringLiteral("CREATE TRIGGER injected_failure BEFORE %1 ON %2 BEGIN SELECT RAISE(ABORT, 'injected'); END;")
                                .arg(QLatin1String(operation), table);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // A store with every kind of object.
    void fillStore()
    {
        pastelist::getOrCreateDefaultAllList(view());
        auto work = list(QStringLiteral("Work"));
        item(QStringLiteral("listed"), work);
        item(QStringLiteral("loose"));
        auto app = view().insertNewObject(Application::entityName);
        app->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.App"));
        auto rule = view().insertNewObject(ExcludeRule::entityName);
        rule->setToOne(QStringLiteral("app"), app);
        view().insertNewObject(PasteStats::entityName);
        view().save();
    }
};

