// The history clean-up scheduler with an injected clock, and the retention
// choices.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Shell/HistoryCleanupScheduler.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

namespace {

// Every fixture's clock starts at this fixed instant, so the ages in the rows are exact offsets
// and the edge at one hour does not hang on how long a test takes.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// The scheduler gets two callables that point back into the fixture: its clock reads now and its
// clean-up only counts in runs. A test therefore moves time by assigning now, and no history is
// touched. Because both capture this, a fixture must stay where it was built.
struct HistoryCleanupFixture {
    HistoryCleanupFixture()
    {
        // The counter gives each fixture a suite name of its own, so a last run or retention
        // stored by one row is not seen by the next.
        static int n = 0;
        defaults = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.cleanup.%1").arg(++n));
        scheduler = std::make_unique<HistoryCleanupScheduler>(defaults, [this] { return now; }, [this] { ++runs; });
    }
    std::optional<QDateTime> lastRun() const { return defaults->date(HistoryCleanupScheduler::lastCleanupKey); }

    std::shared_ptr<platform::UserDefaults> defaults;
    QDateTime now = kNow;
    int runs = 0;
    // Declared last, hence destroyed first, while the members its callables use still exist.
    std::unique_ptr<HistoryCleanupScheduler> scheduler;
};

} // namespace

TEST(HistoryCleanup, RunIfDueByTheLastRun)
{
    struct Row {
        const char* what;
        QVariant lastRun; // stored under lastHistoryCleanupDate
        bool runs;
    };
    // The limit is inclusive: 59 minutes is 3540 s and too early, 3600 s is due. A date in the
    // future counts as due, so a clock set back does not block clean-ups until it catches up. A
    // value that is no date is treated like none.
    const std::vector<Row> rows{
        {"never ran", QVariant(), true},
        {"59 minutes ago", kNow.addSecs(-59 * 60), false},
        {"just now", kNow, false},
        {"exactly 3600 s ago", kNow.addSecs(-3600), true},
        {"a day ago", kNow.addDays(-1), true},
        {"a day in the future (clock set back)", kNow.addDays(1), true},
        {"not a date", QStringLiteral("yesterday"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HistoryCleanupFixture f;
        // Stored before start(), which makes the due check itself.
        f.defaults->set(HistoryCleanupScheduler::lastCleanupKey, row.lastRun);
        f.scheduler->start();
        EXPECT_EQ(f.runs, row.runs ? 1 : 0);
        if (row.runs)
            EXPECT_EQ(f.lastRun(), kNow);
    }
}

TEST(HistoryCleanup, NothingBeforeStartAndOnlyOneStart)
{
    HistoryCleanupFixture f;
    // Had this call recorded a date, the start() below would find a run just made and skip its
    // own.
    f.scheduler->runIfDue();
    EXPECT_EQ(f.runs, 0);
    EXPECT_FALSE(f.lastRun());
    f.scheduler->start();
    EXPECT_EQ(f.runs, 1);
    // Two hours on, a run is due, so the unchanged count comes from start() doing nothing and not
    // from the hour.
    f.now = kNow.addSecs(7200);
    f.scheduler->start();
    EXPECT_EQ(f.runs, 1) << "a second start performs no due check";
    f.scheduler->runIfDue();
    EXPECT_EQ(f.runs, 2);
    // One observer: a retention change runs once.
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 7);
    EXPECT_EQ(f.runs, 3);
}

TEST(HistoryCleanup, ARetentionChangeRunsAtOnce)
{
    HistoryCleanupFixture f;
    // Set before start(), so the single run that follows is the due check and not a reaction to
    // this change.
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 7);
    f.scheduler->start();
    ASSERT_EQ(f.runs, 1);

    // 600 s is well short of the hour, so a due check alone would not run here.
    f.now = kNow.addSecs(600);
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 30);
    EXPECT_EQ(f.runs, 2) << "the hour does not apply";
    EXPECT_EQ(f.lastRun(), f.now);

    f.defaults->setBool(QStringLiteral("showStatusItem"), false);
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 30);
    EXPECT_EQ(f.runs, 2) << "other keys and an unchanged value do nothing";

    f.defaults->remove(HistoryCleanupScheduler::retentionKey);
    EXPECT_EQ(f.runs, 3) << "removing the key is a change";
    // With no manual flag, 30, no value and the text "7" all give 30 days from retentionDays(),
    // yet both steps run the clean-up: what counts is the stored value, not the resulting days.
    f.defaults->setString(HistoryCleanupScheduler::retentionKey, QStringLiteral("7"));
    EXPECT_EQ(f.runs, 4);
}

TEST(HistoryCleanup, RetentionDays)
{
    struct Row {
        const char* what;
        QVariant stored;
        QVariant manualFlag;
        qint64 days;
    };
    // A stored integer wins over the flag, even when it is 0 or negative. The flag matters when
    // nothing is stored, turning the default of 30 into 0.
    const std::vector<Row> rows{
        {"nothing stored", QVariant(), QVariant(), 30},
        {"nothing stored, manual by default", QVariant(), true, 0},
        {"one week", qint64(7), true, 7},
        {"manually", qint64(0), QVariant(), 0},
        {"negative kept", qint64(-3), QVariant(), -3},
        {"not an integer", QStringLiteral("7"), QVariant(), 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HistoryCleanupFixture f;
        f.defaults->set(HistoryCleanupScheduler::retentionKey, row.stored);
        f.defaults->set(QStringLiteral("historyRetentionDefaultsToManual"), row.manualFlag);
        EXPECT_EQ(HistoryCleanupScheduler::retentionDays(*f.defaults), row.days);
    }
}

TEST(HistoryCleanup, TheRetentionChoices)
{
    QStringList titles;
    QList<int> dayCounts;
    for (HistoryRetentionOption option : allHistoryRetentionOptions()) {
        titles << title(option);
        dayCounts << days(option);
    }
    EXPECT_EQ(dayCounts, (QList<int>{1, 2, 3, 7, 14, 30, 60, 180, 365, 0}));
    EXPECT_EQ(titles.first(), QStringLiteral("After One Day"));
    EXPECT_EQ(titles.last(), QStringLiteral("Manually"));
}

TEST(HistoryCleanup, TheRemovalKeepsItemsWithinTheRetention)
{
    PersistenceController store(QStringLiteral("HistoryCleanupRemoval"), QStringLiteral("/dev/null"));
    store.setupContainerAndWait();
    auto& context = *store.viewContext();
    // The real time, not kNow, since the removal below is handed no clock.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int age : {1, 10, 40}) {
        platform::ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", QString::number(age));
        item->setValue("timestamp", now.addDays(-age));
        item->setValue("updateDate", now.addDays(-age));
    }
    context.save();
    auto count = [&] { return context.count(platform::FetchRequest(PasteItem::entityName)); };

    HistoryCleanupFixture f;
    // If 0 were read as an age limit, all three items would go and the count would end at 0
    // instead of 2.
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 0);
    removeItemsOlderThanRetention(store, *f.defaults);
    // Now only the item aged 40 days is past the limit; those of 1 and 10 days stay.
    f.defaults->setInteger(HistoryCleanupScheduler::retentionKey, 30);
    removeItemsOlderThanRetention(store, *f.defaults);
    EXPECT_TRUE(testsupport::waitUntil([&] { return count() == 2; })) << count();
}
