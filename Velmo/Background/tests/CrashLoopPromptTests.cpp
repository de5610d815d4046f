/*
 * Checks the alert shown after a crash loop and the texts and metadata made from its report. The
 * first test passes data through a settings suite: writeTrip fills it, presentIfNeeded takes the
 * record out and shows the alert, and tripRecordGone looks at the suite while the alert is still
 * open. The other tests build a TripReport by hand and need no alert.
 */
#include "BackgroundTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/Background/CrashLoopPrompt.h"

#include <QDir>

using namespace platform;
using Keys = CrashLoopGuard::Keys;

namespace {

// A snapshot where disk space is the only short resource: 1.2 GB of 500 GB is 0.24 percent, while
// memory pressure is normal. Tests change single fields of it to get the other cases.
LaunchResourceSnapshot lowDisk()
{
    LaunchResourceSnapshot s;
    // The ull suffix makes the shift 64 bits wide; 16 shifted by 30 is 17,179,869,184, too large
    // for a 32-bit int.
    s.memoryTotalBytes = 16ull << 30;
    s.diskTotalBytes = 500'000'000'000;
    s.diskAvailableBytes = 1'200'000'000;
    s.memoryPressureLevel = LaunchResourceSnapshot::MemoryPressureLevel::normal;
    return s;
}

void writeTrip(UserDefaults& suite, const QString& reason, const std::optional<LaunchResourceSnapshot>& snapshot)
{
    suite.setBool(Keys::tripped, true);
    suite.setString(Keys::trippedReason, reason);
    // Three exits, 33 and 30 seconds apart. The number of dates is what the report's exitCount of
    // 3 is checked against.
    suite.set(Keys::trippedExitDates, QVariantList{1741064767.0, 1741064800.0, 1741064830.0});
    if (snapshot)
        suite.setData(Keys::trippedResources, snapshot->toJson());
    // Written even when the trip has no snapshot of its own. Rows without one still expect the
    // "keeps quitting" title, so they would fail if the prompt took these rolling values for the
    // trip's.
    suite.setData(Keys::rollingResources, lowDisk().toJson());
    suite.synchronize();
}

// Opens the suite again by name and gives true only if none of the five keys holds a value, so one
// leftover key is enough to fail the check.
bool tripRecordGone(const QString& suiteName)
{
    auto suite = UserDefaults::suite(suiteName);
    suite->synchronize();
    for (const QString& key : {Keys::tripped, Keys::trippedExitDates, Keys::trippedReason, Keys::trippedResources,
                               Keys::rollingResources})
        if (suite->object(key).isValid())
            return false;
    return true;
}

// The box is rendered and checked for a non-null image on every run; a file is written only when
// VELMO_SCREENSHOT_DIR is set and not empty.
void saveShot(QMessageBox& box, const QString& name)
{
    const QImage shot = box.grab().toImage();
    EXPECT_FALSE(shot.isNull());
    if (const QByteArray dir = qgetenv("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        shot.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name);
}

TEST(CrashLoopPrompt, ATripGivesOneAlertOnceAndItsRecordIsGoneBeforeItShows)
{
    // Each row holds the trip to write, whether a feedback sender exists, the expected alert, and
    // the button to click by object name. The field feedback says a sender is passed in;
    // sendsFeedback says the click must call it.
    const struct {
        const char* name;
        QString reason;
        std::optional<LaunchResourceSnapshot> snapshot;
        bool feedback;
        QString title;
        QString messageStart;
        QStringList buttons;
        const char* choose;
        bool sendsFeedback;
    } rows[] = {
        {"quick exits, feedback", QStringLiteral("quick_exits"), std::nullopt, true,
         QStringLiteral("Velmo keeps quitting unexpectedly"), QStringLiteral("Velmo quit unexpectedly several times right after"),
         {QStringLiteral("Not Now"), QStringLiteral("Send Feedback")}, "feedbackButton", true},
        {"frequent exits, not now", QStringLiteral("frequent_exits"), std::nullopt, true,
         QStringLiteral("Velmo keeps quitting unexpectedly"), QStringLiteral("Velmo quit unexpectedly many times within an hour"),
         {QStringLiteral("Not Now"), QStringLiteral("Send Feedback")}, "notNowButton", false},
        {"no feedback mail yet: only Not Now", QStringLiteral("quick_exits"), std::nullopt, false,
         QStringLiteral("Velmo keeps quitting unexpectedly"), QStringLiteral("Velmo quit unexpectedly several times"),
         {QStringLiteral("Not Now")}, "notNowButton", false},
        {"low disk", QStringLiteral("quick_exits"), lowDisk(), true,
         QStringLiteral("Velmo paused restarting due to low system resources"),
         QStringLiteral("Velmo was unexpectedly terminated several times while available disk space was very low (1.2 GB remaining)"),
         {QStringLiteral("OK"), QStringLiteral("Send Feedback")}, "feedbackButton", true},
        {"low disk, OK", QStringLiteral("quick_exits"), lowDisk(), true,
         QStringLiteral("Velmo paused restarting due to low system resources"), QStringLiteral("Velmo was unexpectedly"),
         {QStringLiteral("OK"), QStringLiteral("Send Feedback")}, "okButton", false},
        {"low disk, no feedback mail yet: only OK", QStringLiteral("quick_exits"), lowDisk(), false,
         QStringLiteral("Velmo paused restarting due to low system resources"), QStringLiteral("Velmo was unexpectedly"),
         {QStringLiteral("OK")}, "okButton", false},
        {"frequent exits, no feedback mail yet", QStringLiteral("frequent_exits"), std::nullopt, false,
         QStringLiteral("Velmo keeps quitting unexpectedly"), QStringLiteral("Velmo quit unexpectedly many times within an hour"),
         {QStringLiteral("Not Now")}, "notNowButton", false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A suite of its own for each row keeps a record left by a failing row from reaching the
        // next one.
        const QString suiteName = QStringLiteral("crash-loop-%1").arg(++n);
        writeTrip(*UserDefaults::suite(suiteName), row.reason, row.snapshot);
        QStringList sent;
        // Stays an empty function when the row has no feedback; the prompt must then drop both the
        // Send Feedback button and the sentence asking for it.
        crashloopprompt::SendFeedback send;
        if (row.feedback)
            send = [&](const QString& topic, const QString& text, bool attach) {
                EXPECT_EQ(topic, QStringLiteral("Crash Loop"));
                EXPECT_TRUE(attach);
                sent << text;
            };
        std::optional<CrashLoopGuard::TripReport> report;
        // The first function checks the open box and ends by clicking a button, which lets
        // presentIfNeeded in the second one return its report.
        whileAlertShows(
            [&](QMessageBox& box) {
                // Were the record still there, an exit while the alert is open would bring the
                // same alert back at the next launch.
                EXPECT_TRUE(tripRecordGone(suiteName)) << "removed before it shows";
                EXPECT_EQ(box.text(), row.title);
                EXPECT_TRUE(box.informativeText().startsWith(row.messageStart)) << qPrintable(box.informativeText());
                // Feedback is asked for only where it can be sent.
                EXPECT_EQ(box.informativeText().contains(QStringLiteral("feedback")), row.feedback)
                    << qPrintable(box.informativeText());
                EXPECT_TRUE(box.informativeText().endsWith(QLatin1Char('.'))) << qPrintable(box.informativeText());
                EXPECT_EQ(box.icon(), QMessageBox::Warning);
                EXPECT_EQ(buttonTexts(box), row.buttons);
                saveShot(box, QStringLiteral("crash-loop-%1.png").arg(n));
                buttonNamed(box, row.choose)->click();
            },
            [&] { report = crashloopprompt::presentIfNeeded(suiteName, send); });
        // Stops the test here if no report came back, since the lines below dereference it.
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->exitCount, 3);
        EXPECT_EQ(sent.size(), row.sendsFeedback ? 1 : 0);
        if (row.sendsFeedback) {
            // The text sent must be built from the same report that the caller receives.
            EXPECT_EQ(sent.first(), CrashLoopGuard::reportText(*report));
        }
        // The next launch finds nothing and shows nothing.
        EXPECT_FALSE(crashloopprompt::presentIfNeeded(suiteName, send).has_value());
    }
}

// Goes through the causes the message can name: none without a snapshot, memory alone, memory with
// disk, and disk alone.
TEST(CrashLoopPrompt, LowResourcesTexts)
{
    CrashLoopGuard::TripReport report;
    report.exitCount = 5;
    EXPECT_TRUE(crashloopprompt::lowResourcesMessage(report).startsWith(QStringLiteral("Velmo quit unexpectedly several times")));

    auto memory = lowDisk();
    // 50 GB of 500 GB is 10 percent and must not count as low, so with critical pressure the
    // message names memory as the only cause.
    memory.diskAvailableBytes = 50'000'000'000;
    memory.memoryPressureLevel = LaunchResourceSnapshot::MemoryPressureLevel::critical;
    report.resourceSnapshot = memory;
    EXPECT_EQ(crashloopprompt::lowResourcesMessage(report),
              QStringLiteral("Velmo was unexpectedly terminated several times while your computer was under high memory "
                             "pressure, so automatic restarting has been paused. The system may close background apps to "
                             "reclaim memory. Try closing memory-intensive apps and checking available disk space. If the "
                             "issue continues, please send us feedback."));

    // 3.4 GB does count as low, so both causes are joined in one sentence. Sizes are shown in
    // decimal units: 3,400,000,000 bytes reads as 3.4 GB.
    memory.diskAvailableBytes = 3'400'000'000;
    report.resourceSnapshot = memory;
    EXPECT_TRUE(crashloopprompt::lowResourcesMessage(report).contains(
        QStringLiteral("under high memory pressure and low on disk space (3.4 GB remaining)")));

    report.resourceSnapshot = lowDisk();
    EXPECT_TRUE(crashloopprompt::lowResourcesMessage(report).contains(QStringLiteral("(1.2 GB remaining)")));
    // The wording must not name one kind of machine; the full text above says "your computer".
    EXPECT_FALSE(crashloopprompt::lowResourcesMessage(report).contains(QStringLiteral("Mac")));
}

// Compares whole maps, so an extra key fails the test as surely as a missing one.
TEST(CrashLoopPrompt, EventMetadata)
{
    CrashLoopGuard::TripReport report;
    report.exitCount = 4;
    report.reason = CrashLoopGuard::TripReason::frequentExits;
    // Without a snapshot the resource keys are left out altogether, and resourceAlert is "none"
    // rather than absent.
    EXPECT_EQ(crashloopprompt::promptMetadata(report),
              (DiagnosticMetadata{{QStringLiteral("exitCount"), 4},
                                  {QStringLiteral("reason"), "frequent_exits"},
                                  {QStringLiteral("resourceAlert"), "none"}}));
    auto s = lowDisk();
    // Set so that swapUsedBytes appears in the map. The disk and memory totals that lowDisk also
    // fills in are not expected there, and the pressure level is expected twice, as the number 1
    // and as "normal".
    s.swapUsedBytes = 1024;
    report.resourceSnapshot = s;
    EXPECT_EQ(crashloopprompt::promptMetadata(report),
              (DiagnosticMetadata{{QStringLiteral("exitCount"), 4},
                                  {QStringLiteral("reason"), "frequent_exits"},
                                  {QStringLiteral("resourceAlert"), "low_disk_space"},
                                  {QStringLiteral("diskAvailableBytes"), 1'200'000'000LL},
                                  {QStringLiteral("memoryPressureLevel"), 1},
                                  {QStringLiteral("memoryPressure"), "normal"},
                                  {QStringLiteral("swapUsedBytes"), 1024LL}}));
}

} // namespace
