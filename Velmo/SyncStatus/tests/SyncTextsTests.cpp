/*
 * Checks the wording of sync texts: the age of the last sync, the summary of a relationship
 * repair, two errors and the account-change alerts. The age tests pass in both the last sync time
 * and the current time, so results don't hang on when they run. The summary tests turn a set of
 * counts into lines joined by newlines. Language and number format are separate inputs: the
 * fixture pins the language, while a locale argument formats numbers and dates.
 */
#include "Velmo/SyncStatus/SyncTexts.h"

#include "Platform/Core/Localization.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace SyncTexts;

namespace {

// Clearing the language in TearDown keeps this choice from reaching tests that run later in the
// same process.
class SyncTextsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")}); }
    void TearDown() override { platform::localization::setPreferredLanguages(std::nullopt); }
    const QLocale english{QLocale::English, QLocale::UnitedStates};
};

} // namespace

// The unit is picked from the exact age, so 59.999 s still counts as seconds and 3599.6 s still as
// minutes. The number then comes from the age rounded to whole seconds and divided without
// rounding up: 119.6 becomes 120, so 2 minutes; 3599.6 becomes 3600, so 60 minutes; 7199.4 becomes
// 7199, so 1 hour; 86399.7 becomes 86400, so 24 hours. Rounding the quotient instead would turn
// 7199.4 s into 2 hours. A last sync 10 s in the future reads like a fresh one.
TEST_F(SyncTextsTest, LastSyncTextByAge)
{
    const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), Qt::UTC);
    struct Case { double secondsAgo; const char* expected; };
    const Case cases[] = {
        {0, "A few seconds ago"},
        {59.4, "A few seconds ago"},
        {59.999, "A few seconds ago"},
        {60, "1 minute ago"},
        {119.6, "2 minutes ago"},
        {3599.6, "60 minutes ago"},
        {3600, "1 hour ago"},
        {7199.4, "1 hour ago"},
        {86399.7, "24 hours ago"},
        {-10, "A few seconds ago"},
    };
    for (const auto& c : cases) {
        // Steps back in milliseconds because `addSecs` takes whole seconds and would lose
        // fractions such as the .6 in 119.6.
        const QDateTime last = now.addMSecs(-qint64(c.secondsAgo * 1000));
        EXPECT_EQ(lastSyncText(last, now, english), QString::fromUtf8(c.expected)) << c.secondsAgo;
    }
}

TEST_F(SyncTextsTest, LastSyncTextFromADayOnIsTheShortDateAndTime)
{
    const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), Qt::UTC);
    // Exactly 86400 s is the first age that leaves the relative wording; compare 86399.7 s, which
    // still gives "24 hours ago". The second value is 40 days.
    for (qint64 secondsAgo : {86400, 86400 * 40}) {
        const QDateTime last = now.addSecs(-secondsAgo);
        const QString text = lastSyncText(last, now, english);
        // The times are built in UTC but shown in local time, so the hour, and even the day,
        // depend on the machine's zone. The expected text is therefore computed with the same
        // conversion instead of being spelled out.
        EXPECT_EQ(text, english.toString(last.toLocalTime(), QLocale::ShortFormat));
        EXPECT_FALSE(text.contains(QStringLiteral("ago"))) << text.toStdString();
        // US short form: month/day/two-digit year, then the time.
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("^\\d{1,2}/\\d{1,2}/\\d{2}")))) << text.toStdString();
    }
}

TEST_F(SyncTextsTest, LastSyncTextNever)
{
    EXPECT_EQ(lastSyncText(std::nullopt, QDateTime::currentDateTimeUtc(), english), QStringLiteral("Never"));
    // A default-built QDateTime is invalid yet still fills the optional, so it is a separate case
    // from `std::nullopt` and must not be treated as a date.
    EXPECT_EQ(lastSyncText(QDateTime(), QDateTime::currentDateTimeUtc(), english), QStringLiteral("Never"));
}

TEST_F(SyncTextsTest, LastSyncTextCountsInAnotherLocale)
{
    // Without a German table the English text stays, with the locale's digits.
    const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), Qt::UTC);
    // 1800 s are 30 minutes. Only the locale argument is German; the language pinned in SetUp
    // stays English.
    EXPECT_EQ(lastSyncText(now.addSecs(-1800), now, QLocale(QLocale::German)), QStringLiteral("30 minutes ago"));
}

// The scanned line comes first and is present even at 0. Findings follow in a fixed order:
// adopted, restamped, preserved, missing targets, missing objects. A count of zero or less adds no
// line, and the "consistent" line appears when no finding is left. The scanned count is not a
// finding, so 1234 scanned with nothing else is still consistent.
TEST_F(SyncTextsTest, RepairSummaryLines)
{
    const QString scanned0 = QStringLiteral("Scanned 0 records in the sync location.");
    const QString consistent = QStringLiteral("Everything is consistent. No repairs were needed.");
    struct Case { const char* name; RelationshipRepairCounts report; QStringList expected; };
    // Designated initializers must follow the order of the struct's fields, so objects stand
    // before targets here although the text puts targets first. Noun and verb both change with the
    // number: "1 reference is waiting for its target", "6 references are waiting for their
    // targets".
    const Case cases[] = {
        {"all zero", {}, {scanned0, consistent}},
        {"only scanned", {.scannedRecords = 1234}, {QStringLiteral("Scanned 1,234 records in the sync location."), consistent}},
        {"one of each: singular", {.scannedRecords = 1, .missingLocalObjects = 1, .missingLocalTargets = 1},
         {QStringLiteral("Scanned 1 record in the sync location."),
          QStringLiteral("1 reference is waiting for its target to finish syncing."),
          QStringLiteral("1 synced record has no local copy yet.")}},
        {"only missing objects", {.missingLocalObjects = 3},
         {scanned0, QStringLiteral("3 synced records have no local copy yet.")}},
        {"only preserved", {.preservedLocalRelations = 2}, {scanned0, QStringLiteral("Kept 2 newer local changes.")}},
        {"only adopted", {.adoptedRelations = 1}, {scanned0, QStringLiteral("Reconnected 1 relationship on this device.")}},
        {"only restamped", {.restampedObjects = 4},
         {scanned0, QStringLiteral("4 items will re-upload their relationships to the sync location.")}},
        {"targets before objects",
         {.scannedRecords = 10, .missingLocalObjects = 5, .missingLocalTargets = 6},
         {QStringLiteral("Scanned 10 records in the sync location."),
          QStringLiteral("6 references are waiting for their targets to finish syncing."),
          QStringLiteral("5 synced records have no local copy yet.")}},
        {"every line",
         {.scannedRecords = 9, .adoptedRelations = 1, .restampedObjects = 2, .preservedLocalRelations = 3,
          .missingLocalObjects = 4, .missingLocalTargets = 5},
         {QStringLiteral("Scanned 9 records in the sync location."),
          QStringLiteral("Reconnected 1 relationship on this device."),
          QStringLiteral("2 items will re-upload their relationships to the sync location."),
          QStringLiteral("Kept 3 newer local changes."),
          QStringLiteral("5 references are waiting for their targets to finish syncing."),
          QStringLiteral("4 synced records have no local copy yet.")}},
        {"negative counts are no findings", {.adoptedRelations = -1, .missingLocalObjects = -2}, {scanned0, consistent}},
    };
    for (const auto& c : cases) {
        const QString text = relationshipRepairSummary(c.report, english);
        // `join` puts newlines between lines but none after the last, and the summary must do the
        // same.
        EXPECT_EQ(text, c.expected.join(QLatin1Char('\n'))) << c.name;
        EXPECT_FALSE(text.endsWith(QLatin1Char('\n'))) << c.name;
    }
}

TEST_F(SyncTextsTest, ErrorsAndAccountTextsNameNoPlatformService)
{
    const auto unavailable = SyncUnavailableError::make();
    EXPECT_EQ(unavailable.localizedDescription(), QStringLiteral("Sync is disabled or not ready yet."));
    // The two errors must be told apart by their `is` checks, so that a caller need not compare
    // descriptions.
    EXPECT_TRUE(SyncUnavailableError::is(unavailable));
    EXPECT_FALSE(RelationshipRepairInProgressError::is(unavailable));
    const auto busy = RelationshipRepairInProgressError::make();
    EXPECT_EQ(busy.localizedDescription(), QStringLiteral("Relationship repair is already in progress."));
    EXPECT_TRUE(RelationshipRepairInProgressError::is(busy));

    using C = PendingAccountChange::Case;
    EXPECT_EQ(accountChangeAlertTitle(C::signedOut), QStringLiteral("Signed Out of the Sync Location"));
    EXPECT_EQ(accountChangePrimaryActionTitle(C::encryptedDataReset), QStringLiteral("Upload Again"));
    EXPECT_EQ(accountChangePrimaryActionTitle(C::switched), QStringLiteral("Merge into Current Account"));
    EXPECT_EQ(accountChangePrimaryActionTitle(C::signedOut), QStringLiteral("Keep on This Device"));
    // Sets all six counts to 1, so that the summary holds each of its optional lines and the word
    // search below covers them.
    const RelationshipRepairCounts everything{1, 1, 1, 1, 1, 1};
    QStringList texts{relationshipRepairSummary(everything, english)};
    // The texts for all three account changes are searched as well, since the wording must stay
    // neutral about which service holds the data.
    for (C c : {C::switched, C::signedOut, C::encryptedDataReset})
        texts << accountChangeAlertTitle(c) << accountChangeAlertMessage(c);
    for (const QString& t : texts) {
        EXPECT_FALSE(t.isEmpty());
        EXPECT_FALSE(t.contains(QStringLiteral("iCloud"))) << t.toStdString();
        EXPECT_FALSE(t.contains(QStringLiteral("Apple"))) << t.toStdString();
    }
}
