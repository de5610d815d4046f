/*
 * Supplies the fixtures and helpers for tests that feed fetched records to an engine and then look
 * at what its store holds. A derived fixture picks the model and the configuration; the base
 * fixture owns the clock, cloud, defaults and store, and builds the engine on the first call of
 * e(). A test usually seeds objects, applies changes or replays pending relations through the
 * blocking wrappers, and reads the result in a new context. Reads share the member context, which
 * stored() replaces on each call, so read() works on the objects of the latest one.
 */
#pragma once

// An engine over an in-memory store and an in-memory cloud, for applying
// fetched changes: either the history store's synced entities with its
// cloud-deletion tables, or a small model of notes for the replay.

#include "MappingTestModel.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/Syncable.h"

#include "Platform/CloudDatabase/InMemoryCloud.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "TestSupport/TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>

namespace receivetest {

using namespace platform;
using namespace platform::cloud;

inline const ZoneID kZone(QStringLiteral("Zone"));

// A fixed moment for record dates: 2 March 2026, 10:00 UTC.
inline const QDateTime kTen = QDateTime(QDate(2026, 3, 2), QTime(10, 0, 0), Qt::UTC);

// Notes in folders, with tags; "Broken" has a recordID the store cannot
// look up by a list of names (every lookup of it fails); "Strict" needs a name.
inline std::shared_ptr<const ManagedObjectModel> notesModel()
{
    // Built once and then shared by every store that uses this model.
    static const auto m = [] {
        // Adds the bookkeeping attributes of a synced entity to its own ones. Broken is built
        // without this helper and so has none of them but a recordID.
        const auto with = [](std::vector<AttributeDescription> a) {
            a.push_back({.name = "dirtyKeys"});
            a.push_back({.name = "recordData", .type = AttributeType::Data});
            a.push_back({.name = "recordID"});
            a.push_back({.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false});
            a.push_back({.name = "updateDate", .type = AttributeType::Date});
            return a;
        };
        std::vector<EntityDescription> e;
        e.emplace_back(QStringLiteral("Note"), with({{.name = "title"}}),
                       std::vector<RelationshipDescription>{
                           {.name = "broken", .destinationEntityName = "Broken", .inverseName = "notes"},
                           {.name = "folder", .destinationEntityName = "Folder", .inverseName = "notes"},
                           {.name = "tag", .destinationEntityName = "Tag", .inverseName = "notes"},
                       });
        e.emplace_back(QStringLiteral("Folder"), with({{.name = "name"}}),
                       std::vector<RelationshipDescription>{
                           {.name = "notes", .destinationEntityName = "Note", .inverseName = "folder", .isToMany = true},
                           {.name = "stricts", .destinationEntityName = "Strict", .inverseName = "parent", .isToMany = true},
                       });
        e.emplace_back(QStringLiteral("Tag"), with({}),
                       std::vector<RelationshipDescription>{
                           {.name = "notes", .destinationEntityName = "Note", .inverseName = "tag", .isToMany = true},
                       });
        // Its recordID is Data where the other entities have text, which is what defeats a lookup
        // by record name.
        e.emplace_back(QStringLiteral("Broken"),
                       std::vector<AttributeDescription>{{.name = "recordID", .type = AttributeType::Data}},
                       std::vector<RelationshipDescription>{
                           {.name = "notes", .destinationEntityName = "Note", .inverseName = "broken", .isToMany = true},
                       });
        // The name is required and has no default, so an object without one can't be saved.
        e.emplace_back(QStringLiteral("Strict"), with({{.name = "name", .isOptional = false}}),
                       std::vector<RelationshipDescription>{
                           {.name = "parent", .destinationEntityName = "Folder", .inverseName = "stricts"},
                       });
        return ManagedObjectModel::create(QStringLiteral("ReceiveNotes"), std::move(e));
    }();
    return m;
}

// Blocks the calling thread until the task ends or the timeout, 20 seconds by default, runs out.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 20000)
{
    return platform::blockingWait(std::move(task), timeoutMs);
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. SetUp clears the buffer,
// so the count covers the current test.
inline int linesContaining(const QString& text)
{
    int n = 0;
    for (const auto& line : logging::recentLines())
        n += line.message.contains(text) ? 1 : 0;
    return n;
}

inline QStringList liveLog(const CoreDataSyncEngine& engine)
{
    QStringList lines;
    for (const auto& entry : engine.syncLogEntries())
        lines << entry.message;
    return lines;
}

// Puts the record in kZone, the same zone name that baseConfiguration gives the engine.
inline Record record(const QString& type, const QString& name, const QMap<QString, FieldValue>& fields = {})
{
    Record r(type, RecordID(name, kZone));
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        r.setValue(it.key(), it.value());
    return r;
}

inline FieldValue ref(const QString& name) { return Reference{RecordID(name, kZone)}; }

// Makes one record of a folder cloud unreadable (its fields no longer decode).
inline void damageFolderRecord(const QString& cloudFolder, const QString& recordName)
{
    sqlite3* db = nullptr;
    // ASSERT macros leave the function with a plain return, which is why this helper returns void.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(cloudFolder + QStringLiteral("/cloud.sqlite")).constData(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE records SET fields = x'ff00ff' WHERE record_name = ?", -1, &statement, nullptr),
              SQLITE_OK);
    const QByteArray name = recordName.toUtf8();
    sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    // Exactly one row must change; a mistyped record name would update none and leave the test
    // without its damage.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// The engine and its store; the store's model is the fixture's choice.
class ReceivingFixture : public ::testing::Test {
protected:
    explicit ReceivingFixture(std::shared_ptr<const ManagedObjectModel> model)
        : store(QStringLiteral("Receive"), std::move(model), QStringLiteral("/dev/null"))
    {
    }

    void SetUp() override
    {
        logging::installRecentLogBuffer();
        logging::clearRecentLines();
        store.loadPersistentStores();
        // Cloud and engine run on the same manual clock, so a test moves time for both at once.
        cloud->setClock(&clock);
    }
    void TearDown() override
    {
        // A test that never called e() has no engine to shut down. Otherwise the engine stops
        // before it is released, and the defaults domain is removed last, when the engine is gone.
        if (engine)
            engine->shutdown();
        engine.reset();
        // The condition never holds, so this waits out its full limit of 20.
        testsupport::waitUntil([] { return false; }, 20);
        defaults->removePersistentDomain();
    }

    virtual CoreDataSyncConfiguration configuration() = 0;

    CoreDataSyncConfiguration baseConfiguration(QStringList types)
    {
        return CoreDataSyncConfiguration(
            QStringLiteral("iCloud.test"), QStringLiteral("Zone"), CloudSyncEnvironment::development, std::move(types), {},
            defaults, LegacyStatePolicy::adopt, nullptr, nullptr, nullptr, false, {}, {}, {}, {}, [this] {
                // Counts every context the engine asks for. The lambda holds the fixture's
                // address, so the engine must not outlive the fixture.
                ++contextsMade;
                return store.newBackgroundContext();
            });
    }

    // The first call creates the engine, so whatever has to be in the store or defaults at its
    // start must be put there before. It can't be built in the constructor, because
    // configuration() is virtual and answered by the derived fixture.
    CoreDataSyncEngine& e()
    {
        if (!engine) {
            CoreDataSyncEngine::Options options;
            options.clock = &clock;
            engine = CoreDataSyncEngine::create(configuration(), cloud->makeContainer(QStringLiteral("iCloud.test")),
                                                options);
        }
        return *engine;
    }

    // Runs the engine's method of the same name through onEngine and blocks until it is done, so
    // the caller can read the store straight afterwards. The lambda holds its own copies of both
    // lists.
    void saveZoneChanges(QList<Record> records, QList<RecordDeletion> deletions = {})
    {
        CoreDataSyncEngine* self = &e();
        await(e().onEngine([self, records, deletions] { return self->saveZoneChanges(records, deletions); }));
    }

    void replay(bool afterCompleteFetch = true)
    {
        CoreDataSyncEngine* self = &e();
        await(e().onEngine([self, afterCompleteFetch] { return self->replayPendingRelations(afterCompleteFetch); }));
    }

    QList<PendingRelation> pending() { return e().loadPendingRelations(); }

    // The stored objects of an entity, read in a fresh context.
    QList<ObjectPtr> stored(const QString& entity)
    {
        // A new context has no objects of its own yet, so the values come from what was saved.
        // Keeping it in the member holds it alive for the objects returned; the next call replaces
        // it.
        context = store.newBackgroundContext();
        return context->performAndWait([&] { return context->fetch(FetchRequest(entity)); });
    }
    // Returns the first match, or null if no object has that record name. It calls stored() and
    // thereby replaces the reading context.
    ObjectPtr storedObject(const QString& entity, const QString& recordName)
    {
        for (const ObjectPtr& o : stored(entity))
            if (context->performAndWait([&] { return o->value(Syncable::recordIDKey).toString(); }) == recordName)
                return o;
        return nullptr;
    }
    // An invalid QVariant can mean a missing object as well as an unset value; use storedObject()
    // to tell them apart.
    QVariant storedValue(const QString& entity, const QString& recordName, const QString& key)
    {
        const ObjectPtr o = storedObject(entity, recordName);
        return o ? context->performAndWait([&] { return o->value(key); }) : QVariant();
    }
    // Runs `fn` on the last reading context's queue (not itself reading the store).
    template<typename F>
    auto read(F fn)
    {
        return context->performAndWait(fn);
    }

    // Makes objects in a context of its own and saves them (nothing stamps in this store).
    template<typename F>
    void seed(F fn)
    {
        ContextPtr c = store.newBackgroundContext();
        c->performAndWait([&] {
            fn(*c);
            c->save();
        });
    }

    // Declared first and so destroyed last: cloud and engine keep its address.
    ManualClock clock;
    std::shared_ptr<InMemoryCloud> cloud = InMemoryCloud::create();
    // The random suffix gives each test its own defaults domain, so no pending relations carry
    // over from another test.
    std::shared_ptr<UserDefaults> defaults =
        UserDefaults::suite(QStringLiteral("ReceiveTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    PersistentContainer store;
    // Atomic, so the count holds whichever thread the context factory is called on.
    std::atomic<int> contextsMade{0};
    std::shared_ptr<CoreDataSyncEngine> engine;
    ContextPtr context;
};

// The history store's synced entities with the history store's deletion tables.
class VelmoStoreFixture : public ReceivingFixture {
protected:
    VelmoStoreFixture() : ReceivingFixture(mappingtest::model()) {}
    CoreDataSyncConfiguration configuration() override
    {
        CoreDataSyncConfiguration c = baseConfiguration(
            {"PasteStats", "PasteItem", "PasteItemData", "PasteList", "Application", "ExcludeRule"});
        // All the tables concern one pair: an item and its content, joined by itemData on one side
        // and pasteItem on the other. The content type is listed ahead of the item type.
        c.cloudDeletionRecordTypeOrder = {"PasteItemData", "PasteItem"};
        c.cloudDeletionRelationshipNullifications = {{"PasteItem", {"itemData"}}};
        c.cloudDeletionDenyInverseNullifications = {{"PasteItem", {RelationshipInverse{"itemData", "pasteItem"}}}};
        c.cloudDeletionDenyInverseNullificationPredicates = {
            {"PasteItem", {InverseNullificationPredicate{"PasteItemData", "pasteItem", "pasteItem == %@"}}}};
        return c;
    }
};

class NotesFixture : public ReceivingFixture {
protected:
    NotesFixture() : ReceivingFixture(notesModel()) {}
    CoreDataSyncConfiguration configuration() override
    {
        // Broken is left out of the synced types although the model has it; a note can still refer
        // to it through its broken relationship.
        return baseConfiguration({"Note", "Folder", "Tag", "Strict"});
    }
};

} // namespace receivetest
