/*
 * Exercises how the application's telemetry is put together, started and shut down. Most tests
 * build a Fixture, whose coordinator writes a journal under a temporary folder and drives a crash
 * back end that only records its calls, so results are read from the .jsonl files and from that
 * list. Starting is asynchronous: a test awaits the starter's task, and the coordinator's queue
 * where it needs the journal, before it looks. The later tests use coordinators from the
 * application's own factory, against a local server or in a second run of this executable.
 */
#include "Velmo/Telemetry/AppTelemetry.h"

#include "Platform/Concurrency/tests/TestAwait.h"
#include "Platform/Defaults/UserDefaults.h"

#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using concurrencytest::await;

namespace {

// The test thread reads the list while back-end coroutines may still be adding to it, so both
// sides go through the mutex.
class RecordingCrashBackend final : public CrashReportingBackend {
public:
    std::mutex mutex;
    QStringList calls;
    void note(const QString& call)
    {
        std::lock_guard lock(mutex);
        calls << call;
    }
    // Returns a copy made under the lock, so a test can loop over it without holding the mutex.
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    QCoro::Task<CrashBackendStartResult> start() override
    {
        // This back end reports a successful start, so a start that fails in a test must have
        // failed elsewhere.
        note("start");
        co_return CrashBackendStartResult::active;
    }
    QCoro::Task<void> stop() override { note("stop"); co_return; }
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb b) override { note("breadcrumb " + b.category); co_return; }
    QCoro::Task<void> capture(ErrorReport) override { note("capture"); co_return; }
    QCoro::Task<void> captureMessage(QString, DiagnosticLevel, DiagnosticMetadata) override { note("message"); co_return; }
    // A cleared user is noted as "user -", which still begins with "user" and so also counts as a
    // user call in the failing-start test.
    QCoro::Task<void> setUserID(std::optional<QString> id) override { note("user " + id.value_or("-")); co_return; }
    QCoro::Task<void> setTag(QString key, QString value) override { note("tag " + key + "=" + value); co_return; }
    QCoro::Task<void> flush(double) override { co_return; }
};

// Error lines of the "app.velmo.Velmo.Telemetry" category while it lives.
class TelemetryErrors {
public:
    // The counter is cleared before the handler goes in, so a line logged right after the switch
    // is not lost. While the object lives, messages are not passed on to the previous handler.
    TelemetryErrors() { s_lines.store(0); m_previous = qInstallMessageHandler(&handler); }
    ~TelemetryErrors() { qInstallMessageHandler(m_previous); }
    int count() const { return s_lines.load(); }

private:
    // Qt takes a plain function pointer here, so the handler is static and its counter has to be
    // static too; two live objects would share one count.
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtCriticalMsg && QByteArray(context.category) == "app.velmo.Velmo.Telemetry"
            && message.startsWith("Failed to start diagnostic telemetry runtime:"))
            ++s_lines;
    }
    // Atomic because Qt calls the handler on whichever thread logs the message.
    static inline std::atomic<int> s_lines{0};
    QtMessageHandler m_previous = nullptr;
};

// Members are built in the order they are declared and each uses earlier ones: the client needs
// root, the consent store needs defaults, the coordinator needs client, consent and crash, and the
// starter needs the coordinator. Reordering them would hand over members not yet built.
struct Fixture {
    explicit Fixture(QString root)
        : root(std::move(root))
    {
        // Runs after all members exist, so consent is granted on a coordinator already made but
        // not yet started.
        consent->setCrashReportingEnabled(true);
    }

    // Counts occurrences of the quoted event name across all journal files below root. A root that
    // is missing or is not a folder yields no files, and so 0.
    int launchLines() const
    {
        int count = 0;
        QDirIterator it(root, {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                count += int(file.readAll().count("\"app.launch\""));
        }
        return count;
    }

    QString root;
    // Every fixture names the same suite, so a test that depends on a certain consent sets it
    // itself.
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::suite("apptelemetry.test");
    std::shared_ptr<TelemetryConsentStore> consent = std::make_shared<TelemetryConsentStore>(
        defaults, TelemetryConsentConfiguration(TelemetryConsent::none, "app.velmo.telemetry", 1));
    std::shared_ptr<DiagnosticClient> client = std::make_shared<DiagnosticClient>(
        DiagnosticConfiguration(root, DiagnosticSource("Velmo", DiagnosticProcess("app"))), QUuid::createUuid(),
        [] { return QDateTime::currentDateTimeUtc(); }, [](const platform::Error&) {});
    std::shared_ptr<RecordingCrashBackend> crash = std::make_shared<RecordingCrashBackend>();
    std::shared_ptr<TelemetryCoordinator> coordinator = TelemetryCoordinator::create(
        client, consent, nullptr, crash, std::nullopt, TelemetryEnvironmentPolicy::permissive(),
        TelemetryBridgePolicy::defaultPolicy(), [] { return TelemetryEnvironment{}; }, false);
    // The fixed identifier is what the first test looks for as "user install-hash".
    AppTelemetryStarter starter{coordinator, [] { return QStringLiteral("install-hash"); }};
};

} // namespace

TEST(AppTelemetryStarter, StartsOnceTagsTheCrashScopeAndRecordsOneLaunch)
{
    // Declared before the fixture, so the folder is removed only after the fixture is gone.
    QTemporaryDir dir;
    Fixture f(dir.path() + "/Diagnostics");
    EXPECT_TRUE(f.starter.start({{"version", "1.0"}}));
    // The second call is refused even though its metadata differs, and the single launch line
    // below shows that it recorded nothing.
    EXPECT_FALSE(f.starter.start({{"version", "2.0"}}));
    await(f.starter.task()->value(), 10000);
    // The launch line may still be queued when the start task ends, so the journal is counted only
    // after the queue has drained.
    await(f.coordinator->waitForQueuedWork(), 10000);
    EXPECT_EQ(f.launchLines(), 1);
    const QStringList calls = f.crash->snapshot();
    EXPECT_TRUE(calls.contains("user install-hash")) << calls.join(", ").toStdString();
    EXPECT_TRUE(calls.contains("tag channel=OFFICIAL")) << calls.join(", ").toStdString();
}

TEST(AppTelemetryStarter, AFailingStartLeavesNoUserTagOrLaunchAndLogsOneLine)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/Diagnostics";
    {
        QFile file(root); // a file where the journal folder should be
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Built once the file is in place, so the journal path is already blocked when the client
    // first uses it.
    Fixture f(root);
    TelemetryErrors errors;
    // True means only that this call began the start. The failure that follows shows in the log,
    // not in the return value.
    EXPECT_TRUE(f.starter.start({}));
    await(f.starter.task()->value(), 10000);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_EQ(f.launchLines(), 0);
    // Other calls, such as "start", are allowed here; only signs of a completed launch are
    // refused.
    for (const QString& call : f.crash->snapshot())
        EXPECT_FALSE(call.startsWith("user") || call.startsWith("tag") || call.contains("app.launch"))
            << call.toStdString();
}

TEST(AppTelemetryConfiguration, BackEndsFollowTheTokenAndDsnTables)
{
    QTemporaryDir dir;
    Fixture f(dir.path() + "/Diagnostics");
    // Varies only the two places a setting can come from, the environment and the bundle's values;
    // nullopt stands for no bundle values at all.
    const auto make = [&](TelemetryEnvironment environment, std::optional<QVariantMap> info) {
        return makeAppTelemetryCoordinator(f.client, f.consent, environment, info, f.defaults,
                                           dir.path() + "/DiagnosticsSentryCache");
    };
    const auto neither = make({}, QVariantMap{});
    EXPECT_FALSE(neither->hasAnalyticsBackend());
    EXPECT_FALSE(neither->hasCrashBackend());

    // A token of spaces counts as unset, so the lookup goes on to the bundle and finds "phc_x"
    // there.
    const auto spacesThenBundle =
        make({{"POSTHOG_PROJECT_TOKEN", "   "}}, QVariantMap{{"PostHogProjectToken", "phc_x"}});
    EXPECT_TRUE(spacesThenBundle->hasAnalyticsBackend());

    const auto crashOnly = make({{"SENTRY_DSN", "https://k@example.org/1"}}, std::nullopt);
    EXPECT_TRUE(crashOnly->hasCrashBackend());
    EXPECT_FALSE(crashOnly->hasAnalyticsBackend());
    // Consent is offered only for back ends that exist: with a DSN and no token, that is crash
    // reporting alone.
    EXPECT_EQ(crashOnly->availableConsent(), TelemetryConsent::crashReporting);

    EXPECT_FALSE(make({{"SENTRY_DSN", "http://k@example.org/1"}}, std::nullopt)->hasCrashBackend());
    EXPECT_TRUE(make({{"SENTRY_DSN", "http://k@127.0.0.1:9/1"}}, std::nullopt)->hasCrashBackend());
}

TEST(AppTelemetry, SharedInstancesAreMadeOnceWithTheApplicationsConsentKeys)
{
    // These compare pointers: repeated calls give the same object, and the coordinator is built on
    // the shared store and client rather than on its own.
    EXPECT_EQ(appTelemetryCoordinator(), appTelemetryCoordinator());
    EXPECT_EQ(appTelemetryCoordinator()->consentStore(), appTelemetryConsentStore());
    EXPECT_EQ(appTelemetryCoordinator()->diagnostics(), appDiagnosticClient());
    EXPECT_EQ(appTelemetryConsentStore()->configuration().storageKeyPrefix, QStringLiteral("app.velmo.telemetry"));
    EXPECT_EQ(appTelemetryConsentStore()->configuration().promptVersion, 1);
    // Only the end of the path is checked, as the rest depends on the machine and the user.
    EXPECT_TRUE(appDiagnosticsDirectory().endsWith("/Diagnostics"));
}

// The application's coordinator with the real crash-report back end against a
// server on 127.0.0.1: nothing goes without consent, an error report goes with it.
TEST(AppTelemetryConfiguration, ErrorReportsReachTheServiceOnlyWithConsent)
{
    LoopbackHttpsServer server(LoopbackHttpsServer::Scheme::http);
    ASSERT_TRUE(server.start());
    server.setHandler([](const auto&) { return LoopbackHttpsServer::Response{200, "OK", {}, "{}", true}; });
    // Test runs keep remote telemetry off unless told otherwise.
    qputenv("DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY", "1");
    QTemporaryDir dir;
    Fixture f(dir.path() + "/Diagnostics");
    // The fixture's constructor has turned crash reporting on, so this takes it back before the
    // start.
    f.consent->setConsent(TelemetryConsent::none);
    // The port is known only once the server runs, so the DSN is built after server.start().
    const TelemetryEnvironment environment{
        {"SENTRY_DSN", QStringLiteral("http://key@127.0.0.1:%1/9").arg(server.serverPort())}};
    const auto coordinator = makeAppTelemetryCoordinator(f.client, f.consent, environment, std::nullopt, f.defaults,
                                                         dir.path() + "/DiagnosticsSentryCache");
    await(coordinator->start(), 10000);
    const auto error = DiagnosticsKitError::storage(QStringLiteral("disk full"));
    await(coordinator->performRecordError(error, DiagnosticLevel::error, "store.save"), 10000);
    // Flushing pushes out anything held back, so a count of 0 means the report was dropped and not
    // merely late.
    await(coordinator->flush(5), 10000);
    EXPECT_EQ(server.requestCount(), 0);

    // Granting consent on a running coordinator is enough; no second start() is needed.
    await(coordinator->setConsent(TelemetryConsent::crashReporting), 10000);
    await(coordinator->performRecordError(error, DiagnosticLevel::error, "store.save"), 10000);
    // Delivery can finish after the call returns, hence the wait. Exactly one request also shows
    // that the report made without consent was not kept and sent later.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() == 1; }, 10000));
    const QByteArray body = server.requests().at(0).body;
    EXPECT_TRUE(body.contains("\"diagnostic.event\":\"store.save\"")) << body.constData();
    EXPECT_TRUE(body.contains("\"level\":\"error\""));
    EXPECT_TRUE(server.requests().at(0).header("X-Sentry-Auth").contains("sentry_key=key"));
    // Withdrawing consent also deletes the back end's cache folder, so no report stays on disk.
    await(coordinator->setConsent(TelemetryConsent::none), 10000);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/DiagnosticsSentryCache"));
    // The variable belongs to the whole process, so it is removed for the tests that run
    // afterwards.
    qunsetenv("DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY");
}

// Runs only as the child of the test below: the shared coordinator with both
// back ends started, then an ordinary exit.
TEST(AppTelemetryExitChild, StartsBothBackEndsAndReturns)
{
    // In an ordinary run the variable is absent and the test passes without touching the shared
    // instances.
    if (!qEnvironmentVariableIsSet("VELMO_TEST_EXIT_CHILD"))
        return;
    appTelemetryConsentStore()->setConsent({TelemetryConsent::crashReporting, TelemetryConsent::analytics});
    await(appTelemetryCoordinator()->start(), 10000);
    const TelemetryRuntimeStatus status = await(appTelemetryCoordinator()->runtimeStatus(), 10000);
    // If either back end is inactive the child exits with a nonzero code, which the parent's exit
    // code check picks up.
    ASSERT_TRUE(status.isCrashReportingActive && status.isAnalyticsActive);
}

TEST(AppTelemetry, AProcessWithActiveBackEndsEndsCleanly)
{
    QProcess child;
    // Starts from the parent's environment so that the child keeps the search paths it may need to
    // load its libraries.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELMO_TEST_EXIT_CHILD", "1");
    environment.insert("DIAGNOSTICS_ENABLE_REMOTE_TELEMETRY", "1");
    // Nobody listens on port 9 of this computer: nothing is sent anywhere.
    environment.insert("SENTRY_DSN", "http://key@127.0.0.1:9/1");
    environment.insert("POSTHOG_PROJECT_TOKEN", "phc_exit");
    environment.insert("POSTHOG_HOST", "http://127.0.0.1:9");
    child.setProcessEnvironment(environment);
    // The child's output goes straight to this process's output, so its failed checks can be read
    // there.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The filter picks only the child test; without it the child would run this test too and start
    // further children.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AppTelemetryExitChild.*"});
    // The time limit turns a hang during shutdown into a failure.
    ASSERT_TRUE(child.waitForFinished(60000)) << "the process did not end";
    // A crash after the child's test has passed shows up here, while the exit code tells whether
    // its checks held.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}
