/*
 * Checks the bounded sync log through its entries, then the text summary built from a diagnostics
 * snapshot. The log tests depend on the order of appends, since whether a progress message
 * rewrites a line or adds one is decided by what was appended just before it. The summary tests
 * split the text into lines and compare them by position, so moving or adding a line breaks them.
 */
#include "StratovaCore/CloudSyncDiagnostics.h"
#include "StratovaCore/SyncLogBuffer.h"

#include "Platform/CloudDatabase/CloudError.h"

#include <gtest/gtest.h>

using L = SyncLogEntry::Level;

TEST(SyncLogBuffer, OnlyTheNewestProgressLineIsRewritten)
{
    SyncLogBuffer log;
    const auto first = log.append(QStringLiteral("Fetched 1"), L::progress, QStringLiteral("fetch-count"));
    // The key alone decides the match: a warning may rewrite a progress line, which takes the new
    // level and text but keeps its id and date.
    const auto second = log.append(QStringLiteral("Fetched 2"), L::warning, QStringLiteral("fetch-count"));
    ASSERT_EQ(log.entries().size(), 1);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.date, first.date);
    EXPECT_EQ(log.entries().last(), second);
    EXPECT_EQ(second.level, L::warning);

    // A line without a key also ends the run, so "Fetched 3" becomes the third line and "Fetched
    // 2" stays as it was.
    log.append(QStringLiteral("plain"), L::info, std::nullopt);
    log.append(QStringLiteral("Fetched 3"), L::progress, QStringLiteral("fetch-count"));
    EXPECT_EQ(log.entries().size(), 3);

    // A different key ends the run too: "J" is the fourth line and "K again" the fifth.
    log.append(QStringLiteral("J"), L::progress, QStringLiteral("J"));
    log.append(QStringLiteral("K again"), L::progress, QStringLiteral("fetch-count"));
    EXPECT_EQ(log.entries().size(), 5);

    // The key starts a new line after a clear, as the one it pointed to is gone.
    log.removeAll();
    log.append(QStringLiteral("after clear"), L::progress, QStringLiteral("fetch-count"));
    EXPECT_EQ(log.entries().size(), 1);
}

TEST(SyncLogBuffer, CapacityDropsTheOldestAndKeepsTheIndex)
{
    SyncLogBuffer log;
    // The messages run from "0" to "500", one more than fits, so just "0" is dropped.
    for (int i = 0; i < 501; ++i)
        log.append(QString::number(i), L::info, std::nullopt);
    ASSERT_EQ(log.entries().size(), 500);
    EXPECT_EQ(log.entries().first().message, QStringLiteral("1"));
    EXPECT_EQ(log.entries().last().message, QStringLiteral("500"));

    // The buffer is already full, so this line lands at position 500 and moves to 499 when the
    // front line goes. The next append must find it at 499 to rewrite it.
    log.append(QStringLiteral("k1"), L::progress, QStringLiteral("K"));
    ASSERT_EQ(log.entries().size(), 500);
    log.append(QStringLiteral("k2"), L::progress, QStringLiteral("K"));
    ASSERT_EQ(log.entries().size(), 500);
    EXPECT_EQ(log.entries()[499].message, QStringLiteral("k2"));
}

namespace {
// The entitlement, sync user, deletion count, last sync and last failure are unset and the lists
// are empty, which leaves the summary at its shortest.
CloudSyncDiagnostics minimal()
{
    return CloudSyncDiagnostics(QStringLiteral("CoreData"),
                                {QStringLiteral("iCloud.app.velmo.Velmo"), CloudSyncEnvironment::development,
                                 QStringLiteral("Velmo"), std::nullopt},
                                std::nullopt, CloudSyncStatus::waitingForRetry(), true, false, 3, std::nullopt,
                                std::nullopt, std::nullopt, {}, std::nullopt, {});
}
} // namespace

// An unset deletion count gets no line at all, whereas a count of 0 prints one in the full
// summary. An unset user or last sync still prints, as "unknown" or "never".
TEST(CloudSyncDiagnostics, MinimalSummaryHasTenLines)
{
    const QStringList lines = minimal().summary().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[4], QStringLiteral("Sync user: unknown"));
    EXPECT_EQ(lines[6], QStringLiteral("Status: waiting for retry"));
    EXPECT_EQ(lines[7], QStringLiteral("Change token: none"));
    EXPECT_EQ(lines[9], QStringLiteral("Last sync: never"));
}

TEST(CloudSyncDiagnostics, FullSummary)
{
    // The one-digit hour and minute show that times are padded with zeros.
    const QDateTime when = QDateTime(QDate(2026, 12, 15), QTime(9, 7, 39), Qt::UTC);
    // The random id is safe to use here because the summary does not print it.
    const auto failure = CloudSyncFailure(platform::cloud::makeError(platform::cloud::ErrorCode::NotAuthenticated,
                                                                     QStringLiteral("Not signed in")),
                                          when, QUuid::createUuid());
    CloudSyncDiagnostics d(QStringLiteral("CoreData"),
                           {QStringLiteral("c"), CloudSyncEnvironment::development, QStringLiteral("Z"), QStringLiteral("_u")},
                           CloudSyncEnvironment::production, CloudSyncStatus::failed(failure), false, true, 0, 0, when,
                           failure, {{QStringLiteral("rec"), QString(), when}},
                           PendingAccountChange::signedOut(std::nullopt), {QStringLiteral("upload-only")});
    const QStringList lines = d.summary().split(QLatin1Char('\n'));
    // The configured environment differs from the entitlement, so a note about it comes ahead of
    // the caller's own "upload-only" note. The failed record has an empty text, which leaves its
    // line ending in the dash and a space.
    const QStringList expected{
        QStringLiteral("Engine: CoreData"),
        QStringLiteral("Container: c"),
        QStringLiteral("Environment: Development (entitlement: Production)"),
        QStringLiteral("Zone: Z"),
        QStringLiteral("Sync user: _u"),
        QStringLiteral("Running: no"),
        QStringLiteral("Status: failed (requiresUserAction): Not signed in"),
        QStringLiteral("Change token: yes"),
        QStringLiteral("Pending uploads: 0"),
        QStringLiteral("Pending deletions: 0"),
        QStringLiteral("Last sync: 2026-12-15T09:07:39Z"),
        QStringLiteral("Last failure: 2026-12-15T09:07:39Z requiresUserAction Not signed in"),
        QStringLiteral("Waiting for the user's decision: signed out of sync account unknown"),
        QString::fromUtf8("Failed record: rec \u2014 "),
        QStringLiteral("Note: Configured environment Development differs from the signed entitlement Production"),
        QStringLiteral("Note: upload-only"),
    };
    EXPECT_EQ(lines, expected);

    // Qt treats a null and an empty string as equal, so the record's null text may come back as an
    // empty one.
    const auto json = d.failedRecords.first().toJson();
    EXPECT_EQ(CloudSyncDiagnostics::FailedRecord::fromJson(json), d.failedRecords.first());
    EXPECT_THROW(CloudSyncDiagnostics::FailedRecord::fromJson(platform::json::parse<platform::json::Ordered>(R"({"recordName":"x","date":1})")),
                 platform::Error);
}

TEST(CloudSyncDiagnostics, MatchingEntitlementAddsNoNote)
{
    CloudSyncDiagnostics d(QStringLiteral("E"), {QStringLiteral("c"), CloudSyncEnvironment::production, QStringLiteral("Z"), {}},
                           CloudSyncEnvironment::production, CloudSyncStatus::idle(), false, false, 0, std::nullopt,
                           std::nullopt, std::nullopt, {}, std::nullopt, {QStringLiteral("a"), QStringLiteral("b")});
    // With equal environments the caller's notes stay as given and in order, though the
    // entitlement is still printed.
    EXPECT_EQ(d.notes, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(d.summary().contains(QStringLiteral("Environment: Production (entitlement: Production)")));
}
