// The Sync pane against a fake sync controller and an in-memory secret
// store: the switch, Sync Now, the status line and its link, the location.

#include "Velmo/Settings/SyncViewController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"
#include "Velmo/SyncStatus/SyncTexts.h"
#include "Velmo/SyncStatus/SyncViewModel.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Concurrency/Cancellation.h"
#include "TestSupport/ImmutableFile.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLoggingCategory>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <variant>

using platform::cloud::SyncLocation;

namespace {

// Log lines of the "SyncView" category, as written.
class SyncViewLog {
public:
    SyncViewLog()
    {
        // The lines are shared by all instances, so a new log starts by emptying them. Two logs
        // alive at once would mix their lines.
        s_lines().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.Velmo.SyncView.debug=true"));
        // Qt takes a plain function pointer here, so the lambda can capture nothing and writes to
        // a static list instead. While it is installed, messages of other categories are dropped.
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            // Critical messages are noted as "error" and the rest as "info", the first word the
            // tests compare.
            if (context.category && QLatin1String(context.category) == QLatin1String("app.velmo.Velmo.SyncView"))
                s_lines() << QStringLiteral("%1 %2").arg(type == QtCriticalMsg ? "error" : "info", text);
        });
    }
    ~SyncViewLog()
    {
        // Puts back the handler found at construction and removes the filter rules, so later tests
        // log as before.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules({});
    }
    static QStringList& s_lines()
    {
        static QStringList lines;
        return lines;
    }
    QStringList lines() const { return s_lines(); }

private:
    QtMessageHandler m_previous = nullptr;
};

// A sync controller the test steers: each call is counted, each task waits
// until the test lets it end.
struct FakeSync {
    std::shared_ptr<platform::UserDefaults> settings = settingstest::freshSuite();
    // A random suite name keeps the stored sync location apart from other tests and runs; the
    // destructor removes it.
    std::shared_ptr<platform::UserDefaults> location =
        platform::UserDefaults::suite(QStringLiteral("SyncPaneTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::unique_ptr<platform::cloud::SecretStore> secrets = platform::cloud::SecretStore::makeInMemory();
    CloudSyncStatus status = CloudSyncStatus::idle();
    bool ready = true;
    platform::Published<bool> repairing{false};
    int applied = 0, syncNows = 0, restarts = 0, fetches = 0, repairs = 0, routed = 0, webDavChecks = 0;
    QList<QUrl> routes;
    QStringList alerts;
    bool keyring = true;
    QString webDavAnswer;
    // The running repair: finished by the test or cancelled by the switch.
    platform::CancellationToken repairToken;
    // Empty while a repair runs. It is set by endRepair() and stays empty when the repair is
    // cancelled.
    std::optional<std::variant<RelationshipRepairReport, platform::Error>> repairOutcome;
    // Nothing is replayed, so an end sent with no repair waiting is lost. Tests therefore wait for
    // `repairing` before they call endRepair().
    platform::BroadcastStream<int> repairEnd{platform::ReplayPolicy::None};
    void endRepair(std::variant<RelationshipRepairReport, platform::Error> outcome)
    {
        // Stored before the signal goes out, because the waiting coroutine reads it as soon as it
        // resumes.
        repairOutcome = std::move(outcome);
        repairEnd.send(1);
    }
    // The pane's view model, not owned here. It is set when a pane asks for its model, and the
    // newest pane replaces it.
    SyncViewModel* model = nullptr;

    SyncPaneEnvironment environment()
    {
        // The functions capture this object, so it must stay in place and outlive each pane built
        // from them; tests declare it ahead of the pane.
        SyncPaneEnvironment e;
        e.settings = settings;
        e.syncStatus = [this] { return status; };
        e.environmentIsReady = [this] { return ready; };
        e.isRelationshipRepairInProgress = &repairing;
        e.hasRelationshipRepairTask = [this] { return repairing.value(); };
        e.cancelRelationshipRepair = [this] { repairToken.cancel(); };
        e.applySyncPreference = [this] { ++applied; };
        e.syncNow = [this]() -> QCoro::Task<void> {
            // Counted before the check, so an attempt that fails with sync switched off still
            // shows as one call.
            ++syncNows;
            if (!settings->boolValue(QStringLiteral("enableSync")))
                throw SyncUnavailableError::make();
            co_return;
        };
        e.restartEnvironment = [this]() -> QCoro::Task<void> {
            ++restarts;
            co_return;
        };
        e.fetchAllChanges = [this]() -> QCoro::Task<void> {
            ++fetches;
            if (!settings->boolValue(QStringLiteral("enableSync")))
                throw SyncUnavailableError::make();
            co_return;
        };
        // Plays a repair that lasts until the test ends it. It raises the flag, waits for
        // endRepair() or a cancellation, lowers the flag, then throws or returns what it was
        // given.
        e.repairRelationships = [this]() -> QCoro::Task<RelationshipRepairReport> {
            ++repairs;
            repairing.set(true);
            // A new token for each repair: one cancelled in an earlier repair would end this one
            // at once. The local copy below still sees a cancel made through the member, and stays
            // with this run if the member is replaced.
            repairToken = platform::CancellationToken();
            repairOutcome.reset();
            const platform::CancellationToken token = repairToken;
            // Subscribed before the coroutine first suspends, so an end sent during the wait is
            // not missed.
            auto ended = std::make_shared<platform::Subscription<int>>(repairEnd.subscribe());
            co_await ended->next(token);
            // Lowered before any throw, so the pane sees the repair over whether it finished,
            // failed or was cancelled.
            repairing.set(false);
            // Must come before the outcome is read, since a cancelled repair has none and
            // dereferencing the empty optional would be undefined.
            if (token.isCancelled())
                throw platform::cancellationError();
            if (auto* error = std::get_if<platform::Error>(&*repairOutcome))
                throw *error;
            co_return std::get<RelationshipRepairReport>(*repairOutcome);
        };
        e.relationshipRepairSummary = [](const RelationshipRepairReport&) { return QStringLiteral("3 lists repaired"); };
        e.makeSyncViewModel = [this] {
            auto m = std::make_unique<SyncViewModel>(status, [] { return QStringLiteral("Never"); });
            // Keeps a plain pointer so that tests can feed statuses in, while ownership goes to
            // the caller.
            model = m.get();
            return m;
        };
        e.routeURL = [this](const QUrl& url) { routes << url; };
        e.askSyncOrPurgeLocalData = [] {};
        e.revealDatabase = [] {};
        e.resetDatabase = [] {};
        e.locationDefaults = location.get();
        e.secrets = secrets.get();
        e.keyringAvailable = [this] { return keyring; };
        // Accepts the password "right" and refuses others with the message the test has set. The
        // counter tells whether the pane got as far as asking the server.
        e.checkWebDav = [this](const QUrl&, const QString&, const QString& password) {
            ++webDavChecks;
            return password == QLatin1String("right")
                       ? WebDavFolderCheck{WebDavFolderCheck::Outcome::usable, {}}
                       : WebDavFolderCheck{WebDavFolderCheck::Outcome::refused, webDavAnswer};
        };
        e.showAlert = [this](QWidget*, bool warning, const QString& message, const QString& informative) {
            // Flattens an alert to "kind|message|details", so that a test can compare it as one
            // string and no dialog opens.
            alerts << QStringLiteral("%1|%2|%3").arg(warning ? "warning" : "info", message, informative);
        };
        return e;
    }
    ~FakeSync() { location->removePersistentDomain(); }
};

// Waits for the pane's next finished task.
bool waitForTask(SyncViewController& pane)
{
    // The spy sees what is emitted from here on, so this is called directly after starting a task.
    // False means that nothing finished within five seconds.
    QSignalSpy spy(&pane, &SyncViewController::taskFinished);
    return spy.wait(5000);
}

QAction* menuItem(QMenu* menu, const char* name)
{
    // Finds the action by object name, independent of its title. The result is null if the menu
    // has no such item.
    return menu->findChild<QAction*>(QString::fromLatin1(name));
}

} // namespace

TEST(SyncPane, TextsAndTheSwitchFollowEnableSyncWhenShown)
{
    FakeSync sync;
    sync.settings->setBool(QStringLiteral("enableSync"), false);
    SyncViewController pane(sync.environment());
    EXPECT_EQ(pane.syncTitleLabel()->text(), "Sync:");
    EXPECT_EQ(pane.manuallySyncLabel()->text(), "Sync Manually:");
    EXPECT_EQ(pane.syncNowButton()->text(), "Sync Now");
    EXPECT_EQ(pane.syncStatusLabel()->text(), "Last Synced: Never");
    pane.show();
    EXPECT_FALSE(pane.enableSyncButton()->isChecked());
    pane.hide();
    // Changed behind the pane's back while it is hidden; the switch must pick it up on the next
    // show.
    sync.settings->setBool(QStringLiteral("enableSync"), true);
    pane.show();
    EXPECT_TRUE(pane.enableSyncButton()->isChecked());

    // The switch writes the key, then applies it.
    pane.enableSyncButton()->click();
    EXPECT_FALSE(sync.settings->boolValue(QStringLiteral("enableSync")));
    // Reads the stored values alone, so a false that came from a registered default would not
    // pass.
    EXPECT_EQ(sync.settings->persistentDomain().value(QStringLiteral("enableSync")), QVariant(false));
    EXPECT_EQ(sync.applied, 1);
    pane.enableSyncButton()->click();
    EXPECT_TRUE(sync.settings->boolValue(QStringLiteral("enableSync")));
    EXPECT_EQ(sync.applied, 2);
}

TEST(SyncPane, SyncNowSyncsOrRestartsAfterANotAuthenticatedFailureAndOnlyLogsItsFailure)
{
    // A NotAuthenticated failure makes Sync Now restart the environment instead of syncing, so its
    // counts are 0 and 1. Another failure, such as QuotaExceeded, still syncs: 1 and 0.
    const struct {
        const char* name;
        bool enabled;
        std::optional<qint64> failure;
        int syncNows, restarts;
        QString logLine;
    } rows[] = {
        {"sync on", true, std::nullopt, 1, 0, {}},
        {"sync off", false, std::nullopt, 1, 0,
         QStringLiteral("error Manually trigger sync failed: ")},
        {"not authenticated", true, platform::cloud::ErrorCode::NotAuthenticated, 0, 1, {}},
        {"another failure", true, platform::cloud::ErrorCode::QuotaExceeded, 1, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSync sync;
        sync.settings->setBool(QStringLiteral("enableSync"), row.enabled);
        if (row.failure)
            sync.status = CloudSyncStatus::failed(CloudSyncFailure::now(platform::cloud::makeError(*row.failure)));
        SyncViewController pane(sync.environment());
        // Started after the pane is built, so lines logged during construction are left out, and
        // renewed for each row.
        SyncViewLog log;
        pane.syncNowButton()->click();
        ASSERT_TRUE(waitForTask(pane));
        EXPECT_EQ(sync.syncNows, row.syncNows);
        EXPECT_EQ(sync.restarts, row.restarts);
        // Never disabled by its own click.
        EXPECT_TRUE(pane.syncNowButton()->isEnabled());
        EXPECT_TRUE(sync.alerts.isEmpty());
        // Other info lines are allowed here; what must be absent is a report of failure.
        if (row.logLine.isEmpty()) {
            EXPECT_TRUE(log.lines().filter("failed").isEmpty()) << log.lines().join('\n').toStdString();
        } else {
            ASSERT_EQ(log.lines().size(), 1);
            EXPECT_TRUE(log.lines()[0].startsWith(row.logLine)) << log.lines()[0].toStdString();
            // The line must be longer than its prefix, so the reason for the failure is in it.
            EXPECT_GT(log.lines()[0].size(), row.logLine.size());
        }
    }
}

TEST(SyncPane, StatusLineIsPlainWithoutDetailAndLinksTheFirstCheckDetailWithOne)
{
    FakeSync sync;
    SyncViewController pane(sync.environment());
    // Made wide so that the status and its link fit on the line and the link can be clicked.
    pane.resize(600, pane.sizeHint().height());
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    QLabel* label = pane.syncStatusLabel();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "Last Synced: Never");

    // A detail without the link text: plain, no link.
    pane.updateSyncStatusLabel({QStringLiteral("Something went wrong"),
                                SyncErrorDetail(platform::cloud::makeError(platform::cloud::ErrorCode::QuotaExceeded))});
    EXPECT_EQ(label->textFormat(), Qt::PlainText);

    // Sent through the view model this time, which also covers the path from a received status to
    // the label.
    sync.model->receiveStatus(CloudSyncStatus::failed(
        CloudSyncFailure::now(platform::cloud::makeError(platform::cloud::ErrorCode::UserDeletedZone))));
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_EQ(label->text().count("href="), 1);
    EXPECT_TRUE(label->text().contains("velmo://show-sync-status"));

    // The link is painted in the accent colour: click it where it is.
    const QColor accent = pane.palette().color(QPalette::Highlight);
    // The label does not tell where its link lies, so the painted image is searched for the accent
    // colour, row by row from the top.
    const QImage image = label->grab().toImage();
    QPoint linkPixel(-1, -1);
    for (int y = 0; y < image.height() && linkPixel.x() < 0; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)) == accent) {
                // The grabbed image is in device pixels and the click in logical ones. At a ratio
                // of 2, pixel 300 is position 150.
                linkPixel = QPoint(x, y) / image.devicePixelRatio();
                break;
            }
    ASSERT_GE(linkPixel.x(), 0) << "no pixel of the link colour";
    // "Check Detail" ends the line: the link is right of the status text.
    EXPECT_GT(linkPixel.x(), label->width() / 4);
    QTest::mouseClick(label, Qt::LeftButton, {}, linkPixel);
    EXPECT_EQ(sync.routes, QList<QUrl>({QUrl("velmo://show-sync-status")}));

    // Going back to idle must drop the rich text along with the link.
    sync.model->receiveStatus(CloudSyncStatus::idle());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(SyncPane, LocationIsCheckedBeforeItIsStoredAndDisconnectForgetsIt)
{
    FakeSync sync;
    sync.webDavAnswer = QStringLiteral("The server refused the user name or password.");
    SyncViewController pane(sync.environment());
    pane.show();
    EXPECT_TRUE(pane.locationButton(SyncViewController::LocationKind::none)->isChecked());
    EXPECT_FALSE(pane.connectButton()->isEnabled());
    EXPECT_FALSE(pane.disconnectButton()->isEnabled());
    EXPECT_FALSE(pane.urlField()->isEnabled());

    // Fills in the form as a user would, with the user name "ann" each time, then connects and
    // waits for the attempt to end.
    auto connectWebDav = [&](const QString& url, const QString& password) {
        pane.locationButton(SyncViewController::LocationKind::webDav)->click();
        pane.urlField()->clear();
        QTest::keyClicks(pane.urlField(), url);
        pane.userField()->clear();
        QTest::keyClicks(pane.userField(), "ann");
        pane.passwordField()->clear();
        QTest::keyClicks(pane.passwordField(), password);
        // Made before the click because an attempt refused early may finish inside it. wait() sees
        // new signals alone, so it is skipped if one has already come.
        QSignalSpy finished(&pane, &SyncViewController::locationChangeFinished);
        EXPECT_TRUE(pane.connectButton()->isEnabled());
        pane.connectButton()->click();
        if (finished.isEmpty())
            EXPECT_TRUE(finished.wait(5000));
    };
    auto nothingStored = [&] {
        EXPECT_FALSE(sync.location->string(SyncLocation::LocationKey));
        EXPECT_FALSE(sync.location->string(SyncLocation::UserKey));
    };
    // The order of the checks shows in the counts: plain http and a missing keyring are refused
    // without asking the server, 0 checks, while a wrong password takes 1.
    const struct {
        const char* name;
        QString url;
        QString password;
        bool keyring;
        int checks;
        QString problem;
    } refusals[] = {
        {"plain http to another host", "http://example.org/dav", "right", true, 0, "http"},
        {"wrong password", "https://dav.example.org/velmo/", "wrong", true, 1,
         "The server refused the user name or password."},
        {"no keyring", "https://dav.example.org/velmo/", "right", false, 0,
         "No keyring is available to store the password."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        sync.keyring = r.keyring;
        sync.webDavChecks = 0;
        // The same pane is used for each refusal, so a failed attempt must leave the form ready
        // for the next one.
        connectWebDav(r.url, r.password);
        EXPECT_EQ(sync.webDavChecks, r.checks);
        EXPECT_TRUE(pane.locationProblemLabel()->isVisibleTo(&pane));
        EXPECT_TRUE(pane.locationProblemLabel()->text().contains(r.problem)) << pane.locationProblemLabel()->text().toStdString();
        nothingStored();
    }

    sync.keyring = true;
    connectWebDav("https://dav.example.org/velmo/", "right");
    EXPECT_FALSE(pane.locationProblemLabel()->isVisibleTo(&pane));
    EXPECT_EQ(sync.location->string(SyncLocation::LocationKey), QString("https://dav.example.org/velmo/"));
    EXPECT_EQ(sync.location->string(SyncLocation::UserKey), QString("ann"));
    // Reads the place back from both stores, the address and user from the location defaults and
    // the password from the secrets, as a sync start would need them.
    const SyncLocation::Place place = SyncLocation::place(*sync.location, *sync.secrets);
    EXPECT_EQ(place.kind, SyncLocation::Place::WebDav);
    EXPECT_EQ(place.webDav.password, "right");
    // The stored password is never shown again.
    EXPECT_TRUE(pane.passwordField()->text().isEmpty());
    EXPECT_TRUE(pane.disconnectButton()->isEnabled());
    // A pane made later shows what is stored.
    SyncViewController later(sync.environment());
    EXPECT_TRUE(later.locationButton(SyncViewController::LocationKind::webDav)->isChecked());
    EXPECT_EQ(later.urlField()->text(), "https://dav.example.org/velmo/");
    EXPECT_EQ(later.userField()->text(), "ann");
    EXPECT_TRUE(later.passwordField()->text().isEmpty());

    // Disconnecting takes effect within the click, so the stores are looked at without waiting.
    pane.disconnectButton()->click();
    nothingStored();
    EXPECT_EQ(SyncLocation::place(*sync.location, *sync.secrets).kind, SyncLocation::Place::Nowhere);
    // The password went with the location.
    EXPECT_FALSE(sync.secrets->read(QStringLiteral("sync-password-")
                                    + platform::cloud::WebDavCloud::userRecordName(QUrl("https://dav.example.org/velmo/"), "ann")));
    EXPECT_TRUE(pane.locationButton(SyncViewController::LocationKind::none)->isChecked());
}

TEST(SyncPane, AFolderMustExistAndTakeFiles)
{
    FakeSync sync;
    SyncViewController pane(sync.environment());
    pane.show();
    QTemporaryDir root;
    const QString readOnly = root.filePath("read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    // An immutable folder refuses new files even to root, for whom removing the write permission
    // would change nothing.
    ASSERT_TRUE(testsupport::setImmutable(readOnly, true)) << "the test needs chattr +i (root)";
    const QString writable = root.filePath("sync");
    ASSERT_TRUE(QDir().mkpath(writable));
    // The relative path "sync" is refused for not being a full path, before the question whether
    // such a folder exists matters. The usable folder comes last because the refusals check that
    // no location is stored.
    const struct {
        const char* name;
        QString path;
        QString problem;
    } rows[] = {
        {"missing", root.filePath("missing"), "does not exist"},
        {"read-only", readOnly, "cannot be written to"},
        {"relative", "sync", "full path"},
        {"writable", writable, {}},
    };
    pane.locationButton(SyncViewController::LocationKind::folder)->click();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pane.folderField()->clear();
        QTest::keyClicks(pane.folderField(), row.path);
        // A folder is checked within the click, unlike a WebDAV address, so the result can be read
        // on the next line.
        pane.connectButton()->click();
        if (row.problem.isEmpty()) {
            EXPECT_FALSE(pane.locationProblemLabel()->isVisibleTo(&pane));
            EXPECT_EQ(sync.location->string(SyncLocation::LocationKey), QUrl::fromLocalFile(writable).toString());
        } else {
            EXPECT_TRUE(pane.locationProblemLabel()->text().contains(row.problem))
                << pane.locationProblemLabel()->text().toStdString();
            EXPECT_FALSE(sync.location->string(SyncLocation::LocationKey));
        }
    }
    // The flag must go before `root` is destroyed, or the temporary folder could not be removed.
    testsupport::setImmutable(readOnly, false);
    // No write check file is left behind.
    EXPECT_TRUE(QDir(writable).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST(SyncPane, ClosingDuringAConnectCheckStoresNothingAndCrashesNothing)
{
    FakeSync sync;
    // Shared between the test and the thread that runs the check, hence atomic. `release` lets the
    // check end and `returned` tells that it is about to.
    std::atomic<bool> release = false, returned = false;
    auto environment = sync.environment();
    environment.checkWebDav = [&release, &returned](const QUrl&, const QString&, const QString&) {
        // Holds the check open for as long as the test needs. It would block the test for good if
        // it ran on the test's own thread.
        while (!release.load())
            QThread::msleep(5);
        returned = true;
        return WebDavFolderCheck{WebDavFolderCheck::Outcome::usable, {}};
    };
    auto pane = std::make_unique<SyncViewController>(environment);
    pane->locationButton(SyncViewController::LocationKind::webDav)->click();
    QTest::keyClicks(pane->urlField(), "https://dav.example.org/velmo/");
    QTest::keyClicks(pane->passwordField(), "right");
    pane->connectButton()->click();
    // The click has returned while the check is still held, so the check runs elsewhere and the
    // pane shows itself as busy, with Connect disabled.
    EXPECT_TRUE(pane->isConnecting());
    EXPECT_FALSE(pane->connectButton()->isEnabled());
    // Destroyed before the release, so the answer is certain to arrive after the pane has gone.
    pane.reset();
    release = true;
    // The check ends and finds no pane.
    ASSERT_TRUE(testsupport::waitUntil([&] { return returned.load(); }));
    // The flag is set just before the check returns. These turns let a result posted to this
    // thread be delivered, so a wrong use of the dead pane would happen here.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(sync.location->string(SyncLocation::LocationKey));
}

namespace {

// Pops the maintenance menu up with the "?" button, as a person does.
QMenu* popUpMenu(SyncViewController& pane)
{
    // The click returns with the menu open, so the menu is shown without a blocking loop and the
    // test can go on to use it.
    pane.helpButton()->click();
    QMenu* menu = pane.maintenanceMenu();
    EXPECT_TRUE(menu);
    if (menu)
        EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
    return menu;
}

// Clicks the item in a freshly popped-up menu.
void clickItem(SyncViewController& pane, const char* name)
{
    // Guarded because the menu may be deleted once it closes; the wait below accepts either a
    // deleted or a hidden menu.
    QPointer<QMenu> menu = popUpMenu(pane);
    ASSERT_TRUE(menu);
    QAction* action = menuItem(menu, name);
    ASSERT_TRUE(action) << name;
    ASSERT_TRUE(action->isEnabled()) << name;
    // Clicks the item where it is drawn rather than triggering the action, so an item that cannot
    // be reached by mouse fails.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !menu || !menu->isVisible(); }));
}

bool repairItemEnabled(SyncViewController& pane)
{
    QPointer<QMenu> menu = popUpMenu(pane);
    const bool enabled = menu && menuItem(menu, "sync.repair.title")->isEnabled();
    // Closed again so that the next call pops up a menu with the state of that moment.
    if (menu)
        menu->close();
    return enabled;
}

} // namespace

TEST(SyncPaneMenu, SevenItemsInOrderWithoutKeysAndTheRepairOnlyWhenSyncIsReady)
{
    FakeSync sync;
    SyncViewController pane(sync.environment());
    pane.show();
    QPointer<QMenu> menu = popUpMenu(pane);
    ASSERT_TRUE(menu);
    // Separators have no title, so each is written as "-" to keep its place in the order compared
    // below.
    QStringList titles;
    for (QAction* action : menu->actions()) {
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    EXPECT_EQ(titles, QStringList({"Fetch all Changes", "Resync Data", "Live Sync Log…", "Repair List Relationships…",
                                   "Reset Sync…", "-", "Reveal Database", "Reset Database"}));
    // It pops up at the "?" button.
    EXPECT_LE((menu->geometry().topLeft() - pane.helpButton()->mapToGlobal(QPoint(0, pane.helpButton()->height())))
                  .manhattanLength(),
              2);
    menu->close();

    // Both conditions are needed for the repair item: sync switched on and the environment ready.
    // The changes are made while the pane stays open, so the menu must read them each time it pops
    // up.
    const struct {
        const char* name;
        bool enabled, ready;
        bool repairEnabled;
    } rows[] = {
        {"on and ready", true, true, true},
        {"off", false, true, false},
        {"not ready", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sync.settings->setBool(QStringLiteral("enableSync"), row.enabled);
        sync.ready = row.ready;
        EXPECT_EQ(repairItemEnabled(pane), row.repairEnabled);
    }
}

TEST(SyncPaneMenu, ResyncDataIsFetchAllChangesLogLinesIncluded)
{
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "sync on" : "sync off");
        QStringList logs[2];
        int item = 0;
        for (const char* name : {"menu.fetch-all-changes", "menu.resync-data"}) {
            // A new controller and pane for each item, so that the counts and log lines of the two
            // can be compared directly.
            FakeSync sync;
            sync.settings->setBool(QStringLiteral("enableSync"), enabled);
            SyncViewController pane(sync.environment());
            pane.show();
            SyncViewLog log;
            QSignalSpy finished(&pane, &SyncViewController::taskFinished);
            clickItem(pane, name);
            ASSERT_TRUE(finished.wait(5000));
            // One fetch and no ordinary sync shows that both items take the fetch path, whether it
            // succeeds or throws because sync is off.
            EXPECT_EQ(sync.fetches, 1);
            EXPECT_EQ(sync.syncNows, 0);
            EXPECT_TRUE(sync.alerts.isEmpty());
            logs[item++] = log.lines();
        }
        // The lines must be identical, so the log does not tell which of the two items was chosen.
        EXPECT_EQ(logs[0], logs[1]);
        ASSERT_EQ(logs[0].size(), 1);
        EXPECT_TRUE(logs[0][0].startsWith(enabled ? "info Manually fetched all sync changes"
                                                  : "error Manually fetch sync changes failed: "))
            << logs[0][0].toStdString();
    }
}

TEST(SyncPaneMenu, ARepairDisablesSyncNowAndItselfAndEndsInItsAlert)
{
    // Each row ends the repair in another way. A finished or failed repair shows one alert, while
    // switching sync off cancels it with a log line and no alert.
    const struct {
        const char* name;
        std::function<void(FakeSync&, SyncViewController&)> end;
        QString alert;
        QString logLine;
    } rows[] = {
        {"finished", [](FakeSync& s, SyncViewController&) { s.endRepair(RelationshipRepairReport{}); },
         "info|Relationship Repair Finished|3 lists repaired", {}},
        {"failed",
         [](FakeSync& s, SyncViewController&) {
             // The text given here must come out in both the alert and the log line.
             s.endRepair(platform::cloud::makeError(platform::cloud::ErrorCode::NetworkFailure, "the server went away"));
         },
         "warning|Relationship Repair Failed|the server went away", "error Relationship repair failed: the server went away"},
        {"switched off", [](FakeSync&, SyncViewController& pane) { pane.enableSyncButton()->click(); }, {},
         "info Relationship repair cancelled because sync was disabled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSync sync;
        SyncViewController pane(sync.environment());
        pane.show();
        SyncViewLog log;
        clickItem(pane, "sync.repair.title");
        // The repair must be waiting before the row ends it, since an end sent earlier would be
        // lost.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sync.repairing.value(); }));
        EXPECT_FALSE(pane.syncNowButton()->isEnabled());
        EXPECT_FALSE(repairItemEnabled(pane));
        // Made while the repair is held open, so the signal it waits for is the one that ends this
        // repair.
        QSignalSpy finished(&pane, &SyncViewController::taskFinished);
        row.end(sync, pane);
        ASSERT_TRUE(finished.wait(5000));
        EXPECT_EQ(sync.repairs, 1);
        EXPECT_EQ(sync.alerts, row.alert.isEmpty() ? QStringList() : QStringList{row.alert});
        EXPECT_TRUE(pane.syncNowButton()->isEnabled());
        // The start is logged in each case; a finished repair adds no further line.
        QStringList expected{"info Relationship repair started from sync preferences"};
        if (!row.logLine.isEmpty())
            expected << row.logLine;
        EXPECT_EQ(log.lines(), expected);
        // In the "switched off" row sync is now off, which disables the item for a reason of its
        // own, so the check is left out there.
        if (sync.settings->boolValue(QStringLiteral("enableSync")))
            EXPECT_TRUE(repairItemEnabled(pane));
    }
}

TEST(SyncPaneMenu, ResetSyncAndTheDatabaseItemsReachTheApplication)
{
    FakeSync sync;
    int resets = 0, reveals = 0, databaseResets = 0;
    // Replaces three functions of the fake with counters, so each menu item is tied to its own
    // function.
    auto environment = sync.environment();
    environment.askSyncOrPurgeLocalData = [&] { ++resets; };
    environment.revealDatabase = [&] { ++reveals; };
    environment.resetDatabase = [&] { ++databaseResets; };
    SyncViewController pane(environment);
    pane.show();
    clickItem(pane, "menu.reset-icloud-sync");
    clickItem(pane, "menu.reveal-database");
    clickItem(pane, "menu.reset-database");
    // Compared together after all three clicks: an item wired to the wrong function would show as
    // a 2 beside a 0.
    EXPECT_EQ(std::tuple(resets, reveals, databaseResets), std::tuple(1, 1, 1));

    // What the program does not offer is disabled, never a silent stand-in.
    environment.revealDatabase = nullptr;
    SyncViewController without(environment);
    without.show();
    QPointer<QMenu> menu = popUpMenu(without);
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menuItem(menu, "menu.reveal-database")->isEnabled());
    // Leaving out one function must disable its own item and no other.
    EXPECT_TRUE(menuItem(menu, "menu.reset-database")->isEnabled());
    menu->close();
}
