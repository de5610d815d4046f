// The interface-open profiler on a fake clock and a fake main queue: when a
// session is reported, what it reports, and its summary line.

#include "Velmo/Telemetry/InterfaceOpenProfiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Multiplying by this gives a plain nanosecond count for the fake clock, whereas 0ms and 5000ms
// below are std::chrono durations for the fake queue. The two do not mix.
constexpr quint64 ms = 1'000'000; // nanoseconds

// A clock the test moves, a main queue it runs, and the sessions reported.
class Profiler : public ::testing::Test {
protected:
    // The delay is only a label: nothing waits, and the work runs when a test calls run() with the
    // same value.
    struct Queued {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };

    Profiler()
        : profiler([this] { return now; }, [this](std::chrono::milliseconds delay, std::function<void()> work) {
            queue.push_back({delay, std::move(work)});
        })
    {
        // The event is built at the moment of the report, so later changes to the session do not
        // alter what a test finds in reports.
        profiler.setRecorder([this](const InterfaceOpenSession& session) {
            reports.push_back({session.sequence, interfaceOpenEvent(session)});
        });
    }

    // Runs what is queued with this delay, in order; returns how many ran.
    int run(std::chrono::milliseconds delay)
    {
        int ran = 0;
        // The size is read again on each pass, so work that queues more with the same delay has
        // that run in the same call.
        for (size_t i = 0; i < queue.size();) {
            if (queue[i].delay != delay) {
                ++i;
                continue;
            }
            // Moved out and erased before it is called, because the work may add to the queue and
            // so move its elements. The index stays put, since erasing brings the next entry to
            // this place.
            auto work = std::move(queue[i].work);
            queue.erase(queue.begin() + qsizetype(i));
            work();
            ++ran;
        }
        return ran;
    }

    // An opening of the panel by the shortcut, its synchronous part done.
    std::shared_ptr<InterfaceOpenSession> open()
    {
        auto session = profiler.beginOpening();
        now += 2 * ms;
        // The null pointer means there is no window. The braces hold what the event later reports
        // as presentation, trigger, created and position.
        profiler.endOpening(session, nullptr, {"float-panel", "global-shortcut", false, 1});
        return session;
    }

    struct Report {
        int sequence;
        InterfaceOpenEvent event;
    };

    // Starts away from zero, so a time not measured from the start of the opening would stand out.
    // The clock and the queue are declared before the profiler, whose callbacks use them, and so
    // outlive it.
    quint64 now = 1000 * ms;
    std::vector<Queued> queue;
    InterfaceOpenProfiler profiler;
    std::vector<Report> reports;
};

} // namespace

TEST_F(Profiler, OpeningsAreNumberedFromOneAndOnlyTheFirstIsTheFirstOpen)
{
    auto first = profiler.beginOpening();
    EXPECT_EQ(first->sequence, 1);
    // The session is active only between beginOpening and endOpening; the report comes later, from
    // the queued work.
    EXPECT_EQ(profiler.activeSession(), first.get());
    profiler.endOpening(first, nullptr, {"float-panel", "global-shortcut", true, 1});
    EXPECT_EQ(profiler.activeSession(), nullptr) << "not active once its synchronous part is over";
    run(0ms);
    open();
    run(0ms);

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].sequence, 1);
    EXPECT_EQ(reports[0].event.metadata.value("firstOpen"), DiagnosticValue(true));
    EXPECT_EQ(reports[0].event.metadata.value("sequence"), DiagnosticValue(1));
    EXPECT_EQ(reports[0].event.metadata.value("created"), DiagnosticValue(true));
    EXPECT_EQ(reports[1].sequence, 2);
    EXPECT_EQ(reports[1].event.metadata.value("firstOpen"), DiagnosticValue(false));
    // The profiler's counter stays at the last number given out, even with both sessions over.
    EXPECT_EQ(profiler.sequence(), 2);
}

TEST_F(Profiler, WithoutAppliesTheOpeningIsReportedAtTheEndOfTheMainQueuePhase)
{
    auto session = open();
    EXPECT_TRUE(reports.empty()) << "the main-queue phase has not run";
    now += 3 * ms;
    ASSERT_EQ(run(0ms), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(queue.empty()) << "no timeout when nothing is pending";
    const DiagnosticMetadata& m = reports[0].event.metadata;
    EXPECT_EQ(m.value("presentation"), DiagnosticValue("float-panel"));
    EXPECT_EQ(m.value("trigger"), DiagnosticValue("global-shortcut"));
    // The position is passed as the number 1 but recorded as text.
    EXPECT_EQ(m.value("position"), DiagnosticValue("1"));
    // 2 ms in open() plus 3 ms here. The clock stands still while the queued work runs, so start
    // and end are equal.
    EXPECT_EQ(m.value("mainAsyncStartMs"), DiagnosticValue(5.0));
    EXPECT_EQ(m.value("mainAsyncEndMs"), DiagnosticValue(5.0));
    // With no apply the value is absent, not zero.
    EXPECT_FALSE(m.value("applyCompletionDurationMs"));
    EXPECT_EQ(reports[0].event.duration.milliseconds, 5);
    // Without a window nothing was shown: a failed opening.
    EXPECT_EQ(reports[0].event.level, DiagnosticLevel::error);
    EXPECT_EQ(reports[0].event.outcome, DiagnosticOutcome::failure);
    // Asking again after the report must not produce a second one.
    session->finalizeIfComplete();
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Profiler, OverlappingAppliesAreReportedAfterBothWithTheirDurationsSummed)
{
    auto session = profiler.beginOpening();
    now += 10 * ms;
    // Starts 10 ms after the opening; the second apply starts at 20 ms, while this one is still
    // pending.
    const int a = session->beginSnapshotApply();
    now += 10 * ms;
    const int b = session->beginSnapshotApply();
    EXPECT_NE(a, b);
    profiler.endOpening(session, nullptr, {"float-panel", "status-item", false, 0});
    now += 5 * ms;
    // Runs the main-queue phase at 25 ms. With applies pending it reports nothing and queues the 5
    // s check instead.
    run(0ms);
    EXPECT_TRUE(reports.empty()) << "two applies pending";
    now += 15 * ms; // 40 ms after the start
    session->endSnapshotApply(a);
    EXPECT_TRUE(reports.empty()) << "one apply pending";
    now += 15 * ms + 555'000; // 55.555 ms
    session->endSnapshotApply(b);
    ASSERT_EQ(reports.size(), 1u);
    const DiagnosticMetadata& m = reports[0].event.metadata;
    // 30 ms and 35.555 ms (rounded to 35.56).
    EXPECT_EQ(m.value("applyCompletionDurationMs"), DiagnosticValue(65.56));
    EXPECT_EQ(m.value("applyCompletionEndMs"), DiagnosticValue(55.56));
    EXPECT_EQ(reports[0].event.duration.milliseconds, 56) << "the last apply ended after the main-queue phase";

    // The 5 s check finds it reported.
    ASSERT_EQ(run(InterfaceOpenProfiler::finalizeTimeout), 1);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Profiler, AnApplyThatNeverEndsIsDroppedAndTheOpeningReportedFiveSecondsLater)
{
    auto session = profiler.beginOpening();
    session->beginSnapshotApply();
    profiler.endOpening(session, nullptr, {"float-panel", "global-shortcut", false, 2});
    run(0ms);
    EXPECT_TRUE(reports.empty());
    // One check is queued for the session, and until it runs the pending apply holds the report
    // back.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].delay, 5000ms);
    now += 5000 * ms;
    run(5000ms);
    ASSERT_EQ(reports.size(), 1u);
    // The dropped apply leaves no duration at all, rather than a false one of five seconds.
    EXPECT_FALSE(reports[0].event.metadata.value("applyCompletionDurationMs")) << "reported without that apply";
    EXPECT_TRUE(session->pendingApplyStartNs.empty());
}

TEST_F(Profiler, TheTimeoutHoldsTheSessionWeakly)
{
    {
        auto session = profiler.beginOpening();
        session->beginSnapshotApply();
        profiler.endOpening(session, nullptr, {"float-panel", "global-shortcut", false, 2});
        // Running the main-queue work also destroys it, so once this block ends only the queued
        // timeout could still refer to the session. A strong reference there would keep it alive
        // and lead to a report.
        run(0ms);
    }
    ASSERT_EQ(queue.size(), 1u);
    run(5000ms); // the session is gone: nothing to report, nothing touched
    EXPECT_TRUE(reports.empty());
}

TEST_F(Profiler, ATokenEndedTwiceOrNeverHandedOutChangesNothingAndReportsOnce)
{
    auto session = profiler.beginOpening();
    const int token = session->beginSnapshotApply();
    now += 4 * ms;
    // No apply is pending now, but the main-queue phase is still to come. Both must be over before
    // a report is made.
    session->endSnapshotApply(token);
    EXPECT_TRUE(reports.empty()) << "the main-queue phase has not run";
    profiler.endOpening(session, nullptr, {"float-panel", "global-shortcut", false, 1});
    run(0ms);
    ASSERT_EQ(reports.size(), 1u);

    now += 4 * ms;
    // The token was used up at 4 ms. Had it counted again at 8 ms, the duration and end checked
    // below would have grown.
    session->endSnapshotApply(token);
    session->endSnapshotApply(99);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(session->applyCompletionDurationMs, 4.0);
    EXPECT_EQ(session->applyCompletionEndMs, 4.0);

    // After the report a new apply only updates the session.
    const int late = session->beginSnapshotApply();
    now += 1 * ms;
    session->endSnapshotApply(late);
    // The earlier 4 ms plus 1 ms for the late apply; the report already made is not repeated.
    EXPECT_EQ(session->applyCompletionDurationMs, 5.0);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Profiler, TimingsAreRoundedToHundredthsHalfAwayFromZero)
{
    const struct {
        quint64 elapsedNs;
        double expected;
    } rows[] = {{1'234'000, 1.23}, {1'236'000, 1.24}, {1'005'000, 1.01}, {1'004'999, 1.0}, {0, 0.0}};
    for (const auto& row : rows)
        EXPECT_EQ(interfaceopen::milliseconds(5 * ms, 5 * ms + row.elapsedNs), row.expected) << row.elapsedNs;
    // The times are unsigned, so subtracting the later from the earlier would wrap to a huge
    // number; the result has to be 0.
    EXPECT_EQ(interfaceopen::milliseconds(5 * ms, 4 * ms), 0.0) << "a clock going back";
}

TEST_F(Profiler, TotalIsTheLaterOfTheMainQueuePhaseAndTheLastApply)
{
    InterfaceOpenSession session(3, [this] { return now; });
    // The session took its start time when constructed, so 7.6 ms have passed and the total rounds
    // to 8.
    now += 7 * ms + 600'000;
    EXPECT_EQ(session.totalMilliseconds(), 8) << "still open: until now";
    session.mainAsyncEndMs = 12.49;
    // Once an end is set the clock no longer matters: 12.49 rounds to 12 although only 7.6 ms have
    // passed on it.
    EXPECT_EQ(session.totalMilliseconds(), 12);
    session.applyCompletionEndMs = 12.5;
    // The later end, 12.5, now decides, and the half rounds up.
    EXPECT_EQ(session.totalMilliseconds(), 13);
}

TEST(InterfaceOpenSummary, GoldenLine)
{
    quint64 now = 0;
    InterfaceOpenSession session(1, [&now] { return now; });
    session.created = true;
    session.panelCreateMs = 12.5;
    session.panelPositionMs = 0.25;
    session.orderFrontMs = 3.0;
    session.viewDidLoadMs = 4.56;
    session.makeDataSourceMs = 2.01;
    session.appearRefetchMs = 1.5;
    session.didChangeSnapshotMs = 2.0; // fetch only: below 0, so 0
    session.applyCompletionDurationMs = 0.1;
    session.mainAsyncEndMs = 20.004;
    // Later than the main-queue end, so it sets the total: 21.5 rounds to 22.
    session.applyCompletionEndMs = 21.5;
    // Used for items= only while snapshotItemCount is unset; once that is 3, the line shows 3
    // instead of 7.
    session.deferredItemCount = 7;
    session.totalItemCount = 120;
    session.fetchLimit = 100;
    session.snapshotIdentifiersChanged = true;
    session.appearRefetchSkipped = false;
    // The line is compared whole, which fixes the order of its fields, their names and the two
    // decimals of each time.
    EXPECT_EQ(session.summaryText(),
              "seq=1 total=22ms created=true items=7 create=12.50ms pos=0.25ms orderFront=3.00ms viewDidLoad=4.56ms "
              "makeDS=2.01ms fetchOnly=0.00ms didChange=2.00ms applyDone=0.10ms mainAsyncEnd=20.00ms "
              "applyEnd=21.50ms totalItems=120 fetchLimit=100 idsChanged=true refetchSkipped=false");
    session.snapshotItemCount = 3;
    EXPECT_TRUE(session.summaryText().startsWith("seq=1 total=22ms created=true items=3 "));
}

TEST(InterfaceOpenEvent, AVisibleOpeningSucceedsAndOnlyMeasuredValuesAreRecorded)
{
    // The clock never moves, so the 10 ms duration can come only from mainAsyncEndMs, 9.99
    // rounded. Sequence 4 makes firstOpen false.
    InterfaceOpenSession session(4, [] { return quint64(0); });
    session.presentation = "standalone-window";
    session.trigger = "window-request";
    session.isVisible = true;
    session.mainAsyncEndMs = 9.99;
    session.appearRefetchMs = 3.25;
    session.didChangeSnapshotMs = 1.0;
    // A measured 0, like the false below, must be recorded; only values never set are left out.
    session.snapshotItemCount = 0;
    session.reconcileReloaded = false;
    const InterfaceOpenEvent event = interfaceOpenEvent(session);
    EXPECT_EQ(event.level, DiagnosticLevel::info);
    EXPECT_EQ(event.outcome, DiagnosticOutcome::success);
    EXPECT_EQ(event.duration.milliseconds, 10);
    const DiagnosticMetadata& m = event.metadata;
    // Derived from two measured values: 3.25 for the refetch less 1.0 for the snapshot change.
    EXPECT_EQ(m.value("performFetchOnlyMs"), DiagnosticValue(2.25));
    EXPECT_EQ(m.value("snapshotItemCount"), DiagnosticValue(0));
    EXPECT_EQ(m.value("reconcileReloaded"), DiagnosticValue(false));
    EXPECT_EQ(m.value("firstOpen"), DiagnosticValue(false));
    EXPECT_FALSE(m.value("position")) << "the standalone window has none";
    EXPECT_FALSE(m.value("panelCreateMs"));
    EXPECT_FALSE(m.value("deferredSnapshotApplied"));
    // The count catches an unset value that slipped into the metadata without a check of its own
    // above.
    EXPECT_EQ(m.values.size(), 11u);
}
