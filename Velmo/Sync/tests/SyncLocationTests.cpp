// A new sync location reaches a running sync at once: the engine is made
// again on it and asks, as for another account, before it merges this store
// into what the location holds. The dialog stores a location as the command does.

#include "Velmo/Sync/tests/SyncTestDevice.h"

#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/NotificationCenter.h"
#include "Velmo/Sync/SyncLocationDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

using synctest::await;
using synctest::Device;
namespace cloud = platform::cloud;

// The notification carries no location, so a test has to set the device's location before it calls
// this.
void announceNewLocation()
{
    platform::NotificationCenter::defaultCenter().post(cloud::SyncLocationChangedNotification);
}

// Follows one store across two clouds: synced to the first, held back from the second until the
// answer, then merged into it.
TEST(SyncLocationChange, ARunningSyncMovesToTheNewLocationAndAsksBeforeMerging)
{
    platform::ManualClock clock;
    // The two clouds are created under different names, and the move between them counts as a
    // switched account. The password test keeps one cloud and expects no question.
    auto first = cloud::InMemoryCloud::create(QStringLiteral("_ann-at-home"));
    first->setClock(&clock);
    Device d(first, clock);
    d.setSync(true);
    await(d.manager->waitForPendingWork());
    d.addItem(QStringLiteral("copied at home"));
    await(d.manager->syncNow());
    ASSERT_EQ(d.content().unsynced, 0);
    const auto firstEngine = d.manager->engine();

    // A new location, as the command or the dialog stores it.
    auto second = cloud::InMemoryCloud::create(QStringLiteral("_ann-at-work"));
    second->setClock(&clock);
    // Set before the announcement, so that the engine made in response opens the second cloud.
    d.location = second;
    announceNewLocation();
    // The question comes some time after the announcement. It has to be there before its kind is
    // read below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return d.manager->accountChangePrompt().value().has_value(); }))
        << "no question about merging into the new location";
    // The count shows that exactly one more engine was made, and the comparison that the manager
    // now uses another one.
    EXPECT_EQ(d.enginesMade, 2);
    EXPECT_NE(d.manager->engine(), firstEngine);
    EXPECT_EQ(d.manager->accountChangePrompt().value()->kind, PendingAccountChange::Case::switched);
    // Without this wait a count of 0 could merely mean that an upload had not begun yet.
    await(d.manager->waitForPendingWork());
    EXPECT_EQ(second->recordCount(), 0) << "nothing goes to the new location before the answer";

    // Keeping the local data is the answer that merges it into the new location.
    await(d.manager->resolvePendingAccountChange(LocalDataDecision::keep));
    await(d.manager->waitForPendingWork());
    ASSERT_TRUE(d.manager->environmentIsReady());
    await(d.manager->syncNow());
    EXPECT_EQ(d.content().unsynced, 0);
    // "copied at home" already counted as synced with the first cloud. Records here show that it
    // was sent again and not skipped as done.
    EXPECT_GT(second->recordCount(), 0) << "the store went up to the new location";
    // Taken after the move and before the next copy, so an item still added to the old location
    // would change the count.
    const int atHome = first->recordCount();

    // A new copy goes to the new location only.
    d.addItem(QStringLiteral("copied at work"));
    await(d.manager->syncNow());
    EXPECT_EQ(first->recordCount(), atHome);
    EXPECT_EQ(d.content().unsynced, 0);
}

// The same account with a new password: a new engine, no question, sync goes on.
TEST(SyncLocationChange, ANewPasswordOpensTheLocationAgainWithoutAsking)
{
    platform::ManualClock clock;
    auto location = cloud::InMemoryCloud::create(QStringLiteral("_ann"));
    location->setClock(&clock);
    Device d(location, clock);
    d.setSync(true);
    await(d.manager->waitForPendingWork());
    d.addItem(QStringLiteral("before"));
    await(d.manager->syncNow());

    // Watches for the signal because environmentIsReady() may still be true from the first engine
    // and so could not show that a new one has started.
    QSignalSpy started(d.manager.get(), &CloudKitManager::environmentStarted);
    announceNewLocation();
    // wait() notices only signals that arrive while it runs, so the start has to come through the
    // event loop after the announcement has returned. It gives up after 30 seconds.
    ASSERT_TRUE(started.wait(30000));
    await(d.manager->waitForPendingWork());
    // One engine from switching sync on and one from the announcement, although the cloud is the
    // same.
    EXPECT_EQ(d.enginesMade, 2);
    EXPECT_FALSE(d.manager->accountChangePrompt().value().has_value());
    d.addItem(QStringLiteral("after"));
    await(d.manager->syncNow());
    EXPECT_EQ(d.content().unsynced, 0);
}

// Sync switched off: the changed location is opened when sync comes on.
TEST(SyncLocationChange, WithSyncOffTheLocationIsOpenedWhenSyncComesOn)
{
    platform::ManualClock clock;
    auto location = cloud::InMemoryCloud::create(QStringLiteral("_ann"));
    location->setClock(&clock);
    Device d(location, clock);
    d.setSync(true);
    await(d.manager->waitForPendingWork());
    d.setSync(false);
    // Lets the stop finish first, so that the announcement meets a sync that is really off.
    await(d.manager->waitForPendingWork());

    announceNewLocation();
    // Gives a reaction to the announcement the chance to run; otherwise the unchanged engine count
    // would prove little.
    QCoreApplication::processEvents();
    await(d.manager->waitForPendingWork());
    EXPECT_EQ(d.enginesMade, 1) << "nothing is made or started while sync is off";
    EXPECT_FALSE(d.manager->environmentIsReady());
    // Made while sync is off, so it has to wait in the store until the new engine sends it.
    d.addItem(QStringLiteral("later"));
    d.setSync(true);
    await(d.manager->waitForPendingWork());
    // Switching on again does not take up the first engine, which was made before the location
    // changed.
    EXPECT_EQ(d.enginesMade, 2);
    ASSERT_TRUE(d.manager->environmentIsReady());
    await(d.manager->syncNow());
    EXPECT_EQ(d.content().unsynced, 0);
}

// Holds settings and secrets for one test. The rows of a test share them, so each dialog meets
// what earlier rows have saved.
class SyncLocationDialogTest : public ::testing::Test {
protected:
    // The random suite name keeps a run apart from the user's own settings and from other runs.
    std::shared_ptr<platform::UserDefaults> defaults =
        platform::UserDefaults::suite(QStringLiteral("SyncLocationDialogTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::unique_ptr<cloud::SecretStore> secrets = cloud::SecretStore::makeInMemory();
};

// Typed and saved as a person does; refused entries say why and change nothing.
TEST_F(SyncLocationDialogTest, SavesWhatItMayAndSaysWhyNotOtherwise)
{
    const struct {
        const char* location;
        const char* user;
        const char* password;
        bool saved;
        const char* stored;   // afterwards
        const char* problem;  // shown when refused
    } rows[] = {
        {"https://cloud.example.org/dav/velmo/", "ann", "", false, "", "password"},
        {"file://otherhost/srv/velmo", "", "", false, "", "this machine"},
        {"http://cloud.example.org/dav/", "ann", "pw", false, "", "https"},
        {"https://cloud.example.org/dav/velmo/", "ann", "secret", true, "https://cloud.example.org/dav/velmo/", ""},
        {"/srv/velmo-cloud", "", "", true, "file:///srv/velmo-cloud", ""},
        {"", "", "", true, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        SyncLocationDialog dialog(*defaults, *secrets);
        // Declared ahead of the observer, which counts through a reference to it.
        int announced = 0;
        auto observation = platform::NotificationCenter::defaultCenter().addObserver(
            cloud::SyncLocationChangedNotification, nullptr, [&](const platform::Notification&) { ++announced; });
        // A missing key and an empty string both read as empty here, so the checks do not tell
        // them apart.
        const QString before = defaults->string(cloud::SyncLocation::LocationKey).value_or(QString());
        // A child widget counts as visible only while its window is shown, and the check on the
        // problem label depends on that.
        dialog.show();
        auto* location = dialog.findChild<QLineEdit*>(QStringLiteral("location"));
        auto* user = dialog.findChild<QLineEdit*>(QStringLiteral("user"));
        auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("password"));
        // findChild() gives null for an unknown object name, so a renamed field stops the test
        // here instead of crashing it.
        ASSERT_TRUE(location && user && password);
        // The field may open with the location an earlier row saved. Typing an empty string
        // changes nothing, so the last row works only because the field is cleared first.
        location->selectAll();
        QTest::keyClick(location, Qt::Key_Backspace);
        QTest::keyClicks(location, QString::fromUtf8(row.location));
        // Asked after the location has been typed, since the fields may be enabled or disabled
        // according to it. A disabled field would take no keys.
        if (user->isEnabled()) {
            user->selectAll();
            QTest::keyClick(user, Qt::Key_Backspace);
            QTest::keyClicks(user, QString::fromUtf8(row.user));
            QTest::keyClicks(password, QString::fromUtf8(row.password));
        }
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
        // The dialog is never run with exec(). Its result starts as Rejected and becomes Accepted
        // only when the click on Save accepts it.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, row.saved);
        const auto* problem = dialog.findChild<QLabel*>(QStringLiteral("problem"));
        if (row.saved) {
            EXPECT_EQ(defaults->string(cloud::SyncLocation::LocationKey).value_or(QString()), QString::fromUtf8(row.stored));
            // One save gives one announcement, since a running sync makes a new engine for it.
            EXPECT_EQ(announced, 1);
        } else {
            // A refusal must leave the earlier location in place and announce nothing, or a
            // running sync would restart for no change.
            EXPECT_EQ(defaults->string(cloud::SyncLocation::LocationKey).value_or(QString()), before);
            EXPECT_EQ(announced, 0);
            EXPECT_TRUE(problem->isVisible());
            EXPECT_TRUE(problem->text().contains(QString::fromUtf8(row.problem))) << problem->text().toStdString();
        }
    }
}

} // namespace
