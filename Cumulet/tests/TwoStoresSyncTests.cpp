#include "ReceiveTestSupport.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/RecordMapping.h"

#include "Platform/CloudDatabase/CloudDatabase.h"
#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

const QStringList kEntities{"PasteList", "Application", "PasteItemData", "PasteItem"};

// Store A sends what it has not sent yet, the way an upload builds records,
// and deletes the records of objects it deleted.
class DeviceA {
public:
    explicit DeviceA(Database database) : m_database(std::move(database))
    {
        m_store.loadPersistentStores();
        m_context = m_store.newBackgroundContext();
    }

    template<typename F>
    void change(F fn)
    {
        m_context->performAndWait([&] {
            fn(*m_context);
            m_context->save();
        });
    }

    void upload(const QList<RecordID>& deleting = {})
    {
        QList<Record> records;
        m_context->performAndWait([&] {
            for (const QString& entity : kEntities) {
                FetchRequest request(entity);
                request.predicate = Predicate::parse(QStringLiteral("synced == NO"));
                for (const ObjectPtr& object : m_context->fetch(request)) {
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
                ASSERT_TRUE(result.value) << result.error->debugDescription().toStdString();
                const ObjectPtr object = RecordMapping::findByEntityName(result.value->recordType(), id.recordName, *m_context);
                RecordMapping::storeSystemFields(*object, *result.value);
                object->setValue("synced", true);
            }
            m_context->save();
        });
        for (const auto& [id, error] : outcome.deleteResults)
            ASSERT_FALSE(error);
    }

private:
    Database m_database;
    PersistentContainer m_store{QStringLiteral("DeviceA"), mappingtest::model(), QStringLiteral("/dev/null")};
    ContextPtr m_context;
};

ObjectPtr insert(ManagedObjectContext& c, const QString& entity, const QString& name)
{
    auto object = c.insertNewObject(entity);
    object->setValue("recordID", name);
    return object;
}

class TwoStoresSyncTest : public VelmoStoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool inFolder() const { return GetParam(); }

    void SetUp() override
    {
        VelmoStoreFixture::SetUp();
        Container deviceA, deviceB;
        if (inFolder()) {
            const FolderCloud::Options options{.watchForChanges = false};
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
        return o ? read([&] { return o->value(key).toString(); }) : QStringLiteral("<missing>");
    }
    QString listOf(const QString& item)
    {
        const ObjectPtr o = storedObject("PasteItem", item);
        return o ? read([&] {
            const ObjectPtr list = o->toOne("list");
            return list ? list->value("name").toString() : QString();
        })
                 : QStringLiteral("<missing>");
    }

    QTemporaryDir folder;
    std::unique_ptr<DeviceA> a;
};

} // namespace

TEST_P(TwoStoresSyncTest, WhatOneStoreSendsArrivesInTheOther)
{
    a->change([](ManagedObjectContext& c) {
        auto list = insert(c, "PasteList", "L1");
        list->setValue("name", "Work");
        auto app = insert(c, "Application", "A1");
        app->setValue("bundleID", "org.example.editor");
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
    a->upload();

    if (!inFolder()) {
        // Faults on this side: each fetch that fails leaves nothing half done.
        cloud->injectError(OperationKind::DatabaseChanges, makeError(ErrorCode::NetworkFailure));
        EXPECT_THROW(await(e().fetchAllChanges()), Error);
        cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::ZoneNotFound));
        EXPECT_THROW(await(e().fetchAllChanges()), Error);
    }
    await(e().fetchAllChanges());
    EXPECT_EQ(stored("PasteItem").size(), 3);
    EXPECT_EQ(listOf("I1"), QStringLiteral("Work"));
    EXPECT_EQ(listOf("I3"), QString());
    const ObjectPtr content = storedObject("PasteItemData", "D2");
    ASSERT_TRUE(content);
    EXPECT_EQ(read([&] { return content->value("data").toByteArray(); }), QByteArray(512, 'c'));
    EXPECT_TRUE(pending().isEmpty());

    // Edits and deletions.
    a->change([](ManagedObjectContext& c) {
        const ObjectPtr i1 = RecordMapping::findByEntityName("PasteItem", "I1", c);
        i1->setValue("title", "renamed");
        i1->setValue("synced", false);
        const ObjectPtr i2 = RecordMapping::findByEntityName("PasteItem", "I2", c);
        i2->setToOne("list", nullptr);
        i2->setValue("synced", false);
        c.deleteObject(RecordMapping::findByEntityName("PasteItem", "I3", c));
    });
    a->upload({RecordID("I3", kZone), RecordID("D3", kZone)});
    if (!inFolder())
        cloud->expireChangeTokens();
    await(e().fetchAllChanges());

    EXPECT_EQ(itemText("I1", "title"), QStringLiteral("renamed"));
    EXPECT_EQ(listOf("I1"), QStringLiteral("Work"));
    EXPECT_EQ(listOf("I2"), QString()) << "taken out of its list";
    EXPECT_FALSE(storedObject("PasteItem", "I3"));
    EXPECT_FALSE(storedObject("PasteItemData", "D3"));
    EXPECT_EQ(stored("PasteItem").size(), 2);
    EXPECT_EQ(stored("PasteItemData").size(), 2);
    EXPECT_EQ(stored("PasteList").size(), 1);
    EXPECT_EQ(stored("Application").size(), 1);
    EXPECT_EQ(await(e().syncStatus()), CloudSyncStatus::idle());
}

INSTANTIATE_TEST_SUITE_P(Clouds, TwoStoresSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Folder" : "InMemory"; });
