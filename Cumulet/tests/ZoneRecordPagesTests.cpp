#include "ReceiveTestSupport.h"

#include "Cumulet/ZoneRecordPages.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/FolderCloud.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace receivetest;

namespace {

class ZoneRecordPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud->setClock(&clock);
        await(database.modifyRecordZones({Zone{kZone}}, {}));
        QList<Record> records;
        for (int i = 0; i < 5; ++i)
            records << record("Note", QStringLiteral("N%1").arg(i), {{"title", QStringLiteral("t%1").arg(i)}});
        await(database.modifyRecords(records, {}));
    }

    QCoro::Task<ZoneRecordPage> fetch(TaskContext context = {}, std::optional<ChangeToken> since = std::nullopt)
    {
        return ZoneRecordPages::fetch(database, kZone, since, {"title"}, context);
    }

    ManualClock clock;
    std::shared_ptr<InMemoryCloud> cloud = InMemoryCloud::create();
    Database database = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
};

} // namespace

TEST_F(ZoneRecordPagesTest, AFinishedPageCarriesItsRecordsAndTheFinalToken)
{
    cloud->setServerBatchSize(2);
    const ZoneRecordPage page = await(fetch());
    EXPECT_FALSE(page.failure);
    EXPECT_FALSE(page.moreComing);
    ASSERT_EQ(page.records.size(), 5);
    EXPECT_EQ(page.records.first().value("title").toString(), QStringLiteral("t0"));
    cloud->setServerBatchSize(100);
    const ZoneChangesPage whole = await(database.recordZoneChanges(kZone, std::nullopt));
    EXPECT_EQ(page.changeToken, whole.changeToken) << "the final token wins over the intermediate ones";
    EXPECT_TRUE(await(fetch({}, page.changeToken)).records.isEmpty());
}

TEST_F(ZoneRecordPagesTest, RecordsFollowedByAFailureComeBackWithTheLastTokenAndTheFailure)
{
    cloud->setServerBatchSize(2);
    cloud->injectError(OperationKind::ZoneChanges, makeError(ErrorCode::NetworkFailure), 1, 3);
    const ZoneRecordPage page = await(fetch());
    ASSERT_TRUE(page.failure);
    EXPECT_EQ(page.failure->code(), ErrorCode::NetworkFailure);
    EXPECT_TRUE(page.moreComing);
    EXPECT_EQ(page.records.size(), 3);
    ASSERT_TRUE(page.changeToken) << "the token after the first batch";
    const ZoneRecordPage rest = await(fetch({}, page.changeToken));
    EXPECT_FALSE(rest.failure);
    EXPECT_EQ(rest.records.size(), 3) << "the page resumes after the two records of the first batch";
}

TEST_F(ZoneRecordPagesTest, ACallFromACancelledTaskStartsNothing)
{
    CancellationToken token;
    token.cancel();
    try {
        await(fetch(TaskContext(token)));
        FAIL() << "must throw";
    } catch (const Error& e) {
        EXPECT_TRUE(isCancellation(e));
    }
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 0);
}

TEST_F(ZoneRecordPagesTest, CancellingARunningPageEndsItWithTheCancelledError)
{
    cloud->stall(OperationKind::ZoneChanges);
    CancellationToken token;
    platform::DrivenTask<ZoneRecordPage> running(fetch(TaskContext(token)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }, 5000));
    token.cancel();
    ASSERT_TRUE(running.waitFinished(5000));
    const ZoneRecordPage page = running.take();
    ASSERT_TRUE(page.failure);
    EXPECT_EQ(page.failure->code(), ErrorCode::OperationCancelled);
    EXPECT_TRUE(page.moreComing);
}

TEST(CancellableOperationBox, ACancelBeforeTheStartKeepsTheOperationFromStarting)
{
    auto cloud = InMemoryCloud::create();
    const Database database = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
    CancellableOperationBox box;
    box.cancel();
    auto operation = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{kZone});
    EXPECT_FALSE(box.start(operation, database));
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), 0);

    CancellableOperationBox running;
    auto second = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{kZone});
    EXPECT_TRUE(running.start(second, database));
    running.cancel();
    EXPECT_TRUE(second->isCancelled());
}

TEST(ZoneRecordPagesFolder, APerRecordFailureIsDropped)
{
    QTemporaryDir folder;
    const Database database =
        Container(QStringLiteral("iCloud.test"), FolderCloud::makeBackend(folder.path(), {.watchForChanges = false}))
            .privateCloudDatabase();
    await(database.modifyRecordZones({Zone{kZone}}, {}));
    await(database.modifyRecords({record("Note", "N1"), record("Note", "N2"), record("Note", "N3")}, {}));
    damageFolderRecord(folder.path(), "N2");
    const ZoneRecordPage page = await(ZoneRecordPages::fetch(database, kZone, std::nullopt, {}, TaskContext()));
    EXPECT_FALSE(page.failure);
    ASSERT_EQ(page.records.size(), 2);
    EXPECT_EQ(page.records[0].recordID().recordName, QStringLiteral("N1"));
    EXPECT_EQ(page.records[1].recordID().recordName, QStringLiteral("N3"));
}
