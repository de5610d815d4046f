/*
 * Checks the status line for every sync state the tables list: plain text, text with progress, and
 * failure text with an error detail attached. A status goes into `statusLine` with an optional
 * progress, a ready-made last-sync text and a locale, and the status decides which of those inputs
 * show. `syncingText` and `lastSyncStatus` are also called directly and must give the same wording
 * as the full path. Expected texts are English literals, so the fixture fixes the language and
 * each locale-aware call gets a US locale.
 */
#include "Velmo/SyncStatus/SyncStatusLine.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Localization.h"
#include "StratovaCore/AccountChange.h"

#include <gtest/gtest.h>

namespace cloud = platform::cloud;
namespace code = cloud::ErrorCode;
using platform::Error;
using namespace SyncStatusLine;
using Type = SyncErrorDetail::ErrorType;

namespace {

// The preferred language is set through a free function, not held in the fixture, so it outlives a
// test unless TearDown clears it. Without the pin, the literals below would depend on the
// machine's language.
class SyncStatusLineTest : public ::testing::Test {
protected:
    void SetUp() override { platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")}); }
    void TearDown() override { platform::localization::setPreferredLanguages(std::nullopt); }
    // Supplies the digit grouping the tables expect, such as 2,500 and 1,200.
    const QLocale english{QLocale::English, QLocale::UnitedStates};
};

CloudSyncStatus failed(const Error& e) { return CloudSyncStatus::failed(CloudSyncFailure::now(e)); }

} // namespace

// A count shows only when it says something. With no total, 12 gives "received 12" but 0 gives the
// plain text. With a total above zero, even 0 shows, as 0/1,200. A total of 0 or -1 drops the
// count too, so 5 of 0 is plain "Syncing…". A count past its total is capped: 1500 of 1200 reads
// 1,200/1,200.
TEST_F(SyncStatusLineTest, SyncingTextByProgress)
{
    using P = FetchProgress;
    struct Case { std::optional<P> progress; const char* expected; };
    const Case cases[] = {
        {std::nullopt, "Syncing…"},
        {P::countingCloudRecords(2500), "Syncing\u2026 counting records 2,500"},
        {P::countingCloudRecords(0), "Syncing…"},
        {P::fetching(12, std::nullopt), "Syncing\u2026 received 12"},
        {P::fetching(0, std::nullopt), "Syncing…"},
        {P::fetching(300, 1200), "Syncing\u2026 300/1,200"},
        {P::fetching(1500, 1200), "Syncing\u2026 1,200/1,200"},
        {P::fetching(0, 1200), "Syncing\u2026 0/1,200"},
        {P::fetching(5, 0), "Syncing…"},
        {P::fetching(5, -1), "Syncing…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(syncingText(c.progress, english), QString::fromUtf8(c.expected)) << c.expected;
        // The last-sync text "x" must not leak into the line while a sync runs.
        EXPECT_EQ(statusLine(CloudSyncStatus::syncing(), c.progress, QStringLiteral("x"), english).statusText,
                  QString::fromUtf8(c.expected));
    }
}

TEST_F(SyncStatusLineTest, LineByStatus)
{
    // The same last-sync text and the same progress go to all three statuses, so each check also
    // shows what a status ignores: idle drops 3/10, syncing drops the last-sync text, and a retry
    // drops both.
    const QString last = QStringLiteral("5 minutes ago");
    const auto progress = FetchProgress::fetching(3, 10);

    const auto idle = statusLine(CloudSyncStatus::idle(), progress, last, english);
    EXPECT_EQ(idle.statusText, QStringLiteral("Last Synced: 5 minutes ago"));
    EXPECT_FALSE(idle.errorDetail);

    const auto retry = statusLine(CloudSyncStatus::waitingForRetry(), progress, last, english);
    EXPECT_EQ(retry.statusText, QStringLiteral("Connection issue, retrying automatically"));
    // There is no detail to open during a retry, so the line must not point to one.
    EXPECT_FALSE(retry.statusText.contains(QStringLiteral("Check Detail")));
    EXPECT_FALSE(retry.errorDetail);

    const auto syncing = statusLine(CloudSyncStatus::syncing(), progress, last, english);
    EXPECT_EQ(syncing.statusText, QStringLiteral("Syncing\u2026 3/10"));
    EXPECT_FALSE(syncing.errorDetail);
}

TEST_F(SyncStatusLineTest, FailureLineByCategory)
{
    const QString warn = QStringLiteral("\u26A0\uFE0F ");
    struct Case { const char* name; Error error; Type type; QString line; };
    // Quota, deleted zone, account switch and network each have their own sentence; the last four
    // rows share "Sync Failed" and differ only in type. The first row hides the quota error inside
    // a partial failure, so the type must come from the record's error, not from the outer one.
    // The two account changes also part ways: a switch is `accountChanged`, a sign-out is
    // `notAuthenticated`.
    const Case cases[] = {
        {"quota in a partial failure",
         cloud::makePartialFailure({{cloud::RecordID(QStringLiteral("a")), cloud::makeError(code::QuotaExceeded)}}),
         Type::quotaExceeded, warn + QStringLiteral("Sync storage is full, Check Detail.")},
        {"deleted zone", cloud::makeError(code::UserDeletedZone), Type::userDeletedZone,
         warn + QStringLiteral("Sync Database Deleted, Check Detail.")},
        {"account switched",
         CloudSyncAccountError{PendingAccountChange::switched(QStringLiteral("A"), QStringLiteral("B"))}.toError(),
         Type::accountChanged,
         warn + QStringLiteral("Sync paused until you choose what to do with this device's data. Check Detail.")},
        {"transient", cloud::makeError(code::NetworkFailure), Type::network,
         warn + QStringLiteral("Can't reach the sync location, retrying automatically. Check Detail.")},
        {"signed out", CloudSyncAccountError{PendingAccountChange::signedOut(std::nullopt)}.toError(),
         Type::notAuthenticated, warn + QStringLiteral("Sync Failed, Check Detail.")},
        {"too large", cloud::makeError(code::LimitExceeded), Type::limitExceeded,
         warn + QStringLiteral("Sync Failed, Check Detail.")},
        {"account unavailable", cloud::makeError(code::AccountTemporarilyUnavailable),
         Type::accountTemporarilyUnavailable, warn + QStringLiteral("Sync Failed, Check Detail.")},
        {"other", Error(QStringLiteral("Elsewhere"), 7, QStringLiteral("broken")), Type::other,
         warn + QStringLiteral("Sync Failed, Check Detail.")},
    };
    for (const auto& c : cases) {
        const auto line = statusLine(failed(c.error), std::nullopt, QStringLiteral("x"), english);
        EXPECT_EQ(line.statusText, c.line) << c.name;
        // Fatal, because the next lines dereference the optional.
        ASSERT_TRUE(line.errorDetail) << c.name;
        EXPECT_EQ(line.errorDetail->errorType, c.type) << c.name;
        // The message is compared with a detail built straight from the same error, so a change of
        // wording there needs no edit here.
        EXPECT_EQ(line.errorDetail->message, SyncErrorDetail(c.error).message) << c.name;
        // The route from a bare error must end in the same line as the route through a failed
        // status.
        EXPECT_EQ(lastSyncStatus(c.error, QStringLiteral("x")).statusText, c.line) << c.name;
    }
    // The warning sign is U+26A0 U+FE0F and a space.
    const auto line = statusLine(failed(cloud::makeError(code::LimitExceeded)), std::nullopt, {}, english).statusText;
    // Comparing code points shows the invisible U+FE0F, which a printed string would not. Each of
    // the three fits in one UTF-16 unit, so `left(3)` cuts none of them apart.
    EXPECT_EQ(line.left(3).toUcs4(), (QList<uint>{0x26A0, 0xFE0F, 0x20}));
}

TEST_F(SyncStatusLineTest, LastSyncedWithoutError)
{
    // Without an error the given text is used as it is, after the prefix, and no detail is
    // attached.
    const auto line = lastSyncStatus(std::nullopt, QStringLiteral("Never"));
    EXPECT_EQ(line.statusText, QStringLiteral("Last Synced: Never"));
    EXPECT_FALSE(line.errorDetail);
}
