/*
 * Checks when a relationship repair may start, how it ends and what state it leaves behind. Most
 * tests give RelationshipRepairEntry the callbacks of a FakeSync, whose repair waits on an event,
 * so a test can inspect the entry or change the settings in the middle of a run. DrivenTask holds
 * the running repair, and its take() returns the report or throws the error. The last test repairs
 * links in the fixture's store after a sync with its cloud.
 */
#include "Velmo/SyncStatus/RelationshipRepairEntry.h"

#include "SyncedStoreFixture.h"

#include <gtest/gtest.h>

using platform::DrivenTask;
using platform::Error;
using platform::TaskContext;
using syncedstore::await;
using syncedstore::SyncedStore;

namespace {

// Waits for the task and returns the platform::Error it ended with. Success is recorded as a test
// failure and gives a default Error, so the caller's checks still run. Other exception types pass
// through.
template<typename T>
Error failureOf(DrivenTask<T>& task)
{
    EXPECT_TRUE(task.waitFinished(30000));
    try {
        task.take();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the task succeeded";
    return Error();
}

// Takes a bare task and keeps its driver alive until the task has ended.
Error failureOf(QCoro::Task<RelationshipRepairReport> task)
{
    DrivenTask<RelationshipRepairReport> driven(std::move(task));
    return failureOf(driven);
}

// A repair that runs until the test lets it end, honouring cancellation.
class FakeSync {
public:
    // The callbacks capture `this`, so the FakeSync must outlive the entry; the tests declare it
    // first for that reason. They read the fields when called, so a change made during a repair is
    // seen by the entry's next check.
    RelationshipRepairEntry::Dependencies dependencies()
    {
        RelationshipRepairEntry::Dependencies d;
        d.isSyncEnabled = [this] { return syncEnabled; };
        d.environmentIsReady = [this] { return ready; };
        d.repair = [this](RelationshipRepairEntry::OnProgress onProgress, TaskContext context) -> QCoro::Task<RelationshipRepairReport> {
            // Counted before the wait, so a count of 1 means that the repair has been entered, not
            // that it has ended.
            ++repairs;
            // Ends when the test lets it, or at once when cancelled.
            const platform::AsyncEvent finish = finished;
            // Copies of the event share their state: the test sets `finished`, a cancellation sets
            // the captured copy, and either one ends the wait below.
            const auto registration = context.token().onCancel([finish] { finish.set(); });
            co_await finish;
            // The event does not tell who set it. This check throws for a cancelled repair before
            // any progress or report goes out.
            context.checkCancellation();
            if (onProgress)
                onProgress({5, 1, 0});
            // Thrown after the progress call, so a failing repair has already reported progress
            // once.
            if (failure)
                throw *failure;
            co_return RelationshipRepairReport{.scannedRecords = 5, .adoptedRelations = 1};
        };
        d.syncNow = [this]() -> QCoro::Task<void> {
            ++syncs;
            if (syncFails)
                throw Error(QStringLiteral("Test"), 1, QStringLiteral("round failed"));
            co_return;
        };
        return d;
    }

    bool syncEnabled = true;
    bool ready = true;
    std::optional<Error> failure;
    bool syncFails = false;
    int repairs = 0;
    int syncs = 0;
    // Stays set once set: a repair started afterwards runs through without waiting.
    platform::AsyncEvent finished;
};

} // namespace

TEST(RelationshipRepairEntry, RefusedWhileSyncIsOffOrNotReady)
{
    // Each pair breaks just one of the two conditions, so either one alone must be enough to
    // refuse.
    for (const auto& [enabled, ready] : {std::pair{false, true}, std::pair{true, false}}) {
        FakeSync sync;
        sync.syncEnabled = enabled;
        sync.ready = ready;
        RelationshipRepairEntry entry(sync.dependencies());
        const Error e = failureOf(entry.repairRelationships());
        EXPECT_TRUE(SyncUnavailableError::is(e)) << e.localizedDescription().toStdString();
        // A refusal must not leave the flag up, and the repair callback must not have been
        // reached.
        EXPECT_FALSE(entry.isRelationshipRepairInProgress().value());
        EXPECT_EQ(sync.repairs, 0);
    }
}

TEST(RelationshipRepairEntry, ASecondRepairFailsWhileTheFirstGoesOn)
{
    FakeSync sync;
    RelationshipRepairEntry entry(sync.dependencies());
    QList<RelationshipRepairProgress> progress;
    DrivenTask<RelationshipRepairReport> first(entry.repairRelationships([&](const RelationshipRepairProgress& p) { progress << p; }));
    // The flag must be up while the first repair still waits on the event, since a second call is
    // judged in that state.
    EXPECT_TRUE(entry.isRelationshipRepairInProgress().value());
    EXPECT_TRUE(entry.hasRepairTask());

    const Error second = failureOf(entry.repairRelationships());
    EXPECT_TRUE(RelationshipRepairInProgressError::is(second));
    EXPECT_EQ(second.localizedDescription(), QStringLiteral("Relationship repair is already in progress."));

    sync.finished.set();
    ASSERT_TRUE(first.waitFinished(30000));
    EXPECT_EQ(first.take(), (RelationshipRepairReport{.scannedRecords = 5, .adoptedRelations = 1}));
    EXPECT_EQ(progress, (QList<RelationshipRepairProgress>{{5, 1, 0}}));
    // Still 1: the refused second call never reached the callback and did not disturb the first.
    EXPECT_EQ(sync.repairs, 1);
    EXPECT_EQ(sync.syncs, 1) << "restamped objects upload with the sync that follows";
    EXPECT_FALSE(entry.isRelationshipRepairInProgress().value());
    EXPECT_FALSE(entry.hasRepairTask());
}

TEST(RelationshipRepairEntry, SwitchingSyncOffDuringARepairEndsItCancelled)
{
    FakeSync sync;
    RelationshipRepairEntry entry(sync.dependencies());
    DrivenTask<RelationshipRepairReport> running(entry.repairRelationships());
    // Waits until the repair is inside the callback, so that the cancellation hits running work.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sync.repairs == 1; }));
    // The switch cancels first, then writes the setting.
    entry.cancelRepair();
    sync.syncEnabled = false;
    const Error e = failureOf(running);
    EXPECT_TRUE(platform::isCancellation(e));
    EXPECT_FALSE(entry.isRelationshipRepairInProgress().value());
    EXPECT_FALSE(entry.hasRepairTask());
    // A cancelled repair must not start the sync that follows a successful one.
    EXPECT_EQ(sync.syncs, 0);

    // And a new repair can start.
    sync.syncEnabled = true;
    // Lets the new repair end without a further signal; its 5 scanned records come from the fake's
    // fixed report.
    sync.finished.set();
    EXPECT_EQ(await(entry.repairRelationships()).scannedRecords, 5);
}

TEST(RelationshipRepairEntry, OutcomesAfterTheEngineHasAnswered)
{
    struct Row {
        const char* name;
        std::optional<Error> engineFailure;
        bool syncFails;
        // Changed while the repair runs.
        bool syncEnabledAtEnd;
        bool readyAtEnd;
        // How the task must end: with a report, with the engine's own error, or with a
        // cancellation.
        enum { report, engineError, cancelled } outcome;
    };
    const Error broken(QStringLiteral("Test"), 7, QStringLiteral("store broke"));
    // The second and third rows throw the same error with code 7. With sync still on, the caller
    // gets code 7; with sync off by then, the caller gets a cancellation instead.
    const Row rows[] = {
        {"a failed sync afterwards is ignored", std::nullopt, true, true, true, Row::report},
        {"the engine's failure passes on", broken, false, true, true, Row::engineError},
        {"a failure after sync went off reads as cancelled", broken, false, false, true, Row::cancelled},
        {"sync off by the end drops the report", std::nullopt, false, false, true, Row::cancelled},
        {"unready by the end drops the report", std::nullopt, false, true, false, Row::cancelled},
    };
    for (const Row& row : rows) {
        FakeSync sync;
        sync.failure = row.engineFailure;
        sync.syncFails = row.syncFails;
        RelationshipRepairEntry entry(sync.dependencies());
        DrivenTask<RelationshipRepairReport> running(entry.repairRelationships());
        // The repair was started with both settings true, so these changes test the check made
        // after the engine has answered, not the one at the start.
        sync.syncEnabled = row.syncEnabledAtEnd;
        sync.ready = row.readyAtEnd;
        sync.finished.set();
        ASSERT_TRUE(running.waitFinished(30000)) << row.name;
        // Keeps the exception, so that an unexpected success and a wrong error are both judged in
        // the switch below.
        std::optional<Error> error;
        try {
            running.take();
        } catch (const Error& e) {
            error = e;
        }
        switch (row.outcome) {
        case Row::report: EXPECT_FALSE(error) << row.name; break;
        // value_or keeps a missing error from being dereferenced; the comparison then fails on the
        // default error's code.
        case Row::engineError: EXPECT_EQ(error.value_or(Error()).code(), 7) << row.name; break;
        case Row::cancelled: EXPECT_TRUE(error && platform::isCancellation(*error)) << row.name; break;
        }
        // Whatever the outcome, the entry must be free again, or no later repair could start.
        EXPECT_FALSE(entry.isRelationshipRepairInProgress().value()) << row.name;
        EXPECT_FALSE(entry.hasRepairTask()) << row.name;
    }
}

TEST(RelationshipRepairEntry, SummaryOfAReport)
{
    // The overload for a report must give the same text as the one for plain counts, here 1200
    // scanned and 3 missing.
    EXPECT_EQ(SyncTexts::relationshipRepairSummary(RelationshipRepairReport{.scannedRecords = 1200, .missingLocalObjects = 3},
                                                   QLocale(QLocale::English)),
              SyncTexts::relationshipRepairSummary(SyncTexts::RelationshipRepairCounts{.scannedRecords = 1200,
                                                                                       .missingLocalObjects = 3},
                                                   QLocale(QLocale::English)));
}


TEST_F(SyncedStore, BrokenLinksComeBackFromTheCloudAndNothingIsLost)
{
    {
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto list = context->insertNewObject(PasteList::entityName);
            list->setValue("name", QStringLiteral("Work"));
            for (const char* text : {"first", "second"}) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue("text", QString::fromUtf8(text));
                item->setToOne("list", list);
                auto data = context->insertNewObject(PasteItemData::entityName);
                data->setValue("data", QByteArray(text));
                data->setToOne("pasteItem", item);
            }
            context->save();
        });
    }
    // The cloud must hold the intact links before they are cut locally, because the repair takes
    // them from there.
    await(manager->syncNow());
    qint64 itemsBefore = 0;
    // The links a device may never have applied: content without its item, an item out of its list.
    unstamped([&](platform::ManagedObjectContext& c) {
        itemsBefore = c.count(PasteItem::fetchRequest());
        auto first = only(c, PasteItem::entityName, QStringLiteral("text == %@"), {QStringLiteral("first")});
        // Cuts two links of "first" and leaves "second" whole, so the test also shows that intact
        // links stay as they are.
        first->toOne("itemData")->setToOne("pasteItem", nullptr);
        first->setToOne("list", nullptr);
    });

    DrivenTask<RelationshipRepairReport> running(entry->repairRelationships());
    const Error second = failureOf(entry->repairRelationships());
    EXPECT_TRUE(RelationshipRepairInProgressError::is(second));
    ASSERT_TRUE(running.waitFinished(30000));
    const RelationshipRepairReport report = running.take();
    // At least the two cut links must come back: content to item and item to list.
    EXPECT_GE(report.adoptedRelations, 2);
    // Nothing was deleted locally, so both ends of each link must be found.
    EXPECT_EQ(report.missingLocalObjects, 0);
    EXPECT_EQ(report.missingLocalTargets, 0);
    EXPECT_FALSE(entry->isRelationshipRepairInProgress().value());

    auto context = store->newBackgroundContext();
    context->performAndWait([&] {
        // An unchanged count shows that the clips were linked again, not added a second time.
        EXPECT_EQ(context->count(PasteItem::fetchRequest()), itemsBefore);
        for (const char* text : {"first", "second"}) {
            auto item = only(*context, PasteItem::entityName, QStringLiteral("text == %@"), {QString::fromUtf8(text)});
            ASSERT_TRUE(item);
            ASSERT_TRUE(item->toOne("list")) << text;
            EXPECT_EQ(item->toOne("list")->value("name").toString(), QStringLiteral("Work"));
            ASSERT_TRUE(item->toOne("itemData")) << text;
            // The content equals the clip's own text, so a link to the wrong clip would fail here.
            EXPECT_EQ(item->toOne("itemData")->value("data").toByteArray(), QByteArray(text));
        }
    });
}
