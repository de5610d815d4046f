/*
 * Checks how sync reports, retry events, cloud errors and launch readings become journal metadata,
 * and that SyncDiagnostics keeps reading when its engine changes. Most conversion tests are tables
 * of rows with an input and what is expected of it; the sync ones compare whole events through
 * expectEvent. The task tests run SyncDiagnostics against FakeSync, whose streams a test fills,
 * removes and replaces, and collect one text line per recorded event in Recorded. Both helpers
 * hand out callbacks that point back to them, so the tests declare them before the diagnostics
 * that use them.
 */
#include "Velmo/Telemetry/AppDiagnosticEvents.h"
#include "Velmo/Telemetry/SyncDiagnostics.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/tests/TestAwait.h"

#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using concurrencytest::await;
using namespace platform;

namespace {

using Values = std::vector<std::pair<QString, DiagnosticValue>>;

// What a test expects of one event: the named entries with their values, and
// keys that must be absent.
struct Expected {
    QString name;
    DiagnosticLevel level;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<qint64> durationMs;
    bool hasSummary;
    // Only these entries are compared; an event may have more, and a key that must be missing has
    // to be listed in absent.
    Values metadata;
    QStringList absent;
};

void expectEvent(const AppDiagnosticEvent& event, const Expected& expected)
{
    EXPECT_EQ(event.name.rawValue(), expected.name);
    EXPECT_EQ(event.level, expected.level);
    EXPECT_EQ(event.outcome, expected.outcome);
    EXPECT_EQ(event.duration ? std::optional<qint64>(event.duration->milliseconds) : std::nullopt, expected.durationMs);
    EXPECT_EQ(event.summary.has_value(), expected.hasSummary);
    for (const auto& [key, value] : expected.metadata) {
        const std::optional<DiagnosticValue> actual = event.metadata.value(key);
        // ASSERT_TRUE leaves only this helper, so the first missing key skips the remaining checks
        // of this event while the test goes on with its next row. It has to stay ahead of the
        // dereference of actual.
        ASSERT_TRUE(actual.has_value()) << qPrintable(key);
        EXPECT_EQ(*actual, value) << qPrintable(key) << " is " << qPrintable(actual->plainValue().toString());
    }
    for (const QString& key : expected.absent)
        EXPECT_FALSE(event.metadata.value(key).has_value()) << qPrintable(key);
}

// The fixed counts differ from one another, so a count stored under the wrong key shows up in the
// comparison. The duration of 1.2345 s is 1234.5 ms, which the rows expect rounded up to 1235.
SyncOperationReport report(SyncOperationReport::Kind kind, std::optional<Error> error = std::nullopt, qint64 saved = 0,
                           QList<double> delays = {})
{
    SyncOperationReport r;
    r.kind = kind;
    r.duration = 1.2345;
    r.recordCount = 7;
    r.deletedRecordCount = 2;
    r.savedRecordCount = saved;
    r.retryDelays = std::move(delays);
    r.batchSplitCount = 1;
    r.conflictRetryCount = 3;
    r.droppedConflictCount = 4;
    r.error = std::move(error);
    return r;
}

cloud::PartialErrors partialItems(const QList<qint64>& codes)
{
    cloud::PartialErrors items;
    for (qsizetype i = 0; i < codes.size(); ++i)
        items.append({QStringLiteral("item-%1").arg(i), cloud::makeError(codes[i])});
    return items;
}

constexpr auto fetch = SyncOperationReport::Kind::fetch;
constexpr auto upload = SyncOperationReport::Kind::upload;
constexpr qint64 largestInteger = std::numeric_limits<qint64>::max();

} // namespace

// partialSuccess needs both saved records and an error: 5 saved with an error gives true, while 0
// saved with an error or 5 saved without one gives false. The two cancellation rows expect a
// summary although their outcome is not failure, since the error is still described.
TEST(SyncOperationReportEvent, NameLevelOutcomeAndCountsFollowTheReport)
{
    // Appears as code 14 in the expected metadata. It is no rate-limit code, so the first failed
    // upload expects rateLimited to be present and false.
    const Error conflict = cloud::makeError(cloud::ErrorCode::ServerRecordChanged, QStringLiteral("changed meanwhile"));
    const struct Row {
        const char* what;
        SyncOperationReport report;
        Expected expected;
    } rows[] = {
        {"a fetch without error",
         report(fetch),
         {"sync.fetch", DiagnosticLevel::info, DiagnosticOutcome::success, 1235, false,
          {{"records", 7}, {"deletedRecords", 2}, {"retryCount", 0}, {"batchSplits", 1}},
          {"savedRecords", "partialSuccess", "conflictRetries", "droppedConflicts", "retryDelaysSeconds", "errorDomain"}}},
        {"an upload of 5 saved records that then failed",
         report(upload, conflict, 5),
         {"sync.modify", DiagnosticLevel::error, DiagnosticOutcome::failure, 1235, true,
          {{"savedRecords", 5}, {"partialSuccess", true}, {"conflictRetries", 3}, {"droppedConflicts", 4},
           {"errorDomain", "CKErrorDomain"}, {"errorCode", 14}, {"errorDescription", "changed meanwhile"},
           {"errorKind", "other"}, {"rateLimited", false}},
          {"deletedRecords"}}},
        {"an upload that saved nothing before failing",
         report(upload, conflict, 0),
         {"sync.modify", DiagnosticLevel::error, DiagnosticOutcome::failure, 1235, true, {{"partialSuccess", false}}, {}}},
        {"an upload without error",
         report(upload, std::nullopt, 5),
         {"sync.modify", DiagnosticLevel::info, DiagnosticOutcome::success, 1235, false,
          {{"savedRecords", 5}, {"partialSuccess", false}}, {"deletedRecords", "errorDomain"}}},
        {"a cancelled task",
         report(upload, cancellationError(), 2),
         {"sync.modify", DiagnosticLevel::notice, DiagnosticOutcome::cancelled, 1235, true,
          {{"errorDomain", "Swift.CancellationError"}}, {}}},
        {"an operation the cloud cancelled",
         report(fetch, cloud::makeError(cloud::ErrorCode::OperationCancelled)),
         {"sync.fetch", DiagnosticLevel::notice, DiagnosticOutcome::cancelled, 1235, true, {{"errorCode", 20}}, {}}},
        {"retries after 2 and 0.5 seconds",
         report(fetch, std::nullopt, 0, {2, 0.5}),
         {"sync.fetch", DiagnosticLevel::info, DiagnosticOutcome::success, 1235, false,
          {{"retryCount", 2}, {"retryDelaysSeconds", "2,0.5"}}, {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        expectEvent(syncOperationReportEvent(row.report), row.expected);
    }
}

// The scheduled delay of 5500 ms is expected as 5.5 seconds in the metadata and not as the event's
// duration. The escalated and recovered durations are rounded to the nearest millisecond:
// 1800000400 µs is 1800000.4 ms and gives 1800000, and 12345600 µs is 12345.6 ms and gives 12346.
TEST(SyncRetryDiagnosticEvent, EachCaseHasItsPhaseLevelOutcomeAndDuration)
{
    using namespace std::chrono;
    // The requested wait of 12.5 seconds differs from the scheduled 5.5, so the row can tell
    // retryAfterSeconds from delaySeconds.
    const Error busy = cloud::makeRetryableError(cloud::ErrorCode::ZoneBusy, 12.5, QStringLiteral("zone busy"));
    const struct Row {
        const char* what;
        SyncRetryEvent event;
        Expected expected;
    } rows[] = {
        {"scheduled",
         SyncRetryEvent::scheduled(2, milliseconds(5500), busy),
         {"sync.retry", DiagnosticLevel::notice, DiagnosticOutcome::failure, std::nullopt, true,
          {{"phase", "scheduled"}, {"attempt", 2}, {"delaySeconds", 5.5}, {"errorCode", 23}, {"errorKind", "transient"},
           {"retryAfterSeconds", 12.5}, {"rateLimited", true}},
          {}}},
        {"waiting for the network",
         SyncRetryEvent::waitingForNetwork(3),
         {"sync.retry", DiagnosticLevel::notice, DiagnosticOutcome::failure, std::nullopt, false,
          {{"phase", "waitingForNetwork"}, {"attempt", 3}},
          {"delaySeconds", "errorDomain"}}},
        {"escalated",
         SyncRetryEvent::escalated(9, microseconds(1800000400), busy),
         {"sync.retry", DiagnosticLevel::error, DiagnosticOutcome::failure, 1800000, true,
          {{"phase", "escalated"}, {"attempt", 9}, {"errorDomain", "CKErrorDomain"}},
          {"delaySeconds"}}},
        {"recovered, the duration rounded to whole milliseconds",
         SyncRetryEvent::recovered(4, microseconds(12345600)),
         {"sync.retry", DiagnosticLevel::info, DiagnosticOutcome::recovered, 12346, false,
          {{"phase", "recovered"}, {"attempt", 4}},
          {"errorDomain", "delaySeconds"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        expectEvent(syncRetryDiagnosticEvent(row.event), row.expected);
    }
}

TEST(CloudErrorMetadata, DescribesTheErrorItsCauseAndItsItems)
{
    const Error timedOut(ErrorDomain::Url, UrlError::TimedOut, QStringLiteral("timed out"));
    // The outer error has code 2, which is no rate limit; rateLimited becomes true through the
    // item with code 23 alone.
    Error partialWithBusy = cloud::makePartialFailure(partialItems({14, 23}));
    // One cloud item and one of another domain: both are in partialErrorCount, but only code 12 is
    // in the histogram.
    cloud::PartialErrors mixed = partialItems({12});
    mixed.append({QStringLiteral("other"), timedOut});
    const struct Row {
        const char* what;
        Error error;
        Values present;
        QStringList absent;
    } rows[] = {
        {"an error of another domain", timedOut,
         {{"errorDomain", "NSURLErrorDomain"}, {"errorCode", -1001}, {"errorDescription", "timed out"},
          {"errorKind", "transient"}},
         {"rateLimited", "underlyingError", "partialErrorCount", "retryAfterSeconds"}},
        {"an error that wraps another",
         Error(ErrorDomain::Velmo, 5, QStringLiteral("sync failed")).withUnderlying(timedOut),
         {{"underlyingError", "NSURLErrorDomain:-1001"}},
         {"rateLimited"}},
        {"a rate-limited request", cloud::makeRetryableError(cloud::ErrorCode::RequestRateLimited, 30),
         {{"rateLimited", true}, {"retryAfterSeconds", 30.0}},
         {"partialErrorCount"}},
        {"a network failure", cloud::makeError(cloud::ErrorCode::NetworkFailure),
         {{"rateLimited", false}},
         {"retryAfterSeconds", "partialErrorCount", "partialErrorCodes"}},
        {"per-item errors 14, 14, 14, 12", cloud::makePartialFailure(partialItems({14, 12, 14, 14})),
         {{"partialErrorCount", 4}, {"partialErrorCodes", "14x3,12x1"}, {"rateLimited", false}},
         {}},
        {"a zone-busy item under another code", partialWithBusy,
         {{"errorCode", 2}, {"rateLimited", true}, {"partialErrorCodes", "14x1,23x1"}},
         {}},
        {"an item error of another domain counts but has no cloud code", cloud::makePartialFailure(mixed),
         {{"partialErrorCount", 2}, {"partialErrorCodes", "12x1"}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // cloudErrorMetadata returns bare metadata, so it is put into an otherwise untouched event
        // to reuse expectEvent. The info level and the missing outcome, duration and summary are
        // what a new event starts with.
        AppDiagnosticEvent event{AppEventNames::syncRetry()};
        event.metadata = cloudErrorMetadata(row.error);
        expectEvent(event, {"sync.retry", DiagnosticLevel::info, std::nullopt, std::nullopt, false, row.present, row.absent});
    }
}

TEST(ErrorCodeHistogram, MostFrequentFirstAndEqualCountsByCode)
{
    // Ties are ordered by the numeric code: 12 before 14, 7 before 23 and -5 before 3. The third
    // row also shows that the count outweighs the code, as 1 is the lowest code but comes last
    // with a single hit.
    const struct Row {
        QList<qint64> codes;
        const char* text;
    } rows[] = {
        {{14, 14, 14, 12}, "14x3,12x1"},
        {{12, 14, 12, 14}, "12x2,14x2"},
        {{23, 7, 1, 23, 7}, "7x2,23x2,1x1"},
        {{-5, 3}, "-5x1,3x1"},
        {{}, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(errorCodeHistogram(row.codes), QString::fromUtf8(row.text));
}

TEST(RetryDelaysText, WholeSecondsWithoutDecimalsOthersWithOne)
{
    EXPECT_EQ(retryDelaysText({2, 0.5}), QStringLiteral("2,0.5"));
    // Zero counts as a whole number and prints as "0", while 0.1 keeps its decimal.
    EXPECT_EQ(retryDelaysText({0, 30, 0.1, 900}), QStringLiteral("0,30,0.1,900"));
    EXPECT_EQ(retryDelaysText({}), QString());
}

TEST(AppInfoMetadata, VersionAndBuildFromTheBundleElseUnknown)
{
    const DiagnosticMetadata known = appInfoMetadata(
        {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.0")}, {QStringLiteral("CFBundleVersion"), QStringLiteral("42")}},
        QStringLiteral("Debian GNU/Linux 12, kernel 6.1"));
    // Comparing the whole metadata also rules out further entries. The channel comes from neither
    // argument.
    EXPECT_EQ(known, (DiagnosticMetadata{{"version", "1.4.0"},
                                         {"build", "42"},
                                         {"system", "Debian GNU/Linux 12, kernel 6.1"},
                                         {"channel", "OFFICIAL"}}));
    // A number is no version text.
    const DiagnosticMetadata unknown = appInfoMetadata({{QStringLiteral("CFBundleVersion"), 42}}, QStringLiteral("s"));
    // The version is missing from the map, and the build is there but not as a string; both end as
    // "unknown".
    EXPECT_EQ(unknown.value("version"), DiagnosticValue("unknown"));
    EXPECT_EQ(unknown.value("build"), DiagnosticValue("unknown"));
}

TEST(LaunchMetadata, ReadingsOnlyWhenKnownAndFreeBytesOnlyWhenTheProductFits)
{
    // Chosen for the limits of 64 bits: times 8 is 2^65 and overflows, while times 3 is 3 · 2^62,
    // which fits below 2^64 but exceeds the signed maximum of 2^63 − 1 and is capped to it.
    const quint64 two62 = quint64(1) << 62;
    const struct Row {
        const char* what;
        std::optional<quint64> pages;
        std::optional<quint64> pageSize;
        std::optional<qint64> freeBytes; // none: absent
    } rows[] = {
        {"pages and page size known", 1000, 4096, 4096000},
        {"pages unknown", std::nullopt, 4096, std::nullopt},
        {"page size unknown", 1000, std::nullopt, std::nullopt},
        {"the product overflows", two62, 8, std::nullopt},
        {"the product fits but not as a signed integer: capped", two62, 3, largestInteger},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LaunchResourceSnapshot snapshot;
        snapshot.memoryTotalBytes = quint64(8) << 30;
        snapshot.memoryFreePages = row.pages;
        snapshot.memoryPageSize = row.pageSize;
        const DiagnosticMetadata metadata = launchMetadata(DiagnosticMetadata{{"channel", "OFFICIAL"}}, snapshot);
        EXPECT_EQ(metadata.value("memoryFreeBytes"),
                  row.freeBytes ? std::optional<DiagnosticValue>(*row.freeBytes) : std::nullopt);
        // The page count stands on its own: it is recorded even where the page size is unknown or
        // the product overflows.
        EXPECT_EQ(metadata.value("memoryFreePages"),
                  row.pages ? std::optional<DiagnosticValue>(qint64(*row.pages)) : std::nullopt);
        EXPECT_EQ(metadata.value("memoryTotalBytes"), DiagnosticValue(qint64(8) << 30));
        EXPECT_EQ(metadata.value("channel"), DiagnosticValue("OFFICIAL"));
        // The snapshot leaves these readings unset, and an unset reading has no key rather than a
        // zero.
        for (const char* key : {"diskTotalBytes", "diskAvailableBytes", "memoryPressureLevel", "memoryPressure",
                                "swapUsedBytes", "swapTotalBytes"})
            EXPECT_FALSE(metadata.value(key).has_value()) << key;
    }

    // The two largest unsigned values must be capped to the signed maximum. The page readings stay
    // unset, and since the whole metadata is compared, neither free-memory key may appear. The
    // pressure level is expected twice, as the number 2 and as text.
    LaunchResourceSnapshot full;
    full.memoryTotalBytes = std::numeric_limits<quint64>::max();
    full.diskTotalBytes = 500;
    full.diskAvailableBytes = 20;
    full.memoryPressureLevel = LaunchResourceSnapshot::MemoryPressureLevel::warning;
    full.swapUsedBytes = 7;
    full.swapTotalBytes = std::numeric_limits<quint64>::max();
    EXPECT_EQ(launchMetadata({}, full), (DiagnosticMetadata{{"memoryTotalBytes", largestInteger},
                                                            {"diskTotalBytes", 500},
                                                            {"diskAvailableBytes", 20},
                                                            {"memoryPressureLevel", 2},
                                                            {"memoryPressure", "warning"},
                                                            {"swapUsedBytes", 7},
                                                            {"swapTotalBytes", largestInteger}}));
}

TEST(LaunchMetadata, OfThisRunHasTheAppInfoAndTheMemoryTotal)
{
    // Reads the machine that runs the test, so apart from the channel it can check only presence,
    // sign and a piece of text, not exact values.
    const DiagnosticMetadata metadata = launchMetadata();
    EXPECT_EQ(metadata.value("channel"), DiagnosticValue("OFFICIAL"));
    ASSERT_TRUE(metadata.value("memoryTotalBytes").has_value());
    EXPECT_GT(*metadata.value("memoryTotalBytes")->integer(), 0);
    ASSERT_TRUE(metadata.value("system").has_value());
    EXPECT_TRUE(metadata.value("system")->string()->contains(QStringLiteral("kernel")));
}

// ---- the two sync tasks -----------------------------------------------------------

namespace {

// A sync engine and coordinator stand-in: the two streams the diagnostics read.
struct FakeSync {
    // A null pointer stands for sync that is not set up; the source then returns none. Destroying
    // a stream ends it for its subscribers.
    std::unique_ptr<BroadcastStream<SyncOperationReport>> reports =
        std::make_unique<BroadcastStream<SyncOperationReport>>(ReplayPolicy::None);
    std::unique_ptr<BroadcastStream<SyncRetryEvent>> retries =
        std::make_unique<BroadcastStream<SyncRetryEvent>>(ReplayPolicy::None);
    int subscriptions = 0;

    SyncDiagnostics::Sources sources()
    {
        // Both lambdas look at the members when called, so they see streams that a test has
        // replaced since. They hold this, so the object must not move or go away while they are in
        // use.
        return {[this]() -> std::optional<Subscription<SyncOperationReport>> {
                    if (!reports)
                        return std::nullopt;
                    ++subscriptions;
                    return reports->subscribe();
                },
                [this]() -> std::optional<Subscription<SyncRetryEvent>> {
                    if (!retries)
                        return std::nullopt;
                    return retries->subscribe();
                }};
    }
    // Sync made again (a new location): new streams.
    void remake()
    {
        // Assigning destroys the previous stream, so a test that still needs it has to move it out
        // before.
        reports = std::make_unique<BroadcastStream<SyncOperationReport>>(ReplayPolicy::None);
        retries = std::make_unique<BroadcastStream<SyncRetryEvent>>(ReplayPolicy::None);
    }
};

struct Recorded {
    QStringList lines;
    AppEventRecorder recorder()
    {
        return [this](const AppDiagnosticEvent& e) {
            // A report is told by its record count and a retry event by its phase, giving lines
            // such as "sync.fetch 3" and "sync.retry waitingForNetwork". Without a record count
            // the phase is dereferenced unchecked, so each recorded event has to carry one of the
            // two.
            const auto records = e.metadata.value("records");
            const auto phase = e.metadata.value("phase");
            lines << e.name.rawValue() + QLatin1Char(' ')
                    + (records ? QString::number(*records->integer()) : *phase->string());
        };
    }
    // Too many lines satisfy this as well, so the tests compare the exact lists afterwards.
    bool waitFor(int count) { return testsupport::waitUntil([&] { return lines.size() >= count; }); }
};

SyncOperationReport fetchOf(qint64 records)
{
    // The kind is left at its default, which the expected "sync.fetch" lines rely on to be fetch.
    SyncOperationReport r;
    r.recordCount = records;
    return r;
}

} // namespace

TEST(SyncDiagnostics, StartedTwiceRunsTheTwoTasksOnceAndRecordsEachEventOnce)
{
    FakeSync sync;
    Recorded recorded;
    SyncDiagnostics diagnostics(sync.sources(), recorded.recorder());
    EXPECT_FALSE(diagnostics.reportTask().isValid());

    EXPECT_TRUE(diagnostics.startSyncDiagnostics());
    const TaskHandle<void> reportTask = diagnostics.reportTask();
    const TaskHandle<void> retryTask = diagnostics.retryTask();
    EXPECT_FALSE(diagnostics.startSyncDiagnostics());
    EXPECT_EQ(sync.subscriptions, 1);
    // Equal tokens show that the handles still belong to the tasks of the first start, not to a
    // second pair.
    EXPECT_TRUE(diagnostics.reportTask().context().token() == reportTask.context().token());
    EXPECT_TRUE(diagnostics.retryTask().context().token() == retryTask.context().token());

    sync.reports->send(fetchOf(3));
    sync.retries->send(SyncRetryEvent::waitingForNetwork(1));
    sync.reports->send(fetchOf(4));
    // The two tasks record independently, so the order between report and retry lines is not
    // fixed; the checks below filter each kind on its own.
    ASSERT_TRUE(recorded.waitFor(3)) << recorded.lines.join(" | ").toStdString();
    // Leaves time for a duplicate to turn up before the exact comparison.
    concurrencytest::settle();
    // Reports in the order sent, each once.
    EXPECT_EQ(recorded.lines.filter("sync.fetch"), (QStringList{"sync.fetch 3", "sync.fetch 4"}));
    EXPECT_EQ(recorded.lines.filter("sync.retry"), (QStringList{"sync.retry waitingForNetwork"}));

    await(diagnostics.shutDown());
    EXPECT_TRUE(reportTask.isFinished());
    EXPECT_TRUE(retryTask.isFinished());
}

TEST(SyncDiagnostics, FollowsAnEngineMadeLaterAndOneMadeAgain)
{
    FakeSync sync;
    // Taking the streams out makes both sources return none at the start, so the tasks begin
    // without a subscription.
    auto firstReports = std::move(sync.reports);
    auto firstRetries = std::move(sync.retries);
    Recorded recorded;
    SyncDiagnostics diagnostics(sync.sources(), recorded.recorder());
    // Sync is not set up yet at the start: the tasks wait.
    ASSERT_TRUE(diagnostics.startSyncDiagnostics());
    concurrencytest::settle();

    sync.reports = std::move(firstReports);
    sync.retries = std::move(firstRetries);
    diagnostics.followNewEngine();
    sync.reports->send(fetchOf(1));
    sync.retries->send(SyncRetryEvent::recovered(2, std::chrono::seconds(1)));
    ASSERT_TRUE(recorded.waitFor(2));

    // A new sync location: the old engine stays alive a while but is no longer read.
    BroadcastStream<SyncOperationReport>* old = sync.reports.get();
    // Moving the pointer leaves the stream at the same address, so old stays valid and remake
    // cannot destroy it. The old retry stream is not kept and goes away in remake.
    auto keptAlive = std::move(sync.reports);
    sync.remake();
    diagnostics.followNewEngine();
    // Sent after the switch, so 99 must be missing from the list at the end.
    old->send(fetchOf(99));
    sync.reports->send(fetchOf(2));
    ASSERT_TRUE(recorded.waitFor(3));

    // The engine goes away (its stream ends); the next one is read again.
    sync.reports.reset();
    concurrencytest::settle();
    EXPECT_FALSE(diagnostics.reportTask().isFinished());
    sync.remake();
    diagnostics.followNewEngine();
    sync.reports->send(fetchOf(3));
    ASSERT_TRUE(recorded.waitFor(4));
    concurrencytest::settle();
    EXPECT_EQ(recorded.lines.filter("sync.fetch"), (QStringList{"sync.fetch 1", "sync.fetch 2", "sync.fetch 3"}));
    // Just one retry event was sent in the whole test, and the switches must not repeat it.
    EXPECT_EQ(recorded.lines.filter("sync.retry"), (QStringList{"sync.retry recovered"}));

    await(diagnostics.shutDown());
    EXPECT_TRUE(diagnostics.reportTask().isFinished());
    EXPECT_TRUE(diagnostics.retryTask().isFinished());
}
