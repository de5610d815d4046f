/*
 * Checks how the engine reports its operations, words cloud errors and runs operations one after
 * another. runReported() gives its body a context that carries a tracker; the body's counts, retry
 * delays and error end up in one report, sent to those subscribed when the operation ends. The
 * pipeline tests record start and end lines in a shared log and compare their order. Waits use the
 * fixture's manual clock, so a test lets the timer appear before it advances the time.
 */
#include "EngineTestSupport.h"

#include "Cumulet/CloudKitErrorText.h"

#include "Platform/CloudDatabase/CloudError.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace platform;
using namespace std::chrono_literals;
using synctest::await;
using synctest::EngineFixture;
using synctest::settle;
using synctest::started;
using Kind = SyncOperationReport::Kind;

TEST(SyncOperationReport, KindRawValuesAreExact)
{
    EXPECT_EQ(SyncOperationReport::kindFromRawValue(QStringLiteral("upload")), Kind::upload);
    EXPECT_EQ(SyncOperationReport::kindFromRawValue(QStringLiteral("fetch")), Kind::fetch);
    // Matching is case-sensitive, and an unknown text gives no kind instead of a default.
    EXPECT_FALSE(SyncOperationReport::kindFromRawValue(QStringLiteral("Upload")));
    EXPECT_EQ(SyncOperationReport::rawValue(Kind::upload), QStringLiteral("upload"));
}

TEST_F(EngineFixture, FetchReportCountsEveryPage)
{
    // Subscribing has to come before the run, since reports are not kept for later subscribers, as
    // the end of this test shows.
    auto reports = e().syncOperationReports();
    await(e().runReported(Kind::fetch, TaskContext(), [](TaskContext context) -> QCoro::Task<void> {
        for (int page = 0; page < 2; ++page) {
            // Pages are counted from any thread.
            auto counting = runOn(globalExecutor(), [context] {
                // The tracker is found through the context and not through the current thread, so
                // work moved to another executor still counts towards the same operation. Two
                // pages of 10 and 3 add up to 20 and 6.
                auto tracker = SyncOperationTracker::current(context);
                tracker->addRecords(10);
                tracker->addDeletedRecords(3);
            });
            co_await counting;
        }
    }));
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, Kind::fetch);
    EXPECT_EQ(report->recordCount, 20);
    EXPECT_EQ(report->deletedRecordCount, 6);
    EXPECT_FALSE(report->error);
    EXPECT_FALSE(report->isPartialSuccess());
    EXPECT_GE(report->duration, 0);

    // A subscriber that comes after an operation ended does not get its report.
    auto late = e().syncOperationReports();
    EXPECT_FALSE(late.tryNext());
}

TEST_F(EngineFixture, UploadReportsWithAnErrorArePartialOnlyWhenSomethingWasSaved)
{
    const Error error = cloud::makeError(cloud::ErrorCode::QuotaExceeded);
    for (const qint64 saved : {4, 0}) {
        // A fresh subscription for each round, so tryNext() returns the report of this run.
        auto reports = e().syncOperationReports();
        try {
            await(e().runReported(Kind::upload, TaskContext(), [saved, error](TaskContext context) -> QCoro::Task<void> {
                SyncOperationTracker::current(context)->addSavedRecords(saved);
                // Suspends once, so the error is thrown from a resumed coroutine and not during
                // the first call.
                co_await yieldNow();
                throw error;
            }));
            ADD_FAILURE() << "the body's error passes through";
        } catch (const Error& thrown) {
            EXPECT_EQ(thrown, error);
        }
        const auto report = reports.tryNext();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->savedRecordCount, saved);
        EXPECT_EQ(report->error, error);
        // With an error, 4 saved records make a partial success and 0 a plain failure.
        EXPECT_EQ(report->isPartialSuccess(), saved > 0);
    }
}

TEST_F(EngineFixture, RetryWaitsAreCountedInOrder)
{
    auto reports = e().syncOperationReports();
    CoreDataSyncEngine* self = &e();
    auto run = started(e().onEngine([self]() -> QCoro::Task<void> {
        auto reported = self->runReported(Kind::upload, TaskContext(), [self](TaskContext context) -> QCoro::Task<void> {
            // Two different delays, the longer one first, so a sorted or merged list would not
            // match the expected 30, 15.
            for (double seconds : {30.0, 15.0}) {
                auto waiting = self->waitIfRecoverable(cloud::makeRetryableError(cloud::ErrorCode::ZoneBusy, seconds), context);
                co_await waiting;
            }
        });
        co_await reported;
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    const auto first = e().syncLogEntries();
    // The first wait writes two lines, the retry message and then a status line, so the message is
    // the last but one. The second wait adds no status line, which is why its message is read with
    // last() below.
    EXPECT_EQ(first[first.size() - 2].message, QStringLiteral("Sync location busy, retrying in 30s\u2026"));
    clock.advance(30s);
    // The first timer has fired by now, so the pending one belongs to the 15-second wait.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(15s);
    ASSERT_TRUE(run.waitFinished(10000));
    run.take();
    const auto report = reports.tryNext();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->retryDelays, (QList<double>{30, 15}));
    EXPECT_EQ(e().syncLogEntries().last().message, QStringLiteral("Sync location busy, retrying in 15s\u2026"))
        << "the status is already waiting: no second status line";
}

TEST(CloudKitErrorText, PicksTheFirstMatchingRule)
{
    using cloud::PartialError;
    const cloud::RecordID a(QStringLiteral("a")), b(QStringLiteral("b")), c(QStringLiteral("c"));
    struct Row {
        Error error;
        const char* text;
    };
    // The rules are tried in their own order, not in the order of the partial errors: rate
    // limiting wins in the first row although the busy zone is listed before it. Errors that no
    // specific rule matches get the general "retry later" text.
    const Row rows[] = {
        {cloud::makePartialFailure({PartialError{a, cloud::makeError(cloud::ErrorCode::ZoneBusy)},
                                    PartialError{b, cloud::makeError(cloud::ErrorCode::RequestRateLimited)}}),
         "Rate limited by the sync location"},
        {cloud::makeError(cloud::ErrorCode::ZoneBusy), "Sync location busy"},
        {cloud::makeRetryableError(cloud::ErrorCode::ServiceUnavailable, 3), "Sync location unavailable"},
        // Batch casualties do not count.
        {cloud::makePartialFailure({PartialError{c, cloud::makeError(cloud::ErrorCode::BatchRequestFailed)}}),
         "The sync location asked to retry later"},
        {cloud::makeError(cloud::ErrorCode::NetworkFailure), "The sync location asked to retry later"},
        {Error(ErrorDomain::Url, UrlError::TimedOut), "The sync location asked to retry later"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(cloudKitErrorText(row.error), QString::fromUtf8(row.text)) << row.text;
}

// ---- pipeline --------------------------------------------------------------

namespace {

// Adds a log that operations append to from whichever thread runs them, while the test thread
// reads it. Both sides take the mutex, and logged() returns a copy, so the comparison works on a
// stable list.
class PipelineFixture : public EngineFixture {
protected:
    void log(const QString& line)
    {
        std::lock_guard lock(m_mutex);
        m_log << line;
    }
    QStringList logged()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    auto op(QString name, std::chrono::seconds wait)
    {
        // The coroutine reads name and wait through this closure, so the closure has to live until
        // the run has ended.
        return [this, name, wait](const TaskContext&) -> QCoro::Task<void> {
            log(name + QStringLiteral(" start"));
            // Sleeps with a token of its own, so cancelling the caller does not cut a running
            // operation short.
            auto sleeping = sleepFor(wait, CancellationToken(), SleepOptions{&clock});
            co_await sleeping;
            log(name + QStringLiteral(" end"));
        };
    }
    std::mutex m_mutex;
    QStringList m_log;
};

} // namespace

TEST_F(PipelineFixture, RunsInSubmissionOrderEvenWhenTheFirstSuspendsAtOnce)
{
    auto first = started(e().runInPipeline(TaskContext(), op(QStringLiteral("1"), 1s)));
    // With a wait of 0 seconds this one would finish first if the two ran side by side.
    auto second = started(e().runInPipeline(TaskContext(), op(QStringLiteral("2"), 0s)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    // Gives the second operation a chance to start wrongly before the check that it has not
    // finished.
    settle();
    EXPECT_FALSE(second.finished());
    clock.advance(1s);
    ASSERT_TRUE(second.waitFinished(10000));
    EXPECT_EQ(logged(), (QStringList{"1 start", "1 end", "2 start", "2 end"}));
}

TEST_F(PipelineFixture, AFailureFreesTheNext)
{
    auto failing = started(e().runInPipeline(TaskContext(), [this](const TaskContext&) -> QCoro::Task<int> {
        log(QStringLiteral("fail"));
        auto sleeping = sleepFor(1s, CancellationToken(), SleepOptions{&clock});
        co_await sleeping;
        // Thrown after the wait, while the next operation is already queued. That one must still
        // run and return its own result.
        throw Error(QStringLiteral("test"), 7);
    }));
    auto next = started(e().runInPipeline(TaskContext(), [this](const TaskContext&) -> QCoro::Task<int> {
        log(QStringLiteral("next"));
        co_return 3;
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(next.waitFinished(10000));
    EXPECT_EQ(next.take(), 3);
    ASSERT_TRUE(failing.waitFinished(10000));
    EXPECT_THROW(failing.take(), Error);
    EXPECT_EQ(logged(), (QStringList{"fail", "next"}));
}

TEST_F(PipelineFixture, ACancelledWaiterFailsAfterItsPredecessorsAndNeverRuns)
{
    auto one = started(e().runInPipeline(TaskContext(), op(QStringLiteral("1"), 1s)));
    auto two = started(e().runInPipeline(TaskContext(), op(QStringLiteral("2"), 1s)));
    TaskContext caller;
    auto three = started(e().runInPipeline(caller, op(QStringLiteral("3"), 0s)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    // Cancels while operations 1 and 2 are still ahead. The third keeps its place in the queue and
    // fails only when its turn comes, so its body never logs a line.
    caller.token().cancel();
    settle();
    EXPECT_FALSE(three.finished()) << "it waits for the operations before it";
    clock.advance(1s);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingTimers() == 1; }));
    settle();
    EXPECT_FALSE(three.finished());
    // Ends operation 2 after its own second; only now is the cancelled waiter's turn reached.
    clock.advance(1s);
    ASSERT_TRUE(three.waitFinished(10000));
    try {
        three.take();
        ADD_FAILURE() << "a cancelled waiter fails";
    } catch (const Error& error) {
        EXPECT_TRUE(isCancellation(error));
    }
    ASSERT_TRUE(two.waitFinished(10000));
    EXPECT_EQ(logged(), (QStringList{"1 start", "1 end", "2 start", "2 end"}));
}

TEST_F(PipelineFixture, ReentryFailsClearly)
{
    CoreDataSyncEngine* self = &e();
    try {
        await(e().runInPipeline(TaskContext(), [self](const TaskContext& inside) -> QCoro::Task<void> {
            // Passing on the context received from the pipeline is what lets the engine recognise
            // the nested call. Queued normally, it would wait for the outer operation, which is
            // itself waiting for it, so it fails at once instead.
            auto nested = self->runInPipeline(inside, [](const TaskContext&) -> QCoro::Task<void> { co_return; });
            co_await nested;
        }));
        ADD_FAILURE() << "re-entry must fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), ConcurrencyError::PipelineReentry);
    }
}
