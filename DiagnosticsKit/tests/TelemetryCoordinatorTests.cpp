/*
 * Tests the coordinator that sits between recorded events, stored consent and two remote back
 * ends. A recorded or tracked event can go to the local journal through the client and, by way of
 * a queue, to the crash and analytics fakes, which add lines to one shared log. Consent from the
 * store together with an environment check decides whether a back end is started or stopped. Tests
 * hold single steps with gates, move the date through `now` and deadlines through a manual timer,
 * and have to let queued work finish before they compare the log.
 */
#include "DiagnosticsKit/TelemetryCoordinator.h"

#include "DiagnosticsTestSupport.h"

#include "Platform/Concurrency/Clock.h"
#include "Platform/Core/Logging.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

using diagtest::await;
using diagtest::utc;
using diagtest::utcCalendar;
using namespace std::chrono_literals;

namespace {

// A thread-safe log of back-end calls, shared by the fakes of one test.
class CallLog {
public:
    void add(const QString& line)
    {
        std::lock_guard lock(m_mutex);
        m_lines << line;
    }
    QStringList lines() const
    {
        // Returns a copy made under the lock, so the caller can compare it while fakes add more
        // lines.
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    int count(const QString& line) const { return int(lines().count(line)); }
    bool contains(const QString& line) const { return lines().contains(line); }
    // Polls, because a change made on the consent store reaches the back ends some time after the
    // setter has returned. False means the line didn't come in time.
    bool waitFor(const QString& line) const
    {
        return testsupport::waitUntil([&] { return contains(line); }, 5000);
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Waits at `gate` when one is set; the gate may be replaced between calls.
QCoro::Task<void> pass(std::shared_ptr<platform::AsyncEvent> gate)
{
    // A null gate lets the call through at once. The pointer is taken by value, so replacing the
    // fake's gate doesn't free the event that a call is still waiting on.
    if (gate)
        co_await *gate;
}

// Logs a call before it waits at a gate: a test can wait for the "crash:start" line and then knows
// that the start is under way but not finished. Breadcrumbs and reports are also kept in full, as
// the log shows just a part of them.
class FakeCrashBackend final : public CrashReportingBackend {
public:
    explicit FakeCrashBackend(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }

    // Read after the start gate has been passed, so it must hold the wanted answer by then.
    CrashBackendStartResult startResult = CrashBackendStartResult::active;
    // Null means no waiting. TearDown() opens the gates it still finds in these fields, so a test
    // that replaces one has to open the old one itself.
    std::shared_ptr<platform::AsyncEvent> startGate;
    std::shared_ptr<platform::AsyncEvent> breadcrumbGate;
    std::shared_ptr<platform::AsyncEvent> flushGate;

    std::vector<ErrorReport> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::vector<CrashBreadcrumb> breadcrumbs() const
    {
        std::lock_guard lock(m_mutex);
        return m_breadcrumbs;
    }

    QCoro::Task<CrashBackendStartResult> start() override
    {
        m_log->add("crash:start");
        auto waiting = pass(startGate);
        co_await waiting;
        co_return startResult;
    }
    QCoro::Task<void> stop() override
    {
        m_log->add("crash:stop");
        co_return;
    }
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb breadcrumb) override
    {
        m_log->add("crash:breadcrumb " + breadcrumb.category + " " + breadcrumb.message);
        auto waiting = pass(breadcrumbGate);
        co_await waiting;
        // Locked after the wait: a std::mutex must be released by the thread that took it, and a
        // coroutine may be resumed on another. Readers would also block for as long as the gate is
        // shut.
        std::lock_guard lock(m_mutex);
        m_breadcrumbs.push_back(breadcrumb);
    }
    QCoro::Task<void> capture(ErrorReport report) override
    {
        m_log->add("crash:report " + (report.eventName ? report.eventName->rawValue() : QString()));
        std::lock_guard lock(m_mutex);
        m_reports.push_back(report);
        co_return;
    }
    QCoro::Task<void> captureMessage(QString message, DiagnosticLevel, DiagnosticMetadata) override
    {
        m_log->add("crash:message " + message);
        co_return;
    }
    QCoro::Task<void> setUserID(std::optional<QString> userID) override
    {
        m_log->add("crash:user " + userID.value_or("-"));
        co_return;
    }
    QCoro::Task<void> setTag(QString key, QString value) override
    {
        m_log->add("crash:tag " + key + "=" + value);
        co_return;
    }
    QCoro::Task<void> flush(double timeout) override
    {
        // The timeout is part of the line, so tests can see how much time the coordinator passed
        // on.
        m_log->add("crash:flush " + QString::number(timeout));
        auto waiting = pass(flushGate);
        co_await waiting;
    }

private:
    std::shared_ptr<CallLog> m_log;
    mutable std::mutex m_mutex;
    std::vector<ErrorReport> m_reports;
    std::vector<CrashBreadcrumb> m_breadcrumbs;
};

// Has no gates, so its calls complete without waiting. Payloads are kept in full because the log
// line shows just the name.
class FakeAnalyticsBackend final : public AnalyticsBackend {
public:
    explicit FakeAnalyticsBackend(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    std::vector<AnalyticsEventPayload> payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

    QCoro::Task<void> start() override
    {
        m_log->add("analytics:start");
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        m_log->add("analytics:stop");
        co_return;
    }
    QCoro::Task<void> capture(AnalyticsEventPayload payload) override
    {
        m_log->add("analytics:capture " + payload.name);
        std::lock_guard lock(m_mutex);
        m_payloads.push_back(payload);
        co_return;
    }
    QCoro::Task<void> identify(QString distinctID, DiagnosticMetadata) override
    {
        m_log->add("analytics:identify " + distinctID);
        co_return;
    }
    QCoro::Task<void> reset() override
    {
        m_log->add("analytics:reset");
        co_return;
    }
    QCoro::Task<void> flush() override
    {
        m_log->add("analytics:flush");
        co_return;
    }

private:
    std::shared_ptr<CallLog> m_log;
    mutable std::mutex m_mutex;
    std::vector<AnalyticsEventPayload> m_payloads;
};

// Wires a real consent store, diagnostic client and coordinator to fake back ends, a journal that
// can be held or made to fail, and clocks that the test moves. SetUp() stops short of the
// coordinator, which a test builds with make() for the policy and back ends it needs.
class TelemetryCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        defaults = platform::UserDefaults::suite(QStringLiteral("test.telemetry.") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
        consentStore = std::make_shared<TelemetryConsentStore>(
            defaults, TelemetryConsentConfiguration(TelemetryConsent::none, "app.velmo.telemetry", 1));
        configuration = std::make_unique<DiagnosticConfiguration>(
            m_dir.path() + QStringLiteral("/journal"), DiagnosticSource("Velmo", DiagnosticProcess("app")),
            DiagnosticStoragePolicy::defaultPolicy(), DiagnosticPrivacyPolicy::defaultPolicy(), utcCalendar());
        // The callbacks own the date through the shared pointer. Tests change *now, not the
        // pointer, so journal, client and coordinator see the new time together.
        auto clock = now;
        journal = std::make_shared<diagtest::GatedStore>(*configuration, launchID, [clock] { return *clock; });
        auto errors = journalErrors;
        // The journal is handed in with the same configuration and launch ID, so tests can hold
        // its steps or make them fail underneath a real client.
        client = std::make_shared<DiagnosticClient>(
            *configuration, launchID, [clock] { return *clock; },
            [errors](const platform::Error&) { ++*errors; }, journal);
    }
    // Gates are opened before anything is awaited; the other way round, a test that ended with a
    // held step would hang here. The coordinator's queue is waited for first, then the client's
    // captures.
    void TearDown() override
    {
        // Let gated work finish so nothing outlives the fixture half-way.
        journal->appendGate.set();
        for (const auto& gate : {crash->startGate, crash->breadcrumbGate, crash->flushGate})
            if (gate)
                gate->set();
        // Null when a test built no coordinator or dropped it itself.
        if (coordinator)
            await(coordinator->waitForQueuedWork());
        await(client->waitForCaptures());
    }

    // Builds the coordinator, with a null pointer for a back end that is left out, and keeps it in
    // the fixture as well, so that TearDown() can wait for its work.
    std::shared_ptr<TelemetryCoordinator> make(TelemetryEnvironmentPolicy policy = TelemetryEnvironmentPolicy::permissive(),
                                               bool withCrash = true, bool withAnalytics = true,
                                               std::optional<DiagnosticPrivacyPolicy> privacy = std::nullopt)
    {
        auto env = environment;
        auto envMutex = environmentMutex;
        auto clock = now;
        // The environment is read through a callback, so setEnvironment() counts from the next
        // check on without a new coordinator. `timer` is passed by address and has to outlive the
        // coordinator.
        coordinator = TelemetryCoordinator::create(
            client, consentStore, withAnalytics ? analytics : nullptr, withCrash ? crash : nullptr, privacy, policy,
            TelemetryBridgePolicy::defaultPolicy(),
            [env, envMutex] {
                std::lock_guard lock(*envMutex);
                return *env;
            },
            false, [clock] { return *clock; }, &timer);
        return coordinator;
    }
    void setEnvironment(TelemetryEnvironment values)
    {
        std::lock_guard lock(*environmentMutex);
        *environment = std::move(values);
    }
    // record() returns before its journal write is done, so the captures are awaited before the
    // events are read.
    std::vector<DiagnosticEvent> journalEvents()
    {
        await(client->waitForCaptures());
        return await(client->events(DiagnosticExportRange::all()));
    }
    // The calls of a crash start with its scope: the three identity tags, then `extra`.
    QStringList crashStartWithScope(const QStringList& extra = {}) const
    {
        // The tag carries the launch ID in lower case without braces, although the constant below
        // is written in capitals.
        QStringList lines{"crash:start", "crash:tag diagnostic.launch_id=" + launchID.toString(QUuid::WithoutBraces).toLower(),
                          "crash:tag diagnostic.application=Velmo", "crash:tag diagnostic.process=app"};
        return lines + extra;
    }

    QTemporaryDir m_dir;
    const QUuid launchID = QUuid(QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(utc(2025, 3, 7, 10));
    std::shared_ptr<std::atomic<int>> journalErrors = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<TelemetryConsentStore> consentStore;
    std::unique_ptr<DiagnosticConfiguration> configuration;
    std::shared_ptr<diagtest::GatedStore> journal;
    std::shared_ptr<DiagnosticClient> client;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<FakeCrashBackend> crash = std::make_shared<FakeCrashBackend>(log);
    std::shared_ptr<FakeAnalyticsBackend> analytics = std::make_shared<FakeAnalyticsBackend>(log);
    std::shared_ptr<TelemetryEnvironment> environment = std::make_shared<TelemetryEnvironment>();
    std::shared_ptr<std::mutex> environmentMutex = std::make_shared<std::mutex>();
    // Stands still until a test calls advance(), so deadlines don't depend on the speed of the
    // machine.
    platform::ManualClock timer;
    // Declared after `timer`: members are destroyed in reverse order, so the fixture lets go of
    // the coordinator while the timer still exists.
    std::shared_ptr<TelemetryCoordinator> coordinator;

    const QString crashKey = "app.velmo.telemetry.crashReporting";
    const QString analyticsKey = "app.velmo.telemetry.analytics";
    const QString promptKey = "app.velmo.telemetry.promptedVersion";
};

} // namespace

// ---- environment ----------------------------------------------------------------------

TEST(TelemetryEnvironmentPolicyTest, RulesInOrder)
{
    const auto strict = TelemetryEnvironmentPolicy::strict();
    const auto permissive = TelemetryEnvironmentPolicy::permissive();
    const QString over = TelemetryEnvironmentPolicy::defaultOverrideKey;
    const QString preview = "XCODE_RUNNING_FOR_PREVIEWS";
    struct Row {
        const char* what;
        TelemetryEnvironmentPolicy policy;
        TelemetryEnvironment environment;
        bool debug;
        bool testFramework;
        bool permitted;
    };
    // A known override word wins after trimming and ignoring case: "  TRUE\n" permits despite
    // preview, test run and debug, and "No" forbids under a permissive policy. An unknown word
    // such as "off" counts as no override, and the other rules decide. The preview variable needs
    // exactly "1", while a test variable counts by being present, even with an empty value. A
    // policy with its own override key ignores the usual one.
    const std::vector<Row> rows{
        {"plain release run", strict, {}, false, false, true},
        {"debug build", strict, {}, true, false, false},
        {"debug build, allowed", permissive, {}, true, false, true},
        {"override TRUE with spaces beats preview, test run and debug", strict,
         {{over, "  TRUE\n"}, {preview, "1"}, {"XCTestBundlePath", ""}}, true, true, true},
        {"override yes", strict, {{over, "yes"}}, true, false, true},
        {"override No forbids even when permissive", permissive, {{over, "No"}}, false, false, false},
        {"override 0", strict, {{over, " 0 "}}, false, false, false},
        {"override off is not a word: the test run decides", strict, {{over, "off"}, {"VELMO_TEST_APP", "core"}},
         false, false, false},
        {"override off is not a word: nothing else forbids", strict, {{over, "off"}}, false, false, true},
        {"preview exactly 1", strict, {{preview, "1"}}, false, false, false},
        {"preview with a space is none", strict, {{preview, " 1"}}, false, false, true},
        {"preview allowed", permissive, {{preview, "1"}}, false, false, true},
        {"test bundle path, empty value", strict, {{"XCTestBundlePath", ""}}, false, false, false},
        {"configuration file path", strict, {{"XCTestConfigurationFilePath", "x"}}, false, false, false},
        {"session identifier", strict, {{"XCTestSessionIdentifier", "x"}}, false, false, false},
        {"our CTest marker", strict, {{"VELMO_TEST_APP", "gui"}}, false, false, false},
        {"test framework linked in", strict, {}, false, true, false},
        {"test run allowed", permissive, {{"XCTestBundlePath", ""}}, false, true, true},
        {"another override key", TelemetryEnvironmentPolicy(false, false, false, "MY_KEY"),
         {{over, "1"}, {"VELMO_TEST_APP", "core"}}, false, false, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.policy.isRemoteTelemetryPermitted(row.environment, row.debug, row.testFramework), row.permitted)
            << row.what;

    // This program links GoogleTest, so it counts as a test run by itself.
    EXPECT_TRUE(TelemetryEnvironmentPolicy::isTestFrameworkLoaded());
    // Without the third argument the policy looks for a test framework itself, which is why the
    // plain release case is refused here.
    EXPECT_FALSE(strict.isRemoteTelemetryPermitted({}, false));
    // By default breadcrumbs begin at info and full reports at error; the recording tests below
    // rely on both.
    EXPECT_EQ(TelemetryBridgePolicy::defaultPolicy(),
              TelemetryBridgePolicy(DiagnosticLevel::info, DiagnosticLevel::error, false, true, "diagnostic.launch_id",
                                    "diagnostic.application", "diagnostic.process"));
}

// ---- start and consent -------------------------------------------------------------------

TEST_F(TelemetryCoordinatorTest, ConcurrentStartsPrepareOnceAndRetryAfterFailure)
{
    consentStore->setConsent(TelemetryConsent::crashReporting);
    auto telemetry = make();
    // The first preparation is held and then fails, which leaves time for the second start() to
    // arrive meanwhile.
    journal->failPrepare = true;
    journal->prepareGate = std::make_shared<platform::AsyncEvent>();

    concurrencytest::Started<void> first(telemetry->start());
    concurrencytest::Started<void> second(telemetry->start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return journal->prepares.load() == 1; }));
    // Gives the second start() the chance to begin a preparation of its own; the count checked
    // below must still be 1.
    concurrencytest::settle(20);
    EXPECT_FALSE(first.finished());
    EXPECT_FALSE(second.finished());
    journal->prepareGate->set();
    ASSERT_TRUE(first.waitFinished());
    ASSERT_TRUE(second.waitFinished());
    // Both callers get the failure of the one attempt they shared.
    EXPECT_THROW(first.take(), platform::Error);
    EXPECT_THROW(second.take(), platform::Error);
    EXPECT_EQ(journal->prepares.load(), 1);

    // Unstarted: no back end, no observation of consent changes.
    consentStore->setAnalyticsEnabled(true);
    concurrencytest::settle(20);
    // Consent for both back ends is stored by now, but a failed start must not leave the
    // coordinator listening to the store.
    EXPECT_TRUE(log->lines().isEmpty());
    EXPECT_FALSE(await(telemetry->runtimeStatus()).isCrashReportingActive);
    // Recording works all the same.
    telemetry->record(DiagnosticLevel::notice, "app.launch");
    EXPECT_EQ(journalEvents().size(), 1u);

    // With the failure flag and the gate gone the next start() prepares again, so a failed attempt
    // is not remembered as done.
    journal->failPrepare = false;
    journal->prepareGate.reset();
    await(telemetry->start());
    EXPECT_EQ(journal->prepares.load(), 2);
    // Crash reporting starts with its scope before analytics does. The analytics flag was set
    // while unstarted and is read from the store now.
    EXPECT_EQ(log->lines(), crashStartWithScope({"analytics:start"}));

    // Now observing: a change made elsewhere is applied.
    consentStore->setAnalyticsEnabled(false);
    ASSERT_TRUE(log->waitFor("analytics:stop"));
    await(telemetry->start()); // prepared already; applies the stored consent again
    EXPECT_EQ(journal->prepares.load(), 2);
    EXPECT_EQ(log->count("crash:start"), 1);
}

TEST_F(TelemetryCoordinatorTest, ConsentChangesWriteKeysAndDriveTheBackEnds)
{
    auto telemetry = make();
    await(telemetry->start());
    EXPECT_TRUE(log->lines().isEmpty());

    await(telemetry->setCrashReportingEnabled(true));
    EXPECT_EQ(defaults->object(crashKey), QVariant(true));
    // The coordinator's own setter returns after the back end has been started and tagged, so no
    // waiting is needed here, unlike with changes made on the store.
    EXPECT_EQ(log->lines(), crashStartWithScope());
    // Written again although unchanged; nothing published, nothing more started.
    defaults->remove(crashKey);
    await(telemetry->setCrashReportingEnabled(true));
    EXPECT_EQ(defaults->object(crashKey), QVariant(true));
    concurrencytest::settle(20);
    EXPECT_EQ(log->count("crash:start"), 1);

    // The welcome screen answers the prompt through the store: only the offered choice is taken.
    log->clear();
    // The first argument is the choice, the second what was offered. Crash reporting was not
    // offered, so its stored yes stays and the result is both flags.
    consentStore->completePrompt(TelemetryConsent::analytics, TelemetryConsent::analytics);
    ASSERT_TRUE(log->waitFor("analytics:start"));
    EXPECT_EQ(defaults->integer(promptKey), 1);
    EXPECT_EQ(consentStore->consent(), TelemetryConsent::all);

    // Reset: keys gone, both stopped, prompt due again.
    consentStore->reset();
    ASSERT_TRUE(log->waitFor("crash:stop"));
    ASSERT_TRUE(log->waitFor("analytics:stop"));
    EXPECT_FALSE(defaults->object(crashKey).isValid());
    EXPECT_FALSE(defaults->object(analyticsKey).isValid());
    EXPECT_TRUE(consentStore->shouldPresentPrompt());

    // Written from elsewhere and reloaded.
    log->clear();
    // Writing the defaults directly tells nobody; it takes reload() to notice the difference and
    // publish it.
    defaults->setBool(crashKey, true);
    EXPECT_EQ(consentStore->reload(), TelemetryConsent::crashReporting);
    ASSERT_TRUE(log->waitFor("crash:start"));
    // An explicit pass on top of the published change must not start the back end twice, so the
    // log is compared in full.
    await(telemetry->refresh());
    concurrencytest::settle(20);
    EXPECT_EQ(log->lines(), crashStartWithScope());

    const TelemetryRuntimeStatus status = await(telemetry->runtimeStatus());
    // Both back ends exist and the environment permits them, but with this consent crash reporting
    // alone is active.
    EXPECT_EQ(status, TelemetryRuntimeStatus({TelemetryConsent::crashReporting, true, true, true, true, false, false}));
}

TEST_F(TelemetryCoordinatorTest, DestroyingTheCoordinatorEndsConsentObservation)
{
    auto telemetry = make();
    await(telemetry->start());
    await(telemetry->start()); // one observation only
    EXPECT_EQ(consentStore->openStreamCount(), 1);
    std::weak_ptr<TelemetryCoordinator> weak = telemetry;
    // The fixture holds a second reference, so both must go before the object can expire. An
    // observation that kept the coordinator alive would fail the next check.
    telemetry.reset();
    coordinator.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return consentStore->openStreamCount() == 0; }));
    consentStore->setConsent(TelemetryConsent::all);
    concurrencytest::settle(20);
    EXPECT_TRUE(log->lines().isEmpty());
}

TEST_F(TelemetryCoordinatorTest, RemoteBackEndsNeedConsentAndEnvironmentTogether)
{
    // Strict policy in a test program: nothing remote unless the override says so.
    auto telemetry = make(TelemetryEnvironmentPolicy::strict());
    // Depends on the back ends supplied, not on whether the environment permits them now.
    EXPECT_EQ(telemetry->availableConsent(), TelemetryConsent::all);
    // Consent is stored, yet nothing starts: the strict policy sees a program linked with
    // GoogleTest.
    await(telemetry->setConsent(TelemetryConsent::all));
    EXPECT_TRUE(log->lines().isEmpty());
    EXPECT_FALSE(await(telemetry->runtimeStatus()).isRemotePermittedByEnvironment);

    setEnvironment({{"DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY", "1"}});
    // A changed environment announces itself to nobody; refresh() reads it again and starts what
    // the stored consent already allowed.
    await(telemetry->refresh());
    EXPECT_TRUE(log->contains("crash:start"));
    EXPECT_TRUE(log->contains("analytics:start"));

    // Environment withdraws permission: the next pass stops both.
    setEnvironment({{"DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY", "no"}});
    await(telemetry->refresh());
    EXPECT_TRUE(log->contains("crash:stop"));
    EXPECT_TRUE(log->contains("analytics:stop"));

    // Permission without consent starts nothing; with one flag, only that back end.
    log->clear();
    setEnvironment({{"DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY", "yes"}});
    await(telemetry->setConsent(TelemetryConsent::none));
    // Both are stopped already, so withdrawing consent causes no further stop either.
    EXPECT_TRUE(log->lines().isEmpty());
    await(telemetry->setConsent(TelemetryConsent::analytics));
    EXPECT_EQ(log->lines(), QStringList({"analytics:start"}));
    const auto status = await(telemetry->runtimeStatus());
    EXPECT_TRUE(status.isRemotePermittedByEnvironment);
    EXPECT_TRUE(status.isAnalyticsActive);
    EXPECT_FALSE(status.isCrashReportingActive);
}

TEST_F(TelemetryCoordinatorTest, WithoutBackEndsNothingStarts)
{
    auto telemetry = make(TelemetryEnvironmentPolicy::permissive(), false, false);
    EXPECT_FALSE(telemetry->hasCrashBackend());
    EXPECT_FALSE(telemetry->hasAnalyticsBackend());
    EXPECT_EQ(telemetry->availableConsent(), TelemetryConsent::none);
    // Consent is stored although there is no back end to use it, and the status below reports it
    // as given.
    await(telemetry->setConsent(TelemetryConsent::all));
    telemetry->record(DiagnosticLevel::fault, "app.crash");
    // There is nothing to wait for, so flush succeeds without the manual timer moving.
    EXPECT_TRUE(await(telemetry->flush(2)));
    EXPECT_EQ(await(telemetry->runtimeStatus()),
              TelemetryRuntimeStatus({TelemetryConsent::all, true, false, false, false, false, false}));
    // The fault still reaches the journal, which needs neither consent nor a back end.
    EXPECT_EQ(journalEvents().size(), 1u);
}

TEST_F(TelemetryCoordinatorTest, CrashScopeIsAppliedOnEveryStart)
{
    crash->startResult = CrashBackendStartResult::relaunchRecommendedForNativeCrashes;
    auto telemetry = make();
    // Set before crash reporting is allowed: remembered, nothing sent.
    await(telemetry->setCrashUserID(QStringLiteral("user-1")));
    await(telemetry->setCrashTag("channel", "beta"));
    // Set out of order on purpose: a start sends the tags sorted by key.
    await(telemetry->setCrashTag("b.zone", "x"));
    await(telemetry->setCrashTag("a.mode", "y"));
    await(telemetry->setCrashTag("source_url", "https://example.com")); // excluded key
    // Values are cut at 2048 characters, so the last 52 of these 2100 are not sent.
    await(telemetry->setCrashTag("long", QString(2100, u'v')));
    await(telemetry->setCrashTag("channel", "stable")); // replaces
    EXPECT_TRUE(log->lines().isEmpty());

    // Order of a start: the three identity tags, the caller's tags by key, then the user.
    // "channel" appears once with its later value and "source_url" not at all.
    const QStringList expected = crashStartWithScope(
        {"crash:tag a.mode=y", "crash:tag b.zone=x", "crash:tag channel=stable",
         "crash:tag long=" + QString(2048, u'v'), "crash:user user-1"});
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    EXPECT_EQ(log->lines(), expected);
    auto status = await(telemetry->runtimeStatus());
    EXPECT_TRUE(status.isCrashReportingActive);
    EXPECT_TRUE(status.relaunchRecommendedForCrashReporting);

    log->clear();
    await(telemetry->setConsent(TelemetryConsent::none));
    // Switching off sends just a stop; the remembered tags and user stay in the coordinator.
    EXPECT_EQ(log->lines(), QStringList({"crash:stop"}));
    status = await(telemetry->runtimeStatus());
    EXPECT_FALSE(status.isCrashReportingActive);
    EXPECT_FALSE(status.relaunchRecommendedForCrashReporting);

    log->clear();
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    // The second start sends the whole scope again from what the coordinator remembered.
    EXPECT_EQ(log->lines(), expected);

    // While active, changes go straight through; no identifier clears the user.
    log->clear();
    await(telemetry->setCrashUserID(std::nullopt));
    await(telemetry->setCrashTag("token", "abc"));
    // The "token" tag is missing because exclusion also applies when tags are sent directly.
    EXPECT_EQ(log->lines(), QStringList({"crash:user -"}));
}

TEST_F(TelemetryCoordinatorTest, AnalyticsIdentityIsSentAfterStartUntilReset)
{
    auto telemetry = make();
    await(telemetry->identifyAnalytics("anon-1", {{"plan", "free"}, {"password", "x"}}));
    EXPECT_TRUE(log->lines().isEmpty());
    await(telemetry->setConsent(TelemetryConsent::analytics));
    EXPECT_EQ(log->lines(), QStringList({"analytics:start", "analytics:identify anon-1"}));

    // Must make the coordinator forget the identity it sent above. The log is cleared after the
    // stop, so a remembered identity would show as an identify line at the next start.
    await(telemetry->resetAnalyticsIdentity());
    await(telemetry->setConsent(TelemetryConsent::none));
    log->clear();
    await(telemetry->setConsent(TelemetryConsent::analytics));
    EXPECT_EQ(log->lines(), QStringList({"analytics:start"}));
}

TEST_F(TelemetryCoordinatorTest, SwitchedOffAndOnDuringAStartStaysStarted)
{
    auto telemetry = make();
    // Holds the back end inside start(), so the two later switches arrive while the first is still
    // being applied.
    crash->startGate = std::make_shared<platform::AsyncEvent>();
    concurrencytest::Started<void> on(telemetry->setConsent(TelemetryConsent::crashReporting));
    ASSERT_TRUE(log->waitFor("crash:start"));

    concurrencytest::Started<void> off(telemetry->setCrashReportingEnabled(false));
    // The store changes although the caller is still waiting. Waiting for it here fixes the order:
    // off is stored before on is requested.
    ASSERT_TRUE(testsupport::waitUntil([&] { return consentStore->consent() == TelemetryConsent::none; }));
    concurrencytest::Started<void> onAgain(telemetry->setCrashReportingEnabled(true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return consentStore->consent() == TelemetryConsent::crashReporting; }));
    concurrencytest::settle(20);
    // Every caller waits for the apply that is still starting the back end.
    EXPECT_FALSE(on.finished());
    EXPECT_FALSE(off.finished());
    EXPECT_FALSE(onAgain.finished());

    crash->startGate->set();
    ASSERT_TRUE(on.waitFinished());
    ASSERT_TRUE(off.waitFinished());
    ASSERT_TRUE(onAgain.waitFinished());
    // By the time the start completes the consent is on again, so off and on cancel out: one
    // start, no stop.
    EXPECT_EQ(log->lines(), crashStartWithScope());
    EXPECT_TRUE(await(telemetry->runtimeStatus()).isCrashReportingActive);
}

TEST_F(TelemetryCoordinatorTest, SwitchedOffDuringAStartStopsInASecondPass)
{
    auto telemetry = make();
    crash->startGate = std::make_shared<platform::AsyncEvent>();
    concurrencytest::Started<void> on(telemetry->setConsent(TelemetryConsent::crashReporting));
    ASSERT_TRUE(log->waitFor("crash:start"));
    // An event arriving during the start is not sent to the back end.
    telemetry->record(DiagnosticLevel::error, "store.load");

    concurrencytest::Started<void> off(telemetry->setConsent(TelemetryConsent::none));
    ASSERT_TRUE(testsupport::waitUntil([&] { return consentStore->consent() == TelemetryConsent::none; }));
    concurrencytest::settle(20);
    // The caller that switched off is held too, until the stop has been made.
    EXPECT_FALSE(off.finished());

    crash->startGate->set();
    ASSERT_TRUE(on.waitFinished());
    ASSERT_TRUE(off.waitFinished());
    // Lets the event's queued step run, so that the missing breadcrumb and report are a result and
    // not a matter of time.
    await(telemetry->waitForQueuedWork());
    // The start is completed with its scope before a second pass sees that consent is gone and
    // stops the back end.
    EXPECT_EQ(log->lines(), crashStartWithScope({"crash:stop"}));
    EXPECT_FALSE(await(telemetry->runtimeStatus()).isCrashReportingActive);
}

// ---- recording ---------------------------------------------------------------------------

TEST_F(TelemetryCoordinatorTest, ErrorEventGivesABreadcrumbThenAReportWithTheJournalID)
{
    // The last value, 10, is the summary limit: "0123456789abcdef" becomes "0123456789" in
    // breadcrumb and report.
    const DiagnosticPrivacyPolicy privacy(DiagnosticPrivacyPolicy::defaultExcludedKeyFragments(), 24, 128, 2048, 10);
    auto telemetry = make(TelemetryEnvironmentPolicy::permissive(), true, false, privacy);
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    log->clear();

    // Below info, so it is journalled but leaves no breadcrumb.
    telemetry->record(DiagnosticLevel::debug, "store.debug");
    // The returned ID links journal line and crash report. The "outcome" entry clashes with the
    // outcome argument on purpose, and the "path" entry must not reach the back end.
    const QUuid id = telemetry->record(DiagnosticLevel::error, "store.load", QUuid::createUuid(), std::nullopt,
                                       DiagnosticOutcome::failure, DiagnosticDuration(12),
                                       QStringLiteral("0123456789abcdef"),
                                       {{"outcome", "caller"}, {"path", "/home/x"}, {"count", 3}});
    telemetry->record(DiagnosticLevel::info, "store.ready");
    await(telemetry->waitForQueuedWork());

    // A breadcrumb shows the event's summary, or its name if it has none.
    EXPECT_EQ(log->lines(), QStringList({"crash:breadcrumb diagnostics 0123456789", "crash:report store.load",
                                         "crash:breadcrumb diagnostics store.ready"}));
    const auto reports = crash->reports();
    ASSERT_EQ(reports.size(), 1u);
    const ErrorReport& report = reports[0];
    EXPECT_EQ(report.id, id);
    EXPECT_EQ(report.timestamp, *now);
    // No platform::Error is involved, so the domain is the source's application name and the code
    // stays empty.
    EXPECT_EQ(report.domain, "Velmo");
    EXPECT_FALSE(report.code.has_value());
    EXPECT_EQ(report.typeName, "DiagnosticEvent");
    EXPECT_EQ(report.summary, "0123456789");
    EXPECT_EQ(report.fingerprint, QStringList({"store.load"}));
    // Outcome and duration are added as "failure" and "durationMs" 12. In this bridged copy the
    // event's own outcome replaces the caller's entry of the same name.
    const DiagnosticMetadata bridged({{"outcome", "failure"}, {"durationMs", 12}, {"count", 3}});
    EXPECT_EQ(report.metadata, bridged);
    EXPECT_EQ(crash->breadcrumbs().at(0).metadata, bridged);

    // The journal line carries the same id and keeps the caller's own "outcome" entry.
    const auto events = journalEvents();
    // The debug event that was not bridged counts here too.
    ASSERT_EQ(events.size(), 3u);
    const auto event = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.id == id; });
    ASSERT_NE(event, events.end());
    EXPECT_EQ(event->name.rawValue(), "store.load");
    EXPECT_EQ(event->metadata.value("outcome"), std::optional<DiagnosticValue>(DiagnosticValue("caller")));
}

TEST_F(TelemetryCoordinatorTest, QueuedBridgingSeesTheStateWhenItRuns)
{
    auto telemetry = make();
    // Crash reporting is off at the call but on when the queued step runs.
    telemetry->enqueue([](TelemetryCoordinator& self) -> QCoro::Task<void> {
        // Awaited from inside a queued step, so setConsent() must not wait for the queue itself or
        // this would hang.
        auto applying = self.setConsent(TelemetryConsent::crashReporting);
        co_await applying;
    });
    // Queued behind the step above. Whether to send is decided when its turn comes, not when
    // record() is called.
    telemetry->record(DiagnosticLevel::notice, "sync.done");
    await(telemetry->waitForQueuedWork());
    EXPECT_TRUE(log->contains("crash:breadcrumb diagnostics sync.done"));
    EXPECT_EQ(telemetry->pendingQueuedOperationCount(), 0);
}

TEST_F(TelemetryCoordinatorTest, PerformRecordFailsWithoutBridgingOrBridgesWhatWasKept)
{
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    log->clear();
    // The summary "fail" makes the journal throw. performRecord() passes the error on and sends
    // nothing, although an error event would otherwise give a breadcrumb and a report.
    EXPECT_THROW(await(telemetry->performRecord(DiagnosticLevel::error, "app.launch", QUuid::createUuid(),
                                                std::nullopt, std::nullopt, std::nullopt, QStringLiteral("fail"))),
                 platform::Error);
    EXPECT_TRUE(log->lines().isEmpty());
    EXPECT_EQ(await(telemetry->performRecord(DiagnosticLevel::notice, "app.launch")), DiagnosticAppendOutcome::written);
    // No wait for the queue is needed: the breadcrumb has been sent by the time performRecord()
    // finishes.
    EXPECT_EQ(log->lines(), QStringList({"crash:breadcrumb diagnostics app.launch"}));
}

TEST_F(TelemetryCoordinatorTest, TrackedEventsGoWhereTheyMay)
{
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::all));
    log->clear();
    // An empty name is dropped without an exception, although the payload type would throw for it.
    telemetry->track(QString(), {{"a", 1}});
    // The "clipboard" entry is removed before the payload is sent; "source" stays.
    telemetry->track("panel.open", {{"source", "shortcut"}, {"clipboard", "secret"}});
    // The last argument also puts the event in the journal, at info level and with "analytics."
    // before its name. The two calls above leave no line there.
    telemetry->track("panel.close", {}, true);
    await(telemetry->waitForQueuedWork());
    EXPECT_EQ(log->lines(), QStringList({"crash:breadcrumb analytics panel.open", "analytics:capture panel.open",
                                         "crash:breadcrumb analytics panel.close", "analytics:capture panel.close"}));
    EXPECT_EQ(analytics->payloads().at(0).properties, DiagnosticMetadata({{"source", "shortcut"}}));
    EXPECT_EQ(analytics->payloads().at(0).timestamp, *now);

    const auto events = journalEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name.rawValue(), "analytics.panel.close");
    EXPECT_EQ(events[0].level, DiagnosticLevel::info);
}

// The same failure recorded again and again is one report a minute.
TEST_F(TelemetryCoordinatorTest, IdenticalErrorEventsAreReportedOnceAMinute)
{
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    // Waits for the queue after recording, so that the report is sent or held back before the test
    // moves the clock.
    const auto fail = [&](const char* name, const char* summary) {
        telemetry->record(DiagnosticLevel::error, name, QUuid::createUuid(), std::nullopt, DiagnosticOutcome::failure,
                          std::nullopt, QString::fromLatin1(summary));
        await(telemetry->waitForQueuedWork());
    };
    const auto reported = [&] {
        QStringList out;
        for (const ErrorReport& report : crash->reports())
            out << report.fingerprint.value(0) + QLatin1Char(' ') + report.summary;
        return out;
    };
    // Events are identical if name and summary match, so of the first four calls just the second
    // is held back. The repeat after 59 seconds is held back as well.
    fail("store.save", "disk full");
    fail("store.save", "disk full");
    fail("store.save", "read only");
    fail("store.load", "disk full");
    *now = now->addSecs(59);
    fail("store.save", "disk full");
    EXPECT_EQ(reported(), (QStringList{"store.save disk full", "store.save read only", "store.load disk full"}));
    *now = now->addSecs(2);
    // This is 61 seconds after the first report but 2 after the last suppressed repeat. It goes
    // out, so the minute runs from the report and a suppressed event doesn't extend it.
    fail("store.save", "disk full");
    EXPECT_EQ(reported().size(), 4);
    EXPECT_EQ(reported().last(), "store.save disk full");
}

TEST_F(TelemetryCoordinatorTest, RecordedErrorsReachTheReportEvenWhenTheJournalFails)
{
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::crashReporting));
    const platform::Error error(QStringLiteral("app.velmo.Store"), -7, QStringLiteral("fail"));
    telemetry->recordError(error, DiagnosticLevel::error, "store.save"); // the summary makes the journal refuse
    // With its own summary this one gets past the journal, and the fingerprint passed in replaces
    // the derived one.
    telemetry->recordError(error, DiagnosticLevel::fault, "store.save", QStringLiteral("custom"),
                           QStringList({"fp"}), {{"items", 2}});
    await(telemetry->waitForQueuedWork());

    // Unlike performRecord(), recordError() sends the report whether or not the journal took the
    // event: two reports, one journal line.
    const auto reports = crash->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fingerprint, QStringList({"store.save", "app.velmo.Store", "-7"}));
    EXPECT_EQ(reports[0].summary, "fail");
    EXPECT_EQ(reports[0].code, std::optional<qint64>(-7));
    EXPECT_EQ(reports[0].typeName, "platform::Error");
    EXPECT_EQ(reports[1].fingerprint, QStringList({"fp"}));
    EXPECT_EQ(reports[1].metadata,
              DiagnosticMetadata({{"items", 2}, {"errorDomain", "app.velmo.Store"}, {"errorCode", -7}}));

    const auto events = journalEvents();
    ASSERT_EQ(events.size(), 1u);
    // Journal line and report share an ID, so one can be found from the other.
    EXPECT_EQ(events[0].id, reports[1].id);
    EXPECT_EQ(events[0].outcome, std::optional<DiagnosticOutcome>(DiagnosticOutcome::failure));
    EXPECT_EQ(events[0].summary, std::optional<QString>("custom"));
}

// ---- flush, export, clear ----------------------------------------------------------------

TEST_F(TelemetryCoordinatorTest, FlushWaitsForQueueAndJournalThenFlushesAnalyticsThenCrash)
{
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::all));
    log->clear();
    telemetry->record(DiagnosticLevel::info, "pasteboard.skip", QUuid::createUuid(), std::nullopt, std::nullopt,
                      std::nullopt, QStringLiteral("slow")); // its journal write is held
    concurrencytest::Started<bool> flushing(telemetry->flush(2.0));
    // The breadcrumb passes while the journal write is held, so bridging doesn't wait for the
    // journal. Flush has to wait for both.
    ASSERT_TRUE(log->waitFor("crash:breadcrumb diagnostics slow"));
    concurrencytest::settle(30);
    EXPECT_FALSE(flushing.finished());
    EXPECT_FALSE(log->contains("analytics:flush"));

    journal->appendGate.set();
    ASSERT_TRUE(flushing.waitFinished());
    EXPECT_TRUE(flushing.take());
    // The crash flush is given the full 2 seconds because the manual timer hasn't moved.
    EXPECT_EQ(log->lines(),
              QStringList({"crash:breadcrumb diagnostics slow", "analytics:flush", "crash:flush 2"}));
    EXPECT_EQ(client->pendingCaptureCount(), 0);
}

TEST_F(TelemetryCoordinatorTest, FlushGivesUpAtItsDeadline)
{
    platform::logging::installRecentLogBuffer();
    // Lines left by earlier tests could satisfy the search below.
    platform::logging::clearRecentLines();
    auto telemetry = make();
    await(telemetry->setConsent(TelemetryConsent::all));
    log->clear();
    crash->breadcrumbGate = std::make_shared<platform::AsyncEvent>(); // the queue is stuck
    // This event blocks at the breadcrumb gate and the next one behind it, which makes the "2
    // queued telemetry" in the log message.
    telemetry->record(DiagnosticLevel::info, "pasteboard.capture");
    telemetry->record(DiagnosticLevel::info, "pasteboard.capture");

    concurrencytest::Started<bool> flushing(telemetry->flush(2.0));
    // The deadline has to be registered before the clock is advanced, or the time would not count
    // towards it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.pendingTimers() > 0; }));
    // 1900 ms is short of the 2 second limit; the further 100 ms reach it exactly.
    timer.advance(1900ms);
    concurrencytest::settle(20);
    EXPECT_FALSE(flushing.finished());
    timer.advance(100ms);
    ASSERT_TRUE(flushing.waitFinished());
    EXPECT_FALSE(flushing.take());
    // The time ran out on the queue, so neither back end was flushed, and the log message has to
    // name both as left undone.
    EXPECT_FALSE(log->contains("analytics:flush"));
    EXPECT_FALSE(log->contains("crash:flush 2"));
    bool logged = false;
    for (const auto& line : platform::logging::recentLines())
        logged = logged || (line.message.contains("gave up") && line.message.contains("2 queued telemetry")
                            && line.message.contains("analytics flush") && line.message.contains("crash-report flush"));
    EXPECT_TRUE(logged);

    // A crash back end that overruns its own time-out is given up on too, with the time left.
    crash->breadcrumbGate->set();
    // Empties the queue first, so that the second flush gets as far as the crash back end.
    await(telemetry->waitForQueuedWork());
    log->clear();
    crash->flushGate = std::make_shared<platform::AsyncEvent>();
    concurrencytest::Started<bool> second(telemetry->flush(2.0));
    ASSERT_TRUE(log->waitFor("crash:flush 2"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.pendingTimers() > 0; }));
    timer.advance(2s);
    ASSERT_TRUE(second.waitFinished());
    EXPECT_FALSE(second.take());
    // Analytics was flushed normally; the held crash flush alone makes the result false.
    EXPECT_EQ(log->lines(), QStringList({"analytics:flush", "crash:flush 2"}));
}

TEST_F(TelemetryCoordinatorTest, ExportAndClearIncludeEverythingRecordedBefore)
{
    auto telemetry = make();
    // Built from the source's application name, unless another is passed, and the day of the test
    // clock.
    EXPECT_EQ(telemetry->exportFileName(), "Velmo-Diagnostics-2025-03-07.jsonl");
    EXPECT_EQ(telemetry->exportFileName(QStringLiteral("Tools")), "Tools-Diagnostics-2025-03-07.jsonl");

    for (int i = 0; i < 5; ++i)
        telemetry->record(DiagnosticLevel::notice, "pasteboard.capture");
    const QString destination = m_dir.path() + "/" + telemetry->exportFileName();
    // Nothing is awaited between recording and export, so a count of 5 shows that export waits for
    // pending writes.
    EXPECT_EQ(await(telemetry->exportDiagnostics(DiagnosticExportRange::all(), destination)), 5);
    EXPECT_EQ(diagtest::readAll(destination).count('\n'), 5);

    telemetry->record(DiagnosticLevel::notice, "pasteboard.capture");
    // Clearing has to wait for the write just queued, which would otherwise land afterwards and
    // survive.
    await(telemetry->clearLocalDiagnostics());
    EXPECT_TRUE(journalEvents().empty());
    EXPECT_EQ(await(telemetry->localStorageSummary()).eventFileCount, 0);
}
