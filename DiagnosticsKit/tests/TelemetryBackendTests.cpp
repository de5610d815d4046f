/*
 * Checks that the composite back ends pass calls on to their members one after the other in list
 * order, and that telemetry records survive encoding and decoding. The recording fakes append a
 * line such as "a:start" to a string list shared by the members of one test, so a single
 * comparison proves both the order across members and the arguments. A gate can hold one member in
 * the middle of capture() to show that the next one waits. Further tests cover how a report is
 * derived from an error and which JSON keys are required.
 */
#include "DiagnosticsKit/TelemetryBackend.h"

#include "DiagnosticsTestSupport.h"

#include "Platform/Concurrency/Task.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using diagtest::await;
using diagtest::utc;

namespace {

// Records its calls into a shared log; capture() and start() wait for `gate`
// when one is given.
class RecordingCrashBackend final : public CrashReportingBackend {
public:
    // The log is shared between fakes so that their lines interleave in call order; the name tells
    // them apart.
    RecordingCrashBackend(QString name, std::shared_ptr<QStringList> log,
                          CrashBackendStartResult result = CrashBackendStartResult::active,
                          std::shared_ptr<platform::AsyncEvent> gate = nullptr)
        : m_name(std::move(name))
        , m_log(std::move(log))
        , m_result(result)
        , m_gate(std::move(gate))
    {
    }
    // Filled after the gate opens, so a report held at the gate is not in here yet.
    std::vector<ErrorReport> reports;

    QCoro::Task<CrashBackendStartResult> start() override
    {
        m_log->append(m_name + ":start");
        co_return m_result;
    }
    QCoro::Task<void> stop() override { note("stop"); co_return; }
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb) override { note("breadcrumb"); co_return; }
    QCoro::Task<void> capture(ErrorReport report) override
    {
        note("capture-begin");
        if (m_gate) {
            // The local copy keeps the event alive while this coroutine is suspended on it.
            auto gate = m_gate;
            co_await *gate;
        }
        reports.push_back(report);
        note("capture-end");
    }
    QCoro::Task<void> captureMessage(QString, DiagnosticLevel, DiagnosticMetadata) override { note("message"); co_return; }
    // A cleared user is logged as "-", which tells it apart from an empty identifier.
    QCoro::Task<void> setUserID(std::optional<QString> id) override { note("user=" + id.value_or("-")); co_return; }
    QCoro::Task<void> setTag(QString key, QString value) override { note("tag " + key + "=" + value); co_return; }
    QCoro::Task<void> flush(double timeout) override { note("flush " + QString::number(timeout)); co_return; }

private:
    void note(const QString& what) { m_log->append(m_name + ":" + what); }
    QString m_name;
    std::shared_ptr<QStringList> m_log;
    CrashBackendStartResult m_result;
    std::shared_ptr<platform::AsyncEvent> m_gate;
};

class RecordingAnalyticsBackend final : public AnalyticsBackend {
public:
    RecordingAnalyticsBackend(QString name, std::shared_ptr<QStringList> log)
        : m_name(std::move(name))
        , m_log(std::move(log))
    {
    }
    QCoro::Task<void> start() override { note("start"); co_return; }
    QCoro::Task<void> stop() override { note("stop"); co_return; }
    QCoro::Task<void> capture(AnalyticsEventPayload p) override { note("capture " + p.name); co_return; }
    QCoro::Task<void> identify(QString id, DiagnosticMetadata) override { note("identify " + id); co_return; }
    QCoro::Task<void> reset() override { note("reset"); co_return; }
    QCoro::Task<void> flush() override { note("flush"); co_return; }

private:
    void note(const QString& what) { m_log->append(m_name + ":" + what); }
    QString m_name;
    std::shared_ptr<QStringList> m_log;
};

// Fills the optional code and event name, so that encoding covers them. The ID is random: two
// calls give unequal reports, and a test that compares has to keep one.
ErrorReport sampleReport()
{
    return ErrorReport(QUuid::createUuid(), utc(2026, 3, 4, 10, 20, 30, 400), DiagnosticLevel::error,
                       QStringLiteral("app.velmo.store"), 7, QStringLiteral("platform::Error"),
                       DiagnosticEventName("history.save"), QStringLiteral("Saving failed"),
                       {QStringLiteral("a"), QStringLiteral("b")}, DiagnosticMetadata{{QStringLiteral("n"), DiagnosticValue(3)}});
}

} // namespace

// With no members there is nothing to wait for or combine, so start() falls back to active, as the
// no-op back end does.
TEST(TelemetryBackendTest, EmptyCompositesReturnAtOnceAndCrashStartIsActive)
{
    CompositeCrashReportingBackend crash({});
    CompositeAnalyticsBackend analytics({});
    EXPECT_EQ(await(crash.start()), CrashBackendStartResult::active);
    await(crash.capture(sampleReport()));
    await(crash.flush(2.0));
    await(analytics.start());
    await(analytics.flush());
    NoopCrashReportingBackend noop;
    EXPECT_EQ(await(noop.start()), CrashBackendStartResult::active);
}

TEST(TelemetryBackendTest, CrashCompositeStartsEveryMemberAndRecommendsRelaunchWhenAnyDoes)
{
    auto log = std::make_shared<QStringList>();
    using R = CrashBackendStartResult;
    // The odd result sits in the middle, so neither taking the first answer nor taking the last
    // would pass.
    CompositeCrashReportingBackend composite({
        std::make_shared<RecordingCrashBackend>("a", log, R::active),
        std::make_shared<RecordingCrashBackend>("b", log, R::relaunchRecommendedForNativeCrashes),
        std::make_shared<RecordingCrashBackend>("c", log, R::active),
    });
    EXPECT_EQ(await(composite.start()), R::relaunchRecommendedForNativeCrashes);
    // The relaunch answer from b must not end the round before c is started.
    EXPECT_EQ(*log, QStringList({"a:start", "b:start", "c:start"}));
}

TEST(TelemetryBackendTest, CompositeRunsMembersOneAfterTheOther)
{
    auto log = std::make_shared<QStringList>();
    auto gate = std::make_shared<platform::AsyncEvent>();
    auto first = std::make_shared<RecordingCrashBackend>("a", log, CrashBackendStartResult::active, gate);
    auto second = std::make_shared<RecordingCrashBackend>("b", log);
    CompositeCrashReportingBackend composite({first, second});
    const ErrorReport report = sampleReport();

    // Started runs the composite's coroutine without waiting for it, which leaves the test free to
    // look at the log while a is held.
    concurrencytest::Started<void> running(composite.capture(report));
    QCoreApplication::processEvents();
    // b's capture isn't called until a's has finished.
    EXPECT_EQ(*log, QStringList({"a:capture-begin"}));
    EXPECT_FALSE(running.finished());
    gate->set();
    ASSERT_TRUE(running.waitFinished());
    running.take();
    EXPECT_EQ(*log, QStringList({"a:capture-begin", "a:capture-end", "b:capture-begin", "b:capture-end"}));
    ASSERT_EQ(first->reports.size(), 1u);
    ASSERT_EQ(second->reports.size(), 1u);
    EXPECT_EQ(first->reports[0], report);
    EXPECT_EQ(second->reports[0], report);
}

TEST(TelemetryBackendTest, CompositesForwardEveryOperationWithItsArguments)
{
    auto log = std::make_shared<QStringList>();
    CompositeCrashReportingBackend crash({std::make_shared<RecordingCrashBackend>("a", log),
                                          std::make_shared<RecordingCrashBackend>("b", log)});
    // One operation goes through both members before the next is made, hence a, b, a, b in the
    // log.
    await(crash.setTag("k", "v"));
    await(crash.setUserID(std::nullopt));
    await(crash.flush(1.5));
    CompositeAnalyticsBackend analytics({std::make_shared<RecordingAnalyticsBackend>("x", log),
                                         std::make_shared<RecordingAnalyticsBackend>("y", log)});
    await(analytics.capture(AnalyticsEventPayload("opened", {}, utc(2026, 1, 1))));
    await(analytics.identify("id-1", {}));
    EXPECT_EQ(*log, QStringList({"a:tag k=v", "b:tag k=v", "a:user=-", "b:user=-", "a:flush 1.5", "b:flush 1.5",
                                 "x:capture opened", "y:capture opened", "x:identify id-1", "y:identify id-1"}));
}

TEST(TelemetryBackendTest, ErrorReportFromErrorTable)
{
    const platform::Error error(QStringLiteral("app.velmo.sync"), -42, QStringLiteral("Sync broke"));
    struct Case {
        std::optional<DiagnosticEventName> eventName;
        std::optional<QString> summary;
        std::optional<QStringList> fingerprint;
        QString expectedSummary;
        QStringList expectedFingerprint;
    };
    // Without a summary the error's own description is used, but an empty string that was passed
    // stays empty. A missing or empty fingerprint is built from the event name, if there is one,
    // then domain and code: "sync.push", "app.velmo.sync", "-42". A non-empty list such as {"x"}
    // is taken as it is.
    const std::vector<Case> cases{
        {DiagnosticEventName("sync.push"), std::nullopt, std::nullopt, "Sync broke",
         {"sync.push", "app.velmo.sync", "-42"}},
        {std::nullopt, std::nullopt, std::nullopt, "Sync broke", {"app.velmo.sync", "-42"}},
        {std::nullopt, QString(""), QStringList{}, "", {"app.velmo.sync", "-42"}},
        {DiagnosticEventName("sync.push"), QString("Mine"), QStringList{"x"}, "Mine", {"x"}},
    };
    for (const Case& c : cases) {
        const QUuid id = QUuid::createUuid();
        const ErrorReport report(error, id, utc(2026, 5, 6), DiagnosticLevel::fault, c.eventName, c.summary,
                                 c.fingerprint, {});
        EXPECT_EQ(report.summary, c.expectedSummary);
        EXPECT_EQ(report.fingerprint, c.expectedFingerprint);
        EXPECT_EQ(report.code, std::optional<qint64>(-42));
        EXPECT_EQ(report.domain, "app.velmo.sync");
        EXPECT_EQ(report.typeName, "platform::Error");
        EXPECT_EQ(report.id, id);
        EXPECT_EQ(report.eventName, c.eventName);
    }
}

TEST(TelemetryBackendTest, RecordsRoundTripAndDecodeStrictly)
{
    const ErrorReport report = sampleReport();
    const auto json = TelemetryRecordCoding::encode(report);
    EXPECT_EQ(TelemetryRecordCoding::decodeReport(json), report);

    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the test fixes their order as well as the set:
    // "id" comes first and "metadata" last, not alphabetically.
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "level", "domain", "code", "typeName", "eventName",
                                              "summary", "fingerprint", "metadata"}));

    // Code and event name may be absent and decode to no value; a missing summary or breadcrumb
    // category is an error instead of an empty string.
    auto bare = json;
    bare.erase("code");
    bare.erase("eventName");
    const ErrorReport decoded = TelemetryRecordCoding::decodeReport(bare);
    EXPECT_FALSE(decoded.code);
    EXPECT_FALSE(decoded.eventName);
    auto noSummary = json;
    noSummary.erase("summary");
    EXPECT_THROW(TelemetryRecordCoding::decodeReport(noSummary), platform::Error);

    const CrashBreadcrumb crumb(utc(2026, 2, 3), DiagnosticLevel::notice, "ui", "Opened", {});
    auto crumbJson = TelemetryRecordCoding::encode(crumb);
    EXPECT_EQ(TelemetryRecordCoding::decodeBreadcrumb(crumbJson), crumb);
    crumbJson.erase("category");
    EXPECT_THROW(TelemetryRecordCoding::decodeBreadcrumb(crumbJson), platform::Error);

    // The 7 milliseconds in the time stamp must survive the round trip too.
    const AnalyticsEventPayload payload("item.copied", DiagnosticMetadata{{"kind", DiagnosticValue("text")}},
                                        utc(2026, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(TelemetryRecordCoding::decodePayload(TelemetryRecordCoding::encode(payload)), payload);
    // The constructor rejects an empty name, so such a payload can't reach encoding.
    EXPECT_THROW(AnalyticsEventPayload("", {}, utc(2026, 1, 1)), platform::Error);
}
