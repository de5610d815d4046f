// Each kind of sync failure, made by the cloud and met by the real engine,
// reaches the failure alert through the sync controller with its category's
// buttons, and the answer does what the button says.

#include "Velmo/Sync/tests/SyncTestDevice.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Velmo/Shell/SyncPrompts.h"
#include "StratovaCore/CloudKitHelpers.h"

#include <QCoreApplication>

#include <deque>

using namespace std::chrono_literals;
namespace cloud = platform::cloud;

namespace {

using synctest::await;
using synctest::Device;
using Type = SyncErrorDetail::ErrorType;

// The item's record name is fixed in advance so that a case can aim an error at that record before
// the item has been made.
const QString kTooLarge = QStringLiteral("C0FFEE00-0000-4000-8000-000000000001");

// One row of kCases. The cloud and the device are made anew for each row, so the callbacks get
// them as arguments and capture nothing.
struct WiringCase {
    const char* name;
    // Makes the cloud fail as this kind of failure does.
    std::function<void(cloud::InMemoryCloud&, Device&)> fail;
    // This also becomes the name of the test instance, so two rows may not share a type.
    Type type;
    QStringList buttons;  // of the first alert
    // Handed to the alerts in order, one for each. 1000 picks the first button and 1001 the
    // second, so 1001 on "Open Sync Settings", "Cancel" means Cancel.
    std::deque<int> answers;
    // What the answer did, once the work it started has ended.
    std::function<void(Device&, cloud::InMemoryCloud&, const QStringList& calls)> check;
};

// The error is tied to the operation that saves records, so the sync round fails when it uploads
// the new item.
void injectOnSaves(cloud::InMemoryCloud& c, qint64 code)
{
    c.injectError(cloud::OperationKind::ModifyRecords, cloud::makeError(code), 1000);
}

// Asks the cloud through a container of its own, past the engine and what the device believes. A
// failed query also gives false, so the answer tells something about the record only once the
// faults are cleared.
bool cloudHolds(cloud::InMemoryCloud& c, Device& d, const QString& recordName)
{
    const cloud::RecordID id(recordName, d.manager->engine()->zoneID());
    try {
        const auto found = await(c.makeContainer().privateCloudDatabase().records({id}));
        return !found.isEmpty() && found.first().second.ok();
    } catch (const platform::Error&) {
        return false;
    }
}

const WiringCase kCases[] = {
    {"not signed in: Open Sync Settings, then what to do next",
     [](cloud::InMemoryCloud& c, Device&) { injectOnSaves(c, cloud::ErrorCode::NotAuthenticated); },
     Type::notAuthenticated, {"Open Sync Settings", "Cancel"}, {1000, 1000},
     [](Device&, cloud::InMemoryCloud&, const QStringList& calls) {
         // The first alert is not logged, only its effect. The first 1000 opens the settings, then
         // a second alert appears, is logged by its message and takes the second 1000.
         EXPECT_EQ(calls, (QStringList{"openSyncSettings", "alert:Next Action"}));
     }},
    {"storage full: Open Sync Settings",
     [](cloud::InMemoryCloud& c, Device&) { injectOnSaves(c, cloud::ErrorCode::QuotaExceeded); }, Type::quotaExceeded,
     {"Open Sync Settings", "Cancel"}, {1000},
     [](Device&, cloud::InMemoryCloud&, const QStringList& calls) { EXPECT_EQ(calls, QStringList{"openSyncSettings"}); }},
    {"account unavailable: Cancel does nothing",
     [](cloud::InMemoryCloud& c, Device&) { injectOnSaves(c, cloud::ErrorCode::AccountTemporarilyUnavailable); },
     Type::accountTemporarilyUnavailable, {"Open Sync Settings", "Cancel"}, {1001},
     [](Device&, cloud::InMemoryCloud&, const QStringList& calls) { EXPECT_TRUE(calls.isEmpty()); }},
    {"an item too large: Delete removes that item, and sync is clear again",
     [](cloud::InMemoryCloud& c, Device& d) {
         // The error sits on one record and not on the whole save, which leaves "fits" out of it.
         // A record ID needs the engine's zone, so this can run only once the engine exists.
         c.injectRecordError(cloud::RecordID(kTooLarge, d.manager->engine()->zoneID()),
                             cloud::makeError(cloud::ErrorCode::LimitExceeded), 1000);
     },
     Type::limitExceeded, {"Delete", "Cancel"}, {1000},
     [](Device& d, cloud::InMemoryCloud& c, const QStringList& calls) {
         // The alert asks for a description of exactly the failed record. The delete hook logs
         // nothing, so its work is checked in the store below.
         EXPECT_EQ(calls, QStringList{"describe:" + kTooLarge});
         ASSERT_TRUE(testsupport::waitUntil([&] { return !d.content().names[PasteItem::entityName].contains("too large"); }));
         EXPECT_TRUE(d.content().names[PasteItem::entityName].contains("fits")) << "only that item goes";
         // Until another round has run, the status may still be that of the failed one, so this
         // sync comes before the check for idle.
         await(d.manager->syncNow());
         EXPECT_EQ(await(d.manager->engine()->syncStatus()), CloudSyncStatus::idle());
         // With the fault gone an upload would succeed, so this shows that the deleted item was
         // not sent after all.
         EXPECT_FALSE(cloudHolds(c, d, kTooLarge));
     }},
    {"zone deleted by the user: Sync Local Data uploads this store again",
     [](cloud::InMemoryCloud& c, Device& d) { c.purgeZone(d.manager->engine()->zoneID()); }, Type::userDeletedZone,
     {"Sync Local Data", "Purge Local Data", "Cancel"}, {1000},
     [](Device& d, cloud::InMemoryCloud&, const QStringList&) {
         // The answer only starts the work. It has to end and the environment has to be ready
         // again before a sync round can upload the store.
         await(d.manager->waitForPendingWork());
         ASSERT_TRUE(testsupport::waitUntil([&] { return d.manager->environmentIsReady(); }));
         await(d.manager->syncNow());
         EXPECT_EQ(d.content().unsynced, 0) << "the store's items are in the cloud again";
         // Compares the whole list, so an item purged from the store or doubled by the new upload
         // fails here.
         EXPECT_EQ(d.content().names[PasteItem::entityName], (QStringList{"fits", "too large"}));
     }},
    {"another account: Merge into Current Account starts sync with it",
     [](cloud::InMemoryCloud& c, Device&) { c.signIn(QStringLiteral("another user")); }, Type::accountChanged,
     {"Merge into Current Account", "Delete from This Device", "Later"}, {1000},
     [](Device& d, cloud::InMemoryCloud&, const QStringList&) {
         ASSERT_TRUE(testsupport::waitUntil([&] { return d.manager->environmentIsReady(); }));
         await(d.manager->waitForPendingWork());
         // The answer has to use up the pending change; one left behind would mean that the
         // question is still open.
         EXPECT_FALSE(d.manager->pendingAccountChange().value().has_value());
         await(d.manager->syncNow());
         EXPECT_EQ(d.content().unsynced, 0) << "merged into the other account's cloud";
     }},
    {"anything else: only OK, as there is no way to report it",
     [](cloud::InMemoryCloud& c, Device&) { injectOnSaves(c, cloud::ErrorCode::InvalidArguments); }, Type::other,
     {"OK"}, {1000}, [](Device&, cloud::InMemoryCloud&, const QStringList& calls) { EXPECT_TRUE(calls.isEmpty()); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WiringCase. Without it a failing case is printed as raw bytes.
void PrintTo(const WiringCase& c, std::ostream* os) { *os << c.name; }

class SyncErrorWiring : public ::testing::TestWithParam<WiringCase> {};

// Brings sync to a working state, breaks the cloud, lets a round fail, mends the cloud, and then
// plays the user's answers to the alerts that follow.
TEST_P(SyncErrorWiring, TheFailureReachesItsAlertAndAction)
{
    const WiringCase& c = GetParam();
    // Declared before the cloud and the device, which use it by address or reference, so that it
    // is destroyed after them.
    platform::ManualClock clock;
    auto cloud = cloud::InMemoryCloud::create();
    cloud->setClock(&clock);
    Device d(cloud, clock);
    d.setSync(true);
    // Setup has to end before the fault is set, so that the failure hits a running sync and not
    // its start.
    await(d.manager->waitForPendingWork());
    ASSERT_TRUE(d.manager->environmentIsReady());
    // One item already synced; one more made once the cloud fails.
    d.addItem(QStringLiteral("fits"));
    await(d.manager->syncNow());

    c.fail(*cloud, d);
    d.addItem(QStringLiteral("too large"), {}, kTooLarge);
    // Whether the round throws is not what is tested here. The status below decides, so a platform
    // error is dropped, while any other exception still fails the test.
    try {
        await(d.manager->syncNow());
    } catch (const platform::Error&) {
    }
    // The status may change after syncNow() has ended. It must be failed before the next line,
    // which reads the failure out of it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return d.manager->syncStatus().kind() == CloudSyncStatus::Case::failed; }))
        << "status " << int(d.manager->syncStatus().kind());
    const SyncErrorDetail detail = d.manager->errorDetail(d.manager->syncStatus().failure()->error());
    EXPECT_EQ(detail.errorType, c.type) << syncErrorTypeName(detail.errorType).toStdString() << ": "
                                        << detail.message.toStdString();
    // The failure is the cloud's no longer: what the answer starts can work.
    cloud->clearFaults();

    QList<AlertContent> shown;
    QStringList calls;
    // A copy, because the hook takes answers off the front and the case itself is const.
    std::deque<int> answers = c.answers;
    SyncPrompts::Hooks hooks;
    // The first alert is checked through shown[0], so calls gets only the later ones.
    hooks.runAlert = [&](const AlertContent& alert) {
        shown << alert;
        if (shown.size() > 1)
            calls << "alert:" + alert.message;
        // An alert beyond the planned answers gets -1, which is no button's code, so the test goes
        // on instead of reading an empty queue.
        if (answers.empty())
            return -1;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    };
    hooks.openSyncSettings = [&] { calls << "openSyncSettings"; };
    // The real deletion on the device's store, so that the Delete case tests its effect and not
    // just the call.
    hooks.deleteOversizedItems = [&](const QStringList& records) { deleteOversizedItems(*d.store, records); };
    hooks.describeItems = [&](const QStringList& records) {
        // Logs the record names, then returns the real description for the alert to use.
        calls << "describe:" + records.join(',');
        return describeOversizedItems(*d.store, records);
    };
    SyncPrompts prompts(*d.manager, hooks);
    prompts.showSyncStatus();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown[0].buttons, c.buttons);
    // Delivers what the answer has queued on the event loop, so that work started from there is
    // under way before the wait below.
    QCoreApplication::processEvents();
    await(d.manager->waitForPendingWork());
    c.check(d, *cloud, calls);
}

INSTANTIATE_TEST_SUITE_P(EachCategory, SyncErrorWiring, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WiringCase>& info) {
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores, which the type's name has to satisfy.
                             return syncErrorTypeName(info.param.type).toStdString();
                         });

// A failing network is retried by itself: no alert waits for the user, and
// the round's error reads as a network problem.
TEST(SyncErrorWiringNetwork, ANetworkFailureWaitsForItsRetryWithoutAnAlert)
{
    platform::ManualClock clock;
    auto cloud = cloud::InMemoryCloud::create();
    cloud->setClock(&clock);
    Device d(cloud, clock);
    d.setSync(true);
    await(d.manager->waitForPendingWork());
    // Set after the setup has ended, so the network fails on the upload of "waits".
    injectOnSaves(*cloud, cloud::ErrorCode::NetworkFailure);
    d.addItem(QStringLiteral("waits"));
    // Keeps the error beyond the catch block. Still empty afterwards, it shows that the round did
    // not throw, which is a failure here.
    std::optional<platform::Error> failure;
    try {
        await(d.manager->syncNow());
    } catch (const platform::Error& error) {
        failure = error;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(d.manager->errorDetail(*failure).errorType, Type::network);
    // The status must settle on waiting and not on failed; that is what keeps showSyncStatus()
    // below from raising an alert.
    ASSERT_TRUE(testsupport::waitUntil([&] { return d.manager->syncStatus() == CloudSyncStatus::waitingForRetry(); }));
    int alerts = 0;
    // The other hooks stay empty, as no prompt is expected to need them. The comma expression
    // counts the alert and then answers -1.
    SyncPrompts prompts(*d.manager, {.runAlert = [&](const AlertContent&) { return ++alerts, -1; }});
    prompts.showSyncStatus();
    EXPECT_EQ(alerts, 0);
    cloud->clearFaults();
}

} // namespace
