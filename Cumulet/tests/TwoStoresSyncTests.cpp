/*
 * Runs a sending store and a receiving sync engine against one cloud and checks that inserts,
 * edits, a removed relationship and deletions all arrive. The sender changes its store, uploads
 * what is unsynced and records the server's answer; the engine then fetches, and the fixture's
 * store is compared with the expected state. The same two rounds of changes run over an in-memory
 * cloud, over a shared folder, and over a folder with the sender in a child process. The second
 * round builds on objects and system fields left by the first, so the order is fixed.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/RecordMapping.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

// Upload order: items come last, after the lists, applications and data their relationships point
// to.
const QStringList kEntities{"PasteList", "Application", "PasteItemData", "PasteItem"};

// Store A sends what it has not sent yet, the way an upload builds records,
// and deletes the records of objects it deleted.
class DeviceA {
public:
    // The default path suits a sender that lives for one test. The child process passes a real
    // file instead, because its second step must find the objects saved by the first.
    explicit DeviceA(Database database, const QString& storePath = QStringLiteral("/dev/null"))
        : m_database(std::move(database))
        , m_store(QStringLiteral("DeviceA"), mappingtest::model(), storePath)
    {
        m_store.loadPersistentStores();
        m_context = m_store.newBackgroundContext();
    }

    // Runs the edits and the save in one block on the context, so upload() finds them in a saved
    // state. It does not touch synced: edits to objects already sent must reset that flag
    // themselves.
    template<typename F>
    void change(F fn)
    {
        m_context->performAndWait([&] {
            fn(*m_context);
            m_context->save();
        });
    }

    // Works in three stages: build records inside the context block, send them outside it, then
    // enter the block again to store the answer. Deleted objects can no longer be found by a
    // fetch, so the caller has to name their records.
    void upload(const QList<RecordID>& deleting = {})
    {
        QList<Record> records;
        m_context->performAndWait([&] {
            for (const QString& entity : kEntities) {
                FetchRequest request(entity);
                // Catches new objects and those reset by hand. The first round sends 8 records (1
                // list, 1 application, 3 data, 3 items), the second only I1 and I2.
                request.predicate = Predicate::parse(QStringLiteral("synced == NO"));
                for (const ObjectPtr& object : m_context->fetch(request)) {
                    // An object sent before continues from its stored record, system fields
                    // included; one without a stored record starts with a new record under its own
                    // name.
                    Record record = RecordMapping::getRecord(*object).value_or(
                        Record(entity, RecordID(RecordMapping::recordName(*object), kZone)));
                    RecordMapping::updateRecord(*object, record);
                    RecordMapping::storeSystemFields(*object, record);
                    records << record;
                }
            }
            m_context->save();
        });
        const ModifyRecordsOutcome outcome = await(m_database.modifyRecords(records, deleting));
        m_context->performAndWait([&] {
            for (const auto& [id, result] : outcome.saveResults) {
                // On failure this returns from the lambda only, skipping the save below it, and
                // upload() goes on to the delete results.
                ASSERT_TRUE(result.value) << result.error->debugDescription().toStdString();
                const ObjectPtr object = RecordMapping::findByEntityName(result.value->recordType(), id.recordName, *m_context);
                // Keeps the fields the server returned, so that the next upload of this object
                // starts from the record's current state and not from the one sent.
                RecordMapping::storeSystemFields(*object, *result.value);
                object->setValue("synced", true);
            }
            m_context->save();
        });
        for (const auto& [id, error] : outcome.deleteResults)
            ASSERT_FALSE(error);
    }

private:
    // The constructor relies on the store being declared before the context, which is made from
    // it; on destruction the context is then released first.
    Database m_database;
    PersistentContainer m_store;
    ContextPtr m_context;
};

// Fixed record names let both sides look up the same object, for example "I1". The synced flag is
// not set, so the upload depends on it being NO by default.
ObjectPtr insert(ManagedObjectContext& c, const QString& entity, const QString& name)
{
    auto object = c.insertNewObject(entity);
    object->setValue("recordID", name);
    return object;
}

// What store A does: first a list, an application and three items; then a
// changed title, an item taken out of its list and a deleted item.
void firstChanges(DeviceA& a)
{
    a.change([](ManagedObjectContext& c) {
        auto list = insert(c, "PasteList", "L1");
        list->setValue("name", "Work");
        auto app = insert(c, "Application", "A1");
        app->setValue("bundleID", "org.example.editor");
        // Item i gets data filled with 'a' + i, so D2 holds 512 times 'c'. Only I1 and I2 join the
        // list; I3 stays without one to show that an absent relationship arrives as absent.
        for (int i = 1; i <= 3; ++i) {
            auto data = insert(c, "PasteItemData", QStringLiteral("D%1").arg(i));
            data->setValue("data", QByteArray(512, char('a' + i)));
            auto item = insert(c, "PasteItem", QStringLiteral("I%1").arg(i));
            item->setValue("title", QStringLiteral("item %1").arg(i));
            item->setToOne("itemData", data);
            item->setToOne("app", app);
            if (i < 3)
                item->setToOne("list", list);
        }
    });
    a.upload();
}

void secondChanges(DeviceA& a)
{
    // Both edited items are set back to unsynced, or the upload's predicate would pass them over.
    // Clearing I2's list is a change to send like any other.
    a.change([](ManagedObjectContext& c) {
        const ObjectPtr i1 = RecordMapping::findByEntityName("PasteItem", "I1", c);
        i1->setValue("title", "renamed");
        i1->setValue("synced", false);
        const ObjectPtr i2 = RecordMapping::findByEntityName("PasteItem", "I2", c);
        i2->setToOne("list", nullptr);
        i2->setValue("synced", false);
        c.deleteObject(RecordMapping::findByEntityName("PasteItem", "I3", c));
    });
    // I3 and its data D3 are separate records, so both are named for deletion.
    a.upload({RecordID("I3", kZone), RecordID("D3", kZone)});
}

// The parameter selects the cloud: true for a shared folder, false for the in-memory one.
class TwoStoresSyncTest : public VelmoStoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool inFolder() const { return GetParam(); }

    void SetUp() override
    {
        // The base fixture goes first, as the cloud and the clock used below belong to it. The
        // engine is started before the sender exists, so it is running ahead of any upload.
        VelmoStoreFixture::SetUp();
        Container deviceA, deviceB;
        if (inFolder()) {
            const FolderCloud::Options options{.watchForChanges = false};
            // Two separate backends are opened on one path, so the folder is all that sender and
            // receiver share. Watching is off, which leaves the explicit fetches in the tests to
            // bring changes in.
            deviceA = Container(QStringLiteral("iCloud.test"), FolderCloud::makeBackend(folder.path(), options));
            deviceB = Container(QStringLiteral("iCloud.test"), FolderCloud::makeBackend(folder.path(), options));
        } else {
            deviceA = cloud->makeContainer(QStringLiteral("iCloud.test"));
            deviceB = cloud->makeContainer(QStringLiteral("iCloud.test"));
        }
        CoreDataSyncEngine::Options engineOptions;
        engineOptions.clock = &clock;
        engine = CoreDataSyncEngine::create(configuration(), deviceB, engineOptions);
        await(e().start());
        a = std::make_unique<DeviceA>(deviceA.privateCloudDatabase());
    }
    void TearDown() override
    {
        QDir(AssetStaging::stagingFolder()).removeRecursively();
        VelmoStoreFixture::TearDown();
    }

    QString itemText(const QString& item, const QString& key)
    {
        const ObjectPtr o = storedObject("PasteItem", item);
        // The marker keeps an object that is not there apart from one whose value is empty.
        return o ? read([&] { return o->value(key).toString(); }) : QStringLiteral("<missing>");
    }
    // Tells three cases apart: the list's name, an empty string for an item without a list, and
    // the marker for an item that does not exist.
    QString listOf(const QString& item)
    {
        const ObjectPtr o = storedObject("PasteItem", item);
        return o ? read([&] {
            const ObjectPtr list = o->toOne("list");
            return list ? list->value("name").toString() : QString();
        })
                 : QStringLiteral("<missing>");
    }

    void expectFirstChanges()
    {
    EXPECT_EQ(stored("PasteItem").size(), 3);
    EXPECT_EQ(listOf("I1"), QStringLiteral("Work"));
    EXPECT_EQ(listOf("I3"), QString());
    const ObjectPtr content = storedObject("PasteItemData", "D2");
    ASSERT_TRUE(content);
    EXPECT_EQ(read([&] { return content->value("data").toByteArray(); }), QByteArray(512, 'c'));
    EXPECT_TRUE(pending().isEmpty());
    }
    void expectSecondChanges()
    {
    EXPECT_EQ(itemText("I1", "title"), QStringLiteral("renamed"));
    EXPECT_EQ(listOf("I1"), QStringLiteral("Work"));
    EXPECT_EQ(listOf("I2"), QString()) << "taken out of its list";
    EXPECT_FALSE(storedObject("PasteItem", "I3"));
    EXPECT_FALSE(storedObject("PasteItemData", "D3"));
    // Of three items and three data objects one each is gone, while the list and the application
    // must survive and not be doubled.
    EXPECT_EQ(stored("PasteItem").size(), 2);
    EXPECT_EQ(stored("PasteItemData").size(), 2);
    EXPECT_EQ(stored("PasteList").size(), 1);
    EXPECT_EQ(stored("Application").size(), 1);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
    }

    // Declared before the sender, so the directory is removed only after the sender has been
    // destroyed.
    QTemporaryDir folder;
    std::unique_ptr<DeviceA> a;
};

// Store A in a process of its own (this program, run again for one step).
class TwoProcessesSyncTest : public TwoStoresSyncTest {
protected:
    // Starts this test program again for a single step and passes the paths and the step number
    // through the environment. An ASSERT that fails here ends only this method; the calling test
    // carries on.
    void runStoreA(int step)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMO_TEST_CLOUD_FOLDER"), folder.path());
        environment.insert(QStringLiteral("VELMO_TEST_STORE_A"), storeA.filePath(QStringLiteral("StoreA.sqlite")));
        environment.insert(QStringLiteral("VELMO_TEST_STORE_A_STEP"), QString::number(step));
        child.setProcessEnvironment(environment);
        // Error output is merged into the normal output, so the failure messages below show both.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=StoreAProcess.DISABLED_Step"), QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        // GoogleTest also exits with 0 when its filter matches no test, so the exit code alone
        // would not show that the step ran.
        ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
    // Outlives both child processes of a test, which is how step 2 finds the objects of step 1.
    QTemporaryDir storeA;
};

} // namespace

TEST_P(TwoStoresSyncTest, WhatOneStoreSendsArrivesInTheOther)
{
    firstChanges(*a);

    // Errors can be injected only into the in-memory cloud. The two faults hit different stages,
    // first the list of changed zones and then the changes within a zone; the fetch after them
    // must still deliver everything.
    if (!inFolder()) {
        // Faults on this side: each fetch that fails leaves nothing half done.
        cloud->injectError(OperationKind::DatabaseChanges, makeError(ErrorCode::NetworkFailure));
        EXPECT_THROW(await(e().fetchAllChanges()), Error);
        cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::ZoneNotFound));
        EXPECT_THROW(await(e().fetchAllChanges()), Error);
    }
    await(e().fetchAllChanges());
    expectFirstChanges();

    // Edits and deletions.
    secondChanges(*a);
    // The engine's saved position is no longer valid, yet the next fetch has to reach the same
    // result, including the removal of I3 and D3.
    if (!inFolder())
        cloud->expireChangeTokens();
    await(e().fetchAllChanges());

    expectSecondChanges();
}

INSTANTIATE_TEST_SUITE_P(Clouds, TwoStoresSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Folder" : "InMemory"; });

TEST_P(TwoProcessesSyncTest, WhatAnotherProcessSendsArrives)
{
    // Only the child uploads here; the sender made by the base SetUp stays idle.
    runStoreA(1);
    await(e().fetchAllChanges());
    expectFirstChanges();
    runStoreA(2);
    await(e().fetchAllChanges());
    expectSecondChanges();
}

// Folder only: a child process can reach the cloud through a path, but not through this process's
// memory.
INSTANTIATE_TEST_SUITE_P(Folder, TwoProcessesSyncTest, ::testing::Values(true));

// Run only by TwoProcessesSyncTest, in a child process.
TEST(StoreAProcess, DISABLED_Step)
{
    const QString cloudFolder = qEnvironmentVariable("VELMO_TEST_CLOUD_FOLDER");
    const QString storePath = qEnvironmentVariable("VELMO_TEST_STORE_A");
    const int step = qEnvironmentVariableIntValue("VELMO_TEST_STORE_A_STEP");
    // Without the variables set by runStoreA(), as when the step is started by hand, the test
    // stops here and touches no store.
    ASSERT_FALSE(cloudFolder.isEmpty());
    ASSERT_FALSE(storePath.isEmpty());
    const Container container(QStringLiteral("iCloud.test"),
                              FolderCloud::makeBackend(cloudFolder, {.watchForChanges = false}));
    DeviceA a(container.privateCloudDatabase(), storePath);
    // The second step looks up I1, I2 and I3, so it needs the store file that step 1 wrote.
    if (step == 1)
        firstChanges(a);
    else
        secondChanges(a);
}
