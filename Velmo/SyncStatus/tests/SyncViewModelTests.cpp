/*
 * Checks how the view model turns incoming statuses and progress into a line and change signals.
 * Most tests call `receiveStatus` and `receiveProgress` directly and see the result at once. The
 * last one feeds the model through two broadcast streams, where values arrive by way of the event
 * loop and must be waited for. The line is rebuilt on each status, but on progress only while a
 * sync runs.
 */
#include "Velmo/SyncStatus/SyncViewModel.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Localization.h"

#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace cloud = platform::cloud;
using SyncStatusLine::FetchProgress;

namespace {

// The model takes no locale, so the process default is set next to the language; otherwise "1,200"
// could be grouped differently on another machine.
class SyncViewModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")});
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        platform::localization::setPreferredLanguages(std::nullopt);
        QLocale::setDefault(QLocale::system());
    }
    QString lastSync = QStringLiteral("Never");
    // Reads `lastSync` through `this` at each call, so a test can change the member and see the
    // new text with the next line the model builds.
    std::function<QString()> lastSyncText = [this] { return lastSync; };
};

QString text(const SyncViewModel& m) { return m.lastSyncStatus().statusText; }

} // namespace

TEST_F(SyncViewModelTest, StartsWithTheLineOfTheCurrentStatus)
{
    // No status has been received yet: the constructor itself must build the line, with error
    // detail where there is one.
    EXPECT_EQ(text(SyncViewModel(CloudSyncStatus::idle(), lastSyncText)), QStringLiteral("Last Synced: Never"));
    EXPECT_EQ(text(SyncViewModel(CloudSyncStatus::syncing(), lastSyncText)), QStringLiteral("Syncing…"));
    const SyncViewModel failed(
        CloudSyncStatus::failed(CloudSyncFailure::now(cloud::makeError(cloud::ErrorCode::UserDeletedZone))), lastSyncText);
    EXPECT_EQ(text(failed), QStringLiteral("\u26A0\uFE0F Sync Database Deleted, Check Detail."));
    ASSERT_TRUE(failed.lastSyncStatus().errorDetail);
    EXPECT_EQ(failed.lastSyncStatus().errorDetail->errorType, SyncErrorDetail::ErrorType::userDeletedZone);
}

// Progress is held apart from the status. A sync that ends, in idle or in a retry, clears it,
// while progress that arrives during idle is stored silently and appears when the next sync
// starts.
TEST_F(SyncViewModelTest, ProgressFollowsOnlyWhileSyncing)
{
    SyncViewModel model(CloudSyncStatus::idle(), lastSyncText);
    model.receiveStatus(CloudSyncStatus::syncing());
    EXPECT_EQ(text(model), QStringLiteral("Syncing…"));
    model.receiveProgress(FetchProgress::fetching(1500, 1200));
    EXPECT_EQ(text(model), QStringLiteral("Syncing\u2026 1,200/1,200"));

    // The sync ends: the progress goes, and the next sync starts plain.
    lastSync = QStringLiteral("A few seconds ago");
    // The callback is asked when the status arrives, so `lastSync` has to be changed before this
    // call.
    model.receiveStatus(CloudSyncStatus::idle());
    EXPECT_EQ(text(model), QStringLiteral("Last Synced: A few seconds ago"));
    EXPECT_FALSE(model.fetchProgress());
    // If the old progress survived, this line would open with 1,200/1,200 from the sync before.
    model.receiveStatus(CloudSyncStatus::syncing());
    EXPECT_EQ(text(model), QStringLiteral("Syncing…"));

    // Progress between two syncs leaves the line alone and shows with the next sync.
    model.receiveStatus(CloudSyncStatus::idle());
    model.receiveProgress(FetchProgress::countingCloudRecords(42));
    EXPECT_EQ(text(model), QStringLiteral("Last Synced: A few seconds ago"));
    // No new progress is sent here; the 42 is the value stored during idle.
    model.receiveStatus(CloudSyncStatus::syncing());
    EXPECT_EQ(text(model), QStringLiteral("Syncing\u2026 counting records 42"));

    model.receiveStatus(CloudSyncStatus::waitingForRetry());
    EXPECT_EQ(text(model), QStringLiteral("Connection issue, retrying automatically"));
    EXPECT_FALSE(model.lastSyncStatus().errorDetail);
    EXPECT_FALSE(model.fetchProgress());
}

TEST_F(SyncViewModelTest, FailureCarriesADetailUntilTheNextStatus)
{
    SyncViewModel model(CloudSyncStatus::idle(), lastSyncText);
    // The quota error sits on one record inside a partial failure and still has to decide the
    // line.
    model.receiveStatus(CloudSyncStatus::failed(CloudSyncFailure::now(
        cloud::makePartialFailure({{cloud::RecordID(QStringLiteral("a")), cloud::makeError(cloud::ErrorCode::QuotaExceeded)}}))));
    EXPECT_EQ(text(model), QStringLiteral("\u26A0\uFE0F Sync storage is full, Check Detail."));
    EXPECT_TRUE(model.lastSyncStatus().errorDetail);
    // A status without an error must clear the detail, or the line would offer the detail of a
    // failure that has passed.
    model.receiveStatus(CloudSyncStatus::idle());
    EXPECT_FALSE(model.lastSyncStatus().errorDetail);
}

// Signals mark assignments, not changes, so two idles on an idle model count as 2. The spies are
// attached after construction and miss the first line. Then progress during idle adds none, the
// syncing status raises both counts to 3, and progress during the sync raises only the line, to 4.
TEST_F(SyncViewModelTest, EveryAssignmentIsAnnounced)
{
    SyncViewModel model(CloudSyncStatus::idle(), lastSyncText);
    QSignalSpy status(&model, &SyncViewModel::syncStatusChanged);
    QSignalSpy line(&model, &SyncViewModel::lastSyncStatusChanged);
    model.receiveStatus(CloudSyncStatus::idle());
    model.receiveStatus(CloudSyncStatus::idle());
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(line.count(), 2);
    model.receiveProgress(FetchProgress::fetching(1, 2)); // not syncing: no new line
    EXPECT_EQ(line.count(), 2);
    model.receiveStatus(CloudSyncStatus::syncing());
    model.receiveProgress(FetchProgress::fetching(2, 2));
    EXPECT_EQ(status.count(), 3);
    EXPECT_EQ(line.count(), 4);
}

namespace {
// A progress type of the test's own: `follow` takes a converter, so the stream need not carry
// `FetchProgress`.
struct EngineProgress {
    qint64 received;
    qint64 total;
};
} // namespace

TEST_F(SyncViewModelTest, FollowsTheStreamsWhileItLives)
{
    // `Latest` hands a new subscriber the current status, here idle, while `None` gives it just
    // what is sent after it subscribed.
    platform::BroadcastStream<CloudSyncStatus> statuses(platform::ReplayPolicy::Latest, CloudSyncStatus::idle());
    platform::BroadcastStream<EngineProgress> progress(platform::ReplayPolicy::None);
    auto model = std::make_unique<SyncViewModel>(CloudSyncStatus::idle(), lastSyncText);
    model->follow(statuses.subscribe(), progress.subscribe(),
                  [](const EngineProgress& p) { return FetchProgress::fetching(p.received, p.total); });
    QSignalSpy status(model.get(), &SyncViewModel::syncStatusChanged);
    // `wait` runs the event loop and counts only signals emitted after it is called. So the first
    // status must arrive through the loop, not inside `follow`.
    ASSERT_TRUE(status.wait(5000)) << "the stream starts with the current status";

    statuses.send(CloudSyncStatus::syncing());
    // Status and progress travel in separate streams. Waiting for the sync to show before sending
    // progress fixes the order in which the model sees them.
    ASSERT_TRUE(testsupport::waitUntil([&] { return model->syncStatus().isSyncing(); }, 30000));
    progress.send({1500, 1200});
    ASSERT_TRUE(testsupport::waitUntil([&] { return model->fetchProgress().has_value(); }, 30000));
    EXPECT_EQ(text(*model), QStringLiteral("Syncing\u2026 1,200/1,200"));

    // Values after the model is gone reach nothing.
    model.reset();
    statuses.send(CloudSyncStatus::idle());
    progress.send({1, 2});
    // Runs what the streams have queued, so that a reader still using the destroyed model would do
    // so here, inside the test. The same is repeated after both streams finish, which ends readers
    // in another way.
    QCoreApplication::processEvents();
    statuses.finish();
    progress.finish();
    QCoreApplication::processEvents();
}
