/*
 * Lets a test act as a user of one install, and several devices given the same cloud stand for
 * several installs. The constructor opens the store and hands the manager its dependencies, and
 * setSync then switches syncing through the stored setting. The methods that add or read rows each
 * use a new background context of the store. The destructor switches syncing off and waits for the
 * engine to go, so the clock passed in has to outlive the device.
 */
#pragma once

// One install for the sync controller's tests: a store in a folder of its
// own, its own settings, and a controller whose engine talks to an
// in-memory cloud (the location, which a test may change).

#include "Velmo/Sync/CloudKitManager.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace synctest {

// Blocks the calling thread until the task has finished, so tests and the destructor can stay
// ordinary functions. The task is moved in and cannot be used again afterwards.
template<typename T>
T await(QCoro::Task<T> task)
{
    return platform::blockingWait(std::move(task), 30000);
}

// Lambdas given to the manager hold a pointer to this object, so it must stay at one address. The
// unique_ptr members and the declared destructor already rule out copying and moving.
class Device {
public:
    // `reportsToHUD`: failures go to the real HUD instead of `shown`;
    // `createDefaults` replaces the making of the store defaults.
    Device(const std::shared_ptr<platform::cloud::InMemoryCloud>& cloud, platform::ManualClock& clock,
           bool reportsToHUD = false, std::function<void(platform::ManagedObjectContext&)> createDefaults = {})
        : settings(platform::UserDefaults::suite(QStringLiteral("CloudKitManagerTest-")
                                                 + QUuid::createUuid().toString(QUuid::WithoutBraces)))
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        // Has to be finished before the next step, which works on the view context.
        await(store->setupContainer(false));
        // As the shell makes it at launch.
        pastelist::getOrCreateDefaultAllList(*store->viewContext());
        store->save();
        CloudKitManager::Dependencies d;
        // A plain pointer: the store stays owned by the device and has to live longer than the
        // manager.
        d.store = store.get();
        d.settings = settings;
        // The lambda holds its own shared reference to the settings, and each configuration it
        // builds points at this device's suite, which keeps devices from seeing each other's
        // switches.
        d.configuration = [settings = settings] {
            CoreDataSyncConfiguration c = CoreDataSyncConfiguration::velmo();
            c.userDefaults = settings;
            return c;
        };
        location = cloud;
        // Reads the location when an engine is made and not when the device is. A test that
        // assigns another cloud therefore affects the next engine, while one already running stays
        // with its old container.
        d.makeEngine = [&clock, this](CoreDataSyncConfiguration c) {
            ++enginesMade;
            CoreDataSyncEngine::Options options;
            options.clock = &clock;
            return CoreDataSyncEngine::create(std::move(c), location->makeContainer(), options);
        };
        d.historyTokenFolder = folder.path();
        d.coordinatorOptions.clock = &clock;
        d.createStoreDefaults = std::move(createDefaults);
        if (!reportsToHUD)
            d.showFailure = [this](const QString& text) { shown.append(text); };
        manager = std::make_unique<CloudKitManager>(std::move(d));
    }
    // The order matters: syncing is switched off, pending work is awaited, and then the manager is
    // released. A test may have reset the manager itself, in which case there is nothing to shut
    // down.
    ~Device()
    {
        if (manager) {
            settings->set(CloudKitManager::enableSyncKey, false);
            manager->applySyncPreference();
            await(manager->waitForPendingWork());
            // The engine goes once its last task has ended, before the clock does.
            std::weak_ptr<CoreDataSyncEngine> engine = manager->engine();
            // Released by hand because the location and the list of shown texts are declared after
            // the manager and would be destroyed before it, while its lambdas still use them.
            manager.reset();
            EXPECT_TRUE(testsupport::waitUntil([&] { return engine.expired(); }));
        }
    }

    // The setting is written first, since applySyncPreference takes no argument and is called to
    // act on the stored value. This method does not wait for the work that follows.
    void setSync(bool on)
    {
        settings->set(CloudKitManager::enableSyncKey, on);
        manager->applySyncPreference();
    }

    void addList(const QString& name)
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto list = context->insertNewObject(PasteList::entityName);
            list->setValue("name", name);
            context->save();
        });
    }

    // True for exactly one match. Two lists of the same name give false, so a doubled list fails a
    // test just as a missing one does.
    bool hasList(const QString& name)
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request = PasteList::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("name == %@"), {name});
            return context->count(request) == 1;
        });
    }

    // The statistics record notes that the default exclusions were made.
    bool defaultsMade()
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request = PasteStats::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("defaultExcludeRulesCreated == YES"));
            return context->count(request) > 0;
        });
    }

    // `recordName`: the name its record gets (else one of the engine's).
    void addItem(const QString& text, const QString& listName = {}, const QString& recordName = {})
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto item = context->insertNewObject(PasteItem::entityName);
            item->setValue("text", text);
            // Left unset when no name is given, so the item does not carry an empty string as its
            // record name.
            if (!recordName.isEmpty())
                item->setValue("recordID", recordName);
            item->setValue("timestamp", QDateTime::currentDateTimeUtc());
            if (!listName.isEmpty()) {
                platform::FetchRequest request = PasteList::fetchRequest();
                request.predicate = platform::Predicate::parse(QStringLiteral("name == %@"), {listName});
                // With several lists of that name the first one fetched is taken. With none,
                // value(0) gives a null pointer, where indexing would read past the end.
                item->setToOne("list", context->fetch(request).value(0));
            }
            context->save();
        });
    }

    // Per entity, the names (list names, item texts) and record names of what the store holds.
    struct Content {
        QMap<QString, QStringList> names;
        QSet<QString> recordIDs;
        int unsynced = 0;
        int withoutRecord = 0;
    };
    Content content()
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            Content c;
            for (const QString& entity : {PasteList::entityName, PasteItem::entityName}) {
                for (const auto& o : context->fetch(platform::FetchRequest(entity))) {
                    // The constructor makes an All list on every device, so it is left out here;
                    // allListCount counts those lists.
                    if (entity == PasteList::entityName && o->value("listType").toInt() == -1)
                        continue;
                    c.names[entity].append(o->value(entity == PasteList::entityName ? "name" : "text").toString());
                    // A value that is unset reads as false and counts as unsynced too.
                    if (!o->value("synced").toBool())
                        ++c.unsynced;
                    const QString id = o->value("recordID").toString();
                    if (id.isEmpty())
                        ++c.withoutRecord;
                    else
                        c.recordIDs.insert(id);
                }
                // Sorting makes two devices comparable whatever order their rows arrived in. The
                // access also creates an entry for an entity without rows, so an empty store still
                // yields both keys.
                c.names[entity].sort();
            }
            return c;
        });
    }

    int allListCount()
    {
        auto context = store->newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request = PasteList::fetchRequest();
            request.predicate = platform::Predicate::parse(QStringLiteral("listType == -1"));
            return int(context->count(request));
        });
    }

    // A real SQLite failure: every `operation` on the entity's table aborts.
    void failEvery(const char* operation, const QString& entity)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(folder.filePath("Velmo.sqlite")).constData(), &db), SQLITE_OK);
        const QString sql = QStringLiteral("CREATE TRIGGER injected_failure BEFORE %1 ON %2 BEGIN SELECT RAISE(ABORT, 'injected'); END;")
                                .arg(QLatin1String(operation), velmoModel()->entityNamed(entity)->tableName());
        EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // The engine is asked only if the coordinator reports that it has started. Both have to agree,
    // so a half-started state counts as not running.
    bool isRunning()
    {
        return await(manager->coordinator()->isStarted()) && await(manager->engine()->isSyncEnabled());
    }

    QTemporaryDir folder;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<CloudKitManager> manager;
    // Where the next engine syncs.
    std::shared_ptr<platform::cloud::InMemoryCloud> location;
    // Goes up each time the manager asks for an engine, which lets a test tell a new engine from
    // one kept in use.
    int enginesMade = 0;
    QStringList shown;
};

} // namespace synctest
