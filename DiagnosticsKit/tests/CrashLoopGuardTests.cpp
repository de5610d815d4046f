/*
 * Checks how a guard chooses, after an unexpected exit, between relaunching with a delay and
 * tripping, and how a stored trip is read back, reset and turned into report text. The fixture
 * pairs a fresh defaults suite with a clock the tests move: a test sets the time, reports an exit,
 * then compares the decision and the keys left in the suite. Quick exits are counted over 600
 * seconds and exits of either kind over 3600, so the offsets sit around those two windows.
 */
#include "DiagnosticsKit/CrashLoopGuard.h"

#include "Platform/Defaults/UserDefaults.h"

#include <QUuid>

#include <gtest/gtest.h>

using Keys = CrashLoopGuard::Keys;
using Decision = CrashLoopGuard::ExitDecision;
using Reason = CrashLoopGuard::TripReason;

namespace {

constexpr double kStart = 1'750'000'000; // seconds since 1970

// A guard over a fresh suite and a clock the test moves.
struct GuardFixture : ::testing::Test {
    // Must stay above guard, which binds to *suite in its initialiser, because members are
    // initialised in declaration order. The random name keeps one test's exits out of another's
    // counts.
    std::shared_ptr<platform::UserDefaults> suite =
        platform::UserDefaults::suite(QStringLiteral("crashloop.") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    double clock = kStart;
    CrashLoopGuard guard{*suite, [this] { return QDateTime::fromMSecsSinceEpoch(qint64(clock * 1000), Qt::UTC); }};

    LaunchResourceSnapshot snapshot(qint64 diskAvailable = 50'000'000'000) const
    {
        LaunchResourceSnapshot s;
        s.memoryTotalBytes = 8ull << 30;
        s.diskAvailableBytes = diskAvailable;
        return s;
    }
    QList<double> dates(const QString& key) const
    {
        QList<double> out;
        for (const QVariant& v : suite->array(key).value_or(QVariantList()))
            out << v.toDouble();
        return out;
    }
    // The offset counts from kStart, not from the previous exit. The clock moves first because the
    // guard stamps the exit with the time it reads.
    Decision exitAt(double offset, std::optional<double> uptime)
    {
        clock = kStart + offset;
        return guard.recordUnexpectedExit(uptime, snapshot());
    }
};

} // namespace

// An uptime of 10 seconds is a quick exit, yet it enters both lists: the sustained list takes
// short and long runs alike.
TEST_F(GuardFixture, FirstExitRelaunchesAfterTwoSeconds)
{
    EXPECT_EQ(exitAt(0, 10), Decision::relaunch(2));
    EXPECT_EQ(dates(Keys::quickExitDates), QList<double>{kStart});
    EXPECT_EQ(dates(Keys::sustainedExitDates), QList<double>{kStart});
    EXPECT_EQ(guard.readSnapshot(Keys::rollingResources), snapshot());
    EXPECT_FALSE(suite->object(Keys::tripped).isValid());
}

// Each quick exit in the window doubles the delay, from 2 seconds for one to 16 for four. At 660
// the entry from 100 is 560 seconds old and still counts, which makes five and trips.
TEST_F(GuardFixture, QuickExitBackOffTable)
{
    struct Row {
        double at;
        Decision decision;
    };
    // The exit at 0 has left the 600 s window by 650 s: four are counted.
    const Row rows[] = {{0, Decision::relaunch(2)},
                        {100, Decision::relaunch(4)},
                        {200, Decision::relaunch(8)},
                        {300, Decision::relaunch(16)},
                        {650, Decision::relaunch(16)},
                        {660, Decision::tripped(5, Reason::quickExits)}};
    for (const Row& row : rows)
        EXPECT_EQ(exitAt(row.at, 5), row.decision) << row.at;
    EXPECT_EQ(dates(Keys::trippedExitDates),
              (QList<double>{kStart + 100, kStart + 200, kStart + 300, kStart + 650, kStart + 660}));
}

TEST_F(GuardFixture, FiveQuickExitsTrip)
{
    QList<double> expected;
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(exitAt(i * 10, std::nullopt).trip); // unknown uptime counts as quick
        expected << kStart + i * 10;
    }
    expected << kStart + 40;
    EXPECT_EQ(exitAt(40, 1), Decision::tripped(5, Reason::quickExits));
    EXPECT_TRUE(suite->boolValue(Keys::tripped));
    EXPECT_EQ(suite->string(Keys::trippedReason), QStringLiteral("quick_exits"));
    EXPECT_EQ(dates(Keys::trippedExitDates), expected);
    EXPECT_EQ(guard.readSnapshot(Keys::trippedResources), snapshot());
    // A trip leaves the lists and the rolling snapshot.
    EXPECT_EQ(dates(Keys::quickExitDates), expected);
    EXPECT_TRUE(suite->data(Keys::rollingResources).has_value());
}

// An uptime of 45 seconds is not quick, so the delay is 0 and only the hourly count grows. At 3400
// the exit from 0 is still inside the 3600 seconds, which makes the new one the twelfth.
TEST_F(GuardFixture, TwelveLongRunsInAnHourTripAsFrequent)
{
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(exitAt(i * 300, 45), Decision::relaunch(0)) << i;
    EXPECT_EQ(exitAt(3400, 45), Decision::tripped(12, Reason::frequentExits));
    EXPECT_EQ(suite->string(Keys::trippedReason), QStringLiteral("frequent_exits"));
    EXPECT_EQ(dates(Keys::trippedExitDates).size(), 12);
}

// Ten long runs and two quick ones make twelve at 3100, while the quick count is only 2 of the 5
// it needs. The trip therefore has the frequent reason, and its stored dates are the whole hourly
// list.
TEST_F(GuardFixture, ElevenThenOneQuickTripsAsFrequent)
{
    for (int i = 0; i < 10; ++i)
        exitAt(i * 300, 45);
    EXPECT_EQ(exitAt(3000, 5), Decision::relaunch(2));   // first quick in 600 s
    EXPECT_EQ(exitAt(3100, 5), Decision::tripped(12, Reason::frequentExits));
    const QList<double> tripped = dates(Keys::trippedExitDates);
    ASSERT_EQ(tripped.size(), 12);
    EXPECT_EQ(tripped.front(), kStart);
    EXPECT_EQ(tripped.back(), kStart + 3100);
}

// A run of 30 seconds or more clears the quick list and the trip dates. The exit at 110 is thus
// the first quick one again and waits 2 seconds; with the three early entries kept it would be the
// fourth and wait 16.
TEST_F(GuardFixture, LongRunForgivesQuickExits)
{
    exitAt(0, 1);
    exitAt(10, 1);
    exitAt(20, 1);
    suite->set(Keys::trippedExitDates, QVariantList{1.0});
    EXPECT_EQ(exitAt(100, 30), Decision::relaunch(0)); // exactly 30 s is a sustained run
    EXPECT_FALSE(suite->object(Keys::quickExitDates).isValid());
    EXPECT_FALSE(suite->object(Keys::trippedExitDates).isValid());
    EXPECT_EQ(exitAt(110, 1), Decision::relaunch(2));
}

// An entry counts while its age is strictly below the window: 600 seconds is out, 599.5 is in. The
// one quick entry left and the new exit make two, hence the delay of 4.
TEST_F(GuardFixture, EntryExactlyOneWindowOldIsOut)
{
    suite->set(Keys::quickExitDates, QVariantList{kStart - 600, kStart - 599.5});
    suite->set(Keys::sustainedExitDates, QVariantList{kStart - 3600, kStart - 3599});
    EXPECT_EQ(guard.recentQuickExitDates(), QList<double>{kStart - 599.5});
    EXPECT_EQ(guard.recentSustainedExitDates(), QList<double>{kStart - 3599});
    EXPECT_EQ(exitAt(0, 1), Decision::relaunch(4));
}

// One bad element discards the whole list, the valid entry at kStart - 10 included. Had that been
// kept, the delay would be 4.
TEST_F(GuardFixture, ListWithANonNumberReadsAsEmpty)
{
    suite->set(Keys::quickExitDates, QVariantList{kStart - 10, QStringLiteral("x")});
    EXPECT_EQ(exitAt(0, 1), Decision::relaunch(2));
    EXPECT_EQ(dates(Keys::quickExitDates), QList<double>{kStart});
}

// The worst here is the lowest free disk space, so 2 GB followed by 9 GB keeps 2 GB. After the
// 4000 second jump the earlier exits are outside both windows, and the better 9 GB snapshot
// replaces the stored one.
TEST_F(GuardFixture, RollingSnapshotKeepsTheWorstOfAStreak)
{
    clock = kStart;
    guard.recordUnexpectedExit(1, snapshot(2'000'000'000));
    clock += 10;
    guard.recordUnexpectedExit(1, snapshot(9'000'000'000));
    EXPECT_EQ(guard.readSnapshot(Keys::rollingResources)->diskAvailableBytes, 2'000'000'000);

    // No exit in either window: the stored snapshot is ignored.
    clock += 4000;
    guard.recordUnexpectedExit(1, snapshot(9'000'000'000));
    EXPECT_EQ(guard.readSnapshot(Keys::rollingResources)->diskAvailableBytes, 9'000'000'000);

    // Unreadable stored data starts again from the current snapshot.
    suite->setData(Keys::rollingResources, "{");
    clock += 10;
    guard.recordUnexpectedExit(1, snapshot(7'000'000'000));
    EXPECT_EQ(guard.readSnapshot(Keys::rollingResources)->diskAvailableBytes, 7'000'000'000);
}

// The fifth exit trips at kStart + 21. The reader's clock stands at kStart + 3000, past the 600
// second window, so the report must come from the dates saved with the trip and not from a fresh
// count.
TEST_F(GuardFixture, TheAppReadsBackExactlyWhatWasWritten)
{
    for (int i = 0; i < 5; ++i) {
        clock = kStart + i * 5.25;
        guard.recordUnexpectedExit(2, snapshot(1'000'000'000));
    }
    // The app reads through its own handle on the suite, at a later time.
    auto appSuite = platform::UserDefaults::suite(suite->domainName());
    ASSERT_TRUE(appSuite);
    CrashLoopGuard reader(*appSuite, [] { return QDateTime::fromSecsSinceEpoch(qint64(kStart) + 3000, Qt::UTC); });
    const auto report = reader.tripReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->exitCount, 5);
    EXPECT_EQ(report->reason, Reason::quickExits);
    ASSERT_EQ(report->exitDates.size(), 5);
    EXPECT_EQ(report->exitDates[1].toMSecsSinceEpoch(), qint64((kStart + 5.25) * 1000));
    EXPECT_EQ(report->resourceSnapshot, snapshot(1'000'000'000));

    reader.resetTrip();
    EXPECT_FALSE(reader.tripReport());
    suite->synchronize();
    for (const QString& key : {Keys::tripped, Keys::trippedExitDates, Keys::trippedReason, Keys::trippedResources,
                               Keys::rollingResources})
        EXPECT_FALSE(suite->object(key).isValid()) << key.toStdString();
    EXPECT_EQ(dates(Keys::quickExitDates).size(), 5);

    // The lists stay: one more quick exit within 600 s trips again at once.
    clock = kStart + 30;
    // The five kept entries are 9 to 30 seconds old here, so this exit is the sixth.
    EXPECT_EQ(guard.recordUnexpectedExit(2, snapshot()), Decision::tripped(6, Reason::quickExits));
}

// With a trip flagged but its date list empty, the report is rebuilt from the quick list through
// the usual window: ages 100 and 200 stay, 700 drops out, and the stored order is kept.
TEST_F(GuardFixture, ReaderFallsBackToRecentQuickExits)
{
    suite->setBool(Keys::tripped, true);
    suite->set(Keys::trippedExitDates, QVariantList{});
    suite->set(Keys::quickExitDates, QVariantList{kStart - 100, kStart - 200, kStart - 700});
    const auto report = guard.tripReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->exitCount, 2);
    EXPECT_EQ(report->exitDates,
              (QList<QDateTime>{QDateTime::fromSecsSinceEpoch(qint64(kStart) - 100, Qt::UTC),
                                QDateTime::fromSecsSinceEpoch(qint64(kStart) - 200, Qt::UTC)}));
    EXPECT_EQ(report->reason, Reason::quickExits); // no reason stored
    EXPECT_FALSE(report->resourceSnapshot);
}

// Only a flag set to true gives a report. An unknown reason reads as quick exits, and a snapshot
// that cannot be decoded is dropped without losing the report.
TEST_F(GuardFixture, ReaderRules)
{
    EXPECT_FALSE(guard.tripReport()); // nothing tripped
    suite->setBool(Keys::tripped, false);
    EXPECT_FALSE(guard.tripReport());

    suite->setBool(Keys::tripped, true);
    suite->setString(Keys::trippedReason, QStringLiteral("something else"));
    suite->setData(Keys::trippedResources, R"({"memoryTotalBytes": 1, "memoryPressureLevel": 3})");
    auto report = guard.tripReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, Reason::quickExits);
    EXPECT_FALSE(report->resourceSnapshot); // bad snapshot: the plain crash-loop alert

    suite->setString(Keys::trippedReason, QStringLiteral("frequent_exits"));
    suite->setString(Keys::trippedResources, QStringLiteral(R"({"memoryTotalBytes": 1})")); // text, not data
    report = guard.tripReport();
    EXPECT_EQ(report->reason, Reason::frequentExits);
    EXPECT_FALSE(report->resourceSnapshot);
}

TEST(CrashLoopReport, TextGolden)
{
    CrashLoopGuard::TripReport report;
    report.exitCount = 2;
    report.reason = Reason::quickExits;
    report.exitDates = {QDateTime::fromSecsSinceEpoch(1741064767, Qt::UTC),
                        QDateTime::fromMSecsSinceEpoch(1741064800900, Qt::UTC)};
    EXPECT_EQ(CrashLoopGuard::reportText(report),
              "Velmo quit unexpectedly 2 times shortly after launch.\n"
              "Quick exit timestamps: 2025-03-04T05:06:07Z, 2025-03-04T05:06:40Z\n"
              "\n"
              "If you find Velmo crash reports, please attach them as well.");

    LaunchResourceSnapshot s;
    s.memoryTotalBytes = 17179869184;
    s.diskAvailableBytes = 4'500'000'000;
    s.diskTotalBytes = 494'384'795'648;
    s.memoryPressureLevel = LaunchResourceSnapshot::MemoryPressureLevel::warning;
    s.swapUsedBytes = 3ull << 30;
    s.swapTotalBytes = 4ull << 30;
    report.resourceSnapshot = s;
    report.reason = Reason::frequentExits;
    report.exitCount = 12;
    // An empty list removes the timestamp line, while the text still says 12, because that number
    // comes from exitCount.
    report.exitDates.clear();
    EXPECT_EQ(CrashLoopGuard::reportText(report),
              "Velmo quit unexpectedly 12 times within an hour.\n"
              "Observed system resources: Disk available: 4.50 GB / 494.38 GB, Memory pressure: warning, "
              "Swap used: 3.00 GiB / 4.00 GiB, Physical memory: 16.00 GiB\n"
              "\n"
              "If you find Velmo crash reports, please attach them as well.");

    // Only memory 0: no resources line. Disk available alone: no " / ".
    report.resourceSnapshot = LaunchResourceSnapshot{};
    EXPECT_EQ(CrashLoopGuard::reportText(report),
              "Velmo quit unexpectedly 12 times within an hour.\n\nIf you find Velmo crash reports, please attach them as well.");
    LaunchResourceSnapshot diskOnly;
    diskOnly.diskAvailableBytes = 1'000'000'000;
    report.resourceSnapshot = diskOnly;
    EXPECT_TRUE(CrashLoopGuard::reportText(report).contains("Observed system resources: Disk available: 1.00 GB\n"));
}
