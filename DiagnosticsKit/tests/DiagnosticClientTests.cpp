/*
 * Exercises a diagnostic client against a real journal folder in a temporary directory, and the
 * start coordinator on its own. A capture returns its id at once and is written later in call
 * order, so the tests wait for pending captures before they check the journal. An awaited record()
 * throws to its caller, whereas a failed capture goes to the error handler. Failures are provoked
 * by blocking the journal folder or through a gated store.
 */
#include "DiagnosticsKit/DiagnosticClient.h"

#include "DiagnosticsTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using diagtest::await;
using diagtest::utc;
using diagtest::utcCalendar;

namespace {

class DiagnosticClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path() + QStringLiteral("/journal");
    }
    // The callbacks hold their own shared pointers to the clock and the error list instead of
    // capturing this. A test moves the client's time by assigning through now.
    std::unique_ptr<DiagnosticClient> makeClient()
    {
        DiagnosticConfiguration configuration(root, DiagnosticSource("Velmo", DiagnosticProcess("app")),
                                              DiagnosticStoragePolicy::defaultPolicy(),
                                              DiagnosticPrivacyPolicy::defaultPolicy(), utcCalendar());
        auto clock = now;
        auto errors = this->errors;
        return std::make_unique<DiagnosticClient>(
            configuration, diagtest::fixedLaunch(), [clock] { return *clock; },
            [errors](const platform::Error& error) {
                std::lock_guard lock(errors->mutex);
                errors->list.push_back(error);
            });
    }
    QUuid capture(DiagnosticClient& client, const QString& summary)
    {
        return client.capture(DiagnosticLevel::info, "test.event", QUuid::createUuid(), std::nullopt, std::nullopt,
                              std::nullopt, summary, {});
    }
    std::vector<DiagnosticEvent> written(DiagnosticClient& client)
    {
        return await(client.events(DiagnosticExportRange::all()));
    }
    // A regular file where the journal needs its folder makes every write fail.
    void blockRoot()
    {
        // This works only while root is not yet a folder, since a directory cannot be opened for
        // writing; call it before the first successful write.
        QFile file(root);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    struct Errors {
        std::mutex mutex;
        std::vector<platform::Error> list;
    };
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(utc(2026, 4, 10, 9));
    std::shared_ptr<Errors> errors = std::make_shared<Errors>();
    QTemporaryDir m_dir;
    QString root;
};

} // namespace

// Both starts are made while the gate holds the first run, so they share it: one run, two
// exceptions. A failure is not kept, so the next start runs again and makes two; after that
// success a further start leaves the count at two.
TEST(DiagnosticStartCoordinatorTest, ConcurrentStartsShareOneRunAndRetryAfterFailure)
{
    DiagnosticStartCoordinator coordinator;
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<platform::AsyncEvent>();
    auto fail = std::make_shared<std::atomic<bool>>(true);
    auto operation = [runs, gate, fail]() -> QCoro::Task<void> {
        // The inner coroutine takes the pointers as parameters, which are copied into its frame.
        // Captures would live in the temporary closure, which is gone by the time the body resumes
        // from the gate.
        return [](std::shared_ptr<std::atomic<int>> runs, std::shared_ptr<platform::AsyncEvent> gate,
                  std::shared_ptr<std::atomic<bool>> fail) -> QCoro::Task<void> {
            ++*runs;
            co_await *gate;
            if (fail->load())
                throw platform::Error(QStringLiteral("test"), 5, QStringLiteral("no folder"));
        }(runs, gate, fail);
    };

    concurrencytest::Started<void> first(coordinator.start(operation));
    concurrencytest::Started<void> second(coordinator.start(operation));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs->load() == 1; }));
    EXPECT_FALSE(first.finished());
    gate->set();
    ASSERT_TRUE(first.waitFinished());
    ASSERT_TRUE(second.waitFinished());
    EXPECT_THROW(first.take(), platform::Error);
    EXPECT_THROW(second.take(), platform::Error);
    EXPECT_EQ(runs->load(), 1);
    EXPECT_FALSE(coordinator.isStarted());

    fail->store(false);
    await(coordinator.start(operation));
    EXPECT_EQ(runs->load(), 2);
    EXPECT_TRUE(coordinator.isStarted());
    await(coordinator.start(operation));
    EXPECT_EQ(runs->load(), 2);
}

// The clock moves before each capture and jumps to the next day before the wait. The timestamps
// must still read seconds 0 to 19, so the time has to be taken in capture() and not at the write.
TEST_F(DiagnosticClientTest, CapturesKeepCallOrderAndTimeOfCall)
{
    auto client = makeClient();
    std::vector<QUuid> ids;
    for (int i = 0; i < 20; ++i) {
        *now = utc(2026, 4, 10, 9, 0, i);
        ids.push_back(capture(*client, QString::number(i)));
    }
    *now = utc(2026, 4, 11, 9);
    await(client->waitForCaptures());
    const auto events = written(*client);
    ASSERT_EQ(events.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(events[i].id, ids[i]);
        EXPECT_EQ(events[i].summary, QString::number(i));
        EXPECT_EQ(events[i].timestamp, utc(2026, 4, 10, 9, 0, i));
        EXPECT_EQ(events[i].launchID, diagtest::fixedLaunch());
    }
    EXPECT_TRUE(errors->list.empty());
}

// With the folder blocked, capture reports to the handler while record and start throw. Once the
// file is removed, the same client writes the next capture without a start; the lost event is not
// tried again, so one event is found.
TEST_F(DiagnosticClientTest, FailedCaptureGoesToTheHandlerAndTheChainGoesOn)
{
    auto client = makeClient();
    blockRoot();
    capture(*client, "lost");
    await(client->waitForCaptures());
    {
        std::lock_guard lock(errors->mutex);
        ASSERT_EQ(errors->list.size(), 1u);
    }
    EXPECT_THROW(await(client->record(DiagnosticLevel::error, "test.event", QUuid::createUuid(), std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, {})),
                 platform::Error);
    EXPECT_EQ(errors->list.size(), 1u); // record never calls the handler
    EXPECT_THROW(await(client->start()), platform::Error);

    ASSERT_TRUE(QFile::remove(root));
    const QUuid kept = capture(*client, "kept");
    await(client->waitForCaptures());
    const auto events = written(*client);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, kept);
    await(client->start()); // a failed start is retried
}

TEST_F(DiagnosticClientTest, RecordSanitisesAndWorksWithoutStart)
{
    auto client = makeClient();
    const qint64 limit = client->configuration().privacyPolicy.maximumSummaryLength;
    // The limit counts visible characters, while QString::size counts UTF-16 units. With a limit
    // of 100, for example, 105 characters take 210 units and are cut to 200; a cut by units would
    // leave 100.
    QString longSummary;
    for (qint64 i = 0; i < limit + 5; ++i)
        longSummary += QStringLiteral("e\u0301"); // one character, two code points
    const QUuid id = QUuid::createUuid();
    EXPECT_EQ(await(client->record(DiagnosticLevel::notice, "test.event", id, utc(2026, 1, 2), DiagnosticOutcome::success,
                                   DiagnosticDuration{250}, longSummary, {})),
              DiagnosticAppendOutcome::written);
    const auto events = written(*client);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, id);
    EXPECT_EQ(events[0].timestamp, utc(2026, 1, 2));
    EXPECT_EQ(events[0].durationMilliseconds, std::optional<qint64>(250));
    EXPECT_EQ(events[0].summary->size(), 2 * limit);
}

// The ten captures must be finished before the journal is emptied, or a later write would bring
// events back. The second wait rules out such a late write before the check.
TEST_F(DiagnosticClientTest, ClearWaitsForPendingCaptures)
{
    auto client = makeClient();
    await(client->waitForCaptures()); // nothing captured yet
    for (int i = 0; i < 10; ++i)
        capture(*client, "x");
    await(client->clear());
    await(client->waitForCaptures());
    EXPECT_TRUE(written(*client).empty());
}

// The closed gate holds the first append, and the pending count of 3 includes it. Once the gate
// opens, the refused second capture goes to the handler and the third is still written, so the
// file holds slow, then last.
TEST_F(DiagnosticClientTest, CapturesWaitBehindASlowAppendAndGoOnAfterAFailure)
{
    DiagnosticConfiguration configuration(root, DiagnosticSource("Velmo", DiagnosticProcess("app")),
                                          DiagnosticStoragePolicy::defaultPolicy(),
                                          DiagnosticPrivacyPolicy::defaultPolicy(), utcCalendar());
    auto clock = now;
    auto journal = std::make_shared<diagtest::GatedStore>(configuration, diagtest::fixedLaunch(),
                                                          [clock] { return *clock; });
    auto errors = this->errors;
    DiagnosticClient client(configuration, diagtest::fixedLaunch(), [clock] { return *clock; },
                            [errors](const platform::Error& error) {
                                std::lock_guard lock(errors->mutex);
                                errors->list.push_back(error);
                            },
                            journal);

    const QUuid slow = capture(client, "slow");
    capture(client, "fail");
    const QUuid last = capture(client, "last");
    EXPECT_EQ(client.pendingCaptureCount(), 3);
    // Gives a capture that wrongly ran ahead the time to show itself; without this the empty
    // journal below would prove little.
    concurrencytest::settle(40);
    // Nothing may overtake the slow append, not even the failing one.
    EXPECT_TRUE(written(client).empty());
    {
        std::lock_guard lock(errors->mutex);
        EXPECT_TRUE(errors->list.empty());
    }

    journal->appendGate.set();
    await(client.waitForCaptures());
    // The order of the lines in the event file is the order of the appends.
    const QByteArray file = diagtest::readAll(journal->eventFileURL(DiagnosticDay(*now, utcCalendar())));
    const QList<QByteArray> lines = file.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(DiagnosticStore::decodeLine(lines[0]).id, slow);
    EXPECT_EQ(DiagnosticStore::decodeLine(lines[1]).id, last);
    EXPECT_EQ(client.pendingCaptureCount(), 0);
    std::lock_guard lock(errors->mutex);
    ASSERT_EQ(errors->list.size(), 1u);
    EXPECT_EQ(errors->list[0].userInfoValue(QStringLiteral("message")).toString(), QStringLiteral("refused"));
}
