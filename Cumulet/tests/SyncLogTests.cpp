/*
 * Checks the engine's sync log from both ends: the snapshot that syncLogEntries() returns and the
 * stream that syncLogUpdates() opens. Lines are written inside on(), which hands the engine to a
 * lambda, and the outcome is read through e(). A line that carries a progress key can be rewritten
 * in place, so the number of lines held and the number of deliveries to a subscriber may differ.
 * Assigning makeEngine() to engine gives a test an empty log to start again from.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace platform;
using synctest::await;
using synctest::EngineFixture;
using Level = SyncLogEntry::Level;
using Progress = CoreDataSyncEngine::SyncFetchProgress;

namespace {

QStringList messages(const QList<SyncLogEntry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.message;
    return out;
}

// Takes what is already queued and stops at the first empty tryNext() instead of waiting. The
// tests thus rely on a line having been delivered by the time on() returns, and a second drain
// yields only what arrived since the first.
QList<SyncLogEntry> drain(Subscription<SyncLogEntry>& subscription)
{
    QList<SyncLogEntry> out;
    while (auto entry = subscription.tryNext())
        out << *entry;
    return out;
}

} // namespace

TEST_F(EngineFixture, LateSubscriberGetsTheHeldLinesFirst)
{
    // Written before a subscription exists, so these three can reach it only as held lines.
    on([](CoreDataSyncEngine& engine) {
        for (const char* line : {"one", "two", "three"})
            engine.appendSyncLog(QString::fromLatin1(line), Level::info);
    });
    auto subscription = e().syncLogUpdates();
    on([](CoreDataSyncEngine& engine) { engine.appendSyncLog(QStringLiteral("four"), Level::info); });
    EXPECT_EQ(messages(drain(subscription)), (QStringList{"one", "two", "three", "four"}));

    // Ending one subscriber leaves the other running.
    auto other = e().syncLogUpdates();
    // This subscriber starts with the four held lines; taking them out first leaves just "five"
    // for the last check.
    drain(other);
    subscription.cancel();
    on([](CoreDataSyncEngine& engine) { engine.appendSyncLog(QStringLiteral("five"), Level::info); });
    EXPECT_EQ(messages(drain(other)), QStringList{"five"});
}

TEST_F(EngineFixture, StatusLinesRewriteOnlyTheirOwnProgressLine)
{
    auto subscription = e().syncLogUpdates();
    on([](CoreDataSyncEngine& engine) {
        // Nothing comes between the two statuses, so the second rewrites the first one's line: one
        // line held, two deliveries.
        engine.updateSyncStatus(CloudSyncStatus::syncing());
        engine.updateSyncStatus(CloudSyncStatus::waitingForRetry());
    });
    auto lines = e().syncLogEntries();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].message, QStringLiteral("Waiting for sync retry\u2026"));
    EXPECT_EQ(lines[0].level, Level::warning);
    const auto seen = drain(subscription);
    ASSERT_EQ(seen.size(), 2) << "the rewritten line reaches subscribers again";
    // A rewrite keeps id and date while message and level change, so a receiver can use the id to
    // find the line to replace.
    EXPECT_EQ(seen[1].id, seen[0].id);
    EXPECT_EQ(seen[1].date, seen[0].date);
    EXPECT_EQ(seen[0].message, QStringLiteral("Sync started"));
    EXPECT_EQ(seen[0].level, Level::progress);

    // A plain line between the two statuses makes the second start a new line.
    engine = makeEngine();
    // Five calls give four lines. The upload line stops waitingForRetry from rewriting "Sync
    // started", idle adds its own line instead of replacing the waiting one, and the second idle
    // leaves no further line.
    on([](CoreDataSyncEngine& engine) {
        engine.updateSyncStatus(CloudSyncStatus::syncing());
        engine.appendSyncLog(QStringLiteral("Uploaded 3 record(s)"), Level::info);
        engine.updateSyncStatus(CloudSyncStatus::waitingForRetry());
        engine.updateSyncStatus(CloudSyncStatus::idle());
        engine.updateSyncStatus(CloudSyncStatus::idle());
    });
    EXPECT_EQ(messages(e().syncLogEntries()),
              (QStringList{"Sync started", "Uploaded 3 record(s)", "Waiting for sync retry\u2026", "Sync finished"}));

    // Only the third argument shows up in the log text, after "Sync stopped: ".
    const Error error(QStringLiteral("test"), 1, QStringLiteral("Disk on fire"));
    on([&](CoreDataSyncEngine& engine) { engine.updateSyncStatus(CloudSyncStatus::failed(CloudSyncFailure::now(error))); });
    EXPECT_EQ(e().syncLogEntries().last().message, QStringLiteral("Sync stopped: Disk on fire"));
    EXPECT_EQ(e().syncLogEntries().last().level, Level::error);
}

TEST_F(EngineFixture, FetchProgressLines)
{
    struct Row {
        Progress progress;
        const char* message;
        const char* key;
    };
    // A total changes the wording: 0 without a total shows no number, while 0 of 500 shows
    // "0/500". A count above the total is held to it, so 600 of 500 reads "500/500".
    const Row rows[] = {
        {Progress::countingCloudRecords(0), "Counting records at the sync location\u2026", "fetch-count"},
        {Progress::countingCloudRecords(12), "Counting records at the sync location\u2026 12", "fetch-count"},
        {Progress::fetching(0, std::nullopt), "Downloading changes\u2026", "fetch"},
        {Progress::fetching(40, std::nullopt), "Downloading\u2026 received 40", "fetch"},
        {Progress::fetching(600, 500), "Downloading\u2026 500/500", "fetch"},
        {Progress::fetching(0, 500), "Downloading\u2026 0/500", "fetch"},
    };
    for (const Row& row : rows) {
        // Rows share keys, and a change of key adds a line, so each row needs an empty log for the
        // size check to hold.
        engine = makeEngine();
        on([&](CoreDataSyncEngine& engine) { engine.publishFetchProgress(row.progress); });
        const auto lines = e().syncLogEntries();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].message, QString::fromUtf8(row.message));
        EXPECT_EQ(lines[0].progressKey, QString::fromLatin1(row.key));
        EXPECT_EQ(lines[0].level, Level::progress);
    }

    // Repeated values update one line; counting then fetching gives two.
    engine = makeEngine();
    // The two kinds of progress use different keys: the count line stays at 5, the first fetch
    // starts a second line, and 7/10 rewrites 1/10.
    on([](CoreDataSyncEngine& engine) {
        engine.publishFetchProgress(Progress::countingCloudRecords(5));
        engine.publishFetchProgress(Progress::fetching(1, 10));
        engine.publishFetchProgress(Progress::fetching(7, 10));
    });
    EXPECT_EQ(messages(e().syncLogEntries()), (QStringList{"Counting records at the sync location\u2026 5", "Downloading\u2026 7/10"}));
}

TEST_F(EngineFixture, LogKeepsTheNewest500Lines)
{
    on([](CoreDataSyncEngine& engine) {
        // The keyed line goes in first, so it is the oldest; with 1 to 499 after it the log is
        // exactly full and nothing has been dropped yet.
        engine.appendSyncLog(QStringLiteral("progress"), Level::progress, QStringLiteral("upload"));
        for (int i = 1; i < 500; ++i)
            engine.appendSyncLog(QString::number(i), Level::info);
    });
    EXPECT_EQ(e().syncLogEntries().size(), 500);
    auto subscription = e().syncLogUpdates();
    EXPECT_EQ(drain(subscription).size(), 500);
    // "500" pushes out the keyed line, leaving 1 to 500. "again" then finds no line to rewrite, is
    // added as a new one and pushes out "1", so the log runs from "2" to "again".
    on([](CoreDataSyncEngine& engine) {
        engine.appendSyncLog(QStringLiteral("500"), Level::info);
        // The dropped line's key no longer rewrites anything.
        engine.appendSyncLog(QStringLiteral("again"), Level::progress, QStringLiteral("upload"));
    });
    const auto lines = e().syncLogEntries();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.first().message, QStringLiteral("2"));
    EXPECT_EQ(lines.last().message, QStringLiteral("again"));
    EXPECT_EQ(messages(drain(subscription)), (QStringList{"500", "again"})) << "drops are not sent";
}

TEST_F(EngineFixture, ClearEmptiesTheLogButKeepsSubscribers)
{
    auto existing = e().syncLogUpdates();
    on([](CoreDataSyncEngine& engine) { engine.appendSyncLog(QStringLiteral("old"), Level::info); });
    // Takes "old" out of the queue, so the final check sees only what arrives after the clear.
    drain(existing);
    e().clearSyncLog();
    auto fresh = e().syncLogUpdates();
    EXPECT_TRUE(drain(fresh).isEmpty());
    on([](CoreDataSyncEngine& engine) { engine.appendSyncLog(QStringLiteral("new"), Level::info); });
    EXPECT_EQ(messages(drain(fresh)), QStringList{"new"});
    EXPECT_EQ(messages(drain(existing)), QStringList{"new"});
}
