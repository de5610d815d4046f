/*
 * Drives the engine's cloud inventory scan through whole runs and also tests its collector and
 * page check directly. Records are written through a second database handle, the scan starts on
 * the engine, and its progress values gather in a shared, mutex-guarded list. Time moves when a
 * test advances the clock, so each test first waits for a known state, such as a stalled request
 * or a pending timer, before it advances or cancels.
 */
#include "ReceiveTestSupport.h"

#include "Cumulet/InventoryScan.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/NotificationCenter.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace receivetest;
using namespace std::chrono_literals;
using ScanError = CloudInventoryScanError;
using Found = QMap<QString, QSet<QString>>;

namespace {

class InventoryScanTest : public NotesFixture {
protected:
    void SetUp() override
    {
        NotesFixture::SetUp();
        await(e().start());
    }

    // Sends notes N<from> onwards in batches of at most 400 and waits for each batch. write(0,
    // 450) makes two requests, with 400 and 50 records.
    void write(int from, int count)
    {
        for (int start = from; start < from + count; start += 400) {
            QList<Record> records;
            for (int i = start; i < std::min(start + 400, from + count); ++i)
                records << record("Note", QStringLiteral("N%1").arg(i));
            await(other.modifyRecords(records, {}));
        }
    }

    // Starts a scan on the engine; progress values are kept.
    platform::DrivenTask<Found> startScan()
    {
        CoreDataSyncEngine* self = &e();
        // The callback holds its own reference to the current list. A test can therefore put a new
        // Progress in the member, and an older scan still writes to the old one.
        auto seen = progress;
        return platform::DrivenTask<Found>(e().onEngine([self, seen] {
            return self->scanCloudInventory([seen](const CloudScanProgress& p) {
                std::lock_guard lock(seen->mutex);
                seen->values << p.scannedRecords;
            });
        }));
    }
    QList<qint64> progressValues()
    {
        std::lock_guard lock(progress->mutex);
        return progress->values;
    }

    // Returns once the engine has run the cancel, so the next step of a test comes after it.
    void cancel()
    {
        CoreDataSyncEngine* self = &e();
        await(e().onEngine([self] { self->cancelInventoryScan(); }));
    }

    // The watchdog is asleep again (the stalled request holds no timer).
    bool watchdogWaiting() { return testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }); }

    // Expects the scan to fail: take() rethrows its error, which is turned back into a scan error
    // for comparison. A scan that succeeds is a test failure, and the default value is returned.
    ScanError scanError(platform::DrivenTask<Found>& scan)
    {
        EXPECT_TRUE(scan.waitFinished(10000));
        try {
            scan.take();
        } catch (const Error& e) {
            // An error of another kind is printed below and then also reaches the general failure.
            if (auto s = ScanError::from(e))
                return *s;
            ADD_FAILURE() << e.debugDescription().toStdString();
        }
        ADD_FAILURE() << "the scan did not fail with a scan error";
        return {};
    }

    struct Progress {
        std::mutex mutex;
        QList<qint64> values;
    };
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    // The scan finds what is written through this handle, although the engine did not send it.
    Database other = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
};

} // namespace

TEST_F(InventoryScanTest, AnEmptyZoneReportsZeroOnceAndFindsNothing)
{
    auto scan = startScan();
    ASSERT_TRUE(scan.waitFinished(10000));
    EXPECT_TRUE(scan.take().isEmpty());
    EXPECT_EQ(progressValues(), (QList<qint64>{0}));
}

TEST_F(InventoryScanTest, ProgressComesEveryTwoHundredRecordsAndAfterThePage)
{
    write(0, 450);
    cancel(); // before the scan: forgotten
    auto scan = startScan();
    ASSERT_TRUE(scan.waitFinished(10000));
    const Found found = scan.take();
    EXPECT_EQ(found.value("Note").size(), 450);
    // 450 is not a multiple of 200, so the last value comes from the report after the page.
    EXPECT_EQ(progressValues(), (QList<qint64>{200, 400, 450}));
    EXPECT_EQ(linesContaining(QStringLiteral("Cancelling the cloud inventory scan")), 0);
}

TEST_F(InventoryScanTest, APageSilentForSixtySecondsEndsAsStalledAtTheNextCheck)
{
    write(0, 3);
    cloud->stall(OperationKind::ZoneChanges);
    auto scan = startScan();
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    // The clock may move only when the check's timer is pending; otherwise the advance would pass
    // before there is anything to fire.
    ASSERT_TRUE(watchdogWaiting());
    // The jump runs a check at 59 s, and that check sets the next one for 64 s. At 60 s the limit
    // is reached but no check is due; the last 4 s bring it.
    clock.advance(59s);
    ASSERT_TRUE(watchdogWaiting());
    EXPECT_FALSE(scan.finished()) << "checked 59 s after the last sign of life: the page runs on";
    clock.advance(1s);
    ASSERT_TRUE(watchdogWaiting());
    EXPECT_FALSE(scan.finished()) << "60 s: caught at the next 5-second check, not before";
    clock.advance(4s);
    EXPECT_EQ(scanError(scan), ScanError::stalled(0));
}

TEST_F(InventoryScanTest, ACancelDuringAPageEndsTheScanWithALogLine)
{
    write(0, 3);
    cloud->stall(OperationKind::ZoneChanges);
    auto scan = startScan();
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    cancel();
    EXPECT_EQ(scanError(scan), ScanError::cancelled(0));
    EXPECT_EQ(linesContaining(QStringLiteral("Cancelling the cloud inventory scan")), 1);

    // The first to stop a page decides: a later watchdog changes nothing.
    ZoneIdentifierCollector collector({}, std::nullopt, 0);
    EXPECT_TRUE(collector.stop(ZoneIdentifierCollector::StopReason::cancelled));
    EXPECT_FALSE(collector.stop(ZoneIdentifierCollector::StopReason::stalled));
    // The page's failure carries the reason that was accepted first, here the cancel.
    EXPECT_EQ(InventoryScan::buildPage(collector).failure, ScanError::cancelled(0).toError());
}

TEST_F(InventoryScanTest, AFailedPageResumesFromItsLastTokenAfterTheWait)
{
    write(0, 300);
    cloud->setServerBatchSize(100);
    Error busy = makeError(ErrorCode::ZoneBusy);
    busy.setUserInfoValue(ErrorRetryAfterKey, 2.0);
    // The page fails once, after 150 records. With batches of 100, the last token it received
    // stands at record 100.
    cloud->injectError(OperationKind::ZoneChanges, busy, 1, 150);
    auto scan = startScan();
    // Both conditions are needed: a single timer could also be the watchdog of a running page,
    // while the progress value shows that the failed page has been counted.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1 && progressValues().size() == 1; }))
        << "waiting out the retry-after";
    EXPECT_EQ(progressValues(), (QList<qint64>{150}));

    // A cancel between pages is not logged; the scan stops at its next check.
    cancel();
    clock.advance(2s);
    EXPECT_EQ(scanError(scan), ScanError::cancelled(150));
    EXPECT_EQ(linesContaining(QStringLiteral("Cancelling the cloud inventory scan")), 0);

    cloud->injectError(OperationKind::ZoneChanges, busy, 1, 150);
    // With the old list, the wait below would already find one value and could pass before the new
    // scan has reported.
    progress = std::make_shared<Progress>();
    auto again = startScan();
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1 && progressValues().size() == 1; }));
    // Taken after the failed request, so the rise by one proves that a single further page
    // finished the job.
    const int pages = cloud->requestCount(OperationKind::ZoneChanges);
    clock.advance(2s);
    ASSERT_TRUE(again.waitFinished(10000));
    EXPECT_EQ(again.take().value("Note").size(), 300);
    EXPECT_EQ(cloud->requestCount(OperationKind::ZoneChanges), pages + 1);
    // The second page starts at record 100 and brings 200 records: 150 + 200 = 350 during the
    // page, then 300 distinct names.
    EXPECT_EQ(progressValues(), (QList<qint64>{150, 350, 300}))
        << "mid-page, the 50 records delivered again count twice; after the page, once";
}

TEST(InventoryScan, CountsAndProgressChecks)
{
    // The collector starts with totals from earlier pages, 5 notes and 2 batches. Two notes and a
    // tag make 5 + 2 + 1 = 8 records, and one more batch makes 3.
    ZoneIdentifierCollector collector({{"Note", 5}}, std::nullopt, 2);
    collector.record("Note", "A", QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC));
    collector.record("Note", "A", std::nullopt);
    collector.record("Tag", "T", QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC));
    ++collector.pageBatchCount;
    const CloudScanProgress p = collector.progress();
    EXPECT_EQ(p.scannedRecords, 8) << "mid-page, a name delivered twice counts twice";
    EXPECT_EQ(p.countsByRecordType, (QMap<QString, qint64>{{"Note", 7}, {"Tag", 1}}));
    // Neither the missing date nor the older one of the tag replaces the latest date.
    EXPECT_EQ(p.latestModificationDate, QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC));
    EXPECT_EQ(p.serverBatchCount, 3);

    const ChangeToken a = ChangeToken::make({"s", "z", 0, 1});
    const ChangeToken b = ChangeToken::make({"s", "z", 0, 2});
    ZoneIdentifierPage page;
    page.moreComing = true;
    page.changeToken = a;
    EXPECT_FALSE(InventoryScan::progressCheck(page, std::nullopt, 4)) << "a first token is progress";
    // While more pages are coming, an unchanged token would fetch the same page again without end,
    // so the check fails.
    EXPECT_EQ(InventoryScan::progressCheck(page, a, 4), ScanError::noProgress(4));
    EXPECT_FALSE(InventoryScan::progressCheck(page, b, 4));
    page.changeToken.reset();
    // Losing the token while more is coming counts as no progress too; on the last page, below, it
    // does not matter.
    EXPECT_EQ(InventoryScan::progressCheck(page, b, 4), ScanError::noProgress(4));
    page.moreComing = false;
    EXPECT_FALSE(InventoryScan::progressCheck(page, b, 4));
}

TEST_F(InventoryScanTest, AnAccountChangeCancelsARunningScan)
{
    write(0, 3);
    cloud->stall(OperationKind::ZoneChanges);
    auto scan = startScan();
    // The page must be in flight: a cancel that falls between pages writes no log line, and the
    // count below expects one.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->stalledRequests() == 1; }));
    NotificationCenter::defaultCenter().post(AccountChangedNotification);
    EXPECT_EQ(scanError(scan), ScanError::cancelled(0));
    EXPECT_EQ(linesContaining(QStringLiteral("Cancelling the cloud inventory scan")), 1);
}
