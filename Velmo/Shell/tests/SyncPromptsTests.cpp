// The sync-failure alert, the account-change prompt and the sync-or-purge
// prompt against a fake sync controller and scripted alert answers.

#include "Platform/Core/Error.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Shell/SyncPrompts.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

namespace {

using Type = SyncErrorDetail::ErrorType;

// Stands in for the sync engine: status and error detail come from public fields, and each
// decision or reset is noted in a list instead of being carried out.
class FakeSyncController final : public SyncController {
public:
    CloudSyncStatus status = CloudSyncStatus::idle();
    SyncErrorDetail detail{platform::Error(QStringLiteral("Test"), 1)};
    std::optional<platform::Error> resolveError;
    QList<LocalDataDecision> decisions;
    QList<bool> resets;

    CloudSyncStatus syncStatus() const override { return status; }
    // Ignores the error it is given and returns whatever fail() or the test has put in `detail`.
    SyncErrorDetail errorDetail(const platform::Error&) const override { return detail; }
    platform::Published<std::optional<PendingAccountChange>>& accountChangePrompt() override { return prompt; }
    QCoro::Task<void> resolvePendingAccountChange(LocalDataDecision decision) override
    {
        // Noted before the possible throw, so a test can see which decision was sent even when
        // resolving it fails.
        decisions << decision;
        if (resolveError)
            throw *resolveError;
        co_return;
    }
    QCoro::Task<void> resetSync(bool deletingLocalData) override
    {
        resets << deletingLocalData;
        co_return;
    }

    // Sets the status and the detail together, because the alert depends on both: the status says
    // that sync failed, and the detail supplies the texts and the type that selects the buttons.
    void fail(Type type, QStringList records = {})
    {
        status = CloudSyncStatus::failed(CloudSyncFailure::now(platform::Error(QStringLiteral("Test"), 1)));
        detail = SyncErrorDetail(status.failure()->error());
        detail.title = QStringLiteral("Sync Failed");
        detail.message = QStringLiteral("What went wrong");
        detail.errorType = type;
        detail.oversizedRecordNames = records;
    }

    // Tests write to this directly. Setting a value is what an observer reacts to, and an empty
    // value means that no account change is pending.
    platform::Published<std::optional<PendingAccountChange>> prompt{std::nullopt};
};

struct SyncPromptsFixture {
    SyncPromptsFixture()
    {
        // Replaces the blocking alert: it logs the content, runs `whileShown` if set, and returns
        // the next scripted answer. Answers count from 1000 for the first button, so 1001 is the
        // second and 1002 the third.
        hooks.runAlert = [this](const AlertContent& alert) {
            shown << alert;
            // The callback is cleared before it runs, so an alert opened from inside it cannot
            // start it again.
            if (whileShown)
                std::exchange(whileShown, nullptr)();
            if (answers.empty())
                return -1;
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        };
        hooks.activate = [this] { calls << "activate"; };
        hooks.openSyncSettings = [this] { calls << "openSyncSettings"; };
        hooks.sendFeedback = [this](const QString& topic, const QString& body) { calls << "feedback:" + topic + ":" + body; };
        hooks.deleteOversizedItems = [this](const QStringList& records) { calls << "delete:" + records.join(','); };
        // Built once all hooks are assigned. Tests that change a hook afterwards create a new
        // SyncPrompts from the altered set.
        prompts = std::make_unique<SyncPrompts>(controller, hooks);
    }
    QStringList messages() const
    {
        QStringList result;
        for (const AlertContent& alert : shown)
            result << alert.message;
        return result;
    }
    // Resets and decisions run as tasks, so their results may appear only after the event loop has
    // turned.
    void settle() { QTest::qWait(0); QCoreApplication::processEvents(); }

    FakeSyncController controller;
    SyncPrompts::Hooks hooks;
    std::unique_ptr<SyncPrompts> prompts;
    QList<AlertContent> shown;
    std::deque<int> answers;
    std::function<void()> whileShown;
    QStringList calls;
};

} // namespace

TEST(SyncPrompts, SyncFailureAlertPerErrorType)
{
    // `answers` feeds the alerts in order, and `alerts` is how many must have been shown by the
    // end.
    struct Row {
        const char* what;
        Type type;
        QStringList records;
        std::deque<int> answers;
        AlertContent::Style style;
        QStringList buttons;
        QStringList calls; // after "activate"
        int alerts;
    };
    // In the first row, 1000 opens the settings and leads to a second alert, which takes the other
    // 1000; the settings are still opened only once. Quota has the same buttons but no second
    // alert. For an item that is too large, 1000 deletes the named records, and with none named
    // the delete hook is not called at all.
    const std::vector<Row> rows{
        {"not authenticated, open settings", Type::notAuthenticated, {}, {1000, 1000}, AlertContent::Style::warning,
         {"Open Sync Settings", "Cancel"}, {"openSyncSettings"}, 2},
        {"not authenticated, cancel", Type::notAuthenticated, {}, {1001}, AlertContent::Style::warning,
         {"Open Sync Settings", "Cancel"}, {}, 1},
        {"quota", Type::quotaExceeded, {}, {1000}, AlertContent::Style::warning, {"Open Sync Settings", "Cancel"},
         {"openSyncSettings"}, 1},
        {"temporarily unavailable", Type::accountTemporarilyUnavailable, {}, {1001}, AlertContent::Style::warning,
         {"Open Sync Settings", "Cancel"}, {}, 1},
        {"too large: delete the named item", Type::limitExceeded, {"rec-1"}, {1000}, AlertContent::Style::informational,
         {"Delete", "Cancel"}, {"delete:rec-1"}, 1},
        {"too large, cancel", Type::limitExceeded, {"rec-1"}, {1001}, AlertContent::Style::informational,
         {"Delete", "Cancel"}, {}, 1},
        {"too large, nothing named: nothing deleted", Type::limitExceeded, {}, {1000},
         AlertContent::Style::informational, {"Delete", "Cancel"}, {}, 1},
        {"network, report", Type::network, {}, {1001}, AlertContent::Style::warning, {"OK", "Report Issue"},
         {"feedback:Sync Failed:What went wrong"}, 1},
        {"other, ok", Type::other, {}, {1000}, AlertContent::Style::critical, {"OK", "Report Issue"}, {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SyncPromptsFixture f;
        f.controller.fail(row.type, row.records);
        f.answers = row.answers;
        f.prompts->showSyncStatus();
        // Fatal, since the lines below index into `shown`.
        ASSERT_EQ(f.shown.size(), row.alerts);
        EXPECT_EQ(f.shown[0].style, row.style);
        EXPECT_EQ(f.shown[0].message, QStringLiteral("Sync Failed"));
        EXPECT_EQ(f.shown[0].informativeText, QStringLiteral("What went wrong"));
        EXPECT_EQ(f.shown[0].buttons, row.buttons);
        // The app is brought forward before anything else happens, whichever button is chosen.
        EXPECT_EQ(f.calls, QStringList{"activate"} + row.calls);
        if (row.alerts == 2)
            EXPECT_EQ(f.shown[1].message, QStringLiteral("Next Action"));
    }
}

TEST(SyncPrompts, ReportIssueIsOfferedOnlyWithAWayToReport)
{
    for (const Type type : {Type::network, Type::other}) {
        SyncPromptsFixture f;
        // Without this hook the second button must vanish. The scripted 1001 then matches no
        // button, and nothing beyond the activation may follow.
        f.hooks.sendFeedback = nullptr;
        f.prompts = std::make_unique<SyncPrompts>(f.controller, f.hooks);
        f.controller.fail(type);
        f.answers = {1001};
        f.prompts->showSyncStatus();
        ASSERT_EQ(f.shown.size(), 1);
        EXPECT_EQ(f.shown[0].buttons, QStringList{"OK"});
        EXPECT_EQ(f.calls, QStringList{"activate"});
    }
}

TEST(SyncPrompts, TheTooLargeAlertNamesItsItems)
{
    SyncPromptsFixture f;
    QStringList asked;
    // Notes which records it is asked about and returns the line to display, so the test covers
    // both the question and the use of the answer.
    f.hooks.describeItems = [&](const QStringList& records) {
        asked = records;
        return QStringList{QStringLiteral("\u201CA long text\u201D (2.5 MB)")};
    };
    f.prompts = std::make_unique<SyncPrompts>(f.controller, f.hooks);
    f.controller.fail(Type::limitExceeded, {QStringLiteral("rec-1")});
    f.answers = {1001};
    f.prompts->showSyncStatus();
    ASSERT_EQ(f.shown.size(), 1);
    EXPECT_EQ(asked, QStringList{"rec-1"});
    // The description follows the normal message after one blank line.
    EXPECT_EQ(f.shown[0].informativeText, QStringLiteral("What went wrong\n\n\u201CA long text\u201D (2.5 MB)"));
}

TEST(SyncPrompts, SyncStatusOutsideAFailureShowsNothing)
{
    for (const CloudSyncStatus& status :
         {CloudSyncStatus::idle(), CloudSyncStatus::syncing(), CloudSyncStatus::waitingForRetry()}) {
        SyncPromptsFixture f;
        f.controller.status = status;
        f.prompts->showSyncStatus();
        EXPECT_TRUE(f.shown.isEmpty());
        EXPECT_TRUE(f.calls.isEmpty()) << "no activation either";
    }
}

TEST(SyncPrompts, ZoneDeletedAndAccountChangedGoToTheirPrompts)
{
    SyncPromptsFixture zone;
    zone.controller.fail(Type::userDeletedZone);
    // The second button is "Purge Local Data", which must reach the controller as resetSync(true).
    zone.answers = {1001};
    zone.prompts->showSyncStatus();
    ASSERT_EQ(zone.shown.size(), 1);
    EXPECT_EQ(zone.shown[0].buttons, (QStringList{"Sync Local Data", "Purge Local Data", "Cancel"}));
    zone.settle();
    EXPECT_EQ(zone.controller.resets, QList<bool>{true});

    SyncPromptsFixture account;
    account.controller.fail(Type::accountChanged);
    account.prompts->showSyncStatus();
    // The failure type alone is not enough: the alert is built from the pending change, and none
    // has been set yet.
    EXPECT_TRUE(account.shown.isEmpty()) << "no pending change: nothing";
    // Nobody observes the prompt in this test, so it is the second showSyncStatus() that opens the
    // alert. No answer is scripted, so it counts as closed.
    account.controller.prompt.set(PendingAccountChange::switched(QStringLiteral("a"), QStringLiteral("b")));
    account.prompts->showSyncStatus();
    ASSERT_EQ(account.shown.size(), 1);
    EXPECT_EQ(account.shown[0].buttons,
              (QStringList{"Merge into Current Account", "Delete from This Device", "Later"}));
}

TEST(SyncPrompts, AccountChangePromptAnswers)
{
    struct Row {
        const char* what;
        std::deque<int> answers;
        QList<LocalDataDecision> sent;
        int alerts;
    };
    // Deleting takes two steps. With 1001 then 1001, the first answer picks Delete and the second
    // picks Cancel in the confirmation, so nothing is sent; 1001 then 1000 sends delete_. Later
    // and closing both leave the decision open.
    const std::vector<Row> rows{
        {"keep", {1000}, {LocalDataDecision::keep}, 1},
        {"Later (Escape)", {1002}, {}, 1},
        {"closed", {-1}, {}, 1},
        {"Delete, then Cancel", {1001, 1001}, {}, 2},
        {"Delete, then Delete", {1001, 1000}, {LocalDataDecision::delete_}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SyncPromptsFixture f;
        f.answers = row.answers;
        // Observation has to start before the value is set, as this test relies on the change to
        // open the alert.
        f.prompts->observeAccountChangePrompt();
        f.controller.prompt.set(PendingAccountChange::encryptedDataReset());
        ASSERT_TRUE(testsupport::waitUntil([&] { return f.shown.size() == row.alerts; }));
        EXPECT_FALSE(f.controller.prompt.value().has_value()) << "taken at once";
        EXPECT_EQ(f.shown[0].style, AlertContent::Style::warning);
        // These are positions counted from zero: 2 is "Later", answered as 1002, and 1 is the
        // delete button, answered as 1001.
        EXPECT_EQ(f.shown[0].escapeButton, 2);
        EXPECT_EQ(f.shown[0].destructiveButton, 1);
        // The first button's label depends on the kind of change; a switched account offers a
        // merge here, and a signed-out one offers to keep the data.
        EXPECT_EQ(f.shown[0].buttons[0], QStringLiteral("Upload Again"));
        if (row.alerts == 2) {
            EXPECT_EQ(f.shown[1].style, AlertContent::Style::critical);
            EXPECT_EQ(f.shown[1].buttons, (QStringList{"Delete", "Cancel"}));
        }
        // Time for the resolving task to finish. It also lets an unwanted decision arrive in the
        // rows that expect none.
        f.settle();
        f.settle();
        EXPECT_EQ(f.controller.decisions, row.sent);
        EXPECT_FALSE(f.prompts->isPresentingAccountChangePrompt());
    }
}

TEST(SyncPrompts, ASecondChangeWhileTheAlertIsOpenIsDropped)
{
    SyncPromptsFixture f;
    f.answers = {1002};
    // Runs inside runAlert, so the first alert is still open when the second change is presented.
    // That call must return without showing anything.
    f.whileShown = [&] {
        EXPECT_TRUE(f.prompts->isPresentingAccountChangePrompt());
        f.prompts->presentAccountChangePrompt(PendingAccountChange::signedOut(std::nullopt));
        // The first change was already taken out of the published value when its alert opened.
        EXPECT_FALSE(f.controller.prompt.value().has_value());
    };
    f.controller.prompt.set(PendingAccountChange::switched(QStringLiteral("a"), QStringLiteral("b")));
    f.prompts->presentAccountChangePrompt(*f.controller.prompt.value());
    EXPECT_EQ(f.shown.size(), 1);
}

TEST(SyncPrompts, AFailedResolveIsShown)
{
    SyncPromptsFixture f;
    f.controller.resolveError = platform::Error(QStringLiteral("Test"), 7, QStringLiteral("The engine said no"));
    // The first answer keeps the data and the second dismisses the error alert that follows.
    f.answers = {1000, 1000};
    f.prompts->presentAccountChangePrompt(PendingAccountChange::signedOut(QStringLiteral("me")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return f.shown.size() == 2; }));
    EXPECT_EQ(f.shown[0].buttons[0], QStringLiteral("Keep on This Device"));
    EXPECT_EQ(f.shown[1].message, QStringLiteral("Couldn't Apply Your Choice"));
    EXPECT_EQ(f.shown[1].informativeText, QStringLiteral("The engine said no"));
    // One entry means that the failed choice was sent once and not tried again.
    EXPECT_EQ(f.controller.decisions, QList<LocalDataDecision>{LocalDataDecision::keep});
}

TEST(SyncPrompts, SyncOrPurgeResetsOrNot)
{
    struct Row {
        int answer;
        QList<bool> resets;
    };
    // The flag passed to resetSync says whether local data is deleted: 1000 resets and keeps it,
    // 1001 resets and deletes it. Cancel (1002) and closing (-1) do not reset.
    for (const Row& row : std::vector<Row>{{1000, {false}}, {1001, {true}}, {1002, {}}, {-1, {}}}) {
        SyncPromptsFixture f;
        f.answers = {row.answer};
        f.prompts->askSyncOrPurgeLocalData();
        f.settle();
        f.settle();
        EXPECT_EQ(f.controller.resets, row.resets) << row.answer;
    }
}

TEST(SyncPrompts, TheRealAlertAnswersEscapeWithItsEscapeButton)
{
    AlertContent alert;
    alert.message = QStringLiteral("Sync Account Changed");
    alert.buttons = {QStringLiteral("Merge"), QStringLiteral("Delete from This Device"), QStringLiteral("Later")};
    alert.destructiveButton = 1;
    alert.escapeButton = 2;
    QStringList seenButtons;
    // Queued beforehand because runAlertModally blocks. The timer fires inside the alert's own
    // event loop and ends it; without it the call would wait forever.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        for (QAbstractButton* b : box->buttons())
            seenButtons << b->text();
        // Escape must give the same answer as pressing the button at `escapeButton`: 1000 + 2.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(runAlertModally(alert), 1002);
    EXPECT_EQ(seenButtons.size(), 3);

    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        // The button is found by its text, since the box may arrange its buttons differently. The
        // answer must still follow the position in `alert.buttons`: 1000 + 1.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Delete from This Device"))
                b->click();
    });
    EXPECT_EQ(runAlertModally(alert), 1001);
}

TEST(SyncPrompts, DeletingTooLargeItemsRemovesOnlyTheNamedOnes)
{
    PersistenceController store(QStringLiteral("SyncPromptsDelete"), QStringLiteral("/dev/null"));
    store.setupContainerAndWait();
    auto& context = *store.viewContext();
    for (const char* record : {"big", "small", ""}) {
        platform::ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", QString::fromUtf8(record));
        // The third item gets no record ID, like an item that was never uploaded. It is there to
        // show that an empty name does not match it.
        if (*record)
            item->setValue("recordID", QString::fromUtf8(record));
    }
    context.save();
    auto remaining = [&] {
        QStringList texts;
        for (const platform::ObjectPtr& item : context.fetch(platform::FetchRequest(PasteItem::entityName)))
            texts << item->value("text").toString();
        // The fetch asks for no order, so the texts are sorted to make the comparison stable.
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    struct Row {
        QStringList names;
        int deleted;
        QStringList left;
    };
    // The rows share one store and run in order. The first asks for an unknown and an empty name
    // and removes nothing, so all three items remain for the second, which removes "big" and
    // leaves two.
    for (const Row& row : std::vector<Row>{{{"unknown", ""}, 0, {"", "big", "small"}}, {{"big"}, 1, {"", "small"}}}) {
        // Optional, so that "not reported yet" differs from a reported count of 0.
        std::optional<int> result;
        deleteOversizedItems(store, row.names, [&](int n) { result = n; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, row.deleted);
        // Refreshed before reading, so that the view context does not answer from objects it
        // loaded before the deletion.
        context.refreshAllObjects();
        EXPECT_EQ(remaining(), row.left);
    }
}
